/*
 * Blends a block toward a reference picture and smooths rows of a plane, leaving alone pixels
 * where the difference or the edge is too strong. ChooseBlend turns a block's vector and SADs into
 * two kernel ids, and an id then selects a row of one constant table that the C and the SSE2 blend
 * both read. A spatial pass goes from the plane to a band to one row, where SpatialPassRow splits
 * the columns between copying, the row kernel of the given set and the two scalar forms. The SSE2
 * code has to repeat the scalar arithmetic step by step, because it hands leftover columns to the
 * scalar routines within the same row. Apart from constant tables nothing is shared, so calls that
 * write different rows do not affect one another.
 */
#include "denoise/fast_denoise_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace fastdn {

namespace {

// In each of these weightings wc + wr equals 1 << shift and round is below 1 << shift, so the
// result lies between c and r and equal inputs come back unchanged. With kEighth, c = 100 and r =
// 108 give (100 + 756 + 4) >> 3 = 107. BlendLanes relies on this when it skips the clamp to
// 0..255.
constexpr BlendWeights kHalfUp{1, 1, 1, 1};        // (c + r + 1) >> 1
constexpr BlendWeights kHalfDown{1, 1, 0, 1};      // (c + r) >> 1
constexpr BlendWeights kQuarter{1, 3, 2, 2};       // (c + 3r + 2) >> 2
constexpr BlendWeights kEighth{1, 7, 4, 3};        // (c + 7r + 4) >> 3
constexpr BlendWeights kSixteenth{1, 15, 8, 4};    // (c + 15r + 8) >> 4
constexpr BlendWeights kThreeQuarter{3, 1, 2, 2};  // (3c + r + 2) >> 2

// Indexed directly by BlendKernelId, so the rows must stay in the order of that enum.
constexpr BlendKernel kBlendKernels[kBlendKernelCount] = {
    {16, kEighth, kHalfUp, true, kHalfUp},         // A
    {8, kQuarter, kHalfDown, true, kHalfDown},     // B
    {8, kHalfUp, kThreeQuarter, false, kHalfUp},   // D
    {16, kSixteenth, kEighth, false, kSixteenth},  // C1
    {8, kEighth, kQuarter, false, kEighth},        // C2
    {8, kQuarter, kHalfUp, false, kQuarter},       // C3
    {8, kHalfUp, kThreeQuarter, false, kHalfUp},   // C4
};

// The per-pixel reference, also used by BlendRowsSse2 for the last columns of a row that is no
// multiple of 8 wide.
void BlendRowC(uint8_t* cur, const uint8_t* ref, int n, int kernel, int s) {
    const BlendKernel& k = kBlendKernels[kernel];
    for (int x = 0; x < n; ++x) cur[x] = static_cast<uint8_t>(BlendPixel(k, cur[x], ref[x], s));
}

void BlendBlockC(uint8_t* cur, ptrdiff_t curStride, const uint8_t* ref, ptrdiff_t refStride, int n,
                 int rows, int kernel, int s) {
    for (int j = 0; j < rows; ++j)
        BlendRowC(cur + j * curStride, ref + j * refStride, n, kernel, s);
}

inline int Absd(int a, int b) { return a > b ? a - b : b - a; }
inline int Avg(int a, int b) { return (a + b + 1) >> 1; }
inline int AvgDown(int a, int b) { return (a + b) >> 1; }

// The blend of the smoothed value v with the pixel c by the edge measure g.
inline uint8_t Mix(int c, int v, int g, int limit) {
    // At or above the limit the pixel is kept exactly; below it a larger g keeps more of c, and g
    // = 0 gives v. For c = 100, v = 108 and g = 64 the sum is 6400 + 20736 + 128 = 27264, which
    // gives 106.
    if (g >= limit) return static_cast<uint8_t>(c);
    return static_cast<uint8_t>((g * c + (256 - g) * v + 128) >> 8);
}

void SpatialRowC(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int x0, int x1, int limit) {
    // Columns x1 + 2 and beyond are never read, so any width past it works.
    for (int k = x0; k < x1; ++k) dst[k] = SpatialPixelPaired(src, stride, k, x1 + 3, limit);
}

// Sixteen bytes at p.
inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// (a + b) >> 1: the rounded-up average less the bit it rounded up by.
inline __m128i AvgDown8(__m128i a, __m128i b, __m128i one) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
}

// One of the two saturating differences is zero, so OR joins them into the absolute difference
// without leaving bytes.
inline __m128i AbsDiff8(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// (g x c + (256 - g) x v + 128) >> 8 on eight 16-bit lanes.
inline __m128i MixLanes(__m128i c, __m128i v, __m128i g) {
    // The largest sum is 256 x 255 + 128 = 65408, which still fits an unsigned 16-bit lane. The
    // shift has to be the logical one, since such a sum would be negative as a signed value.
    const __m128i k256 = _mm_set1_epi16(256), k128 = _mm_set1_epi16(128);
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(g, c), _mm_mullo_epi16(_mm_sub_epi16(k256, g), v));
    return _mm_srli_epi16(_mm_add_epi16(sum, k128), 8);
}

void SpatialRowSse2(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int x0, int x1, int limit) {
    const uint8_t* up2 = src - 2 * stride;
    const uint8_t* up1 = src - stride;
    const uint8_t* dn1 = src + stride;
    const uint8_t* dn2 = src + 2 * stride;
    const uint8_t* dn3 = src + 3 * stride;
    // Nothing is smoothed below limit 1.
    if (limit <= 0) return SpatialRowC(src, stride, dst, x0, x1, limit);
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    // Holding limit - 1 in a byte turns g < limit into g <= limit - 1. Limits above 255 become
    // 255, which every g passes, as in the scalar form. A limit of 0 would wrap to 255 and smooth
    // everything, which is why it has already left through the scalar path.
    const __m128i limMinus1 = _mm_set1_epi8(static_cast<char>(std::min(limit, 256) - 1));
    int k = x0;
    // The furthest load starts at k + 3 and ends at column k + 18, which is at most x1 + 2.
    for (; k + 16 <= x1; k += 16) {
        const __m128i c = Load(src + k);
        const __m128i cl = Load(src + k - 1), cr = Load(src + k + 1);
        const __m128i u = Load(up1 + k), d = Load(dn1 + k);
        // Rounded averages are not associative, so the nesting and the rounding direction of q, w
        // and v must match SpatialPixelPaired exactly; regrouping them would make results depend
        // on which columns run as vectors.
        const __m128i q =
            _mm_avg_epu8(_mm_avg_epu8(_mm_avg_epu8(Load(up2 + k), Load(dn2 + k)),
                                      AvgDown8(Load(src + k + 2), Load(src + k - 2), one)),
                         AvgDown8(u, d, one));
        const __m128i w =
            _mm_avg_epu8(_mm_avg_epu8(_mm_avg_epu8(Load(up1 + k - 1), Load(up1 + k + 1)),
                                      AvgDown8(Load(dn1 + k - 1), Load(dn1 + k + 1), one)),
                         AvgDown8(cl, cr, one));
        const __m128i v = AvgDown8(q, w, one);

        // The edge measure stays in bytes: saturating sums give min(255, sum),
        // and min(255, 3 min(255, sum)) = min(255, 3 sum).
        const __m128i e = _mm_adds_epu8(
            _mm_adds_epu8(AbsDiff8(cl, Load(dn3 + k - 1)), AbsDiff8(c, Load(dn3 + k))),
            _mm_adds_epu8(AbsDiff8(c, Load(src + k + 3)), AbsDiff8(u, Load(up1 + k + 3))));
        // The factor 3 is made by saturating adds because SSE2 has no byte multiply.
        const __m128i g8 = _mm_adds_epu8(_mm_adds_epu8(e, e), e);
        // Smoothed where g < limit (limit >= 1 here).
        const __m128i smooth = _mm_cmpeq_epi8(_mm_min_epu8(g8, limMinus1), g8);
        // The products need 16 bits, so the sixteen pixels are mixed as two halves of eight and
        // packed again.
        __m128i out[2];
        for (int half = 0; half < 2; ++half) {
            auto widen = [&](__m128i x) {
                return half ? _mm_unpackhi_epi8(x, zero) : _mm_unpacklo_epi8(x, zero);
            };
            out[half] = MixLanes(widen(c), widen(v), widen(g8));
        }
        const __m128i mixed = _mm_packus_epi16(out[0], out[1]);
        // Lanes at or over the limit take c itself and not the mixed value, like the early return
        // in Mix.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_or_si128(_mm_and_si128(smooth, mixed), _mm_andnot_si128(smooth, c)));
    }
    // Fewer than 16 columns remain; the scalar form finishes them with the same results.
    if (k < x1) SpatialRowC(src, stride, dst, k, x1, limit);
}

// x times a weight of the table (1, 3, 7 or 15) by shifts and adds.
template <int weight>
inline __m128i Times(__m128i x) {
    if constexpr (weight == 1)
        return x;
    else if constexpr (weight == 3)
        return _mm_add_epi16(_mm_add_epi16(x, x), x);
    else if constexpr (weight == 7 || weight == 15)
        return _mm_sub_epi16(_mm_slli_epi16(x, weight == 7 ? 3 : 4), x);
    else
        return _mm_mullo_epi16(x, _mm_set1_epi16(weight));
}

// One weighting on eight 16-bit lanes.
template <int wc, int wr, int round, int shift>
inline __m128i Weigh(__m128i c, __m128i r) {
    // The sum is at most 16 x 255 + 8 = 4088, so the lanes stay non-negative as signed values and
    // the signed compares in BlendLanes hold.
    const __m128i sum = _mm_add_epi16(Times<wc>(c), Times<wr>(r));
    if constexpr (round == 0) return _mm_srli_epi16(sum, shift);
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(round)), shift);
}

// Passes the fields as template arguments, which makes the shift counts and multipliers
// compile-time constants; w must therefore be a constexpr object.
#define KVM_WEIGH(w, c, r) Weigh<(w).wc, (w).wr, (w).round, (w).shift>(c, r)

// Each mask lane must be all ones or all zeros, as the compare instructions produce.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Eight pixels (16-bit lanes) through kernel K.
template <int K>
inline __m128i BlendLanes(__m128i c, __m128i r, __m128i s) {
    // Follows BlendPixel without branches: every candidate is computed and later selections
    // override earlier ones, so their order carries the priority. With kernel A, c = 20 and r =
    // 30, the dark rule gives 25 where the plain weighting gives 29, and a strength of 2 then
    // limits it to 22.
    constexpr BlendKernel k = kBlendKernels[K];
    const __m128i d = _mm_or_si128(_mm_subs_epu16(c, r), _mm_subs_epu16(r, c));
    __m128i v = KVM_WEIGH(k.small, c, r);
    if constexpr (k.dark)
        v = Select(_mm_cmplt_epi16(c, _mm_set1_epi16(24)), KVM_WEIGH(k.darkSmall, c, r), v);
    // Selected after the dark rule, because a difference above the threshold uses the large
    // weighting even when c is dark.
    v = Select(_mm_cmpgt_epi16(d, _mm_set1_epi16(k.threshold)), KVM_WEIGH(k.large, c, r), v);
    // The weighted values lie between c and r, so 0..255 holds already.
    v = _mm_max_epi16(_mm_min_epi16(v, _mm_add_epi16(c, s)), _mm_sub_epi16(c, s));
    // Comes last so that a difference above 32 restores c whatever was computed before.
    return Select(_mm_cmpgt_epi16(d, _mm_set1_epi16(32)), c, v);
}

template <int K>
void BlendRowsSse2(uint8_t* cur, ptrdiff_t curStride, const uint8_t* ref, ptrdiff_t refStride,
                   int n, int rows, int s) {
    const __m128i zero = _mm_setzero_si128();
    // Two pixels differ by at most 255, so a larger s limits nothing; capping it keeps the 16-bit
    // cast and c + s from overflowing.
    const __m128i sv = _mm_set1_epi16(static_cast<int16_t>(std::min(s, 255)));
    for (int j = 0; j < rows; ++j, cur += curStride, ref += refStride) {
        int x = 0;
        for (; x + 16 <= n; x += 16) {
            const __m128i c = Load(cur + x), r = Load(ref + x);
            const __m128i lo =
                BlendLanes<K>(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(r, zero), sv);
            const __m128i hi =
                BlendLanes<K>(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(r, zero), sv);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + x), _mm_packus_epi16(lo, hi));
        }
        // Handles the 8-wide chroma blocks, with 8-byte loads and stores so that nothing past n is
        // touched. A width of 29 runs as 16 + 8 + 5 scalar pixels.
        if (x + 8 <= n) {
            const __m128i c =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur + x)), zero);
            const __m128i r =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref + x)), zero);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cur + x),
                             _mm_packus_epi16(BlendLanes<K>(c, r, sv), zero));
            x += 8;
        }
        if (x < n) BlendRowC(cur + x, ref + x, n - x, K, s);
    }
}

void BlendBlockSse2(uint8_t* cur, ptrdiff_t curStride, const uint8_t* ref, ptrdiff_t refStride,
                    int n, int rows, int kernel, int s) {
    // Maps the run-time id to an instantiation once per block, which keeps the choice of weights
    // out of the pixel loops.
    switch (kernel) {
        case kBlendA:
            return BlendRowsSse2<kBlendA>(cur, curStride, ref, refStride, n, rows, s);
        case kBlendB:
            return BlendRowsSse2<kBlendB>(cur, curStride, ref, refStride, n, rows, s);
        case kBlendD:
            return BlendRowsSse2<kBlendD>(cur, curStride, ref, refStride, n, rows, s);
        case kBlendC1:
            return BlendRowsSse2<kBlendC1>(cur, curStride, ref, refStride, n, rows, s);
        case kBlendC2:
            return BlendRowsSse2<kBlendC2>(cur, curStride, ref, refStride, n, rows, s);
        case kBlendC3:
            return BlendRowsSse2<kBlendC3>(cur, curStride, ref, refStride, n, rows, s);
        case kBlendC4:
            return BlendRowsSse2<kBlendC4>(cur, curStride, ref, refStride, n, rows, s);
    }
}

#undef KVM_WEIGH

const FastDenoiseKernels kKernelsC = {BlendBlockC, SpatialRowC};
const FastDenoiseKernels kKernelsSse2 = {BlendBlockSse2, SpatialRowSse2};

}  // namespace

// The id is not checked and must be one of the BlendKernelId values.
const BlendKernel& GetBlendKernel(int id) { return kBlendKernels[id]; }

BlendChoice ChooseBlend(int mvx, int mvy, int m, int z) {
    // Vectors of length 16 or more are not blended: (11, 11) gives 242 and passes, (12, 11) gives
    // 265 and does not. The rules below are tried in order and each relies on the earlier ones
    // having failed.
    if (mvx * mvx + mvy * mvy >= 256) return {false, 0, 0, false};
    const int h = std::abs(mvx) + std::abs(mvy);
    if (m < 768 && h == 0) return {true, kBlendA, kBlendC1, true};
    if (m < 768 && h == 1) return {true, kBlendB, kBlendC2, true};
    if (m < 384) return {true, kBlendB, kBlendC3, true};
    // Here m is 384..767 and h is at least 2. With m = 500, z = 600 picks the co-located
    // reference, while z = 900 keeps the motion reference with kernels D and C4.
    if (m < 768)
        return z < 768 ? BlendChoice{true, kBlendB, kBlendC3, false}
                       : BlendChoice{true, kBlendD, kBlendC4, true};
    if (m < 1536 && h <= 1) return {true, kBlendB, kBlendC2, true};
    // m is at least 768 by now, so z < 768 means the co-located block matches better than the one
    // the vector found.
    if (z < 768) return {true, kBlendB, kBlendC3, false};
    if (m < 3072) return {true, kBlendD, kBlendC4, true};
    return {false, 0, 0, false};
}

uint8_t SpatialPixelPaired(const uint8_t* s, ptrdiff_t stride, int k, int width, int limit) {
    // Only columns past the right edge are clamped; the caller must keep k >= 2 and supply the two
    // rows above and three below.
    const int last = width - 1;
    auto at = [&](int row, int col) { return int(s[row * stride + std::min(col, last)]); };
    // Each average that rounds up adds a quarter on average and each one that
    // rounds down takes a quarter away; mixed as below they cancel, and a
    // flat area keeps its level.
    const int q = Avg(Avg(Avg(at(-2, k), at(2, k)), AvgDown(at(0, k + 2), at(0, k - 2))),
                      AvgDown(at(-1, k), at(1, k)));
    const int u = Avg(Avg(Avg(at(-1, k - 1), at(-1, k + 1)), AvgDown(at(1, k - 1), at(1, k + 1))),
                      AvgDown(at(0, k - 1), at(0, k + 1)));
    // In effect the four nearest neighbours weigh 1/8 each and the diagonals and the pixels two
    // away 1/16 each; the centre enters only through Mix.
    const int v = AvgDown(q, u);
    // Four differences of 2 give g = 24, which strength 2 (limit 24) leaves unsmoothed and
    // strength 3 (limit 36) smooths.
    const int g =
        std::min(255, 3 * (Absd(at(0, k - 1), at(3, k - 1)) + Absd(at(0, k), at(3, k)) +
                           Absd(at(0, k), at(0, k + 3)) + Absd(at(-1, k), at(-1, k + 3))));
    return Mix(at(0, k), v, g, limit);
}

uint8_t SpatialPixelTail(const uint8_t* s, ptrdiff_t stride, int k, int width, int limit) {
    const int last = width - 1;
    auto at = [&](int row, int col) { return int(s[row * stride + std::min(col, last)]); };
    // Uses the same weights as the paired form, but rounds once over a total weight of 16.
    const int v =
        (2 * (at(-1, k) + at(1, k) + at(0, k - 1) + at(0, k + 1)) + at(-1, k - 1) + at(-1, k + 1) +
         at(1, k - 1) + at(1, k + 1) + at(-2, k) + at(2, k) + at(0, k - 2) + at(0, k + 2) + 8) >>
        4;
    // The pairs are summed before the difference is taken, so opposite changes cancel: +4 beside
    // -4 counts 0 here and 8 in the paired form.
    const int g = std::min(255, 3 * (Absd(at(0, k - 1) + at(0, k), at(3, k - 1) + at(3, k)) +
                                     Absd(at(0, k) + at(-1, k), at(0, k + 3) + at(-1, k + 3))));
    return Mix(at(0, k), v, g, limit);
}

const FastDenoiseKernels& FastDenoiseKernelsC() { return kKernelsC; }
const FastDenoiseKernels& FastDenoiseKernelsSse2() { return kKernelsSse2; }
const FastDenoiseKernels& GetFastDenoiseKernels() { return kKernelsSse2; }

void SpatialPass(const FastDenoiseKernels& k, const uint8_t* src, uint8_t* dst, int height,
                 int width, ptrdiff_t srcStride, ptrdiff_t dstStride, int strength) {
    SpatialPassRows(k, src, dst, height, width, srcStride, dstStride, strength, 0, height);
}

void SpatialPassRows(const FastDenoiseKernels& k, const uint8_t* src, uint8_t* dst, int height,
                     int width, ptrdiff_t srcStride, ptrdiff_t dstStride, int strength, int first,
                     int last) {
    if (height <= 0 || width <= 0) return;
    // Clamping lets callers pass bands that overrun the picture; a band left empty writes nothing.
    first = std::max(first, 0);
    last = std::min(last, height);
    for (int j = first; j < last; ++j)
        SpatialPassRow(k, src + j * srcStride, srcStride, dst + j * dstStride, j, height, width,
                       strength);
}

void SpatialPassRow(const FastDenoiseKernels& k, const uint8_t* s, ptrdiff_t srcStride, uint8_t* d,
                    int j, int height, int width, int strength) {
    // Smoothing reads rows j - 2 to j + 3, so rows without those neighbours are copied; at height
    // 6 only row 2 is smoothed. Below width 5 the copied border columns leave nothing between
    // them.
    if (height < 6 || j < 2 || j > height - 4 || width < 5) {
        std::memcpy(d, s, static_cast<size_t>(width));
        return;
    }
    // The cap of 255 is reached from strength 22; as g also stops at 255, the strongest edges are
    // kept at any strength.
    const int limit = std::min(12 * strength, 255);
    const int m16 = width & ~15;
    // The vector form reads up to three columns right of its last output, so
    // it stops three short of the width; the scalar forms repeat the last
    // column past the picture.
    const int vecEnd = std::max(2, std::min(m16, width - 3));
    d[0] = s[0];
    d[1] = s[1];
    if (vecEnd > 2) k.spatialRow(s, srcStride, d, 2, vecEnd, limit);
    // Width 32 gives vecEnd = 29, leaving column 29 to the paired scalar form. Width 40 gives
    // vecEnd = 32, and columns 32 to 37 take the tail form.
    for (int x = vecEnd; x < width - 2; ++x)
        d[x] = x < m16 ? SpatialPixelPaired(s, srcStride, x, width, limit)
                       : SpatialPixelTail(s, srcStride, x, width, limit);
    d[width - 2] = s[width - 2];
    d[width - 1] = s[width - 1];
}

}  // namespace fastdn
