// 4:2:0 pictures for the contrast filters' tests: three guarded planes with
// the chroma pitch at half the luma pitch, and frame records over them.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/pictures.h"
#include "kvmirel/CVideoFrame.h"

namespace kvlxtest {

struct Yuv {
    testpic::Plane y, u, v;
    Yuv() = default;
    // pitch 0: the width (rounded up to even, so the chroma pitch is half).
    Yuv(int w, int h, int pitch = 0) {
        if (pitch == 0) pitch = w + (w & 1);
        y = testpic::Plane(w, h, pitch - w);
        const int cw = w / 2, ch = h / 2;
        u = testpic::Plane(cw, ch, pitch / 2 - cw);
        v = testpic::Plane(cw, ch, pitch / 2 - cw);
    }
    int Width() const { return y.width; }
    int Height() const { return y.height; }
    int Pitch() const { return y.stride; }
    void FillChroma(int U, int V) {
        for (int i = 0; i < u.height; ++i)
            for (int j = 0; j < u.width; ++j) {
                u.at(j, i) = static_cast<uint8_t>(U);
                v.at(j, i) = static_cast<uint8_t>(V);
            }
    }
    bool CanariesIntact() const {
        return y.CanariesIntact() && u.CanariesIntact() && v.CanariesIntact();
    }
};

inline ::testing::AssertionResult SameYuv(const Yuv& a, const Yuv& b) {
    auto r = testpic::SamePlanes(a.y, b.y);
    if (!r) return r << " (Y)";
    r = testpic::SamePlanes(a.u, b.u);
    if (!r) return r << " (U)";
    r = testpic::SamePlanes(a.v, b.v);
    if (!r) return r << " (V)";
    return ::testing::AssertionSuccess();
}

// A darkened, flattened copy of a picture: what automatic lighting is for.
inline Yuv Dim(const Yuv& src) {
    Yuv p = src;
    for (int i = 0; i < p.Height(); ++i)
        for (int x = 0; x < p.Width(); ++x)
            p.y.at(x, i) = static_cast<uint8_t>(20 + src.y.at(x, i) * 60 / 255);
    return p;
}

// A natural-looking colour picture: the scene in luma, smooth colour fields
// in chroma.
inline Yuv Scene(int w, int h, uint32_t seed, int pitch = 0) {
    Yuv p(w, h, pitch);
    testpic::FillScene(p.y, seed);
    for (int i = 0; i < p.u.height; ++i)
        for (int j = 0; j < p.u.width; ++j) {
            p.u.at(j, i) =
                testpic::Clamp255(128 + static_cast<int>(50 * std::sin(j * 0.11 + seed)));
            p.v.at(j, i) =
                testpic::Clamp255(128 + static_cast<int>(50 * std::cos(i * 0.13 + j * 0.05)));
        }
    return p;
}

inline Yuv FromY4m(const testpic::Y4mFrame& f, int pitch = 0) {
    Yuv p(f.width, f.height, pitch);
    for (int i = 0; i < f.height; ++i)
        std::copy_n(f.y.data() + static_cast<size_t>(i) * f.width, f.width, p.y.row(i));
    for (int i = 0; i < f.height / 2; ++i) {
        std::copy_n(f.u.data() + static_cast<size_t>(i) * (f.width / 2), f.width / 2, p.u.row(i));
        std::copy_n(f.v.data() + static_cast<size_t>(i) * (f.width / 2), f.width / 2, p.v.row(i));
    }
    return p;
}

// A host-style record whose picture views point at p.
inline void PointFrame(CVideoFrame& f, Yuv& p) {
    f.m_info.m_width = p.Width();
    f.m_info.m_height = p.Height();
    f.m_info.m_pitch = p.Pitch();
    f.m_picture.m_y = p.y.data();
    f.m_picture.m_u = p.u.data();
    f.m_picture.m_v = p.v.data();
}

}  // namespace kvlxtest
