#include "kernels/artifact_reducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "common/pictures.h"
#include "common/process_threads.h"
#include "kernels/reducer_sets.h"
#include "kernels/sharpener.h"
#include "platform/platform.h"

namespace {

using testpic::Plane;

// A reducer whose passes have `members` members (the caller and a worker
// thread for each other), started here; 0: a pool of two whose worker
// cannot start, so that the caller does all the work.
std::unique_ptr<CMotionArtifactReducer> ReducerWithMembers(int members) {
    vxp::SetProcessorCountOverride(members == 0 ? 2 : members);
    auto r = std::make_unique<CMotionArtifactReducer>();
    if (members == 0) vxp::SetThreadCreationFailures(1);
    r->PoolMembers();
    vxp::SetThreadCreationFailures(0);
    vxp::SetProcessorCountOverride(0);
    return r;
}

// ---- block-edge filter --------------------------------------------------------

// The MPEG-4 default-mode filter on four lines, written from the rule: the
// third line gates the group, each qualifying line moves a3 and a4 together.
void ReferenceEdge(std::array<std::array<int, 8>, 4>& lines, int qp) {
    auto tz = [](int a, int b) { return a / b; };  // C++ division truncates
    auto e = [](const std::array<int, 8>& a, int i) {
        int v = 2 * a[i] - 5 * a[i + 1] + 5 * a[i + 2] - 2 * a[i + 3] + 4;
        return v >= 0 ? v / 8 : -((-v + 7) / 8);  // floor, as an arithmetic shift
    };
    auto qualifies = [&](const std::array<int, 8>& a) {
        int e0 = e(a, 2), m = std::min(std::abs(e(a, 0)), std::abs(e(a, 4)));
        return tz(a[3] - a[4], 2) != 0 && std::abs(e0) < qp && m < std::abs(e0);
    };
    if (qp < 1 || !qualifies(lines[2])) return;
    for (auto& a : lines) {
        if (!qualifies(a)) continue;
        int e0 = e(a, 2), m = std::min(std::abs(e(a, 0)), std::abs(e(a, 4)));
        int d = tz(5 * ((e0 > 0) - (e0 < 0)) * m - 5 * e0, 8);
        int half = tz(a[3] - a[4], 2);
        d = std::clamp(d, std::min(0, half), std::max(0, half));
        a[3] -= d;
        a[4] += d;
    }
}

TEST(BlockEdgeFilter, MatchesTheRuleOnBothOrientations) {
    std::mt19937 rng(5);
    std::vector<const ReducerKernels*> sets = {&ReducerKernelsC(), &ReducerKernelsSse2()};
    if (ReducerKernelsAvx2()) sets.push_back(ReducerKernelsAvx2());
    int changedGroups = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // Smooth sides with a step at the edge, sometimes gated off by a
        // third line whose step is only 1.
        std::array<std::array<int, 8>, 4> lines;
        std::uniform_int_distribution<int> base(0, 255), step(-40, 40), wob(-2, 2);
        const int b = base(rng), st = step(rng);
        for (auto& a : lines)
            for (int k = 0; k < 8; ++k)
                a[k] = std::clamp(b + (k >= 4 ? st : 0) + wob(rng) * (trial % 3), 0, 255);
        if (trial % 7 == 0) lines[2][4] = std::clamp(lines[2][3] - 1, 0, 255);
        const int qp = trial % 5 == 0 ? 0 : 1 + trial % 31;
        auto want = lines;
        ReferenceEdge(want, qp);
        changedGroups += want != lines;
        for (const ReducerKernels* k : sets)
            for (int vertical = 0; vertical < 2; ++vertical) {
                // Lines laid out across a vertical edge (rows) or across a
                // horizontal edge (columns) of a 12x12 patch.
                uint8_t patch[12][12] = {};
                for (int l = 0; l < 4; ++l)
                    for (int s = 0; s < 8; ++s)
                        (vertical ? patch[2 + l][2 + s] : patch[2 + s][2 + l]) =
                            uint8_t(lines[l][s]);
                if (vertical)
                    k->verticalEdge4(&patch[2][6], 12, qp);
                else
                    k->horizontalEdge4(&patch[6][2], 12, qp);
                for (int l = 0; l < 4; ++l)
                    for (int s = 0; s < 8; ++s)
                        ASSERT_EQ(vertical ? patch[2 + l][2 + s] : patch[2 + s][2 + l], want[l][s])
                            << "trial " << trial << " line " << l << " sample " << s;
            }
    }
    EXPECT_GT(changedGroups, 300);  // the cases exercise the filter, not only its gates
}

// ---- blends and deringing -------------------------------------------------------

TEST(ReducerKernels, BlendsFollowTheirBandsAndStayWithinTheStrength) {
    struct Case {
        int c, r, s, strong, strongChroma, weak;
    };
    const Case cases[] = {
        {100, 104, 8, 103, 103, 101},   // d <= 8: mostly toward the other sample
        {100, 104, 2, 102, 102, 101},   // same, limited to c + s
        {20, 28, 8, 24, 26, 22},        // dark luma takes the plain average
        {100, 120, 16, 110, 110, 103},  // 8 < d <= 32
        {100, 133, 16, 100, 100, 100},  // d > 32: unchanged
        {250, 255, 255, 254, 254, 251},
    };
    const ReducerKernels& k = ReducerKernelsC();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.c << " vs " << c.r << " s=" << c.s);
        std::vector<uint8_t> cur(256, uint8_t(c.c)), ref(256, uint8_t(c.r));
        auto run = [&](void (*f)(uint8_t*, const uint8_t*, int, int), int n) {
            std::vector<uint8_t> out = cur;
            f(out.data(), ref.data(), n, c.s);
            return int(out[0]);
        };
        EXPECT_EQ(run(k.blendStrong16x16, 16), c.strong);
        EXPECT_EQ(run(k.blendStrong8x8, 8), c.strongChroma);
        EXPECT_EQ(run(k.blendWeak16x16, 16), c.weak);
        EXPECT_EQ(run(k.blendWeak8x8, 8), c.weak);
    }
}

class ReducerSimdSet : public reducer_sets::Fixture {};
INSTANTIATE_TEST_SUITE_P(Sets, ReducerSimdSet, reducer_sets::All(), reducer_sets::Name);

TEST(ReducerKernels, BestIsTheWidestSetTheProcessorRuns) {
    const ReducerKernels* avx2 = ReducerKernelsAvx2();
    EXPECT_EQ(avx2 != nullptr, vxp::CpuHasAvx2());
    EXPECT_EQ(&ReducerKernelsBest(), avx2 ? avx2 : &ReducerKernelsSse2());
}

TEST_P(ReducerSimdSet, SimdFormsEqualTheReference) {
    const ReducerKernels& c = ReducerKernelsC();
    const ReducerKernels& b = *m_set;
    std::mt19937 rng(9);
    for (int trial = 0; trial < 100; ++trial) {
        Plane cur(48, 40), ref(48, 40);
        testpic::FillScene(cur, trial, 6);
        ref = testpic::Shifted(cur, trial % 3, trial % 2);
        testpic::FillNoise(ref, trial, 0, 255);
        if (trial % 2) ref = testpic::Shifted(cur, 1, 0);
        const int s = 1 + trial % 40;
        using Block = void (*)(uint8_t*, const uint8_t*, int, int);
        std::pair<Block, Block> blocks[] = {{c.blendStrong16x16, b.blendStrong16x16},
                                            {c.blendStrong8x8, b.blendStrong8x8},
                                            {c.blendWeak16x16, b.blendWeak16x16},
                                            {c.blendWeak8x8, b.blendWeak8x8}};
        for (auto [fc, fb] : blocks) {
            Plane x = cur, y = cur;
            fc(x.at(16, 8) ? &x.at(16, 8) : &x.at(16, 8), &ref.at(16, 8), 48, s);
            fb(&y.at(16, 8), &ref.at(16, 8), 48, s);
            ASSERT_TRUE(testpic::SamePlanes(x, y)) << "trial " << trial;
        }
        using Row = void (*)(uint8_t*, const uint8_t*, int, int);
        std::pair<Row, Row> rows[] = {{c.blendNoMotionLuma, b.blendNoMotionLuma},
                                      {c.blendNoMotionChroma, b.blendNoMotionChroma}};
        for (auto [fc, fb] : rows) {
            Plane x = cur, y = cur;
            fc(x.row(3), ref.row(3), s, 48);
            fb(y.row(3), ref.row(3), s, 48);
            ASSERT_TRUE(testpic::SamePlanes(x, y)) << "trial " << trial;
        }
        // Deringing at every kind of position: corners, edges, inside.
        const int thr = trial % 5 == 0 ? 0 : 40 + trial % 150, qp = trial % 17;
        for (int by = 0; by <= 32; by += 16)
            for (int bx = 0; bx <= 40; bx += 8) {
                Plane x = cur, y = cur;
                c.dering8x8(&x.at(bx, by), 48, thr, qp, 48, 40, bx, by);
                b.dering8x8(&y.at(bx, by), 48, thr, qp, 48, 40, bx, by);
                ASSERT_TRUE(testpic::SamePlanes(x, y)) << "trial " << trial << " at " << bx;
            }
    }
}

// Every pair of samples (c across, r down a 256x256 picture) through every
// block blend, at the strengths where the limit does and does not bind.
TEST_P(ReducerSimdSet, BlendSimdFormsAgreeOnEveryPairOfSamples) {
    const ReducerKernels& c = ReducerKernelsC();
    const ReducerKernels& b = *m_set;
    std::vector<uint8_t> cur(256 * 256), ref(256 * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            cur[y * 256 + x] = uint8_t(x);
            ref[y * 256 + x] = uint8_t(y);
        }
    using Block = void (*)(uint8_t*, const uint8_t*, int, int);
    const struct {
        Block c, b;
        int n;
    } blocks[] = {{c.blendStrong16x16, b.blendStrong16x16, 16},
                  {c.blendStrong8x8, b.blendStrong8x8, 8},
                  {c.blendWeak16x16, b.blendWeak16x16, 16},
                  {c.blendWeak8x8, b.blendWeak8x8, 8}};
    for (const auto& k : blocks)
        for (int s : {1, 3, 8, 31, 255, 300}) {
            std::vector<uint8_t> x = cur, y = cur;
            for (int by = 0; by < 256; by += k.n)
                for (int bx = 0; bx < 256; bx += k.n) {
                    k.c(&x[by * 256 + bx], &ref[by * 256 + bx], 256, s);
                    k.b(&y[by * 256 + bx], &ref[by * 256 + bx], 256, s);
                }
            ASSERT_TRUE(x == y) << "block " << k.n << " s " << s;
        }
}

TEST(ReducerKernels, DeringingSmoothsOnlyOneSidedNeighbourhoods) {
    // Two flat sides of an edge with ringing ripples: samples whose 3x3
    // neighbourhood lies on one side of the threshold are smoothed by at most
    // qp, samples next to the edge are left alone.
    Plane p(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) p.at(x, y) = uint8_t((x < 4 ? 50 : 200) + ((x + y) % 2) * 6);
    Plane q = p;
    ReducerKernelsBest().dering8x8(&q.at(0, 0), 16, 125, 2, 16, 16, 0, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int d = q.at(x, y) - p.at(x, y);
            if (x == 3 || x == 4)
                EXPECT_EQ(d, 0) << x << "," << y;  // neighbourhood straddles the threshold
            else
                EXPECT_EQ(std::abs(d), 2) << x << "," << y;  // ripple of 6 pulled in by qp
        }
}

TEST(ReducerKernels, MacroblockBlendChoice) {
    struct Case {
        int mvX, mvY, bestSad, zeroSad, activity, temporal;
        MacroblockBlend want;
        int strength;
    };
    using B = MacroblockBlend;
    const Case cases[] = {
        {3, 1, 383, 900, 2048, 4, B::kStrongMatch, 4},
        {3, 1, 384, 767, 2048, 4, B::kStrongColocated, 4},
        {3, 1, 1536, 768, 2048, 4, B::kNone, 4},
        {3, 1, 1535, 768, 2048, 4, B::kWeakMatch, 4},
        {12, 12, 10, 10, 2048, 4, B::kNone, 4},  // 144 + 144 > 255
        {15, 0, 10, 10, 2048, 4, B::kStrongMatch, 4},
        {0, 0, 10, 10, 255, 4, B::kNone, 0},  // too little activity
        {0, 0, 10, 10, 512, 4, B::kStrongMatch, 2},
    };
    for (const Case& c : cases) {
        BlockMotionRecord r{0, c.mvX, c.mvY, c.bestSad, c.zeroSad, c.activity};
        int s = -1;
        EXPECT_EQ(ChooseMacroblockBlend(r, c.temporal, &s), c.want)
            << c.bestSad << "/" << c.zeroSad;
        EXPECT_EQ(s, c.strength);
    }
}

// ---- the reducer ------------------------------------------------------------------

struct Frame {
    Plane y, u, v;
    Frame(int w, int h, int extra = 0)
        : y(w, h, extra), u(w / 2, h / 2, extra / 2), v(w / 2, h / 2, extra / 2) {}
};

// The clip's frame, or its top-left w x h part.
Frame FromClip(const testpic::Y4mFrame& f, int w = 0, int h = 0) {
    if (w == 0) w = f.width, h = f.height;
    Frame out(w, h);
    for (int y = 0; y < h; ++y) std::copy_n(&f.y[size_t(y) * f.width], w, out.y.row(y));
    for (int y = 0; y < h / 2; ++y) {
        std::copy_n(&f.u[size_t(y) * (f.width / 2)], w / 2, out.u.row(y));
        std::copy_n(&f.v[size_t(y) * (f.width / 2)], w / 2, out.v.row(y));
    }
    return out;
}

bool Process(CMotionArtifactReducer& r, Frame& f, ArtifactStrength s) {
    return r.ProcessFrame(f.y.data(), f.u.data(), f.v.data(), s, f.y.stride);
}

const ArtifactStrength kDefault{128, 96, 96, 0};

const std::vector<testpic::Y4mFrame>& Clip() {
    static const std::vector<testpic::Y4mFrame> clip = testpic::LoadClip("foreman_cif.y4m", 10);
    return clip;
}

// Deblock 96 gives a deringing limit known before the motion pass (chroma is
// deringed during it); 400 one that waits for the motion; the block-edge and
// strong deblocking run in bands, alone and together.
TEST(ArtifactReducer, OutputDoesNotDependOnTheWorkerCountOrKernelSet) {
    ASSERT_EQ(Clip().size(), 10u);
    struct Config {
        ArtifactStrength strength;
        bool edge, strong;
        std::vector<int> members;
    } configs[] = {{kDefault, true, true, {1, 2, 3, 4, 8, 0}},
                   {{128, 400, 96, 0}, true, true, {1, 2, 3, 8, 0}},
                   {kDefault, true, false, {1, 4}},
                   {{128, 400, 96, 0}, false, true, {1, 3}}};
    for (const Config& c : configs) {
        SCOPED_TRACE(::testing::Message() << "deblock " << c.strength.m_deblock << " edge "
                                          << c.edge << " strong " << c.strong);
        std::vector<std::vector<Frame>> runs;
        for (int members : c.members) {
            const auto reducer = ReducerWithMembers(members);
            CMotionArtifactReducer& r = *reducer;
            ASSERT_EQ(r.PoolMembers(), std::max(members, 1));
            if (members == 3) r.SetKernels(ReducerKernelsC());
            if (members == 4) r.SetKernels(ReducerKernelsSse2());
            r.m_edgeDeblock = c.edge;
            r.m_strongDeblock = c.strong;
            ASSERT_TRUE(r.SetSize(176, 144));
            runs.emplace_back();
            for (const auto& f : Clip()) {
                runs.back().push_back(FromClip(f, 176, 144));
                ASSERT_TRUE(Process(r, runs.back().back(), c.strength));
            }
        }
        for (size_t run = 1; run < runs.size(); ++run)
            for (size_t i = 0; i < runs[0].size(); ++i) {
                SCOPED_TRACE(::testing::Message() << "run " << run << " frame " << i);
                EXPECT_TRUE(testpic::SamePlanes(runs[0][i].y, runs[run][i].y));
                EXPECT_TRUE(testpic::SamePlanes(runs[0][i].u, runs[run][i].u));
                EXPECT_TRUE(testpic::SamePlanes(runs[0][i].v, runs[run][i].v));
            }
    }
}

// The pool starts with the first use that needs its workers, not with the
// reducer nor with its sizing (an owner may size a reducer it never runs).
// A pool whose threads cannot start, or that is limited after the sizing,
// leaves the work to the caller or to fewer members than the sizing
// prepared for: the pictures are those of a reducer that ran from the start.
TEST(ArtifactReducer, PoolStartsOnFirstUse) {
    ASSERT_GE(Clip().size(), 3u);
    std::vector<Frame> expected;
    {
        const auto reference = ReducerWithMembers(1);
        ASSERT_TRUE(reference->SetSize(176, 144));
        for (size_t i = 0; i < 3; ++i) {
            expected.push_back(FromClip(Clip()[i], 176, 144));
            ASSERT_TRUE(Process(*reference, expected.back(), kDefault));
        }
    }
    using FirstUse = void (*)(CMotionArtifactReducer&, int members);
    static const FirstUse task = [](CMotionArtifactReducer& r, int members) {
        std::atomic<int> calls{0};
        r.RunOnWorkers(
            [](void* context, int, int) { static_cast<std::atomic<int>*>(context)->fetch_add(1); },
            &calls);
        EXPECT_EQ(calls.load(), members);
    };
    static const FirstUse count = [](CMotionArtifactReducer& r, int members) {
        EXPECT_EQ(r.PoolMembers(), members);
    };
    // A limit set after the sizing: the motion pass was prepared for more.
    static const FirstUse limit = [](CMotionArtifactReducer& r, int members) {
        r.LimitPool(members);
    };
    // Three processors: the caller and two workers.
    struct Case {
        const char* name;
        FirstUse first;  // before the first picture; null: the picture itself
        int failures;    // thread starts refused at the first use
        int members;
        int started;
    } cases[] = {{"a picture", nullptr, 0, 3, 2},
                 {"a picture, no thread starts", nullptr, 1, 1, 0},
                 {"an owner's task", task, 0, 3, 2},
                 {"the member count", count, 0, 3, 2},
                 {"the member count, no thread starts", count, 1, 1, 0},
                 {"a limited pool", limit, 0, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = testpic::ProcessThreadCount();
        vxp::SetProcessorCountOverride(3);
        CMotionArtifactReducer r;
        vxp::SetProcessorCountOverride(0);
        EXPECT_EQ(testpic::ProcessThreadCount(), before);
        ASSERT_TRUE(r.SetSize(176, 144));
        EXPECT_EQ(testpic::ProcessThreadCount(), before);
        for (size_t i = 0; i < expected.size(); ++i) {
            Frame f = FromClip(Clip()[i], 176, 144);
            if (i == 0) vxp::SetThreadCreationFailures(c.failures);
            if (i == 0 && c.first) c.first(r, c.members);
            ASSERT_TRUE(Process(r, f, kDefault));
            vxp::SetThreadCreationFailures(0);
            EXPECT_EQ(testpic::ProcessThreadCount(), before + c.started);
            EXPECT_TRUE(testpic::SamePlanes(expected[i].y, f.y));
            EXPECT_TRUE(testpic::SamePlanes(expected[i].u, f.u));
            EXPECT_TRUE(testpic::SamePlanes(expected[i].v, f.v));
        }
    }
}

// A flat level per 8x8 block with a sharp step inside some blocks and mild
// noise: block edges and ringing for the deringing to act on everywhere.
void FillBlocky(Plane& p, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(16, 235), noise(-3, 3), step(0, 7);
    for (int by = 0; by < p.height; by += 8)
        for (int bx = 0; bx < p.width; bx += 8) {
            const int a = level(rng), b = level(rng), split = step(rng);
            const bool vertical = (rng() & 1) != 0;
            for (int y = by; y < std::min(by + 8, p.height); ++y)
                for (int x = bx; x < std::min(bx + 8, p.width); ++x) {
                    const bool far = vertical ? x - bx > split : y - by > split;
                    p.at(x, y) =
                        static_cast<uint8_t>(std::clamp((far ? b : a) + noise(rng), 0, 255));
                }
        }
}

// The luma deringing as a wavefront over macroblock rows gives the bytes of
// the raster order, whatever the worker count, on the clip and on a full-HD
// blocky picture that every row of the wavefront filters.
TEST(ArtifactReducer, WavefrontDeringingEqualsTheRasterOrder) {
    ASSERT_GE(Clip().size(), 3u);
    std::vector<Frame> clip, blocky, odd;
    for (size_t i = 0; i < 3; ++i) clip.push_back(FromClip(Clip()[i], 176, 144));
    auto fill = [](Frame& f, uint32_t seed) {
        FillBlocky(f.y, seed);
        FillBlocky(f.u, seed + 100);
        FillBlocky(f.v, seed + 200);
    };
    blocky.emplace_back(1920, 1088);
    fill(blocky.back(), 7);
    // Rows that end in part of a hand-over group, and a last row of part of a
    // macroblock.
    for (uint32_t seed : {8u, 9u}) {
        odd.emplace_back(1002, 358);
        fill(odd.back(), seed);
    }
    struct Case {
        const char* name;
        const std::vector<Frame>* frames;
        ArtifactStrength strength;
        bool light;  // no motion pass and no deblocking: only the deringing
    } cases[] = {{"clip", &clip, kDefault, false},
                 {"clip, late limit", &clip, {128, 400, 96, 0}, false},
                 {"blocky", &blocky, {128, 400, 96, 0}, true},
                 {"odd size", &odd, {128, 400, 96, 0}, false}};
    for (const Case& c : cases) {
        const int w = c.frames->front().y.width, h = c.frames->front().y.height;
        // The raster order, once per case: its output does not depend on the
        // worker count.
        std::vector<Frame> expected = *c.frames;
        {
            CMotionArtifactReducer serial;
            serial.SetSerialDering(true);
            serial.SetLightMode(c.light);
            ASSERT_TRUE(serial.SetSize(w, h));
            for (Frame& f : expected) ASSERT_TRUE(Process(serial, f, c.strength));
        }
        for (int members : {1, 2, 3, 4, 8}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << members << " members");
            vxp::SetProcessorCountOverride(members);
            CMotionArtifactReducer wave;
            vxp::SetProcessorCountOverride(0);
            ASSERT_EQ(wave.PoolMembers(), members);
            wave.SetLightMode(c.light);
            ASSERT_TRUE(wave.SetSize(w, h));
            for (size_t i = 0; i < c.frames->size(); ++i) {
                SCOPED_TRACE(::testing::Message() << "frame " << i);
                Frame b = (*c.frames)[i];
                ASSERT_TRUE(Process(wave, b, c.strength));
                ASSERT_GT(wave.DeringQp(), 0);
                EXPECT_TRUE(testpic::SamePlanes(expected[i].y, b.y));
                EXPECT_TRUE(testpic::SamePlanes(expected[i].u, b.u));
                EXPECT_TRUE(testpic::SamePlanes(expected[i].v, b.v));
            }
        }
    }
}

// The block-edge filters over the whole plane, horizontal edges first.
void EdgeDeblockPlane(Plane& p, int qp) {
    for (int y = 8; y < p.height; y += 8)
        for (int x = 0; x < p.width; x += 4) FilterHorizontalBlockEdge4(qp, &p.at(x, y), p.stride);
    for (int y = 0; y < p.height; y += 4)
        for (int x = 8; x < p.width; x += 8) FilterVerticalBlockEdge4(qp, &p.at(x, y), p.stride);
}

// The banded deblocking equals the plain order: every block edge across the
// plane, then the strong deblocker over the whole luma plane. Two reducers
// share a history; on the last picture one skips the deblocking, which the
// test then applies itself with that reducer's limit and motion field.
TEST(ArtifactReducer, BandedDeblockingEqualsWholePlanePasses) {
    ASSERT_EQ(Clip().size(), 10u);
    for (int workers : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        vxp::SetProcessorCountOverride(workers);
        CMotionArtifactReducer a, b;
        vxp::SetProcessorCountOverride(0);
        ASSERT_TRUE(a.SetSize(176, 144));
        ASSERT_TRUE(b.SetSize(176, 144));
        for (size_t i = 0; i + 1 < Clip().size(); ++i) {
            Frame fa = FromClip(Clip()[i], 176, 144), fb = fa;
            ASSERT_TRUE(Process(a, fa, kDefault));
            ASSERT_TRUE(Process(b, fb, kDefault));
        }
        const ArtifactStrength noTemporal{128, 96, 0, 0};
        Frame plain = FromClip(Clip().back(), 176, 144), banded = plain;
        a.m_edgeDeblock = a.m_strongDeblock = false;
        ASSERT_TRUE(Process(a, plain, noTemporal));
        ASSERT_TRUE(Process(b, banded, noTemporal));
        ASSERT_EQ(a.DeblockQp(), b.DeblockQp());
        for (Plane* p : {&plain.y, &plain.u, &plain.v}) EdgeDeblockPlane(*p, a.DeblockQp());
        CStrongDeblocker d;
        ASSERT_TRUE(d.SetSize(176, 144, plain.y.stride));
        d.Process(plain.y.data(), a.GetMotionField(), 0, 0);
        EXPECT_TRUE(testpic::SamePlanes(plain.y, banded.y));
        EXPECT_TRUE(testpic::SamePlanes(plain.u, banded.u));
        EXPECT_TRUE(testpic::SamePlanes(plain.v, banded.v));
    }
}

// What an owner runs in the reducer's pass in this test: the measure copies
// the caller's luma (so it must see the picture before any cleaning), the
// strengths follow a table (deblock 0 leaves a picture uncleaned), after
// keeps the motion field, finish runs the sharpener's bands.
struct HookedRun {
    const uint8_t* luma = nullptr;  // what the measure reads
    int lumaStride = 0;
    int w = 0, h = 0;
    std::vector<uint8_t> seenLuma;
    std::atomic<int> measured{0};
    ArtifactStrength strength{};
    int strengthCalls = 0, afterCalls = 0;
    std::vector<BlockMotionRecord> field;
    CMotionArtifactReducer* reducer = nullptr;
    CSharpener* sharpener = nullptr;
    uint8_t* sharpened = nullptr;

    static void Measure(void* c, int member, int members) {
        HookedRun* h = static_cast<HookedRun*>(c);
        int first, last;
        TeamShare(member, members, h->h, &first, &last);
        for (int r = first; r < last; ++r)
            std::copy_n(h->luma + size_t(r) * h->lumaStride, h->w,
                        h->seenLuma.begin() + size_t(r) * h->w);
        h->measured.fetch_add(1);
    }
    static ArtifactStrength Strength(void* c) {
        HookedRun* h = static_cast<HookedRun*>(c);
        ++h->strengthCalls;
        return h->strength;
    }
    static bool After(void* c) {
        HookedRun* h = static_cast<HookedRun*>(c);
        ++h->afterCalls;
        const BlockMotionRecord* f = h->reducer->GetMotionField();
        h->field.assign(f, f + h->reducer->BlocksAcross() * h->reducer->BlocksDown());
        return h->sharpener->BeginBands(h->sharpened, 200, h->reducer->PoolMembers());
    }
    static void Finish(void* c, int member, int) {
        static_cast<HookedRun*>(c)->sharpener->SharpenBand(member);
    }
};

// The clip's top-left (w - 6) x (h - 4) part in planes of a wider stride
// (as a host hands it over), and the w x h picture it stands for: its last
// column and row repeated.
struct ShortInput {
    Frame source, padded;
    ShortInput(const testpic::Y4mFrame& f, int w, int h)
        : source(w - 6, h - 4, 40), padded(FromClip(f, w, h)) {
        const Frame part = FromClip(f, w - 6, h - 4);
        Plane* to[3] = {&source.y, &source.u, &source.v};
        const Plane* from[3] = {&part.y, &part.u, &part.v};
        Plane* full[3] = {&padded.y, &padded.u, &padded.v};
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < full[p]->height; ++y)
                for (int x = 0; x < full[p]->width; ++x) {
                    const int sx = std::min(x, from[p]->width - 1);
                    const int sy = std::min(y, from[p]->height - 1);
                    if (x < from[p]->width && y < from[p]->height)
                        to[p]->at(x, y) = from[p]->at(x, y);
                    full[p]->at(x, y) = from[p]->at(sx, sy);
                }
    }
};

// One pass with the owner's hooks gives, for any member count, what the
// plain call and the owner's steps give one after another: the same cleaned
// and sharpened planes and motion field, the measure seeing the uncleaned
// picture, every hook run once per picture, cleaned or not. With a source
// (a smaller picture of another stride), the pass gives what the plain call
// gives on the caller's planes holding the padded source, writing every
// byte of them (the uncleaned picture too), and the measure sees that
// padded picture.
TEST(ArtifactReducer, HookedPassEqualsTheStepsInTurn) {
    ASSERT_EQ(Clip().size(), 10u);
    const ArtifactStrength table[] = {kDefault, {128, 400, 96, 0}, {128, 0, 96, 0},
                                      kDefault, {128, 96, 0, 0},   kDefault};
    struct Size {
        int w, h;
        bool fromSource;
    } sizes[] = {{176, 144, false}, {346, 282, false}, {176, 144, true}, {346, 282, true}};
    for (const Size& size : sizes) {
        const int w = size.w, h = size.h;
        auto input = [&](size_t i) {
            return size.fromSource ? ShortInput(Clip()[i], w, h).padded : FromClip(Clip()[i], w, h);
        };
        std::vector<Frame> expected;
        std::vector<std::vector<BlockMotionRecord>> fields;
        {
            vxp::SetProcessorCountOverride(1);
            CMotionArtifactReducer r;
            vxp::SetProcessorCountOverride(0);
            ASSERT_TRUE(r.SetSize(w, h));
            CSharpener sharpener;
            for (size_t i = 0; i < std::size(table); ++i) {
                expected.push_back(input(i));
                Frame& f = expected.back();
                ASSERT_TRUE(sharpener.SetSize(w, h, f.y.stride));
                EXPECT_EQ(Process(r, f, table[i]), table[i].m_deblock > 0);
                const BlockMotionRecord* m = r.GetMotionField();
                fields.emplace_back(m, m + r.BlocksAcross() * r.BlocksDown());
                sharpener.Apply(f.y.data(), 200);
            }
        }
        for (int members : {0, 1, 2, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h << ", " << members << " members"
                                              << (size.fromSource ? ", from a source" : ""));
            const auto reducer = ReducerWithMembers(members);
            CMotionArtifactReducer& r = *reducer;
            ASSERT_EQ(r.PoolMembers(), std::max(members, 1));
            ASSERT_TRUE(r.SetSize(w, h));
            CSharpener sharpener;
            for (size_t i = 0; i < std::size(table); ++i) {
                SCOPED_TRACE(::testing::Message() << "picture " << i);
                const ShortInput shortInput(Clip()[i], w, h);
                const Frame uncleaned = input(i);
                Frame f = uncleaned;
                ASSERT_TRUE(sharpener.SetSize(w, h, f.y.stride));
                HookedRun run;
                run.luma = f.y.data();
                run.lumaStride = f.y.stride;
                run.w = w;
                run.h = h;
                run.seenLuma.assign(size_t(w) * h, 0);
                run.strength = table[i];
                run.reducer = &r;
                run.sharpener = &sharpener;
                run.sharpened = f.y.data();
                ReducerFrameHooks hooks;
                hooks.context = &run;
                hooks.measure = &HookedRun::Measure;
                hooks.strength = &HookedRun::Strength;
                hooks.after = &HookedRun::After;
                hooks.finish = &HookedRun::Finish;
                if (size.fromSource) {
                    const Frame& src = shortInput.source;
                    hooks.source[0] = src.y.data();
                    hooks.source[1] = src.u.data();
                    hooks.source[2] = src.v.data();
                    hooks.sourceStride = src.y.stride;
                    hooks.sourceWidth = src.y.width;
                    hooks.sourceHeight = src.y.height;
                    run.luma = r.WorkLuma();
                    run.lumaStride = r.Width();
                    // Nothing of the caller's planes may be left over.
                    for (Plane* p : {&f.y, &f.u, &f.v})
                        for (int y = 0; y < p->height; ++y) std::memset(p->row(y), 0x5A, p->width);
                }
                EXPECT_EQ(r.ProcessFrame(f.y.data(), f.u.data(), f.v.data(), hooks, f.y.stride),
                          table[i].m_deblock > 0);
                EXPECT_EQ(run.measured.load(), r.PoolMembers());
                EXPECT_EQ(run.strengthCalls, 1);
                EXPECT_EQ(run.afterCalls, 1);
                for (int y = 0; y < h; ++y)
                    ASSERT_TRUE(std::equal(uncleaned.y.row(y), uncleaned.y.row(y) + w,
                                           run.seenLuma.begin() + size_t(y) * w));
                EXPECT_TRUE(testpic::SamePlanes(expected[i].y, f.y));
                EXPECT_TRUE(testpic::SamePlanes(expected[i].u, f.u));
                EXPECT_TRUE(testpic::SamePlanes(expected[i].v, f.v));
                ASSERT_EQ(run.field.size(), fields[i].size());
                EXPECT_EQ(std::memcmp(run.field.data(), fields[i].data(),
                                      fields[i].size() * sizeof(BlockMotionRecord)),
                          0);
            }
        }
    }
}

// Mean absolute step across 8x8 block edges relative to the steps inside
// the blocks: above 1 where the block grid shows.
double Blockiness(const Plane& p) {
    double edge = 0, inner = 0;
    int ne = 0, ni = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 1; x < p.width; ++x) {
            int d = std::abs(p.at(x, y) - p.at(x - 1, y));
            if (x % 8 == 0)
                edge += d, ++ne;
            else
                inner += d, ++ni;
        }
    for (int y = 1; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            int d = std::abs(p.at(x, y) - p.at(x, y - 1));
            if (y % 8 == 0)
                edge += d, ++ne;
            else
                inner += d, ++ni;
        }
    return (edge / ne) / (inner / ni);
}

TEST(ArtifactReducer, BlockinessOfTheTestClipDrops) {
    ASSERT_EQ(Clip().size(), 10u);
    CMotionArtifactReducer r;
    ASSERT_TRUE(r.SetSize(352, 288));
    double before = 0, after = 0;
    for (const auto& f : Clip()) {
        Frame fr = FromClip(f);
        before += Blockiness(fr.y);
        ASSERT_TRUE(Process(r, fr, kDefault));
        after += Blockiness(fr.y);
    }
    EXPECT_LT(after, before * 0.97) << "before " << before / 10 << " after " << after / 10;
}

TEST(ArtifactReducer, NoisyStaticSequenceGetsCloserToTheCleanPicture) {
    const int W = 96, H = 64;
    Plane clean(W, H);
    testpic::FillScene(clean, 2, 0);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 4.0);
    CMotionArtifactReducer r;
    ASSERT_TRUE(r.SetSize(W, H));
    for (int i = 0; i < 8; ++i) {
        Frame f(W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                f.y.at(x, y) = testpic::Clamp255(clean.at(x, y) + int(std::lround(noise(rng))));
        std::fill(f.u.storage.begin(), f.u.storage.end(), 128);
        std::fill(f.v.storage.begin(), f.v.storage.end(), 128);
        const double in = testpic::Psnr(f.y.data(), f.y.stride, clean.data(), clean.stride, W, H);
        ASSERT_TRUE(Process(r, f, kDefault));
        const double out = testpic::Psnr(f.y.data(), f.y.stride, clean.data(), clean.stride, W, H);
        if (i >= 2) {
            EXPECT_GT(out, in + 1.0) << "frame " << i;
        }
    }
    EXPECT_EQ(r.DeringQp(), 6);  // static: motion measure 0, so deblock / 16
    EXPECT_EQ(r.DeblockQp(), 16);
    EXPECT_EQ(r.TemporalStrength(), 2);
}

TEST(ArtifactReducer, LimitsFollowTheMotion) {
    struct Case {
        int dx, deblock, temporal;
        bool light;
        int deringQp, deblockQp, temporalStrength;
    };
    const Case cases[] = {
        {0, 128, 96, false, 8, 16, 2},  // static picture
        {0, 64, 31, false, 4, 16, 0},   // small strengths
        {0, 500, 96, false, 8, 16, 2},  // deringing capped at 4 A + 8
        {4, 128, 96, false, 8, 31, 2},  // moving: deblocking threshold 31
        {4, 500, 200, false, 31, 31, 3},
        {0, 500, 96, true, 31, 31, 2},             // light mode: the motion limits do not bind
        {0, 100000, 1 << 30, true, 255, 31, 255},  // clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "dx " << c.dx << " deblock " << c.deblock << (c.light ? " light" : ""));
        CMotionArtifactReducer r;
        r.SetLightMode(c.light);
        ASSERT_TRUE(r.SetSize(128, 96));
        Frame a(128, 96);
        testpic::FillScene(a.y, 4, 2);
        ArtifactStrength s{0, c.deblock, c.temporal, 0};
        ASSERT_TRUE(Process(r, a, s));
        Frame b(128, 96);
        b.y = testpic::Shifted(a.y, c.dx, 0);
        ASSERT_TRUE(Process(r, b, s));
        EXPECT_EQ(r.DeringQp(), c.deringQp);
        EXPECT_EQ(r.DeblockQp(), c.deblockQp);
        EXPECT_EQ(r.TemporalStrength(), c.temporalStrength);
        EXPECT_EQ(r.GetMotionField() == nullptr, c.light);
    }
}

TEST(ArtifactReducer, ZeroDeblockLeavesPictureAndStateUntouched) {
    ASSERT_GE(Clip().size(), 3u);
    CMotionArtifactReducer a, b;
    ASSERT_TRUE(a.SetSize(352, 288));
    ASSERT_TRUE(b.SetSize(352, 288));
    Frame f0 = FromClip(Clip()[0]), g0 = f0;
    ASSERT_TRUE(Process(a, f0, kDefault));
    ASSERT_TRUE(Process(b, g0, kDefault));
    for (int deblock : {0, -5}) {
        Frame untouched = FromClip(Clip()[1]), copy = untouched;
        EXPECT_FALSE(Process(a, copy, ArtifactStrength{128, deblock, 0, 0}));
        EXPECT_FALSE(Process(a, copy, ArtifactStrength{128, deblock, 500, 0}));
        EXPECT_TRUE(testpic::SamePlanes(copy.y, untouched.y));
        EXPECT_TRUE(testpic::SamePlanes(copy.u, untouched.u));
        EXPECT_TRUE(testpic::SamePlanes(copy.v, untouched.v));
    }
    // The skipped calls did not become the previous picture.
    Frame f2 = FromClip(Clip()[2]), g2 = f2;
    ASSERT_TRUE(Process(a, f2, kDefault));
    ASSERT_TRUE(Process(b, g2, kDefault));
    EXPECT_TRUE(testpic::SamePlanes(f2.y, g2.y));
    EXPECT_TRUE(testpic::SamePlanes(f2.u, g2.u));
}

TEST(ArtifactReducer, FirstPictureAfterResetMovesTowardBlackAndGreyWithinTheStrength) {
    // Light mode with a deringing limit of 0 leaves only the co-located blend.
    for (bool reuse : {false, true}) {
        CMotionArtifactReducer r;
        r.SetLightMode(true);
        ASSERT_TRUE(r.SetSize(64, 32));
        Frame f(64, 32);
        testpic::FillGradient(f.y, 1, 1, 0);
        testpic::FillGradient(f.u, 2, 1, 90);
        testpic::FillGradient(f.v, 1, 2, 100);
        if (reuse) {
            Frame other(64, 32);
            testpic::FillNoise(other.y, 3);
            ASSERT_TRUE(Process(r, other, kDefault));
            r.Reset();
        }
        Frame in = f;
        ASSERT_TRUE(Process(r, f, ArtifactStrength{0, 8, 192, 0}));  // strength 3
        ASSERT_EQ(r.DeringQp(), 0);
        auto check = [](const Plane& a, const Plane& b, int target) {
            int moved = 0;
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x) {
                    const int c = a.at(x, y), o = b.at(x, y), d = std::abs(c - target);
                    if (d > 32) {
                        ASSERT_EQ(o, c) << x << "," << y;
                    } else {
                        ASSERT_LE(std::abs(o - c), 3) << x << "," << y;
                        ASSERT_LE(std::abs(o - target), d) << x << "," << y;
                        moved += o != c;
                    }
                }
            EXPECT_GT(moved, 0);
        };
        check(in.y, f.y, 0);
        check(in.u, f.u, 128);
        check(in.v, f.v, 128);
    }
}

TEST(ArtifactReducer, OddSizesStayInsideTheCallersPlanes) {
    struct Case {
        int w, h, extra;
    };
    for (Case c :
         {Case{50, 34, 0}, Case{33, 17, 6}, Case{16, 16, 0}, Case{2, 2, 0}, Case{130, 70, 14}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        CMotionArtifactReducer r;
        ASSERT_TRUE(r.SetSize(c.w, c.h));
        for (int i = 0; i < 3; ++i) {
            Frame f(c.w, c.h, c.extra);
            testpic::FillScene(f.y, i, 8);
            testpic::FillScene(f.u, i + 9, 8);
            testpic::FillScene(f.v, i + 5, 8);
            ASSERT_TRUE(Process(r, f, kDefault));
            EXPECT_TRUE(f.y.CanariesIntact());
            EXPECT_TRUE(f.u.CanariesIntact());
            EXPECT_TRUE(f.v.CanariesIntact());
        }
    }
}

TEST(ArtifactReducer, RefusesWhatItCannotProcess) {
    Frame f(64, 32);
    testpic::FillScene(f.y, 1);
    const Frame before = f;
    CMotionArtifactReducer r;
    EXPECT_FALSE(Process(r, f, kDefault));  // never sized
    EXPECT_FALSE(r.SetSize(0, 0));
    EXPECT_FALSE(r.SetSize(-16, 32));
    EXPECT_FALSE(Process(r, f, kDefault));
    ASSERT_TRUE(r.SetSize(64, 32));
    EXPECT_FALSE(r.ProcessFrame(f.y.data(), f.u.data(), f.v.data(), kDefault, 63));
    EXPECT_FALSE(r.ProcessFrame(nullptr, f.u.data(), f.v.data(), kDefault, 64));
    EXPECT_TRUE(testpic::SamePlanes(f.y, before.y));
    EXPECT_TRUE(Process(r, f, kDefault));
}

}  // namespace
