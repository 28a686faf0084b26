// The fast denoiser's interface.
// A host finds it with QueryInterface(L"IFastDenoiser", ...) on the filter.
#pragma once

class IFastDenoiser {
  public:
    // Switches the filter on or off from the next frame. The first switch on
    // sizes the filter for the last geometry given; 0 when that fails (the
    // filter then stays off), else 1.
    virtual int SetEnable(bool on) = 0;
    // Spatial smoothing level 0 (temporal blend only) to 4 (strongest);
    // other values run no spatial pass. Stored as given; returns 1.
    virtual int SetLevel(int level) = 0;
    // The enable state last asked for.
    virtual bool GetEnable() = 0;

  protected:
    ~IFastDenoiser() = default;
};
