// The enable protocol and failure pattern shared by every filter that can be
// switched on and off (stabiliser, both denoisers, automatic lighting,
// super-resolution).
#pragma once

#include <atomic>
#include <new>

#include "framework/error_callback.h"
#include "framework/worker_thread.h"
#include "kvmirel/VXFilter.h"

// Runs body; any exception (allocation failure is the only one the library
// raises) is reported through the process-wide error callback. True when
// body completed.
template <typename Body>
bool RunReportingFailure(Body&& body) {
    try {
        body();
        return true;
    } catch (...) {
        ReportErrorCallback();
        return false;
    }
}

// A filter derives from VXEnableFilter (and from its interface), implements
// SizeFor (and, when it owns threads or per-run state, StartBody and its own
// Flush), forwards its interface's SetEnable/GetEnable to SetEnable and
// IsEnableRequested, and opens every ProcessFrame with
//     int r;
//     if (PassThrough(frame, &r)) return r;
// Requested and applied states are separate: the applied state changes only
// at the start of a frame. Switching on is a Flush, then a Start; switching
// off is a Drain, so that the frames the filter holds still go on, processed
// and in order, before the first one passed through.
//
// Every frame the filter passes on goes through Forward, under
// m_forwardLock. A filter whose own thread forwards frames (stabiliser,
// wavelet denoiser) is held by the shell through that lock while it
// reconfigures the filters behind it: nothing reaches them from that thread
// meanwhile, and a pending enable applied on that thread never runs beside
// a reconfiguration.
class VXEnableFilter : public VXFilter {
  public:
    explicit VXEnableFilter(const wchar_t* name);

    // First enable sizes the filter with the saved FrameInfo; when that fails
    // the filter stays off and 0 is returned. Switching off keeps the sizes.
    int SetEnable(bool on);
    bool IsEnableRequested() const { return m_enableRequested.load(std::memory_order_acquire); }
    bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }

    // Remembers info; sizes the filter only once it was opened and the size is
    // known. A failure (reported once) switches the filter off at the next
    // frame and returns 0; a later enable then sizes it again.
    int SetFrameInfo(FrameInfo info) override;
    // Runs StartBody under the failure pattern.
    void Start() override;

    std::atomic<bool> m_enableRequested;
    std::atomic<bool> m_enabled;
    std::atomic<bool> m_opened;
    FrameInfo m_savedInfo;

    // Recursive; taken by Forward and by the shell (HoldForwarding).
    void HoldForwarding() { m_forwardLock.Enter(); }
    void ReleaseForwarding() { m_forwardLock.Leave(); }

  protected:
    // Sizes buffers, engines and pools for info (stored in m_info already).
    // May throw std::bad_alloc.
    virtual void SizeFor(const FrameInfo& info) = 0;
    // (Re)initialises threads and per-run state; IsEnabled() tells whether the
    // filter is now on. May throw std::bad_alloc.
    virtual void StartBody() {}

    // Applies a changed enable state (Flush or Drain, apply, Start). True when the
    // frame was passed on untouched, with the next filter's result in *result:
    // the filter is off, or its Start has just failed.
    bool PassThrough(CVideoFrame* frame, int* result);
    // Passes the frame to the next filter (0 when there is none).
    int Forward(CVideoFrame* frame);

  private:
    CCriticalSection m_forwardLock;
};
