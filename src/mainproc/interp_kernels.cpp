/*
 * Provides the pixel kernels for interpolation: quarter-sample block prediction, sums of absolute
 * differences, weighted blending of two rows, and fading one row towards another. Each operation
 * has a plain C form that defines the arithmetic, and the larger sizes also have an SSE2 form
 * built on shared load, store and two-tap helpers. The two sets are gathered in constant tables
 * with the same layout, and callers obtain one through GetInterpKernels. SSE2 row kernels hand
 * their last few pixels to the C versions, so both must keep the same rounding.
 */
#include "mainproc/interp_kernels.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

namespace {

// ---- C reference ----------------------------------------------------------

template <int N>
void QuarterPelC(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int fx, int fy) {
    // The four weights sum to 16, hence the shift by 4, which truncates. With fx = 1 and fy = 2
    // they are 6, 2, 6, 2, so samples 100, 104 over 108, 112 give 1680 >> 4 = 105.
    const int w00 = (4 - fx) * (4 - fy), w01 = fx * (4 - fy), w10 = (4 - fx) * fy, w11 = fx * fy;
    for (int i = 0; i < N; ++i) {
        const uint8_t* r0 = s + i * ss;
        // The lower row is only touched when it carries weight.
        const uint8_t* r1 = fy ? r0 + ss : r0;
        for (int j = 0; j < N; ++j) {
            // With fx at 0 the right neighbour has no weight and is not read; otherwise the block
            // needs one extra column, N + 1 in all.
            const int j1 = fx ? j + 1 : j;
            d[i * ds + j] = static_cast<uint8_t>(
                (w00 * r0[j] + w01 * r0[j1] + w10 * r1[j] + w11 * r1[j1]) >> 4);
        }
    }
}

// Both blocks are walked with the same stride. The largest total, for 8x8, is 64 * 255 = 16320.
template <int N>
int SadC(const uint8_t* a, const uint8_t* b, ptrdiff_t stride) {
    int s = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) s += std::abs(a[i * stride + j] - b[i * stride + j]);
    return s;
}

// Here b is the share of c in units of 1/32768, and the result is truncated. For a = 100, c = 200
// and b = 8192 the sum is 4096000, giving 125. The ends are exact: 0 yields a and 32768 yields c.
void BlendRowC(const uint8_t* a, const uint8_t* c, uint8_t* d, int n, int b) {
    for (int i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((a[i] * (32768 - b) + c[i] * b) >> 15);
}

void FadeRowC(uint8_t* r, const uint8_t* nr, int n, int level) {
    for (int i = 0; i < n; ++i) {
        // Moves r to level quarters of the way from nr, rounding with the 2. For r = 100, nr = 60
        // and level = 2 this is 322 >> 2 = 80; level 4 keeps r and level 0 gives nr. Levels beyond
        // 4 extrapolate, which is why the clamp is needed.
        const int v = (level * (r[i] - nr[i]) + 2 + 4 * nr[i]) >> 2;
        r[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Entries are matched by position: block widths 16, 8, 4, 2, 1, then the three SAD sizes, then the
// row kernels. The SSE2 table must keep this order.
const InterpKernels kInterpC = {
    {QuarterPelC<16>, QuarterPelC<8>, QuarterPelC<4>, QuarterPelC<2>, QuarterPelC<1>},
    SadC<8>,
    SadC<4>,
    SadC<2>,
    BlendRowC,
    FadeRowC,
};

// ---- SSE2 -----------------------------------------------------------------

// Loads of 16, 8 or 4 bytes widened to 16-bit lanes (low half for 8 and 4).
template <int W>
inline __m128i Load(const uint8_t* p) {
    // The samples are still bytes on return; callers interleave them with zero to get 16-bit
    // lanes. The shorter loads clear the rest of the register.
    if constexpr (W == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (W == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    int v;
    // Copying through an int permits any alignment and reads exactly 4 bytes.
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Writes exactly W bytes, so pixels to the right of a narrow block stay untouched.
template <int W>
inline void Store(uint8_t* p, __m128i v) {
    if constexpr (W == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (W == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    } else {
        const int x = _mm_cvtsi128_si32(v);
        std::memcpy(p, &x, 4);
    }
}

// One row of the two-tap filter in 16-bit lanes: wa * p + wb * q.
inline __m128i Taps(__m128i p, __m128i q, __m128i wa, __m128i wb) {
    // Keeping only the low 16 bits of each product loses nothing, as a first pass over bytes
    // reaches at most 255 * 4 = 1020.
    return _mm_add_epi16(_mm_mullo_epi16(p, wa), _mm_mullo_epi16(q, wb));
}

// W-wide rows (16, 8 or 4 bytes). The horizontal-only and vertical-only forms
// read just the two taps of their direction; ((4-f) p + f q) >> 2 equals the
// full formula with the other fraction 0 because every weight is then a
// multiple of 4.
template <int W>
void QuarterPelSse2(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int fx, int fy) {
    const __m128i z = _mm_setzero_si128();
    // At a whole-sample position the full formula reduces to 16 * p >> 4, so a plain copy gives
    // the same result.
    if (!fx && !fy) {
        for (int i = 0; i < W; ++i) Store<W>(d + i * ds, Load<W>(s + i * ss));
        return;
    }
    if (!fy || !fx) {
        // One loop serves both directions: the second tap lies one byte or one row away. For f = 3
        // and samples 100 and 108 it yields 424 >> 2 = 106, as the 4-bit form does with 1696 >> 4.
        const int f = fx ? fx : fy;
        const ptrdiff_t step = fx ? 1 : ss;
        const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(4 - f));
        const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(f));
        for (int i = 0; i < W; ++i) {
            const uint8_t* r = s + i * ss;
            const __m128i p = Load<W>(r), q = Load<W>(r + step);
            __m128i lo =
                _mm_srli_epi16(Taps(_mm_unpacklo_epi8(p, z), _mm_unpacklo_epi8(q, z), wa, wb), 2);
            __m128i hi = z;
            // Only 16-wide rows have pixels in the upper half; for 8 and 4 the zero there is
            // packed and never stored.
            if constexpr (W == 16)
                hi = _mm_srli_epi16(Taps(_mm_unpackhi_epi8(p, z), _mm_unpackhi_epi8(q, z), wa, wb),
                                    2);
            Store<W>(d + i * ds, _mm_packus_epi16(lo, hi));
        }
        return;
    }
    const __m128i wx0 = _mm_set1_epi16(static_cast<int16_t>(4 - fx));
    const __m128i wx1 = _mm_set1_epi16(static_cast<int16_t>(fx));
    const __m128i wy0 = _mm_set1_epi16(static_cast<int16_t>(4 - fy));
    const __m128i wy1 = _mm_set1_epi16(static_cast<int16_t>(fy));
    // Each source row is filtered horizontally once and used for two output
    // rows: (4-fy) h(i) + fy h(i+1) with h = (4-fx) p + fx q, max 4080.
    const uint8_t* r = s;
    // Filters the first source row ahead of the loop, which then fetches row i + 1 on each pass.
    // In total W + 1 rows of W + 1 samples are read.
    __m128i p = Load<W>(r), q = Load<W>(r + 1);
    __m128i hLo = Taps(_mm_unpacklo_epi8(p, z), _mm_unpacklo_epi8(q, z), wx0, wx1);
    __m128i hHi = z;
    if constexpr (W == 16) hHi = Taps(_mm_unpackhi_epi8(p, z), _mm_unpackhi_epi8(q, z), wx0, wx1);
    for (int i = 0; i < W; ++i) {
        r += ss;
        p = Load<W>(r);
        q = Load<W>(r + 1);
        const __m128i nLo = Taps(_mm_unpacklo_epi8(p, z), _mm_unpacklo_epi8(q, z), wx0, wx1);
        __m128i nHi = z, oHi = z;
        if constexpr (W == 16) {
            nHi = Taps(_mm_unpackhi_epi8(p, z), _mm_unpackhi_epi8(q, z), wx0, wx1);
            oHi = _mm_srli_epi16(Taps(hHi, nHi, wy0, wy1), 4);
        }
        // The horizontal sums are kept unshifted until here. Dropping bits between the passes
        // would round twice and no longer match QuarterPelC.
        const __m128i oLo = _mm_srli_epi16(Taps(hLo, nLo, wy0, wy1), 4);
        Store<W>(d + i * ds, _mm_packus_epi16(oLo, oHi));
        // The lower row of this output line is the upper row of the next.
        hLo = nLo;
        hHi = nHi;
    }
}

int Sad8x8Sse2(const uint8_t* a, const uint8_t* b, ptrdiff_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 8; i += 2) {
        // Two 8-byte rows share one register, so each pass covers two rows and four passes cover
        // the block.
        const __m128i x =
            _mm_unpacklo_epi64(Load<8>(a + i * stride), Load<8>(a + (i + 1) * stride));
        const __m128i y =
            _mm_unpacklo_epi64(Load<8>(b + i * stride), Load<8>(b + (i + 1) * stride));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
    }
    // The SAD instruction leaves one sum per 64-bit half, and both are added. Reading 32 bits of
    // each is enough for a total of at most 16320.
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

int Sad4x4Sse2(const uint8_t* a, const uint8_t* b, ptrdiff_t stride) {
    // All four 4-byte rows fit in one register, so a single SAD instruction covers the block.
    const __m128i x =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load<4>(a), Load<4>(a + stride)),
                           _mm_unpacklo_epi32(Load<4>(a + 2 * stride), Load<4>(a + 3 * stride)));
    const __m128i y =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load<4>(b), Load<4>(b + stride)),
                           _mm_unpacklo_epi32(Load<4>(b + 2 * stride), Load<4>(b + 3 * stride)));
    const __m128i s = _mm_sad_epu8(x, y);
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// pmaddwd on interleaved (a, c) samples with the weight pair (32768 - b, b);
// the end weights 0 and 32768 do not fit a signed 16-bit lane and are exact
// copies anyway.
void BlendRowSse2(const uint8_t* a, const uint8_t* c, uint8_t* d, int n, int b) {
    if (b <= 0 || b >= 32768) {
        // A negative n is treated as 0 before the conversion to size_t, which would otherwise turn
        // it into a huge length.
        std::memmove(d, b <= 0 ? a : c, static_cast<size_t>(n > 0 ? n : 0));
        return;
    }
    const __m128i z = _mm_setzero_si128();
    // The low half of each 32-bit lane weights a and the high half weights c, matching the order
    // in which the samples are interleaved below. For b = 8192 the pair is 24576 and 8192.
    const __m128i w = _mm_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(b) << 16) | static_cast<uint32_t>(32768 - b)));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = Load<16>(a + i), y = Load<16>(c + i);
        const __m128i xl = _mm_unpacklo_epi8(x, z), xh = _mm_unpackhi_epi8(x, z);
        const __m128i yl = _mm_unpacklo_epi8(y, z), yh = _mm_unpackhi_epi8(y, z);
        const __m128i r0 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(xl, yl), w), 15);
        const __m128i r1 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(xl, yl), w), 15);
        const __m128i r2 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(xh, yh), w), 15);
        const __m128i r3 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(xh, yh), w), 15);
        // Results are already within 0 to 255, so the saturating packs only narrow them, and r0 to
        // r3 go back in pixel order.
        Store<16>(d + i, _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3)));
    }
    for (; i + 8 <= n; i += 8) {
        const __m128i xl = _mm_unpacklo_epi8(Load<8>(a + i), z);
        const __m128i yl = _mm_unpacklo_epi8(Load<8>(c + i), z);
        const __m128i r0 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(xl, yl), w), 15);
        const __m128i r1 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(xl, yl), w), 15);
        Store<8>(d + i, _mm_packus_epi16(_mm_packs_epi32(r0, r1), z));
    }
    // Fewer than 8 pixels remain; the scalar form finishes them without touching memory beyond n.
    if (i < n) BlendRowC(a + i, c + i, d + i, n - i, b);
}

void FadeRowSse2(uint8_t* r, const uint8_t* nr, int n, int level) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lv = _mm_set1_epi16(static_cast<int16_t>(level));
    const __m128i two = _mm_set1_epi16(2);
    auto half = [&](__m128i x, __m128i y) {
        // level (x - y) + 2 + 4 y stays within -763..1022: no 16-bit overflow.
        const __m128i v = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(x, y), lv),
                                        _mm_add_epi16(_mm_slli_epi16(y, 2), two));
        // The shift must be arithmetic because the sum can be negative. The unsigned pack
        // afterwards then clamps to 0 and 255 as FadeRowC does.
        return _mm_srai_epi16(v, 2);
    };
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = Load<16>(r + i), y = Load<16>(nr + i);
        const __m128i lo = half(_mm_unpacklo_epi8(x, z), _mm_unpacklo_epi8(y, z));
        const __m128i hi = half(_mm_unpackhi_epi8(x, z), _mm_unpackhi_epi8(y, z));
        Store<16>(r + i, _mm_packus_epi16(lo, hi));
    }
    for (; i + 8 <= n; i += 8) {
        const __m128i lo =
            half(_mm_unpacklo_epi8(Load<8>(r + i), z), _mm_unpacklo_epi8(Load<8>(nr + i), z));
        Store<8>(r + i, _mm_packus_epi16(lo, z));
    }
    if (i < n) FadeRowC(r + i, nr + i, n - i, level);
}

// Widths 2 and 1 and the 2x2 SAD stay in C, since the smallest vector load here takes 4 bytes.
const InterpKernels kInterpSse2 = {
    {QuarterPelSse2<16>, QuarterPelSse2<8>, QuarterPelSse2<4>, QuarterPelC<2>, QuarterPelC<1>},
    Sad8x8Sse2,
    Sad4x4Sse2,
    SadC<2>,
    BlendRowSse2,
    FadeRowSse2,
};

}  // namespace

// The processor is not queried here, so the caller decides whether SSE2 may be used. The returned
// table is a constant with static lifetime, so the reference can be kept.
const InterpKernels& GetInterpKernels(bool simd) { return simd ? kInterpSse2 : kInterpC; }
