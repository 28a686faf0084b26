// Pixel kernels of the frame interpolator as a selectable family: the C
// reference and the SSE2 forms give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct InterpKernels {
    // Bilinear quarter-pel prediction of an n x n block, n = 16 >> sizeIndex
    // (16, 8, 4, 2, 1), fractions fx, fy in 0..3:
    // d = (w00 p(i,j) + w01 p(i,j+1) + w10 p(i+1,j) + w11 p(i+1,j+1)) >> 4
    // with w00 = (4-fx)(4-fy), w01 = fx(4-fy), w10 = (4-fx)fy, w11 = fx fy.
    // A zero fraction reads no tap in its direction.
    void (*quarterPel[5])(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                          ptrdiff_t dstStride, int fx, int fy);
    // Sums of absolute differences of two square blocks with one stride.
    int (*sad8x8)(const uint8_t* a, const uint8_t* b, ptrdiff_t stride);
    int (*sad4x4)(const uint8_t* a, const uint8_t* b, ptrdiff_t stride);
    int (*sad2x2)(const uint8_t* a, const uint8_t* b, ptrdiff_t stride);
    // d = (a (32768 - b) + c b) >> 15 over n samples, 0 <= b <= 32768.
    void (*blendRow)(const uint8_t* a, const uint8_t* c, uint8_t* d, int n, int b);
    // r = clamp((level (r - near) + 2 + 4 near) >> 2, 0, 255), level 1..3.
    void (*fadeRow)(uint8_t* r, const uint8_t* nearSamples, int n, int level);
};

// simd false: the C reference; true: the fastest forms this CPU has.
const InterpKernels& GetInterpKernels(bool simd);

// Index into InterpKernels::quarterPel for a block side of 16, 8, 4, 2 or 1.
constexpr int QuarterPelIndex(int n) {
    return n >= 16 ? 0 : n >= 8 ? 1 : n >= 4 ? 2 : n >= 2 ? 3 : 4;
}
