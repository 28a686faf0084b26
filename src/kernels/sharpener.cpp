/*
 * Sharpens an 8-bit plane in place by adding to each sample a multiple of its difference from a
 * 3x3 binomial blur, the multiple depending on how steep the blur is there. Rows pass through
 * three kernels: a horizontal blur, a vertical sum of three blurred rows, and the sharpening
 * itself. SetSize must come first. Then either Apply does the whole plane, or BeginBands prepares
 * a split and SharpenBand runs once per band, all bands at the same time. Both ways leave the
 * first and last active row unchanged and must take every blur from samples not yet sharpened.
 */
#include "kernels/sharpener.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace {

// RowIsBlack compares with exactly this level, so a row of zeros does not count as black.
constexpr int kBlack = 16;
// Strength is divided by 4, so the scale is at most 127, and 127 * 256 = 32512 still fits a signed
// 16-bit lane. A scale of 128 at full gain would overflow it.
constexpr int kMaxStrength = 511;

// Level keeping: the detail is measured against the blur without its +8
// and the product is rounded, so a flat area gets exactly 0 added.
template <bool KeepLevel>
inline int16_t Sharpened(const uint8_t* y, const int16_t* va, const int16_t* v, const int16_t* vb,
                         int x, int width, int scale) {
    // At the first and last column the missing neighbour is replaced by the column itself, so the
    // horizontal gradient there spans one step instead of two.
    const int xl = x > 0 ? x - 1 : x;
    const int xr = x + 1 < width ? x + 1 : x;
    // v is 16 times the blur plus 8, so c is 16 times the detail, less 8 unless KeepLevel restores
    // it. On a flat area without KeepLevel c is -8, and the flooring shift below turns the small
    // negative product into -1.
    const int c = 16 * y[x] - v[x] + (KeepLevel ? 8 : 0);
    const int g = std::max(std::abs(va[x] - vb[x]), std::abs(v[xl] - v[xr]));
    // The gain peaks at 256 where g is 256, a blurred step of 16 levels, and falls off on both
    // sides to a floor of 128. For g = 300 it is 256 - 44 = 212; for g up to 128 or from 384 on it
    // is 128.
    const int gain = std::max(128, 256 - std::abs(256 - g));
    const int f = static_cast<int16_t>(scale * gain);
    // With KeepLevel, a sample of 120 on a blur of 100 has c = 320; scale 64 at gain 256 gives f =
    // 16384, so 80 is added and the result is 200.
    const int out = y[x] + ((c * f + (KeepLevel ? 0x8000 : 0)) >> 16);
    return static_cast<int16_t>(std::clamp(out, 0, 255));
}

void BlurRowC(const uint8_t* y, int16_t* b, int width) {
    for (int x = 0; x < width; ++x) {
        const int l = y[x > 0 ? x - 1 : 0];
        const int r = y[x + 1 < width ? x + 1 : width - 1];
        b[x] = static_cast<int16_t>(l + 2 * y[x] + r);
    }
}

// The added 8 stays in v. It cancels in the gradients, which are differences of two v values, but
// not in the detail, where Sharpened has to deal with it.
void SumRowsC(const int16_t* a, const int16_t* m, const int16_t* b, int16_t* v, int width) {
    for (int x = 0; x < width; ++x) v[x] = static_cast<int16_t>(a[x] + 2 * m[x] + b[x] + 8);
}

template <bool KeepLevel>
void SharpenRowC(uint8_t* y, const int16_t* va, const int16_t* v, const int16_t* vb, int width,
                 int scale) {
    for (int x = 0; x < width; ++x)
        y[x] = static_cast<uint8_t>(Sharpened<KeepLevel>(y, va, v, vb, x, width, scale));
}

void BlurRowSse2(const uint8_t* y, int16_t* b, int width) {
    // Below 10 columns not even one 8-wide step fits between the edge columns. The scalar path
    // also handles a width of 1, where y[1] below would lie outside the row.
    if (width < 10) return BlurRowC(y, b, width);
    const __m128i zero = _mm_setzero_si128();
    // The repeated left neighbour is y[0] itself, so its weight becomes 1 + 2 = 3.
    b[0] = static_cast<int16_t>(3 * y[0] + y[1]);
    int x = 1;
    // The load of right neighbours ends at column x + 16, hence the width - 1. With width 26 this
    // loop does columns 1 to 16, the next one 17 to 24, and the tail column 25.
    for (; x + 16 <= width - 1; x += 16) {
        const __m128i l = _mm_loadu_si128((const __m128i*)(y + x - 1));
        const __m128i m = _mm_loadu_si128((const __m128i*)(y + x));
        const __m128i r = _mm_loadu_si128((const __m128i*)(y + x + 1));
        const __m128i ml = _mm_unpacklo_epi8(m, zero), mh = _mm_unpackhi_epi8(m, zero);
        const __m128i lo =
            _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(r, zero)),
                          _mm_add_epi16(ml, ml));
        const __m128i hi =
            _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(r, zero)),
                          _mm_add_epi16(mh, mh));
        _mm_storeu_si128((__m128i*)(b + x), lo);
        _mm_storeu_si128((__m128i*)(b + x + 8), hi);
    }
    for (; x + 8 <= width - 1; x += 8) {
        __m128i l = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(y + x - 1)), zero);
        __m128i m = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(y + x)), zero);
        __m128i r = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(y + x + 1)), zero);
        __m128i s = _mm_add_epi16(_mm_add_epi16(l, r), _mm_add_epi16(m, m));
        _mm_storeu_si128((__m128i*)(b + x), s);
    }
    for (; x < width; ++x) {
        const int r = y[x + 1 < width ? x + 1 : width - 1];
        b[x] = static_cast<int16_t>(y[x - 1] + 2 * y[x] + r);
    }
}

void SumRowsSse2(const int16_t* a, const int16_t* m, const int16_t* b, int16_t* v, int width) {
    const __m128i eight = _mm_set1_epi16(8);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m128i am = _mm_loadu_si128((const __m128i*)(a + x));
        __m128i mm = _mm_loadu_si128((const __m128i*)(m + x));
        __m128i bm = _mm_loadu_si128((const __m128i*)(b + x));
        __m128i s = _mm_add_epi16(_mm_add_epi16(am, bm), _mm_add_epi16(mm, mm));
        _mm_storeu_si128((__m128i*)(v + x), _mm_add_epi16(s, eight));
    }
    for (; x < width; ++x) v[x] = static_cast<int16_t>(a[x] + 2 * m[x] + b[x] + 8);
}

// Eight samples of a row; p holds them widened, the blur rows are read at x.
template <bool KeepLevel>
inline __m128i Sharpened8(__m128i p, const int16_t* va, const int16_t* v, const int16_t* vb, int x,
                          __m128i sc) {
    // The caller must keep x at least 1 and x + 8 within the row, because v is also read one
    // column to each side.
    const __m128i vm = _mm_loadu_si128((const __m128i*)(v + x));
    __m128i c = _mm_sub_epi16(_mm_slli_epi16(p, 4), vm);
    if (KeepLevel) c = _mm_add_epi16(c, _mm_set1_epi16(8));
    const __m128i dv = _mm_sub_epi16(_mm_loadu_si128((const __m128i*)(va + x)),
                                     _mm_loadu_si128((const __m128i*)(vb + x)));
    const __m128i dh = _mm_sub_epi16(_mm_loadu_si128((const __m128i*)(v + x - 1)),
                                     _mm_loadu_si128((const __m128i*)(v + x + 1)));
    // max(|dv|, |dh|) is max(max(dv, dh), -min(dv, dh)).
    const __m128i g = _mm_max_epi16(_mm_max_epi16(dv, dh),
                                    _mm_sub_epi16(_mm_setzero_si128(), _mm_min_epi16(dv, dh)));
    // 256 - |256 - g| is min(g, 512 - g).
    const __m128i gain =
        _mm_max_epi16(_mm_set1_epi16(128), _mm_min_epi16(g, _mm_sub_epi16(_mm_set1_epi16(512), g)));
    // The low half is the whole product, since scale times gain never exceeds 32512.
    const __m128i f = _mm_mullo_epi16(gain, sc);
    __m128i d = _mm_mulhi_epi16(c, f);
    // (c f + 0x8000) >> 16: the high half, plus one where the low half
    // reaches 0x8000.
    if (KeepLevel) d = _mm_add_epi16(d, _mm_srli_epi16(_mm_mullo_epi16(c, f), 15));
    // The sum is left unclamped; it fits 16 bits, and the saturating pack in SharpenRowSse2 does
    // the clamping to 0..255 that Sharpened does itself.
    return _mm_add_epi16(p, d);
}

template <bool KeepLevel>
void SharpenRowSse2(uint8_t* y, const int16_t* va, const int16_t* v, const int16_t* vb, int width,
                    int scale) {
    if (width < 10) return SharpenRowC<KeepLevel>(y, va, v, vb, width, scale);
    const __m128i zero = _mm_setzero_si128();
    const __m128i sc = _mm_set1_epi16(static_cast<int16_t>(scale));
    // Each output reads only its own sample and the blur rows, so the row can
    // be written as it goes.
    y[0] = static_cast<uint8_t>(Sharpened<KeepLevel>(y, va, v, vb, 0, width, scale));
    int x = 1;
    for (; x + 16 <= width - 1; x += 16) {
        const __m128i p = _mm_loadu_si128((const __m128i*)(y + x));
        const __m128i lo = Sharpened8<KeepLevel>(_mm_unpacklo_epi8(p, zero), va, v, vb, x, sc);
        const __m128i hi = Sharpened8<KeepLevel>(_mm_unpackhi_epi8(p, zero), va, v, vb, x + 8, sc);
        _mm_storeu_si128((__m128i*)(y + x), _mm_packus_epi16(lo, hi));
    }
    for (; x + 8 <= width - 1; x += 8) {
        const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(y + x)), zero);
        const __m128i out = Sharpened8<KeepLevel>(p, va, v, vb, x, sc);
        _mm_storel_epi64((__m128i*)(y + x), _mm_packus_epi16(out, out));
    }
    for (; x < width; ++x)
        y[x] = static_cast<uint8_t>(Sharpened<KeepLevel>(y, va, v, vb, x, width, scale));
}

// Only the first width samples count, not the padding up to the stride. In the tail, any bit that
// differs from the black level stays set in acc.
bool RowIsBlack(const uint8_t* row, int width) {
    const __m128i black = _mm_set1_epi8(kBlack);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, black)) != 0xFFFF) return false;
    }
    unsigned acc = 0;
    for (; x < width; ++x) acc |= static_cast<unsigned>(row[x] ^ kBlack);
    return acc == 0;
}

const SharpenerKernels kC = {BlurRowC, SumRowsC, SharpenRowC<false>, SharpenRowC<true>};
const SharpenerKernels kSse2 = {BlurRowSse2, SumRowsSse2, SharpenRowSse2<false>,
                                SharpenRowSse2<true>};

}  // namespace

const SharpenerKernels& SharpenerKernelsC() { return kC; }
const SharpenerKernels& SharpenerKernelsBest() { return kSse2; }

// An unusable size sets m_width to 0, which makes Apply and BeginBands do nothing until a valid
// call.
bool CSharpener::SetSize(int width, int height, int stride) {
    if (width <= 0 || height <= 0 || stride < width) {
        m_pBlur.Release();
        m_width = m_height = m_stride = m_blurStride = 0;
        return false;
    }
    const int blurStride = (width + 7) & ~7;
    // Six rows: three of horizontal sums and three of full blurs, the two rolling windows of
    // Apply.
    m_pBlur.Allocate(static_cast<size_t>(blurStride) * 6, 16, true, 16);
    // Band rows are laid out by the blur stride, so they are dropped here and allocated again by
    // the next BeginBands. With m_bands at 0, SharpenBand returns at once until then.
    m_pBands.Release();
    m_bandCapacity = 0;
    m_bands = 0;
    m_width = width;
    m_height = height;
    m_stride = stride;
    m_blurStride = blurStride;
    return true;
}

void CSharpener::Apply(uint8_t* y, int strength) { Apply(y, strength, SharpenerKernelsBest()); }

void CSharpener::Apply(uint8_t* plane, int strength, const SharpenerKernels& k) {
    if (!plane || m_width <= 0 || strength <= 0) return;
    // A strength of 1 to 3 gives scale 0 and leaves the plane untouched.
    const int scale = std::min(strength, kMaxStrength) / 4;
    if (scale == 0) return;
    const int W = m_width;
    const size_t S = static_cast<size_t>(m_stride);
    auto row = [&](int y) { return plane + static_cast<size_t>(y) * S; };

    int top, bottom;
    if (!ActiveRows(plane, &top, &bottom)) return;

    int16_t* b[3];
    int16_t* v[3];
    for (int i = 0; i < 3; ++i) {
        b[i] = m_pBlur.data() + static_cast<size_t>(i) * m_blurStride;
        v[i] = m_pBlur.data() + static_cast<size_t>(i + 3) * m_blurStride;
    }
    // Rolling window: B(y) and V(y) live in slot (y - top) % 3. Row y - 1 is
    // sharpened once V(y) exists; by then every blur row that reads row y - 1
    // has been taken from the unsharpened samples.
    k.blurRow(row(top), b[0], W);
    const int16_t* bAbove = b[0];
    // With top = 0, pass 2 is the first to sharpen: it writes row 1 from V(0), V(1) and V(2). Pass
    // 3 then puts V(3) over V(0), which is no longer needed. At the top and bottom the missing
    // blurred row is replaced by the edge row's own.
    for (int y = top; y <= bottom; ++y) {
        const int16_t* bMid = b[(y - top) % 3];
        const int16_t* bBelow = bMid;
        if (y + 1 <= bottom) {
            int16_t* next = b[(y + 1 - top) % 3];
            k.blurRow(row(y + 1), next, W);
            bBelow = next;
        }
        k.sumRows(bAbove, bMid, bBelow, v[(y - top) % 3], W);
        bAbove = bMid;
        // Rows top and bottom are never written; they only feed the blur of their neighbours.
        if (y - 1 >= top + 1)
            (m_keepLevel ? k.sharpenRowKeepingLevel : k.sharpenRow)(
                row(y - 1), v[(y - 2 - top) % 3], v[(y - 1 - top) % 3], v[(y - top) % 3], W, scale);
    }
}

// Finds the rows between black bars, looking only in the outer quarters: for 480 rows, 0 to 119
// and 479 down to 361. If a whole search range is black, that side is not cropped at all. Returns
// false for fewer than three rows, as no row would then have a neighbour on both sides.
bool CSharpener::ActiveRows(const uint8_t* plane, int* top, int* bottom) const {
    const int W = m_width, H = m_height;
    const size_t S = static_cast<size_t>(m_stride);
    auto row = [&](int y) { return plane + static_cast<size_t>(y) * S; };
    *top = 0;
    for (int y = 0; y < H / 4; ++y)
        if (!RowIsBlack(row(y), W)) {
            *top = y;
            break;
        }
    *bottom = H - 1;
    for (int y = H - 1; y >= 3 * H / 4 + 1; --y)
        if (!RowIsBlack(row(y), W)) {
            *bottom = y;
            break;
        }
    return *bottom - *top >= 2;
}

bool CSharpener::BeginBands(uint8_t* plane, int strength, int bands) {
    return BeginBands(plane, strength, bands, SharpenerKernelsBest());
}

// Must be called before the bands start and not while earlier ones still run, since it resets
// their shared state and counter. The kernel table is kept by address and has to outlive the
// bands. After a false return m_bands is 0, so SharpenBand calls do nothing.
bool CSharpener::BeginBands(uint8_t* plane, int strength, int bands, const SharpenerKernels& k) {
    m_bands = 0;
    if (!plane || m_width <= 0 || strength <= 0 || bands < 1) return false;
    const int scale = std::min(strength, kMaxStrength) / 4;
    if (scale == 0) return false;
    int top, bottom;
    if (!ActiveRows(plane, &top, &bottom)) return false;
    if (bands > m_bandCapacity) {
        m_pBands.Allocate(static_cast<size_t>(bands) * kBandRows * m_blurStride, 16, true, 16);
        m_bandCapacity = bands;
    }
    m_bandPlane = plane;
    m_bandKernels = &k;
    m_bands = bands;
    m_bandTop = top;
    m_bandBottom = bottom;
    m_bandScale = scale;
    m_bandsRead.Reset(0);
    return true;
}

// Computes V(y) from the plane alone, without a rolling window. Clamping to the active rows
// repeats the edge rows just as Apply does. The three rows of b are overwritten.
void CSharpener::BlurredRow(int y, int16_t* v, int16_t* const* b) const {
    const SharpenerKernels& k = *m_bandKernels;
    const size_t S = static_cast<size_t>(m_stride);
    const int rows[3] = {std::max(y - 1, m_bandTop), y, std::min(y + 1, m_bandBottom)};
    for (int i = 0; i < 3; ++i) k.blurRow(m_bandPlane + rows[i] * S, b[i], m_width);
    k.sumRows(b[0], b[1], b[2], v, m_width);
}

// Every band from 0 to m_bands - 1 has to be run, and concurrently: each waits until all have read
// their edges, so calling several in turn on one thread would block in the first.
void CSharpener::SharpenBand(int band) {
    if (band < 0 || band >= m_bands) return;
    const SharpenerKernels& k = *m_bandKernels;
    const int W = m_width;
    const size_t S = static_cast<size_t>(m_stride);
    auto row = [&](int y) { return m_bandPlane + static_cast<size_t>(y) * S; };
    // Every full-blur row V(y) is a function of the unsharpened picture, and
    // sharpening row s reads V(s - 1 .. s + 1) and row s itself. A band of
    // rows [a, b) thus reads its neighbours' samples only through V(a - 1),
    // V(a), V(b - 1) and V(b), which it takes before any band writes.
    int first, last;
    // The count leaves out the first and last active row, as Apply does: active rows 0 to 479 give
    // 478 rows to share.
    TeamShare(band, m_bands, m_bandBottom - m_bandTop - 1, &first, &last);
    const int a = m_bandTop + 1 + first, b = m_bandTop + 1 + last;
    int16_t* blur[3] = {BandRow(band, 0), BandRow(band, 1), BandRow(band, 2)};
    int16_t* ring[3] = {BandRow(band, 3), BandRow(band, 4), BandRow(band, 5)};
    int16_t* edge[4] = {BandRow(band, 6), BandRow(band, 7), BandRow(band, 8), BandRow(band, 9)};
    if (a < b) {
        // A band of rows 10 to 19 takes V(9), V(10), V(19) and V(20) here, which read plane rows 8
        // to 21. V(11) to V(18) need only its own rows and can wait for the loop.
        BlurredRow(a - 1, edge[0], blur);
        BlurredRow(a, edge[1], blur);
        BlurredRow(b - 1, edge[2], blur);
        BlurredRow(b, edge[3], blur);
    }
    // An empty band must count itself too, or the others would never see the full total.
    m_bandsRead.FetchAddWakeAt(1, m_bands);
    const int bands = m_bands;
    m_bandsRead.WaitUntil([bands](int read) { return read >= bands; });
    if (a >= b) return;

    // In a band of one row, a and b - 1 coincide and the first match is used; both edges hold the
    // same blur.
    auto v = [&](int y) -> const int16_t* {
        if (y == a - 1) return edge[0];
        if (y == a) return edge[1];
        if (y == b - 1) return edge[2];
        if (y == b) return edge[3];
        return ring[y % 3];
    };
    // Rows a + 1 .. b - 2 are blurred here from the band's own rows, each
    // before any of them is sharpened past it: row s is written only after
    // V(s + 1), the last reader of row s + 2 .. s, is taken.
    if (a + 1 <= b - 2) {
        k.blurRow(row(a), blur[a % 3], W);
        k.blurRow(row(a + 1), blur[(a + 1) % 3], W);
    }
    auto sharpen = m_keepLevel ? k.sharpenRowKeepingLevel : k.sharpenRow;
    // Row s + 2 is blurred before row s is written, so the window always reads unsharpened
    // samples. V(s + 1) takes the ring slot of V(s - 2), which the kernel no longer reads.
    for (int s = a; s < b; ++s) {
        const int y = s + 1;
        if (y <= b - 2) {
            k.blurRow(row(y + 1), blur[(y + 1) % 3], W);
            k.sumRows(blur[(y - 1) % 3], blur[y % 3], blur[(y + 1) % 3], ring[y % 3], W);
        }
        sharpen(row(s), v(s - 1), v(s), v(s + 1), W, m_bandScale);
    }
}
