// CWaveletPlane: one tree's coefficient store for the dual-tree transform: a
// 16-bit plane for the first level (4 fraction bits) and a float plane of
// half the size for the coarser levels, each with a 16-sample zeroed border.
// Plain data, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aligned_buffer.h"

class CWaveletPlane {
  public:
    static constexpr int kBorder = 16;

    // Sizes the plane for a height x width picture (both even). With `full`
    // the float plane has the full size and there is no 16-bit plane. Throws
    // std::bad_alloc and then keeps the previous size and contents.
    void SetSize(int height, int width, bool full);

    int16_t* FixedRow(int r) { return m_fixed + static_cast<ptrdiff_t>(r) * m_fixedStride; }
    const int16_t* FixedRow(int r) const {
        return m_fixed + static_cast<ptrdiff_t>(r) * m_fixedStride;
    }
    float* FloatRow(int r) { return m_float + static_cast<ptrdiff_t>(r) * m_floatStride; }
    const float* FloatRow(int r) const {
        return m_float + static_cast<ptrdiff_t>(r) * m_floatStride;
    }

    vxp::AlignedBuffer<int16_t> m_fixedBuffer;
    int16_t* m_fixed = nullptr;
    vxp::AlignedBuffer<float> m_floatBuffer;
    float* m_float = nullptr;
    int32_t m_width = 0, m_height = 0;
    int32_t m_fixedStride = 0, m_fixedRows = 0;
    int32_t m_floatWidth = 0, m_floatHeight = 0;
    int32_t m_floatStride = 0, m_floatRows = 0;
};
