/*
 * Turns settings and a source aspect into crop margins and a centre slope, and a source span into
 * step tables for the rows and columns of the stretch. ClampSettings belongs first, since
 * ComputeLayout divides by products of the aspect numbers and needs them positive. The layout's
 * centreRatio shapes only the horizontal table. No state is kept between calls, so changed
 * settings or sizes need new tables.
 */
#include "stretch/stretch_map.h"

#include <algorithm>

namespace kvmq {

Settings ClampSettings(int aspectX, int aspectY, int percent, int cropPercent, int balance) {
    Settings s;
    s.percent = std::clamp(percent, 0, 100);
    if (s.percent != 0) {
        s.aspectX = std::clamp(aspectX, 1, 65536);
        s.aspectY = std::clamp(aspectY, 1, 65536);
    }
    s.cropPercent = std::clamp(cropPercent, 0, 100);
    s.balance = std::clamp(balance, -100, 100);
    return s;
}

Layout ComputeLayout(const Settings& s, int sourceWidth, int sourceHeight, int width, int height) {
    Layout l;
    int64_t ax = sourceWidth, ay = sourceHeight;
    if (s.percent != 0) {
        ax = s.aspectX;
        ay = s.aspectY;
    }
    // Products of up to 17 bits by 31: they need 64 bits.
    const int64_t p = sourceHeight * ax;
    const int64_t q = sourceWidth * ay;
    double ratio = 1.0;
    if (p > q) {
        // Narrower than the target: crop top and bottom.
        const float excess = 1.0f - static_cast<float>(q) / static_cast<float>(p);
        const int64_t r = static_cast<int64_t>(static_cast<float>(height) * excess) * s.cropPercent;
        const int64_t t = std::clamp<int64_t>(r / 100, 0, height / 2);
        // The weights add up to 200, so balance -100 puts all of t on top and 100 all at the
        // bottom. A 4:3 source for 16:9 at 1080 rows has p = 48, q = 36, excess 0.25; at full crop
        // and balance 0, t = 270 and each margin is 135 rounded down to 132.
        const int top = static_cast<int>((100 - s.balance) * t / 200) & ~3;
        const int bottom = static_cast<int>((s.balance + 100) * t / 200) & ~3;
        l.crop = vxp::Rect{0, top, 0, bottom};
        // Cropped rows already enlarge the picture vertically, so the slope shrinks with them: 816
        // / 1080 * 48 / 36 is about 1.007.
        ratio = static_cast<double>(height - top - bottom) / height * static_cast<double>(p) /
                static_cast<double>(q);
    } else if (p < q) {
        // Wider than the target: crop left and right.
        const float excess = 1.0f - static_cast<float>(p) / static_cast<float>(q);
        const int64_t r = static_cast<int64_t>(static_cast<float>(width) * excess) * s.cropPercent;
        const int64_t t = std::clamp<int64_t>(r / 100, 0, width);
        const int left = static_cast<int>((100 - s.balance) * t / 200) & ~15;
        const int right = static_cast<int>((s.balance + 100) * t / 200) & ~15;
        l.crop = vxp::Rect{left, 0, right, 0};
        ratio = static_cast<double>(p) / static_cast<double>(q);
    }
    l.centreRatio = std::clamp(ratio, 0.0, 2.0);
    return l;
}

void BuildVerticalTable(uint16_t* table, int a, int n) {
    int64_t prev = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t c = static_cast<int64_t>(i) * 256 * (a - 1) / (n - 1);
        // With a <= n the increment is 0 or 1: a = 3, n = 5 gives positions 0, 128, 256, 384, 512
        // and entries 0, 64, 256, 64, 256.
        table[i] = static_cast<uint16_t>(((c & ~int64_t{255}) - (prev & ~int64_t{255})) |
                                         ((c >> 1) & 127));
        prev = c;
    }
}

double CentreSlope(int a, int n, double centreRatio, int percent) {
    const double linear = (a - 1) / 2.0 / ((n - 1) / 2.0);
    return linear + (centreRatio - linear) * percent / 100.0;
}

double HorizontalPosition(int i, int a, int n, double centreRatio, int percent) {
    const double b = (a - 1) / 2.0, c = (n - 1) / 2.0;
    const double d = CentreSlope(a, n, centreRatio, percent);
    // What the straight part d * c lacks at the edge; the quadratic factor below grows from 0 at
    // the centre to 1 there. For a = n = 9 and d = 0.5, e is 2 and column 8 maps to 4 + 2 + 2 = 8.
    const double e = b - d * c;
    if (i < c) {
        const double t = c - i;
        return b - d * t - e * t * (t + 1) / ((c + 1) * c);
    }
    const double t = i - c;
    return b + d * t + e * t * (t + 1) / ((c + 1) * c);
}

void BuildHorizontalTable(uint16_t* table, uint16_t* pos, int a, int n, double centreRatio,
                          int percent) {
    const double top = (a - 1) * 256.0;
    uint32_t prev = 0;
    for (int i = 0; i < n; ++i) {
        // The nudge keeps positions that are whole in exact arithmetic (the
        // right edge, a - 1) from truncating to the sample before.
        double x = HorizontalPosition(i, a, n, centreRatio, percent) * 256.0 + 1e-6;
        if (!(x > 0.0)) x = 0.0;  // NaN too
        // Clamped into the source row and kept from running backwards, so
        // that no setting can send a read outside the row.
        uint32_t m = static_cast<uint32_t>(std::clamp(x, 0.0, top));
        m = std::max(m, prev);
        // With prev = 300 and m = 600 the entry is 256 | 44 | 1 = 301, and pos is 2.
        table[i] = static_cast<uint16_t>(((m & ~255u) - (prev & ~255u)) | ((m >> 1) & 127) | 1);
        pos[i] = static_cast<uint16_t>(m >> 8);
        prev = m;
    }
}

}  // namespace kvmq
