// One 1920x1080 frame through each contrast filter, as the main processor's
// direct path runs them; the automatic-lighting engine alone and through the
// shell.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <cstring>
#include <random>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"
#include "light/auto_light_engine.h"
#include "light/kvlx3.h"
#include "light/kvlx4.h"

namespace {

constexpr int kW = 1920, kH = 1080;

double ProcessCpuMs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
}

// Processor time of the calling thread alone: the engine's serial part.
double ThreadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// A textured picture with skin-coloured and saturated areas.
std::vector<uint8_t> MakePicture() {
    std::vector<uint8_t> p(kW * kH * 3 / 2);
    std::mt19937 rng(1);
    uint8_t* y = p.data();
    uint8_t* u = y + kW * kH;
    uint8_t* v = u + kW * kH / 4;
    for (int i = 0; i < kH; ++i)
        for (int x = 0; x < kW; ++x)
            y[i * kW + x] = static_cast<uint8_t>(
                40 + (x * 150) / kW + 30 * std::sin(x * 0.05) * std::cos(i * 0.03) + rng() % 8);
    for (int i = 0; i < kH / 2; ++i)
        for (int x = 0; x < kW / 2; ++x) {
            u[i * kW / 2 + x] = static_cast<uint8_t>(110 + 40 * std::sin(x * 0.01 + i * 0.02));
            v[i * kW / 2 + x] = static_cast<uint8_t>(150 + 40 * std::cos(x * 0.013));
        }
    return p;
}

// Four pictures of a pan, three pixels a frame: the denoise searches and
// blends as on video.
const std::vector<std::vector<uint8_t>>& PanPictures() {
    static const std::vector<std::vector<uint8_t>> pictures = [] {
        std::vector<std::vector<uint8_t>> out;
        const std::vector<uint8_t> base = MakePicture();
        for (int f = 0; f < 4; ++f) {
            std::vector<uint8_t> p = base;
            for (int y = 0; y < kH; ++y)
                std::memmove(p.data() + y * kW + 3 * f, base.data() + y * kW, kW - 3 * f);
            out.push_back(std::move(p));
        }
        return out;
    }();
    return pictures;
}

template <typename Filter>
void RunFrames(benchmark::State& state, Filter& filter) {
    const std::vector<uint8_t> source = MakePicture();
    std::vector<uint8_t> work = source;
    CVideoFrame frame;
    frame.m_info.m_width = kW;
    frame.m_info.m_height = kH;
    frame.m_info.m_pitch = kW;
    frame.m_picture.m_y = work.data();
    frame.m_picture.m_u = work.data() + kW * kH;
    frame.m_picture.m_v = work.data() + kW * kH * 5 / 4;
    filter.SetEnable(true);
    filter.SetStrength(128);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), source.data(), work.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(filter.ProcessFrame(&frame));
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Kvlx3_C(benchmark::State& state) {
    CKVLX3 f;
    f.Core().SetKernels(kvlx::Kvlx3KernelsC());
    RunFrames(state, f);
}

void BM_Kvlx3_Sse2(benchmark::State& state) {
    CKVLX3 f;
    f.Core().SetKernels(kvlx::Kvlx3KernelsSse2());
    RunFrames(state, f);
}

void BM_Kvlx4(benchmark::State& state) {
    CKVLX4 f;
    RunFrames(state, f);
}

// The automatic-lighting engine on one frame: arg 0 the pipeline (0 full,
// 1 fast), arg 1 the worker count. With one worker all of the work is
// serial; the difference to more workers gives the part the pool shares.
void BM_AutoLightEngine(benchmark::State& state) {
    vxp::SetProcessorCountOverride(static_cast<int>(state.range(1)));
    CAutoLightEngine engine;
    vxp::SetProcessorCountOverride(0);
    engine.SetSize({0, kW, kH});
    engine.SetFastMode(state.range(0) != 0);
    const auto& pictures = PanPictures();
    std::vector<uint8_t> work = pictures[0];
    int64_t frame = 0;
    // Processor time of all threads: on a shared machine the wall time says
    // more about the neighbours than about the engine.
    double cpuMs = 0, callerMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), pictures[frame++ % 4].data(), work.size());
        const double c0 = ProcessCpuMs(), t0 = ThreadCpuMs();
        state.ResumeTiming();
        CFrameView view(work.data(), work.data() + kW * kH, work.data() + kW * kH * 5 / 4, kW, kH,
                        kW);
        benchmark::DoNotOptimize(engine.Process(&view));
        state.PauseTiming();
        cpuMs += ProcessCpuMs() - c0;
        callerMs += ThreadCpuMs() - t0;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = cpuMs / n;
    state.counters["caller_cpu_ms"] = callerMs / n;
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// 1920x1080 frames through the shell with automatic lighting on, as a host
// drives it (the converting entry, a callback releasing every record), the
// other filters off: arg 0 the pipeline (0 full, 1 fast), arg 1 the
// processors the shell's pools see. ms_per_frame is wall time per input
// frame; caller_cpu_ms the processor time of the host's thread per frame,
// cpu_ms that of every thread.
void BM_AutoLightShell(benchmark::State& state) {
    struct Sink {
        static int Deliver(void* context, CVideoFrame* f) {
            ++*static_cast<int64_t*>(context);
            VXSetEvent(f->m_hFree);
            return 1;
        }
    };
    int64_t delivered = 0;
    int result = 0;
    vxp::SetProcessorCountOverride(static_cast<int>(state.range(1)));
    std::unique_ptr<VXShell> shell(CreateVXShell(nullptr, &result, 0));
    vxp::SetProcessorCountOverride(0);
    shell->SetCallback0(&delivered, &Sink::Deliver);
    const FrameInfo info = testpic::HostFrameInfo(kW, kH, kW, kH);
    if (!shell->SetFrameSize(kW, kH, kW) || !shell->SetFrameInfo(info) ||
        !shell->SetAutoLightFastMode(state.range(0) != 0) || !shell->EnableAutoLight(true)) {
        state.SkipWithError("automatic lighting refused");
        return;
    }
    shell->SetProcessingMode(1);
    shell->Start();
    const auto& pictures = PanPictures();
    std::vector<uint8_t> work(pictures[0].size());
    CVideoFrame record;
    int64_t n = 0;
    auto feed = [&] {
        std::memcpy(work.data(), pictures[n % 4].data(), work.size());
        record.m_info = info;
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = work.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        record.m_startTime = n * 333333;
        record.m_stopTime = (n + 1) * 333333;
        ++n;
        return shell->ProcessFrameConverted(&record, false);
    };
    for (int i = 0; i < 3; ++i) feed();
    double callerMs = 0, wallMs = 0;
    const double cpu0 = ProcessCpuMs();
    for (auto _ : state) {
        const double t0 = ThreadCpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(feed());
        wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0)
                      .count();
        callerMs += ThreadCpuMs() - t0;
    }
    shell->Flush();
    const double frames = static_cast<double>(state.iterations());
    state.counters["ms_per_frame"] = wallMs / frames;
    state.counters["caller_cpu_ms"] = callerMs / frames;
    state.counters["cpu_ms"] = (ProcessCpuMs() - cpu0) / frames;
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    if (delivered == 0) state.SkipWithError("nothing delivered");
}

BENCHMARK(BM_Kvlx3_C)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvlx3_Sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kvlx4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoLightEngine)
    ->ArgsProduct({{0, 1}, {1, 2, 8}})
    ->ArgNames({"fast", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AutoLightShell)
    ->ArgsProduct({{0, 1}, {1, 2, 8}})
    ->ArgNames({"fast", "processors"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
