// Frame-rate conversion through the shell: 30 fps input converted to 60 fps,
// interpolated pictures cross-faded (the linear blend) or motion-compensated,
// with 2 and 8 render workers (1 to 8 for the motion-compensated one).
// Counters: out_fps (delivered output frames per second of wall time) and
// ms_per_output. The 64x48 runs have next to no pixel work, so their
// ms_per_output is the ordering and hand-off cost of one output frame
// (queueing, worker hand-over, in-order delivery, release).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "mainproc/mirel_process.h"
#include "mainproc/mirel_test_hooks.h"
#include "platform/platform.h"

namespace {

struct Counter {
    std::atomic<int64_t> frames{0};
    static int Deliver(void* context, CVideoFrame* f) {
        static_cast<Counter*>(context)->frames.fetch_add(1, std::memory_order_relaxed);
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

// A few pictures of a textured scene moving two pixels a frame.
std::vector<std::vector<uint8_t>> MakeClip(int w, int h, int frames) {
    std::vector<std::vector<uint8_t>> clip(frames);
    for (int k = 0; k < frames; ++k) {
        std::vector<uint8_t>& p = clip[k];
        p.resize(size_t(w) * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int sx = x + 2 * k;
                p[size_t(y) * w + x] =
                    uint8_t(((sx * 7) ^ (y * 5)) + ((sx / 16 + y / 16) % 2) * 64);
            }
        for (size_t i = size_t(w) * h; i < p.size(); ++i) p[i] = uint8_t(128 + (i % 7));
    }
    return clip;
}

void ConvertThroughShell(benchmark::State& state, int w, int h, bool blend) {
    const int workers = static_cast<int>(state.range(0));
    vxp::SetProcessorCountOverride(workers);
    mirel_test_hooks::SetRenderByBlending(blend);
    Counter counter;
    int result = 0;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, workers));
    shell->SetCallback0(&counter, &Counter::Deliver);
    shell->SetFrameSize(w, h, w);
    shell->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h));
    shell->m_mirel->SetFrameRate(60);
    shell->Start();

    const auto clip = MakeClip(w, h, 8);
    std::vector<uint8_t> picture(clip[0].size());
    CVideoFrame record;
    int64_t k = 0;
    auto feed = [&] {
        std::copy(clip[k % 8].begin(), clip[k % 8].end(), picture.begin());
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = picture.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        record.m_startTime = k * 333333;
        record.m_stopTime = (k + 1) * 333333;
        shell->ProcessFrameConverted(&record, false);
        ++k;
    };
    for (int i = 0; i < 4; ++i) feed();  // past the first frame's plain copy
    shell->Flush();
    const int64_t before = counter.frames.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) feed();
    shell->Flush();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t outputs = counter.frames.load() - before;
    state.counters["out_fps"] = outputs / seconds;
    state.counters["ms_per_output"] = outputs ? 1000.0 * seconds / outputs : 0.0;
    shell.reset();
    mirel_test_hooks::SetRenderByBlending(false);
    vxp::SetProcessorCountOverride(0);
}

void BM_Mirel1080p30To60Blend(benchmark::State& s) { ConvertThroughShell(s, 1920, 1080, true); }
void BM_Mirel1080p30To60Interpolated(benchmark::State& s) {
    ConvertThroughShell(s, 1920, 1080, false);
}
void BM_MirelHandOff64x48(benchmark::State& s) { ConvertThroughShell(s, 64, 48, true); }

}  // namespace

BENCHMARK(BM_Mirel1080p30To60Blend)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
// 1 to 8 workers: with the processor count, the motion search's team and the
// render workers grow together (taskset the process to match for a figure
// per CPU count).
BENCHMARK(BM_Mirel1080p30To60Interpolated)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MirelHandOff64x48)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
