// Pixel kernels of the aspect stretch and the picture loop that drives them.
//
// Every row kernel comes as a C reference and an SSE2 version with identical
// results; widths need not be multiples of 16 (the tails run the reference).
// Fractions f are 7-bit weights, 0..127.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvmq {

struct StretchKernels {
    // dst[k] = s0[k] + (((s1[k] - s0[k]) * f) >> 7) for k < n. Reads n bytes
    // of each row, writes n.
    void (*lerpRow)(uint8_t* dst, const uint8_t* s0, const uint8_t* s1, int f, int n);
    // The same interpolation with every result written twice, dst[2k] and
    // dst[2k + 1]: a chroma row at luma resolution. Writes 2n bytes.
    void (*lerpRowDoubled)(uint8_t* dst, const uint8_t* s0, const uint8_t* s1, int f, int n);
    // dst[k] = (a[k] + b[k] + 1) >> 1 for k < n.
    void (*averageRow)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n);
    // Output sample k of n: column j = k * step (step 1 or 2) of the step
    // tables (which hold at least n * step entries),
    // p = pos[j], f = table[j] & 127,
    // dst[k] = (line[p] * (128 - f) + line[p + 1] * f) >> 7.
    // Reads line[0] to line[max p + 1].
    void (*resampleRow)(uint8_t* dst, const uint8_t* line, const uint16_t* pos,
                        const uint16_t* table, int n, int step);
};

// The C reference for every kernel.
void InitStretchKernelsC(StretchKernels* k);
// Overrides the kernels that have an SSE2 version.
void InitStretchKernelsSSE2(StretchKernels* k);
// The fastest set this machine runs (SSE2 is the x86-64 baseline).
const StretchKernels& GetStretchKernels();

// One 4:2:0 picture: chroma planes of half the size and half the pitch.
struct Picture {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int pitch;
};
struct PictureOut {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int pitch;
};

// Work rows of the picture loop: three lines of kMaxSide + 16 bytes (Y, U,
// V at luma resolution) and four chroma rows of kMaxSide / 2 + 16 bytes.
struct WorkRows {
    uint8_t* line[3];
    uint8_t* chroma[4];
};

// Stretches the crop region of a width x height picture over the whole of
// `dst` (same size): vertically with vTable (built for the region's height
// and `height`), then horizontally with table and pos (built for the
// region's width and `width`). Chroma is computed on the even output rows,
// into chroma row i / 2, from the horizontal position of the first luma
// column of each pair. With `packed`, chroma is first brought to luma
// resolution (odd rows: the rounded average of the chroma rows around them,
// rows clamped inside the plane); otherwise chroma rows r / 2 and r / 2 + 1
// of the region are interpolated. The region must be at least 4 x 4, the
// margins even, and width, height at most kMaxSide.
void StretchPicture(const StretchKernels& k, const Picture& src, const PictureOut& dst, int width,
                    int height, const vxp::Rect& crop, const uint16_t* vTable,
                    const uint16_t* hTable, const uint16_t* hPos, bool packed,
                    const WorkRows& work);

}  // namespace kvmq
