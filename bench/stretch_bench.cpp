// One 1920x1080 picture through the aspect stretch's picture loop: the C
// reference kernels against the fastest set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "stretch/stretch_kernels.h"
#include "stretch/stretch_map.h"

namespace {

constexpr int kW = 1920, kH = 1080;

void RunStretch(benchmark::State& state, const kvmq::StretchKernels& k) {
    std::vector<uint8_t> src(kW * kH * 3 / 2), dst(src.size());
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
    // 2.35:1 from 16:9 with half the excess cropped.
    const kvmq::Settings s = kvmq::ClampSettings(235, 100, 100, 50, 0);
    const kvmq::Layout l = kvmq::ComputeLayout(s, kW, kH, kW, kH);
    const int sw = kW - l.crop.left - l.crop.right, sh = kH - l.crop.top - l.crop.bottom;
    std::vector<uint16_t> h(kW), pos(kW), v(kH);
    kvmq::BuildHorizontalTable(h.data(), pos.data(), sw, kW, l.centreRatio, s.percent);
    kvmq::BuildVerticalTable(v.data(), sh, kH);
    std::vector<uint8_t> work(3 * (kvmq::kMaxSide + 16) + 4 * (kvmq::kMaxSide / 2 + 16));
    uint8_t* w = work.data();
    const size_t line = kvmq::kMaxSide + 16, chroma = kvmq::kMaxSide / 2 + 16;
    const kvmq::WorkRows rows{{w, w + line, w + 2 * line},
                              {w + 3 * line, w + 3 * line + chroma, w + 3 * line + 2 * chroma,
                               w + 3 * line + 3 * chroma}};
    const size_t luma = static_cast<size_t>(kW) * kH;
    const kvmq::Picture in{src.data(), src.data() + luma, src.data() + luma * 5 / 4, kW};
    const kvmq::PictureOut out{dst.data(), dst.data() + luma, dst.data() + luma * 5 / 4, kW};
    for (auto _ : state) {
        kvmq::StretchPicture(k, in, out, kW, kH, l.crop, v.data(), h.data(), pos.data(), true,
                             rows);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StretchC(benchmark::State& state) {
    kvmq::StretchKernels k;
    kvmq::InitStretchKernelsC(&k);
    RunStretch(state, k);
}
void BM_StretchBest(benchmark::State& state) { RunStretch(state, kvmq::GetStretchKernels()); }

BENCHMARK(BM_StretchC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StretchBest)->Unit(benchmark::kMillisecond);

}  // namespace
