// CWaveletPyramid: the four trees of the dual-tree transform of one padded
// plane, plus a scratch plane that every pass works through (and that the
// shrinkage denoiser uses for its magnitude maps). The picture is loaded into
// tree 0's 16-bit plane and the reconstruction is written there.
#pragma once

#include <cstdint>

#include "denoise/wavelet_kernels.h"
#include "denoise/wavelet_plane.h"
#include "platform/aligned_buffer.h"

// The line buffers and synthesis ring one pass of the transform works
// through: the pyramid's own for a lone thread, one more set for every other
// thread that shares a pyramid's rows.
struct WaveletLineBuffers {
    // Sized for planes up to `width` samples wide. Throws std::bad_alloc and
    // then keeps the previous buffers.
    void SetSize(int width);
    vxp::AlignedBuffer<int16_t> m_fixedLines;
    vxp::AlignedBuffer<int16_t> m_synthesisRows;
    vxp::AlignedBuffer<float> m_floatLines;
};

class CWaveletPyramid {
  public:
    CWaveletPyramid() = default;
    // m_input, m_output and m_scratchPlane point into the object itself.
    CWaveletPyramid(const CWaveletPyramid&) = delete;
    CWaveletPyramid& operator=(const CWaveletPyramid&) = delete;

    // Sizes the five planes for a height x width picture. Throws
    // std::bad_alloc and then keeps the previous size.
    void SetSize(int height, int width, bool full);
    // Exchanges the contents of two pyramids (each keeps pointing at its own
    // trees), so that a caller can size several before committing any.
    void Swap(CWaveletPyramid& other);

    // The top-left (height/2 x width/2) quadrant of every tree's 16-bit plane
    // to its float plane as value / 16, and back as value x 16 rounded toward
    // zero and wrapped to 16 bits.
    void ToFloat();
    void ToFixed();
    void ToFixed(const WaveletKernels& kernels);
    // The same for the quadrant's rows [first, last) only.
    void ToFloat(int first, int last);
    void ToFixed(const WaveletKernels& kernels, int first, int last);

    int32_t m_width = 0, m_height = 0;
    int32_t m_fixedStride = 0, m_fixedRows = 0;
    int32_t m_floatWidth = 0, m_floatHeight = 0;
    int32_t m_floatStride = 0, m_floatRows = 0;
    CWaveletPlane m_trees[4];
    CWaveletPlane m_scratch;
    CWaveletPlane* m_input = nullptr;
    CWaveletPlane* m_output = nullptr;
    CWaveletPlane* m_scratchPlane = nullptr;
    // Line buffers of the horizontal passes (two extended rows of each type),
    // sized with the planes so that no pass allocates.
    vxp::AlignedBuffer<int16_t> m_fixedLines;
    // The level-1 synthesis keeps the last kSynthesisRing horizontally
    // synthesised rows of each band.
    static constexpr int kSynthesisRing = 16;
    vxp::AlignedBuffer<int16_t> m_synthesisRows;
    vxp::AlignedBuffer<float> m_floatLines;
    // Scratch float planes of trees 1..3 (the scratch plane serves tree 0),
    // so that threads sharing the pyramid can run the coarser levels of
    // different trees at once; empty until SizeTreeScratch.
    vxp::AlignedBuffer<float> m_treeScratch;
    // Throws std::bad_alloc and then keeps the previous planes.
    void SizeTreeScratch();
    bool HasTreeScratch() const { return m_treeScratch.size() != 0; }
    // Row r of the scratch float plane of `tree` (0 without tree scratch).
    float* ScratchFloatRow(int tree, int r) {
        if (tree == 0) return m_scratch.FloatRow(r);
        const size_t plane = static_cast<size_t>(m_floatStride) * m_floatRows;
        return m_treeScratch.data() + (tree - 1) * plane +
               static_cast<size_t>(CWaveletPlane::kBorder + r) * m_floatStride +
               CWaveletPlane::kBorder;
    }
};
