/*
 * Computes the row kernels of the wavelet transform and its shrinkage, each as a scalar reference
 * and as an SSE2 version. Callers reach them through a table of function pointers: one table holds
 * the scalar set, the other is filled with the scalar set and then overwritten by SSE2. The
 * fixed-point synthesis kernels imitate 16-bit lane arithmetic in scalar code, wraparound and
 * rounding included, so a change to one side must be mirrored in the other. Vector loops take
 * whole blocks, and scalar code finishes the row. The one piece of outside state is
 * ReciprocalTable, which must be filled before the first-level shrinkage runs.
 */
#include "denoise/wavelet_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The shift floors, as _mm_mulhi_epi16 does, so a small negative product gives -1 and not 0: -1
// times 1 is -1. Rounding toward zero here would break the match with the vector code.
inline int16_t MulHigh(int16_t a, int16_t b) {
    return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16);
}
// Wraps modulo 65536 like _mm_add_epi16; saturating instead would give other results than the SSE2
// rows on overflow.
inline int16_t Add16(int a, int b) { return static_cast<int16_t>(a + b); }
// MulHigh divides by 65536, so doubling makes a tap count as a fraction of 32768. The added 1
// offsets part of what the flooring lost: a sum of 5 becomes 11.
inline int16_t Finish16(int16_t acc) { return static_cast<int16_t>(2 * acc + 1); }

// Taps are indexed by distance from the output row: taps[0] belongs to the centre, and both rows
// of a pair share one tap because the filter is symmetric. The pair is added before the
// multiplication, so that sum may wrap and is floored once, not twice. A null centre means the
// output falls between band rows.
inline int16_t BandSum(const WaveletSynthesisTaps& t, int c) {
    int16_t acc = t.centre ? MulHigh(t.centre[c], t.taps[0]) : 0;
    for (int j = 0; j < t.count; ++j)
        acc =
            Add16(acc, MulHigh(Add16(t.pairs[j][0][c], t.pairs[j][1][c]), t.taps[t.distances[j]]));
    return acc;
}

// Step 0 overwrites, so the old contents of out do not matter; step 1 accumulates; any other step
// adds the last sum and divides by four with rounding. With 5 in out and a sum of 5, the last step
// gives (5 + 2 + 5) >> 2 = 3.
inline int16_t Combine(int16_t out, int16_t sum, int step) {
    if (step == 0) return sum;
    if (step == 1) return Add16(out, sum);
    return static_cast<int16_t>(Add16(Add16(out, 2), sum) >> 2);
}

// Each band is doubled and rounded by itself before the two are added. Merging the bands first
// would add 1 once instead of twice and change the output.
void VerticalSynthesisRowC(const WaveletSynthesisTaps& low, const WaveletSynthesisTaps& high,
                           int16_t* out, int width, int step) {
    for (int c = 0; c < width; ++c)
        out[c] =
            Combine(out[c], Add16(Finish16(BandSum(low, c)), Finish16(BandSum(high, c))), step);
}

// Writes 2 * W2 samples. The two lowpass loops store every output and the two highpass loops add
// to them, so the lowpass must come first. Both bands are read up to two samples beyond either
// end, so the caller must have filled indices -2 to W2 + 1.
void HorizontalSynthesisRowC(const int16_t* sl, const int16_t* sh, int16_t* out, int W2, int oL,
                             const int16_t* g0, const int16_t* g1) {
    // The bands sit on opposite parities, and oL must be 0 or 1.
    const int oH = 1 - oL;
    // An output on a band sample (2i + o) reaches it and the band samples at
    // even distances; one between (2i + o + 1) those at odd distances. The
    // zeros of the upsampled band the filter also reaches add nothing.
    for (int i = 0; i < W2; ++i) {
        const int16_t acc =
            Add16(MulHigh(sl[i], g0[0]), MulHigh(Add16(sl[i - 1], sl[i + 1]), g0[2]));
        out[2 * i + oL] = Finish16(acc);
    }
    // Starting at -oL keeps the in-between outputs inside the row: with oL = 1, i = -1 writes
    // out[0] and the last i, W2 - 2, writes out[2 * W2 - 2].
    for (int i = -oL; i < W2 - oL; ++i) {
        const int16_t acc = Add16(MulHigh(Add16(sl[i], sl[i + 1]), g0[1]),
                                  MulHigh(Add16(sl[i - 1], sl[i + 2]), g0[3]));
        out[2 * i + oL + 1] = Finish16(acc);
    }
    for (int i = 0; i < W2; ++i) {
        const int16_t acc =
            Add16(Add16(MulHigh(sh[i], g1[0]), MulHigh(Add16(sh[i - 1], sh[i + 1]), g1[2])),
                  MulHigh(Add16(sh[i - 2], sh[i + 2]), g1[4]));
        out[2 * i + oH] = Add16(out[2 * i + oH], Finish16(acc));
    }
    // The same shift for the highpass: with oH = 1 the loop starts at -1, so its first addition
    // lands on out[0].
    for (int i = -oH; i < W2 - oH; ++i) {
        const int16_t acc = Add16(MulHigh(Add16(sh[i], sh[i + 1]), g1[1]),
                                  MulHigh(Add16(sh[i - 1], sh[i + 2]), g1[3]));
        out[2 * i + oH + 1] = Add16(out[2 * i + oH + 1], Finish16(acc));
    }
}

// Produces 4 fraction bits, truncated toward zero: 2.3 becomes 36.8 and then 36. The clamp bounds
// are the largest floats whose size stays below 2^31, so the cast to int32 is defined.
void FloatToFixedRowC(const float* s, int16_t* d, int width) {
    for (int c = 0; c < width; ++c) {
        // Out-of-range values wrap like the in-range ones instead of being
        // undefined.
        float v = std::clamp(s[c] * 16.0f, -2147483520.0f, 2147483520.0f);
        // std::clamp returns a NaN unchanged because its comparisons fail, and converting a NaN to
        // an integer is undefined.
        if (v != v) v = 0.0f;
        // Only the low 16 bits survive: 5000.0 scales to 80000 and is stored as 80000 - 65536 =
        // 14464.
        d[c] = static_cast<int16_t>(static_cast<int32_t>(v));
    }
}

// Whole units of a level-1 part (4 fraction bits), limited so that the
// squared magnitude of a pair fits 16 bits.
inline int WholeUnits(int16_t v) { return std::min(std::abs(v >> 4), 127); }

// The threshold is compared with a squared magnitude in whole units. Parts 48 and 64 count as 3
// and 4, giving 25: a threshold of 26 clears the pair and 25 keeps it. Both parts are cleared or
// kept together, so a surviving pair keeps its direction.
void ThresholdFixedRowC(int16_t* x, int16_t* y, int width, int32_t threshold) {
    for (int c = 0; c < width; ++c) {
        const int mx = WholeUnits(x[c]), my = WholeUnits(y[c]);
        if (mx * mx + my * my < threshold) x[c] = y[c] = 0;
    }
}

// The threshold is again a squared magnitude. A NaN sum fails the comparison, so such a pair is
// left as it is.
void ThresholdFloatRowC(float* x, float* y, int width, float threshold) {
    for (int c = 0; c < width; ++c)
        if (x[c] * x[c] + y[c] * y[c] < threshold) x[c] = y[c] = 0.0f;
}

// A pair is shrunk when its own magnitude or its parent's is below the threshold. The test m > 4
// keeps the factor 4 / m below 1; a smaller m would enlarge the pair. For m = 10 the reciprocal is
// 6554, so a part of 100 becomes 400 * 6554 >> 16 = 40. m must not be negative, since it indexes
// the table even when nothing is shrunk.
inline void ShrinkPair(int16_t* x, int16_t* y, int m, float parentMag, int32_t thr) {
    // The cap comes before the cast because a float beyond the int32 range has no defined
    // conversion.
    const int32_t parent = static_cast<int32_t>(std::min(parentMag, 32767.0f));
    const bool shrink = m > 4 && (m < thr || parent < thr);
    // Both parts scaled by 4 / m in 16-bit fixed point; 4|v| is taken as
    // unsigned 16-bit, so a part cannot change sign.
    const uint32_t recip = ReciprocalTable[m];
    // The sign is set aside and put back after scaling, so both signs are floored toward zero
    // alike.
    const int vx = *x, vy = *y;
    const int sx = static_cast<int>((static_cast<uint16_t>(4 * std::abs(vx)) * recip) >> 16);
    const int sy = static_cast<int>((static_cast<uint16_t>(4 * std::abs(vy)) * recip) >> 16);
    *x = static_cast<int16_t>(shrink ? (vx < 0 ? -sx : sx) : vx);
    *y = static_cast<int16_t>(shrink ? (vy < 0 ? -sy : sy) : vy);
}

// The parent row has half the resolution, so neighbours share an entry: pairs 6 and 7 both use
// parent[3].
void ShrinkFirstLevelRowC(int16_t* x, int16_t* y, const int16_t* mag, const float* parent,
                          const int32_t* thr, int width) {
    for (int c = 0; c < width; ++c) ShrinkPair(x + c, y + c, mag[c], parent[c / 2], thr[c]);
}

// The argument order lets a NaN through, since both comparisons fail and return the first
// argument. The vector version relies on the same outcome.
inline float Clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }

// Turns the pair's magnitude and its parent's into one gain for both parts. With t = 8: m = 6 and
// o = 6 give ga = gb = 0.5 and a gain of 0.5; m = 6 and o = 12 give gb = 1 and a gain of 0.875; m
// = 20 and o = 4 give 0.25.
void ShrinkLevelRowC(float* x, float* y, const float* mag, const float* parent, const float* tr,
                     int width) {
    for (int c = 0; c < width; ++c) {
        const float t = tr[c];
        const float u = t;  // both levels share the noise power
        const float m = mag[c], o = parent[c / 2];
        float g;
        // Below the threshold, each ramp rises from 0 at half the threshold to 1 at the threshold.
        // A strong parent counts three times as much as the pair itself, so detail that continues
        // across levels survives better.
        if (m < t) {
            const float ga = Clamp01((2.0f * m - t) / t);
            const float gb = Clamp01((2.0f * o - u) / u);
            g = o < u ? (ga + gb) * 0.5f : (3.0f * gb + ga) * 0.25f;
        } else {
            // Pair and parent both reach the threshold, so the values stay untouched. With
            // magnitudes of zero or more, a zero threshold always ends here and is never divided
            // by.
            if (o >= u) continue;
            // A strong pair under a weak parent is treated as suspect: the gain is 0 up to m = 2t
            // and reaches 1 only at m = 4t.
            g = Clamp01((m * 0.5f - t) / t);
        }
        x[c] *= g;
        y[c] *= g;
    }
}

// Sample 2k + o - j of a row split into its even and odd samples, at k = 0.
inline const float* Phase(const float* even, const float* odd, int d) {
    // Negative offsets work too: d = -3 selects odd - 2, which is sample 2 * -2 + 1 = -3. Both
    // branches halve an even number, so nothing is rounded.
    return (d & 1) ? odd + ((d - 1) >> 1) : even + (d >> 1);
}

// Filters and halves the row: lo[k] is the sum of h0[j] times sample 2k + oL - j, and hi[k] the
// same with h1 and oH. The input must be readable before index 0; for an offset of 0, tap 7 starts
// at odd[-4].
void FloatAnalysisRowC(const float* even, const float* odd, float* lo, float* hi, int w2,
                       const float* h0, const float* h1, int oL, int oH) {
    // The outputs are cleared before any input is read, so they must not overlap even or odd.
    for (int k = 0; k < w2; ++k) lo[k] = hi[k] = 0.0f;
    for (int j = 0; j < 8; ++j) {
        const float* sl = Phase(even, odd, oL - j);
        const float* sh = Phase(even, odd, oH - j);
        const float tl = h0[j], th = h1[j];
        for (int k = 0; k < w2; ++k) lo[k] += tl * sl[k];
        for (int k = 0; k < w2; ++k) hi[k] += th * sh[k];
    }
}

// Applies a vertical filter with one tap per row pointer, so the caller can pick rows in any
// order. A count of zero gives a row of zeros.
void FloatSumRowC(const float* const* rows, const float* taps, int count, float* out, int width) {
    for (int c = 0; c < width; ++c) {
        float acc = 0.0f;
        for (int e = 0; e < count; ++e) acc += taps[e] * rows[e][c];
        out[c] = acc;
    }
}

// The transpose of the analysis: every lo and hi sample is spread over the eight outputs its taps
// reach. Contributions before or after the row land in margins of 8 samples on each side of even
// and odd, which the buffers must provide and which are cleared first. With oL = 0, tap 7 carries
// lo[0] to odd[-4].
void FloatSynthesisLineC(const float* lo, const float* hi, float* even, float* odd, int w2,
                         const float* g0, const float* g1, int oL, int oH) {
    std::fill(even - 8, even + w2 + 8, 0.0f);
    std::fill(odd - 8, odd + w2 + 8, 0.0f);
    for (int j = 0; j < 8; ++j) {
        // Phase takes and returns const pointers, but these point into the writable even and odd
        // arguments, so casting const away is legal.
        float* tl = const_cast<float*>(Phase(even, odd, oL - j));
        float* th = const_cast<float*>(Phase(even, odd, oH - j));
        const float cl = g0[j], ch = g1[j];
        for (int k = 0; k < w2; ++k) tl[k] += cl * lo[k];
        for (int k = 0; k < w2; ++k) th[k] += ch * hi[k];
    }
}

// ---- SSE2 -------------------------------------------------------------------

inline __m128i Load(const int16_t* p) {
    // Unaligned loads are required, since the filters read at offsets such as i - 1 and i + 2.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i Finish8(__m128i acc) {
    return _mm_add_epi16(_mm_add_epi16(acc, acc), _mm_set1_epi16(1));
}

// One band's taps in registers: a centre row or not, and one or two pairs
// (the only shapes the 7- and 9-tap filters give).
template <bool kCentre, int kPairs>
struct Band8 {
    // Stays unread when kCentre is false, so it may be null then.
    const int16_t* centre;
    const int16_t* a[2];
    const int16_t* b[2];
    __m128i t0, t[2];
    explicit Band8(const WaveletSynthesisTaps& s) : centre(s.centre) {
        // taps[0] is read even for a band without a centre, so it must exist in both cases.
        t0 = _mm_set1_epi16(s.taps[0]);
        for (int j = 0; j < kPairs; ++j) {
            a[j] = s.pairs[j][0];
            b[j] = s.pairs[j][1];
            t[j] = _mm_set1_epi16(s.taps[s.distances[j]]);
        }
    }
    // Eight columns of BandSum at once, with the same order: add the pair with wraparound, then
    // multiply and floor.
    __m128i Sum(int c) const {
        __m128i acc = kCentre ? _mm_mulhi_epi16(Load(centre + c), t0) : _mm_setzero_si128();
        for (int j = 0; j < kPairs; ++j)
            acc = _mm_add_epi16(
                acc, _mm_mulhi_epi16(_mm_add_epi16(Load(a[j] + c), Load(b[j] + c)), t[j]));
        return acc;
    }
};

template <class Low, class High, int kStep>
void VerticalSynthesis8(const WaveletSynthesisTaps& low, const WaveletSynthesisTaps& high,
                        int16_t* out, int width) {
    const Low l(low);
    const High h(high);
    const __m128i two = _mm_set1_epi16(2);
    int c = 0;
    // Only full blocks of eight enter, so no load or store passes the width.
    for (; c + 8 <= width; c += 8) {
        const __m128i sum = _mm_add_epi16(Finish8(l.Sum(c)), Finish8(h.Sum(c)));
        __m128i v;
        if (kStep == 0)
            v = sum;
        else if (kStep == 1)
            v = _mm_add_epi16(Load(out + c), sum);
        else
            v = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(Load(out + c), two), sum), 2);
        Store(out + c, v);
    }
    // The tail uses the reference arithmetic, so the last columns round like the rest of the row.
    for (; c < width; ++c)
        out[c] =
            Combine(out[c], Add16(Finish16(BandSum(low, c)), Finish16(BandSum(high, c))), kStep);
}

// Turns the run-time step into a template argument, which takes the choice out of the inner loop.
template <class Low, class High>
void VerticalSynthesisStep(const WaveletSynthesisTaps& low, const WaveletSynthesisTaps& high,
                           int16_t* out, int width, int step) {
    if (step == 0)
        VerticalSynthesis8<Low, High, 0>(low, high, out, width);
    else if (step == 1)
        VerticalSynthesis8<Low, High, 1>(low, high, out, width);
    else
        VerticalSynthesis8<Low, High, 2>(low, high, out, width);
}

void VerticalSynthesisRowSSE2(const WaveletSynthesisTaps& low, const WaveletSynthesisTaps& high,
                              int16_t* out, int width, int step) {
    // The 7-tap lowpass reaches a centre and one pair or two pairs, the
    // 9-tap highpass a centre and two pairs or two pairs.
    const bool lc = low.centre != nullptr, hc = high.centre != nullptr;
    // The shape must match exactly: Band8 reads a fixed number of pairs, and one too many would
    // follow a pointer the caller never set. Every other shape goes to the scalar row.
    if (lc && low.count == 1 && hc && high.count == 2)
        VerticalSynthesisStep<Band8<true, 1>, Band8<true, 2>>(low, high, out, width, step);
    else if (lc && low.count == 1 && !hc && high.count == 2)
        VerticalSynthesisStep<Band8<true, 1>, Band8<false, 2>>(low, high, out, width, step);
    else if (!lc && low.count == 2 && hc && high.count == 2)
        VerticalSynthesisStep<Band8<false, 2>, Band8<true, 2>>(low, high, out, width, step);
    else if (!lc && low.count == 2 && !hc && high.count == 2)
        VerticalSynthesisStep<Band8<false, 2>, Band8<false, 2>>(low, high, out, width, step);
    else
        VerticalSynthesisRowC(low, high, out, width, step);
}

inline __m128i MulTap(__m128i v, __m128i t) { return _mm_mulhi_epi16(v, t); }

// Builds both output parities in one pass where the reference makes four, so each output is stored
// once. The farthest loads are the same as the reference's, and the two-sample margins on both
// bands suffice.
void HorizontalSynthesisRowSSE2(const int16_t* sl, const int16_t* sh, int16_t* out, int W2, int oL,
                                const int16_t* g0, const int16_t* g1) {
    // Output 2i + oL is the lowpass on band sample i, 2i + 1 - oL the
    // highpass on sample i; the other parity at each is the filter between
    // samples i - oL and i - oL + 1 (lowpass) or i - oH, i - oH + 1.
    const int oH = 1 - oL;
    int i = 0;
    if (W2 >= 8) {
        // The taps in registers (out could alias them as far as the
        // compiler knows).
        const __m128i a0 = _mm_set1_epi16(g0[0]), a1 = _mm_set1_epi16(g0[1]),
                      a2 = _mm_set1_epi16(g0[2]), a3 = _mm_set1_epi16(g0[3]);
        const __m128i b0 = _mm_set1_epi16(g1[0]), b1 = _mm_set1_epi16(g1[1]),
                      b2 = _mm_set1_epi16(g1[2]), b3 = _mm_set1_epi16(g1[3]),
                      b4 = _mm_set1_epi16(g1[4]);
        for (; i + 8 <= W2; i += 8) {
            const __m128i l0 = Load(sl + i), lm1 = Load(sl + i - 1), lp1 = Load(sl + i + 1);
            const __m128i lOn =
                Finish8(_mm_add_epi16(MulTap(l0, a0), MulTap(_mm_add_epi16(lm1, lp1), a2)));
            // Between samples j and j + 1, with j = i - oL.
            const int16_t* lb = sl + i - oL;
            // With oL = 0 this value lies between samples i and i + 1 and belongs to output 2i +
            // 1; with oL = 1 it lies between i - 1 and i and belongs to output 2i.
            const __m128i lBt =
                Finish8(_mm_add_epi16(MulTap(_mm_add_epi16(Load(lb), Load(lb + 1)), a1),
                                      MulTap(_mm_add_epi16(Load(lb - 1), Load(lb + 2)), a3)));
            const __m128i h0 = Load(sh + i), hm1 = Load(sh + i - 1), hp1 = Load(sh + i + 1);
            const __m128i hOn = Finish8(
                _mm_add_epi16(_mm_add_epi16(MulTap(h0, b0), MulTap(_mm_add_epi16(hm1, hp1), b2)),
                              MulTap(_mm_add_epi16(Load(sh + i - 2), Load(sh + i + 2)), b4)));
            const int16_t* hb = sh + i - oH;
            const __m128i hBt =
                Finish8(_mm_add_epi16(MulTap(_mm_add_epi16(Load(hb), Load(hb + 1)), b1),
                                      MulTap(_mm_add_epi16(Load(hb - 1), Load(hb + 2)), b3)));
            // oL = 0: even = lowpass on + highpass between, odd = lowpass
            // between + highpass on; oL = 1 the other way round.
            const __m128i even = oL == 0 ? _mm_add_epi16(lOn, hBt) : _mm_add_epi16(lBt, hOn);
            const __m128i odd = oL == 0 ? _mm_add_epi16(lBt, hOn) : _mm_add_epi16(lOn, hBt);
            // Interleaving restores the sample order: the low halves fill outputs 2i to 2i + 7,
            // the high halves the next eight.
            Store(out + 2 * i, _mm_unpacklo_epi16(even, odd));
            Store(out + 2 * i + 8, _mm_unpackhi_epi16(even, odd));
        }
    }
    // Finishes the row, or handles all of it when W2 is below 8.
    for (; i < W2; ++i) {
        const int16_t lOn =
            Finish16(Add16(MulHigh(sl[i], g0[0]), MulHigh(Add16(sl[i - 1], sl[i + 1]), g0[2])));
        const int16_t* lb = sl + i - oL;
        const int16_t lBt = Finish16(
            Add16(MulHigh(Add16(lb[0], lb[1]), g0[1]), MulHigh(Add16(lb[-1], lb[2]), g0[3])));
        const int16_t hOn = Finish16(
            Add16(Add16(MulHigh(sh[i], g1[0]), MulHigh(Add16(sh[i - 1], sh[i + 1]), g1[2])),
                  MulHigh(Add16(sh[i - 2], sh[i + 2]), g1[4])));
        const int16_t* hb = sh + i - oH;
        const int16_t hBt = Finish16(
            Add16(MulHigh(Add16(hb[0], hb[1]), g1[1]), MulHigh(Add16(hb[-1], hb[2]), g1[3])));
        out[2 * i] = oL == 0 ? Add16(lOn, hBt) : Add16(lBt, hOn);
        out[2 * i + 1] = oL == 0 ? Add16(lBt, hOn) : Add16(lOn, hBt);
    }
}

void FloatToFixedRowSSE2(const float* s, int16_t* d, int width) {
    // Without these bounds cvttps would return 0x80000000 for large values, whose low 16 bits are
    // 0, while the reference clamps and gets -128 at the upper bound.
    const __m128 lo = _mm_set1_ps(-2147483520.0f), hi = _mm_set1_ps(2147483520.0f);
    const __m128 scale = _mm_set1_ps(16.0f);
    auto convert = [&](const float* p) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(p), scale);
        // max/min take the NaN lanes to a bound; the ordered mask then
        // takes them to 0, as the reference does.
        const __m128 c = _mm_min_ps(hi, _mm_max_ps(lo, v));
        return _mm_cvttps_epi32(_mm_and_ps(c, _mm_cmpord_ps(v, v)));
    };
    int c = 0;
    // The pack saturates, so 80000 would turn into 32767. Shifting left and back by 16 first
    // reduces it to 14464, which the pack leaves alone.
    for (; c + 8 <= width; c += 8) {
        // Keep the low 16 bits of each 32-bit value: sign-extend them first
        // so that the saturating pack passes them through.
        const __m128i a = _mm_srai_epi32(_mm_slli_epi32(convert(s + c), 16), 16);
        const __m128i b = _mm_srai_epi32(_mm_slli_epi32(convert(s + c + 4), 16), 16);
        Store(d + c, _mm_packs_epi32(a, b));
    }
    FloatToFixedRowC(s + c, d + c, width - c);
}

// min(|v >> 4|, 127), squared, summed over the pair: at most 32258.
inline __m128i Magnitude8(__m128i x, __m128i y) {
    const __m128i zero = _mm_setzero_si128(), cap = _mm_set1_epi16(127);
    x = _mm_srai_epi16(x, 4);
    y = _mm_srai_epi16(y, 4);
    // After the shift a part lies between -2048 and 2047, so its negation cannot overflow, and the
    // larger of the two is the absolute value.
    x = _mm_min_epi16(_mm_max_epi16(x, _mm_sub_epi16(zero, x)), cap);
    y = _mm_min_epi16(_mm_max_epi16(y, _mm_sub_epi16(zero, y)), cap);
    return _mm_add_epi16(_mm_mullo_epi16(x, x), _mm_mullo_epi16(y, y));
}

// The clamp has to precede the narrowing cast: 70000 cast directly would become 4464 and keep
// pairs the reference clears. A negative threshold becomes 0, which clears nothing, just as in the
// reference.
void ThresholdFixedRowSSE2(int16_t* x, int16_t* y, int width, int32_t threshold) {
    // Magnitudes stay below 32767, so a threshold above it keeps nothing
    // either way.
    const __m128i t = _mm_set1_epi16(static_cast<int16_t>(std::clamp(threshold, 0, 32767)));
    int c = 0;
    for (; c + 8 <= width; c += 8) {
        const __m128i vx = Load(x + c), vy = Load(y + c);
        const __m128i zero = _mm_cmplt_epi16(Magnitude8(vx, vy), t);
        // The mask is all ones where a pair is to be cleared, and andnot keeps the other lanes.
        Store(x + c, _mm_andnot_si128(zero, vx));
        Store(y + c, _mm_andnot_si128(zero, vy));
    }
    ThresholdFixedRowC(x + c, y + c, width - c, threshold);
}

void ThresholdFloatRowSSE2(float* x, float* y, int width, float threshold) {
    const __m128 t = _mm_set1_ps(threshold);
    int c = 0;
    for (; c + 4 <= width; c += 4) {
        const __m128 vx = _mm_loadu_ps(x + c), vy = _mm_loadu_ps(y + c);
        // An ordered comparison is false for NaN, so those lanes are kept as in the scalar loop.
        const __m128 zero = _mm_cmplt_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), t);
        _mm_storeu_ps(x + c, _mm_andnot_ps(zero, vx));
        _mm_storeu_ps(y + c, _mm_andnot_ps(zero, vy));
    }
    ThresholdFloatRowC(x + c, y + c, width - c, threshold);
}

// sign(v) x ((4|v| as uint16) x recip >> 16).
inline __m128i ScalePart(__m128i v, __m128i recip) {
    // The mask is 0 or -1, and the xor and subtraction at the end negate only the negative lanes:
    // for v = -50 and s = 20, 20 xor -1 is -21, and minus -1 gives -20.
    const __m128i neg = _mm_cmplt_epi16(v, _mm_setzero_si128());
    const __m128i a = _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
    const __m128i s = _mm_mulhi_epu16(_mm_slli_epi16(a, 2), recip);
    return _mm_sub_epi16(_mm_xor_si128(s, neg), neg);
}

void ShrinkFirstLevelRowSSE2(int16_t* x, int16_t* y, const int16_t* mag, const float* parent,
                             const int32_t* thr, int width) {
    const __m128 cap = _mm_set1_ps(32767.0f);
    const __m128i four = _mm_set1_epi32(4);
    int c = 0;
    // The parent index c / 2 needs an even start.
    for (; c + 8 <= width; c += 8) {
        const __m128i m = Load(mag + c);
        const __m128i mLo = _mm_unpacklo_epi16(m, _mm_setzero_si128());  // magnitudes >= 0
        const __m128i mHi = _mm_unpackhi_epi16(m, _mm_setzero_si128());
        const __m128i p = _mm_cvttps_epi32(_mm_min_ps(cap, _mm_loadu_ps(parent + c / 2)));
        // Four parents serve eight pairs, so each is doubled to line up with the two coefficients
        // that share it.
        const __m128i pLo = _mm_unpacklo_epi32(p, p), pHi = _mm_unpackhi_epi32(p, p);
        const __m128i tLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thr + c));
        const __m128i tHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thr + c + 4));
        const __m128i sLo =
            _mm_and_si128(_mm_cmpgt_epi32(mLo, four),
                          _mm_or_si128(_mm_cmplt_epi32(mLo, tLo), _mm_cmplt_epi32(pLo, tLo)));
        const __m128i sHi =
            _mm_and_si128(_mm_cmpgt_epi32(mHi, four),
                          _mm_or_si128(_mm_cmplt_epi32(mHi, tHi), _mm_cmplt_epi32(pHi, tHi)));
        // The 32-bit masks are 0 or -1, which a signed saturating pack carries over to 16-bit
        // masks unchanged.
        const __m128i shrink = _mm_packs_epi32(sLo, sHi);
        // Blocks with nothing to shrink skip the eight table lookups and both stores.
        if (_mm_movemask_epi8(shrink) == 0) continue;
        // SSE2 has no gather instruction, so the indices go through memory. Lanes that are not
        // shrunk are looked up as well and dropped by the mask.
        alignas(16) uint16_t idx[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(idx), m);
        const __m128i recip = _mm_setr_epi16(static_cast<int16_t>(ReciprocalTable[idx[0]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[1]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[2]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[3]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[4]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[5]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[6]]),
                                             static_cast<int16_t>(ReciprocalTable[idx[7]]));
        const __m128i vx = Load(x + c), vy = Load(y + c);
        Store(x + c, _mm_or_si128(_mm_and_si128(shrink, ScalePart(vx, recip)),
                                  _mm_andnot_si128(shrink, vx)));
        Store(y + c, _mm_or_si128(_mm_and_si128(shrink, ScalePart(vy, recip)),
                                  _mm_andnot_si128(shrink, vy)));
    }
    // c continues from the row start, so c / 2 still finds the right parent.
    for (; c < width; ++c) ShrinkPair(x + c, y + c, mag[c], parent[c / 2], thr[c]);
}

// std::min(std::max(v, 0), 1) lane by lane, NaN included: maxps and minps
// return their second operand when the comparison fails, as std::max and
// std::min return their first.
inline __m128 Clamp01x4(__m128 v) {
    return _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_setzero_ps(), v));
}

// Evaluates every case of the scalar version for all four lanes and then selects by mask, as lanes
// may fall into different cases.
void ShrinkLevelRowSSE2(float* x, float* y, const float* mag, const float* parent, const float* tr,
                        int width) {
    const __m128 two = _mm_set1_ps(2.0f), half = _mm_set1_ps(0.5f), three = _mm_set1_ps(3.0f),
                 quarter = _mm_set1_ps(0.25f), one = _mm_set1_ps(1.0f);
    int c = 0;
    for (; c + 4 <= width; c += 4) {
        const __m128 t = _mm_loadu_ps(tr + c), m = _mm_loadu_ps(mag + c);
        // Parents of pairs c .. c + 3: parent[c / 2] twice, then the next.
        const __m128 p2 =
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(parent + c / 2)));
        // Only two parents are loaded, so the last block does not read past the parent row, and
        // each is doubled for its two pairs.
        const __m128 o = _mm_unpacklo_ps(p2, p2);
        // A lane with t = 0 divides by zero here without harm: with magnitudes of zero or more it
        // falls under keep below, and the quotient is discarded.
        const __m128 ga = Clamp01x4(_mm_div_ps(_mm_sub_ps(_mm_mul_ps(two, m), t), t));
        const __m128 gb = Clamp01x4(_mm_div_ps(_mm_sub_ps(_mm_mul_ps(two, o), t), t));
        const __m128 oBelow = _mm_cmplt_ps(o, t);
        const __m128 gLow = _mm_or_ps(
            _mm_and_ps(oBelow, _mm_mul_ps(_mm_add_ps(ga, gb), half)),
            _mm_andnot_ps(oBelow, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(three, gb), ga), quarter)));
        const __m128 gHigh = Clamp01x4(_mm_div_ps(_mm_sub_ps(_mm_mul_ps(m, half), t), t));
        // m >= t is the complement of m < t (a NaN t fails both and takes
        // the second case, as the reference does); o >= u likewise.
        const __m128 mBelow = _mm_cmplt_ps(m, t);
        const __m128 oAtLeast = _mm_cmpge_ps(o, t);
        const __m128 keep = _mm_andnot_ps(mBelow, oAtLeast);
        __m128 g = _mm_or_ps(_mm_and_ps(mBelow, gLow), _mm_andnot_ps(mBelow, gHigh));
        g = _mm_or_ps(_mm_and_ps(keep, one), _mm_andnot_ps(keep, g));
        const __m128 vx = _mm_loadu_ps(x + c), vy = _mm_loadu_ps(y + c);
        // Kept lanes take their original bits, which matches the scalar loop skipping them.
        _mm_storeu_ps(x + c,
                      _mm_or_ps(_mm_and_ps(keep, vx), _mm_andnot_ps(keep, _mm_mul_ps(vx, g))));
        _mm_storeu_ps(y + c,
                      _mm_or_ps(_mm_and_ps(keep, vy), _mm_andnot_ps(keep, _mm_mul_ps(vy, g))));
    }
    // c is even here, so parent + c / 2 stays the tail's parent row.
    ShrinkLevelRowC(x + c, y + c, mag + c, parent + c / 2, tr + c, width - c);
}

// Sums all eight taps for four outputs before storing, instead of sweeping the row once per tap.
// The taps are still added from 0 in increasing j, because float sums depend on the order.
void FloatAnalysisRowSSE2(const float* even, const float* odd, float* lo, float* hi, int w2,
                          const float* h0, const float* h1, int oL, int oH) {
    const float* sl[8];
    const float* sh[8];
    __m128 tl[8], th[8];
    for (int j = 0; j < 8; ++j) {
        sl[j] = Phase(even, odd, oL - j);
        sh[j] = Phase(even, odd, oH - j);
        tl[j] = _mm_set1_ps(h0[j]);
        th[j] = _mm_set1_ps(h1[j]);
    }
    int k = 0;
    for (; k + 4 <= w2; k += 4) {
        __m128 l = _mm_setzero_ps(), h = _mm_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            l = _mm_add_ps(l, _mm_mul_ps(tl[j], _mm_loadu_ps(sl[j] + k)));
            h = _mm_add_ps(h, _mm_mul_ps(th[j], _mm_loadu_ps(sh[j] + k)));
        }
        _mm_storeu_ps(lo + k, l);
        _mm_storeu_ps(hi + k, h);
    }
    // The tail keeps the same tap order.
    for (; k < w2; ++k) {
        float l = 0.0f, h = 0.0f;
        for (int j = 0; j < 8; ++j) {
            l += h0[j] * sl[j][k];
            h += h1[j] * sh[j][k];
        }
        lo[k] = l;
        hi[k] = h;
    }
}

void FloatSumRowSSE2(const float* const* rows, const float* taps, int count, float* out,
                     int width) {
    int c = 0;
    if (count == 8) {
        // The usual case: every tap and row pointer in a register.
        __m128 t[8];
        const float* p[8];
        for (int e = 0; e < 8; ++e) {
            t[e] = _mm_set1_ps(taps[e]);
            p[e] = rows[e];
        }
        for (; c + 4 <= width; c += 4) {
            __m128 acc = _mm_setzero_ps();
            for (int e = 0; e < 8; ++e)
                acc = _mm_add_ps(acc, _mm_mul_ps(t[e], _mm_loadu_ps(p[e] + c)));
            _mm_storeu_ps(out + c, acc);
        }
    } else {
        // Handles every count other than 8; a count of zero stores zeros.
        for (; c + 4 <= width; c += 4) {
            __m128 acc = _mm_setzero_ps();
            for (int e = 0; e < count; ++e)
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(taps[e]), _mm_loadu_ps(rows[e] + c)));
            _mm_storeu_ps(out + c, acc);
        }
    }
    for (; c < width; ++c) {
        float acc = 0.0f;
        for (int e = 0; e < count; ++e) acc += taps[e] * rows[e][c];
        out[c] = acc;
    }
}

void FloatSynthesisLineSSE2(const float* lo, const float* hi, float* even, float* odd, int w2,
                            const float* g0, const float* g1, int oL, int oH) {
    // The loop below uses one parity and one distance per tap for both bands, which holds only
    // when the offsets are equal.
    if (oL != oH) {
        FloatSynthesisLineC(lo, hi, even, odd, w2, g0, g1, oL, oH);
        return;
    }
    // Gathered instead of scattered: sample i of a phase takes, for each tap
    // j of its parity in increasing order, lo and hi at k = i - d with
    // d = (o - j) >> 1, where 0 <= k < half.
    const int o = oL;
    // Eight consecutive taps always split into four per parity, which is what the arrays of four
    // rely on. For o = 0 the even line takes taps 0, 2, 4, 6 at distances 0 to -3, and the odd
    // line taps 1, 3, 5, 7 at distances -1 to -4.
    for (int parity = 0; parity < 2; ++parity) {
        float* line = parity ? odd : even;
        int js[4], ds[4], n = 0;
        for (int j = 0; j < 8; ++j)
            if (((o - j) & 1) == parity) {
                js[n] = j;
                ds[n] = (o - j) >> 1;
                ++n;
            }
        // Every k in range from i = dmax to i = half - 1 + dmin.
        int dmin = ds[0], dmax = ds[0];
        for (int e = 1; e < n; ++e) {
            dmin = std::min(dmin, ds[e]);
            dmax = std::max(dmax, ds[e]);
        }
        // Between these bounds every tap finds its k inside the band, so no test is needed. For o
        // = 0, the odd line and w2 = 16, the distances run from -4 to -1, giving first = -1 and
        // last = 11. The limits -8 and w2 + 7 keep the range inside the margins.
        const int first = std::max(dmax, -8), last = std::min(w2 - 1 + dmin, w2 + 7);
        auto scalar = [&](int i) {
            float acc = 0.0f;
            for (int e = 0; e < n; ++e) {
                const int k = i - ds[e];
                // Skipping a k outside the band has the effect of the zero fill in the scalar
                // version: a sample no tap reaches becomes 0.
                if (k < 0 || k >= w2) continue;
                acc += g0[js[e]] * lo[k];
                acc += g1[js[e]] * hi[k];
            }
            line[i] = acc;
        };
        int i = -8;
        for (; i < first && i < w2 + 8; ++i) scalar(i);
        __m128 tl[4], th[4];
        for (int e = 0; e < n; ++e) {
            tl[e] = _mm_set1_ps(g0[js[e]]);
            th[e] = _mm_set1_ps(g1[js[e]]);
        }
        // In the example above this covers i = -1 to 10 in three blocks. For a very short band
        // last falls below first, and the scalar loop does everything.
        for (; i + 4 <= last + 1; i += 4) {
            __m128 acc = _mm_setzero_ps();
            for (int e = 0; e < n; ++e) {
                // Within each tap lo is added before hi, the order in which the scalar version
                // accumulates when the offsets are equal.
                acc = _mm_add_ps(acc, _mm_mul_ps(tl[e], _mm_loadu_ps(lo + i - ds[e])));
                acc = _mm_add_ps(acc, _mm_mul_ps(th[e], _mm_loadu_ps(hi + i - ds[e])));
            }
            _mm_storeu_ps(line + i, acc);
        }
        // Covers the remaining samples and the whole right margin, which must be written because
        // nothing cleared it beforehand.
        for (; i < w2 + 8; ++i) scalar(i);
    }
}

}  // namespace

// Sets the scalar kernels, which define the results the vector versions have to reproduce.
void InitWaveletKernelsC(WaveletKernels* k) {
    k->verticalSynthesisRow = VerticalSynthesisRowC;
    k->horizontalSynthesisRow = HorizontalSynthesisRowC;
    k->floatToFixedRow = FloatToFixedRowC;
    k->thresholdFixedRow = ThresholdFixedRowC;
    k->thresholdFloatRow = ThresholdFloatRowC;
    k->shrinkFirstLevelRow = ShrinkFirstLevelRowC;
    k->shrinkLevelRow = ShrinkLevelRowC;
    k->floatAnalysisRow = FloatAnalysisRowC;
    k->floatSumRow = FloatSumRowC;
    k->floatSynthesisLine = FloatSynthesisLineC;
}

// Replaces the same entries that the scalar initialiser sets.
void InitWaveletKernelsSSE2(WaveletKernels* k) {
    k->verticalSynthesisRow = VerticalSynthesisRowSSE2;
    k->horizontalSynthesisRow = HorizontalSynthesisRowSSE2;
    k->floatToFixedRow = FloatToFixedRowSSE2;
    k->thresholdFixedRow = ThresholdFixedRowSSE2;
    k->thresholdFloatRow = ThresholdFloatRowSSE2;
    k->shrinkFirstLevelRow = ShrinkFirstLevelRowSSE2;
    k->shrinkLevelRow = ShrinkLevelRowSSE2;
    k->floatAnalysisRow = FloatAnalysisRowSSE2;
    k->floatSumRow = FloatSumRowSSE2;
    k->floatSynthesisLine = FloatSynthesisLineSSE2;
}

// The function-local static is built on the first call, with C++ guaranteeing a single
// initialisation even when threads race, and the reference stays valid until the program ends.
const WaveletKernels& WaveletKernelsC() {
    static const WaveletKernels k = [] {
        WaveletKernels t{};
        InitWaveletKernelsC(&t);
        return t;
    }();
    return k;
}

// The scalar set goes in first, so an entry the SSE2 initialiser leaves alone would still be
// callable; swapping the two calls would undo the SSE2 choice. No processor check is made, so SSE2
// is a precondition.
const WaveletKernels& GetWaveletKernels() {
    static const WaveletKernels k = [] {
        WaveletKernels t{};
        InitWaveletKernelsC(&t);
        InitWaveletKernelsSSE2(&t);
        return t;
    }();
    return k;
}
