/*
 * Tests the wavelet denoiser from its single steps up to whole frames. The step tests plant
 * coefficients in a pyramid, call one threshold or shrink method and compare with values worked
 * out by hand or by a small model. Two trees together hold one complex coefficient: 0 with 2, and
 * 1 with 3. For the shrinks, MagnitudeMaps must run first, and the tests then overwrite the parent
 * magnitudes in the scratch plane. The frame tests run Process on noise and on a real clip, check
 * sizes, threads and borders, and measure the gain in PSNR.
 */
#include "denoise/wavelet_denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/pictures.h"

namespace {

// Real arithmetic model of the level-1 shrink of one part.
int ShrunkPart(int v, int mag) {
    // The reciprocal is a 16-bit fraction, so magnitudes below 2 use 65535 because 65536 would not
    // fit. For v = 16 and magnitude 5 it is 13107, and 4 x 16 x 13107 / 65536 = 12.8 gives 12. The
    // sign is put back after rounding down, so negative values move towards zero as well.
    const double recip = mag < 2 ? 65535.0 : std::nearbyint(65536.0 / mag);
    const int out = int(std::floor(4.0 * std::abs(v) * recip / 65536.0));
    return v < 0 ? -out : out;
}

TEST(WaveletDenoiser, ReciprocalTableAndPaddedSizes) {
    CWaveletDenoiser d;
    EXPECT_EQ(ReciprocalTable[0], 65535);
    EXPECT_EQ(ReciprocalTable[1], 65535);
    EXPECT_EQ(ReciprocalTable[2], 32768);
    EXPECT_EQ(ReciprocalTable[3], 21845);
    EXPECT_EQ(ReciprocalTable[65535], 1);
    struct Case {
        int w, h, pw, ph, cw, ch;
    } cases[] = {{40, 40, 48, 48, 48, 48},
                 {720, 576, 720, 576, 368, 288},
                 {1920, 1088, 1920, 1088, 960, 544},
                 {64, 32, 64, 48, 48, 48}};
    // Each side is rounded up to a multiple of 16 and is at least 48: chroma width 360 becomes
    // 368, while 32 becomes 48 although it is already a multiple. One denoiser takes all the sizes
    // in turn, so buffers from the previous size must be replaced.
    for (const auto& c : cases) {
        d.SetSize(c.w, c.h);
        EXPECT_EQ(d.m_paddedWidth, c.pw);
        EXPECT_EQ(d.m_paddedHeight, c.ph);
        EXPECT_EQ(d.m_chromaPaddedWidth, c.cw);
        EXPECT_EQ(d.m_chromaPaddedHeight, c.ch);
        EXPECT_EQ(d.m_lumaPyramid.m_width, c.pw);
        EXPECT_EQ(d.m_chromaPyramid.m_height, c.ch);
    }
    FrameInfo info;
    info.m_bufferWidth = 352;
    info.m_bufferHeight = 288;
    d.SetSize(info);
    EXPECT_EQ(d.m_width, 352);
    EXPECT_EQ(d.m_stride, 352);
    // An odd width is refused by an exception, and the check after it needs the members to be
    // unchanged at that point.
    EXPECT_THROW(d.SetSize(41, 40), std::bad_alloc);
    EXPECT_EQ(d.m_width, 352);  // a refused size keeps the old one
}

TEST(WaveletDenoiser, LoadPlaneMirrorsEvenWhenThePaddingIsWiderThanThePlane) {
    // 40x40 luma: the 20x20 chroma is padded to 48x48, more than twice its size.
    CWaveletDenoiser d;
    d.SetSize(40, 40);
    testpic::Plane chroma(20, 20);
    testpic::FillNoise(chroma, 5);
    d.LoadPlane(d.m_chromaPyramid, chroma.data(), 20, 20, chroma.stride);
    // For 20 samples, index 20 gives 19 and 39 gives 0. Index 47 gives -8 and then 7, so one
    // reflection is not enough and the loop has to go on until the index is inside.
    auto reflect = [](int i, int n) {  // repeated reflection, edge sample repeated
        while (i >= n || i < 0) i = i >= n ? 2 * n - 1 - i : -1 - i;
        return i;
    };
    // The loaded samples carry four fraction bits, hence the factor 16.
    for (int r = 0; r < 48; ++r)
        for (int c = 0; c < 48; ++c)
            ASSERT_EQ(d.m_chromaPyramid.m_input->FixedRow(r)[c],
                      16 * chroma.at(reflect(c, 20), reflect(r, 20)))
                << c << "," << r;
    EXPECT_TRUE(chroma.CanariesIntact());
}

TEST(WaveletDenoiser, ChromaThresholdIsTwiceSigmaSquared) {
    // sigma 10: (1.4142135 x 10)^2 is exactly 200 in single precision.
    CWaveletDenoiser d;
    // No sigma is set here, so the expected values depend on the default chroma sigma.
    d.SetSize(96, 96);
    CWaveletPyramid& p = d.m_chromaPyramid;  // 48 x 48
    // The positions cover the three detail quadrants of a 48 x 48 plane, whose halves meet at 24.
    // The last pair shows that fractions are dropped: 13.94 and 5 would give 219 and be kept, but
    // 13 and 5 give 194 and are removed.
    struct Pair {
        int r, c;
        int16_t re, im;
        bool kept;
    } fixed[] = {{0, 30, 14 * 16, 1 * 16, false},         // 197
                 {1, 30, 14 * 16, 2 * 16, true},          // 200
                 {30, 3, 15 * 16 + 15, 0, true},          // 225, fractions ignored
                 {30, 30, 13 * 16 + 15, 5 * 16, false}};  // 194
    for (const auto& f : fixed) {
        p.m_trees[0].FixedRow(f.r)[f.c] = f.re;
        p.m_trees[2].FixedRow(f.r)[f.c] = f.im;
    }
    // The coarser levels live in the float plane and have no factor of 16, so 10 and 10 give
    // exactly 200 and fractions do count.
    p.m_trees[0].FloatRow(2)[5] = 10.0f;  // 200: kept
    p.m_trees[2].FloatRow(2)[5] = 10.0f;
    p.m_trees[1].FloatRow(3)[6] = 10.0f;  // 199.8: removed
    p.m_trees[3].FloatRow(3)[6] = 9.99f;
    d.ThresholdChroma(p, 0, 2);
    d.ThresholdChroma(p, 1, 3);
    for (const auto& f : fixed) {
        EXPECT_EQ(p.m_trees[0].FixedRow(f.r)[f.c], f.kept ? f.re : 0) << f.r << "," << f.c;
        EXPECT_EQ(p.m_trees[2].FixedRow(f.r)[f.c], f.kept ? f.im : 0) << f.r << "," << f.c;
    }
    EXPECT_EQ(p.m_trees[0].FloatRow(2)[5], 10.0f);
    EXPECT_EQ(p.m_trees[1].FloatRow(3)[6], 0.0f);
    EXPECT_EQ(p.m_trees[3].FloatRow(3)[6], 0.0f);
}

TEST(WaveletDenoiser, FirstLevelShrinksToFourOverTheMagnitude) {
    CWaveletDenoiser d;
    d.SetSize(64, 64);
    CWaveletPyramid& p = d.m_lumaPyramid;  // 64 x 64, sigma 7: P = 196
    // P is 4 x sigma squared, 4 x 49. A coefficient is kept unchanged when both its own magnitude
    // and its parent's reach P; otherwise it is scaled by 4 over its magnitude.
    const float P = 196.0f;
    struct Case {
        int r, c;
        int16_t re, im;
        float parent;  // magnitude at (r/2, c/2) of the float plane
        bool shrunk;
    } cases[] = {
        {0, 40, 16, 32, 1e6f, true},           // magnitude 5, under P: 4/5
        {2, 40, 6 * 16, -8 * 16, 1e6f, true},  // magnitude 100: 4/100
        {4, 40, 0, 2 * 16 + 7, 0.0f, false},   // magnitude 4: always kept
        {40, 2, 14 * 16, 2 * 16, 1e6f, true},  // 200 > P, parent above, ... kept? see below
        {40, 40, -15 * 16, 0, 1e6f, false},    // 225 above P, parent above: kept
        {44, 44, -15 * 16, 0, 100.0f, true},   // parent below P: shrunk
    };
    cases[3].shrunk = false;  // 200 >= 196 with the parent above
    for (const auto& k : cases) {
        p.m_trees[1].FixedRow(k.r)[k.c] = k.re;
        p.m_trees[3].FixedRow(k.r)[k.c] = k.im;
    }
    d.MagnitudeMaps(p, 1, 3);
    // Written after MagnitudeMaps so that the shrink reads these parents. One parent serves a 2 x
    // 2 block of coefficients, so the cases sit in different blocks.
    for (const auto& k : cases) p.m_scratch.FloatRow(k.r / 2)[k.c / 2] = k.parent;
    d.ShrinkFirstLevel(p, 1, 3, P);
    for (const auto& k : cases) {
        // The model uses whole parts only, limited to 127. Two such squares add up to at most
        // 32258, which still fits a signed 16-bit value.
        const int mx = std::min(std::abs(k.re >> 4), 127), my = std::min(std::abs(k.im >> 4), 127);
        const int mag = mx * mx + my * my;
        EXPECT_EQ(p.m_trees[1].FixedRow(k.r)[k.c], k.shrunk ? ShrunkPart(k.re, mag) : k.re)
            << k.r << "," << k.c;
        EXPECT_EQ(p.m_trees[3].FixedRow(k.r)[k.c], k.shrunk ? ShrunkPart(k.im, mag) : k.im)
            << k.r << "," << k.c;
    }
    // Plain numbers beside the model, so that an error shared by the model and the code would
    // still show. The second is 4 x 128 x 655 / 65536 = 5.1, cut to 5 and negated.
    EXPECT_EQ(p.m_trees[1].FixedRow(0)[40], 12);  // 4/5 of 16
    EXPECT_EQ(p.m_trees[3].FixedRow(2)[40], -5);  // 4/100 of -128
}

TEST(WaveletDenoiser, NoiseMapRaisesTheFirstLevelThreshold) {
    CWaveletDenoiser d;
    d.SetSize(64, 64);
    CWaveletPyramid& p = d.m_lumaPyramid;
    // One byte per luma sample, while the level-1 quadrant has half the resolution: column 33 is 1
    // inside its quadrant and reads map column 2.
    std::vector<uint8_t> map(64 * 64, 0);
    // Coefficient (0, 33) of the top-right quadrant reads the map at (0, 2).
    map[2] = 10;  // N = 400: threshold 596
    d.m_noiseMap = map.data();
    // Both coefficients have magnitude 400. The first meets 196 + 4 x 10 x 10 = 596 and is shrunk
    // from 320 to 3; the second meets 196 and stays.
    p.m_trees[0].FixedRow(0)[33] = 20 * 16;  // magnitude 400
    p.m_trees[0].FixedRow(0)[34] = 20 * 16;  // reads (0, 4): threshold 196
    d.MagnitudeMaps(p, 0, 2);
    // Columns 33 and 34 have their parents at 16 and 17. Both are made huge so that only the
    // coefficient's own magnitude decides.
    p.m_scratch.FloatRow(0)[16] = p.m_scratch.FloatRow(0)[17] = 1e6f;
    d.ShrinkFirstLevel(p, 0, 2, 196.0f);
    EXPECT_EQ(p.m_trees[0].FixedRow(0)[33], ShrunkPart(320, 400));
    EXPECT_EQ(p.m_trees[0].FixedRow(0)[34], 320);
}

TEST(WaveletDenoiser, CoarserLevelGainTable) {
    CWaveletDenoiser d;
    d.SetSize(128, 128);
    CWaveletPyramid& p = d.m_lumaPyramid;  // float plane 64 x 64; level 2 quadrants 32 x 32
    const float t = 196.0f;
    // m is the coefficient's own magnitude and o its parent's. With both below t, the gain is the
    // mean of 2m/t - 1 and 2o/t - 1, neither under zero: 0.5 and 0.2 give 0.35. With only m above
    // t, it climbs from 0 at 2t to 1 at 4t.
    struct Case {
        float m, o, gain;
    } cases[] = {
        {0.75f * t, 0.6f * t, (0.5f + 0.2f) / 2},  // both below
        {0.75f * t, 2.0f * t, (3.0f + 0.5f) / 4},  // parent above
        {0.4f * t, 0.4f * t, 0.0f},
        {1.0f * t, 0.5f * t, 0.0f},  // above, parent below: nothing until 2t ...
        {2.0f * t, 0.5f * t, 0.0f},
        {3.0f * t, 0.5f * t, 0.5f},
        {4.0f * t, 0.5f * t, 1.0f},  // ... all of it from 4t
        {1.5f * t, 1.5f * t, 1.0f},  // both above: unchanged
    };
    int i = 0;
    for (const auto& k : cases) {
        // Steps of two give every case a parent cell of its own. The partner tree stays zero, so a
        // real part of sqrt(m) has magnitude m.
        const int r = 2 * i, c = 32 + 2 * i;  // level-2 top-right quadrant
        p.m_trees[0].FloatRow(r)[c] = std::sqrt(k.m);
        ++i;
    }
    d.MagnitudeMaps(p, 0, 2);
    i = 0;
    for (const auto& k : cases) {
        const int r = 2 * i, c = 32 + 2 * i;
        p.m_scratch.FloatRow(r / 2)[c / 2] = k.o;
        ++i;
    }
    d.ShrinkLevel(p, 0, 2, 2, t);
    i = 0;
    for (const auto& k : cases) {
        const int r = 2 * i, c = 32 + 2 * i;
        // The gain is chosen from the squared magnitudes but multiplies the coefficient itself,
        // hence the square root in the expected value.
        EXPECT_NEAR(p.m_trees[0].FloatRow(r)[c], k.gain * std::sqrt(k.m), 1e-3f) << "case " << i;
        ++i;
    }
}

TEST(WaveletDenoiser, CoarsestLevelThresholdIsCappedAt48Squared) {
    // One sigma on each side of the cap: 7 gives 196 and stays below it, 25 gives 2500 and is cut
    // to 2304.
    for (float sigma : {7.0f, 25.0f}) {
        CWaveletDenoiser d;
        d.SetSize(128, 128);
        d.m_lumaSigma = sigma;
        CWaveletPyramid& p = d.m_lumaPyramid;  // level 4: rows/cols 0..15, quadrants 8 x 8
        const float limit = std::min(4 * sigma * sigma, 2304.0f);
        // The two coefficients lie one unit under and one unit over the limit, a margin wide
        // enough to absorb the rounding of the square root.
        p.m_trees[0].FloatRow(0)[12] = std::sqrt(limit - 1);
        p.m_trees[0].FloatRow(13)[1] = std::sqrt(limit + 1);
        p.m_trees[0].FloatRow(1)[1] = 1.0f;  // the final approximation is never changed
        d.MagnitudeMaps(p, 0, 2);
        d.ShrinkCoarsestLevel(p, 0, 2, 4 * sigma * sigma);
        EXPECT_EQ(p.m_trees[0].FloatRow(0)[12], 0.0f) << sigma;
        EXPECT_NE(p.m_trees[0].FloatRow(13)[1], 0.0f) << sigma;
        EXPECT_EQ(p.m_trees[0].FloatRow(1)[1], 1.0f) << sigma;
    }
}

// A 4:2:0 frame with the extra buffers Process writes to. The vectors are sized from members
// declared before them, so the declaration order matters. The residual starts at 0x5a5a to reveal
// whether it was written.
struct Frame {
    int w, h;
    std::vector<uint8_t> y, u, v, saved;
    std::vector<int16_t> residual;
    Frame(int w_, int h_)
        : w(w_),
          h(h_),
          y(size_t(w) * h),
          u(size_t(w) * h / 4),
          v(u.size()),
          saved(y.size()),
          residual(y.size(), 0x5a5a) {}
    // The planes are bare pointers into this frame, which must outlive the call that uses them.
    WaveletFramePlanes Planes() {
        return {y.data(), u.data(), v.data(), residual.data(), saved.data()};
    }
};

TEST(WaveletDenoiser, PreFilterKeepsWhatItRemovedAsResidual) {
    // The two sigmas lie on either side of 5, where the scale of the residual changes.
    for (float sigma : {4.0f, 7.0f}) {
        Frame f(48, 40);
        std::mt19937 rng(3);
        for (auto& s : f.y) s = uint8_t(rng());
        const std::vector<uint8_t> in = f.y;
        CWaveletDenoiser d;
        d.SetSize(48, 40);
        d.m_lumaSigma = sigma;
        d.PreFilter(f.y.data(), in.data(), f.residual.data());
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 48; ++x) {
                const size_t i = size_t(y) * 48 + x;
                int want = in[i];
                // The weights add up to 32 + 4 x 6 + 4 x 2 = 64, so flat areas pass unchanged.
                // Border samples lack some neighbours and are copied, which makes their difference
                // zero.
                if (y > 0 && y < 39 && x > 0 && x < 47) {
                    auto at = [&](int dx, int dy) { return int(in[i + dy * 48 + dx]); };
                    want = std::min(
                        255, (32 * at(0, 0) + 6 * (at(0, -1) + at(0, 1) + at(-1, 0) + at(1, 0)) +
                              2 * (at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1))) /
                                 64);
                }
                ASSERT_EQ(f.y[i], want) << x << "," << y;
                const int diff = in[i] - want;
                // Rounds down, not towards zero: a difference of -1 gives -17/16 and is stored as
                // -2, while +1 gives 1.
                const int res = sigma < 5 ? diff : int(std::floor(17.0 * diff / 16.0));
                // The first and last rows must be written as zeros too, or the 0x5a5a fill would
                // remain there.
                ASSERT_EQ(f.residual[i], (y == 0 || y == 39) ? 0 : res) << x << "," << y;
            }
    }
}

TEST(WaveletDenoiser, ProcessSavesTheLumaAndLeavesTheResidualWithoutPreFilter) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    Frame f(352, 288);
    f.y = clip[0].y;
    f.u = clip[0].u;
    f.v = clip[0].v;
    CWaveletDenoiser d;
    d.SetSize(352, 288);
    d.Process(f.Planes(), nullptr);
    EXPECT_EQ(f.saved, clip[0].y);
    // With the pre-filter left off, Process must not touch the residual, so whoever reads that
    // buffer then finds its earlier contents.
    for (int16_t r : f.residual) ASSERT_EQ(r, 0x5a5a);
    // A zero noise map is the same as none.
    Frame g(352, 288);
    g.y = clip[0].y;
    g.u = clip[0].u;
    g.v = clip[0].v;
    const std::vector<uint8_t> zeros(g.y.size(), 0);
    d.Process(g.Planes(), zeros.data());
    EXPECT_EQ(f.y, g.y);
    EXPECT_EQ(f.u, g.u);
    // A clean frame stays close to itself.
    EXPECT_GT(testpic::Psnr(f.y.data(), 352, clip[0].y.data(), 352, 352, 288), 34.0);
}

TEST(WaveletDenoiser, SmallAndOddSizesAndExtremeSigmasStayInsideThePlanes) {
    // Padding wider than the chroma plane, partial deringing macroblocks, and
    // sigmas that would wrap 16-bit thresholds or are not numbers.
    const int sizes[][2] = {{40, 40}, {50, 34}, {2, 2}, {130, 66}};
    // Only the zero sigma has its result compared. For the others, coming through without an
    // out-of-range access is the test.
    const float sigmas[] = {0.0f, 7.0f, 1.0e6f, std::nanf("")};
    for (const auto& sz : sizes)
        for (float sigma : sigmas) {
            const int w = sz[0], h = sz[1];
            Frame f(w, h);
            std::mt19937 rng(w * 31 + h);
            for (auto* plane : {&f.y, &f.u, &f.v})
                for (auto& v : *plane) v = uint8_t(rng());
            // A map value of 200 adds 4 x 200 x 200 = 160000 to the threshold, well beyond 16
            // bits.
            std::vector<uint8_t> map(f.y.size(), 200);
            const std::vector<uint8_t> u = f.u;
            CWaveletDenoiser d;
            d.SetSize(w, h);
            d.m_lumaSigma = d.m_chromaSigma = sigma;
            d.m_preFilter = 1;
            d.Process(f.Planes(), map.data());
            if (sigma == 0.0f) {
                // A zero chroma threshold removes nothing: the round trip alone.
                for (size_t i = 0; i < u.size(); ++i)
                    ASSERT_LE(std::abs(f.u[i] - u[i]), 1) << w << "x" << h << " at " << i;
            }
        }
}

TEST(WaveletDenoiser, WorkersOnTheirOwnThreadsGiveTheSameFrames) {
    // As the wavelet team runs them: one denoiser per thread, constructed and
    // used there, sharing only the reciprocal table.
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 2);
    // Frame, denoiser and planes are all local to the call. The clip is only read and each call
    // fills its own output, so the runs need no lock.
    auto run = [&](int index, std::vector<uint8_t>* out) {
        Frame f(352, 288);
        f.y = clip[index].y;
        f.u = clip[index].u;
        f.v = clip[index].v;
        CWaveletDenoiser d;
        d.SetSize(352, 288);
        d.m_lumaSigma = 9.0f;
        d.Process(f.Planes(), nullptr);
        *out = f.y;
        out->insert(out->end(), f.v.begin(), f.v.end());
    };
    std::vector<uint8_t> serial[2], parallel[2];
    run(0, &serial[0]);
    run(1, &serial[1]);
    std::thread a(run, 0, &parallel[0]), b(run, 1, &parallel[1]);
    // Both threads use the clip and the outputs by address, so they are joined before the results
    // are compared.
    a.join();
    b.join();
    EXPECT_EQ(parallel[0], serial[0]);
    EXPECT_EQ(parallel[1], serial[1]);
}

}  // namespace

namespace {

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Gaussian noise of the given sigma on every plane, from a fixed generator
// (Box-Muller on mt19937, the same on every library).
testpic::Y4mFrame Noisy(const testpic::Y4mFrame& clean, double sigma, uint32_t seed) {
    testpic::Y4mFrame f = clean;
    std::mt19937 rng(seed);
    auto gauss = [&] {
        // Adding 1 and dividing by 2^32 + 1 keeps u1 strictly between 0 and 1, so the logarithm is
        // finite. The sum is done in double and cannot wrap.
        const double u1 = (rng() + 1.0) / 4294967297.0, u2 = rng() / 4294967296.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    };
    for (auto* plane : {&f.y, &f.u, &f.v})
        for (auto& s : *plane) s = testpic::Clamp255(int(std::lround(s + sigma * gauss())));
    return f;
}

// ffmpeg's wavelet denoiser on one frame, or an empty frame when it fails.
testpic::Y4mFrame Vaguedenoiser(const testpic::Y4mFrame& f, const char* options) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kvmirel-wavelet-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string in = std::string(dir) + "/in.y4m", out = std::string(dir) + "/out.y4m";
    FILE* fp = std::fopen(in.c_str(), "wb");
    if (!fp) return {};
    // A raw header and one frame marker; the three planes follow without row padding, so the
    // vectors can be written whole.
    std::fprintf(fp, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\nFRAME\n", f.width, f.height);
    std::fwrite(f.y.data(), 1, f.y.size(), fp);
    std::fwrite(f.u.data(), 1, f.u.size(), fp);
    std::fwrite(f.v.data(), 1, f.v.size(), fp);
    std::fclose(fp);
    const std::string cmd = "ffmpeg -v error -y -i " + in + " -vf vaguedenoiser" +
                            (options[0] ? std::string("=") + options : std::string()) +
                            " -f yuv4mpegpipe -pix_fmt yuv420p " + out;
    testpic::Y4mFrame result;
    // When the command fails the result stays empty, and the caller notices it by the luma size.
    if (std::system(cmd.c_str()) == 0) {
        auto frames = testpic::ReadY4m(out, 1);
        if (!frames.empty()) result = std::move(frames[0]);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return result;
}

TEST(WaveletDenoiser, SingleFrameSigma10DenoiseRaisesLumaPsnr) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const auto& clean = clip[0];
    const auto noisy = Noisy(clean, 10.0, 1);
    Frame f(352, 288);
    f.y = noisy.y;
    f.u = noisy.u;
    f.v = noisy.v;
    CWaveletDenoiser d;
    d.SetSize(352, 288);
    // Set to the sigma of the added noise, so the thresholds match what has to be removed.
    d.m_lumaSigma = 10.0f;
    d.m_chromaSigma = 10.0f;
    d.Process(f.Planes(), nullptr);
    const double before = testpic::Psnr(noisy.y.data(), 352, clean.y.data(), 352, 352, 288);
    const double after = testpic::Psnr(f.y.data(), 352, clean.y.data(), 352, 352, 288);
    const double chromaBefore = testpic::Psnr(noisy.u.data(), 176, clean.u.data(), 176, 176, 144);
    const double chromaAfter = testpic::Psnr(f.u.data(), 176, clean.u.data(), 176, 176, 144);
    std::printf(
        "sigma-10 foreman frame 0: noisy Y %.2f dB, wavelet denoiser Y %.2f dB (U %.2f -> %.2f)\n",
        before, after, chromaBefore, chromaAfter);
    // Three decibels mean that the mean squared error is about halved.
    EXPECT_GT(after, before + 3.0);
    EXPECT_GT(chromaAfter, chromaBefore);
    // Skipping comes after the denoiser's own checks, so those count on every machine. The other
    // tool's figures are printed for comparison and set no limit.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    for (const char* options : {"", "threshold=20"}) {
        const auto peer = Vaguedenoiser(noisy, options);
        ASSERT_EQ(peer.y.size(), clean.y.size()) << "ffmpeg vaguedenoiser failed";
        std::printf("  ffmpeg vaguedenoiser%s%s: Y %.2f dB\n", options[0] ? "=" : "", options,
                    testpic::Psnr(peer.y.data(), 352, clean.y.data(), 352, 352, 288));
    }
}

}  // namespace
