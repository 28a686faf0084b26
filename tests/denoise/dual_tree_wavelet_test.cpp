#include "denoise/dual_tree_wavelet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "common/pictures.h"

namespace {

void Load16(CWaveletPyramid& p, const testpic::Plane& pic) {
    for (int r = 0; r < pic.height; ++r)
        for (int c = 0; c < pic.width; ++c) p.m_input->FixedRow(r)[c] = int16_t(16 * pic.at(c, r));
}

struct RoundTripError {
    int maxAbs = 0;
    double mean = 0;
};

// Forward, inverse, then the store rule of the denoiser ((v >> 4) + 1).
RoundTripError RoundTrip(const testpic::Plane& pic, int levels = 4) {
    CWaveletPyramid p;
    p.SetSize(pic.height, pic.width, false);
    CDualTreeWavelet t;
    Load16(p, pic);
    EXPECT_TRUE(t.Forward(p, levels, pic.height, pic.width));
    EXPECT_TRUE(t.Inverse(p, levels, pic.height, pic.width));
    RoundTripError e;
    long sum = 0;
    for (int r = 0; r < pic.height; ++r)
        for (int c = 0; c < pic.width; ++c) {
            const int v = std::clamp((p.m_output->FixedRow(r)[c] >> 4) + 1, 0, 255);
            const int d = v - pic.at(c, r);
            sum += d;
            e.maxAbs = std::max(e.maxAbs, std::abs(d));
        }
    e.mean = double(sum) / (double(pic.width) * pic.height);
    return e;
}

testpic::Plane FromClip(int w, int h) {
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const auto& f = clip[0];
    testpic::Plane p(w, h);
    // Mirrored tiling covers sizes larger than the clip.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = (x / f.width) & 1 ? f.width - 1 - x % f.width : x % f.width;
            const int sy = (y / f.height) & 1 ? f.height - 1 - y % f.height : y % f.height;
            p.at(x, y) = f.y[size_t(sy) * f.width + sx];
        }
    return p;
}

TEST(DualTreeWavelet, RoundTripWithinTheFixedPointRounding) {
    const int sizes[][2] = {{48, 48}, {64, 48}, {352, 288}, {720, 576}};
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        testpic::Plane noise(w, h), scene(w, h), flat(w, h);
        testpic::FillNoise(noise, 7);
        testpic::FillScene(scene, 3);
        for (int y = 0; y < h; ++y) std::memset(flat.row(y), 128, w);
        const testpic::Plane natural = FromClip(w, h);
        const testpic::Plane* pics[] = {&noise, &scene, &flat, &natural};
        const char* names[] = {"noise", "scene", "flat", "clip"};
        for (int i = 0; i < 4; ++i) {
            const RoundTripError e = RoundTrip(*pics[i]);
            EXPECT_LE(e.maxAbs, 1) << names[i] << " " << w << "x" << h;
            EXPECT_LE(std::abs(e.mean), 0.3)
                << names[i] << " " << w << "x" << h << " mean " << e.mean;
        }
    }
}

}  // namespace

namespace {

// Subband energy of a vertical bar shifted by 0..15 pixels, over the level's
// top-right (vertical low, horizontal high) quadrant: of one complex pair,
// and of one real tree alone. Returns (max - min) / mean for each.
void ShiftVariation(int level, double* complexVar, double* realVar) {
    const int H = 64, W = 256;
    CWaveletPyramid p;
    p.SetSize(H, W, false);
    CDualTreeWavelet t;
    std::vector<double> ec, er;
    for (int s = 0; s < 16; ++s) {
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c)
                p.m_input->FixedRow(r)[c] = int16_t(16 * (c >= 100 + s && c < 180 + s ? 200 : 50));
        ASSERT_TRUE(t.Forward(p, 4, H, W));
        const int h = p.m_floatHeight >> (level - 2), w = p.m_floatWidth >> (level - 2);
        double a = 0, b = 0;
        for (int r = 0; r < h / 2; ++r)
            for (int c = w / 2; c < w; ++c) {
                const float re = p.m_trees[0].FloatRow(r)[c], im = p.m_trees[2].FloatRow(r)[c];
                const float t0 = (re + p.m_trees[3].FloatRow(r)[c]) * 0.5f;
                a += re * re + im * im;
                b += t0 * t0;
            }
        ec.push_back(a);
        er.push_back(b);
    }
    auto var = [](const std::vector<double>& v) {
        const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        return (*mx - *mn) / (sum / v.size());
    };
    *complexVar = var(ec);
    *realVar = var(er);
}

TEST(DualTreeWavelet, ComplexSubbandsAreNearlyShiftInvariant) {
    // A wrong tree pairing or alignment leaves the complex pair as shift
    // dependent as a single real tree (measured: about 1.1 at level 2 and 1.0
    // to 1.3 at level 3); the chosen one stays near 0.42 at both.
    for (int level = 2; level <= 3; ++level) {
        double c = 0, r = 0;
        ShiftVariation(level, &c, &r);
        EXPECT_LT(c, 0.5) << "level " << level;
        EXPECT_GT(r, 2 * c) << "level " << level;
    }
}

TEST(DualTreeWavelet, FloatLevelsReconstructAndCombinationIsExact) {
    // levels = 1 still goes through float and back; 4 levels at 48x48 leave a
    // 3x3 approximation. Checked in the 16-bit domain before any rounding of
    // the store, against the input x 16.
    for (int levels : {1, 2, 4}) {
        const int H = 48, W = 48;
        testpic::Plane pic(W, H);
        testpic::FillScene(pic, 11);
        CWaveletPyramid p;
        p.SetSize(H, W, false);
        CDualTreeWavelet t;
        Load16(p, pic);
        ASSERT_TRUE(t.Forward(p, levels, H, W));
        // The combined detail quadrants hold sums and differences: s + d even.
        for (int r = H / 2; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                ASSERT_EQ((p.m_trees[0].FixedRow(r)[c] + p.m_trees[3].FixedRow(r)[c]) & 1, 0);
                ASSERT_EQ((p.m_trees[1].FixedRow(r)[c] + p.m_trees[2].FixedRow(r)[c]) & 1, 0);
            }
        ASSERT_TRUE(t.Inverse(p, levels, H, W));
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                const int d = p.m_output->FixedRow(r)[c] - 16 * pic.at(c, r);
                ASSERT_TRUE(d >= -16 && d < 0)
                    << levels << " levels at " << c << "," << r << ": " << d;
            }
    }
}

TEST(DualTreeWavelet, RefusesSizesTheLevelsDoNotDivide) {
    CWaveletPyramid p;
    p.SetSize(48, 40, false);
    CDualTreeWavelet t;
    EXPECT_FALSE(t.Forward(p, 4, 48, 40));  // 40 is not a multiple of 16
    EXPECT_TRUE(t.Forward(p, 3, 48, 40));
    EXPECT_FALSE(t.Forward(p, 3, 48, 48));  // not the pyramid's size
    EXPECT_FALSE(t.Inverse(p, 0, 48, 40));
}

TEST(DualTreeWavelet, Level1TapsAreTheQ15Filters) {
    EXPECT_EQ(Level1AnalysisLow[4], 27941);
    EXPECT_EQ(Level1AnalysisHigh[0], 2115);
    EXPECT_EQ(Level1SynthesisLow[3], 25837);
    EXPECT_EQ(Level1SynthesisHigh[3], -12367);
    int sumLow = 0;
    for (int v : Level1AnalysisLow) sumLow += v;
    EXPECT_NEAR(sumLow / 32768.0, std::sqrt(2.0), 1e-3);
}

}  // namespace

// Members of a team run a row of passes of differing sizes (none, fewer rows
// than chunks, many), one of them paused inside its chunks now and then and
// another coming only when the others may be far ahead: every row of every
// pass runs exactly once, and no chunk of a pass starts before every row of
// the pass before it is done.
TEST(RowPasses, EveryRowOnceAndEachPassAfterThePreviousOne) {
    using namespace std::chrono_literals;
    const std::vector<int> counts = {7, 0, 1, 3, 200, 5, 64, 2, 33, 1, 150};
    for (int helpers : {1, 3, 7, 9}) {
        SCOPED_TRACE(helpers);
        CWorkerTeam team(helpers);
        struct Pass {
            const std::vector<int>* counts;
            CRowPasses passes;
            std::vector<std::vector<std::atomic<int>>> runs;
            std::vector<std::atomic<int>> done;
            std::atomic<int> early{0};
        } pass;
        pass.counts = &counts;
        pass.runs = std::vector<std::vector<std::atomic<int>>>(counts.size());
        for (size_t i = 0; i < counts.size(); ++i)
            pass.runs[i] = std::vector<std::atomic<int>>(size_t(counts[i]));
        pass.done = std::vector<std::atomic<int>>(counts.size());
        pass.passes.Reset();
        team.Run(
            [](void* context, int member, int members) {
                Pass* p = static_cast<Pass*>(context);
                if (member == members - 1) std::this_thread::sleep_for(3ms);
                CRowPasses::Tickets tickets;
                for (size_t i = 0; i < p->counts->size(); ++i) {
                    auto rows = [&](int first, int last) {
                        if (i > 0 && p->done[i - 1].load() != (*p->counts)[i - 1]) ++p->early;
                        if (member == 0 && first == 0) std::this_thread::sleep_for(200us);
                        for (int r = first; r < last; ++r) ++p->runs[i][size_t(r)];
                        p->done[i] += last - first;
                    };
                    p->passes.Run(&tickets, member, members, (*p->counts)[i], 4, rows);
                }
            },
            &pass);
        EXPECT_EQ(pass.early.load(), 0);
        for (size_t i = 0; i < counts.size(); ++i)
            for (int r = 0; r < counts[i]; ++r) EXPECT_EQ(pass.runs[i][size_t(r)].load(), 1) << i;
    }
}
