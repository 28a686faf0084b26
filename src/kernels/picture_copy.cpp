/*
 * Copies contiguous 4:2:0 pictures between buffers of different pitch and height, and fills the
 * slack around a plane by repeating its edges. The picture copies check their arguments, find
 * where the destination chroma planes start and share one plane-by-plane copy that trims each
 * plane to the overlap. The edge helpers work on a single plane and check only its dimensions, so
 * pointers and row limits are the caller's to get right.
 */
#include "kernels/picture_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Uses memcpy, so source and destination must not overlap. Destination bytes past `bytes` in each
// row keep their old contents.
void CopyRows(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t bytes,
              int rows) {
    for (int y = 0; y < rows; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, bytes);
}

bool CopyPlanes(const uint8_t* src, uint8_t* dstLuma, uint8_t* dstC1, uint8_t* dstC2, int srcPitch,
                int srcHeight, int dstPitch, int dstHeight) {
    const size_t sp = static_cast<size_t>(srcPitch), dp = static_cast<size_t>(dstPitch);
    const int rows = std::min(srcHeight, dstHeight);
    CopyRows(src, sp, dstLuma, dp, std::min(sp, dp), rows);

    // Chroma row y / 2 for every even luma row, but an odd-height layout has
    // only H / 2 whole chroma rows per plane: stop there on either side.
    const int chromaRows = std::min({(rows + 1) / 2, srcHeight / 2, dstHeight / 2});
    // With heights 5 and 8, rows is 5 and chromaRows is min(3, 2, 4) = 2.
    const size_t scp = sp / 2, dcp = dp / 2;
    const uint8_t* srcC1 = src + sp * srcHeight;
    // Multiplies before dividing: pitch 8 and height 6 give 48 * 5 / 4 = 60, past 48 luma and 12
    // chroma bytes.
    const uint8_t* srcC2 = src + sp * srcHeight * 5 / 4;
    CopyRows(srcC1, scp, dstC1, dcp, std::min(scp, dcp), chromaRows);
    CopyRows(srcC2, scp, dstC2, dcp, std::min(scp, dcp), chromaRows);
    return true;
}

bool Valid(const uint8_t* src, const uint8_t* d1, const uint8_t* d2, int srcPitch, int srcHeight,
           int dstPitch, int dstHeight) {
    // Sizes are later widened to size_t, where a negative one would become a huge offset.
    return src && d1 && d2 && srcPitch > 0 && srcHeight > 0 && dstPitch > 0 && dstHeight > 0;
}

}  // namespace

bool CopyPictureYV12(const uint8_t* src, uint8_t* dst, int srcPitch, int srcHeight, int dstPitch,
                     int dstHeight) {
    if (!Valid(src, dst, dst, srcPitch, srcHeight, dstPitch, dstHeight)) return false;
    const size_t dp = static_cast<size_t>(dstPitch);
    uint8_t* dstC1 = dst + dp * dstHeight;
    uint8_t* dstC2 = dst + dp * dstHeight * 5 / 4;
    return CopyPlanes(src, dst, dstC1, dstC2, srcPitch, srcHeight, dstPitch, dstHeight);
}

bool CopyPictureYV12Split(const uint8_t* src, uint8_t* dstLuma, uint8_t* dstChroma, int srcPitch,
                          int srcHeight, int dstPitch, int dstHeight) {
    if (!Valid(src, dstLuma, dstChroma, srcPitch, srcHeight, dstPitch, dstHeight)) return false;
    uint8_t* dstC2 = dstChroma + static_cast<size_t>(dstPitch) * dstHeight / 4;
    return CopyPlanes(src, dstLuma, dstChroma, dstC2, srcPitch, srcHeight, dstPitch, dstHeight);
}

void PadColumns(uint8_t* plane, int stride, int width, int first, int last) {
    // A width of 0 would read r[-1] below. With stride 16 and width 10, byte 9 fills bytes 10 to
    // 15.
    if (width <= 0 || width >= stride) return;
    for (int j = first; j < last; ++j) {
        uint8_t* r = plane + static_cast<size_t>(j) * stride;
        std::memset(r + width, r[width - 1], static_cast<size_t>(stride - width));
    }
}

void PadBelow(uint8_t* plane, int stride, int height, int rows) {
    if (height <= 0) return;
    // The whole stride is copied, so running PadColumns first carries its fill into the corner
    // too.
    const uint8_t* last = plane + static_cast<size_t>(height - 1) * stride;
    for (int j = height; j < rows; ++j)
        std::memcpy(plane + static_cast<size_t>(j) * stride, last, static_cast<size_t>(stride));
}

void CopyRowsRepeatingEdges(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                            int width, int rows, int fillWidth, int first, int last) {
    if (width <= 0 || rows <= 0) return;
    for (int r = first; r < last; ++r) {
        // With 4 source rows, row 6 reads row 3. Only the upper end is clamped, so first must not
        // be negative.
        const uint8_t* s = src + static_cast<size_t>(std::min(r, rows - 1)) * srcStride;
        uint8_t* d = dst + static_cast<size_t>(r) * dstStride;
        std::memcpy(d, s, static_cast<size_t>(width));
        if (fillWidth > width)
            std::memset(d + width, s[width - 1], static_cast<size_t>(fillWidth - width));
    }
}
