// The frame geometry a host hands the shell for a w x h picture: buffers
// raised to multiples of 16, 32 bytes and rows of padding, and the output
// size the caller names.
#pragma once

#include "kvmirel/FrameInfo.h"

namespace testpic {

inline FrameInfo HostFrameInfo(int w, int h, int outputWidth, int outputHeight) {
    FrameInfo i;
    i.m_width = w;
    i.m_height = h;
    i.m_pitch = w;
    i.m_bufferWidth = (w + 15) & ~15;
    i.m_bufferHeight = (h + 15) & ~15;
    i.m_paddedPitch = i.m_bufferWidth + 32;
    i.m_paddedHeight = i.m_bufferHeight + 32;
    i.m_outputWidth = outputWidth;
    i.m_outputHeight = outputHeight;
    return i;
}

}  // namespace testpic
