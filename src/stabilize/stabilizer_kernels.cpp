/*
 * Resamples picture rows in two fixed-point passes, each with a plain C form and an SSE2 form. The
 * horizontal pass leaves 16-bit samples with 6 fraction bits; the vertical pass blends two such
 * rows and removes all 20 fraction bits with rounding. The SSE2 loops take eight samples at a time
 * and leave the remainder to the C forms, so a change to the arithmetic must be made in both or
 * the end of a row will differ from its start.
 */
#include "stabilize/stabilizer_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

void GatherRowC(const uint8_t* s, const int32_t* pos, const int16_t* w, int16_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        const int p = pos[i];
        // Samples 100 and 101 with weights of 8192 each give 1646592 >> 8 = 6432, which is 100.5
        // with 6 fraction bits.
        out[i] = static_cast<int16_t>((w[2 * i] * s[p] + w[2 * i + 1] * s[p + 1]) >> 8);
    }
}

void BlendRowsC(const int16_t* r0, const int16_t* r1, int w0, int w1, uint8_t* dst, int n) {
    for (int j = 0; j < n; ++j) {
        const int v = (w0 * r0[j] + w1 * r1[j] + 524288) >> 20;
        dst[j] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
}

inline int Pair(const uint8_t* s, int p) {
    uint16_t v;
    std::memcpy(&v, s + p, 2);
    return v;
}

void GatherRowSse2(const uint8_t* s, const int32_t* pos, const int16_t* w, int16_t* out, int n) {
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i pairs = _mm_cvtsi32_si128(Pair(s, pos[i]));
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 1]), 1);
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 2]), 2);
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 3]), 3);
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 4]), 4);
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 5]), 5);
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 6]), 6);
        pairs = _mm_insert_epi16(pairs, Pair(s, pos[i + 7]), 7);
        const __m128i wLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i));
        const __m128i wHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i + 8));
        // Widening the bytes puts s[p] and s[p + 1] opposite their two weights, so one madd yields
        // four complete sums.
        const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), wLo), 8);
        const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), wHi), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
    }
    GatherRowC(s, pos + i, w + 2 * i, out + i, n - i);
}

void BlendRowsSse2(const int16_t* r0, const int16_t* r1, int w0, int w1, uint8_t* dst, int n) {
    // w0 goes in the low word and w1 in the high one, matching the r0, r1 interleaving below. The
    // mask keeps the sign bits of a negative w0 out of w1.
    const __m128i weights =
        _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(w1) << 16) | (w0 & 0xffff)));
    const __m128i round = _mm_set1_epi32(524288);
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + j));
        const __m128i lo = _mm_srai_epi32(
            _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights), round), 20);
        const __m128i hi = _mm_srai_epi32(
            _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights), round), 20);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), bytes);
    }
    BlendRowsC(r0 + j, r1 + j, w0, w1, dst + j, n - j);
}

const StabilizerKernels kC = {GatherRowC, BlendRowsC};
const StabilizerKernels kSse2 = {GatherRowSse2, BlendRowsSse2};

}  // namespace

const StabilizerKernels& GetStabilizerKernels(bool simd) { return simd ? kSse2 : kC; }
