// Removes visible 8x8 block edges from an 8-bit luma plane where the picture
// is otherwise flat, in place: first across the horizontal block edges, then
// across the vertical ones.
#pragma once

#include <cstdint>

#include "kernels/motion_search.h"

class CStrongDeblocker {
  public:
    CStrongDeblocker() { Clear(); }

    void Clear();
    // Returns false (and clears) for sizes <= 0 or stride < width.
    bool SetSize(int width, int height, int stride);

    // The 8x8 grid starts at (xOffset, yOffset) and covers m_width - xOffset
    // columns and m_height - yOffset rows. `motion` (one record per 16x16
    // macroblock, m_width / 16 per row, m_height / 16 rows; only m_mvX and
    // m_mvY are read) relaxes the thresholds where the picture moves; it is
    // ignored when either offset is non-zero. Does nothing with a null plane,
    // before SetSize or with offsets outside the plane.
    void Process(uint8_t* plane, const BlockMotionRecord* motion, int xOffset, int yOffset);
    void FilterHorizontalEdges(uint8_t* plane, const BlockMotionRecord* motion, int xOffset,
                               int yOffset);
    void FilterVerticalEdges(uint8_t* plane, const BlockMotionRecord* motion, int xOffset,
                             int yOffset);
    // The same work split into BandCount(yOffset) bands of grid rows that
    // share no sample: running ProcessBand once for every band, in any order
    // or on several threads at once, gives exactly what Process gives. Band
    // k is the rows 8k - 4 .. 8k + 3 (clipped to the grid; the last band
    // runs to the grid's end). 0 bands before SetSize or with yOffset
    // outside the plane; other arguments as for Process, bad ones do nothing.
    int BandCount(int yOffset) const;
    void ProcessBand(uint8_t* plane, const BlockMotionRecord* motion, int xOffset, int yOffset,
                     int band) const;
    // Process through the one-line-at-a-time reference (same result).
    void ProcessReference(uint8_t* plane, const BlockMotionRecord* motion, int xOffset,
                          int yOffset);

    // Process, the two passes and ProcessBand take the AVX2 form where the
    // processor runs it and the SSE2 form elsewhere; both give the same
    // bytes. For tests and benchmarks: true keeps this object on the SSE2
    // form (Clear and SetSize leave the choice alone).
    void ForceSse2(bool on) { m_forceSse2 = on; }
    // Whether those calls take the AVX2 form.
    bool UsesAvx2() const;

    int32_t m_width;
    int32_t m_height;
    int32_t m_stride;
    int32_t m_blocks8Across;
    int32_t m_blocks8Down;
    int32_t m_blocks16Across;
    int32_t m_blocks16Down;
    bool m_forceSse2 = false;
};

// Filters one line of eight samples straddling an edge (between s[3] and
// s[4]); s[k] is at p[k * step]. F is the motion term. Exposed for tests.
void StrongDeblockLine(uint8_t* p, int step, int F);
