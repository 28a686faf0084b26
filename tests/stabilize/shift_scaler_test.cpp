/*
 * Checks the shift-only and the rotating renderer against arithmetic done in double. Bilinear
 * samples the source where a continuous crop and zoom would land, and the rendered luma has to lie
 * within 1 of it. Scene supplies textured input for the shift test, while the rotation test builds
 * its own smooth wave. The crop of the rotating renderer is pinned by fixed numbers. Init comes
 * before Process throughout, because it sets the size, pitch and margins that the reference
 * formula assumes.
 */
#include "stabilize/shift_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "stabilize/rotate_warper.h"

namespace {

// A picture with gradients, an edge and noise, in a buffer of exactly its
// size (the sanitizer catches any read outside).
std::vector<uint8_t> Scene(int pitch, int rows, uint32_t seed) {
    std::vector<uint8_t> p(static_cast<size_t>(pitch) * rows);
    std::mt19937 rng(seed);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < pitch; ++x) {
            int v = 40 + x * 120 / pitch + y * 60 / rows + static_cast<int>(rng() % 9);
            // One 13 x 11 block in four along each row is raised by 50, which gives hard edges at
            // positions unrelated to the zoom step.
            if ((x / 13 + y / 11) % 4 == 0) v += 50;
            // The clamp is needed: the ramps and noise reach at most 40 + 119 + 59 + 8 = 226, and
            // a raised block could then hit 276 and wrap.
            p[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(std::min(v, 255));
        }
    return p;
}

double Bilinear(const std::vector<uint8_t>& p, int pitch, int w, int h, double x, double y) {
    x = std::clamp(x, 0.0, w - 1.0);
    y = std::clamp(y, 0.0, h - 1.0);
    // The cell index stops at w - 2 so that ix + 1 is still a column of the picture. At x = w - 1
    // the fraction becomes 1 and the last pixel gets the full weight.
    const int ix = std::min(static_cast<int>(x), w - 2), iy = std::min(static_cast<int>(y), h - 2);
    const double fx = x - ix, fy = y - iy;
    auto at = [&](int xx, int yy) { return p[static_cast<size_t>(yy) * pitch + xx]; };
    return (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy)) +
           fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1));
}

TEST(CShiftScaler, MatchesAContinuousCropAndZoomUpToTheMargin) {
    struct Case {
        int w, h, pitch, mx, my;
    };
    // The second case has odd sizes and a pitch wider than the picture (336 against 321), so
    // mixing up width and pitch would show. The third has the smallest margin, one pixel.
    const Case cases[] = {{640, 480, 640, 32, 24}, {321, 239, 336, 16, 11}, {31, 22, 32, 1, 1}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : cases) {
        CShiftScaler s;
        s.Init(c.w, c.h, c.pitch, c.mx, c.my);
        const auto src = Scene(c.pitch, c.h, 3);
        std::vector<uint8_t> dst(static_cast<size_t>(c.pitch) * c.h);
        const float offsets[][2] = {{0, 0},
                                    {static_cast<float>(c.mx), static_cast<float>(c.my)},
                                    {-static_cast<float>(c.mx), -static_cast<float>(c.my)},
                                    {c.mx * 0.37f, -c.my * 0.81f},
                                    {nan, 1.5f}};
        for (const auto& o : offsets) {
            SCOPED_TRACE(testing::Message()
                         << c.w << "x" << c.h << " offset " << o[0] << "," << o[1]);
            s.Process(src.data(), dst.data(), o[0], o[1]);
            // The reference follows the limits expected of Process: a NaN offset counts as 0, and
            // others stop half a pixel past the margin, so 32 allows up to 32.5.
            const double ox =
                std::isfinite(o[0]) ? std::clamp<double>(o[0], -c.mx - 0.5, c.mx + 0.5) : 0;
            const double oy = std::clamp<double>(o[1], -c.my - 0.5, c.my + 0.5);
            int worst = 0;
            // The last column and row sample the window's edge itself.
            for (int i = 0; i < c.h - 1; ++i)
                for (int j = 0; j < c.w - 1; ++j) {
                    // Each output pixel advances (w - 2 * mx) / w source pixels. For 640 and 32
                    // that is 0.9, so column 100 with no offset reads x = 32 + 90 = 122.
                    const double x = c.mx + ox + j * double(c.w - 2 * c.mx) / c.w;
                    const double y = c.my + oy + i * double(c.h - 2 * c.my) / c.h;
                    const double ref = Bilinear(src, c.pitch, c.w, c.h, x, y);
                    worst = std::max(
                        worst,
                        static_cast<int>(std::lround(std::fabs(dst[i * c.pitch + j] - ref))));
                }
            EXPECT_LE(worst, 1);
        }
        // Far past the margin: held where the window still starts inside.
        s.Process(src.data(), dst.data(), c.mx + 0.5f, -c.my - 0.5f);
        // Copied because the next call writes into dst again. An offset 90 past the margin must
        // then give the same bytes as one half a pixel past it.
        const std::vector<uint8_t> held = dst;
        s.Process(src.data(), dst.data(), c.mx + 90.0f, -c.my - 90.0f);
        EXPECT_EQ(dst, held);
    }
}

TEST(CRotateWarper, CropHidesTheCornersOfTheLargestTurn) {
    struct Case {
        int w, h, mx, my, cx, cy;
    };
    // The last two numbers are the crop expected once a turn of 0.03 radians is allowed for. It is
    // larger than the margin passed in: 36 becomes 47 in the first row.
    const Case cases[] = {{720, 576, 36, 28, 47, 38},
                          {1920, 1080, 96, 54, 147, 83},
                          {1280, 720, 12, 6, 44, 25},
                          {64, 64, 3, 3, 4, 4}};
    for (const Case& c : cases) {
        CRotateWarper r;
        r.Init(c.w, c.h, c.w, c.h, c.mx, c.my, 4, 3, 0.03);
        EXPECT_EQ(r.m_cropX, c.cx) << c.w;
        EXPECT_EQ(r.m_cropY, c.cy) << c.w;
        // With no turn there are no corners to hide, so the crop must return to the plain margins.
        // This also shows that it is computed afresh, not added to what Init left.
        r.CropForRotation(c.mx, c.my, 0.0);
        EXPECT_EQ(r.m_cropX, c.mx);
        EXPECT_EQ(r.m_cropY, c.my);
    }
}

TEST(CRotateWarper, TurnAndShiftStayInsideThePictureAndAgreeAtNoTurn) {
    const int w = 640, h = 480, pitch = 640, planeH = 480;
    CRotateWarper r;
    r.Init(w, h, pitch, planeH, 32, 24, 4, 3, 0.03);
    // A smooth picture, so a sub-pixel drift between the two paths shows as
    // a small difference only.
    std::vector<uint8_t> src(static_cast<size_t>(pitch) * planeH * 3 / 2);
    // The wave runs on through the chroma rows as well. Its values stay within 68 to 188, so
    // clipping cannot hide a difference.
    for (size_t k = 0; k < src.size(); ++k) {
        const int x = static_cast<int>(k % pitch), y = static_cast<int>(k / pitch);
        src[k] = static_cast<uint8_t>(128 + 60 * std::sin(x * 0.02) * std::cos(y * 0.03));
    }
    // Begin and end come from two identical calls, which relies on Process returning the same
    // address both times. The copy keeps this result for comparison with the next call's output.
    const std::vector<uint8_t> shifted(r.Process(src.data(), 5.5f, -3.25f, 0.0),
                                       r.Process(src.data(), 5.5f, -3.25f, 0.0) + src.size());
    // The angle is not zero, yet at the corners, 400 pixels from the centre, it moves a point by
    // only 0.00004 pixels. Any visible difference therefore comes from the way of rendering.
    const uint8_t* turned = r.Process(src.data(), 5.5f, -3.25f, 1e-7);
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            worst = std::max(worst, std::abs(turned[y * pitch + x] - shifted[y * pitch + x]));
    EXPECT_LE(worst, 3);
    // No turn renders bilinear luma like a continuous zoom of the crop.
    int zoomWorst = 0;
    for (int y = 0; y < h - 1; ++y)
        for (int x = 0; x < w - 1; ++x) {
            // The reference reads m_cropX and m_cropY back from the renderer instead of using 32
            // and 24, because Init enlarges the crop for the largest turn.
            const double ref =
                Bilinear(src, pitch, w, h, r.m_cropX + 5.5 + x * double(w - 2 * r.m_cropX) / w,
                         r.m_cropY - 3.25 + y * double(h - 2 * r.m_cropY) / h);
            zoomWorst = std::max(
                zoomWorst, static_cast<int>(std::lround(std::fabs(shifted[y * pitch + x] - ref))));
        }
    EXPECT_LE(zoomWorst, 1);
    // Extremes: shifts held at the crop, turns far past the maximum.
    for (float sx :
         {-1000.0f, -static_cast<float>(r.m_cropX), static_cast<float>(r.m_cropX), 1000.0f})
        for (double a : {-0.5, -0.03, 0.03, 0.5}) r.Process(src.data(), sx, -sx, a);
}

}  // namespace
