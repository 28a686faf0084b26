/*
 * Smooths the luma plane while keeping detail, by mixing each sample with an edge-preserving
 * average of its neighbourhood. Process optionally deblocks the picture in place, writes the
 * filtered copy to m_smooth, derives a per-sample weight map from local activity, and blends the
 * copy back into the luma. Flat areas move towards the average and busy ones stay close to the
 * input. SetSize must succeed first, since the planes and the deblocker are sized there and share
 * one stride. The row work goes through a kernel table with plain C and SSE2 variants.
 */
#include "mainproc/detail_smoother.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mainproc/analyzer_kernels.h"

namespace {

// A neighbour this far or further from the centre belongs to an edge and is
// replaced by the centre.
constexpr int kSigmaRange = 16;

inline int SigmaTap(int n, int c) { return std::abs(n - c) < kSigmaRange ? n : c; }

// Filters columns x0 to x1 - 1 and reads one column beyond each end, so the caller keeps the range
// off the row's borders. dst must not be one of the source rows, or later samples would read
// filtered neighbours.
void SigmaSamplesC(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* dst, int x0,
                   int x1) {
    for (int x = x0; x < x1; ++x) {
        const int m = b[x];
        // The weights 1 2 1, 2 4 2, 1 2 1 add up to 16. A rejected tap contributes the centre
        // instead of being dropped, so the total weight stays 16 and a shift replaces a division.
        // With centre 100, a neighbour of 115 counts as 115 but one of 116 counts as 100.
        const int sum = SigmaTap(a[x - 1], m) + 2 * SigmaTap(a[x], m) + SigmaTap(a[x + 1], m) +
                        2 * SigmaTap(b[x - 1], m) + 4 * m + 2 * SigmaTap(b[x + 1], m) +
                        SigmaTap(c[x - 1], m) + 2 * SigmaTap(c[x], m) + SigmaTap(c[x + 1], m);
        dst[x] = static_cast<uint8_t>(sum >> 4);
    }
}

void SigmaRowC(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* dst, int width) {
    // The end columns lack a neighbour on one side and are copied unfiltered.
    dst[0] = b[0];
    if (width < 2) return;
    SigmaSamplesC(a, b, c, dst, 1, width - 1);
    dst[width - 1] = b[width - 1];
}

// Maps strength 0..16 to the share of the original, in sixteenths: 0 gives 2, 8 gives 9 and 16
// gives 16.
inline int BlendWeight(int m) { return ((14 * m + 8) >> 4) + 2; }

void BlendRowC(const uint8_t* s, const uint8_t* m, uint8_t* o, int width) {
    for (int x = 0; x < width; ++x) {
        const int sv = s[x];
        // o is both the original and the result. For s = 100 and o = 120, strength 0 gives 1648 >>
        // 4 = 103, while strength 16 returns 120 unchanged.
        o[x] = static_cast<uint8_t>((16 * sv + 8 + BlendWeight(m[x]) * (int(o[x]) - sv)) >> 4);
    }
}

// Sixteen taps at once: the neighbour where it lies within the range, else
// the centre.
inline __m128i SigmaSelect(__m128i n, __m128i centre) {
    // One of the two saturating differences is zero, so their OR is the absolute difference.
    const __m128i diff = _mm_or_si128(_mm_subs_epu8(n, centre), _mm_subs_epu8(centre, n));
    // SSE2 has no unsigned byte "less or equal", so the test is min(diff, 15) == diff: 15 passes,
    // 16 does not.
    const __m128i near = _mm_cmpeq_epi8(_mm_min_epu8(diff, _mm_set1_epi8(kSigmaRange - 1)), diff);
    return _mm_or_si128(_mm_and_si128(near, n), _mm_andnot_si128(near, centre));
}

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void SigmaRowSse2(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* dst, int width) {
    dst[0] = b[0];
    if (width < 2) return;
    const __m128i zero = _mm_setzero_si128();
    int x = 1;
    // Each pass reads columns x - 1 .. x + 16, all inside the row.
    for (; x + 17 <= width; x += 16) {
        const __m128i m = Load(b + x);
        const __m128i corners[4] = {
            SigmaSelect(Load(a + x - 1), m), SigmaSelect(Load(a + x + 1), m),
            SigmaSelect(Load(c + x - 1), m), SigmaSelect(Load(c + x + 1), m)};
        const __m128i edges[4] = {SigmaSelect(Load(a + x), m), SigmaSelect(Load(b + x - 1), m),
                                  SigmaSelect(Load(b + x + 1), m), SigmaSelect(Load(c + x), m)};
        __m128i lo = _mm_slli_epi16(_mm_unpacklo_epi8(m, zero), 2);
        __m128i hi = _mm_slli_epi16(_mm_unpackhi_epi8(m, zero), 2);
        __m128i edgeLo = zero, edgeHi = zero;
        for (int k = 0; k < 4; ++k) {
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(corners[k], zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(corners[k], zero));
            edgeLo = _mm_add_epi16(edgeLo, _mm_unpacklo_epi8(edges[k], zero));
            edgeHi = _mm_add_epi16(edgeHi, _mm_unpackhi_epi8(edges[k], zero));
        }
        // The edge taps are summed apart and doubled once here. The largest total is 16 * 255 =
        // 4080, well inside a 16-bit lane.
        lo = _mm_srli_epi16(_mm_add_epi16(lo, _mm_slli_epi16(edgeLo, 1)), 4);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, _mm_slli_epi16(edgeHi, 1)), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
    }
    // The plain loop finishes what no full vector fits: at width 40 the vectors cover columns
    // 1..32 and this covers 33..38.
    SigmaSamplesC(a, b, c, dst, x, width - 1);
    dst[width - 1] = b[width - 1];
}

// 16 s + 8 + k (o - s) = (16 - k) s + k o + 8 lies in 8..4088 for k in 2..16,
// so the 16-bit lanes never overflow.
inline __m128i BlendHalf(__m128i s, __m128i m, __m128i o) {
    const __m128i k = _mm_add_epi16(
        _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(m, _mm_set1_epi16(14)), _mm_set1_epi16(8)), 4),
        _mm_set1_epi16(2));
    // o - s may be negative, but the complete sum is not, so the logical shift below is correct.
    // This relies on strengths of at most 16.
    const __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(s, 4), _mm_set1_epi16(8)),
                                    _mm_mullo_epi16(k, _mm_sub_epi16(o, s)));
    return _mm_srli_epi16(v, 4);
}

void BlendRowSse2(const uint8_t* s, const uint8_t* m, uint8_t* o, int width) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i vs = Load(s + x), vm = Load(m + x), vo = Load(o + x);
        const __m128i lo = BlendHalf(_mm_unpacklo_epi8(vs, zero), _mm_unpacklo_epi8(vm, zero),
                                     _mm_unpacklo_epi8(vo, zero));
        const __m128i hi = BlendHalf(_mm_unpackhi_epi8(vs, zero), _mm_unpackhi_epi8(vm, zero),
                                     _mm_unpackhi_epi8(vo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(lo, hi));
    }
    BlendRowC(s + x, m + x, o + x, width - x);
}

const DetailSmootherKernels kSmootherC = {SigmaRowC, BlendRowC, BlockActivityRowC};
const DetailSmootherKernels kSmootherSse2 = {SigmaRowSse2, BlendRowSse2, BlockActivityRowSse2};

}  // namespace

const DetailSmootherKernels& DetailSmootherKernelsC() { return kSmootherC; }
const DetailSmootherKernels& DetailSmootherKernelsBest() { return kSmootherSse2; }

CDetailSmoother::CDetailSmoother()
    : m_width(0), m_height(0), m_stride(0), m_blocksX(0), m_blocksY(0), m_kernels(&kSmootherSse2) {}

// A zero width is what makes Process return early, so this leaves the object inert until the next
// successful SetSize.
void CDetailSmoother::Unsize() {
    m_width = m_height = m_stride = 0;
    m_blocksX = m_blocksY = 0;
    m_smooth.Release();
    m_strengthMap.Release();
    m_activity.Release();
    m_scratch.Release();
    m_deblocker.Clear();
}

bool CDetailSmoother::SetSize(int width, int height, int stride) {
    Unsize();
    if (width <= 0 || height <= 0 || stride < width) return false;
    const size_t plane = size_t(height) * size_t(stride);
    // Room for windows at every 4 samples: 40 x 24 gives 10 * 6 = 60 entries. The minimum of 1
    // covers pictures under 8 samples in either direction.
    const size_t windows = std::max<size_t>(size_t(2 * (width / 8)) * size_t(2 * (height / 8)), 1);
    // Both planes start cleared: the strength map's outer columns carry over
    // from frame to frame and must never hold stray values.
    m_smooth.Allocate(plane, 16);
    m_strengthMap.Allocate(plane, 16);
    m_activity.Allocate(windows, 16);
    if (!m_scratch.SetSize(width, height) || !m_deblocker.SetSize(width, height, stride)) {
        Unsize();
        return false;
    }
    // The geometry is recorded only once every buffer and helper is ready.
    m_width = width;
    m_height = height;
    m_stride = stride;
    m_blocksX = width / 8;
    m_blocksY = height / 8;
    return true;
}

// Clears the picture state but keeps the size. The strength map matters most, because part of it
// survives from one frame to the next.
void CDetailSmoother::Reset() {
    if (!m_smooth.empty()) std::memset(m_smooth.data(), 0, m_smooth.size());
    if (!m_strengthMap.empty()) std::memset(m_strengthMap.data(), 0, m_strengthMap.size());
    if (!m_activity.empty()) std::memset(m_activity.data(), 0, m_activity.size() * sizeof(int32_t));
}

// The order matters: the filter and the activity measure must both see the deblocked luma, and
// both must finish before Blend overwrites it. The chroma pointers are not used.
void CDetailSmoother::Process(uint8_t* luma, const uint8_t*, const uint8_t*, bool deblockAndBlur) {
    if (!luma || m_width <= 0) return;
    if (deblockAndBlur) m_deblocker.Process(luma, nullptr, 4, 4);
    SigmaFilter(luma);
    BuildStrengthMap(luma, deblockAndBlur);
    Blend(luma);
}

void CDetailSmoother::SigmaFilter(const uint8_t* orig) {
    const int w = m_width, h = m_height;
    const ptrdiff_t stride = m_stride;
    uint8_t* smooth = m_smooth.data();
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = orig + y * stride;
        // The two top and two bottom rows are copied. Where the smooth sample equals the original,
        // the blend returns it unchanged whatever the strength, so these rows pass through.
        if (h <= 4 || y < 2 || y >= h - 2)
            std::memcpy(smooth + y * stride, row, size_t(w));
        else
            m_kernels->sigmaRow(row - stride, row, row + stride, smooth + y * stride, w);
    }
}

void CDetailSmoother::BuildStrengthMap(const uint8_t* orig, bool blur) {
    const int w = m_width, h = m_height;
    const ptrdiff_t stride = m_stride;
    const int across = 2 * m_blocksX;  // activity row length
    const int windowsX = across - 1, windowsY = 2 * m_blocksY - 1;
    int32_t* activity = m_activity.data();
    // Windows 4 samples apart: the even ones in one pass, the odd ones in a
    // second pass starting 4 samples in.
    for (int i = 0; i < windowsY; ++i) {
        const uint8_t* row = orig + 4 * i * stride;
        // The step of 2 interleaves the two passes in one activity row. At width 40, windowsX is
        // 9: five even windows, then four odd ones.
        m_kernels->activityRow(row, m_stride, (windowsX + 1) / 2, activity + i * across, 2);
        m_kernels->activityRow(row + 4, m_stride, windowsX / 2, activity + i * across + 1, 2);
    }

    uint8_t* map = m_strengthMap.data();
    for (int i = 1; i < windowsY; ++i) {
        const int32_t* above = activity + (i - 1) * across;
        const int32_t* at = activity + i * across;
        for (int j = 1; j < windowsX; ++j) {
            // Each 4x4 block takes the sum of the four windows starting at its own corner or 4
            // samples up, left, or both.
            const int32_t sum = above[j - 1] + above[j] + at[j - 1] + at[j];
            // A sum up to 1663 gives 0, 2560 gives 20 - 12 = 8, and 3584 or more gives 16, which
            // keeps the strength in the range the blend needs.
            const uint8_t k = static_cast<uint8_t>(std::clamp(sum >> 7, 12, 28) - 12);
            uint8_t* block = map + 4 * i * stride + 4 * j;
            for (int r = 0; r < 4; ++r) std::memset(block + r * stride, k, 4);
        }
    }
    // The loop above starts at row 4, so the top four rows repeat row 4 and the bottom four repeat
    // the row just above them. Below five rows neither source row exists.
    if (h >= 5) {
        for (int y = 0; y < 4; ++y) std::memcpy(map + y * stride, map + 4 * stride, size_t(w));
        for (int y = h - 4; y < h; ++y)
            std::memcpy(map + y * stride, map + (h - 5) * stride, size_t(w));
    }
    // The blur works in place, so the outer columns that the block loop does not write keep its
    // result for the next frame.
    if (blur) Blur3x3Binomial(m_scratch, map, map, w, h, m_stride, m_stride);
}

// Must run last, as luma is both the original input and the destination.
void CDetailSmoother::Blend(uint8_t* luma) {
    const ptrdiff_t stride = m_stride;
    for (int y = 0; y < m_height; ++y)
        m_kernels->blendRow(m_smooth.data() + y * stride, m_strengthMap.data() + y * stride,
                            luma + y * stride, m_width);
}
