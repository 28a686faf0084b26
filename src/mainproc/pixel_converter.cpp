/*
 * Converts host pictures to 4:2:0 planes stored as Y, V, U without gaps, and RGB pictures to YUY2.
 * ConvertInput and ConvertOutput check a picture against the size set by Init, then pick a method
 * by fourcc; that method walks the rows and, unless plain copies suffice, hands them to a kernel
 * from the table chosen at construction. The SSE2 kernels work in blocks of 16 and leave the rest
 * of a row to the scalar ones, which compute the same values. Results live in two buffers the
 * converter owns, one planar and one packed. For packed formats the pitch counts pixels, not
 * bytes.
 */
#include "mainproc/pixel_converter.h"

#include <emmintrin.h>

#include <cstring>

namespace {

// ---- scalar reference ------------------------------------------------------

inline uint8_t LumaOf(int r, int g, int b) {
    // Coefficients are in units of 1/32768 and give the range 16..235: white sums to 28147 * 255 =
    // 7177485, which shifts down to 219, plus 16.
    return uint8_t(((8421 * r + 16515 * g + 3211 * b) >> 15) + 16);
}
inline uint8_t UOf(int r, int g, int b) {
    // The sum can be negative and the shift rounds it down: yellow gives -3667920, shifted to
    // -112, so U is 16, while blue gives 239. The coefficients add up to 1, so grey lands on
    // exactly 128.
    return uint8_t(((14385 * b - 4849 * r - 9535 * g) >> 15) + 128);
}
inline uint8_t VOf(int r, int g, int b) {
    return uint8_t(((14385 * r - 12058 * g - 2326 * b) >> 15) + 128);
}

// Pixels are B, G, R (and an ignored fourth byte for RGB32).
template <int Bpp>
void RgbToPlanarC(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                  uint8_t* v, int width) {
    // Needs an even width, since each step writes two pixels in both rows and one chroma sample
    // for the 2x2 block.
    for (int x = 0; x < width; x += 2) {
        const uint8_t* a = s0 + x * Bpp;
        const uint8_t* b = s1 + x * Bpp;
        y0[x] = LumaOf(a[2], a[1], a[0]);
        y0[x + 1] = LumaOf(a[Bpp + 2], a[Bpp + 1], a[Bpp]);
        y1[x] = LumaOf(b[2], b[1], b[0]);
        y1[x + 1] = LumaOf(b[Bpp + 2], b[Bpp + 1], b[Bpp]);
        // Components are averaged before the conversion, with the fraction dropped; Average2x2
        // must do the same for both kernel sets to agree.
        int bb = (a[0] + a[Bpp] + b[0] + b[Bpp]) >> 2;
        int gg = (a[1] + a[Bpp + 1] + b[1] + b[Bpp + 1]) >> 2;
        int rr = (a[2] + a[Bpp + 2] + b[2] + b[Bpp + 2]) >> 2;
        u[x / 2] = UOf(rr, gg, bb);
        v[x / 2] = VOf(rr, gg, bb);
    }
}

// Writes bytes in the order Y0 U Y1 V, with chroma from the average of the two pixels in the row.
template <int Bpp>
void RgbToYuy2C(const uint8_t* s, uint8_t* d, int width) {
    for (int x = 0; x < width; x += 2) {
        const uint8_t* a = s + x * Bpp;
        int bb = (a[0] + a[Bpp]) >> 1;
        int gg = (a[1] + a[Bpp + 1]) >> 1;
        int rr = (a[2] + a[Bpp + 2]) >> 1;
        d[2 * x] = LumaOf(a[2], a[1], a[0]);
        d[2 * x + 1] = UOf(rr, gg, bb);
        d[2 * x + 2] = LumaOf(a[Bpp + 2], a[Bpp + 1], a[Bpp]);
        d[2 * x + 3] = VOf(rr, gg, bb);
    }
}

// Chroma comes from the first row of each pair; that of s1 is dropped, not averaged.
// Yuy2ToPlanarSSE2 does the same.
void Yuy2ToPlanarC(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                   uint8_t* v, int width) {
    for (int x = 0; x < width; x += 2) {
        y0[x] = s0[2 * x];
        u[x / 2] = s0[2 * x + 1];
        y0[x + 1] = s0[2 * x + 2];
        v[x / 2] = s0[2 * x + 3];
        y1[x] = s1[2 * x];
        y1[x + 1] = s1[2 * x + 2];
    }
}

void SplitUVC(const uint8_t* s, uint8_t* u, uint8_t* v, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        u[i] = s[2 * i];
        v[i] = s[2 * i + 1];
    }
}

// ---- SSE2 ------------------------------------------------------------------
// Four pixels are held as four B, G, R, x dwords. The fourth byte meets a zero
// coefficient in every multiply-add, so it never reaches a result.

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Sixteen pixels (64 bytes) of an RGB32 row.
inline void Load16Rgb32(const uint8_t* p, __m128i q[4]) {
    for (int i = 0; i < 4; ++i) q[i] = Load(p + 16 * i);
}

// Sixteen pixels (48 bytes) of an RGB24 row, with exact loads.
inline void Load16Rgb24(const uint8_t* p, __m128i q[4]) {
    // The three loads read bytes 0..47 and nothing beyond. px[i] then begins at byte 12 * i, with
    // its four pixels in the low 12 bytes.
    const __m128i l0 = Load(p), l1 = Load(p + 16), l2 = Load(p + 32);
    const __m128i px[4] = {l0, _mm_or_si128(_mm_srli_si128(l0, 12), _mm_slli_si128(l1, 4)),
                           _mm_or_si128(_mm_srli_si128(l1, 8), _mm_slli_si128(l2, 8)),
                           _mm_srli_si128(l2, 4)};
    // Spread each group of four 3-byte pixels onto dwords.
    for (int i = 0; i < 4; ++i) {
        const __m128i v = px[i];
        // Shifts of 3, 6 and 9 bytes bring pixels 1 to 3 to the bottom, where the low dword is
        // taken. Its fourth byte is a stray from the next pixel, or zero.
        const __m128i p01 = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        const __m128i p23 = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        q[i] = _mm_unpacklo_epi64(p01, p23);
    }
}

// Adds the two halves of each pixel's multiply-add pairs: [a0 a1 b0 b1] and
// [c0 c1 d0 d1] give [a0+a1, b0+b1, c0+c1, d0+d1].
inline __m128i PairSums(__m128i lo, __m128i hi) {
    // The float casts only relabel the bits so that one shuffle can pick dwords from two
    // registers; no value is converted.
    const __m128 a = _mm_castsi128_ps(lo), b = _mm_castsi128_ps(hi);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Four pixels to four luma values before the +16 offset (0..219, as int32).
inline __m128i Luma4(__m128i px) {
    const __m128i z = _mm_setzero_si128();
    // LumaOf's coefficients in memory order B, G, R, x. Each fits a signed 16-bit lane, as the
    // multiply-add needs.
    const __m128i cy = _mm_setr_epi16(3211, 16515, 8421, 0, 3211, 16515, 8421, 0);
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, z), cy);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, z), cy);
    return _mm_srai_epi32(PairSums(lo, hi), 15);
}

// Sixteen pixels to sixteen luma bytes.
inline __m128i Luma16(const __m128i q[4]) {
    const __m128i a = _mm_packs_epi32(Luma4(q[0]), Luma4(q[1]));
    const __m128i b = _mm_packs_epi32(Luma4(q[2]), Luma4(q[3]));
    // The packs can't saturate with values of 0..219, and adding 16 reaches 235 at most, so the
    // byte add can't wrap.
    return _mm_add_epi8(_mm_packus_epi16(a, b), _mm_set1_epi8(16));
}

// Averaged components of two chroma samples (16-bit B, G, R, x each) to the
// multiply-add pairs of U and of V.
inline void ChromaPairs(__m128i avg, __m128i& u, __m128i& v) {
    const __m128i cu = _mm_setr_epi16(14385, -9535, -4849, 0, 14385, -9535, -4849, 0);
    const __m128i cv = _mm_setr_epi16(-2326, -12058, 14385, 0, -2326, -12058, 14385, 0);
    u = _mm_madd_epi16(avg, cu);
    v = _mm_madd_epi16(avg, cv);
}

// Two chroma results of four samples each to eight 16-bit values
// [u0..u3 | v0..v3] with the +128 offset.
inline __m128i FinishChroma(__m128i uA, __m128i uB, __m128i vA, __m128i vB) {
    const __m128i u = _mm_srai_epi32(PairSums(uA, uB), 15);
    const __m128i v = _mm_srai_epi32(PairSums(vA, vB), 15);
    return _mm_add_epi16(_mm_packs_epi32(u, v), _mm_set1_epi16(128));
}

// 2x2 averages of four pixels of row a and the four below them in row b:
// two chroma samples as 16-bit B, G, R, x.
inline __m128i Average2x2(__m128i a, __m128i b) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
    // The low halves hold pixels 0 and 2, the high halves 1 and 3, so the add pairs neighbours 0+1
    // and 2+3. Sums stay at or below 1020 and fit 16 bits.
    const __m128i s = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    return _mm_srli_epi16(s, 2);
}

// Pair averages of four pixels: two chroma samples as 16-bit B, G, R, x.
inline __m128i AveragePairs(__m128i a) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(a, z), hi = _mm_unpackhi_epi8(a, z);
    // Drops the half as the scalar code does: 1 and 2 give 1, where _mm_avg_epu8 would give 2.
    return _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi)), 1);
}

template <int Bpp>
void RgbToPlanarSSE2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                     uint8_t* v, int width) {
    int x = 0;
    // Takes whole blocks only, so no load or store goes past the width: 722 pixels make 45 blocks
    // and leave 2 for the scalar kernel.
    for (; x + 16 <= width; x += 16) {
        __m128i a[4], b[4];
        if constexpr (Bpp == 4) {
            Load16Rgb32(s0 + 4 * x, a);
            Load16Rgb32(s1 + 4 * x, b);
        } else {
            Load16Rgb24(s0 + 3 * x, a);
            Load16Rgb24(s1 + 3 * x, b);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), Luma16(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), Luma16(b));
        __m128i cu[4], cv[4];
        for (int i = 0; i < 4; ++i) ChromaPairs(Average2x2(a[i], b[i]), cu[i], cv[i]);
        const __m128i lo = FinishChroma(cu[0], cu[1], cv[0], cv[1]);  // u0..3 | v0..3
        const __m128i hi = FinishChroma(cu[2], cu[3], cv[2], cv[3]);  // u4..7 | v4..7
        // Regroups to u0..7 | v0..7 before packing, so the low eight bytes are U and the high
        // eight are V.
        const __m128i uv = _mm_packus_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
    }
    if (x < width)
        RgbToPlanarC<Bpp>(s0 + Bpp * x, s1 + Bpp * x, y0 + x, y1 + x, u + x / 2, v + x / 2,
                          width - x);
}

template <int Bpp>
void RgbToYuy2SSE2(const uint8_t* s, uint8_t* d, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i q[4];
        if constexpr (Bpp == 4)
            Load16Rgb32(s + 4 * x, q);
        else
            Load16Rgb24(s + 3 * x, q);
        const __m128i y = Luma16(q);
        __m128i cu[4], cv[4];
        for (int i = 0; i < 4; ++i) ChromaPairs(AveragePairs(q[i]), cu[i], cv[i]);
        // Sixteen pixels fill 32 output bytes, written as two halves; each takes eight luma bytes
        // and four U, V pairs.
        for (int h = 0; h < 2; ++h) {
            const __m128i c = FinishChroma(cu[2 * h], cu[2 * h + 1], cv[2 * h], cv[2 * h + 1]);
            const __m128i uv = _mm_unpacklo_epi16(c, _mm_srli_si128(c, 8));  // u0 v0 u1 v1 ...
            const __m128i yh = h ? _mm_unpackhi_epi64(y, y) : y;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 16 * h),
                             _mm_unpacklo_epi8(yh, _mm_packus_epi16(uv, uv)));
        }
    }
    if (x < width) RgbToYuy2C<Bpp>(s + Bpp * x, d + 2 * x, width - x);
}

void Yuy2ToPlanarSSE2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                      uint8_t* v, int width) {
    // In each 16-bit word the low byte is luma and the high byte chroma; the mask picks the first,
    // a shift by 8 the second.
    const __m128i m = _mm_set1_epi16(0x00FF);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i a0 = Load(s0 + 2 * x), a1 = Load(s0 + 2 * x + 16);
        const __m128i b0 = Load(s1 + 2 * x), b1 = Load(s1 + 2 * x + 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                         _mm_packus_epi16(_mm_and_si128(a0, m), _mm_and_si128(a1, m)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                         _mm_packus_epi16(_mm_and_si128(b0, m), _mm_and_si128(b1, m)));
        // Holds the first row's U and V bytes alternating; the next line separates them.
        const __m128i c = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
        const __m128i uv = _mm_packus_epi16(_mm_and_si128(c, m), _mm_srli_epi16(c, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
    }
    if (x < width)
        Yuy2ToPlanarC(s0 + 2 * x, s1 + 2 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, width - x);
}

void SplitUVSSE2(const uint8_t* s, uint8_t* u, uint8_t* v, int pairs) {
    const __m128i m = _mm_set1_epi16(0x00FF);
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
        const __m128i a = Load(s + 2 * i), b = Load(s + 2 * i + 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i),
                         _mm_packus_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i),
                         _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
    if (i < pairs) SplitUVC(s + 2 * i, u + i, v + i, pairs - i);
}

// Filled by position: the order has to follow the fields of PixelConverterKernels, and
// kKernelsSSE2 has to use the same one. Swapping entries with equal signatures would still
// compile.
const PixelConverterKernels kKernelsC = {RgbToPlanarC<4>, RgbToPlanarC<3>, RgbToYuy2C<4>,
                                         RgbToYuy2C<3>,   Yuy2ToPlanarC,   SplitUVC};
const PixelConverterKernels kKernelsSSE2 = {RgbToPlanarSSE2<4>, RgbToPlanarSSE2<3>,
                                            RgbToYuy2SSE2<4>,   RgbToYuy2SSE2<3>,
                                            Yuy2ToPlanarSSE2,   SplitUVSSE2};

// Rows are padded to a multiple of four bytes: 722 pixels take 2166 bytes and so a stride of 2168.
size_t Rgb24RowBytes(int pitch) { return (3 * size_t(pitch) + 3) & ~size_t(3); }

void CopyRows(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t bytes,
              int rows) {
    for (int r = 0; r < rows; ++r) std::memcpy(dst + r * dstStride, src + r * srcStride, bytes);
}

}  // namespace

const PixelConverterKernels& PixelConverterKernelsC() { return kKernelsC; }
const PixelConverterKernels& PixelConverterKernelsSSE2() { return kKernelsSSE2; }

CPixelConverter::CPixelConverter() : m_kernels(&kKernelsSSE2) {}
// Keeps the address of the table, so a table passed in must outlive the converter.
CPixelConverter::CPixelConverter(const PixelConverterKernels& kernels) : m_kernels(&kernels) {}

bool CPixelConverter::Init(int width, int height, int pitch) {
    // Both dimensions must be even for 4:2:0 chroma, and the loops that take rows in pairs rely on
    // it. A bad size also drops the buffers of an earlier Init.
    if (width <= 0 || height <= 0 || (width | height) & 1 || pitch < width) {
        Free();
        return false;
    }
    const size_t planar = size_t(width) * size_t(height) * 3 / 2;
    const size_t packed = 2 * size_t(pitch) * size_t(height);
    // Both buffers are allocated as locals and swapped in afterwards, so if either allocation
    // throws, the old buffers and size still belong together.
    vxp::AlignedBuffer<uint8_t> buffer, packedBuffer;
    buffer.Allocate(planar, 64, false);
    packedBuffer.Allocate(packed, 64, true);
    m_buffer.swap(buffer);
    m_packed.swap(packedBuffer);
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    m_capacity = planar;
    m_packedCapacity = packed;
    return true;
}

void CPixelConverter::Free() {
    m_buffer.Release();
    m_packed.Release();
    // A width of 0 makes Ready and Describes refuse until Init succeeds again.
    m_width = m_height = m_pitch = 0;
    m_capacity = m_packedCapacity = 0;
}

bool CPixelConverter::Ready(const uint8_t* data, int pitch) const {
    return data && m_width > 0 && pitch >= m_width;
}

uint8_t* CPixelConverter::FromNV12(const uint8_t* data, int pitch) {
    if (!Ready(data, pitch)) return nullptr;
    const size_t w = m_width, h = m_height, p = pitch;
    uint8_t* out = m_buffer.data();
    CopyRows(data, p, out, w, w, m_height);
    // V goes before U here as in the other planar outputs: at 720x480 V starts at 345600 and U at
    // 432000.
    uint8_t* v = out + w * h;
    uint8_t* u = out + w * h * 5 / 4;
    const uint8_t* c = data + p * h;
    for (size_t r = 0; r < h / 2; ++r)
        m_kernels->splitUV(c + r * p, u + r * w / 2, v + r * w / 2, m_width / 2);
    return out;
}

uint8_t* CPixelConverter::FromYV12(const uint8_t* data, int pitch) {
    if (!Ready(data, pitch)) return nullptr;
    const size_t w = m_width, h = m_height, p = pitch;
    uint8_t* out = m_buffer.data();
    // The source is read with U first, the order ConvertInput takes for kIYUV, and written with V
    // first. Source chroma rows are p / 2 apart.
    const uint8_t* srcU = data + p * h;
    const uint8_t* srcV = srcU + p * h / 4;
    uint8_t* v = out + w * h;
    uint8_t* u = out + w * h * 5 / 4;
    if (p == w) {
        std::memcpy(out, data, w * h);
        std::memcpy(v, srcV, w * h / 4);
        std::memcpy(u, srcU, w * h / 4);
    } else {
        CopyRows(data, p, out, w, w, m_height);
        CopyRows(srcV, p / 2, v, w / 2, w / 2, m_height / 2);
        CopyRows(srcU, p / 2, u, w / 2, w / 2, m_height / 2);
    }
    return out;
}

uint8_t* CPixelConverter::FromPlanarHalfPitch(const uint8_t* data, int pitch) {
    if (!Ready(data, pitch)) return nullptr;
    const size_t w = m_width, h = m_height, p = pitch;
    uint8_t* out = m_buffer.data();
    CopyRows(data, p, out, w, w, m_height);
    // V rows then U rows, one run at the source's half pitch: the YV12 order
    // is kept and the output's U plane follows its V plane directly.
    CopyRows(data + p * h, p / 2, out + w * h, w / 2, w / 2, m_height);
    return out;
}

uint8_t* CPixelConverter::FromYUY2(const uint8_t* data, int pitch) {
    if (!Ready(data, pitch)) return nullptr;
    const size_t w = m_width, h = m_height, rowBytes = 2 * size_t(pitch);
    uint8_t* out = m_buffer.data();
    uint8_t* v = out + w * h;
    uint8_t* u = out + w * h * 5 / 4;
    for (size_t r = 0; r < h; r += 2)
        m_kernels->yuy2ToPlanar(data + r * rowBytes, data + (r + 1) * rowBytes, out + r * w,
                                out + (r + 1) * w, u + r / 2 * (w / 2), v + r / 2 * (w / 2),
                                m_width);
    return out;
}

uint8_t* CPixelConverter::ToPlanar(const uint8_t* data, size_t rowBytes, bool flip,
                                   void (*rows)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*,
                                                uint8_t*, uint8_t*, int)) {
    const size_t w = m_width, h = m_height;
    uint8_t* out = m_buffer.data();
    uint8_t* v = out + w * h;
    uint8_t* u = out + w * h * 5 / 4;
    // Output row r comes from source row r, or from row h - 1 - r for a
    // bottom-up picture; the 2x2 chroma average does not depend on the order.
    for (size_t r = 0; r < h; r += 2) {
        // With 480 rows and flip set, the first pass reads rows 479 and 478, the last rows 1 and
        // 0.
        const uint8_t* s0 = data + (flip ? h - 1 - r : r) * rowBytes;
        const uint8_t* s1 = data + (flip ? h - 2 - r : r + 1) * rowBytes;
        rows(s0, s1, out + r * w, out + (r + 1) * w, u + r / 2 * (w / 2), v + r / 2 * (w / 2),
             m_width);
    }
    return out;
}

uint8_t* CPixelConverter::RGB32ToPlanar(const uint8_t* data, int pitch, bool flip) {
    if (!Ready(data, pitch)) return nullptr;
    return ToPlanar(data, 4 * size_t(pitch), flip, m_kernels->rgb32ToPlanar);
}

uint8_t* CPixelConverter::RGB24ToPlanar(const uint8_t* data, int pitch, bool flip) {
    if (!Ready(data, pitch)) return nullptr;
    return ToPlanar(data, Rgb24RowBytes(pitch), flip, m_kernels->rgb24ToPlanar);
}

uint8_t* CPixelConverter::ToYuy2(const uint8_t* data, size_t rowBytes, bool flip, bool doubleHeight,
                                 void (*row)(const uint8_t*, uint8_t*, int)) {
    const size_t rows = size_t(m_height) * (doubleHeight ? 2 : 1);
    const size_t outRow = 2 * size_t(m_pitch);
    // Init sizes this buffer for single height, so a double-height picture can need more: 1382400
    // bytes against 691200 at 720x480 with pitch 720. The larger buffer is then kept for later
    // calls.
    if (rows * outRow > m_packedCapacity) {
        m_packed.Allocate(rows * outRow, 64, true);
        m_packedCapacity = rows * outRow;
    }
    uint8_t* out = m_packed.data();
    // Here the flip is applied to the output row. Output rows are spaced by the pitch given to
    // Init, whatever the source's pitch is.
    for (size_t r = 0; r < rows; ++r)
        row(data + r * rowBytes, out + (flip ? rows - 1 - r : r) * outRow, m_width);
    return out;
}

uint8_t* CPixelConverter::RGB32ToYUY2(const uint8_t* data, int pitch, bool flip,
                                      bool doubleHeight) {
    if (!Ready(data, pitch)) return nullptr;
    return ToYuy2(data, 4 * size_t(pitch), flip, doubleHeight, m_kernels->rgb32ToYuy2);
}

uint8_t* CPixelConverter::RGB24ToYUY2(const uint8_t* data, int pitch, bool flip,
                                      bool doubleHeight) {
    if (!Ready(data, pitch)) return nullptr;
    return ToYuy2(data, Rgb24RowBytes(pitch), flip, doubleHeight, m_kernels->rgb24ToYuy2);
}

// Returns the fewest bytes a buffer must hold for the matching conversion, or 0 for a size or
// format it can't take. The last row needs only its used part: NV12 at 720x480 with pitch 736
// gives 353280 + 239 * 736 + 720 = 529904.
size_t CPixelConverter::SourceBytes(uint32_t fourcc, int width, int rows, int pitch) {
    if (width <= 0 || rows <= 0 || pitch < width) return 0;
    const size_t w = width, h = rows, p = pitch;
    // Last row start plus the bytes read from it.
    auto span = [](size_t rowCount, size_t stride, size_t used) {
        // Needs a rowCount of at least 1, as 0 would wrap around; the h < 2 tests below keep h / 2
        // from being 0.
        return (rowCount - 1) * stride + used;
    };
    switch (fourcc) {
        case pixfmt::kNV12:
            return h < 2 ? p * h : p * h + span(h / 2, p, w);
        case pixfmt::kYV12:
            // V and U are counted as one run of h rows, the way FromPlanarHalfPitch reads them.
            return h < 2 ? p * h : p * h + span(h, p / 2, w / 2);
        case pixfmt::kIYUV:
            return h < 2 ? p * h : p * h + p * h / 4 + span(h / 2, p / 2, w / 2);
        case pixfmt::kYUY2:
            return span(h, 2 * p, 2 * w);
        case pixfmt::kRG32:
            return span(h, 4 * p, 4 * w);
        case pixfmt::kRG24:
            return span(h, Rgb24RowBytes(pitch), 3 * w);
        default:
            return 0;
    }
}

bool CPixelConverter::Describes(const HostPicture& picture, int rows) const {
    if (!picture.data || m_width <= 0 || picture.width != m_width || picture.height != m_height ||
        picture.pitch < picture.width)
        return false;
    const size_t need = SourceBytes(picture.fourcc, picture.width, rows, picture.pitch);
    // A byte count of 0 skips the size check, while a need of 0 marks a format or size that can't
    // be converted.
    return need != 0 && (picture.bytes == 0 || picture.bytes >= need);
}

// bottomUp is passed on only for the RGB formats; the others are read top-down.
uint8_t* CPixelConverter::ConvertInput(const HostPicture& picture) {
    if (!Describes(picture, m_height)) return nullptr;
    const uint8_t* d = picture.data;
    switch (picture.fourcc) {
        case pixfmt::kNV12:
            return FromNV12(d, picture.pitch);
        case pixfmt::kYV12:
            // A YV12 picture without row padding is already in the wanted layout and goes back as
            // the caller's own buffer; the other conversions end in m_buffer, which the next one
            // overwrites.
            return picture.pitch == m_width ? picture.data : FromPlanarHalfPitch(d, picture.pitch);
        case pixfmt::kRG32:
            return RGB32ToPlanar(d, picture.pitch, picture.bottomUp);
        case pixfmt::kYUY2:
            return FromYUY2(d, picture.pitch);
        case pixfmt::kRG24:
            return RGB24ToPlanar(d, picture.pitch, picture.bottomUp);
        case pixfmt::kIYUV:
            return FromYV12(d, picture.pitch);
        default:
            return nullptr;
    }
}

uint8_t* CPixelConverter::ConvertOutput(const HostPicture& picture, bool doubleHeight) {
    // With doubleHeight the buffer must hold twice the rows, though picture.height still has to be
    // the single height.
    if (!Describes(picture, m_height * (doubleHeight ? 2 : 1))) return nullptr;
    switch (picture.fourcc) {
        case pixfmt::kRG32:
            return RGB32ToYUY2(picture.data, picture.pitch, picture.bottomUp, doubleHeight);
        case pixfmt::kRG24:
            return RGB24ToYUY2(picture.data, picture.pitch, picture.bottomUp, doubleHeight);
        case pixfmt::kYUY2:
            // Already in the output format, so the caller's pointer is returned without a copy or
            // flip.
            return picture.data;
        default:
            return nullptr;
    }
}
