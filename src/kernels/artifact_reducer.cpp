#include "kernels/artifact_reducer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kernels/avx2.h"
#include "kernels/picture_copy.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxSize = 16384;
// Limits far beyond what changes any result (thresholds saturate at a
// deringing limit of 16 and a blend strength of 32), so no intermediate
// value can overflow.
constexpr int kMaxDeblock = 4095;
constexpr int kMaxTemporalStrength = 255;

// At most four members dering: each row waits on the row above, and on 8
// processors more members mostly add wake-ups and stalls (whole 1080p runs
// were fastest with four); three when the others finish rows behind them.
constexpr int kMaxDeringThreads = 4;
constexpr int kSplitDeringThreads = 3;

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline int Avg(int a, int b) { return (a + b + 1) >> 1; }
inline int Limit(int v, int c, int s) { return Clamp255(std::clamp(v, c - s, c + s)); }

// ---- block-edge filter ------------------------------------------------------

// One line a0..a7 across an edge between a3 and a4; a(k) = p[k * step].
struct EdgeLine {
    int e0, m, half;
    bool qualifies;
};

inline EdgeLine MeasureLine(const uint8_t* p, int step, int qp) {
    const int a0 = p[0], a1 = p[step], a2 = p[2 * step], a3 = p[3 * step];
    const int a4 = p[4 * step], a5 = p[5 * step], a6 = p[6 * step], a7 = p[7 * step];
    EdgeLine l;
    l.e0 = (2 * a2 - 5 * a3 + 5 * a4 - 2 * a5 + 4) >> 3;
    const int e1 = (2 * a0 - 5 * a1 + 5 * a2 - 2 * a3 + 4) >> 3;
    const int e2 = (2 * a4 - 5 * a5 + 5 * a6 - 2 * a7 + 4) >> 3;
    l.m = std::min(std::abs(e1), std::abs(e2));
    l.half = (a3 - a4) / 2;
    l.qualifies = l.half != 0 && std::abs(l.e0) < qp && l.m < std::abs(l.e0);
    return l;
}

inline void CorrectLine(uint8_t* p, int step, const EdgeLine& l) {
    const int sign = l.e0 > 0 ? 1 : (l.e0 < 0 ? -1 : 0);
    int d = 5 * (sign * l.m - l.e0) / 8;
    d = l.half > 0 ? std::clamp(d, 0, l.half) : std::clamp(d, l.half, 0);
    p[3 * step] = static_cast<uint8_t>(p[3 * step] - d);
    p[4 * step] = static_cast<uint8_t>(p[4 * step] + d);
}

// Four lines: line k starts at first + k * across and runs with `along`.
// The third line decides for the group.
inline void FilterEdgeGroup(uint8_t* first, ptrdiff_t across, int along, int qp) {
    if (qp < 1) return;
    EdgeLine lines[4];
    for (int k = 0; k < 4; ++k) lines[k] = MeasureLine(first + k * across, along, qp);
    if (!lines[2].qualifies) return;
    for (int k = 0; k < 4; ++k)
        if (lines[k].qualifies) CorrectLine(first + k * across, along, lines[k]);
}

void VerticalEdge4C(uint8_t* p, int stride, int qp) { FilterEdgeGroup(p - 4, stride, 1, qp); }

void HorizontalEdge4C(uint8_t* p, int stride, int qp) {
    FilterEdgeGroup(p - 4 * static_cast<ptrdiff_t>(stride), 1, stride, qp);
}

void HorizontalEdgeRowC(uint8_t* p, int stride, int width, int qp) {
    for (int x = 0; x + 4 <= width; x += 4) HorizontalEdge4C(p + x, stride, qp);
}

void VerticalEdgeRowsC(uint8_t* p, int stride, int width, int qp) {
    for (int x = 8; x + 4 <= width; x += 8) VerticalEdge4C(p + x, stride, qp);
}

void BlockRange8x8C(const uint8_t* p, int stride, int* range, int* mid) {
    int lo = 255, hi = 0;
    for (int y = 0; y < 8; ++y, p += stride)
        for (int x = 0; x < 8; ++x) {
            lo = std::min(lo, int(p[x]));
            hi = std::max(hi, int(p[x]));
        }
    *range = hi - lo;
    *mid = (hi + lo + 1) >> 1;
}

template <void (*Range8x8)(const uint8_t*, int, int*, int*)>
void BlockRanges16x16Of(const uint8_t* p, int stride, int range[4], int mid[4]) {
    const ptrdiff_t s = stride;
    Range8x8(p, stride, &range[0], &mid[0]);
    Range8x8(p + 8, stride, &range[1], &mid[1]);
    Range8x8(p + 8 * s, stride, &range[2], &mid[2]);
    Range8x8(p + 8 * s + 8, stride, &range[3], &mid[3]);
}

// ---- deringing ---------------------------------------------------------------

void Dering8x8C(uint8_t* p, int stride, int thr, int qp, int planeWidth, int planeHeight, int x,
                int y) {
    // The block and its one-sample border, the plane's outermost samples
    // repeated at its edges; earlier blocks are already filtered.
    uint8_t n[10][10];
    for (int j = 0; j < 10; ++j) {
        const int sy = std::clamp(y + j - 1, 0, planeHeight - 1) - y;
        for (int i = 0; i < 10; ++i) {
            const int sx = std::clamp(x + i - 1, 0, planeWidth - 1) - x;
            n[j][i] = p[static_cast<ptrdiff_t>(sy) * stride + sx];
        }
    }
    for (int j = 1; j <= 8; ++j)
        for (int i = 1; i <= 8; ++i) {
            int above = 0, sum = 0;
            static const int w[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    const int v = n[j + dj][i + di];
                    above += v > thr;
                    sum += w[dj + 1][di + 1] * v;
                }
            if (above != 0 && above != 9) continue;
            const int in = n[j][i];
            p[static_cast<ptrdiff_t>(j - 1) * stride + (i - 1)] =
                static_cast<uint8_t>(Limit((sum + 8) >> 4, in, qp));
        }
}

// ---- temporal blends ---------------------------------------------------------

inline int StrongLuma(int c, int r, int s) {
    const int d = std::abs(c - r);
    int v = c;
    if (d <= 8)
        v = c < 24 ? (c + r) >> 1 : (c + 3 * r + 2) >> 2;
    else if (d <= 32)
        v = (c + r) >> 1;
    return Limit(v, c, s);
}

inline int StrongChroma(int c, int r, int s) {
    const int d = std::abs(c - r);
    int v = c;
    if (d <= 8)
        v = (c + 3 * r + 2) >> 2;
    else if (d <= 32)
        v = (c + r + 1) >> 1;
    return Limit(v, c, s);
}

inline int Weak(int c, int r, int s) {
    const int d = std::abs(c - r);
    int v = c;
    if (d <= 8)
        v = (3 * c + r + 2) >> 2;
    else if (d <= 32)
        v = (7 * c + r + 4) >> 3;
    return Limit(v, c, s);
}

inline int NoMotionLuma(int c, int r, int s) {
    const int d = std::min(std::abs(c - r), 127);
    int v = c;
    if (d <= s + 4)
        v = Avg(c, r);
    else if (d <= s + 10)
        v = Avg(Avg(c, r), c);
    else if (d <= 32)
        v = Avg(Avg(Avg(c, r), c), c);
    return Limit(v, c, s);
}

inline int NoMotionChroma(int c, int r, int s) {
    const int d = std::abs(c - r);
    int v = c;
    if (d <= 8)
        v = Avg(c, Avg(c, r));
    else if (d <= 32)
        v = Avg(Avg(c, Avg(c, r)), c);
    return Limit(v, c, s);
}

template <int (*F)(int, int, int), int N>
void BlendBlockC(uint8_t* cur, const uint8_t* ref, int stride, int s) {
    for (int y = 0; y < N; ++y, cur += stride, ref += stride)
        for (int x = 0; x < N; ++x) cur[x] = static_cast<uint8_t>(F(cur[x], ref[x], s));
}

template <int (*F)(int, int, int)>
void BlendRowC(uint8_t* cur, const uint8_t* prev, int s, int width) {
    for (int x = 0; x < width; ++x) cur[x] = static_cast<uint8_t>(F(cur[x], prev[x], s));
}

const ReducerKernels kC = {
    VerticalEdge4C,
    HorizontalEdge4C,
    Dering8x8C,
    BlendBlockC<StrongLuma, 16>,
    BlendBlockC<StrongChroma, 8>,
    BlendBlockC<Weak, 16>,
    BlendBlockC<Weak, 8>,
    BlendRowC<NoMotionLuma>,
    BlendRowC<NoMotionChroma>,
    HorizontalEdgeRowC,
    VerticalEdgeRowsC,
    BlockRange8x8C,
    BlockRanges16x16Of<BlockRange8x8C>,
};

// ---- SSE2 forms ----------------------------------------------------------------

inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

void Dering8x8Sse2(uint8_t* p, int stride, int thr, int qp, int planeWidth, int planeHeight, int x,
                   int y) {
    // The 10x10 neighbourhood, one register per row (bytes 0..9 used). Inside
    // the plane a row is two 8-byte loads that read nothing past its 10
    // bytes; at the plane's edges the outermost samples are repeated.
    __m128i rows[10];
    const bool inside = x >= 1 && y >= 1 && x + 9 <= planeWidth && y + 9 <= planeHeight;
    if (inside) {
        for (int j = 0; j < 10; ++j) {
            const uint8_t* q = p + static_cast<ptrdiff_t>(j - 1) * stride - 1;
            const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
            const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 2));
            rows[j] = _mm_unpacklo_epi64(head, _mm_srli_epi64(tail, 48));
        }
    } else {
        alignas(16) uint8_t n[10][16] = {};
        for (int j = 0; j < 10; ++j) {
            const int sy = std::clamp(y + j - 1, 0, planeHeight - 1) - y;
            for (int i = 0; i < 10; ++i) {
                const int sx = std::clamp(x + i - 1, 0, planeWidth - 1) - x;
                n[j][i] = p[static_cast<ptrdiff_t>(sy) * stride + sx];
            }
            rows[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(n[j]));
        }
    }
    qp = std::clamp(qp, 0, 255);
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi8(char(0x80));
    const __m128i t = _mm_set1_epi8(static_cast<char>(thr ^ 0x80));
    const __m128i vqp = _mm_set1_epi16(static_cast<int16_t>(qp));
    __m128i andRow[10], orRow[10], sumRow[10], mid[10];
    for (int j = 0; j < 10; ++j) {
        const __m128i v = rows[j];
        const __m128i m = _mm_cmpgt_epi8(_mm_xor_si128(v, bias), t);  // v > thr, unsigned
        const __m128i m1 = _mm_srli_si128(m, 1), m2 = _mm_srli_si128(m, 2);
        andRow[j] = _mm_and_si128(_mm_and_si128(m, m1), m2);
        orRow[j] = _mm_or_si128(_mm_or_si128(m, m1), m2);
        const __m128i a = _mm_unpacklo_epi8(v, zero);
        const __m128i b = _mm_unpacklo_epi8(_mm_srli_si128(v, 1), zero);
        const __m128i c = _mm_unpacklo_epi8(_mm_srli_si128(v, 2), zero);
        sumRow[j] = _mm_add_epi16(_mm_add_epi16(a, c), _mm_add_epi16(b, b));
        mid[j] = b;
    }
    const __m128i eight = _mm_set1_epi16(8);
    for (int j = 0; j < 8; ++j) {
        const __m128i all = _mm_and_si128(_mm_and_si128(andRow[j], andRow[j + 1]), andRow[j + 2]);
        const __m128i any = _mm_or_si128(_mm_or_si128(orRow[j], orRow[j + 1]), orRow[j + 2]);
        // One-sided neighbourhood: all above, or none above.
        const __m128i sel8 = _mm_or_si128(all, _mm_cmpeq_epi8(any, zero));
        const __m128i sel = _mm_unpacklo_epi8(sel8, sel8);
        __m128i v = _mm_add_epi16(_mm_add_epi16(sumRow[j], sumRow[j + 2]),
                                  _mm_add_epi16(sumRow[j + 1], sumRow[j + 1]));
        v = _mm_srai_epi16(_mm_add_epi16(v, eight), 4);
        const __m128i c = mid[j + 1];
        v = _mm_min_epi16(_mm_max_epi16(v, _mm_sub_epi16(c, vqp)), _mm_add_epi16(c, vqp));
        v = Select(sel, v, c);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + static_cast<ptrdiff_t>(j) * stride),
                         _mm_packus_epi16(v, v));
    }
}

inline __m128i AtMost(__m128i d, __m128i t) {  // d <= t, unsigned bytes
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, t), _mm_setzero_si128());
}

// (a k1 + b k2 + round) >> shift of sixteen byte pairs, in 16-bit halves;
// the results are bytes again (the weights keep them within 0..255).
template <int kA, int kB, int kShift>
inline __m128i Weighted(__m128i a, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi16(1 << (kShift - 1));
    auto times = [](__m128i x, int k) {  // k is 1, 3 or 7
        if (k == 1) return x;
        if (k == 3) return _mm_add_epi16(_mm_add_epi16(x, x), x);
        return _mm_sub_epi16(_mm_slli_epi16(x, 3), x);
    };
    static_assert((kA == 1 || kA == 3 || kA == 7) && (kB == 1 || kB == 3 || kB == 7));
    auto half = [&](__m128i x, __m128i y) {
        const __m128i v = _mm_add_epi16(times(x, kA), times(y, kB));
        return _mm_srli_epi16(_mm_add_epi16(v, round), kShift);
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                            half(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
}

// Sixteen samples of the banded blends. The bands and the final limit to
// c -+ s are byte operations: saturation gives the 0..255 clamp.
template <int Kind>  // 0 strong luma, 1 strong chroma, 2 weak
inline __m128i BandedBlend16(__m128i c, __m128i r, __m128i s) {
    const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
    const __m128i near = AtMost(d, _mm_set1_epi8(8));
    const __m128i mid = AtMost(d, _mm_set1_epi8(32));
    __m128i vNear, vMid;
    if (Kind == 2) {
        vNear = Weighted<3, 1, 2>(c, r);
        vMid = Weighted<7, 1, 3>(c, r);
    } else {
        vNear = Weighted<1, 3, 2>(c, r);
        const __m128i up = _mm_avg_epu8(c, r);  // (c + r + 1) >> 1
        if (Kind == 0) {
            // (c + r) >> 1, and below 24 it is the near band's value too.
            vMid = _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(c, r), _mm_set1_epi8(1)));
            vNear = Select(AtMost(c, _mm_set1_epi8(23)), vMid, vNear);
        } else {
            vMid = up;
        }
    }
    const __m128i v = Select(near, vNear, Select(mid, vMid, c));
    return _mm_min_epu8(_mm_max_epu8(v, _mm_subs_epu8(c, s)), _mm_adds_epu8(c, s));
}

template <int Kind, int N>
void BlendBlockSse2(uint8_t* cur, const uint8_t* ref, int stride, int s) {
    const __m128i vs = _mm_set1_epi8(static_cast<char>(std::clamp(s, 0, 255)));
    const ptrdiff_t st = stride;
    if (N == 16) {
        for (int y = 0; y < 16; ++y, cur += st, ref += st) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur));
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cur), BandedBlend16<Kind>(c, r, vs));
        }
        return;
    }
    // Two rows of eight per register.
    for (int y = 0; y < N; y += 2, cur += 2 * st, ref += 2 * st) {
        const __m128i c =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur + st)));
        const __m128i r =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref + st)));
        const __m128i v = BandedBlend16<Kind>(c, r, vs);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur + st), _mm_unpackhi_epi64(v, v));
    }
}

// The no-motion blends need only averages, so they run on 16 bytes at once.

template <bool Luma>
void BlendNoMotionRowSse2(uint8_t* cur, const uint8_t* prev, int s, int width) {
    s = std::clamp(s, 0, 255);
    const __m128i vs = _mm_set1_epi8(static_cast<char>(s));
    const __m128i t4 = _mm_set1_epi8(static_cast<char>(std::min(s + 4, 255)));
    const __m128i t10 = _mm_set1_epi8(static_cast<char>(std::min(s + 10, 255)));
    const __m128i t8 = _mm_set1_epi8(8), t32 = _mm_set1_epi8(32);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + x));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + x));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
        const __m128i a1 = _mm_avg_epu8(c, r);
        const __m128i a2 = _mm_avg_epu8(a1, c);
        __m128i v;
        if (Luma) {
            const __m128i a3 = _mm_avg_epu8(a2, c);
            // d is capped at 127 before the bands; every band ends by 32 anyway.
            v = Select(AtMost(d, t32), a3, c);
            v = Select(AtMost(d, t10), a2, v);
            v = Select(AtMost(d, t4), a1, v);
        } else {
            const __m128i n = _mm_avg_epu8(c, a1);
            v = Select(AtMost(d, t32), _mm_avg_epu8(n, c), c);
            v = Select(AtMost(d, t8), n, v);
        }
        v = _mm_min_epu8(_mm_max_epu8(v, _mm_subs_epu8(c, vs)), _mm_adds_epu8(c, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + x), v);
    }
    if (x < width) BlendRowC<Luma ? NoMotionLuma : NoMotionChroma>(cur + x, prev + x, s, width - x);
}

// Eight lines in 16-bit lanes, lane l of a[k] holding sample k of line l;
// lanes 0-3 and 4-7 are two groups of four, each decided by its third line.
// Writes the corrected a[3] and a[4]; false when no line changes.
inline bool FilterEdgeLanes(__m128i a[8], __m128i qp) {
    const __m128i zero = _mm_setzero_si128(), four = _mm_set1_epi16(4);
    auto measure = [&](__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
        // (2 p0 - 5 p1 + 5 p2 - 2 p3 + 4) >> 3
        const __m128i d03 = _mm_sub_epi16(p0, p3), d21 = _mm_sub_epi16(p2, p1);
        const __m128i v =
            _mm_add_epi16(_mm_add_epi16(d03, d03), _mm_add_epi16(_mm_slli_epi16(d21, 2), d21));
        return _mm_srai_epi16(_mm_add_epi16(v, four), 3);
    };
    auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    const __m128i e0 = measure(a[2], a[3], a[4], a[5]);
    const __m128i e1 = measure(a[0], a[1], a[2], a[3]);
    const __m128i e2 = measure(a[4], a[5], a[6], a[7]);
    const __m128i m = _mm_min_epi16(abs16(e1), abs16(e2));
    const __m128i ae0 = abs16(e0);
    const __m128i diff = _mm_sub_epi16(a[3], a[4]);
    // (a3 - a4) / 2 toward zero.
    const __m128i half = _mm_srai_epi16(_mm_add_epi16(diff, _mm_srli_epi16(diff, 15)), 1);
    __m128i q = _mm_andnot_si128(_mm_cmpeq_epi16(half, zero),
                                 _mm_and_si128(_mm_cmplt_epi16(ae0, qp), _mm_cmplt_epi16(m, ae0)));
    const __m128i third = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, 0xAA), 0xAA);
    q = _mm_and_si128(q, third);
    if (_mm_movemask_epi8(q) == 0) return false;
    // d = 5 (sign(e0) m - e0) / 8 toward zero; e0 != 0 wherever q is set.
    const __m128i neg = _mm_srai_epi16(e0, 15);
    const __m128i t = _mm_sub_epi16(_mm_sub_epi16(_mm_xor_si128(m, neg), neg), e0);
    const __m128i t5 = _mm_add_epi16(_mm_slli_epi16(t, 2), t);
    __m128i d = _mm_srai_epi16(_mm_add_epi16(t5, _mm_srli_epi16(_mm_srai_epi16(t5, 15), 13)), 3);
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_min_epi16(half, zero)), _mm_max_epi16(half, zero));
    d = _mm_and_si128(d, q);
    a[3] = _mm_sub_epi16(a[3], d);
    a[4] = _mm_add_epi16(a[4], d);
    return true;
}

inline __m128i Widen8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

void HorizontalEdgeRowSse2(uint8_t* p, int stride, int width, int qp) {
    if (qp < 1) return;
    const __m128i vqp = _mm_set1_epi16(static_cast<int16_t>(std::min(qp, 32767)));
    const ptrdiff_t s = stride;
    uint8_t* top = p - 4 * s;
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i lo[8], hi[8];
        for (int k = 0; k < 8; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + k * s + x));
            lo[k] = _mm_unpacklo_epi8(v, zero);
            hi[k] = _mm_unpackhi_epi8(v, zero);
        }
        const bool a = FilterEdgeLanes(lo, vqp), b = FilterEdgeLanes(hi, vqp);
        if (!a && !b) continue;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(top + 3 * s + x),
                         _mm_packus_epi16(lo[3], hi[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(top + 4 * s + x),
                         _mm_packus_epi16(lo[4], hi[4]));
    }
    for (; x + 8 <= width; x += 8) {
        __m128i v[8];
        for (int k = 0; k < 8; ++k) v[k] = Widen8(top + k * s + x);
        if (!FilterEdgeLanes(v, vqp)) continue;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(top + 3 * s + x), _mm_packus_epi16(v[3], v[3]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(top + 4 * s + x), _mm_packus_epi16(v[4], v[4]));
    }
    for (; x + 4 <= width; x += 4) HorizontalEdge4C(p + x, stride, qp);
}

// The vertical edges at x = first, first + 8 .. < width (first is 8, 16 ..).
void VerticalEdgeRowsFromSse2(uint8_t* p, int stride, int first, int width, int qp) {
    const __m128i vqp = _mm_set1_epi16(static_cast<int16_t>(std::min(qp, 32767)));
    const ptrdiff_t s = stride;
    int x = first;
    // Two edges at a time: the four rows' lines across edge x in lanes 0-3,
    // across edge x + 8 in lanes 4-7.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 12 <= width; x += 16) {
        // Each row's sixteen bytes from x - 4 hold both edges' lines: a byte
        // transpose puts sample k of the eight lines into v[k] at half the
        // cost of a 16-bit one.
        __m128i r[4], a[4], b[4];
        for (int i = 0; i < 4; ++i)
            r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * s + x - 4));
        a[0] = _mm_unpacklo_epi8(r[0], r[1]);
        a[1] = _mm_unpackhi_epi8(r[0], r[1]);
        a[2] = _mm_unpacklo_epi8(r[2], r[3]);
        a[3] = _mm_unpackhi_epi8(r[2], r[3]);
        // Columns 0-3, 4-7, 8-11, 12-15, four rows to a column.
        b[0] = _mm_unpacklo_epi16(a[0], a[2]);
        b[1] = _mm_unpackhi_epi16(a[0], a[2]);
        b[2] = _mm_unpacklo_epi16(a[1], a[3]);
        b[3] = _mm_unpackhi_epi16(a[1], a[3]);
        // Column k beside column k + 8: samples 0-1, 2-3, 4-5, 6-7.
        a[0] = _mm_unpacklo_epi32(b[0], b[2]);
        a[1] = _mm_unpackhi_epi32(b[0], b[2]);
        a[2] = _mm_unpacklo_epi32(b[1], b[3]);
        a[3] = _mm_unpackhi_epi32(b[1], b[3]);
        __m128i v[8];
        for (int i = 0; i < 4; ++i) {
            v[2 * i] = _mm_unpacklo_epi8(a[i], zero);
            v[2 * i + 1] = _mm_unpackhi_epi8(a[i], zero);
        }
        if (!FilterEdgeLanes(v, vqp)) continue;
        // Only samples 3 and 4 of each line change.
        // Byte pairs (a3, a4) of the lines, edge x first, then edge x + 8.
        alignas(16) uint8_t pairs[16];
        _mm_store_si128(
            reinterpret_cast<__m128i*>(pairs),
            _mm_packus_epi16(_mm_unpacklo_epi16(v[3], v[4]), _mm_unpackhi_epi16(v[3], v[4])));
        for (int r = 0; r < 4; ++r) {
            std::memcpy(p + r * s + x - 1, pairs + 2 * r, 2);
            std::memcpy(p + r * s + x + 7, pairs + 8 + 2 * r, 2);
        }
    }
    for (; x + 4 <= width; x += 8) VerticalEdge4C(p + x, stride, qp);
}

void VerticalEdgeRowsSse2(uint8_t* p, int stride, int width, int qp) {
    if (qp < 1) return;
    VerticalEdgeRowsFromSse2(p, stride, 8, width, qp);
}

void BlockRange8x8Sse2(const uint8_t* p, int stride, int* range, int* mid) {
    const ptrdiff_t s = stride;
    __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), hi = lo;
    for (int y = 1; y < 8; ++y) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + y * s));
        lo = _mm_min_epu8(lo, v);
        hi = _mm_max_epu8(hi, v);
    }
    // Fold the eight columns: low half holds the minima, then the maxima.
    __m128i m = _mm_unpacklo_epi64(lo, _mm_xor_si128(hi, _mm_set1_epi8(-1)));
    m = _mm_min_epu8(m, _mm_srli_epi64(m, 32));
    m = _mm_min_epu8(m, _mm_srli_epi64(m, 16));
    m = _mm_min_epu8(m, _mm_srli_epi64(m, 8));
    const int l = _mm_extract_epi16(m, 0) & 0xFF, h = 255 - (_mm_extract_epi16(m, 4) & 0xFF);
    *range = h - l;
    *mid = (h + l + 1) >> 1;
}

const ReducerKernels kSse2 = {
    VerticalEdge4C,
    HorizontalEdge4C,
    Dering8x8Sse2,
    BlendBlockSse2<0, 16>,
    BlendBlockSse2<1, 8>,
    BlendBlockSse2<2, 16>,
    BlendBlockSse2<2, 8>,
    BlendNoMotionRowSse2<true>,
    BlendNoMotionRowSse2<false>,
    HorizontalEdgeRowSse2,
    VerticalEdgeRowsSse2,
    BlockRange8x8Sse2,
    BlockRanges16x16Of<BlockRange8x8Sse2>,
};

// ---- AVX2 forms ----------------------------------------------------------------
//
// The table is only handed out when the processor runs AVX2. The 256-bit
// instructions work on two 128-bit halves, so each half does what the SSE2
// form does to sixteen bytes; rows too short for 32 bytes end in the SSE2
// forms.

KVMIREL_AVX2 inline __m256i Select256(__m256i mask, __m256i a, __m256i b) {
    return _mm256_blendv_epi8(b, a, mask);
}

KVMIREL_AVX2 inline __m256i AtMost256(__m256i d, __m256i t) {  // d <= t, unsigned bytes
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, t), d);
}

// (a kA + b kB + round) >> shift of 32 byte pairs: the pairs interleaved
// and weighted by one multiply-add (at most 8 * 255, so nothing saturates).
template <int kA, int kB, int kShift>
KVMIREL_AVX2 inline __m256i Weighted256(__m256i a, __m256i b) {
    const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(kA | (kB << 8)));
    const __m256i round = _mm256_set1_epi16(1 << (kShift - 1));
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), w);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), w);
    return _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, round), kShift),
                               _mm256_srli_epi16(_mm256_add_epi16(hi, round), kShift));
}

template <int Kind>  // as BandedBlend16
KVMIREL_AVX2 inline __m256i BandedBlend32(__m256i c, __m256i r, __m256i s) {
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(c, r), _mm256_subs_epu8(r, c));
    const __m256i near = AtMost256(d, _mm256_set1_epi8(8));
    const __m256i mid = AtMost256(d, _mm256_set1_epi8(32));
    __m256i vNear, vMid;
    if (Kind == 2) {
        vNear = Weighted256<3, 1, 2>(c, r);
        vMid = Weighted256<7, 1, 3>(c, r);
    } else {
        vNear = Weighted256<1, 3, 2>(c, r);
        const __m256i up = _mm256_avg_epu8(c, r);
        if (Kind == 0) {
            vMid =
                _mm256_sub_epi8(up, _mm256_and_si256(_mm256_xor_si256(c, r), _mm256_set1_epi8(1)));
            vNear = Select256(AtMost256(c, _mm256_set1_epi8(23)), vMid, vNear);
        } else {
            vMid = up;
        }
    }
    const __m256i v = Select256(near, vNear, Select256(mid, vMid, c));
    return _mm256_min_epu8(_mm256_max_epu8(v, _mm256_subs_epu8(c, s)), _mm256_adds_epu8(c, s));
}

KVMIREL_AVX2 inline __m256i LoadFour8(const uint8_t* p, ptrdiff_t st) {
    const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + st)));
    const __m128i b =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * st)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 3 * st)));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

template <int Kind, int N>
KVMIREL_AVX2 void BlendBlockAvx2(uint8_t* cur, const uint8_t* ref, int stride, int s) {
    const __m256i vs = _mm256_set1_epi8(static_cast<char>(std::clamp(s, 0, 255)));
    const ptrdiff_t st = stride;
    if (N == 16) {
        // Two rows per register.
        for (int y = 0; y < 16; y += 2, cur += 2 * st, ref += 2 * st) {
            const __m256i v =
                BandedBlend32<Kind>(LoadTwo16(cur, cur + st), LoadTwo16(ref, ref + st), vs);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cur), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + st), _mm256_extracti128_si256(v, 1));
        }
        return;
    }
    // Four rows of eight per register.
    for (int y = 0; y < N; y += 4, cur += 4 * st, ref += 4 * st) {
        const __m256i v = BandedBlend32<Kind>(LoadFour8(cur, st), LoadFour8(ref, st), vs);
        const __m128i a = _mm256_castsi256_si128(v), b = _mm256_extracti128_si256(v, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur + st), _mm_unpackhi_epi64(a, a));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur + 2 * st), b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cur + 3 * st), _mm_unpackhi_epi64(b, b));
    }
}

// (2 p0 - 5 p1 + 5 p2 - 2 p3 + 4) >> 3
KVMIREL_AVX2 inline __m256i EdgeMeasure256(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
    const __m256i d03 = _mm256_sub_epi16(p0, p3), d21 = _mm256_sub_epi16(p2, p1);
    const __m256i v = _mm256_add_epi16(_mm256_add_epi16(d03, d03),
                                       _mm256_add_epi16(_mm256_slli_epi16(d21, 2), d21));
    return _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(4)), 3);
}

// FilterEdgeLanes on sixteen lines: four groups of four lanes.
KVMIREL_AVX2 inline bool FilterEdgeLanes256(__m256i a[8], __m256i qp) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i e0 = EdgeMeasure256(a[2], a[3], a[4], a[5]);
    const __m256i e1 = EdgeMeasure256(a[0], a[1], a[2], a[3]);
    const __m256i e2 = EdgeMeasure256(a[4], a[5], a[6], a[7]);
    // The measures are far from -32768, so abs is max(v, -v).
    const __m256i m = _mm256_min_epi16(_mm256_abs_epi16(e1), _mm256_abs_epi16(e2));
    const __m256i ae0 = _mm256_abs_epi16(e0);
    const __m256i diff = _mm256_sub_epi16(a[3], a[4]);
    const __m256i half = _mm256_srai_epi16(_mm256_add_epi16(diff, _mm256_srli_epi16(diff, 15)), 1);
    __m256i q = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(half, zero),
        _mm256_and_si256(_mm256_cmpgt_epi16(qp, ae0), _mm256_cmpgt_epi16(ae0, m)));
    const __m256i third = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(q, 0xAA), 0xAA);
    q = _mm256_and_si256(q, third);
    if (_mm256_testz_si256(q, q)) return false;
    const __m256i neg = _mm256_srai_epi16(e0, 15);
    const __m256i t = _mm256_sub_epi16(_mm256_sub_epi16(_mm256_xor_si256(m, neg), neg), e0);
    const __m256i t5 = _mm256_add_epi16(_mm256_slli_epi16(t, 2), t);
    __m256i d = _mm256_srai_epi16(
        _mm256_add_epi16(t5, _mm256_srli_epi16(_mm256_srai_epi16(t5, 15), 13)), 3);
    d = _mm256_min_epi16(_mm256_max_epi16(d, _mm256_min_epi16(half, zero)),
                         _mm256_max_epi16(half, zero));
    d = _mm256_and_si256(d, q);
    a[3] = _mm256_sub_epi16(a[3], d);
    a[4] = _mm256_add_epi16(a[4], d);
    return true;
}

KVMIREL_AVX2 void HorizontalEdgeRowAvx2(uint8_t* p, int stride, int width, int qp) {
    if (qp < 1) return;
    const __m256i vqp = _mm256_set1_epi16(static_cast<int16_t>(std::min(qp, 32767)));
    const ptrdiff_t s = stride;
    uint8_t* top = p - 4 * s;
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        // Bytes 0-7 and 16-23 in lo, 8-15 and 24-31 in hi: groups of four
        // stay whole, and the pack puts them back in order.
        __m256i lo[8], hi[8];
        for (int k = 0; k < 8; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k * s + x));
            lo[k] = _mm256_unpacklo_epi8(v, zero);
            hi[k] = _mm256_unpackhi_epi8(v, zero);
        }
        const bool a = FilterEdgeLanes256(lo, vqp), b = FilterEdgeLanes256(hi, vqp);
        if (!a && !b) continue;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(top + 3 * s + x),
                            _mm256_packus_epi16(lo[3], hi[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(top + 4 * s + x),
                            _mm256_packus_epi16(lo[4], hi[4]));
    }
    if (x + 4 <= width) HorizontalEdgeRowSse2(p + x, stride, width - x, qp);
}

KVMIREL_AVX2 void VerticalEdgeRowsAvx2(uint8_t* p, int stride, int width, int qp) {
    if (qp < 1) return;
    const __m256i vqp = _mm256_set1_epi16(static_cast<int16_t>(std::min(qp, 32767)));
    const ptrdiff_t s = stride;
    const __m256i zero = _mm256_setzero_si256();
    // Row i's corrected samples: (a3, a4) of its line across the half's
    // first edge at bytes 3-4, across its second at 11-12.
    const __m256i keep = _mm256_setr_epi8(0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0,  //
                                          0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0);
    int x = 8;
    // Four edges at a time, x and x + 8 in the low half, x + 16 and x + 24
    // in the high half, each half transposed as the SSE2 form does; the
    // reads end where the SSE2 form's reads for those edges end.
    for (; x + 28 <= width; x += 32) {
        __m256i r[4], a[4], b[4];
        for (int i = 0; i < 4; ++i)
            r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * s + x - 4));
        a[0] = _mm256_unpacklo_epi8(r[0], r[1]);
        a[1] = _mm256_unpackhi_epi8(r[0], r[1]);
        a[2] = _mm256_unpacklo_epi8(r[2], r[3]);
        a[3] = _mm256_unpackhi_epi8(r[2], r[3]);
        b[0] = _mm256_unpacklo_epi16(a[0], a[2]);
        b[1] = _mm256_unpackhi_epi16(a[0], a[2]);
        b[2] = _mm256_unpacklo_epi16(a[1], a[3]);
        b[3] = _mm256_unpackhi_epi16(a[1], a[3]);
        a[0] = _mm256_unpacklo_epi32(b[0], b[2]);
        a[1] = _mm256_unpackhi_epi32(b[0], b[2]);
        a[2] = _mm256_unpacklo_epi32(b[1], b[3]);
        a[3] = _mm256_unpackhi_epi32(b[1], b[3]);
        __m256i v[8];
        for (int i = 0; i < 4; ++i) {
            v[2 * i] = _mm256_unpacklo_epi8(a[i], zero);
            v[2 * i + 1] = _mm256_unpackhi_epi8(a[i], zero);
        }
        if (!FilterEdgeLanes256(v, vqp)) continue;
        // Per half: the byte pairs (a3, a4) of rows 0-3 across the first
        // edge, then across the second; each row takes its own two pairs
        // back into place and is stored whole (its other bytes unchanged).
        const __m256i pairs = _mm256_packus_epi16(_mm256_unpacklo_epi16(v[3], v[4]),
                                                  _mm256_unpackhi_epi16(v[3], v[4]));
        for (int i = 0; i < 4; ++i) {
            const char j = static_cast<char>(2 * i);
            const __m256i place = _mm256_setr_epi8(
                -1, -1, -1, j, j + 1, -1, -1, -1, -1, -1, -1, j + 8, j + 9, -1, -1, -1,  //
                -1, -1, -1, j, j + 1, -1, -1, -1, -1, -1, -1, j + 8, j + 9, -1, -1, -1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i * s + x - 4),
                                Select256(keep, _mm256_shuffle_epi8(pairs, place), r[i]));
        }
    }
    if (x + 4 <= width) VerticalEdgeRowsFromSse2(p, stride, x, width, qp);
}

// The four blocks at once: rows y and y + 8 share a register, so the 8-byte
// groups are the blocks in order, and the maxima are folded as minima of
// 255 - x beside the minima.
KVMIREL_AVX2 void BlockRanges16x16Avx2(const uint8_t* p, int stride, int range[4], int mid[4]) {
    const ptrdiff_t s = stride;
    __m256i lo = LoadTwo16(p, p + 8 * s), hi = lo;
    for (int y = 1; y < 8; ++y) {
        const __m256i v = LoadTwo16(p + y * s, p + (y + 8) * s);
        lo = _mm256_min_epu8(lo, v);
        hi = _mm256_max_epu8(hi, v);
    }
    const __m256i n = _mm256_xor_si256(hi, _mm256_set1_epi8(-1));
    const __m256i a = _mm256_min_epu8(lo, _mm256_srli_epi64(lo, 32));
    const __m256i b = _mm256_min_epu8(n, _mm256_srli_epi64(n, 32));
    // Dwords 2k and 2k + 1: block k's minimum and 255 - maximum, four bytes
    // each still to fold.
    __m256i m = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    m = _mm256_min_epu8(m, _mm256_srli_epi32(m, 16));
    m = _mm256_min_epu8(m, _mm256_srli_epi32(m, 8));
    alignas(32) int32_t v[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), _mm256_and_si256(m, _mm256_set1_epi32(0xFF)));
    for (int k = 0; k < 4; ++k) {
        const int l = v[2 * k], h = 255 - v[2 * k + 1];
        range[k] = h - l;
        mid[k] = (h + l + 1) >> 1;
    }
}

const ReducerKernels kAvx2 = {
    VerticalEdge4C,        HorizontalEdge4C,           Dering8x8Sse2,
    BlendBlockAvx2<0, 16>, BlendBlockAvx2<1, 8>,       BlendBlockAvx2<2, 16>,
    BlendBlockAvx2<2, 8>,  BlendNoMotionRowSse2<true>, BlendNoMotionRowSse2<false>,
    HorizontalEdgeRowAvx2, VerticalEdgeRowsAvx2,       BlockRange8x8Sse2,
    BlockRanges16x16Avx2,
};

}  // namespace

const ReducerKernels& ReducerKernelsC() { return kC; }
const ReducerKernels& ReducerKernelsSse2() { return kSse2; }
const ReducerKernels* ReducerKernelsAvx2() { return vxp::CpuHasAvx2() ? &kAvx2 : nullptr; }
const ReducerKernels& ReducerKernelsBest() {
    static const ReducerKernels* const best = vxp::CpuHasAvx2() ? &kAvx2 : &kSse2;
    return *best;
}

void BlockRange8x8(const uint8_t* p, int stride, int* range, int* mid) {
    BlockRange8x8Sse2(p, stride, range, mid);
}

void FilterVerticalBlockEdge4(int deblockQp, uint8_t* p, int stride) {
    VerticalEdge4C(p, stride, deblockQp);
}
void FilterHorizontalBlockEdge4(int deblockQp, uint8_t* p, int stride) {
    HorizontalEdge4C(p, stride, deblockQp);
}
void FilterVerticalBlockEdge4(const CMotionArtifactReducer* reducer, uint8_t* p, int stride) {
    VerticalEdge4C(p, stride, reducer->m_deblockQp);
}
void FilterHorizontalBlockEdge4(const CMotionArtifactReducer* reducer, uint8_t* p, int stride) {
    HorizontalEdge4C(p, stride, reducer->m_deblockQp);
}

// ---- the reducer ---------------------------------------------------------------

CMotionArtifactReducer::CMotionArtifactReducer() : m_kernels(&ReducerKernelsBest()) {
    const int count = std::max(1, vxp::GetProcessorCount());
    m_pWorkerArgs.Allocate(count, 16);
    m_pWorkers.reset(new CWorkerThread[count]);
    m_pWorkerContexts.reset(new void*[count]);
    for (int i = 0; i < count; ++i) {
        m_pWorkerArgs[i] = ReducerWorkerArg{i, this};
        m_pWorkerContexts[i] = &m_pWorkerArgs[i];
    }
    m_poolSize = count;
    m_strongDeblock = m_edgeDeblock = true;
}

void CMotionArtifactReducer::LimitPool(int members) {
    if (m_poolStarted || members < 1 || members >= m_poolSize) return;
    m_poolSize = members;
    if (!m_parallelMotion) return;
    try {
        m_parallelMotion = m_motionPass.Prepare(m_poolSize);
    } catch (const std::bad_alloc&) {
        m_parallelMotion = false;
    }
}

void CMotionArtifactReducer::StartPool() {
    if (m_poolStarted) return;
    m_poolStarted = true;
    // The caller is member 0 and the workers the others: a pass starts on
    // the caller at once, and the caller neither sleeps through the pass nor
    // has to be woken at its end (whole 1080p runs: 7% faster on 8
    // processors, 6% on 2). Only workers that started take part: the
    // fork-join never waits on a thread that does not exist, and with none
    // the caller does the work.
    m_workerCount =
        StartWorkers(m_pWorkers.get(), m_poolSize - 1, &CMotionArtifactReducer::WorkerThreadProc,
                     m_pWorkerContexts.get());
    // A sizing before this prepared the motion pass for the whole pool. One
    // that started short runs the pass with the members it has, or, when
    // that cannot be prepared, the serial pass (the same records).
    const int members = Members();
    if (m_parallelMotion && members != m_poolSize) {
        try {
            m_parallelMotion = m_motionPass.Prepare(members);
        } catch (const std::bad_alloc&) {
            m_parallelMotion = false;
        }
    }
}

CMotionArtifactReducer::~CMotionArtifactReducer() {
    StopWorkerThreads(m_pWorkers.get(), m_workerCount);
}

void CMotionArtifactReducer::Unsize() {
    m_requestedWidth = m_requestedHeight = m_width = m_height = 0;
    m_search.Release();
    m_parallelMotion = false;
    m_pRowProgress.reset();
    m_strongDeblocker.Clear();
    for (auto* b : {&m_pCurY, &m_pCurC1, &m_pCurC2, &m_pPrevY, &m_pPrevC1, &m_pPrevC2})
        b->Release();
}

bool CMotionArtifactReducer::SetSize(int width, int height) {
    if (width == m_requestedWidth && height == m_requestedHeight && m_width > 0) return true;
    if (width < 1 || height < 1 || width > kMaxSize || height > kMaxSize) {
        Unsize();
        return false;
    }
    const int w = (width + 15) & ~15, h = (height + 15) & ~15;
    const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
    try {
        vxp::AlignedBuffer<uint8_t> planes[6];
        for (int i = 0; i < 6; ++i) planes[i].Allocate(i % 3 == 0 ? luma : chroma, 16, false, 16);
        std::unique_ptr<RowProgress[]> progress(new RowProgress[4 * (h / 16)]);
        // Border 0: the motion measures of block row r cover exactly the
        // picture rows of macroblock row r, which the copy stage relies on.
        if (!m_search.Allocate(w, h, 31, 0)) throw std::bad_alloc();
        vxp::AlignedBuffer<int32_t> zeroSads, activities;
        zeroSads.Allocate(static_cast<size_t>(m_search.m_blockCount), 64, false);
        activities.Allocate(static_cast<size_t>(m_search.m_blockCount), 64, false);
        m_parallelMotion = m_motionPass.Prepare(m_poolStarted ? Members() : m_poolSize);
        m_pRowProgress.swap(progress);
        m_zeroSads.swap(zeroSads);
        m_activities.swap(activities);
        m_pCurY.swap(planes[0]);
        m_pCurC1.swap(planes[1]);
        m_pCurC2.swap(planes[2]);
        m_pPrevY.swap(planes[3]);
        m_pPrevC1.swap(planes[4]);
        m_pPrevC2.swap(planes[5]);
    } catch (...) {
        Unsize();
        throw;
    }
    m_strongDeblocker.SetSize(w, h, w);
    m_requestedWidth = width;
    m_requestedHeight = height;
    m_width = w;
    m_height = h;
    Reset();
    return true;
}

void CMotionArtifactReducer::Reset() {
    if (m_width <= 0) return;
    m_search.ResetProjection();
    std::memset(m_pCurY.data(), 0, m_pCurY.size());
    std::memset(m_pPrevY.data(), 0, m_pPrevY.size());
    for (auto* b : {&m_pCurC1, &m_pCurC2, &m_pPrevC1, &m_pPrevC2})
        std::memset(b->data(), 128, b->size());
}

const BlockMotionRecord* CMotionArtifactReducer::GetMotionField() const {
    if (m_motionOff || m_width <= 0) return nullptr;
    return m_search.m_pBlocks;
}

void CMotionArtifactReducer::CopyMacroblockRow(bool in, int r) {
    const size_t ls = static_cast<size_t>(m_ioStride), cs = ls / 2;
    const size_t ws = static_cast<size_t>(m_width), wcs = ws / 2;
    uint8_t* work[3] = {m_pCurY.data(), m_pCurC1.data(), m_pCurC2.data()};
    for (int p = 0; p < 3; ++p) {
        const size_t callerStride = p ? cs : ls, workStride = p ? wcs : ws;
        const int rows = p ? m_requestedHeight / 2 : m_requestedHeight;
        const int bytes = p ? m_requestedWidth / 2 : m_requestedWidth;
        const int y0 = p ? 8 * r : 16 * r, y1 = y0 + (p ? 8 : 16);
        if (rows <= 0) continue;
        if (in) {
            // Work rows past the picture repeat its last row; columns past
            // it keep what they held.
            CopyRowsRepeatingEdges(m_io[p], callerStride, work[p], workStride, bytes, rows, bytes,
                                   y0, y1);
        } else {
            for (int y = y0; y < std::min(y1, rows); ++y)
                std::memcpy(m_io[p] + y * callerStride, work[p] + y * workStride, bytes);
        }
    }
}

void CMotionArtifactReducer::CopySourceMacroblockRow(int r) {
    const ReducerFrameHooks& h = *m_hooks;
    const size_t ss = static_cast<size_t>(h.sourceStride), css = ss / 2;
    const size_t ws = static_cast<size_t>(m_width), wcs = ws / 2;
    uint8_t* work[3] = {m_pCurY.data(), m_pCurC1.data(), m_pCurC2.data()};
    for (int p = 0; p < 3; ++p) {
        const size_t sourceStride = p ? css : ss, workStride = p ? wcs : ws;
        const int rows = p ? h.sourceHeight / 2 : h.sourceHeight;
        const int bytes = p ? h.sourceWidth / 2 : h.sourceWidth;
        const int fill = p ? m_requestedWidth / 2 : m_requestedWidth;
        const int y0 = p ? 8 * r : 16 * r, y1 = y0 + (p ? 8 : 16);
        // As the caller's planes would hold it: the last column repeated to
        // the picture's width, the last row to every row below.
        CopyRowsRepeatingEdges(h.source[p], sourceStride, work[p], workStride, bytes, rows, fill,
                               y0, y1);
    }
}

bool CMotionArtifactReducer::ProcessFrame(uint8_t* y, uint8_t* c1, uint8_t* c2,
                                          ArtifactStrength strength, int stride) {
    if (strength.m_deblock <= 0) return false;
    if (m_width <= 0 || !y || !c1 || !c2 || stride < m_requestedWidth) return false;
    ReducerFrameHooks hooks;
    hooks.context = &strength;
    hooks.strength = [](void* s) { return *static_cast<const ArtifactStrength*>(s); };
    return ProcessFrame(y, c1, c2, hooks, stride);
}

bool CMotionArtifactReducer::ProcessFrame(uint8_t* y, uint8_t* c1, uint8_t* c2,
                                          const ReducerFrameHooks& hooks, int stride) {
    m_hooks = &hooks;
    m_cleaning = m_width > 0 && y && c1 && c2 && stride >= m_requestedWidth;
    if (hooks.source[0] || hooks.source[1] || hooks.source[2]) {
        const int w = hooks.sourceWidth, h = hooks.sourceHeight;
        m_cleaning = m_cleaning && hooks.source[0] && hooks.source[1] && hooks.source[2] &&
                     w >= 1 && h >= 1 && w <= m_requestedWidth && h <= m_requestedHeight &&
                     hooks.sourceStride >= w;
    }
    if (m_cleaning) {
        m_io[0] = y;
        m_io[1] = c1;
        m_io[2] = c2;
        m_ioStride = stride;
    }
    m_barrier.Reset();
    m_nextCopyRow.store(0, std::memory_order_relaxed);
    m_rowsCopied.Reset(0);
    RunStage(kStageFrame);
    m_hooks = nullptr;
    return m_cleaning;
}

void CMotionArtifactReducer::FrameMember(int i, int n) {
    const ReducerFrameHooks& h = *m_hooks;
    const int rows = m_height / 16;
    const bool fromSource = h.source[0] && m_cleaning;
    // The motion measures of a block row read only its macroblock row of the
    // new picture and the last picture: they are taken as the row comes in,
    // while it is in cache, and before the strengths have said whether the
    // picture is cleaned at all (one that is not leaves them unread).
    const bool measureMotion = m_cleaning && !m_motionOff && !m_lightMode && m_parallelMotion;
    auto measureMotionRow = [&](int r) {
        if (measureMotion)
            m_search.MeasureBlocks(m_pPrevY.data(), m_pCurY.data(), r, r + 1, m_zeroSads.data(),
                                   m_activities.data());
    };
    if (h.measure && !fromSource) h.measure(h.context, i, n);
    // Copied before the strengths are known: a picture that is then not
    // cleaned leaves only the work plane that the next copy overwrites.
    // Rows are claimed as the members come: the members woken first copy
    // while the others wake.
    if (fromSource) {
        int copied = 0;
        for (int r; (r = m_nextCopyRow.fetch_add(1, std::memory_order_relaxed)) < rows; ++copied) {
            CopySourceMacroblockRow(r);
            measureMotionRow(r);
            if (h.copied) h.copied(h.context, r);
        }
        if (h.measure) {
            // The measure reads rows that other members copied. It waits for
            // the rows rather than for the members: one woken last finds the
            // rows taken and holds nobody up until the strengths.
            m_rowsCopied.FetchAddWakeAt(copied, rows);
            m_rowsCopied.WaitUntil([rows](int done) { return done >= rows; });
            h.measure(h.context, i, n);
        }
    } else if (m_cleaning) {
        for (int r; (r = m_nextCopyRow.fetch_add(1, std::memory_order_relaxed)) < rows;) {
            CopyMacroblockRow(true, r);
            measureMotionRow(r);
        }
    }
    m_barrier.Arrive(n, [this] { BeginPicture(); });
    if (fromSource && !m_cleaning) {
        // The caller's planes get the picture as it came.
        for (int r = i; r < rows; r += n) CopyMacroblockRow(false, r);
    } else if (m_cleaning) {
        if (!m_motionOff) {
            if (m_parallelMotion) {
                // Odd members start on the backward part: the two parts then
                // run side by side, each on its own member, and meet only
                // when one is done and its member helps with the other.
                m_motionPass.SweepRows(i, i % 2 == 1);
            }
            m_barrier.Arrive(n, [this] {
                if (!m_parallelMotion) {
                    m_search.SelectAnchor();
                    m_search.Sweep();
                }
                m_search.ProjectField();
                SetLimits();
            });
        }
        CleanRows(i, n);
    }
    m_barrier.Arrive(n, [this] { EndPicture(); });
    if (m_runFinish) h.finish(h.context, i, n);
}

void CMotionArtifactReducer::BeginPicture() {
    // The owner's strengths step runs whether or not the picture is cleaned.
    const ArtifactStrength s =
        m_hooks->strength ? m_hooks->strength(m_hooks->context) : ArtifactStrength{0, 0, 0, 0};
    if (!m_cleaning) return;
    if (s.m_deblock <= 0) {
        m_cleaning = false;
        return;
    }
    m_deblockStrength = std::min(s.m_deblock, kMaxDeblock);
    m_temporalRequest = s.m_temporal;
    if (m_lightMode) {
        m_motionOff = true;
        m_edgeDeblock = m_strongDeblock = false;
    }
    if (m_motionOff) {
        SetLimits();
    } else {
        m_search.m_pReference = m_pPrevY.data();
        m_search.m_pCurrent = m_pCurY.data();
        if (m_parallelMotion) {
            // The sweep hands each record its measures as it searches it.
            // It starts whenever the grid has blocks to search, and only
            // then were any measured.
            m_motionPass.ChooseAnchor(m_zeroSads.data(), m_activities.data());
            m_motionPass.StartSweep(m_zeroSads.data(), m_activities.data());
        }
    }
}

void CMotionArtifactReducer::SetLimits() {
    long long motion = std::max(m_width, m_height);
    if (!m_motionOff) {
        long long sum = 0;
        const int count = m_search.m_blockCount;
        for (int i = 0; i < count; ++i) {
            const BlockMotionRecord& r = m_search.m_pBlocks[i];
            sum += static_cast<long long>(r.m_mvX) * r.m_mvX +
                   static_cast<long long>(r.m_mvY) * r.m_mvY;
        }
        motion = count > 0 ? sum / count : 0;
    }
    m_deringQp = static_cast<int32_t>(std::min<long long>(m_deblockStrength / 16, 4 * motion + 8));
    m_deblockQp = static_cast<int32_t>(std::min<long long>(8 * motion + 16, 31));
    m_temporalStrength = static_cast<int32_t>(std::min<long long>(
        (static_cast<long long>(m_temporalRequest) + 32) / 64, kMaxTemporalStrength));

    m_deblockOn = m_deblockQp > 0 && (m_edgeDeblock || m_strongDeblock);
    m_nextDeringRow.store(0, std::memory_order_relaxed);
    m_nextFinishRow.store(0, std::memory_order_relaxed);
    for (int r = 0; r < 4 * (m_height / 16); ++r) m_pRowProgress[r].m_done.Reset(0);
}

void CMotionArtifactReducer::EndPicture() {
    if (m_cleaning) {
        m_pCurY.swap(m_pPrevY);
        m_pCurC1.swap(m_pPrevC1);
        m_pCurC2.swap(m_pPrevC2);
    }
    const ReducerFrameHooks& h = *m_hooks;
    const bool finish = h.after ? h.after(h.context) : true;
    m_runFinish = finish && h.finish;
}

void CMotionArtifactReducer::CleanRows(int i, int n) {
    if (!m_serialDering) {
        // Up to four members dering and finish each row behind them. With
        // more, the finishing (two thirds of the work) would wait for the
        // deringers instead: three of them only dering, ahead of everyone
        // else finishing, and join the finishing at the end (whole 1080p runs
        // on a busy 8-processor machine: three beat two and four).
        if (n <= kMaxDeringThreads) {
            RunDeringAndFinishRows();
            return;
        }
        if (i < kSplitDeringThreads) DeringRows();
        FinishRowsBehindDering();
        return;
    }
    if (m_deringQp > 0)
        for (int plane = i; plane < 3; plane += n) DeringPlaneInRasterOrder(plane);
    m_barrier.Arrive(n, [] {});
    FinishMacroblockRows();
}

void CMotionArtifactReducer::RunStage(int stage) {
    StartPool();
    if (m_workerCount == 0) {
        RunWorkerStage(stage, 0, 1);
        return;
    }
    m_stage = stage;
    RunForkJoinPassWithCaller(
        m_pWorkers.get(), m_workerCount,
        [](void* owner) {
            CMotionArtifactReducer* self = static_cast<CMotionArtifactReducer*>(owner);
            self->RunWorkerStage(self->m_stage, 0, self->Members());
        },
        this);
}

void CMotionArtifactReducer::RunOnWorkers(PoolTask task, void* context) {
    if (!task) return;
    m_task = task;
    m_taskContext = context;
    RunStage(kStageTask);
}

uint32_t CMotionArtifactReducer::WorkerThreadProc(void* argument) {
    const ReducerWorkerArg* arg = static_cast<const ReducerWorkerArg*>(argument);
    auto job = [](void* context) {
        const ReducerWorkerArg* a = static_cast<const ReducerWorkerArg*>(context);
        CMotionArtifactReducer* self = a->m_owner;
        self->RunWorkerStage(self->m_stage, a->m_index + 1, self->Members());
    };
    return arg->m_owner->m_pWorkers[arg->m_index].RunPoolLoop(job, argument);
}

void CMotionArtifactReducer::EdgeBand(uint8_t* plane, int width, int height, int band) {
    const ReducerKernels& k = *m_kernels;
    const size_t stride = static_cast<size_t>(width);
    const int last = height / 8;
    if (band >= 1 && band < last)
        k.horizontalEdgeRow(plane + 8 * band * stride, width, width, m_deblockQp);
    const int y0 = band == 0 ? 0 : 8 * band - 4, y1 = band == last ? height : 8 * band + 4;
    for (int y = y0; y < y1; y += 4)
        k.verticalEdgeRows(plane + y * stride, width, width, m_deblockQp);
}

namespace {

// A deringing row hands over to the row below once per group of blocks, not
// once per block: a block takes about a microsecond, a sleep and wake-up on
// a busy or virtual machine tens of them, so a follower that waited per
// block spent most of its time asleep just behind its leader.
constexpr int kDeringGroup = 8;

// Before the group of blocks from c: waits until row r - 1 of the plane has
// finished the block right of the group's last (or its own last block); that
// row was claimed earlier and is under way. It publishes whole groups, so
// one wait covers the group.
inline void WaitForRowAbove(const CProgressWord* above, int c, int across) {
    if (!above) return;
    const int need = std::min(c + kDeringGroup + 1, across);
    above->WaitAtLeast(need, need);
}

inline bool GroupStarts(int c) { return c % kDeringGroup == 0; }
inline bool GroupEnds(int c, int across) { return (c + 1) % kDeringGroup == 0 || c + 1 == across; }

}  // namespace

void CMotionArtifactReducer::DeblockUnit(int r) {
    const BlockMotionRecord* field = m_motionOff ? nullptr : m_search.m_pBlocks;
    for (int band : {0, 2 * r + 1, 2 * r + 2}) {
        if (band == 0 && r > 0) continue;
        if (m_edgeDeblock) EdgeBand(m_pCurY.data(), m_width, m_height, band);
        if (m_strongDeblock) m_strongDeblocker.ProcessBand(m_pCurY.data(), field, 0, 0, band);
    }
    if (!m_edgeDeblock) return;
    for (uint8_t* plane : {m_pCurC1.data(), m_pCurC2.data()})
        for (int band : {0, r + 1}) {
            if (band == 0 && r > 0) continue;
            EdgeBand(plane, m_width / 2, m_height / 2, band);
        }
}

void CMotionArtifactReducer::FinishRow(int r) {
    if (!m_deblockOn) {
        BlendAndCopyOut(r);
        return;
    }
    DeblockUnit(r);
    // Rows r and r + 1 each wait for two units (row 0 for one): whichever
    // worker completes the second does the row, so nobody waits.
    const int rows = m_height / 16;
    for (int row : {r, r + 1}) {
        if (row >= rows) break;
        const int needed = row == 0 ? 1 : 2;
        if (m_pRowProgress[3 * rows + row].m_done.FetchAdd(1) + 1 == needed) BlendAndCopyOut(row);
    }
}

void CMotionArtifactReducer::BlendAndCopyOut(int r) {
    if (m_temporalStrength > 0) {
        if (m_motionOff)
            BlendStillMacroblockRow(r);
        else
            BlendMacroblockRow(r);
    }
    CopyMacroblockRow(false, r);
}

void CMotionArtifactReducer::FinishMacroblockRows() {
    const int rows = m_height / 16;
    for (int r; (r = m_nextFinishRow.fetch_add(1, std::memory_order_relaxed)) < rows;) FinishRow(r);
}

void CMotionArtifactReducer::RunDeringAndFinishRows() {
    const int rows = m_height / 16;
    for (int r; (r = m_nextDeringRow.fetch_add(1, std::memory_order_relaxed)) < rows;) {
        if (m_deringQp > 0) {
            DeringLumaRow(r);
            DeringChromaRow(1, r);
            DeringChromaRow(2, r);
        }
        // Row r's deringing waited for row r - 1's to finish, in every plane,
        // which unit r - 1 needs.
        if (r > 0) FinishRow(r - 1);
        if (r == rows - 1) FinishRow(r);
    }
}

void CMotionArtifactReducer::DeringRows() {
    const int rows = m_height / 16;
    if (m_deringQp <= 0) return;
    for (int r; (r = m_nextDeringRow.fetch_add(1, std::memory_order_relaxed)) < rows;) {
        DeringLumaRow(r);
        DeringChromaRow(1, r);
        DeringChromaRow(2, r);
    }
}

void CMotionArtifactReducer::FinishRowsBehindDering() {
    const int rows = m_height / 16, chromaAcross = m_width / 16;
    for (int r; (r = m_nextFinishRow.fetch_add(1, std::memory_order_relaxed)) < rows;) {
        // A row's second chroma plane is deringed last, after every earlier
        // row of every plane, so its end is the end of all unit r needs.
        if (m_deringQp > 0)
            m_pRowProgress[2 * rows + std::min(r + 1, rows - 1)].m_done.WaitAtLeast(chromaAcross,
                                                                                    chromaAcross);
        FinishRow(r);
    }
}

void CMotionArtifactReducer::RunWorkerStage(int stage, int i, int n) {
    switch (stage) {
        case kStageFrame:
            FrameMember(i, n);
            break;
        case kStageTask:
            m_task(m_taskContext, i, n);
            break;
        default:
            break;
    }
}

MacroblockBlend ChooseMacroblockBlend(const BlockMotionRecord& R, int temporalStrength,
                                      int* strength) {
    *strength = std::min(R.m_activity / 256, temporalStrength);
    if (*strength < 1) return MacroblockBlend::kNone;
    if (R.m_mvX * R.m_mvX + R.m_mvY * R.m_mvY > 255) return MacroblockBlend::kNone;
    if (R.m_bestSad < 384) return MacroblockBlend::kStrongMatch;
    if (R.m_zeroSad < 768) return MacroblockBlend::kStrongColocated;
    if (R.m_bestSad >= 1536) return MacroblockBlend::kNone;
    return MacroblockBlend::kWeakMatch;
}

void BlendMacroblockRow(const ReducerKernels& k, const MotionSearchContext& search,
                        int temporalStrength, int r, int W, uint8_t* curY, const uint8_t* prevY,
                        uint8_t* curC1, const uint8_t* prevC1, uint8_t* curC2,
                        const uint8_t* prevC2) {
    const int CW = W / 2;
    const int across = search.m_blocksAcross;
    const BlockMotionRecord* records = search.m_pBlocks + static_cast<ptrdiff_t>(r) * across;
    int nextS = 0;
    MacroblockBlend next = across > 0 ? ChooseMacroblockBlend(records[0], temporalStrength, &nextS)
                                      : MacroblockBlend::kNone;
    for (int c = 0; c < across; ++c) {
        const BlockMotionRecord& R = records[c];
        const MacroblockBlend how = next;
        const int s = nextS;
        next = MacroblockBlend::kNone;
        if (c + 1 < across) {
            // The previous picture is read where the motion points, which
            // the hardware's streams do not foresee: the next block's rows
            // are asked for while this one blends, when it blends at all.
            next = ChooseMacroblockBlend(records[c + 1], temporalStrength, &nextS);
            if (next != MacroblockBlend::kNone) {
                const bool colocated = next == MacroblockBlend::kStrongColocated;
                const int nx = colocated ? 0 : records[c + 1].m_mvX;
                const int ny = colocated ? 0 : records[c + 1].m_mvY;
                const char* py = reinterpret_cast<const char*>(prevY) +
                                 static_cast<ptrdiff_t>(16 * r + ny) * W + 16 * (c + 1) + nx;
                for (int y = 0; y < 16; ++y)
                    _mm_prefetch(py + y * static_cast<ptrdiff_t>(W), _MM_HINT_T0);
                const ptrdiff_t po =
                    static_cast<ptrdiff_t>(8 * r + ny / 2) * CW + 8 * (c + 1) + nx / 2;
                for (int y = 0; y < 8; ++y) {
                    _mm_prefetch(reinterpret_cast<const char*>(prevC1 + po) + y * CW, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(prevC2 + po) + y * CW, _MM_HINT_T0);
                }
            }
        }
        if (how == MacroblockBlend::kNone) continue;
        const bool strong = how != MacroblockBlend::kWeakMatch;
        const int mx = how == MacroblockBlend::kStrongColocated ? 0 : R.m_mvX;
        const int my = how == MacroblockBlend::kStrongColocated ? 0 : R.m_mvY;
        uint8_t* cy = curY + static_cast<size_t>(16 * r) * W + 16 * c;
        const uint8_t* py = prevY + static_cast<ptrdiff_t>(16 * r + my) * W + 16 * c + mx;
        const size_t co = static_cast<size_t>(8 * r) * CW + 8 * c;
        const ptrdiff_t po = static_cast<ptrdiff_t>(8 * r + my / 2) * CW + 8 * c + mx / 2;
        (strong ? k.blendStrong16x16 : k.blendWeak16x16)(cy, py, W, s);
        auto blend8 = strong ? k.blendStrong8x8 : k.blendWeak8x8;
        blend8(curC1 + co, prevC1 + po, CW, s);
        blend8(curC2 + co, prevC2 + po, CW, s);
    }
}

void CMotionArtifactReducer::BlendMacroblockRow(int r) {
    ::BlendMacroblockRow(*m_kernels, m_search, m_temporalStrength, r, m_width, m_pCurY.data(),
                         m_pPrevY.data(), m_pCurC1.data(), m_pPrevC1.data(), m_pCurC2.data(),
                         m_pPrevC2.data());
}

void CMotionArtifactReducer::BlendStillMacroblockRow(int r) {
    const ReducerKernels& k = *m_kernels;
    const int s = m_temporalStrength, W = m_width, CW = m_width / 2;
    for (int y = 16 * r; y < 16 * r + 16; ++y)
        k.blendNoMotionLuma(m_pCurY.data() + static_cast<size_t>(y) * W,
                            m_pPrevY.data() + static_cast<size_t>(y) * W, s, W);
    for (int y = 8 * r; y < 8 * r + 8; ++y) {
        const size_t o = static_cast<size_t>(y) * CW;
        k.blendNoMotionChroma(m_pCurC2.data() + o, m_pPrevC2.data() + o, s, CW);
        k.blendNoMotionChroma(m_pCurC1.data() + o, m_pPrevC1.data() + o, s, CW);
    }
}

void CMotionArtifactReducer::DeringPlaneInRasterOrder(int plane) {
    for (int r = 0; r < m_height / 16; ++r) {
        if (plane == 0)
            DeringLumaRow(r);
        else
            DeringChromaRow(plane, r);
    }
}

void CMotionArtifactReducer::DeringLumaRow(int r) {
    const int qp = m_deringQp, W = m_width, H = m_height;
    const int across = W / 16;
    int (*activity8)(const uint8_t*, int) = GetMotionKernels(true).activity8;
    uint8_t* plane = m_pCurY.data();
    const CProgressWord* above = r > 0 ? &m_pRowProgress[r - 1].m_done : nullptr;
    CProgressWord& done = m_pRowProgress[r].m_done;
    static const int kOffX[4] = {0, 8, 0, 8}, kOffY[4] = {0, 0, 8, 8};
    const int by = 16 * r;
    for (int c = 0; c < across; ++c) {
        if (GroupStarts(c)) WaitForRowAbove(above, c, across);
        const int bx = 16 * c;
        int range[4], mid[4], kmax = 0;
        m_kernels->blockRanges16x16(plane + static_cast<size_t>(by) * W + bx, W, range, mid);
        for (int k = 1; k < 4; ++k)
            if (range[k] > range[kmax]) kmax = k;
        const int maxRange = range[kmax];
        if (maxRange >= 16 - qp) {
            int thr[4];
            for (int k = 0; k < 4; ++k) {
                if (maxRange < 16)
                    thr[k] = 0;
                else if (maxRange >= 64 && range[k] < 32)
                    thr[k] = mid[kmax];
                else
                    thr[k] = mid[k];
            }
            for (int k = 0; k < 4; ++k) {
                const int x = bx + kOffX[k], y = by + kOffY[k];
                uint8_t* p = plane + static_cast<size_t>(y) * W + x;
                if (activity8(p, W) > 768 - 48 * qp)
                    m_kernels->dering8x8(p, W, thr[k], qp, W, H, x, y);
            }
        }
        if (GroupEnds(c, across)) done.Advance(c + 1);
    }
}

void CMotionArtifactReducer::DeringChromaRow(int plane, int r) {
    const int qp = m_deringQp, W = m_width / 2, H = m_height / 2;
    const int across = W / 8, rows = m_height / 16;
    uint8_t* base = plane == 1 ? m_pCurC1.data() : m_pCurC2.data();
    const CProgressWord* above = r > 0 ? &m_pRowProgress[plane * rows + r - 1].m_done : nullptr;
    CProgressWord& done = m_pRowProgress[plane * rows + r].m_done;
    const int y = 8 * r;
    for (int c = 0; c < across; ++c) {
        if (GroupStarts(c)) WaitForRowAbove(above, c, across);
        const int x = 8 * c;
        uint8_t* p = base + static_cast<size_t>(y) * W + x;
        int range, mid;
        m_kernels->blockRange8x8(p, W, &range, &mid);
        if (range >= 8 - qp / 2) m_kernels->dering8x8(p, W, range > 7 ? mid : 0, qp, W, H, x, y);
        if (GroupEnds(c, across)) done.Advance(c + 1);
    }
}
