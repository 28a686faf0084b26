// CDispModeHandler: the first filter of the chain; passes frames on as they
// are.
#pragma once

#include "kvmirel/IDispModeHandler.h"
#include "kvmirel/VXFilter.h"

class CDispModeHandler : public VXFilter, public IDispModeHandler {
  public:
    CDispModeHandler();
    ~CDispModeHandler() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int SetFrameInfo(FrameInfo info) override;
    int ProcessFrame(CVideoFrame* frame) override;
};
