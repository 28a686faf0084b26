// When super-resolution's threads start: none with their owner, since most
// runs never switch the filter on; each pool with the first use that needs
// it; and a pool whose threads cannot start still gives the same pictures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "common/process_threads.h"
#include "kvmirel/CVideoFrame.h"
#include "platform/platform.h"
#include "superres/super_res.h"
#include "superres/super_res_artifact_reducer.h"
#include "superres/super_res_fusion.h"
#include "superres/super_res_pipeline.h"
#include "superres/temporal_filter.h"

namespace {
constexpr int kW = 96, kH = 64, kLuma = kW * kH;

// Frame k of the clip cut to kW x kH in the slot layout: luma, V, U.
std::vector<uint8_t> Picture(int k) {
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 4);
    const testpic::Y4mFrame& f = clip[k % clip.size()];
    std::vector<uint8_t> p(kLuma * 3 / 2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) p[y * kW + x] = f.y[(y + 100) * f.width + x + 120];
    for (int y = 0; y < kH / 2; ++y)
        for (int x = 0; x < kW / 2; ++x) {
            const size_t s = (y + 50) * (f.width / 2) + x + 60;
            p[kLuma + y * (kW / 2) + x] = f.v[s];
            p[kLuma * 5 / 4 + y * (kW / 2) + x] = f.u[s];
        }
    return p;
}

// A super-resolution filter on its own, sized for w x h and switched on;
// Feed hands it one frame of that size.
struct LoneFilter {
    std::vector<uint8_t> picture;
    CVideoFrame frame;
    CSuperRes filter{0};
    LoneFilter(int w, int h) : picture(static_cast<size_t>(w) * h * 3 / 2, 100) {
        const FrameInfo info = testpic::HostFrameInfo(w, h, w, h);
        filter.SetFrameInfo(info);
        EXPECT_EQ(filter.SetEnable(true), 1);
        frame.m_info = info;
        frame.m_picture = YuvBuffer{};
        frame.m_picture.m_y = picture.data();
        frame.m_picture.m_v = picture.data() + static_cast<size_t>(w) * h;
        frame.m_picture.m_u = picture.data() + static_cast<size_t>(w) * h * 5 / 4;
    }
    void Feed() { filter.ProcessFrame(&frame); }
};

// An owner of pools: build() makes it and returns its first use, which
// gives back what that use made (the owner lives as long as the use).
struct Owner {
    const char* name;
    int started;  // threads the first use starts, at three processors
    std::function<std::function<std::vector<uint8_t>()>()> build;
};

// The stages, whose work falls to the caller when their threads cannot start.
std::vector<Owner> Stages() {
    return {
        {"artifact reducer", 3,
         [] {
             auto r = std::make_shared<CSuperResArtifactReducer>();
             r->SetSize(kW, kH, kW);
             return [r] {
                 std::vector<uint8_t> out;
                 for (int k = 0; k < 2; ++k) {
                     std::vector<uint8_t> p = Picture(k);
                     r->Process(p.data(), p.data() + kLuma * 5 / 4, p.data() + kLuma, {128, 255},
                                {0, 0}, true, true, true);
                     out.insert(out.end(), p.begin(), p.end());
                 }
                 return out;
             };
         }},
        // Its registration workers, its own reducer's for the base, and the
        // helpers of the team that fuses the registered frame by rows.
        {"fusion", 8,
         [] {
             auto f = std::make_shared<CSuperResFusion>(0);
             EXPECT_EQ(f->SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW, 2), 1);
             f->SetRadius(1);
             f->SetReducerStrength(128);
             return [f] {
                 std::vector<std::vector<uint8_t>> frames;
                 std::vector<uint8_t*> slots;
                 std::vector<const uint8_t*> history;
                 for (int k = 0; k < 4; ++k) frames.push_back(Picture(k));
                 for (auto& p : frames) slots.push_back(p.data());
                 for (int k = 0; k < 4; ++k) history.push_back(frames[(k + 3) % 4].data());
                 std::vector<uint8_t> out(4 * kLuma);
                 f->ProcessFrame(out.data(), slots.data(), 1, 4, history.data(), 1, 4);
                 return out;
             };
         }},
        {"temporal filter", 3,
         [] {
             auto t = std::make_shared<CTemporalFilter>();
             t->SetEnabled(true);
             const FrameInfo info = testpic::HostFrameInfo(kW, kH, kW, kH);
             t->SetFrameInfo(info);
             const size_t plane = static_cast<size_t>(info.m_paddedPitch) * info.m_paddedHeight;
             return [t, plane] {
                 std::vector<uint8_t> out;
                 for (int k = 0; k < 3; ++k) {
                     std::vector<uint8_t> p = Picture(k);
                     p.resize(plane, 90);
                     t->Process(p.data());
                     out.insert(out.end(), p.begin(), p.end());
                 }
                 return out;
             };
         }},
    };
}

std::vector<Owner> Owners() {
    std::vector<Owner> owners = Stages();
    // Its stages start theirs with the frames they are given (above); the
    // sizing starts the output thread and the deblocking one.
    owners.push_back({"pipeline, sized", 2, [] {
                          auto p = std::make_shared<CSuperResPipeline>(0);
                          p->SetScale(2);
                          return [p] {
                              EXPECT_EQ(p->SetSize(kW, kH), 1);
                              return std::vector<uint8_t>{};
                          };
                      }});
    // The output workers, the pipeline's output, deblocking and engine
    // threads.
    owners.push_back({"filter, first frame", 6, [] {
                          auto f = std::make_shared<LoneFilter>(kW, kH);
                          return [f] {
                              f->Feed();
                              return std::vector<uint8_t>{};
                          };
                      }});
    return owners;
}

std::atomic<int> g_errors{0};
void CountError(void*) { g_errors.fetch_add(1); }

}  // namespace

TEST(SuperResPools, OwnersStartNoThreadUntilTheirFirstUseAndStopWhatStarted) {
    for (const Owner& o : Owners()) {
        SCOPED_TRACE(o.name);
        const int before = testpic::ProcessThreadCount();
        vxp::SetProcessorCountOverride(3);
        auto use = o.build();
        EXPECT_EQ(testpic::ProcessThreadCount(), before);
        use();
        EXPECT_EQ(testpic::ProcessThreadCount(), before + o.started);
        use = nullptr;
        vxp::SetProcessorCountOverride(0);
        EXPECT_EQ(testpic::ProcessThreadCount(), before);
    }
}

TEST(SuperResPools, StagesWhoseThreadsCannotStartGiveTheSamePictures) {
    for (const Owner& o : Stages()) {
        SCOPED_TRACE(o.name);
        vxp::SetProcessorCountOverride(3);
        auto pooled = o.build();
        auto alone = o.build();
        vxp::SetProcessorCountOverride(0);
        const std::vector<uint8_t> expected = pooled();
        const int before = testpic::ProcessThreadCount();
        vxp::SetThreadCreationFailures(1000);
        const std::vector<uint8_t> got = alone();
        vxp::SetThreadCreationFailures(0);
        EXPECT_EQ(testpic::ProcessThreadCount(), before);
        EXPECT_TRUE(got == expected);
    }
}

// A filter whose output workers cannot start fails its Start through the
// error callback and passes frames on; a pipeline whose output thread cannot
// start stays unsized until a later sizing starts it.
TEST(SuperResPools, ThreadsThatCannotStartFailTheStart) {
    g_errors = 0;
    vxp::SetProcessorCountOverride(2);
    LoneFilter f(kW, kH);
    vxp::SetProcessorCountOverride(0);
    f.filter.SetErrorCallback(nullptr, &CountError);
    vxp::SetThreadCreationFailures(1);
    f.Feed();
    vxp::SetThreadCreationFailures(0);
    EXPECT_EQ(g_errors.load(), 1);
    EXPECT_FALSE(f.filter.Enabled());
    EXPECT_EQ(f.filter.WorkerCount(), 0);
    f.Feed();
    EXPECT_EQ(g_errors.load(), 1);
    f.filter.SetErrorCallback(nullptr, nullptr);

    vxp::SetProcessorCountOverride(2);
    CSuperResPipeline p(1);
    vxp::SetProcessorCountOverride(0);
    p.SetScale(2);
    const int before = testpic::ProcessThreadCount();
    vxp::SetThreadCreationFailures(1);
    EXPECT_THROW(p.SetSize(kW, kH), std::bad_alloc);
    vxp::SetThreadCreationFailures(0);
    EXPECT_FALSE(p.Sized());
    EXPECT_EQ(p.SetSize(kW, kH), 1);
    EXPECT_TRUE(p.Sized());
    EXPECT_EQ(testpic::ProcessThreadCount(), before + 2);
}
