// Super-resolution stages on one doubled SD frame (1408x1152, the size the
// pipeline's output workers enhance): the deblur at its default settings
// (10 iterations, strength 2: 9 steps of a 3x3 and a 5x5 blur), its row
// kernels, the detail enhancer, the grain, the artefact reducer, the
// temporal filter and the multi-frame fusion. Where a kernel choice is
// given, arg 0 is the C reference and 1 SSE2.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "superres/detail_enhancer.h"
#include "superres/grain_generator.h"
#include "superres/iterative_deblur.h"
#include "superres/super_res_artifact_reducer.h"
#include "superres/super_res_fusion.h"
#include "superres/temporal_filter.h"
#include "common/frame_geometry.h"

namespace {

constexpr int kW = 1408, kH = 1152;

// Textured picture: soft shapes, edges and a little noise.
std::vector<uint8_t> Picture(int w, int h, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> p(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = 60 + (x * 90) / w + (y * 40) / h + (((x / 23) + (y / 17)) % 3 == 0 ? 70 : 0);
            v += static_cast<int>(g() % 7) - 3;
            p[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    return p;
}

void BM_SuperResDeblurFrame(benchmark::State& state) {
    const std::vector<uint8_t> in = Picture(kW, kH, 1);
    std::vector<uint8_t> out(in.size());
    CIterativeDeblur d;
    d.SetKernels(GetDeblurKernels(state.range(0) != 0));
    d.SetParameters(3, 10, 2.0f);
    for (auto _ : state) d.Process(in.data(), out.data(), kW, kH, kW, kW);
    state.SetItemsProcessed(state.iterations() * kW * kH);
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_SuperResDeblurFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SuperResDeblurRows(benchmark::State& state) {
    const std::vector<uint8_t> o = Picture(kW, 16, 2), e = Picture(kW, 16, 3);
    std::vector<uint8_t> p = Picture(kW, 16, 4);
    const CIterativeDeblur tables;
    const DeblurKernels& k = GetDeblurKernels(state.range(0) != 0);
    for (auto _ : state)
        for (int y = 0; y < 16; ++y) {
            k.ratioRow(o.data() + y * kW, p.data() + y * kW, tables.m_reciprocal, kW);
            k.updateRow(e.data() + y * kW, p.data() + y * kW, kW);
        }
    state.SetItemsProcessed(state.iterations() * kW * 16);
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_SuperResDeblurRows)->Arg(0)->Arg(1);

void BM_SuperResDetailEnhancer(benchmark::State& state) {
    std::vector<uint8_t> pic = Picture(kW, kH, 5);
    const std::vector<uint8_t> src = pic;
    CDetailEnhancer e;
    e.SetSize(kH, kW, kW, 2.0f);
    e.SetStrength(128);
    for (auto _ : state) {
        state.PauseTiming();
        pic = src;
        state.ResumeTiming();
        e.Process(pic.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_SuperResDetailEnhancer)->Unit(benchmark::kMillisecond);

void BM_SuperResGrain1080p(benchmark::State& state) {
    std::vector<uint8_t> pic = Picture(1920, 1080, 6);
    CGrainGenerator g;
    g.SetKernels(GetGrainKernels(state.range(0) != 0));
    for (auto _ : state) g.Apply(pic.data(), 1920, 1080, 1920, 128, 0, true);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
    state.SetLabel(state.range(0) ? "sse2" : "c");
}
BENCHMARK(BM_SuperResGrain1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SuperResArtifactReducerSD(benchmark::State& state) {
    const int w = 704, h = 576;
    std::vector<uint8_t> y0 = Picture(w, h, 7), y1 = Picture(w, h, 8);
    std::vector<uint8_t> u(static_cast<size_t>(w / 2) * (h / 2), 128), v = u;
    CSuperResArtifactReducer r;
    r.SetSize(w, h, w);
    int k = 0;
    for (auto _ : state) {
        std::vector<uint8_t>& y = (k++ & 1) ? y1 : y0;
        r.Process(y.data(), u.data(), v.data(), {128, 255}, {0, 0}, true, true, true);
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_SuperResArtifactReducerSD)->Unit(benchmark::kMillisecond);

// The temporal filter on the doubled luma of a 704x576 picture, two moving
// pictures in turn.
void BM_SuperResTemporalFilter(benchmark::State& state) {
    const FrameInfo info = testpic::HostFrameInfo(1408, 1152, 1408, 1152);
    const int S = info.m_paddedPitch, R = info.m_paddedHeight;
    const std::vector<uint8_t> a = Picture(S, R, 9), b = Picture(S, R, 10);
    std::vector<uint8_t> p;
    CTemporalFilter t;
    t.SetEnabled(true);
    t.SetFrameInfo(info);
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p = (k++ & 1) ? b : a;
        state.ResumeTiming();
        t.Process(p.data());
    }
    state.SetItemsProcessed(state.iterations() * S * R);
}
BENCHMARK(BM_SuperResTemporalFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fusing one 352x288 frame with its 60 neighbours (radius 30) on 1 and 8
// registration workers: a moving textured picture, so the references
// register.
void BM_SuperResFusionCif60(benchmark::State& state) {
    const int w = 352, h = 288, ring = 32, historyCount = 32;
    std::vector<std::vector<uint8_t>> slotStore(ring), historyStore(historyCount);
    std::vector<uint8_t*> slots(ring);
    std::vector<const uint8_t*> history(historyCount);
    const std::vector<uint8_t> big = Picture(w + 64, h + 64, 11);
    auto shifted = [&](int k) {
        std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
        const int dx = 32 + (k % 9) - 4, dy = 32 + (k % 7) - 3;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[y * w + x] = big[(y + dy) * (w + 64) + x + dx];
        return p;
    };
    for (int i = 0; i < ring; ++i) {
        slotStore[i] = shifted(100 + i);
        slots[i] = slotStore[i].data();
    }
    for (int i = 0; i < historyCount; ++i) {
        historyStore[i] = shifted(i);
        historyStore[i].resize(static_cast<size_t>(w) * h);
        history[i] = historyStore[i].data();
    }
    CSuperResFusion fusion(static_cast<int>(state.range(0)));
    fusion.SetSize(w, h, w, 2 * w, 2 * h, 2 * w, 2);
    fusion.SetRadius(30);
    fusion.SetReducerStrength(128);
    std::vector<uint8_t> out(static_cast<size_t>(4) * w * h);
    for (auto _ : state)
        fusion.ProcessFrame(out.data(), slots.data(), 0, ring, history.data(), 31, historyCount);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("frames/s as items/s, " + std::to_string(state.range(0)) + " workers");
}
BENCHMARK(BM_SuperResFusionCif60)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stream of 352x288 frames through the fusion as the pipeline feeds it:
// each frame one slot further on in the 32-slot ring, its luma written to
// the history plane after it, so that every reference moves one position
// outward from one frame to the next. Args: workers, radius. The CPU time is
// the whole process's (the registration runs on the workers), which a busy
// machine disturbs less than the wall clock.
void BM_SuperResFusionCifStream(benchmark::State& state) {
    const int w = 352, h = 288, ring = 32, historyCount = 32;
    const size_t luma = static_cast<size_t>(w) * h;
    std::vector<std::vector<uint8_t>> slotStore(ring), historyStore(historyCount);
    std::vector<uint8_t*> slots(ring);
    std::vector<const uint8_t*> history(historyCount);
    const std::vector<uint8_t> big = Picture(w + 64, h + 64, 12);
    for (int i = 0; i < ring; ++i) {
        slotStore[i].assign(luma * 3 / 2, 128);
        const int dx = 32 + (i % 9) - 4, dy = 32 + (i % 7) - 3;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) slotStore[i][y * w + x] = big[(y + dy) * (w + 64) + x + dx];
        slots[i] = slotStore[i].data();
    }
    for (int i = 0; i < historyCount; ++i) {
        historyStore[i].assign(luma, 0);
        history[i] = historyStore[i].data();
    }
    CSuperResFusion fusion(static_cast<int>(state.range(0)));
    fusion.SetSize(w, h, w, 2 * w, 2 * h, 2 * w, 2);
    fusion.SetRadius(static_cast<int>(state.range(1)));
    fusion.SetReducerStrength(128);
    std::vector<uint8_t> out(static_cast<size_t>(4) * w * h);
    int n = 0;
    for (auto _ : state) {
        const int k = n % historyCount;
        fusion.ProcessFrame(out.data(), slots.data(), n % ring, ring, history.data(), k,
                            historyCount);
        std::memcpy(historyStore[(k + 1) % historyCount].data(), slots[n % ring], luma);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("frames/s as items/s, " + std::to_string(state.range(0)) + " workers, radius " +
                   std::to_string(state.range(1)));
}
BENCHMARK(BM_SuperResFusionCifStream)
    ->Args({1, 6})
    ->Args({1, 30})
    ->Args({3, 30})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

// The steps after the registration (band, deposits, mean) for one 720x576
// frame and its 60 registered neighbours, on a team of 1 and of 8: the
// references are shifted copies of a textured picture, so nearly every
// block deposits.
void BM_SuperResFuseRegisteredSD(benchmark::State& state) {
    const int w = 720, h = 576, ring = 32, historyCount = 32, r = 30;
    const size_t luma = static_cast<size_t>(w) * h;
    const std::vector<uint8_t> big = Picture(w + 64, h + 64, 13);
    auto shifted = [&](int k, size_t size) {
        std::vector<uint8_t> p(size, 128);
        const int dx = 32 + (k % 9) - 4, dy = 32 + (k % 7) - 3;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[y * w + x] = big[(y + dy) * (w + 64) + x + dx];
        return p;
    };
    std::vector<std::vector<uint8_t>> slotStore(ring), historyStore(historyCount);
    std::vector<uint8_t*> slots(ring);
    std::vector<const uint8_t*> history(historyCount);
    for (int i = 0; i < ring; ++i) {
        slotStore[i] = shifted(100 + i, luma * 3 / 2);
        slots[i] = slotStore[i].data();
    }
    for (int i = 0; i < historyCount; ++i) {
        historyStore[i] = shifted(i, luma);
        history[i] = historyStore[i].data();
    }
    CSuperResFusion fusion(static_cast<int>(state.range(0)));
    fusion.SetSize(w, h, w, 2 * w, 2 * h, 2 * w, 2);
    fusion.SetRadius(r);
    fusion.SetReducerStrength(128);
    std::vector<uint8_t> base(4 * luma), out(4 * luma);
    fusion.ProcessFrame(base.data(), slots.data(), 0, ring, history.data(), 31, historyCount);
    const uint8_t* table[2 * r];
    for (int i = 0; i < r; ++i) {
        table[2 * i] = history[(31 - i + historyCount) % historyCount];
        table[2 * i + 1] = slots[(1 + i) % ring];
    }
    for (auto _ : state) {
        state.PauseTiming();
        out = base;
        state.ResumeTiming();
        fusion.FuseRegistered(out.data(), slots[0], table, 2 * r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("frames/s as items/s, team of " + std::to_string(state.range(0)));
}
BENCHMARK(BM_SuperResFuseRegisteredSD)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
