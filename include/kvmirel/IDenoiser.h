// The wavelet denoiser's interface.
// A host finds it with QueryInterface(L"IDenoiser", ...) on the filter.
#pragma once

class IDenoiser {
  protected:
    ~IDenoiser() = default;
};
