// Test pictures: real-looking planes (gradients, edges, noise, odd sizes),
// the test clip, and comparisons that report the first mismatch.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testpic {

// An 8-bit plane with its own stride and a guard of canary bytes around it,
// so that writes outside the picture are caught.
struct Plane {
    int width = 0, height = 0, stride = 0, guard = 0;
    std::vector<uint8_t> storage;

    Plane() = default;
    Plane(int w, int h, int strideExtra = 0, int guardBytes = 64, uint8_t canary = 0xA5)
        : width(w), height(h), stride(w + strideExtra), guard(guardBytes) {
        storage.assign(static_cast<size_t>(stride) * h + 2 * guard, canary);
        for (int y = 0; y < h; ++y) std::memset(row(y), 0, w);
    }
    uint8_t* data() { return storage.data() + guard; }
    const uint8_t* data() const { return storage.data() + guard; }
    uint8_t* row(int y) { return data() + static_cast<size_t>(y) * stride; }
    const uint8_t* row(int y) const { return data() + static_cast<size_t>(y) * stride; }
    uint8_t& at(int x, int y) { return row(y)[x]; }
    uint8_t at(int x, int y) const { return row(y)[x]; }
    // True when every byte outside the picture still holds the canary.
    bool CanariesIntact(uint8_t canary = 0xA5) const {
        for (int i = 0; i < guard; ++i)
            if (storage[i] != canary || storage[storage.size() - 1 - i] != canary) return false;
        for (int y = 0; y < height; ++y)
            for (int x = width; x < stride; ++x)
                if (row(y)[x] != canary) return false;
        return true;
    }
};

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline void FillGradient(Plane& p, int dx = 1, int dy = 1, int base = 16) {
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.at(x, y) = Clamp255(base + (x * dx + y * dy) % 224);
}

inline void FillNoise(Plane& p, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.at(x, y) = static_cast<uint8_t>(d(rng));
}

// Soft shapes with hard edges, plus mild noise: what the edge and block
// kernels are for.
inline void FillScene(Plane& p, uint32_t seed, int noise = 4) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> n(-noise, noise);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            int v = 60 + (x * 90) / (p.width ? p.width : 1) + (y * 40) / (p.height ? p.height : 1);
            if (((x / 23) + (y / 17)) % 3 == 0) v += 70;  // blocks with edges
            if ((x - p.width / 2) * (x - p.width / 2) + (y - p.height / 2) * (y - p.height / 2) <
                (p.height * p.height) / 16)
                v = 220;                                                          // a disc
            v += static_cast<int>(20 * std::sin(x * 0.31) * std::cos(y * 0.17));  // texture
            p.at(x, y) = Clamp255(v + (noise ? n(rng) : 0));
        }
}

// Shifts a plane by (dx, dy) with edge replication: a known motion truth.
inline Plane Shifted(const Plane& src, int dx, int dy) {
    Plane out(src.width, src.height, src.stride - src.width, src.guard);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            int sx = std::min(std::max(x - dx, 0), src.width - 1);
            int sy = std::min(std::max(y - dy, 0), src.height - 1);
            out.at(x, y) = src.at(sx, sy);
        }
    return out;
}

// Compares w x h bytes of two strided planes; reports the first mismatch.
inline ::testing::AssertionResult SamePixels(const uint8_t* a, int strideA, const uint8_t* b,
                                             int strideB, int w, int h) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int va = a[static_cast<size_t>(y) * strideA + x];
            int vb = b[static_cast<size_t>(y) * strideB + x];
            if (va != vb)
                return ::testing::AssertionFailure()
                       << "first mismatch at (" << x << "," << y << "): " << va << " vs " << vb
                       << " (size " << w << "x" << h << ")";
        }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult SamePlanes(const Plane& a, const Plane& b) {
    if (a.width != b.width || a.height != b.height)
        return ::testing::AssertionFailure() << "size differs";
    return SamePixels(a.data(), a.stride, b.data(), b.stride, a.width, a.height);
}

inline double Psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int w, int h) {
    double se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double d = double(a[static_cast<size_t>(y) * strideA + x]) -
                       double(b[static_cast<size_t>(y) * strideB + x]);
            se += d * d;
        }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * w * h / se);
}

// One 4:2:0 frame of a Y4M file, planes in Y, U, V order as the file has them.
struct Y4mFrame {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};

// A clip the repository carries in tests/media.
inline std::string MediaPath(const char* name) {
    // Built by appending: GCC 12 warns falsely on the inlined operator+ chain.
    std::string path(KVMIREL_SOURCE_DIR);
    path.append("/tests/media/");
    path.append(name);
    return path;
}

// Reads up to maxFrames frames of a 4:2:0 Y4M file; empty on any error.
inline std::vector<Y4mFrame> ReadY4m(const std::string& path, int maxFrames) {
    std::vector<Y4mFrame> frames;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return frames;
    char header[512];
    if (!std::fgets(header, sizeof header, f) || std::strncmp(header, "YUV4MPEG2", 9) != 0) {
        std::fclose(f);
        return frames;
    }
    int w = 0, h = 0;
    for (char* t = std::strtok(header, " \n"); t; t = std::strtok(nullptr, " \n")) {
        if (t[0] == 'W') w = std::atoi(t + 1);
        if (t[0] == 'H') h = std::atoi(t + 1);
    }
    char line[128];
    while (static_cast<int>(frames.size()) < maxFrames && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "FRAME", 5) != 0) break;
        Y4mFrame fr;
        fr.width = w;
        fr.height = h;
        fr.y.resize(static_cast<size_t>(w) * h);
        fr.u.resize(static_cast<size_t>(w / 2) * (h / 2));
        fr.v.resize(fr.u.size());
        if (std::fread(fr.y.data(), 1, fr.y.size(), f) != fr.y.size() ||
            std::fread(fr.u.data(), 1, fr.u.size(), f) != fr.u.size() ||
            std::fread(fr.v.data(), 1, fr.v.size(), f) != fr.v.size())
            break;
        frames.push_back(std::move(fr));
    }
    std::fclose(f);
    return frames;
}

// The first `frames` frames of a carried clip. Throws, naming the file, when
// they cannot all be read, so a test fails with that one message instead of
// reading a picture that was never loaded.
inline std::vector<Y4mFrame> LoadClip(const char* name, int frames) {
    const std::string path = MediaPath(name);
    std::vector<Y4mFrame> clip = ReadY4m(path, frames);
    if (static_cast<int>(clip.size()) < frames)
        throw std::runtime_error("cannot read " + std::to_string(frames) + " frames of " + path +
                                 " (read " + std::to_string(clip.size()) + ")");
    return clip;
}

}  // namespace testpic
