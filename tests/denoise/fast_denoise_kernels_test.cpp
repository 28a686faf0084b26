// The fast denoiser's pixel rules against models written out from the
// rules themselves: the blend kernels by difference band, the kernel choice
// by SAD and vector, and the edge-adaptive spatial pass.
#include "denoise/fast_denoise_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/pictures.h"

namespace {

using namespace fastdn;

// Each kernel as its rule reads: {large-d value, small-d value} for c, r.
int ModelBlend(int kernel, int c, int r, int s) {
    const int d = std::abs(c - r);
    // Past 32 the reference pixel counts as a different object, so c comes back untouched whatever
    // the strength.
    if (d > 32) return c;
    const bool wide = kernel == kBlendA || kernel == kBlendC1;  // small band up to 16
    // Both bounds are inclusive: d = 16 is still small for kBlendA and kBlendC1, and d = 9 is
    // already large for the others.
    const bool small = d <= (wide ? 16 : 8);
    // A kernel id without a case below keeps this 0 and ends as max(c - s, 0), so each new kernel
    // needs its own case.
    int v = 0;
    switch (kernel) {
        case kBlendA:
            // Dark pixels (c below 24) take the even mix in the small band too. For r = c + 8, c =
            // 100 gives (100 + 756 + 4) >> 3 = 107, while c = 10 gives only 14.
            v = !small ? (c + r + 1) >> 1 : c < 24 ? (c + r + 1) >> 1 : (c + 7 * r + 4) >> 3;
            break;
        case kBlendB:
            // The even mix here rounds down, unlike that of kBlendA and kBlendC3: c = 100, r = 109
            // gives 104, where kBlendC3 gives 105.
            v = !small ? (c + r) >> 1 : c < 24 ? (c + r) >> 1 : (c + 3 * r + 2) >> 2;
            break;
        case kBlendD:
            v = !small ? (3 * c + r + 2) >> 2 : (c + r + 1) >> 1;
            break;
        case kBlendC1:
            v = !small ? (c + 7 * r + 4) >> 3 : (c + 15 * r + 8) >> 4;
            break;
        case kBlendC2:
            v = !small ? (c + 3 * r + 2) >> 2 : (c + 7 * r + 4) >> 3;
            break;
        case kBlendC3:
            v = !small ? (c + r + 1) >> 1 : (c + 3 * r + 2) >> 2;
            break;
        case kBlendC4:
            v = !small ? (3 * c + r + 2) >> 2 : (c + r + 1) >> 1;
            break;
    }
    // The strength limits the move away from c, not the mix itself: a blend of 107 for c = 100
    // with s = 2 leaves as 102.
    return std::clamp(std::clamp(v, c - s, c + s), 0, 255);
}

TEST(FastDenoiseKernels, BlendKernelsFollowTheirBands) {
    for (int kernel = 0; kernel < kBlendKernelCount; ++kernel)
        for (int s : {2, 3, 8, 16, 24})
            for (int c = 0; c < 256; ++c)
                for (int r = 0; r < 256; ++r)
                    ASSERT_EQ(BlendPixel(GetBlendKernel(kernel), c, r, s),
                              ModelBlend(kernel, c, r, s))
                        << "kernel " << kernel << " c " << c << " r " << r << " s " << s;
}

// Only kBlendA and kBlendB treat c below 24 apart. At c = 24, r = 32 kBlendA already gives 31, far
// more than half way.
TEST(FastDenoiseKernels, DarkPixelsMoveAtMostHalfWay) {
    for (int kernel : {kBlendA, kBlendB})
        for (int c = 0; c < 24; ++c)
            for (int r = 0; r < 256; ++r) {
                // Strength 255 keeps the clamp around c from hiding the weights under test.
                const int v = BlendPixel(GetBlendKernel(kernel), c, r, 255);
                // The extra 1 allows for rounding up: c = 10, r = 13 gives 12 in kBlendA, a move
                // of 2 over a distance of 3.
                EXPECT_LE(2 * std::abs(v - c), std::abs(r - c) + 1)
                    << kernel << " " << c << " " << r;
            }
}

TEST(FastDenoiseKernels, StrengthsFromActivity) {
    // The rows fit activity / 64 rounded down, held to at least 2. With 16 passed in, luma stops
    // at 16 and chroma at 24, so 1100 gives 16 and 17.
    const struct {
        int a, luma, chroma;
    } cases[] = {{0, 2, 2},      {127, 2, 2},    {192, 3, 3},    {640, 10, 10},
                 {1024, 16, 16}, {1100, 16, 17}, {1536, 16, 24}, {1 << 20, 16, 24}};
    for (const auto& t : cases) {
        EXPECT_EQ(LumaStrength(t.a, 16), t.luma) << t.a;
        EXPECT_EQ(ChromaStrength(t.a, 16), t.chroma) << t.a;
    }
}

TEST(FastDenoiseKernels, KernelChoiceBySadAndVector) {
    // Rows sit on both sides of each threshold, such as 383/384, 767/768, 1535/1536 and 3071/3072.
    // With z at 767 or less, a poor m still blends, through kBlendB and kBlendC3 with motion
    // false. The vector limit is on length: (-12, 11) has square 265, over 256, and is refused,
    // while (11, 11) has 242 and passes.
    const struct {
        int mvx, mvy, m, z;
        bool blend;
        int luma, chroma;
        bool motion;
    } cases[] = {
        {0, 0, 0, 0, true, kBlendA, kBlendC1, true},
        {0, 0, 767, 767, true, kBlendA, kBlendC1, true},
        {1, 0, 500, 900, true, kBlendB, kBlendC2, true},
        {0, -1, 767, 900, true, kBlendB, kBlendC2, true},
        {2, 0, 383, 900, true, kBlendB, kBlendC3, true},
        {1, 1, 384, 767, true, kBlendB, kBlendC3, false},
        {1, 1, 384, 768, true, kBlendD, kBlendC4, true},
        {-3, 4, 767, 768, true, kBlendD, kBlendC4, true},
        {0, 0, 768, 900, true, kBlendB, kBlendC2, true},
        {1, 0, 1535, 2000, true, kBlendB, kBlendC2, true},
        {0, 0, 1536, 2000, true, kBlendD, kBlendC4, true},
        {0, 0, 1536, 700, true, kBlendB, kBlendC3, false},
        {2, 0, 768, 767, true, kBlendB, kBlendC3, false},
        {2, 0, 768, 768, true, kBlendD, kBlendC4, true},
        {2, 0, 3071, 5000, true, kBlendD, kBlendC4, true},
        {2, 0, 3072, 768, false, 0, 0, false},
        {0, 0, 5000, 767, true, kBlendB, kBlendC3, false},
        // Vectors of 16 pixels or more are never blended.
        {16, 0, 0, 0, false, 0, 0, false},
        {-12, 11, 0, 0, false, 0, 0, false},
        {11, 11, 0, 0, true, kBlendB, kBlendC3, true},
    };
    for (const auto& t : cases) {
        const BlendChoice c = ChooseBlend(t.mvx, t.mvy, t.m, t.z);
        SCOPED_TRACE(testing::Message() << t.mvx << "," << t.mvy << " m " << t.m << " z " << t.z);
        ASSERT_EQ(c.blend, t.blend);
        // The kernel fields of a refused blend are not checked; the zeros in those rows only fill
        // the table.
        if (!t.blend) continue;
        EXPECT_EQ(c.luma, t.luma);
        EXPECT_EQ(c.chroma, t.chroma);
        EXPECT_EQ(c.motion, t.motion);
    }
}

// The pass written out from its rule, with columns past the picture read as
// the last one.
void ModelSpatialPass(const testpic::Plane& src, testpic::Plane& dst, int strength) {
    const int w = src.width, h = src.height;
    // The cap matches the one on g below, so a pixel whose measure saturates at 255 is copied at
    // any strength.
    const int limit = std::min(12 * strength, 255);
    // Only the column is held inside the picture. Rows are not, so the loop over j must keep j - 2
    // and j + 3 valid.
    auto S = [&](int y, int x) { return int(src.at(std::min(x, w - 1), y)); };
    // The two averages differ on odd sums: 10 and 11 give 11 here and 10 in down. Their order
    // below is part of the expected result, since each stage rounds.
    auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
    auto down = [](int a, int b) { return (a + b) >> 1; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) dst.at(x, y) = src.at(x, y);
    // Row 2 reads row 5, so six rows are the least that can be filtered; at h = 6 only j = 2 runs.
    if (h < 6) return;
    // Columns from the last full group of 16 onward use the second form: at w = 37 these are 32 to
    // 34, and at w = 33 none, because k stops at 30.
    const int m16 = w / 16 * 16;
    for (int j = 2; j <= h - 4; ++j)
        for (int k = 2; k <= w - 3; ++k) {
            int g, v;
            if (k < m16) {
                g = 3 * (std::abs(S(j, k - 1) - S(j + 3, k - 1)) + std::abs(S(j, k) - S(j + 3, k)) +
                         std::abs(S(j, k) - S(j, k + 3)) + std::abs(S(j - 1, k) - S(j - 1, k + 3)));
                // With u, this weights the four nearest neighbours 2/16 each, and the diagonals
                // and the pixels two away 1/16 each. The centre has no share; it returns through
                // g.
                const int q =
                    avg(avg(avg(S(j - 2, k), S(j + 2, k)), down(S(j, k + 2), S(j, k - 2))),
                        down(S(j - 1, k), S(j + 1, k)));
                const int u = avg(avg(avg(S(j - 1, k - 1), S(j - 1, k + 1)),
                                      down(S(j + 1, k - 1), S(j + 1, k + 1))),
                                  down(S(j, k - 1), S(j, k + 1)));
                v = down(q, u);
            } else {
                // Pixels are summed in pairs before the absolute value, so opposite differences
                // cancel: +5 and -5 add 30 to the measure above but 0 here.
                g = 3 * (std::abs(S(j, k - 1) + S(j, k) - S(j + 3, k - 1) - S(j + 3, k)) +
                         std::abs(S(j, k) + S(j - 1, k) - S(j, k + 3) - S(j - 1, k + 3)));
                // The same weights as the averaging chain, but rounded once, so the two forms can
                // differ slightly.
                v = (2 * (S(j - 1, k) + S(j + 1, k) + S(j, k - 1) + S(j, k + 1)) + S(j - 1, k - 1) +
                     S(j - 1, k + 1) + S(j + 1, k - 1) + S(j + 1, k + 1) + S(j - 2, k) +
                     S(j + 2, k) + S(j, k - 2) + S(j, k + 2) + 8) /
                    16;
            }
            g = std::min(g, 255);
            // The measure is also the weight of the original pixel. With g = 64, a pixel of 100
            // and a smoothed value of 108 give (6400 + 20736 + 128) >> 8 = 106.
            if (g < limit) dst.at(k, j) = uint8_t((g * S(j, k) + (256 - g) * v + 128) >> 8);
        }
}

TEST(FastDenoiseKernels, SpatialPassMatchesItsRule) {
    // 200 and 37 columns reach both forms, 16 only the first, and 5x6 filters a single pixel. 4x8,
    // 64x5 and 1x7 must come out as plain copies.
    const struct {
        int w, h;
    } sizes[] = {{200, 30}, {37, 9}, {16, 16}, {5, 6}, {4, 8}, {64, 5}, {33, 7}, {1, 7}};
    // Both kernel sets must equal the same model exactly, and therefore each other.
    for (const auto& kernels : {&FastDenoiseKernelsC(), &FastDenoiseKernelsSse2()})
        for (const auto& sz : sizes)
            for (int picture = 0; picture < 3; ++picture)
                for (int strength : {3, 5, 16}) {
                    testpic::Plane src(sz.w, sz.h, 3);
                    if (picture == 0) testpic::FillScene(src, sz.w * 7 + sz.h, 6);
                    if (picture == 1) testpic::FillNoise(src, sz.w + 3 * sz.h, 90, 130);
                    if (picture == 2) testpic::FillGradient(src, 3, 2);
                    testpic::Plane want(sz.w, sz.h), got(sz.w, sz.h, 5);
                    ModelSpatialPass(src, want, strength);
                    SpatialPass(*kernels, src.data(), got.data(), sz.h, sz.w, src.stride,
                                got.stride, strength);
                    SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " picture " << picture
                                                    << " strength " << strength);
                    ASSERT_TRUE(testpic::SamePlanes(want, got));
                    ASSERT_TRUE(got.CanariesIntact());
                }
}

// A flat area keeps its level through both forms, and the smoothing of
// noise neither lifts nor lowers the mean by more than a small fraction.
TEST(FastDenoiseKernels, SpatialPassKeepsTheLevel) {
    // On a flat area g is 0, so the smoothed value replaces the pixel outright and any rounding
    // bias would show. 200 columns cover both forms.
    for (int level : {0, 1, 24, 128, 254, 255}) {
        testpic::Plane flat(200, 12), out(200, 12);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 200; ++x) flat.at(x, y) = uint8_t(level);
        SpatialPass(GetFastDenoiseKernels(), flat.data(), out.data(), 12, 200, flat.stride,
                    out.stride, 16);
        EXPECT_TRUE(testpic::SamePlanes(flat, out)) << "level " << level;
    }
    // 192 is a multiple of 16, so this measures the chain of averages, where rounding could build
    // up.
    testpic::Plane noise(192, 200), out(192, 200);
    testpic::FillNoise(noise, 17, 80, 176);
    // Strength 30 smooths every pixel whose edge measure is below 255.
    SpatialPass(GetFastDenoiseKernels(), noise.data(), out.data(), 200, 192, noise.stride,
                out.stride, 30);
    // Differences are signed, so only a common shift adds up, not the smoothing itself.
    double drift = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 192; ++x) drift += out.at(x, y) - noise.at(x, y);
    EXPECT_LT(std::abs(drift / (192 * 200)), 0.1);
}

TEST(FastDenoiseKernels, SpatialPassKeepsStrongEdgesAndBorders) {
    // Stripes of 0 and 255 measure as an edge everywhere.
    testpic::Plane edges(48, 20), out2(48, 20);
    // Rows are equal, so only the steps from k to k + 3 count. They join an odd and an even
    // column, giving 3 * 510, capped to 255 and above the limit of 192.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 48; ++x) edges.at(x, y) = (x & 1) ? 255 : 0;
    SpatialPass(GetFastDenoiseKernels(), edges.data(), out2.data(), 20, 48, edges.stride,
                out2.stride, 16);
    // (Column 45 measures against the repeated last column, which matches it.)
    EXPECT_TRUE(testpic::SamePixels(edges.data(), edges.stride, out2.data(), out2.stride, 45, 20));

    // Noise is smoothed, but never in the copied border rows and columns.
    testpic::Plane noise(48, 20), out3(48, 20);
    testpic::FillNoise(noise, 5, 100, 116);
    SpatialPass(GetFastDenoiseKernels(), noise.data(), out3.data(), 20, 48, noise.stride,
                out3.stride, 16);
    int changed = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 48; ++x) {
            // Filtered rows run from 2 to h - 4 = 16 and columns from 2 to w - 3 = 45.
            const bool border = y < 2 || y >= 17 || x < 2 || x >= 46;
            if (border) {
                ASSERT_EQ(out3.at(x, y), noise.at(x, y)) << x << "," << y;
            }
            changed += out3.at(x, y) != noise.at(x, y);
        }
    // The inner area holds 15 * 44 = 660 pixels; fewer need to change, as smoothing can land on
    // the old value.
    EXPECT_GT(changed, 300);
}

}  // namespace
