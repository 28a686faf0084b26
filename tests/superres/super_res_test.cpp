// The super-resolution filter through the shell: look-ahead, order and times
// of delivery, flush and drain, the direct path, route and enable switches
// mid-stream, and its own sizing rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/pictures.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"
#include "superres/super_res.h"
#include "superres/super_res_test_hooks.h"

namespace {

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

uint64_t PictureHash(const CVideoFrame& f) {
    uint64_t h = 1469598103934665603ull;
    auto rows = [&](const uint8_t* p, int pitch, int width, int height) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                h = (h ^ p[static_cast<size_t>(y) * pitch + x]) * 1099511628211ull;
    };
    const int w = f.m_info.m_width, ht = f.m_info.m_height, pitch = f.m_info.m_pitch;
    rows(f.m_picture.m_y, pitch, w, ht);
    rows(f.m_picture.m_v, pitch / 2, w / 2, ht / 2);
    rows(f.m_picture.m_u, pitch / 2, w / 2, ht / 2);
    return h;
}

// Records every delivery and whether two ever overlapped.
struct Recorder {
    std::mutex lock;
    std::vector<int64_t> starts, stops;
    std::vector<int> widths;
    // Luma row captureRow of every delivery, when it is not negative.
    int captureRow = -1;
    std::vector<std::vector<uint8_t>> rows;
    // With hashPictures, a 64-bit FNV-1a of every delivered picture (luma,
    // then V, then U, the picture's own samples only).
    bool hashPictures = false;
    std::vector<uint64_t> hashes;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return starts.size();
    }
    static int Deliver(void* context, CVideoFrame* f) {
        Recorder* r = static_cast<Recorder*>(context);
        if (r->inside.fetch_add(1) != 0) r->overlapped = true;
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> g(r->lock);
            r->starts.push_back(f->m_startTime);
            r->stops.push_back(f->m_stopTime);
            r->widths.push_back(f->m_info.m_width);
            if (r->captureRow >= 0) {
                const uint8_t* y = f->m_picture.m_y + static_cast<size_t>(r->captureRow) *
                                                          static_cast<size_t>(f->m_info.m_pitch);
                r->rows.emplace_back(y, y + f->m_info.m_width);
            }
            if (r->hashPictures) r->hashes.push_back(PictureHash(*f));
        }
        r->inside.fetch_sub(1);
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

constexpr int64_t kDuration = 400000;

// A host running the shell in processing mode 3 with super-resolution on.
struct Rig {
    Recorder rec;
    std::unique_ptr<VXShell, ShellDeleter> shell;
    std::vector<uint8_t> picture;
    CVideoFrame frame;
    int w, h;
    int64_t next = 0;
    // The picture of frame k, sample (x, y); the moving texture when unset.
    std::function<uint8_t(int, int, int64_t)> pattern;
    Rig(int width, int height, int workers, int outW = 0, int outH = 0) : w(width), h(height) {
        vxp::SetProcessorCountOverride(workers);
        int result = -1;
        shell.reset(CreateVXShell(nullptr, &result, workers));
        shell->SetCallback0(&rec, &Recorder::Deliver);
        EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
        shell->SetProcessingMode(3);
        FrameInfo info;
        info.m_width = w;
        info.m_height = h;
        info.m_pitch = w;
        info.m_bufferWidth = (w + 15) & ~15;
        info.m_bufferHeight = (h + 15) & ~15;
        info.m_paddedPitch = info.m_bufferWidth + 32;
        info.m_paddedHeight = info.m_bufferHeight + 32;
        info.m_outputWidth = w;
        info.m_outputHeight = h;
        EXPECT_EQ(shell->SetFrameInfo(info), 1);
        if (outW > 0) shell->SetOutputSize(outW, outH, false);
        shell->SetSuperResLevel(1);
        EXPECT_EQ(shell->EnableRVHD(true), 1);
        shell->Start();
        picture.resize(static_cast<size_t>(w) * h * 3 / 2);
    }
    ~Rig() {
        shell.reset();
        vxp::SetProcessorCountOverride(0);
    }
    // A textured picture moving one sample a frame.
    void Feed(int n = 1) {
        for (int i = 0; i < n; ++i, ++next) {
            const size_t luma = static_cast<size_t>(w) * h;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    picture[static_cast<size_t>(y) * w + x] =
                        pattern ? pattern(x, y, next)
                                : static_cast<uint8_t>(((x + next) * 7 + y * 3) % 200 +
                                                       (((x + next) / 8 + y / 8) % 2) * 40);
            std::memset(picture.data() + luma, 128, luma / 2);
            frame.m_info = FrameInfo{};
            frame.m_picture = YuvBuffer{};
            frame.m_picture.m_buffer = picture.data();
            frame.m_fourcc = frame.m_fourccOriginal = FOURCC_YV12;
            frame.m_startTime = next * kDuration;
            frame.m_stopTime = (next + 1) * kDuration;
            shell->ProcessFrameConverted(&frame, false);
        }
    }
    void ExpectInOrder(int64_t first, size_t count) {
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_EQ(rec.starts.size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(rec.starts[i], (first + static_cast<int64_t>(i)) * kDuration) << i;
            EXPECT_EQ(rec.stops[i], (first + static_cast<int64_t>(i) + 1) * kDuration) << i;
        }
        EXPECT_FALSE(rec.overlapped.load());
    }
};

// Waits for n deliveries, up to 30 s; the count at the end. The limit only
// stops a hang: under ThreadSanitizer on a loaded machine, ten frames of an
// eight-worker team have taken over a second.
size_t WaitFor(Recorder& r, size_t n) {
    for (int i = 0; i < 6000 && r.Count() < n; ++i) vxp::Sleep(5);
    return r.Count();
}

}  // namespace

TEST(SuperRes, HoldsThirtyFramesThenDeliversAllInOrderAfterDrain) {
    Rig rig(64, 48, 2);
    rig.Feed(30);
    vxp::Sleep(50);
    EXPECT_EQ(rig.rec.Count(), 0u) << "30 frames of look-ahead";
    rig.Feed(1);  // the 31st releases the first
    EXPECT_EQ(WaitFor(rig.rec, 1), 1u);
    rig.Feed(69);
    EXPECT_GE(WaitFor(rig.rec, 70), 70u);
    rig.shell->Drain();
    rig.ExpectInOrder(0, 100);
    // Doubled grid: the output keeps the input size when none was asked for.
    EXPECT_EQ(rig.rec.widths.front(), 64);
}

TEST(SuperRes, FlushDiscardsTheLookAheadAndRestartsIt) {
    Rig rig(64, 48, 2);
    rig.Feed(35);
    EXPECT_EQ(WaitFor(rig.rec, 5), 5u);
    rig.shell->Flush();
    rig.shell->Start();
    EXPECT_EQ(rig.rec.Count(), 5u) << "the 30 queued frames are discarded";
    rig.Feed(30);
    vxp::Sleep(50);
    EXPECT_EQ(rig.rec.Count(), 5u) << "the look-ahead fills again";
    rig.shell->Drain();
    std::lock_guard<std::mutex> g(rig.rec.lock);
    ASSERT_EQ(rig.rec.starts.size(), 35u);
    EXPECT_EQ(rig.rec.starts[5], 35 * kDuration);
    EXPECT_EQ(rig.rec.starts.back(), 64 * kDuration);
}

namespace {

// Keeps the pipeline's engine from numbering until a drain has been asked
// for (at most ten seconds, so that a fault cannot hang the suite).
void HoldUntilDrainAsked(void* ran, const CEngineThread& engine) {
    static_cast<std::atomic<bool>*>(ran)->store(true);
    for (int i = 0; i < 10000 && engine.m_command.load() != CEngineThread::kCommandDrain &&
                    engine.m_phase.load() != CEngineThread::kPhaseDraining;
         ++i)
        vxp::Sleep(1);
}

}  // namespace

// The host's Drain sends the queued frames on as they would have left had it
// come later: streams around the look-ahead's length give the same pictures
// whether the drain finds the engine yet to number the last frame's arrival
// (held until the drain is asked for) or idle, with everything done that
// needs no more input.
TEST(SuperRes, DeliveredPicturesDoNotDependOnWhenTheDrainComes) {
    auto due = [](int frames) { return static_cast<size_t>(std::max(0, frames - 30)); };
    auto waitFor = [](Recorder& r, size_t n) {
        for (int i = 0; i < 2000 && r.Count() < n; ++i) vxp::Sleep(5);
    };
    for (int frames = 29; frames <= 33; ++frames) {
        SCOPED_TRACE(frames);
        std::vector<std::vector<uint8_t>> rows[2];
        for (const bool late : {false, true}) {
            SCOPED_TRACE(late ? "drained once the engine is idle" : "drained at once");
            Rig rig(64, 48, 2);
            rig.shell->SetSuperResLevel(6);
            rig.rec.captureRow = 21;
            rig.Feed(frames - 1);
            std::atomic<bool> held{false};
            if (!late) {
                // Whatever the frames so far let leave has left: the next
                // numbering is the last frame's.
                waitFor(rig.rec, due(frames - 1));
                super_res_test_hooks::OnceBeforeNextNumbering(&HoldUntilDrainAsked, &held);
            }
            rig.Feed(1);
            if (late) waitFor(rig.rec, due(frames));
            rig.shell->Drain();
            super_res_test_hooks::OnceBeforeNextNumbering(nullptr, nullptr);
            EXPECT_EQ(held.load(), !late);
            rig.ExpectInOrder(0, static_cast<size_t>(frames));
            std::lock_guard<std::mutex> g(rig.rec.lock);
            rows[late] = rig.rec.rows;
        }
        ASSERT_EQ(rows[0].size(), rows[1].size());
        int differing = 0;
        for (size_t k = 0; k < rows[0].size(); ++k) differing += rows[0][k] != rows[1][k];
        EXPECT_EQ(differing, 0);
    }
}

// Above 720 x 576 pixels there is no look-ahead: a frame has left once the
// worker it went to is needed again.
TEST(SuperRes, LargePicturesTakeTheDirectPathWithoutLookAhead) {
    const int workers = 2;
    Rig rig(722, 576, workers);
    for (int k = 0; k < 6; ++k) {
        rig.Feed(1);
        if (k >= workers) {
            EXPECT_GE(rig.rec.Count(), static_cast<size_t>(k - workers + 1)) << k;
        }
    }
    rig.shell->Drain();
    rig.ExpectInOrder(0, 6);
    EXPECT_TRUE(rig.shell->m_superRes->Direct());
}

// A picture whose height is no multiple of 16 leaves slack rows below it
// in the working planes, which the deblocking and the temporal stage read.
// The direct path hands its planes round the output workers, so the slack
// must come from the frame itself, not from whichever frame last used the
// planes: the delivered pictures are the same for one and eight workers.
TEST(SuperRes, DirectPathPicturesDoNotDependOnTheWorkerCount) {
    const int w = 1920, h = 1080, frames = 5;
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", frames);
    std::vector<std::vector<std::vector<uint8_t>>> runs;
    for (int workers : {1, 8}) {
        SCOPED_TRACE(workers);
        Rig rig(w, h, workers);
        // The carried clip, enlarged: real motion for the temporal stage.
        rig.pattern = [&](int x, int y, int64_t k) {
            const testpic::Y4mFrame& f = clip[static_cast<size_t>(k) % clip.size()];
            return f.y[static_cast<size_t>(y * f.height / h) * f.width + x * f.width / w];
        };
        rig.rec.captureRow = h - 1;
        rig.Feed(frames);
        rig.shell->Drain();
        ASSERT_TRUE(rig.shell->m_superRes->Direct());
        std::lock_guard<std::mutex> g(rig.rec.lock);
        ASSERT_EQ(rig.rec.rows.size(), static_cast<size_t>(frames));
        runs.push_back(rig.rec.rows);
    }
    for (int k = 0; k < frames; ++k) EXPECT_EQ(runs[1][k], runs[0][k]) << "frame " << k;
}

// The pipeline's pictures (look-ahead, fusion, temporal stage, enhancement
// and enlargement) are the same for every worker count: the fusion, the
// temporal stage and the output workers split their work by rows and by
// frames, and none of those splits may show. Whole blocks and a size with
// slack, and a wide fusion window, on the carried clip.
TEST(SuperRes, PipelinePicturesDoNotDependOnTheWorkerCount) {
    const int frames = 33;  // the look-ahead and two more
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 30);
    const struct { int w, h, level; } cases[] = {{112, 80, 6}, {98, 66, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        std::vector<std::vector<uint64_t>> runs;
        for (int workers : {1, 2, 3, 8}) {
            SCOPED_TRACE(workers);
            Rig rig(c.w, c.h, workers, 2 * c.w, 2 * c.h);
            rig.shell->SetSuperResLevel(c.level);
            rig.pattern = [&](int x, int y, int64_t k) {
                const testpic::Y4mFrame& f = clip[static_cast<size_t>(k) % clip.size()];
                return f.y[static_cast<size_t>(y * f.height / c.h) * f.width + x * f.width / c.w];
            };
            rig.rec.hashPictures = true;
            rig.Feed(frames);
            rig.shell->Drain();
            ASSERT_FALSE(rig.shell->m_superRes->Direct());
            rig.ExpectInOrder(0, frames);
            std::lock_guard<std::mutex> g(rig.rec.lock);
            runs.push_back(rig.rec.hashes);
        }
        for (size_t r = 1; r < runs.size(); ++r)
            for (int k = 0; k < frames; ++k)
                EXPECT_EQ(runs[r][k], runs[0][k]) << "run " << r << ", frame " << k;
    }
}

// Phase (radians) of the sinusoid of `freq` cycles per input sample that
// best fits a delivered row, output sample i standing at input position
// (i + 0.5) x in / out - 0.5 (the centre of the output sample); the 32
// samples at each end are left out.
double FittedPhase(const std::vector<uint8_t>& row, int in, double freq) {
    const double kPi = 3.14159265358979323846;
    const int out = static_cast<int>(row.size());
    double m[3][4] = {};
    for (int i = 32; i < out - 32; ++i) {
        const double p = (i + 0.5) * in / out - 0.5, a = std::sin(2 * kPi * freq * p),
                     b = std::cos(2 * kPi * freq * p), f[3] = {a, b, 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += f[r] * f[c];
            m[r][3] += f[r] * row[i];
        }
    }
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            if (r != c) {
                const double k = m[r][c] / m[c][c];
                for (int j = 0; j < 4; ++j) m[r][j] -= k * m[c][j];
            }
    // v = A sin(t + phase) = A cos(phase) sin t + A sin(phase) cos t.
    return std::atan2(m[1][3] / m[1][1], m[0][3] / m[0][0]);
}

// Enlarged twice across, on the pipeline's doubled grid and on the direct
// path, the output covers the picture the input covers: a still sinusoid
// keeps its phase at the output samples' centres. Half an output sample off
// would be 0.1 radians.
TEST(SuperRes, EnlargedOutputCoversThePictureItsInputCovers) {
    const double kPi = 3.14159265358979323846, freq = 1.0 / 16, phase = 0.7;
    const int sizes[][2] = {{176, 144}, {736, 576}};
    for (auto& sz : sizes) {
        SCOPED_TRACE(sz[0]);
        Rig rig(sz[0], sz[1], 2, 2 * sz[0], sz[1]);
        rig.rec.captureRow = sz[1] / 2;
        rig.pattern = [&](int x, int, int64_t) {
            return static_cast<uint8_t>(
                std::lround(128 + 60 * std::sin(2 * kPi * freq * x + phase)));
        };
        rig.Feed(34);
        rig.shell->Drain();
        std::lock_guard<std::mutex> g(rig.rec.lock);
        ASSERT_EQ(rig.rec.rows.size(), 34u);
        for (size_t k = 31; k < rig.rec.rows.size(); ++k) {
            ASSERT_EQ(rig.rec.rows[k].size(), static_cast<size_t>(2 * sz[0]));
            EXPECT_NEAR(FittedPhase(rig.rec.rows[k], sz[0], freq), phase, 0.03) << k;
        }
    }
}

// Switching the route to the main processor and back, and the filter off and
// on, never lets two threads deliver at once nor puts frames out of order.
TEST(SuperRes, RouteAndEnableSwitchesKeepOneDelivererAndTheOrder) {
    Rig rig(64, 48, 3);
    for (int round = 0; round < 4; ++round) {
        rig.Feed(33);
        rig.shell->SetFrameRate(round % 2 == 0 ? 25 : 0);
        rig.Feed(33);
        rig.shell->EnableRVHD(false);
        rig.Feed(3);
        rig.shell->EnableRVHD(true);
    }
    rig.shell->Drain();
    std::lock_guard<std::mutex> g(rig.rec.lock);
    EXPECT_FALSE(rig.rec.overlapped.load());
    EXPECT_GT(rig.rec.starts.size(), 12u);
    for (size_t i = 1; i < rig.rec.starts.size(); ++i)
        EXPECT_GT(rig.rec.starts[i], rig.rec.starts[i - 1]) << i;
}

// The whole lifecycle with teams of different sizes (run under
// ThreadSanitizer): frames out are the same whatever the team.
TEST(SuperRes, LifecycleWithOneTwoAndEightWorkers) {
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        Rig rig(64, 48, workers, 128, 96);
        EXPECT_EQ(rig.shell->m_superRes->WorkerCount(), workers);
        rig.Feed(40);
        EXPECT_EQ(WaitFor(rig.rec, 10), 10u);
        rig.shell->Flush();
        rig.shell->Start();
        rig.Feed(35);
        rig.shell->Drain();
        std::lock_guard<std::mutex> g(rig.rec.lock);
        ASSERT_EQ(rig.rec.starts.size(), 45u);
        EXPECT_EQ(rig.rec.starts[9], 9 * kDuration);
        EXPECT_EQ(rig.rec.starts[10], 40 * kDuration);
        EXPECT_EQ(rig.rec.widths.back(), 128);
        EXPECT_FALSE(rig.rec.overlapped.load());
    }
}

TEST(SuperRes, LevelAndStrengthTables) {
    const struct {
        int level, fusion, enhancer;
    } rows[] = {{1, 1, 6},  {2, 2, 7},   {3, 3, 8},   {4, 4, 8},  {5, 5, 9},
                {6, 6, 10}, {7, 15, 10}, {8, 30, 10}, {0, 6, 10}, {9, 6, 10}};
    for (const auto& r : rows) {
        EXPECT_EQ(CSuperRes::FusionRadiusForLevel(r.level), r.fusion) << r.level;
        EXPECT_EQ(CSuperRes::EnhancerRadiusForLevel(r.level), r.enhancer) << r.level;
    }
    EXPECT_EQ(CSuperRes::OutputSharpenStrength(2.0f, 128), 32);
    EXPECT_EQ(CSuperRes::OutputSharpenStrength(1.5f, 128), 16);
    EXPECT_EQ(CSuperRes::OutputSharpenStrength(1.0f, 128), 0);
    vxp::SetProcessorCountOverride(1);
    CSuperRes sr(1);
    sr.SetLevel(9);
    EXPECT_EQ(sr.Level(), 9);
    EXPECT_EQ(sr.Pipeline().Fusion().m_radius, 6);
    sr.SetStrength(100);
    EXPECT_EQ(sr.ContrastStrength(), 128);
    sr.SetStrength(200);
    EXPECT_EQ(sr.ContrastStrength(), 200);
    vxp::SetProcessorCountOverride(0);
}

// Where detail enhancement runs and how far the output is sharpened follow
// the doubled height against 576 lines; with the route to the main
// processor the output keeps the input size.
TEST(SuperRes, OutputSizingChoosesWhereToEnhance) {
    vxp::SetProcessorCountOverride(2);
    const struct {
        int w, h, ow, oh;
        bool toNext, before;
        float ratio;
        int outW;
    } cases[] = {
        {720, 480, 1280, 720, false, false, 1.5f, 1280},
        {352, 288, 704, 576, false, true, 2.0f, 704},
        {720, 480, 1920, 1080, true, false, 1.0f, 720},
    };
    for (const auto& c : cases) {
        CSuperRes sr(2);
        FrameInfo info;
        info.m_width = c.w;
        info.m_height = c.h;
        info.m_pitch = c.w;
        info.m_bufferWidth = c.w;
        info.m_bufferHeight = c.h;
        info.m_outputWidth = c.w;
        info.m_outputHeight = c.h;
        EXPECT_EQ(sr.SetFrameInfo(info), 1);
        if (c.toNext) sr.SetPassToNext(true);
        EXPECT_EQ(sr.SetOutputSize(c.ow, c.oh, 2), 1);
        ASSERT_EQ(sr.SetEnable(true), 1);
        CVideoFrame f;  // the first frame takes the enable and the route
        std::vector<uint8_t> pic(static_cast<size_t>(c.w) * c.h * 3 / 2, 100);
        f.m_picture.m_buffer = pic.data();
        f.SetSize(c.w, c.h, c.w);
        sr.ProcessFrame(&f);
        EXPECT_EQ(sr.EnhanceBeforeScaling(), c.before) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(sr.OutputRatio(), c.ratio);
        EXPECT_EQ(sr.OutputWidth(), c.outW);
        EXPECT_EQ(sr.SetOutputSize(7, 9, 2), 0) << "odd sizes are refused";
        EXPECT_EQ(sr.SetOutputSize(640, 480, 3), 0) << "only the doubled grid";
    }
    vxp::SetProcessorCountOverride(0);
}

// New input and output sizes mid-stream: the workers' planes and their lazily
// made stages follow (run under AddressSanitizer), and frames of each size
// come out at the output size in force.
TEST(SuperRes, SizeChangesMidStreamResizeEveryStage) {
    Rig rig(64, 48, 2, 128, 96);
    rig.Feed(40);
    rig.shell->SetOutputSize(96, 64, false);
    rig.Feed(5);
    rig.w = 96;
    rig.h = 80;
    rig.picture.resize(static_cast<size_t>(rig.w) * rig.h * 3 / 2);
    ASSERT_EQ(rig.shell->SetFrameSize(rig.w, rig.h, rig.w), 1);
    FrameInfo info;
    info.m_width = info.m_pitch = info.m_bufferWidth = info.m_outputWidth = rig.w;
    info.m_height = info.m_bufferHeight = info.m_outputHeight = rig.h;
    info.m_paddedPitch = rig.w + 32;
    info.m_paddedHeight = rig.h + 32;
    ASSERT_EQ(rig.shell->SetFrameInfo(info), 1);
    rig.shell->SetOutputSize(192, 160, false);
    rig.Feed(35);
    rig.shell->Drain();
    std::lock_guard<std::mutex> g(rig.rec.lock);
    ASSERT_GE(rig.rec.widths.size(), 45u);
    EXPECT_EQ(rig.rec.widths.front(), 128);
    EXPECT_EQ(rig.rec.widths.back(), 192);
    EXPECT_EQ(std::count(rig.rec.widths.begin(), rig.rec.widths.end(), 192), 35);
    EXPECT_FALSE(rig.rec.overlapped.load());
}

// The shell takes pictures up to 8192 a side; the narrowest and the widest
// of them that fit the look-ahead path's pixel count go through the fusion,
// which then works on a grid up to 16384 a side, and a wider picture takes
// the direct path. Frames are held for the look-ahead where there is one
// (the filter did not switch itself off) and all come out, in order, at
// their own size.
TEST(SuperRes, ExtremeAspectPicturesUpTo8192ASideAreSuperResolved) {
    const struct {
        int w, h;
        bool direct;
    } sizes[] = {{8190, 32, false}, {32, 8190, false}, {8192, 64, true}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        Rig rig(s.w, s.h, 2);
        rig.Feed(3);
        if (!s.direct) {
            EXPECT_EQ(rig.rec.Count(), 0u) << "held for the look-ahead";
        }
        rig.shell->Drain();
        EXPECT_TRUE(rig.shell->m_superRes->Enabled());
        EXPECT_EQ(rig.shell->m_superRes->Direct(), s.direct);
        rig.ExpectInOrder(0, 3);
        std::lock_guard<std::mutex> g(rig.rec.lock);
        for (int width : rig.rec.widths) EXPECT_EQ(width, s.w);
    }
}
