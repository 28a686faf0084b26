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
// the table entry is recomputed: floor(65536 / (p + 1)) in single precision
// is exact after truncation, because the quotient is below 2^16 and either an
// integer or at least 1/256 away from one, while the rounding error of the
// division stays below 1/512. p = 0 gives 65536, which the table holds as
// 65535.
inline __m128i ReciprocalLanes(__m128i p32) {
    const __m128 q =
        _mm_div_ps(_mm_set1_ps(65536.0f), _mm_cvtepi32_ps(_mm_add_epi32(p32, _mm_set1_epi32(1))));
    const __m128i r = _mm_cvttps_epi32(q);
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

const DeblurKernels kDeblurC = {RatioRowC, UpdateRowC};
const DeblurKernels kDeblurSse2 = {RatioRowSse2, UpdateRowSse2};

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
