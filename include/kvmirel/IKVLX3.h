// The skin-protected contrast and saturation filter's interface.
// A host finds it with QueryInterface(L"IKVLX3", ...) on the filter.
#pragma once

class IKVLX3 {
public:
    virtual int GetEnable(bool* out) = 0;
    virtual int SetEnable(bool on) = 0;
    virtual int GetStrength(int* out) = 0;
    // Clamped to 0..255; returns 1.
    virtual int SetStrength(int strength) = 0;
    // Accepted; no effect.
    virtual int ReservedA(bool value) = 0;
    virtual int ReservedB(bool value) = 0;

protected:
    ~IKVLX3() = default;
};
