/*
 * Tests picture and buffer dimensions without touching any state; the FrameInfo check runs the
 * size check first, so its rounding sees only widths and heights already in range.
 */
#include "framework/frame_geometry.h"

namespace {
// Adds 15, then clears the low four bits: 1080 becomes 1088, while 1920 stays 1920.
int Align16(int v) { return (v + 15) & ~15; }
}  // namespace

bool IsValidFrameSize(int width, int height, int pitch) {
    return width >= kMinFrameSize && width <= kMaxFrameSize && height >= kMinFrameSize &&
           height <= kMaxFrameSize && width % 2 == 0 && height % 2 == 0 && pitch >= width &&
           pitch <= kMaxFramePitch;
}

bool IsValidFrameInfo(const FrameInfo& i) {
    return IsValidFrameSize(i.m_width, i.m_height, i.m_pitch) &&
           i.m_bufferWidth == Align16(i.m_width) && i.m_bufferHeight == Align16(i.m_height) &&
           i.m_paddedPitch == i.m_bufferWidth + 32 && i.m_paddedHeight == i.m_bufferHeight + 32 &&
           i.m_outputWidth > 0 && i.m_outputHeight > 0 && i.m_outputWidth <= kMaxOutputSize &&
           i.m_outputHeight <= kMaxOutputSize && i.m_outputWidth % 2 == 0 &&
           i.m_outputHeight % 2 == 0;
}
