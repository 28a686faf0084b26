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

// The reciprocal table lookup needs a gather, which SSE2 lacks. In its place
// the entry floor(65536 / d), d = p + 1, is recomputed from the reciprocal
// estimate with one Newton step, whose relative error stays below 2^-21 for
// any estimate within the instruction's 1.5 * 2^-12 (or even 2^-11). Scaled
// up by 1 + 2^-20 before truncation, a quotient that is an integer (d a
// power of two) is never truncated below itself, and any other stays below
// the next integer: it lies at least 1 / d under it, while the error is at
// most 65536 / d * 1.5e-6 = 0.1 / d. d = 1 gives 65536, which the table
// holds as 65535. (A division gives the same, but takes longer.)
inline __m128i ReciprocalLanes(__m128i p32) {
    const __m128 d = _mm_cvtepi32_ps(_mm_add_epi32(p32, _mm_set1_epi32(1)));
    const __m128 x0 = _mm_rcp_ps(d);
    const __m128 x1 = _mm_mul_ps(x0, _mm_sub_ps(_mm_set1_ps(2.0f), _mm_mul_ps(d, x0)));
    const __m128i r = _mm_cvttps_epi32(_mm_mul_ps(x1, _mm_set1_ps(65536.0f * (1.0f + 0x1p-20f))));
    return _mm_add_epi32(r, _mm_cmpeq_epi32(r, _mm_set1_epi32(65536)));
}

// o * reciprocal >> 8 for eight 16-bit lanes of o (<= 255) from four lanes of
// the reciprocal in each 32-bit half.
inline __m128i RatioLanes(__m128i o16, __m128i recLo32, __m128i recHi32) {
    // Reciprocals up to 65535 as unsigned 16-bit lanes: subtract 32768 to pack
    // with signed saturation, add it back after.
    const __m128i bias = _mm_set1_epi32(32768);
    __m128i rec = _mm_packs_epi32(_mm_sub_epi32(recLo32, bias), _mm_sub_epi32(recHi32, bias));
    rec = _mm_xor_si128(rec, _mm_set1_epi16(static_cast<short>(0x8000)));
    const __m128i lo = _mm_mullo_epi16(o16, rec), hi = _mm_mulhi_epu16(o16, rec);
    // (hi:lo) >> 8, which is below 65536.
    __m128i q = _mm_or_si128(_mm_slli_epi16(hi, 8), _mm_srli_epi16(lo, 8));
    q = _mm_subs_epu16(q, _mm_set1_epi16(128));
    // min(q, 255) in unsigned lanes.
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xFF00));
    return _mm_subs_epu16(_mm_adds_epu16(q, top), top);
}

void RatioRowSse2(const uint8_t* o, uint8_t* p, const uint16_t* reciprocal, int width) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x));
        const __m128i p16lo = _mm_unpacklo_epi8(pv, zero), p16hi = _mm_unpackhi_epi8(pv, zero);
        const __m128i r0 = ReciprocalLanes(_mm_unpacklo_epi16(p16lo, zero));
        const __m128i r1 = ReciprocalLanes(_mm_unpackhi_epi16(p16lo, zero));
        const __m128i r2 = ReciprocalLanes(_mm_unpacklo_epi16(p16hi, zero));
        const __m128i r3 = ReciprocalLanes(_mm_unpackhi_epi16(p16hi, zero));
        const __m128i a = RatioLanes(_mm_unpacklo_epi8(ov, zero), r0, r1);
        const __m128i b = RatioLanes(_mm_unpackhi_epi8(ov, zero), r2, r3);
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

// The vertical sums of one output row into line[0..w) (3 taps 1 2 1 or 5
// taps 1 4 6 4 1 over the given rows), the first and last column repeated
// twice beyond the ends. Sums stay below 4096.
template <int kTaps>
void VerticalSums(const uint8_t* const* rows, int w, int16_t* line) {
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* r0 = rows[0];
    const uint8_t* r1 = rows[1];
    const uint8_t* r2 = rows[2];
    const uint8_t* r3 = kTaps == 5 ? rows[3] : nullptr;
    const uint8_t* r4 = kTaps == 5 ? rows[4] : nullptr;
    auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        __m128i lo, hi;
        if constexpr (kTaps == 3) {
            const __m128i a = load(r0 + x), b = load(r1 + x), c = load(r2 + x);
            lo =
                _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero)),
                              _mm_slli_epi16(_mm_unpacklo_epi8(b, zero), 1));
            hi =
                _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero)),
                              _mm_slli_epi16(_mm_unpackhi_epi8(b, zero), 1));
        } else {
            const __m128i a = load(r0 + x), b = load(r1 + x), c = load(r2 + x);
            const __m128i d = load(r3 + x), e = load(r4 + x);
            // 4 (b + d) + 6 c = 2 (2 (b + c + d) + c), and a + e beside it.
            const __m128i bdLo =
                _mm_add_epi16(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(d, zero));
            const __m128i bdHi =
                _mm_add_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(d, zero));
            const __m128i cLo = _mm_unpacklo_epi8(c, zero), cHi = _mm_unpackhi_epi8(c, zero);
            const __m128i aeLo =
                _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(e, zero));
            const __m128i aeHi =
                _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(e, zero));
            lo = _mm_add_epi16(
                aeLo,
                _mm_slli_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(bdLo, cLo), 1), cLo), 1));
            hi = _mm_add_epi16(
                aeHi,
                _mm_slli_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(bdHi, cHi), 1), cHi), 1));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + x), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + x + 8), hi);
    }
    for (; x < w; ++x) {
        if constexpr (kTaps == 3)
            line[x] = static_cast<int16_t>(r0[x] + 2 * r1[x] + r2[x]);
        else
            line[x] = static_cast<int16_t>(r0[x] + 4 * r1[x] + 6 * r2[x] + 4 * r3[x] + r4[x]);
    }
    line[-2] = line[-1] = line[0];
    line[w] = line[w + 1] = line[w - 1];
}

// Horizontal pass over the vertical sums of eight columns from x: the
// blurred samples in 16-bit lanes.
inline __m128i Horizontal8(const int16_t* t, int x, int taps) {
    if (taps == 3) {
        const __m128i v = _mm_add_epi16(_mm_add_epi16(LoadWords(t + x - 1), LoadWords(t + x + 1)),
                                        _mm_slli_epi16(LoadWords(t + x), 1));
        return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(8)), 4);
    }
    // The sum reaches 65408: wrapping lanes, shifted as unsigned, are exact.
    const __m128i bd = _mm_add_epi16(LoadWords(t + x - 1), LoadWords(t + x + 1));
    const __m128i c = LoadWords(t + x);
    __m128i v = _mm_add_epi16(LoadWords(t + x - 2), LoadWords(t + x + 2));
    v = _mm_add_epi16(v, _mm_slli_epi16(bd, 2));
    v = _mm_add_epi16(v, _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(c, 1)));
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_set1_epi16(128)), 8);
}

inline int HorizontalAt(const int16_t* t, int x, int taps) {
    if (taps == 3) return (t[x - 1] + 2 * t[x] + t[x + 1] + 8) >> 4;
    return (t[x - 2] + 4 * t[x - 1] + 6 * t[x] + 4 * t[x + 1] + t[x + 2] + 128) >> 8;
}

// Ratio row q: the 3x3 blur of the estimate around it, then the ratio of the
// observed row to it.
void FusedRatioRow(const DeblurStep& s, int q, int16_t* line, uint8_t* dst) {
    const int w = s.width, h = s.height;
    const uint8_t* rows[3] = {
        s.estimate + static_cast<ptrdiff_t>(std::max(q - 1, 0)) * s.stride,
        s.estimate + static_cast<ptrdiff_t>(q) * s.stride,
        s.estimate + static_cast<ptrdiff_t>(std::min(q + 1, h - 1)) * s.stride};
    VerticalSums<3>(rows, w, line);
    const uint8_t* o = s.observed + static_cast<ptrdiff_t>(q) * s.observedStride;
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x));
        __m128i half[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i p = Horizontal8(line, x + 8 * k, 3);
            const __m128i o16 = k ? _mm_unpackhi_epi8(ov, zero) : _mm_unpacklo_epi8(ov, zero);
            half[k] = RatioLanes(o16, ReciprocalLanes(_mm_unpacklo_epi16(p, zero)),
                                 ReciprocalLanes(_mm_unpackhi_epi16(p, zero)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(half[0], half[1]));
    }
    for (; x < w; ++x) {
        const int p = HorizontalAt(line, x, 3);
        const uint64_t r = (uint64_t(256) * o[x] * s.reciprocal[p]) >> 16;
        dst[x] = static_cast<uint8_t>(std::clamp(static_cast<int>(r) - 128, 0, 255));
    }
}

// Row y of the next estimate from the ratio rows around it (ring slots).
void FusedUpdateRow(const DeblurStep& s, int y, int16_t* line) {
    const int w = s.width, h = s.height, reach = s.ratioKernel == 3 ? 1 : 2;
    const uint8_t* rows[5];
    for (int k = -reach; k <= reach; ++k) {
        const int r = std::clamp(y + k, 0, h - 1);
        rows[k + reach] = s.ring + static_cast<ptrdiff_t>(r % 5) * s.stride;
    }
    if (reach == 1)
        VerticalSums<3>(rows, w, line);
    else
        VerticalSums<5>(rows, w, line);
    const uint8_t* e = s.estimate + static_cast<ptrdiff_t>(y) * s.stride;
    uint8_t* out = s.next + static_cast<ptrdiff_t>(y) * s.stride;
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i ev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x));
        __m128i half[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i r = Horizontal8(line, x + 8 * k, 2 * reach + 1);
            const __m128i e16 = k ? _mm_unpackhi_epi8(ev, zero) : _mm_unpacklo_epi8(ev, zero);
            half[k] =
                _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(r, e16), 8), _mm_srli_epi16(e16, 1));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(half[0], half[1]));
    }
    // Columns past the last multiple of 16 take the gain table.
    for (; x < w; ++x)
        out[x] =
            s.gainTable[static_cast<size_t>(e[x]) * 256 + HorizontalAt(line, x, 2 * reach + 1)];
}

void StepSse2(const DeblurStep& s) {
    const int reach = s.ratioKernel == 3 ? 1 : 2;
    int16_t* line = s.line + 4;
    int ready = 0;  // ratio rows computed so far
    for (int y = 0; y < s.height; ++y) {
        for (const int need = std::min(y + reach, s.height - 1); ready <= need; ++ready)
            FusedRatioRow(s, ready, line, s.ring + static_cast<ptrdiff_t>(ready % 5) * s.stride);
        FusedUpdateRow(s, y, line);
    }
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
    if (m_line.size() < W + 8) {
        vxp::AlignedBuffer<int16_t> line(W + 8, 16, true);
        vxp::AlignedBuffer<uint8_t> ring(5 * W, 16, true);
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
