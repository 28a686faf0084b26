/*
 * Manages the storage of a four-tree pyramid and converts its first-level lowpass quadrant between
 * 16-bit fixed point and float. SetSize must come first, since the conversions and the tree
 * scratch take their dimensions from it. The input, output and scratch pointers refer to planes
 * inside the same object, so sizing and swapping both re-aim them.
 */
#include "denoise/wavelet_pyramid.h"

#include <initializer_list>
#include <utility>

void WaveletLineBuffers::SetSize(int width) {
    const size_t lineLength = static_cast<size_t>(width) + 4 * CWaveletPlane::kBorder;
    vxp::AlignedBuffer<int16_t> fixedLines(2 * lineLength);
    vxp::AlignedBuffer<float> floatLines(2 * lineLength);
    vxp::AlignedBuffer<int16_t> synthesisRows(2 * CWaveletPyramid::kSynthesisRing *
                                              static_cast<size_t>(width));
    m_fixedLines = std::move(fixedLines);
    m_floatLines = std::move(floatLines);
    m_synthesisRows = std::move(synthesisRows);
}

void CWaveletPyramid::SetSize(int height, int width, bool full) {
    // Size copies first so that a failure part-way leaves this pyramid as it was.
    CWaveletPlane trees[4], scratch;
    for (auto& t : trees) t.SetSize(height, width, full);
    scratch.SetSize(height, width, full);
    WaveletLineBuffers lines;
    lines.SetSize(width);
    for (int i = 0; i < 4; ++i) std::swap(m_trees[i], trees[i]);
    std::swap(m_scratch, scratch);
    m_fixedLines = std::move(lines.m_fixedLines);
    m_floatLines = std::move(lines.m_floatLines);
    m_synthesisRows = std::move(lines.m_synthesisRows);
    // The tree scratch was sized from the previous strides, so SizeTreeScratch has to run again
    // after each SetSize.
    m_treeScratch.Release();
    const CWaveletPlane& t0 = m_trees[0];
    m_width = t0.m_width;
    m_height = t0.m_height;
    m_fixedStride = t0.m_fixedStride;
    m_fixedRows = t0.m_fixedRows;
    m_floatWidth = t0.m_floatWidth;
    m_floatHeight = t0.m_floatHeight;
    m_floatStride = t0.m_floatStride;
    m_floatRows = t0.m_floatRows;
    m_input = &m_trees[0];
    m_output = &m_trees[0];
    m_scratchPlane = &m_scratch;
}

// Room for three float planes, borders included, using the dimensions SetSize stored.
void CWaveletPyramid::SizeTreeScratch() {
    m_treeScratch.Allocate(3 * static_cast<size_t>(m_floatStride) * m_floatRows);
}

void CWaveletPyramid::Swap(CWaveletPyramid& o) {
    std::swap(m_width, o.m_width);
    std::swap(m_height, o.m_height);
    std::swap(m_fixedStride, o.m_fixedStride);
    std::swap(m_fixedRows, o.m_fixedRows);
    std::swap(m_floatWidth, o.m_floatWidth);
    std::swap(m_floatHeight, o.m_floatHeight);
    std::swap(m_floatStride, o.m_floatStride);
    std::swap(m_floatRows, o.m_floatRows);
    for (int i = 0; i < 4; ++i) std::swap(m_trees[i], o.m_trees[i]);
    std::swap(m_scratch, o.m_scratch);
    m_fixedLines.swap(o.m_fixedLines);
    m_floatLines.swap(o.m_floatLines);
    m_synthesisRows.swap(o.m_synthesisRows);
    m_treeScratch.swap(o.m_treeScratch);
    // Swapped pointers would refer to planes inside the other object, so each side is aimed at its
    // own members again. A zero width marks a pyramid that was never sized and gets null pointers;
    // any earlier choice of input or output is lost.
    for (CWaveletPyramid* p : {this, &o}) {
        const bool sized = p->m_width != 0;
        p->m_input = sized ? &p->m_trees[0] : nullptr;
        p->m_output = p->m_input;
        p->m_scratchPlane = sized ? &p->m_scratch : nullptr;
    }
}

void CWaveletPyramid::ToFloat() { ToFloat(0, m_height / 2); }

void CWaveletPyramid::ToFloat(int first, int last) {
    const int w = m_width / 2;
    for (auto& t : m_trees) {
        // A full-size plane has no 16-bit store, so there is nothing to convert.
        if (!t.m_fixed) continue;
        for (int r = first; r < last; ++r) {
            const int16_t* s = t.FixedRow(r);
            float* d = t.FloatRow(r);
            // Four fraction bits: a stored 24 becomes 1.5.
            for (int c = 0; c < w; ++c) d[c] = s[c] * (1.0f / 16.0f);
        }
    }
}

void CWaveletPyramid::ToFixed() { ToFixed(GetWaveletKernels()); }

void CWaveletPyramid::ToFixed(const WaveletKernels& kernels) { ToFixed(kernels, 0, m_height / 2); }

// Converts rows first to last - 1, the inverse of ToFloat: 1.5 becomes 24. Results beyond 16 bits
// wrap instead of saturating, so 2048.0 gives 32768, stored as -32768.
void CWaveletPyramid::ToFixed(const WaveletKernels& kernels, int first, int last) {
    const int w = m_width / 2;
    for (auto& t : m_trees) {
        if (!t.m_fixed) continue;
        for (int r = first; r < last; ++r) kernels.floatToFixedRow(t.FloatRow(r), t.FixedRow(r), w);
    }
}
