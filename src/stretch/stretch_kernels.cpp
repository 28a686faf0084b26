/*
 * Stretches the cropped region of a 4:2:0 picture to the full output size, one output row at a
 * time. Each row is first blended from two source rows into a line buffer, then resampled
 * horizontally through the position and weight tables. Chroma follows on even rows only and is
 * doubled to luma width first, so that it can share those tables. The row operations are reached
 * through a set of function pointers; the SSE2 forms finish each row's remainder in the C forms,
 * so both must round alike.
 */
#include "stretch/stretch_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "stretch/stretch_map.h"

namespace kvmq {

namespace {

// ---- C reference -------------------------------------------------------------

inline uint8_t Lerp(int s0, int s1, int f) {
    // The shift rounds towards minus infinity: from 20 to 10 with f = 1 the step is -10 >> 7 = -1,
    // giving 19. With f in 0..127 the result stays between the two samples.
    return static_cast<uint8_t>(s0 + (((s1 - s0) * f) >> 7));
}

void LerpRowC(uint8_t* dst, const uint8_t* s0, const uint8_t* s1, int f, int n) {
    for (int k = 0; k < n; ++k) dst[k] = Lerp(s0[k], s1[k], f);
}

// Writes 2 * n bytes, each blended sample twice, which brings half-width chroma to the horizontal
// scale of luma.
void LerpRowDoubledC(uint8_t* dst, const uint8_t* s0, const uint8_t* s1, int f, int n) {
    for (int k = 0; k < n; ++k) dst[2 * k] = dst[2 * k + 1] = Lerp(s0[k], s1[k], f);
}

void AverageRowC(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) {
    // The added 1 rounds halves up, as _mm_avg_epu8 does: 10 and 11 give 11.
    for (int k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>((a[k] + b[k] + 1) >> 1);
}

void ResampleRowC(uint8_t* dst, const uint8_t* line, const uint16_t* pos, const uint16_t* table,
                  int n, int step) {
    for (int k = 0; k < n; ++k) {
        const int j = k * step;
        // Only the low seven bits of a table entry are the weight. Samples 100 and 200 with f = 32
        // give (9600 + 6400) >> 7 = 125. The read at p + 1 is why callers extend the line by one
        // sample.
        const int p = pos[j], f = table[j] & 127;
        dst[k] = static_cast<uint8_t>((line[p] * (128 - f) + line[p + 1] * f) >> 7);
    }
}

// ---- SSE2 --------------------------------------------------------------------

// Eight interpolated samples as 16-bit words.
inline __m128i Lerp8(__m128i a, __m128i b, __m128i f) {
    // The product lies within -32385..32385 for f up to 127, so the low 16 bits kept by mullo are
    // exact.
    return _mm_add_epi16(a, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(b, a), f), 7));
}

void LerpRowSse2(uint8_t* dst, const uint8_t* s0, const uint8_t* s1, int f, int n) {
    const __m128i zero = _mm_setzero_si128(), weight = _mm_set1_epi16(static_cast<int16_t>(f));
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + k));
        const __m128i lo = Lerp8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), weight);
        const __m128i hi = Lerp8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), weight);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_packus_epi16(lo, hi));
    }
    // Handles the last n % 16 samples, or the whole row when it is shorter than 16.
    LerpRowC(dst + k, s0 + k, s1 + k, f, n - k);
}

void LerpRowDoubledSse2(uint8_t* dst, const uint8_t* s0, const uint8_t* s1, int f, int n) {
    const __m128i zero = _mm_setzero_si128(), weight = _mm_set1_epi16(static_cast<int16_t>(f));
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + k));
        const __m128i lo = Lerp8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), weight);
        const __m128i hi = Lerp8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), weight);
        const __m128i r = _mm_packus_epi16(lo, hi);
        // Unpacking r with itself repeats every byte, so 16 blended samples fill 32 output bytes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * k), _mm_unpacklo_epi8(r, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * k + 16), _mm_unpackhi_epi8(r, r));
    }
    // The output has advanced twice as far as the inputs.
    LerpRowDoubledC(dst + 2 * k, s0 + k, s1 + k, f, n - k);
}

void AverageRowSse2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) {
    int k = 0;
    for (; k + 16 <= n; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k))));
    AverageRowC(dst + k, a + k, b + k, n - k);
}

// The two neighbours line[p] and line[p + 1] as one little-endian word.
inline int Pair(const uint8_t* line, int p) {
    uint16_t v;
    std::memcpy(&v, line + p, 2);
    return v;
}

// SSE2 has no gather: the eight sample pairs are inserted one by one, the
// weighting runs on all eight at once.
void ResampleRowSse2(uint8_t* dst, const uint8_t* line, const uint16_t* pos, const uint16_t* table,
                     int n, int step) {
    const __m128i low = _mm_set1_epi16(0xFF), fraction = _mm_set1_epi16(127);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        // Positions are step entries apart, so with step 2 the eight samples use pk[0], pk[2] and
        // so on up to pk[14].
        const uint16_t* pk = pos + k * step;
        __m128i pairs = _mm_cvtsi32_si128(Pair(line, pk[0]));
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[step]), 1);
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[2 * step]), 2);
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[3 * step]), 3);
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[4 * step]), 4);
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[5 * step]), 5);
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[6 * step]), 6);
        pairs = _mm_insert_epi16(pairs, Pair(line, pk[7 * step]), 7);
        __m128i f;
        // Any step other than 1 is treated as 2 here, while the C form takes any step.
        if (step == 1) {
            f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + k));
        } else {
            // Every second entry: the even words of sixteen, packed.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * k));
            // This load reaches entry 2 * k + 15, one past the last weight used. The table must
            // therefore hold 2 * n entries for step 2, as it does for a chroma row of width / 2
            // samples.
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * k + 8));
            // Sign extension lets the signed pack return each word unchanged. Zero-extended, an
            // entry of 0x8005 would saturate to 0x7FFF and its weight would become 127 instead of
            // 5.
            const __m128i ea = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
            const __m128i eb = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
            f = _mm_packs_epi32(ea, eb);
        }
        f = _mm_and_si128(f, fraction);
        // The low byte of each word is line[p] and the high byte line[p + 1].
        const __m128i s0 = _mm_and_si128(pairs, low), s1 = _mm_srli_epi16(pairs, 8);
        // s0 * (128 - f) + s1 * f = s0 * 128 + (s1 - s0) * f, within 0..32640.
        const __m128i sum =
            _mm_add_epi16(_mm_slli_epi16(s0, 7), _mm_mullo_epi16(_mm_sub_epi16(s1, s0), f));
        const __m128i r = _mm_srli_epi16(sum, 7);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k), _mm_packus_epi16(r, r));
    }
    // Positions and weights are skipped in units of step, the output in single samples.
    ResampleRowC(dst + k, line, pos + k * step, table + k * step, n - k, step);
}

// ---- the picture loop ----------------------------------------------------------

// Chroma of plane row R (luma rows) at luma resolution: the chroma row
// itself for even R, the rounded average of the two around it for odd R.
const uint8_t* ChromaAtLumaRow(const StretchKernels& k, const uint8_t* plane, int pitch, int rows,
                               int R, int left, int n, uint8_t* scratch) {
    const uint8_t* above = plane + static_cast<size_t>(R / 2) * pitch + left;
    // Also returns the upper row when none lies below: with 240 chroma rows, R = 479 uses row 239
    // alone. The result may point into the plane or into scratch, so scratch must stay untouched
    // until the row has been used.
    if ((R & 1) == 0 || (R + 1) / 2 >= rows) return above;
    k.averageRow(scratch, above, above + pitch, n);
    return scratch;
}

}  // namespace

void InitStretchKernelsC(StretchKernels* k) {
    k->lerpRow = LerpRowC;
    k->lerpRowDoubled = LerpRowDoubledC;
    k->averageRow = AverageRowC;
    k->resampleRow = ResampleRowC;
}

void InitStretchKernelsSSE2(StretchKernels* k) {
    k->lerpRow = LerpRowSse2;
    k->lerpRowDoubled = LerpRowDoubledSse2;
    k->averageRow = AverageRowSse2;
    k->resampleRow = ResampleRowSse2;
}

const StretchKernels& GetStretchKernels() {
    static const StretchKernels kernels = [] {
        StretchKernels k;
        InitStretchKernelsC(&k);
        // Runs second so that its entries replace the C ones. The set is built once, on the first
        // call, and shared by reference afterwards.
        InitStretchKernelsSSE2(&k);
        return k;
    }();
    return kernels;
}

// Needs vTable built for the region height and hTable and hPos for the region width, since
// positions are not checked against the region here. The line buffers must hold one sample more
// than the region width.
void StretchPicture(const StretchKernels& k, const Picture& src, const PictureOut& dst, int width,
                    int height, const vxp::Rect& crop, const uint16_t* vTable,
                    const uint16_t* hTable, const uint16_t* hPos, bool packed,
                    const WorkRows& work) {
    const int sw = width - crop.left - crop.right, sh = height - crop.top - crop.bottom;
    const int cw = sw / 2, chromaRows = height / 2, chromaRegionRows = sh / 2;
    const int cp = src.pitch / 2, dcp = dst.pitch / 2;
    const int cl = crop.left / 2, ct = crop.top / 2;
    const uint8_t* regionY = src.y + static_cast<size_t>(crop.top) * src.pitch + crop.left;
    uint8_t* lineY = work.line[0];
    uint8_t* lineU = work.line[1];
    uint8_t* lineV = work.line[2];
    int r = 0;
    for (int i = 0; i < height; ++i) {
        const int e = vTable[i];
        // The high byte of an entry is the advance in source rows and the low seven bits the blend
        // weight: 0x0140 moves down one row and blends halfway, f = 64. The row accumulates in r,
        // so entries must be taken in order from the first.
        r = std::min(r + (e >> 8), sh - 1);
        const int f = e & 127;
        const uint8_t* y0 = regionY + static_cast<size_t>(r) * src.pitch;
        // The last source row has no row below: it is copied.
        const uint8_t* y1 = r + 1 < sh ? y0 + src.pitch : y0;
        k.lerpRow(lineY, y0, y1, f, sw);
        // The forced fraction bit reads one sample past the region's right
        // edge: it repeats the last one.
        lineY[sw] = lineY[sw - 1];
        k.resampleRow(dst.y + static_cast<size_t>(i) * dst.pitch, lineY, hPos, hTable, width, 1);
        // Two luma rows share one chroma row. The skip comes after r has advanced, so the steps of
        // odd rows still count.
        if (i & 1) continue;

        const uint8_t *u0, *u1, *v0, *v1;
        if (packed) {
            // Here chroma is read at luma row positions: with no top crop and r = 5, R0 averages
            // chroma rows 2 and 3 while R1 = 6 takes row 3 itself. R1 is limited by the picture,
            // not the region, so it may use a row from the cropped bottom.
            const int R0 = crop.top + r, R1 = std::min(R0 + 1, height - 1);
            u0 = ChromaAtLumaRow(k, src.u, cp, chromaRows, R0, cl, cw, work.chroma[0]);
            u1 = ChromaAtLumaRow(k, src.u, cp, chromaRows, R1, cl, cw, work.chroma[1]);
            v0 = ChromaAtLumaRow(k, src.v, cp, chromaRows, R0, cl, cw, work.chroma[2]);
            v1 = ChromaAtLumaRow(k, src.v, cp, chromaRows, R1, cl, cw, work.chroma[3]);
        } else {
            // Here the luma weight f is applied directly between neighbouring chroma rows, so r =
            // 4 and r = 5 both blend rows 2 and 3 of the region.
            const int c0 = r / 2, c1 = std::min(r / 2 + 1, chromaRegionRows - 1);
            u0 = src.u + static_cast<size_t>(ct + c0) * cp + cl;
            u1 = src.u + static_cast<size_t>(ct + c1) * cp + cl;
            v0 = src.v + static_cast<size_t>(ct + c0) * cp + cl;
            v1 = src.v + static_cast<size_t>(ct + c1) * cp + cl;
        }
        k.lerpRowDoubled(lineU, u0, u1, f, cw);
        k.lerpRowDoubled(lineV, v0, v1, f, cw);
        // The doubled lines need the same extra sample as luma, because they are read through the
        // same positions.
        lineU[sw] = lineU[sw - 1];
        lineV[sw] = lineV[sw - 1];
        const size_t row = static_cast<size_t>(i / 2) * dcp;
        // Step 2 uses every second map entry: for a width of 720, the 360 chroma samples take
        // entries 0, 2 and so on up to 718.
        k.resampleRow(dst.u + row, lineU, hPos, hTable, width / 2, 2);
        k.resampleRow(dst.v + row, lineV, hPos, hTable, width / 2, 2);
    }
}

}  // namespace kvmq
