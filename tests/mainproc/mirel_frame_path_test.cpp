// The branches of the main processor's frame path: which enhancement stages
// run on the newest history copy (checked against a model that applies the
// same stages by their rules), the switch between the direct and the queued
// path, the no-rate-conversion flag and the shell's film rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/pictures.h"
#include "framework/frame_pool.h"
#include "kernels/artifact_reducer.h"
#include "kernels/edge_smoother.h"
#include "kernels/sharpener.h"
#include "kvmirel/VXShell.h"
#include "mainproc/content_analyzer.h"
#include "mainproc/detail_smoother.h"
#include "mainproc/mirel_process.h"
#include "mainproc/mirel_test_host.h"

using namespace mireltest;

namespace {

constexpr int64_t kSmallArea = 176640;  // detail and edge smoothing up to here
constexpr int64_t kCifArea = 101376;    // 352 x 288

struct PathCase {
    const char* name;
    int w, h;
    bool single;  // single-processor variant
    int mode;
    int sourceType;
    int a, b;
    bool deinterlaced, skipReduction;
};

// A moving, textured picture with edges and noise.
void FillPicture(HostFrame& f, int w, int h, uint32_t seed) {
    f.FillScene(w, h, seed, seed + 1, seed + 2, 6);
}

// The Y, V and U planes of a history record's picture area.
std::vector<uint8_t> PictureOf(const CVideoFrame* f, int w, int h, int pitch) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y)
        out.insert(out.end(), f->m_picture.m_y + size_t(y) * pitch,
                   f->m_picture.m_y + size_t(y) * pitch + w);
    for (const uint8_t* plane : {f->m_picture.m_v, f->m_picture.m_u})
        for (int y = 0; y < h / 2; ++y)
            out.insert(out.end(), plane + size_t(y) * (pitch / 2),
                       plane + size_t(y) * (pitch / 2) + w / 2);
    return out;
}

// The enhancement of the first frame after a start, with HD on and the
// contrast filters off, applied stage by stage by the rules it follows: the
// strengths, the artefact reduction and its gates, the smoothing gates and
// the sharpening.
std::vector<uint8_t> ModelEnhancement(const PathCase& c, const CVideoFrame& input) {
    const FrameInfo info = Geometry(c.w, c.h);
    FrameInfo historyInfo = info;
    historyInfo.m_pitch = info.m_paddedPitch;
    CFramePool pool;
    pool.CreateFrames(1);
    pool.m_frames[0]->m_info = historyInfo;
    pool.m_frames[0]->Allocate(true, false, 16);
    CVideoFrame* f = pool.PushCopy(&input, false);
    uint8_t *y = f->m_picture.m_y, *u = f->m_picture.m_u, *v = f->m_picture.m_v;
    const int bw = info.m_bufferWidth, bh = info.m_bufferHeight, pp = info.m_paddedPitch;
    const int64_t area = int64_t(c.w) * c.h, buffer = int64_t(bw) * bh;

    CMotionArtifactReducer reducer;
    reducer.SetLightMode(c.single);
    EXPECT_TRUE(reducer.SetSize(bw, bh));
    CEdgeSmoother edges;
    EXPECT_TRUE(edges.SetSize(bw, bh));
    CSharpener sharpener;
    EXPECT_TRUE(sharpener.SetSize(bw, bh, pp));
    CDetailSmoother detail;
    detail.SetSize(bw, bh, pp);

    if (c.a == 0) return PictureOf(f, c.w, c.h, pp);
    ArtifactStrength s;
    if (c.single) {
        s = MapSingleCpuStrengths(c.a, c.b);
        if (!c.skipReduction && !(c.mode == 2 && buffer > kCifArea))
            reducer.ProcessFrame(y, u, v, s, pp);
        if (buffer <= kSmallArea) {
            if (buffer > kCifArea && c.mode == 2) detail.Process(y, v, u, true);
            edges.Process(y, y, bh, bw, pp, pp, false);
        }
    } else {
        CContentAnalyzer analyzer;
        analyzer.SetSize(bw, bh, pp);
        analyzer.SetMode(c.mode);
        analyzer.Update(y, u, v);
        s = MapEnhanceStrengths({analyzer.GetStat(6), analyzer.GetStat(7), analyzer.GetStat(8), 0},
                                c.a, c.b);
        if (!c.skipReduction) reducer.ProcessFrame(y, u, v, s, pp);
        if (c.mode == 2 && area <= kSmallArea) detail.Process(y, v, u, true);
        if (area <= kSmallArea) edges.Process(y, y, bh, bw, pp, pp, c.sourceType != 3);
    }
    sharpener.Apply(y, c.deinterlaced ? (3 * s.m_sharpness) / 4 : s.m_sharpness);
    return PictureOf(f, c.w, c.h, pp);
}

}  // namespace

// Each row flips one gate of the enhancement: the model and the processor
// must agree on every byte of the newest history copy, and the row's
// neighbour (the same frame with the gate the other way) must come out
// differently, so a dropped or inverted gate fails at least one of them.
TEST(MirelFramePath, EnhancementBranchesFollowTheirGates) {
    const PathCase cases[] = {
        // Multi-processor variant.
        {"multi", 352, 288, false, 1, 0, 200, 96, false, false},
        {"multi deinterlaced: three quarters sharpening", 352, 288, false, 1, 0, 200, 96, true,
         false},
        {"multi without reduction", 352, 288, false, 1, 0, 200, 96, false, true},
        {"multi mode 2: detail smoothing", 352, 288, false, 2, 0, 200, 140, false, false},
        {"multi source type 3: edge flag off", 352, 288, false, 1, 3, 200, 96, false, false},
        {"multi at the area limit", 480, 368, false, 2, 0, 200, 96, false, false},
        {"multi above the area limit: no smoothing", 480, 370, false, 2, 0, 200, 96, false, false},
        {"multi strength A 0: nothing", 352, 288, false, 1, 0, 0, 96, false, false},
        // Single-processor variant.
        {"single", 352, 288, true, 1, 0, 200, 96, false, false},
        {"single deinterlaced", 352, 288, true, 1, 0, 200, 96, true, false},
        {"single without reduction", 352, 288, true, 1, 0, 200, 200, false, true},
        {"single mode 2 at CIF: reduction, no detail smoothing", 352, 288, true, 2, 0, 200, 96,
         false, false},
        {"single mode 2 above CIF: detail smoothing, no reduction", 384, 288, true, 2, 0, 200, 96,
         false, false},
        {"single mode 1 above CIF: reduction, no detail smoothing", 384, 288, true, 1, 0, 200, 96,
         false, false},
        {"single above the area limit: no smoothing", 480, 370, true, 1, 0, 200, 96, false, false},
    };
    std::vector<std::vector<uint8_t>> results;
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostFrame in(c.w, c.h);
        FillPicture(in, c.w, c.h, 31);
        in.record.m_deinterlaced = c.deinterlaced;
        in.record.m_skipArtifactReduction = c.skipReduction;
        in.SetTimes(0, 400000);
        const std::vector<uint8_t> expected = ModelEnhancement(c, in.record);

        Rig rig(c.w, c.h, 2);
        rig.mirel->SetMode(c.mode);
        rig.mirel->SetThreadMode(c.single ? 1 : 2);
        rig.mirel->SetSDOnly(c.sourceType);
        rig.mirel->SetStrengthA(c.a);
        rig.mirel->SetStrengthB(c.b);
        rig.mirel->EnableRVHD(true);
        // Detail smoothing is decided when the processor is sized.
        ASSERT_EQ(rig.mirel->SetFrameInfo(Geometry(c.w, c.h)), 1);
        rig.mirel->ProcessFrame(&in.record);
        rig.mirel->Flush();
        ASSERT_EQ(rig.root.Count(), 1u);
        const FrameInfo info = Geometry(c.w, c.h);
        const std::vector<uint8_t> got =
            PictureOf(rig.mirel->m_historyPool.At(0), c.w, c.h, info.m_paddedPitch);
        EXPECT_TRUE(got == expected);
        results.push_back(got);
    }
    // Neighbouring rows differ in exactly one gate: each gate changes pixels.
    const int pairs[][2] = {{0, 1}, {0, 2}, {0, 3},  {0, 4},   {5, 6},
                            {0, 7}, {8, 9}, {8, 10}, {12, 13}, {8, 14}};
    for (const auto& p : pairs)
        EXPECT_FALSE(results[p[0]] == results[p[1]])
            << cases[p[0]].name << " / " << cases[p[1]].name;
}

// Switching the target rate on and off between frames delivers what is
// queued, then restarts the history: the first queued frame leaves as a plain
// copy with its own times, and a frame back on the direct path is delivered
// before ProcessFrame returns, after everything queued before it.
TEST(MirelFramePath, SwitchingPathsMidStreamFlushesAndRestarts) {
    const int w = 64, h = 48;
    Rig rig(w, h, 2);
    HostFrame in(w, h);
    const int64_t d = 333667;
    auto push = [&](int k) {
        FillPicture(in, w, h, 40 + k);
        in.SetTimes(k * d, (k + 1) * d);
        rig.mirel->ProcessFrame(&in.record);
    };
    push(0);
    push(1);
    ASSERT_EQ(rig.root.Count(), 2u);  // direct: delivered at once
    rig.mirel->SetFrameRate(60);
    push(2);  // queued path, first frame after the restart
    push(3);  // 1TO2 against frame 2
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 5u);
    rig.mirel->SetFrameRate(0);
    push(4);  // direct again: frame 3's outputs are flushed first
    ASSERT_EQ(rig.root.Count(), 6u);
    rig.mirel->SetFrameRate(60);
    push(5);  // queued again: a fresh history, so no picture against frame 3
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 7u);
    const auto& f = rig.root.frames;
    EXPECT_FALSE(f[2].interpolate);
    EXPECT_EQ(f[2].start, 2 * d);
    EXPECT_EQ(f[2].stop, f[3].start);  // up to the half-way picture
    EXPECT_TRUE(f[3].interpolate);     // the half-way picture ...
    EXPECT_EQ(f[4].start, 3 * d);      // ... then the original of frame 3
    EXPECT_EQ(f[5].start, 4 * d);
    EXPECT_EQ(f[5].record, &in.record);
    EXPECT_FALSE(f[6].interpolate);
    EXPECT_EQ(f[6].start, 5 * d);
    EXPECT_EQ(f[6].stop, 5 * d + d / 2);  // where a 1TO2 picture would begin
    for (size_t k = 1; k < f.size(); ++k) EXPECT_GT(f[k].start, f[k - 1].start) << k;
}

// A frame marked for no rate conversion leaves once, with its own times,
// while its neighbours are converted.
TEST(MirelFramePath, NoRateConversionFlagKeepsTheFrameAsItIs) {
    const int w = 64, h = 48;
    Rig rig(w, h, 2);
    rig.mirel->SetFrameRate(60);
    HostFrame in(w, h);
    const int64_t d = 333667;
    for (int k = 0; k < 4; ++k) {
        FillPicture(in, w, h, 50 + k);
        in.SetTimes(k * d, (k + 1) * d);
        in.record.m_noRateConversion = k == 2;
        rig.mirel->ProcessFrame(&in.record);
    }
    rig.mirel->Flush();
    // Frame 0: a copy; frame 1: two outputs; frame 2: one; frame 3: two.
    ASSERT_EQ(rig.root.Count(), 6u);
    const auto& f = rig.root.frames;
    EXPECT_FALSE(f[3].interpolate);
    EXPECT_EQ(f[3].start, 2 * d);
    EXPECT_EQ(f[3].stop, 3 * d);
    EXPECT_TRUE(f[1].interpolate);
    EXPECT_TRUE(f[4].interpolate);
}

// The shell forwards the film rule: 24 fps film converted to 60 takes 1TO2
// with it (two outputs a frame) and 2TO5 without (five every two frames).
TEST(MirelFramePath, ShellForwardsTheFilmRule) {
    const int w = 64, h = 48;
    for (const bool film : {false, true}) {
        SCOPED_TRACE(film ? "film" : "no film");
        vxp::SetProcessorCountOverride(2);
        FakeRoot recorder;
        int result = -1;
        VXShell* shell = CreateVXShell(nullptr, &result, 2);
        shell->SetCallback0(&recorder, [](void* c, CVideoFrame* f) {
            return static_cast<FakeRoot*>(c)->DeliverFrame(f);
        });
        ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
        ASSERT_EQ(shell->SetFrameInfo(Geometry(w, h)), 1);
        shell->Start();
        EXPECT_EQ(shell->SetFilm24(film ? 1 : 0), 1);
        shell->SetFrameRate(60);
        HostFrame in(w, h);
        const int64_t d = 417083;  // 23.976 fps
        for (int k = 0; k < 5; ++k) {
            FillPicture(in, w, h, 60 + k);
            in.SetTimes(k * d, (k + 1) * d);
            shell->ProcessFrame(&in.record);
        }
        shell->Flush();
        // The first frame leaves as a copy; four converted frames follow.
        EXPECT_EQ(recorder.Count(), film ? 1u + 4 * 2 : 1u + 4 * 5 / 2);
        delete shell;
        vxp::SetProcessorCountOverride(0);
    }
}

// The multi-processor enhancement of a stream runs its stages in the
// reducer's pass (above the smoothing area the sharpener's bands too): frame
// after frame, for any processor count, it gives what the stages give one
// after another on one thread: the analyser's update, the strengths, the
// reduction, the noise measure, the smoothing gates, the sharpening. The
// third frame is deinterlaced; from the fourth, strength B 0 turns the
// deblocking, and with it the reduction, off.
TEST(MirelFramePath, PooledEnhancementEqualsTheStagesInTurn) {
    const int frames = 5;
    struct Size {
        int w, h;
    } sizes[] = {{480, 370}, {352, 288}, {1002, 358}};
    for (const Size& size : sizes) {
        const int w = size.w, h = size.h;
        const FrameInfo info = Geometry(w, h);
        const int bw = info.m_bufferWidth, bh = info.m_bufferHeight, pp = info.m_paddedPitch;
        const bool small = int64_t(w) * h <= kSmallArea;
        std::vector<std::unique_ptr<HostFrame>> inputs;
        for (int n = 0; n < frames; ++n) {
            inputs.push_back(std::make_unique<HostFrame>(w, h));
            FillPicture(*inputs.back(), w, h, 40 + 3 * n);
            inputs.back()->record.m_deinterlaced = n == 2;
            inputs.back()->SetTimes(int64_t(n) * 400000, int64_t(n + 1) * 400000);
        }
        auto strengthB = [](int n) { return n >= 3 ? 0 : 96; };

        // The stages in turn, on this thread.
        std::vector<std::vector<uint8_t>> expected;
        {
            FrameInfo historyInfo = info;
            historyInfo.m_pitch = pp;
            CFramePool pool;
            pool.CreateFrames(1);
            pool.m_frames[0]->m_info = historyInfo;
            pool.m_frames[0]->Allocate(true, false, 16);
            vxp::SetProcessorCountOverride(1);
            CMotionArtifactReducer reducer;
            vxp::SetProcessorCountOverride(0);
            ASSERT_TRUE(reducer.SetSize(bw, bh));
            CContentAnalyzer analyzer;
            ASSERT_TRUE(analyzer.SetSize(bw, bh, pp));
            CEdgeSmoother edges;
            ASSERT_TRUE(edges.SetSize(bw, bh));
            CSharpener sharpener;
            ASSERT_TRUE(sharpener.SetSize(bw, bh, pp));
            for (int n = 0; n < frames; ++n) {
                CVideoFrame* f = pool.PushCopy(&inputs[n]->record, false);
                uint8_t *y = f->m_picture.m_y, *u = f->m_picture.m_u, *v = f->m_picture.m_v;
                analyzer.Update(y, u, v);
                const ArtifactStrength s = MapEnhanceStrengths(
                    {analyzer.GetStat(6), analyzer.GetStat(7), analyzer.GetStat(8), 0}, 200,
                    strengthB(n));
                EXPECT_EQ(reducer.ProcessFrame(y, u, v, s, pp), n < 3);
                analyzer.MeasureNoise(reducer.GetMotionField(), reducer.BlocksAcross(),
                                      reducer.BlocksDown(), y);
                if (small) edges.Process(y, y, bh, bw, pp, pp, true);
                sharpener.Apply(y, n == 2 ? (3 * s.m_sharpness) / 4 : s.m_sharpness);
                expected.push_back(PictureOf(f, w, h, pp));
            }
        }
        for (int processors : {1, 2, 3, 8}) {
            SCOPED_TRACE(::testing::Message()
                         << w << "x" << h << ", " << processors << " processors");
            Rig rig(w, h, processors);
            rig.mirel->SetThreadMode(2);
            rig.mirel->SetStrengthA(200);
            rig.mirel->EnableRVHD(true);
            for (int n = 0; n < frames; ++n) {
                SCOPED_TRACE(::testing::Message() << "frame " << n);
                rig.mirel->SetStrengthB(strengthB(n));
                rig.mirel->ProcessFrame(&inputs[n]->record);
                rig.mirel->Flush();
                EXPECT_TRUE(PictureOf(rig.mirel->m_historyPool.At(0), w, h, pp) == expected[n]);
            }
        }
    }
}
