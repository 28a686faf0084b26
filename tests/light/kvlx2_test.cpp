/*
 * Checks the luma and chroma tables that CKVLX2 and CAutoLightCurve build from a picture's
 * brightness, mainly by running both beside a slow reference model. Model::Run takes a sparse luma
 * histogram, turns it into slopes between levels, sums those into a curve and derives a chroma
 * gain from the result. Curve and gain are averaged over frames, so each filter is paired with its
 * own model and both must see the same frames in the same order. Further tests cover settings,
 * table order, black bars, grey chroma and refused geometry.
 */
#include "light/kvlx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "light/auto_light_curve.h"
#include "light/kvlx_pictures.h"

namespace {

using kvlxtest::Yuv;

// A plain single-precision model of both variants, written out step by
// step over whole planes. The bin order uses the standard library's heap,
// which removes and inserts the way the filter's heap must.
struct Model {
    bool stage;
    // Curve and gain carry over from one Run to the next. They start at identity and 1, so a
    // correction fades in over several frames.
    float acc[256];
    float gain = 1.0f;
    uint8_t lut[256], clut[256];
    int top = 0, bottom = 0;
    explicit Model(bool s) : stage(s) {
        for (int k = 0; k < 256; ++k) acc[k] = static_cast<float>(k);
    }

    // Returns false when the area is too small (nothing changes then).
    bool Run(Yuv& p, int s, float sat, bool map = true) {
        const int W = p.Width(), H = p.Height();
        auto Y = [&](int x, int i) { return static_cast<int>(p.y.at(x, i)); };
        // A row counts as dark when at most a quarter of its samples exceed 16, so a few bright
        // specks do not end a bar.
        auto dark = [&](int i) {
            int n = 0;
            for (int x = 0; x < W; ++x) n += Y(x, i) > 16;
            return n <= W / 4;
        };
        // Both scans stay in the outer quarters and stop at the first row that is not dark. With H
        // = 368 and 40-row bars, t becomes 40 and the last dark row met from below is 328, so b is
        // 328, or 327 for the stage.
        int t = 0, b = H;
        for (int r = 0; r < H / 4 && dark(r); ++r) t = r + 1;
        for (int r = H - 1; r >= 3 * H / 4 + 1 && dark(r); --r) b = stage ? r - 1 : r;
        const long samples = ((b - t) / 4) * (W / 4);
        // Past this point samples and N are at least 1, which the divisions below rely on.
        if (samples <= 0) return false;
        top = t, bottom = b;

        long h[256] = {}, C[256], sum = 0;
        // The loops round the row and column counts up while samples rounds them down: 287 rows
        // give 72 visited rows but count as 71. The stage's N comes from the whole area instead,
        // so 287 x 352 gives 6314 against 6248 samples.
        for (int i = t; i < b; i += 4)
            for (int x = 0; x < W; x += 4) ++h[Y(x, i)], sum += Y(x, i);
        const long mean = sum / samples;
        const long N = stage ? ((b - t) * long(W)) / 16 : samples;
        int peak = 0;
        for (int k = 0; k < 256; ++k) {
            C[k] = h[k] + (k ? C[k - 1] : 0);
            if (h[k] > h[peak]) peak = k;
        }
        long P = 0;
        for (int k = std::max(peak - 3, 0); k <= std::min(peak + 2, 255); ++k) P += h[k];
        // The weight P around the histogram peak, limited to 30..60 percent of N, sets the
        // strength a of the correction: about 1 for a spread-out picture, 0 for one concentrated
        // in a few levels. With N = 1000 and P = 450, n3 is 300 and a is 0.5.
        const float n3 = 0.3f * N;
        const float tt = std::trunc(std::min(std::max(n3, float(P)), 0.6f * N));
        float a = 1 - (tt - n3) / n3;
        if (stage && s > 128) a *= s / 128.0f;
        const long A = long(0.05 * N), B = long(0.08 * N), L = long(0.0005 * N);
        // The dark end lies where the cumulative count passes 8 percent, or already past 5 percent
        // if the bins 3 and 6 levels further on are both populated. The limit of 250 keeps lo + 6
        // inside the table.
        int lo = 0;
        while (lo < 250 && C[lo] <= B && !(C[lo] > A && h[lo + 3] > L && h[lo + 6] > L)) ++lo;
        // Mirror of the search above. Stopping at 5 keeps hi - 6 from going negative, and stopping
        // at lo keeps Q at 1 or more.
        int hi = 255;
        while (hi > std::max(lo, 5) && C[hi] >= N - B &&
               !(C[hi] < N - A && h[hi - 3] > L && h[hi - 6] > L))
            --hi;
        const int Q = hi - lo + 1;
        // Brightness tilts the two exponents against each other. A mean of 64 gives u = -0.3, so
        // with a = 1 gLow is 2.3 and gHigh is 1.7; a mean of 128 leaves them equal.
        const float u = 0.6f * std::clamp((mean - 128) / 128.0f, -1.0f, 1.0f);
        const float gLow = (1 - u) * a + 1, gHigh = (1 + u) * a + 1, sc = (1 - 0.05f * a) * 255;
        float low[256], high[256], D[256];
        for (int i = 0; i < 256; ++i) {
            low[i] = std::pow(i / 255.0f, gHigh) * sc + (255 - sc);
            high[i] = sc - std::pow((255 - i) / 255.0f, gLow) * sc;
        }
        // D holds the rise per level. The entries below lo add up to low[lo] and those above hi to
        // 255 - high[hi], because the end offsets are shared out among them. With lo = 0 or hi =
        // 255 that side is empty, so its division never runs.
        for (int i = 0; i < 256; ++i)
            D[i] = i < lo   ? low[i + 1] - low[i] + low[0] / lo
                   : i > hi ? high[i] - high[i - 1] + (255 - high[255]) / (255 - hi)
                            : 0.4f;
        // R is the rise still to be handed out between lo and hi after each level got its basic
        // 0.4. Once it is used up, all slopes together sum to 255.
        float R = high[hi] - low[lo] - 0.4f * Q;
        const float heavy = stage ? float(((b - t) * long(W)) / 512) : float(N) / 32;

        std::vector<std::pair<float, int>> heap;
        auto lighter = [](const auto& x, const auto& y) { return x.first < y.first; };
        for (int k = lo; k <= hi; ++k) {
            heap.push_back({float(h[k]), k});
            std::push_heap(heap.begin(), heap.end(), lighter);
        }
        while (R > 0) {
            auto [w, k] = heap.front();
            // No populated level is left to raise, so the rest goes evenly to the levels outside
            // lo..hi.
            if (w < 1) {
                for (int i = 0; i < 256; ++i)
                    if (i < lo || i > hi) D[i] += R / (256 - Q);
                break;
            }
            const float d = D[k];
            // No level gets a slope above 1.6; a weight of 0 then keeps it from being raised
            // again.
            if (0.3f + d > 1.6f) {
                D[k] = 1.6f, R -= 1.6f - d, w = 0;
            } else if (w > heavy) {
                // A very full level goes straight to slope 1 and is finished, so a large flat area
                // is not stretched.
                D[k] = 1, R -= 1 - d, w = 0;
            } else {
                // R is cut first and the raise uses what remains: from R = 0.5, R becomes 0.2 and
                // the level rises by 0.2. The weight shrinks to 0.3 of itself, so other levels get
                // their turn.
                R -= std::min(R, 0.3f);
                D[k] = d + std::min(R, 0.3f);
                w = 0.3f * w;
            }
            // pop_heap moves the heaviest entry to the back, where it is replaced by its new
            // weight and pushed again. Among equal weights the heap's own order decides who is
            // served first, so another container could give other tables.
            std::pop_heap(heap.begin(), heap.end(), lighter);
            heap.back() = {w, k};
            std::push_heap(heap.begin(), heap.end(), lighter);
        }

        // Identity first, because the stage below writes only luma 16..235 and skips chroma
        // 126..129.
        for (int i = 0; i < 256; ++i) lut[i] = clut[i] = static_cast<uint8_t>(i);
        if (!stage) {
            // Strength is halved: 128 mixes curve and identity equally, and 255 gives the curve
            // 127 parts of 128. acc is updated at any strength.
            const int Z = s / 2;
            float T = 0;
            for (int i = 0; i < 256; ++i) {
                T += D[i];
                acc[i] = (4 * acc[i] + T) / 5;
                lut[i] = static_cast<uint8_t>(
                    std::min(std::nearbyint((acc[i] * Z + float(i * (128 - Z))) / 128), 255.0f));
            }
        } else {
            // Spreads the excess evenly over the 220 levels so that their slopes sum to 220.
            // Starting from 15, T then ends at 235 and the curve stays within video range.
            float E = 0;
            for (int i = 16; i <= 235; ++i) E += D[i];
            E = (E - 220) / 220;
            for (int i = 16; i <= 235; ++i) D[i] -= E;
            // The stage reaches the full curve at 128; higher strengths act only through a above.
            const int U = std::min(s, 128);
            float T = 15;
            for (int i = 16; i <= 235; ++i) {
                T += D[i];
                acc[i] = (3 * acc[i] + T) / 4;
                lut[i] =
                    static_cast<uint8_t>(std::trunc((float((128 - U) * i) + U * acc[i]) / 128));
            }
        }
        // r tells how far the table widened lo..hi. With Q = 100 and an output span of 120, r is
        // 0.2, and the filter's gain moves a sixteenth of the way towards 1.19.
        const float r = std::clamp(float(lut[hi] - lut[lo]) / Q - 1, 0.0f, 1.0f);
        if (!stage)
            gain = (15 * gain + 1.05f + 0.7f * r) / 16;
        else
            gain =
                (15 * gain + std::min(0.7f * r + 1 + std::max(sat - 1.4f * r, 0.0f), 1.295f)) / 16;
        // A gain above 1 makes the exponent less than 1, which pushes chroma away from neutral. At
        // gain 1.25 the filter maps 64 to 55.
        const float e = 1 / gain;
        for (int i = 0; i < 256; ++i) {
            if (!stage)
                clut[i] = static_cast<uint8_t>(
                    i < 128 ? 128 - int(128 * std::pow((128 - i) / 128.0f, e))
                            : 128 + int(128 * std::pow((i - 128) / 128.0f, e)));
            else if (i < 126)
                clut[i] = static_cast<uint8_t>(126 - int(126 * std::pow((126 - i) / 126.0f, e)));
            else if (i >= 130)
                clut[i] = static_cast<uint8_t>(130 + int(126 * std::pow((i - 130) / 126.0f, e)));
        }
        if (!map) return true;
        for (int i = 0; i < H; ++i)
            for (int x = 0; x < W; ++x) p.y.at(x, i) = lut[p.y.at(x, i)];
        for (int i = 0; i < H / 2; ++i)
            for (int x = 0; x < W / 2; ++x)
                p.u.at(x, i) = clut[p.u.at(x, i)], p.v.at(x, i) = clut[p.v.at(x, i)];
        return true;
    }
};

int Process(VXFilter& f, Yuv& p) {
    CVideoFrame frame;
    kvlxtest::PointFrame(frame, p);
    return f.ProcessFrame(&frame);
}

// The curve stage sized for a picture of p's geometry.
std::unique_ptr<CAutoLightCurve> Stage(const Yuv& p) {
    auto s = std::make_unique<CAutoLightCurve>();
    FrameInfo info;
    info.m_width = p.Width();
    info.m_height = p.Height();
    info.m_paddedPitch = p.Pitch();
    s->SetFrameInfo(info);
    return s;
}

// Uses the plane entry, which takes no geometry: the stage must have been sized for p's width,
// height and pitch beforehand.
bool RunStage(CAutoLightCurve& s, Yuv& p) {
    return s.ProcessPlanes(p.y.data(), p.u.data(), p.v.data());
}

// The clip (bars added on some frames, rows wider than the picture) and
// synthetic pictures, frame after frame so that the state carries: filter
// and curve stage agree with the model on every sample and on the gain.
TEST(Kvlx2Curves, MatchTheSinglePrecisionModel) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 10);
    ASSERT_EQ(clip.size(), 10u);
    auto frameAt = [&](size_t i) {
        Yuv a = kvlxtest::FromY4m(clip[i], 368);
        if (i % 3 == 1)
            for (int r = 0; r < 22; ++r)
                for (int x = 0; x < a.Width(); ++x)
                    a.y.at(x, r) = a.y.at(x, a.Height() - 1 - r) = 12;
        // Frame 7 gets bars as well, but this lifts them from 12 to 74, so they no longer count as
        // dark.
        if (i % 4 == 3)  // a low-contrast picture
            for (int r = 0; r < a.Height(); ++r)
                for (int x = 0; x < a.Width(); ++x) a.y.at(x, r) = 70 + a.y.at(x, r) / 3;
        return a;
    };
    // Values on both sides of 128, where the stage changes from blending the curve to
    // strengthening it.
    for (int s : {1, 64, 128, 200, 255}) {
        auto f = std::make_unique<CKVLX2>();
        f->SetEnable(true);
        f->SetStrength(s);
        Model mf(false), ms(true);
        Yuv first = frameAt(0);
        auto stage = Stage(first);
        stage->SetStrength(s);
        for (size_t i = 0; i < clip.size(); ++i) {
            const float sat = 0.05f * static_cast<float>(i % 6);
            stage->SetSaturationFactor(sat);
            Yuv a = frameAt(i), b = a, c = a, d = a;
            ASSERT_EQ(Process(*f, a), 1);
            ASSERT_TRUE(mf.Run(b, s, 0.0f));
            ASSERT_TRUE(kvlxtest::SameYuv(a, b)) << "filter, strength " << s << " frame " << i;
            ASSERT_FLOAT_EQ(f->Core().Gain(), mf.gain);
            ASSERT_TRUE(RunStage(*stage, c));
            ASSERT_TRUE(ms.Run(d, s, sat));
            ASSERT_TRUE(kvlxtest::SameYuv(c, d)) << "stage, strength " << s << " frame " << i;
            ASSERT_FLOAT_EQ(stage->Core().Gain(), ms.gain);
            ASSERT_EQ(stage->Core().ActiveRect().bottom, ms.bottom);
            ASSERT_TRUE(a.CanariesIntact() && c.CanariesIntact());
        }
    }
}

TEST(Kvlx2Filter, OffOrStrengthZeroLeavesThePictureAlone) {
    // By the model the gain heads for 1.05 here and reaches about 1.016 after six frames. That
    // moves chroma by less than one level, which truncation drops; a much longer clip would show a
    // change.
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    auto off = std::make_unique<CKVLX2>();
    auto zero = std::make_unique<CKVLX2>();
    zero->SetEnable(true);
    zero->SetStrength(0);
    for (const auto& frame : clip) {
        const Yuv pic = kvlxtest::FromY4m(frame, 360);
        Yuv a = pic, b = pic;
        EXPECT_EQ(Process(*off, a), 0);
        EXPECT_EQ(Process(*zero, b), 1);
        EXPECT_TRUE(kvlxtest::SameYuv(a, pic));
        EXPECT_TRUE(kvlxtest::SameYuv(b, pic));
        EXPECT_TRUE(a.CanariesIntact() && b.CanariesIntact());
    }
    // The curves still followed the pictures.
    EXPECT_GT(zero->Core().Gain(), 1.0f);
}

TEST(Kvlx2Filter, InterfaceAndSettings) {
    auto f = std::make_unique<CKVLX2>();
    EXPECT_STREQ(f->Name(), L"VXF_KVLX2");
    void* p = nullptr;
    EXPECT_FALSE(f->QueryInterface(L"IKVLX3", &p));
    EXPECT_FALSE(f->QueryInterface(L"IKVLX2", nullptr));
    ASSERT_TRUE(f->QueryInterface(L"IKVLX2", &p));
    // The cast from void* adjusts nothing, so QueryInterface must hand out the IKVLX2 pointer
    // itself.
    IKVLX2* i = static_cast<IKVLX2*>(p);
    bool on = true;
    int s = 0;
    EXPECT_EQ(i->GetEnable(&on), 1);
    EXPECT_FALSE(on);
    EXPECT_EQ(i->GetStrength(&s), 1);
    EXPECT_EQ(s, 128);
    for (auto [in, want] : {std::pair{300, 255}, {-5, 0}, {77, 77}}) {
        EXPECT_EQ(i->SetStrength(in), 1);
        i->GetStrength(&s);
        EXPECT_EQ(s, want);
    }
    auto stage = std::make_unique<CAutoLightCurve>();
    stage->GetStrength(&s);
    EXPECT_EQ(s, 72);
    EXPECT_STREQ(stage->Name(), L"VXF_KVLX2");
}

// Tables stay non-decreasing for every strength over real and synthetic
// content, and a low-contrast ramp comes out spread wider.
TEST(Kvlx2Curves, TablesAreMonotoneAndALowContrastRampSpreads) {
    auto monotone = [](const uint8_t* t) {
        for (int k = 1; k < 256; ++k)
            if (t[k] < t[k - 1]) return false;
        return true;
    };
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 12);
    for (int s : {0, 40, 72, 96, 128, 255}) {
        auto f = std::make_unique<CKVLX2>();
        f->SetEnable(true);
        f->SetStrength(s);
        auto stage = Stage(kvlxtest::FromY4m(clip[0]));
        stage->SetStrength(s);
        stage->SetSaturationFactor(0.275f);
        for (size_t i = 0; i < clip.size(); ++i) {
            // Alternating clip and synthetic pictures makes the averaged state jump between unlike
            // contents.
            Yuv a = i % 2 ? kvlxtest::FromY4m(clip[i]) : kvlxtest::Scene(352, 288, i);
            Yuv b = a;
            ASSERT_EQ(Process(*f, a), 1);
            ASSERT_TRUE(RunStage(*stage, b));
            for (const kvlx::Kvlx2Core* c : {&f->Core(), &stage->Core()}) {
                EXPECT_TRUE(monotone(c->LumaLut())) << s << " frame " << i;
                EXPECT_TRUE(monotone(c->ChromaLut())) << s << " frame " << i;
            }
        }
    }

    // 60..180 along each row, plus mild noise.
    Yuv ramp(320, 240, 336);
    ramp.FillChroma(128, 128);
    testpic::Plane noise(320, 240);
    testpic::FillNoise(noise, 9, 0, 6);
    for (int i = 0; i < 240; ++i)
        for (int x = 0; x < 320; ++x)
            ramp.y.at(x, i) = testpic::Clamp255(60 + x * 120 / 319 + (noise.at(x, i) - 3));
    // Distance between the 5th and 95th percentile, so a few stray samples do not count.
    auto spread = [](const Yuv& p) {
        std::vector<uint8_t> v;
        for (int i = 0; i < p.Height(); ++i) v.insert(v.end(), p.y.row(i), p.y.row(i) + p.Width());
        std::sort(v.begin(), v.end());
        return v[v.size() * 95 / 100] - v[v.size() * 5 / 100];
    };
    auto f = std::make_unique<CKVLX2>();
    f->SetEnable(true);
    auto stage = Stage(ramp);
    Yuv a, b;
    // Each frame starts from the untouched ramp while the curve settles. After eight frames the
    // filter's average keeps about 17 percent of its identity start, the stage's about 10.
    for (int frame = 0; frame < 8; ++frame) {
        a = ramp, b = ramp;
        ASSERT_EQ(Process(*f, a), 1);
        ASSERT_TRUE(RunStage(*stage, b));
    }
    EXPECT_GT(spread(a), spread(ramp) + 10);
    EXPECT_GT(spread(b), spread(ramp) + 10);
    EXPECT_TRUE(a.CanariesIntact() && b.CanariesIntact());
}

// Bars do not change what the picture gets: the tables of the picture cut
// out of them. The curve stage leaves out one more row above a bottom bar,
// so its cropped picture is one row shorter.
TEST(Kvlx2Curves, LetterboxedPictureGetsTheTablesOfTheCroppedOne) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 5);
    for (bool stageVariant : {false, true}) {
        const int bar = 40, h = 288, H = h + 2 * bar;
        std::unique_ptr<CKVLX2> boxedF, croppedF;
        // The first picture row lies at t in the boxed picture and at 0 in the cropped one, so
        // every fourth row picks the same samples in both. Chroma is not copied, since the tables
        // depend on luma alone.
        Yuv boxed0(352, H, 368), cropped0(352, stageVariant ? h - 1 : h, 368);
        if (stageVariant) {
            boxedF = Stage(boxed0);
            croppedF = Stage(cropped0);
        } else {
            boxedF = std::make_unique<CKVLX2>();
            croppedF = std::make_unique<CKVLX2>();
            boxedF->SetEnable(true);
            croppedF->SetEnable(true);
        }
        for (const auto& frame : clip) {
            const Yuv pic = kvlxtest::FromY4m(frame, 368);
            Yuv boxed = boxed0, cropped = cropped0;
            for (int i = 0; i < H; ++i)
                for (int x = 0; x < 352; ++x) {
                    boxed.y.at(x, i) = i >= bar && i < bar + h ? pic.y.at(x, i - bar) : 14;
                    if (i < cropped.Height()) cropped.y.at(x, i) = pic.y.at(x, i);
                }
            ASSERT_EQ(Process(*boxedF, boxed), 1);
            ASSERT_EQ(Process(*croppedF, cropped), 1);
            const kvlx::Kvlx2Core &a = boxedF->Core(), &b = croppedF->Core();
            EXPECT_EQ(a.ActiveRect().top, bar);
            EXPECT_EQ(a.ActiveRect().bottom, bar + cropped.Height());
            EXPECT_TRUE(std::equal(a.LumaLut(), a.LumaLut() + 256, b.LumaLut()));
            EXPECT_TRUE(std::equal(a.ChromaLut(), a.ChromaLut() + 256, b.ChromaLut()));
            EXPECT_EQ(a.Gain(), b.Gain());
        }
    }
}

// Grey stays grey in both; the curve stage keeps the band 126..129 as it
// is, however strong the gain.
TEST(Kvlx2Curves, GreyAndNearGreyChromaAreFixed) {
    auto f = std::make_unique<CKVLX2>();
    f->SetEnable(true);
    Yuv first = kvlxtest::Scene(96, 64, 1, 112);
    auto stage = Stage(first);
    stage->SetStrength(96);
    stage->SetSaturationFactor(0.275f);
    // The gain closes a sixteenth of its gap per frame, so forty frames leave under 8 percent of
    // it.
    for (int frame = 0; frame < 40; ++frame) {
        Yuv a = kvlxtest::Scene(96, 64, frame, 112);
        for (int i = 0; i < a.u.height; ++i)
            for (int x = 0; x < a.u.width; ++x) {
                a.u.at(x, i) = static_cast<uint8_t>(126 + (x + i) % 4);
                a.v.at(x, i) = static_cast<uint8_t>(126 + (x + 2 * i) % 4);
            }
        Yuv b = a, c = a;
        // The filter has no protected band around 128, so it is given pure grey only.
        c.FillChroma(128, 128);
        ASSERT_EQ(Process(*f, c), 1);
        ASSERT_TRUE(RunStage(*stage, b));
        EXPECT_TRUE(testpic::SamePlanes(b.u, a.u) && testpic::SamePlanes(b.v, a.v)) << frame;
        for (int i = 0; i < c.u.height; ++i)
            for (int x = 0; x < c.u.width; ++x)
                ASSERT_TRUE(c.u.at(x, i) == 128 && c.v.at(x, i) == 128) << frame;
    }
    // The gain did rise: colours away from grey are pushed out.
    EXPECT_GT(stage->Core().Gain(), 1.2f);
    EXPECT_LT(stage->Core().ChromaLut()[100], 100);
    EXPECT_GT(stage->Core().ChromaLut()[160], 160);
}

// Pictures the curves cannot measure, or whose header does not fit, are
// left as they are, and nothing outside them is touched.
TEST(Kvlx2Curves, UnusableGeometryIsLeftUntouched) {
    struct Case {
        int w, h, pitch, headerWidth;
    } cases[] = {
        {64, 64, 64, 80},  // wider than its rows
        {30, 2, 32, 30},   // fewer than 4 rows
        {2, 64, 2, 2},     // fewer than 4 columns
    };
    for (const Case& c : cases) {
        Yuv p = kvlxtest::Scene(c.w, c.h, 3, c.pitch);
        const Yuv before = p;
        auto f = std::make_unique<CKVLX2>();
        f->SetEnable(true);
        CVideoFrame frame;
        kvlxtest::PointFrame(frame, p);
        // Set after PointFrame so that only the header disagrees with the buffer.
        frame.m_info.m_width = c.headerWidth;
        EXPECT_EQ(f->ProcessFrame(&frame), 0) << c.w << "x" << c.h;
        EXPECT_TRUE(kvlxtest::SameYuv(p, before));
        EXPECT_TRUE(p.CanariesIntact());
    }
    auto f = std::make_unique<CKVLX2>();
    f->SetEnable(true);
    EXPECT_EQ(f->ProcessFrame(nullptr), 0);

    // The stage: unsized, sized for another geometry, or a header that
    // does not match.
    Yuv p = kvlxtest::Scene(64, 48, 4, 80);
    // One copy serves all the refusals below, as none of them may write to p.
    const Yuv before = p;
    auto unsized = std::make_unique<CAutoLightCurve>();
    EXPECT_FALSE(RunStage(*unsized, p));
    auto stage = Stage(p);
    CVideoFrame frame;
    kvlxtest::PointFrame(frame, p);
    // A header taller than the 48 rows that p owns must be refused before any row is read.
    frame.m_info.m_height = 64;
    EXPECT_EQ(stage->ProcessFrame(&frame), 0);
    FrameInfo bad;
    bad.m_width = 64;
    bad.m_height = 48;
    bad.m_paddedPitch = 32;
    stage->SetFrameInfo(bad);
    EXPECT_FALSE(RunStage(*stage, p));
    EXPECT_TRUE(kvlxtest::SameYuv(p, before));
    // Sized right, the frame entry runs whatever the switch.
    stage = Stage(p);
    frame.m_info.m_height = 48;
    EXPECT_EQ(stage->ProcessFrame(&frame), 1);
    EXPECT_TRUE(p.CanariesIntact());
}

}  // namespace
