// The denoiser's motion-compensated temporal filter on one 1920x1080 frame
// (1920x1088 aligned) with its four references, by team size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "denoise/mc_temporal_filter.h"
#include "platform/platform.h"

namespace {

constexpr int kW = 1920, kH = 1088;

// A moving textured scene with noise, so every reference has motion to find.
std::vector<uint8_t> MakeFrame(int t) {
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2 + 32);
    std::mt19937 rng(t);
    std::normal_distribution<double> n(0.0, 6.0);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            int sx = c + 2 * t, sy = r + t;
            double v = 90 + 40 * std::sin(sx * 0.05) * std::cos(sy * 0.03) +
                       (((sx / 64) + (sy / 48)) % 2) * 50 + n(rng);
            f[size_t(r) * kW + c] = uint8_t(std::clamp(int(std::lround(v)), 0, 255));
        }
    for (size_t i = size_t(kW) * kH; i < f.size(); ++i) f[i] = uint8_t(120 + i % 9);
    return f;
}

// Arguments: team size, then 1 for the SSE2 accumulation kernels or 0 for the
// C reference.
void BM_McTemporalFilter1080p(benchmark::State& state) {
    vxp::SetProcessorCountOverride(static_cast<int>(state.range(0)));
    CMcTemporalFilter filter;
    vxp::SetProcessorCountOverride(0);
    filter.m_kernels = &GetTemporalFilterKernels(state.range(1) != 0);
    std::vector<uint8_t> frames[5];
    for (int t = 0; t < 5; ++t) frames[t] = MakeFrame(t);
    std::vector<uint8_t> out(frames[0].size()), noise(size_t(kW) * kH);
    uint8_t* slots[4] = {frames[2].data(), frames[3].data(), frames[4].data(), frames[2].data()};
    uint8_t* history[2] = {frames[1].data(), frames[0].data()};
    TemporalStatsRecord stats;
    for (auto _ : state)
        filter.FilterFrame(out.data(), slots, 0, 4, history, 0, kH, kW, kW, noise.data(), &stats);
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_McTemporalFilter1080p)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
