/*
 * Blends, smooths, sharpens, edge-detects and temporally filters rows of 8-bit samples, with each
 * operation written once as a plain loop and once in SSE2. Both forms follow the same arithmetic,
 * so a changed rounding term, threshold or order of tests has to be changed in both. The tables of
 * function pointers near the end hand the two sets out, and EdgeMap runs one entry of such a table
 * over a whole plane. No state is kept between calls. Sharpening takes rows that the horizontal
 * and vertical smoothers have already produced, and the temporal filters take a blurred row and a
 * history plane beside the current row.
 */
#include "light/auto_light_kernels.h"

#include <emmintrin.h>

#include <cstring>

namespace kvlx {

namespace {

// Weighted sum of the 4 x 4 tiles around a pixel, in 16.16 fixed point. When the sixteen weights
// add up to 65536, tiles that all hold 100 give 6553600 >> 16 = 100.
inline int BlendPixel(const uint8_t* T, int tilesX, const int16_t* w) {
    int sum = 0;
    for (int ty = 0; ty < 4; ++ty) {
        const uint8_t* t = T + ty * tilesX;
        sum +=
            t[0] * w[4 * ty] + t[1] * w[4 * ty + 1] + t[2] * w[4 * ty + 2] + t[3] * w[4 * ty + 3];
    }
    // The shift truncates and nothing clamps here, so the weights themselves must keep the result
    // within 0..255.
    return sum >> 16;
}

void BlendRowC(const uint8_t* in, uint8_t* out, int count, int pixelStep, const uint8_t* luts,
               size_t tiles, int tilesX, const int16_t* weights) {
    // The weights are indexed by the column, not by the number of pixels visited: with a pixelStep
    // of 2, column 6 uses weights 96..111.
    for (int x = 0; x < count; x += pixelStep)
        out[x] = static_cast<uint8_t>(BlendPixel(luts + in[x] * tiles, tilesX, weights + 16 * x));
}

// The four tile rows of one value as 16 bytes, ty major.
inline __m128i Gather(const uint8_t* T, int tilesX) {
    // memcpy reads exactly four bytes per tile row at any alignment; a wider load could run past
    // the end of the tables.
    uint32_t r[4];
    for (int ty = 0; ty < 4; ++ty) std::memcpy(&r[ty], T + ty * tilesX, 4);
    return _mm_setr_epi32(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]),
                          static_cast<int>(r[3]));
}

// Four partial sums of one pixel.
inline __m128i Partial(const uint8_t* T, int tilesX, const int16_t* w) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = Gather(T, tilesX);
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8));
    // The low half of the gathered bytes holds tile rows 0 and 1, the high half rows 2 and 3. madd
    // multiplies as signed 16-bit and adds neighbouring pairs into 32 bits, so the four lanes
    // still have to be added to give the pixel's sum.
    return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w0),
                         _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w1));
}

void BlendRowSse2(const uint8_t* in, uint8_t* out, int count, int pixelStep, const uint8_t* luts,
                  size_t tiles, int tilesX, const int16_t* weights) {
    int x = 0;
    // Two pixels share the horizontal sums.
    for (; x + pixelStep < count; x += 2 * pixelStep) {
        const int x1 = x + pixelStep;
        const __m128i a = Partial(luts + in[x] * tiles, tilesX, weights + 16 * x);
        const __m128i b = Partial(luts + in[x1] * tiles, tilesX, weights + 16 * x1);
        // Interleaving gives a0+a2, b0+b2, a1+a3, b1+b3; adding the swapped halves then leaves the
        // full sum of a in lane 0 and that of b in lane 1.
        __m128i t = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
        t = _mm_srai_epi32(t, 16);
        out[x] = static_cast<uint8_t>(_mm_cvtsi128_si32(t));
        out[x1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1)));
    }
    // An odd number of visited pixels leaves one over. With count 5 and pixelStep 2 the loop
    // handles columns 0 and 2, and column 4 is done here.
    if (x < count)
        out[x] = static_cast<uint8_t>(BlendPixel(luts + in[x] * tiles, tilesX, weights + 16 * x));
}

// ---- pre-smoothing, sharpening, edge strength -------------------------------------

void SmoothHorizontalC(const uint8_t* in, uint8_t* out, int w) {
    // The end samples lack a neighbour and are copied. in and out must be separate rows, because
    // writing in place would feed an already smoothed left neighbour into the next sample.
    out[0] = in[0];
    for (int x = 1; x < w - 1; ++x)
        out[x] = static_cast<uint8_t>((in[x - 1] + 2 * in[x] + in[x + 1] + 2) >> 2);
    out[w - 1] = in[w - 1];
}

void SmoothVerticalC(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* out, int w) {
    for (int x = 0; x < w; ++x) out[x] = static_cast<uint8_t>((a[x] + 2 * b[x] + c[x] + 2) >> 2);
}

// delta is eight times the difference between the mean of the four diagonal neighbours and the
// smoothed centre. With diagonals of 100 and a centre of 110, delta is 800 - 880 = -80, so a pixel
// of 112 becomes 112 + 5 = 117.
inline uint8_t SharpenPixel(int pix, const uint8_t* a, const uint8_t* s, const uint8_t* b, int x) {
    const int delta = 2 * (a[x - 1] + a[x + 1] + b[x - 1] + b[x + 1]) - 8 * s[x];
    // Small differences leave the pixel alone, so faint noise is not amplified.
    if (delta > -20 && delta < 20) return static_cast<uint8_t>(pix);
    // The shift rounds towards minus infinity, so the two signs are not symmetric: a delta of -20
    // adds 2, while a delta of 20 subtracts 1.
    const int v = pix - (delta >> 4);
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void SharpenRowC(uint8_t* pix, const uint8_t* a, const uint8_t* s, const uint8_t* b, int w) {
    // Two columns are left out on each side because the outermost smoothed samples were only
    // copied horizontally, and column 1 would read one of them.
    for (int x = 2; x < w - 2; ++x) pix[x] = SharpenPixel(pix[x], a, s, b, x);
}

// Flat areas give 0. A left column of 10 and a right column of 50 give gx = 40 - 200 = -160 and gy
// = 0, so the strength is 160.
inline uint8_t EdgePixel(const uint8_t* a, const uint8_t* r, const uint8_t* b, int x) {
    const int gy = (a[x - 1] + 2 * a[x] + a[x + 1]) - (b[x - 1] + 2 * b[x] + b[x + 1]);
    const int gx = (a[x - 1] + 2 * r[x - 1] + b[x - 1]) - (a[x + 1] + 2 * r[x + 1] + b[x + 1]);
    const int e = (gy < 0 ? -gy : gy) + (gx < 0 ? -gx : gx);
    return static_cast<uint8_t>(e > 255 ? 255 : e);
}

void EdgeRowC(const uint8_t* a, const uint8_t* r, const uint8_t* b, uint8_t* out, int w) {
    out[0] = 0;
    for (int x = 1; x < w - 1; ++x) out[x] = EdgePixel(a, r, b, x);
    out[w - 1] = 0;
}

// ---- temporal denoise ---------------------------------------------------------------

// One luma sample: returns the picture's value and sets *filtered.
inline uint8_t DenoiseLumaPixel(int c, int h, int b, const DenoiseBlock& k, uint8_t* filtered) {
    // e is the smaller distance to the history, from the sample itself or from its blurred
    // surroundings. A lone noisy sample whose surroundings still match the history is therefore
    // filtered strongly: c = 120, h = 100, b = 104 give d = 20 and e = 4, and in a still block f =
    // (700 + 120 + 4) >> 3 = 103.
    const int d = c > h ? c - h : h - c;
    const int bh = b > h ? b - h : h - b;
    const int e = bh < d ? bh : d;
    const bool still = k.bestSad < 400;
    int f, m;
    // The history's share does not fall steadily with the difference. In a still block it is a
    // quarter for the smallest d, jumps to seven eighths once d reaches 5 with a small e, then
    // drops in steps to nothing at e = 32. The tests must stay in this order, as a small d also
    // means a small e.
    if (still) {
        if (d < 3)
            f = (h + 3 * c + 2) >> 2;
        else if (d < 5)
            f = k.activity < 40 ? (h + 3 * c + 2) >> 2 : (h + c + 1) >> 1;
        else if (e < 12)
            f = (7 * h + c + 4) >> 3;
        else if (e < 20)
            f = (3 * h + c + 2) >> 2;
        else if (e < 32)
            f = (h + c + 1) >> 1;
        else
            f = c;
        m = d < 5 ? d : e;
    } else {
        // Poorly matched blocks trust the history less: its share peaks at three quarters, and
        // activity plays no part.
        if (d < 3)
            f = (h + 3 * c + 2) >> 2;
        else if (e < 12)
            f = (3 * h + c + 2) >> 2;
        else if (e < 20)
            f = (h + c + 1) >> 1;
        else if (e < 32)
            f = (h + 3 * c + 2) >> 2;
        else
            f = c;
        m = e;
    }
    *filtered = static_cast<uint8_t>(f);
    // The picture passed on moves back towards c as m grows, while the history keeps f in full.
    // With c = 120 and f = 103 the steps give 103, 112, 116 and, in a still block, 119. The first
    // matching threshold wins, so t0, t1 and t2 need to ascend for every step to be reachable.
    if (m < k.t0) return static_cast<uint8_t>(f);
    if (m < k.t1) return static_cast<uint8_t>((c + f + 1) >> 1);
    if (m < k.t2) return static_cast<uint8_t>((3 * c + f + 2) >> 2);
    return static_cast<uint8_t>(still ? (15 * c + f + 8) >> 4 : c);
}

void DenoiseLumaRowC(uint8_t* cur, const uint8_t* blurred, const uint8_t* history, ptrdiff_t stride,
                     uint8_t* filtered, const DenoiseBlock* blocks, int w) {
    for (int x0 = 0; x0 < w; x0 += 16) {
        const DenoiseBlock& k = blocks[x0 / 16];
        // The picture stays as it is, but the new history still needs these 16 samples, or the
        // next frame would filter against stale data.
        if (k.pass) {
            std::memcpy(filtered + x0, cur + x0, 16);
            continue;
        }
        // A vector of vx = -3, vy = 2 makes column 16 read column 13 two rows further down. Since
        // vectors can also point up or left, filtered must not share memory with the history being
        // read.
        const uint8_t* h = history + k.vy * stride + k.vx;
        for (int x = x0; x < x0 + 16; ++x)
            cur[x] = DenoiseLumaPixel(cur[x], h[x], blurred[x], k, filtered + x);
    }
}

// There is no separate history output here; the result in cur is all the filter leaves. With c =
// 90, h = 80, b = 82, m is 2 and the result is (240 + 90 + 2) >> 2 = 83.
inline uint8_t DenoiseChromaPixel(int c, int h, int b) {
    const int ch = c > h ? c - h : h - c;
    const int bh = b > h ? b - h : h - b;
    const int m = bh < ch ? bh : ch;
    if (m < 4) return static_cast<uint8_t>((3 * h + c + 2) >> 2);
    if (m < 8) return static_cast<uint8_t>((h + c + 1) >> 1);
    if (m < 16) return static_cast<uint8_t>((h + 3 * c + 2) >> 2);
    return static_cast<uint8_t>(c);
}

void DenoiseChromaRowC(uint8_t* cur, const uint8_t* blurred, const uint8_t* history,
                       ptrdiff_t stride, const DenoiseBlock* blocks, int w) {
    for (int x0 = 0; x0 < w; x0 += 8) {
        const DenoiseBlock& k = blocks[x0 / 8];
        if (k.pass) continue;
        const uint8_t* h = history + k.vy * stride + k.vx;
        for (int x = x0; x < x0 + 8; ++x) cur[x] = DenoiseChromaPixel(cur[x], h[x], blurred[x]);
    }
}

// ---- SSE2 ---------------------------------------------------------------------------

inline __m128i Load8x16(const uint8_t* p) {
    // Loads only 8 bytes, which the loop bounds of the callers below rely on to stay inside the
    // row.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}
inline void Store8(uint8_t* p, __m128i v16) {
    // The pack saturates to 0..255, and this is the only clamp the SSE2 sharpening and edge loops
    // have.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}
// SSE2 has no 16-bit absolute value. This form fails only for -32768, which differences of the
// sums used here do not reach.
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

void SmoothHorizontalSse2(const uint8_t* in, uint8_t* out, int w) {
    out[0] = in[0];
    const __m128i two = _mm_set1_epi16(2);
    int x = 1;
    // The load at x + 1 ends at column x + 8, so this bound keeps it within the row. For a width
    // of 16 one vector covers columns 1..8 and the scalar loop takes 9..14.
    for (; x + 9 <= w; x += 8) {
        const __m128i a = Load8x16(in + x - 1), b = Load8x16(in + x), c = Load8x16(in + x + 1);
        const __m128i s =
            _mm_add_epi16(_mm_add_epi16(a, c), _mm_add_epi16(_mm_add_epi16(b, b), two));
        Store8(out + x, _mm_srli_epi16(s, 2));
    }
    for (; x < w - 1; ++x)
        out[x] = static_cast<uint8_t>((in[x - 1] + 2 * in[x] + in[x + 1] + 2) >> 2);
    out[w - 1] = in[w - 1];
}

void SmoothVerticalSse2(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* out, int w) {
    const __m128i two = _mm_set1_epi16(2);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m128i va = Load8x16(a + x), vb = Load8x16(b + x), vc = Load8x16(c + x);
        const __m128i s =
            _mm_add_epi16(_mm_add_epi16(va, vc), _mm_add_epi16(_mm_add_epi16(vb, vb), two));
        Store8(out + x, _mm_srli_epi16(s, 2));
    }
    for (; x < w; ++x) out[x] = static_cast<uint8_t>((a[x] + 2 * b[x] + c[x] + 2) >> 2);
}

void SharpenRowSse2(uint8_t* pix, const uint8_t* a, const uint8_t* s, const uint8_t* b, int w) {
    // The comparison below is strictly greater, so 19 matches the scalar limit of 20.
    const __m128i limit = _mm_set1_epi16(19);
    int x = 2;
    // The last column written is x + 7, which this bound keeps at or below w - 3, as in the scalar
    // loop.
    for (; x + 10 <= w; x += 8) {
        const __m128i diag = _mm_add_epi16(_mm_add_epi16(Load8x16(a + x - 1), Load8x16(a + x + 1)),
                                           _mm_add_epi16(Load8x16(b + x - 1), Load8x16(b + x + 1)));
        const __m128i delta =
            _mm_sub_epi16(_mm_slli_epi16(diag, 1), _mm_slli_epi16(Load8x16(s + x), 3));
        const __m128i p = Load8x16(pix + x);
        const __m128i sharp = _mm_sub_epi16(p, _mm_srai_epi16(delta, 4));
        const __m128i big = _mm_cmpgt_epi16(Abs16(delta), limit);
        const __m128i v = _mm_or_si128(_mm_and_si128(big, sharp), _mm_andnot_si128(big, p));
        Store8(pix + x, v);
    }
    for (; x < w - 2; ++x) pix[x] = SharpenPixel(pix[x], a, s, b, x);
}

void EdgeRowSse2(const uint8_t* a, const uint8_t* r, const uint8_t* b, uint8_t* out, int w) {
    out[0] = 0;
    int x = 1;
    for (; x + 9 <= w; x += 8) {
        const __m128i al = Load8x16(a + x - 1), am = Load8x16(a + x), ar = Load8x16(a + x + 1);
        const __m128i bl = Load8x16(b + x - 1), bm = Load8x16(b + x), br = Load8x16(b + x + 1);
        const __m128i rl = Load8x16(r + x - 1), rr = Load8x16(r + x + 1);
        const __m128i top = _mm_add_epi16(_mm_add_epi16(al, ar), _mm_add_epi16(am, am));
        const __m128i bottom = _mm_add_epi16(_mm_add_epi16(bl, br), _mm_add_epi16(bm, bm));
        const __m128i left = _mm_add_epi16(_mm_add_epi16(al, bl), _mm_add_epi16(rl, rl));
        const __m128i right = _mm_add_epi16(_mm_add_epi16(ar, br), _mm_add_epi16(rr, rr));
        // Each gradient is at most 1020 in size, so their sum fits a signed 16-bit lane before the
        // store limits it to 255.
        const __m128i e =
            _mm_add_epi16(Abs16(_mm_sub_epi16(top, bottom)), Abs16(_mm_sub_epi16(left, right)));
        Store8(out + x, e);
    }
    for (; x < w - 1; ++x) out[x] = EdgePixel(a, r, b, x);
    out[w - 1] = 0;
}

// The luma filter on 16 samples: every choice of the scalar rule is formed
// and the masks pick one, on 16-bit lanes (the weighted sums stay below
// 4096).
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    // Each mask lane must be all ones or all zeros, as the comparisons produce; a partial mask
    // would mix bits of both values.
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

inline void DenoiseLuma8(const uint8_t* cp, const uint8_t* hp, const uint8_t* bp, uint8_t* outC,
                         uint8_t* outF, const DenoiseBlock& k) {
    const __m128i c = Load8x16(cp), h = Load8x16(hp), b = Load8x16(bp);
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4),
                  eight = _mm_set1_epi16(8);
    // The limit is narrowed to 16 bits, so thresholds in a DenoiseBlock must fit that range to
    // behave as in the scalar form.
    auto lt = [](__m128i v, int n) { return _mm_cmplt_epi16(v, _mm_set1_epi16(int16_t(n))); };
    const __m128i d = Abs16(_mm_sub_epi16(c, h));
    const __m128i e = _mm_min_epi16(Abs16(_mm_sub_epi16(b, h)), d);
    const __m128i c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
    const __m128i h3 = _mm_add_epi16(_mm_add_epi16(h, h), h);
    const __m128i q1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h, c3), two), 2);  // (h+3c+2)>>2
    const __m128i q2 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h, c), one), 1);   // (h+c+1)>>1
    const __m128i q3 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h3, c), two), 2);  // (3h+c+2)>>2
    const bool still = k.bestSad < 400;
    __m128i f, m;
    if (still) {
        const __m128i h7 = _mm_sub_epi16(_mm_slli_epi16(h, 3), h);
        const __m128i q4 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h7, c), four), 3);
        // From the last choice back to the first.
        f = Select(lt(e, 32), q2, c);
        // Each later select overrides the earlier ones, which gives the tests on d precedence just
        // as the scalar if chain does.
        f = Select(lt(e, 20), q3, f);
        f = Select(lt(e, 12), q4, f);
        f = Select(lt(d, 5), k.activity < 40 ? q1 : q2, f);
        f = Select(lt(d, 3), q1, f);
        m = Select(lt(d, 5), d, e);
    } else {
        f = Select(lt(e, 32), q1, c);
        f = Select(lt(e, 20), q2, f);
        f = Select(lt(e, 12), q3, f);
        f = Select(lt(d, 3), q1, f);
        m = e;
    }
    Store8(outF, f);
    // The strongest pull towards c is the starting value, and the thresholds are applied from t2
    // down to t0 so that the lowest one met wins. 15c is formed as 16c - c, and the sum peaks at
    // 3825 + 255 + 8 = 4088.
    __m128i out =
        still
            ? _mm_srli_epi16(
                  _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(c, 4), c), f), eight), 4)
            : c;
    out = Select(lt(m, k.t2), _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, f), two), 2), out);
    out = Select(lt(m, k.t1), _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c, f), one), 1), out);
    out = Select(lt(m, k.t0), f, out);
    Store8(outC, out);
}

void DenoiseLumaRowSse2(uint8_t* cur, const uint8_t* blurred, const uint8_t* history,
                        ptrdiff_t stride, uint8_t* filtered, const DenoiseBlock* blocks, int w) {
    for (int x0 = 0; x0 < w; x0 += 16) {
        const DenoiseBlock& k = blocks[x0 / 16];
        if (k.pass) {
            std::memcpy(filtered + x0, cur + x0, 16);
            continue;
        }
        const uint8_t* h = history + k.vy * stride + k.vx;
        // Both halves of the group share one block record. Writing back into cur is fine because
        // the eight inputs are in registers before the first store.
        for (int x = x0; x < x0 + 16; x += 8)
            DenoiseLuma8(cur + x, h + x, blurred + x, cur + x, filtered + x, k);
    }
}

void DenoiseChromaRowSse2(uint8_t* cur, const uint8_t* blurred, const uint8_t* history,
                          ptrdiff_t stride, const DenoiseBlock* blocks, int w) {
    const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    for (int x0 = 0; x0 < w; x0 += 8) {
        const DenoiseBlock& k = blocks[x0 / 8];
        if (k.pass) continue;
        const __m128i c = Load8x16(cur + x0), h = Load8x16(history + k.vy * stride + k.vx + x0),
                      b = Load8x16(blurred + x0);
        const __m128i m = _mm_min_epi16(Abs16(_mm_sub_epi16(c, h)), Abs16(_mm_sub_epi16(b, h)));
        const __m128i h3 = _mm_add_epi16(_mm_add_epi16(h, h), h);
        const __m128i c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
        // Starts from the unfiltered sample and narrows the limit from 16 to 4, so the smallest
        // matching range decides.
        __m128i out = c;
        out = Select(_mm_cmplt_epi16(m, _mm_set1_epi16(16)),
                     _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h, c3), two), 2), out);
        out = Select(_mm_cmplt_epi16(m, _mm_set1_epi16(8)),
                     _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h, c), one), 1), out);
        out = Select(_mm_cmplt_epi16(m, _mm_set1_epi16(4)),
                     _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(h3, c), two), 2), out);
        Store8(cur + x0, out);
    }
}

// The entries are positional and must follow the field order of AutoLightKernels. smoothVertical
// and edgeRow have the same signature, so swapping those two would still compile.
const AutoLightKernels kKernelsC = {BlendRowC, SmoothHorizontalC, SmoothVerticalC,  SharpenRowC,
                                    EdgeRowC,  DenoiseLumaRowC,   DenoiseChromaRowC};
const AutoLightKernels kKernelsSse2 = {
    BlendRowSse2, SmoothHorizontalSse2, SmoothVerticalSse2,  SharpenRowSse2,
    EdgeRowSse2,  DenoiseLumaRowSse2,   DenoiseChromaRowSse2};

}  // namespace

void EdgeMap(const AutoLightKernels& k, const uint8_t* src, uint8_t* dst, int width, int rows,
             ptrdiff_t stride) {
    // dst keeps its old contents in this case, so a caller cannot count on zeros for tiny planes.
    if (width < 2 || rows < 4) return;
    for (int y = 0; y < rows; ++y) {
        uint8_t* out = dst + y * stride;
        // Two rows at each end are cleared, although the inner one of each pair has both
        // neighbours. With 6 rows only rows 2 and 3 are computed, and with 4 rows the whole map is
        // zero. Only width bytes are cleared, so padding up to the stride is untouched.
        if (y < 2 || y >= rows - 2) {
            std::memset(out, 0, static_cast<size_t>(width));
            continue;
        }
        const uint8_t* row = src + y * stride;
        k.edgeRow(row - stride, row, row + stride, out, width);
    }
}

// The tables have static storage, so a caller may keep a pointer to one, as the engine's
// SetKernels does.
const AutoLightKernels& AutoLightKernelsC() { return kKernelsC; }
const AutoLightKernels& AutoLightKernelsSse2() { return kKernelsSse2; }
// SSE2 is part of x86-64.
const AutoLightKernels& AutoLightKernelsBest() { return kKernelsSse2; }

}  // namespace kvlx
