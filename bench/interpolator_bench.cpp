// Motion-compensated frame interpolation at 1920x1080.
//
// InterpolatorRender*: one interpolated output picture per iteration on one
// core (projection, refinement, quarter-pel rendering, post pass, fade), on
// a textured pan with an object moving against it, vectors from the block
// motion search; the scalar kernels and the linear blend alongside.
//
// InterpolatorShell: 30 -> 60 fps through the shell with 2 and 8 render
// workers on the same clip that ffmpeg's minterpolate (mi_mode=mci, one
// thread) converts in the same run. Counters: out_fps, ffmpeg_out_fps and
// speedup = out_fps / ffmpeg_out_fps. KVMIREL_BENCH_NO_FFMPEG=1 skips ffmpeg.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernels/motion_search.h"
#include "common/frame_geometry.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "mainproc/frame_interpolator.h"
#include "mainproc/mirel_process.h"
#include "platform/platform.h"

namespace {

// One synthetic clip drives two measurements. For the render timing, History() loads two
// neighbouring pictures into frame objects, Estimate() fills in their vectors, and the
// interpolator then renders the same job repeatedly. For the shell timing, the clip is fed in a
// loop with steadily rising timestamps while a callback counts the pictures that come out. The
// clip is then written to raw files for ffmpeg, whose rate is cached for the later shell run.
constexpr int kW = 1920, kH = 1080, kClipFrames = 8;

int Texture(int x, int y) {
    // The value depends on the coordinates alone, so shifting them moves the grain along with the
    // waves and gives the search an exact match. The unsigned casts let the hash wrap without
    // overflow, also for the negative coordinates found at the left and top edges.
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const double v =
        128 + 55 * std::sin(0.021 * x + 0.013 * y) + 35 * std::cos(0.07 * x - 0.017 * y);
    // The waves span 38..218 and the grain adds -8..7, so results stay within 30..225 and the
    // clamp is only a guard.
    return std::clamp(static_cast<int>(v) + static_cast<int>(h & 15) - 8, 0, 255);
}

// 30 fps yuv420p frames (Y, U, V): the background pans (3, 1) px a frame, a
// bright square crosses it at (-8, 4).
const std::vector<std::vector<uint8_t>>& Clip() {
    static const std::vector<std::vector<uint8_t>> clip = [] {
        std::vector<std::vector<uint8_t>> c(kClipFrames);
        for (int k = 0; k < kClipFrames; ++k) {
            std::vector<uint8_t>& p = c[k];
            p.resize(size_t(kW) * kH * 3 / 2);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    // The square covers x 1200..1499, y 300..599 in frame 0 and x 1144..1443, y
                    // 328..627 in frame 7, so it never leaves the picture.
                    const bool square = x >= 1200 - 8 * k && x < 1500 - 8 * k && y >= 300 + 4 * k &&
                                        y < 600 + 4 * k;
                    // Subtracting the shift moves the content right and down: pixel (100, 50) of
                    // frame 1 shows texture point (97, 49), which frame 0 had at (97, 49).
                    p[size_t(y) * kW + x] =
                        uint8_t(square ? 220 - ((x ^ y) & 15) : Texture(x - 3 * k, y - k));
                }
            uint8_t* u = p.data() + size_t(kW) * kH;
            uint8_t* v = u + size_t(kW / 2) * (kH / 2);
            for (int y = 0; y < kH / 2; ++y)
                for (int x = 0; x < kW / 2; ++x) {
                    // Chroma samples the texture at doubled coordinates, so it pans with the luma,
                    // by 1.5 chroma samples across a frame. The offsets 500 and 300 keep U and V
                    // from following the luma pattern, and halving keeps both near mid-range.
                    u[y * (kW / 2) + x] = uint8_t(Texture(2 * x - 3 * k + 500, 2 * y - k) / 2 + 64);
                    v[y * (kW / 2) + x] =
                        uint8_t(192 - Texture(2 * x - 3 * k, 2 * y - k + 300) / 2);
                }
        }
        return c;
    }();
    return clip;
}

FrameInfo Geometry() { return testpic::HostFrameInfo(kW, kH, kW, kH); }

// Loads one clip picture as a reference frame. m_info is set before Allocate, and the padded
// picture is complete before it is copied to m_reference, whose luma Estimate() searches. The
// single memcpy relies on the three planes lying back to back in both buffers.
std::unique_ptr<CVideoFrame> History(const std::vector<uint8_t>& f) {
    auto r = std::make_unique<CVideoFrame>();
    r->m_info = Geometry();
    r->Allocate(true, false, 16);
    const uint8_t* u = f.data() + size_t(kW) * kH;
    const uint8_t* v = u + size_t(kW / 2) * (kH / 2);
    r->CopyPlanesPadded(f.data(), u, v, kW, r->m_picture.m_y, r->m_picture.m_u, r->m_picture.m_v);
    const size_t bytes = size_t(r->m_info.m_paddedPitch) * r->m_info.m_paddedHeight * 3 / 2;
    std::memcpy(r->m_reference.m_buffer, r->m_picture.m_buffer, bytes);
    r->ExtendBorders();
    return r;
}

// The motion estimation of the main processor for one pair of pictures.
void Estimate(CVideoFrame* a, CVideoFrame* b) {
    const FrameInfo& info = a->m_info;
    // Two searches run in opposite directions: pg looks for blocks of a in b, ng for blocks of b
    // in a.
    MotionSearchContext pg, ng;
    pg.Allocate(info.m_paddedPitch, info.m_paddedHeight, 128, 1);
    ng.Allocate(info.m_paddedPitch, info.m_paddedHeight, 128, 1);
    pg.m_pCurrent = a->m_reference.m_baseY;
    pg.m_pReference = b->m_reference.m_baseY;
    pg.SelectAnchor();
    ng.m_pCurrent = b->m_reference.m_baseY;
    ng.m_pReference = a->m_reference.m_baseY;
    // ng makes no SelectAnchor call of its own. It takes the start block from pg, so this must
    // follow pg.SelectAnchor() and precede the sweeps; a records the same anchor.
    ng.m_startBlockX = a->m_anchorX = pg.m_startBlockX;
    ng.m_startBlockY = a->m_anchorY = pg.m_startBlockY;
    for (int j = 0; j < pg.m_blockCount; ++j) ng.m_pBlocks[j].m_zeroSad = pg.m_pBlocks[j].m_zeroSad;
    pg.Sweep();
    ng.Sweep();
    for (int j = 0; j < pg.m_blockCount; ++j) {
        // Results are stored crosswise: the search from a into b becomes the forward vector of b,
        // and the search from b into a the backward vector of a.
        auto& f = b->m_pBlocks[j].m_history;
        f.m_forwardVector[0] = pg.m_pBlocks[j].m_mvX;
        f.m_forwardVector[1] = pg.m_pBlocks[j].m_mvY;
        f.m_forwardSad = pg.m_pBlocks[j].m_bestSad;
        auto& k = a->m_pBlocks[j].m_history;
        k.m_backwardVector[0] = ng.m_pBlocks[j].m_mvX;
        k.m_backwardVector[1] = ng.m_pBlocks[j].m_mvY;
        k.m_backwardSad = ng.m_pBlocks[j].m_bestSad;
    }
}

// The two motion modes take the same path and differ only in the flag given to the interpolator's
// constructor.
enum class Render { kMotion, kMotionScalar, kBlend };

void BM_InterpolatorRender(benchmark::State& state, Render mode) {
    // Loading and motion search happen before the loop, so only rendering is timed. The job keeps
    // plain pointers to a and b, which must outlive it.
    auto a = History(Clip()[2]), b = History(Clip()[3]);
    Estimate(a.get(), b.get());
    CVideoFrame job;
    job.m_info = Geometry();
    job.Allocate(false, false, 16);
    job.m_pRefA = a.get();
    job.m_pRefB = b.get();
    // Equal weights ask for the picture halfway between the two references.
    job.m_weightA = job.m_weightB = 1;
    job.m_interpolate = true;
    CFrameInterpolator ip(mode != Render::kMotionScalar);
    ip.SetGrid(job.m_info.m_paddedPitch, job.m_info.m_paddedHeight);
    int refined = 0;
    for (auto _ : state) {
        if (mode == Render::kBlend) {
            ip.LinearBlend(&job);
        } else {
            ip.ResetLevel();  // full motion compensation, no fade
            ip.RenderJob(&job);
        }
        benchmark::ClobberMemory();
    }
    // Counts blocks whose lowest refine flag is set after the last iteration; it is not a sum over
    // iterations.
    for (int i = 0; i < ip.m_blocksAcross * ip.m_blocksDown; ++i)
        refined += job.m_pBlocks[i].m_workspace.m_refineFlags & 1;
    if (mode != Render::kBlend) {
        state.counters["refined_blocks"] = refined;
        state.counters["holes_pct"] = job.m_holePercent;
    }
}

// ---- through the shell, beside ffmpeg ---------------------------------

double ChildCpuSeconds(const std::string& cmd) {
    // RUSAGE_CHILDREN counts children that have ended and been waited for. std::system waits, so
    // the difference between the two readings is the command's user plus system time. A failed
    // command gives -1.
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const int rc = std::system(cmd.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0) return -1;
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
}

// Output frames per CPU second of ffmpeg's minterpolate on the clip, with
// start-up and input reading taken out by the difference of two runs.
double FfmpegOutFps() {
    // -2 means not tried yet and -1 no result. Storing -1 first makes the early returns final, so
    // ffmpeg is not tried again for the next worker count.
    static double cached = -2;
    if (cached > -2) return cached;
    cached = -1;
    const char* skip = std::getenv("KVMIREL_BENCH_NO_FFMPEG");
    if ((skip && *skip == '1') || std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        return cached;
    // The process id keeps concurrent runs from sharing files, and /dev/shm holds them in memory,
    // which keeps disk reads out of the comparison.
    const std::string base = "/dev/shm/kvmirel_interp_" + std::to_string(getpid());
    const int few = 3, many = 9;
    for (int n : {few, many}) {
        FILE* f = std::fopen((base + "_" + std::to_string(n) + ".yuv").c_str(), "wb");
        if (!f) return cached;
        for (int i = 0; i < n; ++i)
            std::fwrite(Clip()[i % kClipFrames].data(), 1, Clip()[0].size(), f);
        std::fclose(f);
    }
    auto cmd = [&](int n) {
        return "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 "
               "-f rawvideo -pix_fmt yuv420p -s " +
               std::to_string(kW) + "x" + std::to_string(kH) + " -r 30 -i " + base + "_" +
               std::to_string(n) + ".yuv -vf minterpolate=fps=60:mi_mode=mci -f null -";
    };
    const double a = ChildCpuSeconds(cmd(few)), b = ChildCpuSeconds(cmd(many));
    for (int n : {few, many}) std::remove((base + "_" + std::to_string(n) + ".yuv").c_str());
    // The factor 2 is for 60 fps out of 30 in. With 2 s for 3 frames and 5 s for 9, the result is
    // 2 * 6 / 3 = 4 frames per CPU second. The test also rejects a failed run, since -1 fails it
    // on either side.
    if (a > 0 && b > a) cached = 2.0 * (many - few) / (b - a);
    return cached;
}

struct Counter {
    // Atomic, so Deliver may run on another thread than the one reading the count. Relaxed order
    // is enough because no other data depends on it.
    std::atomic<int64_t> frames{0};
    static int Deliver(void* context, CVideoFrame* f) {
        static_cast<Counter*>(context)->frames.fetch_add(1, std::memory_order_relaxed);
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

void BM_InterpolatorShell(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    // The override is in place before the shell is created and is cleared only after the shell is
    // deleted.
    vxp::SetProcessorCountOverride(workers);
    Counter counter;
    int result = 0;
    VXShell* shell = CreateVXShell(nullptr, &result, workers);
    shell->SetCallback0(&counter, &Counter::Deliver);
    shell->SetFrameSize(kW, kH, kW);
    shell->SetFrameInfo(Geometry());
    shell->m_mirel->SetFrameRate(60);
    shell->Start();
    std::vector<uint8_t> picture(Clip()[0].size());
    CVideoFrame record;
    int64_t k = 0;
    auto feed = [&] {
        std::copy(Clip()[k % kClipFrames].begin(), Clip()[k % kClipFrames].end(), picture.begin());
        // The clip is yuv420p; the chain takes YV12 (V before U).
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = picture.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_IYUV;
        // A frame lasts 333333 units, a thirtieth of ten million, and stops where the next one
        // starts. k keeps growing when the clip wraps: k = 9 shows clip picture 1 again but starts
        // at 2999997.
        record.m_startTime = k * 333333;
        record.m_stopTime = (k + 1) * 333333;
        shell->ProcessFrameConverted(&record, false);
        ++k;
    };
    // Four frames go through before the count and clock are read, which keeps start-up out of the
    // rate.
    for (int i = 0; i < 4; ++i) feed();
    shell->Flush();
    const int64_t before = counter.frames.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) feed();
    // Flushing before the clock is read charges its time to out_fps, along with the pictures it
    // delivers.
    shell->Flush();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double fps = (counter.frames.load() - before) / seconds;
    delete shell;
    vxp::SetProcessorCountOverride(0);
    state.counters["out_fps"] = fps;
    // ffmpeg runs once the shell is gone, so the two do not compete for cores. Without a result
    // both comparison counters are left out.
    const double ff = FfmpegOutFps();
    if (ff > 0) {
        state.counters["ffmpeg_out_fps"] = ff;
        state.counters["speedup"] = fps / ff;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_InterpolatorRender, Motion1080p, Render::kMotion)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InterpolatorRender, MotionScalar1080p, Render::kMotionScalar)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InterpolatorRender, LinearBlend1080p, Render::kBlend)
    ->Unit(benchmark::kMillisecond);
// An iteration is one input picture, so the reported time is per input, while out_fps counts
// output pictures.
BENCHMARK(BM_InterpolatorShell)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
