#include "light/kvlx3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "light/kvlx_pictures.h"
#include "platform/platform.h"

namespace {

using kvlxtest::Yuv;

// The scene kept clear of white, so that only the pictures meant to be
// bright raise the level.
Yuv Soft(int w, int h, uint32_t seed, int pitch = 0) {
    Yuv p = kvlxtest::Scene(w, h, seed, pitch);
    for (int i = 0; i < h; ++i)
        for (int x = 0; x < w; ++x)
            p.y.at(x, i) = static_cast<uint8_t>(24 + p.y.at(x, i) * 200 / 255);
    return p;
}

// ---- pixel kernels -----------------------------------------------------------

// The skin box is Y 54..240, U 64..126, V 134..196: at least 128 inside,
// 159 at the centre, one less per code value outside, 0 from 128 away.
TEST(Kvlx3SkinMask, FollowsTheSkinBox) {
    struct Case {
        int y, u, v, mask;
    } cases[] = {
        {147, 95, 165, 159},   // centre
        {54, 64, 134, 128},    // corner
        {240, 126, 196, 128},  // opposite corner
        {53, 95, 165, 127},   {241, 95, 165, 127}, {147, 63, 165, 127},
        {147, 127, 165, 127}, {147, 95, 133, 127}, {147, 95, 197, 127},
        {147, 95, 6, 0},  // 128 below the box
        {147, 95, 7, 1},      {147, 95, 255, 69},  {0, 0, 0, 0},
        {150, 100, 160, 154},  // a typical skin tone
    };
    for (const auto* k : {&kvlx::Kvlx3KernelsC(), &kvlx::Kvlx3KernelsSse2()}) {
        for (const Case& c : cases) {
            // 9 chroma samples, so the vector loop and the tail both see it.
            std::vector<uint8_t> y(18, static_cast<uint8_t>(c.y)), u(9, c.u), v(9, c.v);
            y[1] = y[3] = 0;  // odd columns are not read
            std::vector<uint8_t> m0(18 + 4, 0xEE), m1(18 + 4, 0xEE);
            k->skinMaskRow(y.data(), u.data(), v.data(), 9, m0.data(), m1.data());
            for (int x = 0; x < 18; ++x) {
                ASSERT_EQ(m0[x], c.mask) << c.y << "," << c.u << "," << c.v << " x=" << x;
                ASSERT_EQ(m1[x], c.mask);
            }
            EXPECT_EQ(m0[18], 0xEE);
            EXPECT_EQ(m1[18], 0xEE);
        }
    }
}

// Brightening is weakened near white and on skin, darkening is applied in
// full; chroma moves by a quarter of its table's step on skin and in full
// away from it.
TEST(Kvlx3Apply, WeightsByHighlightAndSkin) {
    struct LumaCase {
        int y, d, mask, out;
    } luma[] = {
        {100, 20, 0, 120},                         // away from skin, far from white: full
        {100, 20, 136, 110},                       // well inside skin: half
        {100, 21, 200, 110},                       // half, rounded down
        {100, 20, 120, 115},                       // sk = 16: (20 * 24) >> 5
        {250, 4, 0, 252},                          // near white: (4 * 19) >> 5
        {100, -30, 0, 70},   {100, -30, 159, 70},  // darkening in full
        {10, -30, 0, 0},     {255, 0, 0, 255},
    };
    // Steps a table can give (the new value is a byte).
    struct ChromaCase {
        int c, d, mask, out;
    } chroma[] = {
        {160, 8, 0, 168},   {160, 8, 136, 162}, {96, -8, 0, 88},
        {96, -8, 159, 94},  {251, 4, 0, 255},   {5, -5, 0, 0},  // -2 - 4 rounded down: clipped
        {160, 8, 126, 163},                                     // sk = 10: 2 + (240 >> 7)
    };
    std::vector<uint16_t> table(65536);
    for (const auto* k : {&kvlx::Kvlx3KernelsC(), &kvlx::Kvlx3KernelsSse2()}) {
        for (const LumaCase& c : luma) {
            std::vector<uint8_t> y(19, static_cast<uint8_t>(c.y)),
                m(19, static_cast<uint8_t>(c.mask));
            std::vector<int16_t> d(19, static_cast<int16_t>(c.d));
            k->applyLumaRow(y.data(), d.data(), m.data(), 19);
            for (int x = 0; x < 19; ++x)
                ASSERT_EQ(y[x], c.out) << c.y << " " << c.d << " " << c.mask;
        }
        for (const ChromaCase& c : chroma) {
            // U = V = c, both moved by d.
            table[c.c * 256 + c.c] = static_cast<uint16_t>((c.c + c.d) * 257);
            std::vector<uint8_t> u(11, static_cast<uint8_t>(c.c)),
                v = u, m(22, static_cast<uint8_t>(c.mask));
            k->chromaRow(u.data(), v.data(), table.data(), m.data(), 11);
            for (int x = 0; x < 11; ++x) {
                ASSERT_EQ(u[x], c.out) << c.c << " " << c.d << " " << c.mask;
                ASSERT_EQ(v[x], c.out) << c.c << " " << c.d << " " << c.mask;
            }
        }
    }
}

TEST(Kvlx3Kernels, Sse2MatchesCOnRandomRows) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), delta(-255, 255), word(0, 65535);
    const auto& C = kvlx::Kvlx3KernelsC();
    const auto& S = kvlx::Kvlx3KernelsSse2();
    std::vector<uint8_t> lumaOut(kvlx::kSkinWeights * 256);
    std::vector<uint16_t> chromaTable(65536);
    for (auto& b : lumaOut) b = static_cast<uint8_t>(byte(rng));
    for (auto& e : chromaTable) e = static_cast<uint16_t>(word(rng));
    for (int w = 1; w <= 70; ++w) {
        const int cw = w / 2;
        std::vector<uint8_t> y(w), u(cw + 1), v(cw + 1), m(w);
        std::vector<int16_t> d(w);
        for (int rep = 0; rep < 20; ++rep) {
            for (auto& b : y) b = static_cast<uint8_t>(byte(rng));
            for (auto& b : u) b = static_cast<uint8_t>(byte(rng));
            for (auto& b : v) b = static_cast<uint8_t>(byte(rng));
            // Masks in and around the skin weights' range, and any byte.
            for (auto& b : m) b = static_cast<uint8_t>(rep % 2 ? byte(rng) : 100 + byte(rng) % 45);
            for (auto& x : d) x = static_cast<int16_t>(delta(rng));

            std::vector<uint8_t> mc0(w + 1, 1), mc1(w + 1, 2), ms0(w + 1, 1), ms1(w + 1, 2);
            C.skinMaskRow(y.data(), u.data(), v.data(), cw, mc0.data(), mc1.data());
            S.skinMaskRow(y.data(), u.data(), v.data(), cw, ms0.data(), ms1.data());
            ASSERT_EQ(mc0, ms0) << "w=" << w;
            ASSERT_EQ(mc1, ms1) << "w=" << w;

            std::vector<uint8_t> yc = y, ys = y;
            C.applyLumaRow(yc.data(), d.data(), m.data(), w);
            S.applyLumaRow(ys.data(), d.data(), m.data(), w);
            ASSERT_EQ(yc, ys) << "w=" << w;

            yc = ys = y;
            C.mapLumaRow(yc.data(), m.data(), lumaOut.data(), w);
            S.mapLumaRow(ys.data(), m.data(), lumaOut.data(), w);
            ASSERT_EQ(yc, ys) << "w=" << w;

            std::vector<uint8_t> uc = u, us = u, vc = v, vs = v;
            C.chromaRow(uc.data(), vc.data(), chromaTable.data(), m.data(), cw);
            S.chromaRow(us.data(), vs.data(), chromaTable.data(), m.data(), cw);
            ASSERT_EQ(uc, us) << "w=" << w;
            ASSERT_EQ(vc, vs) << "w=" << w;
        }
    }
}

// ---- chroma tables -----------------------------------------------------------------

TEST(Kvlx3ChromaTables, GreyIsFixedAndExpansionIsRadialAndSymmetric) {
    auto core = std::make_unique<kvlx::Kvlx3Core>();
    for (int s : {1, 64, 128, 200, 255}) {
        core->BuildChromaTables(s);
        EXPECT_EQ(core->TableGamma(), kvlx::ChromaGamma(s));
        for (int o = -5; o <= 5; ++o) {  // c < 0.04 along both axes
            EXPECT_EQ(core->TableU(128 + o, 128), 128 + o) << s;
            EXPECT_EQ(core->TableV(128 + o, 128), 128);
            EXPECT_EQ(core->TableU(128, 128 + o), 128);
            EXPECT_EQ(core->TableV(128, 128 + o), 128 + o);
        }
        for (int du = -127; du <= 127; ++du)
            for (int dv = -127; dv <= 127; ++dv) {
                const int nu = core->TableU(128 + du, 128 + dv) - 128;
                const int nv = core->TableV(128 + du, 128 + dv) - 128;
                const int mu = core->TableU(128 - du, 128 - dv) - 128;
                const int mv = core->TableV(128 - du, 128 - dv) - 128;
                if (std::abs(nu) < 127 && std::abs(mu) < 127) {
                    ASSERT_EQ(nu, -mu) << du << "," << dv;
                }
                if (std::abs(nv) < 127 && std::abs(mv) < 127) {
                    ASSERT_EQ(nv, -mv) << du << "," << dv;
                }
                // Pushed away from grey along (about) the same direction.
                ASSERT_GE(nu * nu + nv * nv + 2, du * du + dv * dv) << du << "," << dv;
                ASSERT_GE(nu * du + nv * dv, 0);
            }
    }
    EXPECT_FLOAT_EQ(kvlx::ChromaGamma(0), 1.0f);
    EXPECT_NEAR(kvlx::ChromaGamma(128), 1.45f, 1e-6);
    EXPECT_NEAR(kvlx::ChromaGamma(255), 1.75f, 1e-6);
}

// ---- bin heap -----------------------------------------------------------------------

// libstdc++'s heap follows the same sink-to-leaf removal and strict sift-up
// insertion, so it serves as the oracle for the tie order.
TEST(Kvlx3BinHeap, PopOrderOnTiesMatchesTheRule) {
    std::mt19937 rng(3);
    for (int rep = 0; rep < 200; ++rep) {
        kvlx::BinHeap<float> heap;
        std::vector<std::pair<float, int>> oracle;
        auto less = [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
            return a.first < b.first;
        };
        const int n = 1 + rep % 60;
        for (int k = 0; k < n; ++k) {
            const float w = static_cast<float>(rng() % 4);  // many ties
            heap.Push({k, w});
            oracle.push_back({w, k});
            std::push_heap(oracle.begin(), oracle.end(), less);
        }
        // The water-filling's step: take the top, put it back lighter.
        for (int step = 0; step < 3 * n; ++step) {
            ASSERT_EQ(heap.Top().level, oracle.front().second) << rep << " step " << step;
            const float w = heap.Top().weight / 2.0f;
            const int k = heap.Top().level;
            heap.Pop();
            heap.Push({k, w});
            std::pop_heap(oracle.begin(), oracle.end(), less);
            oracle.back() = {w, k};
            std::push_heap(oracle.begin(), oracle.end(), less);
        }
    }
}

// ---- the luma table and the state ---------------------------------------------------------

TEST(Kvlx3ActiveRect, LeavesOutLetterboxBars) {
    struct Case {
        int top, bottom, brightInBar, expectTop, expectBottom;
    } cases[] = {
        {0, 0, 0, 0, 64},    {10, 0, 0, 10, 64},
        {0, 10, 0, 0, 54},   {10, 10, 16, 10, 54},  // a quarter of the row above 16 is still a bar
        {10, 10, 17, 0, 64},                        // more is picture
        {30, 30, 0, 16, 49},                        // at most a quarter of the height at each end
    };
    for (const Case& c : cases) {
        testpic::Plane p(64, 64, 8);
        testpic::FillGradient(p, 1, 1, 60);
        for (int i = 0; i < 64; ++i)
            if (i < c.top || i >= 64 - c.bottom)
                for (int x = 0; x < 64; ++x) p.at(x, i) = x < c.brightInBar ? 200 : 16;
        const vxp::Rect r = kvlx::FindActiveRect(p.data(), 64, 64, p.stride);
        EXPECT_EQ(r.top, c.expectTop) << c.top << "/" << c.bottom << "/" << c.brightInBar;
        EXPECT_EQ(r.bottom, c.expectBottom) << c.top << "/" << c.bottom << "/" << c.brightInBar;
        EXPECT_EQ(r.left, 0);
        EXPECT_EQ(r.right, 64);
    }
}

// The statistics against a plain count of the sampled grid: every 4th
// sample of every 4th row of the rectangle for the histogram (its mean over
// the floor-sized count), every 8th of every 8th row of the whole plane for
// the bright count, whole or summed over bands of rows. Flat, graded, noisy
// and saturated pictures, odd sizes, rectangles off the grid.
TEST(Kvlx3Statistics, MatchAPlainCountOfTheSampledGrid) {
    struct Case {
        const char* name;
        int w, h;
        vxp::Rect r;
    } cases[] = {
        {"scene", 352, 288, {0, 0, 352, 288}},   {"odd", 97, 61, {0, 5, 97, 58}},
        {"narrow", 5, 40, {1, 3, 5, 40}},        {"wide", 1921, 33, {0, 1, 1921, 31}},
        {"offgrid", 200, 150, {3, 7, 198, 143}},
    };
    for (const Case& c : cases) {
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind));
            testpic::Plane p(c.w, c.h, 7);
            std::mt19937 rng(c.w * 7 + kind);
            for (int i = 0; i < c.h; ++i)
                for (int x = 0; x < c.w; ++x) {
                    int v = 0;
                    switch (kind) {
                        case 0:
                            v = 128;
                            break;  // flat
                        case 1:
                            v = (x * 3 + i * 5) % 256;
                            break;  // gradients
                        case 2:
                            v = static_cast<int>(rng() % 256);
                            break;  // noise
                        case 3:
                            v = (x / 3 + i / 2) % 2 ? 255 : 236 + x % 8;
                            break;  // near white
                    }
                    p.at(x, i) = static_cast<uint8_t>(v);
                }
            kvlx::LumaHistogram hist;
            kvlx::BuildHistogram(p.data(), p.stride, c.r, &hist);
            std::vector<int32_t> counts(256, 0);
            int64_t sum = 0;
            for (int i = c.r.top; i < c.r.bottom; i += 4)
                for (int x = c.r.left; x < c.r.right; x += 4) {
                    ++counts[p.at(x, i)];
                    sum += p.at(x, i);
                }
            int32_t acc = 0;
            for (int k = 0; k < 256; ++k) {
                acc += counts[k];
                ASSERT_EQ(hist.counts[k], counts[k]) << k;
                ASSERT_EQ(hist.cumulative[k], acc) << k;
            }
            EXPECT_EQ(hist.mean, sum / kvlx::SampleCount(c.r));
            EXPECT_EQ(hist.peak, std::max_element(counts.begin(), counts.end()) - counts.begin());
            EXPECT_EQ(hist.plane, p.data());

            int64_t bright = 0;
            for (int i = 0; i < c.h; i += 8)
                for (int x = 0; x < c.w; x += 8) bright += p.at(x, i) > 239;
            EXPECT_EQ(kvlx::CountBright(p.data(), c.w, c.h, p.stride), bright);

            // Bands of rows on and off the sampled grid, and empty ones, add
            // up to the whole.
            for (int bands : {2, 3, 16}) {
                std::vector<int32_t> summed(256, 0);
                int64_t summedBright = 0;
                for (int b = 0; b < bands; ++b) {
                    const int first = b * c.h / bands, last = (b + 1) * c.h / bands;
                    kvlx::CountLevels(p.data(), p.stride, c.r, first, last, summed.data());
                    summedBright += kvlx::CountBrightRows(p.data(), c.w, p.stride, first, last);
                }
                EXPECT_EQ(summed, counts) << bands;
                EXPECT_EQ(summedBright, bright) << bands;
            }
        }
    }
}

// The bars do not change what the picture gets: the same tables as for the
// picture cut out of them.
TEST(Kvlx3Core, LetterboxedPictureGetsTheTablesOfTheCroppedOne) {
    Yuv inner = Soft(64, 48, 5);
    Yuv boxed(64, 64);
    boxed.FillChroma(128, 128);
    for (int i = 0; i < 64; ++i)
        for (int x = 0; x < 64; ++x)
            boxed.y.at(x, i) = (i >= 8 && i < 56) ? inner.y.at(x, i - 8) : 12;
    auto a = std::make_unique<kvlx::Kvlx3Core>();
    auto b = std::make_unique<kvlx::Kvlx3Core>();
    for (int frame = 0; frame < 3; ++frame) {
        Yuv x = inner, y = boxed;
        ASSERT_TRUE(a->Process(x.y.data(), x.u.data(), x.v.data(), 64, 48, 64, 128));
        ASSERT_TRUE(b->Process(y.y.data(), y.u.data(), y.v.data(), 64, 64, 64, 128));
        EXPECT_EQ(b->ActiveRect().top, 8);
        EXPECT_EQ(b->ActiveRect().bottom, 56);
        EXPECT_TRUE(std::equal(a->Lut(), a->Lut() + 256, b->Lut()));
    }
}

TEST(Kvlx3Core, StretchesAtLevelZeroAndLiftsShadows) {
    Yuv p = Soft(96, 64, 2);
    auto core = std::make_unique<kvlx::Kvlx3Core>();
    ASSERT_TRUE(core->Process(p.y.data(), p.u.data(), p.v.data(), 96, 64, 96, 200));
    ASSERT_EQ(core->Level(), 0);
    // Curve values 16..239 spread over 0..255.
    for (int k = 128; k < 256; ++k) {
        const double want = (core->Curve()[k] - 16.0) * 255.0 / 223.0;
        EXPECT_NEAR(core->Lut()[k], std::clamp(want, 0.0, 255.0), 0.51) << k;
    }
    // Shadows below 32 are lifted by a square root at level 0.
    for (int k = 0; k < 128; ++k) {
        const double stretched = std::clamp((core->Curve()[k] - 16.0) * 255.0 / 223.0, 0.0, 255.0);
        if (stretched < 31.5) {
            EXPECT_NEAR(core->Lut()[k], std::round(32.0 * std::sqrt(std::round(stretched) / 32.0)),
                        1.0)
                << k;
        }
    }
}

TEST(Kvlx3Core, HalfStrengthHalvesTheDistanceFromIdentity) {
    Yuv a = kvlxtest::Scene(64, 64, 9), b = a;
    auto full = std::make_unique<kvlx::Kvlx3Core>();
    auto half = std::make_unique<kvlx::Kvlx3Core>();
    ASSERT_TRUE(full->Process(a.y.data(), a.u.data(), a.v.data(), 64, 64, 64, 128));
    ASSERT_TRUE(half->Process(b.y.data(), b.u.data(), b.v.data(), 64, 64, 64, 64));
    int moved = 0;
    for (int k = 0; k < 256; ++k) {
        const int dist = full->Lut()[k] - k;
        EXPECT_EQ(half->Lut()[k] - k, dist >= 0 ? dist / 2 : -((-dist + 1) / 2)) << k;
        moved += dist != 0;
    }
    EXPECT_GT(moved, 100);
}

TEST(Kvlx3Core, BrightPicturesRaiseTheLevelOneStepPerFrame) {
    // 5 % of the picture white: well over the 1 % that counts.
    Yuv bright = kvlxtest::Scene(64, 64, 4);
    for (int i = 0; i < 16; ++i)
        for (int x = 0; x < 13; ++x) bright.y.at(x, i) = 250;
    auto core = std::make_unique<kvlx::Kvlx3Core>();
    for (int frame = 1; frame <= 20; ++frame) {
        Yuv p = bright;
        ASSERT_TRUE(core->Process(p.y.data(), p.u.data(), p.v.data(), 64, 64, 64, 128));
        EXPECT_EQ(core->Level(), std::min(frame, 16));
    }
    // At level 16 the curve is kept as it is: no stretch of 16..239.
    for (int k = 128; k < 256; ++k)
        EXPECT_NEAR(core->Lut()[k], std::clamp(static_cast<double>(core->Curve()[k]), 0.0, 255.0),
                    0.51);
    Yuv dark = Soft(64, 64, 4);
    for (int frame = 0; frame < 4; ++frame) {
        Yuv p = dark;
        ASSERT_TRUE(core->Process(p.y.data(), p.u.data(), p.v.data(), 64, 64, 64, 128));
    }
    EXPECT_LT(core->Level(), 16);
}

TEST(Kvlx3Core, FirstFrameTakesTheNewCurveThenOneEighthPerFrame) {
    Yuv pic = kvlxtest::Scene(64, 64, 11);
    auto core = std::make_unique<kvlx::Kvlx3Core>();
    Yuv p = pic;
    ASSERT_TRUE(core->Process(p.y.data(), p.u.data(), p.v.data(), 64, 64, 64, 128));
    float a = 0;
    for (int k = 0; k < 256; ++k) {
        a += core->Slopes()[k];
        ASSERT_EQ(core->Smoothed()[k], a) << k;
    }
    std::vector<float> before(core->Smoothed(), core->Smoothed() + 256);
    p = pic;  // same mean: g = 0.5
    ASSERT_TRUE(core->Process(p.y.data(), p.u.data(), p.v.data(), 64, 64, 64, 128));
    a = 0;
    for (int k = 0; k < 256; ++k) {
        a += core->Slopes()[k];
        EXPECT_NEAR(core->Smoothed()[k], a / 8 + before[k] * 7 / 8, 1e-3) << k;
    }
}

// ---- the filter -------------------------------------------------------------------------

struct FilterCase {
    bool enabled;
    int strength;
    bool changes;
};

TEST(Kvlx3Filter, OffOrStrengthZeroLeavesPictureAndStateAlone) {
    const FilterCase cases[] = {{false, 128, false},
                                {true, 0, false},
                                {true, 1, true},
                                {true, 128, true},
                                {false, 0, false}};
    const Yuv pic = kvlxtest::Scene(64, 48, 1, 80);
    for (const FilterCase& c : cases) {
        auto f = std::make_unique<CKVLX3>();
        f->SetEnable(c.enabled);
        f->SetStrength(c.strength);
        Yuv p = pic;
        CVideoFrame frame;
        kvlxtest::PointFrame(frame, p);
        EXPECT_EQ(f->ProcessFrame(&frame), c.changes ? 1 : 0);
        EXPECT_EQ(!kvlxtest::SameYuv(p, pic), c.changes) << c.enabled << " " << c.strength;
        EXPECT_EQ(f->Core().PrevMean() != INT_MAX, c.changes);
        EXPECT_TRUE(p.CanariesIntact());
    }
}

TEST(Kvlx3Filter, InterfaceAndSettings) {
    auto f = std::make_unique<CKVLX3>();
    EXPECT_STREQ(f->Name(), L"VXF_KVLX3");
    void* out = nullptr;
    EXPECT_TRUE(f->QueryInterface(L"IKVLX3", &out));
    EXPECT_EQ(out, static_cast<IKVLX3*>(f.get()));
    out = nullptr;
    EXPECT_FALSE(f->QueryInterface(L"IKVLX4", &out));
    EXPECT_FALSE(f->QueryInterface(L"ikvlx3", &out));
    EXPECT_FALSE(f->QueryInterface(L"IKVLX3", nullptr));
    EXPECT_EQ(out, nullptr);

    bool on = true;
    int s = -1;
    EXPECT_EQ(f->GetEnable(&on), 1);
    EXPECT_FALSE(on);
    EXPECT_EQ(f->GetStrength(&s), 1);
    EXPECT_EQ(s, 128);
    const int sets[][2] = {{300, 255}, {-5, 0}, {0, 0}, {77, 77}, {255, 255}};
    for (const auto& c : sets) {
        EXPECT_EQ(f->SetStrength(c[0]), 1);
        f->GetStrength(&s);
        EXPECT_EQ(s, c[1]);
    }
    EXPECT_EQ(f->ReservedA(true), 1);
    EXPECT_EQ(f->ReservedB(false), 1);
    EXPECT_EQ(f->GetEnable(nullptr), 0);
    EXPECT_EQ(f->ProcessFrame(nullptr), 0);
}

// Pictures the filter cannot measure, or whose header does not fit its
// planes, are left as they are.
TEST(Kvlx3Filter, UnusableGeometryIsLeftUntouched) {
    struct Case {
        int w, h, pitch;  // the picture
        int hw, hh, hp;   // what the header says
        bool runs;
    } cases[] = {
        {4, 8, 4, 4, 8, 4, true},         // 1 x 1 sampled: enough
        {3, 8, 4, 3, 8, 4, false},        // fewer than 4 columns
        {8, 3, 8, 8, 3, 8, false},        // fewer than 4 rows
        {32, 32, 32, 40, 32, 32, false},  // width beyond the pitch
        {32, 32, 32, 0, 32, 32, false},  {32, 32, 32, 32, 0, 32, false},
        {37, 29, 40, 37, 29, 40, true},  // odd sizes
    };
    for (const Case& c : cases) {
        Yuv pic = kvlxtest::Scene(c.w, c.h, 3, c.pitch);
        Yuv p = pic;
        auto f = std::make_unique<CKVLX3>();
        f->SetEnable(true);
        CVideoFrame frame;
        kvlxtest::PointFrame(frame, p);
        frame.m_info.m_width = c.hw;
        frame.m_info.m_height = c.hh;
        frame.m_info.m_pitch = c.hp;
        EXPECT_EQ(f->ProcessFrame(&frame), c.runs ? 1 : 0) << c.w << "x" << c.h;
        if (!c.runs) {
            EXPECT_TRUE(kvlxtest::SameYuv(p, pic)) << c.w << "x" << c.h;
        }
        EXPECT_TRUE(p.CanariesIntact()) << c.w << "x" << c.h;
    }
    CVideoFrame empty;
    auto f = std::make_unique<CKVLX3>();
    f->SetEnable(true);
    empty.m_info.m_width = empty.m_info.m_height = empty.m_info.m_pitch = 32;
    EXPECT_EQ(f->ProcessFrame(&empty), 0);
}

// Grey stays grey whatever the luma does; a skin patch keeps its hue and
// changes its saturation by a quarter of what the same colour gets off skin
// (darker than the skin box), while other colours are boosted.
TEST(Kvlx3Filter, ProtectsSkinAndKeepsGreyGrey) {
    struct Patch {
        int y, u, v;
        bool skin;
    } patches[] = {
        {150, 100, 160, true},  {120, 110, 150, true},  // skin tones
        {20, 100, 160, false},  {20, 110, 150, false},  // the same colours, too dark for skin
        {80, 180, 110, false},  {120, 90, 80, false},  {90, 60, 200, false},
        {140, 128, 128, false}, {60, 128, 128, false},  // greys
    };
    const int n = static_cast<int>(std::size(patches));
    Yuv pic(16 * n, 64);
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < 64; ++r)
            for (int x = 0; x < 16; ++x) {
                // A ramp inside each patch so the histogram is spread.
                pic.y.at(16 * i + x, r) = testpic::Clamp255(patches[i].y + (r % 8) - 4);
                if (r % 2 == 0 && x % 2 == 0) {
                    pic.u.at(8 * i + x / 2, r / 2) = static_cast<uint8_t>(patches[i].u);
                    pic.v.at(8 * i + x / 2, r / 2) = static_cast<uint8_t>(patches[i].v);
                }
            }
    auto f = std::make_unique<CKVLX3>();
    f->SetEnable(true);
    f->SetStrength(255);
    Yuv p = pic;
    CVideoFrame frame;
    kvlxtest::PointFrame(frame, p);
    ASSERT_EQ(f->ProcessFrame(&frame), 1);

    auto sat = [](int u, int v) { return std::hypot(u - 128.0, v - 128.0); };
    auto hue = [](int u, int v) { return std::atan2(v - 128.0, u - 128.0); };
    std::vector<double> gain(n);
    for (int i = 0; i < n; ++i) {
        const int u = p.u.at(8 * i + 3, 10), v = p.v.at(8 * i + 3, 10);
        if (patches[i].u == 128 && patches[i].v == 128) {
            EXPECT_EQ(u, 128);
            EXPECT_EQ(v, 128);
            continue;
        }
        gain[i] = sat(u, v) - sat(patches[i].u, patches[i].v);
        EXPECT_NEAR(hue(u, v), hue(patches[i].u, patches[i].v), 0.05) << i;
        if (!patches[i].skin) {
            EXPECT_GT(gain[i], 3.0) << i;
        }
    }
    for (int i : {0, 1}) {
        EXPECT_GE(gain[i], 0.0) << i;
        EXPECT_LE(gain[i], gain[i + 2] / 4 + 1.0) << i;
    }
    // A brightened skin tone moves at most half as far as the table says.
    for (int i = 0; i < 2; ++i)
        for (int r = 0; r < 8; ++r) {
            const int Y = pic.y.at(16 * i + 3, r), d = f->Core().Lut()[Y] - Y;
            if (d > 0) {
                EXPECT_LE(p.y.at(16 * i + 3, r) - Y, d / 2) << i << " " << r;
            }
        }
}

// The test clip, with a pitch wider than the picture: the C and SSE2
// kernels agree, nothing outside the picture is touched, and the picture
// gains contrast and colour.
TEST(Kvlx3Filter, TestClipSse2MatchesCAndGainsContrast) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 5);
    ASSERT_EQ(clip.size(), 5u);
    auto c = std::make_unique<CKVLX3>();
    auto s = std::make_unique<CKVLX3>();
    c->Core().SetKernels(kvlx::Kvlx3KernelsC());
    s->Core().SetKernels(kvlx::Kvlx3KernelsSse2());
    for (auto* f : {c.get(), s.get()}) f->SetEnable(true);
    for (const auto& fr : clip) {
        Yuv in = kvlxtest::FromY4m(fr, 384);
        Yuv a = in, b = in;
        CVideoFrame fa, fb;
        kvlxtest::PointFrame(fa, a);
        kvlxtest::PointFrame(fb, b);
        ASSERT_EQ(c->ProcessFrame(&fa), 1);
        ASSERT_EQ(s->ProcessFrame(&fb), 1);
        ASSERT_TRUE(kvlxtest::SameYuv(a, b));
        ASSERT_TRUE(b.CanariesIntact());

        auto spread = [](const testpic::Plane& y) {
            std::vector<int> v;
            for (int i = 0; i < y.height; ++i) v.insert(v.end(), y.row(i), y.row(i) + y.width);
            std::sort(v.begin(), v.end());
            return v[v.size() * 95 / 100] - v[v.size() * 5 / 100];
        };
        auto saturation = [](const Yuv& p) {
            double sum = 0;
            for (int i = 0; i < p.u.height; ++i)
                for (int j = 0; j < p.u.width; ++j)
                    sum += std::hypot(p.u.at(j, i) - 128.0, p.v.at(j, i) - 128.0);
            return sum;
        };
        EXPECT_GE(spread(b.y), spread(in.y));
        EXPECT_GT(saturation(b), saturation(in) * 1.05);
    }
}

// Large pictures share their rows over a team sized by the processors (and
// by the owner's limit, which may change from frame to frame and then
// replaces the team): every team size gives the caller-alone bytes, frame
// after frame (the state carries from one to the next).
TEST(Kvlx3Filter, TestClipRowTeamMatchesTheCallerAlone) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    ASSERT_EQ(clip.size(), 6u);
    auto run = [&](int processors, const int* limits = nullptr) {
        vxp::SetProcessorCountOverride(processors);
        auto f = std::make_unique<CKVLX3>();
        f->SetEnable(true);
        std::vector<Yuv> out;
        for (const auto& fr : clip) {
            if (limits) f->Core().SetTeamLimit(limits[out.size()]);
            out.push_back(kvlxtest::FromY4m(fr, 384));
            CVideoFrame frame;
            kvlxtest::PointFrame(frame, out.back());
            EXPECT_EQ(f->ProcessFrame(&frame), 1);
            EXPECT_TRUE(out.back().CanariesIntact());
        }
        f.reset();
        vxp::SetProcessorCountOverride(0);
        return out;
    };
    const std::vector<Yuv> alone = run(1);
    for (int n : {2, 3, 8}) {
        SCOPED_TRACE(n);
        const std::vector<Yuv> team = run(n);
        for (size_t k = 0; k < alone.size(); ++k)
            ASSERT_TRUE(kvlxtest::SameYuv(alone[k], team[k])) << "frame " << k;
    }
    const int limits[6] = {3, 3, 0, 2, 1, 3};
    const std::vector<Yuv> limited = run(8, limits);
    for (size_t k = 0; k < alone.size(); ++k)
        ASSERT_TRUE(kvlxtest::SameYuv(alone[k], limited[k])) << "limited, frame " << k;
}

// Every pixel of a frame against the rule written out from the tables the
// frame leaves: the skin weight comes from the top-left luma sample of its
// chroma pair and that pair's U and V (none: full weight for a last column
// or row without chroma); luma takes its table's step, weakened when it
// brightens; chroma takes a quarter of its table's step plus 3/128 of it
// per skin weight, each rounded down. Pictures of odd sizes and wider
// pitches, small and large enough to be shared over the team, strengths
// under and over 128.
TEST(Kvlx3Filter, EveryPixelFollowsTheRule) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    ASSERT_EQ(clip.size(), 3u);
    struct Case {
        const char* name;
        std::vector<Yuv> frames;
        int strength;
    };
    std::vector<Case> cases;
    cases.push_back({"clip", {}, 128});
    for (const auto& fr : clip) cases.back().frames.push_back(kvlxtest::FromY4m(fr, 384));
    cases.push_back({"odd", {Soft(97, 61, 3, 112), Soft(97, 61, 4, 112)}, 255});
    cases.push_back({"narrow", {kvlxtest::Scene(33, 40, 5)}, 60});
    cases.push_back({"hd", {kvlxtest::Scene(1920, 1080, 6), kvlxtest::Scene(1920, 1080, 7)}, 200});

    auto floorDiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    auto skinWeight = [](int Y, int U, int V) {
        const int m = std::min({Y - 54, 240 - Y, U - 64, 126 - U, V - 134, 196 - V});
        return std::clamp(136 - std::clamp(128 + m, 0, 255), 0, 32);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = std::make_unique<kvlx::Kvlx3Core>();
        for (const Yuv& in : c.frames) {
            Yuv out = in;
            ASSERT_TRUE(core->Process(out.y.row(0), out.u.row(0), out.v.row(0), in.Width(),
                                      in.Height(), in.Pitch(), c.strength));
            ASSERT_TRUE(out.CanariesIntact());
            const uint8_t* lut = core->Lut();
            const int cw = in.Width() / 2, ch = in.Height() / 2;
            auto weightAt = [&](int j, int i) {
                if (j >= cw || i >= ch) return 32;
                return skinWeight(in.y.at(2 * j, 2 * i), in.u.at(j, i), in.v.at(j, i));
            };
            for (int r = 0; r < in.Height(); ++r)
                for (int x = 0; x < in.Width(); ++x) {
                    const int Y = in.y.at(x, r);
                    int d = lut[Y] - Y;
                    if (d > 0)
                        d = d * ((std::min(255 - Y, 32) + weightAt(x / 2, r / 2) + 1) / 2) / 32;
                    ASSERT_EQ(out.y.at(x, r), std::clamp(Y + d, 0, 255)) << x << "," << r;
                }
            for (int i = 0; i < ch; ++i)
                for (int j = 0; j < cw; ++j) {
                    const int U = in.u.at(j, i), V = in.v.at(j, i), w = weightAt(j, i);
                    auto moved = [&](int C, int table) {
                        const int d = table - C;
                        return std::clamp(C + floorDiv(d, 4) + floorDiv(3 * d * w, 128), 0, 255);
                    };
                    ASSERT_EQ(out.u.at(j, i), moved(U, core->TableU(U, V))) << j << "," << i;
                    ASSERT_EQ(out.v.at(j, i), moved(V, core->TableV(U, V))) << j << "," << i;
                }
        }
    }
}

}  // namespace

// ---- the water-filling -------------------------------------------------------------------------

namespace {

// The budget rule written out: the most populated level first (a binary
// max-heap with the standard library's order, which keeps the filter's tie
// rule), 0.3 of slope at a time with the weight halved, the cap, the heavy
// levels set to 1 that lower the cap by the step, and the rest spread once
// every weight is under 1.
struct FillModel {
    std::vector<float> d;
    float cap;
    FillModel(const int32_t* counts, int n, int low, int high, float R, std::vector<float> slopes,
              float capIn, float step)
        : d(std::move(slopes)), cap(capIn) {
        std::vector<std::pair<float, int>> heap;
        auto less = [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
            return a.first < b.first;
        };
        for (int k = low; k <= high; ++k) {
            heap.push_back({float(counts[k]), k});
            std::push_heap(heap.begin(), heap.end(), less);
        }
        while (R > 0.0f) {
            auto [w, k] = heap.front();
            if (w < 1.0f) {
                for (float& s : d) s += R / 256.0f;
                return;
            }
            const float u = d[k];
            if (u + 0.3f > cap) {
                d[k] = cap;
                R -= cap - u;
                w = 0.0f;
            } else if (w > float(n / 32)) {
                d[k] = 1.0f;
                R -= 1.0f - u;
                w = 0.0f;
                cap = std::max(1.6f, cap - step);
            } else {
                w /= 2.0f;
                const float spent = std::min(R, 0.3f);  // what the level may lose
                R -= spent;
                d[k] = u + std::min(R, 0.3f);
            }
            std::pop_heap(heap.begin(), heap.end(), less);
            heap.back() = {w, k};
            std::push_heap(heap.begin(), heap.end(), less);
        }
    }
};

}  // namespace

// Crafted histograms for each branch: heavy levels lowering the cap (with
// and without a step, down to its floor), levels reaching the cap, light
// levels taking 0.3 at a time, and weights run out before the budget.
TEST(Kvlx3WaterFill, MatchesTheRuleOnCraftedHistograms) {
    const struct {
        const char* name;
        int n, low, high;
        float budget, cap, step, slope;
        std::vector<std::pair<int, int>> bins;  // (level, count)
    } cases[] = {
        {"heavy levels lower the cap",
         3200,
         40,
         200,
         30.0f,
         3.1f,
         0.3f,
         0.4f,
         {{60, 400}, {90, 300}, {120, 250}, {150, 200}}},
        {"the cap's floor is 1.6",
         3200,
         10,
         240,
         80.0f,
         3.1f,
         0.3f,
         0.4f,
         {{20, 300}, {40, 300}, {60, 300}, {80, 300}, {100, 300}, {120, 300}, {140, 300}}},
        {"no step keeps the cap",
         3200,
         40,
         200,
         30.0f,
         2.2f,
         0.0f,
         0.4f,
         {{60, 400}, {90, 300}, {120, 250}}},
        {"light levels reach the cap",
         6400,
         30,
         220,
         12.0f,
         1.9f,
         0.3f,
         0.4f,
         {{50, 150}, {51, 150}, {70, 90}, {100, 60}, {180, 30}}},
        {"weights run out first",
         640,
         100,
         110,
         40.0f,
         3.1f,
         0.3f,
         0.4f,
         {{100, 3}, {104, 5}, {110, 2}}},
        {"no budget", 3200, 40, 200, -1.0f, 3.1f, 0.3f, 0.4f, {{60, 400}}},
        {"the budget ends on a light level",
         3200,
         40,
         200,
         1.0f,
         3.1f,
         0.3f,
         0.4f,
         {{60, 50}, {61, 40}}},
        {"slopes already near the cap",
         3200,
         0,
         255,
         5.0f,
         2.5f,
         0.3f,
         2.3f,
         {{0, 100}, {128, 90}, {255, 80}, {77, 70}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t counts[256] = {};
        for (auto [level, count] : c.bins) counts[level] = count;
        std::vector<float> slopes(256, c.slope);
        for (int k = 0; k < 256; ++k) slopes[k] += 0.001f * float(k % 7);  // not all equal
        const FillModel model(counts, c.n, c.low, c.high, c.budget, slopes, c.cap, c.step);
        float cap = c.cap;
        kvlx::WaterFill(counts, c.n, c.low, c.high, c.budget, slopes.data(), &cap, c.step);
        EXPECT_EQ(cap, model.cap);
        EXPECT_EQ(slopes, model.d);
    }
}

// The cap restarts at 3.1 with a step of 0.3 when the histogram mean moves by
// more than 2 and is carried with no step otherwise. Frames of the clip with
// one or four flat bands (each band a level heavy enough to lower the cap)
// and their means set exactly: a restart after four bands shows in the cap.
TEST(Kvlx3WaterFill, CapAndStepFollowTheMeanFromFrameToFrame) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const int w = 352, h = 288;
    const vxp::Rect r = {0, 0, w, h};
    const int n = kvlx::SampleCount(r);
    auto core = std::make_unique<kvlx::Kvlx3Core>();
    float cap = 3.1f;
    int prevMean = INT_MAX;
    const struct {
        int bands, mean;  // the mean as an offset from the first frame's
    } frames[] = {{4, 0}, {1, 2}, {1, 5}, {4, 5}, {4, 1}, {1, -2}};
    int base = -1;
    std::vector<float> caps;
    for (const auto& fr : frames) {
        SCOPED_TRACE(testing::Message() << fr.bands << " bands, mean " << fr.mean);
        std::vector<uint8_t> y(clip[0].y), u(clip[0].u), v(clip[0].v);
        const int levels[4] = {60, 90, 150, 200};
        for (int b = 0; b < fr.bands; ++b)
            std::fill(y.begin() + (40 + 60 * b) * w, y.begin() + (56 + 60 * b) * w,
                      uint8_t(levels[b]));
        // Nudge sampled pixels outside the bands until the histogram's
        // mean is the one asked for.
        auto sampledSum = [&] {
            int64_t sum = 0;
            for (int i = 0; i < h; i += 4)
                for (int x = 0; x < w; x += 4) sum += y[size_t(i) * w + x];
            return sum;
        };
        if (base < 0) base = int(sampledSum() / n);
        const int mean = base + fr.mean;
        int64_t need = int64_t(mean) * n + n / 2 - sampledSum();
        for (int i = 260; i < h && need != 0; i += 4)
            for (int x = 0; x < w && need != 0; x += 4) {
                uint8_t& p = y[size_t(i) * w + x];
                const int step = int(std::clamp<int64_t>(need, -p + 20, 235 - p));
                p = uint8_t(p + step);
                need -= step;
            }
        for (int i = 4; i < 40 && need != 0; i += 4)
            for (int x = 0; x < w && need != 0; x += 4) {
                uint8_t& p = y[size_t(i) * w + x];
                const int step = int(std::clamp<int64_t>(need, -p + 20, 235 - p));
                p = uint8_t(p + step);
                need -= step;
            }
        ASSERT_EQ(need, 0);
        // The histogram and the slopes before the budget, from the same
        // statistics the filter gathers.
        kvlx::LumaHistogram hist;
        kvlx::BuildHistogram(y.data(), w, r, &hist);
        ASSERT_EQ(hist.mean, mean);
        ASSERT_TRUE(core->Process(y.data(), u.data(), v.data(), w, h, w, 128));
        ASSERT_EQ(core->ActiveRect().top, 0);
        auto shape = std::make_unique<kvlx::CurveShape<float>>();
        kvlx::ShapeCurve(hist, n, shape.get());
        const bool moved = std::llabs(int64_t(prevMean) - hist.mean) > 2;
        const FillModel model(hist.counts, n, shape->low, shape->high, shape->budget,
                              std::vector<float>(shape->slopes, shape->slopes + 256),
                              moved ? 3.1f : cap, moved ? 0.3f : 0.0f);
        EXPECT_EQ(core->Cap(), model.cap);
        EXPECT_TRUE(std::equal(model.d.begin(), model.d.end(), core->Slopes()));
        cap = model.cap;
        caps.push_back(cap);
        prevMean = hist.mean;
    }
    // A restart leaves 3.1 less 0.3 a band; a carried cap is kept with no
    // step, whatever the bands.
    const float four = 3.1f - 4 * 0.3f, one = 3.1f - 0.3f;
    EXPECT_THAT(caps, testing::Pointwise(testing::FloatEq(), {four, four, one, one, four, one}));
}
