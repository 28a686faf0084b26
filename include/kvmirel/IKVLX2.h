// The tone-curve filter's interface.
// A host finds it with QueryInterface(L"IKVLX2", ...) on the filter.
#pragma once

class IKVLX2 {
  public:
    virtual int GetEnable(bool* out) = 0;
    virtual int SetEnable(bool on) = 0;
    virtual int GetStrength(int* out) = 0;
    // Clamped to 0..255; returns 1.
    virtual int SetStrength(int strength) = 0;

  protected:
    ~IKVLX2() = default;
};
