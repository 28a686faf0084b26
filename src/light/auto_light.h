// CAutoLight: the chain filter that brightens dark or flat video and adds
// local contrast. It works on its caller's thread and hands every picture
// to its engine (with its own fork-join pool) in place; while the host
// reports lateness it drops every other frame; in a split view it passes on
// a record of its own carrying the unprocessed picture beside the result.
//
// Threads: ProcessFrame on whichever thread feeds the chain here; the
// interface setters and QualityNotify on the host's thread, as atomic words
// the frame path reads once per frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/filter_enable.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/IAutoLight.h"
#include "light/auto_light_engine.h"
#include "platform/aligned_buffer.h"

class CAutoLight : public VXEnableFilter, public IAutoLight {
  public:
    CAutoLight();
    ~CAutoLight() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    // Frames whose header size differs from the sized geometry (a field
    // record, a size the chain was not told of) pass on untouched.
    int ProcessFrame(CVideoFrame* frame) override;
    bool QualityNotify(bool kind, int64_t late) override;

    // IAutoLight.
    int IsEnabled(bool* out) override;
    int Enable(bool on) override;
    int GetStrength(int* out) override;
    int SetStrength(int strength) override;
    int SetGamma(int gamma) override;
    int GetMode(int* out) override;
    int SetMode(int mode) override;
    int GetFastMode(bool* out) override;
    int SetFastMode(bool on) override;
    int SetDenoise(bool on) override;
    using VXEnableFilter::IsEnabled;

    CAutoLightEngine& Engine() { return *m_engine; }
    const CVideoFrame& OwnFrame() const { return m_frame; }

  protected:
    void SizeFor(const FrameInfo& info) override;
    void StartBody() override;

  private:
    std::unique_ptr<CAutoLightEngine> m_engine;
    CVideoFrame m_frame;  // the own record of split views
    vxp::AlignedBuffer<uint8_t> m_pictureBuffer, m_sourceBuffer;
    uint32_t m_frameCounter = 0;
    std::atomic<bool> m_dropOdd{false};
};
