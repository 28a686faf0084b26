// "VXF_FastDenoiser": the chain's synchronous denoiser. It filters each
// frame in place on the thread that hands it the frame (the host's or the
// stabiliser's engine thread) and passes it on, on or off.
//
// Threads: SetFrameInfo and Start may run on the host's thread while a frame
// is being filtered on another; one lock orders them with the engine's work,
// so no plane is replaced under a frame. SetLevel and SetEnable take no lock.
#pragma once

#include <mutex>

#include "denoise/fast_denoise_engine.h"
#include "framework/filter_enable.h"
#include "kvmirel/IFastDenoiser.h"

class CFastDenoiser : public VXEnableFilter, public IFastDenoiser {
  public:
    // workers <= 0: one blend worker per processor.
    explicit CFastDenoiser(int workers = 0);
    ~CFastDenoiser() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    // Filters the frame when it is on and the frame's header matches the
    // size the filter was set up for (anything else, such as a half-height
    // field, goes past untouched); then always passes it on.
    int ProcessFrame(CVideoFrame* frame) override;

    // IFastDenoiser, in slot order.
    int SetEnable(bool on) override;
    int SetLevel(int level) override;
    bool GetEnable() override;

    CFastDenoiseEngine& Engine() { return m_engine; }

  protected:
    // The picture is taken as tightly packed: luma pitch = width.
    void SizeFor(const FrameInfo& info) override;
    void StartBody() override;

  private:
    std::mutex m_engineLock;
    CFastDenoiseEngine m_engine;
};
