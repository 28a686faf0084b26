// The fast denoiser as a filter of the chain: its enable protocol, the frames
// it leaves alone, the shell's operations for it, and what it does to noise
// on the carried clip and on a synthetic pan, beside ffmpeg's hqdn3d.
#include "denoise/fast_denoiser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "common/sanitized.h"

namespace {

// The next filter: keeps a copy of every picture it is handed.
class Recorder : public VXFilter {
  public:
    Recorder() : VXFilter(L"recorder") {}
    // Stores the visible pixels only, row by row, as Y, U, V through the plane pointers. Padding
    // and the order of the planes in memory therefore play no part in a comparison. A 64x48 frame
    // gives 3072 + 768 + 768 = 4608 bytes.
    int ProcessFrame(CVideoFrame* f) override {
        const FrameInfo& h = f->m_info;
        std::vector<uint8_t> p;
        for (int y = 0; y < h.m_height; ++y)
            p.insert(p.end(), f->m_picture.m_y + size_t(y) * h.m_pitch,
                     f->m_picture.m_y + size_t(y) * h.m_pitch + h.m_width);
        for (const uint8_t* c : {f->m_picture.m_u, f->m_picture.m_v})
            for (int y = 0; y < h.m_height / 2; ++y)
                p.insert(p.end(), c + size_t(y) * (h.m_pitch / 2),
                         c + size_t(y) * (h.m_pitch / 2) + h.m_width / 2);
        pictures.push_back(std::move(p));
        // An arbitrary marker: the tests look for 7 from the denoiser's own ProcessFrame, which
        // shows that the next filter was called and its result handed back.
        return 7;
    }
    std::vector<std::vector<uint8_t>> pictures;
};

// A YV12 picture of w x h (pitch w) with a frame record over it.
struct Frame {
    // The record points into this vector, so it must not be resized or destroyed while a filter
    // still works on the record.
    std::vector<uint8_t> pixels;
    CVideoFrame record;
    Frame(int w, int h, uint32_t seed) : pixels(size_t(w) * h * 3 / 2) {
        testpic::Plane y(w, h);
        testpic::FillScene(y, seed, 8);
        for (int r = 0; r < h; ++r) std::memcpy(&pixels[size_t(r) * w], y.row(r), w);
        // The chroma ramp runs from 100 to 136 by byte index and goes on across the border of the
        // two planes, so they differ. At 64x48 V starts at 101 and U at 129, and swapped planes
        // would show up.
        for (size_t i = size_t(w) * h; i < pixels.size(); ++i) pixels[i] = uint8_t(100 + i % 37);
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = pixels.data();
        record.SetSize(w, h, w);
    }
    std::vector<uint8_t> Packed() const { return pixels; }  // Y, V, U
};

// The recorder's order is Y, U, V; a Frame holds Y, V, U.
std::vector<uint8_t> AsRecorded(const std::vector<uint8_t>& yv12, int w, int h) {
    // Valid only for a pitch equal to the width. For 64x48 luma is 3072 and c is 768: bytes
    // 3840..4607 (U) move ahead of bytes 3072..3839 (V).
    const size_t luma = size_t(w) * h, c = luma / 4;
    std::vector<uint8_t> out(yv12.begin(), yv12.begin() + luma);
    out.insert(out.end(), yv12.begin() + luma + c, yv12.end());
    out.insert(out.end(), yv12.begin() + luma, yv12.begin() + luma + c);
    return out;
}

TEST(FastDenoiser, InterfaceAndEnableProtocol) {
    CFastDenoiser f(2);
    void* p = nullptr;
    EXPECT_FALSE(f.QueryInterface(L"IDenoiser", &p));
    EXPECT_EQ(p, nullptr);
    ASSERT_TRUE(f.QueryInterface(L"IFastDenoiser", &p));
    IFastDenoiser* i = static_cast<IFastDenoiser*>(p);
    // The void pointer may only be cast back to the type it was stored as. Comparing with a real
    // upcast catches a QueryInterface that stores the object's address without adjusting it to the
    // interface.
    EXPECT_EQ(i, static_cast<IFastDenoiser*>(&f));
    EXPECT_FALSE(i->GetEnable());
    EXPECT_EQ(i->SetLevel(9), 1);  // stored as given: no spatial pass

    Recorder next;
    f.SetNext(&next);
    // On before any geometry: nothing is sized and frames go past untouched.
    EXPECT_EQ(i->SetEnable(true), 1);
    EXPECT_TRUE(i->GetEnable());
    Frame a(64, 48, 1);
    // Copied before the call, because a filter working in place would otherwise change the
    // expected pixels along with the frame.
    const auto sent = a.Packed();
    EXPECT_EQ(f.ProcessFrame(&a.record), 7);
    EXPECT_EQ(next.pictures.back(), AsRecorded(sent, 64, 48));

    // Sized now: a frame of the geometry is filtered, a half-height field
    // (or any other size) goes past untouched.
    EXPECT_EQ(f.SetFrameInfo(testpic::HostFrameInfo(64, 48, 64, 48)), 1);
    // Replaces the 9 stored above before the frame whose output has to differ from its input.
    i->SetLevel(2);
    // The field has the same width and pitch as the configured geometry, so only its height of 24
    // can tell the filter to leave it alone.
    Frame b(64, 48, 2), field(64, 24, 3);
    const auto bSent = b.Packed(), fieldSent = field.Packed();
    EXPECT_EQ(f.ProcessFrame(&b.record), 7);
    EXPECT_NE(next.pictures.back(), AsRecorded(bSent, 64, 48));
    EXPECT_EQ(f.ProcessFrame(&field.record), 7);
    EXPECT_EQ(next.pictures.back(), AsRecorded(fieldSent, 64, 24));

    // Off: untouched again.
    EXPECT_EQ(i->SetEnable(false), 1);
    Frame c(64, 48, 4);
    const auto cSent = c.Packed();
    f.ProcessFrame(&c.record);
    EXPECT_EQ(next.pictures.back(), AsRecorded(cSent, 64, 48));
}

// Switching off and on again starts the history afresh: the next frame comes
// out as from a filter that never saw a frame.
TEST(FastDenoiser, ReenablingResetsTheHistory) {
    const FrameInfo info = testpic::HostFrameInfo(96, 64, 96, 64);
    CFastDenoiser used(2), fresh(2);
    Recorder nextUsed, nextFresh;
    used.SetNext(&nextUsed);
    fresh.SetNext(&nextFresh);
    // Both filters get the same geometry and level, so that the frames already seen are the only
    // difference between them.
    for (CFastDenoiser* f : {&used, &fresh}) {
        f->SetFrameInfo(info);
        f->SetLevel(1);
        ASSERT_EQ(f->SetEnable(true), 1);
    }
    // Seeds 10 to 12 make three different scenes, so history that survived the restart would leave
    // a trace in the compared frame.
    for (int n = 0; n < 3; ++n) {
        Frame fr(96, 64, 10 + n);
        used.ProcessFrame(&fr.record);
    }
    used.SetEnable(false);
    // This frame passes while the filter is off and must not enter the history either.
    Frame off(96, 64, 20);
    used.ProcessFrame(&off.record);
    used.SetEnable(true);
    // Same seed, hence equal content, but separate buffers: each filter gets pixels the other has
    // not touched.
    Frame x(96, 64, 30), y(96, 64, 30);
    used.ProcessFrame(&x.record);
    fresh.ProcessFrame(&y.record);
    EXPECT_EQ(nextUsed.pictures.back(), nextFresh.pictures.back());
    // Guards the comparison above, which would also hold if both filters had merely passed the
    // frame on.
    EXPECT_NE(nextUsed.pictures.back(), AsRecorded(Frame(96, 64, 30).pixels, 96, 64));
}

// The host resizes and restarts the filter while another thread hands it
// frames: every frame is either filtered at the size it has or passed on.
TEST(FastDenoiser, ResizingWhileFramesFlow) {
    CFastDenoiser f(3);
    Recorder next;
    f.SetNext(&next);
    f.SetFrameInfo(testpic::HostFrameInfo(64, 48, 64, 48));
    f.SetLevel(4);
    ASSERT_EQ(f.SetEnable(true), 1);
    std::atomic<bool> done{false};
    // Only this thread calls ProcessFrame, and so only it appends to the recorder. The pixels are
    // not compared, since whether a frame is filtered depends on the timing.
    std::thread frames([&] {
        for (int n = 0; n < 60; ++n) {
            Frame fr(64, 48, n);
            EXPECT_EQ(f.ProcessFrame(&fr.record), 7);
        }
        done = true;
    });
    for (int k = 0; !done; ++k) {
        // The frames stay 64x48 while the geometry alternates: even k matches them, odd k sets
        // 96x48 and makes them a foreign size.
        f.SetFrameInfo(testpic::HostFrameInfo(k % 2 ? 96 : 64, 48, k % 2 ? 96 : 64, 48));
        f.Start();
        f.SetLevel(k % 5);
    }
    // The recorder's vector has no lock, so it may be read only after the join. Sixty entries then
    // mean that no frame was lost or delivered twice.
    frames.join();
    EXPECT_EQ(next.pictures.size(), 60u);
}

// ---- through the shell ---------------------------------------------------

struct Host {
    std::vector<std::vector<uint8_t>> luma;
    int w = 0, h = 0;
    // Static so that it can serve as a plain function pointer; the Host comes back through the
    // context argument.
    static int Deliver(void* context, CVideoFrame* f) {
        auto* host = static_cast<Host*>(context);
        std::vector<uint8_t> y;
        for (int r = 0; r < f->m_info.m_height; ++r)
            y.insert(y.end(), f->m_picture.m_y + size_t(r) * f->m_info.m_pitch,
                     f->m_picture.m_y + size_t(r) * f->m_info.m_pitch + f->m_info.m_width);
        host->luma.push_back(std::move(y));
        // Signalled last, when the luma has been copied and nothing here reads the frame any more.
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

// Runs 4:2:0 frames through a shell with the fast denoiser at `level` (-1:
// off); the delivered luma planes.
std::vector<std::vector<uint8_t>> ThroughShell(const std::vector<testpic::Y4mFrame>& clip,
                                               int level) {
    const int w = clip[0].width, h = clip[0].height;
    // Declared before the shell and so destroyed after it: the callback's context outlives the
    // shell that may use it.
    Host host;
    int result = -1;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 0));
    shell->SetCallback0(&host, &Host::Deliver);
    EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
    EXPECT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
    // Level 0 still switches the denoiser on; only a negative level leaves out both calls.
    if (level >= 0) {
        EXPECT_EQ(shell->SetFastDenoiserLevel(level), 1);
        EXPECT_EQ(shell->EnableFastDenoiser(true), 1);
    }
    shell->Start();
    CVideoFrame record;
    // One buffer serves all frames and is overwritten on the next round, so this relies on the
    // shell being done with the pixels when ProcessFrameConverted returns.
    std::vector<uint8_t> pic;
    for (const auto& f : clip) {
        pic = f.y;  // YV12: Y, V, U
        pic.insert(pic.end(), f.v.begin(), f.v.end());
        pic.insert(pic.end(), f.u.begin(), f.u.end());
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = pic.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 1);
    }
    // Waits for the outstanding deliveries; host.luma is complete only after this.
    shell->Drain();
    EXPECT_EQ(host.luma.size(), clip.size());
    return host.luma;
}

TEST(FastDenoiser, ShellSwitchesAndSetsTheLevel) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 4);
    const auto off = ThroughShell(clip, -1);
    const auto on = ThroughShell(clip, 2);
    ASSERT_EQ(off.size(), clip.size());
    ASSERT_EQ(on.size(), clip.size());
    for (size_t n = 0; n < clip.size(); ++n) {
        // The shell alone must be bit-exact, so the difference demanded on the next line can only
        // come from the denoiser.
        EXPECT_EQ(off[n], clip[n].y) << n;
        EXPECT_NE(on[n], clip[n].y) << n;
    }
}

// ---- quality ---------------------------------------------------------------

std::vector<testpic::Y4mFrame> WithNoise(std::vector<testpic::Y4mFrame> clip, double sigma,
                                         uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    // One generator runs on through all planes and frames, so the noise differs from frame to
    // frame and averaging over time can reduce it. Values are rounded, then clamped: 250 with
    // noise of 9.6 becomes 260 and is stored as 255.
    for (auto& f : clip)
        for (auto* plane : {&f.y, &f.u, &f.v})
            for (auto& v : *plane) v = testpic::Clamp255(int(std::lround(v + noise(rng))));
    return clip;
}

// Mean Y-PSNR over frames paired by index.
double MeanPsnr(const std::vector<testpic::Y4mFrame>& clean,
                const std::vector<std::vector<uint8_t>>& luma) {
    // Averages the decibel values, not the squared errors: frames of 30 and 40 dB give 35. The
    // second argument needs an entry for every clean frame.
    double sum = 0;
    const int w = clean[0].width, h = clean[0].height;
    for (size_t n = 0; n < clean.size(); ++n)
        sum += testpic::Psnr(clean[n].y.data(), w, luma[n].data(), w, w, h);
    return sum / double(clean.size());
}

std::vector<std::vector<uint8_t>> Lumas(const std::vector<testpic::Y4mFrame>& clip) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : clip) out.push_back(f.y);
    return out;
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place. If it fails, path
        // stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/kvmirel-fastdn-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

bool WriteY4m(const std::string& path, const std::vector<testpic::Y4mFrame>& clip) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420mpeg2\n", clip[0].width, clip[0].height);
    for (const auto& fr : clip) {
        std::fputs("FRAME\n", f);
        // Y4M wants Y, U, V, unlike the YV12 pictures handed to the shell.
        for (const auto* p : {&fr.y, &fr.u, &fr.v}) std::fwrite(p->data(), 1, p->size(), f);
    }
    // Buffered data may reach the disk only here, so a full disk can first show in the result of
    // fclose.
    return std::fclose(f) == 0;
}

// The luma planes ffmpeg's filter `vf` makes of the clip.
std::vector<std::vector<uint8_t>> ThroughFfmpeg(const TempDir& dir,
                                                const std::vector<testpic::Y4mFrame>& clip,
                                                const std::string& vf) {
    const std::string in = dir.path + "/in.y4m", out = dir.path + "/out.y4m";
    std::vector<std::vector<uint8_t>> luma;
    if (!WriteY4m(in, clip)) return luma;
    // The filter text goes to the shell unquoted and must hold no spaces or shell characters. The
    // -y lets a second run in the same directory overwrite out.y4m.
    const std::string cmd = "ffmpeg -v error -y -i '" + in + "' -vf " + vf +
                            " -f yuv4mpegpipe -pix_fmt yuv420p '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return luma;
    return Lumas(testpic::ReadY4m(out, int(clip.size())));
}

struct Scores {
    double noisy, level[5], hqdn3d, strong;
};

Scores Score(const std::vector<testpic::Y4mFrame>& clean,
             const std::vector<testpic::Y4mFrame>& noisy, const char* name) {
    // Zeroed, so an ffmpeg run that failed leaves its score at 0 next to the failed size check.
    Scores s{};
    s.noisy = MeanPsnr(clean, Lumas(noisy));
    for (int level = 0; level <= 4; ++level)
        s.level[level] = MeanPsnr(clean, ThroughShell(noisy, level));
    TempDir dir;
    const auto a = ThroughFfmpeg(dir, noisy, "hqdn3d");
    const auto b = ThroughFfmpeg(dir, noisy, "hqdn3d=8:6:12:9");
    EXPECT_EQ(a.size(), clean.size());
    EXPECT_EQ(b.size(), clean.size());
    if (a.size() == clean.size()) s.hqdn3d = MeanPsnr(clean, a);
    if (b.size() == clean.size()) s.strong = MeanPsnr(clean, b);
    std::printf(
        "%s Y-PSNR (dB): noisy %.2f | fast denoiser level 0 %.2f, 1 %.2f, 2 %.2f, 3 %.2f, "
        "4 %.2f | hqdn3d %.2f, hqdn3d=8:6:12:9 %.2f\n",
        name, s.noisy, s.level[0], s.level[1], s.level[2], s.level[3], s.level[4], s.hqdn3d,
        s.strong);
    return s;
}

TEST(FastDenoiser, NoisyClipGainsAtEveryLevel) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const auto clean = testpic::LoadClip("foreman_cif.y4m", 30);
    // Noise of sigma 10 puts the input near 20*log10(255/10) = 28.1 dB, so each level from 1 to 4
    // has to reach about 29.1 dB. Level 0 is only printed.
    const auto noisy = WithNoise(clean, 10.0, 2);
    const Scores s = Score(clean, noisy, "foreman CIF sigma 10");
    for (int level = 1; level <= 4; ++level) EXPECT_GT(s.level[level], s.noisy + 1.0) << level;
    EXPECT_GT(s.level[2], s.hqdn3d);
}

// A 1280x720 picture panning three pixels right and one down a frame.
std::vector<testpic::Y4mFrame> Pan720(int frames) {
    const int w = 1280, h = 720;
    // The margin keeps every window inside the scene. With 8 frames the base is 1304x728; frame 0
    // reads columns 24 to 1303 and frame 7 reads rows 7 to 726. The window moves three columns
    // left and one row down per frame.
    testpic::Plane base(w + 3 * frames, h + frames);
    testpic::FillScene(base, 5, 0);
    std::vector<testpic::Y4mFrame> clip;
    for (int n = 0; n < frames; ++n) {
        testpic::Y4mFrame f;
        f.width = w;
        f.height = h;
        f.y.resize(size_t(w) * h);
        f.u.resize(size_t(w / 2) * (h / 2));
        f.v.resize(f.u.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f.y[size_t(y) * w + x] = base.at(x + 3 * (frames - n), y + n);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                // Chroma samples the scene at every second pixel with the same offset, so it moves
                // with the luma. Both formulas stay within a byte: U spans 64 to 191 and V 115 to
                // 200; a scene value of 90 gives 109 and 170.
                f.u[size_t(y) * (w / 2) + x] =
                    base.at(2 * x + 3 * (frames - n), 2 * y + n) / 2 + 64;
                f.v[size_t(y) * (w / 2) + x] =
                    200 - base.at(2 * x + 3 * (frames - n), 2 * y + n) / 3;
            }
        clip.push_back(std::move(f));
    }
    return clip;
}

TEST(FastDenoiser, NoisyPanReachesStrongHqdn3d) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const auto clean = Pan720(8);
    const auto noisy = WithNoise(clean, 10.0, 3);
    const Scores s = Score(clean, noisy, "720p pan sigma 10");
    // Covers levels 1 to 4, as the end pointer is exclusive; one of them reaching the stronger
    // hqdn3d setting is enough.
    const double best = *std::max_element(s.level + 1, s.level + 5);
    EXPECT_GE(best, s.strong);
}

}  // namespace
