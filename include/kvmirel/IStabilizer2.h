// The stabiliser's interface.
// A host finds it with QueryInterface(L"IStabilizer2", ...) on the filter.
// Every operation takes the filter's lock.
#pragma once

class IStabilizer2 {
  public:
    // The requested enable state; 0 for a null out.
    virtual int GetEnable(bool* out) = 0;
    // 0 none, bit value 4 rotation and translation, any other non-zero value
    // translation only. Applies to the running engine only while enabled.
    virtual int SetMode(int mode) = 0;
    // Switched at the next frame; 0 when the first enable cannot size the
    // filter.
    virtual int SetEnable(bool on) = 0;
    // 0..100 (clamped): the crop margin, in tenths of a percent of the width
    // per step. Takes effect at the next Start.
    virtual int SetStrength(int strength) = 0;
    // Accepted; no effect.
    virtual int SetParamPair(int a, int b) = 0;
    virtual int SetFlag(bool value) = 0;

  protected:
    ~IStabilizer2() = default;
};
