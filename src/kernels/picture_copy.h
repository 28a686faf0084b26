// Copies of contiguous 4:2:0 pictures (YV12 order: luma of H rows of P
// bytes, then two chroma planes of H / 2 rows of P / 2 bytes at offsets P H
// and P H 5 / 4) between buffers of different pitch and height, and the
// edge repeats that fill a working plane's slack past its picture.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the overlap of the two pictures: min(srcHeight, dstHeight) luma rows
// of min(srcPitch, dstPitch) bytes, and the matching chroma rows of each
// chroma plane. Chroma rows stop at the last whole row either picture's
// layout holds, so odd heights never run past the chroma planes. Returns
// false (and copies nothing) for null pointers or non-positive sizes.
bool CopyPictureYV12(const uint8_t* src, uint8_t* dst, int srcPitch, int srcHeight, int dstPitch,
                     int dstHeight);

// The same copy into a destination whose luma plane is at dstLuma and whose
// chroma planes are at dstChroma and dstChroma + dstPitch dstHeight / 4.
bool CopyPictureYV12Split(const uint8_t* src, uint8_t* dstLuma, uint8_t* dstChroma, int srcPitch,
                          int srcHeight, int dstPitch, int dstHeight);

// Repeats the last picture column of rows first .. last - 1 of a plane into
// the rest of each row, up to its stride (nothing for width <= 0).
void PadColumns(uint8_t* plane, int stride, int width, int first, int last);

// Repeats row height - 1 of a plane (stride bytes) into rows height ..
// rows - 1 (nothing for height <= 0).
void PadBelow(uint8_t* plane, int stride, int height, int rows);

// Rows first .. last - 1 of a plane holding rows x width bytes of `src`:
// row r of dst takes source row min(r, rows - 1), its last byte repeated up
// to fillWidth (nothing for width <= 0 or rows <= 0).
void CopyRowsRepeatingEdges(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                            int width, int rows, int fillWidth, int first, int last);
