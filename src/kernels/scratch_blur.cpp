/*
 * Low-pass filters 8-bit planes in two steps: a horizontal pass leaves undivided 16-bit sums, and
 * a vertical pass adds three or five rows of them and does the only division. BlurWith drives both
 * over a whole plane through a CScratchPlane that must be sized first, and the named blurs are
 * thin calls to it. BlurRowBand makes part of a plane through a small ring of rows supplied by its
 * caller. Both reach the row code through a BlurKernels table, whose scalar and SSE2 entries have
 * to agree bit for bit, since the SSE2 loops finish their rows with the scalar taps.
 */
#include "kernels/scratch_blur.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>

// The new plane is allocated into a local and swapped in afterwards, so a throwing allocation
// leaves the members as they were. The stride is rounded up to a multiple of 8 values (width 13
// gives 16). The 4 extra rows hold two repeated edge rows above and two below, which is what the
// 5-tap blurs need. The upper limits keep both additions inside int.
bool CScratchPlane::SetSize(int width, int height) {
    if (width <= 0 || height <= 0 || width > INT_MAX - 7 || height > INT_MAX - 4) {
        Release();
        return false;
    }
    const int stride = (width + 7) & ~7;
    const int rows = height + 4;
    vxp::AlignedBuffer<int16_t> plane;
    plane.Allocate(size_t(rows) * size_t(stride), 16, false);
    m_storage.swap(plane);
    m_pPlane = m_storage.data();
    m_stride = stride;
    m_rows = rows;
    return true;
}

// The raw pointer aliases m_storage and has to be cleared with it: BlurWith takes a null m_pPlane
// to mean that there is no plane.
void CScratchPlane::Release() {
    m_storage.Release();
    m_pPlane = nullptr;
    m_stride = 0;
    m_rows = 0;
}

namespace {

// 1/9 and 1/25 in Q16.
constexpr int kNinth = 7282;
// Both factors are rounded up so that a flat area keeps its level. Nine samples of 255 sum to
// 2295, and 2295 * 7282 >> 16 is 255, where 7281 would give 254.
constexpr int kTwentyFifth = 2622;

inline uint8_t Clip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Clamped indices repeat the edge sample, so a row of one column reads it three times. The sum is
// at most 765 for the box and 1020 for the binomial.
inline int Tap3(const uint8_t* s, int x, int w, bool box) {
    const int a = s[std::max(x - 1, 0)], b = s[x], c = s[std::min(x + 1, w - 1)];
    return box ? a + b + c : a + 2 * b + c;
}

// The weights 1 4 6 4 1 total 16, so a sum reaches 4080 at most, which the signed 16-bit scratch
// rows hold easily.
inline int Tap5(const uint8_t* s, int x, int w, bool box) {
    const int a = s[std::max(x - 2, 0)], b = s[std::max(x - 1, 0)], c = s[x];
    const int d = s[std::min(x + 1, w - 1)], e = s[std::min(x + 2, w - 1)];
    return box ? a + b + c + d + e : a + 4 * b + 6 * c + 4 * d + e;
}

// The binomial weights total 4 x 4 = 16, hence the shift by 4, with 8 added to round to nearest.
// The box adds no half, so a sum of 8 (mean 0.89) gives 0.
inline uint8_t Combine3(const int16_t* const* r, int x, bool box) {
    if (box) return Clip(((r[0][x] + r[1][x] + r[2][x]) * kNinth) >> 16);
    return Clip((r[0][x] + 2 * r[1][x] + r[2][x] + 8) >> 4);
}

inline uint8_t Combine5(const int16_t* const* r, int x, bool box) {
    if (box) return Clip(((r[0][x] + r[1][x] + r[2][x] + r[3][x] + r[4][x]) * kTwentyFifth) >> 16);
    return Clip((r[0][x] + 4 * r[1][x] + 6 * r[2][x] + 4 * r[3][x] + r[4][x] + 128) >> 8);
}

void Horizontal3C(const uint8_t* s, int16_t* o, int w, bool box) {
    for (int x = 0; x < w; ++x) o[x] = int16_t(Tap3(s, x, w, box));
}
void Horizontal5C(const uint8_t* s, int16_t* o, int w, bool box) {
    for (int x = 0; x < w; ++x) o[x] = int16_t(Tap5(s, x, w, box));
}
void Vertical3C(const int16_t* const* r, uint8_t* d, int w, bool box) {
    for (int x = 0; x < w; ++x) d[x] = Combine3(r, x, box);
}
void Vertical5C(const int16_t* const* r, uint8_t* d, int w, bool box) {
    for (int x = 0; x < w; ++x) d[x] = Combine5(r, x, box);
}

inline __m128i Load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}
inline __m128i Load16(const int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Vector body where every tap lies inside the row; the edge columns and the
// tail go through the scalar taps.
void Horizontal3Sse2(const uint8_t* s, int16_t* o, int w, bool box) {
    o[0] = int16_t(Tap3(s, 0, w, box));
    int x = 1;
    // The right-hand load covers columns x + 1 to x + 8, so x + 8 must not pass w - 1. With w = 10
    // one step does columns 1 to 8 and the tail does column 9.
    for (; x + 9 <= w; x += 8) {
        const __m128i a = Load8(s + x - 1), b = Load8(s + x), c = Load8(s + x + 1);
        __m128i sum = _mm_add_epi16(_mm_add_epi16(a, c), b);
        if (!box) sum = _mm_add_epi16(sum, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), sum);
    }
    for (; x < w; ++x) o[x] = int16_t(Tap3(s, x, w, box));
}

void Horizontal5Sse2(const uint8_t* s, int16_t* o, int w, bool box) {
    int x = 0;
    // Two columns need clamping on the left here; the min keeps a one-column row from writing a
    // second value.
    for (; x < std::min(2, w); ++x) o[x] = int16_t(Tap5(s, x, w, box));
    for (; x + 10 <= w; x += 8) {
        const __m128i a = Load8(s + x - 2), b = Load8(s + x - 1), c = Load8(s + x);
        const __m128i d = Load8(s + x + 1), e = Load8(s + x + 2);
        __m128i sum;
        if (box) {
            sum = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, b), _mm_add_epi16(d, e)), c);
        } else {
            const __m128i bd = _mm_add_epi16(b, d);
            sum = _mm_add_epi16(_mm_add_epi16(a, e), _mm_slli_epi16(bd, 2));
            // The centre weight 6 is built as 4c + 2c.
            sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(c, 1)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), sum);
    }
    for (; x < w; ++x) o[x] = int16_t(Tap5(s, x, w, box));
}

void Vertical3Sse2(const int16_t* const* r, uint8_t* d, int w, bool box) {
    const __m128i ninth = _mm_set1_epi16(kNinth), eight = _mm_set1_epi16(8);
    int x = 0;
    // A column reads nothing to its left or right, so the vector loop can start at 0 without an
    // edge case.
    for (; x + 8 <= w; x += 8) {
        const __m128i a = Load16(r[0] + x), b = Load16(r[1] + x), c = Load16(r[2] + x);
        __m128i v = _mm_add_epi16(_mm_add_epi16(a, c), b);
        if (box) {
            // Keeping the high half of the 32-bit product is the same as the >> 16 in Combine3.
            v = _mm_mulhi_epu16(v, ninth);
        } else {
            v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, b), eight), 4);
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(v, v));
    }
    for (; x < w; ++x) d[x] = Combine3(r, x, box);
}

// The binomial sum reaches 65408: it is formed in wrapping 16-bit lanes and
// shifted as unsigned, which is exact because it never reaches 65536.
void Vertical5Sse2(const int16_t* const* r, uint8_t* d, int w, bool box) {
    const __m128i fifth = _mm_set1_epi16(kTwentyFifth), half = _mm_set1_epi16(128);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m128i a = Load16(r[0] + x), b = Load16(r[1] + x), c = Load16(r[2] + x);
        const __m128i e = Load16(r[3] + x), f = Load16(r[4] + x);
        __m128i v;
        if (box) {
            v = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, b), _mm_add_epi16(e, f)), c);
            v = _mm_mulhi_epu16(v, fifth);
        } else {
            const __m128i be = _mm_add_epi16(b, e);
            v = _mm_add_epi16(_mm_add_epi16(a, f), _mm_slli_epi16(be, 2));
            v = _mm_add_epi16(v, _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(c, 1)));
            v = _mm_srli_epi16(_mm_add_epi16(v, half), 8);
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(v, v));
    }
    for (; x < w; ++x) d[x] = Combine5(r, x, box);
}

const BlurKernels kBlurC = {Horizontal3C, Horizontal5C, Vertical3C, Vertical5C};
const BlurKernels kBlurSse2 = {Horizontal3Sse2, Horizontal5Sse2, Vertical3Sse2, Vertical5Sse2};

}  // namespace

const BlurKernels& GetBlurKernels(bool simd) { return simd ? kBlurSse2 : kBlurC; }

// The ring must hold 3 or 5 rows of at least width values. Rows just outside the band are read
// from src and blurred again here, so a band depends on no other band's results.
void BlurRowBand(const BlurKernels& k, bool five, bool box, const uint8_t* src, ptrdiff_t srcStride,
                 uint8_t* dst, ptrdiff_t dstStride, int width, int height, int first, int last,
                 int16_t* ring, ptrdiff_t ringStride) {
    if (first >= last) return;
    const int reach = five ? 2 : 1, taps = 2 * reach + 1;
    // Row r's sums live in slot r mod taps (r may be as low as -reach).
    auto slot = [&](int r) { return ring + ptrdiff_t((r + taps) % taps) * ringStride; };
    const int16_t* rows[5];
    // The first 2 * reach passes only fill the ring. With five taps and first = 0, rows -2 to 2
    // land in slots 3, 4, 0, 1, 2 and output row 0 is written. Row 3 then replaces row -2 in slot
    // 3, which no later output needs.
    for (int r = first - reach; r < last + reach; ++r) {
        const uint8_t* s = src + ptrdiff_t(std::clamp(r, 0, height - 1)) * srcStride;
        (five ? k.horizontal5 : k.horizontal3)(s, slot(r), width, box);
        const int y = r - reach;
        if (y < first) continue;
        for (int j = 0; j < taps; ++j) rows[j] = slot(y - reach + j);
        (five ? k.vertical5 : k.vertical3)(rows, dst + ptrdiff_t(y) * dstStride, width, box);
    }
}

bool BlurWith(const BlurKernels& k, BlurKind kind, CScratchPlane& scratch, const uint8_t* src,
              uint8_t* dst, int width, int height, int srcStride, int dstStride) {
    // Subtracting 4 from m_rows undoes the allowance made by SetSize, so the padded rows always
    // fit, whichever reach is used.
    if (!src || !dst || width <= 0 || height <= 0 || srcStride < width || dstStride < width ||
        !scratch.m_pPlane || width > scratch.m_stride || height > scratch.m_rows - 4)
        return false;
    const bool five = kind == BlurKind::kBinomial5 || kind == BlurKind::kBox5;
    const bool box = kind == BlurKind::kBox3 || kind == BlurKind::kBox5;
    const int reach = five ? 2 : 1;
    const ptrdiff_t ss = scratch.m_stride;
    int16_t* const plane = scratch.m_pPlane;
    // Sums of source row r are stored at plane row r + reach, so output row y finds its window at
    // plane rows y to y + 2 * reach.
    auto row = [&](int r) { return plane + r * ss; };

    // Rows are combined as soon as their sums exist, while they are still in
    // cache. Output row y is written only after source rows up to y + reach
    // have been read, and no later pass reads source row y: src may be dst.
    const size_t bytes = size_t(width) * sizeof(int16_t);
    const int16_t* rows[5];
    int next = 0;
    for (int r = 0; r < height; ++r) {
        (five ? k.horizontal5 : k.horizontal3)(src + ptrdiff_t(r) * srcStride, row(r + reach),
                                               width, box);
        // Copying the sums gives the same values as blurring the edge row again. With height 1
        // both this copy and the bottom one run in the same pass, before anything is combined.
        if (r == 0)
            for (int i = 0; i < reach; ++i) std::memcpy(row(i), row(reach), bytes);
        if (r == height - 1)
            for (int i = 0; i < reach; ++i)
                std::memcpy(row(reach + height + i), row(reach + height - 1), bytes);
        // Output rows below `ready` have their whole window. With height 10 and reach 2, r = 8
        // allows rows up to 6, and r = 9 flushes rows 7, 8 and 9 because the bottom copies now
        // exist.
        const int ready = r == height - 1 ? height : r - reach + 1;
        for (; next < ready; ++next) {
            for (int j = 0; j <= 2 * reach; ++j) rows[j] = row(next + j);
            (five ? k.vertical5 : k.vertical3)(rows, dst + ptrdiff_t(next) * dstStride, width, box);
        }
    }
    return true;
}

bool Blur3x3Binomial(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                     int height, int srcStride, int dstStride) {
    return BlurWith(kBlurSse2, BlurKind::kBinomial3, scratch, src, dst, width, height, srcStride,
                    dstStride);
}

bool Blur5x5Binomial(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                     int height, int srcStride, int dstStride) {
    return BlurWith(kBlurSse2, BlurKind::kBinomial5, scratch, src, dst, width, height, srcStride,
                    dstStride);
}

bool Box3x3(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width, int height,
            int srcStride, int dstStride) {
    return BlurWith(kBlurSse2, BlurKind::kBox3, scratch, src, dst, width, height, srcStride,
                    dstStride);
}

bool Box5x5(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width, int height,
            int srcStride, int dstStride) {
    return BlurWith(kBlurSse2, BlurKind::kBox5, scratch, src, dst, width, height, srcStride,
                    dstStride);
}

// The second pass works in place, so it takes dstStride for both planes. If the first is refused,
// the second does not run.
bool Blur5x5BinomialTwice(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                          int height, int srcStride, int dstStride) {
    return Blur5x5Binomial(scratch, src, dst, width, height, srcStride, dstStride) &&
           Blur5x5Binomial(scratch, dst, dst, width, height, dstStride, dstStride);
}

bool Blur5x5Then3x3(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width, int height,
                    int srcStride, int dstStride) {
    return Blur5x5Binomial(scratch, src, dst, width, height, srcStride, dstStride) &&
           Blur3x3Binomial(scratch, dst, dst, width, height, dstStride, dstStride);
}
