// One 1920x1080 frame through each contrast filter, as the main processor's
// direct path runs them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kvmirel/CVideoFrame.h"
#include "platform/platform.h"
#include "light/auto_light_engine.h"
#include "light/kvlx3.h"
#include "light/kvlx4.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A textured picture with skin-coloured and saturated areas.
std::vector<uint8_t> MakePicture() {
    std::vector<uint8_t> p(kW * kH * 3 / 2);
    std::mt19937 rng(1);
    uint8_t* y = p.data();
    uint8_t* u = y + kW * kH;
    uint8_t* v = u + kW * kH / 4;
    for (int i = 0; i < kH; ++i)
        for (int x = 0; x < kW; ++x)
            y[i * kW + x] = static_cast<uint8_t>(
                40 + (x * 150) / kW + 30 * std::sin(x * 0.05) * std::cos(i * 0.03) + rng() % 8);
    for (int i = 0; i < kH / 2; ++i)
        for (int x = 0; x < kW / 2; ++x) {
            u[i * kW / 2 + x] = static_cast<uint8_t>(110 + 40 * std::sin(x * 0.01 + i * 0.02));
            v[i * kW / 2 + x] = static_cast<uint8_t>(150 + 40 * std::cos(x * 0.013));
        }
    return p;
}

template <typename Filter>
void RunFrames(benchmark::State& state, Filter& filter) {
    const std::vector<uint8_t> source = MakePicture();
    std::vector<uint8_t> work = source;
    CVideoFrame frame;
    frame.m_info.m_width = kW;
    frame.m_info.m_height = kH;
    frame.m_info.m_pitch = kW;
    frame.m_picture.m_y = work.data();
    frame.m_picture.m_u = work.data() + kW * kH;
    frame.m_picture.m_v = work.data() + kW * kH * 5 / 4;
    filter.SetEnable(true);
    filter.SetStrength(128);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), source.data(), work.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(filter.ProcessFrame(&frame));
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Kvlx3_C(benchmark::State& state) {
    CKVLX3 f;
    f.Core().SetKernels(kvlx::Kvlx3KernelsC());
    RunFrames(state, f);
}

void BM_Kvlx3_Sse2(benchmark::State& state) {
    CKVLX3 f;
    f.Core().SetKernels(kvlx::Kvlx3KernelsSse2());
    RunFrames(state, f);
}

void BM_Kvlx4(benchmark::State& state) {
    CKVLX4 f;
    RunFrames(state, f);
}

// The automatic-lighting engine on one frame: arg 0 the pipeline (0 full,
// 1 fast), arg 1 the worker count. With one worker all of the work is
// serial; the difference to more workers gives the part the pool shares.
void BM_AutoLightEngine(benchmark::State& state) {
    vxp::SetProcessorCountOverride(static_cast<int>(state.range(1)));
    CAutoLightEngine engine;
    vxp::SetProcessorCountOverride(0);
    engine.SetSize({0, kW, kH});
    engine.SetFastMode(state.range(0) != 0);
    const std::vector<uint8_t> source = MakePicture();
    std::vector<uint8_t> work = source;
    // Processor time of all threads: on a shared machine the wall time says
    // more about the neighbours than about the engine.
    auto cpu = [] {
        rusage u;
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
    };
    double copyMs = 0;
    const double cpu0 = cpu();
    for (auto _ : state) {
        state.PauseTiming();
        const double c0 = cpu();
        std::memcpy(work.data(), source.data(), work.size());
        copyMs += cpu() - c0;
        state.ResumeTiming();
        CFrameView view(work.data(), work.data() + kW * kH, work.data() + kW * kH * 5 / 4, kW, kH,
                        kW);
        benchmark::DoNotOptimize(engine.Process(&view));
    }
    state.counters["cpu_ms"] = (cpu() - cpu0 - copyMs) / static_cast<double>(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Kvlx3_C)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvlx3_Sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvlx4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoLightEngine)
    ->ArgsProduct({{0, 1}, {1, 2, 8}})
    ->ArgNames({"fast", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
