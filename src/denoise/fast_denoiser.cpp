/*
 * Puts an in-place denoise engine into a filter chain. SizeFor and StartBody set the engine's size
 * and reset it, and ProcessFrame runs a frame through it before handing the frame on. These calls
 * take the same mutex, so a resize or reset waits for the frame in progress.
 */
#include "denoise/fast_denoiser.h"

#include <cwchar>

#include "kvmirel/CVideoFrame.h"

CFastDenoiser::CFastDenoiser(int workers)
    : VXEnableFilter(L"VXF_FastDenoiser"), m_engine(workers) {}

CFastDenoiser::~CFastDenoiser() = default;

bool CFastDenoiser::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IFastDenoiser") != 0) return false;
    *out = static_cast<IFastDenoiser*>(this);
    return true;
}

void CFastDenoiser::SizeFor(const FrameInfo& info) {
    std::lock_guard<std::mutex> lock(m_engineLock);
    m_engine.SetSize(info.m_width, info.m_height, info.m_width);
}

void CFastDenoiser::StartBody() {
    std::lock_guard<std::mutex> lock(m_engineLock);
    m_engine.Reset();
}

int CFastDenoiser::ProcessFrame(CVideoFrame* frame) {
    int result;
    if (PassThrough(frame, &result)) return result;
    if (frame) {
        std::lock_guard<std::mutex> lock(m_engineLock);
        const FrameInfo& h = frame->m_info;
        const YuvBuffer& p = frame->m_picture;
        // An unsized engine or a different frame size just skips the filtering; checking under the
        // lock keeps the size from changing before Process runs.
        if (m_engine.Sized() && h.m_width == m_engine.Width() && h.m_height == m_engine.Height())
            m_engine.Process(p.m_y, p.m_u, p.m_v, h.m_pitch);
    }
    return Forward(frame);
}

int CFastDenoiser::SetEnable(bool on) { return VXEnableFilter::SetEnable(on); }

int CFastDenoiser::SetLevel(int level) {
    m_engine.m_level.store(level, std::memory_order_relaxed);
    return 1;
}

bool CFastDenoiser::GetEnable() { return IsEnableRequested(); }
