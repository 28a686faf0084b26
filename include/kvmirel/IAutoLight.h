// The automatic-lighting filter's interface.
// A host finds it with QueryInterface(L"IAutoLight", ...) on the filter.
#pragma once

#include <cstdint>

class IAutoLight {
  public:
    // *out = the enable state asked for.
    virtual int IsEnabled(bool* out) = 0;
    // The first enable sizes the filter; 0 when that failed (nothing
    // changes then, and a later enable tries again), else 1.
    virtual int Enable(bool on) = 0;
    // The strength as the host set it; written to *out and returned.
    virtual int GetStrength(int* out) = 0;
    // Mode 0: 0..256; mode 1: -128..256 (internally 128..384). Returns 1.
    virtual int SetStrength(int strength) = 0;
    // Accepted; no effect on the picture. Returns 1.
    virtual int SetGamma(int gamma) = 0;
    virtual int GetMode(int* out) = 0;
    // 0 or 1; other values change nothing. Returns 1.
    virtual int SetMode(int mode) = 0;
    virtual int GetFastMode(bool* out) = 0;
    // Half-resolution processing from the next frame on. Returns 1.
    virtual int SetFastMode(bool on) = 0;
    // late > 0 (100 ns units) drops every other frame until a report with
    // late <= 0. Returns true.
    virtual bool QualityNotify(bool kind, int64_t late) = 0;
    // The filter's own temporal denoise. Returns 1.
    virtual int SetDenoise(bool on) = 0;

  protected:
    ~IAutoLight() = default;
};
