#include "light/auto_light_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/process_threads.h"
#include "light/kvlx_pictures.h"
#include "platform/platform.h"

namespace {

using kvlxtest::Dim;
using kvlxtest::Yuv;

std::unique_ptr<CAutoLightEngine> Sized(int w, int h) {
    auto e = std::make_unique<CAutoLightEngine>();
    e->SetSize({0, w, h});
    return e;
}

bool Engine(CAutoLightEngine& e, Yuv& p) {
    CFrameView view(p.y.data(), p.u.data(), p.v.data(), p.Width(), p.Height(), p.Pitch());
    return e.Process(&view);
}

double MeanLuma(const Yuv& p) {
    double s = 0;
    for (int i = 0; i < p.Height(); ++i)
        for (int x = 0; x < p.Width(); ++x) s += p.y.at(x, i);
    return s / (double(p.Width()) * p.Height());
}

// Root mean square of the luma deviation within each 32 x 32 block,
// averaged over the blocks: local contrast.
double LocalContrast(const Yuv& p) {
    double total = 0;
    int blocks = 0;
    for (int by = 0; by + 32 <= p.Height(); by += 32)
        for (int bx = 0; bx + 32 <= p.Width(); bx += 32) {
            double s = 0, s2 = 0;
            for (int i = by; i < by + 32; ++i)
                for (int x = bx; x < bx + 32; ++x)
                    s += p.y.at(x, i), s2 += double(p.y.at(x, i)) * p.y.at(x, i);
            const double m = s / 1024;
            total += std::sqrt(std::max(s2 / 1024 - m * m, 0.0));
            ++blocks;
        }
    return total / blocks;
}

TEST(AutoLightEngine, TileGeometryFollowsThePictureSize) {
    struct Case {
        int w, h, g, step, tilesX, tilesY;
    } cases[] = {
        {32, 32, 16, 4, 11, 11},
        {720, 576, 144, 36, 23, 19},
        {1920, 1080, 272, 68, 32, 19},
        {100, 60, 16, 4, 31, 19},
    };
    for (const Case& c : cases) {
        auto e = Sized(c.w, c.h);
        EXPECT_FALSE(e->Bypassed());
        EXPECT_EQ(e->TileSize(), c.g) << c.w << "x" << c.h;
        EXPECT_EQ(e->Step(), c.step);
        EXPECT_EQ(e->TilesX(), c.tilesX);
        EXPECT_EQ(e->TilesY(), c.tilesY);
        // The sixteen window weights of every pixel of a block sum to
        // 99.2% .. 100.1% of 65536, so the blend needs no clamp.
        const int g = c.g, step = c.step;
        for (int y = 0; y < step; ++y)
            for (int x = 0; x < step; ++x) {
                int sum = 0;
                for (int ty = 0; ty < 4; ++ty)
                    for (int tx = 0; tx < 4; ++tx)
                        sum += e->Window()[((3 - ty) * step + y) * g + (3 - tx) * step + x];
                ASSERT_GE(sum, 0.992 * 65536) << g << " at " << x << "," << y;
                ASSERT_LE(sum, 1.001 * 65536) << g << " at " << x << "," << y;
            }
    }
}

// Unsized, too small, or a view of another size: the picture stays as it is.
TEST(AutoLightEngine, BypassedPicturesAreUntouched) {
    Yuv p = kvlxtest::Scene(31, 100, 1, 48);
    const Yuv before = p;
    auto unsized = std::make_unique<CAutoLightEngine>();
    EXPECT_TRUE(unsized->Bypassed());
    EXPECT_FALSE(Engine(*unsized, p));
    auto small = Sized(31, 100);
    EXPECT_TRUE(small->Bypassed());
    EXPECT_FALSE(Engine(*small, p));
    auto other = Sized(64, 100);
    EXPECT_FALSE(Engine(*other, p));
    EXPECT_TRUE(kvlxtest::SameYuv(p, before));
    // A failed sizing leaves the engine as it was; the same size then works.
    auto e = std::make_unique<CAutoLightEngine>();
    e->FailNextSetSizeForTest();
    EXPECT_THROW(e->SetSize({0, 64, 64}), std::bad_alloc);
    EXPECT_TRUE(e->Bypassed());
    e->SetSize({0, 64, 64});
    EXPECT_FALSE(e->Bypassed());
}

// A flat picture stays flat (the window weights lose at most two levels),
// in both pipelines and modes. The full pipeline's first frame may lose one
// level more on a dark picture: the one-shot pass over pixels below 80
// rounds a flat area down by one inside its border.
TEST(AutoLightEngine, ConstantFrameStaysWithinTwoLevels) {
    for (bool fast : {false, true})
        for (int level : {16, 60, 128, 200, 235}) {
            auto e = Sized(100, 60);
            e->SetFastMode(fast);
            for (int frame = 0; frame < 3; ++frame) {
                Yuv p(100, 60, 128);
                for (int i = 0; i < 60; ++i)
                    for (int x = 0; x < 100; ++x) p.y.at(x, i) = static_cast<uint8_t>(level);
                p.FillChroma(110, 150);
                ASSERT_TRUE(Engine(*e, p));
                int lo = 255, hi = 0;
                for (int i = 0; i < 60; ++i)
                    for (int x = 0; x < 100; ++x)
                        lo = std::min<int>(lo, p.y.at(x, i)), hi = std::max<int>(hi, p.y.at(x, i));
                const int slack = !fast && frame == 0 && level < 80 ? 1 : 0;
                EXPECT_LE(hi - lo, 2 + slack) << "level " << level << " fast " << fast;
                EXPECT_TRUE(p.CanariesIntact());
            }
        }
}

// The clip darkened and flattened: mean luma and local contrast rise, in
// both pipelines, at 352x288 and with a width that is not a multiple of 16.
TEST(AutoLightEngine, DarkLowContrastClipGainsLightAndLocalContrast) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    for (bool fast : {false, true}) {
        auto e = Sized(352, 288);
        e->SetFastMode(fast);
        auto narrow = Sized(344, 288);
        narrow->SetFastMode(fast);
        for (const auto& f : clip) {
            const Yuv dim = Dim(kvlxtest::FromY4m(f, 368));
            Yuv p = dim;
            ASSERT_TRUE(Engine(*e, p));
            EXPECT_GT(MeanLuma(p), MeanLuma(dim) + 5) << "fast " << fast;
            EXPECT_GT(LocalContrast(p), LocalContrast(dim) * 1.3) << "fast " << fast;
            EXPECT_TRUE(p.CanariesIntact());

            Yuv q(344, 288, 360);
            for (int i = 0; i < 288; ++i) std::copy_n(dim.y.row(i), 344, q.y.row(i));
            for (int i = 0; i < 144; ++i) {
                std::copy_n(dim.u.row(i), 172, q.u.row(i));
                std::copy_n(dim.v.row(i), 172, q.v.row(i));
            }
            const Yuv q0 = q;
            ASSERT_TRUE(Engine(*narrow, q));
            EXPECT_GT(MeanLuma(q), MeanLuma(q0) + 5);
            EXPECT_TRUE(q.CanariesIntact());
        }
    }
}

// The fast pipeline builds tile tables on frames 0, 4, 8 ... after a reset
// and leaves them alone in between.
TEST(AutoLightEngine, FastModeRebuildsTablesEveryFourthFrame) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 10);
    auto e = Sized(352, 288);
    e->SetFastMode(true);
    const size_t bytes = size_t(e->TilesX()) * e->TilesY() * 256;
    std::vector<uint8_t> last(e->TileLuts(), e->TileLuts() + bytes);
    int64_t builds = e->TableBuilds();
    for (int frame = 0; frame < 10; ++frame) {
        if (frame == 6) e->RequestReset();  // the cycle starts again
        Yuv p = Dim(kvlxtest::FromY4m(clip[frame]));
        ASSERT_TRUE(Engine(*e, p));
        const bool due = frame == 0 || frame == 4 || frame == 6;
        EXPECT_EQ(e->TableBuilds() - builds, due ? 1 : 0) << frame;
        const bool same = std::equal(last.begin(), last.end(), e->TileLuts());
        EXPECT_EQ(same, !due) << frame;
        builds = e->TableBuilds();
        last.assign(e->TileLuts(), e->TileLuts() + bytes);
    }
}

// Tile tables: entries 0..15 and 236..255 are the identity, the rest stay
// within 0..235 and, at strength 128, never fall.
TEST(AutoLightEngine, TileTablesKeepTheEndsAndRise) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    for (int s : {0, 128, 256}) {
        auto e = Sized(352, 288);
        e->SetStrength(s);
        for (const auto& f : clip) {
            Yuv p = Dim(kvlxtest::FromY4m(f));
            ASSERT_TRUE(Engine(*e, p));
        }
        const size_t tiles = size_t(e->TilesX()) * e->TilesY();
        for (size_t t = 0; t < tiles; ++t) {
            for (int v = 0; v < 256; ++v) {
                const int entry = e->TileLuts()[v * tiles + t];
                if (v < 16 || v > 235 || s == 0) {
                    ASSERT_EQ(entry, v) << t;
                }
                ASSERT_LE(entry, 235 < v ? v : 235);
                if (s == 128 && v > 16) {
                    ASSERT_GE(entry, e->TileLuts()[(v - 1) * tiles + t]) << t << " at " << v;
                }
            }
        }
    }
}

// Output pixels do not depend on how many workers share the passes.
TEST(AutoLightEngine, WorkerCountDoesNotChangeTheOutput) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    std::vector<Yuv> reference;
    for (int workers : {1, 2, 3, 8}) {
        vxp::SetProcessorCountOverride(workers);
        for (bool fast : {false, true}) {
            auto e = Sized(352, 288);
            e->SetFastMode(fast);
            for (size_t i = 0; i < clip.size(); ++i) {
                Yuv p = Dim(kvlxtest::FromY4m(clip[i]));
                ASSERT_TRUE(Engine(*e, p));
                const size_t k = (fast ? clip.size() : 0) + i;
                if (workers == 1)
                    reference.push_back(p);
                else
                    ASSERT_TRUE(kvlxtest::SameYuv(p, reference[k])) << workers << " workers";
            }
        }
    }
    vxp::SetProcessorCountOverride(0);
}

// The engine's pool starts with its first sizing, not with the engine, and
// its reducer's (whose caller is one of its three members) only with the
// first picture the fast pipeline denoises. A
// pool whose threads cannot start leaves the work to the caller, with the
// pictures of an engine whose threads all started.
TEST(AutoLightEngine, PoolsStartWhenFirstNeeded) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    enum Refused { kNone, kAtSizing, kAtFirstPicture };
    struct Case {
        const char* name;
        bool fast, denoise;
        Refused refused;       // where the first thread start is refused
        int sized, processed;  // threads started by then
    } cases[] = {{"full pipeline", false, true, kNone, 3, 3},
                 {"fast pipeline", true, true, kNone, 3, 5},
                 {"fast pipeline without denoise", true, false, kNone, 3, 3},
                 {"full pipeline, no thread starts", false, true, kAtSizing, 0, 0},
                 {"fast pipeline, no reducer thread starts", true, true, kAtFirstPicture, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Yuv> expected;
        {
            vxp::SetProcessorCountOverride(1);
            auto reference = Sized(352, 288);
            vxp::SetProcessorCountOverride(0);
            reference->SetFastMode(c.fast);
            reference->SetDenoise(c.denoise);
            for (const auto& frame : clip) {
                expected.push_back(Dim(kvlxtest::FromY4m(frame)));
                ASSERT_TRUE(Engine(*reference, expected.back()));
            }
        }
        const int before = testpic::ProcessThreadCount();
        vxp::SetProcessorCountOverride(3);
        CAutoLightEngine e;
        vxp::SetProcessorCountOverride(0);
        EXPECT_EQ(testpic::ProcessThreadCount(), before);
        vxp::SetThreadCreationFailures(c.refused == kAtSizing ? 1 : 0);
        e.SetSize({0, 352, 288});
        vxp::SetThreadCreationFailures(0);
        EXPECT_EQ(testpic::ProcessThreadCount(), before + c.sized);
        e.SetFastMode(c.fast);
        e.SetDenoise(c.denoise);
        for (size_t i = 0; i < clip.size(); ++i) {
            Yuv p = Dim(kvlxtest::FromY4m(clip[i]));
            if (i == 0 && c.refused == kAtFirstPicture) vxp::SetThreadCreationFailures(1);
            ASSERT_TRUE(Engine(e, p));
            vxp::SetThreadCreationFailures(0);
            EXPECT_EQ(testpic::ProcessThreadCount(), before + c.processed);
            EXPECT_TRUE(kvlxtest::SameYuv(p, expected[i])) << "frame " << i;
        }
    }
}

TEST(AutoLightEngine, StrengthAndModeSettings) {
    auto e = std::make_unique<CAutoLightEngine>();
    int s = -1, m = -1;
    EXPECT_EQ(e->GetStrength(&s), 96);
    EXPECT_EQ(e->Curve().Core().Gain(), 1.0f);
    int c = 0;
    const_cast<CAutoLightCurve&>(e->Curve()).GetStrength(&c);
    EXPECT_EQ(c, 54);
    struct Case {
        int mode, set, get, curve;
    } cases[] = {
        {0, 300, 256, 84}, {0, -5, 0, 0},     {0, 128, 128, 72},
        {1, 0, 0, 72},     {1, 256, 256, 96}, {1, -200, 0, 72},
    };
    for (const Case& k : cases) {
        e->SetMode(k.mode);
        e->SetStrength(k.set);
        EXPECT_EQ(e->GetStrength(&s), k.get) << k.mode << " " << k.set;
        EXPECT_EQ(s, k.get);
        const_cast<CAutoLightCurve&>(e->Curve()).GetStrength(&c);
        EXPECT_EQ(c, k.curve) << k.mode << " " << k.set;
        EXPECT_EQ(e->GetMode(&m), k.mode);
    }
    // Mode 1 keeps the host's strength across the switch.
    e->SetMode(0);
    e->SetStrength(300);
    e->SetMode(1);
    EXPECT_EQ(e->GetStrength(nullptr), 256);
    e->SetMode(0);
    EXPECT_EQ(e->GetStrength(nullptr), 256);
    e->SetMode(7);
    EXPECT_EQ(e->GetMode(nullptr), 0);
}

}  // namespace
