// The artefact reducer (all stages on) and the sharpener over 1920x1080.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/artifact_reducer.h"
#include "kernels/sharpener.h"
#include "platform/platform.h"

namespace {

// Times the artefact reducer, the strong deblocker alone and the sharpener, the last both on one
// thread and in bands on a reducer's worker pool. The filters work in place, so every loop first
// restores its planes from prepared frames with the timer paused. The pool size is steered by a
// processor count override that is in force only while the reducer is constructed.
constexpr int kW = 1920, kH = 1080;

// A moving textured scene with mild noise and a visible 8x8 block grid, so
// every stage of the reducer has work.
void MakeFrame(std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v, int t) {
    std::mt19937 rng(t);
    std::uniform_int_distribution<int> n(-3, 3);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            int sx = c + 2 * t, sy = r + t;
            // The waves and the 64x48 checks use the shifted coordinates and move 2 pixels left
            // and 1 up per frame, while the 8x8 grid uses c and r and stays in place. The sum lies
            // between 37 and 176, so the clamp below has nothing to cut with these amplitudes.
            int val = 80 + int(40 * std::sin(sx * 0.05) * std::cos(sy * 0.03)) +
                      (((sx / 64) + (sy / 48)) % 2) * 50 + ((c / 8 + r / 8) % 2) * 3 + n(rng);
            y[size_t(r) * kW + c] = uint8_t(std::clamp(val, 0, 255));
        }
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = uint8_t(128 + (i % 7));
        v[i] = uint8_t(120 + (i % 5));
    }
}

void BM_ArtifactReducer1080p(benchmark::State& state) {
    vxp::SetProcessorCountOverride(static_cast<int>(state.range(0)));
    CMotionArtifactReducer r;
    vxp::SetProcessorCountOverride(0);
    r.SetSize(kW, kH);
    // Second argument 0: without the strong deblocker, to show what it adds
    // (it runs in row bands on the pool with the block-edge stages).
    r.m_strongDeblock = state.range(1) != 0;
    std::vector<uint8_t> frames[4][3];
    for (int t = 0; t < 4; ++t) {
        frames[t][0].resize(size_t(kW) * kH);
        frames[t][1].resize(size_t(kW) * kH / 4);
        frames[t][2].resize(size_t(kW) * kH / 4);
        MakeFrame(frames[t][0], frames[t][1], frames[t][2], t);
    }
    // Working copies of the same size as the frames, so the assignments in the loop reuse their
    // storage.
    std::vector<uint8_t> y(frames[0][0]), u(frames[0][1]), v(frames[0][2]);
    int t = 0;
    for (auto _ : state) {
        state.PauseTiming();
        y = frames[t][0];
        u = frames[t][1];
        v = frames[t][2];
        // The frames cycle 0, 1, 2, 3, 0; the step from 3 back to 0 moves the scene 6 pixels right
        // and 3 down, against the usual motion.
        t = (t + 1) % 4;
        state.ResumeTiming();
        r.ProcessFrame(y.data(), u.data(), v.data(), ArtifactStrength{128, 128, 96, 0}, kW);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["workers"] = r.WorkerCount();
}
// Each pair is the processor count, then the strong deblocker switch. Wall time is used because
// the processor time of the calling thread would leave out work done on the pool.
BENCHMARK(BM_ArtifactReducer1080p)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StrongDeblocker1080p(benchmark::State& state) {
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW) * kH / 4), v(u.size());
    MakeFrame(y, u, v, 0);
    std::vector<uint8_t> work(y);
    CStrongDeblocker d;
    d.SetSize(kW, kH, kW);
    for (auto _ : state) {
        state.PauseTiming();
        work = y;
        state.ResumeTiming();
        d.Process(work.data(), nullptr, 0, 0);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_StrongDeblocker1080p)->Unit(benchmark::kMillisecond);

void BM_Sharpener1080p(benchmark::State& state) {
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW) * kH / 4), v(u.size());
    MakeFrame(y, u, v, 0);
    std::vector<uint8_t> work(y);
    CSharpener s;
    s.SetSize(kW, kH, kW);
    const SharpenerKernels& k = state.range(0) ? SharpenerKernelsBest() : SharpenerKernelsC();
    for (auto _ : state) {
        state.PauseTiming();
        // Without the restore each pass would sharpen the previous result again, and the input
        // would drift from one iteration to the next.
        work = y;
        state.ResumeTiming();
        s.Apply(work.data(), 96, k);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_Sharpener1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The sharpener's row bands on an artefact reducer's pool of N workers, as
// the main processor runs them (SSE2).
void BM_SharpenerBandsOnReducerPool1080p(benchmark::State& state) {
    // Only luma is sharpened; the chroma planes exist because MakeFrame fills all three.
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW) * kH / 4), v(u.size());
    MakeFrame(y, u, v, 0);
    std::vector<uint8_t> work(y);
    vxp::SetProcessorCountOverride(static_cast<int>(state.range(0)));
    // This reducer only lends its threads: it is given no size and processes no frame.
    CMotionArtifactReducer pool;
    vxp::SetProcessorCountOverride(0);
    CSharpener s;
    s.SetSize(kW, kH, kW);
    for (auto _ : state) {
        state.PauseTiming();
        work = y;
        state.ResumeTiming();
        // BeginBands sets up the frame for the pool's member count and has to come first; if it
        // returns false, no band is run. The lambda captures nothing, so the sharpener reaches it
        // through the context pointer.
        if (s.BeginBands(work.data(), 96, pool.PoolMembers()))
            pool.RunOnWorkers([](void* sharpener, int band,
                                 int) { static_cast<CSharpener*>(sharpener)->SharpenBand(band); },
                              &s);
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["workers"] = pool.WorkerCount();
}
BENCHMARK(BM_SharpenerBandsOnReducerPool1080p)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
