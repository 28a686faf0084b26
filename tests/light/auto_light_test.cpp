#include "light/auto_light.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/frame_geometry.h"
#include "framework/error_callback.h"
#include "light/kvlx_pictures.h"

namespace {

// The end of the chain: remembers what reached it.
class Sink : public VXFilter {
  public:
    Sink() : VXFilter(L"Sink") {}
    int ProcessFrame(CVideoFrame* f) override {
        frames.push_back(f);
        if (f && f->m_picture.m_y) lumaSeen.push_back(f->m_picture.m_y[0]);
        return 7;
    }
    std::vector<CVideoFrame*> frames;
    std::vector<uint8_t> lumaSeen;
};

class Root : public VXShellBase {
  public:
    Root() : VXShellBase(L"Root") { m_root = this; }
    int ProcessFrame(CVideoFrame*) override { return 0; }
    int GetSplitMode(int* mode) override {
        if (mode) *mode = split;
        return 0;
    }
    int split = 0;
};

// A host picture: one contiguous YV12 buffer (Y, V, U), pitch = width.
struct HostFrame {
    std::vector<uint8_t> pixels, source;
    CVideoFrame frame;
    HostFrame(const kvlxtest::Yuv& p, bool withSource = false) {
        const int W = p.Width(), H = p.Height();
        pixels.resize(size_t(W) * H * 3 / 2);
        for (int i = 0; i < H; ++i) std::memcpy(&pixels[size_t(i) * W], p.y.row(i), W);
        for (int i = 0; i < H / 2; ++i) {
            std::memcpy(&pixels[size_t(W) * H + size_t(i) * W / 2], p.v.row(i), W / 2);
            std::memcpy(&pixels[size_t(W) * H * 5 / 4 + size_t(i) * W / 2], p.u.row(i), W / 2);
        }
        frame.m_info = testpic::HostFrameInfo(W, H, W, H);
        frame.m_picture = YuvBuffer{};
        frame.m_picture.m_buffer = frame.m_picture.m_y = pixels.data();
        frame.m_picture.m_v = pixels.data() + size_t(W) * H;
        frame.m_picture.m_u = pixels.data() + size_t(W) * H * 5 / 4;
        if (withSource) {
            source = pixels;
            frame.m_source = YuvBuffer{};
            frame.m_source.m_buffer = source.data();
        }
    }
};

struct Chain {
    Root root;
    std::unique_ptr<CAutoLight> light{new CAutoLight};
    Sink sink;
    Chain(int w, int h) {
        root.SetNext(light.get());
        light->SetNext(&sink);
        light->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h));
    }
};

kvlxtest::Yuv DimScene(int w, int h, uint32_t seed) {
    kvlxtest::Yuv p = kvlxtest::Scene(w, h, seed);
    for (int i = 0; i < h; ++i)
        for (int x = 0; x < w; ++x) p.y.at(x, i) = static_cast<uint8_t>(20 + p.y.at(x, i) / 4);
    return p;
}

// While lateness is reported, the first, third, fifth ... frame after Start
// is dropped (1, nothing passed on); a report of no lateness stops it from
// the next frame; a switched-off filter drops nothing.
TEST(AutoLightFilter, DropsOddFramesWhileLate) {
    Chain c(64, 48);
    ASSERT_EQ(c.light->Enable(true), 1);
    const kvlxtest::Yuv pic = DimScene(64, 48, 1);
    struct Step {
        int64_t late;  // reported before the frame; 0: nothing reported
        bool dropped;
    } steps[] = {
        {0, false},    // 1: the enable's Start has just cleared the flag
        {100, false},  // 2
        {0, true},     // 3
        {0, false},    // 4
        {0, true},     // 5
        {-1, false},   // 6
        {0, false},    // 7
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        if (s.late) c.light->QualityNotify(true, s.late);
        HostFrame f(pic);
        const size_t before = c.sink.frames.size();
        const int r = c.light->ProcessFrame(&f.frame);
        EXPECT_EQ(r, s.dropped ? 1 : 7) << "frame " << n;
        EXPECT_EQ(c.sink.frames.size() - before, s.dropped ? 0u : 1u) << "frame " << n;
    }
    c.light->Enable(false);
    c.light->QualityNotify(true, 100);
    for (int i = 0; i < 4; ++i) {
        HostFrame f(pic);
        EXPECT_EQ(c.light->ProcessFrame(&f.frame), 7);
        EXPECT_EQ(f.pixels[0], pic.y.at(0, 0));  // untouched
    }
}

void CountError(void* context) { ++*static_cast<int*>(context); }

TEST(AutoLightFilter, EnableSizesTheEngineAndAFailureCanBeRetried) {
    Chain c(64, 48);
    EXPECT_TRUE(c.light->Engine().Bypassed());  // stored, not sized
    int errors = 0;
    c.light->SetErrorCallback(&errors, &CountError);
    c.light->Engine().FailNextSetSizeForTest();
    EXPECT_EQ(c.light->Enable(true), 0);
    EXPECT_EQ(errors, 1);
    bool on = true;
    c.light->IsEnabled(&on);
    EXPECT_FALSE(on);
    EXPECT_FALSE(c.light->m_opened.load());
    EXPECT_TRUE(c.light->Engine().Bypassed());
    // Frames pass untouched meanwhile.
    const kvlxtest::Yuv pic = DimScene(64, 48, 2);
    HostFrame f(pic);
    EXPECT_EQ(c.light->ProcessFrame(&f.frame), 7);
    EXPECT_EQ(f.pixels, HostFrame(pic).pixels);

    EXPECT_EQ(c.light->Enable(true), 1);
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(c.light->Engine().Bypassed());
    HostFrame g(pic);
    EXPECT_EQ(c.light->ProcessFrame(&g.frame), 7);
    EXPECT_NE(g.pixels, HostFrame(pic).pixels);
    c.light->SetErrorCallback(nullptr, nullptr);

    void* p = nullptr;
    ASSERT_TRUE(c.light->QueryInterface(L"IAutoLight", &p));
    EXPECT_EQ(p, static_cast<IAutoLight*>(c.light.get()));
    EXPECT_FALSE(c.light->QueryInterface(L"IKVLX2", &p));
}

// Records of another size than the chain was sized for (a half-height field
// record, a size the host did not announce) go on untouched and are not read
// past their end.
TEST(AutoLightFilter, FramesOfAnotherSizePassUntouched) {
    Chain c(64, 48);
    c.light->Enable(true);
    for (auto [w, h] : {std::pair{64, 24}, {32, 48}, {80, 48}}) {
        const kvlxtest::Yuv pic = DimScene(w, h, 3);
        HostFrame f(pic);
        const std::vector<uint8_t> before = f.pixels;
        EXPECT_EQ(c.light->ProcessFrame(&f.frame), 7);
        EXPECT_EQ(f.pixels, before) << w << "x" << h;
    }
}

// In a split view the next filter gets the filter's own record: the input
// as it was in its source picture, the processed picture, the times. A
// frame that already carries a source goes on in its own record.
TEST(AutoLightFilter, SplitViewPassesTheOwnRecord) {
    Chain c(64, 48);
    c.root.split = 1;
    c.light->Enable(true);
    const kvlxtest::Yuv pic = DimScene(64, 48, 4);
    HostFrame f(pic, true);
    f.frame.m_startTime = 1000;
    f.frame.m_stopTime = 1400;
    ASSERT_EQ(c.light->ProcessFrame(&f.frame), 7);
    ASSERT_EQ(c.sink.frames.back(), &c.light->OwnFrame());
    const CVideoFrame& own = c.light->OwnFrame();
    EXPECT_TRUE(own.m_hasSource);
    EXPECT_EQ(own.m_startTime, 1000);
    EXPECT_EQ(own.m_stopTime, 1400);
    EXPECT_EQ(0, std::memcmp(own.m_source.m_buffer, f.source.data(), f.source.size()));
    EXPECT_EQ(0, std::memcmp(own.m_picture.m_buffer, f.pixels.data(), f.pixels.size()));
    EXPECT_NE(f.pixels, f.source);

    HostFrame g(pic, true);
    g.frame.m_hasSource = true;
    ASSERT_EQ(c.light->ProcessFrame(&g.frame), 7);
    EXPECT_EQ(c.sink.frames.back(), &g.frame);
    EXPECT_NE(g.pixels, g.source);
}

TEST(AutoLightFilter, InterfaceSettingsReachTheEngine) {
    auto light = std::make_unique<CAutoLight>();
    IAutoLight* i = light.get();
    int v = -1;
    bool b = true;
    EXPECT_EQ(i->SetStrength(300), 1);
    EXPECT_EQ(i->GetStrength(&v), 256);
    EXPECT_EQ(i->SetMode(1), 1);
    EXPECT_EQ(i->GetStrength(&v), 256);
    EXPECT_EQ(i->GetMode(&v), 1);
    EXPECT_EQ(i->SetGamma(5), 1);
    i->GetFastMode(&b);
    EXPECT_FALSE(b);
    i->SetFastMode(true);
    i->GetFastMode(&b);
    EXPECT_TRUE(b);
    i->SetDenoise(false);
    EXPECT_FALSE(light->Engine().Denoise());
}

}  // namespace
