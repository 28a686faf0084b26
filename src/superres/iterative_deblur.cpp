#include "superres/iterative_deblur.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

void RatioRowC(const uint8_t* o, uint8_t* p, const uint16_t* reciprocal, int width) {
    for (int x = 0; x < width; ++x) {
        // 256 * 255 * 65535 does not fit in 32 bits signed: unsigned 64.
        const uint64_t q = (uint64_t(256) * o[x] * reciprocal[p[x]]) >> 16;
        p[x] = static_cast<uint8_t>(std::clamp(static_cast<int>(q) - 128, 0, 255));
    }
}

void UpdateRowC(const uint8_t* e, uint8_t* r, int width) {
    for (int x = 0; x < width; ++x) {
        const int v = ((r[x] * 256 * e[x]) >> 16) + (e[x] >> 1);
        r[x] = static_cast<uint8_t>(std::min(v, 255));
    }
}

// The ratio of eight 16-bit lanes: o256 holds the observed samples times 256
// (the byte in the high half), rec their reciprocal entries. The product's
// high half is exactly (256 o rec) >> 16.
inline __m128i RatioLanes(__m128i o256, __m128i rec) {
    // clamp(q - 128, 0, 255) in two saturating steps: q + 65152 reaches
    // 65535 exactly from q = 383 on, and less 65280 it is q - 128 above
    // q = 128 and 0 below.
    const __m128i q = _mm_mulhi_epu16(o256, rec);
    return _mm_subs_epu16(_mm_adds_epu16(q, _mm_set1_epi16(static_cast<short>(0xFE80))),
                          _mm_set1_epi16(static_cast<short>(0xFF00)));
}

// The reciprocal entries floor(65536 / d) of eight 16-bit lanes of d = p + 1
// (1..256), by a float division in place of the table, which SSE2 cannot
// gather from. It is exact in any rounding mode: 65536 / d is an integer
// (d a power of two, exact) or lies at least 1 / d above the integer below
// and below the one above, while one ulp of it is at most
// 2^-23 * 65536 / d = 2^-7 / d; truncation then gives the floor. d = 1 gives
// 65536, which the unsigned packing saturates to the table's 65535.
inline __m128i ReciprocalLanes(__m128i d16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 numerator = _mm_set1_ps(65536.0f);
    auto quarter = [&](__m128i d32) {
        return _mm_cvttps_epi32(_mm_div_ps(numerator, _mm_cvtepi32_ps(d32)));
    };
    // Unsigned 16-bit packing from the signed one: bias by 32768 and back.
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i packed =
        _mm_packs_epi32(_mm_sub_epi32(quarter(_mm_unpacklo_epi16(d16, zero)), bias),
                        _mm_sub_epi32(quarter(_mm_unpackhi_epi16(d16, zero)), bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

void RatioRowSse2(const uint8_t* o, uint8_t* p, const uint16_t* reciprocal, int width) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x));
        const __m128i a =
            RatioLanes(_mm_unpacklo_epi8(zero, ov),
                       ReciprocalLanes(_mm_add_epi16(_mm_unpacklo_epi8(pv, zero), one)));
        const __m128i b =
            RatioLanes(_mm_unpackhi_epi8(zero, ov),
                       ReciprocalLanes(_mm_add_epi16(_mm_unpackhi_epi8(pv, zero), one)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), _mm_packus_epi16(a, b));
    }
    RatioRowC(o + x, p + x, reciprocal, width - x);
}

void UpdateRowSse2(const uint8_t* e, uint8_t* r, int width) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i ev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x));
        const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
        auto half = [&](__m128i e16, __m128i r16) {
            // r * e <= 65025 fits an unsigned lane.
            const __m128i prod = _mm_srli_epi16(_mm_mullo_epi16(r16, e16), 8);
            return _mm_add_epi16(prod, _mm_srli_epi16(e16, 1));
        };
        const __m128i a = half(_mm_unpacklo_epi8(ev, zero), _mm_unpacklo_epi8(rv, zero));
        const __m128i b = half(_mm_unpackhi_epi8(ev, zero), _mm_unpackhi_epi8(rv, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_packus_epi16(a, b));
    }
    UpdateRowC(e + x, r + x, width - x);
}

// The update step plane by plane: blur, ratio, blur, update, each over the
// whole picture.
void PlaneStep(const DeblurStep& s, const BlurKernels& blurs, const DeblurKernels& rows) {
    const BlurKind ratioBlur = s.ratioKernel == 3 ? BlurKind::kBinomial3 : BlurKind::kBinomial5;
    BlurWith(blurs, BlurKind::kBinomial3, *s.scratch, s.estimate, s.next, s.width, s.height,
             s.stride, s.stride);
    for (int y = 0; y < s.height; ++y)
        rows.ratioRow(s.observed + static_cast<ptrdiff_t>(y) * s.observedStride,
                      s.next + static_cast<ptrdiff_t>(y) * s.stride, s.reciprocal, s.width);
    BlurWith(blurs, ratioBlur, *s.scratch, s.next, s.next, s.width, s.height, s.stride, s.stride);
    const int bulk = s.width & ~15;
    for (int y = 0; y < s.height; ++y) {
        const uint8_t* e = s.estimate + static_cast<ptrdiff_t>(y) * s.stride;
        uint8_t* r = s.next + static_cast<ptrdiff_t>(y) * s.stride;
        rows.updateRow(e, r, bulk);
        for (int x = bulk; x < s.width; ++x)
            r[x] = s.gainTable[static_cast<size_t>(e[x]) * 256 + r[x]];
    }
}

const DeblurKernels kDeblurRowsC = {RatioRowC, UpdateRowC, nullptr};
void StepC(const DeblurStep& s) { PlaneStep(s, GetBlurKernels(false), kDeblurRowsC); }

inline __m128i LoadWords(const int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void StoreWords(int16_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Repeats the first and last of w values twice beyond the ends, for the
// horizontal taps.
inline void RepeatEnds(int16_t* line, int w) {
    line[-2] = line[-1] = line[0];
    line[w] = line[w + 1] = line[w - 1];
}

// Horizontal 1 2 1 or 1 4 6 4 1 sums of eight values from t + x. Below
// 4096 for inputs below 256.
template <int kTaps>
inline __m128i HorizontalSums8(const int16_t* t) {
    const __m128i bd = _mm_add_epi16(LoadWords(t - 1), LoadWords(t + 1));
    const __m128i c = LoadWords(t);
    if constexpr (kTaps == 3) return _mm_add_epi16(bd, _mm_slli_epi16(c, 1));
    // 4 (b + d) + 6 c = 2 (2 (b + c + d) + c).
    const __m128i inner =
        _mm_slli_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(bd, c), 1), c), 1);
    return _mm_add_epi16(_mm_add_epi16(LoadWords(t - 2), LoadWords(t + 2)), inner);
}

template <int kTaps>
inline int HorizontalSumAt(const int16_t* t) {
    if constexpr (kTaps == 3) return t[-1] + 2 * t[0] + t[1];
    return t[-2] + 4 * t[-1] + 6 * t[0] + 4 * t[1] + t[2];
}

// Work rows of one step, carved out of DeblurStep::line: two of each, for
// consecutive rows.
struct StepRows {
    int16_t* sums[2];   // vertical sums of the estimate, ends repeated
    int16_t* ratio[2];  // ratio rows, ends repeated
};

// One pass along the row for three consecutive stages of the step, each a
// row behind the one before, so that what a stage reads at a distance from
// its own column was written by a pass before (a row's stores have long
// left the store queue by then, while a read straddling two recent ones
// would wait for them): the vertical sums of the estimate for row q, the
// ratio of row q - 1 to its blur, and the horizontal sums of the ratio
// kernel's taps over ratio row q - 2 into the ring.
template <int kTaps, bool kSums, bool kRatio, bool kRing>
void StagePass(const DeblurStep& s, const StepRows& rows, int q) {
    const int w = s.width, h = s.height, bulk = w & ~15;
    const uint8_t* e0 = nullptr;
    const uint8_t* e1 = nullptr;
    const uint8_t* e2 = nullptr;
    int16_t* sums = rows.sums[q & 1];
    if constexpr (kSums) {
        e0 = s.estimate + static_cast<ptrdiff_t>(std::max(q - 1, 0)) * s.stride;
        e1 = s.estimate + static_cast<ptrdiff_t>(q) * s.stride;
        e2 = s.estimate + static_cast<ptrdiff_t>(std::min(q + 1, h - 1)) * s.stride;
    }
    const int16_t* prevSums = rows.sums[(q - 1) & 1];
    int16_t* ratio = rows.ratio[(q - 1) & 1];
    const uint8_t* o = s.observed + static_cast<ptrdiff_t>(kRatio ? q - 1 : 0) * s.observedStride;
    const int16_t* prevRatio = rows.ratio[q & 1];  // row q - 2
    int16_t* dst = s.ring + static_cast<ptrdiff_t>(((q - 2) % 5 + 5) % 5) * s.stride;
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(8 + 16);
    auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    int x = 0;
    for (; x < bulk; x += 16) {
        if constexpr (kSums) {
            const __m128i a = load(e0 + x), b = load(e1 + x), c = load(e2 + x);
            StoreWords(sums + x, _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero),
                                                             _mm_unpacklo_epi8(c, zero)),
                                               _mm_slli_epi16(_mm_unpacklo_epi8(b, zero), 1)));
            StoreWords(sums + x + 8, _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero),
                                                                 _mm_unpackhi_epi8(c, zero)),
                                                   _mm_slli_epi16(_mm_unpackhi_epi8(b, zero), 1)));
        }
        if constexpr (kRatio) {
            const __m128i ov = load(o + x);
            const __m128i d0 =
                _mm_srli_epi16(_mm_add_epi16(HorizontalSums8<3>(prevSums + x), round), 4);
            const __m128i d1 =
                _mm_srli_epi16(_mm_add_epi16(HorizontalSums8<3>(prevSums + x + 8), round), 4);
            StoreWords(ratio + x, RatioLanes(_mm_unpacklo_epi8(zero, ov), ReciprocalLanes(d0)));
            StoreWords(ratio + x + 8, RatioLanes(_mm_unpackhi_epi8(zero, ov), ReciprocalLanes(d1)));
        }
        if constexpr (kRing) {
            StoreWords(dst + x, HorizontalSums8<kTaps>(prevRatio + x));
            StoreWords(dst + x + 8, HorizontalSums8<kTaps>(prevRatio + x + 8));
        }
    }
    for (; x < w; ++x) {
        if constexpr (kSums) sums[x] = static_cast<int16_t>(e0[x] + 2 * e1[x] + e2[x]);
        if constexpr (kRatio) {
            const int p = (HorizontalSumAt<3>(prevSums + x) + 8) >> 4;
            const uint32_t r = (uint32_t{o[x]} * s.reciprocal[p]) >> 8;
            ratio[x] = static_cast<int16_t>(std::clamp(static_cast<int>(r) - 128, 0, 255));
        }
        if constexpr (kRing) dst[x] = static_cast<int16_t>(HorizontalSumAt<kTaps>(prevRatio + x));
    }
    if constexpr (kSums) RepeatEnds(sums, w);
    if constexpr (kRatio) RepeatEnds(ratio, w);
}

// Pass q of the stages: sums while q < h, ratio rows 1 .. h, ring rows 2 ..
// h + 1 (ring row r, for ratio row r, complete after pass r + 2).
template <int kTaps>
void StagePassAt(const DeblurStep& s, const StepRows& rows, int q) {
    const int h = s.height;
    const bool sums = q < h, ratio = q >= 1 && q <= h, ring = q >= 2;
    if (sums && ratio && ring)
        StagePass<kTaps, true, true, true>(s, rows, q);
    else if (sums && ratio)
        StagePass<kTaps, true, true, false>(s, rows, q);
    else if (sums)
        StagePass<kTaps, true, false, false>(s, rows, q);
    else if (ratio && ring)
        StagePass<kTaps, false, true, true>(s, rows, q);
    else if (ratio)
        StagePass<kTaps, false, true, false>(s, rows, q);
    else
        StagePass<kTaps, false, false, true>(s, rows, q);
}

// Row y of the next estimate: the vertical taps over the ring rows around
// it finish the ratio blur, which then scales the estimate.
template <int kTaps>
void UpdateRowFromSums(const DeblurStep& s, int y) {
    const int w = s.width, h = s.height, bulk = w & ~15, reach = kTaps / 2;
    const int16_t* r[5];
    for (int k = -reach; k <= reach; ++k)
        r[k + reach] = s.ring + static_cast<ptrdiff_t>(std::clamp(y + k, 0, h - 1) % 5) * s.stride;
    auto blurred = [&](int x) {
        if constexpr (kTaps == 3) {
            const __m128i v = _mm_add_epi16(_mm_add_epi16(LoadWords(r[0] + x), LoadWords(r[2] + x)),
                                            _mm_slli_epi16(LoadWords(r[1] + x), 1));
            return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(8)), 4);
        } else {
            // The sum reaches 65408: wrapping lanes, shifted as unsigned, are exact.
            const __m128i bd = _mm_add_epi16(LoadWords(r[1] + x), LoadWords(r[3] + x));
            const __m128i c = LoadWords(r[2] + x);
            const __m128i inner =
                _mm_slli_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(bd, c), 1), c), 1);
            const __m128i v =
                _mm_add_epi16(_mm_add_epi16(LoadWords(r[0] + x), LoadWords(r[4] + x)), inner);
            return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(128)), 8);
        }
    };
    const uint8_t* e = s.estimate + static_cast<ptrdiff_t>(y) * s.stride;
    uint8_t* out = s.next + static_cast<ptrdiff_t>(y) * s.stride;
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x < bulk; x += 16) {
        const __m128i ev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x));
        // The estimate times 256: the high half of its product with r is
        // (r * 256 * e) >> 16, and e >> 1 is a shift by 9.
        const __m128i eLo = _mm_unpacklo_epi8(zero, ev), eHi = _mm_unpackhi_epi8(zero, ev);
        const __m128i a = _mm_add_epi16(_mm_mulhi_epu16(blurred(x), eLo), _mm_srli_epi16(eLo, 9));
        const __m128i b =
            _mm_add_epi16(_mm_mulhi_epu16(blurred(x + 8), eHi), _mm_srli_epi16(eHi, 9));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
    }
    // Columns past the last multiple of 16 take the gain table.
    for (; x < w; ++x) {
        int v;
        if constexpr (kTaps == 3)
            v = (r[0][x] + 2 * r[1][x] + r[2][x] + 8) >> 4;
        else
            v = (r[0][x] + 4 * r[1][x] + 6 * r[2][x] + 4 * r[3][x] + r[4][x] + 128) >> 8;
        out[x] = s.gainTable[static_cast<size_t>(e[x]) * 256 + v];
    }
}

// The step a row at a time: each ratio row is made once, as horizontal sums
// in a ring of five rows, and each estimate row is finished as soon as the
// ratio rows below it are in the ring, all of it while the rows are in cache.
template <int kTaps>
void RowStep(const DeblurStep& s) {
    const size_t W = static_cast<size_t>(s.stride) + 32;
    const StepRows rows{{s.line + 8, s.line + W + 8}, {s.line + 2 * W + 8, s.line + 3 * W + 8}};
    int passes = 0;
    for (int y = 0; y < s.height; ++y) {
        for (const int need = std::min(y + kTaps / 2, s.height - 1) + 2; passes <= need; ++passes)
            StagePassAt<kTaps>(s, rows, passes);
        UpdateRowFromSums<kTaps>(s, y);
    }
}

void StepSse2(const DeblurStep& s) {
    if (s.ratioKernel == 3)
        RowStep<3>(s);
    else
        RowStep<5>(s);
}

const DeblurKernels kDeblurC = {RatioRowC, UpdateRowC, StepC};
const DeblurKernels kDeblurSse2 = {RatioRowSse2, UpdateRowSse2, StepSse2};

}  // namespace

const DeblurKernels& GetDeblurKernels(bool simd) { return simd ? kDeblurSse2 : kDeblurC; }

bool BlurBySize(int kernel, CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                int height, int srcStride, int dstStride) {
    switch (kernel) {
        case 3:
            return Blur3x3Binomial(scratch, src, dst, width, height, srcStride, dstStride);
        case 7:
            return Blur5x5Then3x3(scratch, src, dst, width, height, srcStride, dstStride);
        case 9:
            return Blur5x5BinomialTwice(scratch, src, dst, width, height, srcStride, dstStride);
        default:
            return Blur5x5Binomial(scratch, src, dst, width, height, srcStride, dstStride);
    }
}

CIterativeDeblur::CIterativeDeblur() : m_kernels(&kDeblurSse2) {
    m_reciprocal[0] = 65535;
    for (int v = 1; v < 256; ++v) m_reciprocal[v] = static_cast<uint16_t>(65536 / (v + 1));
    BuildGainTable(m_lowGain, m_highGain);
}

void CIterativeDeblur::SetParameters(int blurKernel, int iterations, float s) {
    m_blurKernel = blurKernel;
    m_iterations = iterations;
    m_strength = s;
    int a = 9, b = 9;
    float fraction = 1.0f;
    if (s <= 1.0f) {
        a = b = 3;
    } else if (s < 2.0f) {
        a = 5, b = 3, fraction = s - 1.0f;
    } else if (s == 2.0f) {
        a = b = 5;
    } else if (s < 3.0f) {
        a = 7, b = 5, fraction = s - 2.0f;
    } else if (s == 3.0f) {
        a = b = 7;
    } else if (s < 4.0f) {
        a = 9, b = 7, fraction = s - 3.0f;
    }
    // A NaN strength compares false everywhere and lands on 9: harmless.
    m_kernelA = a;
    m_kernelB = b;
    m_fraction = fraction;
}

void CIterativeDeblur::BuildGainTable(float low, float high) {
    vxp::AlignedBuffer<uint8_t> table(256 * 256, 16, false);
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; ++j) {
            const float g = static_cast<float>(j) / 255.0f * (high - low) + low;
            const float f = g * static_cast<float>(i);
            int v = f >= 255.0f ? 255 : (f <= -1.0f ? -1 : static_cast<int>(f));
            if (v > 254) v = 255;
            if (v < 0) v = 0;
            table[static_cast<size_t>(i) * 256 + j] = static_cast<uint8_t>(v);
        }
    m_gainTable.swap(table);
    m_lowGain = low;
    m_highGain = high;
}

bool CIterativeDeblur::Process(const uint8_t* in, uint8_t* out, int width, int height, int inStride,
                               int outStride) {
    if (!in || !out || width <= 0 || height <= 0 || inStride < width || outStride < width)
        return false;
    const size_t W = (static_cast<size_t>(width) + 15) & ~size_t(15);
    const size_t bytes = W * static_cast<size_t>(height);
    if (m_bufferA.size() < bytes) {
        vxp::AlignedBuffer<uint8_t> a(bytes, 16, false), b(bytes, 16, false);
        m_bufferA.swap(a);
        m_bufferB.swap(b);
    }
    if (m_scratchWidth != width || m_scratchHeight != height) {
        m_scratch.SetSize(width, height);
        m_scratchWidth = width;
        m_scratchHeight = height;
    }
    if (m_line.size() < 4 * W + 160) {
        vxp::AlignedBuffer<int16_t> line(4 * W + 160, 16, true);
        vxp::AlignedBuffer<int16_t> ring(5 * W, 16, true);
        m_line.swap(line);
        m_ring.swap(ring);
    }
    const int ws = static_cast<int>(W);
    uint8_t* estimate = m_bufferA.data();
    uint8_t* work = m_bufferB.data();
    Blur3x3Binomial(m_scratch, in, estimate, width, height, inStride, ws);
    // The observed picture plus one, kept in `out` during the steps.
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = in + static_cast<ptrdiff_t>(y) * inStride;
        uint8_t* d = out + static_cast<ptrdiff_t>(y) * outStride;
        for (int x = 0; x < width; ++x) d[x] = static_cast<uint8_t>(s[x] == 255 ? 255 : s[x] + 1);
    }
    const int larger = static_cast<int>(static_cast<float>(m_iterations) * m_fraction);
    const int bulk = width & ~15;
    const DeblurKernels& k = *m_kernels;
    for (int step = 1; step < m_iterations; ++step) {
        const int ratioKernel = step + 1 <= larger ? m_kernelA : m_kernelB;
        if (m_blurKernel == 3 && (ratioKernel == 3 || ratioKernel == 5)) {
            const DeblurStep s{
                estimate,   work,          out,          width,        height,
                ws,         outStride,     ratioKernel,  m_reciprocal, m_gainTable.data(),
                &m_scratch, m_line.data(), m_ring.data()};
            k.step(s);
            std::swap(estimate, work);
            continue;
        }
        BlurBySize(m_blurKernel, m_scratch, estimate, work, width, height, ws, ws);
        for (int y = 0; y < height; ++y)
            k.ratioRow(out + static_cast<ptrdiff_t>(y) * outStride, work + y * W, m_reciprocal,
                       width);
        BlurBySize(step + 1 <= larger ? m_kernelA : m_kernelB, m_scratch, work, work, width, height,
                   ws, ws);
        for (int y = 0; y < height; ++y) {
            const uint8_t* e = estimate + y * W;
            uint8_t* r = work + y * W;
            k.updateRow(e, r, bulk);
            // Columns past the last multiple of 16 take the gain table.
            for (int x = bulk; x < width; ++x)
                r[x] = m_gainTable[static_cast<size_t>(e[x]) * 256 + r[x]];
        }
        std::swap(estimate, work);
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(out + static_cast<ptrdiff_t>(y) * outStride, estimate + y * W, width);
    return true;
}
