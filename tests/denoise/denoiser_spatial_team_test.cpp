#include "denoise/denoiser_spatial_team.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "denoise/denoise_pictures.h"
#include "platform/platform.h"

namespace {

constexpr int kW = 64, kH = 48;

// Records what the team delivers and checks that deliveries never overlap.
struct Recorder {
    std::mutex lock;
    std::vector<int64_t> times;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int sleepMaxMs = 0;
    std::mt19937 rng{5};

    static void Callback(void* context, CDenoiseFrame* frame, float, float, int) {
        auto* r = static_cast<Recorder*>(context);
        if (r->inside.fetch_add(1) != 0) r->overlapped = true;
        int sleep = 0;
        {
            std::lock_guard<std::mutex> g(r->lock);
            r->times.push_back(frame->m_frame.m_startTime);
            if (r->sleepMaxMs) sleep = static_cast<int>(r->rng() % (r->sleepMaxMs + 1));
        }
        if (sleep) std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
        r->inside.fetch_sub(1);
    }
};

// A noisy picture submitted with the given time.
struct Feeder {
    dnpic::Yv12 picture;
    CVideoFrame frame;
    explicit Feeder(uint32_t seed) : picture(dnpic::Noisy(dnpic::Yv12(kW, kH, 120), 8.0, seed)) {
        PointAtPicture(frame.m_picture, picture.y(), kW, kH);
    }
    void Submit(CDenoiserSpatialTeam& team, int64_t time) {
        frame.m_startTime = time;
        frame.m_stopTime = time + 1;
        team.Submit(&frame, FrameInfo{}, 7.0f, 10.0f, 30, nullptr);
    }
};

// The workers run from the first size on.
int SizedWorkerCount(int threadCount) {
    CDenoiserSpatialTeam team(threadCount);
    team.SetSize(kW, kH);
    return team.WorkerCount();
}

TEST(DenoiserSpatialTeam, WorkerCountFollowsTheThreadCount) {
    EXPECT_EQ(SizedWorkerCount(12), 8);
    EXPECT_EQ(SizedWorkerCount(3), 3);
    vxp::SetProcessorCountOverride(5);
    EXPECT_EQ(SizedWorkerCount(0), 5);
    EXPECT_EQ(SizedWorkerCount(-1), 5);
    vxp::SetProcessorCountOverride(16);
    EXPECT_EQ(SizedWorkerCount(0), 8);
    vxp::SetProcessorCountOverride(0);
}

// Results leave in submission order, one at a time, however long each
// delivery takes, and at most n frames are held.
TEST(DenoiserSpatialTeam, DeliversInSubmissionOrder) {
    for (int n : {1, 2, 4, 8}) {
        SCOPED_TRACE(n);
        Recorder rec;
        rec.sleepMaxMs = 2;
        CDenoiserSpatialTeam team(n);
        team.SetSize(kW, kH);
        team.SetOutputCallback(&Recorder::Callback, &rec);
        Feeder feed(1);
        for (int i = 0; i < 40; ++i) {
            feed.Submit(team, i);
            EXPECT_LE(team.InFlight(), n);
        }
        team.WaitIdle();
        std::vector<int64_t> want(40);
        for (int i = 0; i < 40; ++i) want[i] = i;
        EXPECT_EQ(rec.times, want);
        EXPECT_FALSE(rec.overlapped.load());
    }
}

// The team's result equals one wavelet denoiser on the same frame, for a
// lane alone, two lanes and lanes whose workers share the rows of a frame;
// frames of their own content, with and without the pre-smoothing and the
// noise map, at a size whose planes are padded.
TEST(DenoiserSpatialTeam, ResultIsTheWaveletShrinkage) {
    constexpr int w = 98, h = 70, frames = 5;
    struct Keep {
        std::mutex lock;
        std::vector<std::vector<uint8_t>> picture, saved;
        std::vector<std::vector<int16_t>> residual;
        static void Callback(void* context, CDenoiseFrame* f, float, float, int) {
            auto* k = static_cast<Keep*>(context);
            std::lock_guard<std::mutex> g(k->lock);
            k->picture.emplace_back(f->Picture(), f->Picture() + f->PictureBytes());
            k->saved.emplace_back(f->m_savedLuma.data(), f->m_savedLuma.data() + f->LumaBytes());
            k->residual.emplace_back(f->m_residual.data(), f->m_residual.data() + f->LumaBytes());
        }
    };
    // Enough processors that every worker of a lane shares its rows.
    vxp::SetProcessorCountOverride(8);
    for (int n : {1, 2, 3, 5, 8})
        for (bool pre : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << " workers, pre-smoothing " << pre);
            Keep keep;
            CDenoiserSpatialTeam team(n);
            team.SetSize(w, h);
            EXPECT_EQ(team.WorkerCount(), n);
            EXPECT_EQ(team.LaneCount(), n <= 5 ? 1 : 2);
            team.SetOutputCallback(&Keep::Callback, &keep);
            team.SetFormatFlag(pre);
            std::vector<dnpic::Yv12> inputs;
            std::vector<std::vector<uint8_t>> maps;
            for (int i = 0; i < frames; ++i) {
                dnpic::Yv12 clean(w, h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        clean.y()[y * w + x] = static_cast<uint8_t>(
                            (x * (3 + i) + y * 2) % 180 + ((x / 9 + y / 11 + i) % 2) * 60);
                inputs.push_back(dnpic::Noisy(clean, 6.0 + 3 * i, 20 + i));
                std::vector<uint8_t> map(static_cast<size_t>(w) * h);
                for (size_t k = 0; k < map.size(); ++k)
                    map[k] = static_cast<uint8_t>((k * 7 + i) % 9);
                maps.push_back(std::move(map));
            }
            for (int i = 0; i < frames; ++i) {
                CVideoFrame frame;
                PointAtPicture(frame.m_picture, inputs[i].y(), w, h);
                frame.m_startTime = i;
                team.Submit(&frame, FrameInfo{}, 5.0f + 4 * i, 8.0f + i, 30,
                            i % 2 ? maps[i].data() : nullptr);
            }
            team.WaitIdle();
            ASSERT_EQ(keep.picture.size(), static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i) {
                SCOPED_TRACE(i);
                dnpic::Yv12 expect = inputs[i];
                std::vector<uint8_t> saved(expect.LumaSize());
                std::vector<int16_t> residual(expect.LumaSize());
                CWaveletDenoiser d;
                d.SetSize(w, h);
                d.m_lumaSigma = 5.0f + 4 * i;
                d.m_chromaSigma = 8.0f + i;
                d.m_preFilter = pre;
                WaveletFramePlanes planes{expect.y(), expect.y() + expect.LumaSize() * 5 / 4,
                                          expect.y() + expect.LumaSize(), residual.data(),
                                          saved.data()};
                d.Process(planes, i % 2 ? maps[i].data() : nullptr);
                EXPECT_EQ(keep.picture[i],
                          std::vector<uint8_t>(expect.y(), expect.y() + expect.Size()));
                EXPECT_EQ(keep.saved[i],
                          std::vector<uint8_t>(inputs[i].y(), inputs[i].y() + expect.LumaSize()));
                if (pre) {
                    EXPECT_EQ(keep.residual[i], residual);
                }
            }
        }
    vxp::SetProcessorCountOverride(0);
}

// A flush while frames are in flight and deliveries are slow: the frames
// after it are delivered in order, none twice, and with discarding on
// nothing of the old run arrives after the flush returned.
TEST(DenoiserSpatialTeam, FlushMidFlightKeepsOneTurn) {
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard);
        Recorder rec;
        rec.sleepMaxMs = 3;
        CDenoiserSpatialTeam team(4);
        team.SetSize(kW, kH);
        team.SetOutputCallback(&Recorder::Callback, &rec);
        Feeder feed(3);
        std::vector<size_t> afterFlush;
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < 6; ++i) feed.Submit(team, round * 100 + i);
            team.SetDiscard(discard);
            team.Flush();
            team.SetDiscard(false);
            EXPECT_EQ(team.InFlight(), 0);
            std::lock_guard<std::mutex> g(rec.lock);
            afterFlush.push_back(rec.times.size());
        }
        for (int i = 0; i < 10; ++i) feed.Submit(team, 1000 + i);
        team.WaitIdle();
        EXPECT_FALSE(rec.overlapped.load());
        // In order, none twice, and the new run complete.
        EXPECT_TRUE(std::is_sorted(rec.times.begin(), rec.times.end()));
        EXPECT_EQ(std::adjacent_find(rec.times.begin(), rec.times.end()), rec.times.end());
        ASSERT_GE(rec.times.size(), 10u);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(rec.times[rec.times.size() - 10 + i], 1000 + i);
        // Nothing of a round arrived after its flush returned.
        for (int round = 0; round < 5; ++round) {
            const auto n = std::count_if(rec.times.begin(), rec.times.end(),
                                         [&](int64_t t) { return t < (round + 1) * 100; });
            EXPECT_EQ(static_cast<size_t>(n), afterFlush[round]);
        }
        if (!discard) {
            EXPECT_EQ(rec.times.size(), 40u);
        }
    }
}

// Workers that cannot be started are left out; with none the caller's
// thread does the work.
TEST(DenoiserSpatialTeam, RunsWithoutThreads) {
    Recorder rec;
    CDenoiserSpatialTeam team(4);
    vxp::SetThreadCreationFailures(8);
    team.SetSize(kW, kH);
    vxp::SetThreadCreationFailures(0);
    EXPECT_EQ(team.WorkerCount(), 0);
    team.SetOutputCallback(&Recorder::Callback, &rec);
    Feeder feed(4);
    for (int i = 0; i < 3; ++i) feed.Submit(team, i);
    EXPECT_EQ(rec.times, (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
