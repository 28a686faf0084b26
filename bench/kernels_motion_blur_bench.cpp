// One full motion pass over a 1920x1080 luma pair, and each blur over a
// 1920x1080 plane, on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "kernels/scratch_blur.h"
#include "kernels/strong_deblock.h"

namespace {

// Times the motion search, its block measure, the blurs and the strong deblocker on synthetic
// pictures that are built before the timed loops start. The paired motion benchmark runs either
// two serial sweeps or a MotionTeam, whose caller and helper threads share each stage. There the
// serial steps between stages hand the forward pass's anchor and block measures to the backward
// pass, so measuring, anchor choice, sweeping and projecting must keep their order.
constexpr int kW = 1920, kH = 1080, kH16 = 1088;

// A textured, moving scene: smooth structure plus fine noise, shifted by
// (dx, dy) between the two pictures.
std::vector<uint8_t> Scene(int w, int h, int dx, int dy) {
    std::vector<uint8_t> p(size_t(w) * h);
    // The fixed seed puts the same noise at the same pixel in every picture of one size, so
    // between two scenes only the smooth part moves.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> n(-3, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // With (dx, dy) = (5, -3), pixel (105, 97) takes the smooth value that the unshifted
            // picture has at (100, 100).
            const double u = x - dx, v = y - dy;
            const double s = 128 + 50 * std::sin(u * 0.045) * std::cos(v * 0.037) +
                             30 * std::sin((u + 2 * v) * 0.11) + 15 * std::cos(u * 0.23 - v * 0.19);
            p[size_t(y) * w + x] = uint8_t(std::lround(std::fmin(255, std::fmax(0, s + n(rng)))));
        }
    return p;
}

void BM_MotionPass1080p(benchmark::State& state) {
    const std::vector<uint8_t> ref = Scene(kW, kH16, 0, 0), cur = Scene(kW, kH16, 5, -3);
    MotionSearchContext ctx;
    ctx.Allocate(kW, kH, 31, 0);
    // The context gets bare pointers into these vectors, which are declared before it and so
    // outlive it.
    ctx.m_pReference = ref.data();
    ctx.m_pCurrent = cur.data();
    for (auto _ : state) {
        ctx.SelectAnchor();
        ctx.Sweep();  // the forward and the backward sweep
        ctx.ProjectField();
        benchmark::DoNotOptimize(ctx.m_pBlocks);
    }
}
BENCHMARK(BM_MotionPass1080p)->Unit(benchmark::kMillisecond);

// The frame-rate path's two searches (forward and backward, range 128) over
// 1920x1088 on a team of N members, the caller one of them: N = 1 is the
// serial pair of sweeps; the same phases as the frame path runs.
struct MotionTeam {
    MotionSearchContext fwd, bwd;
    // The passes are built on the contexts, and members are initialised in declaration order, so
    // fwd and bwd have to stay declared first.
    ParallelMotionPass fwdPass{fwd}, bwdPass{bwd};
    std::unique_ptr<CWorkerThread[]> helpers;
    std::vector<int> index;
    // members includes the caller as member 0, while helperCount is the number of threads that
    // StartWorkers reported; it stays 0 on the serial path.
    int members = 1, helperCount = 0, stage = 0;

    void Step(int member) {
        if (stage == 0) {
            fwdPass.MeasureRows(member, members);
            return;
        }
        // Even members begin with the forward sweep and odd ones with the backward, then each
        // joins the other. With four members, 0 and 2 start forward while 1 and 3 start backward.
        ParallelMotionPass* a = member % 2 ? &bwdPass : &fwdPass;
        ParallelMotionPass* b = member % 2 ? &fwdPass : &bwdPass;
        a->SweepRows(member);
        b->SweepRows(member);
    }
    void Run(int s) {
        // stage is a plain int, so it is written before a helper is woken and not changed until
        // Run has waited for them all.
        stage = s;
        for (int i = 0; i < helperCount; ++i) {
            // The done event is cleared before the go event is set; in the other order a quick
            // helper's signal could be wiped and the wait below would never end.
            vxp::ResetEvent(helpers[i].m_hDone);
            vxp::SetEvent(helpers[i].m_hGo);
        }
        Step(0);
        for (int i = 0; i < helperCount; ++i) vxp::WaitForEvent(helpers[i].m_hDone, vxp::kInfinite);
    }
};

struct MemberArg {
    MotionTeam* team;
    int member;
};

uint32_t MemberProc(void* argument) {
    MemberArg* a = static_cast<MemberArg*>(argument);
    auto job = [](void* c) {
        const MemberArg* m = static_cast<const MemberArg*>(c);
        m->team->Step(m->member);
    };
    // Member 0 is the caller and has no thread, so member 3, for example, runs the loop of
    // helpers[2].
    return a->team->helpers[a->member - 1].RunPoolLoop(job, argument);
}

void BM_FrameMotionPair1080p(benchmark::State& state) {
    const std::vector<uint8_t> a = Scene(kW, kH16, 0, 0), b = Scene(kW, kH16, 5, -3);
    MotionTeam t;
    t.members = static_cast<int>(state.range(0));
    t.fwd.Allocate(kW, kH16, 128, 1);
    t.bwd.Allocate(kW, kH16, 128, 1);
    // If either Prepare fails, the benchmark falls back to the serial sweeps and starts no
    // helpers, whatever member count was asked for.
    const bool parallel =
        t.members > 1 && t.fwdPass.Prepare(t.members) && t.bwdPass.Prepare(t.members);
    // Sized once and never grown, because the helper threads keep using pointers to its elements.
    std::vector<MemberArg> args(t.members);
    std::vector<void*> contexts(t.members);
    for (int i = 1; i < t.members; ++i) {
        args[i] = MemberArg{&t, i};
        contexts[i - 1] = &args[i];
    }
    t.helpers.reset(new CWorkerThread[t.members]);
    if (parallel)
        t.helperCount = StartWorkers(t.helpers.get(), t.members - 1, &MemberProc, contexts.data());
    t.fwd.m_pCurrent = a.data();
    t.fwd.m_pReference = b.data();
    // The backward search has the same two pictures with their roles swapped.
    t.bwd.m_pCurrent = b.data();
    t.bwd.m_pReference = a.data();
    for (auto _ : state) {
        if (parallel) {
            t.Run(0);
            t.fwdPass.ChooseAnchor();
        } else {
            t.fwd.SelectAnchor();
        }
        // The backward context never selects an anchor or measures rows itself, so it takes both
        // results from the forward one before its sweep. A sum of absolute differences does not
        // change when the two pictures are swapped.
        t.bwd.m_startBlockX = t.fwd.m_startBlockX;
        t.bwd.m_startBlockY = t.fwd.m_startBlockY;
        for (int j = 0; j < t.fwd.m_blockCount; ++j)
            t.bwd.m_pBlocks[j].m_zeroSad = t.fwd.m_pBlocks[j].m_zeroSad;
        if (parallel) {
            // Both passes must be started before stage 1, since every member goes through both
            // sweeps.
            t.fwdPass.StartSweep();
            t.bwdPass.StartSweep();
            t.Run(1);
        } else {
            t.fwd.Sweep();
            t.bwd.Sweep();
        }
        t.fwd.ProjectField();
        t.bwd.ProjectField();
        benchmark::DoNotOptimize(t.fwd.m_pBlocks);
    }
    // The helpers use t and args, so they are stopped before these locals are destroyed.
    for (int i = 0; i < t.helperCount; ++i) t.helpers[i].Stop();
}
BENCHMARK(BM_FrameMotionPair1080p)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Sad16x16(benchmark::State& state) {
    const std::vector<uint8_t> a = Scene(64, 64, 0, 0), b = Scene(64, 64, 1, 1);
    const MotionKernels& k = GetMotionKernels(state.range(0) != 0);
    int sum = 0;
    for (auto _ : state) {
        // A step of 65 in a 64-wide picture moves one row down and one pixel right, and the last
        // block starts at (15, 15). In b the last block starts at column 45 and ends at column 60,
        // inside the row. One iteration is sixteen measures.
        for (int i = 0; i < 16; ++i) sum += k.sad16x16(&a[i * 65], &b[i * 3], 64);
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_Sad16x16)->Arg(0)->Arg(1);

template <BlurKind kKind>
void BM_Blur1080p(benchmark::State& state) {
    const std::vector<uint8_t> src = Scene(kW, kH, 0, 0);
    std::vector<uint8_t> dst(src.size());
    CScratchPlane scratch;
    scratch.SetSize(kW, kH);
    const BlurKernels& k = GetBlurKernels(state.range(0) != 0);
    for (auto _ : state) {
        // The source is const and the result goes to another plane, so no untimed restore is
        // needed between iterations.
        BlurWith(k, kKind, scratch, src.data(), dst.data(), kW, kH, kW, kW);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_Blur1080p<BlurKind::kBinomial3>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blur1080p<BlurKind::kBinomial5>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blur1080p<BlurKind::kBox3>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blur1080p<BlurKind::kBox5>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A blocky picture (flat 8x8 blocks with small steps) and the textured scene.
void BM_StrongDeblock1080p(benchmark::State& state) {
    std::vector<uint8_t> base = Scene(kW, kH16, 0, 0);
    // Pixel (16, 8) gets 100 + (2 + 1) % 5 * 2 = 106. Neighbouring blocks differ by 2, or by 8
    // where the level wraps from 108 to 100.
    if (state.range(0))
        for (int y = 0; y < kH16; ++y)
            for (int x = 0; x < kW; ++x)
                base[size_t(y) * kW + x] = uint8_t(100 + (x / 8 + y / 8) % 5 * 2);
    std::vector<uint8_t> plane = base;
    CStrongDeblocker d;
    d.SetSize(kW, kH16, kW);
    for (auto _ : state) {
        state.PauseTiming();
        // Process works in place, so without this copy later iterations would time a picture that
        // is already filtered.
        plane = base;
        state.ResumeTiming();
        d.Process(plane.data(), nullptr, 0, 0);
        benchmark::DoNotOptimize(plane.data());
    }
    state.SetLabel(state.range(0) ? "blocky" : "textured");
}
BENCHMARK(BM_StrongDeblock1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
