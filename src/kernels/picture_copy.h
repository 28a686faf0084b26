// Copies of contiguous 4:2:0 pictures (YV12 order: luma of H rows of P
// bytes, then two chroma planes of H / 2 rows of P / 2 bytes at offsets P H
// and P H 5 / 4) between buffers of different pitch and height.
#pragma once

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
