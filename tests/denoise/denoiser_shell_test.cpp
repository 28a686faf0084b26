// The wavelet denoiser through the shell: its host operations, and on
// sigma-10 noise the Y-PSNR against the clean frames (every frame, paired by
// index) beside ffmpeg's denoisers on the same noisy frames.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "denoise/denoise_pictures.h"
#include "kvmirel/VXShell.h"
#include "common/sanitized.h"

namespace {

// Scores the shell's denoiser against clean clips. Compare adds noise to a clip, ThroughShell runs
// it through a shell whose callback fills a Host, and MeanPsnr rates the result by frame index. If
// ffmpeg runs, the same noisy clip is written to a temporary directory and put through each peer
// filter; otherwise only the gain over the noisy clip is checked. A separate test checks what the
// host operations return, without sending a frame.
bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// The path stays empty when mkdtemp fails, so the destructor then deletes nothing and Compare
// stops on its assertion. Otherwise the directory goes with everything written into it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kvmirel-denoiser-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

using Clip = std::vector<dnpic::Yv12>;

struct Host {
    std::mutex lock;
    Clip frames;
    static int Deliver(void* context, CVideoFrame* f) {
        auto* host = static_cast<Host*>(context);
        const FrameInfo& i = f->m_info;
        // Just the luma is copied from the delivered frame, since scoring reads no chroma.
        dnpic::Yv12 out(i.m_width, i.m_height);
        // Rows are copied one by one because the delivered pitch may be larger than the width,
        // while the copy is packed.
        for (int y = 0; y < i.m_height; ++y)
            std::memcpy(out.y() + static_cast<size_t>(y) * i.m_width,
                        f->m_picture.m_y + static_cast<size_t>(y) * i.m_pitch, i.m_width);
        {
            std::lock_guard<std::mutex> l(host->lock);
            host->frames.push_back(std::move(out));
        }
        // Signalled after the copy, so nothing here reads the picture once the frame is given
        // back.
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

// Needs a clip with at least one frame, all of one size: the first frame sets the size for the
// whole run.
Clip ThroughShell(const Clip& noisy) {
    const int w = noisy[0].w, h = noisy[0].h;
    // Declared before the shell so that it is destroyed after it; the shell holds a pointer to it
    // for the callback.
    Host host;
    int result = -1;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 0));
    shell->SetCallback0(&host, &Host::Deliver);
    EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
    EXPECT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
    EXPECT_EQ(shell->EnableDenoiser(true), 1);
    bool on = false;
    EXPECT_EQ(shell->IsDenoiserEnabled(&on), 1);
    EXPECT_TRUE(on);
    shell->Start();
    std::vector<uint8_t> picture;
    CVideoFrame record;
    for (size_t n = 0; n < noisy.size(); ++n) {
        // The shell gets a copy, so the noisy clip stays as it was for Compare to score and write
        // out afterwards.
        picture.assign(noisy[n].bytes.begin(), noisy[n].bytes.begin() + noisy[n].Size());
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = picture.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        // Times follow on without gaps: frame 2 runs from 800000 to 1200000.
        record.m_startTime = static_cast<int64_t>(n) * 400000;
        record.m_stopTime = record.m_startTime + 400000;
        EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 1);
    }
    shell->Drain();
    // Read without the lock, so this relies on Drain having finished the deliveries. The move is
    // needed because a member of a local is not moved on return by itself.
    return std::move(host.frames);
}

void WriteY4m(const std::string& path, const Clip& clip) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", clip[0].w, clip[0].h);
    for (const dnpic::Yv12& p : clip) {
        std::fprintf(f, "FRAME\n");
        const size_t l = p.LumaSize();
        std::fwrite(p.y(), 1, l, f);
        // Y4M wants U before V, but the picture stores V first. For 352x288 the luma takes 101376
        // bytes, V starts at 101376 and U at 126720, each 25344 bytes long.
        std::fwrite(p.y() + l * 5 / 4, 1, l / 4, f);  // U
        std::fwrite(p.y() + l, 1, l / 4, f);          // V
    }
    std::fclose(f);
}

// The noisy clip through one ffmpeg filter, decoded back (luma only used).
Clip ThroughFfmpeg(const TempDir& dir, const std::string& filter) {
    const std::string out = dir.path + "/peer.y4m";
    const std::string cmd = "ffmpeg -v error -y -i '" + dir.path + "/noisy.y4m' -vf '" + filter +
                            "' -f yuv4mpegpipe -pix_fmt yuv420p '" + out + "' 2>/dev/null";
    Clip clip;
    // An empty clip makes MeanPsnr return 0.0, so a filter that ffmpeg cannot run shows as 0.00 dB
    // and the comparison goes on.
    if (std::system(cmd.c_str()) != 0) return clip;
    for (const testpic::Y4mFrame& f : testpic::ReadY4m(out, 1 << 20))
        clip.push_back(dnpic::FromClip(f));
    return clip;
}

// Mean Y-PSNR over every clean frame; a missing frame scores as a failure.
double MeanPsnr(const Clip& clean, const Clip& out) {
    if (out.size() != clean.size()) return 0.0;
    // Averages the decibel figures of the frames, not their squared errors: frames at 30 and 40 dB
    // give 35.
    double sum = 0;
    for (size_t n = 0; n < clean.size(); ++n)
        sum += dnpic::LumaPsnr(clean[n].y(), out[n].y(), clean[n].w, clean[n].h);
    return sum / clean.size();
}

Clip CarriedClip() {
    Clip clip;
    for (const testpic::Y4mFrame& f : testpic::LoadClip("foreman_cif.y4m", 30))
        clip.push_back(dnpic::FromClip(f));
    return clip;
}

// A textured scene panning right by 3 pixels and down by 1 a frame.
Clip Pan720(int frames) {
    const int w = 1280, h = 720;
    // The margin keeps the last frame inside the scene: with 12 frames, frame 11 reads columns 33
    // to 1312 of 1316 and rows 11 to 730 of 732.
    testpic::Plane scene(w + 3 * frames, h + frames);
    testpic::FillScene(scene, 21, 0);
    Clip clip;
    for (int n = 0; n < frames; ++n) {
        dnpic::Yv12 p(w, h);
        for (int y = 0; y < h; ++y)
            std::memcpy(p.y() + static_cast<size_t>(y) * w, scene.row(y + n) + 3 * n, w);
        // Each chroma sample follows the luma sample at the top left of its
        // 2x2 block, in both chroma planes alike.
        const size_t plane = p.LumaSize() / 4;
        // One loop fills both planes, with j folding the second onto the first. At width 1280, j =
        // 641 gives cx = 1 and cy = 1, hence luma sample 2562; a luma of 200 there gives 112 + 25
        // = 137.
        for (size_t i = 0; i < 2 * plane; ++i) {
            const size_t j = i % plane, cx = j % (w / 2), cy = j / (w / 2);
            p.y()[p.LumaSize() + i] = static_cast<uint8_t>(112 + (p.y()[2 * cy * w + 2 * cx] >> 3));
        }
        clip.push_back(std::move(p));
    }
    return clip;
}

void Compare(const char* name, const Clip& clean) {
    Clip noisy;
    // The seed changes with the frame, so the noise differs between frames but repeats from run to
    // run.
    for (size_t n = 0; n < clean.size(); ++n)
        noisy.push_back(dnpic::Noisy(clean[n], 10.0, 100 + n));
    const Clip ours = ThroughShell(noisy);
    ASSERT_EQ(ours.size(), clean.size()) << "every frame is delivered";
    const double noisyDb = MeanPsnr(clean, noisy), oursDb = MeanPsnr(clean, ours);
    // No newline yet: the peers' figures are added to this line, so both ways out below end it.
    std::printf(
        "%s, sigma 10, mean Y-PSNR over %zu frames: noisy %.2f dB, kvmirel --denoise %.2f dB", name,
        clean.size(), noisyDb, oursDb);
    // A gain of 3 dB means roughly half the mean squared error.
    EXPECT_GT(oursDb, noisyDb + 3.0);
    if (!HaveFfmpeg()) {
        std::printf("\n");
        return;
    }
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    WriteY4m(dir.path + "/noisy.y4m", noisy);
    for (const char* peer : {"vaguedenoiser", "fftdnoiz=sigma=10", "nlmeans=s=8"}) {
        const double db = MeanPsnr(clean, ThroughFfmpeg(dir, peer));
        std::printf(", %s %.2f dB", peer, db);
        // Compares the first 8 characters because the entry also carries its options. The other
        // peers are printed but set no limit.
        if (std::strncmp(peer, "fftdnoiz", 8) == 0) {
            EXPECT_GE(oursDb, db) << "below fftdnoiz";
        }
    }
    std::printf("\n");
}

TEST(DenoiserShell, HostOperationsReachTheFilter) {
    int result = -1;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 2));
    ASSERT_EQ(shell->SetFrameSize(64, 48, 64), 1);
    ASSERT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(64, 48, 64, 48)), 1);
    // Starts as the opposite of the expected answer, so a call that left it untouched would be
    // noticed.
    bool on = true;
    EXPECT_EQ(shell->IsDenoiserEnabled(&on), 0);
    EXPECT_FALSE(on);
    EXPECT_EQ(shell->EnableDenoiser(true), 1);
    EXPECT_EQ(shell->IsDenoiserEnabled(&on), 1);
    EXPECT_TRUE(on);
    // The state is also the return value, so a null pointer is accepted and still answers 1.
    EXPECT_EQ(shell->IsDenoiserEnabled(nullptr), 1);
    for (int r : {shell->SetDenoiserStrength(200), shell->SetDenoiserLumaSigma(5.0f),
                  shell->SetDenoiserChromaSigma(6.0f), shell->SetDenoiserMix(40),
                  shell->SetDenoiserFlag(true), shell->SetDenoiserThreadPriority(0)})
        EXPECT_EQ(r, 1);
    // These answer 0 even while the denoiser is enabled, unlike the setters above.
    for (int r : {shell->SetDenoiserReservedA(true), shell->SetDenoiserReservedB(true),
                  shell->SetDenoiserReservedC(true), shell->SetDenoiserReservedD(true)})
        EXPECT_EQ(r, 0);
    EXPECT_EQ(shell->EnableDenoiser(false), 1);
    EXPECT_EQ(shell->IsDenoiserEnabled(&on), 0);
    EXPECT_FALSE(on);
}

TEST(DenoiserQuality, CarriedClipBesidePeers) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    Compare("foreman_cif", CarriedClip());
}

TEST(DenoiserQuality, Pan720BesidePeers) {
    // Built before the skip, so that the sanitizer trees check the clip's
    // own reads.
    const Clip clip = Pan720(12);
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    Compare("720p pan", clip);
}

}  // namespace
