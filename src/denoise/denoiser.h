// CDenoiser: temporal and wavelet noise reduction. Until its processing is built it passes every
// frame on unchanged.
#pragma once

#include "kvmirel/IDenoiser.h"
#include "kvmirel/VXFilter.h"

class CDenoiser : public VXFilter, public IDenoiser {
  public:
    explicit CDenoiser(int workerCount);
    ~CDenoiser() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
};
