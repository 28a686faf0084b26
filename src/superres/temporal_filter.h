// Smooths the super-resolution output's doubled luma with the two pictures
// before it: copies of the last three inputs in a ring, averaged by the
// motion accumulator in place.
//
// Threads: the owner (the pipeline's output thread) calls SetFrameInfo,
// Reset and Process; SetEnabled may come from any thread, under m_lock, and
// Process takes the request over once per call.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/worker_thread.h"
#include "kvmirel/FrameInfo.h"
#include "platform/aligned_buffer.h"
#include "superres/motion_accumulator.h"

class CTemporalFilter {
  public:
    CTemporalFilter();
    virtual ~CTemporalFilter() = default;
    CTemporalFilter(const CTemporalFilter&) = delete;
    CTemporalFilter& operator=(const CTemporalFilter&) = delete;

    int SetEnabled(bool on);
    // The filtered plane is m_paddedPitch x m_paddedHeight. 0 (nothing
    // changed) when the width or height is 0 or less, or when that plane is
    // not made of whole 16x16 blocks. Throws std::bad_alloc.
    int SetFrameInfo(FrameInfo info);
    void Reset();
    // Filters the luma (m_stride x m_planeHeight, pitch m_stride) in place.
    void Process(uint8_t* luma);

    std::atomic<bool> m_enableRequested{false};
    bool m_enabled = false;
    CCriticalSection m_lock;
    FrameInfo m_savedInfo;
    int32_t m_width = 0, m_height = 0;
    int32_t m_stride = 0, m_planeHeight = 0;
    int32_t m_planeSize = 0;
    int32_t m_frameCount = 0;
    vxp::AlignedBuffer<uint8_t> m_frames[3];
    CMotionAccumulator m_accumulator;
};
