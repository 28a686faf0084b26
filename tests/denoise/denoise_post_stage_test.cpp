/*
 * Checks the arithmetic of the denoiser's closing step, first row by row and then over a whole
 * frame. The row functions are compared with values worked out in the tests. The stage test fills
 * the buffers of a CDenoiseFrame itself, because Process reads its inputs from the frame and
 * leaves the result in the frame's picture.
 */
#include "denoise/denoise_post_stage.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/pictures.h"

namespace {

TEST(DenoisePostStageWeights, SumTo128AndFollowTheMixBands) {
    for (int mix = 0; mix <= 100; ++mix) {
        const MixWeights w = ComputeMixWeights(mix);
        SCOPED_TRACE(mix);
        EXPECT_EQ(w.e + w.f + w.g, 128);
        EXPECT_EQ(w.e, (100 - mix) * 128 / 100);
        if (mix <= 25) {
            EXPECT_EQ(w.f, 0);  // only the temporal output comes back
        }
        if (mix > 50) {
            EXPECT_EQ(w.g, 0);  // only the unfiltered input
        }
        // Here f and g share what e leaves: at mix 30, e is 8960 / 100 = 89, so the two split 39.
        if (mix > 26 && mix < 50) {
            EXPECT_GT(w.f, 0);
            EXPECT_GT(w.g, 0);
        }
    }
    // Out-of-range mixes act as the nearest end.
    EXPECT_EQ(ComputeMixWeights(-5).e, 128);
    EXPECT_EQ(ComputeMixWeights(300).f, 128);
}

TEST(DenoisePostStageWeights, FlatLevelsStayAndRowsMatchTheFormula) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> px(0, 255);
    const int width = 37;  // not a multiple of the vector width
    for (int mix : {0, 15, 25, 30, 45, 50, 75, 100}) {
        const MixWeights w = ComputeMixWeights(mix);
        for (int level : {16, 128, 235, 255}) {
            // With weights that sum to 128, equal inputs give (128 * level + 64) >> 7, which is
            // the level again.
            std::vector<uint8_t> y(width, level), p(width, level), s(width, level);
            MixBlendRow(y.data(), p.data(), s.data(), width, w);
            for (int x = 0; x < width; ++x) ASSERT_EQ(y[x], level) << "mix " << mix;
        }
        std::vector<uint8_t> y(width), p(width), s(width);
        for (int x = 0; x < width; ++x) y[x] = px(rng), p[x] = px(rng), s[x] = px(rng);
        // MixBlendRow overwrites its first row, so it works on a copy and y stays available for
        // the expected values.
        std::vector<uint8_t> out = y;
        MixBlendRow(out.data(), p.data(), s.data(), width, w);
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(out[x], (w.e * y[x] + w.f * p[x] + w.g * s[x] + 64) >> 7) << "mix " << mix;
    }
}

TEST(DenoisePostStage, ResidualAddsWithClampAndSharpeningFallsWithTheMix) {
    std::vector<uint8_t> y = {0, 10, 250, 128, 3, 200, 7, 255, 100};
    const std::vector<int16_t> r = {-5, -10, 10, 0, 3, -300, 300, 1, -1};
    // The sums leave the byte range at both ends: 200 - 300 must stop at 0, and 250 + 10 and 7 +
    // 300 at 255.
    AddResidualRow(y.data(), r.data(), static_cast<int>(y.size()));
    EXPECT_EQ(y, (std::vector<uint8_t>{0, 0, 255, 128, 6, 0, 255, 255, 99}));

    EXPECT_EQ(PostSharpenStrength(40, false), 96);
    // The expected values at 18 and 30 lie 3 apart per mix step. Carried on to 49 that slope would
    // give 3, but 5 is expected there and at 100, so the strength has a floor.
    EXPECT_EQ(PostSharpenStrength(18, true), 96);
    EXPECT_EQ(PostSharpenStrength(30, true), 60);
    EXPECT_EQ(PostSharpenStrength(49, true), 5);
    EXPECT_EQ(PostSharpenStrength(100, true), 5);
}

// A whole flat frame through reducer, sharpener, residual and blend keeps
// its level exactly. The blend takes the reference where asked.
TEST(DenoisePostStage, FlatFrameKeepsItsLevel) {
    const int w = 64, h = 48;
    CDenoisePostStage stage;
    stage.SetSize(w, h);
    CDenoiseFrame f;
    f.Allocate(w, h);
    for (int level : {128, 235}) {
        std::memset(f.Picture(), level, f.LumaBytes());
        std::memset(f.Picture() + f.LumaBytes(), 128, f.LumaBytes() / 2);
        // Every luma source holds the same level, so a changed output byte can only come from the
        // arithmetic.
        std::memset(f.Reference(), level, f.PictureBytes());
        std::memset(f.m_savedLuma.data(), level, f.LumaBytes());
        for (int sharpen : {0, 96})
            for (int mix : {0, 30, 45, 80}) {
                stage.Reset();
                stage.m_mix = mix;
                stage.m_sharpenStrength = sharpen;
                stage.m_addResidual = true;  // a zero residual adds nothing
                // The previous pass left its output in the picture, so the input luma is written
                // afresh.
                std::memset(f.Picture(), level, f.LumaBytes());
                stage.Process(f);
                for (size_t i = 0; i < f.LumaBytes(); ++i)
                    ASSERT_EQ(f.Picture()[i], level) << mix << " sharpen " << sharpen;
            }
    }
    // Mix 100 gives back the reference exactly.
    testpic::Plane ref(w, h);
    testpic::FillScene(ref, 9);
    for (int y = 0; y < h; ++y) std::memcpy(f.Reference() + y * w, ref.row(y), w);
    // At mix 100 the weight f is the full 128 and the others are 0. The sharpening strength is
    // still 96 from the last loop pass and must leave no trace in the result.
    stage.m_mix = 100;
    stage.m_addResidual = false;
    stage.Process(f);
    EXPECT_TRUE(testpic::SamePixels(f.Picture(), w, ref.data(), ref.stride, w, h));
}

}  // namespace
