// The stabiliser engine's stages at 1920x1080: one picture's analysis, the
// shift-and-zoom render (luma and both chroma planes) and the rotate-and-zoom
// render.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernels/picture_copy.h"
#include "stabilize/shaky_world.h"
#include "stabilize/stabilizer_engine.h"

namespace {

// Times separate stages of one CStabilizerEngine that the benchmarks share. Its constructor fills
// slots 0 and 1 with two displaced views of one synthetic world, and the stages then read those
// slots. Engine state carries over from one benchmark to the next, so each sets up what it depends
// on or takes what is there.
constexpr int kW = 1920, kH = 1080;

struct Engine {
    Engine() {
        engine.Init(4, 50, kW, kH, 4, 3);
        const shaky::World world(kW + 64, kH + 64, 3);
        // The view moves from 20, 20 to 23, 18, which the 64 spare pixels of the world leave room
        // for.
        for (int k = 0; k < 2; ++k) {
            const auto p = world.View(kW, kH, 20 + 3 * k, 20 - 2 * k);
            CopyPictureYV12(p.data(), engine.SlotPicture(k), kW, kH, engine.m_slotWidth,
                            engine.m_slotHeight);
        }
    }
    CStabilizerEngine engine;
};

// Built on the first call, which each benchmark makes before its loop, so construction is not
// timed.
Engine& Shared() {
    static Engine e;
    return e;
}

void BM_StabilizerAnalyse(benchmark::State& state) {
    CStabilizerEngine& e = Shared().engine;
    e.Analyse(0, 0);
    for (auto _ : state) {
        // Sets the record and the frame count before every call, so no iteration starts from
        // values left by the last.
        e.Info(1)->m_analysed = 0;
        e.m_frameCount = 1;
        e.Analyse(1, 0);
        benchmark::DoNotOptimize(e.Info(1)->m_dx);
    }
}
BENCHMARK(BM_StabilizerAnalyse)->Unit(benchmark::kMillisecond);

void BM_StabilizerShiftRender(benchmark::State& state) {
    CStabilizerEngine& e = Shared().engine;
    const size_t plane = static_cast<size_t>(e.m_slotWidth) * e.m_slotHeight;
    float shift = 0.25f;
    for (auto _ : state) {
        // The luma x offset alternates between 7.25 and 7.75.
        shift = -shift;  // a new offset every picture: the tables are rebuilt
        const uint8_t* in = e.SlotPicture(0);
        uint8_t* out = e.m_outputBuffer.data();
        e.m_lumaScaler.Process(in, out, 7.5f + shift, -3.25f);
        // Chroma planes are half size, so the base offsets are half of luma's: 7.5 becomes 3.75
        // and -3.25 becomes -1.625.
        e.m_chromaScaler.Process(in + plane, out + plane, 3.75f + shift, -1.625f);
        e.m_chromaScaler.Process(in + plane * 5 / 4, out + plane * 5 / 4, 3.75f + shift, -1.625f);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_StabilizerShiftRender)->Unit(benchmark::kMillisecond);

void BM_StabilizerRotateRender(benchmark::State& state) {
    CStabilizerEngine& e = Shared().engine;
    for (auto _ : state)
        benchmark::DoNotOptimize(e.m_warper.Process(e.SlotPicture(0), 7.5f, -3.25f, 0.02));
}
BENCHMARK(BM_StabilizerRotateRender)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_StabilizerMotionPass(benchmark::State& state) {
    CStabilizerEngine& e = Shared().engine;
    for (auto _ : state) {
        e.m_searchContext.m_pReference = e.SlotPicture(0);
        e.m_searchContext.m_pCurrent = e.SlotPicture(1);
        e.m_searchContext.SelectAnchor();
        e.m_searchContext.Sweep();
        e.m_searchContext.ProjectField();
    }
}
BENCHMARK(BM_StabilizerMotionPass)->Unit(benchmark::kMillisecond);

void BM_StabilizerTranslation(benchmark::State& state) {
    CStabilizerEngine& e = Shared().engine;
    float dx, dy;
    for (auto _ : state) {
        // Takes no picture, so it works from the state of the shared engine: after the earlier
        // benchmarks in a full run, or as constructed when run alone.
        e.EstimateTranslation(&dx, &dy);
        benchmark::DoNotOptimize(dx);
    }
}
BENCHMARK(BM_StabilizerTranslation)->Unit(benchmark::kMillisecond);

}  // namespace
