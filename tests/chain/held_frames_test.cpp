// A player's host through the public API: it keeps delivered frames for a
// while (a renderer's queue) and releases them from another thread, deletes
// the shell or changes the output size while it still holds some, and feeds
// field pairs. Every filter that sends frames out of records of its own is
// driven alone, so that its records are the ones the host receives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"
#include "superres/super_res_test_hooks.h"

namespace {

using namespace std::chrono_literals;

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};
using ShellPtr = std::unique_ptr<VXShell, ShellDeleter>;

// The delivered picture, plane by plane at the record's own pitch.
std::vector<uint8_t> PictureOf(const CVideoFrame* f) {
    const FrameInfo& h = f->m_info;
    std::vector<uint8_t> out;
    const size_t p = static_cast<size_t>(h.m_pitch);
    for (int y = 0; y < h.m_height; ++y)
        out.insert(out.end(), f->m_picture.m_y + y * p, f->m_picture.m_y + y * p + h.m_width);
    for (const uint8_t* plane : {f->m_picture.m_v, f->m_picture.m_u})
        for (int y = 0; y < h.m_height / 2; ++y)
            out.insert(out.end(), plane + y * (p / 2), plane + y * (p / 2) + h.m_width / 2);
    return out;
}

// Keeps every delivered record, with a copy of its picture taken at
// delivery, until its renderer thread releases it (the oldest first, once
// held for `hold` and while more than `keep` are held) or the test does; a
// picture that changed meanwhile, or a record delivered again while still
// held, is counted.
struct HoldingHost {
    struct Held {
        CVideoFrame* record;
        std::vector<uint8_t> picture;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Held> held;
    std::vector<std::vector<uint8_t>> delivered;  // every picture, in order
    std::vector<int> parities;
    int changed = 0, redelivered = 0;
    size_t keep = 0;
    std::chrono::milliseconds hold{4};
    bool stop = false;
    std::thread thread;

    HoldingHost() {
        thread = std::thread([this] { Render(); });
    }
    ~HoldingHost() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        wake.notify_all();
        thread.join();
        ReleaseAll();
    }
    static int Deliver(void* context, CVideoFrame* f) {
        auto* self = static_cast<HoldingHost*>(context);
        std::lock_guard<std::mutex> g(self->lock);
        for (const Held& h : self->held)
            if (h.record == f) ++self->redelivered;
        std::vector<uint8_t> picture = PictureOf(f);
        self->delivered.push_back(picture);
        self->parities.push_back(f->m_info.m_fieldParity);
        self->held.push_back({f, std::move(picture), std::chrono::steady_clock::now()});
        self->wake.notify_all();
        return 1;
    }
    // Checks and releases the oldest held record.
    void ReleaseOldestLocked() {
        Held h = std::move(held.front());
        held.pop_front();
        if (PictureOf(h.record) != h.picture) ++changed;
        VXSetEvent(h.record->m_hFree);
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> g(lock);
        while (!held.empty()) ReleaseOldestLocked();
    }
    size_t Delivered() {
        std::lock_guard<std::mutex> g(lock);
        return delivered.size();
    }
    void Render() {
        std::unique_lock<std::mutex> g(lock);
        while (!stop) {
            if (held.size() <= keep) {
                wake.wait_for(g, 1ms);
                continue;
            }
            const auto due = held.front().since + hold;
            if (std::chrono::steady_clock::now() < due) {
                wake.wait_until(g, due);
                continue;
            }
            ReleaseOldestLocked();
        }
    }
};

// A moving textured picture with noise, different in every frame.
void FillFrame(std::vector<uint8_t>& pic, int w, int h, int k) {
    std::mt19937 rng(static_cast<uint32_t>(k) * 7919u + 1u);
    const size_t luma = static_cast<size_t>(w) * h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pic[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
                ((x + 2 * k) * 5 + y * 3) % 180 + (((x + k) / 8 + y / 8) % 2) * 40 + rng() % 16);
    for (size_t i = luma; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(110 + rng() % 32);
}

// The filters that send frames out of records of their own, each alone.
struct FilterCase {
    const char* name;
    std::function<void(VXShell&)> enable;
};
const FilterCase kFilters[] = {
    {"stabiliser",
     [](VXShell& s) {
         ASSERT_EQ(s.EnableStabilizer(true), 1);
         s.SetStabilizerMode(0);
     }},
    {"wavelet denoiser", [](VXShell& s) { ASSERT_EQ(s.EnableDenoiser(true), 1); }},
    {"super-resolution",
     [](VXShell& s) {
         s.SetProcessingMode(3);
         s.SetSuperResLevel(1);
         ASSERT_EQ(s.EnableRVHD(true), 1);
     }},
};

struct Player {
    HoldingHost host;
    ShellPtr shell;
    std::vector<uint8_t> picture;
    CVideoFrame frame;
    int w, h, next = 0;
    Player(const FilterCase& c, int width, int height, bool fields = false) : w(width), h(height) {
        int result = -1;
        shell.reset(CreateVXShell(nullptr, &result, 2));
        shell->SetCallback0(&host, &HoldingHost::Deliver);
        EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
        const int fh = fields ? h / 2 : h;
        EXPECT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(w, fh, w, fh)), 1);
        if (fields) {
            EXPECT_EQ(shell->SetDeinterlaceFlags(8), 1);
        }
        c.enable(*shell);
        shell->Start();
        picture.resize(static_cast<size_t>(w) * h * 3 / 2);
    }
    int Feed(int n, bool fields = false) {
        int ok = 1;
        for (int i = 0; i < n; ++i, ++next) {
            FillFrame(picture, w, h, next);
            frame.m_info = FrameInfo{};
            frame.m_info.m_firstFieldParity = 1;
            frame.m_picture = YuvBuffer{};
            frame.m_picture.m_buffer = picture.data();
            frame.m_fourcc = frame.m_fourccOriginal = FOURCC_YV12;
            frame.m_startTime = int64_t(next) * 400000;
            frame.m_stopTime = int64_t(next + 1) * 400000;
            ok &= fields ? shell->ProcessFieldPair(&frame)
                         : shell->ProcessFrameConverted(&frame, false);
        }
        return ok;
    }
};

// Sixty frames into a host that keeps each for a while: the library waits
// for every record it reuses, so no held picture changes and no record comes
// back while the host still has it.
TEST(HeldFrames, AHostKeepingFramesSeesNoneChangedBeforeItsRelease) {
    for (const FilterCase& c : kFilters) {
        SCOPED_TRACE(c.name);
        Player p(c, 160, 128);
        ASSERT_EQ(p.Feed(60), 1);
        p.shell->Drain();
        p.host.ReleaseAll();
        std::lock_guard<std::mutex> g(p.host.lock);
        EXPECT_EQ(p.host.delivered.size(), 60u);
        EXPECT_EQ(p.host.redelivered, 0);
        EXPECT_EQ(p.host.changed, 0);
    }
}

// The host still holds frames when it deletes the shell or changes the
// output size: their pictures stay readable (AddressSanitizer watches) and
// unchanged until it releases them, and the stream goes on at the new size.
TEST(HeldFrames, DeletionAndANewOutputSizeLeaveHeldFramesIntact) {
    for (const FilterCase& c : kFilters) {
        for (bool resize : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (resize ? ", new output size" : ""));
            Player p(c, 160, 128);
            {
                std::lock_guard<std::mutex> g(p.host.lock);
                p.host.keep = 2;
                p.host.hold = 0ms;
            }
            ASSERT_EQ(p.Feed(40), 1);
            if (resize) {
                ASSERT_EQ(p.shell->SetOutputSize(192, 160, false), 1);
                ASSERT_EQ(p.Feed(40), 1);
            }
            // Frames in flight too: some out, more still queued.
            for (int i = 0; i < 5000 && p.host.Delivered() < 5; ++i)
                std::this_thread::sleep_for(1ms);
            EXPECT_GE(p.host.Delivered(), 5u);
            p.shell.reset();
            p.host.ReleaseAll();
            std::lock_guard<std::mutex> g(p.host.lock);
            EXPECT_EQ(p.host.changed, 0);
            EXPECT_EQ(p.host.redelivered, 0);
        }
    }
}

// Field pairs through each filter: every delivered field keeps the parity
// of the field it was made from (top first here), so nothing downstream
// places a bottom field as a top one.
TEST(HeldFrames, FieldParityTravelsThroughEveryFilter) {
    for (const FilterCase& c : kFilters) {
        SCOPED_TRACE(c.name);
        Player p(c, 160, 256, true);
        p.Feed(20, true);
        p.shell->Drain();
        p.host.ReleaseAll();
        std::lock_guard<std::mutex> g(p.host.lock);
        ASSERT_EQ(p.host.parities.size(), 40u);
        for (size_t k = 0; k < p.host.parities.size(); ++k)
            EXPECT_EQ(p.host.parities[k], k % 2 == 0 ? 1 : 0) << k;
    }
}

std::atomic<int> g_errors{0};
void CountError(void*) { ++g_errors; }

// A super-resolution frame whose stages cannot be prepared goes out as its
// input (here at the input's own size), with one error report; the frames
// around it are processed as usual.
TEST(HeldFrames, SuperResolutionFrameWhoseStagesFailLeavesAsItsInput) {
    vxp::SetProcessorCountOverride(1);
    g_errors = 0;
    {
        Player p(kFilters[2], 96, 64);
        p.shell->SetErrorCallback(nullptr, &CountError);
        std::vector<std::vector<uint8_t>> inputs;
        for (int k = 0; k < 40; ++k) {
            FillFrame(p.picture, p.w, p.h, k);
            inputs.push_back(p.picture);
        }
        const int failing = 5;
        super_res_test_hooks::FailStagePreparations(failing, 1);
        ASSERT_EQ(p.Feed(40), 1);
        p.shell->Drain();
        super_res_test_hooks::FailStagePreparations(0, 0);
        p.host.ReleaseAll();
        std::lock_guard<std::mutex> g(p.host.lock);
        ASSERT_EQ(p.host.delivered.size(), 40u);
        EXPECT_EQ(g_errors.load(), 1);
        for (int k = 0; k < 40; ++k) EXPECT_EQ(p.host.delivered[k] == inputs[k], k == failing) << k;
        p.shell->SetErrorCallback(nullptr, nullptr);
    }
    vxp::SetProcessorCountOverride(0);
}

}  // namespace
