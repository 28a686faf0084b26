/*
 * Checks the sharpener against a plain whole-plane reference and against values worked out from
 * the same formula. Most tests go through a helper that sizes a new sharpener, sets level keeping
 * and sharpens the plane in place. The band test instead calls BeginBands once, runs SharpenBand
 * for each band on its own thread, and joins them all before comparing. The other tests cover flat
 * areas, edges, letterbox bars, the strength limit and sizes that are refused.
 */
#include "kernels/sharpener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/pictures.h"

namespace {

using testpic::Plane;

// Whole-plane reference written straight from the rules: active rows, the
// 16x [1 2 1]^2 blur (+8) over them with edges repeated, then the
// gradient-weighted unsharp mask on the inner active rows.
void ReferenceSharpen(Plane& p, int strength, bool keepLevel = false) {
    const int W = p.width, H = p.height;
    if (strength <= 0) return;
    // The strength is capped at 511 and divided in whole steps of 4: 1 to 3 give a scale of 0 and
    // change nothing, 259 gives 64, 260 gives 65 and the largest scale is 127.
    const int scale = std::min(strength, 511) / 4;
    auto black = [&](int y) {
        for (int x = 0; x < W; ++x)
            if (p.at(x, y) != 16) return false;
        return true;
    };
    // The bounds start at the whole plane and move only when a row that is not black turns up in
    // the searched part. If that part is all black, the bound stays at the plane's edge and the
    // bar counts as picture.
    int top = 0, bottom = H - 1;
    for (int y = 0; y < H / 4; ++y)
        if (!black(y)) {
            top = y;
            break;
        }
    // For 128 rows this searches rows 127 down to 97, while the search from the top covers rows 0
    // to 31.
    for (int y = H - 1; y >= 3 * H / 4 + 1; --y)
        if (!black(y)) {
            bottom = y;
            break;
        }
    auto cx = [&](int x) { return std::clamp(x, 0, W - 1); };
    // Rows are clamped to the active range, not to the plane, so the black of a bar never bleeds
    // into the blur of the picture's first and last rows.
    auto B = [&](int y, int x) {
        y = std::clamp(y, top, bottom);
        return p.at(cx(x - 1), y) + 2 * p.at(x, y) + p.at(cx(x + 1), y);
    };
    std::vector<int> V(size_t(W) * H);
    for (int y = top; y <= bottom; ++y)
        for (int x = 0; x < W; ++x)
            V[size_t(y) * W + x] = B(y - 1, x) + 2 * B(y, x) + B(y + 1, x) + 8;
    // Only the column is clamped here. Rows outside top to bottom were never filled in, and the
    // loop below stays one row inside them so that y - 1 and y + 1 are valid.
    auto v = [&](int y, int x) { return V[size_t(y) * W + cx(x)]; };
    Plane out = p;
    for (int y = top + 1; y <= bottom - 1; ++y)
        for (int x = 0; x < W; ++x) {
            // Level keeping: 16 x (sample - blur) exactly, rounded to nearest.
            int c = 16 * p.at(x, y) - v(y, x) + (keepLevel ? 8 : 0);
            // The gradient is the larger of the vertical and horizontal differences across two
            // samples, on the 16x scale: 256 means 16 levels.
            int g =
                std::max(std::abs(v(y - 1, x) - v(y + 1, x)), std::abs(v(y, x - 1) - v(y, x + 1)));
            // The gain is 128 for gradients up to 128, rises to 256 at a gradient of 256, and is
            // back at 128 from 384 on, so medium edges are sharpened the most.
            int gain = std::max(128, 256 - std::abs(256 - g));
            long long prod = (long long)c * (scale * gain) + (keepLevel ? 32768 : 0);
            // Integer division truncates towards zero, so negative products need this form to
            // round down: -1024 gives -1, not 0.
            int d = int(prod >= 0 ? prod / 65536 : -((-prod + 65535) / 65536));  // floor
            out.at(x, y) = testpic::Clamp255(p.at(x, y) + d);
        }
    p = out;
}

// Each call uses a new sharpener, so nothing carries over between cases. The assertion leaves only
// this helper: if sizing fails, the test goes on with the plane unsharpened.
void Sharpen(Plane& p, int strength, const SharpenerKernels& k, bool keepLevel = false) {
    CSharpener s;
    ASSERT_TRUE(s.SetSize(p.width, p.height, p.stride));
    s.SetKeepLevel(keepLevel);
    s.Apply(p.data(), strength, k);
}

TEST(Sharpener, MatchesReferenceForBothKernelSets) {
    struct Case {
        int w, h, extraStride, strength;
    };
    // The widths include 1 and 2, where the left and right neighbours are clamped onto the same
    // few samples. The strengths include 4, the smallest with any effect, both sides of the step
    // at 260, and 1000, which is above the cap.
    const Case cases[] = {{64, 48, 0, 64},   {17, 13, 3, 100}, {1, 9, 0, 200},   {2, 5, 1, 64},
                          {9, 9, 7, 300},    {10, 7, 0, 511},  {11, 12, 5, 40},  {45, 31, 19, 259},
                          {33, 20, 15, 260}, {80, 24, 0, 4},   {50, 40, 6, 1000}};
    const SharpenerKernels* sets[] = {&SharpenerKernelsC(), &SharpenerKernelsBest()};
    for (const Case& c : cases)
        for (int pic = 0; pic < 3; ++pic)
            for (bool keepLevel : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " s=" << c.strength
                                                  << " picture " << pic << " keep " << keepLevel);
                Plane src(c.w, c.h, c.extraStride);
                if (pic == 0) testpic::FillScene(src, 7);
                if (pic == 1) testpic::FillNoise(src, 11);
                if (pic == 2) testpic::FillGradient(src, 9, 5);
                Plane want = src;
                ReferenceSharpen(want, c.strength, keepLevel);
                for (const SharpenerKernels* k : sets) {
                    Plane got = src;
                    Sharpen(got, c.strength, *k, keepLevel);
                    EXPECT_TRUE(testpic::SamePlanes(got, want));
                    EXPECT_TRUE(got.CanariesIntact());
                }
            }
}

// Bands on threads of their own, all at once, give the whole-plane bytes for
// any band count, including more bands than rows, letterbox bars and the
// clip; one sharpener serves counts that grow and shrink.
TEST(Sharpener, BandsOnThreadsGiveTheWholePlaneBytes) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(clip.size(), 1u);
    struct Case {
        int w, h, extraStride, strength, bars;
    };
    const Case cases[] = {{176, 144, 0, 96, 0}, {45, 31, 19, 259, 0},  {33, 20, 15, 300, 0},
                          {17, 5, 3, 100, 0},   {40, 128, 8, 128, 10}, {9, 3, 0, 64, 0}};
    for (const Case& c : cases)
        for (bool keepLevel : {false, true}) {
            Plane src(c.w, c.h, c.extraStride);
            if (c.w == clip[0].width && c.h == clip[0].height) {
                for (int y = 0; y < src.height; ++y)
                    std::copy_n(&clip[0].y[size_t(y) * src.width], src.width, src.row(y));
            } else {
                testpic::FillScene(src, 5);
            }
            for (int y = 0; y < c.bars; ++y) std::fill(src.row(y), src.row(y) + c.w, 16);
            for (int y = c.h - c.bars; y < c.h; ++y) std::fill(src.row(y), src.row(y) + c.w, 16);
            for (const SharpenerKernels* k : {&SharpenerKernelsC(), &SharpenerKernelsBest()}) {
                Plane want = src;
                Sharpen(want, c.strength, *k, keepLevel);
                // This sharpener is kept for all the band counts, so going from 41 bands to 4
                // shows whether anything is left over from the larger split.
                CSharpener s;
                ASSERT_TRUE(s.SetSize(c.w, c.h, src.stride));
                s.SetKeepLevel(keepLevel);
                for (int bands : {1, 2, 3, 8, 41, 4}) {
                    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " keep " << keepLevel
                                                      << " bands " << bands);
                    Plane got = src;
                    ASSERT_TRUE(s.BeginBands(got.data(), c.strength, bands, *k));
                    std::vector<std::thread> threads;
                    // The last band starts first, so the result cannot lean on the bands starting
                    // from the top. The index is captured by value because the loop changes it
                    // while the threads run.
                    for (int b = bands - 1; b >= 0; --b)
                        threads.emplace_back([&s, b] { s.SharpenBand(b); });
                    for (auto& t : threads) t.join();
                    EXPECT_TRUE(testpic::SamePlanes(got, want));
                    EXPECT_TRUE(got.CanariesIntact());
                }
            }
        }
    // With two rows, both are first or last active rows and there is nothing to sharpen. A
    // strength of 3 is refused because 3 / 4 gives a scale of 0.
    CSharpener s;
    Plane p(16, 2);
    ASSERT_TRUE(s.SetSize(16, 2, p.stride));
    EXPECT_FALSE(s.BeginBands(p.data(), 128, 2));  // fewer than three rows
    ASSERT_TRUE(s.SetSize(16, 8, p.stride));
    EXPECT_FALSE(s.BeginBands(p.data(), 3, 2));  // no gain
    EXPECT_FALSE(s.BeginBands(nullptr, 128, 2));
    EXPECT_FALSE(s.BeginBands(p.data(), 128, 0));
}

// The plain form darkens a flat area by one level (two from strength 260);
// the level-keeping form leaves it exactly, at every strength, and still
// sharpens an edge.
TEST(Sharpener, LevelKeepingLeavesFlatAreasExactly) {
    for (int level : {17, 128, 235, 255})
        for (int strength : {4, 96, 259, 260, 511}) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " s=" << strength);
            Plane plain(40, 24), kept(40, 24);
            for (Plane* p : {&plain, &kept})
                for (int y = 0; y < 24; ++y)
                    for (int x = 0; x < 40; ++x) p->at(x, y) = uint8_t(level);
            Sharpen(plain, strength, SharpenerKernelsBest());
            Sharpen(kept, strength, SharpenerKernelsBest(), true);
            // On a flat area the blur bias leaves -8, and the gain is 128. Strength 259 gives -8 *
            // 64 * 128 = -65536, exactly one level down; 260 gives -66560, which rounds down to
            // two. Level keeping adds 8 first, so the difference is 0.
            EXPECT_EQ(plain.at(20, 12), level - (strength >= 260 ? 2 : 1));
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 40; ++x) ASSERT_EQ(kept.at(x, y), level) << x << "," << y;
        }
    // At strength 96 the scale is 24 and the gain at this step is 128. The change is 7.5 levels on
    // each side, and halves round up, so 100 becomes 93 and 140 becomes 148. Column 5 is too far
    // from the step to change.
    Plane edge(40, 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) edge.at(x, y) = uint8_t(x < 20 ? 100 : 140);
    Sharpen(edge, 96, SharpenerKernelsBest(), true);
    EXPECT_LT(edge.at(19, 12), 100);
    EXPECT_GT(edge.at(20, 12), 140);
    EXPECT_EQ(edge.at(5, 12), 100);
}

TEST(Sharpener, MatchesReferenceOnTheTestClip) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(clip.size(), 1u);
    Plane src(clip[0].width, clip[0].height, 16);
    // The clip's rows are packed while the plane's have 16 samples of padding, so the copy goes
    // row by row.
    for (int y = 0; y < src.height; ++y)
        std::copy_n(&clip[0].y[size_t(y) * src.width], src.width, src.row(y));
    Plane want = src, got = src;
    ReferenceSharpen(want, 96);
    Sharpen(got, 96, SharpenerKernelsBest());
    EXPECT_TRUE(testpic::SamePlanes(got, want));
}

TEST(Sharpener, LeavesLetterboxBarsAlone) {
    struct Case {
        int blackTop, blackBottom;
        int firstChanged, lastChanged;  // rows that may change
    };
    const int H = 128;
    // Bars are found in the top and bottom quarters only; the first and
    // last active rows are blurred but never sharpened.
    const Case cases[] = {{30, 0, 31, H - 2},
                          {0, 0, 1, H - 2},
                          {10, 12, 11, H - 14},
                          {32, 32, 1, H - 2}};  // bars filling a quarter count as picture
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bars " << c.blackTop << "/" << c.blackBottom);
        Plane p(40, H);
        testpic::FillScene(p, 3, 8);
        for (int y = 0; y < c.blackTop; ++y) std::fill(p.row(y), p.row(y) + p.width, 16);
        for (int y = H - c.blackBottom; y < H; ++y) std::fill(p.row(y), p.row(y) + p.width, 16);
        Plane out = p;
        Sharpen(out, 128, SharpenerKernelsBest());
        for (int y = 0; y < H; ++y) {
            bool changed = !testpic::SamePixels(p.row(y), 0, out.row(y), 0, p.width, 1);
            // Only the two limits must show a change; a row between them may happen to stay as it
            // is. In the case with 32-row bars the limits lie in flat black, and the rounding step
            // from 16 to 15 is what changes them.
            if (y < c.firstChanged || y > c.lastChanged) {
                EXPECT_FALSE(changed) << "row " << y;
            } else if (y == c.firstChanged || y == c.lastChanged) {
                EXPECT_TRUE(changed) << "row " << y;
            }
        }
    }
}

TEST(Sharpener, FlatAreasOnlyTakeTheRoundingStep) {
    // A flat area has no detail to amplify: it keeps its level but for the
    // rounding step of the blur bias (one level below 260, two from there).
    const struct {
        int strength, step;
    } cases[] = {{0, 0}, {3, 0}, {4, -1}, {259, -1}, {260, -2}, {511, -2}, {4000, -2}};
    for (auto c : cases)
        for (int level : {16, 100, 255}) {
            SCOPED_TRACE(::testing::Message() << "strength " << c.strength << " level " << level);
            Plane p(37, 20);
            std::fill(p.storage.begin(), p.storage.end(), uint8_t(level));
            Sharpen(p, c.strength, SharpenerKernelsBest());
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    // The first and last active rows are never sharpened, so they keep the level
                    // even where the inner rows drop.
                    int want = (y == 0 || y == p.height - 1) ? level : level + c.step;
                    ASSERT_EQ(p.at(x, y), want) << "at " << x << "," << y;
                }
        }
}

TEST(Sharpener, EdgesGainContrastAndHugeStrengthsActAsTheLargest) {
    Plane p(48, 24);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.at(x, y) = x < 24 ? 60 : 140;
    Plane mild = p, strong = p, huge = p;
    Sharpen(mild, 64, SharpenerKernelsBest());
    Sharpen(strong, 511, SharpenerKernelsBest());
    Sharpen(huge, 100000, SharpenerKernelsBest());
    for (int y = 1; y < p.height - 1; ++y) {
        // The limit is 59, not 60, because the rounding step alone takes flat 60 down to 59 at
        // this strength. The step itself moves column 23 by -10.25 levels, rounded down to -11,
        // which gives 49.
        EXPECT_LT(mild.at(23, y), 59);  // darker side darker, brighter side brighter
        EXPECT_GT(mild.at(24, y), 140);
        EXPECT_LT(strong.at(23, y), mild.at(23, y));
        EXPECT_GT(strong.at(24, y), mild.at(24, y));
    }
    // Both 511 and 100000 end up at a scale of 127, so the planes must match byte for byte.
    EXPECT_TRUE(testpic::SamePlanes(huge, strong));
}

TEST(Sharpener, UnsizedOrRefusedSizesDoNothing) {
    Plane p(32, 16);
    testpic::FillScene(p, 5);
    Plane before = p;
    CSharpener s;
    s.Apply(p.data(), 128);  // never sized
    // A stride of 31 is shorter than the width of 32. After a refused size the sharpener still has
    // no usable one, so Apply must leave the plane as it was.
    EXPECT_FALSE(s.SetSize(32, 16, 31));
    s.Apply(p.data(), 128);
    EXPECT_FALSE(s.SetSize(0, 16, 32));
    s.Apply(p.data(), 128);
    s.Apply(nullptr, 128);
    EXPECT_TRUE(testpic::SamePlanes(p, before));
}

}  // namespace
