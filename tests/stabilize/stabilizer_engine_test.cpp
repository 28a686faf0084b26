/*
 * Checks the motion analysis of the stabiliser against pictures and vector fields whose true
 * motion is known. Pictures are copied into the engine's slots and analysed in ascending order,
 * each result is then read back from that slot's info record, and a fresh Init separates one
 * sequence from the next. The scene change detector is measured alone on small patterns with
 * hand-computed results. The last tests bypass block matching: they write vectors and mask
 * straight into the engine and call its translation and rotation estimators directly.
 */
#include "stabilize/stabilizer_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/picture_copy.h"
#include "common/pictures.h"
#include "stabilize/shaky_world.h"

namespace {

constexpr int kW = 640, kH = 480;

// An engine sized for kW x kH whose slots the test fills and analyses on
// its own thread (no engine thread runs).
struct AnalysisFixture : ::testing::Test {
    // Mode 4 measures rotation as well as translation, and tests that need translation only call
    // Init again with mode 1. A failed ASSERT here keeps the test body from running on an engine
    // that was not set up.
    void SetUp() override { ASSERT_EQ(engine.Init(4, 50, kW, kH, 4, 3), 1); }
    void Put(int slot, const std::vector<uint8_t>& picture) {
        CopyPictureYV12(picture.data(), engine.SlotPicture(slot), kW, kH, engine.m_slotWidth,
                        engine.m_slotHeight);
    }
    // Analyses the pictures into slots 0.. in order; the window starts at 0.
    void AnalyseAll(const std::vector<std::vector<uint8_t>>& pictures) {
        // The index is both the slot and the analysis order. Each picture is analysed right after
        // it is stored, so its predecessor is already in place to be compared with.
        for (size_t k = 0; k < pictures.size(); ++k) {
            Put(static_cast<int>(k), pictures[k]);
            engine.Analyse(static_cast<int>(k), 0);
        }
    }
    CStabilizerEngine engine;
    // The world is 400 samples larger than the view each way, so a view placed at (200, 200) has
    // 200 samples of room on each side for the shifts and turns below.
    shaky::World world{kW + 400, kH + 400, 7};
};

TEST_F(AnalysisFixture, KnownShiftsAreRecoveredExactly) {
    struct Shift {
        int x, y;
    };
    const Shift shifts[] = {{0, 0}, {3, -2}, {-17, 5}, {1, 17}, {-24, 10}, {-9, -13}};
    for (const Shift& s : shifts) {
        SCOPED_TRACE(testing::Message() << "shift " << s.x << "," << s.y);
        // Without a new Init the first view of this pair would be compared with the last view of
        // the previous one, and the frame count would not be 2.
        ASSERT_EQ(engine.Init(1, 50, kW, kH, 4, 3), 1);
        AnalyseAll({world.View(kW, kH, 200, 200), world.View(kW, kH, 200 + s.x, 200 + s.y)});
        EXPECT_EQ(engine.Info(0)->m_sceneCut, 1);  // the first picture after a reset
        EXPECT_EQ(engine.Info(1)->m_sceneCut, 0);
        // The sign follows the camera: moving the view from 200 to 183 must read as -17. Whole
        // numbers this small are exact in a float, so plain equality is a fair test.
        EXPECT_EQ(engine.Info(1)->m_dx, static_cast<float>(s.x));
        EXPECT_EQ(engine.Info(1)->m_dy, static_cast<float>(s.y));
        EXPECT_EQ(engine.m_frameCount, 2);
    }
}

TEST_F(AnalysisFixture, KnownRotationsAreRecoveredWithinATwentiethOfADegree) {
    const double kDegree = M_PI / 180.0;
    for (double degrees : {-1.5, -0.5, 0.25, 1.0, 2.0}) {
        SCOPED_TRACE(testing::Message() << degrees << " degrees");
        ASSERT_EQ(engine.Init(4, 50, kW, kH, 4, 3), 1);
        // The view also moves by (3, -2), so the turn has to be separated from a simultaneous
        // shift.
        AnalyseAll({world.View(kW, kH, 200, 200), world.View(kW, kH, 203, 198, degrees * kDegree)});
        // m_angle holds the sine of the turn, not the turn itself, hence the asin before
        // converting to degrees.
        const double measured = std::asin(engine.Info(1)->m_angle) / kDegree;
        EXPECT_NEAR(measured, degrees, 0.05);
    }
    // Translation mode measures no rotation.
    ASSERT_EQ(engine.Init(1, 50, kW, kH, 4, 3), 1);
    AnalyseAll({world.View(kW, kH, 200, 200), world.View(kW, kH, 200, 200, kDegree)});
    EXPECT_EQ(engine.Info(1)->m_angle, 0.0);
}

// A spliced clip: the carried real clip (scene B) cut into a synthetic
// camera view (scene A), and A brightened by a flash.
TEST(StabilizerAnalysis, CutsOnASplicedClipAndBridgedFlashes) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 8);
    // The lambda b indexes the clip directly up to picture 6, so a short or missing clip has to
    // stop the test here.
    ASSERT_EQ(clip.size(), 8u);
    const int w = clip[0].width, h = clip[0].height;
    CStabilizerEngine engine;
    shaky::World world(w + 100, h + 100, 7);
    auto a = [&](int x) { return world.View(w, h, 50 + x, 50); };
    auto flash = [&](int x) { return world.View(w, h, 50 + x, 50, 0.0, 110); };
    auto b = [&](int k) {
        std::vector<uint8_t> p(clip[k].y);
        // V goes in before U because the copy routine takes YV12, while the clip keeps its planes
        // separately.
        p.insert(p.end(), clip[k].v.begin(), clip[k].v.end());
        p.insert(p.end(), clip[k].u.begin(), clip[k].u.end());
        return p;
    };
    auto analyse = [&](const std::vector<std::vector<uint8_t>>& pictures) {
        // Each sequence starts from a reset engine, so the first flag in each list of expected
        // cuts is 1.
        EXPECT_EQ(engine.Init(1, 50, w, h, 4, 3), 1);
        for (size_t k = 0; k < pictures.size(); ++k) {
            CopyPictureYV12(pictures[k].data(), engine.SlotPicture(static_cast<int>(k)), w, h,
                            engine.m_slotWidth, engine.m_slotHeight);
            engine.Analyse(static_cast<int>(k), 0);
        }
    };

    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> pictures;
        std::vector<int> cuts;
    };
    // Camera at x = 0, 2, 4, ...: every true motion in scene A is +2.
    const Case cases[] = {
        {"A A B B B B", {a(0), a(2), b(0), b(1), b(2), b(3)}, {1, 0, 1, 0, 0, 0}},
        {"B B B A A A", {b(4), b(5), b(6), a(0), a(2), a(4)}, {1, 0, 0, 1, 0, 0}},
        {"A A F A A", {a(0), a(2), flash(4), a(6), a(8)}, {1, 0, 0, 0, 0}},
        {"A A F F A", {a(0), a(2), flash(4), flash(6), a(8)}, {1, 0, 0, 0, 0}},
        // One picture of B between two of A counts as a flash, the second B
        // is a cut again.
        {"A B A B", {a(0), b(0), a(4), b(2)}, {1, 0, 0, 1}},
        {"A A A", {a(0), a(0), a(0)}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        analyse(c.pictures);
        // The flags are read only after the whole sequence has been analysed, so they are checked
        // in their final state, including what later pictures may have changed.
        for (size_t k = 0; k < c.cuts.size(); ++k)
            EXPECT_EQ(engine.Info(static_cast<int>(k))->m_sceneCut, c.cuts[k]) << "picture " << k;
    }

    // The bridged motion: the flash pictures and the one after them add up
    // to the true motion from the last picture before the flash.
    analyse({a(0), a(2), flash(4), flash(6), a(8)});
    EXPECT_EQ(engine.Info(1)->m_dx, 2.0f);
    // The camera goes from x = 2 to x = 8, which is 6. Only the sum is checked, so how the motion
    // is divided among the three pictures stays open.
    EXPECT_EQ(engine.Info(2)->m_dx + engine.Info(3)->m_dx + engine.Info(4)->m_dx, 6.0f);
    analyse({a(0), a(2), flash(4), a(6)});
    EXPECT_EQ(engine.Info(2)->m_dx + engine.Info(3)->m_dx, 4.0f);
    // Once the sequence is back in scene A, no run of suspected cuts may be left pending.
    EXPECT_EQ(engine.m_cutRun, 0);
}

TEST(SceneChangeDetector, MeasuresOnSubsampledPixels) {
    CSceneChangeDetector d;
    // A zero width must be refused, and the same object must still accept a valid size afterwards.
    ASSERT_FALSE(d.Init(0, 16));
    ASSERT_TRUE(d.Init(64, 32));
    std::vector<uint8_t> flat0(64 * 32, 0), flat255(64 * 32, 255), ramp(64 * 32), ramp20(64 * 32);
    for (size_t k = 0; k < ramp.size(); ++k) {
        // k % 64 is the column, so each row climbs from 0 to 189 in steps of 3. Adding 20 peaks at
        // 209, so nothing wraps and each difference is exactly 20.
        ramp[k] = static_cast<uint8_t>(k % 64 * 3);
        ramp20[k] = static_cast<uint8_t>(ramp[k] + 20);
    }
    EXPECT_EQ(d.MeanAbsDiff(ramp.data(), ramp.data()), 0);
    EXPECT_FALSE(d.IsSceneChange(ramp.data(), ramp.data()));
    // 128 samples of difference 255: 16 * 255 * 128 / 2048.
    EXPECT_EQ(d.MeanAbsDiff(flat0.data(), flat255.data()), 255);
    // Two bins of 128 samples each: 1600 * 256 / 2048.
    EXPECT_EQ(d.HistogramDiff(flat0.data(), flat255.data()), 200);
    EXPECT_TRUE(d.IsSceneChange(flat0.data(), flat255.data()));
    // A brightness offset of 20 is below the difference threshold.
    EXPECT_EQ(d.MeanAbsDiff(ramp.data(), ramp20.data()), 20);
    EXPECT_FALSE(d.IsSceneChange(ramp.data(), ramp20.data()));
}

TEST(SceneChangeDetector, BlockTextureAgainstAPlainSum) {
    CSceneChangeDetector d;
    const int w = 48, h = 32;
    ASSERT_TRUE(d.Init(w, h));
    std::vector<uint8_t> p(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>((x * 7 + y * y * 3) % 251);
    // 48x32 holds three by two blocks of 16x16, stored row by row.
    std::vector<int32_t> out(6);
    d.BlockTexture(p.data(), out.data());
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 3; ++bx) {
            int64_t expect = 0;
            // Only 15 of the 16 rows are summed, so the sample below stays inside the block. The
            // right neighbour of column 47 is, in memory, column 0 of the next row, which still
            // lies in the buffer because y stops at 30.
            for (int y = by * 16; y < by * 16 + 15; ++y)
                for (int x = bx * 16; x < bx * 16 + 16; ++x) {
                    const size_t at = static_cast<size_t>(y) * w + x;
                    expect += std::abs(p[at + 1] - p[at]) + std::abs(p[at + w] - p[at]);
                }
            EXPECT_EQ(out[by * 3 + bx], expect) << bx << "," << by;
        }
}

// Vector fields built by hand over the inner blocks of a 640x480 grid.
struct FieldFixture : AnalysisFixture {
    void Fill(std::initializer_list<std::pair<MotionVector, int>> groups) {
        const size_t blocks = static_cast<size_t>(engine.m_blocksX) * engine.m_blocksY;
        // Only the mask is cleared. Vectors of an earlier fill stay behind and must be ignored
        // wherever the mask is 0. Nothing bounds b, so the group sizes must add up to no more than
        // the number of blocks.
        std::memset(engine.m_mask.data(), 0, blocks);
        size_t b = 0;
        for (auto [v, n] : groups)
            for (int k = 0; k < n; ++k, ++b) {
                engine.m_vectors[b] = v;
                engine.m_mask[b] = 1;
            }
    }
};

TEST_F(FieldFixture, TranslationBlendsClustersByTheirWeight) {
    struct Case {
        std::initializer_list<std::pair<MotionVector, int>> field;
        float x, y;
    };
    // A cluster's weight depends on its share. Of 100 blocks, 30 count in full: (70 * 3 + 30 * 10)
    // / 100 = 5.1. A group of 10 counts as only 3, giving a divisor of 93, and a group of 4 counts
    // for nothing.
    const Case cases[] = {
        {{{{5, -7}, 300}}, 5.0f, -7.0f},
        {{{{3, -2}, 70}, {{10, 10}, 30}}, 5.1f, 1.6f},
        {{{{3, -2}, 90}, {{40, 40}, 10}}, (90 * 3 + 3 * 40) / 93.0f, (-180 + 3 * 40) / 93.0f},
        {{{{3, -2}, 96}, {{40, 40}, 4}}, 3.0f, -2.0f},
        // Within 4 pixels of the centre joins the cluster; exactly 4 does not.
        {{{{0, 0}, 90}, {{0, 4}, 10}}, 0.0f, 3 * 4 / 93.0f},
        {{}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Fill(c.field);
        // The start value lies far from all expected results, so an estimator that returns without
        // writing its outputs is noticed, above all for the empty field.
        float dx = -99, dy = -99;
        engine.EstimateTranslation(&dx, &dy);
        EXPECT_NEAR(dx, c.x, 1e-4);
        EXPECT_NEAR(dy, c.y, 1e-4);
        // The empty field has a total weight of 0, where a plain weighted average would divide by
        // zero.
        EXPECT_TRUE(std::isfinite(dx) && std::isfinite(dy));
    }
}

TEST_F(FieldFixture, RotationOfARoundedFieldAndTooFewBlocks) {
    const double theta = 0.02;
    const size_t blocks = static_cast<size_t>(engine.m_blocksX) * engine.m_blocksY;
    std::memset(engine.m_mask.data(), 0, blocks);
    for (int r = 2; r < engine.m_blocksY - 2; ++r)
        for (int c = 2; c < engine.m_blocksX - 2; ++c) {
            // Block centre measured from the centre of the grid: with 40 blocks across, column 2
            // gives 32 + 8 - 320 = -280.
            const double u = 16 * c + 8 - 8 * engine.m_blocksX;
            const double g = 16 * r + 8 - 8 * engine.m_blocksY;
            const size_t b = static_cast<size_t>(r) * engine.m_blocksX + c;
            // Whole-pixel vectors of a turn by theta plus a shift of (5, -3).
            engine.m_vectors[b] =
                MotionVector{static_cast<int32_t>(
                                 std::lround(u * std::cos(theta) + g * std::sin(theta) - u + 5)),
                             static_cast<int32_t>(
                                 std::lround(-u * std::sin(theta) + g * std::cos(theta) - g - 3))};
            engine.m_mask[b] = 1;
        }
    // The known shift is passed in so that only the turn remains. The tolerance absorbs the
    // rounding of each vector to whole pixels.
    EXPECT_NEAR(engine.EstimateRotation(5, -3), std::sin(theta), 0.001);

    std::memset(engine.m_mask.data(), 0, blocks);
    EXPECT_EQ(engine.EstimateRotation(0, 0), 0.0);
    // A single block, even with a nonzero vector, is too little to fit a turn and must give
    // exactly 0.
    engine.m_mask[2 * engine.m_blocksX + 2] = 1;  // one kept value
    engine.m_vectors[2 * engine.m_blocksX + 2] = MotionVector{1, -1};
    EXPECT_EQ(engine.EstimateRotation(0, 0), 0.0);
}

}  // namespace
