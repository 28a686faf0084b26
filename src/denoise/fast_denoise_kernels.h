// Pixel kernels of the fast denoiser: the temporal blend of one row of a
// block toward its reference, and the edge-adaptive spatial smoothing.
//
// Every row kernel comes as a C reference and an SSE2 version with identical
// results; widths need not be multiples of the vector width (the tails run
// the reference).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fastdn {

// The temporal blend kernels: A, B and D for luma, C1 to C4 for chroma.
enum BlendKernelId : int { kBlendA, kBlendB, kBlendD, kBlendC1, kBlendC2, kBlendC3, kBlendC4 };
constexpr int kBlendKernelCount = 7;

// One blend kernel: the current pixel c moves toward the reference r by
// (wc * c + wr * r + round) >> shift, with one weighting for differences up
// to `threshold` and another above it. Differences above 32 keep c. A dark
// rule replaces the small-difference weighting by a half-way step when c is
// below 24, so dark pixels are never pulled more than half-way.
struct BlendWeights {
    int wc, wr, round, shift;
};
struct BlendKernel {
    int threshold;
    BlendWeights small;  // d <= threshold
    BlendWeights large;  // threshold < d <= 32
    bool dark;
    BlendWeights darkSmall;  // small d and c < 24 (when dark)
};
const BlendKernel& GetBlendKernel(int id);

// One pixel through a blend kernel with strength s: the result is limited to
// [c - s, c + s] and 0..255.
inline int BlendPixel(const BlendKernel& k, int c, int r, int s) {
    const int d = c > r ? c - r : r - c;
    if (d > 32) return c;
    const BlendWeights& w = d > k.threshold ? k.large : (k.dark && c < 24 ? k.darkSmall : k.small);
    int v = (w.wc * c + w.wr * r + w.round) >> w.shift;
    if (v < c - s) v = c - s;
    if (v > c + s) v = c + s;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// How one 16x16 block (and its two 8x8 chroma blocks) is blended.
struct BlendChoice {
    bool blend;        // false: the block is left unchanged
    int luma, chroma;  // BlendKernelId
    bool motion;       // true: the motion-compensated reference; false: co-located
};
// From the block's vector (mvx, mvy), best SAD m and zero-motion SAD z.
BlendChoice ChooseBlend(int mvx, int mvy, int m, int z);

// Strengths of a block of activity a, with the maximum strength t (16).
inline int LumaStrength(int a, int t) {
    int s = a / 64 < t ? a / 64 : t;
    s = s < 2 ? 2 : s;
    return s > 255 ? 255 : s;
}
inline int ChromaStrength(int a, int t) { return LumaStrength(a, 3 * t / 2); }

// The edge-adaptive smoothing of one output pixel at column k of the row
// `s` points at (rows s - 2 stride .. s + 3 stride), in its 16-column form
// (pairwise averages, rounded up or down so that they add no bias and keep a
// flat area's level) or its tail form (exact sums, pair-sum edge measure). `limit` is min(12 x
// strength, 255). Columns are read from k - 2 to k + 3; a column at or past `width` reads as column
// width - 1.
uint8_t SpatialPixelPaired(const uint8_t* s, ptrdiff_t stride, int k, int width, int limit);
uint8_t SpatialPixelTail(const uint8_t* s, ptrdiff_t stride, int k, int width, int limit);

struct FastDenoiseKernels {
    // Blends `rows` rows of n pixels of cur in place toward ref with kernel
    // `kernel` and strength s (BlendPixel per pixel). Reads and writes exactly
    // n bytes of each row.
    void (*blendBlock)(uint8_t* cur, ptrdiff_t curStride, const uint8_t* ref, ptrdiff_t refStride,
                       int n, int rows, int kernel, int s);
    // Columns x0 .. x1 - 1 of one output row in the 16-column form
    // (SpatialPixelPaired): src points at the source row; rows src - 2 stride
    // to src + 3 stride are read from column x0 - 2 to x1 + 2. dst is the
    // output row.
    void (*spatialRow)(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int x0, int x1,
                       int limit);
};

const FastDenoiseKernels& FastDenoiseKernelsC();
const FastDenoiseKernels& FastDenoiseKernelsSse2();
// The fastest set this machine runs (SSE2 is the x86-64 baseline).
const FastDenoiseKernels& GetFastDenoiseKernels();

// One edge-adaptive smoothing pass over a width x height plane from src to
// dst (separate planes). Planes of fewer than 6 rows are copied; otherwise
// rows 0, 1 and the last three, and columns 0, 1, width - 2 and width - 1 of
// every row, are copied and the rest smoothed: columns below the last
// multiple of 16 in the 16-column form, the rest in the tail form. Reads
// nothing outside the width x height picture.
void SpatialPass(const FastDenoiseKernels& k, const uint8_t* src, uint8_t* dst, int height,
                 int width, ptrdiff_t srcStride, ptrdiff_t dstStride, int strength);
// Output rows first .. last - 1 of the same pass: bands of one pass may run
// on several threads at once and give the whole pass's result.
void SpatialPassRows(const FastDenoiseKernels& k, const uint8_t* src, uint8_t* dst, int height,
                     int width, ptrdiff_t srcStride, ptrdiff_t dstStride, int strength, int first,
                     int last);
// Output row j of the same pass from the row `s` points at (rows s - 2
// srcStride .. s + 3 srcStride are read when the row is smoothed, row s alone
// when it is copied) into d: the pass's rows need not lie in one plane.
void SpatialPassRow(const FastDenoiseKernels& k, const uint8_t* s, ptrdiff_t srcStride, uint8_t* d,
                    int j, int height, int width, int strength);

}  // namespace fastdn
