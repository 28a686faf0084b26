// Host-format conversions at 1920x1080, each next to ffmpeg's -pix_fmt
// conversion of the same pictures in the same run (single-threaded, raw
// frames read from /dev/shm). Counters: ours_ms and ffmpeg_ms per frame,
// speedup = ffmpeg_ms / ours_ms, and ffmpeg_net_ms / speedup_net with
// ffmpeg's time for reading the frames taken out. Set KVMIREL_BENCH_NO_FFMPEG=1 to skip
// the ffmpeg runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mainproc/pixel_converter.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Conversion {
    const char* name;
    uint32_t fourcc;
    bool toYuy2;
    int pitch;              // pixels
    const char* ffmpegIn;   // the same layout for ffmpeg
    const char* ffmpegOut;  // and the format it converts to
};

// ffmpeg has no padded rows and no YV12 plane order; the two planar copies
// are set against its copy of the same yuv420p planes.
const Conversion kConversions[] = {
    {"NV12_to_YV12", pixfmt::kNV12, false, kW, "nv12", "yuv420p"},
    {"IYUV_to_YV12", pixfmt::kIYUV, false, kW, "yuv420p", "yuv420p"},
    {"YV12pitch_to_YV12", pixfmt::kYV12, false, kW + 64, "yuv420p", "yuv420p"},
    {"YUY2_to_YV12", pixfmt::kYUY2, false, kW, "yuyv422", "yuv420p"},
    {"RG32_to_YV12", pixfmt::kRG32, false, kW, "bgra", "yuv420p"},
    {"RG24_to_YV12", pixfmt::kRG24, false, kW, "bgr24", "yuv420p"},
    {"RG32_to_YUY2", pixfmt::kRG32, true, kW, "bgra", "yuyv422"},
    {"RG24_to_YUY2", pixfmt::kRG24, true, kW, "bgr24", "yuyv422"},
};

std::vector<uint8_t> MakeSource(const Conversion& c) {
    const size_t bytes = CPixelConverter::SourceBytes(c.fourcc, kW, kH, c.pitch);
    std::vector<uint8_t> v(bytes);
    uint32_t s = 12345;
    for (size_t i = 0; i < bytes; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = uint8_t((i % 251) + (s >> 29));  // smooth ramps with a little noise
    }
    return v;
}

// CPU seconds (user + system) the command's processes used: steadier than
// wall time on a loaded machine, and ffmpeg runs single-threaded here.
double Seconds(const std::string& cmd) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const int rc = std::system(cmd.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0) return -1;
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
}

struct FfmpegTime {
    double total = -1;     // ms per frame: read and convert
    double readOnly = -1;  // ms per frame: read the same frames without converting
};

FfmpegTime FfmpegMsPerFrame(const Conversion& c, const std::vector<uint8_t>& frame) {
    static std::map<std::string, FfmpegTime> cache;
    auto it = cache.find(c.name);
    if (it != cache.end()) return it->second;
    FfmpegTime result;
    const char* skip = std::getenv("KVMIREL_BENCH_NO_FFMPEG");
    if (!(skip && *skip == '1') && std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        const std::string base = "/dev/shm/kvmirel_conv_" + std::to_string(getpid());
        const int many = 120, few = 10;
        // ffmpeg reads packed frames of the plain size.
        const bool planar =
            c.fourcc == pixfmt::kYV12 || c.fourcc == pixfmt::kIYUV || c.fourcc == pixfmt::kNV12;
        const size_t frameBytes =
            planar ? size_t(kW) * kH * 3 / 2 : CPixelConverter::SourceBytes(c.fourcc, kW, kH, kW);
        double perFrame = 1e9;
        for (int n : {few, many}) {
            FILE* f = std::fopen((base + "_" + std::to_string(n) + ".raw").c_str(), "wb");
            if (!f) return result;
            for (int i = 0; i < n; ++i)
                std::fwrite(frame.data(), 1, std::min(frameBytes, frame.size()), f);
            std::fclose(f);
        }
        // The converted frames go to ffmpeg's null muxer as they are, so
        // what is timed is reading the raw frames and converting them. Where
        // ffmpeg has no format change to make, its raw encoder's copy of the
        // planes stands for the conversion.
        const bool copy = std::string(c.ffmpegIn) == c.ffmpegOut;
        auto cmd = [&](int n, bool convert) {
            return "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 "
                   "-f rawvideo -pix_fmt " +
                   std::string(c.ffmpegIn) + " -s " + std::to_string(kW) + "x" +
                   std::to_string(kH) + " -i " + base + "_" + std::to_string(n) +
                   ".raw -threads 1 -pix_fmt " + (convert ? c.ffmpegOut : c.ffmpegIn) +
                   (convert && copy ? " -c:v rawvideo" : "") + " -f null -";
        };
        double readOnly = 1e9;
        bool ok = true;
        for (int rep = 0; rep < 3 && ok; ++rep) {
            const double a = Seconds(cmd(few, true)), b = Seconds(cmd(many, true));
            const double ra = Seconds(cmd(few, false)), rb = Seconds(cmd(many, false));
            ok = a > 0 && b > 0 && ra > 0 && rb > 0;
            if (ok) {
                perFrame = std::min(perFrame, (b - a) / (many - few));
                readOnly = std::min(readOnly, (rb - ra) / (many - few));
            }
        }
        for (const char* suffix : {"_10.raw", "_120.raw"}) std::remove((base + suffix).c_str());
        if (ok) result = {perFrame * 1e3, readOnly * 1e3};
    }
    cache[c.name] = result;
    return result;
}

void BM_Conversion(benchmark::State& state, const Conversion* c) {
    const std::vector<uint8_t> src = MakeSource(*c);
    CPixelConverter conv;
    if (!conv.Init(kW, kH, kW)) {
        state.SkipWithError("Init failed");
        return;
    }
    HostPicture pic{
        const_cast<uint8_t*>(src.data()), c->fourcc, kW, kH, c->pitch, false, src.size()};
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint8_t* out = c->toYuy2 ? conv.ConvertOutput(pic, false) : conv.ConvertInput(pic);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    const double ours =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        double(state.iterations());
    state.counters["ours_ms"] = ours;
    const FfmpegTime ff = FfmpegMsPerFrame(*c, src);
    if (ff.total > 0) {
        state.counters["ffmpeg_ms"] = ff.total;
        state.counters["speedup"] = ff.total / ours;
        // ffmpeg's conversion alone, where it does one.
        const double net = ff.total - ff.readOnly;
        if (net > 0) {
            state.counters["ffmpeg_net_ms"] = net;
            state.counters["speedup_net"] = net / ours;
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

// The scalar kernels for the same conversions, to show what the vector path
// buys.
void BM_ConversionScalar(benchmark::State& state, const Conversion* c) {
    const std::vector<uint8_t> src = MakeSource(*c);
    CPixelConverter conv(PixelConverterKernelsC());
    if (!conv.Init(kW, kH, kW)) {
        state.SkipWithError("Init failed");
        return;
    }
    HostPicture pic{
        const_cast<uint8_t*>(src.data()), c->fourcc, kW, kH, c->pitch, false, src.size()};
    for (auto _ : state) {
        uint8_t* out = c->toYuy2 ? conv.ConvertOutput(pic, false) : conv.ConvertInput(pic);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}

const bool kRegistered = [] {
    for (const Conversion& c : kConversions) {
        benchmark::RegisterBenchmark((std::string("Conversion/") + c.name).c_str(), BM_Conversion,
                                     &c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("ConversionScalar/") + c.name).c_str(),
                                     BM_ConversionScalar, &c)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
