#include "superres/temporal_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "platform/platform.h"

namespace {

// The filtered plane is the padded one: 96 x 64 pictures give 128 x 96.
constexpr int kW = 96, kH = 64, kS = 128, kR = 96;

std::vector<uint8_t> Texture(uint32_t seed, int lo = 20, int hi = 230) {
    std::mt19937 g(seed);
    std::vector<uint8_t> p(kS * kR);
    for (auto& v : p) v = static_cast<uint8_t>(lo + g() % (hi - lo + 1));
    return p;
}

std::vector<uint8_t> Offset(const std::vector<uint8_t>& p, int delta) {
    std::vector<uint8_t> o(p.size());
    for (size_t i = 0; i < p.size(); ++i)
        o[i] = static_cast<uint8_t>(std::clamp(p[i] + delta, 0, 255));
    return o;
}

struct Filter {
    CTemporalFilter f;
    explicit Filter(bool on = true) {
        f.SetEnabled(on);
        f.SetFrameInfo(testpic::HostFrameInfo(kW, kH, kW, kH));
    }
    std::vector<uint8_t> Run(std::vector<uint8_t> p) {
        f.Process(p.data());
        return p;
    }
};

TEST(TemporalFilter, NormalizationRule) {
    for (int v : {0, 17, 128, 255}) EXPECT_EQ(CMotionAccumulator::Normalize(v, 1), v);
    EXPECT_EQ(CMotionAccumulator::Normalize(100 + 105, 2), 102);  // truncated mean
    EXPECT_EQ(CMotionAccumulator::Normalize(100 + 101 + 101, 3), 101);
    EXPECT_EQ(CMotionAccumulator::Normalize(100 + 100 + 101 + 101, 4), 101);  // 100.5 rounds up
    EXPECT_EQ(CMotionAccumulator::Normalize(5 * 200 + 2, 5), 200);
    EXPECT_EQ(CMotionAccumulator::Normalize(0, 0), 0);
}

TEST(TemporalFilter, StaticSequencePassesUnchanged) {
    Filter t;
    const std::vector<uint8_t> p = Texture(1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Run(p), p) << "frame " << i;
}

// A textured picture and the same picture brighter by `delta`: the block's
// own vector is zero, and only differences 3 to 7 are averaged in.
TEST(TemporalFilter, AveragesOnlyDifferencesThreeToSeven) {
    const std::vector<uint8_t> a = Texture(2);
    for (int delta = 0; delta <= 9; ++delta) {
        Filter t;
        ASSERT_EQ(t.Run(a), a);
        const std::vector<uint8_t> b = Offset(a, delta);
        const std::vector<uint8_t> out = t.Run(b);
        int wrong = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const int want =
                (delta > 2 && delta < 8) ? CMotionAccumulator::Normalize(a[i] + b[i], 2) : b[i];
            wrong += out[i] != want;
        }
        EXPECT_EQ(wrong, 0) << "delta " << delta;
    }
}

TEST(TemporalFilter, FlatBlocksTakeNothingFromAReferenceTheyMatchWorseThanTheirActivity) {
    // No activity, so any non-zero match cost exceeds it.
    std::vector<uint8_t> flat(kS * kR, 120);
    Filter t;
    t.Run(flat);
    const std::vector<uint8_t> b = Offset(flat, 5);
    EXPECT_EQ(t.Run(b), b);
}

TEST(TemporalFilter, SwitchingOffPassesAndSwitchingOnRestarts) {
    const std::vector<uint8_t> a = Texture(3), b = Offset(a, 5), c = Offset(a, 10);
    Filter t;
    t.Run(a);
    EXPECT_NE(t.Run(b), b);
    t.f.SetEnabled(false);
    EXPECT_EQ(t.Run(b), b);
    EXPECT_EQ(t.Run(c), c);
    t.f.SetEnabled(true);
    EXPECT_EQ(t.Run(c), c);  // against zero-filled references: nothing near
    EXPECT_EQ(t.f.m_frameCount, 1);
    const std::vector<uint8_t> d = Offset(c, 4);
    EXPECT_NE(t.Run(d), d);  // c is the previous picture again
}

TEST(TemporalFilter, RefusesAFrameInfoWithoutSize) {
    Filter t;
    t.Run(Texture(4));  // takes the enable over and sizes
    const FrameInfo kept = t.f.m_savedInfo;
    FrameInfo zero = testpic::HostFrameInfo(kW, kH, kW, kH);
    zero.m_width = 0;
    EXPECT_EQ(t.f.SetFrameInfo(zero), 0);
    FrameInfo ragged = testpic::HostFrameInfo(kW, kH, kW, kH);
    ragged.m_paddedPitch = 120;  // not whole blocks
    EXPECT_EQ(t.f.SetFrameInfo(ragged), 0);
    EXPECT_EQ(t.f.m_savedInfo.m_width, kept.m_width);
    EXPECT_EQ(t.f.m_savedInfo.m_paddedPitch, kept.m_paddedPitch);
    EXPECT_EQ(t.f.m_stride, kS);
}

// The clip's luma in the padded plane, edges repeated.
std::vector<uint8_t> Padded(const testpic::Y4mFrame& f, int w, int h, int S, int R) {
    std::vector<uint8_t> p(static_cast<size_t>(S) * R);
    for (int y = 0; y < R; ++y)
        for (int x = 0; x < S; ++x)
            p[y * S + x] = f.y[std::min(y, h - 1) * f.width + std::min(x, w - 1)];
    return p;
}

TEST(TemporalFilter, NoiseIsReducedAndWorkerCountDoesNotMatter) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    const int w = 352, h = 288;
    const FrameInfo info = testpic::HostFrameInfo(w, h, w, h);
    const int S = info.m_paddedPitch, R = info.m_paddedHeight;
    // 1, 2, 3 and 8 workers (the two searches, the accumulation and the
    // normalisation split over them), and 8 with the reference kernels.
    constexpr int kRuns = 5;
    std::vector<std::vector<uint8_t>> outs[kRuns];
    const int counts[kRuns] = {1, 2, 3, 8, 8};
    for (int k = 0; k < kRuns; ++k) {
        vxp::SetProcessorCountOverride(counts[k]);
        CTemporalFilter t;
        vxp::SetProcessorCountOverride(0);
        EXPECT_EQ(t.m_accumulator.m_workerCount, counts[k]);
        if (k == kRuns - 1) t.m_accumulator.SetKernels(GetAccumulatorKernels(false));
        t.SetEnabled(true);
        t.SetFrameInfo(info);
        for (const auto& f : clip) {
            std::vector<uint8_t> p = Padded(f, w, h, S, R);
            t.Process(p.data());
            outs[k].push_back(std::move(p));
        }
    }
    for (int k = 1; k < kRuns; ++k)
        for (size_t i = 0; i < outs[0].size(); ++i)
            EXPECT_EQ(outs[0][i], outs[k][i]) << "run " << k << ", frame " << i;

    // A still picture with Gaussian noise of sigma 2: from the third frame
    // on both references are real, and the error against the clean picture
    // falls.
    const std::vector<uint8_t> clean = Padded(clip[0], w, h, S, R);
    CTemporalFilter t;
    t.SetEnabled(true);
    t.SetFrameInfo(info);
    std::mt19937 g(9);
    std::normal_distribution<double> noise(0.0, 2.0);
    double noisy = 0, filtered = 0;
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> p(clean.size());
        for (size_t k = 0; k < p.size(); ++k)
            p[k] = static_cast<uint8_t>(std::clamp<long>(std::lround(clean[k] + noise(g)), 0, 255));
        const double before = testpic::Psnr(p.data(), S, clean.data(), S, w, h);
        t.Process(p.data());
        if (i >= 2) {
            noisy += before;
            filtered += testpic::Psnr(p.data(), S, clean.data(), S, w, h);
        }
    }
    std::printf("noisy %.2f dB, filtered %.2f dB (mean of frames 2 to 5)\n", noisy / 4,
                filtered / 4);
    EXPECT_GT(filtered / 4, noisy / 4 + 0.5);
}

}  // namespace
