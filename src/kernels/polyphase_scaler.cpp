/*
 * Resizes an 8-bit plane in two passes: the horizontal pass filters the source rows into a 16-bit
 * intermediate picture, and the vertical pass combines intermediate rows into output bytes. Build
 * turns a pair of sizes into tables holding, per output sample, the first source sample and the
 * weights in units of 1/16384. The scaling calls pick a column region and a filter, then run both
 * passes over it. Configure first and set the field parity afterwards, because configuring clears
 * it. The intermediate picture belongs to the scaler, so one object cannot run two scalings at the
 * same time.
 */
#include "kernels/polyphase_scaler.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Larger sizes are refused so that every column and row product stays far
// inside 32 bits.
constexpr int kMaxDimension = 1 << 15;

inline uint8_t ClampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Float to the nearest integer, halves to even (the default rounding mode),
// held inside the int16 range the tables store.
inline int16_t NearestQ(float v) {
    // Halves to even means 2.5 becomes 2 and 3.5 becomes 4.
    float r = std::nearbyintf(v);
    if (!(r > -32768.0f)) r = -32768.0f;  // also catches NaN
    if (r > 32767.0f) r = 32767.0f;
    return static_cast<int16_t>(r);
}

// One direction's weights: `count` entries of `taps` weights, and the first
// source sample of each.
struct HorizontalArgs {
    const uint8_t* src;
    // Counted in bytes, whereas tempStride counts int16 samples.
    int srcStride;
    int rows;
    // Output columns x0 to x1 - 1. The index, weight and temp arrays are addressed by absolute
    // column, so a partial region fills the same places a full-width run would.
    int x0, x1;
    const int32_t* index;
    // The SSE2 eight-tap pass uses aligned loads on this table, so it must start on a 16-byte
    // boundary.
    const int16_t* weight;
    int taps;
    int16_t* temp;
    int tempStride;
};

// Here rows counts output rows, and index[y] names the first intermediate row that output row y
// reads. The taps then walk down consecutive intermediate rows.
struct VerticalArgs {
    const int16_t* temp;
    int tempStride;
    int rows;
    int x0, x1;
    const int32_t* index;
    const int16_t* weight;
    int taps;
    uint8_t* dst;
    int dstStride;
    // Added to the destination column only; the intermediate picture is still read at x. It may be
    // negative, as long as x0 + offset is not.
    int offset;
};

typedef void (*HorizontalFn)(const HorizontalArgs&);
typedef void (*VerticalFn)(const VerticalArgs&);

// The passes of one filter family. Filled with the C reference, then the
// SIMD versions replace what they cover.
struct ScalerPasses {
    // A horizontal pass must be paired with the vertical pass of the same filter, because their
    // shifts together remove the 28 fraction bits of two weights: 8 + 20 for two and four taps, 14
    // + 14 for eight.
    HorizontalFn horizontalBilinear, horizontal4, horizontal8;
    VerticalFn verticalBilinear, vertical4, vertical8;
};

// ---------------------------------------------------------------- reference

// Weights are stored `stride` per output sample (2, 4 or 8), of which the
// first `taps` are used; the sum is shifted by `Shift`.
template <int Stride, int Shift>
void HorizontalC(const HorizontalArgs& a) {
    for (int y = 0; y < a.rows; ++y) {
        const uint8_t* s = a.src + static_cast<size_t>(y) * a.srcStride;
        int16_t* t = a.temp + static_cast<size_t>(y) * a.tempStride;
        for (int x = a.x0; x < a.x1; ++x) {
            const uint8_t* p = s + a.index[x];
            const int16_t* w = a.weight + static_cast<size_t>(x) * Stride;
            int32_t sum = 0;
            for (int j = 0; j < a.taps; ++j) sum += w[j] * p[j];
            // A shift of 8 keeps 6 of the 14 fraction bits for the vertical pass, while a shift of
            // 14 keeps none. The shift rounds down, with no rounding term at this stage.
            t[x] = static_cast<int16_t>(sum >> Shift);
        }
    }
}

template <int Stride, int Shift, int Round>
void VerticalC(const VerticalArgs& a) {
    for (int y = 0; y < a.rows; ++y) {
        const int16_t* base = a.temp + static_cast<size_t>(a.index[y]) * a.tempStride;
        const int16_t* w = a.weight + static_cast<size_t>(y) * Stride;
        uint8_t* d = a.dst + static_cast<size_t>(y) * a.dstStride;
        for (int x = a.x0; x < a.x1; ++x) {
            // Round is half of 1 << Shift, so the shift rounds to nearest. Filters with negative
            // weights can overshoot, which is why the result is clamped to a byte.
            int32_t sum = Round;
            for (int j = 0; j < a.taps; ++j)
                sum += w[j] * base[static_cast<size_t>(j) * a.tempStride + x];
            d[x + a.offset] = ClampByte(sum >> Shift);
        }
    }
}

// Two-tap trace for a flat 255 area: 255 * 16384 >> 8 = 16320 in the intermediate row, then (16320
// * 16384 + 524288) >> 20 = 255 again.
constexpr ScalerPasses kReferencePasses = {
    HorizontalC<2, 8>,        HorizontalC<4, 8>,        HorizontalC<8, 14>,
    VerticalC<2, 20, 524288>, VerticalC<4, 20, 524288>, VerticalC<8, 14, 8192>,
};

// --------------------------------------------------------------------- SSE2

inline __m128i Load32(const uint8_t* p) {
    // Going through memcpy allows any address; the source position follows the index table and has
    // no alignment.
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Horizontal sums of four vectors of four partial sums: lane i = sum of r_i.
inline __m128i Reduce4(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
    // Each add folds a vector's upper two lanes onto its lower two while interleaving two vectors,
    // so s01 holds (r0, r1, r0, r1) half sums. Adding its halves with those of s23 finishes all
    // four totals.
    __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(r0, r1), _mm_unpackhi_epi32(r0, r1));
    __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(r2, r3), _mm_unpackhi_epi32(r2, r3));
    return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// Eight taps: every window lies inside the row (index <= width - 8), so the
// 8-byte loads never reach past the source row.
void Horizontal8Sse2(const HorizontalArgs& a) {
    // Sources narrower than 8 samples have a table with fewer taps, and an 8-byte load would run
    // past such a row, so the C pass takes them.
    if (a.taps != 8) return HorizontalC<8, 14>(a);
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < a.rows; ++y) {
        const uint8_t* s = a.src + static_cast<size_t>(y) * a.srcStride;
        int16_t* t = a.temp + static_cast<size_t>(y) * a.tempStride;
        int x = a.x0;
        for (; x + 8 <= a.x1; x += 8) {
            __m128i r[8];
            for (int c = 0; c < 8; ++c) {
                __m128i p = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + a.index[x + c])), zero);
                // An aligned load works for any column because one entry is eight int16 weights,
                // exactly 16 bytes, so each entry is aligned once the table is.
                __m128i w =
                    _mm_load_si128(reinterpret_cast<const __m128i*>(a.weight + (x + c) * 8));
                // Each multiply-add leaves four 32-bit partial sums for one output column; Reduce4
                // then totals four columns at a time.
                r[c] = _mm_madd_epi16(p, w);
            }
            __m128i lo = _mm_srai_epi32(Reduce4(r[0], r[1], r[2], r[3]), 14);
            __m128i hi = _mm_srai_epi32(Reduce4(r[4], r[5], r[6], r[7]), 14);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + x), _mm_packs_epi32(lo, hi));
        }
        // The last one to seven columns go one by one, so nothing is stored at or beyond x1. The
        // arithmetic matches the vector loop, so a column's value does not depend on where the
        // region starts.
        for (; x < a.x1; ++x) {
            const uint8_t* p = s + a.index[x];
            const int16_t* w = a.weight + static_cast<size_t>(x) * 8;
            int32_t sum = 0;
            for (int j = 0; j < 8; ++j) sum += w[j] * p[j];
            t[x] = static_cast<int16_t>(sum >> 14);
        }
    }
}

// Four taps, two output columns per multiply-add: (a01, a23, b01, b23).
void Horizontal4Sse2(const HorizontalArgs& a) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < a.rows; ++y) {
        const uint8_t* s = a.src + static_cast<size_t>(y) * a.srcStride;
        int16_t* t = a.temp + static_cast<size_t>(y) * a.tempStride;
        int x = a.x0;
        for (; x + 8 <= a.x1; x += 8) {
            __m128i sums[2];
            for (int h = 0; h < 2; ++h) {
                __m128i m[2];
                for (int q = 0; q < 2; ++q) {
                    // h picks a group of four output columns and q a pair within it: h = 1, q = 1
                    // handles columns x + 6 and x + 7.
                    int c = x + h * 4 + q * 2;
                    __m128i p = _mm_unpacklo_epi8(
                        _mm_unpacklo_epi32(Load32(s + a.index[c]), Load32(s + a.index[c + 1])),
                        zero);
                    // An entry is only 8 bytes and x0 can be odd, so this address need not be
                    // 16-byte aligned.
                    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.weight + c * 4));
                    m[q] = _mm_madd_epi16(p, w);
                }
                __m128 m0 = _mm_castsi128_ps(m[0]), m1 = _mm_castsi128_ps(m[1]);
                // m0 holds columns c and c + 1 of a group and m1 the next two. Taking lanes 0 and
                // 2 of both gathers the first-half sums of four columns in order, and lanes 1 and
                // 3 the second-half sums, so one add completes all four.
                __m128i even = _mm_castps_si128(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(2, 0, 2, 0)));
                __m128i odd = _mm_castps_si128(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(3, 1, 3, 1)));
                sums[h] = _mm_srai_epi32(_mm_add_epi32(even, odd), 8);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + x), _mm_packs_epi32(sums[0], sums[1]));
        }
        // Leftover columns use the same four products and the same shift of 8 as above.
        for (; x < a.x1; ++x) {
            const uint8_t* p = s + a.index[x];
            const int16_t* w = a.weight + static_cast<size_t>(x) * 4;
            int32_t sum = w[0] * p[0] + w[1] * p[1] + w[2] * p[2] + w[3] * p[3];
            t[x] = static_cast<int16_t>(sum >> 8);
        }
    }
}

void HorizontalBilinearSse2(const HorizontalArgs& a) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < a.rows; ++y) {
        const uint8_t* s = a.src + static_cast<size_t>(y) * a.srcStride;
        int16_t* t = a.temp + static_cast<size_t>(y) * a.tempStride;
        int x = a.x0;
        for (; x + 8 <= a.x1; x += 8) {
            const int32_t* ix = a.index + x;
            // Each 16-bit lane receives the two neighbouring source bytes of one column. The eight
            // inserts are written out because the lane number must be a compile-time constant.
            __m128i pairs = _mm_setzero_si128();
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[0]), 0);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[1]), 1);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[2]), 2);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[3]), 3);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[4]), 4);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[5]), 5);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[6]), 6);
            pairs = _mm_insert_epi16(pairs, Load16(s + ix[7]), 7);
            const __m128i* w = reinterpret_cast<const __m128i*>(a.weight + x * 2);
            // Widening the low half gives the byte pairs of columns x to x + 3, which line up with
            // the first eight weights; the high half goes with the next eight.
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), _mm_loadu_si128(w));
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), _mm_loadu_si128(w + 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + x),
                             _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8)));
        }
        for (; x < a.x1; ++x) {
            const uint8_t* p = s + a.index[x];
            const int16_t* w = a.weight + static_cast<size_t>(x) * 2;
            t[x] = static_cast<int16_t>((w[0] * p[0] + w[1] * p[1]) >> 8);
        }
    }
}

// Vertical passes: pairs of intermediate rows interleaved so one multiply-add
// applies two taps to four columns; sixteen columns per step.
template <int Pairs, int Stride, int Shift, int Round>
void VerticalSse2(const VerticalArgs& a) {
    // The eight-tap table has fewer taps when the source has under 8 rows. Reading Pairs * 2 rows
    // would then pass the end of the intermediate picture, so the C pass handles it.
    if (a.taps != Pairs * 2) return VerticalC<Stride, Shift, Round>(a);
    const __m128i round = _mm_set1_epi32(Round);
    const size_t ts = static_cast<size_t>(a.tempStride);
    for (int y = 0; y < a.rows; ++y) {
        const int16_t* base = a.temp + static_cast<size_t>(a.index[y]) * ts;
        const int16_t* wy = a.weight + static_cast<size_t>(y) * Stride;
        uint8_t* d = a.dst + static_cast<size_t>(y) * a.dstStride;
        __m128i wp[Pairs];
        // Packs two neighbouring weights into every 32-bit lane, the earlier tap in the low half.
        // Casting through uint16_t keeps a negative low weight from spreading its sign over the
        // other one: -1 and 2 pack to 0x0002FFFF.
        for (int p = 0; p < Pairs; ++p)
            wp[p] = _mm_set1_epi32(static_cast<int32_t>(
                static_cast<uint16_t>(wy[2 * p]) |
                (static_cast<uint32_t>(static_cast<uint16_t>(wy[2 * p + 1])) << 16)));
        int x = a.x0;
        for (; x + 16 <= a.x1; x += 16) {
            // Starting the sums at the rounding term saves a separate add before the shift.
            __m128i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
            for (int p = 0; p < Pairs; ++p) {
                const int16_t* r0 = base + (2 * p) * ts + x;
                const int16_t* r1 = r0 + ts;
                __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
                __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
                __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8));
                __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 8));
                // Interleaving puts the upper row's sample in the low half of each lane and the
                // lower row's in the high half, the same order as the weights in wp[p].
                acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), wp[p]));
                acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), wp[p]));
                acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), wp[p]));
                acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), wp[p]));
            }
            // Signed packing to 16 bits followed by unsigned packing to 8 saturates at 0 and 255,
            // matching ClampByte in the scalar loop.
            __m128i v0 = _mm_packs_epi32(_mm_srai_epi32(acc0, Shift), _mm_srai_epi32(acc1, Shift));
            __m128i v1 = _mm_packs_epi32(_mm_srai_epi32(acc2, Shift), _mm_srai_epi32(acc3, Shift));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (x + a.offset)),
                             _mm_packus_epi16(v0, v1));
        }
        // A single half-width step for 8 to 15 remaining columns. It stores just 8 bytes, because
        // columns past x1 may belong to another picture sharing the output.
        for (; x + 8 <= a.x1; x += 8) {
            __m128i acc0 = round, acc1 = round;
            for (int p = 0; p < Pairs; ++p) {
                const int16_t* r0 = base + (2 * p) * ts + x;
                __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
                __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + ts));
                acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), wp[p]));
                acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), wp[p]));
            }
            __m128i v0 = _mm_packs_epi32(_mm_srai_epi32(acc0, Shift), _mm_srai_epi32(acc1, Shift));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (x + a.offset)),
                             _mm_packus_epi16(v0, v0));
        }
        // Fewer than eight columns remain here, and scalar stores keep the write inside the
        // region.
        for (; x < a.x1; ++x) {
            int32_t sum = Round;
            for (int j = 0; j < Pairs * 2; ++j) sum += wy[j] * base[j * ts + x];
            d[x + a.offset] = ClampByte(sum >> Shift);
        }
    }
}

// The template arguments are tap pairs, weights stored per output row, shift and rounding term.
// The last three must equal those of the matching C pass, or the two sets would give different
// pictures.
ScalerPasses MakeSimdPasses() {
    ScalerPasses p = kReferencePasses;
    p.horizontalBilinear = HorizontalBilinearSse2;
    p.horizontal4 = Horizontal4Sse2;
    p.horizontal8 = Horizontal8Sse2;
    p.verticalBilinear = VerticalSse2<1, 2, 20, 524288>;
    p.vertical4 = VerticalSse2<2, 4, 20, 524288>;
    p.vertical8 = VerticalSse2<4, 8, 14, 8192>;
    return p;
}

// Built from kReferencePasses, which is constexpr and therefore ready before any start-up
// initialisation runs.
const ScalerPasses kSimdPasses = MakeSimdPasses();

}  // namespace

// ------------------------------------------------------------------- tables

void CPolyphaseScaler::BuildBilinearTaps(int S, int D, vxp::AlignedBuffer<int32_t>& index,
                                         vxp::AlignedBuffer<int16_t>& weight, float shift) {
    if (D == 0) return;
    index.Allocate(D, 16);
    weight.Allocate(static_cast<size_t>(D) * 2, 16);
    for (int i = 0; i < D; ++i) {
        // The product is formed in 64 bits before the conversion to float, so it cannot overflow
        // an int.
        float p = static_cast<float>(static_cast<int64_t>(i) * S) / static_cast<float>(D);
        if (shift != 0.0f) p = std::max(0.0f, p + shift);
        int c = static_cast<int>(p);
        // The pair must lie inside the source, so the index stops at S - 2.
        index[i] = std::min(S - 2, c);
        // At or past the last sample all weight moves to the second tap. With S = 4 and D = 8,
        // output 7 has p = 3.5, index 2 and f = 1, which is sample 3 alone; output 3 has p = 1.5
        // and mixes samples 1 and 2 equally.
        float f = c < S - 1 ? p - static_cast<float>(c) : 1.0f;
        int16_t w1 = NearestQ(f * 16384.0f);
        // Taking the remainder instead of rounding twice makes the pair total exactly 16384, so
        // flat areas keep their value.
        weight[2 * i] = static_cast<int16_t>(16384 - w1);
        weight[2 * i + 1] = w1;
    }
}

// Computes a four-sample Lanczos window around each position, then moves any weight that falls
// outside the source onto the edge sample. The stored window always lies inside the source, so the
// passes need no edge handling; this requires S >= 4.
void CPolyphaseScaler::BuildLanczos2Taps(int S, int D, vxp::AlignedBuffer<int32_t>& index,
                                         vxp::AlignedBuffer<int16_t>& weight, float shift) {
    if (D == 0) return;
    index.Allocate(D, 16);
    weight.Allocate(static_cast<size_t>(D) * 4, 16);
    const float pi = 4.0f * std::atan(1.0f);
    for (int i = 0; i < D; ++i) {
        float p = static_cast<float>(static_cast<int64_t>(i) * S) / static_cast<float>(D);
        if (shift != 0.0f) p = std::max(0.0f, p + shift);
        int c = static_cast<int>(p);
        // The window normally starts one sample before c. Clamping keeps it within 0 to S - 4, so
        // all four taps can be read.
        index[i] = std::min(std::max(c, 1), S - 3) - 1;
        float w[4] = {0.0f, 1.0f, 0.0f, 0.0f};
        float sum = 1.0f;
        // On a whole sample position the preset weights copy that sample. This also keeps d = 0,
        // and so a division by zero, out of the formula below.
        if (!(p - static_cast<float>(c) < 0.000001f)) {
            sum = 0.0f;
            for (int k = 0; k < 4; ++k) {
                float d = std::fabs(static_cast<float>(c - 1 + k) - p);
                // d never exceeds 2 for these four samples, so the kernel needs no cut-off test.
                w[k] = 2.0f * std::sin(pi * d) * std::sin(pi * d / 2.0f) / (pi * pi * d * d);
                sum += w[k];
            }
        }
        float stored[3];
        // Near the left edge sample -1 does not exist, so its weight is added to sample 0. For p =
        // 0.5 the window -1024, 9216, 9216, -1024 is stored as 8192, 9216, -1024, 0.
        if (p < 1.0f) {
            stored[0] = w[0] + w[1], stored[1] = w[2], stored[2] = w[3];
        } else if (p < static_cast<float>(S - 2)) {
            stored[0] = w[0], stored[1] = w[1], stored[2] = w[2];
        } else if (p < static_cast<float>(S - 1)) {
            // The index is held at S - 4, one sample before the wanted window, so the weights move
            // up one slot. The last tap then collects w[2] and w[3], the latter belonging to
            // sample S.
            stored[0] = 0.0f, stored[1] = w[0], stored[2] = w[1];
        } else {
            // The window has moved two slots, and the last tap gathers everything from the final
            // sample onwards. With S = 8 and p = 7.5, sample 6 gets -1024 and sample 7 gets 17408.
            stored[0] = 0.0f, stored[1] = 0.0f, stored[2] = w[0];
        }
        int16_t* q = &weight[static_cast<size_t>(i) * 4];
        int total = 0;
        for (int k = 0; k < 3; ++k) {
            q[k] = NearestQ(stored[k] * 16384.0f / sum);
            total += q[k];
        }
        // The last tap is whatever completes 16384. It absorbs the rounding errors of the other
        // three as well as the weights folded in at the right edge.
        q[3] = static_cast<int16_t>(16384 - total);
    }
}

// Works in centre coordinates, where source sample j sits at j + 0.5, unlike the two shorter
// tables. The window slides back inside the source at the edges, and the remaining weights are
// rescaled by their sum.
void CPolyphaseScaler::BuildLanczos3Taps(int S, int D, vxp::AlignedBuffer<int32_t>& index,
                                         vxp::AlignedBuffer<int16_t>& weight, int32_t& taps,
                                         float shift) {
    if (D == 0) return;
    index.Allocate(D, 16);
    weight.Allocate(static_cast<size_t>(D) * 8, 16);
    const float pi = 4.0f * std::atan(1.0f);
    const float scale = static_cast<float>(D) / static_cast<float>(S);
    // When shrinking, the kernel is stretched by S / D to smooth out detail the output cannot
    // hold. At half size it reaches six samples each way, but the window stays at eight taps.
    const float k = std::min(1.0f, scale);
    // A source of 4 to 7 samples gets one tap per sample; the unused slots of its entries stay 0.
    const int n = std::min(8, S);
    taps = n;
    for (int i = 0; i < D; ++i) {
        // With S = 8 and D = 4, output 0 is centred at 1.0, midway between the centres of samples
        // 0 and 1.
        float c = (static_cast<float>(i) + 0.5f) / scale;
        if (shift != 0.0f) c = std::max(0.5f, c + shift);
        int d0 = static_cast<int>(c - 4.0f + 0.5f);
        int first = std::min(std::max(d0, 0), std::max(S - 8, 0));
        // The ideal window runs from d0 up to but not including e: a centre of 10 gives samples 6
        // to 13.
        int e = static_cast<int>(c + 4.0f + 0.5f);
        index[i] = first;
        float w[8] = {};
        float sum = 0.0f;
        for (int j = 0; j < n; ++j) {
            float t = static_cast<float>(first) + 0.5f + static_cast<float>(j) - c;
            float x = k * t;
            float v;
            // The kernel is 1 at its centre, where the formula would divide zero by zero.
            if (x == 0.0f)
                v = 1.0f;
            else if (std::fabs(x) >= 3.0f)
                v = 0.0f;
            else
                v = 3.0f * std::sin(pi * x) * std::sin(pi * x / 3.0f) / (pi * pi * x * x);
            // Taps outside the ideal window of a window pushed off an edge.
            if (d0 <= 0 && j >= e) v = 0.0f;
            // With S = 16 and c = 15.5, first is 8 and d0 is 12, so taps 0 to 3 (samples 8 to 11)
            // are cleared and samples 12 to 15 remain.
            if (S < e && j < d0 - S + n) v = 0.0f;
            w[j] = v;
            sum += v;
        }
        int16_t* q = &weight[static_cast<size_t>(i) * 8];
        // A zero sum cannot be divided by, and a sum of one needs no division.
        bool plain = sum == 0.0f || sum == 1.0f;
        for (int j = 0; j < 8; ++j)
            q[j] = plain ? NearestQ(w[j] * 16384.0f) : NearestQ(w[j] * 16384.0f / sum);
    }
}

bool CPolyphaseScaler::Configure(int srcWidth, int srcHeight, int srcStride, int viewStride,
                                 int dstWidth, int dstHeight, int dstStride) {
    return Build(srcWidth, srcHeight, srcStride, viewStride, dstWidth, dstHeight, dstStride, false,
                 0.0f, 0.0f);
}

// Aligns the centres of source and output instead of their first samples. The origins are in
// source samples and are subtracted from every sampling position, so a positive one moves the
// sampling left or up.
bool CPolyphaseScaler::ConfigureCentred(int srcWidth, int srcHeight, int srcStride, int viewStride,
                                        int dstWidth, int dstHeight, int dstStride, float originX,
                                        float originY) {
    return Build(srcWidth, srcHeight, srcStride, viewStride, dstWidth, dstHeight, dstStride, true,
                 originX, originY);
}

bool CPolyphaseScaler::Build(int srcWidth, int srcHeight, int srcStride, int viewStride,
                             int dstWidth, int dstHeight, int dstStride, bool centred,
                             float originX, float originY) {
    // Strides do not affect the tables, so they are taken over even when the sizes are unchanged
    // and the tables are kept.
    m_srcStride = srcStride;
    m_viewStride = viewStride;
    m_dstStride = dstStride;
    if (IsConfigured() && srcWidth == m_srcWidth && srcHeight == m_srcHeight &&
        dstWidth == m_dstWidth && dstHeight == m_dstHeight && centred == m_centred &&
        originX == m_originX && originY == m_originY) {
        // Reusing the tables still returns to frame mode, so a caller scaling fields must set the
        // parity after each configure call.
        m_fieldParity = -1;
        return true;
    }

    // Any other size first leaves the scaler unconfigured, so that neither a
    // refused size nor a failed allocation can leave tables of another size
    // in use.
    m_srcWidth = m_srcHeight = m_dstWidth = m_dstHeight = 0;
    // Four is the smallest source size for which the four-tap window fits, since its index is
    // clamped to between 0 and S - 4.
    if (srcWidth < 4 || srcHeight < 4 || dstWidth < 1 || dstHeight < 1 ||
        srcWidth > kMaxDimension || srcHeight > kMaxDimension || dstWidth > kMaxDimension ||
        dstHeight > kMaxDimension)
        return false;

    vxp::AlignedBuffer<int16_t> temp;
    vxp::AlignedBuffer<int32_t> linIX, linIY, cubIX, cubIY, wideIX, wideIY;
    vxp::AlignedBuffer<int16_t> linWX, linWY, cubWX, cubWXP, cubWY, wideWX, wideWXP, wideWY;
    int32_t tapsX = 0, tapsY = 0;
    // One intermediate row per source row, each as wide as the output rounded up to a multiple of
    // 8; a width of 721 takes 728 samples.
    temp.Allocate(static_cast<size_t>(srcHeight) * ((dstWidth + 7) & ~7), 16);
    // The bilinear and 4-tap tables sample output i at source position
    // i x S / D, the 8-tap ones at its centre; a centred scaler moves each to
    // the centre of the output sample, less the source's origin.
    auto edgeShift = [&](int S, int D, float origin) {
        // Follows from (i + 0.5) * S / D - 0.5, whose part independent of i is this shift. Going
        // from 8 to 4 gives 0.5, so output 0 samples midway between 0 and 1.
        return centred ? 0.5f * static_cast<float>(S) / static_cast<float>(D) - 0.5f - origin
                       : 0.0f;
    };
    const float sx = edgeShift(srcWidth, dstWidth, originX);
    const float sy = edgeShift(srcHeight, dstHeight, originY);
    // The eight-tap builder already works from sample centres, so only the origin is left to
    // subtract.
    const float wx = centred ? -originX : 0.0f, wy = centred ? -originY : 0.0f;
    BuildBilinearTaps(srcWidth, dstWidth, linIX, linWX, sx);
    BuildBilinearTaps(srcHeight, dstHeight, linIY, linWY, sy);
    BuildLanczos2Taps(srcWidth, dstWidth, cubIX, cubWX, sx);
    BuildLanczos2Taps(srcHeight, dstHeight, cubIY, cubWY, sy);
    BuildLanczos3Taps(srcWidth, dstWidth, wideIX, wideWX, tapsX, wx);
    BuildLanczos3Taps(srcHeight, dstHeight, wideIY, wideWY, tapsY, wy);
    // A field's rows are every other row of a frame: a top field's row k is
    // the frame's row 2k, a bottom field's row 2k + 1. Centred, a field row
    // therefore stands a quarter of a row above (top) or below (bottom) the
    // place a frame of the field's height gives it; the plain mapping keeps
    // a top field where a frame goes and takes a bottom field's rows half a
    // row higher.
    const float topShift = centred ? 0.25f : 0.0f, bottomShift = centred ? -0.25f : -0.5f;
    VerticalTables fields[2];
    for (int parity = 0; parity < 2; ++parity) {
        VerticalTables& t = fields[parity];
        // Parity 1 is the top field and 0 the bottom. When centred, doubling 240 field rows to 480
        // has sy = -0.25: top output row 0 lands at -0.25 + 0.25 = 0, and bottom output row 1 at
        // 0.5 - 0.25 - 0.25 = 0, so each field's first row falls on its own frame line.
        const float d = parity ? topShift : bottomShift;
        BuildBilinearTaps(srcHeight, dstHeight, t.linearIndex, t.linearWeight, sy + d);
        BuildLanczos2Taps(srcHeight, dstHeight, t.cubicIndex, t.cubicWeight, sy + d);
        BuildLanczos3Taps(srcHeight, dstHeight, t.wideIndex, t.wideWeight, t.wideTaps, wy + d);
    }
    // The vector passes take each column's weights in table order, so the
    // packed copies are laid out as the tables themselves.
    cubWXP.Allocate(cubWX.size(), 16, false);
    std::memcpy(cubWXP.data(), cubWX.data(), cubWX.size() * sizeof(int16_t));
    wideWXP.Allocate(wideWX.size(), 16, false);
    std::memcpy(wideWXP.data(), wideWX.data(), wideWX.size() * sizeof(int16_t));

    // Every allocation succeeded: commit.
    m_pTemp.swap(temp);
    // From here on members are only swapped or assigned, so tables, tap counts and sizes change
    // together. The sizes are stored after the tables they describe.
    m_pLinearIndexX.swap(linIX);
    m_pLinearWeightX.swap(linWX);
    m_pLinearIndexY.swap(linIY);
    m_pLinearWeightY.swap(linWY);
    m_pCubicIndexX.swap(cubIX);
    m_pCubicWeightX.swap(cubWX);
    m_pCubicWeightXPacked.swap(cubWXP);
    m_pCubicIndexY.swap(cubIY);
    m_pCubicWeightY.swap(cubWY);
    m_pWideIndexX.swap(wideIX);
    m_pWideWeightX.swap(wideWX);
    m_pWideWeightXPacked.swap(wideWXP);
    m_pWideIndexY.swap(wideIY);
    m_pWideWeightY.swap(wideWY);
    for (int parity = 0; parity < 2; ++parity) std::swap(m_fieldTables[parity], fields[parity]);
    m_fieldParity = -1;
    m_centred = centred;
    m_originX = originX;
    m_originY = originY;
    m_wideTapsX = tapsX;
    m_wideTapsY = tapsY;
    m_tapCountX = m_tapCountY = 8;
    m_srcWidth = srcWidth;
    m_srcHeight = srcHeight;
    m_dstHeight = dstHeight;
    m_dstWidth = dstWidth;
    return true;
}

void CPolyphaseScaler::SetFieldParity(int parity) {
    // 1 selects the top-field tables and 0 the bottom-field ones; any other value returns to the
    // frame tables. Only the vertical tables change, so this can be switched between pictures
    // without rebuilding.
    m_fieldParity = parity == 0 || parity == 1 ? parity : -1;
}

// ------------------------------------------------------------------ regions

bool CPolyphaseScaler::RegionForType(int type, bool unprocessed, int width, ScalerRegion& r) {
    // Some cases below set only x1 and rely on the defaults for x0 and offset.
    r = ScalerRegion();
    if (width <= 0) return false;
    const int half = width / 2, quarter = width / 4, threeQuarters = (3 * width) / 4;
    // Types 3 and 4 take the central half of both pictures and move each
    // into its own half of the output: the right-hand one starts at W/2,
    // which is W/4 + W/4 only when W is a multiple of 4 (otherwise its last
    // column would never be written and the left half's last one overwritten).
    switch (type) {
        case 0:
            if (unprocessed) return false;
            r.x1 = width;
            break;
        // Types 1 and 2 split the output at half the width, and the processed and unprocessed
        // calls take opposite sides. With an odd width the right side gets the extra column.
        case 1:
            r.x0 = unprocessed ? half : 0;
            r.x1 = unprocessed ? width : half;
            break;
        case 2:
            r.x0 = unprocessed ? 0 : half;
            r.x1 = unprocessed ? half : width;
            break;
        case 3:
        case 4:
            r.x0 = quarter;
            r.x1 = threeQuarters;
            // Type 3 puts the processed picture on the left and type 4 on the right, with the
            // unprocessed one opposite. For W = 10 the source columns are 2 to 6: offset -2 moves
            // them to 0 to 4, and offset 3 to 5 to 9.
            r.offset = ((type == 3) != unprocessed) ? -quarter : half - quarter;
            break;
        case 5:
            if (!unprocessed) return false;
            r.x1 = width;
            break;
        default:
            return false;
    }
    // Very small widths can leave an empty half: with W = 1 the left half is 0 to 0. The caller
    // then draws nothing.
    if (r.x0 >= r.x1) {
        r = ScalerRegion();
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ scaling

void CPolyphaseScaler::Scale8Tap(const uint8_t* src, uint8_t* dst, int type) {
    ScalerRegion r;
    // A type that has no processed part, such as 5, leaves dst untouched.
    if (!RegionForType(type, false, m_dstWidth, r)) return;
    Run(kEightTap, src, m_srcStride, dst, r);
}

void CPolyphaseScaler::Scale(const uint8_t* src, uint8_t* dst, int bilinear, int type) {
    // Any value other than 0 or 1 is ignored rather than treated as true.
    if (bilinear != 0 && bilinear != 1) return;
    ScalerRegion r;
    if (!RegionForType(type, false, m_dstWidth, r)) return;
    Run(bilinear ? kBilinear : kFourTap, src, m_srcStride, dst, r);
}

void CPolyphaseScaler::ScaleBilinear(const uint8_t* src, uint8_t* dst, int type) {
    ScalerRegion r;
    // Asks for the unprocessed region of the same type and reads with the view stride. Calling
    // this and Scale with one type and one dst fills both parts of a split picture.
    if (!RegionForType(type, true, m_dstWidth, r)) return;
    Run(kBilinear, src, m_viewStride, dst, r);
}

void CPolyphaseScaler::Run(Filter filter, const uint8_t* src, int srcStride, uint8_t* dst,
                           const ScalerRegion& r) {
    // Rows that overlap would be read or written twice over.
    if (!IsConfigured() || !src || !dst || srcStride < m_srcWidth || m_dstStride < m_dstWidth)
        return;
    // The horizontal pass must come first, as it fills the intermediate columns x0 to x1 - 1 that
    // the vertical pass reads. Both therefore get the same range, and only the vertical pass gets
    // the offset.
    switch (filter) {
        case kBilinear:
            HorizontalPassBilinear(src, srcStride, r.x0, r.x1);
            VerticalPassBilinear(dst, r.x0, r.x1, r.offset);
            break;
        case kFourTap:
            HorizontalPass4(src, srcStride, r.x0, r.x1);
            VerticalPass4(dst, r.x0, r.x1, r.offset);
            break;
        case kEightTap:
            HorizontalPass8(src, srcStride, r.x0, r.x1);
            VerticalPass8(dst, r.x0, r.x1, r.offset);
            break;
    }
}

namespace {
inline const ScalerPasses& Passes(bool reference) {
    // Chosen on each call, so switching between the C and SSE2 passes needs no rebuilding of
    // tables.
    return reference ? kReferencePasses : kSimdPasses;
}
}  // namespace

// Filters every source row, not just those an output row will use, because the vertical pass may
// start from any of them. The tap count drops below 8 for narrow sources, which sends the SSE2
// pass to its C fallback.
void CPolyphaseScaler::HorizontalPass8(const uint8_t* src, int srcStride, int x0, int x1) {
    HorizontalArgs a{src,
                     srcStride,
                     m_srcHeight,
                     x0,
                     x1,
                     m_pWideIndexX.data(),
                     m_pWideWeightXPacked.data(),
                     m_wideTapsX,
                     m_pTemp.data(),
                     TempStride()};
    Passes(m_reference).horizontal8(a);
}

// Picks the vertical table for the filter, from the field set when a parity is selected and from
// the frame set otherwise. The returned pointers refer to the scaler's own buffers, so they must
// not be kept across a configure call.
CPolyphaseScaler::VerticalTaps CPolyphaseScaler::VerticalFor(Filter filter) const {
    const VerticalTables* f = m_fieldParity >= 0 ? &m_fieldTables[m_fieldParity] : nullptr;
    switch (filter) {
        case kBilinear:
            return f ? VerticalTaps{f->linearIndex.data(), f->linearWeight.data(), 2}
                     : VerticalTaps{m_pLinearIndexY.data(), m_pLinearWeightY.data(), 2};
        case kFourTap:
            return f ? VerticalTaps{f->cubicIndex.data(), f->cubicWeight.data(), 4}
                     : VerticalTaps{m_pCubicIndexY.data(), m_pCubicWeightY.data(), 4};
        case kEightTap:
            break;
    }
    // Only the eight-tap filter reaches this point. Its tap count comes from the table, since it
    // depends on the source height.
    return f ? VerticalTaps{f->wideIndex.data(), f->wideWeight.data(), f->wideTaps}
             : VerticalTaps{m_pWideIndexY.data(), m_pWideWeightY.data(), m_wideTapsY};
}

// Runs over output rows, while the intermediate picture it reads has one row per source row;
// v.index links the two.
void CPolyphaseScaler::VerticalPass8(uint8_t* dst, int x0, int x1, int offset) {
    const VerticalTaps v = VerticalFor(kEightTap);
    VerticalArgs a{m_pTemp.data(), TempStride(), m_dstHeight, x0,          x1,    v.index,
                   v.weight,       v.taps,       dst,         m_dstStride, offset};
    Passes(m_reference).vertical8(a);
}

void CPolyphaseScaler::HorizontalPassBilinear(const uint8_t* src, int srcStride, int x0, int x1) {
    // The tap count of 2 is read by the C pass only; the SSE2 version has it built in.
    HorizontalArgs a{
        src, srcStride,      m_srcHeight, x0, x1, m_pLinearIndexX.data(), m_pLinearWeightX.data(),
        2,   m_pTemp.data(), TempStride()};
    Passes(m_reference).horizontalBilinear(a);
}

void CPolyphaseScaler::VerticalPassBilinear(uint8_t* dst, int x0, int x1, int offset) {
    const VerticalTaps v = VerticalFor(kBilinear);
    VerticalArgs a{m_pTemp.data(), TempStride(), m_dstHeight, x0,          x1,    v.index,
                   v.weight,       v.taps,       dst,         m_dstStride, offset};
    Passes(m_reference).verticalBilinear(a);
}

// Positions and weights depend only on the column, so field parity has no effect here; it matters
// only in the vertical passes.
void CPolyphaseScaler::HorizontalPass4(const uint8_t* src, int srcStride, int x0, int x1) {
    HorizontalArgs a{src,
                     srcStride,
                     m_srcHeight,
                     x0,
                     x1,
                     m_pCubicIndexX.data(),
                     m_pCubicWeightXPacked.data(),
                     4,
                     m_pTemp.data(),
                     TempStride()};
    Passes(m_reference).horizontal4(a);
}

void CPolyphaseScaler::VerticalPass4(uint8_t* dst, int x0, int x1, int offset) {
    // Looked up on every call, so a parity change takes effect with the next picture.
    const VerticalTaps v = VerticalFor(kFourTap);
    VerticalArgs a{m_pTemp.data(), TempStride(), m_dstHeight, x0,          x1,    v.index,
                   v.weight,       v.taps,       dst,         m_dstStride, offset};
    Passes(m_reference).vertical4(a);
}
