// Contiguous YV12 pictures as the denoiser's engine and temporal filter hold
// them: luma w x h at pitch w, then V and U at pitch w / 2.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/pictures.h"

namespace dnpic {

struct Yv12 {
    int w = 0, h = 0;
    std::vector<uint8_t> bytes;  // the picture, then 32 bytes of slack
    Yv12() = default;
    Yv12(int width, int height, uint8_t luma = 0, uint8_t chroma = 128)
        : w(width), h(height), bytes(static_cast<size_t>(width) * height * 3 / 2 + 32, 0) {
        std::memset(y(), luma, LumaSize());
        std::memset(y() + LumaSize(), chroma, LumaSize() / 2);
    }
    size_t LumaSize() const { return static_cast<size_t>(w) * h; }
    size_t Size() const { return LumaSize() * 3 / 2; }
    uint8_t* y() { return bytes.data(); }
    const uint8_t* y() const { return bytes.data(); }
    uint8_t& at(int x, int yy) { return bytes[static_cast<size_t>(yy) * w + x]; }
    uint8_t at(int x, int yy) const { return bytes[static_cast<size_t>(yy) * w + x]; }
};

inline Yv12 FromPlane(const testpic::Plane& p, uint8_t chroma = 128) {
    Yv12 out(p.width, p.height, 0, chroma);
    for (int y = 0; y < p.height; ++y)
        std::memcpy(out.y() + static_cast<size_t>(y) * p.width, p.row(y), p.width);
    return out;
}

// A frame of the carried clip (Y, then V, then U).
inline Yv12 FromClip(const testpic::Y4mFrame& f) {
    Yv12 out(f.width, f.height);
    std::memcpy(out.y(), f.y.data(), out.LumaSize());
    std::memcpy(out.y() + out.LumaSize(), f.v.data(), out.LumaSize() / 4);
    std::memcpy(out.y() + out.LumaSize() * 5 / 4, f.u.data(), out.LumaSize() / 4);
    return out;
}

// Gaussian noise of the given sigma on every plane, rounded and clipped.
inline Yv12 Noisy(const Yv12& clean, double sigma, uint32_t seed) {
    Yv12 out = clean;
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, sigma);
    for (size_t i = 0; i < clean.Size(); ++i)
        out.bytes[i] = testpic::Clamp255(static_cast<int>(std::lround(clean.bytes[i] + n(rng))));
    return out;
}

inline double LumaPsnr(const uint8_t* a, const uint8_t* b, int w, int h) {
    return testpic::Psnr(a, w, b, w, w, h);
}

}  // namespace dnpic
