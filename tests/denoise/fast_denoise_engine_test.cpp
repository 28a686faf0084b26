// The fast denoiser's engine on whole pictures: geometry (guarded planes of
// awkward sizes), the history, the spatial schedule and the chroma blurs.
#include "denoise/fast_denoise_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "common/pictures.h"
#include "denoise/fast_denoise_kernels.h"
#include "kernels/scratch_blur.h"
#include "platform/platform.h"

namespace {

using testpic::Plane;

// A 4:2:0 picture with guard bytes around and past every row of each plane.
struct Picture {
    Plane y, u, v;
    Picture(int w, int h, int extra = 0)
        : y(w, h, extra), u(w / 2, h / 2, extra / 2), v(w / 2, h / 2, extra / 2) {}
    bool Intact() const { return y.CanariesIntact() && u.CanariesIntact() && v.CanariesIntact(); }
};

// A moving textured scene with noise: frame n is shifted by (2n, n).
Picture Scene(int w, int h, int n, int extra, uint32_t seed) {
    Picture p(w, h, extra);
    Plane base(w + 64, h + 64);
    testpic::FillScene(base, 11, 0);
    std::mt19937 rng(seed + n);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.y.at(x, y) = testpic::Clamp255(base.at(x + 2 * n % 32, y + n % 32) +
                                             static_cast<int>(std::lround(noise(rng))));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            p.u.at(x, y) = testpic::Clamp255(110 + (x * 3 + y) % 40 + int(noise(rng) / 2));
            p.v.at(x, y) = testpic::Clamp255(150 - (x + y * 2) % 50 + int(noise(rng) / 2));
        }
    return p;
}

bool Filter(CFastDenoiseEngine& e, Picture& p) {
    return e.Process(p.y.data(), p.u.data(), p.v.data(), p.y.stride);
}

bool Same(const Picture& a, const Picture& b) {
    return testpic::SamePlanes(a.y, b.y) && testpic::SamePlanes(a.u, b.u) &&
           testpic::SamePlanes(a.v, b.v);
}

TEST(FastDenoiseEngine, AwkwardSizesStayInsideTheirPlanes) {
    const struct {
        int w, h, extra;
    } sizes[] = {{854, 480, 0}, {1366, 768, 0}, {17, 5, 0},    {100, 90, 0},
                 {32, 32, 0},   {352, 239, 0},  {352, 240, 6}, {350, 479, 0},
                 {352, 480, 0}, {64, 6, 0},     {48, 16, 32}};
    for (const auto& s : sizes) {
        std::vector<Picture> frames;
        for (int n = 0; n < 2; ++n) frames.push_back(Scene(s.w, s.h, n, s.extra, 7));
        for (int level : {0, 1, 2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " level " << level);
            CFastDenoiseEngine e(3);
            // The engine takes the picture as packed; frames may carry a wider pitch.
            e.SetSize(s.w, s.h, s.w);
            e.m_level = level;
            for (int n = 0; n < 2; ++n) {
                Picture p = frames[n];
                ASSERT_TRUE(Filter(e, p));
                ASSERT_TRUE(p.Intact());
            }
        }
    }
}

TEST(FastDenoiseEngine, RefusesWhenUnsizedOrGivenAShortPitch) {
    CFastDenoiseEngine e(1);
    Picture p = Scene(64, 48, 0, 0, 1);
    EXPECT_FALSE(Filter(e, p));
    e.SetSize(64, 48, 64);
    EXPECT_FALSE(e.Process(p.y.data(), p.u.data(), p.v.data(), 63));
    EXPECT_FALSE(e.Process(p.y.data(), nullptr, p.v.data(), 64));
    e.SetSize(0, 48, 0);
    EXPECT_FALSE(Filter(e, p));
}

// Output never depends on the worker count: every pool size (more workers
// than rows included) gives the one-worker picture, on grids of odd sizes too.
TEST(FastDenoiseEngine, SameResultForEveryPool) {
    for (auto [w, h] : {std::pair{256, 240}, std::pair{200, 136}, std::pair{256, 20}}) {
        std::vector<Picture> frames;
        for (int n = 0; n < 4; ++n) frames.push_back(Scene(w, h, n, 0, 3));
        for (int level : {0, 1, 2, 3, 4}) {
            std::vector<Picture> want;
            for (int workers : {1, 2, 3, 8, 24}) {
                SCOPED_TRACE(testing::Message()
                             << w << "x" << h << ", level " << level << " workers " << workers);
                CFastDenoiseEngine e(workers);
                e.SetSize(w, h, w);
                e.m_level = level;
                for (int n = 0; n < 4; ++n) {
                    Picture p = frames[n];
                    ASSERT_TRUE(Filter(e, p));
                    if (workers == 1)
                        want.push_back(p);
                    else
                        ASSERT_TRUE(Same(want[n], p)) << "frame " << n;
                }
            }
        }
    }
}

// The luma that leaves is the level's spatial passes, one whole plane after
// another, over the blended picture the history keeps: the passes run by
// bands, all at once, and must not show it.
TEST(FastDenoiseEngine, LumaIsTheWholePlanePassesOfTheBlend) {
    const int t = 16;
    const std::vector<std::vector<int>> schedule = {
        {}, {t / 3}, {t / 2, t / 4}, {2 * t / 3, t / 3, t / 5}, {t, 2 * t / 3, t / 3, t / 5}};
    const struct {
        int w, h, extra, workers;
    } sizes[] = {{256, 240, 0, 3}, {203, 97, 13, 4}, {64, 6, 0, 8}, {100, 37, 0, 16}};
    for (const auto& s : sizes)
        for (int level : {0, 1, 2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " level " << level);
            CFastDenoiseEngine e(s.workers);
            e.SetSize(s.w, s.h, s.w);
            e.m_level = level;
            for (int n = 0; n < 3; ++n) {
                Picture p = Scene(s.w, s.h, n, s.extra, 8);
                ASSERT_TRUE(Filter(e, p));
                Plane a(s.w, s.h), b(s.w, s.h);
                for (int y = 0; y < s.h; ++y)
                    std::memcpy(a.row(y), e.PreviousY() + y * e.AlignedWidth(), s.w);
                for (int strength : schedule[level]) {
                    fastdn::SpatialPass(fastdn::FastDenoiseKernelsC(), a.data(), b.data(), s.h, s.w,
                                        a.stride, b.stride, strength);
                    std::swap(a, b);
                }
                ASSERT_TRUE(testpic::SamePlanes(a, p.y)) << "frame " << n;
            }
        }
}

// Once the history holds a static, clean picture, the temporal blend leaves it
// as it is. The darkest pixels are lifted clear of the black history the first
// frame is blended against (pixels within 32 of it would be pulled).
TEST(FastDenoiseEngine, StaticCleanClipIsUnchangedAfterTheFirstFrame) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const int w = clip[0].width, h = clip[0].height;
    Picture clean(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) clean.y.at(x, y) = std::max<uint8_t>(clip[0].y[y * w + x], 33);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            clean.u.at(x, y) = clip[0].u[y * (w / 2) + x];
            clean.v.at(x, y) = clip[0].v[y * (w / 2) + x];
        }
    for (int level : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        CFastDenoiseEngine e(2);
        e.SetSize(w, h, w);
        e.m_level = level;
        std::vector<Picture> out;
        for (int n = 0; n < 6; ++n) {
            out.push_back(clean);
            ASSERT_TRUE(Filter(e, out.back()));
        }
        for (int n = 1; n < 6; ++n) {
            // The history is the clean luma itself.
            ASSERT_TRUE(testpic::SamePixels(e.PreviousY(), e.AlignedWidth(), clean.y.data(),
                                            clean.y.stride, w, h));
            if (level == 0) {
                ASSERT_TRUE(testpic::SamePlanes(out[n].y, clean.y)) << "frame " << n;
            }
            // The spatial passes and chroma blurs give the same picture every frame.
            if (n >= 2) {
                ASSERT_TRUE(Same(out[n], out[2])) << "frame " << n;
            }
        }
    }
}

// A flat picture comes out as it went in at every level: no pass darkens or
// lifts it, frame after frame.
TEST(FastDenoiseEngine, FlatClipKeepsItsLevel) {
    for (int level : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        CFastDenoiseEngine e(3);
        e.SetSize(214, 480, 214);
        e.m_level = level;
        Picture flat(214, 480);
        auto fill = [](Plane& plane, uint8_t value) {
            for (int y = 0; y < plane.height; ++y) std::memset(plane.row(y), value, plane.width);
        };
        fill(flat.y, 100);
        fill(flat.u, 90);
        fill(flat.v, 170);
        for (int n = 0; n < 4; ++n) {
            Picture p = flat;
            ASSERT_TRUE(Filter(e, p));
            ASSERT_TRUE(Same(p, flat)) << "frame " << n;
        }
    }
}

TEST(FastDenoiseEngine, FlatStaticBlockMovesAtMostTwoPerFrame) {
    CFastDenoiseEngine e(2);
    e.SetSize(64, 64, 64);
    Picture flat(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) flat.y.at(x, y) = 100;
    ASSERT_TRUE(Filter(e, flat));
    // A few lone pixels: the block's activity stays below 128.
    Picture spots = flat;
    for (int k = 0; k < 4; ++k) spots.y.at(5 + 16 * k, 7 + 16 * k) = 112;
    Picture out = spots;
    ASSERT_TRUE(Filter(e, out));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            ASSERT_LE(std::abs(out.y.at(x, y) - spots.y.at(x, y)), 2) << x << "," << y;
        }
    EXPECT_EQ(out.y.at(5, 7), 110);
}

TEST(FastDenoiseEngine, FewerThanSixRowsPassTheSpatialStagesUnchanged) {
    Picture out[2] = {Picture(64, 5), Picture(64, 5)};
    for (int k = 0; k < 2; ++k) {
        CFastDenoiseEngine e(1);
        e.SetSize(64, 5, 64);
        e.m_level = k == 0 ? 0 : 4;
        for (int n = 0; n < 3; ++n) {
            out[k] = Scene(64, 5, n, 0, 9);
            ASSERT_TRUE(Filter(e, out[k]));
        }
    }
    EXPECT_TRUE(Same(out[0], out[1]));
}

// The chroma leaves through a 5x5 blur from 480 rows, a 3x3 one from 240
// and a copy below; the history holds it before that blur.
TEST(FastDenoiseEngine, ChromaOutputBlurFollowsTheHeight) {
    for (int h : {238, 240, 478, 480}) {
        SCOPED_TRACE(h);
        CFastDenoiseEngine e(2);
        e.SetSize(96, h, 96);
        e.m_level = 0;
        Picture p(96, h);
        for (int n = 0; n < 2; ++n) {
            p = Scene(96, h, n, 0, 5);
            ASSERT_TRUE(Filter(e, p));
        }
        Plane want(48, h / 2);
        CScratchPlane scratch;
        scratch.SetSize(48, h / 2);
        const uint8_t* prev = e.PreviousU();
        const int stride = e.AlignedWidth() / 2;
        if (h >= 480)
            Blur5x5Binomial(scratch, prev, want.data(), 48, h / 2, stride, want.stride);
        else if (h >= 240)
            Blur3x3Binomial(scratch, prev, want.data(), 48, h / 2, stride, want.stride);
        else
            for (int y = 0; y < h / 2; ++y) std::memcpy(want.row(y), prev + y * stride, 48);
        EXPECT_TRUE(testpic::SamePlanes(want, p.u));
    }
}

// The history starts black and grey again after a reset: the next frame
// comes out as the first frame of a new engine does.
TEST(FastDenoiseEngine, ResetStartsTheHistoryAgain) {
    CFastDenoiseEngine a(2), b(2);
    a.SetSize(128, 96, 128);
    b.SetSize(128, 96, 128);
    a.m_level = b.m_level = 2;
    for (int n = 0; n < 3; ++n) {
        Picture p = Scene(128, 96, n, 0, 4);
        ASSERT_TRUE(Filter(a, p));
    }
    a.Reset();
    Picture pa = Scene(128, 96, 5, 0, 4), pb = pa;
    ASSERT_TRUE(Filter(a, pa));
    ASSERT_TRUE(Filter(b, pb));
    EXPECT_TRUE(Same(pa, pb));
}

}  // namespace
