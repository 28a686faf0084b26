#include "stabilize/camera_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "stabilize/stabilizer_engine.h"

namespace {

TEST(SmoothInCorridor, ClosedFormPaths) {
    struct Case {
        const char* name;
        std::vector<float> v;
        int margin;
        std::vector<float> corrections;
    };
    const Case cases[] = {
        // Inside the corridor the output holds the first picture's position.
        {"within", {0, 1, -1, 2, 0}, 5, {0, -1, 0, -2, -2}},
        // A steady pan: a straight line ending 0.1 inside the corridor.
        {"pan", {0, 10, 10, 10, 10}, 5, {0, -1.225f, -2.45f, -3.675f, -4.9f}},
        // A jolt bends the path to within 0.1 of the corridor's edge.
        {"jolt",
         {0, 0, 0, 0, 12, 0, 0, 0, 0},
         5,
         {0, 4.9f / 3, 2 * 4.9f / 3, 4.9f, -4.9f, -4.9f, -4.9f, -4.9f, -4.9f}},
        {"one point", {3}, 5, {0}},
        {"no margin", {0, 4, 4}, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> v = c.v;
        SmoothInCorridor(v.data(), static_cast<int>(v.size()), c.margin);
        for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(v[k], c.corrections[k], 1e-4) << k;
    }
}

TEST(SmoothInCorridor, RandomPathsStayInTheCorridorWithPinnedEnds) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 2 + static_cast<int>(rng() % 30), m = 1 + static_cast<int>(rng() % 60);
        std::uniform_real_distribution<float> step(-1.5f * m, 1.5f * m);
        std::vector<float> v(n), c(n);
        v[0] = 0;
        for (int k = 1; k < n; ++k) v[k] = step(rng);
        for (int k = 0; k < n; ++k) c[k] = (k ? c[k - 1] : 0) + v[k];
        SmoothInCorridor(v.data(), n, m);
        EXPECT_EQ(v[0], 0.0f);
        for (int k = 0; k < n; ++k) ASSERT_LE(std::fabs(v[k]), m + 1e-3f) << trial << " " << k;
        // The end: where the path ends when that is inside the corridor,
        // else 0.1 inside its edge.
        const float t = c[n - 1];
        const float end = std::fabs(t) <= m ? -t : (t > 0 ? -(m - 0.1f) : m - 0.1f);
        EXPECT_NEAR(v[n - 1], end, 1e-3f * std::max(1.0f, std::fabs(t)));
    }
}

// SmoothPath on hand-filled slot records (no engine thread runs).
struct PathFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(engine.Init(4, 50, 640, 480, 4, 3), 1); }
    CStabilizerEngine engine;
};

TEST_F(PathFixture, ACutRestartsCorrectionsAndTheAngleSum) {
    for (int s = 1; s <= 8; ++s) {
        engine.Info(s)->m_dx = 3.0f;
        engine.Info(s)->m_angle = 0.01;
        engine.Info(s)->m_frameNumber = s;
    }
    engine.Info(1)->m_sceneCut = 1;
    engine.Info(5)->m_sceneCut = 1;
    const double expect[] = {0, 0, 0.0095, 0.018525, 0.02709875, 0, 0.0095, 0.018525, 0.02709875};
    for (int s = 1; s <= 4; ++s) {
        EXPECT_EQ(engine.SmoothPath(s, s, false), 0);  // nothing is due yet
        EXPECT_NEAR(engine.Info(s)->m_angleCorr, expect[s], 1e-9) << s;
    }
    for (int s = 1; s <= 4; ++s) engine.Info(s)->m_corrX = 7.0f;
    for (int s = 5; s <= 8; ++s) {
        engine.SmoothPath(s, s, false);
        EXPECT_NEAR(engine.Info(s)->m_angleCorr, expect[s], 1e-9) << s;
    }
    // The window of slot 8 starts at the cut: nothing before it moved, and
    // the pan of 3 per picture is held (it stays inside the corridor).
    for (int s = 1; s <= 4; ++s) EXPECT_EQ(engine.Info(s)->m_corrX, 7.0f);
    EXPECT_EQ(engine.Info(5)->m_corrX, 0.0f);
    EXPECT_NEAR(engine.Info(6)->m_corrX, -3.0f, 1e-5);
    EXPECT_NEAR(engine.Info(7)->m_corrX, -6.0f, 1e-5);
    EXPECT_NEAR(engine.Info(8)->m_corrX, -9.0f, 1e-5);
    EXPECT_EQ(engine.Info(8)->m_cropX, 32);
    EXPECT_EQ(engine.Info(8)->m_cropY, 24);
}

TEST_F(PathFixture, TheAngleCorrectionIsClampedAndCountedOncePerPicture) {
    for (int s = 0; s < 20; ++s) {
        engine.Info(s)->m_angle = 0.01;
        engine.Info(s)->m_frameNumber = s;
    }
    engine.Info(0)->m_sceneCut = 1;
    for (int s = 0; s < 20; ++s) engine.SmoothPath(s, s + 1, false);
    EXPECT_EQ(engine.Info(19)->m_angleCorr, 0.03);
    const double sum = engine.m_angleAccum;
    EXPECT_GT(sum, 0.1);
    // Smoothing the newest picture again (the end of a drain) adds nothing.
    engine.SmoothPath(19, 20, false);
    EXPECT_EQ(engine.m_angleAccum, sum);
}

}  // namespace
