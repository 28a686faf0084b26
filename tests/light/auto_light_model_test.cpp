// Independent models of the automatic-lighting engine's stages, written as
// plain loops from the rules, each compared with the engine's stage run on
// its own on real-looking pictures: the clip, a darkened and a letterboxed
// copy, gradients, edges, noise and sizes off the 16-pixel grid. Integer
// stages must match byte for byte; the tile tables, built in single
// precision, must match within the tolerance their test states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "light/auto_light_engine.h"
#include "light/auto_light_engine_test_hooks.h"
#include "light/auto_light_kernels.h"
#include "light/kvlx_pictures.h"

namespace {

using Access = AutoLightEngineTestAccess;
using kvlxtest::Dim;
using kvlxtest::Yuv;
using Bytes = std::vector<uint8_t>;

constexpr double kPi = 3.14159265358979323846;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- pictures ----------------------------------------------------------------

struct Picture {
    // The name is fed to SCOPED_TRACE, so that a failing comparison tells which picture it came
    // from.
    std::string name;
    Yuv p;
};

// Black bars above and below, with neutral chroma in them.
Yuv Letterboxed(const Yuv& src, int bar) {
    Yuv p = src;
    for (int i = 0; i < p.Height(); ++i)
        if (i < bar || i >= p.Height() - bar)
            for (int x = 0; x < p.Width(); ++x) p.y.at(x, i) = 16;
    // A chroma row i lies over luma rows 2i and 2i + 1, hence the doubled index. With a bar of 40
    // in 288 rows, chroma rows 0..19 and 124..143 become neutral, matching luma rows 0..39 and
    // 248..287.
    for (int i = 0; i < p.u.height; ++i)
        if (2 * i < bar || 2 * i >= p.Height() - bar)
            for (int x = 0; x < p.u.width; ++x) p.u.at(x, i) = p.v.at(x, i) = 128;
    return p;
}

// Every chroma pair somewhere, near-grey and reddish samples included.
void FillChromaSweep(Yuv& p) {
    for (int i = 0; i < p.u.height; ++i)
        for (int j = 0; j < p.u.width; ++j) {
            p.u.at(j, i) = static_cast<uint8_t>((j * 7 + i) % 256);
            p.v.at(j, i) = static_cast<uint8_t>((i * 11 + j * 3) % 256);
            if ((i / 4 + j / 4) % 5 == 0) {  // near grey: |U - 128| + |V - 128| < 5
                // U runs over 126..130 and V over 126..128, so each is at most 2 away from 128 and
                // the two distances add up to 0..4. Those sums are the row indices of the nearGrey
                // table in the chroma model.
                p.u.at(j, i) = static_cast<uint8_t>(126 + (j % 5));
                p.v.at(j, i) = static_cast<uint8_t>(126 + (i % 3));
            }
        }
}

// Builds the shared inputs afresh for each caller. The tests iterate over the returned vector by
// non-const reference, which keeps it alive for the loop and lets LoadedEngine take mutable plane
// pointers. The sizes are mixed on purpose: 100x60, 200x120 and 338x250 need padding to reach
// multiples of 16, while 352x288 and 64x48 do not.
std::vector<Picture> Pictures() {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const Yuv frame = kvlxtest::FromY4m(clip[0]);
    std::vector<Picture> out;
    out.push_back({"clip", frame});
    out.push_back({"dark clip", Dim(frame)});
    out.push_back({"letterboxed clip", Letterboxed(frame, 40)});
    Yuv gradient(200, 120);
    // Column 0 gives 0 and column 199 gives 255, so luma below 16 and above 235 occurs as well,
    // where the tile tables must stay the identity.
    for (int i = 0; i < 120; ++i)
        for (int x = 0; x < 200; ++x) gradient.y.at(x, i) = static_cast<uint8_t>(x * 255 / 199);
    FillChromaSweep(gradient);
    out.push_back({"full-range gradient 200x120", gradient});
    Yuv edges = kvlxtest::Scene(100, 60, 7);
    out.push_back({"edges 100x60", edges});
    Yuv noise(64, 48);
    testpic::FillNoise(noise.y, 3);
    testpic::FillNoise(noise.u, 4);
    testpic::FillNoise(noise.v, 5);
    out.push_back({"noise 64x48", noise});
    // Dark, with a few specular highlights too sparse to move the white point.
    Yuv highlights = Dim(frame);
    // Both strides are multiples of 4, so all 6 x 8 = 48 highlights land on the sparse histogram
    // grid. That grid holds 88 x 72 = 6336 samples, and the white point needs a running count
    // above 6336 / 128 = 49, so these 48 alone do not reach it. Denser highlights would change
    // what the picture tests.
    for (int i = 0; i < 288; i += 52)
        for (int x = 0; x < 352; x += 44) highlights.y.at(x, i) = 255;
    out.push_back({"dark clip with highlights", highlights});
    // Mid-range, with sparse samples beyond the black and white points: the
    // occupied ends decide the exposure term.
    Yuv mid = frame;
    // Scaling squeezes the luma into 60..170, leaving room below and above for the sparse extremes
    // set next.
    for (int i = 0; i < 288; ++i)
        for (int x = 0; x < 352; ++x)
            mid.y.at(x, i) = static_cast<uint8_t>(60 + frame.y.at(x, i) * 110 / 255);
    // Positions are multiples of 4, so the histogram sees all 20 samples of either kind, too few
    // to pass the limit of 49. They still become the lowest and highest occupied bins, 41 and 190,
    // which give (41 - 16) / 2 + 190 - 235 = -33. That value is the exposure term whenever the
    // black and white points give less.
    for (int k = 0; k < 20; ++k) {
        mid.y.at(16 * k, 8 * k) = 41;
        mid.y.at(16 * k + 8, 8 * k + 4) = 190;
    }
    out.push_back({"mid-range clip with sparse extremes", mid});
    Yuv darkScene = kvlxtest::Scene(338, 250, 11, 352);  // rows further apart than the width
    for (int i = 0; i < 250; ++i)
        for (int x = 0; x < 338; ++x) darkScene.y.at(x, i) = darkScene.y.at(x, i) / 3;
    out.push_back({"dark scene 338x250", darkScene});
    return out;
}

// Sizes an engine and loads the picture, running no stage yet, so that a test can call a single
// stage on known input. The view is local to this function; the tests afterwards read the engine's
// planes through Access::In and Access::Out.
std::unique_ptr<CAutoLightEngine> LoadedEngine(Yuv& p) {
    auto e = std::make_unique<CAutoLightEngine>();
    e->SetSize({0, p.Width(), p.Height()});
    CFrameView view(p.y.data(), p.u.data(), p.v.data(), p.Width(), p.Height(), p.Pitch());
    Access::Load(*e, view);
    return e;
}

// Takes a snapshot by value. Several stages overwrite their input plane, so the snapshot a model
// works on has to be taken before the engine's stage runs.
Bytes Copy(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The first differing byte of two w x h planes, or success.
::testing::AssertionResult Same(const Bytes& want, const uint8_t* got, int w, int h) {
    // The model's bytes must be packed with a row stride of w, like the engine's planes. Tile
    // tables are compared through the same function as one row of n bytes, in which case the
    // reported x is the index into the table.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (want[i] != got[i])
                return ::testing::AssertionFailure() << "at (" << x << "," << y << "): model "
                                                     << int(want[i]) << ", engine " << int(got[i]);
        }
    return ::testing::AssertionSuccess();
}

// ---- the working copy and the global statistics -----------------------------

// The padded working luma: rows copied, the missing right columns and bottom
// rows mirrored from the last real ones.
Bytes ModelPadded(const testpic::Plane& src, int w16, int h16) {
    Bytes out(static_cast<size_t>(w16) * h16);
    for (int y = 0; y < h16; ++y) {
        // The mirror repeats the edge sample: with 60 rows padded to 64, rows 60, 61, 62 and 63
        // come from rows 59, 58, 57 and 56. This needs no more padding than there are source rows,
        // which holds because luma gains at most 15 rows and the engine bypasses pictures under
        // 32.
        const int sy = y < src.height ? y : 2 * src.height - 1 - y;
        for (int x = 0; x < w16; ++x) {
            const int sx = x < src.width ? x : 2 * src.width - 1 - x;
            out[static_cast<size_t>(y) * w16 + x] = src.at(sx, sy);
        }
    }
    return out;
}

// The scalar members have no initial values; ModelMeasureLuma fills them all before it returns.
// The counts are numbers of samples on the 4 x 4 grid, not of pixels.
struct ModelGlobal {
    int counts[256] = {};
    int meanLuma, darkMean, brightMean, highlightMean, exposure;
};

ModelGlobal ModelMeasureLuma(const Bytes& Y, int W16, int H16) {
    ModelGlobal g;
    int n = 0;
    for (int y = 0; y < H16; y += 4)
        for (int x = 0; x < W16; x += 4) ++g.counts[Y[static_cast<size_t>(y) * W16 + x]], ++n;
    // The black point b is the lowest level at which the running count exceeds n / 128, and the
    // white point w the highest, counted from above. For 352x288 that is the 50th sample from
    // either end. The upward scan must stop, since the full count n exceeds n / 128; the downward
    // one leaves out level 0, so a wholly black picture keeps w = 0.
    int b = 256, w = 0, run = 0;
    for (int i = 0; i < 256; ++i) {
        run += g.counts[i];
        if (run > n / 128) {
            b = i;
            break;
        }
    }
    run = 0;
    for (int i = 255; i > 0; --i) {
        run += g.counts[i];
        if (run > n / 128) {
            w = i;
            break;
        }
    }
    // These are the outermost occupied bins, where a single sample is enough, unlike b and w. Both
    // searches end because the histogram holds at least one sample.
    int e = 0, h = 255;
    while (g.counts[e] == 0) ++e;
    while (g.counts[h] == 0) --h;
    // The means use a second, sparser sampling: every 64th byte of the packed plane, counted
    // straight through the rows. At a width of 352 the sampled columns therefore shift by 32 from
    // one row to the next. The padded size is a multiple of 256, so the divisor below equals the
    // number of samples.
    std::vector<int> samples;
    for (size_t i = 0; i < Y.size(); i += 64) samples.push_back(Y[i]);
    long sum = 0;
    for (int s : samples) sum += s;
    const long divisor = static_cast<long>(W16) * H16 / 64;
    const int M = divisor ? static_cast<int>(sum / divisor) : 128;
    // Mean over the samples that pass the test, truncated, or 0 when none does. A flat picture has
    // no sample above its mean M, so its brightMean is 0.
    auto meanOf = [&](auto keep) {
        long s = 0, k = 0;
        for (int v : samples)
            if (keep(v)) s += v, ++k;
        return k ? static_cast<int>(s / k) : 0;
    };
    g.darkMean = meanOf([&](int v) { return v <= M; });
    g.brightMean = meanOf([&](int v) { return v > M; });
    // Reads g.brightMean, so it has to come after the line that sets it. On a flat picture at 60,
    // brightMean is 0 and the highlight mean becomes 60, the mean of all samples above 0.
    g.highlightMean = meanOf([&](int v) { return v > g.brightMean; });
    // f comes from the black and white points and is at most 12; k comes from the occupied ends
    // and stays within -36..-24. Their maximum therefore lies in -36..12. A full-range picture
    // with ends 0 and 255 gives k = min(-8 + 20, -24) = -24.
    const int f = std::min(w + (b - 16) / 2 - 235, 12);
    const int k = std::min(Clamp((e - 16) / 2 + h - 235, -36, 36), -24);
    g.exposure = std::max(f, k);
    // The clamp comes last because the dark and bright samples above are divided at the true mean
    // M, not at the limited one.
    g.meanLuma = Clamp(M, 64, 140);
    return g;
}

// The working copy, the sparse histogram, black and white points, the
// sparse means and the exposure term.
TEST(AutoLightModel, WorkingCopyAndGlobalStatisticsMatchTheModel) {
    for (Picture& pic : Pictures()) {
        SCOPED_TRACE(pic.name);
        auto e = LoadedEngine(pic.p);
        // The padded planes are checked before the statistics, so that a fault in the copy shows
        // up as such and not as a wrong mean. The model measures its own padded luma rather than
        // the engine's.
        const int W16 = Access::W16(*e), H16 = Access::H16(*e);
        const Bytes Y = ModelPadded(pic.p.y, W16, H16);
        ASSERT_TRUE(Same(Y, Access::In(*e).Y(), W16, H16));
        ASSERT_TRUE(
            Same(ModelPadded(pic.p.u, W16 / 2, H16 / 2), Access::In(*e).U(), W16 / 2, H16 / 2));
        ASSERT_TRUE(
            Same(ModelPadded(pic.p.v, W16 / 2, H16 / 2), Access::In(*e).V(), W16 / 2, H16 / 2));
        Access::MeasureLuma(*e);
        const ModelGlobal want = ModelMeasureLuma(Y, W16, H16);
        const auto got = Access::GetGlobal(*e);
        EXPECT_EQ(got.meanLuma, want.meanLuma);
        EXPECT_EQ(got.darkMean, want.darkMean);
        EXPECT_EQ(got.brightMean, want.brightMean);
        EXPECT_EQ(got.highlightMean, want.highlightMean);
        EXPECT_EQ(got.exposure, want.exposure);
        EXPECT_EQ(got.liftGain, 1.0f);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(Access::In(*e).m_stats[0].counts[i], want.counts[i]) << "bin " << i;
    }
}

// ---- tile tables -------------------------------------------------------------

struct Geometry {
    int W16, H16, g, step, tilesX, tilesY;
};

// Worked through for 1920x1080: the height pads to 1088, a quarter of it is 272, already a
// multiple of 16, and the step is 68. Across, 1920 pixels need 29 steps and down, 1088 need 16,
// giving 32 x 19 tiles. The extra 3 are there because a block is blended from four tiles in each
// direction. The step is a multiple of 4, so tile edges fall on the sampling grid.
Geometry ModelGeometry(int w, int h) {
    Geometry k;
    k.W16 = (w + 15) & ~15;
    k.H16 = (h + 15) & ~15;
    k.g = (std::min(k.W16, k.H16) / 4 + 15) & ~15;
    k.step = k.g / 4;
    k.tilesX = (k.W16 + k.step - 1) / k.step + 3;
    k.tilesY = (k.H16 + k.step - 1) / k.step + 3;
    return k;
}

// Rises from 0 to 1 as the tile level m falls below the reference r, with 0.5 at m = r. The
// transition has a fixed width: 15 levels below the reference the result is already about 0.998.
float DarknessA(int m, int r) {
    return static_cast<float>(0.5 + 0.5 * std::tanh(kPi * (r - m) / 15.0));
}
// The same curve with a width in proportion to m, used for tiles darker than the picture's dark
// mean. Level 0 is replaced by 1 because m is the divisor.
float DarknessB(int m, int r) {
    if (m == 0) m = 1;
    return static_cast<float>(0.5 + 0.5 * std::tanh(2 * kPi * (r - m) / m));
}
// Weight of a histogram bin, falling from 1 to 0 as l passes 256. The caller passes l = 256 - ref
// + v, so the midpoint of 0.5 lies at the bin v = ref. An r of 0 selects the fixed width of 20;
// otherwise r is the tile level plus one, and 1 is raised to 2 to keep the divisor r - 1 from
// being zero.
float BinWeight(int r, int l) {
    if (r == 0) return static_cast<float>(0.5 - 0.5 * std::tanh(kPi * (l - 256) / 20.0));
    if (r == 1) r = 2;
    return static_cast<float>(0.5 - 0.5 * std::tanh(2 * kPi * (l - 256) / (r - 1)));
}
int Sqrt16(int n) { return n == 0 ? 1 : static_cast<int>(std::sqrt(static_cast<double>(n))); }

// The value-major tables of every tile: AnalyzeTile, then BuildTileLut.
Bytes ModelTileTables(const Bytes& Y, const Geometry& k, const Access::Global& G, int strength) {
    // Tables are stored value-major: the entries of all tiles for value 0 come first, then those
    // for value 1, so tile t finds value v at v * tiles + t. The blend model and the tests index
    // them the same way.
    const size_t tiles = static_cast<size_t>(k.tilesX) * k.tilesY;
    Bytes luts(tiles * 256);
    const int ref = (3 * G.darkMean + G.meanLuma) / 4;
    for (int j = 0; j < k.tilesY; ++j)
        for (int i = 0; i < k.tilesX; ++i) {
            // Tile i starts at (i - 3) steps and is cut to the picture, so tile 0 covers one step
            // of the picture and tile 3 is the first to start at column 0. The last tile starts
            // inside the padded width, so no tile is empty and the division by total is defined.
            const int left = std::max((i - 3) * k.step, 0);
            const int right = std::min((i - 3) * k.step + k.g, k.W16);
            const int top = std::max((j - 3) * k.step, 0);
            const int bottom = std::min((j - 3) * k.step + k.g, k.H16);
            long h[256] = {};
            // One pixel in sixteen is read and counted as 16, so the counts add up to the tile's
            // area in pixels. This holds exactly because the tile bounds are multiples of 4.
            for (int y = top; y < bottom; y += 4)
                for (int x = left; x < right; x += 4)
                    h[Y[static_cast<size_t>(y) * k.W16 + x]] += 16;
            long total = 0, weighted = 0;
            for (int v = 0; v < 256; ++v) total += h[v], weighted += v * h[v];
            const int m = static_cast<int>(weighted / total);
            long sq = 0;
            for (int v = 0; v < 256; ++v) sq += static_cast<long>(v - m) * (v - m) * h[v];
            const int variance =
                static_cast<int>(static_cast<float>(sq) / static_cast<float>(total));
            const int sd = Sqrt16(variance);
            int q = m;
            // In a tile of high contrast the mean of the part below m stands for its level, so
            // that a bright half does not hide a dark one. The divisor c cannot be zero here: were
            // no value below the truncated mean m, the mean of v - m would be under 1, the
            // variance under 255 and sd at most 15.
            if (sd > 30) {
                long s = 0, c = 0;
                for (int v = 0; v < m; ++v) s += v * h[v], c += h[v];
                q = static_cast<int>(s / c);
            }
            const float F = q >= G.darkMean ? DarknessA(q, ref) : DarknessB(q, ref);
            // As F goes from 0 to 1, s goes from 0.85 to 1, so darker tiles get slightly higher
            // bin limits below.
            const float s = (0.2f * F + 0.8f) * 0.75f + 0.25f;
            float L[256];
            // L[v] is the highest density a bin may keep, in units where 1 is the average bin.
            // With s = 1, a bin well below the reference would get (1 + 2) * 1 = 3 and is cut to
            // 2.45, while one well above it gets about 1. Highlights from D upward have the fixed
            // limit 1.75.
            const int D = std::max(G.highlightMean, 210);
            for (int v = 0; v < 256; ++v) {
                const float W =
                    v < G.darkMean ? BinWeight(q + 1, 256 - ref + v) : BinWeight(0, 256 - ref + v);
                L[v] = v < D ? (1 + 2 * s * W) * (0.5f * s + 0.5f) : 1.75f;
                L[v] = std::min(L[v], v < 16 ? 1.75f : 2.45f);
            }
            // The lift is how far the tile lies below the picture's limited mean, floored at -4
            // before the gain. With meanLuma 90, m = 40 and q = 30, o is 90 - 35 = 55 at gain 1.
            const float o =
                static_cast<float>(std::max(G.meanLuma - ((m + q) >> 1), -4)) * G.liftGain;
            float lift;
            int spread;
            if (G.exposure > 0 && o > 0) {
                lift = std::min(16.0f, o);
                spread = static_cast<int>(lift);
            } else {
                // With an exposure of -24 the cap is 40, so an o of 55 gives a lift of 40 spread
                // over 80 bins, half a level in each. A negative lift makes the spread zero or
                // negative, which skips the spreading loop further down and also its division; it
                // still enters the rate.
                lift = std::min(static_cast<float>(16 - G.exposure), o);
                spread = static_cast<int>(2 * lift);
            }
            const float A = static_cast<float>((right - left) * (bottom - top));
            float dens[256], c[256];
            // Scaled so that the 256 densities add up to 256 and an evenly filled bin has density
            // 1.
            for (int v = 0; v < 256; ++v) dens[v] = static_cast<float>(h[v]) * 256.0f / A;
            float excess = 0, outside = 0;
            for (int v = 16; v <= 235; ++v) {
                // Each bin moves towards the average density and is then limited. What it loses is
                // collected as excess and given back evenly through the rate, together with the
                // mass of the bins outside 16..235.
                c[v] = std::min(0.375f * dens[v] + 0.625f, L[v]);
                excess += dens[v] - c[v];
            }
            for (int v = 0; v < 256; ++v)
                if (v < 16 || v > 235) outside += dens[v];
            // The rate makes the curve end in the right place. The densities add up to 256, and
            // taking off 36 leaves 220 for the 220 bins from 16 to 235. Once the lift is spread, c
            // plus the rate therefore sums to 220, and K, starting at 16, ends at 236, which the
            // entry's limit cuts to 235.
            const float rate = (excess + outside - lift - 36) / 220;
            for (int v = 16; v < 16 + spread && v <= 235; ++v) c[v] += lift / spread;
            const size_t t = static_cast<size_t>(j) * k.tilesX + i;
            float K = 16.0f;
            for (int v = 0; v < 256; ++v) {
                int entry = v;
                if (v >= 16 && v <= 235) {
                    K += c[v] + rate;
                    const int kk = static_cast<int>(std::nearbyint(K));
                    // Strength scales the distance from the identity in 128ths: 0 gives v, 128
                    // gives the curve, and 384 goes three times as far, which is why the clamp is
                    // needed. With kk = 60, v = 40 and strength 96 the entry is (20 * 96 + 5120)
                    // >> 7 = 55.
                    entry = std::max(std::min(((kk - v) * strength + 128 * v) >> 7, 235), 0);
                }
                luts[v * tiles + t] = static_cast<uint8_t>(entry);
            }
        }
    return luts;
}

// The tile tables from the picture's own statistics and from chosen ones
// that reach the other branches (a positive exposure term, a high dark
// mean, highlights above 210, a lift gain other than 1), at several
// strengths; then the temporal blend of the tables. The tables are built in
// single precision: an entry may land one level off where a running sum
// sits on a rounding boundary, so at most one entry in 2000 may differ, by
// one level; everything else matches exactly.
TEST(AutoLightModel, TileTablesMatchTheModel) {
    struct Case {
        const char* name;
        bool measured;
        Access::Global g;
        int strength;
    } cases[] = {
        {"measured, strength 96", true, {}, 96},
        {"measured, strength 128", true, {}, 128},
        {"measured, strength 384", true, {}, 384},
        {"positive exposure", false, {140, 60, 150, 200, 8, 1.0f}, 96},
        {"dark mean high, highlights", false, {100, 120, 180, 240, -30, 1.0f}, 256},
        {"dark picture, half lift", false, {64, 30, 90, 130, -12, 0.5f}, 200},
        {"strength 0", false, {90, 50, 140, 190, 0, 1.0f}, 0},
    };
    for (Picture& pic : Pictures()) {
        auto e = LoadedEngine(pic.p);
        const Geometry k = ModelGeometry(pic.p.Width(), pic.p.Height());
        ASSERT_EQ(e->TileSize(), k.g);
        ASSERT_EQ(e->TilesX(), k.tilesX);
        ASSERT_EQ(e->TilesY(), k.tilesY);
        const Bytes Y = Copy(Access::In(*e).Y(), static_cast<size_t>(k.W16) * k.H16);
        Access::MeasureLuma(*e);
        // Kept as a copy because SetGlobal replaces the engine's statistics in the cases that
        // choose their own.
        const Access::Global measured = Access::GetGlobal(*e);
        const size_t n = static_cast<size_t>(k.tilesX) * k.tilesY * 256;
        for (const Case& c : cases) {
            SCOPED_TRACE(pic.name + ", " + c.name);
            const Access::Global g = c.measured ? measured : c.g;
            Access::SetGlobal(*e, g);
            Access::SetFrameStrength(*e, c.strength);
            Access::BuildTileTables(*e);
            const Bytes want = ModelTileTables(Y, k, g, c.strength);
            const uint8_t* got = Access::NewLuts(*e);
            size_t off = 0;
            // For 352x288 there are 21 x 18 = 378 tiles and 96768 entries, so up to 48 may be one
            // level off. Since the layout is value-major, the remainder of i by the tile count is
            // the tile and the quotient is the value.
            for (size_t i = 0; i < n; ++i) {
                ASSERT_LE(std::abs(want[i] - got[i]), 1)
                    << "tile " << i % (n / 256) << " entry " << i / (n / 256);
                off += want[i] != got[i];
            }
            EXPECT_LE(off, n / 2000) << off << " of " << n << " entries one level off";
        }
        // The first tables after sizing are taken as they are; later ones
        // are blended, one third new, two thirds old, truncated.
        const Bytes fresh = Copy(Access::NewLuts(*e), n);
        // The engine is new for this picture and its tables have not been smoothed before, so this
        // call takes the first-tables path. The tables in question are those of the last case,
        // strength 0; adding a case after it would change what is copied here.
        Access::SmoothTileLuts(*e);
        ASSERT_TRUE(Same(fresh, Access::TileLuts(*e), static_cast<int>(n), 1));
        std::mt19937 rng(9);
        Bytes old(n);
        for (auto& b : old) b = static_cast<uint8_t>(rng() % 255);
        // Overwrites the engine's current tables with random ones, so that the next call has a
        // known old state to blend with. A new entry of 100 and an old one of 50 give (100 + 100)
        // / 3 = 66.
        std::copy(old.begin(), old.end(), Access::TileLuts(*e));
        Access::SmoothTileLuts(*e);
        Bytes blended(n);
        for (size_t i = 0; i < n; ++i)
            blended[i] = static_cast<uint8_t>((fresh[i] + 2 * old[i]) / 3);
        ASSERT_TRUE(Same(blended, Access::TileLuts(*e), static_cast<int>(n), 1));
    }
}

// ---- the window and the blend ----------------------------------------------------

std::vector<int> ModelWindow(int g) {
    const double sigma = g / 5.8, c = g / 2;
    // A small correction to the Gaussian that flattens the sum of the overlapping weights. Both
    // branches give 0.259375 at w = 0.25, so the curve has no jump there, and phi(1) = 1 puts the
    // peak weight at 21792 in the middle of the tile.
    auto phi = [](double w) {
        return w > 0.25 ? w + 0.15 * ((1 - w) / 3) * ((1 - w) / 3) : w + 0.15 * w * w;
    };
    std::vector<int> win(static_cast<size_t>(g) * g);
    for (int y = 0; y < g; ++y)
        for (int x = 0; x < g; ++x) {
            const double wx = std::exp(-(x - c) * (x - c) / (2 * sigma * sigma));
            const double wy = std::exp(-(y - c) * (y - c) / (2 * sigma * sigma));
            // The product is truncated and then compared exactly, so the order of the
            // multiplications matters: regrouping them can change the last bit and with it the
            // integer.
            win[static_cast<size_t>(y) * g + x] = static_cast<int>(phi(wx) * 21792 * phi(wy));
        }
    return win;
}

// Every pixel (or, with p = 2, the even offsets of every block) through the
// sixteen tiles that cover it, weighted by the window.
Bytes ModelBlend(const Bytes& Y, const Bytes& luts, const Geometry& k, int p, Bytes out) {
    const std::vector<int> win = ModelWindow(k.g);
    const size_t tiles = static_cast<size_t>(k.tilesX) * k.tilesY;
    for (int Yp = 0; Yp < k.H16; ++Yp)
        for (int X = 0; X < k.W16; ++X) {
            // Block bx is covered by tiles bx to bx + 3, and the pixel's offset inside tile bx +
            // tx is (3 - tx) steps plus x. With a step of 20, column 47 has bx = 2 and x = 7; tile
            // 2 starts at -20, so its offset is 67 = 3 * 20 + 7.
            const int bx = X / k.step, by = Yp / k.step, x = X % k.step, y = Yp % k.step;
            // The step is even, so even offsets in a block are also even picture coordinates.
            // Skipped pixels keep what the caller passed in as out.
            if (x % p || y % p) continue;
            const int v = Y[static_cast<size_t>(Yp) * k.W16 + X];
            int sum = 0;
            for (int ty = 0; ty < 4; ++ty)
                for (int tx = 0; tx < 4; ++tx) {
                    const size_t t = static_cast<size_t>(by + ty) * k.tilesX + bx + tx;
                    sum +=
                        luts[v * tiles + t] * win[static_cast<size_t>((3 - ty) * k.step + y) * k.g +
                                                  (3 - tx) * k.step + x];
                }
            // The sixteen weights sum to about 65536, so the shift takes the place of a division
            // by their sum.
            out[static_cast<size_t>(Yp) * k.W16 + X] = static_cast<uint8_t>(sum >> 16);
        }
    return out;
}

// The window at every tile size the pictures give, and the blend of the
// luma through arbitrary tile tables, with every pixel mapped and with the
// fast pipeline's even offsets only, with both kernel families.
TEST(AutoLightModel, WindowAndBlendMatchTheModel) {
    for (const auto* kernels : {&kvlx::AutoLightKernelsC(), &kvlx::AutoLightKernelsBest()})
        for (Picture& pic : Pictures()) {
            SCOPED_TRACE(pic.name);
            auto e = LoadedEngine(pic.p);
            e->SetKernels(*kernels);
            const Geometry k = ModelGeometry(pic.p.Width(), pic.p.Height());
            const std::vector<int> win = ModelWindow(k.g);
            for (size_t i = 0; i < win.size(); ++i)
                ASSERT_EQ(e->Window()[i], win[i]) << "g " << k.g << " at " << i;
            const size_t n = static_cast<size_t>(k.tilesX) * k.tilesY * 256;
            std::mt19937 rng(static_cast<uint32_t>(n));
            Bytes luts(n);
            for (auto& b : luts) b = static_cast<uint8_t>(rng() % 255);
            // Random tables are written straight into the engine, which keeps this test
            // independent of how tables are built and makes a mixed-up tile or value index show.
            std::copy(luts.begin(), luts.end(), Access::TileLuts(*e));
            const size_t px = static_cast<size_t>(k.W16) * k.H16;
            const Bytes Y = Copy(Access::In(*e).Y(), px);
            for (int p : {1, 2}) {
                uint8_t* out = Access::Out(*e).Y();
                // The marker 77 fills the output first. With pixel step 2 the model leaves it at
                // the odd offsets, so the comparison also fails if the engine writes a pixel it
                // should leave to the later fill.
                std::fill(out, out + px, uint8_t{77});
                Access::Apply(*e, p == 2);
                ASSERT_TRUE(Same(ModelBlend(Y, luts, k, p, Bytes(px, 77)), out, k.W16, k.H16))
                    << "pixel step " << p;
            }
        }
}

// ---- the fast pipeline's fill of the unmapped pixels -----------------------------

Bytes ModelUpsample(const Bytes& in, const Bytes& outEven, int W, int H) {
    // Interpolates the change made to the luma rather than the luma itself, so the detail of the
    // input survives in the filled pixels. The deltas are read from outEven at even positions, so
    // no filled pixel feeds another.
    auto d = [&](int y, int x) {
        const size_t i = static_cast<size_t>(y) * W + x;
        return outEven[i] - in[i];
    };
    // The delta of an even row at any column.
    auto evenRow = [&](int y, int x) {
        if (!(x & 1)) return d(y, x);
        if (x == W - 1) return d(y, x - 1);
        // The shift rounds halves upward for negative sums too: deltas of -3 and 0 give -2 >> 1 =
        // -1. A division would truncate towards zero and give the same here, but not for every
        // pair.
        return (d(y, x - 1) + d(y, x + 1) + 1) >> 1;
    };
    Bytes out = outEven;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (!(y & 1) && !(x & 1)) continue;
            int delta;
            // The order of the cases guards the borders. Width and height are even, so the last
            // row and column are odd and have no mapped neighbour beyond them: the last row takes
            // the delta of the row above, and the last column averages vertically, before the
            // four-neighbour case can read outside.
            if (!(y & 1))
                delta = evenRow(y, x);
            else if (y == H - 1)
                delta = evenRow(y - 1, x);
            else if (!(x & 1) || x == W - 1)
                delta = (evenRow(y - 1, x) + evenRow(y + 1, x) + 1) >> 1;
            else
                delta =
                    (d(y - 1, x - 1) + d(y - 1, x + 1) + d(y + 1, x - 1) + d(y + 1, x + 1) + 2) >>
                    2;
            const size_t i = static_cast<size_t>(y) * W + x;
            out[i] = static_cast<uint8_t>(Clamp(in[i] + delta, 0, 255));
        }
    return out;
}

// The mapped even positions carry deltas of both signs, large enough to
// clip at both ends; the other pixels start as rubbish.
TEST(AutoLightModel, FastPipelineFillMatchesTheModel) {
    for (Picture& pic : Pictures()) {
        SCOPED_TRACE(pic.name);
        auto e = LoadedEngine(pic.p);
        const int W = Access::W16(*e), H = Access::H16(*e);
        const size_t px = static_cast<size_t>(W) * H;
        const Bytes in = Copy(Access::In(*e).Y(), px);
        std::mt19937 rng(static_cast<uint32_t>(px));
        Bytes out(px);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = static_cast<size_t>(y) * W + x;
                // The smooth part stays within 40 levels and the random part within 15, so a
                // mapped pixel changes by at most 55 before clipping. Random bytes at the odd
                // positions would disturb the result if the fill read one of them.
                const int smooth = static_cast<int>(40 * std::sin(x * 0.05) * std::cos(y * 0.07));
                out[i] =
                    (x | y) & 1
                        ? static_cast<uint8_t>(rng())
                        : testpic::Clamp255(in[i] + smooth + static_cast<int>(rng() % 31) - 15);
            }
        std::copy(out.begin(), out.end(), Access::Out(*e).Y());
        Access::Upsample(*e);
        ASSERT_TRUE(Same(ModelUpsample(in, out, W, H), Access::Out(*e).Y(), W, H));
    }
}

// ---- chroma compensation ---------------------------------------------------------------

struct ChromaTables {
    // gainIndex is looked up by the input and output luma and yields a gain in 64ths; gain applies
    // that index to a chroma sample; nearGrey is looked up by the input's summed distance from
    // grey.
    int gainIndex[256][256];
    uint8_t gain[256][256];
    uint8_t nearGrey[5][256];
};

std::unique_ptr<ChromaTables> ModelChromaTables(int strength) {
    auto t = std::make_unique<ChromaTables>();
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            // Luma is folded about 128, so c and f measure the distance from the nearer end of the
            // range. Level 0 becomes 1 because c is a divisor.
            const int c = a == 0 ? 1 : (a <= 128 ? a : std::max(256 - a, 1));
            const int f = b <= 128 ? b : 256 - b;
            // The factor A is 0.96 at c = 24, falls by 0.02 per level below that and rises to 1.06
            // from c = 34 on. An input of 40 and an output of 80 give 80 * 1.06 / 40 * 64,
            // truncated to 135, or about twice the chroma. Where f does not exceed c, the index is
            // 64, a gain of one.
            const double A = 0.96 + std::min(std::max(0.01 * (c - 24), 0.0), 0.1) +
                             std::min(0.02 * (c - 24), 0.0);
            t->gainIndex[a][b] = f > c ? std::min(255, static_cast<int>(f * A / c * 64)) : 64;
        }
    // The exponent's base g is 1 at strength 0, 1.15 at 96, 1.2 at 128, and grows more slowly
    // above, reaching 1.5 at 384.
    const float g = static_cast<float>(
        1 + (std::min(strength, 128) * 0.2 + std::max(strength - 128, 0) * 0.15) / 128);
    // A curve that pushes chroma away from 128 while keeping 0 and 128 in place. At strength 0, g
    // is 1 and S[x] equals x.
    uint8_t S[256];
    for (int x = 0; x < 256; ++x)
        S[x] = static_cast<uint8_t>(
            x < 128 ? 128 - static_cast<int>(128 * std::pow((128 - x) / 128.0f, 1 / g))
                    : 128 + static_cast<int>(128 * std::pow((x - 128) / 128.0f, 1 / g)));
    for (int k = 0; k < 256; ++k)
        for (int x = 0; x < 256; ++x) {
            // The linear gain is rounded to the nearest level, with floor so that negative values
            // round the same way as positive ones. The table entry is the average of S[x] and 128
            // + lin: with k = 64, x = 140 and S[x] = 140, lin is 12 and the entry (140 + 129 + 12)
            // / 2 = 140.
            const int lin = static_cast<int>(std::floor((k * (x - 128) + 32) / 64.0));
            t->gain[k][x] = static_cast<uint8_t>(Clamp((S[x] + 129 + lin) / 2, 0, 255));
        }
    // Pulls samples towards grey, the more so the closer the input was to it: the distance from
    // 128 is multiplied by 0.25 for a sum of 0 and by 0.85 for a sum of 4.
    for (int v = 0; v < 5; ++v)
        for (int x = 0; x < 256; ++x)
            t->nearGrey[v][x] =
                static_cast<uint8_t>(static_cast<int>((x - 128) * (0.25 + 0.15 * v) + 128));
    return t;
}

// Output chroma from the input chroma and the luma change, at strengths of
// both modes, where the output luma is the input's, brighter, darker, or
// clipped.
TEST(AutoLightModel, ChromaCompensationMatchesTheModel) {
    for (Picture& pic : Pictures()) {
        auto e = LoadedEngine(pic.p);
        const int W = Access::W16(*e), H = Access::H16(*e), cw = W / 2, ch = H / 2;
        const size_t px = static_cast<size_t>(W) * H;
        const Bytes Yin = Copy(Access::In(*e).Y(), px);
        const Bytes U = Copy(Access::In(*e).U(), px / 4), V = Copy(Access::In(*e).V(), px / 4);
        Bytes Yout(px);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = static_cast<size_t>(y) * W + x;
                // Bands of 24 x 16 pixels cycle through the four kinds of luma change, so that a
                // single picture covers them all. The brightened band clips from an input of 157
                // upward.
                const int band = (x / 24 + y / 16) % 4;
                Yout[i] = band == 0   ? Yin[i]
                          : band == 1 ? testpic::Clamp255(Yin[i] * 3 / 2 + 20)
                          : band == 2 ? static_cast<uint8_t>(Yin[i] / 2)
                                      : testpic::Clamp255(255 - Yin[i] / 4);
            }
        // One engine serves all strengths in turn, so its chroma tables have to follow each change
        // of strength, including the first from whatever it held before.
        for (int strength : {0, 96, 128, 256, 384}) {
            SCOPED_TRACE(pic.name + ", strength " + std::to_string(strength));
            std::copy(Yout.begin(), Yout.end(), Access::Out(*e).Y());
            Access::CompensateChroma(*e, strength);
            const auto t = ModelChromaTables(strength);
            Bytes wantU(px / 4), wantV(px / 4);
            for (int i = 0; i < ch; ++i)
                for (int j = 0; j < cw; ++j) {
                    const size_t l = static_cast<size_t>(2 * i) * W + 2 * j,
                                 c = static_cast<size_t>(i) * cw + j;
                    // Luma is taken at the top left pixel of the 2 x 2 group the chroma sample
                    // covers. Black is moved to 0 and levels up to 20 are treated as 4, which
                    // keeps tiny luma values from producing huge ratios.
                    const int a = std::max(Yin[l] - 16, 4), b = std::max(Yout[l] - 16, 4);
                    const int k = t->gainIndex[a][b];
                    int u = t->gain[k][U[c]], v = t->gain[k][V[c]];
                    // Reddish samples get 55/64 of the corrected distance from 128, but no less
                    // than the input: V = 160 corrected to v = 190 becomes (3410 >> 6) + 128 =
                    // 181. Such a sample is at least 5 away from grey, so this and the near-grey
                    // step below do not both apply.
                    if (V[c] > 132 && V[c] - 128 > std::abs(U[c] - 128))
                        v = std::max<int>(V[c], ((55 * v - 7040) >> 6) + 128);
                    const int s = std::abs(U[c] - 128) + std::abs(V[c] - 128);
                    if (s < 5) {
                        u = t->nearGrey[s][u];
                        v = t->nearGrey[s][v];
                    }
                    wantU[c] = static_cast<uint8_t>(u);
                    wantV[c] = static_cast<uint8_t>(v);
                }
            ASSERT_TRUE(Same(wantU, Access::Out(*e).U(), cw, ch)) << "U";
            ASSERT_TRUE(Same(wantV, Access::Out(*e).V(), cw, ch)) << "V";
        }
    }
}

// ---- pre-smoothing and sharpening --------------------------------------------------

// The 3x3 smoothing (rows 0, 1, H - 2 and H - 1 are the input rows, in the
// horizontal pass as in the result), then the sharpening of the picture
// against it; returns the smoothed plane, whose outer columns are not used.
Bytes ModelSharpen(Bytes& Y, int W, int H) {
    auto border = [&](int y) { return y < 2 || y > H - 3; };
    // P starts as a copy of the input, so the vertical pass at row 2 reads row 1 unsmoothed, as
    // the border rule requires.
    Bytes P = Y, S = Y;
    for (int y = 2; y <= H - 3; ++y)
        for (int x = 1; x < W - 1; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            P[i] = static_cast<uint8_t>((Y[i - 1] + 2 * Y[i] + Y[i + 1] + 2) >> 2);
        }
    for (int y = 0; y < H; ++y)
        for (int x = 1; x < W - 1; ++x) {
            if (border(y)) continue;
            const size_t i = static_cast<size_t>(y) * W + x;
            S[i] = static_cast<uint8_t>((P[i - W] + 2 * P[i] + P[i + W] + 2) >> 2);
        }
    for (int y = 2; y <= H - 3; ++y)
        for (int x = 2; x < W - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            // Compares a smoothed pixel with its four diagonal neighbours. If all four are 10
            // lower, delta is 800 - 880 = -80 at a level of 110, and the pixel rises by 5. Changes
            // under 20 are left alone, so weak noise is not sharpened. S is complete by now, so
            // writing Y in place does not affect later pixels.
            const int delta =
                2 * (S[i - W - 1] + S[i - W + 1] + S[i + W - 1] + S[i + W + 1]) - 8 * S[i];
            if (std::abs(delta) >= 20)
                Y[i] = static_cast<uint8_t>(Clamp(Y[i] - (delta >> 4), 0, 255));
        }
    return S;
}

// The smoothed plane (its used columns) and the sharpened picture, with
// both kernel families.
TEST(AutoLightModel, PreSmoothingAndSharpeningMatchTheModel) {
    for (const auto* kernels : {&kvlx::AutoLightKernelsC(), &kvlx::AutoLightKernelsBest()})
        for (Picture& pic : Pictures()) {
            SCOPED_TRACE(pic.name);
            auto e = LoadedEngine(pic.p);
            e->SetKernels(*kernels);
            const int W = Access::W16(*e), H = Access::H16(*e);
            // The copy precedes the stage because the engine sharpens its input plane in place and
            // leaves the smoothed luma in the output plane.
            Bytes Y = Copy(Access::In(*e).Y(), static_cast<size_t>(W) * H);
            Access::PreSmoothAndSharpen(*e);
            const Bytes S = ModelSharpen(Y, W, H);
            const uint8_t* out = Access::Out(*e).Y();
            for (int y = 0; y < H; ++y)
                for (int x = 1; x < W - 1; ++x)
                    ASSERT_EQ(out[static_cast<size_t>(y) * W + x],
                              S[static_cast<size_t>(y) * W + x])
                        << "smoothed at (" << x << "," << y << ")";
            ASSERT_TRUE(Same(Y, Access::In(*e).Y(), W, H)) << "sharpened";
        }
}

// ---- blurs of the shared kernels, as their rules give them ---------------------------

// A separable blur with the edge columns and rows repeated: horizontal taps,
// then the vertical taps, a rounding term, a factor and a shift.
Bytes ModelBlur(const uint8_t* src, int w, int h, std::vector<int> taps, int round, int factor,
                int shift) {
    const int r = static_cast<int>(taps.size()) / 2;
    // The horizontal sums are kept as full integers and rounded once at the end; rounding between
    // the passes would give other bytes.
    std::vector<int> H(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int s = 0;
            for (int k = -r; k <= r; ++k)
                s += taps[k + r] * src[static_cast<size_t>(y) * w + Clamp(x + k, 0, w - 1)];
            H[static_cast<size_t>(y) * w + x] = s;
        }
    Bytes out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            long s = 0;
            for (int k = -r; k <= r; ++k)
                s += taps[k + r] * H[static_cast<size_t>(Clamp(y + k, 0, h - 1)) * w + x];
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
                Clamp(static_cast<int>(((s + round) * factor) >> shift), 0, 255));
        }
    return out;
}
Bytes Binomial5(const uint8_t* src, int w, int h) {
    // The taps add up to 16 in each direction, 256 together, so adding 128 and shifting by 8
    // rounds to the nearest level.
    return ModelBlur(src, w, h, {1, 4, 6, 4, 1}, 128, 1, 8);
}

// ---- temporal denoise ------------------------------------------------------------------

struct DenoiseCoverage {
    // The units differ: globalVector counts rows of 16 pixels, the other luma counters and the
    // chroma ones count samples. The test checks that each counter is above zero, not its size.
    long globalVector = 0, gated = 0, lowSad = 0, highSad = 0, lowActivity = 0;
    long blend[4] = {};  // m < T0, < T1, < T2, otherwise
    long chromaFiltered = 0, chromaKept = 0;
};

// One frame of the recursive denoise of the working picture, given the
// motion pass's searched vectors, best SADs and activities.
void ModelDenoise(Bytes& Y, Bytes& U, Bytes& V, Bytes& histY, Bytes& histU, Bytes& histV, int W,
                  int H, const BlockMotionRecord* rec, int across, int down, DenoiseCoverage& cov) {
    // All blurs are taken from the unfiltered picture, before Y, U and V are overwritten below.
    const Bytes blurY = Binomial5(Y.data(), W, H);
    const Bytes blurU = Binomial5(U.data(), W / 2, H / 2),
                blurV = Binomial5(V.data(), W / 2, H / 2);
    // Vector smoothing, edge limits and the global vector.
    std::vector<int> sx(static_cast<size_t>(across) * down), sy(sx.size());
    long sumX = 0, sumY = 0;
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx) {
            int out[2];
            for (int c = 0; c < 2; ++c) {
                auto at = [&](int x, int y) {
                    const BlockMotionRecord& r = rec[y * across + x];
                    return c ? r.m_mvY : r.m_mvX;
                };
                const bool edgeX = bx == 0 || bx == across - 1, edgeY = by == 0 || by == down - 1;
                if (edgeX && edgeY) {
                    // A corner block averages itself twice with its two side neighbours, which
                    // needs at least two blocks in each direction.
                    out[c] = (2 * at(bx, by) + at(bx == 0 ? 1 : bx - 1, by) +
                              at(bx, by == 0 ? 1 : by - 1) + 2) /
                             4;
                    continue;
                }
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int x = bx + dx, y = by + dy;
                        if (x < 0 || x >= across || y < 0 || y >= down) continue;
                        sum += (dx == 0 && dy == 0 ? 4 : (dx == 0 || dy == 0 ? 2 : 1)) * at(x, y);
                    }
                // The weights 4, 2 and 1 add up to 16 inside the picture and to 12 along an edge,
                // where three neighbours drop out. The division truncates towards zero, so a sum
                // of -20 gives -12 / 16 = 0, where a right shift would give -1.
                out[c] = edgeX || edgeY ? (sum + 6) / 12 : (sum + 8) / 16;
            }
            // Border blocks may not point outward. The limits come before the sums, so the global
            // vector is the average of the limited vectors.
            if (bx == 0) out[0] = std::max(out[0], 0);
            if (bx == across - 1) out[0] = std::min(out[0], 0);
            if (by == 0) out[1] = std::max(out[1], 0);
            if (by == down - 1) out[1] = std::min(out[1], 0);
            sx[by * across + bx] = out[0];
            sy[by * across + bx] = out[1];
            sumX += out[0];
            sumY += out[1];
        }
    const long n = static_cast<long>(across) * down;
    const int gx = static_cast<int>((sumX + n / 2) / n), gy = static_cast<int>((sumY + n / 2) / n);

    const Bytes cur = Y;
    Bytes filtered(Y.size());
    for (int y = 0; y < H; ++y)
        for (int x0 = 0; x0 < W; x0 += 16) {
            const int b = std::min(y / 16, down - 1) * across + x0 / 16;
            int vx = sx[b], vy = sy[b], T1 = 12;
            const int sad = rec[b].m_bestSad, act = rec[b].m_activity;
            // An inner block that matches badly although it is busy takes the global vector,
            // provided its own differs by less than 3 in both directions. It also gets the wider
            // limit T1 = 16 in the final blend.
            if (y > 16 && y < H - 16 && x0 > 16 && x0 < W - 16 && std::abs(vx - gx) < 3 &&
                std::abs(vy - gy) < 3 && sad > 400 && act > 400) {
                vx = gx, vy = gy, T1 = 16;
                ++cov.globalVector;
            }
            // The vector in use decides, and compensated samples stay in the plane.
            const bool pass = std::abs(vx) + std::abs(vy) >= 16 || y + vy < 0 || y + vy > H - 1 ||
                              x0 + vx < 0 || x0 + 15 + vx > W - 1;
            for (int x = x0; x < x0 + 16; ++x) {
                const size_t i = static_cast<size_t>(y) * W + x;
                const int c = cur[i];
                if (pass) {
                    filtered[i] = static_cast<uint8_t>(c);
                    ++cov.gated;
                    continue;
                }
                const int h = histY[static_cast<size_t>(y + vy) * W + x + vx];
                // d compares the pixel itself with the history and e also lets the blurred
                // neighbourhood speak for it, so a single noisy pixel in a still area counts as a
                // match. e is never above d.
                const int d = std::abs(c - h), e = std::min(std::abs(blurY[i] - h), d);
                int f, m;
                if (sad < 400) {
                    ++cov.lowSad;
                    if (d < 3)
                        f = (h + 3 * c + 2) >> 2;
                    else if (d < 5)
                        f = act < 40 ? (++cov.lowActivity, (h + 3 * c + 2) >> 2) : (h + c + 1) >> 1;
                    else if (e < 12)
                        f = (7 * h + c + 4) >> 3;
                    else if (e < 20)
                        f = (3 * h + c + 2) >> 2;
                    else if (e < 32)
                        f = (h + c + 1) >> 1;
                    else
                        f = c;
                    // The measure for the final blend follows the one that chose f. With c = 100,
                    // h = 110 and a blurred value of 108, d is 10 and e is 2, so f = (770 + 100 +
                    // 4) >> 3 = 109 and m = 2, which outputs f unchanged.
                    m = d < 5 ? d : e;
                } else {
                    ++cov.highSad;
                    if (d < 3)
                        f = (h + 3 * c + 2) >> 2;
                    else if (e < 12)
                        f = (3 * h + c + 2) >> 2;
                    else if (e < 20)
                        f = (h + c + 1) >> 1;
                    else if (e < 32)
                        f = (h + 3 * c + 2) >> 2;
                    else
                        f = c;
                    m = e;
                }
                // The luma history keeps f, the fully filtered value, while the picture gets o,
                // which moves back towards the current pixel as m grows. Storing o instead would
                // change all following frames.
                filtered[i] = static_cast<uint8_t>(f);
                int o;
                if (m < 4)
                    o = f, ++cov.blend[0];
                else if (m < T1)
                    o = (c + f + 1) >> 1, ++cov.blend[1];
                else if (m < 24)
                    o = (3 * c + f + 2) >> 2, ++cov.blend[2];
                else
                    o = sad < 400 ? (15 * c + f + 8) >> 4 : c, ++cov.blend[3];
                Y[i] = static_cast<uint8_t>(o);
            }
        }
    // Replaced after the whole plane is done, because displaced reads reach into rows and columns
    // other than the current one.
    histY = filtered;

    const int cw = W / 2, chh = H / 2;
    for (int p = 0; p < 2; ++p) {
        Bytes& C = p ? V : U;
        const Bytes& blur = p ? blurV : blurU;
        const Bytes& hist = p ? histV : histU;
        const Bytes curC = C;
        for (int y = 0; y < chh; ++y)
            for (int x0 = 0; x0 < cw; x0 += 8) {
                // Chroma uses the smoothed block vector even where luma took the global one. The
                // length limit applies to the full vector; the halves truncate towards zero, so -3
                // becomes -1.
                const int b = std::min(2 * y / 16, down - 1) * across + x0 / 8;
                const int vx = sx[b], vy = sy[b], hx = vx / 2, hy = vy / 2;
                if (std::abs(vx) + std::abs(vy) >= 16 || y + hy >= chh || y + hy < 0 ||
                    x0 + hx < 0 || x0 + 7 + hx > cw - 1) {
                    cov.chromaKept += 8;
                    continue;
                }
                for (int x = x0; x < x0 + 8; ++x) {
                    const size_t i = static_cast<size_t>(y) * cw + x;
                    const int h = hist[static_cast<size_t>(y + hy) * cw + x + hx], c = curC[i];
                    const int m = std::min(std::abs(c - h), std::abs(blur[i] - h));
                    // The history's share drops from 3/4 to 1/2, 1/4 and nothing as the mismatch
                    // reaches 4, 8 and 16. For c = 120, h = 124 and a blurred value of 123, m is 1
                    // and the result (372 + 120 + 2) >> 2 = 123.
                    C[i] = static_cast<uint8_t>(m < 4    ? (3 * h + c + 2) >> 2
                                                : m < 8  ? (h + c + 1) >> 1
                                                : m < 16 ? (h + 3 * c + 2) >> 2
                                                         : c);
                    ++cov.chromaFiltered;
                }
            }
    }
    // Unlike luma, the chroma history is the output itself, with unfiltered samples where a block
    // was kept.
    histU = U;
    histV = V;
}

Yuv Noisy(const Yuv& clean, double sigma, uint32_t seed) {
    Yuv p = clean;
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, sigma);
    auto add = [&](testpic::Plane& q, double s) {
        for (int i = 0; i < q.height; ++i)
            for (int x = 0; x < q.width; ++x)
                q.at(x, i) =
                    testpic::Clamp255(static_cast<int>(std::lround(q.at(x, i) + n(rng) * s)));
    };
    add(p.y, sigma);
    add(p.u, sigma / 2);
    add(p.v, sigma / 2);
    return p;
}

// A w-wide window at x0 of a picture mirrored out to the sides.
Yuv Window(const Yuv& src, int x0, int w) {
    Yuv p(w, src.Height());
    auto mirror = [](int x, int n) {
        // Folds any column, negative ones included, into a period of 2n: with n = 352, column 352
        // reads 351 and column -1 reads 0. Chroma starts at x0 / 2, so an odd x0 of 3 moves luma
        // by 3 and chroma by 1.
        x = ((x % (2 * n)) + 2 * n) % (2 * n);
        return x < n ? x : 2 * n - 1 - x;
    };
    for (int i = 0; i < src.Height(); ++i)
        for (int x = 0; x < w; ++x) p.y.at(x, i) = src.y.at(mirror(x0 + x, src.Width()), i);
    for (int i = 0; i < src.Height() / 2; ++i)
        for (int x = 0; x < w / 2; ++x) {
            p.u.at(x, i) = src.u.at(mirror(x0 / 2 + x, src.u.width), i);
            p.v.at(x, i) = src.v.at(mirror(x0 / 2 + x, src.u.width), i);
        }
    return p;
}

// A sequence with still noisy content at two noise levels, the clip's own
// motion, a slow and a fast pan and a cut, at 352x288 and at a size off the
// 16-pixel grid; every frame after the first is compared, pictures and
// histories, with both kernel families.
TEST(AutoLightModel, TemporalDenoiseMatchesTheModel) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    const Yuv first = kvlxtest::FromY4m(clip[0]);
    std::vector<Yuv> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(Noisy(first, 1.0, 10 + i));
    for (int i = 0; i < 2; ++i) frames.push_back(Noisy(first, 6.0, 20 + i));
    // Flat bars with sparse steps of 4: blocks of almost no activity.
    const Yuv flat = Letterboxed(Dim(first), 100);
    // About one pixel in 211 is raised, a little over one per 16 x 16 block, and the term 5 * i
    // moves the pattern from frame to frame. This is what reaches the activity limit of 40 with
    // pixel differences of 4.
    for (int i = 0; i < 3; ++i) {
        Yuv p = flat;
        for (int y = 0; y < 288; ++y)
            for (int x = 0; x < 352; ++x)
                if ((x * 7 + y * 13 + 5 * i) % 211 == 0)
                    p.y.at(x, y) = static_cast<uint8_t>(p.y.at(x, y) + 4);
        frames.push_back(p);
    }
    for (int i = 1; i < 6; ++i) frames.push_back(Noisy(kvlxtest::FromY4m(clip[i]), 3.0, 30 + i));
    for (int i = 0; i < 3; ++i) frames.push_back(Noisy(Window(first, 3 * i, 352), 5.0, 40 + i));
    // A pan of 20 pixels per frame is beyond the vector length limit of 16, whereas the pan of 3
    // before it stays within.
    for (int i = 0; i < 3; ++i)
        frames.push_back(Noisy(Window(first, 40 + 20 * i, 352), 2.0, 50 + i));
    // Faint noise, every other frame with a small patch raised in every
    // block: the blocks still match well, yet some pixels differ clearly.
    for (int i = 0; i < 5; ++i) {
        Yuv p = Noisy(first, 0.8, 80 + i);
        for (int y = 0; y < 288; ++y)
            for (int x = 0; x < 352; ++x)
                if (i % 2 && x % 16 >= 6 && x % 16 < 9 && y % 16 >= 6 && y % 16 < 9)
                    p.y.at(x, y) = testpic::Clamp255(p.y.at(x, y) + 14 + 4 * i);
        frames.push_back(p);
    }
    frames.push_back(Noisy(Dim(Window(first, 170, 352)), 2.0, 60));
    frames.push_back(Noisy(kvlxtest::Scene(352, 288, 3), 2.0, 61));

    for (const auto* kernels : {&kvlx::AutoLightKernelsC(), &kvlx::AutoLightKernelsBest()})
        for (const int width : {352, 330}) {
            SCOPED_TRACE("width " + std::to_string(width));
            // A new engine for each kernel family and width starts without history, so the first
            // frame takes the path that only stores the picture.
            auto e = std::make_unique<CAutoLightEngine>();
            e->SetKernels(*kernels);
            e->SetSize({0, width, 288});
            const int W = Access::W16(*e), H = Access::H16(*e);
            const size_t px = static_cast<size_t>(W) * H;
            DenoiseCoverage cov;
            for (size_t f = 0; f < frames.size(); ++f) {
                SCOPED_TRACE("frame " + std::to_string(f));
                Yuv p = Window(frames[f], 0, width);
                CFrameView view(p.y.data(), p.u.data(), p.v.data(), width, 288, p.Pitch());
                Access::Load(*e, view);
                CFrameBufferYUV420& in = Access::In(*e);
                Bytes Y = Copy(in.Y(), px), U = Copy(in.U(), px / 4), V = Copy(in.V(), px / 4);
                // Pictures, histories and the validity flag are read before the stage, because it
                // updates all of them.
                Bytes hY = Copy(Access::HistoryY(*e), px), hU = Copy(Access::HistoryU(*e), px / 4),
                      hV = Copy(Access::HistoryV(*e), px / 4);
                const bool started = Access::HistoryValid(*e);
                Access::TemporalDenoise(*e);
                if (!started) {
                    // The first picture only starts the history.
                    ASSERT_TRUE(Same(Y, in.Y(), W, H));
                    ASSERT_TRUE(Same(Y, Access::HistoryY(*e), W, H));
                    ASSERT_TRUE(Same(U, Access::HistoryU(*e), W / 2, H / 2));
                    ASSERT_TRUE(Same(V, Access::HistoryV(*e), W / 2, H / 2));
                    continue;
                }
                ASSERT_TRUE(Same(Binomial5(Y.data(), W, H), Access::Out(*e).Y(), W, H)) << "blur";
                // The motion search is not modelled here. Its vectors, SADs and activities are
                // taken from the engine after the call, and the model covers everything from the
                // smoothing of the vectors onward.
                ModelDenoise(Y, U, V, hY, hU, hV, W, H, Access::MotionBlocks(*e),
                             Access::BlocksAcross(*e), Access::BlocksDown(*e), cov);
                ASSERT_TRUE(Same(Y, in.Y(), W, H)) << "Y";
                ASSERT_TRUE(Same(U, in.U(), W / 2, H / 2)) << "U";
                ASSERT_TRUE(Same(V, in.V(), W / 2, H / 2)) << "V";
                ASSERT_TRUE(Same(hY, Access::HistoryY(*e), W, H)) << "history Y";
                ASSERT_TRUE(Same(hU, Access::HistoryU(*e), W / 2, H / 2)) << "history U";
                ASSERT_TRUE(Same(hV, Access::HistoryV(*e), W / 2, H / 2)) << "history V";
            }
            // The sequence reaches every branch of the filter.
            EXPECT_GT(cov.globalVector, 0);
            EXPECT_GT(cov.gated, 0);
            EXPECT_GT(cov.lowSad, 0);
            EXPECT_GT(cov.highSad, 0);
            EXPECT_GT(cov.lowActivity, 0);
            for (long b : cov.blend) EXPECT_GT(b, 0);
            EXPECT_GT(cov.chromaFiltered, 0);
            EXPECT_GT(cov.chromaKept, 0);
        }
}

// ---- the one-shot pass over dark pixels ---------------------------------------------

struct EdgeWeights {
    // Indexed by the centre value, by whether the neighbour is diagonal, and by half the
    // neighbour's value rounded up, which reaches 128 for 255 and explains the 129 entries.
    uint8_t w[256][2][129];
    EdgeWeights(int range, int spatial) {
        const long x = (1L << 20) / (static_cast<long>(range) * range);
        const long s0 = (1L << 20) / (static_cast<long>(spatial) * spatial);
        for (int c = 0; c < 256; ++c)
            for (int k = 0; k < 2; ++k)
                for (int h = 0; h < 129; ++h) {
                    // Weights fall with the squared difference and are capped at 255. With range 5
                    // and spatial 25, a side neighbour 10 levels away gives q = 4097 and a weight
                    // of 7; with range 60 and spatial 13, one 60 levels away still gets 126.
                    const long long q = ((k ? 2 * s0 : s0) + x * (c - 2 * h) * (c - 2 * h)) >> 10;
                    w[c][k][h] =
                        static_cast<uint8_t>(std::min<long long>(255, (1LL << 27) / (q * q + 1)));
                }
    }
    // p at value c in a plane of row stride W.
    int Filter(const uint8_t* p, int W) const {
        // The neighbours are listed in a circle, so odd k are the diagonal ones and k & 1 selects
        // the weight table. The order must be kept for that reason.
        const long offsets[8] = {1, 1 - W, -W, -W - 1, -1, W - 1, W, W + 1};
        const int c = *p;
        int sum = 16 * c, wsum = 16;
        for (int k = 0; k < 8; ++k) {
            const int n = p[offsets[k]], wk = w[c][k & 1][(n + 1) >> 1];
            sum += n * wk;
            wsum += wk;
        }
        if (sum <= 4096) return sum / wsum;
        // Larger sums are divided approximately, in units of 1024 over a weight rounded to
        // multiples of 4. A flat area at 60 has a weight sum of 2056 and a sum of 123360, which
        // becomes 120 * 1024 / 2056 = 59, one level down. The centre's weight of 16 keeps the
        // divisor above zero.
        return std::min(255, ((sum + 512) >> 10) * 1024 / (4 * ((wsum + 1) >> 2)));
    }
};

struct ReseedCoverage {
    long edge = 0, strong = 0, fine = 0, waited = 0, chroma = 0;
};

void ModelReseed(Bytes& Y, Bytes& U, Bytes& V, int W, int H, int g, ReseedCoverage& cov) {
    static const EdgeWeights fine(60, 13), strong(5, 25);
    Bytes bright(Y.size());
    // skip
    for (size_t i = 0; i < Y.size(); ++i)
        bright[i] = static_cast<uint8_t>(256 * std::pow(Y[i] / 256.0, 0.4));
    // Edges are measured on a brightened copy, where dark steps count for more: 16 and 20 become
    // 84 and 92. Rows 0, 1, H - 2 and H - 1 keep an edge of 0, so dark pixels in row 1, which the
    // pass below visits, take the strong filter.
    Bytes edge(Y.size(), 0);
    for (int y = 2; y < H - 2; ++y)
        for (int x = 1; x < W - 1; ++x) {
            auto at = [&](int dx, int dy) {
                return bright[static_cast<size_t>(y + dy) * W + x + dx];
            };
            const int gy =
                at(-1, -1) + 2 * at(0, -1) + at(1, -1) - (at(-1, 1) + 2 * at(0, 1) + at(1, 1));
            const int gx =
                at(-1, -1) + 2 * at(-1, 0) + at(-1, 1) - (at(1, -1) + 2 * at(1, 0) + at(1, 1));
            edge[static_cast<size_t>(y) * W + x] =
                static_cast<uint8_t>(std::min(std::abs(gx) + std::abs(gy), 255));
        }
    // The finer filter's input depends on the tile size: unblurred, 3 x 3 or 5 x 5. The factors
    // 7282 and 2622 over 65536 stand for 1/9 and 1/25, a trace too large, yet 255 still maps to
    // 255.
    const Bytes blurY = g < 150   ? Y
                        : g < 350 ? ModelBlur(Y.data(), W, H, {1, 1, 1}, 0, 7282, 16)
                                  : ModelBlur(Y.data(), W, H, {1, 1, 1, 1, 1}, 0, 2622, 16);
    const Bytes blurU = Binomial5(U.data(), W / 2, H / 2),
                blurV = Binomial5(V.data(), W / 2, H / 2);
    // The strong filter reads this copy, so pixels already smoothed do not influence their
    // neighbours.
    const Bytes dark = Y;
    // The waiting counters hold back the finer filter near edges. The column counters last for the
    // whole picture, while r starts again at 2 in each row. Pixels of 80 and above change neither.
    std::vector<int> column(W, 2);
    for (int y = 1; y <= H - 3; ++y) {
        int r = 2;
        for (int x = 1; x <= W - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            if (Y[i] >= 80) continue;
            const int E = edge[i];
            if (E >= 50) {
                column[x] = 2;
                r = 2;
                ++cov.edge;
                continue;
            }
            if (E <= 15) {
                Y[i] = static_cast<uint8_t>(strong.Filter(&dark[i], W));
                ++cov.strong;
            } else if (r > 0 || column[x - 1] > 0 || column[x] > 0 || column[x + 1] > 0) {
                // A waiting pixel stays as it is and lowers all four counters, which may go below
                // zero. With the columns drained, the first two weak-edge pixels after an edge
                // wait, r going from 2 to 1 to 0, and the third is filtered.
                --column[x - 1], --column[x], --column[x + 1], --r;
                ++cov.waited;
                continue;
            } else {
                Y[i] = static_cast<uint8_t>(fine.Filter(&blurY[i], W));
                ++cov.fine;
            }
            // Either filter clears the counters, so a smoothed pixel lets the weak-edge pixels
            // next to it and below it proceed sooner.
            column[x] = 0;
            r = 0;
            // Chroma follows the luma decision at even positions: a sample is replaced by its
            // blurred value if the luma pixel at its top left was filtered. Waiting, edge and
            // bright pixels leave it alone.
            if (y % 2 == 0 && x % 2 == 0) {
                const size_t c = static_cast<size_t>(y / 2) * (W / 2) + x / 2;
                U[c] = blurU[c];
                V[c] = blurV[c];
                ++cov.chroma;
            }
        }
    }
}

// Dark pictures at the three tile-size classes (no blur, 3x3 and 5x5 box
// blur of the luma before the finer filter): textures, edges, noise and
// black bars, so that every kind of pixel and the waiting counters occur.
TEST(AutoLightModel, DarkPixelPassMatchesTheModel) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const Yuv frame = kvlxtest::FromY4m(clip[0]);
    std::vector<Picture> pictures;
    pictures.push_back({"dark clip", Dim(frame)});
    Yuv darker = frame;
    for (int i = 0; i < 288; ++i)
        for (int x = 0; x < 352; ++x)
            darker.y.at(x, i) = static_cast<uint8_t>(frame.y.at(x, i) / 3);
    pictures.push_back({"letterboxed darker clip", Letterboxed(darker, 30)});
    // These sizes reach the larger classes: 610x600 pads to 624x608, whose quarter of 152 rounds
    // up to a tile size of 160, and 1360x1360 gives 340, rounded up to 352. The 352x288 pictures
    // have a tile size of 80.
    for (auto [w, h] : {std::pair{610, 600}, std::pair{1360, 1360}}) {
        Yuv p = kvlxtest::Scene(w, h, 5);
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < w; ++x) p.y.at(x, i) = static_cast<uint8_t>(p.y.at(x, i) * 2 / 5);
        pictures.push_back({"dark scene " + std::to_string(w) + "x" + std::to_string(h), p});
    }
    // Dark columns between bright ones whose level drifts down the picture:
    // neighbours far from the centre, where the edge-aware weights fall.
    Yuv lines(96, 64);
    for (int i = 0; i < 64; ++i)
        for (int x = 0; x < 96; ++x)
            lines.y.at(x, i) =
                static_cast<uint8_t>(x & 1 ? 150 + (i * 5 + x) % 60 : 30 + (x * 7 + i * 3) % 5);
    pictures.push_back({"dark columns between bright ones", lines});
    // Isolated dots on flat dark bands: no edge at a dot, yet all its
    // neighbours differ from it by a few levels, so that the smoothed sums
    // fall on both sides of where the filter changes its division.
    Yuv dots(120, 64);
    const int bands[][2] = {{37, 29}, {58, 48}, {75, 65}, {23, 32}, {76, 65}, {50, 44}};
    for (int i = 0; i < 64; ++i)
        for (int x = 0; x < 120; ++x) {
            const int* b = bands[x / 20];
            dots.y.at(x, i) = static_cast<uint8_t>(x % 3 == 1 && i % 3 == 1 ? b[1] : b[0]);
        }
    pictures.push_back({"dots on flat dark bands", dots});
    // Dark lines between bright rows: where the rows above and below are
    // alike a line has no edge and is smoothed strongly, which clears the
    // column counters for the next line, whose rows differ a little: a weak
    // edge, so the finer filter weighs bright neighbours against the line.
    Yuv barred(120, 64);
    for (int i = 0; i < 64; ++i)
        for (int x = 0; x < 120; ++x) {
            const int r = i % 5;
            barred.y.at(x, i) =
                static_cast<uint8_t>(r == 1 || r == 3 ? 20 + x / 2 : (r == 4 ? 142 : 127));
        }
    pictures.push_back({"dark lines between bright rows", barred});
    Yuv noise(90, 46);
    testpic::FillNoise(noise.y, 8, 0, 90);
    testpic::FillNoise(noise.u, 9);
    testpic::FillNoise(noise.v, 10);
    pictures.push_back({"dark noise 90x46", noise});
    int classes[3] = {};
    ReseedCoverage cov;
    for (const auto* kernels : {&kvlx::AutoLightKernelsC(), &kvlx::AutoLightKernelsBest()})
        for (Picture& pic : pictures) {
            SCOPED_TRACE(pic.name);
            auto e = LoadedEngine(pic.p);
            e->SetKernels(*kernels);
            const int W = Access::W16(*e), H = Access::H16(*e), g = Access::TileSize(*e);
            // Uses the same limits as the choice of blur in the model; the check after the loop
            // makes sure all three classes were met.
            ++classes[g < 150 ? 0 : (g < 350 ? 1 : 2)];
            const size_t px = static_cast<size_t>(W) * H;
            CFrameBufferYUV420& in = Access::In(*e);
            Bytes Y = Copy(in.Y(), px), U = Copy(in.U(), px / 4), V = Copy(in.V(), px / 4);
            Access::ReseedAfterReset(*e);
            // The coverage adds up over all pictures and both kernel families, so one picture
            // reaching a branch is enough for the final checks.
            ModelReseed(Y, U, V, W, H, g, cov);
            ASSERT_TRUE(Same(Y, in.Y(), W, H)) << "Y";
            ASSERT_TRUE(Same(U, in.U(), W / 2, H / 2)) << "U";
            ASSERT_TRUE(Same(V, in.V(), W / 2, H / 2)) << "V";
        }
    for (int c : classes) EXPECT_GT(c, 0);
    // The pictures reach every kind of pixel.
    EXPECT_GT(cov.edge, 0);
    EXPECT_GT(cov.strong, 0);
    EXPECT_GT(cov.fine, 0);
    EXPECT_GT(cov.waited, 0);
    EXPECT_GT(cov.chroma, 0);
}

}  // namespace
