#include "kernels/edge_smoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "common/pictures.h"

namespace {

using testpic::Plane;

Plane Smoothed(const Plane& src, bool agree) {
    Plane out = src;
    CEdgeSmoother s;
    EXPECT_TRUE(s.SetSize(src.width, src.height));
    s.Process(out.data(), out.data(), src.height, src.width, out.stride, out.stride, agree);
    EXPECT_TRUE(out.CanariesIntact());
    return out;
}

Plane Make(int w, int h, const std::function<int(int, int)>& f) {
    Plane p(w, h, 5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.at(x, y) = testpic::Clamp255(f(x, y));
    return p;
}

// Flat areas, gentle gradients and straight edges have nothing to smooth.
TEST(EdgeSmoother, StraightEdgesAndFlatAreasStay) {
    const struct {
        const char* name;
        std::function<int(int, int)> f;
    } cases[] = {
        {"flat 0", [](int, int) { return 0; }},
        {"flat 255", [](int, int) { return 255; }},
        {"ramp under the threshold", [](int x, int y) { return 20 + 7 * x + 3 * (y % 2); }},
        {"vertical step", [](int x, int) { return x < 21 ? 40 : 200; }},
        {"horizontal step", [](int, int y) { return y < 13 ? 210 : 30; }},
        {"vertical bar", [](int x, int) { return x >= 20 && x < 23 ? 250 : 10; }},
        {"diagonal step", [](int x, int y) { return x > y ? 200 : 40; }},
        {"anti-diagonal step", [](int x, int y) { return x + y > 40 ? 180 : 60; }},
    };
    for (const auto& c : cases)
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (agree ? " agree" : ""));
            Plane src = Make(48, 36, c.f);
            EXPECT_TRUE(testpic::SamePlanes(Smoothed(src, agree), src));
        }
}

// A hard (aliased) rendering of a slanted edge comes closer to the
// anti-aliased one after smoothing (at a contrast whose jags are within the
// 50 levels a sample may move).
TEST(EdgeSmoother, SmoothsStaircaseEdges) {
    // Edge lines through the picture's centre at these angles from the x axis.
    for (double degrees : {8.0, 22.5, 67.5, 82.0, 112.5, 157.5})
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << degrees << " degrees" << (agree ? " agree" : ""));
            const int W = 96, H = 64;
            const double a = degrees * 3.14159265358979 / 180, nx = -std::sin(a), ny = std::cos(a);
            // Signed distance of a point from the line.
            auto dist = [&](double x, double y) { return (x - W / 2.0) * nx + (y - H / 2.0) * ny; };
            Plane hard =
                Make(W, H, [&](int x, int y) { return dist(x + 0.5, y + 0.5) > 0 ? 170 : 80; });
            Plane soft = Make(W, H, [&](int x, int y) {
                int inside = 0;
                for (int sy = 0; sy < 8; ++sy)
                    for (int sx = 0; sx < 8; ++sx)
                        inside += dist(x + (sx + 0.5) / 8, y + (sy + 0.5) / 8) > 0;
                return static_cast<int>(std::lround(80 + 90.0 * inside / 64));
            });
            Plane out = Smoothed(hard, agree);
            auto psnr = [&](const Plane& p) {
                return testpic::Psnr(p.row(4) + 3, p.stride, soft.row(4) + 3, soft.stride, W - 6,
                                     H - 8);
            };
            EXPECT_GT(psnr(out), psnr(hard) + 1.0);
        }
}

// A step along the edge of more than 50 levels is a feature, not a jag.
TEST(EdgeSmoother, LargeStepsAlongTheEdgeStay) {
    const struct {
        int dent, expected;
    } cases[] = {{50, (150 + 200 + 1) >> 1}, {51, 149}, {20, (180 + 200 + 1) >> 1}};
    for (const auto& c : cases)
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << "dent " << c.dent << (agree ? " agree" : ""));
            Plane src = Make(48, 32, [](int x, int) { return x < 20 ? 0 : 200; });
            src.at(20, 15) = static_cast<uint8_t>(200 - c.dent);
            EXPECT_EQ(Smoothed(src, agree).at(20, 15), c.expected);
        }
}

// Only rows 4 .. height - 5 and columns 3 .. (width & ~15) - 4 are written.
TEST(EdgeSmoother, WritesOnlyItsOutputRegion) {
    const int W = 200, H = 40, cw = 192;
    Plane src(W, H, 8);
    testpic::FillScene(src, 4);
    Plane inPlace = Smoothed(src, true);
    for (uint8_t canary : {uint8_t(0x5A), uint8_t(0xC3)}) {
        Plane dst(W, H, 8, 64, canary);
        for (int y = 0; y < H; ++y) std::memset(dst.row(y), canary, W);
        CEdgeSmoother s;
        ASSERT_TRUE(s.SetSize(W, H));
        s.Process(src.data(), dst.data(), H, W, src.stride, dst.stride, 1);
        ASSERT_TRUE(dst.CanariesIntact(canary));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = y >= 4 && y < H - 4 && x >= 3 && x < cw - 3;
                ASSERT_EQ(dst.at(x, y), inside ? inPlace.at(x, y) : canary) << x << "," << y;
            }
    }
}

// The output depends on the picture only: not on the frames before, nor on
// what the work planes held.
TEST(EdgeSmoother, FreshAndReusedGiveTheSameOutput) {
    auto frames = testpic::LoadClip("foreman_cif.y4m", 30);
    ASSERT_EQ(frames.size(), 30u);
    const int W = frames[0].width, H = frames[0].height;
    auto luma = [&](int i) {
        Plane p(W, H);
        for (int y = 0; y < H; ++y) std::memcpy(p.row(y), &frames[i].y[y * W], W);
        return p;
    };
    Plane results[2];
    for (bool agree : {false, true}) {
        SCOPED_TRACE(agree ? "agree" : "no agreement");
        CEdgeSmoother reused;
        ASSERT_TRUE(reused.SetSize(W, H));
        Plane noise(W, H);
        testpic::FillNoise(noise, 9);
        reused.Process(noise.data(), noise.data(), H, W, noise.stride, noise.stride, agree);
        for (int i : {29}) {
            Plane a = luma(i);
            reused.Process(a.data(), a.data(), H, W, a.stride, a.stride, agree);
            Plane b = luma(i);
            CEdgeSmoother fresh;
            ASSERT_TRUE(fresh.SetSize(W, H));
            fresh.Process(b.data(), b.data(), H, W, b.stride, b.stride, agree);
            EXPECT_TRUE(testpic::SamePlanes(a, b)) << "frame " << i;
            // The final direction maps too: a stale vote near the top or
            // bottom rarely reaches the output but always reaches the map.
            const int A = fresh.m_alignedWidth;
            EXPECT_TRUE(testpic::SamePixels(reused.m_pDirections.data(), A,
                                            fresh.m_pDirections.data(), A, W & ~15, H))
                << "frame " << i;
            // Real footage has edges to work on, and smoothing keeps it close.
            Plane original = luma(i);
            EXPECT_FALSE(testpic::SamePlanes(a, original));
            EXPECT_GT(testpic::Psnr(a.data(), a.stride, original.data(), original.stride, W, H),
                      35.0);
            results[agree] = a;
        }
    }
    // The agreement step has its own say on real footage.
    EXPECT_FALSE(testpic::SamePlanes(results[0], results[1]));
}

// Pictures beyond the size the smoother was given, strides narrower than a
// row and pictures too small for any output leave the plane alone.
TEST(EdgeSmoother, RefusedInputWritesNothing) {
    const struct {
        int width, height, srcStrideCut, dstStrideCut;
    } cases[] = {{65, 40, 0, 0}, {64, 41, 0, 0}, {64, 40, 1, 0}, {64, 40, 0, 1},
                 {15, 40, 0, 0}, {64, 8, 0, 0},  {0, 40, 0, 0},  {64, -1, 0, 0}};
    Plane src(80, 48);
    testpic::FillScene(src, 8);
    CEdgeSmoother s;
    ASSERT_TRUE(s.SetSize(64, 40));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Plane dst(80, 48);
        s.Process(src.data(), dst.data(), c.height, c.width, c.width - c.srcStrideCut,
                  c.width - c.dstStrideCut, 1);
        EXPECT_TRUE(testpic::SamePlanes(dst, Plane(80, 48)));
    }
    s.Process(nullptr, src.data(), 40, 64, src.stride, src.stride, 0);
    EXPECT_FALSE(CEdgeSmoother().SetSize(0, 10));
}

}  // namespace
