// The block measures in each SIMD form, alone and in the sweep they serve:
// one parallel pass (one member) over two consecutive 1080p pictures of the
// benchmark footage, with the planes in the cache or pushed out first as the
// other filters of a frame push them out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/motion_search.h"

namespace {

constexpr int kW = 1920, kH = 1088;

// Form 0: SSE2, 1: AVX2 (skipped without it).
const MotionKernels* Form(benchmark::State& state) {
    if (state.range(0) == 0) {
        state.SetLabel("sse2");
        return &GetMotionKernelsSse2();
    }
    const MotionKernels* avx2 = GetMotionKernelsAvx2();
    if (!avx2) {
        state.SkipWithError("no AVX2");
        return nullptr;
    }
    state.SetLabel("avx2");
    return avx2;
}

// Two consecutive luma planes of the footage, 1920 x 1088 (the last rows
// repeated), or noise when it is missing.
struct Pictures {
    std::vector<uint8_t> a, b;
    Pictures() : a(size_t(kW) * kH), b(a.size()) {
        FILE* f = std::fopen(KVMIREL_SOURCE_DIR "/build/bench-media/p1080.y4m", "rb");
        if (!f) f = std::fopen("/work/main/build/bench-media/p1080.y4m", "rb");
        bool ok = false;
        if (f) {
            char line[256];
            ok = std::fgets(line, sizeof line, f) != nullptr;
            const size_t frame = size_t(kW) * 1080 * 3 / 2;
            std::vector<uint8_t> buf(frame);
            for (std::vector<uint8_t>* p : {&a, &b}) {
                ok = ok && std::fgets(line, sizeof line, f) &&
                     std::fread(buf.data(), 1, frame, f) == frame;
                if (!ok) break;
                std::memcpy(p->data(), buf.data(), size_t(kW) * 1080);
                for (int y = 1080; y < kH; ++y)
                    std::memcpy(p->data() + size_t(y) * kW, buf.data() + size_t(1079) * kW, kW);
            }
            std::fclose(f);
        }
        if (!ok) {
            std::mt19937 rng(1);
            for (auto& v : a) v = uint8_t(rng());
            b = a;
        }
    }
};

const Pictures& Footage() {
    static const Pictures p;
    return p;
}

void BM_Sad16x16Form(benchmark::State& state) {
    const MotionKernels* k = Form(state);
    if (!k) return;
    const Pictures& p = Footage();
    int sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i)
            sum +=
                k->sad16x16(&p.a[size_t(400 + i) * kW + 700 + i], &p.b[size_t(400) * kW + 704], kW);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_Sad16x16Form)->Arg(0)->Arg(1);

// A diamond's eight positions against one block.
void BM_Sads16x16Form(benchmark::State& state) {
    const MotionKernels* k = Form(state);
    if (!k) return;
    const Pictures& p = Footage();
    const uint8_t* cur = &p.b[size_t(400) * kW + 704];
    const uint8_t* refs[8];
    for (int i = 0; i < 8; ++i) refs[i] = &p.a[size_t(398 + i / 2) * kW + 702 + i % 5];
    int out[8];
    for (auto _ : state) {
        k->sads16x16(cur, refs, 8, kW, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Sads16x16Form)->Arg(0)->Arg(1);

void BM_Activity16Form(benchmark::State& state) {
    const MotionKernels* k = Form(state);
    if (!k) return;
    const Pictures& p = Footage();
    int sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) sum += k->activity16(&p.b[size_t(400) * kW + 16 * i], kW);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_Activity16Form)->Arg(0)->Arg(1);

// The HD path's pass: range 128, border 1, measures then the sweep. Arg 1:
// the planes are pushed out of the caches before every pass (untimed).
void BM_MotionPassForm(benchmark::State& state) {
    const MotionKernels* k = Form(state);
    if (!k) return;
    const Pictures& p = Footage();
    MotionSearchContext ctx;
    ctx.Allocate(kW, kH, 128, 1);
    ctx.m_pKernels = k;
    ParallelMotionPass pass(ctx);
    pass.Prepare(1, 2);
    ctx.m_pReference = p.a.data();
    ctx.m_pCurrent = p.b.data();
    std::vector<uint8_t> other(size_t(32) << 20, 1);
    for (auto _ : state) {
        if (state.range(1)) {
            state.PauseTiming();
            for (size_t i = 0; i < other.size(); i += 64) other[i]++;
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        pass.MeasureRows(0, 1);
        pass.ChooseAnchor();
        pass.StartSweep();
        pass.SweepRows(0);
        ctx.ProjectField();
        benchmark::DoNotOptimize(ctx.m_pBlocks);
    }
}
BENCHMARK(BM_MotionPassForm)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
