// The unit in which a frame's planes travel from the super-resolution
// pipeline to an output worker. Owners swap PlaneSet pointers, never the
// contents: each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/ring_queue.h"
#include "platform/aligned_buffer.h"

struct PlaneSet {
    // Doubled luma: (2 x aligned width) x (2 x aligned height), stride
    // 2 x aligned width (pipeline path).
    vxp::AlignedBuffer<uint8_t> m_luma2x;
    // Luma at the aligned input size, stride aligned width (direct path).
    vxp::AlignedBuffer<uint8_t> m_luma;
    // V then U, each (aligned width / 2) x (aligned height / 2), stride
    // aligned width / 2.
    vxp::AlignedBuffer<uint8_t> m_chroma;
    FrameSlotHeader m_header{};
};

// Reallocates a plane of `bytes` zeroed bytes (16-aligned with slack for
// vector reads); nothing when it already has that size.
inline void ResizePlane(vxp::AlignedBuffer<uint8_t>& plane, size_t bytes) {
    if (plane.size() == bytes) {
        return;
    }
    vxp::AlignedBuffer<uint8_t> fresh;
    fresh.Allocate(bytes, 64, true, 64);
    plane.swap(fresh);
}
