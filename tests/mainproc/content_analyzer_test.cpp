/*
 * Tests CContentAnalyzer, which measures blockiness from luma and noise from motion records, and
 * turns both into sharpening, deblocking and temporal strengths read through GetStat(6), (7) and
 * (8). Update measures a picture in one call; BeginUpdate, one MeasureBand per band and EndUpdate
 * must give the same result. MeasureNoise comes after Update for a frame, so its value enters the
 * averages with the next Update. Synthetic planes with known steps pin down exact scores and
 * walks, then encoded and noisy footage checks the trends, and a complete shell checks that the
 * strengths reach the enhancement.
 */
#include "mainproc/content_analyzer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/pictures.h"
#include "kernels/artifact_reducer.h"
#include "kvmirel/VXShell.h"
#include "mainproc/mirel_process.h"
#include "platform/platform.h"

namespace {

using testpic::Plane;

// A plane whose 8x8 tiles are flat, value base + delta on a checkerboard.
Plane Checkerboard(int w, int h, int base, int delta) {
    // Tile (0, 0) has the value base and its direct neighbours base + delta, so every inner tile
    // edge is a step of exactly delta.
    Plane p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.at(x, y) = uint8_t(base + (((x / 8) + (y / 8)) % 2) * delta);
    return p;
}

Plane Flat(int w, int h, uint8_t v) {
    Plane p(w, h);
    for (int y = 0; y < h; ++y) std::memset(p.row(y), v, w);
    return p;
}

// Exact-size heap copy, so reads past the last row or column are caught by
// the address sanitizer.
std::vector<uint8_t> Exact(const Plane& p) {
    std::vector<uint8_t> v(size_t(p.stride) * p.height);
    std::memcpy(v.data(), p.data(), v.size());
    return v;
}

// Sums differences to the right and downward over rows 0..6. At x = 7 the right neighbour is the
// first column of the next tile, so a flat tile beside a step of 5 still scores 7 * 5 = 35. For
// the last tile of a picture without padding, that neighbour is the first sample of the following
// row, which is still inside the buffer.
int NaiveActivity8(const uint8_t* p, int stride) {
    int sum = 0;
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 8; ++x)
            sum += std::abs(p[y * stride + x + 1] - p[y * stride + x]) +
                   std::abs(p[(y + 1) * stride + x] - p[y * stride + x]);
    return sum;
}

TEST(ContentAnalyzer, StepMapsAndActivityMatchADirectReading) {
    // Covers exact multiples of 8, partial blocks at the right and bottom, padding, and 7x7, which
    // holds no whole block and leaves a single grid cell that must be 0.
    struct Case {
        int w, h, strideExtra;
    } cases[] = {{64, 48, 0}, {37, 29, 3}, {353, 291, 0}, {96, 40, 32}, {7, 7, 0}, {16, 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " +" << c.strideExtra);
        Plane p(c.w, c.h, c.strideExtra);
        testpic::FillScene(p, 7, 6);
        // When the width is a multiple of 8, the activity of the last block column reads sample w,
        // which lies in the padding, so the padding gets a known pattern.
        for (int y = 0; y < c.h; ++y)
            for (int x = c.w; x < p.stride; ++x) p.at(x, y) = uint8_t(x * 13 + y);
        const std::vector<uint8_t> pic = Exact(p);
        const uint8_t* Y = pic.data();
        const int s = p.stride;

        CContentAnalyzer ref, fast;
        ref.SetKernels(AnalyzerKernelsC());
        fast.SetKernels(AnalyzerKernelsBest());
        ASSERT_TRUE(ref.SetSize(c.w, c.h, s));
        ASSERT_TRUE(fast.SetSize(c.w, c.h, s));
        ASSERT_TRUE(ref.Update(Y, nullptr, nullptr));
        ASSERT_TRUE(fast.Update(Y, nullptr, nullptr));

        // The step maps have one column and one row more than there are blocks, so they are
        // indexed with bx + 1, while the activity map is indexed with bx.
        const int bx = c.w / 8, by = c.h / 8, grid = bx + 1;
        for (const CContentAnalyzer* a : {&ref, &fast}) {
            for (int r = 0; r <= by; ++r)
                for (int col = 0; col <= bx; ++col) {
                    // Stays 0 on the outer edges and in the extra column and row; those cells have
                    // no step to measure and must read as zero.
                    int above = 0, left = 0;
                    if (r > 0 && r < by && col < bx) {
                        for (int x = 8 * col; x < 8 * col + 8; ++x)
                            above += std::abs(Y[8 * r * s + x] - Y[(8 * r - 1) * s + x]);
                        // The rounded mean of eight differences: a sum of 12 gives (12 + 4) >> 3 =
                        // 2.
                        above = (above + 4) >> 3;
                    }
                    if (col > 0 && col < bx && r < by) {
                        for (int y = 8 * r; y < 8 * r + 8; ++y)
                            left += std::abs(Y[y * s + 8 * col] - Y[y * s + 8 * col - 1]);
                        left = (left + 4) >> 3;
                    }
                    ASSERT_EQ(a->m_stepAbove[r * grid + col], above)
                        << "row " << r << " col " << col;
                    ASSERT_EQ(a->m_stepLeft[r * grid + col], left) << "row " << r << " col " << col;
                }
            for (int r = 0; r < by; ++r)
                for (int col = 0; col < bx; ++col)
                    ASSERT_EQ(a->m_activity[r * bx + col],
                              NaiveActivity8(Y + 8 * r * s + 8 * col, s));
        }
        // The scores have no direct reading here; the two kernel sets are only compared with each
        // other.
        for (int i = 0; i < bx * by; ++i) {
            ASSERT_EQ(ref.m_edgeScoreH[i], fast.m_edgeScoreH[i]) << i;
            ASSERT_EQ(ref.m_edgeScoreV[i], fast.m_edgeScoreV[i]) << i;
        }
        for (int k = 0; k <= 8; ++k) EXPECT_EQ(ref.GetStat(k), fast.GetStat(k)) << k;
    }
}

// Bands of block rows on threads of their own give Update's maps and
// statistics frame after frame, for any band count (more bands than block
// rows included), on the clip and on odd sizes: all at once, or one after
// another on one thread, as when every band but the first comes after the
// rows are all taken (a band waits for the rows, not for the other bands).
TEST(ContentAnalyzer, BandsOnThreadsGiveUpdatesStatistics) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 4);
    ASSERT_EQ(clip.size(), 4u);
    struct Case {
        int w, h, strideExtra;
    } cases[] = {{176, 144, 0}, {353, 291, 5}, {64, 48, 0}, {7, 7, 0}};
    for (const Case& c : cases)
        for (int bands : {1, 2, 3, 8, 40})
            for (bool inTurn : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << bands << " bands"
                                                << (inTurn ? ", in turn" : ""));
                CContentAnalyzer whole, banded;
                ASSERT_TRUE(whole.SetSize(c.w, c.h, c.w + c.strideExtra));
                ASSERT_TRUE(banded.SetSize(c.w, c.h, c.w + c.strideExtra));
                for (size_t f = 0; f < clip.size(); ++f) {
                    Plane p(c.w, c.h, c.strideExtra);
                    // Even frames lay the clip over a generated scene, which still shows where the
                    // picture is larger than the clip, as in the last column and rows of 353x291.
                    // Odd frames are checkerboards with steps of 4 and 12, so blocky and natural
                    // content alternate in the running averages.
                    if (f % 2 == 0) {
                        testpic::FillScene(p, uint32_t(f + 3), 6);
                        for (int y = 0; y < std::min(c.h, clip[f].height); ++y)
                            std::copy_n(&clip[f].y[size_t(y) * clip[f].width],
                                        std::min(c.w, clip[f].width), p.row(y));
                    } else {
                        const Plane board = Checkerboard(c.w, c.h, 60, int(4 * f));
                        for (int y = 0; y < c.h; ++y) std::copy_n(board.row(y), c.w, p.row(y));
                    }
                    ASSERT_TRUE(whole.Update(p.data(), nullptr, nullptr));
                    // BeginUpdate must come before the first band, and EndUpdate after the last
                    // one has finished, which is why the threads are joined in between.
                    ASSERT_TRUE(banded.BeginUpdate(p.data()));
                    std::vector<std::thread> threads;
                    for (int b = 0; b < bands; ++b) {
                        // Running the bands in order on this thread would hang if a band waited
                        // for a later one to start or finish.
                        if (inTurn)
                            banded.MeasureBand(b, bands);
                        else
                            threads.emplace_back(
                                [&banded, b, bands] { banded.MeasureBand(b, bands); });
                    }
                    for (auto& t : threads) t.join();
                    banded.EndUpdate();
                    // Both are rounded down to whole blocks: 7x7 gives no blocks but a grid of one
                    // cell.
                    const size_t blocks = size_t(c.w / 8) * (c.h / 8);
                    const size_t grid = size_t(c.w / 8 + 1) * (c.h / 8 + 1);
                    for (size_t i = 0; i < blocks; ++i) {
                        ASSERT_EQ(whole.m_edgeScoreH[i], banded.m_edgeScoreH[i]) << i;
                        ASSERT_EQ(whole.m_edgeScoreV[i], banded.m_edgeScoreV[i]) << i;
                    }
                    for (size_t i = 0; i < grid; ++i) {
                        ASSERT_EQ(whole.m_stepAbove[i], banded.m_stepAbove[i]) << i;
                        ASSERT_EQ(whole.m_stepLeft[i], banded.m_stepLeft[i]) << i;
                    }
                    for (int k = 0; k <= 8; ++k)
                        EXPECT_EQ(whole.GetStat(k), banded.GetStat(k)) << k;
                    EXPECT_EQ(whole.m_frameCount, banded.m_frameCount);
                }
            }
    CContentAnalyzer unsized;
    Plane p(16, 16);
    EXPECT_FALSE(unsized.BeginUpdate(p.data()));
}

// The step kernels against a direct reading of their definition, on noise
// (full-range steps) for block counts around the vector widths.
TEST(ContentAnalyzer, StepKernelsMatchADirectReading) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const AnalyzerKernels* k : {&AnalyzerKernelsC(), &AnalyzerKernelsBest()}) {
        for (int n : {0, 1, 2, 3, 4, 5, 17, 240}) {
            SCOPED_TRACE(n);
            const int stride = 8 * n + 3;
            std::vector<uint8_t> p(size_t(stride) * 8 + 1);
            for (auto& v : p) v = uint8_t(byte(rng));
            // One entry more than the kernel is asked for, preset to 0xEE, so a vector loop that
            // writes past n results is noticed.
            std::vector<uint8_t> above(n + 1, 0xEE), left(n + 1, 0xEE);
            k->stepsAbove(p.data() + stride, p.data(), above.data(), n);
            k->stepsLeft(p.data(), stride, left.data(), n);
            for (int i = 0; i < n; ++i) {
                int sa = 0, sl = 0;
                for (int x = 8 * i; x < 8 * i + 8; ++x) sa += std::abs(p[stride + x] - p[x]);
                // Block 0 has no left neighbour in the row, so the kernel must write 0 there and
                // not read the sample before the buffer.
                for (int y = 0; y < 8 && i > 0; ++y)
                    sl += std::abs(p[y * stride + 8 * i] - p[y * stride + 8 * i - 1]);
                // The largest sum is 8 * 255 = 2040, and (2040 + 4) >> 3 = 255 still fits the
                // byte.
                EXPECT_EQ(above[i], (sa + 4) >> 3) << i;
                EXPECT_EQ(left[i], i > 0 ? (sl + 4) >> 3 : 0) << i;
            }
            EXPECT_EQ(above[n], 0xEE);
            EXPECT_EQ(left[n], 0xEE);
        }
    }
}

TEST(ContentAnalyzer, FlatFrameWalksTheDeblockingDown) {
    CContentAnalyzer a;
    ASSERT_TRUE(a.SetSize(64, 64, 64));
    const Plane p = Flat(64, 64, 128);
    // (frame, deblocking after it): -2 while more than 10 above the target
    // 64, then -1 until it is reached.
    const struct {
        int frame, deblock;
    } walk[] = {{1, 157}, {2, 155}, {42, 75}, {43, 73}, {44, 72}, {52, 64}, {53, 64}, {80, 64}};
    int frame = 0;
    // From the start value 159, 42 frames at 2 each give 75. That is 11 above 64, so frame 43
    // still moves by 2 to 73; now 9 above, the walk continues by 1 and arrives at 64 on frame 52,
    // where it must stay.
    for (const auto& w : walk) {
        while (frame < w.frame) {
            ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
            ++frame;
            ASSERT_EQ(a.GetStat(0), 0);
        }
        EXPECT_EQ(a.GetStat(7), w.deblock) << "frame " << frame;
    }
    // A walk from 96 to 139 takes 17 steps of 2 and 9 of 1, so it has ended long before frame 80.
    EXPECT_EQ(a.GetStat(6), 139);  // nothing blocky, no noise: the largest sharpening
    EXPECT_EQ(a.GetStat(8), 94);   // no noise measure ever: temporal strength untouched
    EXPECT_EQ(a.m_countedBlocks, 64);
}

TEST(ContentAnalyzer, BorderBlocksLoseAPointPerOuterEdge) {
    // Steps of 5 across every block edge; each tile's activity (35, from the
    // step at its right edge) makes it a flat block without the base points,
    // so only blocks with no outer edge score on both axes.
    CContentAnalyzer a;
    ASSERT_TRUE(a.SetSize(64, 64, 64));
    const Plane p = Checkerboard(64, 64, 120, 5);
    ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
    EXPECT_EQ(a.m_countedBlocks, 64);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            // Of the 8 x 8 blocks, 6 x 6 touch no outer edge, which gives the 36 used in the ratio
            // below.
            const bool inner = r > 0 && r < 7 && c > 0 && c < 7;
            EXPECT_EQ(a.m_edgeScoreH[r * 8 + c] > 0 && a.m_edgeScoreV[r * 8 + c] > 0, inner)
                << r << "," << c;
        }
    EXPECT_EQ(a.GetStat(0), 562);  // 36 / 64 = 0.5625, x1000 = 562.5, ties to even
}

TEST(ContentAnalyzer, BlockyFrameRaisesTheDeblocking) {
    CContentAnalyzer a;
    ASSERT_TRUE(a.SetSize(64, 64, 64));
    // Steps of 3: activity 21 leaves every tile the base points, so border
    // blocks are blocky too.
    const Plane p = Checkerboard(64, 64, 110, 3);
    for (int frame = 1; frame <= 5; ++frame) {
        ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
        EXPECT_EQ(a.GetStat(0), 1000);
        // Both strengths are still more than 10 away from their targets after five frames, so each
        // frame moves them by the full 2.
        EXPECT_EQ(a.GetStat(7), 159 + 2 * frame);
        EXPECT_EQ(a.GetStat(6), 96 - 2 * frame);  // very blocky: sharpening walks toward 64
    }
}

// One record per macroblock, every field set.
BlockMotionRecord Record(int activity, int flags, int mvX, int mvY, int bestSad) {
    BlockMotionRecord r{};
    r.m_flags = flags;
    r.m_mvX = mvX;
    r.m_mvY = mvY;
    r.m_bestSad = bestSad;
    // The zero-vector error is set equal to the best one, so these records show no gain from
    // motion.
    r.m_zeroSad = bestSad;
    r.m_activity = activity;
    return r;
}

TEST(ContentAnalyzer, BlackFramesFreezeTheStrengthsUntilABrighterFrame) {
    const int w = 64, h = 64;
    CContentAnalyzer a;
    ASSERT_TRUE(a.SetSize(w, h, w));
    const Plane bright = Flat(w, h, 128), black = Flat(w, h, 36);
    // Every macroblock qualifies on the bright frame (16 of 16, quota 1).
    std::vector<BlockMotionRecord> field(16, Record(300, 1, 0, 0, 800));
    // The noise is measured after Update, as in normal use, so the first frame has no noise value
    // yet and the temporal strength starts to move on the second. That is why ten bright frames
    // give nine steps of 2.
    auto frame = [&](const Plane& p) {
        ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
        a.MeasureNoise(field.data(), p.data());
    };
    for (int i = 0; i < 10; ++i) frame(bright);
    EXPECT_EQ(a.GetStat(5), 800);
    EXPECT_EQ(a.GetStat(7), 159 - 20);
    EXPECT_EQ(a.GetStat(8), 94 + 2 * 9);  // toward nearest(500 * 132 / 700) + 28 = 122

    // The short window still holds bright entries for 29 black frames.
    for (int i = 1; i <= 29; ++i) {
        const int before = a.GetStat(7);
        frame(black);
        // A block at level 36 is too dark to be counted, so a black frame has no blockiness of its
        // own and adds no valid entry to the averages.
        EXPECT_EQ(a.m_countedBlocks, 0);
        EXPECT_EQ(a.GetStat(0), 0);
        EXPECT_EQ(a.GetStat(4), 0);  // no macroblock corner above 36
        EXPECT_LT(a.GetStat(7), before) << "black frame " << i;
    }
    // The thirtieth black frame pushes the last bright entry out of the short window. From here on
    // there is nothing valid to average, and the strengths must keep their values instead of
    // walking toward a target.
    frame(black);
    EXPECT_EQ(a.GetStat(1), 0);
    const int frozen[3] = {a.GetStat(6), a.GetStat(7), a.GetStat(8)};
    const int frozenNoise = a.GetStat(5);
    for (int i = 0; i < 10; ++i) {
        frame(black);
        EXPECT_EQ(a.GetStat(1), 0);
        EXPECT_EQ(a.GetStat(6), frozen[0]);
        EXPECT_EQ(a.GetStat(7), frozen[1]);
        EXPECT_EQ(a.GetStat(8), frozen[2]);
        EXPECT_EQ(a.GetStat(5), frozenNoise);
    }
    frame(bright);
    // One bright frame makes an entry valid again and the walk resumes from the frozen value, with
    // the usual rule of 2 while more than 10 above 64 and 1 after that.
    EXPECT_EQ(a.GetStat(7), frozen[1] - (frozen[1] - 64 > 10 ? 2 : 1));
    EXPECT_EQ(a.GetStat(1), 0);  // one valid entry: (0 + 0 / 1) / 2
}

TEST(ContentAnalyzer, MeasureNoiseWeightsAndExclusions) {
    // 128x64: 8 x 4 macroblocks, quota (32 >> 4) = 2. Records not listed have
    // activity 0 (never qualify).
    struct Entry {
        // The index counts macroblocks row by row, 8 to a row. The corner is the luma of the
        // macroblock's top left sample, which decides whether it is excluded or counted as dark.
        int index, corner;
        BlockMotionRecord record;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int noise;
        bool reliable;
    };
    // The expected values are weighted means in integer arithmetic, with a base weight of 3 for no
    // motion, 2 for a vector of length 1 and 1 for longer ones, doubled for dark corners. The
    // limits show in the entries: corner 99 doubles and 100 does not, 37 takes part and 36 does
    // not, activity 300 qualifies and 255 does not. In the last case the mean activity is 650, so
    // the record with 1000 still counts toward the quota but not toward the average.
    const Case cases[] = {
        {"one qualifier: below the quota", {{0, 128, Record(300, 1, 0, 0, 500)}}, 500, false},
        {"still: 3m, dark corner doubles m",
         {{0, 128, Record(300, 1, 0, 0, 300)}, {1, 50, Record(300, 1, 0, 0, 600)}},
         (3 * 300 + 6 * 600) / 9,
         true},
        {"|v| = 1: 2m, |v| > 1: m",
         {{0, 128, Record(300, 0, 1, 0, 100)}, {5, 128, Record(300, 0, -2, 1, 1000)}},
         (2 * 100 + 1 * 1000) / 3,
         true},
        {"|v| = 1 across y, dark",
         {{0, 99, Record(300, 0, 0, -1, 70)}, {9, 100, Record(300, 0, 3, 0, 10)}},
         (4 * 70 + 1 * 10) / 5,
         true},
        {"no-vector flag, low activity and dark corners excluded",
         {{0, 128, Record(300, 0, 0, 0, 200)},
          {1, 128, Record(300, 2, 0, 0, 9000)},
          {2, 128, Record(255, 0, 0, 0, 9000)},
          {3, 36, Record(300, 0, 0, 0, 9000)},
          {4, 37, Record(300, 0, 0, 0, 400)}},
         (3 * 200 + 6 * 400) / 9,
         true},
        {"activity above the mean left out of the average",
         {{0, 128, Record(300, 0, 0, 0, 100)}, {1, 128, Record(1000, 0, 0, 0, 9000)}},
         100,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CContentAnalyzer a;
        ASSERT_TRUE(a.SetSize(128, 64, 128));
        Plane luma = Flat(128, 64, 200);
        std::vector<BlockMotionRecord> field(32, Record(0, 0, 0, 0, 0));
        for (const Entry& e : c.entries) {
            field[e.index] = e.record;
            // Index 9 is column 1 of row 1, so its corner sample is at (16, 16).
            luma.at(16 * (e.index % 8), 16 * (e.index / 8)) = uint8_t(e.corner);
        }
        a.MeasureNoise(field.data(), luma.data());
        // The value is stored even when too few records qualify; only the reliable flag tells the
        // two situations apart.
        EXPECT_EQ(a.GetStat(3), c.noise);
        EXPECT_EQ(a.GetStat(4), c.reliable ? 1 : 0);

        // No field, or one of another grid: no estimate, the last one kept.
        a.MeasureNoise(nullptr, luma.data());
        EXPECT_EQ(a.GetStat(3), c.noise);
        EXPECT_EQ(a.GetStat(4), 0);
        // Measures again first, so that the flag is set where the case is reliable and the call
        // with the wrong grid has something to clear. That call describes 4 x 8 blocks, the same
        // 32 records in another shape, so the count alone cannot be what is compared.
        a.MeasureNoise(field.data(), luma.data());
        a.MeasureNoise(field.data(), 4, 8, luma.data());
        EXPECT_EQ(a.GetStat(4), 0);
        a.MeasureNoise(field.data(), 8, 4, luma.data());
        EXPECT_EQ(a.GetStat(4), c.reliable ? 1 : 0);
    }
}

TEST(ContentAnalyzer, NoiseWithoutAFieldMakesTheNextEntryInvalid) {
    CContentAnalyzer a;
    ASSERT_TRUE(a.SetSize(64, 64, 64));
    const Plane p = Flat(64, 64, 128);
    std::vector<BlockMotionRecord> field(16, Record(300, 1, 0, 0, 600));
    // Measured before the first Update, so that this Update already takes the value 600 into its
    // averages.
    a.MeasureNoise(field.data(), p.data());
    ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
    EXPECT_EQ(a.GetStat(5), 600);
    // Without a field the latest value stays readable through index 3, but the entries that the
    // following updates add are marked invalid and must not count in the mean.
    a.MeasureNoise(nullptr, p.data());
    EXPECT_EQ(a.GetStat(3), 600);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
    EXPECT_EQ(a.GetStat(5), 600);  // the one valid short entry keeps the mean
    EXPECT_EQ(a.m_shortNoiseValid[1], false);
}

TEST(ContentAnalyzer, GetStatTable) {
    CContentAnalyzer a;
    EXPECT_EQ(a.GetStat(6), 0);  // constructed, never sized
    ASSERT_FALSE(a.Update(nullptr, nullptr, nullptr));
    ASSERT_FALSE(a.SetSize(0, 16, 16));
    // A stride smaller than the width is refused, like an empty size, and the analyser stays
    // unusable until a SetSize succeeds.
    ASSERT_FALSE(a.SetSize(16, 16, 15));
    ASSERT_FALSE(a.Update(Flat(16, 16, 100).data(), nullptr, nullptr));

    ASSERT_TRUE(a.SetSize(352, 288, 384));
    EXPECT_EQ(a.GetStat(6), 96);
    EXPECT_EQ(a.GetStat(7), 159);
    EXPECT_EQ(a.GetStat(8), 94);
    for (int index : {9, -1, 100, INT_MIN, INT_MAX}) EXPECT_EQ(a.GetStat(index), 0) << index;

    // The sharpening seen through index 6 in mode 2 for mid-sized pictures.
    struct Case {
        int w, h, mode, sharpen, expected;
    } cases[] = {
        {352, 288, 2, 100, 100},  // 101376 samples: not above the lower bound
        {353, 288, 2, 100, 66},   // scaled
        {480, 368, 2, 100, 66},   // 176640: the upper bound is included
        {481, 368, 2, 100, 100}, {353, 288, 1, 100, 100},  // other modes: never scaled
        {353, 288, 3, 100, 100}, {353, 288, 2, 125, 82},   // 82.5 exactly: ties to even
        {353, 288, 2, 139, 92},  {353, 288, 2, 64, 42},
    };
    // The scaled values follow a factor of 0.66: 139 gives 91.74 and so 92, 64 gives 42.24 and so
    // 42. It applies above 101376 samples and up to 176640.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
        ASSERT_TRUE(a.SetSize(c.w, c.h, c.w));
        a.SetMode(c.mode);
        // Written directly, and after SetSize, which would put the start strength back. This tests
        // the scaling on its own, without walking to the value frame by frame.
        a.m_sharpenStrength = c.sharpen;
        EXPECT_EQ(a.GetStat(6), c.expected);
    }

    // Reset restores the start strengths but keeps the latest measures.
    ASSERT_TRUE(a.SetSize(64, 64, 64));
    a.SetMode(1);
    const Plane p = Checkerboard(64, 64, 110, 3);
    std::vector<BlockMotionRecord> field(16, Record(300, 1, 0, 0, 700));
    // Three rounds are enough for the noise mean: the measurement of one round is taken in by the
    // Update of the next.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.Update(p.data(), nullptr, nullptr));
        a.MeasureNoise(field.data(), p.data());
    }
    EXPECT_EQ(a.GetStat(0), 1000);
    EXPECT_EQ(a.GetStat(1), 1000);
    EXPECT_EQ(a.GetStat(2), 1000);
    EXPECT_EQ(a.GetStat(3), 700);
    EXPECT_EQ(a.GetStat(4), 1);
    EXPECT_EQ(a.GetStat(5), 700);
    // The per-frame blockiness and the latest noise survive, while the averaged noise is cleared
    // along with its window.
    a.Reset();
    EXPECT_EQ(a.GetStat(6), 96);
    EXPECT_EQ(a.GetStat(7), 159);
    EXPECT_EQ(a.GetStat(8), 94);
    EXPECT_EQ(a.GetStat(0), 1000);
    EXPECT_EQ(a.GetStat(3), 700);
    EXPECT_EQ(a.GetStat(5), 0);
}

TEST(ContentAnalyzer, ApproachSteps) {
    // The step is 2 when the target is more than 10 away and 1 otherwise, in both directions. A
    // distance of 11 therefore gives 102 and one of 10 gives 101, and the walk cannot overshoot,
    // because a step of 2 happens only far from the target.
    const struct {
        int current, target, next;
    } cases[] = {{100, 111, 102}, {100, 110, 101}, {100, 102, 101}, {100, 101, 101},
                 {100, 100, 100}, {100, 99, 99},   {100, 90, 99},   {100, 89, 98},
                 {64, 255, 66},   {255, 64, 253}};
    for (const auto& c : cases)
        EXPECT_EQ(CContentAnalyzer::Approach(c.current, c.target), c.next)
            << c.current << " -> " << c.target;
}

// ---------------------------------------------------------------- real footage

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Owns a temporary directory and removes it with its contents when the test ends, also after a
// failed assertion. The path stays empty if creation fails, which the tests check before use. It
// is passed by reference because the destructor of a copy would delete the directory too early.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kvmirel-analyzer-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

// The clip's first frames through an MPEG-2 encode at one quantiser, decoded
// back.
std::vector<testpic::Y4mFrame> Encoded(const TempDir& dir, int qscale, int frames) {
    const std::string out = dir.path + "/q" + std::to_string(qscale) + ".y4m";
    // The first ffmpeg writes a bare MPEG-2 stream into the pipe and the second decodes it to
    // 4:2:0 planes, so the analyser sees the coding damage and not the stream.
    const std::string cmd =
        "ffmpeg -v error -y -i '" + testpic::MediaPath("foreman_cif.y4m") + "' -frames:v " +
        std::to_string(frames) + " -c:v mpeg2video -qscale:v " + std::to_string(qscale) +
        " -f mpeg2video - 2>/dev/null | ffmpeg -v error -y -i - -f yuv4mpegpipe "
        "-pix_fmt yuv420p '" +
        out + "' 2>/dev/null";
    // The shell reports the status of the last command in a pipe, so a failing encoder may not
    // show up here. The callers therefore also check the number of frames.
    if (std::system(cmd.c_str()) != 0) return {};
    return testpic::ReadY4m(out, frames);
}

TEST(ContentAnalyzer, BlockinessRisesWithTheQuantiser) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const int frames = 8;
    int shortBlockiness[2] = {0, 0};
    const int qscale[2] = {2, 31};
    for (int k = 0; k < 2; ++k) {
        const auto clip = Encoded(dir, qscale[k], frames);
        ASSERT_EQ(int(clip.size()), frames);
        CContentAnalyzer a;
        ASSERT_TRUE(a.SetSize(clip[0].width, clip[0].height, clip[0].width));
        for (const auto& f : clip) ASSERT_TRUE(a.Update(f.y.data(), f.u.data(), f.v.data()));
        shortBlockiness[k] = a.GetStat(1);
        std::printf("qscale %2d: blockiness frame %d, short %d, long %d, deblocking %d\n",
                    qscale[k], a.GetStat(0), a.GetStat(1), a.GetStat(2), a.GetStat(7));
    }
    // The constant keeps the comparison meaningful when the fine encode scores close to 0: the
    // coarse one must then still exceed 50 of 1000.
    EXPECT_GT(shortBlockiness[1], 2 * shortBlockiness[0] + 50);
}

TEST(ContentAnalyzer, NoiseRisesOnANoisyCopyOfTheClip) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    ASSERT_EQ(clip.size(), 6u);
    const int w = clip[0].width, h = clip[0].height;
    int noise[2] = {0, 0};
    for (int noisy = 0; noisy < 2; ++noisy) {
        CMotionArtifactReducer reducer;
        ASSERT_TRUE(reducer.SetSize(w, h));
        CContentAnalyzer a;
        ASSERT_TRUE(a.SetSize(w, h, w));
        // Created anew for each run from a fixed seed, which makes the grain the same every time
        // the test is run.
        std::mt19937 rng(11);
        std::normal_distribution<float> grain(0.0f, 6.0f);
        for (const auto& f : clip) {
            // Copies, because the grain is added to them and the reducer is given the planes to
            // work on; the clip itself has to stay clean for the second pass.
            std::vector<uint8_t> y = f.y, u = f.u, v = f.v;
            if (noisy)
                for (auto& s : y) s = testpic::Clamp255(int(s) + int(std::lrint(grain(rng))));
            // The order matters: Update yields the strengths that the reducer needs, and the
            // reducer yields the motion field that MeasureNoise reads.
            ASSERT_TRUE(a.Update(y.data(), u.data(), v.data()));
            const ArtifactStrength strength{a.GetStat(6), a.GetStat(7), a.GetStat(8), 0};
            reducer.ProcessFrame(y.data(), u.data(), v.data(), strength, w);
            a.MeasureNoise(reducer.GetMotionField(), reducer.BlocksAcross(), reducer.BlocksDown(),
                           y.data());
        }
        // The noise of the last frame enters the mean only through another Update, so one more is
        // made before reading it.
        ASSERT_TRUE(a.Update(clip.back().y.data(), nullptr, nullptr));
        noise[noisy] = a.GetStat(5);
        std::printf("%s: noise %d (latest %d, reliable %d), temporal %d\n",
                    noisy ? "noisy" : "clean", a.GetStat(5), a.GetStat(3), a.GetStat(4),
                    a.GetStat(8));
    }
    // Demands a clear distance and not just a larger number: a clean mean of 400 would require
    // more than 800.
    EXPECT_GT(noise[1], noise[0] * 3 / 2 + 200);
}

// --------------------------------------------------------- through the shell

std::atomic<int> g_delivered{0};
// Signals the frame's event as soon as it is delivered, since the test keeps no frame for later.
int ReleaseDelivered(void*, CVideoFrame* f) {
    g_delivered.fetch_add(1);
    VXSetEvent(f->m_hFree);
    return 1;
}

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

// A shell with HD enhancement on for w x h pictures, and its main processor.
struct HdShell {
    std::unique_ptr<VXShell, ShellDeleter> shell;
    // Borrowed from the shell's filter chain and not to be deleted; valid only as long as the
    // shell exists.
    CMirelProcess* mirel = nullptr;
    HdShell(int w, int h) {
        // The override has to be in place while the shell is created and is put back to 0 directly
        // afterwards, so that it does not leak into other tests.
        vxp::SetProcessorCountOverride(2);  // the multi-processor enhancement
        shell.reset(CreateVXShell(nullptr, nullptr, 2));
        vxp::SetProcessorCountOverride(0);
        shell->SetCallback0(nullptr, &ReleaseDelivered);
        EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
        FrameInfo info{};
        info.m_width = info.m_bufferWidth = info.m_outputWidth = w;
        info.m_height = info.m_bufferHeight = info.m_outputHeight = h;
        info.m_pitch = w;
        info.m_paddedPitch = w + 32;
        info.m_paddedHeight = h + 32;
        info.m_fieldParity = -1;
        EXPECT_EQ(shell->SetFrameInfo(info), 1);
        EXPECT_EQ(shell->EnableRVHD(true), 1);
        // Looked up by name after the enhancement is switched on. The cast relies on the filter
        // with this name being a CMirelProcess.
        VXFilter* filter = nullptr;
        EXPECT_TRUE(shell->FindByName(L"VXF_Mirel", &filter));
        mirel = static_cast<CMirelProcess*>(filter);
    }

    // Restarts the chain, feeds the pictures and returns the analyser's
    // strengths (6, 7, 8) after the last one, checking on every frame that
    // the enhancement took them over unchanged.
    std::array<int, 3> Strengths(const std::vector<testpic::Y4mFrame>& clip) {
        shell->Start();
        std::array<int, 3> last{};
        const testpic::Y4mFrame& first = clip[0];
        // One contiguous frame buffer, filled again for each picture. Its size, and the offsets
        // below, assume planes without padding.
        std::vector<uint8_t> pic(first.y.size() + 2 * first.u.size());
        for (size_t n = 0; n < clip.size(); ++n) {
            const testpic::Y4mFrame& f = clip[n];
            std::memcpy(pic.data(), f.y.data(), f.y.size());  // YV12: Y, V, U
            std::memcpy(pic.data() + f.y.size(), f.v.data(), f.v.size());
            std::memcpy(pic.data() + f.y.size() + f.v.size(), f.u.data(), f.u.size());
            CVideoFrame record;
            record.m_picture.m_buffer = pic.data();
            record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
            record.m_startTime = int64_t(n) * 333667;
            record.m_stopTime = int64_t(n + 1) * 333667;
            EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 1);
            // Read straight after the call, before the next picture moves the strengths again, and
            // compared with the values the enhancement holds at that moment.
            last = {mirel->m_analyzer.GetStat(6), mirel->m_analyzer.GetStat(7),
                    mirel->m_analyzer.GetStat(8)};
            EXPECT_EQ(mirel->m_enhance.m_sharpness, last[0]);
            EXPECT_EQ(mirel->m_enhance.m_deblock, last[1]);
            EXPECT_EQ(mirel->m_enhance.m_temporal, last[2]);
        }
        shell->Flush();
        return last;
    }
};

// The w x h window at (x, y) of each frame (x, y even).
std::vector<testpic::Y4mFrame> Cropped(const std::vector<testpic::Y4mFrame>& clip, int x, int y,
                                       int w, int h) {
    std::vector<testpic::Y4mFrame> out;
    for (const auto& f : clip) {
        testpic::Y4mFrame c;
        c.width = w;
        c.height = h;
        for (int r = 0; r < h; ++r)
            c.y.insert(c.y.end(), f.y.begin() + (y + r) * f.width + x,
                       f.y.begin() + (y + r) * f.width + x + w);
        for (int r = 0; r < h / 2; ++r) {
            // Chroma has half the size in both directions, so the position is halved as well: for
            // (96, 48) in a picture 352 wide, the first row starts at 24 * 176 + 48 = 4272. Odd
            // coordinates would shift chroma against luma.
            const int from = (y / 2 + r) * (f.width / 2) + x / 2;
            c.u.insert(c.u.end(), f.u.begin() + from, f.u.begin() + from + w / 2);
            c.v.insert(c.v.end(), f.v.begin() + from, f.v.begin() + from + w / 2);
        }
        out.push_back(std::move(c));
    }
    return out;
}

TEST(ContentAnalyzer, ShellHdEnhancementFollowsTheMeasuredContent) {
    const int frames = 6;
    const auto clip = testpic::LoadClip("foreman_cif.y4m", frames);
    ASSERT_EQ(int(clip.size()), frames);
    // The offsets are multiples of 8, so in the encoded clip further down the codec's block edges
    // still fall on the analyser's block edges after cropping.
    const auto clean = Cropped(clip, 96, 48, 176, 144);
    auto noisy = clean;
    std::mt19937 rng(11);
    std::normal_distribution<float> grain(0.0f, 6.0f);
    for (auto& f : noisy)
        for (auto& s : f.y) s = testpic::Clamp255(int(s) + int(std::lrint(grain(rng))));
    // Only luma is made flat; chroma keeps the clip's content.
    auto flat = clean;
    for (auto& f : flat) std::fill(f.y.begin(), f.y.end(), uint8_t(128));

    // Flat first: a restart keeps the latest noise measure, so the first
    // frame after it carries the previous run's.
    HdShell hd(176, 144);
    const std::array<int, 3> onFlat = hd.Strengths(flat);
    const std::array<int, 3> onClean = hd.Strengths(clean);
    const std::array<int, 3> onNoisy = hd.Strengths(noisy);
    std::printf("sharpen/deblock/temporal: clean %d %d %d, noisy %d %d %d, flat %d %d %d\n",
                onClean[0], onClean[1], onClean[2], onNoisy[0], onNoisy[1], onNoisy[2], onFlat[0],
                onFlat[1], onFlat[2]);
    EXPECT_LT(onClean[2], 94);               // little noise: the temporal strength falls
    EXPECT_GT(onNoisy[2], 94);               // noise: it rises
    EXPECT_EQ(onFlat[1], 159 - 2 * frames);  // nothing blocky: the deblocking walks down
    EXPECT_EQ(onFlat[0], 96 + 2 * frames);   // and the sharpening up

    // Placed after the checks that need no encoder, so those have already run where ffmpeg is not
    // installed.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto coarse = Cropped(Encoded(dir, 31, frames), 96, 48, 176, 144);
    // Also catches a failed encode, which returns no frames; Strengths reads clip[0] and must not
    // be given an empty clip.
    ASSERT_EQ(int(coarse.size()), frames);
    const std::array<int, 3> onCoarse = hd.Strengths(coarse);
    std::printf("coarse quantiser: %d %d %d\n", onCoarse[0], onCoarse[1], onCoarse[2]);
    EXPECT_EQ(onCoarse[1], 159 + 2 * frames);  // blocky: the deblocking walks up
    EXPECT_LT(onCoarse[0], 96);
}

}  // namespace
