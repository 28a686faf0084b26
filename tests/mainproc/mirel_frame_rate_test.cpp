// Frame-rate conversion and ordered output: the conversion choice, the
// cadence times and weights against exact fractions, delivery order with
// workers finishing out of order, back-pressure, quality dropping, motion
// estimation and the lifecycle calls with jobs in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/pictures.h"
#include "mainproc/linear_blend.h"
#include "mainproc/mirel_process.h"
#include "mainproc/mirel_test_hooks.h"
#include "mainproc/mirel_test_host.h"

using namespace mireltest;

namespace {

// The conversion as exact ratios: output frames per input frame, the
// highest whose floor(ratio x 10^7) the product (I + 1) x fps reaches.
struct Ratio {
    int out, in;  // out / in output frames per input frame
};
const Ratio kRatios[11] = {{1, 1}, {5, 4}, {4, 3}, {3, 2}, {5, 3}, {2, 1},
                           {5, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 1}};

int ReferenceType(int64_t interval, int fps, bool film) {
    if (film && interval > 416458 && interval < 417291) return fps >= 48 ? 5 : 0;
    const __int128 p = (__int128(interval) + 1) * fps;
    int type = 0;
    for (int t = 1; t <= 10; ++t)
        if (p >= __int128(10000000) * kRatios[t].out / kRatios[t].in) type = t;
    return type;
}

TEST(MirelFrameRate, ConversionChoice) {
    struct Case {
        int64_t interval;
        int fps;
        bool film;
        int type;
    } cases[] = {
        {400000, 60, false, FRCVT_TYPE_1TO2},  // 25 fps
        {333667, 60, false, FRCVT_TYPE_1TO2},  // 29.97 fps
        {333333, 60, false, FRCVT_TYPE_1TO2},  // the + 1 lifts it to 20000040
        {200000, 60, false, FRCVT_TYPE_1TO1},     {416667, 60, false, FRCVT_TYPE_2TO5},  // 24 fps
        {416667, 60, true, FRCVT_TYPE_1TO2},      {416667, 30, true, FRCVT_TYPE_1TO1},
        {416667, 120, true, FRCVT_TYPE_1TO2},  // film never goes beyond 48 fps
        {417083, 60, true, FRCVT_TYPE_1TO2},   // 23.976 fps
        {416458, 100, true, FRCVT_TYPE_1TO4},  // film window edges are open
        {416459, 100, true, FRCVT_TYPE_1TO2},     {417290, 100, true, FRCVT_TYPE_1TO2},
        {417291, 100, true, FRCVT_TYPE_1TO4},     {400000, 100, false, FRCVT_TYPE_1TO4},
        {333332, 60, false, FRCVT_TYPE_3TO5},  // P = 19999980
        {333333 - 1, 60, false, FRCVT_TYPE_3TO5}, {208333, 60, false, FRCVT_TYPE_4TO5},  // 48 fps
        {222222, 60, false, FRCVT_TYPE_3TO4},                                            // 45
        {250000, 60, false, FRCVT_TYPE_2TO3},                                            // 40
        {277777, 60, false, FRCVT_TYPE_3TO5},                                            // 36
        {500000, 60, false, FRCVT_TYPE_1TO3},                                            // 20
        {666666, 60, false, FRCVT_TYPE_1TO4},                                            // 15
        {833333, 60, false, FRCVT_TYPE_1TO5},                                            // 12
        {1000000, 60, false, FRCVT_TYPE_1TO6},                                           // 10
        {10000000, 60, false, FRCVT_TYPE_1TO6},   {-400000, 60, false, FRCVT_TYPE_1TO1},
        {400000, 0, false, FRCVT_TYPE_1TO1},      {400000, -60, false, FRCVT_TYPE_1TO1},
        {INT64_MAX, 60, false, FRCVT_TYPE_1TO6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval << " @ " << c.fps << " film " << c.film);
        EXPECT_EQ(ChooseConversion(c.interval, c.fps, c.film), c.type);
        if (c.interval < (int64_t(1) << 40)) {
            EXPECT_EQ(ReferenceType(c.interval, c.fps, c.film), c.type);
        }
    }
    // Every threshold from both sides.
    for (int t = 1; t <= 10; ++t)
        for (int fps : {30, 60, 100}) {
            const int64_t threshold = int64_t(10000000) * kRatios[t].out / kRatios[t].in;
            for (int64_t i = threshold / fps - 3; i <= threshold / fps + 3; ++i)
                EXPECT_EQ(ChooseConversion(i, fps, false), ReferenceType(i, fps, false))
                    << i << " @ " << fps;
        }
}

// The outputs one input frame makes, as phases a : b between the two newest
// inputs (instant S + I a / (a + b)), then the frame itself at N0 when the
// cadence ends; r is the input count since Start modulo the cadence.
struct Phase {
    int a, b;  // 0, 0: the input frame itself
};
std::vector<Phase> Cadence(int type, uint32_t counter) {
    switch (type) {
        case 1: {
            const Phase p[4][2] = {{{4, 1}}, {{3, 2}}, {{2, 3}}, {{1, 4}, {0, 0}}};
            const int r = counter % 4;
            return r == 3 ? std::vector<Phase>{p[r][0], p[r][1]} : std::vector<Phase>{p[r][0]};
        }
        case 2:
            if (counter % 3 == 0) return {{3, 1}};
            if (counter % 3 == 1) return {{1, 1}};
            return {{1, 3}, {0, 0}};
        case 3:
            return counter % 2 == 0 ? std::vector<Phase>{{2, 1}}
                                    : std::vector<Phase>{{1, 2}, {0, 0}};
        case 4:
            if (counter % 3 == 0) return {{3, 2}};
            if (counter % 3 == 1) return {{1, 4}, {4, 1}};
            return {{2, 3}, {0, 0}};
        case 6:
            return counter % 2 == 0 ? std::vector<Phase>{{2, 3}, {4, 1}}
                                    : std::vector<Phase>{{1, 4}, {3, 2}, {0, 0}};
        default: {
            const int n = kRatios[type].out;
            std::vector<Phase> v;
            for (int k = 1; k < n; ++k) v.push_back({k, n - k});
            v.push_back({0, 0});
            return v;
        }
    }
}

struct Expected {
    double start, duration;
    int a, b;
    bool interpolate;
};

// Input times of a host at num/den frames per second.
int64_t InputTime(int64_t k, int num, int den) {
    return int64_t(__int128(k) * 10000000 * den / num);
}

std::vector<Expected> ExpectedOutputs(int frames, int num, int den, int fps, bool film) {
    std::vector<Expected> out;
    for (int k = 0; k < frames; ++k) {
        const int64_t n0 = InputTime(k, num, den), stop = InputTime(k + 1, num, den);
        if (k == 0) {
            out.push_back({double(n0), double(stop - n0), 0, 0, false});
            continue;
        }
        const int64_t s = InputTime(k - 1, num, den), i = n0 - s;
        const int type = ReferenceType(i, fps, film);
        if (type == 0) {
            out.push_back({double(n0), double(stop - n0), 0, 0, false});
            continue;
        }
        const double d = double(i) * kRatios[type].in / kRatios[type].out;
        for (const Phase& p : Cadence(type, uint32_t(k + 1))) {
            if (p.a == 0)
                out.push_back({double(n0), d, 0, 0, false});
            else
                out.push_back({double(s) + double(i) * p.a / (p.a + p.b), d, p.a, p.b, true});
        }
    }
    // The first frame lasts until the next output begins.
    if (out.size() > 1) out[0].duration = std::min(out[0].duration, out[1].start - out[0].start);
    return out;
}

void RandomDelay(int worker) {
    thread_local std::mt19937 rng(1234u + unsigned(worker));
    if (rng() % 4 == 0) vxp::Sleep(1);
}

}  // namespace

// Delivered times, durations and weights against the exact cadence, in order,
// while the workers take random time.
TEST(MirelFrameRate, ScheduleTimesAndWeightsInOrder) {
    struct Case {
        int num, den;  // input rate
        int fps;
        bool film;
    } cases[] = {
        {25, 1, 30, false},       {25, 1, 60, false},       {25, 1, 100, false},
        {30000, 1001, 30, false}, {30000, 1001, 60, false}, {30000, 1001, 100, false},
        {24, 1, 30, false},       {24, 1, 60, false},       {24, 1, 100, false},
        {24, 1, 30, true},        {24, 1, 60, true},        {24, 1, 100, true},
        {48, 1, 30, false},       {48, 1, 60, false},       {48, 1, 100, false},
        {10, 1, 30, false},       {10, 1, 60, false},       {10, 1, 100, false},
        {45, 1, 60, false},       {40, 1, 60, false},       {36, 1, 60, false},
    };
    const int kFrames = 9;
    mirel_test_hooks::SetRenderHook(&RandomDelay);
    for (int workers = 2; workers <= 4; ++workers) {
        Rig rig(64, 48, workers);
        HostFrame in(64, 48);
        for (size_t n = workers - 2; n < std::size(cases); n += 3) {
            const Case& c = cases[n];
            SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " -> " << c.fps << " film "
                                            << c.film << ", " << workers << " workers");
            rig.mirel->SetFrameRate(c.fps);
            rig.mirel->SetFilm24(c.film ? 1 : 0);
            rig.mirel->Start();
            rig.root.frames.clear();
            for (int k = 0; k < kFrames; ++k) {
                in.SetTimes(InputTime(k, c.num, c.den), InputTime(k + 1, c.num, c.den));
                rig.mirel->ProcessFrame(&in.record);
            }
            rig.mirel->Flush();
            const std::vector<Expected> want =
                ExpectedOutputs(kFrames, c.num, c.den, c.fps, c.film);
            ASSERT_EQ(rig.root.Count(), want.size());
            for (size_t j = 0; j < want.size(); ++j) {
                const Delivery& d = rig.root.frames[j];
                const Expected& e = want[j];
                SCOPED_TRACE(j);
                EXPECT_EQ(d.interpolate, e.interpolate);
                // Each truncated division of the cadence loses less than a
                // tick, k d at most k of them.
                EXPECT_LT(std::fabs(double(d.start) - e.start), 5.0);
                // A truncated step that would overlap the output before
                // begins where that one ends: a few ticks shorter.
                EXPECT_LT(std::fabs(double(d.stop - d.start) - e.duration), 5.0);
                if (e.interpolate) {
                    EXPECT_EQ(d.weightA, e.a);
                    EXPECT_EQ(d.weightB, e.b);
                }
                if (j > 0) {
                    EXPECT_GE(d.start, rig.root.frames[j - 1].start);
                    EXPECT_GE(d.start, rig.root.frames[j - 1].stop);
                }
            }
        }
    }
    mirel_test_hooks::SetRenderHook(nullptr);
}

// The example of 25 fps at a target of 100, to the tick.
TEST(MirelFrameRate, OneToFourExample) {
    Rig rig(64, 48, 2);
    rig.mirel->SetFrameRate(100);
    HostFrame in(64, 48);
    for (int k = 0; k < 2; ++k) {
        in.SetTimes(k * 400000, (k + 1) * 400000);
        rig.mirel->ProcessFrame(&in.record);
    }
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 5u);
    struct Out {
        int64_t start;
        int a, b;
        bool interpolate;
    } want[] = {{0, 0, 0, false},
                {100000, 1, 3, true},
                {200000, 2, 2, true},
                {300000, 3, 1, true},
                {400000, 0, 0, false}};
    // The first frame after Start leaves at its own start, until the first
    // picture of the cadence; then the cadence, each output 100000 long.
    EXPECT_EQ(rig.root.frames[0].stop, 100000);
    for (int j = 0; j < 5; ++j) {
        const Delivery& d = rig.root.frames[j];
        EXPECT_EQ(d.interpolate, want[j].interpolate) << j;
        if (j == 0) continue;
        EXPECT_EQ(d.start, want[j].start) << j;
        EXPECT_EQ(d.stop - d.start, 100000) << j;
        if (want[j].interpolate) {
            EXPECT_EQ(d.weightA, want[j].a);
            EXPECT_EQ(d.weightB, want[j].b);
        }
    }
}

namespace {
std::atomic<int> g_calls{0};
void SlowFirstJobOfWorkerZero(int worker) {
    if (worker == 0 && g_calls.fetch_add(1) == 0) vxp::Sleep(60);
}
}  // namespace

// Two workers, several jobs a frame: a job queued for a busy worker waits for
// it, and delivery keeps the queueing order although a later job finished
// first.
TEST(MirelFrameRate, OrderHoldsWhenWorkersFinishOutOfOrder) {
    g_calls = 0;
    mirel_test_hooks::SetRenderHook(&SlowFirstJobOfWorkerZero);
    Rig rig(64, 48, 2);
    rig.mirel->SetFrameRate(100);
    HostFrame in(64, 48);
    in.SetTimes(0, 400000);
    rig.mirel->ProcessFrame(&in.record);  // job 0 on worker 0 (slow)
    in.SetTimes(400000, 800000);
    const auto t0 = std::chrono::steady_clock::now();
    rig.mirel->ProcessFrame(&in.record);  // jobs 1 (worker 1), 2 (worker 0: waits), 3, 4
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rig.mirel->Flush();
    mirel_test_hooks::SetRenderHook(nullptr);
    EXPECT_GE(ms, 20.0);
    ASSERT_EQ(rig.root.Count(), 5u);
    const int64_t starts[] = {0, 100000, 200000, 300000, 400000};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(rig.root.frames[j].start, starts[j]) << j;
}

// A host that never releases gets exactly N + 2 frames, one more per
// release, and the processor can still be destroyed while the feeding thread
// waits.
TEST(MirelFrameRate, HostThatKeepsFramesStallsTheFeed) {
    for (int workers : {1, 2, 3}) {
        SCOPED_TRACE(workers);
        Rig rig(64, 48, workers, 96, 64);
        rig.root.release = false;
        std::atomic<int> entered{0};
        const int frames = workers + 4;
        CMirelProcess* mirel = rig.mirel.get();
        std::thread feeder([&entered, mirel, frames] {
            HostFrame in(64, 48);
            for (int k = 0; k < frames; ++k) {
                in.SetTimes(k * 400000, (k + 1) * 400000);
                entered = k + 1;
                mirel->ProcessFrame(&in.record);
            }
        });
        const size_t cap = size_t(workers) + 2;
        ASSERT_TRUE(rig.root.WaitFor(cap));
        vxp::Sleep(50);
        EXPECT_EQ(rig.root.Count(), cap);
        rig.root.ReleaseOne();
        ASSERT_TRUE(rig.root.WaitFor(cap + 1));
        vxp::Sleep(50);
        EXPECT_EQ(rig.root.Count(), cap + 1);
        while (entered < frames) vxp::Sleep(1);
        vxp::Sleep(50);
        rig.mirel.reset();  // the feeder is blocked inside ProcessFrame
        feeder.join();
        EXPECT_EQ(rig.root.Count(), cap + 1);
        std::set<CVideoFrame*> distinct;
        for (const Delivery& d : rig.root.frames) distinct.insert(d.record);
        EXPECT_EQ(distinct.size(), cap);  // the released record came back once
        // Records the host still holds outlived the processor.
        for (CVideoFrame* f : rig.root.held) EXPECT_NE(f->m_picture.m_y, nullptr);
        rig.root.ReleaseAll();
    }
}

// Each notification of at least 1 ms drops exactly the next finished frame,
// logs it and releases its record; less than 1 ms drops nothing.
TEST(MirelFrameRate, QualityDropsExactlyOneFrame) {
    DebugCapture capture;
    Rig rig(64, 48, 2);
    rig.mirel->SetFrameRate(60);  // 25 fps: 1TO2
    HostFrame in(64, 48);
    int k = 0;
    auto feed = [&] {
        in.SetTimes(k * 400000, (k + 1) * 400000);
        ++k;
        rig.mirel->ProcessFrame(&in.record);
        rig.mirel->Flush();
    };
    feed();
    feed();
    ASSERT_EQ(rig.root.Count(), 3u);
    rig.mirel->QualityNotify(false, 9999);
    feed();
    EXPECT_EQ(rig.root.Count(), 5u);
    rig.mirel->QualityNotify(false, 200000);  // 20 ms
    rig.mirel->QualityNotify(false, 300000);  // the later one counts, still one drop
    feed();                                   // frame 3: S + 200000 dropped, N0 delivered
    ASSERT_EQ(rig.root.Count(), 6u);
    EXPECT_EQ(rig.root.frames.back().start, 1200000);
    EXPECT_FALSE(rig.root.frames.back().interpolate);
    for (int j = 0; j < 8; ++j) feed();  // nothing is lost and no record is stuck
    EXPECT_EQ(rig.root.Count(), 22u);
    const std::vector<std::wstring> want = {
        L"[KVMirel3.5][RQ] [QC] Drop output frame for A/V sync, pts = 100 ms, delay = 30 ms\n"};
    EXPECT_EQ(capture.Matching(L"Drop output"), want);
    const std::vector<std::wstring> motion = {
        L"[KVMirel3.5][RQ] MOTION type = FRCVT_TYPE_1TO2, interval = 400000\n"};
    EXPECT_EQ(capture.Matching(L"MOTION"), motion);
}

namespace {
// A smooth random texture: coarse noise interpolated, plus fine grain.
testpic::Plane SmoothTexture(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    const int step = 8, gw = w / step + 2, gh = h / step + 2;
    std::vector<int> grid(size_t(gw) * gh);
    for (int& g : grid) g = 40 + int(rng() % 176);
    testpic::Plane p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int gx = x / step, gy = y / step, fx = x % step, fy = y % step;
            auto at = [&](int i, int j) { return grid[size_t(j) * gw + i]; };
            const int top = at(gx, gy) * (step - fx) + at(gx + 1, gy) * fx;
            const int bottom = at(gx, gy + 1) * (step - fx) + at(gx + 1, gy + 1) * fx;
            const int v = (top * (step - fy) + bottom * fy) / (step * step);
            p.at(x, y) = testpic::Clamp255(v + int(rng() % 5) - 2);
        }
    return p;
}

void PutLuma(HostFrame& f, const testpic::Plane& y) {
    for (int r = 0; r < y.height; ++r) std::memcpy(f.Y() + size_t(r) * y.width, y.row(r), y.width);
    std::memset(f.Y() + size_t(y.width) * y.height, 128, size_t(y.width) * y.height / 2);
}

std::vector<FrameBlockRecord::HistoryView> MotionOf(int workers, const testpic::Plane& a,
                                                    const testpic::Plane& b) {
    Rig rig(a.width, a.height, workers);
    rig.mirel->SetFrameRate(60);
    HostFrame in(a.width, a.height);
    PutLuma(in, a);
    in.SetTimes(0, 400000);
    rig.mirel->ProcessFrame(&in.record);
    PutLuma(in, b);
    in.SetTimes(400000, 800000);
    rig.mirel->ProcessFrame(&in.record);
    rig.mirel->Flush();
    std::vector<FrameBlockRecord::HistoryView> out;
    const int blocks = rig.mirel->m_newestBlocksGrid.m_blockCount;
    for (int j = 0; j < blocks; ++j) {
        FrameBlockRecord::HistoryView v{};
        const auto& fw = rig.mirel->m_historyPool.At(0)->m_pBlocks[j].m_history;
        const auto& bw = rig.mirel->m_historyPool.At(1)->m_pBlocks[j].m_history;
        v.m_forwardSad = fw.m_forwardSad;
        v.m_forwardVector[0] = fw.m_forwardVector[0];
        v.m_forwardVector[1] = fw.m_forwardVector[1];
        v.m_backwardSad = bw.m_backwardSad;
        v.m_backwardVector[0] = bw.m_backwardVector[0];
        v.m_backwardVector[1] = bw.m_backwardVector[1];
        out.push_back(v);
    }
    return out;
}

// What a pass leaves for the next one to start from: both grids' projected
// fields (a block with nothing projected into it carries no vector).
void AppendProjections(const CMirelProcess& m, std::vector<BlockMotionRecord>* out) {
    for (const MotionSearchContext* g : {&m.m_previousBlocksGrid, &m.m_newestBlocksGrid})
        for (int j = 0; j < g->m_blockCount; ++j) {
            BlockMotionRecord r{};
            r.m_flags = g->m_pPrevBlocks[j].m_flags;
            if (!(r.m_flags & kBlockNoVector)) {
                r.m_mvX = g->m_pPrevBlocks[j].m_mvX;
                r.m_mvY = g->m_pPrevBlocks[j].m_mvY;
                r.m_bestSad = g->m_pPrevBlocks[j].m_bestSad;
            }
            out->push_back(r);
        }
}

// The forward and backward fields after each frame of the real clip, with
// the projections of one frame steering the next (and, given `projections`,
// those projections).
std::vector<FrameBlockRecord::HistoryView> ClipMotionOf(
    int workers, int frames, std::vector<BlockMotionRecord>* projections = nullptr) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", frames);
    if (clip.empty()) return {};
    const int w = clip[0].width, h = clip[0].height;
    Rig rig(w, h, workers);
    rig.mirel->SetFrameRate(60);
    HostFrame in(w, h);
    std::vector<FrameBlockRecord::HistoryView> out;
    for (size_t k = 0; k < clip.size(); ++k) {
        std::memcpy(in.Y(), clip[k].y.data(), size_t(w) * h);
        std::memset(in.Y() + size_t(w) * h, 128, size_t(w) * h / 2);
        in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
        rig.mirel->ProcessFrame(&in.record);
        if (k == 0) continue;
        // The search may still run beside the frame path: the fields are
        // final once the frame's interpolated job has come out.
        rig.mirel->Flush();
        const int blocks = rig.mirel->m_newestBlocksGrid.m_blockCount;
        for (int j = 0; j < blocks; ++j) {
            FrameBlockRecord::HistoryView v{};
            const auto& fw = rig.mirel->m_historyPool.At(0)->m_pBlocks[j].m_history;
            const auto& bw = rig.mirel->m_historyPool.At(1)->m_pBlocks[j].m_history;
            v.m_forwardSad = fw.m_forwardSad;
            v.m_forwardVector[0] = fw.m_forwardVector[0];
            v.m_forwardVector[1] = fw.m_forwardVector[1];
            v.m_backwardSad = bw.m_backwardSad;
            v.m_backwardVector[0] = bw.m_backwardVector[0];
            v.m_backwardVector[1] = bw.m_backwardVector[1];
            out.push_back(v);
        }
        if (projections) {
            // The pass may still project after its vectors are out.
            const int issued = static_cast<int>(rig.mirel->m_motionIssued);
            rig.mirel->m_motionFinished.WaitUntil([issued](int v) { return v >= issued; });
            AppendProjections(*rig.mirel, projections);
        }
    }
    rig.mirel->Flush();
    return out;
}
}  // namespace

// A global shift of (5, -3) is found forward from the older picture and
// backward from the newer one, the same with the searches on the team as without
// it.
TEST(MirelFrameRate, EstimateMotionRecoversAGlobalShift) {
    const int w = 160, h = 128;
    const testpic::Plane a = SmoothTexture(w, h, 5);
    const testpic::Plane b = testpic::Shifted(a, 5, -3);
    const auto one = MotionOf(1, a, b);
    const auto two = MotionOf(2, a, b);
    const auto three = MotionOf(3, a, b);
    const int across = (w + 32) / 16, down = (h + 32) / 16;
    ASSERT_EQ(one.size(), size_t(across * down));
    int checked = 0;
    // Blocks whose match lies inside the picture on both sides.
    for (int by = 2; by < down - 2; ++by)
        for (int bx = 2; bx < across - 2; ++bx) {
            const auto& v = one[size_t(by) * across + bx];
            EXPECT_EQ(v.m_forwardVector[0], 5) << bx << "," << by;
            EXPECT_EQ(v.m_forwardVector[1], -3) << bx << "," << by;
            EXPECT_EQ(v.m_backwardVector[0], -5) << bx << "," << by;
            EXPECT_EQ(v.m_backwardVector[1], 3) << bx << "," << by;
            ++checked;
        }
    EXPECT_GT(checked, 0);
    for (size_t j = 0; j < one.size(); ++j) {
        EXPECT_EQ(std::memcmp(&one[j], &two[j], sizeof(one[j])), 0) << j;
        EXPECT_EQ(std::memcmp(&one[j], &three[j], sizeof(one[j])), 0) << j;
    }
}

// On the real clip the team's searches (one to four helpers, so that either
// member projects a grid or the first helper does both) give the vectors,
// costs and projected fields of the caller's serial searches, frame after
// frame.
TEST(MirelFrameRate, EstimateMotionOnTheTeamEqualsTheSerialSearches) {
    std::vector<BlockMotionRecord> serialProjections;
    const auto serial = ClipMotionOf(1, 8, &serialProjections);
    ASSERT_FALSE(serial.empty());
    ASSERT_FALSE(serialProjections.empty());
    for (int workers : {2, 3, 4, 8}) {
        SCOPED_TRACE(workers);
        std::vector<BlockMotionRecord> projections;
        const auto team = ClipMotionOf(workers, 8, &projections);
        ASSERT_EQ(team.size(), serial.size());
        for (size_t j = 0; j < serial.size(); ++j)
            ASSERT_EQ(std::memcmp(&serial[j], &team[j], sizeof(serial[j])), 0) << j;
        ASSERT_EQ(projections.size(), serialProjections.size());
        for (size_t j = 0; j < projections.size(); ++j)
            ASSERT_EQ(std::memcmp(&serialProjections[j], &projections[j], sizeof(projections[j])),
                      0)
                << j;
    }
}

// Flush, Start and a new size with jobs in flight: nothing hangs, nothing
// comes twice, nothing is lost that was queued before the call.
TEST(MirelFrameRate, LifecycleCallsWithJobsInFlight) {
    mirel_test_hooks::SetRenderHook(&RandomDelay);
    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(call);
        Rig rig(64, 48, 3);
        rig.mirel->SetFrameRate(100);
        HostFrame in(64, 48);
        int k = 0;
        auto feed = [&](int n) {
            for (int j = 0; j < n; ++j, ++k) {
                in.SetTimes(k * 400000, (k + 1) * 400000);
                rig.mirel->ProcessFrame(&in.record);
            }
        };
        feed(3);  // 1 + 4 + 4 jobs, some still rendering
        switch (call) {
            case 0:
                rig.mirel->Flush();
                break;
            case 1:
                rig.mirel->Start();
                break;
            case 2:
                ASSERT_EQ(rig.mirel->SetOutputSize(96, 64), 1);
                break;
            case 3:
                rig.mirel.reset();
                break;
        }
        if (call < 3) {
            EXPECT_EQ(rig.root.Count(), 9u);  // everything queued came out
        }
        if (call == 3) {
            EXPECT_LE(rig.root.Count(), 9u);
            continue;
        }
        feed(2);
        rig.mirel->Flush();
        std::set<std::pair<CVideoFrame*, int64_t>> seen;
        std::vector<int64_t> starts;
        for (const Delivery& d : rig.root.frames) {
            EXPECT_TRUE(seen.insert({d.record, d.start}).second);
            starts.push_back(d.start);
        }
        // Start and a new size restart the cadence: the next frame is a copy.
        EXPECT_EQ(rig.root.Count(), call == 0 ? 17u : 14u);
        EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    }
    mirel_test_hooks::SetRenderHook(nullptr);
}

// Interpolated jobs cross-fade their two references at the job's phase.
TEST(MirelFrameRate, InterpolatedJobsBlendTheReferences) {
    const int w = 64, h = 48;
    mirel_test_hooks::SetRenderByBlending(true);
    Rig rig(w, h, 2);
    rig.mirel->SetFrameRate(100);  // 25 fps: 1:3, 2:2, 3:1
    rig.root.keepPixels = true;
    HostFrame a(w, h), b(w, h);
    a.Fill(1);
    b.Fill(2);
    a.SetTimes(0, 400000);
    b.SetTimes(400000, 800000);
    rig.mirel->ProcessFrame(&a.record);
    rig.mirel->ProcessFrame(&b.record);
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 5u);
    EXPECT_EQ(rig.root.frames[0].pixels, a.pixels);
    EXPECT_EQ(rig.root.frames[4].pixels, b.pixels);
    for (int j = 1; j <= 3; ++j) {
        // Exact: the weight of B is j/4 of 32768.
        const int wb = j * 8192;
        const std::vector<uint8_t>& out = rig.root.frames[j].pixels;
        ASSERT_EQ(out.size(), a.pixels.size());
        for (size_t i = 0; i < out.size(); ++i) {
            const int want =
                int(std::floor((a.pixels[i] * (32768.0 - wb) + b.pixels[i] * wb) / 32768.0));
            ASSERT_EQ(out[i], want) << j << " " << i;
        }
    }
    mirel_test_hooks::SetRenderByBlending(false);
}

// The SSE2 row blend gives the C reference's bytes for every weight class
// and width, tails included.
TEST(MirelFrameRate, BlendKernelsAgree) {
    std::mt19937 rng(9);
    std::vector<uint8_t> a(301), c(301), d0(301), d1(301);
    for (int b : {0, 1, 2, 8192, 16384, 16385, 32766, 32767, 32768}) {
        for (int n : {1, 7, 15, 16, 17, 31, 33, 64, 300}) {
            for (size_t i = 0; i < a.size(); ++i) {
                a[i] = uint8_t(rng());
                c[i] = uint8_t(rng());
            }
            a[0] = 255;
            c[0] = 255;
            std::fill(d0.begin(), d0.end(), 0xA5);
            std::fill(d1.begin(), d1.end(), 0xA5);
            BlendKernelsC().blendRow(a.data(), c.data(), d0.data(), n, b);
            BlendKernelsSse2().blendRow(a.data(), c.data(), d1.data(), n, b);
            ASSERT_EQ(d0, d1) << "b " << b << " n " << n;
            EXPECT_EQ(d0[n], 0xA5);  // nothing past the row
            EXPECT_EQ(d0[0], 255);
        }
    }
    EXPECT_EQ(BlendWeight(1, 1), 16384);
    EXPECT_EQ(BlendWeight(1, 3), 8192);
    EXPECT_EQ(BlendWeight(2, 1), 21845);
    EXPECT_EQ(BlendWeight(0, 0), 0);
}

namespace {

// Every delivered picture of a 60 fps conversion of clip frames in the given
// order, with the render workers taking random time.
std::vector<std::vector<uint8_t>> ConvertedPictures(int workers, int fpsNum,
                                                    const std::vector<int>& order,
                                                    int pauseMs = 0) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 30);
    const int w = clip[0].width, h = clip[0].height;
    mirel_test_hooks::SetRenderHook(&RandomDelay);
    std::vector<std::vector<uint8_t>> out;
    {
        Rig rig(w, h, workers);
        rig.mirel->SetFrameRate(60);
        rig.root.keepPixels = true;
        HostFrame in(w, h);
        for (size_t k = 0; k < order.size(); ++k) {
            const testpic::Y4mFrame& f = clip[size_t(order[k])];
            std::memcpy(in.Y(), f.y.data(), size_t(w) * h);
            std::memcpy(in.Y() + size_t(w) * h, f.v.data(), size_t(w) * h / 4);
            std::memcpy(in.Y() + size_t(w) * h * 5 / 4, f.u.data(), size_t(w) * h / 4);
            in.SetTimes(InputTime(int(k), fpsNum, 1), InputTime(int(k) + 1, fpsNum, 1));
            rig.mirel->ProcessFrame(&in.record);
            if (pauseMs > 0) vxp::Sleep(pauseMs);
        }
        rig.mirel->Flush();
        for (const Delivery& d : rig.root.frames) out.push_back(d.pixels);
    }
    mirel_test_hooks::SetRenderHook(nullptr);
    return out;
}

}  // namespace

// The render level each job starts from is the one the job before it left, so
// the pictures are the same for every render team: cuts in the clip drop the
// level and it climbs back over the following jobs, which several workers
// share between them.
TEST(MirelFrameRate, PicturesDoNotDependOnTheWorkerCount) {
    const std::vector<int> order = {0, 1, 2, 3, 4, 20, 21, 22, 23, 8, 9, 10, 28, 29, 5, 6, 7};
    for (int fps : {25, 10}) {
        SCOPED_TRACE(fps);
        const auto serial = ConvertedPictures(1, fps, order);
        ASSERT_GT(serial.size(), order.size());
        for (int workers : {2, 3, 8}) {
            SCOPED_TRACE(workers);
            const auto team = ConvertedPictures(workers, fps, order);
            ASSERT_EQ(team.size(), serial.size());
            for (size_t j = 0; j < serial.size(); ++j) ASSERT_EQ(team[j], serial[j]) << j;
        }
    }
}

// A host that pauses between frames lets the motion helpers run out of
// passes and sleep, so every pass wakes them again; one that does not keeps
// them going from pass to pass. The pictures are the same.
TEST(MirelFrameRate, PicturesDoNotDependOnTheHostsPace) {
    const std::vector<int> order = {0, 1, 2, 3, 4, 20, 21, 22};
    const auto serial = ConvertedPictures(1, 25, order);
    ASSERT_GT(serial.size(), order.size());
    for (int workers : {2, 3, 8}) {
        SCOPED_TRACE(workers);
        const auto paused = ConvertedPictures(workers, 25, order, 5);
        ASSERT_EQ(paused.size(), serial.size());
        for (size_t j = 0; j < serial.size(); ++j) ASSERT_EQ(paused[j], serial[j]) << j;
    }
}
