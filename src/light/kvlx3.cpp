/*
 * Adjusts contrast and colour of a 4:2:0 picture in place, holding back where the colour lies in a
 * fixed box of Y, U and V. Process checks the picture, sizes the mask and readies the chroma
 * table; RunFrame then has the caller or a team run FramePass. That pass counts luma in bands,
 * lets the caller build the luma table and works through chunks of rows, mask and chroma first,
 * luma once the table is published. SSE2 row kernels hand leftover pixels to the C ones. The
 * smoothed curve, cap, mean and level persist between frames.
 */
#include "light/kvlx3.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "framework/worker_thread.h"
#include "kvmirel/CVideoFrame.h"
#include "platform/platform.h"

namespace kvlx {

// ---- pixel kernels: C reference ------------------------------------------

namespace {

// The smallest distance to the six bounds says how deep a sample lies in the box; a mask below 128
// means outside. Y = 100, U = 110, V = 150 gives a distance of 16 and a mask of 144. One chroma
// sample covers two pixels in both rows, judged by the upper left luma alone.
void SkinMaskRowC(const uint8_t* y, const uint8_t* u, const uint8_t* v, int cw, uint8_t* mask0,
                  uint8_t* mask1) {
    for (int j = 0; j < cw; ++j) {
        const int Y = y[2 * j], U = u[j], V = v[j];
        int m = std::min({Y - 54, 240 - Y, U - 64, 126 - U, V - 134, 196 - V});
        const uint8_t b = static_cast<uint8_t>(Clamp(128 + m, 0, 255));
        mask0[2 * j] = mask0[2 * j + 1] = mask1[2 * j] = mask1[2 * j + 1] = b;
    }
}

void LumaDeltaRowC(const uint8_t* y, const uint8_t* lut, int16_t* d, int w) {
    for (int x = 0; x < w; ++x) d[x] = static_cast<int16_t>(lut[y[x]] - y[x]);
}

// Only brightening is weakened, by a factor in 32nds averaged from the headroom and the skin
// weight. At Y = 100 with d = 20 and a weight of 0, the factor is (32 + 0 + 1) >> 1 = 16 and the
// result 110.
inline uint8_t ApplyLuma(int Y, int d, int mask) {
    if (d > 0) d = (d * ((std::min(255 - Y, 32) + SkinWeight(mask) + 1) >> 1)) >> 5;
    return static_cast<uint8_t>(Clamp(Y + d, 0, 255));
}

// A quarter of the change applies everywhere and the rest scales with the weight: d = 20 gives 5
// at weight 0 and 5 + 15 = 20 at weight 32. The two shifts round down separately, so d = -5 at
// weight 32 comes out as -2 - 4 = -6, and the vector version has to shift the same way.
inline uint8_t ApplyChroma(int C, int d, int mask) {
    return static_cast<uint8_t>(Clamp(C + (d >> 2) + ((3 * d * SkinWeight(mask)) >> 7), 0, 255));
}

void ApplyLumaRowC(uint8_t* y, const int16_t* d, const uint8_t* mask, int w) {
    for (int x = 0; x < w; ++x) y[x] = ApplyLuma(y[x], d[x], mask[x]);
}

void MapLumaRowC(uint8_t* y, const uint8_t* mask, const uint8_t* table, int w) {
    for (int x = 0; x < w; ++x) y[x] = table[SkinWeight(mask[x]) * 256 + y[x]];
}

void ChromaRowC(uint8_t* u, uint8_t* v, const uint16_t* table, const uint8_t* mask, int cw) {
    for (int j = 0; j < cw; ++j) {
        // Both samples are read before either is written, because the table is indexed by the
        // pair. The mask has luma resolution, hence 2 * j.
        const int U = u[j], V = v[j], t = table[U * 256 + V];
        u[j] = ApplyChroma(U, (t & 0xFF) - U, mask[2 * j]);
        v[j] = ApplyChroma(V, (t >> 8) - V, mask[2 * j]);
    }
}

// ---- pixel kernels: SSE2 ---------------------------------------------------

inline __m128i SkinWeight8(__m128i mask16) {
    // The lanes hold bytes widened to 16 bits, so 136 - mask can go down to -119 without wrapping.
    // A mask of 136 or more gives 0, one of 104 or less gives 32.
    __m128i sk = _mm_sub_epi16(_mm_set1_epi16(136), mask16);
    return _mm_min_epi16(_mm_max_epi16(sk, _mm_setzero_si128()), _mm_set1_epi16(32));
}

void SkinMaskRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int cw, uint8_t* mask0,
                     uint8_t* mask1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i even = _mm_set1_epi16(0x00FF);
    int j = 0;
    for (; j + 8 <= cw; j += 8) {
        // Keeping the low byte of each word picks the even luma samples, one per chroma sample, as
        // the C row does.
        const __m128i Y =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * j)), even);
        const __m128i U =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + j)), zero);
        const __m128i V =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + j)), zero);
        __m128i m = _mm_min_epi16(_mm_sub_epi16(Y, _mm_set1_epi16(54)),
                                  _mm_sub_epi16(_mm_set1_epi16(240), Y));
        m = _mm_min_epi16(m, _mm_sub_epi16(U, _mm_set1_epi16(64)));
        m = _mm_min_epi16(m, _mm_sub_epi16(_mm_set1_epi16(126), U));
        m = _mm_min_epi16(m, _mm_sub_epi16(V, _mm_set1_epi16(134)));
        m = _mm_min_epi16(m, _mm_sub_epi16(_mm_set1_epi16(196), V));
        m = _mm_add_epi16(m, _mm_set1_epi16(128));
        const __m128i b = _mm_packus_epi16(m, m);
        const __m128i twice = _mm_unpacklo_epi8(b, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask0 + 2 * j), twice);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask1 + 2 * j), twice);
    }
    SkinMaskRowC(y + 2 * j, u + j, v + j, cw - j, mask0 + 2 * j, mask1 + 2 * j);
}

// SSE2 has no gather. The lookups are made in general registers, their
// indices taken out of a vector eight bytes at a time (lane extracts cost two
// operations each) and their results put together there, so that the vector
// code gets them through one register move: read back from memory, sixteen
// byte stores would stall the vector load that follows them.
inline uint64_t Low64(__m128i v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(v)); }
inline uint64_t High64(__m128i v) { return Low64(_mm_unpackhi_epi64(v, v)); }

// Four table bytes, from the four 16-bit indices of `index`.
inline uint64_t Gather4(const uint8_t* table, uint64_t index) {
    // Each byte lands at its own position, so OR joins them. The top index needs no mask, as the
    // shift leaves just its 16 bits.
    return static_cast<uint64_t>(table[index & 0xFFFF]) |
           static_cast<uint64_t>(table[(index >> 16) & 0xFFFF]) << 8 |
           static_cast<uint64_t>(table[(index >> 32) & 0xFFFF]) << 16 |
           static_cast<uint64_t>(table[index >> 48]) << 24;
}

// Eight table bytes from the eight word indices of a vector, as the low half
// of a vector.
inline __m128i Gather8(const uint8_t* table, __m128i index) {
    return _mm_cvtsi64_si128(
        static_cast<int64_t>(Gather4(table, Low64(index)) | Gather4(table, High64(index)) << 32));
}

// Sixteen table bytes, lane k from table[index[k]].
inline __m128i Gather16(const uint8_t* table, const uint8_t* index) {
    uint64_t lo = 0, hi = 0;
    for (int k = 0; k < 8; ++k) {
        lo |= static_cast<uint64_t>(table[index[k]]) << 8 * k;
        hi |= static_cast<uint64_t>(table[index[k + 8]]) << 8 * k;
    }
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(lo)),
                              _mm_cvtsi64_si128(static_cast<int64_t>(hi)));
}

void LumaDeltaRowSse2(const uint8_t* y, const uint8_t* lut, int16_t* d, int w) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i L = Gather16(lut, y + x);
        // Differences run from -255 to 255, so both sides are widened before the subtraction.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                         _mm_sub_epi16(_mm_unpacklo_epi8(L, zero), _mm_unpacklo_epi8(Y, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 8),
                         _mm_sub_epi16(_mm_unpackhi_epi8(L, zero), _mm_unpackhi_epi8(Y, zero)));
    }
    LumaDeltaRowC(y + x, lut, d + x, w - x);
}

inline __m128i ApplyLuma8(__m128i Y, __m128i d, __m128i mask) {
    const __m128i headroom =
        _mm_min_epi16(_mm_sub_epi16(_mm_set1_epi16(255), Y), _mm_set1_epi16(32));
    const __m128i f = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(headroom, SkinWeight8(mask)), _mm_set1_epi16(1)), 1);
    // The product stays within 255 x 32 = 8160 either way and so fits a signed word. Falling lanes
    // are computed too, then replaced by their plain delta.
    const __m128i weakened = _mm_srai_epi16(_mm_mullo_epi16(d, f), 5);
    const __m128i up = _mm_cmpgt_epi16(d, _mm_setzero_si128());
    const __m128i r = _mm_or_si128(_mm_and_si128(up, weakened), _mm_andnot_si128(up, d));
    return _mm_add_epi16(Y, r);
}

void ApplyLumaRowSse2(uint8_t* y, const int16_t* d, const uint8_t* mask, int w) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i M = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + x));
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x + 8));
        const __m128i lo = ApplyLuma8(_mm_unpacklo_epi8(Y, zero), d0, _mm_unpacklo_epi8(M, zero));
        const __m128i hi = ApplyLuma8(_mm_unpackhi_epi8(Y, zero), d1, _mm_unpackhi_epi8(M, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(lo, hi));
    }
    ApplyLumaRowC(y + x, d + x, mask + x, w - x);
}

void MapLumaRowSse2(uint8_t* y, const uint8_t* mask, const uint8_t* table, int w) {
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i M = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + x));
        // The skin weight of a byte: 136 - mask saturated to 0, then capped.
        const __m128i sk = _mm_min_epu8(_mm_subs_epu8(_mm_set1_epi8(static_cast<char>(136)), M),
                                        _mm_set1_epi8(32));
        // With the level in the low byte and the weight in the high byte, each word already is
        // weight * 256 + level.
        const __m128i lo = Gather8(table, _mm_unpacklo_epi8(Y, sk));
        const __m128i hi = Gather8(table, _mm_unpackhi_epi8(Y, sk));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_unpacklo_epi64(lo, hi));
    }
    MapLumaRowC(y + x, mask + x, table, w - x);
}

inline __m128i ApplyChroma8(__m128i C, __m128i D, __m128i sk) {
    const __m128i D3 = _mm_add_epi16(D, _mm_add_epi16(D, D));
    // The product reaches at most 3 x 255 x 32 = 24480, so its low 16 bits are the exact value.
    const __m128i t =
        _mm_add_epi16(_mm_srai_epi16(D, 2), _mm_srai_epi16(_mm_mullo_epi16(D3, sk), 7));
    return _mm_add_epi16(C, t);
}

void ChromaRowSse2(uint8_t* u, uint8_t* v, const uint16_t* table, const uint8_t* mask, int cw) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0x00FF);
    // A block at a time: its indices, then its lookups in place, then the
    // vector step over them. A block's first lookups have long left the
    // store queue when the vector loads read them, and the vector step does
    // not wait on lookups put together in general registers (moves between
    // the two register files are slow).
    constexpr int kBlock = 256;
    alignas(16) uint16_t entries[kBlock];
    for (int b = 0; b < cw; b += kBlock) {
        const int n = std::min(kBlock, cw - b);
        uint8_t* ub = u + b;
        uint8_t* vb = v + b;
        const uint8_t* mb = mask + 2 * b;
        int j = 0;
        for (; j + 16 <= n; j += 16) {
            // V in the low byte and U in the high byte of each word: U * 256 + V.
            const __m128i U8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ub + j));
            const __m128i V8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vb + j));
            _mm_store_si128(reinterpret_cast<__m128i*>(entries + j), _mm_unpacklo_epi8(V8, U8));
            _mm_store_si128(reinterpret_cast<__m128i*>(entries + j + 8), _mm_unpackhi_epi8(V8, U8));
        }
        for (; j < n; ++j) entries[j] = static_cast<uint16_t>(ub[j] * 256 + vb[j]);
        for (j = 0; j < n; ++j) entries[j] = table[entries[j]];
        for (j = 0; j + 8 <= n; j += 8) {
            const __m128i T = _mm_load_si128(reinterpret_cast<const __m128i*>(entries + j));
            const __m128i U =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ub + j)), zero);
            const __m128i V =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vb + j)), zero);
            const __m128i sk = SkinWeight8(
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mb + 2 * j)), low));
            const __m128i outU = ApplyChroma8(U, _mm_sub_epi16(_mm_and_si128(T, low), U), sk);
            const __m128i outV = ApplyChroma8(V, _mm_sub_epi16(_mm_srli_epi16(T, 8), V), sk);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ub + j), _mm_packus_epi16(outU, outU));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(vb + j), _mm_packus_epi16(outV, outV));
        }
        // The tail looks its entries up again from u and v, which the vector step has not touched
        // there.
        ChromaRowC(ub + j, vb + j, table, mb + 2 * j, n - j);
    }
}

const Kvlx3Kernels kKernelsC = {SkinMaskRowC, LumaDeltaRowC, ApplyLumaRowC, MapLumaRowC,
                                ChromaRowC};
const Kvlx3Kernels kKernelsSse2 = {SkinMaskRowSse2, LumaDeltaRowSse2, ApplyLumaRowSse2,
                                   MapLumaRowSse2, ChromaRowSse2};
}  // namespace

const Kvlx3Kernels& Kvlx3KernelsC() { return kKernelsC; }
const Kvlx3Kernels& Kvlx3KernelsSse2() { return kKernelsSse2; }
// SSE2 is part of x86-64.
const Kvlx3Kernels& Kvlx3KernelsBest() { return kKernelsSse2; }

// ---- curves and tables -----------------------------------------------------

float ChromaGamma(int strength) {
    // Rises from 1 at strength 0 to 1.45 at 128, where both branches meet, and on to 1.75 at 255.
    if (strength <= 128) return 1.0f + static_cast<float>(strength) * 0.0035156254f;
    return 1.45f + static_cast<float>(strength - 128) * 0.29999995f / 127.0f;
}

// Pictures below this many pixels are done on the caller alone: a hand-over
// to the team costs more than their rows.
constexpr int64_t kTeamMinPixels = 64 * 1024;
constexpr int kMaxTeam = 8;

Kvlx3Core::~Kvlx3Core() = default;

Kvlx3Core::Kvlx3Core() : m_kernels(&Kvlx3KernelsBest()) {
    for (int k = 0; k < 256; ++k) {
        m_curve[k] = static_cast<float>(k);
        m_smoothed[k] = static_cast<float>(k);
        m_lut[k] = static_cast<uint8_t>(k);
    }
    // No gamma builds no tables: the first frame builds them for its
    // strength, so a filter that is never switched on never pays for them.
    m_tableGamma = 0.0f;
}

void Kvlx3Core::BuildChromaTables(int strength) {
    const float f = ChromaGamma(strength);
    // The same strength gives the very same float, so an exact comparison is enough to skip
    // refilling the 65536 entries.
    if (f == m_tableGamma) return;
    m_tableGamma = f;
    const float invF = 1.0f / f;
    for (int U = 0; U < 256; ++U)
        for (int V = 0; V < 256; ++V) {
            const int du = U - 128, dv = V - 128;
            const float r = std::sqrt(static_cast<float>(du * du + dv * dv));
            float E, c;
            // E is the distance from grey along this hue to the edge of a square reaching 128 each
            // way, which makes c the larger of |du| and |dv| over 128. For du = 64 and dv = 32, r
            // is 71.6, E is 143.1 and c is 0.5.
            if (du != 0) {
                const float t = static_cast<float>(std::abs(dv)) / static_cast<float>(std::abs(du));
                E = t < 1.0f ? 128.0f * std::sqrt(1.0f + t * t)
                             : 128.0f * std::sqrt(1.0f + 1.0f / (t * t));
                c = r / E;
            } else {
                E = 128.0f;
                c = static_cast<float>(std::abs(dv)) / 128.0f;
            }
            int newU = U, newV = V;
            // Pairs within 5 levels of grey keep their values, which also keeps r = 0 out of the
            // division. From 0.04 to 0.16 the factor blends from 1 to the full one, so there is no
            // jump. At gamma 1.45, c = 0.5 gives a factor of about 1.24, and the pair 192, 160
            // becomes 207, 168.
            if (c >= 0.04f) {
                const float full = E * std::pow(c, invF) / r;
                const float G = c > 0.16f ? full : (0.16f - c + (c - 0.04f) * full) / 0.12f;
                newU = Clamp(RoundEven(static_cast<float>(du) * G) + 128, 0, 255);
                newV = Clamp(RoundEven(static_cast<float>(dv) * G) + 128, 0, 255);
            }
            m_tableUV[U * 256 + V] = static_cast<uint16_t>(newU | newV << 8);
        }
}

// The cap goes in through the rule and the returned value replaces it, which is how BuildToneCurve
// carries it to the next frame. n / 32 is an integer division, so its remainder is dropped before
// the conversion.
void WaterFill(const int32_t* counts, int n, int low, int high, float budget, float* d,
               float* capInOut, float step) {
    *capInOut =
        WaterFill(counts, low, high, budget, d,
                  FillRule<float>{*capInOut, step, 0.5f, static_cast<float>(n / 32), false});
}

void Kvlx3Core::BuildToneCurve(int n) {
    ShapeCurve(m_histogram, n, &m_shape);
    float* d = m_shape.slopes;
    const int mean = m_histogram.mean;
    const int64_t change = std::llabs(static_cast<int64_t>(m_prevMean) - mean);
    float cap = m_cap, step = 0.0f;
    // A moving mean restarts the cap at 3.1; otherwise the cap left by the previous frame is used
    // with a step of 0.
    if (change > 2) {
        cap = 3.1f;
        step = 0.3f;
    }

    WaterFill(m_histogram.counts, n, m_shape.low, m_shape.high, m_shape.budget, d, &cap, step);

    // A steady mean gives g = 0.5, so an eighth of the new curve enters; a change of 3 gives 2, a
    // half. From 7 on g is 4 and the history is dropped at once, so the old curve does not linger
    // after a cut.
    const float g = 0.5f + 0.5f * static_cast<float>(std::min<int64_t>(change, 7));
    float a = 0.0f;
    for (int k = 0; k < 256; ++k) {
        a += d[k];
        m_smoothed[k] = (g * a + (4.0f - g) * m_smoothed[k]) / 4.0f;
    }
    // Darker pictures keep more of the curve: a mean of 64 or less gives b = 96, three quarters,
    // and one of 96 or more gives 64, a half.
    const int b = 160 - Clamp(mean, 64, 96);
    for (int k = 0; k < 256; ++k)
        m_curve[k] = (static_cast<float>(b) * m_smoothed[k] +
                      static_cast<float>(128 - b) * static_cast<float>(k)) /
                     128.0f;
    m_cap = cap;
    m_prevMean = mean;
}

void Kvlx3Core::BuildLumaTable(int64_t bright, int strength) {
    BuildToneCurve(SampleCount(m_rect));

    int steep = 0;
    for (int k = 0; k < 256; ++k) steep += Clamp(RoundEven(m_curve[k]), 0, 255) < k - 12;
    // The level moves one step per frame within 0..16, so going from one end to the other takes 16
    // frames.
    if (IsBright(bright, m_width, m_height) || steep > 8)
        m_level = std::min(m_level + 1, 16);
    else
        m_level = std::max(m_level - 1, 0);

    const int L = m_level;
    // At level 0 the curve values 16..239 are stretched over 0..255. At level 16 the factor is 255
    // / 255 and the offset 0, which leaves the curve as it is.
    const float stretch = 255.0f / static_cast<float>(2 * L + 223);
    for (int k = 0; k < 256; ++k)
        m_lut[k] = static_cast<uint8_t>(
            Clamp(RoundEven(stretch * (m_curve[k] - 16.0f + static_cast<float>(L))), 0, 255));

    // Lifts the darkest outputs while 32 stays at 32, so the two parts of the table join. At level
    // 0 the exponent is 0.5 and 8 becomes 32 x sqrt(0.25) = 16; at level 16 it is 1 and changes
    // nothing.
    const float shadowPower = 1.0f / (2.0f - static_cast<float>(L) / 16.0f);
    for (int k = 0; k < 128; ++k)
        if (m_lut[k] <= 32)
            m_lut[k] = static_cast<uint8_t>(Clamp(
                RoundEven(32.0f * std::pow(static_cast<float>(m_lut[k]) / 32.0f, shadowPower)), 0,
                32));

    // From 128 up the table applies in full and extra strength acts on the chroma gamma only. At
    // 64, an entry of 120 for level 100 becomes (12800 + 64 x 20) >> 7 = 110.
    if (strength < 128)
        for (int k = 0; k < 256; ++k)
            m_lut[k] = static_cast<uint8_t>((128 * k + strength * (m_lut[k] - k)) >> 7);
    BuildLumaOut();
}

void Kvlx3Core::BuildLumaOut() {
    // A pixel's output depends on its level and skin weight alone: the
    // kernels that weaken one delta per pixel, run once over every level
    // for each weight, give the table the rows then look up.
    alignas(16) uint8_t levels[256], mask[256];
    alignas(16) int16_t delta[256];
    for (int k = 0; k < 256; ++k) levels[k] = static_cast<uint8_t>(k);
    m_kernels->lumaDeltaRow(levels, m_lut, delta, 256);
    for (int s = 0; s < kSkinWeights; ++s) {
        uint8_t* row = m_lumaOut + s * 256;
        std::copy(levels, levels + 256, row);
        // 136 - s is the mask value whose skin weight is s. The row starts as the levels
        // themselves because the kernel works in place.
        std::fill(mask, mask + 256, static_cast<uint8_t>(136 - s));
        m_kernels->applyLumaRow(row, delta, mask, 256);
    }
}

void Kvlx3Core::RunFrame(const Frame& f) {
    // The counters have to start over before a team runs, as its members claim work and wait
    // through them.
    m_nextBand.store(0, std::memory_order_relaxed);
    m_bandsDone.Reset(0);
    m_nextChunk.store(0, std::memory_order_relaxed);
    m_tablesReady.Reset(0);
    const int ch = m_height / 2;
    if (int64_t(m_width) * m_height >= kTeamMinPixels && ch >= 2 * kMaxTeam) {
        int members = std::clamp(vxp::GetProcessorCount(), 1, kMaxTeam);
        if (m_teamLimit > 0) members = std::min(members, m_teamLimit);
        // The team is kept between frames and rebuilt when the wanted size changes. After a failed
        // allocation m_team is null, so the next large frame tries again.
        if (!m_team || m_teamAsked != members) {
            m_team.reset();
            m_teamAsked = members;
            try {
                m_team = std::make_unique<CWorkerTeam>(members - 1);
            } catch (const std::bad_alloc&) {
                // Without a team the caller does every row.
            }
        }
        if (m_team && m_team->Members() > 1) {
            // This lives on the caller's stack, so Run must not return before the last member has
            // finished.
            struct Pass {
                Kvlx3Core* core;
                const Frame* frame;
            } pass{this, &f};
            m_team->Run(
                [](void* context, int member, int) {
                    const Pass* p = static_cast<const Pass*>(context);
                    p->core->FramePass(*p->frame, member);
                },
                &pass);
            return;
        }
    }
    FramePass(f, 0);
}

// Team members run this at the same time and claim their work from shared counters, so any number
// of them, even one, completes the frame. The member number matters for one thing: member 0 builds
// the luma table.
void Kvlx3Core::FramePass(const Frame& f, int member) {
    // The luma statistics first, by whoever is there: the caller needs them
    // before anyone can write luma.
    for (;;) {
        const int b = m_nextBand.fetch_add(1, std::memory_order_relaxed);
        if (b >= kStatBands) break;
        StatBand& band = m_bands[b];
        // Neighbouring bands compute the same rounded bound, so no row is missed or counted twice.
        const int first = b * m_height / kStatBands, last = (b + 1) * m_height / kStatBands;
        std::fill(band.counts, band.counts + 256, 0);
        CountLevels(f.y, m_pitch, m_rect, first, last, band.counts);
        band.bright = CountBrightRows(f.y, m_width, m_pitch, first, last);
        m_bandsDone.FetchAddWakeAt(1, kStatBands);
    }
    if (member == 0) {
        // Whoever has claimed a band finishes it without waiting for anyone, so this wait cannot
        // deadlock.
        m_bandsDone.WaitUntil([](int done) { return done == kStatBands; });
        int64_t bright = 0;
        std::fill(m_histogram.counts, m_histogram.counts + 256, 0);
        for (const StatBand& band : m_bands) {
            for (int k = 0; k < 256; ++k) m_histogram.counts[k] += band.counts[k];
            bright += band.bright;
        }
        // This still gets the luma plane, so it belongs before the Publish that lets rows be
        // overwritten.
        FinishHistogram(f.y, m_rect, &m_histogram);
        BuildLumaTable(bright, f.strength);
        m_tablesReady.Publish(1);
    }
    // Chunks measured (and their chroma done) before the tables were ready,
    // whose luma waits for them.
    constexpr int kMaxPending = 128;
    int pending[kMaxPending];
    int waiting = 0;
    const int ch = m_height / 2;
    const int chunks = (ch + kChunkRows - 1) / kChunkRows;
    for (;;) {
        const int c = m_nextChunk.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks) break;
        const int first = c * kChunkRows, last = std::min(first + kChunkRows, ch);
        // Reads only the luma rows of its own chunk, so other members may already be rewriting
        // theirs.
        MaskAndChromaRows(f, first, last);
        // Postponing the luma lets a member go on with further chroma instead of idling; once the
        // list is full it waits here.
        if (m_tablesReady.Load() == 0 && waiting < kMaxPending) {
            pending[waiting++] = c;
            continue;
        }
        m_tablesReady.WaitUntil([](int ready) { return ready != 0; });
        LumaRows(f, first, last);
    }
    if (waiting == 0) return;
    m_tablesReady.WaitUntil([](int ready) { return ready != 0; });
    for (int k = 0; k < waiting; ++k) {
        const int first = pending[k] * kChunkRows;
        LumaRows(f, first, std::min(first + kChunkRows, ch));
    }
}

void Kvlx3Core::MaskAndChromaRows(const Frame& f, int first, int last) {
    const Kvlx3Kernels& K = *m_kernels;
    const size_t P = static_cast<size_t>(m_pitch), cp = P / 2;
    const int W = m_width, H = m_height, cw = W / 2, ch = H / 2;
    uint8_t* mask = m_mask.data();
    for (int i = first; i < last; ++i) {
        uint8_t* m0 = mask + 2 * i * P;
        uint8_t* ur = f.u + i * cp;
        uint8_t* vr = f.v + i * cp;
        // The mask is measured on the original U and V, so it has to precede the chroma row, which
        // overwrites them.
        K.skinMaskRow(f.y + 2 * i * P, ur, vr, cw, m0, m0 + P);
        // A mask of 0 gives the full skin weight of 32, so these pixels are treated as lying
        // outside the box.
        if (W > 2 * cw) m0[W - 1] = m0[P + W - 1] = 0;  // a last column without chroma
        K.chromaRow(ur, vr, m_tableUV, m0, cw);
    }
    if (last == ch && H > 2 * ch) {  // a last row without chroma
        uint8_t* m = mask + (H - 1) * P;
        std::fill(m, m + W, uint8_t{0});
    }
}

void Kvlx3Core::LumaRows(const Frame& f, int first, int last) {
    const Kvlx3Kernels& K = *m_kernels;
    const size_t P = static_cast<size_t>(m_pitch);
    const int W = m_width, H = m_height;
    const int end = last == H / 2 ? H : 2 * last;  // with a last row without chroma
    for (int r = 2 * first; r < end; ++r)
        K.mapLumaRow(f.y + r * P, m_mask.data() + r * P, m_lumaOut, W);
}

bool Kvlx3Core::Process(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int pitch,
                        int strength) {
    if (!y || !u || !v || width <= 0 || height <= 0 || width > pitch) return false;
    strength = Clamp(strength, 0, 255);
    if (strength == 0) return false;
    const vxp::Rect rect = FindActiveRect(y, width, height, pitch);
    if (SampleCount(rect) <= 0) return false;

    // The width is left out because mask rows lie pitch bytes apart. The new plane is allocated in
    // a local and swapped in on success, so after a failure m_pitch and m_height still describe
    // the old one.
    if (pitch != m_pitch || height != m_height) {
        const size_t area = static_cast<size_t>(pitch) * static_cast<size_t>(height);
        try {
            vxp::AlignedBuffer<uint8_t> mask;
            mask.Allocate(area, 16, true);
            m_mask.swap(mask);
        } catch (const std::bad_alloc&) {
            return false;  // the picture stays as it is; the old plane stays sized
        }
    }
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    m_rect = rect;

    // This comes before RunFrame because the chroma rows read the table without waiting for
    // anything.
    BuildChromaTables(strength);
    RunFrame(Frame{y, u, v, strength});
    return true;
}

}  // namespace kvlx

CKVLX3::CKVLX3() : VXFilter(L"VXF_KVLX3") {}

CKVLX3::~CKVLX3() = default;

bool CKVLX3::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IKVLX3") != 0) return false;
    *out = static_cast<IKVLX3*>(this);
    return true;
}

// Reads the switch and the strength once, so a change made by another thread meanwhile does not
// split a frame.
int CKVLX3::ProcessFrame(CVideoFrame* frame) {
    return ProcessFrameAs(frame, m_enabled.load(std::memory_order_relaxed),
                          m_strength.load(std::memory_order_relaxed));
}

int CKVLX3::ProcessFrameAs(CVideoFrame* frame, bool enabled, int strength) {
    if (!frame || !enabled || strength == 0) return 0;
    const FrameInfo& info = frame->m_info;
    return m_core.Process(frame->m_picture.m_y, frame->m_picture.m_u, frame->m_picture.m_v,
                          info.m_width, info.m_height, info.m_pitch, strength)
               ? 1
               : 0;
}

int CKVLX3::GetEnable(bool* out) {
    if (!out) return 0;
    *out = m_enabled.load(std::memory_order_relaxed);
    return 1;
}

int CKVLX3::SetEnable(bool on) {
    m_enabled.store(on, std::memory_order_relaxed);
    return 1;
}

int CKVLX3::GetStrength(int* out) {
    if (!out) return 0;
    *out = m_strength.load(std::memory_order_relaxed);
    return 1;
}

int CKVLX3::SetStrength(int strength) {
    // Relaxed order is enough, as no other data is handed over with this value.
    m_strength.store(kvlx::Clamp(strength, 0, 255), std::memory_order_relaxed);
    return 1;
}

int CKVLX3::ReservedA(bool) { return 1; }
int CKVLX3::ReservedB(bool) { return 1; }
