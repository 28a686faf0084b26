#include "denoise/mc_temporal_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "denoise/denoise_pictures.h"
#include "denoise/noise_tracker.h"
#include "platform/platform.h"

namespace {

using dnpic::Yv12;

// The five pictures of one call: cur, next1, next2 in slots 0..2 and
// prev1, prev2 in history 0 and 1.
struct Frames {
    Yv12 cur, next1, next2, prev1, prev2;
};

struct Result {
    Yv12 out;
    std::vector<uint8_t> noiseMap;
    TemporalStatsRecord stats;
};

Result Filter(CMcTemporalFilter& f, Frames& fr, bool cutBefore = false, bool cutAfter = false,
              int strength = 16) {
    const int w = fr.cur.w, h = fr.cur.h;
    Result r{Yv12(w, h), std::vector<uint8_t>(static_cast<size_t>(w) * h, 0xEE), {}};
    uint8_t* slots[4] = {fr.cur.y(), fr.next1.y(), fr.next2.y(), fr.cur.y()};
    uint8_t* history[2] = {fr.prev1.y(), fr.prev2.y()};
    f.m_cutBefore = cutBefore;
    f.m_cutAfter = cutAfter;
    f.m_strength = static_cast<int16_t>(strength);
    EXPECT_TRUE(
        f.FilterFrame(r.out.y(), slots, 0, 4, history, 0, h, w, w, r.noiseMap.data(), &r.stats));
    return r;
}

Yv12 Scene(int w, int h, uint32_t seed, int offset = 0) {
    testpic::Plane p(w, h);
    testpic::FillScene(p, seed, 0);
    Yv12 out = dnpic::FromPlane(p, 100);
    for (size_t i = 0; i < out.LumaSize(); ++i)
        out.bytes[i] = testpic::Clamp255(out.bytes[i] + offset);
    // Textured chroma, which the filter passes through unchanged.
    for (size_t i = out.LumaSize(); i < out.Size(); ++i) out.bytes[i] = static_cast<uint8_t>(i * 7);
    return out;
}

TEST(McTemporalFilterTest, NormalisationIsTheMeanOfTheAcceptedValues) {
    struct Case {
        int sum, count, out;
    };
    const Case cases[] = {
        {0, 1, 0},     {255, 1, 255},   {77, 1, 77},      // one value: kept
        {201, 2, 100}, {510, 2, 255},   {1, 2, 0},        // two: truncated mean
        {301, 3, 100}, {302, 3, 101},   {765, 3, 255},    // three on: rounded mean
        {4, 9, 1},     {3315, 13, 255}, {1300, 13, 100},  //
        {0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMcTemporalFilter::NormalizePixel(c.sum, c.count), c.out)
            << c.sum << "/" << c.count;
    // Within one level of the exact mean for every reachable sum.
    for (int n = 3; n <= 13; ++n)
        for (int s = 0; s <= 255 * n; ++s) {
            const int v = CMcTemporalFilter::NormalizePixel(s, n);
            ASSERT_LT(std::abs(v - static_cast<double>(s) / n), 1.0) << s << "/" << n;
        }
}

TEST(McTemporalFilterTest, NoiseWeightsByCount) {
    const int expected[] = {18, 15, 13, 10, 8, 5, 3, 0, 0, 0};
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(CMcTemporalFilter::NoiseWeight(n), expected[n - 1]);
}

TEST(McTemporalFilterTest, FlashNeedsAJumpAgainstBothSides) {
    struct Case {
        int w, h;
        int cur, prev1, prev2, next1, next2;
        bool flash;
    };
    const Case cases[] = {
        {160, 160, 100, 88, 88, 88, 88, true},     // brighter than every neighbour
        {160, 160, 88, 100, 100, 100, 100, true},  // darker
        {160, 160, 100, 89, 89, 89, 89, false},    // 11 is not enough
        {160, 160, 100, 88, 100, 100, 88, true},   // prev1 and next2
        {160, 160, 100, 100, 88, 88, 100, true},   // prev2 and next1
        {160, 160, 100, 88, 88, 100, 100, false},  // the later frames share the jump: a cut
        {160, 160, 100, 88, 88, 112, 112, false},  // opposite signs
        {32, 32, 100, 88, 88, 88, 88, true},       // margin and step 4
        {32, 32, 100, 89, 89, 89, 89, false},
    };
    for (const Case& c : cases) {
        CMcTemporalFilter f;
        ASSERT_TRUE(f.SetSize(c.w, c.h, c.w));
        Yv12 cur(c.w, c.h, c.cur), p1(c.w, c.h, c.prev1), p2(c.w, c.h, c.prev2),
            n1(c.w, c.h, c.next1), n2(c.w, c.h, c.next2);
        EXPECT_EQ(f.DetectFlash(cur.y(), p1.y(), n1.y(), p2.y(), n2.y()), c.flash ? 1 : 0)
            << c.w << " " << c.cur << " " << c.prev1 << " " << c.prev2 << " " << c.next1 << " "
            << c.next2;
        EXPECT_EQ(f.DetectFlash(cur.y(), nullptr, n1.y(), p2.y(), n2.y()), 0);
    }
}

TEST(McTemporalFilterTest, StaticFrameIsKept) {
    CMcTemporalFilter f;
    Frames fr{Scene(160, 128, 1), Scene(160, 128, 1), Scene(160, 128, 1), Scene(160, 128, 1),
              Scene(160, 128, 1)};
    Result r = Filter(f, fr);
    EXPECT_TRUE(testpic::SamePixels(r.out.y(), 160, fr.cur.y(), 160, 160, 128 * 3 / 2));
    // Every pixel took all four references.
    for (uint8_t v : r.noiseMap) ASSERT_EQ(v, CMcTemporalFilter::NoiseWeight(5));
}

TEST(McTemporalFilterTest, CutsOnBothSidesLeaveTheFrameAlone) {
    CMcTemporalFilter f;
    Frames fr{Scene(96, 80, 1), Scene(96, 80, 1, 5), Scene(96, 80, 1, -5), Scene(96, 80, 1, 3),
              Scene(96, 80, 1, 7)};
    Result r = Filter(f, fr, true, true);
    EXPECT_TRUE(testpic::SamePixels(r.out.y(), 96, fr.cur.y(), 96, 96, 80 * 3 / 2));
    for (uint8_t v : r.noiseMap) ASSERT_EQ(v, 18);  // no reference value anywhere
    // Without the cuts the references count.
    Result open = Filter(f, fr);
    EXPECT_FALSE(testpic::SamePixels(open.out.y(), 96, fr.cur.y(), 96, 96, 80));
}

TEST(McTemporalFilterTest, OneAcceptedValueGivesTheTruncatedMeanOfTwo) {
    CMcTemporalFilter f;
    Frames fr{Yv12(64, 64, 100), Yv12(64, 64, 103), Yv12(64, 64, 200), Yv12(64, 64, 100),
              Yv12(64, 64, 100)};
    Result r = Filter(f, fr, /*cutBefore=*/true);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(r.out.at(x, y), 101) << x << "," << y;
}

TEST(McTemporalFilterTest, FlashFrameAveragesOnlyWithinThree) {
    // The frame is 12 brighter than its neighbours; one later frame is only 9 away.
    CMcTemporalFilter f;
    Frames fr{Scene(128, 96, 2, 12), Scene(128, 96, 2), Scene(128, 96, 2, 9), Scene(128, 96, 2),
              Scene(128, 96, 2)};
    Result r = Filter(f, fr);
    int paired = 0;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) {
            const int c = fr.cur.at(x, y), out = r.out.at(x, y);
            ASSERT_LE(std::abs(out - c), 3) << x << "," << y;
            paired += out == (c + fr.next2.at(x, y)) / 2 && c - fr.next2.at(x, y) == 3;
        }
    EXPECT_GT(paired, 128 * 96 * 8 / 10);
    // Not a flash: the references within the strength all count.
    Frames plain{Scene(128, 96, 2, 12), Scene(128, 96, 2, 12), Scene(128, 96, 2, 9),
                 Scene(128, 96, 2, 12), Scene(128, 96, 2, 12)};
    Result rp = Filter(f, plain);
    EXPECT_NE(rp.out.at(64, 48), (plain.cur.at(64, 48) + plain.next2.at(64, 48)) / 2);
}

TEST(McTemporalFilterTest, MotionCompensatedReferencesKeepAMovingFrame) {
    testpic::Plane base(192, 160);
    testpic::FillScene(base, 3, 0);
    auto shifted = [&](int dx, int dy) { return dnpic::FromPlane(testpic::Shifted(base, dx, dy)); };
    CMcTemporalFilter f;
    Frames fr{shifted(0, 0), shifted(3, -2), shifted(6, -4), shifted(-3, 2), shifted(-6, 4)};
    Filter(f, fr);  // the second frame has the projected fields as predictors
    Result r = Filter(f, fr);
    // Away from the replicated edges the references match where the search
    // found the true vectors; a block it missed moves by a level at most.
    int changed = 0, worst = 0;
    for (int y = 32; y < 160 - 32; ++y)
        for (int x = 32; x < 192 - 32; ++x) {
            const int d = std::abs(r.out.at(x, y) - fr.cur.at(x, y));
            changed += d != 0;
            worst = std::max(worst, d);
        }
    EXPECT_LE(worst, 1);
    EXPECT_LT(changed, 128 * 96 / 50);
    EXPECT_GT(r.stats.m_meanMotion, 0);
}

TEST(McTemporalFilterTest, StatisticsOfTheReferenceGroup) {
    // Under 32 rows: unavailable, and the mean motion is left as it was.
    {
        CMcTemporalFilter f;
        Frames fr{Scene(64, 16, 1), Scene(64, 16, 1), Scene(64, 16, 1), Scene(64, 16, 1),
                  Scene(64, 16, 1)};
        const int w = 64, h = 16;
        Yv12 out(w, h);
        uint8_t* slots[4] = {fr.cur.y(), fr.next1.y(), fr.next2.y(), fr.cur.y()};
        uint8_t* history[2] = {fr.prev1.y(), fr.prev2.y()};
        TemporalStatsRecord s;
        s.m_meanMotion = 1234;
        ASSERT_TRUE(f.FilterFrame(out.y(), slots, 0, 4, history, 0, h, w, w, nullptr, &s));
        EXPECT_EQ(s.m_matchCost, -1);
        EXPECT_EQ(s.m_activity, -1);
        EXPECT_EQ(s.m_ratio, -1.0f);
        EXPECT_EQ(s.m_groupMotion, -1);
        EXPECT_EQ(s.m_chromaTexture, -1);
        EXPECT_EQ(s.m_meanMotion, 1234);
    }
    // A dark picture has no group with enough mid-range pixels.
    {
        CMcTemporalFilter f;
        Frames fr{dnpic::Noisy(Yv12(96, 96, 16), 4, 1), dnpic::Noisy(Yv12(96, 96, 16), 4, 2),
                  dnpic::Noisy(Yv12(96, 96, 16), 4, 3), dnpic::Noisy(Yv12(96, 96, 16), 4, 4),
                  dnpic::Noisy(Yv12(96, 96, 16), 4, 5)};
        Result r = Filter(f, fr);
        EXPECT_EQ(r.stats.m_matchCost, -1);
        EXPECT_EQ(r.stats.m_ratio, -1.0f);
        EXPECT_EQ(r.stats.m_meanMotion >= 0, true);
    }
    // Noisy mid-grey: a group is found and its numbers agree with each other.
    {
        CMcTemporalFilter f;
        Frames fr{dnpic::Noisy(Yv12(96, 96, 100), 6, 1), dnpic::Noisy(Yv12(96, 96, 100), 6, 2),
                  dnpic::Noisy(Yv12(96, 96, 100), 6, 3), dnpic::Noisy(Yv12(96, 96, 100), 6, 4),
                  dnpic::Noisy(Yv12(96, 96, 100), 6, 5)};
        Result r = Filter(f, fr);
        ASSERT_GT(r.stats.m_matchCost, 0);
        EXPECT_GT(r.stats.m_activity, 0);
        EXPECT_FLOAT_EQ(r.stats.m_ratio,
                        static_cast<float>(r.stats.m_activity) / r.stats.m_matchCost);
        EXPECT_GE(r.stats.m_groupMotion, 0);
        EXPECT_GT(r.stats.m_chromaTexture, 0);  // the noisy chroma is textured
    }
}

TEST(McTemporalFilterTest, SameResultForOneTwoAndEightWorkers) {
    auto clip = testpic::LoadClip("foreman_cif.y4m", 5);
    ASSERT_EQ(clip.size(), 5u);
    std::vector<Yv12> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(dnpic::Noisy(dnpic::FromClip(clip[i]), 8, 10 + i));
    Result first;
    for (int workers : {1, 2, 8}) {
        vxp::SetProcessorCountOverride(workers);
        auto f = std::make_unique<CMcTemporalFilter>();
        vxp::SetProcessorCountOverride(0);
        Frames fr{frames[2], frames[3], frames[4], frames[1], frames[0]};
        Result r = Filter(*f, fr);
        EXPECT_EQ(f->m_workerCount, workers);
        r = Filter(*f, fr);  // a second frame with the projected fields as predictors
        if (workers == 1) {
            first = r;
            EXPECT_GT(dnpic::LumaPsnr(r.out.y(), dnpic::FromClip(clip[2]).y(), 352, 288),
                      dnpic::LumaPsnr(frames[2].y(), dnpic::FromClip(clip[2]).y(), 352, 288));
            continue;
        }
        EXPECT_TRUE(testpic::SamePixels(r.out.y(), 352, first.out.y(), 352, 352, 288 * 3 / 2))
            << workers << " workers";
        EXPECT_EQ(r.noiseMap, first.noiseMap) << workers << " workers";
        EXPECT_EQ(r.stats.m_matchCost, first.stats.m_matchCost);
        EXPECT_EQ(r.stats.m_chromaTexture, first.stats.m_chromaTexture);
        EXPECT_EQ(r.stats.m_meanMotion, first.stats.m_meanMotion);
    }
}

// The tracker's median match cost follows the noise level of a static clip.
TEST(McTemporalFilterTest, TrackedMatchCostRisesWithTheNoise) {
    auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(clip.size(), 1u);
    // A quarter of the first frame (its centre) keeps the test quick.
    const Yv12 full = dnpic::FromClip(clip[0]);
    Yv12 clean(176, 144);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 176; ++x) clean.at(x, y) = full.at(x + 88, y + 72);
    int last = 0;
    for (double sigma : {1.0, 3.0, 6.0}) {
        CMcTemporalFilter f;
        CNoiseTracker tracker;
        std::vector<Yv12> frames;
        for (int i = 0; i < 5; ++i) frames.push_back(dnpic::Noisy(clean, sigma, 50 + i));
        for (int i = 0; i < 8; ++i) {
            Frames fr{frames[2], frames[3], frames[4], frames[1], frames[0]};
            Result r = Filter(f, fr);
            tracker.SetRates(false);
            tracker.AddSample(r.stats);
            tracker.UpdateTargets();
            frames.erase(frames.begin());
            frames.push_back(dnpic::Noisy(clean, sigma, 60 + i));
        }
        ASSERT_GT(tracker.m_median.m_filled, 0);
        int32_t median[5];
        tracker.m_median.GetMedian(median);
        EXPECT_GT(median[0], last) << "sigma " << sigma;
        last = median[0];
    }
}

// The copies made beside the passes are exact, and one that overwrites the
// older earlier frame (as the engine's history update does) lands only after
// the filter has read it: the result is the same as without copies.
TEST(McTemporalFilterTest, SideCopiesAreExactAndLandAfterTheReferencesAreRead) {
    const int w = 80, h = 64;
    Frames fr{Scene(w, h, 1), Scene(w, h, 2, 3), Scene(w, h, 3, -2), Scene(w, h, 4, 1),
              Scene(w, h, 5, 2)};
    CMcTemporalFilter plain;
    const Result expected = Filter(plain, fr);

    CMcTemporalFilter f;
    const Yv12 cur = fr.cur, prev2 = fr.prev2;
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h), picture(cur.Size());
    const CMcTemporalFilter::SideCopy copies[3] = {{fr.prev2.y(), fr.cur.y(), size_t(w)},
                                                   {luma.data(), fr.cur.y(), size_t(w)},
                                                   {picture.data(), fr.cur.y(), size_t(w) * 3 / 2}};
    f.SetSideCopies(copies, 3);
    const Result r = Filter(f, fr);
    EXPECT_EQ(r.out.bytes, expected.out.bytes);
    EXPECT_EQ(r.noiseMap, expected.noiseMap);
    EXPECT_TRUE(std::equal(luma.begin(), luma.end(), cur.bytes.begin()));
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), cur.bytes.begin()));
    EXPECT_TRUE(std::equal(luma.begin(), luma.end(), fr.prev2.bytes.begin()));
    EXPECT_FALSE(std::equal(luma.begin(), luma.end(), prev2.bytes.begin()));

    // The copies are for one frame only; a frame that cannot be filtered
    // still gets them.
    std::fill(luma.begin(), luma.end(), 0);
    Filter(f, fr);
    EXPECT_TRUE(std::all_of(luma.begin(), luma.end(), [](uint8_t v) { return v == 0; }));
    f.SetSideCopies(copies + 1, 1);
    uint8_t* slots[4] = {fr.cur.y(), nullptr, nullptr, nullptr};
    uint8_t* history[2] = {fr.prev1.y(), fr.prev2.y()};
    Yv12 out(w, h);
    EXPECT_FALSE(f.FilterFrame(out.y(), slots, 0, 4, history, 0, h, w, w, nullptr, nullptr));
    EXPECT_TRUE(std::equal(luma.begin(), luma.end(), cur.bytes.begin()));
}

TEST(McTemporalFilterTest, UnusableGeometryIsRefused) {
    CMcTemporalFilter f;
    EXPECT_FALSE(f.SetSize(20, 20, 20));
    EXPECT_FALSE(f.SetSize(32, 32, 16));
    EXPECT_FALSE(f.SetSize(0, 16, 16));
    Yv12 a(32, 32);
    uint8_t* slots[4] = {a.y(), a.y(), nullptr, a.y()};
    uint8_t* history[2] = {a.y(), a.y()};
    EXPECT_FALSE(f.FilterFrame(a.y(), slots, 0, 4, history, 0, 32, 32, 32, nullptr, nullptr));
}

}  // namespace
