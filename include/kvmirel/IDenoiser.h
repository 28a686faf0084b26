// The wavelet denoiser's interface.
// A host finds it with QueryInterface(L"IDenoiser", ...) on the filter.
#pragma once

class IDenoiser {
  public:
    // The enable protocol: a first enable sizes the filter (0 when that
    // fails); the switch takes effect at the next frame.
    virtual int SetEnable(bool on) = 0;
    // Priority of the temporal filter's and the wavelet team's workers.
    virtual int SetThreadPriority(int priority) = 0;
    // 128 is neutral; below it only the temporal strength falls, above it
    // the sigmas rise too. Clamped to 0..256.
    virtual int SetStrength(int strength) = 0;
    // Accepted; no effect.
    virtual int SetFlag(bool value) = 0;
    // The per-frame noise tracking overwrites these three before every frame.
    virtual int SetLumaSigma(float sigma) = 0;
    virtual int SetChromaSigma(float sigma) = 0;
    // Clamped to 0..100.
    virtual int SetMix(int mix) = 0;
    // Do nothing; return 0.
    virtual int ReservedA(bool value) = 0;
    virtual int ReservedB(bool value) = 0;
    virtual int ReservedC(bool value) = 0;
    virtual int ReservedD(bool value) = 0;
    virtual bool GetEnable() = 0;

  protected:
    ~IDenoiser() = default;
};
