/*
 * Checks a running median against a brute-force sorted window, then the tracker that turns such
 * medians into denoiser strengths. A record goes in through AddSample, which may drop it. Targets
 * maps the medians of the kept records to wanted luma, temporal and chroma values, and MoveTowards
 * steps a current value to its target at a rate that can grow. UpdateTargets is driven here once
 * per sample, to show the settings arriving where the medians point. The tests read and set
 * members directly, so renaming or reordering those breaks them.
 */
#include "denoise/noise_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace {

// The window as a plain list: the last `window` samples, sorted on demand.
void CheckAgainstSortedWindow(int window, int channels, int samples, int range, uint32_t seed) {
    CRunningMedian median;
    median.Init(window, channels);
    std::deque<std::vector<int32_t>> held;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-range, range);
    for (int s = 0; s < samples; ++s) {
        std::vector<int32_t> v(channels);
        for (auto& x : v) x = d(rng);
        // Insert serves only while the window fills; from then on the oldest sample has to make
        // room. The list is trimmed after its push, so both sides hold the same samples when
        // compared.
        if (!median.Full())
            median.Insert(v.data());
        else
            median.ReplaceOldest(v.data());
        held.push_back(v);
        if (static_cast<int>(held.size()) > window) held.pop_front();

        std::vector<int32_t> got(channels);
        median.GetMedian(got.data());
        for (int c = 0; c < channels; ++c) {
            std::vector<int32_t> column;
            for (const auto& h : held) column.push_back(h[c]);
            std::sort(column.begin(), column.end());
            // An even count takes the upper of the two middle values: 30 samples give index 15,
            // the 16th smallest, and 2 samples give the larger.
            ASSERT_EQ(got[c], column[column.size() / 2]) << "sample " << s << " channel " << c;
            // The whole window stays sorted and the position map stays its inverse.
            for (int i = 0; i < median.m_filled; ++i) {
                // Each channel owns a run of `window` entries starting at c * window. An entry
                // carries its slot number, and the map at that slot must lead back to the entry's
                // sorted index.
                const auto& e = median.m_sorted[static_cast<size_t>(c) * window + i];
                ASSERT_EQ(e.value, column[i]) << "sample " << s << " index " << i;
                ASSERT_EQ(median.m_position[static_cast<size_t>(c) * window + e.position], i);
            }
        }
    }
}

TEST(RunningMedianTest, MatchesASortedWindowWhileFillingAndWrapping) {
    CheckAgainstSortedWindow(30, 5, 200, 1000, 1);
    CheckAgainstSortedWindow(30, 5, 100, 3, 2);  // many equal values
    CheckAgainstSortedWindow(4, 2, 40, 2, 3);
    CheckAgainstSortedWindow(1, 1, 5, 10, 4);
}

TEST(RunningMedianTest, EmptyMedianIsZero) {
    CRunningMedian median;
    median.Init(30, 5);
    // Filled with 7 so that the zeros must have been written by GetMedian.
    int32_t out[5] = {7, 7, 7, 7, 7};
    median.GetMedian(out);
    for (int v : out) EXPECT_EQ(v, 0);
}

TemporalStatsRecord Record(int matchCost, float ratio, int groupMotion, int chromaTexture) {
    TemporalStatsRecord r;
    r.m_matchCost = matchCost;
    r.m_activity = 0;
    r.m_ratio = ratio;
    r.m_groupMotion = groupMotion;
    r.m_meanMotion = 0;
    r.m_chromaTexture = chromaTexture;
    return r;
}

// Group motion 7 is the largest value shown to be accepted; 8 and the negative value leave the
// median empty.
TEST(NoiseTrackerTest, SamplesOfMovingOrMissingGroupsAreDropped) {
    CNoiseTracker t;
    t.AddSample(Record(9000, 1.0f, 8, 100));
    t.AddSample(Record(9000, 1.0f, -1, 100));
    EXPECT_EQ(t.m_median.m_filled, 0);
    t.AddSample(Record(9000, 1.0f, 7, 100));
    EXPECT_EQ(t.m_median.m_filled, 1);
}

// Ease(0.5) is about 0.42, so a cost halfway between 5000 and 11000 gives a luma target of 3 + 4 x
// 0.42 = 4.68.
float Ease(double x) { return static_cast<float>(std::pow(x, 1.25)); }

TEST(NoiseTrackerTest, TargetCurves) {
    struct Case {
        int b;
        int ratio100;  // the ratio channel: ratio x 100
        int r;
        float L, T;
        int C;
    };
    // Used for costs halfway along a segment: 8000 in 5000..11000, 12500 in 11000..14000 and 21500
    // in 18000..25000.
    const float e05 = Ease(0.5);
    const Case cases[] = {
        {4999, 100, 0, 3, 55, 2},
        {5000, 100, 0, 3, 55, 2},  // t = 0
        {8000, 100, 0, 3 + 4 * e05, 55 + 20 * e05, 2},
        {11000, 100, 0, 7, 75, 2},
        {12500, 100, 0, 7 + 8 * e05, 75 + 10 * e05, 2},
        {14000, 100, 0, 15, 85, 2},
        {18000, 100, 0, 15, 85, 2},
        {21500, 100, 0, 15 + 5 * e05, 85, 2},
        {25000, 100, 0, 20, 85, 2},
        {90000, 100, 0, 20, 85, 2},
        // The ratio branches; a blocked chroma target keeps the current sigma (10).
        {6000, 201, 0, 3, 55, 10},
        {6000, 200, 0, 3, 55, 2},
        {17500, 136, 0, 3, 55, 10},
        {7000, 136, 0, 3, 55, 2},  // chroma: needs b > 7000
        {17501, 136, 0, 15, 85, 2},
        {18000, 176, 0, 3, 55, 10},
        {18000, 175, 0, 15, 85, 2},
        // b / c above 8000 for 1.1 < c <= 1.35: 12000 / 1.2 = 10000.
        {12000, 120, 0, 3 + 4 * Ease(5.0 / 6), 55 + 20 * Ease(5.0 / 6), 2},
        {12000, 110, 0, 7 + 8 * Ease(1.0 / 3), 75 + 10 * Ease(1.0 / 3), 2},
        {8000, 120, 0, 3 + 4 * e05, 55 + 20 * e05, 2},
        // Chroma by texture.
        {0, 100, 900, 3, 55, 5},  // trunc(2 + 9 x 0.5^1.25)
        {0, 100, 1800, 3, 55, 11},
        {0, 100, 2100, 3, 55, 13},
        {0, 100, 2400, 3, 55, 16},
        {0, 100, 2999, 3, 55, 24},
        {0, 100, 3000, 3, 55, 25},
    };
    for (const Case& c : cases) {
        CNoiseTracker t;
        // A single sample is its own median. The added 0.001 keeps ratio x 100 just above the
        // whole number, so 1.36 arrives as 136 and cannot fall to 135 through float rounding.
        t.AddSample(Record(c.b, c.ratio100 / 100.0f + 0.001f, 0, c.r));
        float L = 0, T = 0;
        int C = 0;
        t.Targets(&L, &T, &C);
        EXPECT_NEAR(L, c.L, 1e-3) << "b " << c.b << " ratio " << c.ratio100 << " r " << c.r;
        EXPECT_NEAR(T, c.T, 1e-3) << "b " << c.b << " ratio " << c.ratio100 << " r " << c.r;
        EXPECT_EQ(C, c.C) << "b " << c.b << " ratio " << c.ratio100 << " r " << c.r;
    }
    // With no samples the medians are zero, which selects the lowest point of every curve.
    CNoiseTracker empty;
    float L = 0, T = 0;
    int C = 0;
    empty.Targets(&L, &T, &C);
    EXPECT_EQ(L, 3);
    EXPECT_EQ(T, 55);
    EXPECT_EQ(C, 2);
}

TEST(NoiseTrackerTest, MoveTowardsGrowsOnALongRunAndResetsOnASmallGap) {
    float v = 7, rate = 0.035f;
    bool rising = false;
    // The flag says falling while the target lies above, so the rate restarts at its base before
    // the step: 7 + 0.035.
    CNoiseTracker::MoveTowards(v, 20, 2, rate, 0.035f, rising);  // direction change: reset, flip
    EXPECT_TRUE(rising);
    EXPECT_FLOAT_EQ(rate, 0.035f);
    EXPECT_FLOAT_EQ(v, 7.035f);
    // The gap is far above the threshold of 2 and the direction is unchanged, so the rate grows by
    // a tenth before it is applied.
    CNoiseTracker::MoveTowards(v, 20, 2, rate, 0.035f, rising);  // same way, far: grows
    EXPECT_FLOAT_EQ(rate, 0.0385f);
    EXPECT_FLOAT_EQ(v, 7.035f + 0.0385f);
    for (int i = 0; i < 1000; ++i) CNoiseTracker::MoveTowards(v, 20, 2, rate, 0.035f, rising);
    EXPECT_EQ(v, 20);  // never past the target
    const float settled = rate;
    CNoiseTracker::MoveTowards(v, 20, 2, rate, 0.035f, rising);  // equal: nothing
    EXPECT_EQ(rate, settled);

    // Within the threshold: the base rate and a flipped flag on every step.
    v = 10;
    rate = 0.5f;
    rising = true;
    // The gap starts at 1.5, under the threshold of 2, so the rate of 0.5 is dropped at the first
    // step. Flipping the flag each time keeps the rate from building up near the target.
    for (int i = 0; i < 4; ++i) {
        const bool before = rising;
        CNoiseTracker::MoveTowards(v, 11.5f, 2, rate, 0.035f, rising);
        EXPECT_FLOAT_EQ(rate, 0.035f);
        EXPECT_NE(rising, before);
    }
    EXPECT_FLOAT_EQ(v, 10 + 4 * 0.035f);
}

TEST(NoiseTrackerTest, FastBaseRatesForSixtyFramesAfterACut) {
    CNoiseTracker t;
    t.SetRates(true);
    // The call with true counts as the first frame, so 59 more calls stay at four times the normal
    // rates and the next one ends them.
    for (int frame = 1; frame < 60; ++frame) {
        t.SetRates(false);
        ASSERT_FLOAT_EQ(t.m_lumaBaseRate, 0.14f) << frame;
        ASSERT_FLOAT_EQ(t.m_chromaBaseRate, 0.14f);
        ASSERT_FLOAT_EQ(t.m_temporalBaseRate, 0.28f);
    }
    t.SetRates(false);
    EXPECT_FLOAT_EQ(t.m_lumaBaseRate, 0.035f);
    EXPECT_FLOAT_EQ(t.m_chromaBaseRate, 0.035f);
    EXPECT_FLOAT_EQ(t.m_temporalBaseRate, 0.07f);
    EXPECT_FLOAT_EQ(t.m_lumaRate, 0.035f);  // only the base rates change here
}

TEST(NoiseTrackerTest, SettingsFollowTheMediansAndChromaDriftsToItsIntegerPart) {
    CNoiseTracker t;
    // Cost 30000 and texture 5000 lie beyond the last points of their curves, so the settings must
    // climb to the maxima 20, 85 and 25 and stay there.
    for (int i = 0; i < 400; ++i) {
        t.AddSample(Record(30000, 1.0f, 1, 5000));
        t.UpdateTargets();
    }
    EXPECT_FLOAT_EQ(t.m_lumaSigma, 20);
    EXPECT_FLOAT_EQ(t.m_temporalStrength, 85);
    EXPECT_FLOAT_EQ(t.m_chromaSigma, 25);

    // A blocked chroma target is the truncated current value.
    CNoiseTracker d;
    d.m_chromaSigma = 9.7f;
    // The target is 9 from the start and stays 9 while the value falls from 9.7. At 0.035 a step
    // the gap of 0.7 takes 20 rounds, so 30 are enough.
    for (int i = 0; i < 30; ++i) {
        d.AddSample(Record(15000, 2.5f, 1, 0));
        d.UpdateTargets();
    }
    EXPECT_FLOAT_EQ(d.m_chromaSigma, 9);
}

}  // namespace
