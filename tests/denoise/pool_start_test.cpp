// When the denoisers' pools start their threads: none with their owner, all
// with its first use, and a pool whose threads cannot start still does the
// work of that use on fewer members.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/frame_geometry.h"
#include "denoise/denoise_pictures.h"
#include "denoise/denoiser_spatial_team.h"
#include "denoise/fast_denoiser.h"
#include "denoise/mc_temporal_filter.h"
#include "common/process_threads.h"
#include "platform/platform.h"

namespace {

constexpr int kW = 64, kH = 48;

// The next filter of a fast denoiser: counts what reaches it.
class Counter : public VXFilter {
  public:
    Counter() : VXFilter(L"counter") {}
    int ProcessFrame(CVideoFrame*) override { return ++frames; }
    int frames = 0;
};

// The team hands back the context pointer given with the callback, which is how the static
// function finds its counter.
struct Team {
    CDenoiserSpatialTeam team{3};
    int delivered = 0;
    static void Delivered(void* context, CDenoiseFrame*, float, float, int) {
        ++static_cast<Team*>(context)->delivered;
    }
};

struct Temporal {
    std::unique_ptr<CMcTemporalFilter> filter;
    Temporal() {
        // The override holds only during construction, so the filter sees two processors on any
        // machine and the expected thread count is fixed.
        vxp::SetProcessorCountOverride(2);
        filter = std::make_unique<CMcTemporalFilter>();
        vxp::SetProcessorCountOverride(0);
    }
};

struct Fast {
    CFastDenoiser filter{2};
    Counter next;
};

// The owner is held as shared_ptr<void>, which remembers the real type's deleter; resetting it
// therefore runs the right destructor and ends the pool.
struct Case {
    const char* owner;
    int threads;  // what the first use starts when every thread can start
    std::function<std::shared_ptr<void>()> make;
    // The first use: true when it did its work.
    std::function<bool(void*)> use;
};

const Case kCases[] = {
    {"wavelet team", 3, [] { return std::make_shared<Team>(); },
     [](void* p) {
         Team& t = *static_cast<Team*>(p);
         t.team.SetSize(kW, kH);
         t.team.SetOutputCallback(&Team::Delivered, &t);
         dnpic::Yv12 picture = dnpic::Noisy(dnpic::Yv12(kW, kH, 120), 8.0, 1);
         CVideoFrame frame;
         PointAtPicture(frame.m_picture, picture.y(), kW, kH);
         t.team.Submit(&frame, FrameInfo{}, 7.0f, 10.0f, 30, nullptr);
         // Picture and frame are locals of this function, and the counter is a plain int, so the
         // team must be idle before either is left or read.
         t.team.WaitIdle();
         return t.delivered == 1;
     }},
    {"temporal filter", 2, [] { return std::make_shared<Temporal>(); },
     [](void* p) {
         CMcTemporalFilter& f = *static_cast<Temporal*>(p)->filter;
         dnpic::Yv12 a = dnpic::Noisy(dnpic::Yv12(kW, kH, 100), 6.0, 2), out(kW, kH);
         // All slots and both history entries point at one picture: only the completed call
         // matters here, not the filtered result. The output has its own buffer.
         uint8_t* slots[4] = {a.y(), a.y(), a.y(), a.y()};
         uint8_t* history[2] = {a.y(), a.y()};
         return f.FilterFrame(out.y(), slots, 0, 4, history, 0, kH, kW, kW, nullptr, nullptr);
     }},
    {"fast denoiser", 2, [] { return std::make_shared<Fast>(); },
     [](void* p) {
         Fast& f = *static_cast<Fast*>(p);
         f.filter.SetNext(&f.next);
         if (f.filter.SetFrameInfo(testpic::HostFrameInfo(kW, kH, kW, kH)) != 1) return false;
         if (f.filter.SetEnable(true) != 1) return false;
         dnpic::Yv12 picture(kW, kH, 90);
         CVideoFrame frame;
         frame.m_info = testpic::HostFrameInfo(kW, kH, kW, kH);
         PointAtPicture(frame.m_picture, picture.y(), kW, kH);
         f.filter.ProcessFrame(&frame);
         // The sized engine is checked besides the delivered frame, since a frame count alone
         // would not show that the engine had been set up.
         return f.next.frames == 1 && f.filter.Engine().Sized();
     }},
};

TEST(DenoisePoolStart, ThreadsStartWithTheFirstUse) {
    for (const Case& c : kCases)
        for (bool refused : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.owner << (refused ? ", no thread can start" : ""));
            // Taken before the owner exists, so that threads started by its constructor would show
            // up in the next count.
            const int before = testpic::ProcessThreadCount();
            std::shared_ptr<void> owner = c.make();
            EXPECT_EQ(testpic::ProcessThreadCount(), before);
            // Far more failures than the two or three starts a case expects, so none succeeds
            // during the use. The setting is cleared straight afterwards because it would outlast
            // this round.
            if (refused) vxp::SetThreadCreationFailures(1000);
            EXPECT_TRUE(c.use(owner.get()));
            vxp::SetThreadCreationFailures(0);
            EXPECT_EQ(testpic::ProcessThreadCount(), before + (refused ? 0 : c.threads));
            // Destroying the owner must join its threads, or the next round would begin from a
            // higher count.
            owner.reset();
            EXPECT_EQ(testpic::ProcessThreadCount(), before);
        }
}

}  // namespace
