#include "kernels/strong_deblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/pictures.h"

namespace {

using Line = std::array<int, 8>;

Line FilterLine(Line in, int F) {
    uint8_t s[8];
    for (int k = 0; k < 8; ++k) s[k] = uint8_t(in[k]);
    StrongDeblockLine(s, 1, F);
    Line out;
    for (int k = 0; k < 8; ++k) out[k] = s[k];
    return out;
}

// A plane whose every line across the edge at grid column 8 (rows, `across`
// true) or grid row 8 (columns) is `line`, the rest continuing its end values.
testpic::Plane EdgePlane(const Line& line, bool across, int w = 32, int h = 16) {
    testpic::Plane p(w, h, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int t = across ? x : y;
            p.at(x, y) = uint8_t(line[std::clamp(t - 4, 0, 7)]);
        }
    return p;
}

// The vector form under test: false SSE2, true AVX2 (skipped where the
// processor lacks it).
class StrongDeblockForm : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        CStrongDeblocker probe;
        if (GetParam() && !probe.UsesAvx2()) GTEST_SKIP() << "no AVX2 here";
    }
    // A deblocker on the form under test.
    CStrongDeblocker Deblocker() const {
        CStrongDeblocker d;
        d.ForceSse2(!GetParam());
        return d;
    }
};

}  // namespace

// The line rule with values worked out by hand.
TEST(StrongDeblock, LineThresholdsAndRamp) {
    struct Case {
        const char* what;
        Line in;
        int F;
        Line out;
    } cases[] = {
        {"flat", {90, 90, 90, 90, 90, 90, 90, 90}, 0, {90, 90, 90, 90, 90, 90, 90, 90}},
        {"100|104 becomes a ramp, ends moved halfway",
         {100, 100, 100, 100, 104, 104, 104, 104},
         0,
         {100, 101, 101, 102, 103, 103, 104, 104}},
        {"sharp edge of range 20",
         {100, 100, 100, 100, 120, 120, 120, 120},
         0,
         {100, 100, 100, 100, 120, 120, 120, 120}},
        {"range 19 is filtered",
         {100, 100, 100, 100, 119, 119, 119, 119},
         0,
         {101, 102, 105, 107, 112, 114, 117, 119}},
        {"five flat pairs are too few",
         {100, 100, 100, 103, 106, 106, 106, 106},
         0,
         {100, 100, 100, 103, 106, 106, 106, 106}},
        {"motion F = 2: four flat pairs, range 21 (e = 2)",
         {100, 100, 100, 103, 118, 121, 121, 121},
         2,
         {100, 101, 101, 104, 117, 120, 120, 121}},
        {"motion F = 2: range 22 is not filtered",
         {100, 100, 100, 103, 119, 122, 122, 122},
         2,
         {100, 100, 100, 103, 119, 122, 122, 122}},
        {"motion F = 1: four flat pairs are too few",
         {100, 100, 100, 103, 118, 121, 121, 121},
         1,
         {100, 100, 100, 103, 118, 121, 121, 121}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FilterLine(c.in, c.F), c.out) << c.what;
    }
}

// Both passes filter the same line, down the columns and along the rows; the
// horizontal-edge pass runs first and the vertical pass sees its output.
TEST(StrongDeblock, BothDirectionsAndMotionTerm) {
    const Line step = {100, 100, 100, 103, 118, 121, 121, 121};
    const Line smoothed = FilterLine(step, 2);
    ASSERT_NE(smoothed, step);
    struct Case {
        bool across;   // the edge is vertical (filtered along rows)
        int mvX, mvY;  // vector of the macroblock beside the edge
        bool filtered;
    } cases[] = {
        {true, 5, -3, true}, {true, 4, -3, false}, {false, -8, 0, true}, {false, 0, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "across " << c.across << " mv " << c.mvX << "," << c.mvY);
        testpic::Plane p = EdgePlane(step, c.across, 32, 32);
        const testpic::Plane before = p;
        // 2 x 2 macroblocks; the edge lies between blocks of macroblock 0.
        std::vector<BlockMotionRecord> field(4, BlockMotionRecord{0, 0, 0, 0, 0, 0});
        field[0].m_mvX = c.mvX;
        field[0].m_mvY = c.mvY;
        CStrongDeblocker d;
        ASSERT_TRUE(d.SetSize(32, 32, p.stride));
        d.Process(p.data(), field.data(), 0, 0);
        for (int i = 0; i < 16; ++i)  // lines that cross macroblock 0
            for (int k = 0; k < 8; ++k) {
                const int x = c.across ? 4 + k : i, y = c.across ? i : 4 + k;
                const int want = c.filtered ? smoothed[k] : step[k];
                ASSERT_EQ(p.at(x, y), want) << "at " << x << "," << y;
            }
        // Without motion the line has too few flat pairs.
        testpic::Plane still = before;
        d.Process(still.data(), nullptr, 0, 0);
        EXPECT_TRUE(testpic::SamePlanes(before, still));
        EXPECT_TRUE(p.CanariesIntact());
    }
}

// Flat 8x8 blocks whose levels ramp by 2 per block: every edge is smoothed,
// the result is closer to the true ramp, and blocks that meet an equal
// neighbour are left alone.
TEST(StrongDeblock, BlockyRampIsSmoothed) {
    const int w = 96, h = 64;
    testpic::Plane blocky(w, h, 16), truth(w, h, 16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            blocky.at(x, y) = uint8_t(80 + 2 * (x / 8) + 2 * (y / 32));
            truth.at(x, y) = uint8_t(80 + std::lround((2 * x - 7) / 8.0) + 2 * (y / 32));
        }
    testpic::Plane out = blocky;
    CStrongDeblocker d;
    ASSERT_TRUE(d.SetSize(w, h, out.stride));
    d.Process(out.data(), nullptr, 0, 0);
    EXPECT_GT(testpic::Psnr(out.data(), out.stride, truth.data(), truth.stride, w, h),
              testpic::Psnr(blocky.data(), blocky.stride, truth.data(), truth.stride, w, h) + 3);
    for (int y = 0; y < h; ++y)
        for (int x = 1; x < w; ++x) {
            const int step = out.at(x, y) - out.at(x - 1, y);
            ASSERT_TRUE(step == 0 || step == 1) << "at " << x << "," << y;
        }
    // Only the lines across the level change at row 32 (rows 28..35) move
    // vertically; all other rows of each half stay alike.
    for (int y = 0; y < 28; ++y)
        EXPECT_TRUE(testpic::SamePixels(out.row(y), out.stride, out.row(0), out.stride, w, 1));
    for (int y = 36; y < h; ++y)
        EXPECT_TRUE(testpic::SamePixels(out.row(y), out.stride, out.row(h - 1), out.stride, w, 1));
    EXPECT_FALSE(testpic::SamePixels(out.row(31), out.stride, out.row(0), out.stride, w, 1));
    EXPECT_TRUE(out.CanariesIntact());
}

// The grid's placement: offsets, one block row, the ignored motion field.
TEST(StrongDeblock, GridGeometry) {
    // Offsets (4, 4) on a 64-wide plane: vertical edges at plane columns 12,
    // 20, .. 52. Level steps of 4 sit at every such edge and at column 60; a
    // step of 30 at column 52 stays because the (huge) motion is ignored.
    const int w = 64, h = 64;
    testpic::Plane p(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int level = 100 + 4 * std::clamp((x - 4) / 8, 0, 6);
            if (x >= 52) level += 30;
            if (x >= 60) level += 4;
            p.at(x, y) = uint8_t(level);
        }
    const testpic::Plane before = p;
    BlockMotionRecord poison{0, 1000, 1000, 0, 0, 0};
    CStrongDeblocker d;
    ASSERT_TRUE(d.SetSize(w, h, p.stride));
    d.Process(p.data(), &poison, 4, 4);
    const Line ramp = FilterLine({100, 100, 100, 100, 104, 104, 104, 104}, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int want = before.at(x, y);
            if (y >= 4 && x >= 8 && x < 48) {  // the lines across the edges 12 .. 44
                const int edge = 12 + 8 * ((x - 8) / 8);
                want = before.at(edge - 1, y) - 100 + ramp[x - edge + 4];
            }
            ASSERT_EQ(p.at(x, y), want) << "at " << x << "," << y;
        }

    // One block row (height 8): no horizontal edge, so a step down the
    // columns stays; with height 16 it is smoothed.
    for (int rows : {8, 16}) {
        testpic::Plane q(16, rows, 0);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < 16; ++x) q.at(x, y) = uint8_t(y < rows / 2 ? 100 : 104);
        const testpic::Plane orig = q;
        ASSERT_TRUE(d.SetSize(16, rows, q.stride));
        d.Process(q.data(), nullptr, 0, 0);
        EXPECT_EQ(testpic::SamePlanes(orig, q), rows == 8) << "height " << rows;
    }

    // Refused geometry leaves the plane alone.
    testpic::Plane r(32, 32, 0);
    testpic::FillNoise(r, 3, 100, 104);
    const testpic::Plane r0 = r;
    EXPECT_FALSE(d.SetSize(32, 32, 16));
    d.Process(r.data(), nullptr, 0, 0);
    ASSERT_TRUE(d.SetSize(32, 32, 32));
    d.Process(r.data(), nullptr, 32, 0);
    d.Process(r.data(), nullptr, -1, 0);
    d.Process(nullptr, nullptr, 0, 0);
    EXPECT_TRUE(testpic::SamePlanes(r0, r));
}

// Each vector form against the one-line reference on blocky, near
// threshold and real pictures, with sizes that leave partial groups of
// either form (widths that are not multiples of 32, 16 or 8, odd heights),
// with and without offsets and motion.
TEST_P(StrongDeblockForm, VectorFormMatchesReference) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(clip.size(), 1u);
    std::mt19937 rng(11);
    struct Size {
        int w, h, xOff, yOff;
        bool motion;
    } sizes[] = {{64, 48, 0, 0, true},   {77, 53, 0, 0, true},  {69, 45, 4, 4, false},
                 {352, 288, 0, 0, true}, {88, 40, 0, 0, true},  {41, 19, 3, 2, false},
                 {120, 37, 0, 0, true},  {200, 72, 0, 0, true}, {133, 50, 5, 1, false},
                 {104, 33, 0, 0, true},  {96, 28, 0, 4, false}, {1928, 24, 0, 0, true}};
    for (Size s : sizes)
        for (int kind = 0; kind < 5; ++kind) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " kind " << kind);
            testpic::Plane p(s.w, s.h, 5);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    int v;
                    if (kind == 0)  // flat blocks with small random steps and a little noise
                        v = 100 + int((x / 8 * 7 + y / 8 * 13) % 9) + int(rng() % 3);
                    else if (kind == 1)  // near the thresholds: ranges around 20
                        v = 100 + int((x / 8 + y / 8) % 2) * int(17 + rng() % 6) + int(rng() % 2);
                    else if (kind == 2)
                        v = clip[0].y[size_t(y % 288) * 352 + (x % 352)] / 8 + 100;
                    else if (kind == 3)  // the whole 0..255 range at random
                        v = int(rng() % 256);
                    else  // blocks at black and white, a step of up to 255 at every edge
                        v = ((x / 8 + y / 8 + int(rng() % 5 == 0)) % 2) * 255 +
                            (x / 8 % 2 ? -1 : 1) * int(rng() % 2);
                    p.at(x, y) = testpic::Clamp255(v);
                }
            // Small vectors, and for the extreme pictures vectors whose motion
            // terms lift one threshold or both (up to the largest records).
            std::vector<BlockMotionRecord> field((s.w / 16) * (s.h / 16) + 1);
            for (auto& r : field) {
                r = BlockMotionRecord{0, int(rng() % 21) - 10, int(rng() % 9) - 4, 0, 0, 0};
                if (kind < 3) continue;
                switch (rng() % 4) {
                    case 0:
                        r.m_mvX = int(rng() % 41) - 20;
                        break;
                    case 1:
                        r.m_mvX = 900 + int(rng() % 200);
                        break;
                    case 2:
                        r.m_mvY = INT32_MIN;
                        break;
                    default:
                        r.m_mvX = INT32_MAX;
                        r.m_mvY = INT32_MAX;
                        break;
                }
            }
            testpic::Plane a = p, b = p;
            CStrongDeblocker d = Deblocker();
            ASSERT_TRUE(d.SetSize(s.w, s.h, p.stride));
            ASSERT_EQ(d.UsesAvx2(), GetParam());
            d.Process(a.data(), s.motion ? field.data() : nullptr, s.xOff, s.yOff);
            d.ProcessReference(b.data(), s.motion ? field.data() : nullptr, s.xOff, s.yOff);
            EXPECT_TRUE(testpic::SamePlanes(a, b));
            EXPECT_TRUE(a.CanariesIntact());
            if (kind == 0) {
                EXPECT_FALSE(testpic::SamePlanes(a, p)) << "nothing was filtered";
            }
        }
}

// The bands are independent: every band alone changes only its own rows, and
// all bands in any order (here shuffled) give exactly the whole-plane result,
// on blocky, near-threshold and noisy pictures of odd sizes, with and
// without motion and offsets, in each vector form.
TEST_P(StrongDeblockForm, BandsEqualTheWholePlane) {
    std::mt19937 rng(23);
    struct Size {
        int w, h, xOff, yOff;
        bool motion;
    } sizes[] = {{64, 48, 0, 0, true},  {96, 64, 0, 0, false}, {77, 53, 0, 0, true},
                 {69, 45, 4, 4, false}, {41, 19, 3, 2, false}, {40, 7, 0, 0, true},
                 {48, 12, 0, 0, true},  {33, 29, 0, 5, false}, {200, 45, 0, 0, true},
                 {131, 40, 3, 0, false}};
    for (Size s : sizes)
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " offsets " << s.xOff << ","
                                            << s.yOff << " kind " << kind);
            testpic::Plane p(s.w, s.h, 5);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    int v;
                    if (kind == 0)  // flat blocks with small steps
                        v = 100 + int((x / 8 * 7 + y / 8 * 13) % 9) + int(rng() % 3);
                    else if (kind == 1)  // ranges around the threshold
                        v = 100 + int((x / 8 + y / 8) % 2) * int(17 + rng() % 6) + int(rng() % 2);
                    else  // noise
                        v = 90 + int(rng() % 24);
                    p.at(x, y) = testpic::Clamp255(v);
                }
            // Vectors large enough that the motion term matters and differs
            // between neighbouring macroblock rows.
            std::vector<BlockMotionRecord> field(std::max(1, (s.w / 16) * (s.h / 16)));
            for (auto& r : field)
                r = BlockMotionRecord{0, int(rng() % 21) - 10, int(rng() % 9) - 4, 0, 0, 0};
            const BlockMotionRecord* motion = s.motion ? field.data() : nullptr;
            CStrongDeblocker d = Deblocker();
            ASSERT_TRUE(d.SetSize(s.w, s.h, p.stride));
            testpic::Plane whole = p, reference = p;
            d.Process(whole.data(), motion, s.xOff, s.yOff);
            d.ProcessReference(reference.data(), motion, s.xOff, s.yOff);
            EXPECT_TRUE(testpic::SamePlanes(whole, reference));

            const int H = s.h - s.yOff, bands = d.BandCount(s.yOff);
            ASSERT_EQ(bands, H / 8 + 1);
            std::vector<int> order(bands);
            for (int b = 0; b < bands; ++b) {
                order[b] = b;
                testpic::Plane one = p;
                d.ProcessBand(one.data(), motion, s.xOff, s.yOff, b);
                const int y0 = s.yOff + (b == 0 ? 0 : 8 * b - 4);
                const int y1 = s.yOff + (b == bands - 1 ? H : 8 * b + 4);
                for (int y = 0; y < s.h; ++y) {
                    if (y >= y0 && y < y1) continue;
                    ASSERT_TRUE(
                        testpic::SamePixels(one.row(y), one.stride, p.row(y), p.stride, s.w, 1))
                        << "band " << b << " changed row " << y;
                }
            }
            std::shuffle(order.begin(), order.end(), rng);
            testpic::Plane banded = p;
            for (int b : order) d.ProcessBand(banded.data(), motion, s.xOff, s.yOff, b);
            EXPECT_TRUE(testpic::SamePlanes(whole, banded));
            EXPECT_TRUE(banded.CanariesIntact());
            if (kind == 0 && s.h >= 16) {
                EXPECT_FALSE(testpic::SamePlanes(whole, p)) << "nothing was filtered";
            }
        }

    // No bands before SetSize or with the grid outside the plane; a band
    // number out of range does nothing.
    CStrongDeblocker d = Deblocker();
    EXPECT_EQ(d.BandCount(0), 0);
    testpic::Plane q(32, 32, 0);
    testpic::FillNoise(q, 3, 100, 104);
    const testpic::Plane q0 = q;
    ASSERT_TRUE(d.SetSize(32, 32, q.stride));
    EXPECT_EQ(d.BandCount(32), 0);
    EXPECT_EQ(d.BandCount(-1), 0);
    for (int b : {-1, 5, 1000}) d.ProcessBand(q.data(), nullptr, 0, 0, b);
    d.ProcessBand(nullptr, nullptr, 0, 0, 1);
    d.ProcessBand(q.data(), nullptr, 32, 0, 1);
    EXPECT_TRUE(testpic::SamePlanes(q0, q));
}

INSTANTIATE_TEST_SUITE_P(Forms, StrongDeblockForm, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Avx2" : "Sse2";
                         });
