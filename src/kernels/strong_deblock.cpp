#include "kernels/strong_deblock.h"

#include <algorithm>
#include <cstdlib>

#include <emmintrin.h>

#include "kernels/avx2.h"
#include "platform/platform.h"


void StrongDeblockLine(uint8_t* p, int step, int F) {
    int s[8];
    for (int k = 0; k < 8; ++k) s[k] = p[k * step];

    int flat = 0;
    for (int k = 0; k < 7; ++k) flat += std::abs(s[k + 1] - s[k]) < 3;
    if (flat < 6 - F) return;
    int lo = s[0], hi = s[0];
    for (int k = 1; k < 8; ++k) {
        lo = std::min(lo, s[k]);
        hi = std::max(hi, s[k]);
    }
    const int range = hi - lo;
    if (range == 0 || range >= 20 + F) return;
    // e = 8 when the step at the edge explains the whole range.
    const int e = std::min(8, std::max(0, std::abs(s[4] - s[3]) - range + 8));

    // 9-tap low pass (1,1,2,2,4,2,2,1,1)/16 over the line with its ends
    // repeated outward.
    static constexpr int kTaps[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
    for (int k = 0; k < 8; ++k) {
        int sum = 8;
        for (int j = -4; j <= 4; ++j) sum += kTaps[j + 4] * s[std::clamp(k + j, 0, 7)];
        const int lp = sum >> 4;
        int v = (8 * s[k] + e * (lp - s[k]) + 4) >> 3;
        if (k == 0 || k == 7) v = (v + s[k] + 1) >> 1;
        p[k * step] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
}

namespace {

// The motion term of an edge between macroblocks a and b (indices clamped to
// the field so that sizes that are not multiples of 16 stay inside it).
inline int MotionTerm(const BlockMotionRecord* motion, int across, int down, int col0, int row0,
                      int col1, int row1) {
    auto size = [&](int col, int row) {
        col = std::min(col, across - 1);
        row = std::min(row, down - 1);
        const BlockMotionRecord& r = motion[col + row * across];
        return std::llabs(r.m_mvX) + std::llabs(r.m_mvY);
    };
    // Edges inside a macroblock (every other one) need only one record.
    const long long a = size(col0, row0);
    const long long larger = col0 == col1 && row0 == row1 ? a : std::max(a, size(col1, row1));
    return int(std::min<long long>(larger >> 2, 1 << 20));
}

}  // namespace

void CStrongDeblocker::Clear() {
    m_width = m_height = m_stride = 0;
    m_blocks8Across = m_blocks8Down = 0;
    m_blocks16Across = m_blocks16Down = 0;
}

bool CStrongDeblocker::SetSize(int width, int height, int stride) {
    if (width <= 0 || height <= 0 || stride < width) {
        Clear();
        return false;
    }
    m_width = width;
    m_height = height;
    m_stride = stride;
    m_blocks8Across = width / 8;
    m_blocks8Down = height / 8;
    m_blocks16Across = width / 16;
    m_blocks16Down = height / 16;
    return true;
}

namespace {

// The thresholds of a motion term for LineWeights, one byte per line: a
// line needs more than `flat` flat pairs and a range with range - 1 <= `range`
// (so range 0 fails: it wraps to 255, above every limit).
struct Limits {
    int flat, range;
};
inline Limits LimitsOf(int F) { return {std::max(-1, 5 - F), std::min(19 + F, 255) - 1}; }
inline uint32_t Bytes4(int b) { return uint32_t(uint8_t(b)) * 0x01010101u; }

// Sixteen lines in byte lanes, lane i of v[k] holding sample k of line i.
// The weight e of every line, 0 for the lines that the flatness or range
// rule skips: those are the lines the filter leaves as they are, since with
// e = 0 every sample keeps its value. The tests run on the bytes, twice as
// many lines an operation as in the 16-bit lanes of the filter.
inline __m128i LineWeights(const __m128i v[8], __m128i flatAbove, __m128i rangeAtMost) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    const __m128i two = _mm_set1_epi8(2), eight = _mm_set1_epi8(8);
    __m128i count = zero, lo = v[0], hi = v[0], step = zero;
    for (int k = 0; k < 7; ++k) {
        const __m128i d =
            _mm_or_si128(_mm_subs_epu8(v[k + 1], v[k]), _mm_subs_epu8(v[k], v[k + 1]));
        if (k == 3) step = d;
        count = _mm_sub_epi8(count, _mm_cmpeq_epi8(_mm_subs_epu8(d, two), zero));  // d < 3
        lo = _mm_min_epu8(lo, v[k + 1]);
        hi = _mm_max_epu8(hi, v[k + 1]);
    }
    const __m128i range = _mm_sub_epi8(hi, lo);
    const __m128i pass =
        _mm_and_si128(_mm_cmpgt_epi8(count, flatAbove),
                      _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(range, one), rangeAtMost), zero));
    // The step never exceeds the range, so min(8, max(0, step - range + 8))
    // is 8 - min(8, range - step).
    const __m128i e = _mm_sub_epi8(eight, _mm_min_epu8(_mm_subs_epu8(range, step), eight));
    return _mm_and_si128(e, pass);
}

// Eight lines in 16-bit lanes (lane i of w[k] is sample k of line i) with
// their weights e (0: the line stays); the filtered lines go to out.
inline void FilterLanes(const __m128i w[8], __m128i e, __m128i out[8]) {
    const __m128i four = _mm_set1_epi16(4);
    // The 9-tap low pass with the line's ends repeated, as running sums: the
    // taps (1,1,2,2,4,2,2,1,1) are a 9-box plus a 5-box plus twice the centre;
    // the 5-box carries the rounding constant.
    auto t = [&](int j) { return w[std::clamp(j, 0, 7)]; };
    const __m128i s0x2 = _mm_add_epi16(w[0], w[0]);
    __m128i box9 =
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s0x2, s0x2), w[0]),
                      _mm_add_epi16(_mm_add_epi16(w[1], w[2]), _mm_add_epi16(w[3], w[4])));
    __m128i box5 = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s0x2, w[0]), _mm_set1_epi16(8)),
                                 _mm_add_epi16(w[1], w[2]));
    for (int k = 0; k < 8; ++k) {
        if (k > 0) {
            box9 = _mm_sub_epi16(_mm_add_epi16(box9, t(k + 4)), t(k - 5));
            box5 = _mm_sub_epi16(_mm_add_epi16(box5, t(k + 2)), t(k - 3));
        }
        const __m128i lp =
            _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(box9, box5), _mm_add_epi16(w[k], w[k])), 4);
        // (8 s + e (lp - s) + 4) >> 3 is s + ((e (lp - s) + 4) >> 3).
        const __m128i d = _mm_mullo_epi16(e, _mm_sub_epi16(lp, w[k]));
        __m128i r = _mm_add_epi16(w[k], _mm_srai_epi16(_mm_add_epi16(d, four), 3));
        if (k == 0 || k == 7) r = _mm_avg_epu16(r, w[k]);
        out[k] = r;
    }
}

inline bool AnyLane(__m128i e) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(e, _mm_setzero_si128())) != 0xFFFF;
}

// The filtered sixteen lines of v (bytes) with their weights e: each half
// of eight lines goes through the 16-bit filter only when one of its lines
// changes.
inline void FilterBytes(__m128i v[8], __m128i e) {
    const __m128i zero = _mm_setzero_si128();
    const bool low = (_mm_movemask_epi8(_mm_cmpeq_epi8(e, zero)) & 0xFF) != 0xFF;
    const bool high = (_mm_movemask_epi8(_mm_cmpeq_epi8(e, zero)) & 0xFF00) != 0xFF00;
    __m128i a[8], b[8];
    for (int k = 0; k < 8; ++k) {
        a[k] = _mm_unpacklo_epi8(v[k], zero);
        b[k] = _mm_unpackhi_epi8(v[k], zero);
    }
    __m128i fa[8], fb[8];
    if (low) FilterLanes(a, _mm_unpacklo_epi8(e, zero), fa);
    if (high) FilterLanes(b, _mm_unpackhi_epi8(e, zero), fb);
    for (int k = 0; k < 8; ++k) v[k] = _mm_packus_epi16(low ? fa[k] : a[k], high ? fb[k] : b[k]);
}

// Eight rows of sixteen bytes into their columns, pairwise: byte i of out[j]
// is byte j of row i, byte i + 8 byte j + 8 of row i. Its own inverse.
inline void TransposeHalves(__m128i r[8]) {
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    // Rows 0-3 and 4-7 of columns 0-3, 4-7, 8-11, 12-15 in groups of four.
    b[0] = _mm_unpacklo_epi16(a[0], a[2]);
    b[1] = _mm_unpackhi_epi16(a[0], a[2]);
    b[2] = _mm_unpacklo_epi16(a[1], a[3]);
    b[3] = _mm_unpackhi_epi16(a[1], a[3]);
    b[4] = _mm_unpacklo_epi16(a[4], a[6]);
    b[5] = _mm_unpackhi_epi16(a[4], a[6]);
    b[6] = _mm_unpacklo_epi16(a[5], a[7]);
    b[7] = _mm_unpackhi_epi16(a[5], a[7]);
    // Whole columns of eight bytes, two to a register: 0-1, 2-3, .. 14-15.
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi32(b[i], b[i + 4]);
        a[2 * i + 1] = _mm_unpackhi_epi32(b[i], b[i + 4]);
    }
    for (int j = 0; j < 4; ++j) {
        r[2 * j] = _mm_unpacklo_epi64(a[j], a[j + 4]);
        r[2 * j + 1] = _mm_unpackhi_epi64(a[j], a[j + 4]);
    }
}

// The AVX2 forms of the helpers above. The 256-bit unpacks and packs
// work within 128-bit lanes, so each lane holds one of the SSE2 forms'
// problems: sixteen lines in byte lanes, with limits of their own.

KVMIREL_AVX2 inline __m256i LineWeights(const __m256i v[8], __m256i flatAbove, __m256i rangeAtMost) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi8(2), eight = _mm256_set1_epi8(8);
    __m256i count = zero, lo = v[0], hi = v[0], step = zero;
    for (int k = 0; k < 7; ++k) {
        const __m256i d =
            _mm256_or_si256(_mm256_subs_epu8(v[k + 1], v[k]), _mm256_subs_epu8(v[k], v[k + 1]));
        if (k == 3) step = d;
        count = _mm256_sub_epi8(count, _mm256_cmpeq_epi8(_mm256_subs_epu8(d, two), zero));
        lo = _mm256_min_epu8(lo, v[k + 1]);
        hi = _mm256_max_epu8(hi, v[k + 1]);
    }
    const __m256i range = _mm256_sub_epi8(hi, lo);
    const __m256i pass = _mm256_and_si256(
        _mm256_cmpgt_epi8(count, flatAbove),
        _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_sub_epi8(range, one), rangeAtMost), zero));
    const __m256i e =
        _mm256_sub_epi8(eight, _mm256_min_epu8(_mm256_subs_epu8(range, step), eight));
    return _mm256_and_si256(e, pass);
}

// Sixteen lines in 16-bit lanes, as FilterLanes.
KVMIREL_AVX2 inline void FilterLanes(const __m256i w[8], __m256i e, __m256i out[8]) {
    const __m256i four = _mm256_set1_epi16(4);
    const __m256i s0x2 = _mm256_add_epi16(w[0], w[0]);
    __m256i box9 = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_add_epi16(s0x2, s0x2), w[0]),
        _mm256_add_epi16(_mm256_add_epi16(w[1], w[2]), _mm256_add_epi16(w[3], w[4])));
    __m256i box5 =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(s0x2, w[0]), _mm256_set1_epi16(8)),
                         _mm256_add_epi16(w[1], w[2]));
    for (int k = 0; k < 8; ++k) {
        if (k > 0) {
            box9 = _mm256_sub_epi16(_mm256_add_epi16(box9, w[std::min(k + 4, 7)]),
                                    w[std::max(k - 5, 0)]);
            box5 = _mm256_sub_epi16(_mm256_add_epi16(box5, w[std::min(k + 2, 7)]),
                                    w[std::max(k - 3, 0)]);
        }
        const __m256i lp = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(box9, box5), _mm256_add_epi16(w[k], w[k])), 4);
        const __m256i d = _mm256_mullo_epi16(e, _mm256_sub_epi16(lp, w[k]));
        __m256i r = _mm256_add_epi16(w[k], _mm256_srai_epi16(_mm256_add_epi16(d, four), 3));
        if (k == 0 || k == 7) r = _mm256_avg_epu16(r, w[k]);
        out[k] = r;
    }
}

KVMIREL_AVX2 inline bool AnyLane(__m256i e) { return !_mm256_testz_si256(e, e); }

// Thirty-two lines in bytes: lines 0-7 of each 128-bit lane go through one
// 16-bit filter and lines 8-15 through another, each only when one of its
// sixteen lines changes. (On footage a group that changes nearly always
// needs both, whichever way the lines are grouped, so the in-lane unpacks
// are kept rather than permuted into whole lanes.)
KVMIREL_AVX2 inline void FilterBytes(__m256i v[8], __m256i e) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lowLines = _mm256_setr_epi64x(-1, 0, -1, 0);
    const bool low = !_mm256_testz_si256(e, lowLines);
    const bool high = !_mm256_testc_si256(lowLines, e);  // a bit of e outside lowLines
    __m256i a[8], b[8];
    for (int k = 0; k < 8; ++k) {
        a[k] = _mm256_unpacklo_epi8(v[k], zero);
        b[k] = _mm256_unpackhi_epi8(v[k], zero);
    }
    __m256i fa[8], fb[8];
    if (low) FilterLanes(a, _mm256_unpacklo_epi8(e, zero), fa);
    if (high) FilterLanes(b, _mm256_unpackhi_epi8(e, zero), fb);
    for (int k = 0; k < 8; ++k)
        v[k] = _mm256_packus_epi16(low ? fa[k] : a[k], high ? fb[k] : b[k]);
}

// TransposeHalves in each 128-bit lane.
KVMIREL_AVX2 inline void TransposeHalves(__m256i r[8]) {
    __m256i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    b[0] = _mm256_unpacklo_epi16(a[0], a[2]);
    b[1] = _mm256_unpackhi_epi16(a[0], a[2]);
    b[2] = _mm256_unpacklo_epi16(a[1], a[3]);
    b[3] = _mm256_unpackhi_epi16(a[1], a[3]);
    b[4] = _mm256_unpacklo_epi16(a[4], a[6]);
    b[5] = _mm256_unpackhi_epi16(a[4], a[6]);
    b[6] = _mm256_unpacklo_epi16(a[5], a[7]);
    b[7] = _mm256_unpackhi_epi16(a[5], a[7]);
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm256_unpacklo_epi32(b[i], b[i + 4]);
        a[2 * i + 1] = _mm256_unpackhi_epi32(b[i], b[i + 4]);
    }
    for (int j = 0; j < 4; ++j) {
        r[2 * j] = _mm256_unpacklo_epi64(a[j], a[j + 4]);
        r[2 * j + 1] = _mm256_unpackhi_epi64(a[j], a[j + 4]);
    }
}

struct Grid {
    uint8_t* origin;
    ptrdiff_t stride;
    int W, H;
    const BlockMotionRecord* motion;
    int across, down;
    bool avx2;
};

// |mvX| + |mvY| of a macroblock, the indices clamped to the field.
inline long long MacroblockMotion(const Grid& g, int col, int row) {
    const BlockMotionRecord& r =
        g.motion[std::min(col, g.across - 1) + std::min(row, g.down - 1) * g.across];
    return std::llabs(r.m_mvX) + std::llabs(r.m_mvY);
}
inline int TermOf(long long larger) { return int(std::min<long long>(larger >> 2, 1 << 20)); }

// The whole pairs of macroblocks of the edge above grid row 8k, 32 columns
// at once, one macroblock to a lane; returns the first column left.
KVMIREL_AVX2 int HorizontalEdgeAvx2(const Grid& g, int k, uint8_t* line) {
    __m256i flat = _mm256_set1_epi8(char(LimitsOf(0).flat));
    __m256i range = _mm256_set1_epi8(char(LimitsOf(0).range));
    int x = 0;
    for (; x + 32 <= g.W; x += 32) {
        if (g.motion) {
            const int m = x / 16;
            const Limits a = LimitsOf(TermOf(std::max(MacroblockMotion(g, m, (k - 1) / 2),
                                                      MacroblockMotion(g, m, k / 2))));
            const Limits b = LimitsOf(TermOf(std::max(MacroblockMotion(g, m + 1, (k - 1) / 2),
                                                      MacroblockMotion(g, m + 1, k / 2))));
            flat = _mm256_setr_m128i(_mm_set1_epi8(char(a.flat)), _mm_set1_epi8(char(b.flat)));
            range = _mm256_setr_m128i(_mm_set1_epi8(char(a.range)), _mm_set1_epi8(char(b.range)));
        }
        __m256i v[8];
        for (int r = 0; r < 8; ++r)
            v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + r * g.stride + x));
        const __m256i e = LineWeights(v, flat, range);
        if (!AnyLane(e)) continue;
        FilterBytes(v, e);
        for (int r = 0; r < 8; ++r)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + r * g.stride + x), v[r]);
    }
    return x;
}

// The edge above grid row 8k, down every column (rows 8k - 4 .. 8k + 3).
template <bool kSimd>
void HorizontalEdge(const Grid& g, int k) {
    uint8_t* line = g.origin + (8 * k - 4) * g.stride;
    int x = 0;
    if (kSimd) {
        if (g.avx2) x = HorizontalEdgeAvx2(g, k, line);
        // Sixteen columns at once, from multiples of 16: one macroblock.
        Limits l = LimitsOf(0);
        for (; x + 8 <= g.W; x += 16) {
            if (g.motion)
                l = LimitsOf(TermOf(std::max(MacroblockMotion(g, x / 16, (k - 1) / 2),
                                             MacroblockMotion(g, x / 16, k / 2))));
            const bool whole = x + 16 <= g.W;
            __m128i v[8];
            for (int r = 0; r < 8; ++r) {
                const __m128i* p = reinterpret_cast<const __m128i*>(line + r * g.stride + x);
                // Eight columns left: the zero half has range 0 and stays.
                v[r] = whole ? _mm_loadu_si128(p) : _mm_loadl_epi64(p);
            }
            const __m128i e =
                LineWeights(v, _mm_set1_epi8(char(l.flat)), _mm_set1_epi8(char(l.range)));
            if (!AnyLane(e)) continue;
            FilterBytes(v, e);
            for (int r = 0; r < 8; ++r) {
                __m128i* p = reinterpret_cast<__m128i*>(line + r * g.stride + x);
                if (whole)
                    _mm_storeu_si128(p, v[r]);
                else
                    _mm_storel_epi64(p, v[r]);
            }
        }
        x = g.W & ~7;
    }
    for (; x < g.W; ++x) {
        const int F =
            g.motion ? MotionTerm(g.motion, g.across, g.down, x / 16, (k - 1) / 2, x / 16, k / 2)
                     : 0;
        StrongDeblockLine(line + x, int(g.stride), F);
    }
}

inline int VerticalMotionTerm(const Grid& g, int k, int y) {
    return g.motion ? MotionTerm(g.motion, g.across, g.down, (k - 1) / 2, y / 16, k / 2, y / 16)
                    : 0;
}

// The macroblock row of rows 4-7 of a group of kRows rows from grid row y.
template <int kRows>
int MacroblockRow1(int y) {
    return kRows == 8 ? (y + 4) / 16 : y / 16;
}

// The limits of the pair k = 2m + 1, k + 1 as four 32-bit groups (rows 0-3
// and 4-7 of edge k, then of edge k + 1): edge k lies inside macroblock m,
// edge k + 1 between m and m + 1, whose motion in the two macroblock rows
// is m0, m1 and n0, n1.
struct PairLimits {
    uint32_t flat[4], range[4];
};
inline PairLimits LimitsOfPair(long long m0, long long m1, long long n0, long long n1) {
    const Limits l[4] = {LimitsOf(TermOf(m0)), LimitsOf(TermOf(m1)),
                         LimitsOf(TermOf(std::max(m0, n0))), LimitsOf(TermOf(std::max(m1, n1)))};
    PairLimits p;
    for (int i = 0; i < 4; ++i) {
        p.flat[i] = Bytes4(l[i].flat);
        p.range[i] = Bytes4(l[i].range);
    }
    return p;
}

// Two pairs at once from odd edge k on, 32 columns from 8k - 4, the pair
// k, k + 1 in the low 128-bit lane and k + 2, k + 3 in the high one; returns
// the first edge left.
template <int kRows>
KVMIREL_AVX2 int VerticalEdgeGroupAvx2(const Grid& g, int y) {
    uint8_t* base = g.origin + y * g.stride;
    const int edges = g.W / 8;
    const int row0 = y / 16, row1 = MacroblockRow1<kRows>(y);
    __m256i flat = _mm256_set1_epi8(char(LimitsOf(0).flat));
    __m256i range = _mm256_set1_epi8(char(LimitsOf(0).range));
    long long m0 = 0, m1 = 0;
    if (g.motion) {
        m0 = MacroblockMotion(g, 0, row0);
        m1 = MacroblockMotion(g, 0, row1);
    }
    int k = 1;
    for (; k + 4 <= edges; k += 4) {
        if (g.motion) {
            const int m = k / 2;
            const long long n0 = MacroblockMotion(g, m + 1, row0);
            const long long n1 = MacroblockMotion(g, m + 1, row1);
            const long long o0 = MacroblockMotion(g, m + 2, row0);
            const long long o1 = MacroblockMotion(g, m + 2, row1);
            const PairLimits a = LimitsOfPair(m0, m1, n0, n1), b = LimitsOfPair(n0, n1, o0, o1);
            flat = _mm256_setr_epi32(int(a.flat[0]), int(a.flat[1]), int(a.flat[2]),
                                     int(a.flat[3]), int(b.flat[0]), int(b.flat[1]),
                                     int(b.flat[2]), int(b.flat[3]));
            range = _mm256_setr_epi32(int(a.range[0]), int(a.range[1]), int(a.range[2]),
                                      int(a.range[3]), int(b.range[0]), int(b.range[1]),
                                      int(b.range[2]), int(b.range[3]));
            m0 = o0;
            m1 = o1;
        }
        uint8_t* p = base + 8 * k - 4;
        __m256i v[8];
        for (int r = 0; r < 8; ++r)
            v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (r % kRows) * g.stride));
        TransposeHalves(v);
        const __m256i e = LineWeights(v, flat, range);
        if (!AnyLane(e)) continue;
        FilterBytes(v, e);
        TransposeHalves(v);
        for (int r = 0; r < kRows; ++r)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + r * g.stride), v[r]);
    }
    return k;
}

// The vertical edges of kRows (8 or 4) rows from grid row y, a multiple of
// 4; with four rows each is read twice over and only the first copy is
// stored. Edges go in pairs k, k + 1 for odd k: sixteen columns from
// 8k - 4 whose lines across edge k lie in the low byte lanes and those
// across edge k + 1 in the high ones, rows 0-3 and 4-7 in each half. The
// AVX2 form takes what it can; the pairs it leaves follow here.
template <int kRows>
void VerticalEdgeGroup(const Grid& g, int y) {
    uint8_t* base = g.origin + y * g.stride;
    const int edges = g.W / 8;  // edges 1 .. edges - 1
    const int row0 = y / 16, row1 = MacroblockRow1<kRows>(y);
    const int k0 = g.avx2 ? VerticalEdgeGroupAvx2<kRows>(g, y) : 1;
    __m128i flat = _mm_set1_epi8(char(LimitsOf(0).flat));
    __m128i range = _mm_set1_epi8(char(LimitsOf(0).range));
    // The motion of macroblock m (left of and across edge 2m + 1) in both
    // macroblock rows, carried from one pair to the next.
    long long m0 = 0, m1 = 0;
    if (g.motion) {
        m0 = MacroblockMotion(g, k0 / 2, row0);
        m1 = MacroblockMotion(g, k0 / 2, row1);
    }
    for (int k = k0; k < edges; k += 2) {
        const bool pair = k + 1 < edges;
        if (g.motion) {
            const int m = k / 2;
            const long long n0 = MacroblockMotion(g, m + 1, row0);
            const long long n1 = MacroblockMotion(g, m + 1, row1);
            const PairLimits l = LimitsOfPair(m0, m1, n0, n1);
            flat = _mm_setr_epi32(int(l.flat[0]), int(l.flat[1]), int(l.flat[2]), int(l.flat[3]));
            range = _mm_setr_epi32(int(l.range[0]), int(l.range[1]), int(l.range[2]),
                                   int(l.range[3]));
            m0 = n0;
            m1 = n1;
        }
        uint8_t* p = base + 8 * k - 4;
        __m128i v[8];
        for (int r = 0; r < 8; ++r) {
            const __m128i* q = reinterpret_cast<const __m128i*>(p + (r % kRows) * g.stride);
            // A last edge alone: the zero half has range 0 and stays.
            v[r] = pair ? _mm_loadu_si128(q) : _mm_loadl_epi64(q);
        }
        TransposeHalves(v);
        const __m128i e = LineWeights(v, flat, range);
        if (!AnyLane(e)) continue;
        FilterBytes(v, e);
        TransposeHalves(v);
        for (int r = 0; r < kRows; ++r) {
            __m128i* q = reinterpret_cast<__m128i*>(p + r * g.stride);
            if (pair)
                _mm_storeu_si128(q, v[r]);
            else
                _mm_storel_epi64(q, v[r]);
        }
    }
}

// The vertical edges of grid rows y0 .. y1 - 1; y0 is a multiple of 4, so
// each four-row group lies in one macroblock row.
template <bool kSimd>
void VerticalEdges(const Grid& g, int y0, int y1) {
    int y = y0;
    if (kSimd) {
        for (; y + 8 <= y1; y += 8) VerticalEdgeGroup<8>(g, y);
        if (y + 4 <= y1) {
            VerticalEdgeGroup<4>(g, y);
            y += 4;
        }
    }
    for (; y < y1; ++y) {
        uint8_t* row = g.origin + y * g.stride;
        for (int k = 1; k < g.W / 8; ++k)
            StrongDeblockLine(row + 8 * k - 4, 1, VerticalMotionTerm(g, k, y));
    }
}

template <bool kSimd>
void HorizontalPass(const Grid& g) {
    for (int k = 1; k < g.H / 8; ++k) HorizontalEdge<kSimd>(g, k);
}

template <bool kSimd>
void VerticalPass(const Grid& g) {
    VerticalEdges<kSimd>(g, 0, g.H);
}

bool MakeGrid(const CStrongDeblocker& d, uint8_t* plane, const BlockMotionRecord* motion,
              int xOffset, int yOffset, Grid* g) {
    if (!plane || xOffset < 0 || yOffset < 0 || xOffset >= d.m_width || yOffset >= d.m_height)
        return false;
    if (xOffset || yOffset || d.m_blocks16Across == 0 || d.m_blocks16Down == 0) motion = nullptr;
    g->origin = plane + ptrdiff_t(yOffset) * d.m_stride + xOffset;
    g->stride = d.m_stride;
    g->W = d.m_width - xOffset;
    g->H = d.m_height - yOffset;
    g->motion = motion;
    g->across = d.m_blocks16Across;
    g->down = d.m_blocks16Down;
    g->avx2 = d.UsesAvx2();
    return true;
}

}  // namespace

void CStrongDeblocker::Process(uint8_t* plane, const BlockMotionRecord* motion, int xOffset,
                               int yOffset) {
    FilterHorizontalEdges(plane, motion, xOffset, yOffset);
    FilterVerticalEdges(plane, motion, xOffset, yOffset);
}

void CStrongDeblocker::FilterHorizontalEdges(uint8_t* plane, const BlockMotionRecord* motion,
                                             int xOffset, int yOffset) {
    Grid g;
    if (MakeGrid(*this, plane, motion, xOffset, yOffset, &g)) HorizontalPass<true>(g);
}

void CStrongDeblocker::FilterVerticalEdges(uint8_t* plane, const BlockMotionRecord* motion,
                                           int xOffset, int yOffset) {
    Grid g;
    if (MakeGrid(*this, plane, motion, xOffset, yOffset, &g)) VerticalPass<true>(g);
}

void CStrongDeblocker::ProcessReference(uint8_t* plane, const BlockMotionRecord* motion,
                                        int xOffset, int yOffset) {
    Grid g;
    if (!MakeGrid(*this, plane, motion, xOffset, yOffset, &g)) return;
    HorizontalPass<false>(g);
    VerticalPass<false>(g);
}

bool CStrongDeblocker::UsesAvx2() const { return !m_forceSse2 && vxp::CpuHasAvx2(); }

int CStrongDeblocker::BandCount(int yOffset) const {
    if (m_width <= 0 || yOffset < 0 || yOffset >= m_height) return 0;
    return (m_height - yOffset) / 8 + 1;
}

void CStrongDeblocker::ProcessBand(uint8_t* plane, const BlockMotionRecord* motion, int xOffset,
                                   int yOffset, int band) const {
    Grid g;
    if (band < 0 || band >= BandCount(yOffset) ||
        !MakeGrid(*this, plane, motion, xOffset, yOffset, &g))
        return;
    // Band k holds the rows that the edge above grid row 8k touches; the
    // first and last bands take the rows outside every such edge.
    const int last = g.H / 8;
    const int y0 = band == 0 ? 0 : 8 * band - 4, y1 = band == last ? g.H : 8 * band + 4;
    if (band >= 1 && band < last) HorizontalEdge<true>(g, band);
    VerticalEdges<true>(g, y0, y1);
}
