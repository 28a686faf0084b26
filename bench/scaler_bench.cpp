// The polyphase scaler on whole 4:2:0 pictures (one scaler for luma, one for
// both chroma planes), next to ffmpeg's swscale on the same pictures:
// lanczos for the 8-tap filter, bicubic for the 4-tap, bilinear for bilinear.
// Both single-threaded; ffmpeg's figure is its process time per frame over a
// 60-frame rawvideo file in /dev/shm, less the time of a 1-frame run (start-up).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/polyphase_scaler.h"

namespace {

// Scales the same synthetic clip with CPolyphaseScaler in this process and with ffmpeg in a child
// process. GetClip builds each picture size once, keeping the frames in memory for BM_Scaler and
// writing them to a file for BM_Ffmpeg. BM_Scaler cycles through the frames, one per iteration,
// while BM_Ffmpeg derives a time per frame from two runs of different length. SCALER_CASES
// registers the two side by side for an enlargement and a reduction.
constexpr int kFrames = 60;

struct Clip {
    int width, height;
    std::vector<std::vector<uint8_t>> frames;  // Y, then U, then V
    std::string path;
};

// Moving soft shapes and texture; written once to /dev/shm for ffmpeg.
const Clip& GetClip(int w, int h) {
    // Holds pointers so that references returned earlier stay valid when the vector grows. The
    // clips live until the process ends.
    static std::vector<Clip*> clips;
    for (Clip* c : clips)
        if (c->width == w && c->height == h) return *c;
    Clip* c =
        new Clip{w,
                 h,
                 {},
                 "/dev/shm/kvmirel_scaler_" + std::to_string(w) + "x" + std::to_string(h) + ".yuv"};
    // Each chroma plane is a quarter of luma, which relies on even dimensions: 720x576 gives
    // 414720 luma bytes and 103680 per chroma plane.
    const size_t ySize = static_cast<size_t>(w) * h, cSize = ySize / 4;
    // If the file cannot be opened, the frames are still built in memory, which is all BM_Scaler
    // needs.
    FILE* f = std::fopen(c->path.c_str(), "wb");
    for (int n = 0; n < kFrames; ++n) {
        std::vector<uint8_t> fr(ySize + 2 * cSize);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // A fixed ramp of 0 to 99, tiles that move left 3 pixels a frame, and a ripple of
                // up to 25 either way that moves 2. The sum stays within 35 to 244, so the clamp
                // does not flatten any texture.
                int v = 60 + (x * 100) / w + ((((x + 3 * n) / 37) + (y / 29)) % 3 == 0 ? 60 : 0) +
                        static_cast<int>(25 * std::sin((x + 2 * n) * 0.21) * std::cos(y * 0.13));
                fr[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        // Runs over both chroma planes at once. A plane is a whole number of rows of w / 2, so V
        // starts again at column 0 and equals U. Values stay within 88 to 168 and need no clamp.
        for (size_t i = 0; i < 2 * cSize; ++i)
            fr[ySize + i] =
                static_cast<uint8_t>(128 + 40 * std::sin((i % (w / 2)) * 0.05 + n * 0.1));
        if (f) std::fwrite(fr.data(), 1, fr.size(), f);
        c->frames.push_back(std::move(fr));
    }
    if (f) std::fclose(f);
    clips.push_back(c);
    return *c;
}

// The values index kFfmpegFlags, so both lists must keep the same order.
enum FilterKind { kBilinear, kFourTap, kEightTap };
const char* kFfmpegFlags[] = {"bilinear", "bicubic", "lanczos"};

void BM_Scaler(benchmark::State& state, FilterKind filter, int sw, int sh, int dw, int dh,
               bool reference) {
    const Clip& clip = GetClip(sw, sh);
    CPolyphaseScaler luma, chroma;
    luma.UseReferenceKernels(reference);
    chroma.UseReferenceKernels(reference);
    luma.Configure(sw, sh, sw, sw, dw, dh, dw);
    // U and V have the same geometry, so one configured scaler serves both. Configuring here keeps
    // the set-up out of the timed loop.
    chroma.Configure(sw / 2, sh / 2, sw / 2, sw / 2, dw / 2, dh / 2, dw / 2);
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3 / 2);
    const size_t sy = static_cast<size_t>(sw) * sh, dy = static_cast<size_t>(dw) * dh;
    int n = 0;
    for (auto _ : state) {
        const uint8_t* in = clip.frames[n++ % kFrames].data();
        // Planes are packed without gaps: at 720x576, U starts at byte 414720 and V at 518400.
        const uint8_t* planes[3] = {in, in + sy, in + sy + sy / 4};
        uint8_t* outs[3] = {out.data(), out.data() + dy, out.data() + dy + dy / 4};
        for (int p = 0; p < 3; ++p) {
            CPolyphaseScaler& s = p ? chroma : luma;
            if (filter == kEightTap)
                s.Scale8Tap(planes[p], outs[p], 0);
            else
                s.Scale(planes[p], outs[p], filter == kBilinear ? 1 : 0, 0);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Returns wall time in seconds, process launch included, or -1 when the command exits with a
// non-zero status. Frames go to /dev/null as raw video, so neither an encoder nor a disk adds to
// the time.
double RunFfmpeg(const Clip& clip, int dw, int dh, const char* flags, int frames) {
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -filter_threads 1 "
                  "-f rawvideo -pix_fmt yuv420p -s %dx%d -i %s -frames:v %d "
                  "-vf scale=%d:%d:flags=%s -threads 1 -f rawvideo -pix_fmt yuv420p -y /dev/null",
                  clip.width, clip.height, clip.path.c_str(), frames, dw, dh, flags);
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_Ffmpeg(benchmark::State& state, FilterKind filter, int sw, int sh, int dw, int dh) {
    const Clip& clip = GetClip(sw, sh);
    double startup = 0;
    for (auto _ : state) {
        double one = RunFfmpeg(clip, dw, dh, kFfmpegFlags[filter], 1);
        double all = RunFfmpeg(clip, dw, dh, kFfmpegFlags[filter], kFrames);
        if (one < 0 || all < 0) {
            state.SkipWithError("ffmpeg not available");
            break;
        }
        startup = one;
        // The one-frame run holds the start-up and one frame, so the difference covers 59 frames.
        // With 0.05 s and 0.64 s, 0.59 / 59 gives 10 ms per frame.
        state.SetIterationTime((all - one) / (kFrames - 1));
    }
    state.counters["startup_ms"] = startup * 1e3;
}

// UseManualTime makes the ffmpeg cases report the value passed to SetIterationTime, not the length
// of the loop. Their iterations are fixed at 3 because each one launches two processes.
#define SCALER_CASES(NAME, F)                                                                   \
    BENCHMARK_CAPTURE(BM_Scaler, NAME##_720x576_to_1920x1080, F, 720, 576, 1920, 1080, false)   \
        ->Unit(benchmark::kMillisecond);                                                        \
    BENCHMARK_CAPTURE(BM_Ffmpeg, NAME##_720x576_to_1920x1080, F, 720, 576, 1920, 1080)          \
        ->Unit(benchmark::kMillisecond)                                                         \
        ->UseManualTime()                                                                       \
        ->Iterations(3);                                                                        \
    BENCHMARK_CAPTURE(BM_Scaler, NAME##_1920x1080_to_1280x720, F, 1920, 1080, 1280, 720, false) \
        ->Unit(benchmark::kMillisecond);                                                        \
    BENCHMARK_CAPTURE(BM_Ffmpeg, NAME##_1920x1080_to_1280x720, F, 1920, 1080, 1280, 720)        \
        ->Unit(benchmark::kMillisecond)                                                         \
        ->UseManualTime()                                                                       \
        ->Iterations(3);

SCALER_CASES(bilinear, kBilinear)
SCALER_CASES(fourtap, kFourTap)
SCALER_CASES(eighttap, kEightTap)

// The plain C passes, for the gain of the vector ones.
BENCHMARK_CAPTURE(BM_Scaler, eighttap_reference_720x576_to_1920x1080, kEightTap, 720, 576, 1920,
                  1080, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scaler, fourtap_reference_720x576_to_1920x1080, kFourTap, 720, 576, 1920, 1080,
                  true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
