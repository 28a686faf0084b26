/*
 * Checks the CKVLX4 filter against a floating-point model that derives the same luma and chroma
 * tables from each picture, so that samples, bright level and chroma gain can be compared frame
 * after frame. The model carries its level, smoothed curve and gain from call to call, so it must
 * be given the same pictures in the same order as the filter. A picture is passed as a frame
 * record pointing at its planes, which are rewritten in place, hence the copies made before
 * processing. Further tests cover strength 0, the settled gain, the order of the tables and
 * refused input.
 */
#include "light/kvlx4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "light/kvlx_pictures.h"

namespace {

using kvlxtest::Yuv;

// A plain double-precision model of the filter, written out step by step
// over whole planes. The bin order uses the standard library's heap, which
// removes and inserts the way the filter's heap must.
struct Model {
    // Moves by one per frame within 0..16 and decides how far the final tables stretch the range.
    int level = 0;
    double smoothed[256];
    double gain = 1.0;
    uint8_t lut[256], chromaLut[256];
    Model() {
        for (int k = 0; k < 256; ++k) smoothed[k] = k;
    }

    void Run(Yuv& p, int s) {
        const int W = p.Width(), H = p.Height();
        auto Y = [&](int x, int i) { return static_cast<int>(p.y.at(x, i)); };
        auto above = [&](int i, int t) {
            int n = 0;
            for (int x = 0; x < W; ++x) n += Y(x, i) > t;
            return n;
        };
        int top = 0, bottom = H;
        // Dark bars stay out of the statistics: a row is a bar while at most a quarter of its
        // samples exceed 16. The limits keep the middle of the picture: for H = 288, top is at
        // most 72 and bottom at least 217.
        for (int i = 0; i < H / 4 && above(i, 16) <= W / 4; ++i) top = i + 1;
        for (int k = 0; 3 * H / 4 < H - k - 1 && above(H - 1 - k, 16) <= W / 4; ++k)
            bottom = H - 1 - k;

        long bright = 0;
        for (int i = 0; i < H; i += 8)
            for (int x = 0; x < W; x += 8) bright += Y(x, i) > 239;
        // One sample in 64 was tested, so the condition means that more than 1% of the picture
        // lies above 239.
        level = bright * 6400 > long(W) * H ? std::min(level + 1, 16) : std::max(level - 1, 0);

        long h[256] = {}, c[256], sum = 0;
        for (int i = top; i < bottom; i += 4)
            for (int x = 0; x < W; x += 4) {
                ++h[Y(x, i)];
                sum += Y(x, i);
            }
        // Counts whole groups of four, so it can be smaller than the number of samples taken: 90
        // columns give 23 samples a row but a factor of 22 here.
        const long n = ((bottom - top) / 4) * (W / 4);
        const long mean = sum / n;
        int peak = 0;
        for (int k = 0; k < 256; ++k) {
            c[k] = h[k] + (k ? c[k - 1] : 0);
            if (h[k] > h[peak]) peak = k;
        }

        long P = 0;
        for (int k = std::max(peak - 3, 0); k <= std::min(peak + 2, 255); ++k) P += h[k];
        const long c5 = long(0.05 * n), c8 = long(0.08 * n), q = long(0.0005 * n);
        // The dark end is the first level with over 8% of the samples at or below it, or over 5%
        // if the bins 3 and 6 above it are populated. Ending at 249 keeps l + 6 inside the
        // histogram.
        int low = 250;
        for (int l = 0; l < 250; ++l)
            if (c[l] > c8 || (c[l] > c5 && h[l + 3] > q && h[l + 6] > q)) {
                low = l;
                break;
            }
        // Mirrors the search from the bright end. Staying above 5 keeps k - 6 from going negative,
        // and the fallback keeps high from falling below low.
        int high = std::max(low, 5);
        for (int k = 255; k > std::max(low, 5); --k)
            if (c[k] < n - c8 || (c[k] < n - c5 && h[k - 3] > q && h[k - 6] > q)) {
                high = k;
                break;
            }
        // T is the share of samples around the peak, held between 0.3 n and 0.6 n. J falls from
        // about 1 to 0 over that range, so a picture concentrated in a few levels gets nearly
        // straight curves.
        const double T = std::trunc(std::min(std::max(0.3 * n, double(P)), 0.6 * n));
        const double J = 1 - (T - 0.3 * n) / (0.3 * n);
        const double K = 0.6 * std::clamp((mean - 128) / 128.0, -1.0, 1.0);
        const double eDark = 1 + (1 + K) * J, eBright = 1 + (1 - K) * J;
        const double S = 255 * (1 - 0.05 * J);
        double dark[256], brightC[256], d[256];
        for (int k = 0; k < 256; ++k) {
            dark[k] = (255 - S) + S * std::pow(k / 255.0, eDark);
            brightC[k] = S - S * std::pow((255 - k) / 255.0, eBright);
        }
        // The slopes telescope: those below low add up to dark[low] and those above high to 255 -
        // brightC[high]. The divisions are reached only when low > 0 or high < 255.
        for (int k = 0; k < 256; ++k)
            d[k] = k < low    ? dark[k + 1] - dark[k] + dark[0] / low
                   : k > high ? brightC[k] - brightC[k - 1] + (255 - brightC[255]) / (255 - high)
                              : 0.4;
        // What the middle bins must still receive for all slopes to add up to 255, after 0.4 for
        // each.
        double R = brightC[high] - dark[low] - 0.4 * (high - low + 1);

        std::vector<std::pair<double, int>> heap;
        auto lighter = [](const auto& a, const auto& b) { return a.first < b.first; };
        for (int k = low; k <= high; ++k) {
            heap.push_back({double(h[k]), k});
            std::push_heap(heap.begin(), heap.end(), lighter);
        }
        // Hands R to the most populated bins first. A bin near the 1.6 cap or holding over 1/32 of
        // the samples is settled in one visit and its weight cleared; others gain up to 0.3 and
        // come back with 0.3 of their weight. Once the heaviest weight is below 1, the rest is
        // spread over all 256 slopes.
        while (R > 0) {
            auto [w, k] = heap.front();
            if (w < 1) {
                for (double& x : d) x += R / 256;
                break;
            }
            const double u = d[k];
            if (u + 0.3 > 1.6) {
                d[k] = 1.6, R -= 1.6 - u, w = 0;
            } else if (w > n / 32) {
                d[k] = 1, R -= 1 - u, w = 0;
            } else {
                w = 0.3 * w;
                // The bin's gain is taken from the reduced remainder: R = 0.5 leaves 0.2, and the
                // slope grows by 0.2.
                const double R2 = R - std::min(R, 0.3);
                d[k] = u + std::min(R2, 0.3);
                R = R2;
            }
            // pop_heap moves the heaviest entry to the back, where it is overwritten and pushed
            // again, so the heap keeps its size.
            std::pop_heap(heap.begin(), heap.end(), lighter);
            heap.back() = {w, k};
            std::push_heap(heap.begin(), heap.end(), lighter);
        }

        double a = 0, curve[256], cc[256];
        const int b = s / 2;
        for (int k = 0; k < 256; ++k) {
            a += d[k];
            smoothed[k] = (a + 3 * smoothed[k]) / 4;
            curve[k] = (b * smoothed[k] + (128 - b) * double(k)) / 128;
        }
        // The difference spans high - low steps but is divided by one more, so an identity curve
        // gives slightly less than 1 and adds nothing to the gain.
        const double m = (curve[high] - curve[low]) / (high - low + 1);
        gain = (15 * gain + 1.05 + 0.7 * std::clamp(m - 1, 0.0, 1.0)) / 16;
        const int L = level;
        gain = ((7 + L) * gain + 1) / (L + 8);
        for (int i = 0; i < 256; ++i)
            cc[i] = i < 128 ? 128 - 128 * std::pow((128 - i) / 128.0, 1 / gain)
                            : 128 + 128 * std::pow((i - 128) / 128.0, 1 / gain);
        for (int i = 0; i < 256; ++i) {
            // Maps 16 - L .. 239 + L to 0..255: at level 0 that stretches 16..239, at level 16 it
            // changes nothing. The chroma scale 128 / (L + 112) shrinks to 1 in the same way.
            double e = (curve[i] - 16 + L) * 255 / (2 * L + 223) - i;
            double cr = 128 - i + (cc[i] - 128) * 128 / (L + 112);
            if (s < 128) e *= s / 128.0, cr *= s / 128.0;
            lut[i] = static_cast<uint8_t>(std::clamp(std::nearbyint(i + e), 0.0, 255.0));
            chromaLut[i] = static_cast<uint8_t>(std::clamp(std::nearbyint(i + cr), 0.0, 255.0));
        }

        for (int i = 0; i < H; ++i)
            for (int x = 0; x < W; ++x) p.y.at(x, i) = lut[p.y.at(x, i)];
        for (int i = 0; i < H / 2; ++i)
            for (int x = 0; x < W / 2; ++x) {
                p.u.at(x, i) = chromaLut[p.u.at(x, i)];
                p.v.at(x, i) = chromaLut[p.v.at(x, i)];
            }
    }
};

// A frame record over p, run through the filter.
int Process(CKVLX4& f, Yuv& p) {
    CVideoFrame frame;
    kvlxtest::PointFrame(frame, p);
    return f.ProcessFrame(&frame);
}

// The test clip (with black bars added top and bottom, a pitch wider than
// the picture) and synthetic pictures, frame after frame so that the state
// carries: the filter and the model agree on every sample.
TEST(Kvlx4Filter, MatchesTheDoublePrecisionModel) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 8);
    ASSERT_EQ(clip.size(), 8u);
    for (int s : {0, 64, 128, 200, 255}) {
        auto f = std::make_unique<CKVLX4>();
        f->SetEnable(true);
        f->SetStrength(s);
        Model model;
        for (size_t i = 0; i < clip.size(); ++i) {
            Yuv a = kvlxtest::FromY4m(clip[i], 368);
            // Frames 1 and 4 keep the bars. Frame 7 gets them too but is replaced by the smaller
            // scene, as frame 3 is, so the picture size changes while the state carries on.
            if (i % 3 == 1)
                for (int r = 0; r < 20; ++r)
                    for (int x = 0; x < a.Width(); ++x)
                        a.y.at(x, r) = a.y.at(x, a.Height() - 1 - r) = 10;
            if (i % 4 == 3) a = kvlxtest::Scene(90, 70, static_cast<uint32_t>(i), 96);
            Yuv b = a;
            ASSERT_EQ(Process(*f, a), 1);
            model.Run(b, s);
            ASSERT_TRUE(kvlxtest::SameYuv(a, b)) << "strength " << s << " frame " << i;
            ASSERT_EQ(f->Core().Level(), model.level);
            ASSERT_DOUBLE_EQ(f->Core().ChromaGain(), model.gain);
            ASSERT_TRUE(a.CanariesIntact());
        }
    }
}

// Strength 0 leaves every sample alone, but the statistics and curves move
// on: the next frame at full strength differs from a fresh filter's.
TEST(Kvlx4Filter, StrengthZeroKeepsPixelsButAdvancesState) {
    const Yuv pic = kvlxtest::Scene(64, 64, 6);
    auto f = std::make_unique<CKVLX4>();
    f->SetEnable(true);
    f->SetStrength(0);
    // Each frame moves the smoothed curve a quarter of the way to its target, so five frames cover
    // 1 - 0.75^5, about 76%, against 25% for a single frame.
    for (int i = 0; i < 5; ++i) {
        Yuv p = pic;
        ASSERT_EQ(Process(*f, p), 1);
        EXPECT_TRUE(kvlxtest::SameYuv(p, pic));
    }
    f->SetStrength(128);
    auto fresh = std::make_unique<CKVLX4>();
    fresh->SetEnable(true);
    Yuv a = pic, b = pic;
    Process(*f, a);
    Process(*fresh, b);
    EXPECT_FALSE(kvlxtest::SameYuv(a, b));
    EXPECT_FALSE(kvlxtest::SameYuv(a, pic));
}

// While the curve's mean slope stays at 1 or below (strength 0 keeps the
// curve the identity) the chroma gain settles at (23.35 + 1.05 L) / (L + 23).
TEST(Kvlx4Filter, ChromaGainSettlesForFlatCurves) {
    struct Case {
        bool bright;
        int level;
    } cases[] = {{false, 0}, {true, 16}};
    for (const Case& c : cases) {
        Yuv pic = kvlxtest::Scene(32, 32, 2);
        // Rows 0..7 at 250 put 4 of the 16 tested samples above 239, enough to raise the level
        // each frame up to 16. Without them the brightest sample is 164.
        for (int i = 0; i < 32; ++i)
            for (int x = 0; x < 32; ++x)
                pic.y.at(x, i) = c.bright && i < 8 ? 250 : static_cast<uint8_t>(40 + x * 4);
        auto f = std::make_unique<CKVLX4>();
        f->SetEnable(true);
        f->SetStrength(0);
        for (int i = 0; i < 400; ++i) {
            Yuv p = pic;
            ASSERT_EQ(Process(*f, p), 1);
        }
        EXPECT_EQ(f->Core().Level(), c.level);
        EXPECT_NEAR(f->Core().ChromaGain(), (23.35 + 1.05 * c.level) / (c.level + 23), 1e-6);
    }
}

TEST(Kvlx4Filter, TablesKeepGreyAndOrder) {
    auto f = std::make_unique<CKVLX4>();
    f->SetEnable(true);
    for (uint32_t seed = 0; seed < 8; ++seed) {
        // The strengths run 0, 37, 74 up to 222 and then 3, on both sides of 128, where the model
        // stops scaling the tables down.
        f->SetStrength(static_cast<int>(seed * 37 % 256));
        Yuv p = kvlxtest::Scene(48 + 2 * seed, 40, seed);
        ASSERT_EQ(Process(*f, p), 1);
        EXPECT_EQ(f->Core().ChromaLut()[128], 128);
        for (int k = 1; k < 256; ++k) {
            EXPECT_LE(f->Core().Lut()[k - 1], f->Core().Lut()[k]) << k;
            EXPECT_LE(f->Core().ChromaLut()[k - 1], f->Core().ChromaLut()[k]) << k;
        }
    }
}

TEST(Kvlx4Filter, InterfaceSettingsAndRefusals) {
    auto f = std::make_unique<CKVLX4>();
    EXPECT_STREQ(f->Name(), L"VXF_KVLX4");
    void* out = nullptr;
    EXPECT_TRUE(f->QueryInterface(L"IKVLX4", &out));
    EXPECT_EQ(out, static_cast<IKVLX4*>(f.get()));
    EXPECT_FALSE(f->QueryInterface(L"IKVLX3", &out));
    EXPECT_FALSE(f->QueryInterface(L"IKVLX4", nullptr));
    int s = 0;
    const int sets[][2] = {{300, 255}, {-5, 0}, {128, 128}};
    for (const auto& c : sets) {
        EXPECT_EQ(f->SetStrength(c[0]), 1);
        f->GetStrength(&s);
        EXPECT_EQ(s, c[1]);
    }

    const Yuv pic = kvlxtest::Scene(40, 32, 1, 48);
    Yuv p = pic;
    EXPECT_EQ(Process(*f, p), 0);  // switched off
    EXPECT_TRUE(kvlxtest::SameYuv(p, pic));
    f->SetEnable(true);
    bool on = false;
    f->GetEnable(&on);
    EXPECT_TRUE(on);
    // A width beyond the pitch, an empty picture, and sides under 4, which would leave no whole
    // group of four to sample.
    struct Case {
        int w, h, pitch;
    } refused[] = {{50, 32, 48}, {0, 32, 48}, {40, 3, 48}, {3, 32, 48}};
    for (const Case& c : refused) {
        CVideoFrame frame;
        kvlxtest::PointFrame(frame, p);
        frame.m_info.m_width = c.w;
        frame.m_info.m_height = c.h;
        frame.m_info.m_pitch = c.pitch;
        EXPECT_EQ(f->ProcessFrame(&frame), 0) << c.w << "x" << c.h;
        EXPECT_TRUE(kvlxtest::SameYuv(p, pic));
        EXPECT_TRUE(p.CanariesIntact());
    }
    EXPECT_EQ(f->Core().Level(), 0);
    EXPECT_EQ(f->ProcessFrame(nullptr), 0);
}

}  // namespace
