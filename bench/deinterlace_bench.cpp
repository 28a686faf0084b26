// The deinterlacer on 1920x1080 interlaced YV12: the whole-frame path in each
// mode, the field-pair path (two field extractions), and the hot row kernel,
// reference against SSE2.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mainproc/deinterlacer.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Two interlaced frames of a textured scene panning 3 pixels per field.
std::vector<uint8_t> MakeFrame(int k) {
    std::vector<uint8_t> b(static_cast<size_t>(kW) * kH * 3 / 2, 128);
    for (int y = 0; y < kH; ++y) {
        const int t = 2 * k + (y & 1);
        for (int x = 0; x < kW; ++x) {
            const int sx = x + 3 * t;
            b[static_cast<size_t>(y) * kW + x] =
                static_cast<uint8_t>(128 + 60 * std::sin(sx * 0.05) * std::cos(y * 0.03) +
                                     ((sx / 40 + y / 40) % 2) * 40);
        }
    }
    return b;
}

void RunProcess(benchmark::State& state, int mode, bool postFilter) {
    CDeinterlacer d;
    d.SetFrameInfo(kW, kH, kW, kH);
    d.SetParam0(mode);
    d.EnablePostFilter(postFilter);
    const std::vector<uint8_t> frames[2] = {MakeFrame(0), MakeFrame(1)};
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.Process(frames[k].data(), CDeinterlacer::kFourccYV12, kW, kW, kH, true, true));
        k ^= 1;
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Without a motion search installed: the analysis is the field motion map and
// the static maps; the block search is timed with the shared search itself.
void BM_DeinterlaceFrame(benchmark::State& state) { RunProcess(state, 0, false); }
void BM_DeinterlaceFrameVerticalBlend(benchmark::State& state) { RunProcess(state, 2, false); }
void BM_DeinterlaceKeptField(benchmark::State& state) { RunProcess(state, 0, true); }
void BM_DeinterlaceKeptFieldWeighted(benchmark::State& state) { RunProcess(state, 1, true); }

void BM_DeinterlaceFieldPair(benchmark::State& state) {
    CDeinterlacer d;
    d.SetFrameInfo(kW, kH, kW, kH);
    const std::vector<uint8_t> frame = MakeFrame(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.ConvertInput(frame.data(), CDeinterlacer::kFourccYV12, kW, kW, kH, true));
        benchmark::DoNotOptimize(
            d.ConvertInput(frame.data(), CDeinterlacer::kFourccYV12, kW, kW, kH, false));
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One frame's worth (1080 rows) of the frame-variant row kernel.
void RowKernel(benchmark::State& state, bool simd) {
    DeinterlaceKernels k;
    InitDeinterlaceKernelsC(&k);
    if (simd) InitDeinterlaceKernelsSSE2(&k);
    std::mt19937 rng(1);
    std::vector<uint8_t> u(kW + 4), l(kW + 4), line(kW), m(kW), st(kW / 16, 0), out(kW);
    for (auto* v : {&u, &l, &line}) {
        std::uniform_int_distribution<int> d(60, 140);
        for (auto& b : *v) b = static_cast<uint8_t>(d(rng));
    }
    for (auto& b : m) b = static_cast<uint8_t>(rng() % 16);
    for (size_t i = 0; i < st.size(); i += 2) st[i] = 255;
    const DirectionalRowArgs a{
        out.data(), u.data() + 2, l.data() + 2, line.data(), m.data(), st.data(), kW};
    for (auto _ : state) {
        for (int r = 0; r < kH; ++r) k.frameRow(a);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_FrameRowC(benchmark::State& state) { RowKernel(state, false); }
void BM_FrameRowSSE2(benchmark::State& state) { RowKernel(state, true); }

BENCHMARK(BM_DeinterlaceFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceFrameVerticalBlend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceKeptField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceKeptFieldWeighted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceFieldPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRowC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRowSSE2)->Unit(benchmark::kMillisecond);

}  // namespace
