// The wavelet transform's and shrinkage denoiser's row kernels: SSE2 against
// the C reference on random rows of every short width and real picture
// widths, with guard bytes; then whole frames through both kernel sets, and
// output hashes recorded from the plain scalar passes the kernels replaced.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "checkasm/checkasm.h"
#include "common/pictures.h"
#include "denoise/dual_tree_wavelet.h"
#include "denoise/wavelet_denoiser.h"
#include "denoise/wavelet_kernels.h"
#include "framework/worker_thread.h"

namespace {

using namespace checkasm;

const WaveletKernels& C() { return WaveletKernelsC(); }
// The SSE2 set (the fastest on x86-64).
const WaveletKernels& S() { return GetWaveletKernels(); }

// Float planes compared bit for bit (NaN lanes and signed zeros included).
::testing::AssertionResult SameBits(const Plane<float>& a, const Plane<float>& b) {
    if (std::memcmp(a.Storage(), b.Storage(), a.StorageSize() * sizeof(float)) == 0)
        return ::testing::AssertionSuccess();
    for (size_t i = 0; i < a.StorageSize(); ++i)
        if (std::memcmp(a.Storage() + i, b.Storage() + i, sizeof(float)) != 0) {
            const auto p = a.Locate(i);
            return ::testing::AssertionFailure()
                   << "first mismatch at x " << p.x << ", y " << p.y << (p.guard ? " (guard)" : "")
                   << ": reference " << a.Storage()[i] << ", simd " << b.Storage()[i];
        }
    return ::testing::AssertionSuccess();
}

// Level-1 samples: pixels x 16 and their filtered sums, or any 16-bit value.
int Fixed(Rng& rng, Content c) {
    return c == Content::kExtremes ? rng.Int(-32768, 32767) : rng.Int(-6000, 6000);
}

float Real(Rng& rng, Content c) {
    if (c == Content::kExtremes) {
        switch (rng.Int(0, 5)) {
            case 0:
                return std::numeric_limits<float>::quiet_NaN();
            case 1:
                return rng.Chance(50) ? 3.0e9f : -3.0e9f;
            case 2:
                return rng.Chance(50) ? 0.0f : -0.0f;
            default:
                break;
        }
    }
    return static_cast<float>(rng.Int(-400000, 400000)) / 97.0f;
}

TEST(Checkasm, WaveletVerticalSynthesisRow) {
    ForEachCase("wavelet verticalSynthesisRow", Widths(), [&](int w, Content c, Rng& rng) {
        Plane<int16_t> rows(In(w, 9, Misalign<int16_t>(w)));
        rows.Set([&](int, int) { return Fixed(rng, c); });
        // The 7-tap lowpass and 9-tap highpass shapes: a centre and pairs at
        // even distances, or pairs at odd distances.
        for (int shape = 0; shape < 4; ++shape)
            for (int step = 0; step < 3; ++step) {
                WaveletSynthesisTaps low{}, high{};
                const bool lc = shape & 1, hc = shape & 2;
                low.centre = lc ? rows.Row(0) : nullptr;
                high.centre = hc ? rows.Row(1) : nullptr;
                for (int j = 0; j < 5; ++j) {
                    low.taps[j] = Level1SynthesisLow[std::min(3 + j, 6)];
                    high.taps[j] = Level1SynthesisHigh[4 + j];
                }
                low.count = lc ? 1 : 2;
                high.count = 2;
                for (int j = 0; j < low.count; ++j) {
                    low.pairs[j][0] = rows.Row(2 + j);
                    low.pairs[j][1] = rows.Row(5 + j);
                    low.distances[j] = static_cast<int16_t>(lc ? 2 : 1 + 2 * j);
                }
                for (int j = 0; j < 2; ++j) {
                    high.pairs[j][0] = rows.Row(4 + j);
                    high.pairs[j][1] = rows.Row(7 + j);
                    high.distances[j] = static_cast<int16_t>(hc ? 2 + 2 * j : 1 + 2 * j);
                }
                Pair<int16_t> out(Out(w, 1, Misalign<int16_t>(w + 1)),
                                  [&](int, int) { return Fixed(rng, c); });
                C().verticalSynthesisRow(low, high, out.ref.Row(), w, step);
                S().verticalSynthesisRow(low, high, out.simd.Row(), w, step);
                ASSERT_TRUE(Same(out)) << "shape " << shape << " step " << step;
            }
    });
}

TEST(Checkasm, WaveletHorizontalSynthesisRow) {
    ForEachCase("wavelet horizontalSynthesisRow", Widths(), [&](int half, Content c, Rng& rng) {
        // Both bands readable 4 samples before and after the half row.
        Geometry g = In(half, 2, Misalign<int16_t>(half));
        g.before = g.after = 4;
        Plane<int16_t> bands(g);
        bands.Set([&](int, int) { return Fixed(rng, c); });
        for (int oL = 0; oL < 2; ++oL) {
            Pair<int16_t> out(Out(2 * half, 1, Misalign<int16_t>(half + 3)));
            C().horizontalSynthesisRow(bands.Row(0), bands.Row(1), out.ref.Row(), half, oL,
                                       Level1SynthesisLow + 3, Level1SynthesisHigh + 4);
            S().horizontalSynthesisRow(bands.Row(0), bands.Row(1), out.simd.Row(), half, oL,
                                       Level1SynthesisLow + 3, Level1SynthesisHigh + 4);
            ASSERT_TRUE(Same(out)) << "oL " << oL;
        }
    });
}

TEST(Checkasm, WaveletFloatToFixedAndThresholds) {
    ForEachCase("wavelet floatToFixed/threshold", Widths(), [&](int w, Content c, Rng& rng) {
        Plane<float> src(In(w, 2, Misalign<float>(w)));
        src.Set([&](int, int) { return Real(rng, c); });
        {
            Pair<int16_t> out(Out(w, 1, Misalign<int16_t>(w + 1)));
            C().floatToFixedRow(src.Row(0), out.ref.Row(), w);
            S().floatToFixedRow(src.Row(0), out.simd.Row(), w);
            ASSERT_TRUE(Same(out)) << "floatToFixedRow";
        }
        for (float t : {0.0f, 1.0f, 200.0f, 5000.0f, 3.0e9f}) {
            Plane<float> a(Out(w, 2, Misalign<float>(w + 2)));
            a.Set([&](int x, int y) { return x >= 0 && x < w ? src.At(x, y) : 1.5f; });
            Plane<float> b(a);
            C().thresholdFloatRow(a.Row(0), a.Row(1), w, t);
            S().thresholdFloatRow(b.Row(0), b.Row(1), w, t);
            ASSERT_TRUE(SameBits(a, b)) << "thresholdFloatRow " << t;
        }
        // Pairs near each threshold, and any 16-bit values.
        for (int32_t t : {0, 1, 200, 32258, 32767, 40000, 1000000000}) {
            Pair<int16_t> xy(Out(w, 2, Misalign<int16_t>(w + 5)), [&](int, int) {
                return c == Content::kExtremes ? rng.Int(-32768, 32767) : rng.Int(-2100, 2100);
            });
            C().thresholdFixedRow(xy.ref.Row(0), xy.ref.Row(1), w, t);
            S().thresholdFixedRow(xy.simd.Row(0), xy.simd.Row(1), w, t);
            ASSERT_TRUE(Same(xy)) << "thresholdFixedRow " << t;
        }
    });
}

TEST(Checkasm, WaveletShrinkRows) {
    CWaveletDenoiser tableBuilder;  // the reciprocal table
    // Rows start at even columns (a quadrant's parents start at c0 / 2).
    ForEachCase("wavelet shrink", Widths(2, 2), [&](int w, Content c, Rng& rng) {
        const int pw = (w + 1) / 2;
        Plane<int16_t> mag(In(w, 1, Misalign<int16_t>(w)));
        mag.Set([&](int, int) { return rng.Chance(30) ? rng.Int(0, 8) : rng.Int(0, 32258); });
        Plane<float> parent(In(pw, 1, Misalign<float>(w + 1)));
        parent.Set([&](int, int) {
            return rng.Chance(20) ? 32767.0f + rng.Int(0, 3)
                                  : static_cast<float>(rng.Int(0, 40000));
        });
        Plane<int32_t> thr(In(w, 1, Misalign<int32_t>(w + 2)));
        thr.Set([&](int, int) {
            return rng.Chance(10) ? 1000000000 : rng.Chance(10) ? 32768 : rng.Int(0, 33000);
        });
        Pair<int16_t> xy(Out(w, 2, Misalign<int16_t>(w + 3)),
                         [&](int, int) { return Fixed(rng, c); });
        C().shrinkFirstLevelRow(xy.ref.Row(0), xy.ref.Row(1), mag.Row(), parent.Row(), thr.Row(),
                                w);
        S().shrinkFirstLevelRow(xy.simd.Row(0), xy.simd.Row(1), mag.Row(), parent.Row(), thr.Row(),
                                w);
        ASSERT_TRUE(Same(xy)) << "shrinkFirstLevelRow";

        // Coarser levels: every case of the gain table, t = 0 and a NaN t.
        Plane<float> m(In(w, 1, Misalign<float>(w)));
        Plane<float> o(In(pw, 1, Misalign<float>(w + 3)));
        Plane<float> t(In(w, 1, Misalign<float>(w + 1)));
        t.Set([&](int, int) {
            return rng.Chance(5)   ? 0.0f
                   : rng.Chance(3) ? std::numeric_limits<float>::quiet_NaN()
                                   : static_cast<float>(rng.Int(1, 3000));
        });
        m.Set([&](int x, int) {
            const float tx = x >= 0 && x < w ? t.At(x) : 100.0f;
            return std::isnan(tx) ? 5.0f : tx * static_cast<float>(rng.Int(0, 50)) / 10.0f;
        });
        o.Set([&](int, int) { return static_cast<float>(rng.Int(0, 6000)); });
        Plane<float> a(Out(w, 2, Misalign<float>(w + 2)));
        a.Set([&](int, int) { return Real(rng, c); });
        Plane<float> b(a);
        C().shrinkLevelRow(a.Row(0), a.Row(1), m.Row(), o.Row(), t.Row(), w);
        S().shrinkLevelRow(b.Row(0), b.Row(1), m.Row(), o.Row(), t.Row(), w);
        ASSERT_TRUE(SameBits(a, b)) << "shrinkLevelRow";
    });
}

TEST(Checkasm, WaveletFloatFilterRows) {
    const float kTaps[2][8] = {{0.035f, 0.0f, -0.088f, 0.234f, 0.760f, 0.588f, 0.0f, -0.114f},
                               {0.114f, 0.0f, -0.588f, 0.760f, -0.234f, -0.088f, 0.0f, -0.035f}};
    ForEachCase("wavelet float rows", Widths(), [&](int w, Content c, Rng& rng) {
        // Analysis: even and odd halves readable 8 before and after.
        Geometry g = In(w, 2, Misalign<float>(w));
        g.before = g.after = 8;
        Plane<float> eo(g);
        eo.Set([&](int, int) { return Real(rng, c); });
        // Synthesis offsets as the transform uses them (equal), and unequal.
        const int offsets[][2] = {{4, 4}, {3, 3}, {4, 3}, {0, 7}};
        for (const auto& o : offsets) {
            Plane<float> a(Out(2 * w, 1, Misalign<float>(w + 1)));
            Plane<float> b(a);
            C().floatAnalysisRow(eo.Row(0), eo.Row(1), a.Row(), a.Row() + w, w, kTaps[0], kTaps[1],
                                 o[0], o[1]);
            S().floatAnalysisRow(eo.Row(0), eo.Row(1), b.Row(), b.Row() + w, w, kTaps[0], kTaps[1],
                                 o[0], o[1]);
            ASSERT_TRUE(SameBits(a, b)) << "floatAnalysisRow " << o[0] << "," << o[1];

            Plane<float> lines0(Out(w + 16, 2, Misalign<float>(w + 2)));
            Plane<float> lines1(lines0);
            C().floatSynthesisLine(eo.Row(0), eo.Row(1), lines0.Row(0) + 8, lines0.Row(1) + 8, w,
                                   kTaps[0], kTaps[1], o[0], o[1]);
            S().floatSynthesisLine(eo.Row(0), eo.Row(1), lines1.Row(0) + 8, lines1.Row(1) + 8, w,
                                   kTaps[0], kTaps[1], o[0], o[1]);
            ASSERT_TRUE(SameBits(lines0, lines1)) << "floatSynthesisLine " << o[0] << "," << o[1];
        }
        // Sums of 1 to 12 rows (8 is the usual count).
        Plane<float> src(In(w, 12, Misalign<float>(w + 3)));
        src.Set([&](int, int) { return Real(rng, c); });
        for (int count : {1, 5, 8, 12}) {
            const float* rows[12];
            float taps[12];
            for (int e = 0; e < count; ++e) {
                rows[e] = src.Row((e * 5) % 12);
                taps[e] = kTaps[e & 1][e % 8];
            }
            Plane<float> a(Out(w, 1, Misalign<float>(w + 1)));
            Plane<float> b(a);
            C().floatSumRow(rows, taps, count, a.Row(), w);
            S().floatSumRow(rows, taps, count, b.Row(), w);
            ASSERT_TRUE(SameBits(a, b)) << "floatSumRow " << count;
        }
    });
}

// ---- whole frames ---------------------------------------------------------------

uint64_t Fnv(uint64_t h, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
};

// Pictures of four kinds (noise, ramps with noise, a checkerboard, extremes)
// from a plain generator, so that the recorded hashes do not depend on a
// library's distributions.
Picture Generated(int w, int h, int kind, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture f{w, h, std::vector<uint8_t>(size_t(w) * h), std::vector<uint8_t>(size_t(w) * h / 4),
              std::vector<uint8_t>(size_t(w) * h / 4)};
    auto val = [&](int x, int y) -> uint8_t {
        switch (kind) {
            case 0:
                return rng() & 255;
            case 1:
                return static_cast<uint8_t>((x * 3 + y * 5) % 200 + rng() % 24);
            case 2:
                return (((x / 13) + (y / 7)) & 1) ? 235 : 16;
            default: {
                const int k = rng() % 4;
                return k == 0 ? 0 : k == 1 ? 255 : rng() & 255;
            }
        }
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.y[size_t(y) * w + x] = val(x, y);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            f.u[size_t(y) * (w / 2) + x] = val(x, y);
            f.v[size_t(y) * (w / 2) + x] = val(y, x);
        }
    return f;
}

Picture ClipFrame(int index) {
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 16);
    const auto& c = clip[index];
    return {c.width, c.height, c.y, c.u, c.v};
}

// Forward: the level-1 detail quadrants and the float planes of the four
// trees; inverse: the output plane.
struct TransformHashes {
    uint64_t detail = kFnvStart, floats = kFnvStart, inverse = kFnvStart;
};

TransformHashes HashTransform(const Picture& f, int levels, const WaveletKernels& k) {
    const int H = f.h, W = f.w;
    CWaveletPyramid p;
    p.SetSize(H, W, false);
    CDualTreeWavelet t;
    t.SetKernels(k);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            p.m_input->FixedRow(r)[c] = int16_t(16 * f.y[size_t(r) * W + c]);
    TransformHashes out;
    EXPECT_TRUE(t.Forward(p, levels, H, W));
    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < H; ++r) {
            const int16_t* q = p.m_trees[i].FixedRow(r);
            out.detail = r < H / 2 ? Fnv(out.detail, q + W / 2, W) : Fnv(out.detail, q, 2 * W);
        }
        for (int r = 0; r < p.m_floatHeight; ++r)
            out.floats = Fnv(out.floats, p.m_trees[i].FloatRow(r), 4 * size_t(p.m_floatWidth));
    }
    EXPECT_TRUE(t.Inverse(p, levels, H, W));
    for (int r = 0; r < H; ++r) out.inverse = Fnv(out.inverse, p.m_output->FixedRow(r), 2 * W);
    return out;
}

// The luma, both chroma planes, the residual and the saved luma after Process.
// With a team, its members share the rows of every stage.
uint64_t HashDenoise(const Picture& in, float sigma, bool pre, bool map, const WaveletKernels& k,
                     CWorkerTeam* team = nullptr) {
    CWaveletDenoiser d;
    d.SetSize(in.w, in.h, team ? team->Members() : 1);
    d.m_transform.SetKernels(k);
    d.m_lumaSigma = sigma;
    d.m_chromaSigma = sigma * 0.8f;
    d.m_preFilter = pre;
    Picture f = in;
    std::vector<uint8_t> saved(f.y.size()), noise(f.y.size());
    std::vector<int16_t> residual(f.y.size(), 7);
    std::mt19937 rng(99);
    for (auto& n : noise) n = rng() % 9;
    d.Process({f.y.data(), f.u.data(), f.v.data(), residual.data(), saved.data()},
              map ? noise.data() : nullptr, team);
    uint64_t h = kFnvStart;
    h = Fnv(h, f.y.data(), f.y.size());
    h = Fnv(h, f.u.data(), f.u.size());
    h = Fnv(h, f.v.data(), f.v.size());
    h = Fnv(h, residual.data(), 2 * residual.size());
    return Fnv(h, saved.data(), saved.size());
}

TEST(Checkasm, WaveletTransformMatchesTheScalarPasses) {
    // Hashes of the transform as the plain per-sample passes computed it
    // before the row kernels: the carried clip, the smallest padded plane
    // (a 6-row coarsest level, where the periodic borders wrap more than
    // once), an odd multiple of 16 and a full HD plane, at 1 to 5 levels.
    struct Case {
        Picture pic;
        int levels;
        uint64_t detail, floats, inverse;
    };
    const Case cases[] = {
        {ClipFrame(0), 4, 0x47e7c542fa57bc1aull, 0xc643cbd81bb7bd3dull, 0xaf6437138345649full},
        {ClipFrame(0), 1, 0x47e7c542fa57bc1aull, 0x2385eb69fb79216cull, 0x8eb2a6aba8a25f5aull},
        {ClipFrame(0), 5, 0x47e7c542fa57bc1aull, 0xfb60e61a8bd2ce1dull, 0x84e8441e60b3d624ull},
        {Generated(48, 48, 3, 48 * 7 + 3), 4, 0x13acac6bb329cdefull, 0x733b3a7219c357deull,
         0x9f0d54159e529183ull},
        {Generated(64, 48, 0, 64 * 7), 3, 0x7141d3849d9c1e95ull, 0xb2d72e292f579188ull,
         0x537520ab5fdb1a95ull},
        {Generated(1920, 1088, 1, 1920 * 7 + 1), 4, 0xd371c2b8cb28851aull, 0xcc9e67c77a4cbaa5ull,
         0x74ce79348f4e743aull},
    };
    for (const auto& c : cases)
        for (const WaveletKernels* k : {&C(), &S()}) {
            const TransformHashes h = HashTransform(c.pic, c.levels, *k);
            const char* set = k == &C() ? "C" : "SSE2";
            EXPECT_EQ(h.detail, c.detail)
                << c.pic.w << "x" << c.pic.h << " L" << c.levels << " " << set;
            EXPECT_EQ(h.floats, c.floats)
                << c.pic.w << "x" << c.pic.h << " L" << c.levels << " " << set;
            EXPECT_EQ(h.inverse, c.inverse)
                << c.pic.w << "x" << c.pic.h << " L" << c.levels << " " << set;
        }
}

TEST(Checkasm, WaveletDenoiserMatchesTheScalarPasses) {
    // The same for whole frames through the denoiser: clip frames, padded
    // sizes (722x578 pads both planes, 40x40 pads the chroma past its own
    // size), sigmas on either side of the pre-filter's 5 and the 2304 cap,
    // with and without the pre-filter and the noise map.
    struct Case {
        Picture pic;
        float sigma;
        bool pre, map;
        uint64_t hash;
    };
    const Case cases[] = {
        {ClipFrame(0), 10, true, true, 0x6438068b752da115ull},
        {ClipFrame(0), 3, false, false, 0xc71c8763081dd60full},
        {ClipFrame(15), 25, false, true, 0x6230dff58f1e42a1ull},
        {Generated(40, 40, 2, 40 * 3 + 2), 3, true, true, 0xb77fb1d3d5b8d0d1ull},
        {Generated(722, 578, 0, 578 * 3), 25, true, true, 0x007f3595b7647fa9ull},
        {Generated(100, 36, 3, 36 * 3 + 3), 10, false, true, 0x0581966bc87262bfull},
        {Generated(1920, 1080, 1, 1080 * 3 + 1), 10, true, true, 0xb0cf301bf0ea6043ull},
    };
    // The same bytes when 3 or 8 threads share every stage's rows: shares
    // end at odd rows, a member runs one or two trees' coarser levels or
    // none, and a share can be a single row of the coarsest level.
    std::unique_ptr<CWorkerTeam> teams[] = {nullptr, std::make_unique<CWorkerTeam>(2),
                                            std::make_unique<CWorkerTeam>(7)};
    for (const auto& c : cases)
        for (const WaveletKernels* k : {&C(), &S()})
            for (const auto& team : teams) {
                // The other kernels add nothing to the split.
                if (team && k == &C()) continue;
                EXPECT_EQ(HashDenoise(c.pic, c.sigma, c.pre, c.map, *k, team.get()), c.hash)
                    << c.pic.w << "x" << c.pic.h << " sigma " << c.sigma << " pre " << c.pre
                    << " map " << c.map << " " << (k == &C() ? "C" : "SSE2") << " members "
                    << (team ? team->Members() : 1);
            }
}

}  // namespace
