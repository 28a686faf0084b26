// The accumulation kernels of the motion-compensated temporal filter, as a
// C reference and an SSE2 version with identical results.
//
// Every pointer is the block's top-left pixel in its plane (cur, the sum and
// count planes) or in the reference plane displaced by the block's vector
// (ref of AccumulateBlock16); all planes share one stride. A reference
// value x counts for the current value c when |c - x| < threshold: it is
// added to the sum and the count grows by one.
#pragma once

#include <cstdint>

#include "kernels/motion_search.h"

// round(65536 / n) for n >= 3; n = 1 and 2 work on 4 S (exact mean, and the
// truncated mean of two). Every entry fits a signed 16-bit value, so one
// high-half 16 x 16-bit product normalises a pixel.
inline constexpr int16_t kTemporalReciprocal[21] = {0,    16384, 8192, 21845, 16384, 13107, 10923,
                                                    9362, 8192,  7282, 6554,  5958,  5461,  5041,
                                                    4681, 4369,  4096, 3855,  3641,  3449,  3277};

// The normalisation of one pixel: sum S of n values -> rounded mean.
inline int NormalizeTemporalSum(int sum, int count) {
    if (count <= 0) return 0;
    const int n = count < 20 ? count : 20;
    const int s = n < 3 ? 4 * sum : sum;
    const int v = ((s + (n + 1) / 2) * kTemporalReciprocal[n]) >> 16;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

struct TemporalFilterKernels {
    // Plain accumulation of a 16x16 block along one vector.
    void (*accumulateBlock16)(const uint8_t* cur, const uint8_t* ref, int stride, int threshold,
                              int16_t* sum, uint16_t* count);
    // One 4x4 sub-block of the overlapped accumulation with four candidate
    // vectors (0: the block's own, 1..3: the neighbours at the corner); ref
    // is the undisplaced reference at the sub-block. The candidate h with
    // the lowest SAD (ties to the lower) adds its accepted pixels unless it
    // is the block's own vector of a block that is not special; then each
    // pixel whose closest candidate j is accepted, differs from h and is not
    // an already counted own vector adds that candidate's pixel.
    void (*overlapped4x4)(const uint8_t* cur, const uint8_t* ref, int stride,
                          const MotionVector* candidates, bool special, int threshold, int16_t* sum,
                          uint16_t* count);
    // Two side-by-side 4x4 sub-blocks (an 8x4 area at cur) with the same
    // candidates: overlapped4x4 at cur, then at cur + 4.
    // out[x] = the rounded mean of sum[x] over count[x] values (see
    // NormalizePixel), for sums the accumulation makes (0 .. 255 x count).
    void (*normalizeRow)(const int16_t* sum, const uint16_t* count, uint8_t* out, int width);
    void (*overlapped8x4)(const uint8_t* cur, const uint8_t* ref, int stride,
                          const MotionVector* candidates, bool special, int threshold, int16_t* sum,
                          uint16_t* count);
};

void InitTemporalFilterKernelsC(TemporalFilterKernels* k);
void InitTemporalFilterKernelsSSE2(TemporalFilterKernels* k);
// simd false: the C reference; true: the fastest set this machine runs.
const TemporalFilterKernels& GetTemporalFilterKernels(bool simd = true);
