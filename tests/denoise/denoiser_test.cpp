#include "denoise/denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "denoise/denoise_pictures.h"
#include "common/process_threads.h"
#include "platform/platform.h"

namespace {

// ---- the per-frame strengths ----

TEST(DenoiserFrameValues, StrengthTrackingAndMotionRules) {
    struct Case {
        bool tracked;
        float luma, temporal, chroma;
        int strength, motion;
        float wantLuma, wantChroma;
        int wantMix, wantThreshold;
    };
    const Case cases[] = {
        // The first five frames: the fixed start values, whatever the tracker says.
        {false, 3.0f, 60.0f, 4.0f, 128, 0, 7.0f, 10.0f, 30, 16},
        // Tracked and neutral: the tracker's values; t = 1.5 e within 16..30.
        {true, 12.0f, 62.9f, 8.0f, 128, 0, 12.0f, 8.0f, 38, 18},
        {true, 30.0f, 55.0f, 8.0f, 128, 0, 30.0f, 8.0f, 45, 30},
        // Below 128 only the temporal strength falls.
        {true, 12.0f, 64.0f, 8.0f, 64, 0, 12.0f, 8.0f, 68, 18},
        {true, 12.0f, 64.0f, 8.0f, 0, 0, 12.0f, 8.0f, 100, 18},
        // Above 128 the sigmas rise and the temporal strength stops at 85.
        {true, 8.0f, 70.0f, 8.0f, 192, 0, 16.0f, 16.0f, 15, 24},
        {true, 8.0f, 60.0f, 8.0f, 160, 0, 12.0f, 12.0f, 25, 18},
        // Much motion with e > 5: sigma at least 4 e (at most 45), t lowered
        // by the excess motion but not below 8.
        {true, 6.0f, 60.0f, 8.0f, 128, 30, 24.0f, 8.0f, 40, 8},
        {true, 6.0f, 60.0f, 8.0f, 128, 24, 24.0f, 8.0f, 40, 12},
        {true, 10.0f, 60.0f, 8.0f, 128, 60, 45.0f, 8.0f, 40, 8},
        {true, 5.0f, 60.0f, 8.0f, 128, 60, 5.0f, 8.0f, 40, 16},  // e = 5: no raise
        {true, 6.0f, 60.0f, 8.0f, 128, 20, 6.0f, 8.0f, 40, 16},  // m = 20: no raise
    };
    for (const Case& c : cases) {
        const DenoiserFrameValues v = ComputeDenoiserFrameValues(c.tracked, c.luma, c.temporal,
                                                                 c.chroma, c.strength, c.motion);
        SCOPED_TRACE(testing::Message()
                     << "strength " << c.strength << " luma " << c.luma << " motion " << c.motion);
        EXPECT_FLOAT_EQ(v.m_lumaSigma, c.wantLuma);
        EXPECT_FLOAT_EQ(v.m_chromaSigma, c.wantChroma);
        EXPECT_EQ(v.m_mix, c.wantMix);
        EXPECT_EQ(v.m_temporalThreshold, c.wantThreshold);
    }
}

// ---- the filter in a chain ----

// The filter after the denoiser: keeps what arrives and the threads it came
// on, and notes a second thread entering while one is inside and times that
// go backwards.
class Sink : public VXFilter {
  public:
    Sink() : VXFilter(L"sink") {}
    struct Got {
        int64_t start;
        bool noRate, skip, deint;
        int parity;
        FrameInfo info;
        double lumaMean;
        std::vector<uint8_t> luma;
        std::vector<uint8_t> source;  // Y, U, V of the source, packed
    };
    int ProcessFrame(CVideoFrame* f) override {
        if (inside.fetch_add(1) != 0) overlapped = true;
        Got g{f->m_startTime,
              f->m_noRateConversion,
              f->m_skipArtifactReduction,
              f->m_deinterlaced,
              f->m_info.m_fieldParity,
              f->m_info,
              0.0,
              {},
              {}};
        const FrameInfo& i = f->m_info;
        double sum = 0;
        for (int y = 0; y < i.m_height; ++y)
            for (int x = 0; x < i.m_width; ++x) {
                const uint8_t v = f->m_picture.m_y[static_cast<size_t>(y) * i.m_pitch + x];
                sum += v;
                if (keepLuma) g.luma.push_back(v);
            }
        g.lumaMean = sum / (static_cast<double>(i.m_width) * i.m_height);
        if (keepSource) {
            const YuvBuffer& b = f->m_source;
            for (int y = 0; y < i.m_height; ++y)
                g.source.insert(g.source.end(), b.m_y + static_cast<size_t>(y) * i.m_pitch,
                                b.m_y + static_cast<size_t>(y) * i.m_pitch + i.m_width);
            for (const uint8_t* plane : {b.m_u, b.m_v})
                for (int y = 0; y < i.m_height / 2; ++y)
                    g.source.insert(g.source.end(), plane + static_cast<size_t>(y) * i.m_pitch / 2,
                                    plane + static_cast<size_t>(y) * i.m_pitch / 2 + i.m_width / 2);
        }
        {
            std::lock_guard<std::mutex> l(lock);
            if (!got.empty() && f->m_startTime <= got.back().start) backwards = true;
            got.push_back(std::move(g));
            threads.insert(std::this_thread::get_id());
        }
        inside.fetch_sub(1);
        return 1;
    }
    size_t Count() {
        std::lock_guard<std::mutex> l(lock);
        return got.size();
    }
    std::mutex lock;
    std::vector<Got> got;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, backwards{false};
    bool keepLuma = false;
    bool keepSource = false;
};

// Y, U, V of a YV12 picture of pitch w, packed as the sink keeps a source.
std::vector<uint8_t> Packed(const dnpic::Yv12& p) {
    std::vector<uint8_t> out(p.y(), p.y() + p.LumaSize());
    const uint8_t* v = p.y() + p.LumaSize();
    const uint8_t* u = v + p.LumaSize() / 4;
    out.insert(out.end(), u, u + p.LumaSize() / 4);
    out.insert(out.end(), v, v + p.LumaSize() / 4);
    return out;
}

// A host-side record over a YV12 picture of pitch w.
struct Input {
    dnpic::Yv12 picture;
    CVideoFrame frame;
    explicit Input(const dnpic::Yv12& p) : picture(p) {
        frame.m_info = testpic::HostFrameInfo(p.w, p.h, p.w, p.h);
        PointAtPicture(frame.m_picture, picture.y(), p.w, p.h);
    }
    CVideoFrame* At(int64_t t) {
        frame.m_startTime = t;
        frame.m_stopTime = t + 1;
        return &frame;
    }
};

dnpic::Yv12 MovingScene(int w, int h, int step, uint32_t seed) {
    testpic::Plane p(w + 64, h);
    testpic::FillScene(p, seed);
    dnpic::Yv12 out(w, h);
    for (int y = 0; y < h; ++y) std::memcpy(out.y() + y * w, p.row(y) + (step % 64), w);
    return out;
}

struct Chain {
    CDenoiser denoiser;
    Sink sink;
    Chain(int w, int h, int workers = 2) : denoiser(workers) {
        denoiser.SetNext(&sink);
        EXPECT_EQ(denoiser.SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
        EXPECT_EQ(denoiser.SetEnable(true), 1);
        denoiser.Start();
    }
};

// Every frame leaves once, in input order, with its times, flags and the
// picture size; the first only after two more are queued, the last ones by
// the end of Drain. 100x90 exercises the copy-out of a picture that is not
// a multiple of 16.
TEST(Denoiser, FramesLeaveInOrderByTheEndOfDrain) {
    for (int size : {0, 1}) {
        const int w = size ? 100 : 64, h = size ? 90 : 48;
        SCOPED_TRACE(w);
        Chain c(w, h);
        const int n = 20;
        for (int i = 0; i < n; ++i) {
            Input in(dnpic::Noisy(MovingScene(w, h, i, 1), 6.0, i));
            in.frame.m_noRateConversion = i % 3 == 0;
            in.frame.m_skipArtifactReduction = i % 5 == 0;
            in.frame.m_deinterlaced = i % 2 == 0;
            in.frame.m_info.m_fieldParity = i % 2;
            EXPECT_EQ(c.denoiser.ProcessFrame(in.At(1000 + i)), 1);
            if (i == 1) {
                EXPECT_EQ(c.sink.Count(), 0u);
            }
        }
        c.denoiser.Drain();
        ASSERT_EQ(c.sink.got.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const Sink::Got& g = c.sink.got[i];
            EXPECT_EQ(g.start, 1000 + i);
            EXPECT_EQ(g.noRate, i % 3 == 0);
            EXPECT_EQ(g.skip, i % 5 == 0);
            EXPECT_EQ(g.deint, i % 2 == 0);
            EXPECT_EQ(g.parity, i % 2);
            EXPECT_EQ(g.info.m_width, w);
            EXPECT_EQ(g.info.m_height, h);
            EXPECT_EQ(g.info.m_pitch, w);
        }
        EXPECT_FALSE(c.sink.overlapped.load());
        // Until the next Start the drained filter drops what it is given.
        Input in(MovingScene(w, h, 0, 1));
        c.denoiser.ProcessFrame(in.At(5000));
        EXPECT_EQ(c.sink.Count(), static_cast<size_t>(n));
    }
}

// The source picture travels with its frame unchanged, whether the host
// gives one of its own, the picture itself as its source, or none (the
// unfiltered picture then).
TEST(Denoiser, SourceTravelsWithItsFrame) {
    for (int size : {0, 1}) {
        const int w = size ? 100 : 64, h = size ? 90 : 48;
        SCOPED_TRACE(w);
        Chain c(w, h, 3);
        c.sink.keepSource = true;
        const int n = 12;
        std::vector<std::vector<uint8_t>> expected;
        for (int i = 0; i < n; ++i) {
            Input in(dnpic::Noisy(MovingScene(w, h, i, 2), 6.0, i));
            dnpic::Yv12 own = dnpic::Noisy(MovingScene(w, h, 40 - i, 3), 20.0, 100 + i);
            if (i % 3 == 0) {
                PointAtPicture(in.frame.m_source, own.y(), w, h);
                in.frame.m_hasSource = true;
                expected.push_back(Packed(own));
            } else {
                in.frame.m_source = in.frame.m_picture;
                in.frame.m_hasSource = i % 3 == 1;
                expected.push_back(Packed(in.picture));
            }
            EXPECT_EQ(c.denoiser.ProcessFrame(in.At(10 + i)), 1);
        }
        c.denoiser.Drain();
        ASSERT_EQ(c.sink.got.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(c.sink.got[i].source, expected[i]) << "frame " << i;
    }
}

// Flat grey keeps its mean exactly: the blend weights sum to 128 and the
// post stage sharpens in the level-keeping form.
TEST(Denoiser, FlatGreyKeepsItsMean) {
    for (int level : {128, 235}) {
        Chain c(64, 64);
        Input in(dnpic::Yv12(64, 64, static_cast<uint8_t>(level)));
        for (int i = 0; i < 12; ++i) c.denoiser.ProcessFrame(in.At(i));
        c.denoiser.Drain();
        ASSERT_EQ(c.sink.got.size(), 12u);
        std::printf("flat %d: output luma mean %.3f\n", level, c.sink.got.back().lumaMean);
        for (const Sink::Got& g : c.sink.got) EXPECT_EQ(g.lumaMean, level) << level;
    }
}

// None of the filter's own threads starts with it (its post stage's are
// counted apart): the team's start with the first size, the helper and the
// engine thread with the first Start of the enabled filter, the temporal
// filter's with the first frame filtered. Frames then leave on the helper; when it cannot start,
// each leaves on the first worker of the team's lane that shrank it, still in order.
TEST(Denoiser, ThreadsStartWithTheFirstRun) {
    const int w = 64, h = 48, n = 9, team = 3, temporal = 2;
    vxp::SetProcessorCountOverride(temporal);
    const int base = testpic::ProcessThreadCount();
    const int postStage = [] {
        CDenoisePostStage alone;
        return testpic::ProcessThreadCount();
    }() - base;
    for (bool helper : {true, false}) {
        SCOPED_TRACE(helper ? "with the helper" : "no helper");
        Sink sink;
        CDenoiser d(team);
        d.SetNext(&sink);
        const int built = testpic::ProcessThreadCount();
        EXPECT_EQ(built, base + postStage);
        EXPECT_EQ(d.SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
        EXPECT_EQ(d.SetEnable(true), 1);
        EXPECT_EQ(d.WorkerCount(), team);
        for (int i = 0; i < n; ++i) {
            // The first frame applies the enable and so starts the run.
            if (i == 0 && !helper) vxp::SetThreadCreationFailures(1);
            Input in(dnpic::Noisy(MovingScene(w, h, i, 4), 6.0, i));
            EXPECT_EQ(d.ProcessFrame(in.At(i)), 1);
            vxp::SetThreadCreationFailures(0);
        }
        d.Drain();
        ASSERT_EQ(sink.got.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(sink.got[i].start, i);
        EXPECT_FALSE(sink.overlapped.load());
        const int lanes = CDenoiserSpatialTeam::LanesFor(team);
        EXPECT_EQ(sink.threads.size(), helper ? 1u : static_cast<size_t>(lanes));
        // The drain ended the engine thread.
        EXPECT_GE(testpic::ProcessThreadCount(), built + team + (helper ? 1 : 0) + temporal);
    }
    vxp::SetProcessorCountOverride(0);
}

// Switching off mid-stream: the frames the team and helper held are either
// delivered before the switch returns or not at all, so the later
// pass-through frames arrive after them and from one thread at a time.
TEST(Denoiser, SwitchingOffKeepsOrderAndOneEntrant) {
    const int w = 64, h = 48;
    Chain c(w, h, 4);
    for (int i = 0; i < 30; ++i) {
        if (i == 12) c.denoiser.SetEnable(false);
        Input in(MovingScene(w, h, i, 2));
        c.denoiser.ProcessFrame(in.At(i));
    }
    c.denoiser.Drain();
    EXPECT_FALSE(c.sink.overlapped.load());
    EXPECT_FALSE(c.sink.backwards.load());
    ASSERT_GE(c.sink.got.size(), 18u);
    // The frames from the switch on passed straight through.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(c.sink.got[c.sink.got.size() - 18 + i].start, 12 + i);
}

// A record of another size is refused rather than read out of bounds, and
// an enabled filter without a size passes frames on.
TEST(Denoiser, RefusesRecordsOfAnotherSize) {
    Chain c(64, 48);
    Input other(dnpic::Yv12(64, 24));
    EXPECT_EQ(c.denoiser.ProcessFrame(other.At(0)), 0);
    CDenoiser unsized(1);
    Sink sink;
    unsized.SetNext(&sink);
    EXPECT_EQ(unsized.SetEnable(true), 1);
    Input in(dnpic::Yv12(64, 48));
    EXPECT_EQ(unsized.ProcessFrame(in.At(7)), 1);
    EXPECT_EQ(sink.Count(), 1u);
}

TEST(Denoiser, InterfaceAnswers) {
    CDenoiser d(1);
    void* p = nullptr;
    ASSERT_TRUE(d.QueryInterface(L"IDenoiser", &p));
    IDenoiser* i = static_cast<IDenoiser*>(p);
    EXPECT_FALSE(i->GetEnable());
    EXPECT_EQ(i->SetStrength(300), 1);
    EXPECT_EQ(i->SetMix(150), 1);
    EXPECT_EQ(i->SetFlag(true), 1);
    EXPECT_EQ(i->SetLumaSigma(3.0f), 1);
    EXPECT_EQ(i->ReservedA(true) + i->ReservedB(true) + i->ReservedC(true) + i->ReservedD(true), 0);
    EXPECT_EQ(i->SetEnable(true), 1);
    EXPECT_TRUE(i->GetEnable());
    EXPECT_STREQ(d.Name(), L"VXF_Denoiser");
}

// Switches, flushes and restarts at random while frames flow: no deadlock
// (a watchdog ends the process), the next filter is never entered twice at
// once and its times never go backwards. KVMIREL_STORM_SECONDS sets the
// length (default 2).
TEST(Denoiser, LifecycleStorm) {
    double seconds = 2.0;
    if (const char* s = std::getenv("KVMIREL_STORM_SECONDS")) seconds = std::atof(s);
    const int w = 64, h = 48;
    Chain c(w, h, 3);
    std::atomic<long> progress{0};
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        long last = -1;
        int stuck = 0;
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long p = progress.load();
            stuck = p == last ? stuck + 1 : 0;
            last = p;
            if (stuck > 300) {
                std::fprintf(stderr, "storm: no progress for 30 s\n");
                std::abort();
            }
        }
    });
    std::mt19937 rng(11);
    std::vector<std::unique_ptr<Input>> pictures;
    for (int i = 0; i < 8; ++i)
        pictures.push_back(std::make_unique<Input>(dnpic::Noisy(MovingScene(w, h, i, 3), 5, i)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int64_t t = 0;
    while (std::chrono::steady_clock::now() < end) {
        const int op = static_cast<int>(rng() % 40);
        if (op == 0) c.denoiser.SetEnable(false);
        if (op == 1) c.denoiser.SetEnable(true);
        if (op == 2) c.denoiser.Flush();
        if (op == 3) c.denoiser.Start();
        if (op == 4) {
            c.denoiser.Drain();
            c.denoiser.Start();
        }
        c.denoiser.ProcessFrame(pictures[t % 8]->At(t));
        ++t;
        progress.fetch_add(1);
    }
    c.denoiser.Drain();
    done = true;
    watchdog.join();
    EXPECT_FALSE(c.sink.overlapped.load());
    EXPECT_FALSE(c.sink.backwards.load());
    EXPECT_GT(c.sink.Count(), 0u);
    std::printf("storm: %lld frames in, %zu out in %.0f s\n", static_cast<long long>(t),
                c.sink.Count(), seconds);
}

}  // namespace
