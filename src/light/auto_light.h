// CAutoLight: automatic lighting. Until its processing is built it passes every frame
// on unchanged.
#pragma once

#include "kvmirel/IAutoLight.h"
#include "kvmirel/VXFilter.h"

class CAutoLight : public VXFilter, public IAutoLight {
  public:
    CAutoLight();
    ~CAutoLight() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
    // Lateness reports are accepted (the kind is ignored).
    bool QualityNotify(bool kind, int64_t late) override;
};
