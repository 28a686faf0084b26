// Pixel kernels of the deinterlacer: vertical blend, field motion, the
// edge-directed line interpolation (frame, field and weighted variants) and
// the temporal smoothing of the kept-field path.
//
// Every row kernel comes as a C reference and an SSE2 version with identical
// results; widths need not be multiples of 16 (the tails run the reference).
#pragma once

#include <cstdint>

// The rows a directional kernel reads: `upper` and `lower` are the two lines
// of the interpolating field around the output row; they are read from x - 2
// to x + 2, so two bytes before the row and two past `width` must be
// readable. `line` is the second input of the motion mix (the row's own field
// line in the frame variant, the preceding field's line otherwise), `motion`
// the field motion row and `staticRow` the eroded static map row (one byte per
// 16 pixels, 255 static, 0 moving).
struct DirectionalRowArgs {
    uint8_t* out;
    const uint8_t* upper;
    const uint8_t* lower;
    const uint8_t* line;
    const uint8_t* motion;
    const uint8_t* staticRow;
    int width;
};

struct DeinterlaceKernels {
    // out = avg(avg(above, below), cur) per sample.
    void (*blendRow)(uint8_t* out, const uint8_t* above, const uint8_t* cur, const uint8_t* below,
                     int width);
    // m = max(|ct - pt|, |cb - pb|) per sample.
    void (*motionRow)(uint8_t* m, const uint8_t* curTop, const uint8_t* prevTop,
                      const uint8_t* curBottom, const uint8_t* prevBottom, int width);
    // Five-direction selection with its confidence blend, mixed with the line
    // by motion: the frame variant always keeps half of the row's own line.
    void (*frameRow)(const DirectionalRowArgs& a);
    void (*fieldRow)(const DirectionalRowArgs& a);
    // Cost-weighted direction choice of the kept-field path.
    void (*weightedRow)(const DirectionalRowArgs& a);
    // Smooths out against prev in place and stores the unsmoothed out in prev.
    void (*temporalRow)(uint8_t* out, uint8_t* prev, int width);
};

// The C reference for every kernel.
void InitDeinterlaceKernelsC(DeinterlaceKernels* k);
// Overrides the kernels that have an SSE2 version.
void InitDeinterlaceKernelsSSE2(DeinterlaceKernels* k);
// The fastest set this machine runs (SSE2 is the x86-64 baseline).
const DeinterlaceKernels& GetDeinterlaceKernels();

// Smooths `height` rows of `width` samples vertically with [1 2 1] through
// rounded averages; the first and last rows use themselves in place of the
// missing neighbour. dst and src must not overlap.
void VerticalBlend(const DeinterlaceKernels& k, uint8_t* dst, const uint8_t* src, int width,
                   int height, int dstStride, int srcStride);
// Rows [first, last) of the same picture, so that bands of rows can be
// smoothed apart.
void VerticalBlendRows(const DeinterlaceKernels& k, uint8_t* dst, const uint8_t* src, int width,
                       int height, int dstStride, int srcStride, int first, int last);

// Raw static map of one pass: a block is 255 when both vector arrays hold
// (0, 0) for it, else 0; then the whole-map rules (60 times as many static
// as moving blocks: all static; 60 times as many moving: all moving).
// Vectors are (x, y) int pairs, blocksX per row; the map has `stride` bytes
// per block row.
void BuildRawStaticMap(uint8_t* raw, int stride, const int* vectorsA, const int* vectorsB,
                       int blocksX, int blocksY);

// Eroded map: the raw map on the outer block rows and columns; inside, static
// only when the block, its four neighbours and the same block in both previous
// raw maps are static.
void ErodeStaticMap(uint8_t* eroded, const uint8_t* raw, const uint8_t* prev1, const uint8_t* prev2,
                    int stride, int blocksX, int blocksY);
