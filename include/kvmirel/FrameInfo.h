// The geometry every filter of the chain is sized for, broadcast by the host.
#pragma once

#include <cstdint>

// Twelve 32-bit words, passed by value. A width times height of 0 or less
// means "no size known yet". The shell accepts only consistent values:
// m_width and m_height even, 32..8192; m_pitch >= m_width;
// m_bufferWidth/Height = the picture size raised to multiples of 16;
// m_paddedPitch/Height = the buffer size + 32 (16-pixel luma margins);
// m_outputWidth/Height > 0 and even.
struct FrameInfo {
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_pitch = 0;        // bytes per luma row of the host's picture
    int32_t m_bufferWidth = 0;  // working buffers of the filters
    int32_t m_bufferHeight = 0;
    int32_t m_paddedPitch = 0;  // padded pictures: buffer plus 16 pixels each side
    int32_t m_paddedHeight = 0;
    int32_t m_outputWidth = 0;
    int32_t m_outputHeight = 0;
    int32_t m_formatCode = 0;    // host-supplied, not a FOURCC
    int32_t m_fieldParity = -1;  // parity of the field a record carries; -1 for a frame
    // Parity of the first field of an interlaced frame (1: top field first).
    uint8_t m_firstFieldParity = 0;
    uint8_t m_reserved[3] = {0, 0, 0};
};
static_assert(sizeof(FrameInfo) == 48, "FrameInfo is twelve 32-bit words");
