/*
 * Sizes one tree's coefficient planes. The new buffers are built as locals and moved into the
 * members only once both allocations have succeeded, so a throw leaves the old plane usable. The
 * row pointers are derived after the move, from the buffers the members then own.
 */
#include "denoise/wavelet_plane.h"

#include <new>
#include <utility>

void CWaveletPlane::SetSize(int height, int width, bool full) {
    if (height < 2 || width < 2 || (height | width) & 1) throw std::bad_alloc();
    const int fixedStride = full ? 0 : width + 2 * kBorder;
    const int fixedRows = full ? 0 : height + 2 * kBorder;
    const int floatWidth = full ? width : width / 2, floatHeight = full ? height : height / 2;
    const int floatStride = floatWidth + 2 * kBorder, floatRows = floatHeight + 2 * kBorder;
    vxp::AlignedBuffer<int16_t> fixedBuffer;
    if (!full) fixedBuffer.Allocate(static_cast<size_t>(fixedStride) * fixedRows);
    vxp::AlignedBuffer<float> floatBuffer(static_cast<size_t>(floatStride) * floatRows);
    // Everything allocated: commit.
    m_fixedBuffer = std::move(fixedBuffer);
    m_floatBuffer = std::move(floatBuffer);
    // Skips 16 rows and 16 samples, so indices down to -16 stay inside the buffer: at width 64 the
    // stride is 96 and the offset 16 * 96 + 16 = 1552.
    m_fixed = full ? nullptr
                   : m_fixedBuffer.data() + static_cast<size_t>(kBorder) * fixedStride + kBorder;
    m_float = m_floatBuffer.data() + static_cast<size_t>(kBorder) * floatStride + kBorder;
    m_width = width;
    m_height = height;
    m_fixedStride = fixedStride;
    m_fixedRows = fixedRows;
    m_floatWidth = floatWidth;
    m_floatHeight = floatHeight;
    m_floatStride = floatStride;
    m_floatRows = floatRows;
}
