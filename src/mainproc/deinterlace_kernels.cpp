/*
 * Computes row kernels for deinterlacing in two matching families, plain C and SSE2, and the block
 * maps that mark still 16-sample blocks. The directional rows estimate each sample from the lines
 * above and below along the best of five directions, then mix that estimate with the existing line
 * according to motion and the block's static flag. The temporal row afterwards smooths a finished
 * row against the previous one. SSE2 loops take 16 samples at a time and leave the remainder to
 * the C code, so both families must keep identical rounding. Callers fetch the kernel table once
 * and pass it to the picture-level functions.
 */
#include "mainproc/deinterlace_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace {

// Rounds halves up, exactly as _mm_avg_epu8 does; the C and SSE2 rows agree only because of this,
// so a truncating average here would split them.
inline int Avg(int a, int b) { return (a + b + 1) >> 1; }
inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---------------------------------------------------------------- C reference

void BlendRowC(uint8_t* out, const uint8_t* above, const uint8_t* cur, const uint8_t* below,
               int width) {
    // The outer lines are averaged first and the result is then averaged with the current line,
    // giving weights of about 1/4, 1/2, 1/4. The nesting order affects rounding: above 10, below
    // 13, current 20 gives 12, then 16.
    for (int x = 0; x < width; ++x)
        out[x] = static_cast<uint8_t>(Avg(Avg(above[x], below[x]), cur[x]));
}

// Takes the larger of the two line differences, so a change in either pair is enough to mark the
// sample as moving.
void MotionRowC(uint8_t* m, const uint8_t* ct, const uint8_t* pt, const uint8_t* cb,
                const uint8_t* pb, int width) {
    for (int x = 0; x < width; ++x)
        m[x] = static_cast<uint8_t>(std::max(std::abs(ct[x] - pt[x]), std::abs(cb[x] - pb[x])));
}

// The five pairings of the upper and lower line at x: direction k pairs
// U[x + k] with L[x - k].
struct Directions {
    // dN is the absolute difference of a pair and vN its rounded average; the p and m in the names
    // stand for k > 0 and k < 0.
    int d0, v0, dp1, vp1, dm1, vm1, dp2, vp2, dm2, vm2;
};

// Reads from x - 2 to x + 2 in both lines, with no edge handling. Both lines therefore need two
// readable samples before the first and after the last sample of the row; the SSE2 forms rely on
// the same margin.
inline Directions Gather(const uint8_t* u, const uint8_t* l, int x) {
    Directions r;
    r.d0 = std::abs(u[x] - l[x]);
    r.v0 = Avg(u[x], l[x]);
    r.dp1 = std::abs(u[x + 1] - l[x - 1]);
    r.vp1 = Avg(u[x + 1], l[x - 1]);
    r.dm1 = std::abs(u[x - 1] - l[x + 1]);
    r.vm1 = Avg(u[x - 1], l[x + 1]);
    r.dp2 = std::abs(u[x + 2] - l[x - 2]);
    r.vp2 = Avg(u[x + 2], l[x - 2]);
    r.dm2 = std::abs(u[x - 2] - l[x + 2]);
    r.vm2 = Avg(u[x - 2], l[x + 2]);
    return r;
}

// Direction cascade and confidence blend: the spatial value of one sample.
inline int SpatialValue(const uint8_t* u, const uint8_t* l, int x) {
    const Directions d = Gather(u, l, x);
    // A diagonal's average must lie closer to the vertical average than half the vertical
    // difference. With d0 of 0 or 1 the limit is 0, so no diagonal can be taken and the vertical
    // average stands.
    const int t = d.d0 >> 1;
    const int oppOfMinus = std::min(d.dp1, d.dp2);
    const int oppOfPlus = std::min(d.dm1, d.dm2);
    int bestV = d.v0, bestD = d.d0, c = 0;
    auto test = [&](int dk, int vk, int opp) {
        if (dk < bestD && std::abs(vk - d.v0) < t) {
            // Confidence measures how much better this direction is than the best one leaning the
            // other way, beyond a margin of 40. If both leanings match about equally well, c stays
            // 0 and the winner gets little weight.
            bestV = vk;
            bestD = dk;
            c = Clamp(opp - dk - 40, 0, 7);
        }
    };
    test(d.dm2, d.vm2, oppOfMinus);  // bestD is still D_0 here
    test(d.dm1, d.vm1, oppOfMinus);
    test(d.dp1, d.vp1, oppOfPlus);
    test(d.dp2, d.vp2, oppOfPlus);
    // Higher confidence moves the result from the vertical average s toward the winner b. With s =
    // 100, b = 120, a winning difference of 10 and an opposite one of 55, c is 5, vm is 110 and
    // the result is Avg(120, 110) = 115. Even at c = 0 a winner still pulls by about a quarter.
    const int b = bestV, s = d.v0, vm = Avg(b, s);
    if (c >= 6) return b;
    if (c >= 4) return Avg(b, vm);
    if (c >= 2) return vm;
    return Avg(s, vm);
}

// Static blocks: weight of the spatial value grows with motion from m = 4 up.
inline int StaticWeight(int m) { return std::min(std::max(m - 3, 0), 8); }

inline int FieldMix(int spatial, int w, int m, bool isStatic) {
    if (isStatic) {
        const int x = StaticWeight(m);
        return (spatial * x + w * (8 - x)) >> 3;
    }
    return m >= 4 ? spatial : Avg(w, spatial);
}

// This is the field mix averaged once more with the line, so the line keeps at least about half
// the weight however strong the motion is.
inline int FrameMix(int spatial, int w, int m, bool isStatic) {
    if (isStatic) return Avg(FieldMix(spatial, w, m, true), w);
    return Avg(w, m >= 4 ? spatial : Avg(w, spatial));
}

// x0 is an absolute position, not a pointer offset, because the static flag is looked up as x >>
// 4, one flag per 16 samples. An SSE2 row can thus hand over its tail without losing its place
// among the blocks.
void FrameRowFrom(const DirectionalRowArgs& a, int x0) {
    for (int x = x0; x < a.width; ++x)
        a.out[x] = static_cast<uint8_t>(FrameMix(SpatialValue(a.upper, a.lower, x), a.line[x],
                                                 a.motion[x], a.staticRow[x >> 4] != 0));
}

void FieldRowFrom(const DirectionalRowArgs& a, int x0) {
    for (int x = x0; x < a.width; ++x)
        a.out[x] = static_cast<uint8_t>(FieldMix(SpatialValue(a.upper, a.lower, x), a.line[x],
                                                 a.motion[x], a.staticRow[x >> 4] != 0));
}

// Same search as SpatialValue, but diagonals compete on a cost that penalises steeper ones. With
// d0 = 40 the vertical cost is 400, so a one-step diagonal needs a difference of at most 33 (11 *
// 36 = 396) and a two-step one at most 27 (12 * 33 = 396).
inline int WeightedSpatial(const uint8_t* u, const uint8_t* l, int x) {
    const Directions d = Gather(u, l, x);
    const int t = d.d0 >> 1;
    const int oppOfMinus = std::min(d.dp1, d.dp2);
    const int oppOfPlus = std::min(d.dm1, d.dm2);
    int bestV = d.v0, bestCost = 10 * d.d0, c = 0;
    auto test = [&](int dk, int vk, int cost, int opp) {
        if (std::abs(vk - d.v0) < t && cost < bestCost) {
            bestV = vk;
            bestCost = cost;
            // A later winner replaces the confidence as well as the value, even with a lower one,
            // since c must describe the direction finally kept.
            c = Clamp(opp - dk - 40, 0, 8);
        }
    };
    test(d.dm2, d.vm2, 12 * (d.dm2 + 6), oppOfMinus);
    test(d.dm1, d.vm1, 11 * (d.dm1 + 3), oppOfMinus);
    test(d.dp1, d.vp1, 11 * (d.dp1 + 3), oppOfPlus);
    test(d.dp2, d.vp2, 12 * (d.dp2 + 6), oppOfPlus);
    // Confidence is a linear weight in eighths: v0 = 100, bestV = 120 and c = 5 give (300 + 600)
    // >> 3 = 112. At c = 0 the winner has no effect, unlike in SpatialValue.
    return (d.v0 * (8 - c) + bestV * c) >> 3;
}

void WeightedRowFrom(const DirectionalRowArgs& a, int x0) {
    for (int x = x0; x < a.width; ++x)
        a.out[x] = static_cast<uint8_t>(FieldMix(WeightedSpatial(a.upper, a.lower, x), a.line[x],
                                                 a.motion[x], a.staticRow[x >> 4] != 0));
}

void FrameRowC(const DirectionalRowArgs& a) { FrameRowFrom(a, 0); }
void FieldRowC(const DirectionalRowArgs& a) { FieldRowFrom(a, 0); }
void WeightedRowC(const DirectionalRowArgs& a) { WeightedRowFrom(a, 0); }

// Moves c about a quarter of the way to p, at full strength up to a difference of 18 and fading to
// nothing at 34. For c = 100, p = 120: a = 105, d = 2, and 100 + (70 >> 4) = 104. With p = 80 the
// negative product is shifted downward, -70 >> 4 = -5, giving 95.
inline int TemporalValue(int c, int p) {
    const int a = Avg(c, Avg(c, p));
    const int d = std::max(std::abs(c - p) - 18, 0);
    return c + (((a - c) * std::max(16 - d, 0)) >> 4);
}

void TemporalRowFrom(uint8_t* out, uint8_t* prev, int width, int x0) {
    for (int x = x0; x < width; ++x) {
        const int c = out[x];
        out[x] = static_cast<uint8_t>(TemporalValue(c, prev[x]));
        // The history keeps the unfiltered sample, so smoothing does not accumulate from one call
        // to the next. The old prev[x] has to be used before this store overwrites it.
        prev[x] = static_cast<uint8_t>(c);
    }
}

void TemporalRowC(uint8_t* out, uint8_t* prev, int width) { TemporalRowFrom(out, prev, width, 0); }

// ---------------------------------------------------------------- SSE2

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Each saturating subtraction gives 0 where its result would be negative, so at most one side is
// nonzero and the OR yields the absolute difference without widening.
inline __m128i AbsDiff(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
// Works bit by bit, so each lane of the mask must be all ones or all zeros, as the compare
// instructions produce.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {  // mask ? a : b
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
// Unsigned byte a < b.
inline __m128i LessU8(__m128i a, __m128i b) {
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    return _mm_cmplt_epi8(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias));
}

void BlendRowSSE2(uint8_t* out, const uint8_t* above, const uint8_t* cur, const uint8_t* below,
                  int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16)
        Store(out + x, _mm_avg_epu8(_mm_avg_epu8(Load(above + x), Load(below + x)), Load(cur + x)));
    // Finishes the last 0 to 15 samples; a row narrower than 16 is done entirely by the C form.
    BlendRowC(out + x, above + x, cur + x, below + x, width - x);
}

void MotionRowSSE2(uint8_t* m, const uint8_t* ct, const uint8_t* pt, const uint8_t* cb,
                   const uint8_t* pb, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16)
        Store(m + x, _mm_max_epu8(AbsDiff(Load(ct + x), Load(pt + x)),
                                  AbsDiff(Load(cb + x), Load(pb + x))));
    MotionRowC(m + x, ct + x, pt + x, cb + x, pb + x, width - x);
}

// The spatial value of 16 samples. The cascade takes a direction when its
// difference is below the best so far, so its winner is the first direction,
// in the order -2, -1, +1, +2, with the smallest difference among those whose
// average is close enough to the vertical one, provided that difference is
// below D_0. Finding it with minima and one equality per direction needs
// fewer selects than running the cascade, and the confidence then follows
// from the winning group alone.
inline __m128i SpatialV(const uint8_t* u, const uint8_t* l) {
    const __m128i u0 = Load(u), l0 = Load(l);
    const __m128i d0 = AbsDiff(u0, l0), v0 = _mm_avg_epu8(u0, l0);
    // SSE2 has no byte shift, so the 16-bit shift drops the low bit of each upper byte into the
    // top of the byte below. The 0x7f mask removes it; without it a difference of 1 beside an odd
    // byte would halve to 128.
    const __m128i t = _mm_and_si128(_mm_srli_epi16(d0, 1), _mm_set1_epi8(0x7f));
    __m128i dm2, vm2, dm1, vm1, dp1, vp1, dp2, vp2;
    auto pair = [](const uint8_t* pu, const uint8_t* pl, __m128i* d, __m128i* v) {
        const __m128i a = Load(pu), b = Load(pl);
        *d = AbsDiff(a, b);
        *v = _mm_avg_epu8(a, b);
    };
    pair(u - 2, l + 2, &dm2, &vm2);
    pair(u - 1, l + 1, &dm1, &vm1);
    pair(u + 1, l - 1, &dp1, &vp1);
    pair(u + 2, l - 2, &dp2, &vp2);
    // The confidence compares with the opposite group's smallest difference.
    const __m128i oppOfMinus = _mm_min_epu8(dp1, dp2), oppOfPlus = _mm_min_epu8(dm1, dm2);
    // A direction whose average is too far off competes with 255, which never
    // wins: a taken difference is below D_0.
    auto eligible = [&](__m128i d, __m128i v) {
        // The saturating subtraction is zero exactly where the average is at least t away from v0,
        // which is the negation of the C test's strict comparison; the OR turns those differences
        // into 255.
        return _mm_or_si128(d,
                            _mm_cmpeq_epi8(_mm_subs_epu8(t, AbsDiff(v, v0)), _mm_setzero_si128()));
    };
    dm2 = eligible(dm2, vm2);
    dm1 = eligible(dm1, vm1);
    dp1 = eligible(dp1, vp1);
    dp2 = eligible(dp2, vp2);
    const __m128i bestD =
        _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(dm2, dm1), _mm_min_epu8(dp1, dp2)), d0);
    // Since d0 takes part in the minimum, equality here means no diagonal was strictly smaller. A
    // tie with d0 counts as no winner, as in the C cascade.
    const __m128i none = _mm_cmpeq_epi8(bestD, d0);
    const __m128i em2 = _mm_cmpeq_epi8(dm2, bestD), em1 = _mm_cmpeq_epi8(dm1, bestD);
    // The selects run from lowest to highest priority, so a later one overrides: on equal
    // differences -2 beats -1, which beats +1, then +2. Lanes without a winner briefly hold vp2
    // until the last select puts v0 back.
    __m128i bestV = Select(_mm_cmpeq_epi8(dp1, bestD), vp1, vp2);
    bestV = Select(em1, vm1, bestV);
    bestV = Select(em2, vm2, bestV);
    bestV = Select(none, v0, bestV);
    const __m128i opp = Select(_mm_or_si128(em2, em1), oppOfMinus, oppOfPlus);
    // Saturating subtraction supplies the clamp at 0, so only the upper limit of 7 needs a
    // minimum. Clearing c where there is no winner makes those lanes fall through to plain v0.
    const __m128i c = _mm_andnot_si128(
        none, _mm_min_epu8(_mm_subs_epu8(_mm_subs_epu8(opp, bestD), _mm_set1_epi8(40)),
                           _mm_set1_epi8(7)));
    const __m128i vm = _mm_avg_epu8(bestV, v0);
    // c is 0..7, so signed compares are safe.
    __m128i s = _mm_avg_epu8(v0, vm);
    // The thresholds must be applied in rising order, because each select overwrites the weaker
    // blend chosen before it.
    s = Select(_mm_cmpgt_epi8(c, _mm_set1_epi8(1)), vm, s);
    s = Select(_mm_cmpgt_epi8(c, _mm_set1_epi8(3)), _mm_avg_epu8(bestV, vm), s);
    s = Select(_mm_cmpgt_epi8(c, _mm_set1_epi8(5)), bestV, s);
    return s;
}

// (spatial * X + w * (8 - X)) >> 3 on bytes, X in 0..8, as w + (((spatial -
// w) * X) >> 3) with an arithmetic shift: the 8w term divides exactly.
inline __m128i WeightMix(__m128i spatial, __m128i w, __m128i weight) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i wl = _mm_unpacklo_epi8(w, zero), wh = _mm_unpackhi_epi8(w, zero);
    const __m128i lo = _mm_add_epi16(
        wl, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(spatial, zero), wl),
                                           _mm_unpacklo_epi8(weight, zero)),
                           3));
    const __m128i hi = _mm_add_epi16(
        wh, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(_mm_unpackhi_epi8(spatial, zero), wh),
                                           _mm_unpackhi_epi8(weight, zero)),
                           3));
    return _mm_packus_epi16(lo, hi);
}

// The field mix of 16 samples of one block, with the spatial value computed
// by `spatial()` only where it is used: in a static block where no sample
// moved by more than 3 the weight is 0 and the line passes unchanged (the
// frame variant's average with the line then keeps it too).
template <typename SpatialFn>
inline __m128i FieldMixV(SpatialFn spatial, __m128i w, __m128i m, bool isStatic) {
    const __m128i zero = _mm_setzero_si128();
    // Saturates to 0 for m up to 3, so this one value serves both as the "m < 4" test and, capped
    // at 8, as the static weight.
    const __m128i over3 = _mm_subs_epu8(m, _mm_set1_epi8(3));
    if (isStatic) {
        // All 16 samples must be below the threshold for the shortcut; a single moving one makes
        // the whole group compute its spatial value.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(over3, zero)) == 0xffff) return w;
        return WeightMix(spatial(), w, _mm_min_epu8(over3, _mm_set1_epi8(8)));
    }
    const __m128i s = spatial();
    const __m128i slow = _mm_cmpeq_epi8(over3, zero);  // m < 4
    return Select(slow, _mm_avg_epu8(w, s), s);
}

void FrameRowSSE2(const DirectionalRowArgs& a) {
    int x = 0;
    // Stepping by 16 from 0 keeps each vector inside one static block, which is what lets a single
    // flag steer all its samples.
    for (; x + 16 <= a.width; x += 16) {
        const __m128i w = Load(a.line + x);
        const __m128i mixed = FieldMixV([&] { return SpatialV(a.upper + x, a.lower + x); }, w,
                                        Load(a.motion + x), a.staticRow[x >> 4] != 0);
        // Static: avg(mix, w); moving: avg(w, mix) -- the same rounded average.
        Store(a.out + x, _mm_avg_epu8(mixed, w));
    }
    FrameRowFrom(a, x);
}

void FieldRowSSE2(const DirectionalRowArgs& a) {
    int x = 0;
    for (; x + 16 <= a.width; x += 16)
        Store(a.out + x, FieldMixV([&] { return SpatialV(a.upper + x, a.lower + x); },
                                   Load(a.line + x), Load(a.motion + x), a.staticRow[x >> 4] != 0));
    FieldRowFrom(a, x);
}

// The weighted variant needs 16-bit costs: 8 samples per step.
inline __m128i Load8(const uint8_t* p) {
    // Loads just eight bytes, so the reads at offsets up to +2 stay within the two-sample margin
    // that the C form also needs.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}
inline __m128i Abs16(__m128i a, __m128i b) {
    return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a));
}
inline __m128i Avg16(__m128i a, __m128i b) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a, b), _mm_set1_epi16(1)), 1);
}
inline __m128i Clamp16(__m128i v, int lo, int hi) {
    return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(static_cast<short>(lo))),
                         _mm_set1_epi16(static_cast<short>(hi)));
}

inline __m128i WeightedSpatial8(const uint8_t* u, const uint8_t* l) {
    const __m128i u0 = Load8(u), l0 = Load8(l);
    const __m128i up1 = Load8(u + 1), lm1 = Load8(l - 1), um1 = Load8(u - 1), lp1 = Load8(l + 1);
    const __m128i up2 = Load8(u + 2), lm2 = Load8(l - 2), um2 = Load8(u - 2), lp2 = Load8(l + 2);
    const __m128i d0 = Abs16(u0, l0), v0 = Avg16(u0, l0);
    const __m128i dp1 = Abs16(up1, lm1), vp1 = Avg16(up1, lm1);
    const __m128i dm1 = Abs16(um1, lp1), vm1 = Avg16(um1, lp1);
    const __m128i dp2 = Abs16(up2, lm2), vp2 = Avg16(up2, lm2);
    const __m128i dm2 = Abs16(um2, lp2), vm2 = Avg16(um2, lp2);
    const __m128i t = _mm_srli_epi16(d0, 1);
    const __m128i oppOfMinus = _mm_min_epi16(dp1, dp2), oppOfPlus = _mm_min_epi16(dm1, dm2);
    const __m128i k3 = _mm_set1_epi16(3), k6 = _mm_set1_epi16(6), k11 = _mm_set1_epi16(11),
                  k12 = _mm_set1_epi16(12), k40 = _mm_set1_epi16(40);
    // The costs stay far inside signed 16 bits, at most 12 * (255 + 6) = 3132, so the signed
    // compares order them correctly.
    __m128i bestV = v0, bestCost = _mm_mullo_epi16(d0, _mm_set1_epi16(10)), c = _mm_setzero_si128();
    // Runs the C cascade literally: where a direction is taken, value, cost and confidence change
    // together under one mask. The four calls must keep the C order, because on equal costs the
    // earlier direction stays.
    auto test = [&](__m128i dk, __m128i vk, __m128i cost, __m128i opp) {
        const __m128i take =
            _mm_and_si128(_mm_cmplt_epi16(Abs16(vk, v0), t), _mm_cmplt_epi16(cost, bestCost));
        const __m128i ck = Clamp16(_mm_sub_epi16(_mm_sub_epi16(opp, dk), k40), 0, 8);
        bestV = Select(take, vk, bestV);
        bestCost = Select(take, cost, bestCost);
        c = Select(take, ck, c);
    };
    test(dm2, vm2, _mm_mullo_epi16(_mm_add_epi16(dm2, k6), k12), oppOfMinus);
    test(dm1, vm1, _mm_mullo_epi16(_mm_add_epi16(dm1, k3), k11), oppOfMinus);
    test(dp1, vp1, _mm_mullo_epi16(_mm_add_epi16(dp1, k3), k11), oppOfPlus);
    test(dp2, vp2, _mm_mullo_epi16(_mm_add_epi16(dp2, k6), k12), oppOfPlus);
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(v0, _mm_sub_epi16(_mm_set1_epi16(8), c)),
                                      _mm_mullo_epi16(bestV, c));
    return _mm_srli_epi16(sum, 3);
}

void WeightedRowSSE2(const DirectionalRowArgs& a) {
    int x = 0;
    for (; x + 16 <= a.width; x += 16) {
        // Two 8-sample halves are packed back to bytes; each is a weighted mean of byte values, so
        // the pack does not clamp. Being a callable, it is skipped when FieldMixV returns the line
        // unchanged.
        auto spatial = [&] {
            return _mm_packus_epi16(WeightedSpatial8(a.upper + x, a.lower + x),
                                    WeightedSpatial8(a.upper + x + 8, a.lower + x + 8));
        };
        Store(a.out + x,
              FieldMixV(spatial, Load(a.line + x), Load(a.motion + x), a.staticRow[x >> 4] != 0));
    }
    WeightedRowFrom(a, x);
}

inline __m128i Temporal8(__m128i c, __m128i p) {
    const __m128i a = Avg16(c, Avg16(c, p));
    const __m128i d =
        _mm_max_epi16(_mm_sub_epi16(Abs16(c, p), _mm_set1_epi16(18)), _mm_setzero_si128());
    const __m128i g = _mm_max_epi16(_mm_sub_epi16(_mm_set1_epi16(16), d), _mm_setzero_si128());
    // The arithmetic shift rounds negative corrections downward, which the C form's shift must
    // match. The correction is at most 64 * 16 in size before the shift, so it cannot overflow.
    return _mm_add_epi16(c, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(a, c), g), 4));
}

void TemporalRowSSE2(uint8_t* out, uint8_t* prev, int width) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        // Both rows are loaded before either is stored, so the history receives the unfiltered
        // samples while the filter still sees the old ones.
        const __m128i c = Load(out + x), p = Load(prev + x);
        const __m128i lo = Temporal8(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero));
        const __m128i hi = Temporal8(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero));
        Store(prev + x, c);
        Store(out + x, _mm_packus_epi16(lo, hi));
    }
    TemporalRowFrom(out, prev, width, x);
}

}  // namespace

void InitDeinterlaceKernelsC(DeinterlaceKernels* k) {
    k->blendRow = BlendRowC;
    k->motionRow = MotionRowC;
    k->frameRow = FrameRowC;
    k->fieldRow = FieldRowC;
    k->weightedRow = WeightedRowC;
    k->temporalRow = TemporalRowC;
}

void InitDeinterlaceKernelsSSE2(DeinterlaceKernels* k) {
    k->blendRow = BlendRowSSE2;
    k->motionRow = MotionRowSSE2;
    k->frameRow = FrameRowSSE2;
    k->fieldRow = FieldRowSSE2;
    k->weightedRow = WeightedRowSSE2;
    k->temporalRow = TemporalRowSSE2;
}

const DeinterlaceKernels& GetDeinterlaceKernels() {
    // The table is built on the first call, and C++ makes that initialisation of a local static
    // safe across threads. The SSE2 entries are written over the C ones with no processor check,
    // so the machine must support SSE2.
    static const DeinterlaceKernels kernels = [] {
        DeinterlaceKernels k;
        InitDeinterlaceKernelsC(&k);
        InitDeinterlaceKernelsSSE2(&k);
        return k;
    }();
    return kernels;
}

void VerticalBlend(const DeinterlaceKernels& k, uint8_t* dst, const uint8_t* src, int width,
                   int height, int dstStride, int srcStride) {
    VerticalBlendRows(k, dst, src, width, height, dstStride, srcStride, 0, height);
}

// Blends rows first to last - 1, clipped to the picture, and an empty range does nothing.
// Neighbours come from src even outside the band, so separate bands give the same picture as one
// pass. dst must not overlap src: in place, a row would read its already blended upper neighbour.
void VerticalBlendRows(const DeinterlaceKernels& k, uint8_t* dst, const uint8_t* src, int width,
                       int height, int dstStride, int srcStride, int first, int last) {
    for (int i = std::max(first, 0); i < std::min(last, height); ++i) {
        const uint8_t* cur = src + static_cast<ptrdiff_t>(i) * srcStride;
        // At the top and bottom edges the row stands in for its missing neighbour; a picture of
        // one row therefore passes through unchanged.
        const uint8_t* above = i > 0 ? cur - srcStride : cur;
        const uint8_t* below = i + 1 < height ? cur + srcStride : cur;
        k.blendRow(dst + static_cast<ptrdiff_t>(i) * dstStride, above, cur, below, width);
    }
}

// Each vector array holds two ints per block, packed by blocksX without padding, while raw uses
// its own stride. A block is still only if both components are zero in both arrays.
void BuildRawStaticMap(uint8_t* raw, int stride, const int* vectorsA, const int* vectorsB,
                       int blocksX, int blocksY) {
    long long still = 0, moving = 0;
    for (int by = 0; by < blocksY; ++by)
        for (int bx = 0; bx < blocksX; ++bx) {
            const size_t i = static_cast<size_t>(by) * blocksX + bx;
            const bool zero = vectorsA[2 * i] == 0 && vectorsA[2 * i + 1] == 0 &&
                              vectorsB[2 * i] == 0 && vectorsB[2 * i + 1] == 0;
            raw[static_cast<size_t>(by) * stride + bx] = zero ? 255 : 0;
            ++(zero ? still : moving);
        }
    // Both rules use the counts taken before either fill, so an empty grid
    // ends all moving.
    const bool allStatic = still >= 60 * moving, allMoving = moving >= 60 * still;
    // A 60 to 1 majority overrules the stray blocks. On a grid of 3600, 59 moving blocks leave
    // 3541 still, which reaches 3540, so everything becomes static; with 60 moving, 3540 falls
    // short of 3600 and the map stays as it is.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0 ? !allStatic : !allMoving) continue;
        for (int by = 0; by < blocksY; ++by)
            std::fill_n(raw + static_cast<size_t>(by) * stride, blocksX, pass == 0 ? 255 : 0);
    }
}

// Keeps an inner block static only if it, its four direct neighbours and the same block in both
// earlier maps are static, so one moving block also clears the inner blocks beside it. All maps
// share one stride. eroded must be separate from raw, or later blocks would test neighbours that
// are already eroded.
void ErodeStaticMap(uint8_t* eroded, const uint8_t* raw, const uint8_t* prev1, const uint8_t* prev2,
                    int stride, int blocksX, int blocksY) {
    for (int by = 0; by < blocksY; ++by)
        for (int bx = 0; bx < blocksX; ++bx) {
            const size_t i = static_cast<size_t>(by) * stride + bx;
            // Border blocks lack a neighbour, so they are copied without looking at the earlier
            // maps, which keeps the reads below inside the grid. With one or two blocks in either
            // direction the whole grid is border.
            if (by == 0 || bx == 0 || by == blocksY - 1 || bx == blocksX - 1) {
                eroded[i] = raw[i];
                continue;
            }
            const bool still = raw[i] && raw[i - 1] && raw[i + 1] && raw[i - stride] &&
                               raw[i + stride] && prev1[i] && prev2[i];
            eroded[i] = still ? 255 : 0;
        }
}
