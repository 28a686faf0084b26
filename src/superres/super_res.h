// CSuperRes: multi-frame super-resolution. Until its processing is built it passes every frame
// on unchanged.
#pragma once

#include "kvmirel/ISuperRes.h"
#include "kvmirel/VXFilter.h"

class CSuperRes : public VXFilter, public ISuperRes {
  public:
    explicit CSuperRes(int workerCount);
    ~CSuperRes() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
};
