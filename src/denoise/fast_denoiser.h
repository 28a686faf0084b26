// CFastDenoiser: block-based fast noise reduction. Until its processing is built it passes every
// frame on unchanged.
#pragma once

#include "kvmirel/IFastDenoiser.h"
#include "kvmirel/VXFilter.h"

class CFastDenoiser : public VXFilter, public IFastDenoiser {
  public:
    CFastDenoiser();
    ~CFastDenoiser() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
};
