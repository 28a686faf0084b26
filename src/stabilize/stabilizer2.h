// CStabilizer2: camera-shake removal. Until its processing is built it passes every frame
// on unchanged.
#pragma once

#include "kvmirel/IStabilizer2.h"
#include "kvmirel/VXFilter.h"

class CStabilizer2 : public VXFilter, public IStabilizer2 {
  public:
    CStabilizer2();
    ~CStabilizer2() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
};
