// The reducer's kernels that have an AVX2 form, SSE2 set against AVX2 set,
// over one 1920-wide edge or macroblock row of a blocky picture with slopes
// and noise (most edge groups pass the filter's tests, some are gated off).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/artifact_reducer.h"

namespace {

// Times kernels taken from a ReducerKernels table on synthetic rows, once for each instruction
// set. Set picks the table from the first benchmark argument, and a null table skips the case.
// BlockyRows builds the pixels from a fixed seed before timing starts, so both sets work on
// identical input.
constexpr int kW = 1920, kRows = 16;

std::vector<uint8_t> BlockyRows(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(size_t(kW) * kRows);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kW; ++x) {
            // The hash gives each 8x8 block a base of 100 to 124 in steps of 3. Block 31, at x = 8
            // and y = 0, hashes to 10, and 10 % 9 = 1 makes its base 103. With slope and noise the
            // values span 99 to 127, inside the clamp.
            const uint32_t block = uint32_t((x / 8) * 31 + (y / 8) * 17);
            const int v =
                100 + int((block * 2654435761u >> 26) % 9) * 3 + (x % 8) / 3 + int(rng() % 3) - 1;
            p[size_t(y) * kW + x] = uint8_t(std::clamp(v, 0, 255));
        }
    return p;
}

// Null when AVX2 is asked for and ReducerKernelsAvx2 returns no table, so callers must test the
// result.
const ReducerKernels* Set(int64_t avx2) {
    return avx2 ? ReducerKernelsAvx2() : &ReducerKernelsSse2();
}

void BM_ReducerEdgeRows(benchmark::State& state) {
    const ReducerKernels* k = Set(state.range(0));
    if (!k) return state.SkipWithError("no AVX2");
    const std::vector<uint8_t> start = BlockyRows(1);
    std::vector<uint8_t> p = start;
    for (auto _ : state) {
        // Gives every pass the same unfiltered rows. The copy is timed, so both sets carry its
        // cost.
        std::copy(start.begin(), start.end(), p.begin());
        // The horizontal case works at row 8, where the block pattern changes; the vertical one
        // starts at rows 0, 4, 8 and 12.
        if (state.range(1) == 0)
            k->horizontalEdgeRow(p.data() + 8 * kW, kW, kW, 16);
        else
            for (int y = 0; y < kRows; y += 4) k->verticalEdgeRows(p.data() + y * kW, kW, kW, 16);
        benchmark::DoNotOptimize(p.data());
    }
}
BENCHMARK(BM_ReducerEdgeRows)->ArgNames({"avx2", "vertical"})->ArgsProduct({{0, 1}, {0, 1}});

void BM_ReducerBlends(benchmark::State& state) {
    const ReducerKernels* k = Set(state.range(0));
    if (!k) return state.SkipWithError("no AVX2");
    std::vector<uint8_t> cur = BlockyRows(2), ref = BlockyRows(3);
    const int kind = int(state.range(1));
    void (*f)(uint8_t*, const uint8_t*, int, int) = kind == 0   ? k->blendStrong16x16
                                                    : kind == 1 ? k->blendStrong8x8
                                                    : kind == 2 ? k->blendWeak16x16
                                                                : k->blendWeak8x8;
    // Must match the kernel chosen above: odd kinds are the 8x8 blends, taking 240 calls per row
    // instead of 120.
    const int n = kind % 2 ? 8 : 16;
    for (auto _ : state) {
        for (int x = 0; x < kW; x += n) f(cur.data() + x, ref.data() + x, kW, 8);
        benchmark::DoNotOptimize(cur.data());
    }
}
BENCHMARK(BM_ReducerBlends)->ArgNames({"avx2", "kind"})->ArgsProduct({{0, 1}, {0, 1, 2, 3}});

void BM_ReducerBlockRange(benchmark::State& state) {
    const ReducerKernels* k = Set(state.range(0));
    if (!k) return state.SkipWithError("no AVX2");
    const std::vector<uint8_t> p = BlockyRows(4);
    for (auto _ : state) {
        int sum = 0;
        for (int x = 0; x < kW; x += 8) {
            int range, mid;
            k->blockRange8x8(p.data() + x, kW, &range, &mid);
            sum += range + mid;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ReducerBlockRange)->ArgNames({"avx2"})->Arg(0)->Arg(1);

void BM_ReducerBlockRanges16x16(benchmark::State& state) {
    const ReducerKernels* k = Set(state.range(0));
    if (!k) return state.SkipWithError("no AVX2");
    const std::vector<uint8_t> p = BlockyRows(4);
    for (auto _ : state) {
        int sum = 0;
        // 120 calls yield 480 range and mid pairs, against 240 from 240 calls in
        // BM_ReducerBlockRange.
        for (int x = 0; x < kW; x += 16) {
            int range[4], mid[4];
            k->blockRanges16x16(p.data() + x, kW, range, mid);
            sum += range[0] + mid[3];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ReducerBlockRanges16x16)->ArgNames({"avx2"})->Arg(0)->Arg(1);

}  // namespace
