/*
 * Turns an 8-bit luma plane into the figures a tone curve is built from, and applies finished
 * 256-entry tables to picture rows. A caller finds the active rectangle, has the levels inside it
 * counted sparsely, and then gets mean, peak and running sums derived from the counts. Counting
 * can be split into bands of rows, provided they are summed before FinishHistogram runs. Nothing
 * is kept between calls; the results live in the caller's rectangle and record.
 */
#include "light/luma_histogram.h"

namespace kvlx {

namespace {

int CountAbove(const uint8_t* row, int w, int level) {
    int n = 0;
    for (int x = 0; x < w; ++x) n += row[x] > level;
    return n;
}

}  // namespace

void MapRow(uint8_t* p, const uint8_t* lut, int w) {
    int x = 0;
    for (; x + 4 <= w; x += 4) {
        const uint8_t a = lut[p[x]], b = lut[p[x + 1]], c = lut[p[x + 2]], d = lut[p[x + 3]];
        p[x] = a;
        p[x + 1] = b;
        p[x + 2] = c;
        p[x + 3] = d;
    }
    for (; x < w; ++x) p[x] = lut[p[x]];
}

void MapPlane(uint8_t* p, size_t pitch, int w, int h, const uint8_t* lut) {
    for (int i = 0; i < h; ++i) MapRow(p + i * pitch, lut, w);
}

bool IsIdentity(const uint8_t* lut) {
    for (int k = 0; k < 256; ++k)
        if (lut[k] != k) return false;
    return true;
}

vxp::Rect FindActiveRect(const uint8_t* y, int w, int h, int pitch) {
    vxp::Rect r{0, 0, w, h};
    for (int i = 0; i < h / 4; ++i) {
        if (CountAbove(y + static_cast<size_t>(i) * pitch, w, 16) > w / 4) break;
        r.top = i + 1;
    }
    // Row 3h/4 itself is never tested: with h = 16 only rows 15, 14 and 13 can be cut, so bottom
    // is at least 13 while top is at most 4.
    for (int k = 0; 3 * h / 4 < h - k - 1; ++k) {
        const int row = h - 1 - k;
        if (CountAbove(y + static_cast<size_t>(row) * pitch, w, 16) > w / 4) break;
        r.bottom = row;
    }
    return r;
}

int64_t CountBright(const uint8_t* y, int w, int h, int pitch) {
    return CountBrightRows(y, w, pitch, 0, h);
}

int64_t CountBrightRows(const uint8_t* y, int w, int pitch, int first, int last) {
    int64_t n = 0;
    // Rounds first up to a multiple of 8, so the bands 0..5 and 5..12 count row 8 once, in the
    // second.
    for (int i = (first + 7) / 8 * 8; i < last; i += 8) {
        const uint8_t* row = y + static_cast<size_t>(i) * pitch;
        for (int j = 0; j < w; j += 8) n += row[j] > 239;
    }
    return n;
}

void BuildHistogram(const uint8_t* y, int pitch, const vxp::Rect& r, LumaHistogram* h) {
    std::fill(h->counts, h->counts + 256, 0);
    CountLevels(y, pitch, r, r.top, r.bottom, h->counts);
    FinishHistogram(y, r, h);
}

void CountLevels(const uint8_t* y, int pitch, const vxp::Rect& r, int first, int last,
                 int32_t* counts) {
    // Neighbouring samples are often equal: counted into one table, each
    // increment would wait for the one before it. Four tables, one for
    // every fourth sample, keep them apart.
    int32_t part[4][256] = {};
    const int start = std::max(first, r.top);
    // Rows keep step with r.top, not with the band: top 3 and first 10 give 3 + (7 + 3) / 4 * 4 =
    // 11, a row that one pass from 3 visits too.
    for (int i = r.top + (start - r.top + 3) / 4 * 4; i < std::min(last, r.bottom); i += 4) {
        const uint8_t* row = y + static_cast<size_t>(i) * pitch;
        int j = r.left;
        for (; j + 12 < r.right; j += 16) {
            ++part[0][row[j]];
            ++part[1][row[j + 4]];
            ++part[2][row[j + 8]];
            ++part[3][row[j + 12]];
        }
        for (; j < r.right; j += 4) ++part[0][row[j]];
    }
    // Adds instead of assigning, so the caller must clear counts before the first band.
    for (int k = 0; k < 256; ++k) counts[k] += part[0][k] + part[1][k] + part[2][k] + part[3][k];
}

void FinishHistogram(const uint8_t* y, const vxp::Rect& r, LumaHistogram* h) {
    h->plane = y;
    // The sum of the samples is the sum over the levels, exactly.
    int64_t sum = 0;
    for (int k = 0; k < 256; ++k) sum += static_cast<int64_t>(k) * h->counts[k];
    h->mean = static_cast<int32_t>(sum / SampleCount(r));
    int32_t acc = 0;
    h->peak = 0;
    for (int k = 0; k < 256; ++k) {
        acc += h->counts[k];
        h->cumulative[k] = acc;
        if (h->counts[k] > h->counts[h->peak]) h->peak = k;
    }
}

}  // namespace kvlx
