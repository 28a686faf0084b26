#include "framework/filter_enable.h"

VXEnableFilter::VXEnableFilter(const wchar_t* name)
    : VXFilter(name), m_enableRequested(false), m_enabled(false), m_opened(false) {}

int VXEnableFilter::SetEnable(bool on) {
    if (on && !m_opened.load(std::memory_order_acquire)) {
        m_opened.store(true, std::memory_order_release);
        if (SetFrameInfo(m_savedInfo) == 0) {
            m_opened.store(false, std::memory_order_release);
            return 0;
        }
    }
    m_enableRequested.store(on, std::memory_order_release);
    return 1;
}

int VXEnableFilter::SetFrameInfo(FrameInfo info) {
    m_savedInfo = info;
    if (!m_opened.load(std::memory_order_acquire)) return 1;
    if (static_cast<int64_t>(info.m_width) * info.m_height <= 0) return 1;
    const bool ok = RunReportingFailure([&] {
        VXFilter::SetFrameInfo(info);
        SizeFor(info);
    });
    if (ok) return 1;
    m_enableRequested.store(false, std::memory_order_release);
    // Sized nothing usable: the next enable must size again.
    m_opened.store(false, std::memory_order_release);
    return 0;
}

void VXEnableFilter::Start() {
    if (!RunReportingFailure([&] { StartBody(); }))
        m_enableRequested.store(false, std::memory_order_release);
}

bool VXEnableFilter::PassThrough(CVideoFrame* frame, int* result) {
    bool requested = m_enableRequested.load(std::memory_order_acquire);
    if (m_enabled.load(std::memory_order_acquire) != requested) {
        // Only a seek discards: what a filter holds when it is switched off
        // goes on first.
        if (requested)
            Flush();
        else
            Drain();
        m_enabled.store(requested, std::memory_order_release);
        Start();
    }
    // A Start that has just failed leaves the filter half-started: this frame
    // goes past it, and the next one switches it off.
    if (!m_enabled.load(std::memory_order_acquire) ||
        !m_enableRequested.load(std::memory_order_acquire)) {
        *result = Forward(frame);
        return true;
    }
    return false;
}

int VXEnableFilter::Forward(CVideoFrame* frame) {
    CScopedLock lock(m_forwardLock);
    return m_next ? m_next->ProcessFrame(frame) : 0;
}
