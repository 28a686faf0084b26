// The deinterlacer on 1920x1080 interlaced YV12: the whole-frame path in each
// mode, the field-pair path (two field extractions), the hot row kernel
// (reference against SSE2), and the whole-frame entry of the shell on a
// 25 fps interlaced clip timed beside ffmpeg's bwdif and yadif on the same
// clip, all on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/IMirelProcess.h"
#include "kvmirel/VXShell.h"
#include "mainproc/deinterlacer.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Two interlaced frames of a textured scene panning 3 pixels per field.
std::vector<uint8_t> MakeFrame(int k) {
    std::vector<uint8_t> b(static_cast<size_t>(kW) * kH * 3 / 2, 128);
    for (int y = 0; y < kH; ++y) {
        const int t = 2 * k + (y & 1);
        for (int x = 0; x < kW; ++x) {
            const int sx = x + 3 * t;
            b[static_cast<size_t>(y) * kW + x] =
                static_cast<uint8_t>(128 + 60 * std::sin(sx * 0.05) * std::cos(y * 0.03) +
                                     ((sx / 40 + y / 40) % 2) * 40);
        }
    }
    return b;
}

void RunProcess(benchmark::State& state, int mode, bool postFilter) {
    CDeinterlacer d;
    d.SetFrameInfo(kW, kH, kW, kH);
    d.SetParam0(mode);
    d.EnablePostFilter(postFilter);
    const std::vector<uint8_t> frames[2] = {MakeFrame(0), MakeFrame(1)};
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.Process(frames[k].data(), CDeinterlacer::kFourccYV12, kW, kW, kH, true, true));
        k ^= 1;
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// With the shared block search the deinterlacer is constructed with.
void BM_DeinterlaceFrame(benchmark::State& state) { RunProcess(state, 0, false); }
void BM_DeinterlaceFrameVerticalBlend(benchmark::State& state) { RunProcess(state, 2, false); }
void BM_DeinterlaceKeptField(benchmark::State& state) { RunProcess(state, 0, true); }
void BM_DeinterlaceKeptFieldWeighted(benchmark::State& state) { RunProcess(state, 1, true); }

void BM_DeinterlaceFieldPair(benchmark::State& state) {
    CDeinterlacer d;
    d.SetFrameInfo(kW, kH, kW, kH);
    const std::vector<uint8_t> frame = MakeFrame(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.ConvertInput(frame.data(), CDeinterlacer::kFourccYV12, kW, kW, kH, true));
        benchmark::DoNotOptimize(
            d.ConvertInput(frame.data(), CDeinterlacer::kFourccYV12, kW, kW, kH, false));
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One frame's worth (1080 rows) of the frame-variant row kernel.
void RowKernel(benchmark::State& state, bool simd) {
    DeinterlaceKernels k;
    InitDeinterlaceKernelsC(&k);
    if (simd) InitDeinterlaceKernelsSSE2(&k);
    std::mt19937 rng(1);
    std::vector<uint8_t> u(kW + 4), l(kW + 4), line(kW), m(kW), st(kW / 16, 0), out(kW);
    for (auto* v : {&u, &l, &line}) {
        std::uniform_int_distribution<int> d(60, 140);
        for (auto& b : *v) b = static_cast<uint8_t>(d(rng));
    }
    for (auto& b : m) b = static_cast<uint8_t>(rng() % 16);
    for (size_t i = 0; i < st.size(); i += 2) st[i] = 255;
    const DirectionalRowArgs a{
        out.data(), u.data() + 2, l.data() + 2, line.data(), m.data(), st.data(), kW};
    for (auto _ : state) {
        for (int r = 0; r < kH; ++r) k.frameRow(a);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_FrameRowC(benchmark::State& state) { RowKernel(state, false); }
void BM_FrameRowSSE2(benchmark::State& state) { RowKernel(state, true); }

BENCHMARK(BM_DeinterlaceFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceFrameVerticalBlend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceKeptField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceKeptFieldWeighted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceFieldPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRowC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRowSSE2)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ against ffmpeg

constexpr int kClipFrames = 50;
constexpr int kRounds = 3;  // each side: the best of three runs over the clip

// A moving scene sampled at field times (50 per second): a textured
// background panning 2 pixels right and 1 down per field, a disc and a bar
// crossing it at their own speeds, and a static caption box, as broadcast
// pictures have.
class MovingScene {
  public:
    MovingScene(int w, int h) : m_w(w), m_h(h), m_tw(w + 512), m_th(h + 256) {
        m_texture.resize(static_cast<size_t>(m_tw) * m_th);
        // Smooth blobs (value noise on a 32-pixel grid), a checker of soft
        // squares and a little grain.
        const int gw = m_tw / 32 + 2, gh = m_th / 32 + 2;
        std::vector<int> grid(static_cast<size_t>(gw) * gh);
        std::mt19937 rng(5);
        for (int& g : grid) g = static_cast<int>(rng() % 161);
        for (int y = 0; y < m_th; ++y)
            for (int x = 0; x < m_tw; ++x) {
                const int gx = x / 32, gy = y / 32, fx = x % 32, fy = y % 32;
                auto g = [&](int i, int j) {
                    return grid[static_cast<size_t>(gy + j) * gw + gx + i];
                };
                const int top = g(0, 0) * (32 - fx) + g(1, 0) * fx;
                const int bottom = g(0, 1) * (32 - fx) + g(1, 1) * fx;
                const int blob = (top * (32 - fy) + bottom * fy) >> 10;
                const int checker = ((x / 48 + y / 48) & 1) * 50;
                m_texture[static_cast<size_t>(y) * m_tw + x] = static_cast<uint8_t>(
                    std::min(255, 20 + blob + checker + static_cast<int>(rng() & 7)));
            }
    }

    // Luma row y of the picture at field time t.
    void Row(int t, int y, uint8_t* out) const {
        const int ox = (2 * t) % 512, oy = (t / 2) % 256;
        const uint8_t* src = &m_texture[static_cast<size_t>(y + oy) * m_tw + ox];
        std::copy(src, src + m_w, out);
        // The disc: radius 90, 7 right and 3 down per field.
        const int cx = 200 + 7 * t, cy = 300 + 3 * t, r = 90;
        if (y > cy - r && y < cy + r) {
            const int half = static_cast<int>(std::sqrt(double(r * r - (y - cy) * (y - cy))));
            for (int x = std::max(0, cx - half); x < std::min(m_w, cx + half); ++x)
                out[x] = static_cast<uint8_t>(230 - ((x - cx + y) & 31));
        }
        // The bar: a slanted dark band moving 5 left per field.
        const int bx = m_w - 300 - 5 * t + y / 3;
        for (int x = std::max(0, bx); x < std::min(m_w, bx + 60); ++x) out[x] = 30;
        // The caption box never moves.
        if (y >= m_h - 160 && y < m_h - 80)
            for (int x = 160; x < std::min(m_w, 760); ++x)
                out[x] = ((x / 3 + y / 4) & 3) ? 235 : 16;
    }

    // One interlaced 4:2:0 frame (Y, then V, then U; pitch = width): the
    // even rows at field time 2k, the odd rows at 2k + 1; the chroma of the
    // first field.
    std::vector<uint8_t> Interlaced(int k) const {
        std::vector<uint8_t> b(static_cast<size_t>(m_w) * m_h * 3 / 2);
        for (int y = 0; y < m_h; ++y) Row(2 * k + (y & 1), y, &b[static_cast<size_t>(y) * m_w]);
        const int cw = m_w / 2, ch = m_h / 2;
        uint8_t* v = &b[static_cast<size_t>(m_w) * m_h];
        uint8_t* u = v + static_cast<size_t>(cw) * ch;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                const int sx = x + k * 2;
                v[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(128 + ((sx + y) & 31));
                u[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(112 + ((sx / 8) & 15));
            }
        return b;
    }

  private:
    int m_w, m_h, m_tw, m_th;
    std::vector<uint8_t> m_texture;
};

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

struct Delivered {
    std::atomic<int64_t> frames{0};
    static int Deliver(void* context, CVideoFrame* f) {
        static_cast<Delivered*>(context)->frames.fetch_add(1, std::memory_order_relaxed);
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

enum class Route { kConverted, kDeinterlaced, kDoubleRate };

// Milliseconds per input frame through the shell's whole-frame entry
// (deinterlaced), its converting entry (the chain alone), or the double-rate
// route (the processor's deinterlacer keeping each field in turn, both
// pictures through the shell's frame slot, as the host tool runs it), the
// best of kRounds runs over the clip.
double ShellMs(const std::vector<std::vector<uint8_t>>& clip, Route route) {
    Delivered delivered;
    int result = 0;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 1));
    shell->SetCallback0(&delivered, &Delivered::Deliver);
    shell->SetFrameSize(kW, kH, kW);
    FrameInfo info = testpic::HostFrameInfo(kW, kH, kW, kH);
    info.m_firstFieldParity = 1;
    if (!shell->SetFrameInfo(info)) return -1;
    IMirelProcess* mirel = nullptr;
    if (route == Route::kDoubleRate) {
        void* found = nullptr;
        if (!shell->FindInterface(L"IMirelProcess", &found)) return -1;
        mirel = static_cast<IMirelProcess*>(found);
        mirel->SetDeinterlaceParam(0);
        mirel->EnablePostFilter(true);
    }
    const int perFrame = route == Route::kDoubleRate ? 2 : 1;
    shell->Start();
    // The converting entry works in place: it gets a copy of each frame.
    std::vector<uint8_t> scratch(clip[0].size());
    CVideoFrame record;
    int64_t k = 0;
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const int64_t before = delivered.frames.load();
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::vector<uint8_t>& frame : clip) {
            record.m_picture = YuvBuffer{};
            record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
            record.m_info.m_fieldParity = -1;
            record.m_info.m_firstFieldParity = 1;
            record.m_startTime = k * 400000;
            record.m_stopTime = (k + 1) * 400000;
            ++k;
            if (route == Route::kDoubleRate) {
                for (int f = 0; f < 2; ++f) {
                    uint8_t* picture = mirel->DeinterlaceFrame(const_cast<uint8_t*>(frame.data()),
                                                               FOURCC_YV12, kW, f == 0, true);
                    if (!picture) return -1;
                    const size_t luma = static_cast<size_t>(kW) * kH;
                    record.m_info = info;
                    record.m_info.m_bufferWidth = kW;
                    record.m_info.m_bufferHeight = kH;
                    record.m_picture.m_buffer = record.m_picture.m_y = picture;
                    record.m_picture.m_v = picture + luma;
                    record.m_picture.m_u = picture + luma * 5 / 4;
                    record.m_deinterlaced = true;
                    shell->ProcessFrame(&record);
                }
            } else if (route == Route::kDeinterlaced) {
                record.m_picture.m_buffer = const_cast<uint8_t*>(frame.data());
                shell->ProcessFrameDeinterlaced(&record);
            } else {
                std::copy(frame.begin(), frame.end(), scratch.begin());
                record.m_picture.m_buffer = scratch.data();
                shell->ProcessFrameConverted(&record, false);
            }
        }
        shell->Flush();
        const double s = Seconds(t0);
        if (delivered.frames.load() - before < perFrame * static_cast<int64_t>(clip.size()))
            return -1;
        best = std::min(best, 1000.0 * s / clip.size());
    }
    shell->Drain();
    return best;
}

// The deinterlacer alone on the clip.
double DeinterlacerMs(const std::vector<std::vector<uint8_t>>& clip) {
    CDeinterlacer d;
    d.SetFrameInfo(kW, kH, kW, kH);
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::vector<uint8_t>& frame : clip)
            benchmark::DoNotOptimize(
                d.Process(frame.data(), CDeinterlacer::kFourccYV12, kW, kW, kH, true, true));
        best = std::min(best, 1000.0 * Seconds(t0) / clip.size());
    }
    return best;
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Seconds of one single-threaded ffmpeg run of `filter` over a raw clip.
double FfmpegSeconds(const std::string& path, const std::string& filter) {
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 "
        "-f rawvideo -pix_fmt yuv420p -s " +
        std::to_string(kW) + "x" + std::to_string(kH) + " -r 25 -i '" + path + "' -vf " + filter +
        " -f null - >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return Seconds(t0);
}

// Milliseconds per input frame: (time for N frames - time for 1) / (N - 1),
// each time the best of kRounds runs, so start-up and reading cancel out.
double FfmpegMs(const std::string& one, const std::string& all, const std::string& filter) {
    double t1 = 1e9, tn = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const double a = FfmpegSeconds(one, filter), b = FfmpegSeconds(all, filter);
        if (a < 0 || b < 0) return -1;
        t1 = std::min(t1, a);
        tn = std::min(tn, b);
    }
    return 1000.0 * (tn - t1) / (kClipFrames - 1);
}

// A raw clip in /dev/shm (or the temporary directory), removed at the end.
struct RawFile {
    std::string path;
    RawFile(const char* name, const std::vector<std::vector<uint8_t>>& frames, int count) {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/kvmirel_" + name + "_" + std::to_string(getpid()) + ".yuv";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            path.clear();
            return;
        }
        bool ok = true;
        for (int i = 0; i < count; ++i) {
            // The host's YV12 is Y, V, U; ffmpeg's yuv420p is Y, U, V.
            const std::vector<uint8_t>& p = frames[i];
            const size_t luma = static_cast<size_t>(kW) * kH, chroma = luma / 4;
            ok = ok && std::fwrite(p.data(), 1, luma, f) == luma &&
                 std::fwrite(p.data() + luma + chroma, 1, chroma, f) == chroma &&
                 std::fwrite(p.data() + luma, 1, chroma, f) == chroma;
        }
        if (std::fclose(f) != 0 || !ok) {
            std::remove(path.c_str());
            path.clear();
        }
    }
    ~RawFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// 1920x1080 interlaced at 25 frames per second, top field first, through
// VXShell::ProcessFrameDeinterlaced, beside ffmpeg on the same clip. ffmpeg's
// bwdif sends one frame per field by default (twice our output), so its
// frame-per-frame form is timed as well. Run pinned (taskset -c N) for
// steadier figures; ffmpeg inherits the pinning.
void BM_ShellDeinterlaceVsFfmpeg(benchmark::State& state) {
    const MovingScene scene(kW, kH);
    std::vector<std::vector<uint8_t>> clip;
    for (int k = 0; k < kClipFrames; ++k) clip.push_back(scene.Interlaced(k));

    for (auto _ : state) {
        const double shell = ShellMs(clip, Route::kDeinterlaced),
                     chain = ShellMs(clip, Route::kConverted);
        const double alone = DeinterlacerMs(clip);
        if (shell < 0) {
            state.SkipWithError("the shell delivered no deinterlaced frames");
            return;
        }
        state.counters["shell_ms"] = shell;
        state.counters["deinterlacer_ms"] = alone;
        std::printf("\n1920x1080i25, %d frames, one thread, ms per input frame (best of %d):\n",
                    kClipFrames, kRounds);
        std::printf("  kvmirel ProcessFrameDeinterlaced   %6.2f\n", shell);
        std::printf("    deinterlacer alone               %6.2f\n", alone);
        std::printf("    shell without deinterlacing      %6.2f\n", chain);
        if (!HaveFfmpeg()) {
            std::printf("  ffmpeg not found: the comparison is skipped\n");
            continue;
        }
        const RawFile one("deint1", clip, 1), all("deintN", clip, kClipFrames);
        if (one.path.empty() || all.path.empty()) {
            std::printf("  no room for the raw clip: the comparison is skipped\n");
            continue;
        }
        struct Filter {
            const char* counter;
            const char* filter;
            const char* note;
        } filters[] = {
            {"bwdif_ms", "bwdif", "(one frame per field)"},
            {"bwdif_frame_ms", "bwdif=mode=send_frame", "(one frame per frame)"},
            {"yadif_ms", "yadif", ""},
        };
        for (const Filter& f : filters) {
            const double ms = FfmpegMs(one.path, all.path, f.filter);
            if (ms <= 0) {
                std::printf("  ffmpeg -vf %s failed\n", f.filter);
                continue;
            }
            state.counters[f.counter] = ms;
            std::printf("  ffmpeg -vf %-22s %6.2f  %s  ffmpeg/kvmirel %.2f\n", f.filter, ms, f.note,
                        ms / shell);
        }
    }
}

BENCHMARK(BM_ShellDeinterlaceVsFfmpeg)->Iterations(1)->Unit(benchmark::kMillisecond);

// The double-rate route (two progressive pictures per interlaced frame, one
// per field) on the same 1920x1080i25 clip, beside ffmpeg's bwdif=1, which
// also sends one frame per field, single-threaded on the same frames.
void BM_ShellDoubleRateVsBwdif(benchmark::State& state) {
    const MovingScene scene(kW, kH);
    std::vector<std::vector<uint8_t>> clip;
    for (int k = 0; k < kClipFrames; ++k) clip.push_back(scene.Interlaced(k));
    for (auto _ : state) {
        const double ours = ShellMs(clip, Route::kDoubleRate);
        if (ours < 0) {
            state.SkipWithError("the double-rate route delivered too few pictures");
            return;
        }
        state.counters["double_rate_ms"] = ours;
        std::printf(
            "\n1920x1080i25 to 50p, %d frames, one thread, ms per input frame (best of %d):\n",
            kClipFrames, kRounds);
        std::printf("  kvmirel double rate           %6.2f\n", ours);
        if (!HaveFfmpeg()) {
            std::printf("  ffmpeg not found: the comparison is skipped\n");
            continue;
        }
        const RawFile one("drate1", clip, 1), all("drateN", clip, kClipFrames);
        if (one.path.empty() || all.path.empty()) {
            std::printf("  no room for the raw clip: the comparison is skipped\n");
            continue;
        }
        const double ms = FfmpegMs(one.path, all.path, "bwdif=1");
        if (ms <= 0) {
            std::printf("  ffmpeg -vf bwdif=1 failed\n");
            continue;
        }
        state.counters["bwdif_ms"] = ms;
        std::printf("  ffmpeg -threads 1 -vf bwdif=1 %6.2f  ffmpeg/kvmirel %.2f\n", ms, ms / ours);
    }
}

BENCHMARK(BM_ShellDoubleRateVsBwdif)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
