// The automatic-lighting engine's stages around the tile contrast: the
// recursive temporal denoise, the one-shot pass over dark pixels, the edge
// strength, the sharpening, the kernel families and the fast pipeline's
// reducer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "light/auto_light_engine.h"
#include "light/auto_light_kernels.h"
#include "light/auto_light_tables.h"
#include "light/kvlx_pictures.h"
#include "platform/platform.h"

namespace {

using kvlxtest::Yuv;
using StopAfter = CAutoLightEngine::StopAfter;

bool Feed(CAutoLightEngine& e, Yuv& p) {
    CFrameView view(p.y.data(), p.u.data(), p.v.data(), p.Width(), p.Height(), p.Pitch());
    return e.Process(&view);
}

double LumaPsnr(const Yuv& a, const Yuv& b) {
    return testpic::Psnr(a.y.data(), a.y.stride, b.y.data(), b.y.stride, a.Width(), a.Height());
}

// The clean picture plus Gaussian noise of the given sigma on luma.
Yuv Noisy(const Yuv& clean, double sigma, uint32_t seed) {
    Yuv p = clean;
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, sigma);
    for (int i = 0; i < p.Height(); ++i)
        for (int x = 0; x < p.Width(); ++x)
            p.y.at(x, i) = testpic::Clamp255(static_cast<int>(std::lround(p.y.at(x, i) + n(rng))));
    return p;
}

// A window of a wider picture: the clip's first frame mirrored out to the
// sides, so a pan has real content at every offset.
Yuv Window(const Yuv& wide, int x0, int w) {
    Yuv p(w, wide.Height());
    for (int i = 0; i < wide.Height(); ++i) std::copy_n(wide.y.row(i) + x0, w, p.y.row(i));
    for (int i = 0; i < wide.Height() / 2; ++i) {
        std::copy_n(wide.u.row(i) + x0 / 2, w / 2, p.u.row(i));
        std::copy_n(wide.v.row(i) + x0 / 2, w / 2, p.v.row(i));
    }
    return p;
}

std::unique_ptr<CAutoLightEngine> DenoiseOnly(int w, int h) {
    auto e = std::make_unique<CAutoLightEngine>();
    e->SetSize({0, w, h});
    e->StopAfterForTest(StopAfter::kDenoise);
    return e;
}

// A static scene with sigma-4 noise: the first frame only starts the
// history; from the second on the picture comes closer to the clean one
// with every frame. A white top-left pixel does not stop the filter.
TEST(AutoLightDenoise, StaticNoiseFallsFrameByFrame) {
    const Yuv clip = kvlxtest::FromY4m(testpic::LoadClip("foreman_cif.y4m", 1)[0]);
    for (bool whiteCorner : {false, true}) {
        Yuv clean = clip;
        if (whiteCorner) clean.y.at(0, 0) = 255;
        auto e = DenoiseOnly(352, 288);
        std::vector<double> noisy, out;
        for (int frame = 1; frame <= 10; ++frame) {
            Yuv p = Noisy(clean, 4.0, 100 + frame);
            const Yuv in = p;
            ASSERT_TRUE(Feed(*e, p));
            noisy.push_back(LumaPsnr(in, clean));
            out.push_back(LumaPsnr(p, clean));
            if (frame == 1) {
                EXPECT_TRUE(kvlxtest::SameYuv(p, in)) << "frame 1 is not filtered";
            }
            EXPECT_TRUE(e->HistoryValid());
        }
        for (int k = 1; k < 10; ++k) {
            EXPECT_GT(out[k], noisy[k] + 0.5) << "frame " << k + 1 << " corner " << whiteCorner;
            if (k >= 2) {
                EXPECT_GT(out[k], out[k - 1]) << "frame " << k + 1;
            }
        }
        EXPECT_GT(out[9], out[1] + 0.5);
        ::testing::Test::RecordProperty(whiteCorner ? "psnr10_white" : "psnr10",
                                        std::to_string(out[9]));
    }
}

// A pan of 3 pixels a frame: the compensated history follows the picture,
// so no frame comes out further from its clean picture than the noisy input.
TEST(AutoLightDenoise, PanLosesNothingAgainstTheCleanShiftedFrame) {
    const Yuv src = kvlxtest::FromY4m(testpic::LoadClip("foreman_cif.y4m", 1)[0]);
    const int w = 288, frames = 10;
    for (int direction : {1, -1}) {
        auto e = DenoiseOnly(w, 288);
        for (int frame = 0; frame < frames; ++frame) {
            const int x0 = direction > 0 ? 3 * frame : 352 - w - 3 * frame;
            const Yuv clean = Window(src, x0, w);
            Yuv p = Noisy(clean, 4.0, 7 + frame);
            const double before = LumaPsnr(p, clean);
            ASSERT_TRUE(Feed(*e, p));
            const double after = LumaPsnr(p, clean);
            EXPECT_GE(after, before) << "frame " << frame << " direction " << direction;
            if (frame >= 2) {
                EXPECT_GT(after, before + 0.3) << "frame " << frame;
            }
        }
    }
}

// A sudden move far beyond the search: the blocks pass through unchanged
// or nearly, never ghosting the old picture.
TEST(AutoLightDenoise, SceneChangeIsNotBlendedWithTheOldPicture) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    auto e = DenoiseOnly(352, 288);
    Yuv a = kvlxtest::FromY4m(clip[0]);
    Yuv first = a;
    ASSERT_TRUE(Feed(*e, first));
    Yuv b(352, 288);
    for (int i = 0; i < 288; ++i)
        for (int x = 0; x < 352; ++x) b.y.at(x, i) = a.y.at(351 - x, 287 - i);
    b.FillChroma(100, 160);
    Yuv p = b;
    ASSERT_TRUE(Feed(*e, p));
    EXPECT_GT(LumaPsnr(p, b), 38.0);
}

// EdgeMap against a direct Sobel |Gx| + |Gy|, limited to 255, zero on the
// two outer rows and the outer column, for both kernel families.
TEST(AutoLightDenoise, EdgeMapIsTheClampedSobelStrength) {
    std::mt19937 rng(5);
    for (const kvlx::AutoLightKernels* k :
         {&kvlx::AutoLightKernelsC(), &kvlx::AutoLightKernelsSse2()})
        for (int w : {2, 3, 17, 33, 64, 101}) {
            const int h = 9 + w % 5, stride = w + 7;
            std::vector<uint8_t> src(static_cast<size_t>(stride) * h), dst(src.size(), 77);
            for (size_t i = 0; i < src.size(); ++i)
                src[i] = (rng() % 4 == 0) ? static_cast<uint8_t>((rng() & 1) * 255)
                                          : static_cast<uint8_t>(rng());
            kvlx::EdgeMap(*k, src.data(), dst.data(), w, h, stride);
            auto at = [&](int x, int y) { return int(src[static_cast<size_t>(y) * stride + x]); };
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int want = 0;
                    if (y >= 2 && y < h - 2 && x >= 1 && x < w - 1) {
                        int gx = 0, gy = 0;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const int kx = dx * (dy == 0 ? 2 : 1), ky = dy * (dx == 0 ? 2 : 1);
                                gx += kx * at(x + dx, y + dy);
                                gy += ky * at(x + dx, y + dy);
                            }
                        want = std::min(std::abs(gx) + std::abs(gy), 255);
                    }
                    ASSERT_EQ(dst[static_cast<size_t>(y) * stride + x], want)
                        << "width " << w << " at " << x << "," << y;
                }
            for (int y = 0; y < h; ++y)
                for (int x = w; x < stride; ++x)
                    ASSERT_EQ(dst[static_cast<size_t>(y) * stride + x], 77) << "wrote past the row";
        }
}

// The edge-aware weights: a neighbour equal to the centre weighs most, a far
// one nothing; 255 neighbours index the last half-value and stay in range.
TEST(AutoLightDenoise, EdgeAwareTableWeighsNearValues) {
    const CEdgeAwareTable fine({1, 60, 13}), strong({1, 5, 25});
    for (const CEdgeAwareTable* t : {&fine, &strong})
        for (int c : {0, 40, 79, 128, 255}) {
            EXPECT_EQ(t->Weight(c, 0, c / 2), 255);
            for (int h = 1; h <= 128; ++h) {
                // Weights fall as |c - 2h| grows, diagonals never above edges.
                if (std::abs(c - 2 * h) > std::abs(c - 2 * (h - 1))) {
                    EXPECT_LE(t->Weight(c, 0, h), t->Weight(c, 0, h - 1));
                }
                EXPECT_LE(t->Weight(c, 1, h), t->Weight(c, 0, h));
            }
        }
    EXPECT_EQ(strong.Weight(10, 0, 128), 0);
    // A dark pixel among bright neighbours stays dark. A flat patch keeps
    // its level while the weighted sum is divided exactly (up to 4096) and
    // loses at most one above, where the rounded sum is divided by the
    // quarter weight.
    std::vector<uint8_t> patch(9, 255);
    patch[4] = 20;
    CEdgeAwareTable t({1, 5, 25});
    t.SetStride(3);
    EXPECT_EQ(t.FilterPixel(&patch[4]), 20);
    for (int level : {0, 1, 8, 15, 16, 60, 79, 200, 255}) {
        std::fill(patch.begin(), patch.end(), level);
        const int out = t.FilterPixel(&patch[4]);
        if (level * 2056 <= 4096) {
            EXPECT_EQ(out, level);
        } else {
            EXPECT_GE(out, level - 1) << level;
            EXPECT_LE(out, level) << level;
        }
    }
}

// The one-shot pass runs at the first full-pipeline frame after each reset
// (the fast pipeline leaves it due) and changes only luma below 80 and the
// chroma at even positions of the pixels it smooths.
TEST(AutoLightDenoise, ReseedRunsOncePerResetOnDarkPixelsOnly) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 4);
    auto e = std::make_unique<CAutoLightEngine>();
    e->SetSize({0, 352, 288});
    e->SetDenoise(false);
    e->StopAfterForTest(StopAfter::kReseed);
    // Darkened so that a good share of the picture lies below 80, with noise
    // for the smoothing to act on.
    auto dark = [&](int i) {
        Yuv p = kvlxtest::FromY4m(clip[i]);
        for (int y = 0; y < 288; ++y)
            for (int x = 0; x < 352; ++x) p.y.at(x, y) = static_cast<uint8_t>(p.y.at(x, y) * 2 / 3);
        return Noisy(p, 3.0, 40 + i);
    };
    int64_t expected = 0;
    for (int frame = 0; frame < 4; ++frame) {
        Yuv p = dark(frame);
        const Yuv in = p;
        ASSERT_TRUE(Feed(*e, p));
        const bool due = frame == 0;
        expected += due;
        EXPECT_EQ(e->ReseedRuns(), expected) << frame;
        int changed = 0;
        for (int y = 0; y < 288; ++y)
            for (int x = 0; x < 352; ++x)
                if (p.y.at(x, y) != in.y.at(x, y)) {
                    ASSERT_LT(in.y.at(x, y), 80) << x << "," << y;
                    ASSERT_TRUE(y >= 1 && y <= 288 - 3 && x >= 1 && x <= 352 - 2);
                    ++changed;
                }
        for (int y = 0; y < 144; ++y)
            for (int x = 0; x < 176; ++x)
                if (p.u.at(x, y) != in.u.at(x, y) || p.v.at(x, y) != in.v.at(x, y)) {
                    ASSERT_LT(in.y.at(2 * x, 2 * y), 80) << "chroma " << x << "," << y;
                }
        if (due) {
            EXPECT_GT(changed, 1000);
        } else {
            EXPECT_TRUE(kvlxtest::SameYuv(p, in)) << frame;
        }
    }
    // A reset while in the fast pipeline keeps the pass due for the next
    // full-pipeline frame.
    e->RequestReset();
    e->SetFastMode(true);
    Yuv p = dark(0);
    ASSERT_TRUE(Feed(*e, p));
    EXPECT_EQ(e->ReseedRuns(), 1);
    e->SetFastMode(false);
    p = dark(1);
    ASSERT_TRUE(Feed(*e, p));
    EXPECT_EQ(e->ReseedRuns(), 2);
    p = dark(2);
    ASSERT_TRUE(Feed(*e, p));
    EXPECT_EQ(e->ReseedRuns(), 2);
}

// The whole engine with the C kernels and with the SSE2 kernels, both
// pipelines, denoise on, the reseed included: the same bytes on every
// frame, random pictures and the clip, a width off the vector size.
TEST(AutoLightDenoise, CAndSse2KernelsGiveTheSameFrames) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 5);
    for (bool fast : {false, true})
        for (int w : {352, 200}) {
            CAutoLightEngine c, s;
            c.SetKernels(kvlx::AutoLightKernelsC());
            s.SetKernels(kvlx::AutoLightKernelsSse2());
            for (CAutoLightEngine* e : {&c, &s}) {
                e->SetSize({0, w, 288});
                e->SetFastMode(fast);
            }
            std::mt19937 rng(w);
            for (int frame = 0; frame < 8; ++frame) {
                Yuv p(w, 288);
                if (frame < 5) {
                    const Yuv f = kvlxtest::FromY4m(clip[frame]);
                    for (int y = 0; y < 288; ++y) std::copy_n(f.y.row(y), w, p.y.row(y));
                    for (int y = 0; y < 144; ++y) {
                        std::copy_n(f.u.row(y), w / 2, p.u.row(y));
                        std::copy_n(f.v.row(y), w / 2, p.v.row(y));
                    }
                    p = Noisy(p, 6.0, frame);
                } else {
                    for (testpic::Plane* q : {&p.y, &p.u, &p.v})
                        for (int y = 0; y < q->height; ++y)
                            for (int x = 0; x < q->width; ++x)
                                q->at(x, y) = static_cast<uint8_t>(rng());
                }
                Yuv q = p;
                ASSERT_TRUE(Feed(c, p));
                ASSERT_TRUE(Feed(s, q));
                ASSERT_TRUE(kvlxtest::SameYuv(p, q)) << "frame " << frame << " fast " << fast;
            }
        }
}

// Sharpening leaves flat areas alone and steepens a step.
TEST(AutoLightDenoise, SharpeningLeavesFlatAreasAndSteepensEdges) {
    for (const kvlx::AutoLightKernels* k :
         {&kvlx::AutoLightKernelsC(), &kvlx::AutoLightKernelsSse2()}) {
        const int w = 40;
        std::vector<uint8_t> flat(w, 90), s(w, 90), pix(w, 90);
        k->sharpenRow(pix.data(), s.data(), s.data(), s.data(), w);
        EXPECT_EQ(pix, flat);
        // A vertical step from 40 to 200 at column 20, smoothed.
        std::vector<uint8_t> row(w), sm(w);
        for (int x = 0; x < w; ++x) row[x] = x < 20 ? 40 : 200;
        k->smoothHorizontal(row.data(), sm.data(), w);
        std::vector<uint8_t> out = row;
        k->sharpenRow(out.data(), sm.data(), sm.data(), sm.data(), w);
        EXPECT_LT(out[19], row[19]);
        EXPECT_GT(out[20], row[20]);
        EXPECT_EQ(out[5], row[5]);
        EXPECT_EQ(out[0], row[0]);
        EXPECT_EQ(out[w - 1], row[w - 1]);
    }
}

// The half-resolution pipeline cleans its input with the shared reducer
// while the denoise is on.
TEST(AutoLightDenoise, FastPipelineDenoisesThroughTheReducer) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    CAutoLightEngine on, off;
    for (CAutoLightEngine* e : {&on, &off}) {
        e->SetSize({0, 352, 288});
        e->SetFastMode(true);
    }
    off.SetDenoise(false);
    bool differ = false;
    for (int f = 0; f < 3; ++f) {
        Yuv a = Noisy(kvlxtest::FromY4m(clip[f]), 6.0, f), b = a;
        ASSERT_TRUE(Feed(on, a));
        ASSERT_TRUE(Feed(off, b));
        differ = differ || !kvlxtest::SameYuv(a, b);
    }
    EXPECT_TRUE(differ);
}

}  // namespace
