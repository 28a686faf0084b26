#include "kernels/edge_smoother.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kMaxDimension = 1 << 15;

struct EdgeTables {
    uint8_t direction[512 * 512];
    uint8_t mask[256];

    EdgeTables() {
        const double degrees = 180.0 / (4.0 * std::atan(1.0));
        for (int qy = 0; qy < 512; ++qy)
            for (int qx = 0; qx < 512; ++qx) {
                int X = qx - 255, Y = qy - 255;
                uint8_t bin = 0;
                if (X != 0 || Y != 0) {
                    double theta =
                        std::atan2(static_cast<double>(X), static_cast<double>(Y)) * degrees;
                    if (theta < 0) theta += 180.0;
                    if (theta <= 11.25 || theta > 168.75)
                        bin = 1;
                    else if (theta <= 33.75)
                        bin = 2;
                    else if (theta <= 56.25)
                        bin = 4;
                    else if (theta <= 78.75)
                        bin = 8;
                    else if (theta <= 101.25)
                        bin = 16;
                    else if (theta <= 123.75)
                        bin = 32;
                    else if (theta <= 146.25)
                        bin = 64;
                    else
                        bin = 128;
                }
                direction[qy * 512 + qx] = bin;
            }
        std::memset(mask, 0, sizeof mask);
        mask[1] = 24;
        mask[2] = 60;
        mask[4] = 36;
        mask[8] = 102;
        mask[16] = 66;
        mask[32] = 195;
        mask[64] = 129;
        mask[128] = 153;
    }
};

// Built on first use, once, whichever thread gets there first.
const EdgeTables& Tables() {
    static const EdgeTables tables;
    return tables;
}

// The eight neighbours in mask-bit order, bit 128 first.
struct Offset {
    int dy, dx;
    uint8_t bit;
};
constexpr Offset kNeighbours[8] = {{-1, -1, 128}, {-1, 0, 64}, {-1, 1, 32}, {0, -1, 16},
                                   {0, 1, 8},     {1, -1, 4},  {1, 0, 2},   {1, 1, 1}};

inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Whether the 16 samples at p all equal v.
inline bool All16(const uint8_t* p, uint8_t v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), _mm_set1_epi8(static_cast<char>(v)))) ==
           0xffff;
}

// Widen for 16 samples: each direction with its two neighbouring bins.
inline __m128i Widen16(__m128i d) {
    const __m128i up =
        _mm_or_si128(_mm_add_epi8(d, d), _mm_and_si128(_mm_srli_epi16(d, 7), _mm_set1_epi8(1)));
    const __m128i down =
        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(d, 1), _mm_set1_epi8(0x7f)),
                     _mm_and_si128(_mm_slli_epi16(d, 7), _mm_set1_epi8(static_cast<char>(0x80))));
    return _mm_or_si128(d, _mm_or_si128(up, down));
}

// 0xff where a and b share a bit.
inline __m128i Share16(__m128i a, __m128i b) {
    return _mm_xor_si128(_mm_cmpeq_epi8(_mm_and_si128(a, b), _mm_setzero_si128()),
                         _mm_set1_epi8(-1));
}

inline void Or16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(Load16(p), v));
}

// The links of row d (directions, the next row A further on) to its right,
// down-left, down and down-right neighbours whose direction shares a bit with
// its widened one, marked at both ends: bits 8, 4, 2, 1 at the sample and 16,
// 32, 64, 128 at the neighbour. Columns outside 0 .. cw - 1 take no part (cw
// a multiple of 16); the writes just outside them add nothing.
void LinkRow(const uint8_t* d, uint8_t* links, size_t A, int cw) {
    const uint8_t* below = d + A;
    uint8_t* l1 = links + A;
    for (int x = 0; x < cw; x += 16) {
        const __m128i wide = Widen16(Load16(d + x));
        __m128i right = Load16(d + x + 1), downRight = Load16(below + x + 1);
        // Nothing lies left of column 0.
        const __m128i downLeft = x > 0 ? Load16(below + x - 1) : _mm_slli_si128(Load16(below), 1);
        if (x + 16 == cw) {
            const __m128i last = _mm_srli_si128(_mm_set1_epi8(-1), 1);  // lanes 0 .. 14
            right = _mm_and_si128(right, last);
            downRight = _mm_and_si128(downRight, last);
        }
        const __m128i m8 = Share16(right, wide), m4 = Share16(downLeft, wide);
        const __m128i m2 = Share16(Load16(below + x), wide), m1 = Share16(downRight, wide);
        auto bits = [](__m128i m, int bit) {
            return _mm_and_si128(m, _mm_set1_epi8(static_cast<char>(bit)));
        };
        Or16(links + x, _mm_or_si128(_mm_or_si128(bits(m8, 8), bits(m4, 4)),
                                     _mm_or_si128(bits(m2, 2), bits(m1, 1))));
        Or16(links + x + 1, bits(m8, 16));
        if (x > 0)
            Or16(l1 + x - 1, bits(m4, 32));
        else
            Or16(l1, _mm_srli_si128(bits(m4, 32), 1));  // lane 0 links nothing to its left
        Or16(l1 + x, bits(m2, 64));
        Or16(l1 + x + 1, bits(m1, 128));
    }
}

inline uint8_t Widen(uint8_t d) {
    return static_cast<uint8_t>(d | ((d << 1) | (d >> 7)) | ((d >> 1) | (d << 7)));
}

}  // namespace

const uint8_t* EdgeDirectionTable() { return Tables().direction; }
const uint8_t* EdgeNeighbourMask() { return Tables().mask; }

bool CEdgeSmoother::SetSize(int width, int height) {
    if (width == m_width && height == m_height && m_width > 0) return true;
    m_width = m_height = m_alignedWidth = m_alignedHeight = 0;
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return false;
    const int aw = (width + 15) & ~15, ah = (height + 15) & ~15;
    const size_t plane = static_cast<size_t>(aw) * ah;
    const size_t gradients = static_cast<size_t>(aw) * (ah + 2);
    // Left unzeroed: every sample read in a frame is written earlier in the
    // same frame, which memory checkers can then confirm.
    vxp::AlignedBuffer<uint8_t> out, directions, voted, links;
    vxp::AlignedBuffer<int16_t> gradX, gradY;
    out.Allocate(plane, 16, false);
    directions.Allocate(plane, 16, false);
    voted.Allocate(plane, 16, false);
    links.Allocate(plane, 16, false);
    gradX.Allocate(gradients, 16, false);
    gradY.Allocate(gradients, 16, false);
    m_pOut.swap(out);
    m_pDirections.swap(directions);
    m_pVoted.swap(voted);
    m_pLinks.swap(links);
    m_pGradX.swap(gradX);
    m_pGradY.swap(gradY);
    m_width = width;
    m_height = height;
    m_alignedWidth = aw;
    m_alignedHeight = ah;
    return true;
}

void CEdgeSmoother::Process(const uint8_t* src, uint8_t* dst, int height, int width, int srcStride,
                            int dstStride, int agree) {
    if (!src || !dst || width <= 0 || height <= 0 || width > m_width || height > m_height ||
        srcStride < width || dstStride < width)
        return;
    const int cw = width & ~15;
    // Smaller pictures have no output sample.
    if (cw < 16 || height < 9) return;
    DetectDirections(src, height, cw, srcStride);
    SmoothAlongEdges(src, dst, height, cw, srcStride, dstStride, agree != 0);
}

void CEdgeSmoother::DetectDirections(const uint8_t* src, int height, int cw, int srcStride) {
    const size_t A = static_cast<size_t>(m_alignedWidth);
    int16_t* diff = m_pGradX.data();  // row y + 1 holds row y
    int16_t* sum = m_pGradY.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = src + static_cast<size_t>(y) * srcStride;
        int16_t* d = diff + (y + 1) * A;
        int16_t* s = sum + (y + 1) * A;
        s[0] = static_cast<int16_t>(3 * p[0] + p[1]);
        d[0] = static_cast<int16_t>(p[0] - p[1]);
        for (int x = 1; x < cw - 1; ++x) {
            s[x] = static_cast<int16_t>(p[x - 1] + 2 * p[x] + p[x + 1]);
            d[x] = static_cast<int16_t>(p[x - 1] - p[x + 1]);
        }
        s[cw - 1] = static_cast<int16_t>(p[cw - 2] + 3 * p[cw - 1]);
        d[cw - 1] = static_cast<int16_t>(p[cw - 2] - p[cw - 1]);
    }
    std::memcpy(diff, diff + A, cw * sizeof(int16_t));
    std::memcpy(sum, sum + A, cw * sizeof(int16_t));
    std::memcpy(diff + (height + 1) * A, diff + height * A, cw * sizeof(int16_t));
    std::memcpy(sum + (height + 1) * A, sum + height * A, cw * sizeof(int16_t));

    const uint8_t* table = Tables().direction;
    for (int y = 0; y < height; ++y) {
        const int16_t* d0 = diff + y * A;
        const int16_t* d1 = d0 + A;
        const int16_t* d2 = d1 + A;
        const int16_t* s0 = sum + y * A;
        const int16_t* s2 = s0 + 2 * A;
        uint8_t* dir = m_pDirections.data() + y * A;
        for (int x = 0; x < cw; ++x) {
            int gx = d0[x] + 2 * d1[x] + d2[x];
            int gy = s0[x] - s2[x];
            dir[x] =
                gx * gx + gy * gy > 3600 ? table[((gy + 1022) >> 2) * 512 + ((gx + 1022) >> 2)] : 0;
        }
    }
}

void CEdgeSmoother::SmoothAlongEdges(const uint8_t* src, uint8_t* dst, int height, int cw,
                                     int srcStride, int dstStride, bool agree) {
    const size_t A = static_cast<size_t>(m_alignedWidth);
    const uint8_t* mask = Tables().mask;
    uint8_t* dir = m_pDirections.data();
    uint8_t* voted = m_pVoted.data();
    uint8_t* weight = m_pOut.data();
    uint8_t* links = m_pLinks.data();
    auto at = [A](uint8_t* plane, int y, int x) -> uint8_t& { return plane[y * A + x]; };
    // Direction (or vote) of a neighbour; outside the columns in use, none.
    auto get = [A, cw](const uint8_t* plane, int y, int x) -> uint8_t {
        return x < 0 || x >= cw ? 0 : plane[y * A + x];
    };

    // The vote covers rows 2 .. height - 3, the isolation test reads one row
    // more on each side: those rows hold no vote, never an earlier frame's.
    for (int y : {0, 1, height - 2, height - 1}) std::memset(voted + y * A, 0, cw);

    // 1. Vote over each 3x3 neighbourhood. Most of a picture is no edge: a
    // group of 16 whose neighbourhoods hold no direction at all is done at
    // once, as the sample-by-sample rule would do it.
    for (int y = 2; y < height - 2; ++y)
        for (int x = 0; x < cw; ++x) {
            if ((x & 15) == 0) {
                const uint8_t* r = dir + (y - 1) * A + x;
                const __m128i any16 =
                    _mm_or_si128(_mm_or_si128(Load16(r), Load16(r + A)), Load16(r + 2 * A));
                bool none = _mm_movemask_epi8(_mm_cmpeq_epi8(any16, _mm_setzero_si128())) == 0xffff;
                for (int dy = -1; dy <= 1 && none; ++dy)
                    none = get(dir, y + dy, x - 1) == 0 && get(dir, y + dy, x + 16) == 0;
                if (none) {
                    std::memset(weight + y * A + x, 2, 16);
                    std::memset(voted + y * A + x, 0, 16);
                    x += 15;
                    continue;
                }
            }
            uint8_t values[9];
            uint8_t any = 0;
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) any |= values[n++] = get(dir, y + dy, x + dx);
            const uint8_t centre = at(dir, y, x);
            if (!any) {
                at(weight, y, x) = 2;
                at(voted, y, x) = 0;
                continue;
            }
            int counts[8] = {};
            int u = 0;
            for (uint8_t v : values)
                if (v) {
                    ++counts[__builtin_ctz(v)];
                    ++u;
                }
            int t = 0, o = 0;
            for (int b = 0; b < 8; ++b)
                if (counts[b] > t) t = counts[b], o = 1 << b;
            const int k = __builtin_popcount(any);
            at(weight, y, x) = centre && k > 3 ? 0 : 2;
            at(voted, y, x) = !centre || k > 3 ? 0 : (2 * t < u ? centre : static_cast<uint8_t>(o));
        }

    // 2. Remove samples with no voted neighbour along their edge. A sample
    // without a vote has no neighbour along an edge: a group of 16 of them
    // loses the weight of every direction it had, and all become undecided.
    for (int y = 2; y < height - 2; ++y)
        for (int x = 0; x < cw; ++x) {
            if ((x & 15) == 0 && All16(voted + y * A + x, 0)) {
                uint8_t* d = dir + y * A + x;
                uint8_t* w = weight + y * A + x;
                const __m128i keep = _mm_cmpeq_epi8(Load16(d), _mm_setzero_si128());
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_and_si128(Load16(w), keep));
                std::memset(d, 255, 16);
                x += 15;
                continue;
            }
            const uint8_t v = at(voted, y, x);
            const uint8_t m = mask[v];
            bool isolated = true;
            for (const Offset& o : kNeighbours)
                if ((m & o.bit) && get(voted, y + o.dy, x + o.dx)) {
                    isolated = false;
                    break;
                }
            if (isolated && at(dir, y, x)) at(weight, y, x) = 0;
            at(dir, y, x) = v == 0 || isolated ? 255 : v;
        }

    // 3. Agreement along the edge, and extension into undecided neighbours.
    if (agree) {
        const uint8_t* copy = voted;
        for (int y = 0; y < height; ++y) {
            std::memcpy(voted + y * A, dir + y * A, cw);
            std::memset(links + y * A, 0, cw);
        }
        for (int y = 0; y < height - 2; ++y) LinkRow(dir + y * A, links + y * A, A, cw);
        // Groups of 16 samples, nine phases each; every phase sees what the
        // earlier ones wrote. Within a phase each target has one writer, so
        // a sample-by-sample loop gives the same map as a vector step.
        static constexpr Offset kPhases[9] = {{-1, -1, 0}, {-1, 0, 0}, {-1, 1, 0},
                                              {0, -1, 0},  {0, 0, 0},  {0, 1, 0},
                                              {1, -1, 0},  {1, 0, 0},  {1, 1, 0}};
        const __m128i all = _mm_set1_epi8(-1);
        const __m128i notFirst = _mm_slli_si128(all, 1), notLast = _mm_srli_si128(all, 1);
        for (int y = 2; y < height - 2; ++y)
            for (int g = 0; g < cw; g += 16) {
                alignas(16) uint8_t passes[16];
                bool anyWork = false;
                for (int i = 0; i < 16; ++i) {
                    const uint8_t m = copy[y * A + g + i];
                    const uint8_t need = mask[m];
                    const bool pass = (links[y * A + g + i] & need) == need;
                    passes[i] = pass ? 0xff : 0;
                    anyWork |= !pass || m != 255;
                }
                if (!anyWork) continue;
                const __m128i pass = Load16(passes), source = Load16(copy + y * A + g);
                for (const Offset& ph : kPhases) {
                    uint8_t* t = dir + (y + ph.dy) * A + g + ph.dx;
                    const __m128i target = Load16(t);
                    __m128i take;
                    if (ph.dy == 0 && ph.dx == 0) {
                        // A sample that fails becomes undecided.
                        take = _mm_andnot_si128(pass, all);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(t), _mm_or_si128(target, take));
                        continue;
                    }
                    // An undecided neighbour inside the columns in use takes
                    // the direction of a sample that passes; the lanes just
                    // outside are stored back as they were.
                    take = _mm_and_si128(pass, _mm_cmpeq_epi8(target, all));
                    if (g == 0 && ph.dx < 0) take = _mm_and_si128(take, notFirst);
                    if (g + 16 == cw && ph.dx > 0) take = _mm_and_si128(take, notLast);
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(t),
                        _mm_or_si128(_mm_andnot_si128(take, target), _mm_and_si128(take, source)));
                }
            }
    }

    // 4. Halfway toward the mean along the edge (into m_pOut, over the weights).
    for (int y = 2; y < height - 2; ++y) {
        const uint8_t* rows[3] = {src + static_cast<size_t>(y - 1) * srcStride,
                                  src + static_cast<size_t>(y) * srcStride,
                                  src + static_cast<size_t>(y + 1) * srcStride};
        for (int x = 0; x < cw; ++x) {
            // Undecided samples keep their value: a group of 16 is a copy.
            if ((x & 15) == 0 && All16(dir + y * A + x, 255)) {
                std::memcpy(weight + y * A + x, rows[1] + x, 16);
                x += 15;
                continue;
            }
            const int o = rows[1][x];
            const uint8_t d = at(dir, y, x);
            uint8_t& out = at(weight, y, x);
            const uint8_t m = d == 255 ? 0 : mask[d];
            if (!m) {
                out = static_cast<uint8_t>(o);
                continue;
            }
            int sum = 0;
            for (const Offset& nb : kNeighbours)
                if (m & nb.bit) sum += rows[1 + nb.dy][std::clamp(x + nb.dx, 0, cw - 1)];
            int t = __builtin_popcount(m) == 2 ? (sum + 1) >> 1 : (sum + 2) >> 2;
            if (std::abs(o - t) > 50) t = o;
            const int r = (out * (t - o) + 4 * o + 2) >> 2;
            out = static_cast<uint8_t>(std::clamp(r, 0, 255));
        }
    }

    // 5. Output.
    for (int y = 4; y < height - 4; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * dstStride + 3, weight + y * A + 3, cw - 6);
}
