/*
 * Copies each incoming luma plane into a three-slot ring and lets the accumulator write its result
 * over the input. SetFrameInfo sizes the ring while the filter is enabled; otherwise it stores the
 * info, and Process sizes from it when it takes over an enable request.
 */
#include "superres/temporal_filter.h"

#include <cstring>

CTemporalFilter::CTemporalFilter() { m_savedInfo.m_fieldParity = -1; }

int CTemporalFilter::SetEnabled(bool on) {
    CScopedLock lock(m_lock);
    m_enableRequested.store(on, std::memory_order_release);
    return 1;
}

int CTemporalFilter::SetFrameInfo(FrameInfo info) {
    if (info.m_width <= 0 || info.m_height <= 0) return 0;
    const int stride = info.m_paddedPitch, rows = info.m_paddedHeight;
    if (stride < 16 || rows < 16 || stride % 16 || rows % 16 || stride < info.m_width ||
        rows < info.m_height || stride > 16384 || rows > 16384)
        return 0;
    m_savedInfo = info;
    if (!m_enabled) return 1;
    // Cleared before the allocations: if one throws, m_planeSize stays 0 and Process returns
    // early.
    m_stride = m_planeHeight = m_planeSize = 0;
    m_accumulator.SetSize(stride, rows, stride);
    const size_t plane = static_cast<size_t>(stride) * rows;
    for (auto& f : m_frames) f.Allocate(plane, 16, true);
    m_width = info.m_width;
    m_height = info.m_height;
    m_stride = stride;
    m_planeHeight = rows;
    m_planeSize = static_cast<int32_t>(plane);
    Reset();
    return 1;
}

void CTemporalFilter::Reset() {
    m_accumulator.ResetProjection();
    m_frameCount = 0;
    for (auto& f : m_frames)
        if (!f.empty()) std::memset(f.data(), 0, f.size());
}

void CTemporalFilter::Process(uint8_t* luma) {
    const bool requested = m_enableRequested.load(std::memory_order_acquire);
    if (requested != m_enabled) {
        m_enabled = requested;
        SetFrameInfo(m_savedInfo);
    }
    if (!m_enabled || !luma || m_planeSize == 0) return;
    const int n = m_frameCount;
    // With n = 4 the new picture goes to slot 2; n % 3 = 1 names the slot of the picture before
    // it, and slot 0 holds the one before that.
    std::memcpy(m_frames[(n + 1) % 3].data(), luma, static_cast<size_t>(m_planeSize));
    uint8_t* frames[3] = {m_frames[0].data(), m_frames[1].data(), m_frames[2].data()};
    m_accumulator.Process(luma, luma, frames, n % 3, m_planeHeight, m_stride, m_stride);
    // Kept to a multiple of three below the int range, so the ring order
    // carries on over any stream length.
    m_frameCount = n + 1 >= 3 * (1 << 29) ? n + 1 - 3 * (1 << 28) : n + 1;
}
