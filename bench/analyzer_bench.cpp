// The content analyser (Update + MeasureNoise) and the detail smoother over
// 1920x1080, with the C reference and the SSE2 kernel families.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mainproc/content_analyzer.h"
#include "mainproc/detail_smoother.h"

namespace {

// Builds synthetic pictures and a block field once from fixed seeds, then times each class through
// its public calls with the kernel table chosen by the benchmark argument: 0 for C, 1 for the best
// table. One iteration is one whole picture, so items per second reads as frames per second.
// Buffers and SetSize share one stride, 32 bytes wider than the picture, and must keep agreeing on
// it.
constexpr int kW = 1920, kH = 1080, kStride = kW + 32;

// A textured scene with mild noise and a visible 8x8 block grid.
std::vector<uint8_t> MakeLuma(int t) {
    // One row more than the picture is allocated; the loops fill only kH rows, so it stays zero.
    std::vector<uint8_t> y(size_t(kStride) * (kH + 1));
    std::mt19937 rng(t);
    std::uniform_int_distribution<int> n(-3, 3);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kStride; ++c) {
            const int sx = c + 2 * t, sy = r + t;
            // The terms span 80 - 40 - 3 = 37 to 80 + 40 + 50 + 3 + 3 = 176, so the clamp below
            // does not bite with these weights.
            const int val = 80 + int(40 * std::sin(sx * 0.05) * std::cos(sy * 0.03)) +
                            (((sx / 64) + (sy / 48)) % 2) * 50 + ((c / 8 + r / 8) % 2) * 3 + n(rng);
            y[size_t(r) * kStride + c] = uint8_t(std::clamp(val, 0, 255));
        }
    return y;
}

std::vector<BlockMotionRecord> MakeField() {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> act(0, 3000), sad(0, 2500), mv(-3, 3), flag(0, 9);
    // 120 x 67 = 8040 records: 1080 / 16 rounds down, which leaves the bottom 8 rows without one.
    std::vector<BlockMotionRecord> field(size_t(kW / 16) * (kH / 16));
    for (auto& r : field) {
        r.m_flags = flag(rng) == 0 ? 3 : 1;
        r.m_mvX = mv(rng);
        r.m_mvY = mv(rng);
        r.m_bestSad = sad(rng);
        r.m_zeroSad = r.m_bestSad;
        r.m_activity = act(rng);
    }
    return field;
}

void BM_ContentAnalyzer1080p(benchmark::State& state) {
    CContentAnalyzer a;
    a.SetKernels(state.range(0) ? AnalyzerKernelsBest() : AnalyzerKernelsC());
    a.SetSize(kW, kH, kStride);
    const std::vector<uint8_t> luma = MakeLuma(0);
    const std::vector<BlockMotionRecord> field = MakeField();
    for (auto _ : state) {
        a.Update(luma.data(), nullptr, nullptr);
        a.MeasureNoise(field.data(), luma.data());
        benchmark::DoNotOptimize(a.GetStat(7));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_ContentAnalyzer1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DetailSmoother1080p(benchmark::State& state) {
    CDetailSmoother d;
    d.SetKernels(state.range(0) ? DetailSmootherKernelsBest() : DetailSmootherKernelsC());
    d.SetSize(kW, kH, kStride);
    const std::vector<uint8_t> source = MakeLuma(1);
    std::vector<uint8_t> luma = source;
    for (auto _ : state) {
        // The restoring copy is kept out of the timing; without it each pass would start from the
        // previous output.
        state.PauseTiming();
        luma = source;
        state.ResumeTiming();
        d.Process(luma.data(), nullptr, nullptr, true);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_DetailSmoother1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
