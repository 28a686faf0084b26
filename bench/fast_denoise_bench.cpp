// The fast denoiser's engine on 1920x1080 pictures at each level, and its
// spatial pass in the C and SSE2 forms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "denoise/fast_denoise_engine.h"
#include "denoise/fast_denoise_kernels.h"

namespace {

// Noisy synthetic pictures are built once and shared by the timings of the whole engine, the
// spatial pass and the block blend. Frames() runs before a timed loop starts, and code that needs
// a writable picture works on a copy, so the shared set stays the same for later benchmarks. The
// kernel benchmarks pick their table by argument, 0 for C and 1 for SSE2, and run the same loop on
// either.
constexpr int kW = 1920, kH = 1080;

// Eight noisy frames of a texture panning two pixels a frame.
const std::vector<std::vector<uint8_t>>& Frames() {
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> f;
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.f, 10.f);
        for (int n = 0; n < 8; ++n) {
            std::vector<uint8_t> p(size_t(kW) * kH * 3 / 2, 128);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    const int sx = x + 2 * n;
                    // Before noise the sum lies in 40..179; at n = 0, x = 40, y = 0 it is 40 + 100
                    // + 0 = 140. Noise can push it past a byte, so it is clamped before the cast,
                    // which would otherwise wrap.
                    const int v =
                        40 + ((sx / 40 + y / 40) & 1) * 100 + ((sx * 3) ^ y) % 40 + int(noise(rng));
                    p[size_t(y) * kW + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            f.push_back(std::move(p));
        }
        return f;
    }();
    return frames;
}

void BM_FastDenoiseEngine(benchmark::State& state) {
    // Second argument: the worker count (0: one per processor).
    CFastDenoiseEngine e(static_cast<int>(state.range(1)));
    e.SetSize(kW, kH, kW);
    e.m_level = static_cast<int>(state.range(0));
    std::vector<std::vector<uint8_t>> pictures = Frames();
    // Planes are contiguous 4:2:0: U starts at 2073600 and V a quarter of the luma size later, at
    // 2592000.
    const size_t luma = size_t(kW) * kH;
    int n = 0;
    for (auto _ : state) {
        uint8_t* p = pictures[n++ % 8].data();
        e.Process(p, p + luma, p + luma * 5 / 4, kW);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because CPU time of the calling thread would leave out the workers.
BENCHMARK(BM_FastDenoiseEngine)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0}})
    ->ArgsProduct({{2}, {1, 2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FastDenoiseSpatialPass(benchmark::State& state) {
    const auto& k =
        state.range(0) ? fastdn::FastDenoiseKernelsSse2() : fastdn::FastDenoiseKernelsC();
    const std::vector<uint8_t>& src = Frames()[0];
    std::vector<uint8_t> dst(size_t(kW) * kH);
    for (auto _ : state) {
        fastdn::SpatialPass(k, src.data(), dst.data(), kH, kW, kW, kW, 8);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_FastDenoiseSpatialPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FastDenoiseBlendBlocks(benchmark::State& state) {
    const auto& k =
        state.range(0) ? fastdn::FastDenoiseKernelsSse2() : fastdn::FastDenoiseKernelsC();
    std::vector<uint8_t> cur = Frames()[1];
    const std::vector<uint8_t>& ref = Frames()[0];
    for (auto _ : state) {
        // Whole blocks only: 67 rows of 120, so the last 8 picture lines are not blended. The
        // width divides by 16 exactly and needs no such check.
        for (int y = 0; y + 16 <= kH; y += 16)
            for (int x = 0; x < kW; x += 16)
                k.blendBlock(cur.data() + size_t(y) * kW + x, kW, ref.data() + size_t(y) * kW + x,
                             kW, 16, 16, fastdn::kBlendA, 8);
        benchmark::DoNotOptimize(cur.data());
    }
}
BENCHMARK(BM_FastDenoiseBlendBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
