// The stabiliser against ffmpeg's stabilisers on one synthetic shaky clip
// with a known smooth camera path: residual frame-to-frame jitter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "stabilize/jitter.h"
#include "stabilize/shaky_world.h"
#include "stabilize/stabilizer2.h"
#include "common/sanitized.h"

namespace {

// Also the limit on how many pictures are read back from the ffmpeg results.
constexpr int kFrames = 150;
constexpr int kW = 640, kH = 480;

// A pan of (0.5, 0.25) pixels per frame with uniform shake of +-7 pixels
// (and, with turn, +-0.01 radians), at sub-pixel positions.
std::vector<std::vector<uint8_t>> ShakyClip(const shaky::World& world, bool turn) {
    // The fixed seed repeats the same clip on each run. With turn, the wobble draws from the same
    // generator, so the two kinds of clip follow different shake paths after the first picture.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> shake(-7.0, 7.0), wobble(-0.01, 0.01);
    std::vector<std::vector<uint8_t>> clip;
    for (int k = 0; k < kFrames; ++k) {
        const double x = 60 + 0.5 * k + shake(rng), y = 60 + 0.25 * k + shake(rng);
        clip.push_back(world.View(kW, kH, x, y, turn ? wobble(rng) : 0.0));
    }
    return clip;
}

class Collect : public VXFilter {
  public:
    Collect() : VXFilter(L"VXF_Collect") {}
    int ProcessFrame(CVideoFrame* f) override {
        std::vector<uint8_t> y(static_cast<size_t>(kW) * kH);
        // Rows are copied one by one because the frame's pitch may be wider than the picture,
        // while the jitter measure gets tightly packed rows.
        for (int r = 0; r < kH; ++r)
            std::memcpy(y.data() + static_cast<size_t>(r) * kW,
                        f->m_picture.m_y + r * f->m_info.m_pitch, kW);
        // Guards the list in case frames arrive on a thread other than the test's. The copy above
        // is done outside the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lumas.push_back(std::move(y));
        return 1;
    }
    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_lumas;
};

std::vector<std::vector<uint8_t>> Stabilised(const std::vector<std::vector<uint8_t>>& clip,
                                             int mode) {
    CStabilizer2 filter;
    Collect sink;
    filter.SetNext(&sink);
    filter.SetFrameInfo(testpic::HostFrameInfo(kW, kH, kW, kH));
    filter.SetMode(mode);
    filter.SetStrength(50);
    // The filter is fully configured, with its sink attached, before the first frame goes in.
    filter.SetEnable(true);
    CVideoFrame in;
    for (size_t k = 0; k < clip.size(); ++k) {
        // The frame points straight into the clip instead of holding a copy. The cast is needed
        // only because the buffer pointer is not const.
        in.m_picture.m_buffer = const_cast<uint8_t*>(clip[k].data());
        in.SetSize(kW, kH, kW);
        // Frames follow each other without gaps: picture 3 runs from 1200000 to 1600000.
        in.m_startTime = static_cast<int64_t>(k) * 400000;
        in.m_stopTime = in.m_startTime + 400000;
        filter.ProcessFrame(&in);
    }
    // Pushes out the pictures the filter still holds back. Compare requires one output per input,
    // so this must come before the list is read.
    filter.Drain();
    return sink.m_lumas;
}

double JitterOf(const std::vector<std::vector<uint8_t>>& pictures) {
    std::vector<const uint8_t*> lumas;
    // Luma comes first in a YV12 picture, so the same pointer works for full pictures and for
    // luma-only ones.
    for (const auto& p : pictures) lumas.push_back(p.data());
    return shaky::Jitter(lumas, kW, kH);
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name into this array, so it has to be writable and not a
        // pointer to a literal. On failure the path stays empty, which Compare checks.
        char tmpl[] = "/tmp/kvmirel-stab-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        // Runs also when a failed ASSERT leaves Compare early, so the large clips do not pile up.
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

void WriteY4m(const std::string& path, const std::vector<std::vector<uint8_t>>& clip) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", kW, kH);
    const size_t plane = static_cast<size_t>(kW) * kH;
    for (const auto& p : clip) {
        std::fputs("FRAME\n", f);
        std::fwrite(p.data(), 1, plane, f);
        // Y4M wants U before V, the reverse of YV12. With a luma plane of 307200 bytes, U starts
        // at 384000 and V at 307200.
        std::fwrite(p.data() + plane * 5 / 4, 1, plane / 4, f);  // U
        std::fwrite(p.data() + plane, 1, plane / 4, f);          // V
    }
    std::fclose(f);
}

std::vector<std::vector<uint8_t>> Lumas(const std::string& path) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& f : testpic::ReadY4m(path, kFrames)) out.push_back(std::move(f.y));
    return out;
}

void Compare(bool turn, int mode, bool withPeers) {
    const shaky::World world(kW + 300, kH + 250, 11);
    const auto clip = ShakyClip(world, turn);
    const auto ours = Stabilised(clip, mode);
    ASSERT_EQ(ours.size(), clip.size());
    const double input = JitterOf(clip), stabilised = JitterOf(ours);
    std::printf("[ jitter ] %s: input %.2f px, kvmirel %.2f px", turn ? "shake and turn" : "shake",
                input, stabilised);
    // Checked before anything that depends on ffmpeg, so the stabiliser's own limit holds even
    // where the comparison is skipped.
    EXPECT_LT(stabilised, input / 4);
    if (!withPeers) {
        std::printf("\n");
        return;
    }
    if (!HaveFfmpeg()) {
        std::printf("\n");
        GTEST_SKIP() << "ffmpeg not installed";
    }
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string in = dir.path + "/in.y4m";
    WriteY4m(in, clip);
    const std::string quiet = "ffmpeg -hide_banner -loglevel error -y -i '" + in + "' ";
    ASSERT_EQ(
        std::system((quiet + "-vf deshake -f yuv4mpegpipe '" + dir.path + "/deshake.y4m'").c_str()),
        0);
    // The first of two passes: it writes the motion file that the transform below reads, so the
    // order matters.
    ASSERT_EQ(std::system(
                  (quiet + "-vf vidstabdetect=result='" + dir.path + "/t.trf' -f null -").c_str()),
              0);
    ASSERT_EQ(std::system((quiet + "-vf vidstabtransform=input='" + dir.path +
                           "/t.trf':smoothing=30 -f yuv4mpegpipe '" + dir.path + "/vidstab.y4m'")
                              .c_str()),
              0);
    const auto deshake = Lumas(dir.path + "/deshake.y4m");
    const auto vidstab = Lumas(dir.path + "/vidstab.y4m");
    ASSERT_EQ(deshake.size(), clip.size());
    ASSERT_EQ(vidstab.size(), clip.size());
    const double d = JitterOf(deshake), v = JitterOf(vidstab);
    std::printf(", ffmpeg deshake %.2f px, vidstab (two-pass) %.2f px\n", d, v);
    // Only deshake sets a limit. The two-pass result is printed for information, as it sees the
    // whole clip before correcting.
    EXPECT_LE(stabilised, d);
}

TEST(StabilizerQuality, TranslationJitterBesideFfmpeg) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    Compare(false, 1, true);
}

TEST(StabilizerQuality, RotationModeJitterFallsBelowAQuarter) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    // Mode 4 with a turning clip, held only to the quarter limit without running ffmpeg.
    Compare(true, 4, false);
}

}  // namespace
