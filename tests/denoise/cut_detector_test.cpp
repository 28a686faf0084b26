#include "denoise/cut_detector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Plane b equals a (all `base`) except that the first `changed` pixels of the
// sample grid (every 4th pixel of every 4th row, in raster order) hold `value`.
struct PlanePair {
    std::vector<uint8_t> a, b;
    PlanePair(int w, int h, uint8_t base, int changed, uint8_t value)
        : a(static_cast<size_t>(w) * h, base), b(a) {
        for (int y = 0; y < h && changed > 0; y += 4)
            for (int x = 0; x < w && changed > 0; x += 4, --changed)
                b[static_cast<size_t>(y) * w + x] = value;
        // Pixels off the sample grid never count.
        for (int y = 1; y < h; y += 4) b[static_cast<size_t>(y) * w + 1] = 255 - base;
    }
};

TEST(CutDetectorTest, BlackAgainstWhiteIsTheMaximum) {
    CCutDetector d;
    d.SetSize(64, 48, 64);
    PlanePair p(64, 48, 0, 16 * 12, 255);
    EXPECT_EQ(d.MeanAbsDiff(p.a.data(), p.b.data()), 255);
    EXPECT_EQ(d.HistogramDistance(p.a.data(), p.b.data()), 200);
    EXPECT_TRUE(d.IsCut(p.a.data(), p.b.data()));
    EXPECT_EQ(d.MeanAbsDiff(p.a.data(), p.a.data()), 0);
    EXPECT_EQ(d.HistogramDistance(p.a.data(), p.a.data()), 0);
}

TEST(CutDetectorTest, ThresholdsDependOnTheHeight) {
    struct Case {
        int height;
        int changed;  // sampled pixels changed
        uint8_t value;
        int mean, histogram;
        bool cut;
    };
    // 64 wide: 16 samples per sampled row; 320 rows give 1280 samples, 336 give 1344.
    const Case cases[] = {
        {320, 1280, 25, 25, 200, false},                                  // mean just below 26
        {320, 1280, 26, 26, 200, true},  {320, 262, 255, 52, 40, false},  // histogram just below 41
        {320, 263, 255, 52, 41, true},   {336, 1344, 15, 15, 200, false},  // mean just below 16
        {336, 1344, 16, 16, 200, true},  {336, 174, 255, 33, 25, false},  // histogram just below 26
        {336, 175, 255, 33, 26, true},
    };
    for (const Case& c : cases) {
        CCutDetector d;
        d.SetSize(64, c.height, 64);
        PlanePair p(64, c.height, 0, c.changed, c.value);
        EXPECT_EQ(d.MeanAbsDiff(p.a.data(), p.b.data()), c.mean) << c.height << " " << c.changed;
        EXPECT_EQ(d.HistogramDistance(p.a.data(), p.b.data()), c.histogram)
            << c.height << " " << c.changed;
        EXPECT_EQ(d.IsCut(p.a.data(), p.b.data()), c.cut) << c.height << " " << c.changed;
    }
}

TEST(CutDetectorTest, StrideAndEmptySize) {
    CCutDetector d;
    d.SetSize(32, 32, 48);
    std::vector<uint8_t> a(48 * 32, 0), b(48 * 32, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 32; x < 48; ++x) b[y * 48 + x] = 255;  // beyond the width
    EXPECT_EQ(d.MeanAbsDiff(a.data(), b.data()), 0);
    d.SetSize(0, 0, 0);
    EXPECT_EQ(d.MeanAbsDiff(a.data(), b.data()), 0);
    EXPECT_EQ(d.HistogramDistance(a.data(), b.data()), 0);
    EXPECT_FALSE(d.IsCut(a.data(), b.data()));
}

TEST(CutDetectorTest, LargePicturesDoNotOverflow) {
    // 4096 x 4096: the scaled sums pass 2^31.
    const int n = 4096;
    CCutDetector d;
    d.SetSize(n, n, n);
    std::vector<uint8_t> a(static_cast<size_t>(n) * n, 0), b(a.size(), 255);
    EXPECT_EQ(d.MeanAbsDiff(a.data(), b.data()), 255);
    EXPECT_EQ(d.HistogramDistance(a.data(), b.data()), 200);
}

}  // namespace
