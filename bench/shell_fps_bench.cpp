// Frames per second through the shell, one case per path, as a host drives
// it: CreateVXShell, a 1920x1080 geometry, a delivery callback that releases
// every record, and a moving synthetic picture pushed frame after frame.
// Counters: fps (input frames per second of wall time, the final flush
// included) and out_fps (delivered frames). A path whose operation is
// refused or delivers nothing is skipped with the reason. bench/run prints
// one line per case.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"

namespace {

constexpr int kFrames = 8;  // distinct pictures cycled through

// YV12 pictures of a textured scene panning three pixels a frame over a
// slower gradient; interlaced ones take the odd rows half a frame later.
const std::vector<std::vector<uint8_t>>& Clip(int w, int h, bool interlaced) {
    struct Key {
        int w, h;
        bool interlaced;
        std::vector<std::vector<uint8_t>> frames;
    };
    static std::vector<std::unique_ptr<Key>> cache;
    for (const auto& k : cache)
        if (k->w == w && k->h == h && k->interlaced == interlaced) return k->frames;
    auto key = std::make_unique<Key>(Key{w, h, interlaced, {}});
    const size_t luma = static_cast<size_t>(w) * h;
    for (int f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> p(luma * 3 / 2);
        for (int y = 0; y < h; ++y) {
            const int t = 6 * f + (interlaced ? 3 * (y & 1) : 0);  // half-pixels
            for (int x = 0; x < w; ++x) {
                const int sx = x + t / 2;
                const int texture = ((sx * 7) ^ (y * 5)) & 63;
                const int checker = ((sx / 32 + y / 32) & 1) * 80;
                p[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>(16 + (x + y + f) % 64 + texture + checker);
            }
        }
        const int cw = w / 2, ch = h / 2;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                p[luma + static_cast<size_t>(y) * cw + x] =
                    static_cast<uint8_t>(128 + (x + f) % 32);
                p[luma * 5 / 4 + static_cast<size_t>(y) * cw + x] =
                    static_cast<uint8_t>(112 + (y + 2 * f) % 32);
            }
        key->frames.push_back(std::move(p));
    }
    cache.push_back(std::move(key));
    return cache.back()->frames;
}

struct Sink {
    std::atomic<int64_t> frames{0};
    std::atomic<int32_t> width{0}, height{0};
    static int Deliver(void* context, CVideoFrame* f) {
        Sink* s = static_cast<Sink*>(context);
        s->width.store(f->m_info.m_width, std::memory_order_relaxed);
        s->height.store(f->m_info.m_height, std::memory_order_relaxed);
        s->frames.fetch_add(1, std::memory_order_relaxed);
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

enum class Entry { kConverted, kDeinterlaced, kFieldPair };

struct Path {
    int width = 1920, height = 1080;  // the host's pictures
    Entry entry = Entry::kConverted;
    int outputWidth = 0, outputHeight = 0;  // 0: the picture size
    bool contrast = false, hd = false;
    int fps = 0;  // 0: no frame-rate conversion
    // Aspect stretch: aspect x, aspect y, percent (0: off), crop, balance.
    int stretch[5] = {0, 0, 0, 0, 0};
    int fastDenoise = -1;    // the fast denoiser's level; -1: off
    int workers = 0;         // CreateVXShell's worker count (0: one per processor)
    int stabilizeMode = -1;  // -1: the stabiliser off
    bool autoLight = false, autoLightFast = false;
    int processors = 0;     // the processor count the shell's pools see; 0: the machine's
    bool denoise = false;   // the wavelet denoiser on
    int superRes = -1;      // super-resolution's level (processing mode 3); -1: off
    int64_t tick = 333333;  // input frame duration, 100 ns units (30 fps)
};

void RunPath(benchmark::State& state, const Path& p) {
    Sink sink;
    int result = 0;
    vxp::SetProcessorCountOverride(p.processors);
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, p.workers));
    vxp::SetProcessorCountOverride(0);
    shell->SetCallback0(&sink, &Sink::Deliver);
    const bool fields = p.entry == Entry::kFieldPair;
    if (!shell->SetFrameSize(p.width, p.height, p.width)) {
        state.SkipWithError("SetFrameSize refused");
        return;
    }
    shell->SetProcessingMode(p.superRes > 0 ? 3 : 1);
    shell->SetSourceType(0);
    const int rows = fields ? p.height / 2 : p.height;
    FrameInfo info = testpic::HostFrameInfo(p.width, rows, p.width, rows);
    info.m_firstFieldParity = 1;
    if (!shell->SetFrameInfo(info)) {
        state.SkipWithError("SetFrameInfo refused");
        return;
    }
    // Field pairs are cut from frames of twice the broadcast height.
    if (fields && !shell->SetDeinterlaceFlags(8)) {
        state.SkipWithError("SetDeinterlaceFlags refused");
        return;
    }
    if (p.hd && !shell->EnableRVHD(true)) {
        state.SkipWithError("EnableRVHD refused");
        return;
    }
    if (p.fps && !shell->SetFrameRate(p.fps)) {
        state.SkipWithError("SetFrameRate refused");
        return;
    }
    if (p.outputWidth) {
        int w = 0, h = 0;
        if (!shell->SetOutputSize(p.outputWidth, p.outputHeight, false) ||
            !shell->GetOutputSize(&w, &h) || w != p.outputWidth || h != p.outputHeight) {
            state.SkipWithError("SetOutputSize refused");
            return;
        }
    }
    if (p.contrast && !shell->EnableKVLX(true)) {
        state.SkipWithError("EnableKVLX refused");
        return;
    }
    if (p.stretch[2] > 0) {
        bool on = false;
        if (!shell->SetKVMQGeometry(p.stretch[0], p.stretch[1], p.stretch[2], p.stretch[3],
                                    p.stretch[4]) ||
            !shell->UpdateKVMQGeometry(p.width, p.height) || !shell->IsKVMQNonLinear(&on) || !on) {
            state.SkipWithError("stretch geometry refused");
            return;
        }
    }
    if (p.fastDenoise >= 0 &&
        (!shell->SetFastDenoiserLevel(p.fastDenoise) || !shell->EnableFastDenoiser(true))) {
        state.SkipWithError("fast denoiser refused");
        return;
    }
    if (p.stabilizeMode >= 0 &&
        (!shell->SetStabilizerMode(p.stabilizeMode) || !shell->EnableStabilizer(true))) {
        state.SkipWithError("EnableStabilizer refused");
        return;
    }
    if (p.autoLight &&
        (!shell->SetAutoLightFastMode(p.autoLightFast) || !shell->EnableAutoLight(true))) {
        state.SkipWithError("EnableAutoLight refused");
        return;
    }
    if (p.denoise && !shell->EnableDenoiser(true)) {
        state.SkipWithError("EnableDenoiser refused");
        return;
    }
    // In processing mode 3 the HD switch is super-resolution's.
    if (p.superRes > 0 && (!shell->SetSuperResLevel(p.superRes) || !shell->EnableRVHD(true))) {
        state.SkipWithError("super-resolution refused");
        return;
    }
    shell->Start();

    const auto& clip = Clip(p.width, p.height, p.entry != Entry::kConverted);
    // The converting entry enhances a YV12 picture in place: the cycled
    // pictures drift a little, which leaves the work per frame as it is.
    std::vector<std::vector<uint8_t>> pictures(clip.begin(), clip.end());
    std::unique_ptr<CVideoFrame> record(new CVideoFrame);
    const int64_t kTick = p.tick;
    int64_t n = 0;
    int64_t accepted = 0;
    auto feed = [&] {
        CVideoFrame* r = record.get();
        r->m_info = info;
        r->m_picture = YuvBuffer{};
        r->m_picture.m_buffer = pictures[n % kFrames].data();
        r->m_fourcc = r->m_fourccOriginal = FOURCC_YV12;
        r->m_startTime = n * kTick;
        r->m_stopTime = (n + 1) * kTick;
        int ok = 0;
        switch (p.entry) {
            case Entry::kConverted:
                ok = shell->ProcessFrameConverted(r, false);
                break;
            case Entry::kDeinterlaced:
                ok = shell->ProcessFrameDeinterlaced(r);
                break;
            case Entry::kFieldPair:
                ok = shell->ProcessFieldPair(r);
                break;
        }
        accepted += ok != 0;
        ++n;
    };

    // A flush discards what the wavelet denoiser still holds: with it on,
    // every frame is delivered by a drain and a new start.
    auto finish = [&] {
        if (p.denoise) {
            shell->Drain();
            shell->Start();
        } else {
            shell->Flush();
        }
    };
    // Past the start-up frames (history, first deinterlaced pictures).
    for (int i = 0; i < 6; ++i) feed();
    finish();
    if (sink.frames.load() == 0) {
        state.SkipWithError("no frame delivered");
        return;
    }
    const int64_t inBefore = n, outBefore = sink.frames.load();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // At least a second and 30 frames of the path.
        do {
            feed();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (seconds < 1.0 || n - inBefore < 30);
        finish();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
    }
    const int64_t in = n - inBefore, out = sink.frames.load() - outBefore;
    state.SetItemsProcessed(in);
    state.counters["fps"] = in / seconds;
    state.counters["out_fps"] = out / seconds;
    state.counters["accepted"] = static_cast<double>(accepted);
    // What bench/run prints after the rate: the size the frames have (the
    // delivered size when the path scales), and the output rate where it is
    // not the input rate.
    auto size = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
    std::string label = "at " + (p.outputWidth ? size(sink.width.load(), sink.height.load())
                                               : size(p.width, p.height));
    if (p.outputWidth) label += " (from " + size(p.width, p.height) + ")";
    if (fields)
        label += " (" + std::to_string(static_cast<int64_t>(out / seconds + 0.5)) +
                 " fields/s of " + size(sink.width.load(), sink.height.load()) + ")";
    else if (out != in)
        label += " (" + std::to_string(static_cast<int64_t>(out / seconds + 0.5)) + " output fps)";
    state.SetLabel(label);
    shell->Drain();
}

// Resident memory of this process, in MiB.
double ResidentMiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What a stream of a path holds: the resident memory the shell adds once
// it is sized and has delivered a few frames, with the processor count a
// machine of `processors` would report.
void MemoryPath(benchmark::State& state, const Path& p, int processors) {
    const auto& clip = Clip(p.width, p.height, false);
    std::vector<std::vector<uint8_t>> pictures(clip.begin(), clip.end());
    vxp::SetProcessorCountOverride(processors);
    const double before = ResidentMiB();
    double held = 0;
    for (auto _ : state) {
        Sink sink;
        int result = 0;
        std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 0));
        shell->SetCallback0(&sink, &Sink::Deliver);
        const FrameInfo info = testpic::HostFrameInfo(p.width, p.height, p.width, p.height);
        if (!shell->SetFrameSize(p.width, p.height, p.width) || !shell->SetFrameInfo(info) ||
            (p.fps && !shell->SetFrameRate(p.fps)) || (p.hd && !shell->EnableRVHD(true))) {
            state.SkipWithError("configuration refused");
            break;
        }
        shell->Start();
        std::unique_ptr<CVideoFrame> record(new CVideoFrame);
        for (int64_t n = 0; n < 12; ++n) {
            CVideoFrame* r = record.get();
            r->m_info = info;
            r->m_picture = YuvBuffer{};
            r->m_picture.m_buffer = pictures[n % kFrames].data();
            r->m_fourcc = r->m_fourccOriginal = FOURCC_YV12;
            r->m_startTime = n * 333333;
            r->m_stopTime = (n + 1) * 333333;
            shell->ProcessFrameConverted(r, false);
        }
        shell->Flush();
        held = ResidentMiB() - before;
        shell->Drain();
    }
    vxp::SetProcessorCountOverride(0);
    state.counters["resident_mib"] = held;
    state.SetLabel("MiB held at " + std::to_string(p.width) + "x" + std::to_string(p.height) +
                   " with " + std::to_string(processors) + " processors");
}

const bool kRegistered = [] {
    struct Case {
        const char* name;
        Path path;
    };
    Path passThrough;
    Path contrast;
    contrast.contrast = true;
    Path hd;
    hd.hd = true;
    Path upscale;
    upscale.width = 1280;
    upscale.height = 720;
    upscale.outputWidth = 1920;
    upscale.outputHeight = 1080;
    Path deinterlace;
    deinterlace.entry = Entry::kDeinterlaced;
    Path fieldPairs;
    fieldPairs.entry = Entry::kFieldPair;
    Path frameRate;
    frameRate.fps = 60;
    // 16:9 pictures for a 2.35:1 display: half the excess cropped, the rest
    // stretched non-linearly.
    Path stretch;
    const int stretchGeometry[5] = {235, 100, 100, 50, 0};
    std::copy(stretchGeometry, stretchGeometry + 5, stretch.stretch);
    Path stabilize;
    stabilize.stabilizeMode = 1;
    stabilize.workers = 2;
    Path stabilizeTurn = stabilize;
    stabilizeTurn.stabilizeMode = 4;
    Path light;
    light.autoLight = true;
    light.processors = 8;
    Path light2 = light;
    light2.processors = 2;
    Path lightFast = light;
    lightFast.autoLightFast = true;
    Path lightFast2 = lightFast;
    lightFast2.processors = 2;
    Path denoise;
    denoise.denoise = true;
    denoise.workers = 8;
    Path denoise2 = denoise;
    denoise2.workers = 2;
    // Every filter at once: 720x576 at 25 fps to 1920x1080 at 60 fps.
    Path allFilters;
    allFilters.width = 720;
    allFilters.height = 576;
    allFilters.tick = 400000;
    allFilters.stabilizeMode = 1;
    allFilters.fastDenoise = 2;
    allFilters.denoise = true;
    allFilters.autoLight = true;
    const int allStretch[5] = {16, 9, 50, 0, 0};
    std::copy(allStretch, allStretch + 5, allFilters.stretch);
    allFilters.superRes = 6;
    allFilters.contrast = true;
    allFilters.fps = 60;
    allFilters.outputWidth = 1920;
    allFilters.outputHeight = 1080;
    allFilters.workers = 8;
    const Case cases[] = {{"Shell/pass-through", passThrough},
                          {"Shell/contrast", contrast},
                          {"Shell/hd", hd},
                          {"Shell/upscale-1280x720", upscale},
                          {"Shell/deinterlace", deinterlace},
                          {"Shell/field-pairs", fieldPairs},
                          {"Shell/frame-rate-30to60", frameRate},
                          {"Shell/stretch", stretch},
                          {"Shell/stabilize", stabilize},
                          {"Shell/stabilize-rotate", stabilizeTurn},
                          {"Shell/autolight-8-workers", light},
                          {"Shell/autolight-2-workers", light2},
                          {"Shell/autolight-fast-8-workers", lightFast},
                          {"Shell/autolight-fast-2-workers", lightFast2},

                          {"Shell/denoise-8-workers", denoise},
                          {"Shell/denoise-2-workers", denoise2},
                          {"Shell/all-filters-8-workers", allFilters}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    static const char* const kFastDenoise[] = {"Shell/fast-denoise-0", "Shell/fast-denoise-1",
                                               "Shell/fast-denoise-2", "Shell/fast-denoise-3",
                                               "Shell/fast-denoise-4"};
    for (int level = 0; level <= 4; ++level) {
        Path fast;
        fast.fastDenoise = level;
        all.push_back({kFastDenoise[level], fast});
    }
    for (const Case& c : all) {
        const Path path = c.path;
        benchmark::RegisterBenchmark(c.name, [path](benchmark::State& s) { RunPath(s, path); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int processors : {8, 64}) {
        for (const Case& c :
             {Case{"pass-through", passThrough}, Case{"frame-rate-30to60", frameRate}}) {
            const Path path = c.path;
            const std::string name =
                std::string("Memory/") + c.name + "/" + std::to_string(processors);
            benchmark::RegisterBenchmark(name.c_str(), [path, processors](benchmark::State& s) {
                MemoryPath(s, path, processors);
            })->Iterations(1);
        }
    }
    return true;
}();

}  // namespace
