// One full motion pass over a 1920x1080 luma pair, and each blur over a
// 1920x1080 plane, on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/motion_search.h"
#include "kernels/scratch_blur.h"
#include "kernels/strong_deblock.h"

namespace {

constexpr int kW = 1920, kH = 1080, kH16 = 1088;

// A textured, moving scene: smooth structure plus fine noise, shifted by
// (dx, dy) between the two pictures.
std::vector<uint8_t> Scene(int w, int h, int dx, int dy) {
    std::vector<uint8_t> p(size_t(w) * h);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> n(-3, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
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

void BM_Sad16x16(benchmark::State& state) {
    const std::vector<uint8_t> a = Scene(64, 64, 0, 0), b = Scene(64, 64, 1, 1);
    const MotionKernels& k = GetMotionKernels(state.range(0) != 0);
    int sum = 0;
    for (auto _ : state) {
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
    if (state.range(0))
        for (int y = 0; y < kH16; ++y)
            for (int x = 0; x < kW; ++x)
                base[size_t(y) * kW + x] = uint8_t(100 + (x / 8 + y / 8) % 5 * 2);
    std::vector<uint8_t> plane = base;
    CStrongDeblocker d;
    d.SetSize(kW, kH16, kW);
    for (auto _ : state) {
        state.PauseTiming();
        plane = base;
        state.ResumeTiming();
        d.Process(plane.data(), nullptr, 0, 0);
        benchmark::DoNotOptimize(plane.data());
    }
    state.SetLabel(state.range(0) ? "blocky" : "textured");
}
BENCHMARK(BM_StrongDeblock1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
