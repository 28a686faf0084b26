#include "mainproc/analyzer_kernels.h"

#include <emmintrin.h>

#include "kernels/motion_search.h"

void BlockActivityRowC(const uint8_t* p, int stride, int count, int32_t* out, int outStep) {
    const MotionKernels& k = GetMotionKernels(false);
    for (int i = 0; i < count; ++i) out[i * outStep] = k.activity8(p + 8 * i, stride);
}

// Two neighbouring blocks per pass: the sum of absolute differences against
// zero gives one sum per 8-byte half, i.e. one per block. The right-neighbour
// load of the pair ends on column 16, the first column past the second block,
// which a single BlockActivity reads too.
void BlockActivityRowSse2(const uint8_t* p, int stride, int count, int32_t* out, int outStep) {
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const uint8_t* q = p + 8 * i;
        __m128i acc = _mm_setzero_si128();
        __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        for (int y = 0; y < 7; ++y, q += stride) {
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
            const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + stride));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(row, right));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(row, below));
            row = below;
        }
        out[i * outStep] = _mm_cvtsi128_si32(acc);
        out[(i + 1) * outStep] = _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
    }
    if (i < count) out[i * outStep] = GetMotionKernels(true).activity8(p + 8 * i, stride);
}
