// The strong deblocker's passes over a 1920x1088 luma plane on one core, in
// its SSE2 and AVX2 forms: the horizontal-edge pass, the vertical-edge pass,
// and every band in turn as the HD enhancement's workers run them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/pictures.h"
#include "kernels/strong_deblock.h"

namespace {

constexpr int kW = 1920, kH = 1088;

// Real footage tiled over the plane, or flat 8x8 blocks with small steps
// (where nearly every line is filtered).
std::vector<uint8_t> Picture(bool blocky) {
    std::vector<uint8_t> p(size_t(kW) * kH);
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            p[size_t(y) * kW + x] = blocky ? uint8_t(100 + (x / 8 + y / 8) % 5 * 2)
                                           : clip[0].y[size_t(y % 288) * 352 + x % 352];
    return p;
}

// Arguments: the work (0 horizontal edges, 1 vertical edges, 2 all bands),
// the form (0 SSE2, 1 AVX2), the picture (0 footage, 1 blocky).
void BM_StrongDeblockForms(benchmark::State& state) {
    const int work = int(state.range(0));
    const bool avx2 = state.range(1) != 0, blocky = state.range(2) != 0;
    CStrongDeblocker d;
    d.SetSize(kW, kH, kW);
    d.ForceSse2(!avx2);
    if (avx2 && !d.UsesAvx2()) {
        state.SkipWithError("no AVX2 here");
        return;
    }
    std::mt19937 rng(5);
    std::vector<BlockMotionRecord> field(size_t(kW / 16) * (kH / 16));
    for (auto& r : field) r = BlockMotionRecord{0, int(rng() % 21) - 10, int(rng() % 9) - 4, 0, 0, 0};
    const std::vector<uint8_t> base = Picture(blocky);
    std::vector<uint8_t> plane = base;
    for (auto _ : state) {
        state.PauseTiming();
        plane = base;
        state.ResumeTiming();
        if (work == 0)
            d.FilterHorizontalEdges(plane.data(), field.data(), 0, 0);
        else if (work == 1)
            d.FilterVerticalEdges(plane.data(), field.data(), 0, 0);
        else
            for (int b = 0; b < d.BandCount(0); ++b) d.ProcessBand(plane.data(), field.data(), 0, 0, b);
        benchmark::DoNotOptimize(plane.data());
    }
    static const char* const kWork[] = {"horizontal", "vertical", "bands"};
    state.SetLabel(std::string(kWork[work]) + (avx2 ? " avx2 " : " sse2 ") +
                   (blocky ? "blocky" : "footage"));
}
BENCHMARK(BM_StrongDeblockForms)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
