#include "kernels/strong_deblock.h"

#include <algorithm>
#include <cstdlib>

#include <emmintrin.h>

#include "kernels/sse2_transpose.h"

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

// Eight lines at once: lane i of v[k] is sample s(k) of line i; lines 0-3
// take the motion term F0 and lines 4-7 F1. Returns the mask of lines that
// were changed (all bits of a lane set).
inline __m128i FilterEightLines(__m128i v[8], int F0, int F1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i three = _mm_set1_epi16(3);
    __m128i flat = zero;  // minus the count of flat pairs
    __m128i lo = v[0], hi = v[0];
    for (int k = 0; k < 7; ++k) {
        const __m128i d =
            _mm_sub_epi16(_mm_max_epi16(v[k + 1], v[k]), _mm_min_epi16(v[k + 1], v[k]));
        flat = _mm_add_epi16(flat, _mm_cmplt_epi16(d, three));
        lo = _mm_min_epi16(lo, v[k + 1]);
        hi = _mm_max_epi16(hi, v[k + 1]);
    }
    const __m128i range = _mm_sub_epi16(hi, lo);
    // flat >= 6 - F, i.e. count > 5 - F (always true once 5 - F < 0).
    const __m128i count = _mm_sub_epi16(zero, flat);
    auto perHalf = [](int a, int b) {
        if (a == b) return _mm_set1_epi16(int16_t(a));
        return _mm_set_epi16(int16_t(b), int16_t(b), int16_t(b), int16_t(b), int16_t(a), int16_t(a),
                             int16_t(a), int16_t(a));
    };
    const __m128i enoughFlat =
        _mm_cmpgt_epi16(count, perHalf(std::max(-1, 5 - F0), std::max(-1, 5 - F1)));
    const __m128i inRange = _mm_andnot_si128(
        _mm_cmpeq_epi16(range, zero),
        _mm_cmplt_epi16(range, perHalf(std::min(20 + F0, 32767), std::min(20 + F1, 32767))));
    const __m128i mask = _mm_and_si128(enoughFlat, inRange);
    if (_mm_movemask_epi8(mask) == 0) return mask;

    const __m128i step = _mm_sub_epi16(_mm_max_epi16(v[4], v[3]), _mm_min_epi16(v[4], v[3]));
    __m128i e = _mm_add_epi16(_mm_sub_epi16(step, range), _mm_set1_epi16(8));
    e = _mm_min_epi16(_mm_set1_epi16(8), _mm_max_epi16(zero, e));

    // The 9-tap low pass with the line's ends repeated, as running sums: the
    // taps (1,1,2,2,4,2,2,1,1) are a 9-box plus a 5-box plus twice the centre.
    const __m128i eight = _mm_set1_epi16(8), four = _mm_set1_epi16(4), one = _mm_set1_epi16(1);
    auto t = [&](int j) { return v[std::clamp(j, 0, 7)]; };
    const __m128i s0x2 = _mm_add_epi16(v[0], v[0]);
    __m128i box9 =
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s0x2, s0x2), v[0]),
                      _mm_add_epi16(_mm_add_epi16(v[1], v[2]), _mm_add_epi16(v[3], v[4])));
    __m128i box5 = _mm_add_epi16(_mm_add_epi16(s0x2, v[0]), _mm_add_epi16(v[1], v[2]));
    __m128i out[8];
    for (int k = 0; k < 8; ++k) {
        if (k > 0) {
            box9 = _mm_sub_epi16(_mm_add_epi16(box9, t(k + 4)), t(k - 5));
            box5 = _mm_sub_epi16(_mm_add_epi16(box5, t(k + 2)), t(k - 3));
        }
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(box9, box5),
                                          _mm_add_epi16(_mm_add_epi16(v[k], v[k]), eight));
        const __m128i lp = _mm_srai_epi16(sum, 4);
        __m128i r =
            _mm_add_epi16(_mm_slli_epi16(v[k], 3), _mm_mullo_epi16(e, _mm_sub_epi16(lp, v[k])));
        r = _mm_srai_epi16(_mm_add_epi16(r, four), 3);
        if (k == 0 || k == 7) r = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(r, v[k]), one), 1);
        out[k] = r;
    }
    for (int k = 0; k < 8; ++k)
        v[k] = _mm_or_si128(_mm_and_si128(mask, out[k]), _mm_andnot_si128(mask, v[k]));
    return mask;
}

inline __m128i Load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}
inline void Store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}


struct Grid {
    uint8_t* origin;
    ptrdiff_t stride;
    int W, H;
    const BlockMotionRecord* motion;
    int across, down;
};

// The edge above grid row 8k, down every column (rows 8k - 4 .. 8k + 3).
template <bool kSimd>
void HorizontalEdge(const Grid& g, int k) {
    uint8_t* line = g.origin + (8 * k - 4) * g.stride;
    int x = 0;
    if (kSimd) {
        // Groups start at multiples of 8, so all eight columns share a macroblock.
        for (; x + 8 <= g.W; x += 8) {
            const int F = g.motion ? MotionTerm(g.motion, g.across, g.down, x / 16, (k - 1) / 2,
                                                x / 16, k / 2)
                                   : 0;
            __m128i v[8];
            for (int r = 0; r < 8; ++r) v[r] = Load8(line + r * g.stride + x);
            if (_mm_movemask_epi8(FilterEightLines(v, F, F)) == 0) continue;
            for (int r = 0; r < 8; ++r) Store8(line + r * g.stride + x, v[r]);
        }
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

// The vertical edges of kRows (8 or 4) rows from grid row y, a multiple of
// 4; four rows are filtered twice over and only the first copy is stored.
template <int kRows>
void VerticalEdgeGroup(const Grid& g, int y) {
    uint8_t* base = g.origin + y * g.stride;
    const bool twoMacroblockRows = kRows == 8 && y / 16 != (y + 4) / 16;
    for (int k = 1; k < g.W / 8; ++k) {
        const int F0 = VerticalMotionTerm(g, k, y);
        const int F1 = twoMacroblockRows ? VerticalMotionTerm(g, k, y + 4) : F0;
        __m128i v[8];
        for (int r = 0; r < 8; ++r) v[r] = Load8(base + (r % kRows) * g.stride + 8 * k - 4);
        Transpose8x8Epi16(v);
        if (_mm_movemask_epi8(FilterEightLines(v, F0, F1)) == 0) continue;
        Transpose8x8Epi16(v);
        for (int r = 0; r < kRows; ++r) Store8(base + r * g.stride + 8 * k - 4, v[r]);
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
