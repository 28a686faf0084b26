// CKVMQ: aspect crop and non-linear stretch. Until its processing is built it passes every frame
// on unchanged.
#pragma once

#include "kvmirel/IKVMQ.h"
#include "kvmirel/VXFilter.h"

class CKVMQ : public VXFilter, public IKVMQ {
  public:
    CKVMQ();
    ~CKVMQ() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
};
