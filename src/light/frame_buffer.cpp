/*
 * Hands out the plane pointers and strides of 4:2:0 pictures and copies the planes out row by row.
 * The owned picture and the view differ in where their memory comes from and in their stride; both
 * describe themselves through GetPlanes and pass the result to the shared CopyPlanes.
 */
#include "light/frame_buffer.h"

#include <algorithm>
#include <cstring>

void CFrameBuffer::CopyPlanes(uint8_t* const src[3], const int srcStrides[3], int width, int height,
                              uint8_t* const dst[3], const int dstStrides[3]) {
    for (int p = 0; p < 3; ++p) {
        const int w = p ? width / 2 : width;
        const int rows = p ? height / 2 : height;
        const int bytes = std::min(dstStrides[0], w);
        // A negative count would turn into a huge size in memcpy, so such a plane is skipped as
        // well.
        if (!src[p] || !dst[p] || bytes <= 0) continue;
        for (int i = 0; i < rows; ++i)
            std::memcpy(dst[p] + static_cast<size_t>(i) * dstStrides[p],
                        src[p] + static_cast<size_t>(i) * srcStrides[p], bytes);
    }
}

CFrameBufferYUV420::CFrameBufferYUV420(int width, int height)
    : m_width(width), m_height(height), m_area(width * height) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    m_planes[0].Allocate(luma, 16, false);
    // For odd sizes a quarter of the luma size still holds the halved rows: 5 x 5 gives 6 bytes
    // for 2 x 2 samples.
    m_planes[1].Allocate(luma / 4, 16, false);
    m_planes[2].Allocate(luma / 4, 16, false);
    // These pointers refer to the buffers, so the allocations have to come first.
    for (int p = 0; p < 3; ++p) m_stats[p].plane = m_planes[p].data();
}

CFrameBufferYUV420::~CFrameBufferYUV420() = default;

void CFrameBufferYUV420::GetPlanes(uint8_t* planes[4], int strides[4]) {
    planes[0] = Y();
    planes[1] = U();
    planes[2] = V();
    planes[3] = nullptr;
    strides[0] = m_width;
    strides[1] = strides[2] = m_width / 2;
    strides[3] = 0;
}

void CFrameBufferYUV420::CopyTo(uint8_t* const dst[3], const int dstStrides[3]) {
    uint8_t* src[4];
    int strides[4];
    GetPlanes(src, strides);
    CopyPlanes(src, strides, m_width, m_height, dst, dstStrides);
}

void CFrameView::GetPlanes(uint8_t* planes[4], int strides[4]) {
    planes[0] = m_y;
    planes[1] = m_u;
    planes[2] = m_v;
    planes[3] = nullptr;
    strides[0] = m_stride;
    strides[1] = strides[2] = m_stride / 2;
    strides[3] = 0;
}

void CFrameView::CopyTo(uint8_t* const dst[3], const int dstStrides[3]) {
    uint8_t* src[4];
    int strides[4];
    GetPlanes(src, strides);
    CopyPlanes(src, strides, m_width, m_height, dst, dstStrides);
}
