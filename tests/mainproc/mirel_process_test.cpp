// The main processor's frame path, settings and lifecycle, driven through
// the shell and through a stand-in root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <thread>
#include <vector>

#include "common/pictures.h"
#include "framework/error_callback.h"
#include "framework/frame_storage.h"
#include "kvmirel/VXShell.h"
#include "light/kvlx3.h"
#include "light/kvlx4.h"
#include "mainproc/mirel_process.h"
#include "mainproc/mirel_test_hooks.h"
#include "mainproc/mirel_test_host.h"

using namespace mireltest;

namespace {

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

// A shell whose delivery callback forwards to a FakeRoot's recorder.
struct ShellRig {
    FakeRoot recorder;
    std::unique_ptr<VXShell, ShellDeleter> shell;
    CMirelProcess* mirel;
    ShellRig(int w, int h, int workers = 2) {
        vxp::SetProcessorCountOverride(workers);
        int result = -1;
        shell.reset(CreateVXShell(nullptr, &result, 2));
        shell->SetCallback0(&recorder, &Forward);
        EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
        EXPECT_EQ(shell->SetFrameInfo(Geometry(w, h)), 1);
        shell->Start();
        mirel = shell->m_mirel;
    }
    ~ShellRig() {
        shell.reset();
        vxp::SetProcessorCountOverride(0);
    }
    static int Forward(void* context, CVideoFrame* f) {
        return static_cast<FakeRoot*>(context)->DeliverFrame(f);
    }
};

// The chain's picture for frame k of a moving scene.
void FillScene(HostFrame& f, int w, int h, int k) { f.FillScene(w, h, 7 + k, 11 + k, 13 + k, 4); }

// The same picture as a CVideoFrame of its own, for reference filtering.
struct PlainFrame {
    std::vector<uint8_t> pixels;
    CVideoFrame record;
    PlainFrame(const std::vector<uint8_t>& src, int w, int h) : pixels(src) {
        record.m_picture.m_buffer = pixels.data();
        record.SetSize(w, h, w);
    }
};

}  // namespace

// No rate, no split, no HD, no upscaling: the frame itself is enhanced by the
// active contrast filter and delivered before ProcessFrame returns.
TEST(MirelProcess, DirectPathEnhancesInPlaceOnTheCallingThread) {
    const int w = 64, h = 48;
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        ShellRig rig(w, h);
        rig.shell->SetProcessingMode(mode);
        rig.mirel->SetMode(mode);
        CKVLX3 ref3;
        CKVLX4 ref4;
        ref3.SetEnable(true);
        ref4.SetEnable(true);
        rig.mirel->m_kvlx3.SetEnable(true);
        rig.mirel->m_kvlx4.SetEnable(true);
        rig.recorder.keepPixels = true;
        HostFrame in(w, h);
        for (int k = 0; k < 3; ++k) {
            FillScene(in, w, h, k);
            PlainFrame expect(in.pixels, w, h);
            if (mode == 2)
                ref4.ProcessFrame(&expect.record);
            else
                ref3.ProcessFrame(&expect.record);
            ASSERT_EQ(rig.shell->ProcessFrameConverted(&in.record, false), 1);
            ASSERT_EQ(rig.recorder.Count(), size_t(k + 1));
            const Delivery& d = rig.recorder.frames.back();
            EXPECT_EQ(d.record, &in.record);
            EXPECT_EQ(d.thread, std::this_thread::get_id());
            EXPECT_EQ(d.pixels, expect.pixels);
            EXPECT_EQ(in.pixels, expect.pixels);  // in place
        }
    }
}

// HD enhancement, or an output larger than the input, takes the history
// copy: the host's record is not touched and the output thread delivers a
// record of the processor's own at the output size.
TEST(MirelProcess, QueuedPathDeliversCopiesAtTheOutputSize) {
    const int w = 64, h = 48;
    struct Case {
        bool hd;
        int outW, outH;
    } cases[] = {{true, 64, 48}, {false, 96, 64}, {true, 48, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outW);
        Rig rig(w, h, 2, c.outW, c.outH);
        rig.mirel->EnableRVHD(c.hd);
        HostFrame in(w, h);
        FillScene(in, w, h, 0);
        const std::vector<uint8_t> before = in.pixels;
        for (int k = 0; k < 3; ++k) {
            in.SetTimes(k * 400000, (k + 1) * 400000);
            ASSERT_EQ(rig.mirel->ProcessFrame(&in.record), 1);
        }
        rig.mirel->Flush();
        ASSERT_EQ(rig.root.Count(), 3u);
        for (int k = 0; k < 3; ++k) {
            const Delivery& d = rig.root.frames[k];
            EXPECT_NE(d.record, &in.record);
            EXPECT_NE(d.thread, std::this_thread::get_id());
            EXPECT_EQ(d.width, c.outW);
            EXPECT_EQ(d.height, c.outH);
            EXPECT_EQ(d.start, k * 400000);  // no rate: each frame with its own times
            EXPECT_EQ(d.stop, (k + 1) * 400000);
        }
        EXPECT_EQ(in.pixels, before);
    }
}

// On the queued path the contrast filter works on the padded history copy:
// the picture must come out as the filter makes it from the host picture
// (mode 4 couples HD to the filter; strength A 0 leaves only the filter).
TEST(MirelProcess, QueuedContrastFilterSeesThePaddedCopyCorrectly) {
    const int w = 64, h = 48;  // pitch 64, padded pitch 96
    Rig rig(w, h);
    rig.mirel->SetMode(4);
    rig.mirel->SetStrengthA(0);
    rig.mirel->EnableRVHD(true);
    rig.root.keepPixels = true;
    CKVLX3 ref;
    ref.SetEnable(true);
    ref.SetStrength(128);
    HostFrame in(w, h);
    std::vector<std::vector<uint8_t>> expected;
    for (int k = 0; k < 3; ++k) {
        FillScene(in, w, h, k);
        PlainFrame e(in.pixels, w, h);
        ref.ProcessFrame(&e.record);
        expected.push_back(e.pixels);
        in.SetTimes(k * 400000, (k + 1) * 400000);
        rig.mirel->ProcessFrame(&in.record);
    }
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rig.root.frames[k].pixels, expected[k]) << k;
}

// A split view shows the processed left half and the unprocessed right half
// with the white divider at the centre.
TEST(MirelProcess, SplitViewKeepsTheSourceOnTheRight) {
    const int w = 64, h = 48;
    Rig rig(w, h);
    rig.root.split = 1;
    rig.mirel->EnableRVHD(true);
    rig.root.keepPixels = true;
    HostFrame in(w, h);
    FillScene(in, w, h, 3);
    const std::vector<uint8_t> source = in.pixels;
    // As the shell does: the unprocessed picture is the host's own.
    in.record.m_source = in.record.m_picture;
    rig.mirel->ProcessFrame(&in.record);
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 1u);
    const std::vector<uint8_t>& out = rig.root.frames[0].pixels;
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(out[y * w + w / 2 - 1], 255);
        EXPECT_EQ(out[y * w + w / 2], 255);
        for (int x = w / 2 + 1; x < w; ++x)
            ASSERT_EQ(out[y * w + x], source[y * w + x]) << x << "," << y;
    }
}

TEST(MirelProcess, EnhancementStrengthMapping) {
    struct Case {
        ArtifactStrength analysed;
        int a, b;
        ArtifactStrength multi;  // from the analysed strengths
        ArtifactStrength single;
    } cases[] = {
        {{100, 159, 94, 0}, 128, 96, {100, 159, 94, 0}, {90, 96, 96, 0}},
        {{100, 159, 94, 0}, 255, 96, {255, 159, 94, 0}, {255, 96, 96, 0}},
        {{100, 159, 94, 0}, 64, 96, {50, 159, 94, 0}, {45, 96, 96, 0}},
        // B below neutral scales both reducer strengths; above it moves them
        // toward 255 over the remaining range.
        {{100, 159, 94, 0}, 128, 48, {100, 80, 47, 0}, {90, 48, 96, 0}},
        {{100, 159, 94, 0}, 128, 200, {100, 222, 199, 0}, {90, 200, 96, 0}},
        // Halves round to even: 97 x 0.5 = 48.5 -> 48; 99 x 0.5 -> 50.
        {{97, 0, 0, 0}, 64, 96, {48, 0, 0, 0}, {45, 96, 96, 0}},
        {{99, 0, 0, 0}, 64, 96, {50, 0, 0, 0}, {45, 96, 96, 0}},
        // Stored strengths outside 0..255 are mapped, clamped where the
        // formulas clamp.
        {{100, 159, 94, 0}, 300, 400, {255, 255, 255, 0}, {255, 255, 96, 0}},
        {{100, 159, 94, 0}, 0, 0, {0, 0, 0, 0}, {0, 0, 96, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "/" << c.b);
        const ArtifactStrength m = MapEnhanceStrengths(c.analysed, c.a, c.b);
        EXPECT_EQ(m.m_sharpness, c.multi.m_sharpness);
        EXPECT_EQ(m.m_deblock, c.multi.m_deblock);
        EXPECT_EQ(m.m_temporal, c.multi.m_temporal);
        EXPECT_EQ(m.m_reserved, 0);
        const ArtifactStrength s = MapSingleCpuStrengths(c.a, c.b);
        EXPECT_EQ(s.m_sharpness, c.single.m_sharpness);
        EXPECT_EQ(s.m_deblock, c.single.m_deblock);
        EXPECT_EQ(s.m_temporal, c.single.m_temporal);
    }
}

TEST(MirelProcess, HdAndMotionQueries) {
    struct Case {
        int w, h, sourceType;
        bool rvhd;
        bool hd;
    } cases[] = {
        {1280, 720, 1, true, false}, {1280, 720, 0, true, true}, {720, 576, 1, true, true},
        {720, 576, 1, false, false}, {722, 576, 3, true, false},
    };
    vxp::SetProcessorCountOverride(1);
    CMirelProcess m(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.sourceType);
        ASSERT_EQ(m.SetFrameInfo(Geometry(c.w, c.h)), 1);
        m.SetSDOnly(c.sourceType);
        m.EnableRVHD(c.rvhd);
        EXPECT_EQ(m.IsHD(), c.hd);
    }
    for (int fps : {-1, 0, 1, 60}) {
        m.SetFrameRate(fps);
        EXPECT_EQ(m.IsMotion(), fps > 0);
    }
    vxp::SetProcessorCountOverride(0);
}

// Lateness (100 ns) becomes a delay in ms, truncated toward zero; the state
// line is written only when what it shows changed.
TEST(MirelProcess, QualityNotifyDelayAndStateLog) {
    DebugCapture capture;
    Rig rig(64, 48, 2, 96, 64);
    struct Case {
        int64_t late;
        int32_t delay;
    } cases[] = {
        {9999, 0}, {15000000, 1500}, {-20000, -2}, {-9999, 0}, {int64_t(1) << 50, INT32_MAX}};
    for (const Case& c : cases) {
        EXPECT_TRUE(rig.mirel->QualityNotify(false, c.late));
        EXPECT_EQ(rig.mirel->m_avDelayMs.load(), c.delay) << c.late;
    }
    rig.mirel->EnableRVHD(true);
    rig.mirel->QualityNotify(true, 0);
    rig.mirel->SetFrameRate(60);
    rig.mirel->QualityNotify(true, 0);
    rig.mirel->QualityNotify(true, 0);
    const std::vector<std::wstring> want = {
        L"[KVMirel3.5][RQ] [QC] HD:X 96x64 Motion:X\n",
        L"[KVMirel3.5][RQ] [QC] HD:O 96x64 Motion:X\n",
        L"[KVMirel3.5][RQ] [QC] HD:O 96x64 Motion:O\n",
    };
    EXPECT_EQ(capture.Matching(L"[QC] HD"), want);
    const std::vector<std::wstring> sizing = {
        L"[KVMirel3.5][RQ] CMirelProcess::SetFrameInfo Input 64x48, Output 96x64, 2 thread(s), "
        L"queuing 4 frames\n"};
    EXPECT_EQ(capture.Matching(L"SetFrameInfo"), sizing);
    const std::vector<std::wstring> rate = {L"[KVMirel3.5][RQ] CMirelProcess::SetFrameRate(60)\n"};
    EXPECT_EQ(capture.Matching(L"SetFrameRate"), rate);
    const std::vector<std::wstring> rvhd = {L"[KVMirel3.5][RQ] CMirelProcess::EnableRVHD(1)\n"};
    EXPECT_EQ(capture.Matching(L"EnableRVHD"), rvhd);
}

namespace {
std::atomic<int> g_errors{0};
void CountError(void*) { g_errors.fetch_add(1); }
}  // namespace

// A sizing that fails (an allocation, or a worker thread that cannot start)
// reports once and leaves a processor that passes every frame on untouched.
TEST(MirelProcess, FailedSizingBypassesForGood) {
    for (bool threadFailure : {false, true}) {
        SCOPED_TRACE(threadFailure);
        g_errors = 0;
        ShellRig rig(64, 48, 2);
        rig.shell->SetErrorCallback(nullptr, &CountError);
        rig.mirel->EnableRVHD(true);
        rig.mirel->SetFrameRate(60);
        if (threadFailure) {
            vxp::SetProcessorCountOverride(3);  // new workers are needed
            vxp::SetThreadCreationFailures(1);
        } else {
            mirel_test_hooks::FailNextSizings(1);
        }
        EXPECT_EQ(rig.mirel->SetOutputSize(96, 64), 0);
        vxp::SetThreadCreationFailures(0);
        mirel_test_hooks::FailNextSizings(0);
        EXPECT_EQ(g_errors.load(), 1);
        EXPECT_FALSE(rig.mirel->IsMotion());
        EXPECT_FALSE(rig.mirel->IsHD());
        EXPECT_EQ(rig.mirel->SetOutputSize(64, 48), 0);  // no way back
        rig.recorder.keepPixels = true;
        HostFrame in(64, 48);
        for (int k = 0; k < 3; ++k) {
            FillScene(in, 64, 48, k);
            const std::vector<uint8_t> before = in.pixels;
            in.SetTimes(k * 333667, (k + 1) * 333667);
            rig.shell->ProcessFrameConverted(&in.record, false);
            ASSERT_EQ(rig.recorder.Count(), size_t(k + 1));
            EXPECT_EQ(rig.recorder.frames[k].record, &in.record);
            EXPECT_EQ(rig.recorder.frames[k].thread, std::this_thread::get_id());
            EXPECT_EQ(rig.recorder.frames[k].pixels, before);
        }
        EXPECT_EQ(g_errors.load(), 1);
        rig.shell->SetErrorCallback(nullptr, nullptr);
    }
}

// Before any size is known (or with a zero size) nothing is sized and every
// frame passes on; geometry the shell would refuse changes nothing.
TEST(MirelProcess, ZeroAndRefusedSizes) {
    vxp::SetProcessorCountOverride(2);
    FakeRoot root;
    CMirelProcess m(nullptr);
    root.SetNext(&m);
    EXPECT_EQ(m.SetOutputSize(1280, 720), 1);  // stored on the all-zero geometry
    int ow = 0, oh = 0;
    m.GetOutputSize(&ow, &oh);
    EXPECT_EQ(ow, 1280);
    EXPECT_EQ(oh, 720);
    m.EnableRVHD(true);
    m.SetFrameRate(60);
    HostFrame in(64, 48);
    m.ProcessFrame(&in.record);
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.frames[0].record, &in.record);

    ASSERT_EQ(m.SetFrameInfo(Geometry(64, 48)), 1);
    FrameInfo bad = Geometry(64, 48);
    bad.m_paddedPitch = 64;  // inconsistent
    EXPECT_EQ(m.SetFrameInfo(bad), 0);
    EXPECT_EQ(m.SetOutputSize(97, 64), 0);  // odd
    EXPECT_EQ(m.SetOutputSize(-2, 64), 0);
    m.GetOutputSize(&ow, &oh);
    EXPECT_EQ(ow, 64);
    EXPECT_EQ(oh, 48);
    EXPECT_EQ(m.m_info.m_paddedPitch, 96);
    EXPECT_FALSE(m.m_bypass.load());
    // A frame of another size than the pools is passed on as it is.
    HostFrame other(128, 96);
    m.ProcessFrame(&other.record);
    ASSERT_EQ(root.Count(), 2u);
    EXPECT_EQ(root.frames[1].record, &other.record);
    EXPECT_EQ(m.GetOutputSize(nullptr, nullptr), 0);
    vxp::SetProcessorCountOverride(0);
}

// A new size in the middle of a converted stream starts over: the first
// frame afterwards leaves as a plain copy with its own times, never as a
// picture interpolated from an empty history record.
TEST(MirelProcess, NewSizeRestartsTheFramePath) {
    Rig rig(64, 48, 2);
    rig.mirel->SetFrameRate(60);
    HostFrame in(64, 48);
    auto feed = [&](int k) {
        in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
        rig.mirel->ProcessFrame(&in.record);
    };
    for (int k = 0; k < 3; ++k) feed(k);
    rig.mirel->Flush();
    const size_t before = rig.root.Count();
    EXPECT_EQ(before, 5u);  // copy, then two 1TO2 pairs
    ASSERT_EQ(rig.mirel->SetOutputSize(96, 64), 1);
    feed(3);
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), before + 1);
    const Delivery& d = rig.root.frames.back();
    EXPECT_FALSE(d.interpolate);
    EXPECT_EQ(d.start, 3 * 400000);
    // The first frame after the restart, cut where a 1TO2 picture would begin.
    EXPECT_EQ(d.stop, 3 * 400000 + 200000);
    EXPECT_EQ(d.width, 96);
}

// The geometry given again keeps the pools, yet starts the frame path
// again: what follows is what a fresh processor makes of the same frames
// (HD enhancement and interpolation, so every sized part takes part).
TEST(MirelProcess, SameGeometryAgainKeepsThePoolsAndRestarts) {
    const int w = 64, h = 48;
    auto run = [&](Rig& rig, int first, int count) {
        HostFrame in(w, h);
        for (int k = first; k < first + count; ++k) {
            FillScene(in, w, h, k);
            in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
            rig.mirel->ProcessFrame(&in.record);
        }
        rig.mirel->Flush();
    };
    auto setUp = [](Rig& rig) {
        rig.root.keepPixels = true;
        rig.mirel->EnableRVHD(true);
        rig.mirel->SetFrameRate(60);
    };
    Rig again(w, h, 2);
    setUp(again);
    run(again, 0, 3);
    const std::deque<CVideoFrame*> history = again.mirel->m_historyPool.m_frames;
    const CVideoFrame* output = again.mirel->m_outputPool.At(0);
    const size_t before = again.root.Count();
    ASSERT_EQ(again.mirel->SetFrameInfo(Geometry(w, h)), 1);
    EXPECT_EQ(again.mirel->m_outputPool.At(0), output);
    run(again, 5, 3);
    // The pool is rotated by the frames, not rebuilt.
    for (CVideoFrame* f : history)
        EXPECT_NE(std::find(again.mirel->m_historyPool.m_frames.begin(),
                            again.mirel->m_historyPool.m_frames.end(), f),
                  again.mirel->m_historyPool.m_frames.end());

    Rig fresh(w, h, 2);
    setUp(fresh);
    run(fresh, 5, 3);
    ASSERT_EQ(again.root.Count() - before, fresh.root.Count());
    for (size_t i = 0; i < fresh.root.Count(); ++i) {
        EXPECT_EQ(again.root.frames[before + i].pixels, fresh.root.frames[i].pixels) << i;
        EXPECT_EQ(again.root.frames[before + i].start, fresh.root.frames[i].start) << i;
    }
}

// Rebuilding the pools keeps a record the host still holds until it is
// released: its picture stays readable (the address sanitizer would see a
// freed one).
TEST(MirelProcess, RebuildKeepsRecordsTheHostHolds) {
    Rig rig(64, 48, 2, 96, 64);
    rig.root.release = false;
    HostFrame in(64, 48);
    FillScene(in, 64, 48, 1);
    rig.mirel->ProcessFrame(&in.record);
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.held.size(), 1u);
    CVideoFrame* held = rig.root.held[0];
    std::vector<uint8_t> copy(held->m_picture.m_y, held->m_picture.m_y + 96 * 64);
    rig.root.release = true;
    ASSERT_EQ(rig.mirel->SetOutputSize(64, 48), 1);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), held->m_picture.m_y));
    rig.root.ReleaseAll();
    // Work goes on with the new pool.
    rig.mirel->ProcessFrame(&in.record);
    rig.mirel->Flush();
    ASSERT_EQ(rig.root.Count(), 2u);
    EXPECT_EQ(rig.root.frames[1].width, 64);
}

TEST(MirelProcess, SettingsAndTheirForwards) {
    vxp::SetProcessorCountOverride(1);
    CMirelProcess m(nullptr);
    struct Flag {
        int value;
        bool on;
    } flags[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
    for (const Flag& f : flags) {
        EXPECT_EQ(m.SetFilm24(f.value), 1);
        EXPECT_EQ(m.m_film24.load(), f.on);
        EXPECT_EQ(m.SetPostFlag(f.value), 1);
        EXPECT_EQ(m.m_postFlag.load(), f.on);
    }
    // Mode 4 hands strength A (clamped, at least 128) and HD enhancement to
    // the embedded contrast filter; other modes only store them.
    struct Strength {
        int mode, a, stored, filter;
    } strengths[] = {{4, 300, 255, 255}, {4, 40, 40, 128}, {4, 200, 200, 200}, {1, 60, 60, 200}};
    for (const Strength& s : strengths) {
        m.SetMode(s.mode);
        m.SetStrengthA(s.a);
        int a = 0, k = 0;
        m.GetStrengthA(&a);
        m.m_kvlx3.GetStrength(&k);
        EXPECT_EQ(a, s.stored);
        EXPECT_EQ(k, s.filter);
    }
    bool enabled = false;
    m.SetMode(4);
    m.EnableRVHD(true);
    m.m_kvlx3.GetEnable(&enabled);
    EXPECT_TRUE(enabled);
    m.EnableRVHD(false);
    m.m_kvlx3.GetEnable(&enabled);
    EXPECT_FALSE(enabled);
    m.SetMode(1);
    m.EnableRVHD(true);
    m.m_kvlx3.GetEnable(&enabled);
    EXPECT_FALSE(enabled);
    m.SetStrengthB(40);
    int b = 0;
    m.GetStrengthB(&b);
    EXPECT_EQ(b, 40);
    EXPECT_EQ(m.m_deinterlacer.Deblocking(), 40);
    // Thread mode: 1 is one processor, 2 two, anything else the topology.
    struct Thread {
        int mode;
        bool single;
    } threads[] = {{1, true}, {2, false}, {0, true}};  // the override says one processor
    for (const Thread& t : threads) {
        m.SetThreadMode(t.mode);
        EXPECT_EQ(m.m_singleCpu.load(), t.single) << t.mode;
    }
    vxp::SetProcessorCountOverride(0);
}

TEST(MirelProcess, ConvertInPassesPlanarPicturesAndRepacksPitched) {
    vxp::SetProcessorCountOverride(1);
    CMirelProcess m(nullptr);
    const int w = 64, h = 48, pitch = 80;
    ASSERT_EQ(m.SetFrameInfo(Geometry(w, h)), 1);
    std::vector<uint8_t> tight(w * h * 3 / 2, 7);
    EXPECT_EQ(m.ConvertIn(tight.data(), FOURCC_YV12, w, false), tight.data());
    std::vector<uint8_t> pitched(size_t(pitch) * h * 3 / 2);
    for (size_t i = 0; i < pitched.size(); ++i) pitched[i] = uint8_t(i * 7 + i / pitch);
    uint8_t* out = m.ConvertIn(pitched.data(), FOURCC_YV12, pitch, false);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, pitched.data());
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(out + y * w, pitched.data() + y * pitch, w), 0) << y;
    for (int p = 0; p < 2; ++p) {  // V then U, half pitch
        const uint8_t* src = pitched.data() + size_t(pitch) * h + p * (pitch / 2) * (h / 2);
        const uint8_t* dst = out + size_t(w) * h + p * (w / 2) * (h / 2);
        for (int y = 0; y < h / 2; ++y)
            ASSERT_EQ(std::memcmp(dst + y * (w / 2), src + y * (pitch / 2), w / 2), 0) << p << y;
    }
    EXPECT_EQ(m.ConvertIn(tight.data(), MakeFourcc('X', 'X', 'X', 'X'), w, false), nullptr);
    EXPECT_EQ(m.ConvertOut(tight.data(), FOURCC_YV12, w, false, false), tight.data());
    vxp::SetProcessorCountOverride(0);
}

TEST(MirelProcess, AlignFrameRepacksUnalignedPitches) {
    vxp::SetProcessorCountOverride(1);
    CMirelProcess m(nullptr);
    const int w = 704, h = 32;
    for (int pitch : {720, 712}) {
        SCOPED_TRACE(pitch);
        std::vector<uint8_t> pic(size_t(pitch) * h * 3 / 2);
        for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t(i * 13 + i / 97);
        CVideoFrame f;
        f.m_picture.m_buffer = pic.data();
        f.SetSize(w, h, pitch);
        f.m_startTime = 123;
        CVideoFrame* a = m.AlignFrame(&f);
        if (pitch % 16 == 0) {
            EXPECT_EQ(a, &f);
            continue;
        }
        ASSERT_EQ(a, &m.m_alignedFrame);
        EXPECT_EQ(a->m_info.m_pitch, 720);
        EXPECT_EQ(a->m_startTime, 123);
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(a->m_picture.m_y + y * 720, pic.data() + y * pitch, w), 0);
        const uint8_t* v = pic.data() + size_t(pitch) * h;
        const uint8_t* u = v + size_t(pitch / 2) * (h / 2);
        for (int y = 0; y < h / 2; ++y) {
            ASSERT_EQ(std::memcmp(a->m_picture.m_v + y * 360, v + y * (pitch / 2), w / 2), 0);
            ASSERT_EQ(std::memcmp(a->m_picture.m_u + y * 360, u + y * (pitch / 2), w / 2), 0);
        }
        // One contiguous YV12 picture, as the frame entries expect.
        EXPECT_EQ(a->m_picture.m_v, a->m_picture.m_buffer + 720 * h);
        EXPECT_EQ(a->m_picture.m_u, a->m_picture.m_buffer + 720 * h * 5 / 4);
        const uint8_t* storage = a->m_picture.m_buffer;
        EXPECT_EQ(m.AlignFrame(&f)->m_picture.m_buffer, storage);  // buffers reused
    }
    CVideoFrame bad;
    std::vector<uint8_t> pic(1000);
    bad.m_picture.m_buffer = pic.data();
    bad.SetSize(64, 8, 50);  // width beyond the pitch
    EXPECT_EQ(m.AlignFrame(&bad), nullptr);
    EXPECT_EQ(m.AlignFrame(nullptr), nullptr);
    vxp::SetProcessorCountOverride(0);
}

TEST(MirelProcess, QueryInterfaceAnswersItsOwnAndTheEmbeddedFilters) {
    vxp::SetProcessorCountOverride(1);
    CMirelProcess m(nullptr);
    void* p = nullptr;
    EXPECT_FALSE(m.QueryInterface(L"IMirelProcess", nullptr));
    EXPECT_TRUE(m.QueryInterface(L"IMirelProcess", &p));
    EXPECT_EQ(p, static_cast<IMirelProcess*>(&m));
    EXPECT_TRUE(m.QueryInterface(L"IMirelProcessEx", &p));
    EXPECT_EQ(p, static_cast<IMirelProcessEx*>(&m));
    EXPECT_TRUE(m.QueryInterface(L"IKVLX3", &p));
    EXPECT_TRUE(m.QueryInterface(L"IKVLX4", &p));
    EXPECT_FALSE(m.QueryInterface(L"IDenoiser", &p));
    vxp::SetProcessorCountOverride(0);
}

// The shell's routing of the processor's settings.
TEST(MirelProcess, ShellForwardersRouteBySettings) {
    ShellRig rig(64, 48);
    VXShell& s = *rig.shell;
    struct Rvhd {
        int mode;
        bool reaches;
    } modes[] = {{0, false}, {1, true}, {2, true}, {3, false}, {4, true}, {5, false}};
    for (const Rvhd& m : modes) {
        s.SetProcessingMode(m.mode);
        EXPECT_EQ(rig.mirel->m_mode.load(), m.mode);
        rig.mirel->EnableRVHD(false);
        EXPECT_EQ(s.EnableRVHD(true), 1);
        EXPECT_EQ(rig.mirel->m_rvhd.load(), m.reaches) << m.mode;
    }
    s.SetProcessingMode(1);
    s.EnableRVHD(false);
    for (int type : {0, 1, 2, 3}) {
        s.SetSourceType(type);
        EXPECT_EQ(rig.mirel->m_sourceType.load(), type);
        s.SetFrameRate(60);
        EXPECT_EQ(rig.mirel->m_targetFps.load(), type <= 1 ? 60 : 0) << type;
        EXPECT_EQ(s.IsMotion(), type <= 1);
    }
    s.SetSourceType(0);
    s.SetFrameRate(0);
    int w = 0, h = 0;
    EXPECT_EQ(s.SetOutputSize(128, 96, true), 1);
    s.GetOutputSize(&w, &h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(s.SetOutputSize(128, 96, false), 1);
    s.GetOutputSize(&w, &h);
    EXPECT_EQ(h, 96);
    EXPECT_EQ(s.SetOutputSize(127, 96, false), 0);
    EXPECT_EQ(s.EnableKVLX(true), 1);
    bool on = false;
    rig.mirel->m_kvlx4.GetEnable(&on);
    EXPECT_TRUE(on);
    EXPECT_EQ(s.IsKVLXEnabled(&on), 1);
    EXPECT_TRUE(on);
    s.SetKVLXStrength(300);
    int k3 = 0, k4 = 0;
    s.GetKVLXStrength(&k3);
    rig.mirel->m_kvlx4.GetStrength(&k4);
    EXPECT_EQ(k3, 255);
    EXPECT_EQ(k4, 255);
}

// The whole enhancement on the test clip, both variants and both contrast
// modes, with conversion to 50 fps: every output arrives, and the enhanced
// pictures stay close to their inputs (a stride or view fault would shear
// or smear them far away).
TEST(MirelProcess, EnhancedClipStaysCloseToItsInput) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    const int w = clip[0].width, h = clip[0].height;
    const struct {
        int mode;
        bool single;
    } variants[] = {{1, false}, {2, true}, {2, false}};
    for (const auto& variant : variants) {
        const int mode = variant.mode;
        const bool single = variant.single;
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " single " << single);
            Rig rig(w, h, 2);
            rig.mirel->SetMode(mode);
            rig.mirel->SetThreadMode(single ? 1 : 2);
            rig.mirel->EnableRVHD(true);
            rig.mirel->SetStrengthA(200);
            rig.mirel->m_kvlx3.SetEnable(true);
            rig.mirel->m_kvlx4.SetEnable(true);
            rig.mirel->SetFrameRate(50);
            rig.root.keepPixels = true;
            HostFrame in(w, h);
            std::vector<std::vector<uint8_t>> lumas;
            for (size_t k = 0; k < clip.size(); ++k) {
                std::memcpy(in.Y(), clip[k].y.data(), size_t(w) * h);
                std::memcpy(in.Y() + size_t(w) * h, clip[k].v.data(), size_t(w) * h / 4);
                std::memcpy(in.Y() + size_t(w) * h * 5 / 4, clip[k].u.data(), size_t(w) * h / 4);
                in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
                rig.mirel->ProcessFrame(&in.record);
            }
            rig.mirel->Flush();
            ASSERT_EQ(rig.root.Count(), 5u);  // a copy, then 1TO2 twice
            for (int j : {0, 2, 4}) {
                const Delivery& d = rig.root.frames[j];
                EXPECT_FALSE(d.interpolate);
                EXPECT_GT(testpic::Psnr(d.pixels.data(), w, clip[j / 2].y.data(), w, w, h), 22.0)
                    << j;
            }
        }
    }
}

namespace {

// Every delivered picture (luma, then both chroma planes) of the HD
// enhancement on the multi-processor path with `workers` members, for the
// carried clip scaled (nearest sample) to w x h.
std::vector<std::vector<uint8_t>> EnhancedPictures(int workers, int mode, int w, int h) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 4);
    std::vector<std::vector<uint8_t>> out;
    Rig rig(w, h, workers);
    rig.mirel->SetMode(mode);
    rig.mirel->SetThreadMode(2);
    rig.mirel->EnableRVHD(true);
    rig.root.keepPixels = true;
    HostFrame in(w, h);
    for (size_t k = 0; k < clip.size(); ++k) {
        const testpic::Y4mFrame& f = clip[k];
        uint8_t* planes[3] = {in.Y(), in.Y() + size_t(w) * h, in.Y() + size_t(w) * h * 5 / 4};
        const std::vector<uint8_t>* sources[3] = {&f.y, &f.v, &f.u};
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            const int sw = p ? f.width / 2 : f.width, sh = p ? f.height / 2 : f.height;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    planes[p][size_t(y) * pw + x] =
                        (*sources[p])[size_t(y * sh / ph) * sw + x * sw / pw];
        }
        in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
        EXPECT_EQ(rig.mirel->ProcessFrame(&in.record), 1);
    }
    rig.mirel->Flush();
    for (const Delivery& d : rig.root.frames) out.push_back(d.pixels);
    return out;
}

}  // namespace

// The multi-processor HD enhancement gives the same pictures on one member as
// on a team of any size: the deringing wavefront, the motion sweep's parts,
// the deblocking units and the sharpener's bands. Sizes above the small-picture limit, so that the
// sharpener runs in bands (in the reducer's pass in mode 1, after the
// contrast filter in mode 4), one of them not a multiple of 16.
TEST(MirelProcess, HdPicturesDoNotDependOnTheWorkerCount) {
    struct Case {
        int mode, w, h;
    } cases[] = {{4, 704, 576}, {1, 704, 576}, {4, 718, 478}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.w << "x" << c.h);
        const auto one = EnhancedPictures(1, c.mode, c.w, c.h);
        ASSERT_EQ(one.size(), 4u);
        for (int workers : {2, 3, 4, 8}) {
            SCOPED_TRACE(workers);
            const auto team = EnhancedPictures(workers, c.mode, c.w, c.h);
            ASSERT_EQ(team.size(), one.size());
            for (size_t j = 0; j < one.size(); ++j)
                EXPECT_TRUE(team[j] == one[j]) << "picture " << j;
        }
    }
}

namespace {

// What a host does between two frames of a stream.
typedef void (*BetweenFrames)(CMirelProcess* mirel, int frame, int* w, int* h);

struct Delivered {
    int64_t start, stop;
    std::vector<uint8_t> pixels;
    bool operator==(const Delivered& o) const {
        return start == o.start && stop == o.stop && pixels == o.pixels;
    }
};

// Every picture the multi-processor HD enhancement delivers for six frames
// of a moving scene in mode 4 with the contrast filter on, `between` running
// before each frame.
std::vector<Delivered> StreamWith(int workers, BetweenFrames between, bool slowHost) {
    int w = 480, h = 384;
    Rig rig(w, h, workers);
    // A host that gives its pictures back late: every output record is in
    // its hands before the next job can start, so the history's oldest
    // record is taken while the jobs before it are still being handed out.
    std::atomic<bool> stop{false};
    std::thread releaser;
    if (slowHost) {
        rig.root.release = false;
        releaser = std::thread([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                rig.root.ReleaseOne();
            }
        });
    }
    rig.mirel->SetMode(4);
    rig.mirel->SetThreadMode(2);
    rig.mirel->EnableRVHD(true);
    rig.mirel->m_kvlx3.SetEnable(true);
    rig.mirel->m_kvlx4.SetEnable(true);
    rig.root.keepPixels = true;
    for (int k = 0; k < 6; ++k) {
        between(rig.mirel.get(), k, &w, &h);
        HostFrame in(w, h);
        FillScene(in, w, h, k);
        in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
        EXPECT_EQ(rig.mirel->ProcessFrame(&in.record), 1);
    }
    rig.mirel->Flush();
    if (slowHost) {
        stop = true;
        releaser.join();
        rig.root.ReleaseAll();
    }
    std::vector<Delivered> out;
    for (const Delivery& d : rig.root.frames) out.push_back({d.start, d.stop, d.pixels});
    return out;
}

}  // namespace

// On a team, a frame's contrast filter, sharpener and output job run while
// the next frame is cleaned; the stream still gets the pictures and times of
// one member, which does every step of a frame before the next, whatever
// the host changes between frames.
TEST(MirelProcess, OverlappedHdFramesGiveTheSerialPictures) {
    struct Case {
        const char* name;
        BetweenFrames between;
        bool slowHost = false;
    } cases[] = {
        {"nothing", [](CMirelProcess*, int, int*, int*) {}},
        {"slow host", [](CMirelProcess*, int, int*, int*) {}, true},
        {"flush",
         [](CMirelProcess* m, int k, int*, int*) {
             if (k == 2 || k == 3) m->Flush();
         }},
        {"start",
         [](CMirelProcess* m, int k, int*, int*) {
             if (k == 3) m->Start();
         }},
        {"size",
         [](CMirelProcess* m, int k, int* w, int* h) {
             if (k != 3) return;
             *w = 498, *h = 382;
             EXPECT_EQ(m->SetFrameInfo(Geometry(*w, *h)), 1);
         }},
        {"mode",
         [](CMirelProcess* m, int k, int*, int*) {
             if (k == 2) m->SetMode(2);
             if (k == 3) m->SetMode(1);
             if (k == 5) m->SetMode(4);
         }},
        {"contrast",
         [](CMirelProcess* m, int k, int*, int*) {
             // A stronger filter, then none: the sharpener moves into the
             // reducer's pass while the frame before may still use it.
             if (k == 2) m->m_kvlx3.SetStrength(220);
             if (k == 3) m->m_kvlx3.SetEnable(false);
             if (k == 5) m->m_kvlx3.SetEnable(true);
         }},
        {"strengths",
         [](CMirelProcess* m, int k, int*, int*) {
             if (k == 2) m->SetStrengthA(200);
             if (k == 4) m->SetStrengthB(40);
         }},
        {"thread mode",
         [](CMirelProcess* m, int k, int*, int*) {
             if (k == 2) m->SetThreadMode(1);
             if (k == 4) m->SetThreadMode(2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = StreamWith(1, c.between, c.slowHost);
        ASSERT_EQ(one.size(), 6u);
        for (int workers : {5, 8}) {
            SCOPED_TRACE(workers);
            const auto team = StreamWith(workers, c.between, c.slowHost);
            ASSERT_EQ(team.size(), one.size());
            for (size_t j = 0; j < one.size(); ++j)
                EXPECT_TRUE(team[j] == one[j]) << "picture " << j;
        }
    }
}

// A frame-rate conversion sizes the enhancement only once a frame is to be
// enhanced; switched on mid-stream, the enhancement then gives the pictures
// it gives when the first frame sized it.
TEST(MirelProcess, EnhancementSizedMidStreamGivesThePicturesOfOneSizedFirst) {
    auto stream = [](int workers, bool eager) {
        mirel_test_hooks::SetEagerEnhancementSizing(eager);
        const int w = 480, h = 384;
        Rig rig(w, h, workers);
        rig.mirel->SetMode(4);
        rig.mirel->SetThreadMode(2);
        rig.mirel->SetFrameRate(60);
        rig.mirel->m_kvlx4.SetEnable(true);
        rig.root.keepPixels = true;
        for (int k = 0; k < 6; ++k) {
            if (k == 3) rig.mirel->EnableRVHD(true);
            HostFrame in(w, h);
            FillScene(in, w, h, k);
            in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
            EXPECT_EQ(rig.mirel->ProcessFrame(&in.record), 1);
        }
        rig.mirel->Flush();
        mirel_test_hooks::SetEagerEnhancementSizing(false);
        std::vector<Delivered> out;
        for (const Delivery& d : rig.root.frames) out.push_back({d.start, d.stop, d.pixels});
        return out;
    };
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const auto late = stream(workers, false);
        const auto first = stream(workers, true);
        ASSERT_GE(late.size(), 6u);
        ASSERT_EQ(late.size(), first.size());
        for (size_t j = 0; j < late.size(); ++j)
            EXPECT_TRUE(late[j] == first[j]) << "picture " << j;
    }
}

// Every queued frame's reference (the unenhanced picture that the motion
// search and the interpolators read) is the input copied as a record's own
// copy would, whichever thread copies it: the reducer's pass beside its own
// copy, or the copy thread when the pass does not take the input.
TEST(MirelProcess, QueuedReferenceIsTheInputWhoeverCopiesIt) {
    struct Case {
        const char* name;
        int w, h;
        int strengthA;
        int fps;
    } cases[] = {
        {"cleaned", 480, 384, 128, 0},
        {"odd size", 498, 382, 128, 0},
        {"not cleaned", 480, 384, 0, 0},
        {"converted", 498, 382, 128, 60},
    };
    for (const Case& c : cases) {
        for (int workers : {1, 2, 8}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            Rig rig(c.w, c.h, workers);
            rig.mirel->SetMode(4);
            rig.mirel->SetThreadMode(2);
            rig.mirel->EnableRVHD(true);
            rig.mirel->SetStrengthA(c.strengthA);
            rig.mirel->SetFrameRate(c.fps);
            rig.mirel->m_kvlx3.SetEnable(true);
            for (int k = 0; k < 4; ++k) {
                HostFrame in(c.w, c.h);
                FillScene(in, c.w, c.h, k);
                in.SetTimes(int64_t(k) * 400000, int64_t(k + 1) * 400000);
                ASSERT_EQ(rig.mirel->ProcessFrame(&in.record), 1);
                const CVideoFrame* record = rig.mirel->m_historyPool.At(0);
                ASSERT_NE(record, nullptr);
                CVideoFrame expected;
                expected.m_info = record->m_info;
                expected.Allocate(true, false, 16);
                CopyFrameReference(expected, &in.record);
                const FrameInfo& i = record->m_info;
                const YuvBuffer& got = record->m_reference;
                const YuvBuffer& want = expected.m_reference;
                const uint8_t* gotPlanes[3] = {got.m_y, got.m_u, got.m_v};
                const uint8_t* wantPlanes[3] = {want.m_y, want.m_u, want.m_v};
                for (int p = 0; p < 3; ++p) {
                    const int rows = p ? i.m_bufferHeight / 2 : i.m_bufferHeight;
                    const int bytes = p ? i.m_bufferWidth / 2 : i.m_bufferWidth;
                    const size_t pitch = p ? i.m_paddedPitch / 2 : i.m_paddedPitch;
                    int wrong = 0;
                    for (int y = 0; y < rows; ++y)
                        wrong += std::memcmp(gotPlanes[p] + y * pitch, wantPlanes[p] + y * pitch,
                                             bytes) != 0;
                    EXPECT_EQ(wrong, 0) << "frame " << k << ", plane " << p;
                }
            }
            rig.mirel->Flush();
        }
    }
}
