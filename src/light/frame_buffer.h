// The pictures the automatic-lighting engine works on: an owned, tightly
// packed 4:2:0 picture and a non-owning view of a chain frame's picture.
#pragma once

#include <cstdint>

#include "light/luma_histogram.h"
#include "platform/aligned_buffer.h"

class CFrameBuffer {
  public:
    virtual ~CFrameBuffer() = default;
    // planes = {Y, U, V, null}; strides = {s, s / 2, s / 2, 0}.
    virtual void GetPlanes(uint8_t* planes[4], int strides[4]) = 0;
    // Copies the three planes row by row into the caller's planes; each row
    // is the smaller of the luma destination stride and the plane's width.
    // A plane whose source or destination is null is skipped.
    virtual void CopyTo(uint8_t* const dst[3], const int dstStrides[3]) = 0;

  protected:
    // Shared row copy of CopyTo for both kinds of picture.
    void CopyPlanes(uint8_t* const src[3], const int srcStrides[3], int width, int height,
                    uint8_t* const dst[3], const int dstStrides[3]);
};

// Three 16-byte aligned planes: Y of width x height, U and V of a quarter
// of that each, rows tightly packed. Throws std::bad_alloc when the planes
// cannot be allocated.
class CFrameBufferYUV420 : public CFrameBuffer {
  public:
    CFrameBufferYUV420(int width, int height);
    ~CFrameBufferYUV420() override;

    void GetPlanes(uint8_t* planes[4], int strides[4]) override;
    void CopyTo(uint8_t* const dst[3], const int dstStrides[3]) override;

    uint8_t* Y() { return m_planes[0].data(); }
    uint8_t* U() { return m_planes[1].data(); }
    uint8_t* V() { return m_planes[2].data(); }
    const uint8_t* Y() const { return m_planes[0].data(); }
    const uint8_t* U() const { return m_planes[1].data(); }
    const uint8_t* V() const { return m_planes[2].data(); }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

    // One statistics record per plane; the engine keeps its luma histogram
    // in the first.
    kvlx::LumaHistogram m_stats[3];

  private:
    vxp::AlignedBuffer<uint8_t> m_planes[3];
    int32_t m_width, m_height, m_area;
};

// A chain frame's picture: luma rows m_stride bytes apart, chroma half size
// at half the stride. Owns nothing.
class CFrameView : public CFrameBuffer {
  public:
    CFrameView(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int stride)
        : m_y(y), m_u(u), m_v(v), m_width(width), m_height(height), m_stride(stride) {}

    void GetPlanes(uint8_t* planes[4], int strides[4]) override;
    void CopyTo(uint8_t* const dst[3], const int dstStrides[3]) override;

    uint8_t* m_y;
    uint8_t* m_u;
    uint8_t* m_v;
    int32_t m_width, m_height, m_stride;
};
