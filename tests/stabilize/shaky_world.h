// Synthetic camera views for the stabiliser: a large textured world seen
// through a moving (and turning) window, so every picture's true camera
// motion is known.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace shaky {

// Blurred noise with a few soft shapes: texture the block matcher locks on
// at every position, without repeating patterns.
class World {
  public:
    World(int w, int h, uint32_t seed) : m_w(w), m_h(h), m_pixels(static_cast<size_t>(w) * h) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(0, 255);
        std::vector<int> noise(m_pixels.size());
        for (auto& v : noise) v = d(rng);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        const int sx = std::min(std::max(x + i, 0), w - 1);
                        const int sy = std::min(std::max(y + j, 0), h - 1);
                        sum += noise[static_cast<size_t>(sy) * w + sx];
                    }
                int v = sum / 9 + static_cast<int>(40 * std::sin(x * 0.05) * std::cos(y * 0.04));
                m_pixels[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>(std::min(std::max(v, 0), 255));
            }
    }
    uint8_t At(int x, int y) const {
        x = std::min(std::max(x, 0), m_w - 1);
        y = std::min(std::max(y, 0), m_h - 1);
        return m_pixels[static_cast<size_t>(y) * m_w + x];
    }
    double Bilinear(double x, double y) const {
        const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
        const double fx = x - ix, fy = y - iy;
        return (1 - fy) * ((1 - fx) * At(ix, iy) + fx * At(ix + 1, iy)) +
               fy * ((1 - fx) * At(ix, iy + 1) + fx * At(ix + 1, iy + 1));
    }

    // A w x h YV12 picture (pitch w, chroma flat 128 with a gentle ramp) of
    // the world seen from origin (ox, oy), turned by angle radians about the
    // picture centre: view(p) = world(R(-angle)(p - c) + c + origin).
    std::vector<uint8_t> View(int w, int h, double ox, double oy, double angle = 0.0,
                              int brighten = 0) const {
        std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
        const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
        const double co = std::cos(angle), si = std::sin(angle);
        const bool whole = angle == 0.0 && ox == std::floor(ox) && oy == std::floor(oy);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v;
                if (whole) {
                    v = At(x + static_cast<int>(ox), y + static_cast<int>(oy));
                } else {
                    const double px = x - cx, py = y - cy;
                    const double wx = co * px + si * py + cx + ox;
                    const double wy = -si * px + co * py + cy + oy;
                    v = static_cast<int>(std::lround(Bilinear(wx, wy)));
                }
                pic[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>(std::min(std::max(v + brighten, 0), 255));
            }
        const size_t plane = static_cast<size_t>(w) * h;
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                pic[plane + static_cast<size_t>(y) * (w / 2) + x] =
                    static_cast<uint8_t>(100 + x % 50);
                pic[plane * 5 / 4 + static_cast<size_t>(y) * (w / 2) + x] =
                    static_cast<uint8_t>(120 + y % 40);
            }
        return pic;
    }

  private:
    int m_w, m_h;
    std::vector<uint8_t> m_pixels;
};

}  // namespace shaky
