// Frame-to-frame jitter of a picture sequence, measured from the pictures
// alone: the global shift between consecutive luma planes (coarse search on
// a 4x reduced plane, refined at full size, sub-pixel by a parabola through
// the SAD), less its 15-frame moving average.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace shaky {

struct Shift {
    double x, y;
};

namespace detail {

inline std::vector<uint8_t> Reduce4(const uint8_t* p, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w / 4) * (h / 4));
    for (int y = 0; y < h / 4; ++y)
        for (int x = 0; x < w / 4; ++x) {
            int s = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) s += p[static_cast<size_t>(4 * y + j) * w + 4 * x + i];
            out[static_cast<size_t>(y) * (w / 4) + x] = static_cast<uint8_t>(s / 16);
        }
    return out;
}

// SAD of b's central half against a moved by (dx, dy).
inline int64_t Sad(const uint8_t* a, const uint8_t* b, int w, int h, int dx, int dy, int step) {
    int64_t s = 0;
    for (int y = h / 4; y < 3 * h / 4; y += step)
        for (int x = w / 4; x < 3 * w / 4; x += step)
            s += std::abs(b[static_cast<size_t>(y) * w + x] -
                          a[static_cast<size_t>(y + dy) * w + x + dx]);
    return s;
}

inline double Parabola(double lo, double mid, double hi) {
    const double d = lo - 2 * mid + hi;
    return d > 0 ? 0.5 * (lo - hi) / d : 0.0;
}

}  // namespace detail

// Where b's content sits in a: b(p) ~ a(p + shift). Searches +-(w / 4) pixels.
inline Shift MeasureShift(const uint8_t* a, const uint8_t* b, int w, int h) {
    const auto ra = detail::Reduce4(a, w, h), rb = detail::Reduce4(b, w, h);
    const int rw = w / 4, rh = h / 4, range = rw / 16;
    int bx = 0, by = 0;
    int64_t best = INT64_MAX;
    for (int dy = -range; dy <= range; ++dy)
        for (int dx = -range; dx <= range; ++dx) {
            const int64_t s = detail::Sad(ra.data(), rb.data(), rw, rh, dx, dy, 1);
            if (s < best) best = s, bx = dx, by = dy;
        }
    int fx = 4 * bx, fy = 4 * by;
    best = INT64_MAX;
    const int cx = fx, cy = fy;
    for (int dy = cy - 2; dy <= cy + 2; ++dy)
        for (int dx = cx - 2; dx <= cx + 2; ++dx) {
            const int64_t s = detail::Sad(a, b, w, h, dx, dy, 1);
            if (s < best) best = s, fx = dx, fy = dy;
        }
    const double m = static_cast<double>(best);
    const double sx =
        detail::Parabola(static_cast<double>(detail::Sad(a, b, w, h, fx - 1, fy, 1)), m,
                         static_cast<double>(detail::Sad(a, b, w, h, fx + 1, fy, 1)));
    const double sy =
        detail::Parabola(static_cast<double>(detail::Sad(a, b, w, h, fx, fy - 1, 1)), m,
                         static_cast<double>(detail::Sad(a, b, w, h, fx, fy + 1, 1)));
    return Shift{fx + sx, fy + sy};
}

// RMS length of the frame-to-frame shifts less their centred 15-frame mean.
inline double Jitter(const std::vector<const uint8_t*>& lumas, int w, int h) {
    std::vector<Shift> d;
    for (size_t k = 1; k < lumas.size(); ++k)
        d.push_back(MeasureShift(lumas[k - 1], lumas[k], w, h));
    const int n = static_cast<int>(d.size());
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        const int lo = std::max(0, k - 7), hi = std::min(n - 1, k + 7);
        double mx = 0, my = 0;
        for (int j = lo; j <= hi; ++j) mx += d[j].x, my += d[j].y;
        mx /= hi - lo + 1;
        my /= hi - lo + 1;
        sum += (d[k].x - mx) * (d[k].x - mx) + (d[k].y - my) * (d[k].y - my);
    }
    return n > 0 ? std::sqrt(sum / n) : 0.0;
}

}  // namespace shaky
