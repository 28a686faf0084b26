/*
 * Renders an output job either as a weighted mix of its two references or as a copy of one. Both
 * entry points first check planes and sizes, so a refused job is left unwritten, then hand a row
 * function to one shared walk over luma and chroma. For a blend, the job's two weights become a
 * single Q15 weight that serves all rows of all three planes. The row kernels keep no state and
 * differ only in speed, so the caller may pass either table.
 */
#include "mainproc/linear_blend.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace {

// The weights sum to 32768, so the result stays between the two samples and needs no clamp; the
// shift rounds down. With a = 100, c = 200 and b = 8192 it gives (2457600 + 819200 * 2) >> 15 =
// 125.
void BlendRowC(const uint8_t* a, const uint8_t* c, uint8_t* d, int n, int b) {
    const int wa = 32768 - b;
    for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>((a[x] * wa + c[x] * b) >> 15);
}

// pmaddwd on (a, c) pairs against (32768 - b, b): both weights must fit a
// signed 16-bit word, so the end weights 0 and 32768 take the C rows (they
// are plain copies anyway).
void BlendRowSse2(const uint8_t* a, const uint8_t* c, uint8_t* d, int n, int b) {
    if (b < 1 || b > 32767) return BlendRowC(a, c, d, n, b);
    // The low word of each pair carries the weight of a, matching the unpacking below, which puts
    // a before c.
    const __m128i w = _mm_set1_epi32((b << 16) | (32768 - b));
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
        const __m128i lo = _mm_unpacklo_epi8(va, vc);  // a0 c0 a1 c1 ... as bytes
        const __m128i hi = _mm_unpackhi_epi8(va, vc);
        const __m128i p0 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w), 15);
        const __m128i p1 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w), 15);
        const __m128i p2 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w), 15);
        const __m128i p3 = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w), 15);
        // Each sum is at most 255 after the shift, so neither saturating pack alters a value, and
        // p0 to p3 are already in pixel order.
        const __m128i r = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), r);
    }
    // The last 1 to 15 samples take the C row, so nothing past n is read or written.
    if (x < n) BlendRowC(a + x, c + x, d + x, n - x, b);
}

const BlendKernels kBlendC = {BlendRowC};
const BlendKernels kBlendSse2 = {BlendRowSse2};

// The job's rows fit inside both references' padded pictures.
bool Fits(const CVideoFrame* job, const CVideoFrame* ref) {
    const FrameInfo& j = job->m_info;
    const FrameInfo& r = ref->m_info;
    return ref->m_picture.m_y && ref->m_picture.m_u && ref->m_picture.m_v && j.m_bufferWidth > 0 &&
           j.m_bufferHeight > 0 && j.m_bufferWidth <= r.m_bufferWidth &&
           j.m_bufferHeight <= r.m_bufferHeight && r.m_paddedPitch >= r.m_bufferWidth;
}

bool JobPlanes(const CVideoFrame* job) {
    return job->m_picture.m_baseY && job->m_picture.m_baseU && job->m_picture.m_baseV;
}

template <typename Row>
void ForEachRow(CVideoFrame* job, const CVideoFrame* a, const CVideoFrame* c, Row row) {
    const int w = job->m_info.m_bufferWidth, h = job->m_info.m_bufferHeight;
    const size_t sp = static_cast<size_t>(a->m_info.m_paddedPitch);
    const size_t dp = static_cast<size_t>(w);
    for (int y = 0; y < h; ++y)
        row(a->m_picture.m_y + y * sp, c->m_picture.m_y + y * sp, job->m_picture.m_baseY + y * dp,
            w);
    // Chroma width rounds down but height rounds up: 5 luma rows have 3 chroma rows.
    const int cw = w / 2, ch = (h + 1) / 2;
    for (int y = 0; y < ch; ++y) {
        const size_t s = y * (sp / 2), d = y * (dp / 2);
        row(a->m_picture.m_u + s, c->m_picture.m_u + s, job->m_picture.m_baseU + d, cw);
        row(a->m_picture.m_v + s, c->m_picture.m_v + s, job->m_picture.m_baseV + d, cw);
    }
}

}  // namespace

const BlendKernels& BlendKernelsC() { return kBlendC; }
const BlendKernels& BlendKernelsSse2() { return kBlendSse2; }

int BlendWeight(int weightA, int weightB) {
    const int64_t sum = static_cast<int64_t>(weightA) + weightB;
    if (sum <= 0) return 0;
    // Weights 1 and 3 give 32768 / 4 = 8192, a quarter of the newer reference. The clamps matter
    // when one weight is negative: 5 and -1 give 40960, cut to 32768.
    int64_t b = (static_cast<int64_t>(weightA) << 15) / sum;
    if (b < 0) b = 0;
    if (b > 32768) b = 32768;
    return static_cast<int>(b);
}

bool LinearBlendJob(CVideoFrame* job, const BlendKernels& kernels) {
    if (!job || !job->m_pRefA || !job->m_pRefB || !JobPlanes(job)) return false;
    const CVideoFrame* a = job->m_pRefA;
    const CVideoFrame* c = job->m_pRefB;
    // The row walk steps both references by the first one's pitch, so unequal pitches are refused.
    if (!Fits(job, a) || !Fits(job, c) || a->m_info.m_paddedPitch != c->m_info.m_paddedPitch)
        return false;
    const int b = BlendWeight(job->m_weightA, job->m_weightB);
    ForEachRow(job, a, c, [&](const uint8_t* pa, const uint8_t* pc, uint8_t* d, int n) {
        kernels.blendRow(pa, pc, d, n, b);
    });
    return true;
}

bool LinearBlendJob(CVideoFrame* job) { return LinearBlendJob(job, BlendKernelsSse2()); }

bool CopyNearestJob(CVideoFrame* job, const CVideoFrame* ref) {
    if (!job || !ref || !JobPlanes(job) || !Fits(job, ref)) return false;
    // The reference fills both source slots; the second is ignored.
    ForEachRow(job, ref, ref, [](const uint8_t* pa, const uint8_t*, uint8_t* d, int n) {
        std::memcpy(d, pa, static_cast<size_t>(n));
    });
    return true;
}
