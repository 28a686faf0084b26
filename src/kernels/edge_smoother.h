// Smoothing of jagged, stair-stepped edges in an 8-bit luma plane: every
// strong edge sample gets one of eight 22.5-degree orientation bins, the map
// is cleaned by a 3x3 vote and by removing isolated samples, optionally
// checked for agreement along the edge (and extended into undecided
// neighbours), and each edge sample then moves halfway toward the mean of its
// neighbours along the edge.
#pragma once

#include <cstdint>

#include "platform/aligned_buffer.h"

// 512 x 512 bins indexed by (qy, qx): 1 horizontal edge, 16 vertical, 4 rising
// to the right; 0 at (255, 255). Built once per process.
const uint8_t* EdgeDirectionTable();
// Per bin, the neighbours along the edge: bits 128 up-left, 64 up, 32 up-right,
// 16 left, 8 right, 4 down-left, 2 down, 1 down-right.
const uint8_t* EdgeNeighbourMask();

class CEdgeSmoother {
  public:
    CEdgeSmoother() = default;
    CEdgeSmoother(const CEdgeSmoother&) = delete;
    CEdgeSmoother& operator=(const CEdgeSmoother&) = delete;

    // Sizes the work planes (nothing when unchanged). Throws std::bad_alloc
    // and then leaves the smoother unsized; false for sizes it cannot take.
    bool SetSize(int width, int height);

    // Only columns 0 .. (width & ~15) - 1 take part; rows 4 .. height - 5 and
    // columns 3 .. (width & ~15) - 4 of dst are written. src and dst may be
    // the same plane. Sizes beyond those given to SetSize, strides below the
    // width or null planes process nothing.
    void Process(const uint8_t* src, uint8_t* dst, int height, int width, int srcStride,
                 int dstStride, int agree);

    int32_t m_width = 0, m_height = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    vxp::AlignedBuffer<uint8_t> m_pOut;
    vxp::AlignedBuffer<uint8_t> m_pDirections;
    vxp::AlignedBuffer<uint8_t> m_pVoted;
    vxp::AlignedBuffer<uint8_t> m_pLinks;
    vxp::AlignedBuffer<int16_t> m_pGradX;
    vxp::AlignedBuffer<int16_t> m_pGradY;

  private:
    void DetectDirections(const uint8_t* src, int height, int cw, int srcStride);
    void SmoothAlongEdges(const uint8_t* src, uint8_t* dst, int height, int cw, int srcStride,
                          int dstStride, bool agree);
};
