// The fast denoiser's interface.
// A host finds it with QueryInterface(L"IFastDenoiser", ...) on the filter.
#pragma once

class IFastDenoiser {
  protected:
    ~IFastDenoiser() = default;
};
