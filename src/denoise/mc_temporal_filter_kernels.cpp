/*
 * Builds a temporal mean per pixel in two planes, a running sum and a count, in plain C and in
 * SSE2 forms that must agree bit for bit. The 16x16 kernel adds a block along one vector, the
 * overlapped kernels add pixels from four candidate vectors per 4x4 sub-block, and the row kernel
 * turns sum and count into output bytes. The first two kinds only add to the planes, so these must
 * hold valid starting values, and normalisation has to come last. Callers reach the kernels
 * through the function tables filled at the end.
 */
#include "denoise/mc_temporal_filter_kernels.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

namespace {

inline int L1(const MotionVector& v) { return std::abs(v.x) + std::abs(v.y); }
// Offset in pixels, computed in pointer width so that a negative vector gives a negative offset: x
// = -3, y = 2 at stride 100 is 197, and y = -2 gives -203.
inline ptrdiff_t Offset(const MotionVector& v, int stride) {
    return static_cast<ptrdiff_t>(v.y) * stride + v.x;
}

// ---- C reference -------------------------------------------------------------

void AccumulateBlock16C(const uint8_t* cur, const uint8_t* ref, int stride, int threshold,
                        int16_t* sum, uint16_t* count) {
    for (int y = 0; y < 16; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        for (int x = 0; x < 16; ++x) {
            const int r = ref[row + x];
            // The comparison is strict: with a threshold of 10 a difference of 9 counts and one of
            // 10 does not, and a threshold of 0 or less accepts nothing. Sum and count have to
            // change together, as the mean is taken over exactly the accepted values.
            if (std::abs(cur[row + x] - r) < threshold) {
                sum[row + x] = static_cast<int16_t>(sum[row + x] + r);
                count[row + x] = static_cast<uint16_t>(count[row + x] + 1);
            }
        }
    }
}

// Works in two rounds: the candidate with the lowest SAD over the whole sub-block adds its
// accepted pixels, then each pixel may add the value of its own closest candidate. A pixel
// therefore gains at most two values per call, and never the same candidate twice.
void Overlapped4x4C(const uint8_t* cur, const uint8_t* ref, int stride,
                    const MotionVector* candidates, bool special, int threshold, int16_t* sum,
                    uint16_t* count) {
    // The signed differences cur - ref of each candidate, and its SAD.
    int diff[4][16];
    uint8_t pix[4][16];
    int sad[4] = {0, 0, 0, 0};
    for (int c = 0; c < 4; ++c) {
        const uint8_t* r = ref + Offset(candidates[c], stride);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const size_t at = static_cast<size_t>(j) * stride + i;
                const int d = cur[at] - r[at];
                pix[c][4 * j + i] = r[at];
                diff[c][4 * j + i] = d;
                sad[c] += std::abs(d);
            }
    }
    int h = 0;
    for (int c = 1; c < 4; ++c)
        if (sad[c] < sad[h]) h = c;
    // A long winning vector drops the whole sub-block, including the per-pixel round below, even
    // if another candidate has a short vector.
    if (L1(candidates[h]) >= 255) return;
    auto add = [&](int c, int p) {
        const size_t at = static_cast<size_t>(p / 4) * stride + p % 4;
        sum[at] = static_cast<int16_t>(sum[at] + pix[c][p]);
        count[at] = static_cast<uint16_t>(count[at] + 1);
    };
    // The own vector of a plain block was accumulated with the whole block.
    if (h != 0 || special)
        for (int p = 0; p < 16; ++p)
            if (std::abs(diff[h][p]) < threshold) add(h, p);
    // Second round, decided pixel by pixel. With absolute differences 5, 3, 3, 9 and a threshold
    // of 6, j becomes 1, since the strict comparison leaves ties with the lower number. The pixel
    // of candidate 1 is then added unless h is 1 as well.
    for (int p = 0; p < 16; ++p) {
        int j = 0;
        for (int c = 1; c < 4; ++c)
            if (std::abs(diff[c][p]) < std::abs(diff[j][p])) j = c;
        // j equal to h was handled by the first round. Candidate 0 of a block that is not special
        // is already in the sums, so adding it here would weight it twice.
        if (std::abs(diff[j][p]) < threshold && j != h && (j > 0 || special)) add(j, p);
    }
}

void NormalizeRowC(const int16_t* sum, const uint16_t* count, uint8_t* out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] = static_cast<uint8_t>(NormalizeTemporalSum(sum[x], count[x]));
}

// ---- SSE2 --------------------------------------------------------------------

void NormalizeRowSSE2(const int16_t* sum, const uint16_t* count, uint8_t* out, int width) {
    // SSE2 has no table lookup per lane, so the reciprocals are recomputed by a float division and
    // have to equal the entries of kTemporalReciprocal.
    const __m128i twenty = _mm_set1_epi16(20), three = _mm_set1_epi16(3), one = _mm_set1_epi16(1),
                  zero = _mm_setzero_si128();
    const __m128 dividend = _mm_set1_ps(65536.0f), half = _mm_set1_ps(0.5f);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(count + x));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + x));
        // min(n, 20) without an unsigned 16-bit minimum.
        const __m128i nc = _mm_sub_epi16(n, _mm_subs_epu16(n, twenty));
        // Counts below 3 work on four times the sum and four times the divisor, which keeps the
        // reciprocal within a signed 16-bit lane: 65536 / 1 would not fit, 65536 / 4 = 16384 does.
        // A count of 0 also falls in here and is masked out later.
        const __m128i small = _mm_cmplt_epi16(nc, three);
        // The table is round(65536 / d) with d = 4 n below 3, else n: the
        // quotient is exact in float and never within its error of a half.
        const __m128i d =
            _mm_or_si128(_mm_and_si128(small, _mm_slli_epi16(nc, 2)), _mm_andnot_si128(small, nc));
        // Truncation after adding a half rounds to nearest: d = 3 gives 21845.33 + 0.5, so 21845,
        // and d = 7 gives 9362.29 + 0.5, so 9362. The unpacking with zero widens the counts to 32
        // bits for the float conversion.
        const __m128i qlo = _mm_cvttps_epi32(
            _mm_add_ps(_mm_div_ps(dividend, _mm_cvtepi32_ps(_mm_unpacklo_epi16(d, zero))), half));
        const __m128i qhi = _mm_cvttps_epi32(
            _mm_add_ps(_mm_div_ps(dividend, _mm_cvtepi32_ps(_mm_unpackhi_epi16(d, zero))), half));
        // A count of 0 divides by 0: its reciprocal is 0.
        const __m128i recip =
            _mm_andnot_si128(_mm_cmpeq_epi16(nc, zero), _mm_packs_epi32(qlo, qhi));
        const __m128i s4 =
            _mm_or_si128(_mm_and_si128(small, _mm_slli_epi16(s, 2)), _mm_andnot_si128(small, s));
        const __m128i rounding = _mm_srli_epi16(_mm_add_epi16(nc, one), 1);
        // The high half of the product is the shift by 16 of the scalar form. For a sum of 301
        // over 2 values, (1204 + 1) * 8192 >> 16 is 150; over 3 values, (301 + 2) * 21845 >> 16 is
        // 100.
        const __m128i v = _mm_mulhi_epi16(_mm_add_epi16(s4, rounding), recip);
        // The unsigned saturation of the pack does the clamp to 0..255, and only the low eight
        // bytes are stored, so nothing past out[x + 7] is touched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(v, v));
    }
    // The last width % 8 pixels go through the scalar form, so the row is neither read nor written
    // beyond its width.
    NormalizeRowC(sum + x, count + x, out + x, width - x);
}

// |a - b| of unsigned bytes.
inline __m128i AbsDiff(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
// 0xFF where the unsigned byte a <= limit.
inline __m128i AtMost(__m128i a, __m128i limit) {
    // SSE2 compares bytes only as signed values, so the unsigned test is made from a minimum: a is
    // within the limit exactly when min(a, limit) is still a.
    return _mm_cmpeq_epi8(_mm_min_epu8(a, limit), a);
}
// The byte limit for "|d| < threshold": threshold - 1, or no byte at all.
inline bool ByteLimit(int threshold, __m128i* limit) {
    // No byte satisfies "a <= -1", so a threshold of 0 or less has to be reported apart from the
    // limit. At the other end 256 and above become 255, which accepts every byte difference. On
    // false the limit is left unset and must not be used.
    if (threshold <= 0) return false;
    *limit = _mm_set1_epi8(static_cast<char>(threshold > 256 ? 255 : threshold - 1));
    return true;
}

void AccumulateBlock16SSE2(const uint8_t* cur, const uint8_t* ref, int stride, int threshold,
                           int16_t* sum, uint16_t* count) {
    __m128i limit;
    if (!ByteLimit(threshold, &limit)) return;
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    for (int y = 0; y < 16; ++y) {
        const size_t row = static_cast<size_t>(y) * stride;
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + row));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + row));
        // The mask is applied to the reference before it is added, so a rejected pixel contributes
        // 0 and no branch is needed.
        const __m128i m = AtMost(AbsDiff(c, r), limit);
        const __m128i v = _mm_and_si128(r, m);
        // Unpacking the mask with itself turns each 0xFF byte into a 0xFFFF word, and the AND with
        // one below makes that a count step of exactly 1.
        const __m128i mLo = _mm_unpacklo_epi8(m, m), mHi = _mm_unpackhi_epi8(m, m);
        __m128i* s = reinterpret_cast<__m128i*>(sum + row);
        __m128i* n = reinterpret_cast<__m128i*>(count + row);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(v, zero)));
        _mm_storeu_si128(n, _mm_add_epi16(_mm_loadu_si128(n), _mm_and_si128(mLo, one)));
        _mm_storeu_si128(n + 1, _mm_add_epi16(_mm_loadu_si128(n + 1), _mm_and_si128(mHi, one)));
    }
}

// Four rows of four bytes as one vector, row j in bytes 4j..4j+3.
inline __m128i Load4x4(const uint8_t* p, int stride) {
    // Copies exactly four bytes per row, so nothing right of the sub-block is read, and memcpy
    // puts no alignment demand on p.
    int32_t r[4];
    for (int j = 0; j < 4; ++j) std::memcpy(&r[j], p + static_cast<ptrdiff_t>(j) * stride, 4);
    return _mm_setr_epi32(r[0], r[1], r[2], r[3]);
}

// Adds two sets of 16 bytes, a and b (row j in bytes 4j..4j+3), to four
// 4-wide rows of the sum plane, and the small counts of n (bytes) to the
// count plane. a + b is taken in 16 bits: two values of up to 255 would
// overflow a byte.
inline void Add4x4(__m128i a, __m128i b, __m128i n, int stride, int16_t* sum, uint16_t* count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i vs[2] = {_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                           _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero))};
    const __m128i ns[2] = {_mm_unpacklo_epi8(n, zero), _mm_unpackhi_epi8(n, zero)};
    for (int j = 0; j < 4; ++j) {
        // Each vector holds two rows of four words, so an odd row is the upper half shifted down
        // by 8 bytes.
        const __m128i a = (j & 1) ? _mm_srli_si128(vs[j >> 1], 8) : vs[j >> 1];
        const __m128i b = (j & 1) ? _mm_srli_si128(ns[j >> 1], 8) : ns[j >> 1];
        __m128i* s = reinterpret_cast<__m128i*>(sum + static_cast<ptrdiff_t>(j) * stride);
        __m128i* n = reinterpret_cast<__m128i*>(count + static_cast<ptrdiff_t>(j) * stride);
        // Loads and stores only four words: the columns right of the sub-block belong to its
        // neighbour and must stay as they are.
        _mm_storel_epi64(s, _mm_add_epi16(_mm_loadl_epi64(s), a));
        _mm_storel_epi64(n, _mm_add_epi16(_mm_loadl_epi64(n), b));
    }
}

// The SAD instruction leaves one partial sum in each 64-bit half. Each is at most 8 * 255 = 2040,
// so the 32-bit reads of the low parts lose nothing.
inline int Sad16Bytes(__m128i a, __m128i b) {
    const __m128i s = _mm_sad_epu8(a, b);
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// What one 4x4 sub-block adds, from the current pixels c and the four
// candidates' pixels r: a and b (values) and n (counts, bytes); all zero
// when it adds nothing.
struct SubBlockAdds {
    __m128i a, b, n;
};

// Vector form of the two rounds of Overlapped4x4C, with the branches turned into byte masks. It
// only computes what to add and writes no plane, so the 4x4 and the 8x4 kernel can share it.
inline SubBlockAdds SubBlock(__m128i c, const __m128i* r, const MotionVector* candidates,
                             bool special, int threshold) {
    const __m128i zero = _mm_setzero_si128();
    SubBlockAdds out{zero, zero, zero};
    __m128i ad[4];
    int sad[4];
    for (int k = 0; k < 4; ++k) {
        ad[k] = AbsDiff(c, r[k]);
        sad[k] = Sad16Bytes(c, r[k]);
    }
    int h = 0;
    for (int k = 1; k < 4; ++k)
        if (sad[k] < sad[h]) h = k;
    __m128i limit;
    // Leaving with all zeros matches the early return of the C reference: the caller still adds,
    // but adds nothing. The limit is valid only past this line.
    if (L1(candidates[h]) >= 255 || !ByteLimit(threshold, &limit)) return out;
    const __m128i one = _mm_set1_epi8(1);
    if (h != 0 || special) {
        const __m128i m = AtMost(ad[h], limit);
        out.a = _mm_and_si128(r[h], m);
        out.n = _mm_and_si128(m, one);
    }
    // The closest candidate per pixel, ties to the lower number.
    __m128i best = ad[0], pix = r[0], idx = zero;
    for (int k = 1; k < 4; ++k) {
        // "At most, and not equal" is a strict less-than, which keeps ties with the lower
        // candidate. For differences 5, 3, 3, 9 the mask is set at k = 1 only, so idx ends as 1
        // and pix as the value of r[1].
        const __m128i lower = _mm_andnot_si128(_mm_cmpeq_epi8(ad[k], best), AtMost(ad[k], best));
        best = _mm_min_epu8(best, ad[k]);
        pix = _mm_or_si128(_mm_and_si128(lower, r[k]), _mm_andnot_si128(lower, pix));
        idx = _mm_or_si128(_mm_and_si128(lower, _mm_set1_epi8(static_cast<char>(k))),
                           _mm_andnot_si128(lower, idx));
    }
    // Keeps pixels whose closest candidate is accepted and is not h, because the first round has
    // already added h.
    __m128i m = _mm_andnot_si128(_mm_cmpeq_epi8(idx, _mm_set1_epi8(static_cast<char>(h))),
                                 AtMost(best, limit));
    // For a block that is not special, candidate 0 came in with the 16x16 accumulation, so its
    // pixels are removed here too.
    if (!special) m = _mm_andnot_si128(_mm_cmpeq_epi8(idx, zero), m);
    out.b = _mm_and_si128(pix, m);
    // Both rounds may accept the same pixel, so a count byte is 0, 1 or 2.
    out.n = _mm_add_epi8(out.n, _mm_and_si128(m, one));
    return out;
}

void Overlapped4x4SSE2(const uint8_t* cur, const uint8_t* ref, int stride,
                       const MotionVector* candidates, bool special, int threshold, int16_t* sum,
                       uint16_t* count) {
    const __m128i c = Load4x4(cur, stride);
    __m128i r[4];
    for (int k = 0; k < 4; ++k) r[k] = Load4x4(ref + Offset(candidates[k], stride), stride);
    const SubBlockAdds s = SubBlock(c, r, candidates, special, threshold);
    Add4x4(s.a, s.b, s.n, stride, sum, count);
}

// Four rows of eight bytes as the left and the right 4x4 sub-block (row j in
// bytes 4j..4j+3 of each).
inline void Load8x4(const uint8_t* p, int stride, __m128i* left, __m128i* right) {
    __m128i row[4];
    for (int j = 0; j < 4; ++j)
        row[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + ptrdiff_t(j) * stride));
    const __m128i r01 = _mm_unpacklo_epi32(row[0], row[1]);
    const __m128i r23 = _mm_unpacklo_epi32(row[2], row[3]);
    *left = _mm_unpacklo_epi64(r01, r23);
    *right = _mm_unpackhi_epi64(r01, r23);
}

// Both halves use the same four vectors, but each chooses its own h and its own pixels. The result
// has to be that of two 4x4 calls side by side; what is saved is loading and storing rows of
// eight.
void Overlapped8x4SSE2(const uint8_t* cur, const uint8_t* ref, int stride,
                       const MotionVector* candidates, bool special, int threshold, int16_t* sum,
                       uint16_t* count) {
    __m128i cl, cr, rl[4], rr[4];
    Load8x4(cur, stride, &cl, &cr);
    for (int k = 0; k < 4; ++k)
        Load8x4(ref + Offset(candidates[k], stride), stride, &rl[k], &rr[k]);
    const SubBlockAdds l = SubBlock(cl, rl, candidates, special, threshold);
    const SubBlockAdds r = SubBlock(cr, rr, candidates, special, threshold);
    const __m128i zero = _mm_setzero_si128();
    // Per sub-block, 16-bit values of rows 0-1 (lo) and 2-3 (hi), four each.
    auto values = [&](const SubBlockAdds& s, bool hi) {
        return hi ? _mm_add_epi16(_mm_unpackhi_epi8(s.a, zero), _mm_unpackhi_epi8(s.b, zero))
                  : _mm_add_epi16(_mm_unpacklo_epi8(s.a, zero), _mm_unpacklo_epi8(s.b, zero));
    };
    auto counts = [&](const SubBlockAdds& s, bool hi) {
        return hi ? _mm_unpackhi_epi8(s.n, zero) : _mm_unpacklo_epi8(s.n, zero);
    };
    for (int half = 0; half < 2; ++half) {
        const __m128i vl = values(l, half), vr = values(r, half);
        const __m128i nl = counts(l, half), nr = counts(r, half);
        for (int j = 0; j < 2; ++j) {
            // Row 2 half + j: the left sub-block's four values, then the right's.
            const __m128i v = j ? _mm_unpackhi_epi64(vl, vr) : _mm_unpacklo_epi64(vl, vr);
            const __m128i n = j ? _mm_unpackhi_epi64(nl, nr) : _mm_unpacklo_epi64(nl, nr);
            const ptrdiff_t at = ptrdiff_t(2 * half + j) * stride;
            __m128i* ps = reinterpret_cast<__m128i*>(sum + at);
            __m128i* pn = reinterpret_cast<__m128i*>(count + at);
            _mm_storeu_si128(ps, _mm_add_epi16(_mm_loadu_si128(ps), v));
            _mm_storeu_si128(pn, _mm_add_epi16(_mm_loadu_si128(pn), n));
        }
    }
}

void Overlapped8x4C(const uint8_t* cur, const uint8_t* ref, int stride,
                    const MotionVector* candidates, bool special, int threshold, int16_t* sum,
                    uint16_t* count) {
    Overlapped4x4C(cur, ref, stride, candidates, special, threshold, sum, count);
    Overlapped4x4C(cur + 4, ref + 4, stride, candidates, special, threshold, sum + 4, count + 4);
}

}  // namespace

void InitTemporalFilterKernelsC(TemporalFilterKernels* k) {
    k->accumulateBlock16 = &AccumulateBlock16C;
    k->overlapped4x4 = &Overlapped4x4C;
    k->overlapped8x4 = &Overlapped8x4C;
    k->normalizeRow = &NormalizeRowC;
}

// Has to fill the same table entries as the C version with kernels of identical results, as
// callers may be handed either set.
void InitTemporalFilterKernelsSSE2(TemporalFilterKernels* k) {
    k->accumulateBlock16 = &AccumulateBlock16SSE2;
    k->overlapped4x4 = &Overlapped4x4SSE2;
    k->overlapped8x4 = &Overlapped8x4SSE2;
    k->normalizeRow = &NormalizeRowSSE2;
}

const TemporalFilterKernels& GetTemporalFilterKernels(bool simd) {
    static const TemporalFilterKernels c = [] {
        TemporalFilterKernels k;
        InitTemporalFilterKernelsC(&k);
        return k;
    }();
    // Function-local statics are built once, even when several threads make the first call, and
    // both tables exist whichever is asked for. The C set goes in first, so an entry that the SSE2
    // set leaves alone would still be callable.
    static const TemporalFilterKernels sse2 = [] {
        TemporalFilterKernels k;
        InitTemporalFilterKernelsC(&k);
        InitTemporalFilterKernelsSSE2(&k);
        return k;
    }();
    return simd ? sse2 : c;
}
