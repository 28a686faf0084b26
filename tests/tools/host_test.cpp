// The kvmirel host tool, run as a program: its output stream, a bit-exact
// round trip, its options end to end, and one-line errors on bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/host_binary.h"
#include "common/pictures.h"
#include "common/sanitized.h"

namespace {

using testpic::HostBinary;

using testpic::FileExists;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

struct Y4m {
    std::string header;
    int width = 0, height = 0, rateNum = 0, rateDen = 0;
    char interlace = '?';
    std::vector<std::string> frames;  // payloads
    std::vector<std::string> params;  // what follows "FRAME" on each frame line
    bool ok = false;
};

Y4m ParseY4m(const std::string& data) {
    Y4m y;
    const size_t eol = data.find('\n');
    if (eol == std::string::npos || data.compare(0, 10, "YUV4MPEG2 ") != 0) return y;
    y.header = data.substr(0, eol);
    std::istringstream tags(y.header.substr(10));
    for (std::string t; tags >> t;) {
        if (t[0] == 'W') y.width = std::atoi(t.c_str() + 1);
        if (t[0] == 'H') y.height = std::atoi(t.c_str() + 1);
        if (t[0] == 'I' && t.size() == 2) y.interlace = t[1];
        if (t[0] == 'F') {
            y.rateNum = std::atoi(t.c_str() + 1);
            const size_t colon = t.find(':');
            if (colon != std::string::npos) y.rateDen = std::atoi(t.c_str() + colon + 1);
        }
    }
    const size_t frameBytes = static_cast<size_t>(y.width) * y.height * 3 / 2;
    size_t pos = eol + 1;
    while (pos < data.size()) {
        const size_t lineEnd = data.find('\n', pos);
        if (lineEnd == std::string::npos || data.compare(pos, 5, "FRAME") != 0) return y;
        y.params.push_back(data.substr(pos + 5, lineEnd - pos - 5));
        pos = lineEnd + 1;
        if (data.size() - pos < frameBytes) return y;
        y.frames.push_back(data.substr(pos, frameBytes));
        pos += frameBytes;
    }
    y.ok = y.width > 0;
    return y;
}

// The times the host writes on a frame line (" XTIME=start,stop").
bool FrameTimes(const std::string& params, long long* start, long long* stop) {
    const size_t at = params.find("XTIME=");
    return at != std::string::npos &&
           std::sscanf(params.c_str() + at, "XTIME=%lld,%lld", start, stop) == 2;
}

std::string MakeY4m(int w, int h, int frames, const std::string& tags, uint32_t seed) {
    std::string s =
        "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " " + tags + "\n";
    std::mt19937 rng(seed);
    for (int f = 0; f < frames; ++f) {
        s += "FRAME\n";
        for (size_t i = 0; i < static_cast<size_t>(w) * h * 3 / 2; ++i)
            s += static_cast<char>(rng());
    }
    return s;
}

// A 4:2:0 picture, planes in Y, U, V order (as a Y4M payload has them).
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    uint8_t Y(int x, int r) const { return y[static_cast<size_t>(r) * w + x]; }
    uint8_t U(int x, int r) const { return u[static_cast<size_t>(r / 2) * (w / 2) + x / 2]; }
    uint8_t V(int x, int r) const { return v[static_cast<size_t>(r / 2) * (w / 2) + x / 2]; }
};

Picture FromPayload(const std::string& payload, int w, int h) {
    Picture p;
    p.w = w;
    p.h = h;
    const size_t luma = static_cast<size_t>(w) * h;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(payload.data());
    p.y.assign(b, b + luma);
    p.u.assign(b + luma, b + luma * 5 / 4);
    p.v.assign(b + luma * 5 / 4, b + luma * 3 / 2);
    return p;
}

std::string Payload(const Picture& p) {
    std::string s(p.y.begin(), p.y.end());
    s.append(p.u.begin(), p.u.end());
    s.append(p.v.begin(), p.v.end());
    return s;
}

// Frame n of a textured scene panning right by 2 pixels a frame, with
// chroma that moves along.
Picture Scene(int w, int h, int n) {
    testpic::Plane base(w + 128, h, 0, 0);
    testpic::FillScene(base, 11, 2);
    Picture p;
    p.w = w;
    p.h = h;
    p.y.resize(static_cast<size_t>(w) * h);
    p.u.resize(static_cast<size_t>(w / 2) * (h / 2));
    p.v.resize(p.u.size());
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) p.y[static_cast<size_t>(r) * w + x] = base.at(x + 2 * n, r);
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            const size_t i = static_cast<size_t>(r) * (w / 2) + x;
            p.u[i] = static_cast<uint8_t>(100 + (x + n) % 50);
            p.v[i] = static_cast<uint8_t>(150 - (r + x + n) % 40);
        }
    return p;
}

std::string Y4mFile(const std::vector<Picture>& pictures, const std::string& tags) {
    std::string s = "YUV4MPEG2 W" + std::to_string(pictures[0].w) + " H" +
                    std::to_string(pictures[0].h) + " " + tags + "\n";
    for (const Picture& p : pictures) s += "FRAME\n" + Payload(p);
    return s;
}

std::vector<Picture> SceneClip(int w, int h, int frames) {
    std::vector<Picture> clip;
    for (int n = 0; n < frames; ++n) clip.push_back(Scene(w, h, n));
    return clip;
}

class HostTool : public ::testing::Test {
  protected:
    void SetUp() override {
        m_host = HostBinary();
        if (m_host.empty()) GTEST_SKIP() << "kvmirel host binary not built";
        char tmpl[] = "/tmp/kvmirel_host_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // Runs the host with args (and an optional stdin file, and shell words
    // before the host's name); returns the exit code, the stderr text in
    // *err.
    int Run(const std::string& args, std::string* err, const std::string& stdinFile = "",
            const std::string& prefix = "") {
        const std::string errFile = m_dir + "/stderr.txt";
        std::string cmd = prefix + "'" + m_host + "' " + args + " 2>'" + errFile + "'";
        if (!stdinFile.empty()) cmd += " <'" + stdinFile + "'";
        const int status = std::system(cmd.c_str());
        *err = ReadFile(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Runs the host from in (a file written from data) to out.y4m.
    Y4m RunOn(const std::string& data, const std::string& args, std::string* err, int* rc) {
        WriteFile(Path("in.dat"), data);
        std::remove(Path("out.y4m").c_str());
        *rc = Run("-i '" + Path("in.dat") + "' -o '" + Path("out.y4m") + "' " + args, err);
        return ParseY4m(ReadFile(Path("out.y4m")));
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void ExpectRun(const std::string& input, bool piped, const std::string& args, size_t framesOut,
                   const std::string& says, const Y4m* expected);

    std::string m_host, m_dir;
};

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }
TEST_F(HostTool, BuiltInClipIsAValidMovingStream) {
    std::string err;
    ASSERT_EQ(Run("--stats -o '" + Path("clip.y4m") + "'", &err), 0) << err;
    const Y4m y = ParseY4m(ReadFile(Path("clip.y4m")));
    ASSERT_TRUE(y.ok) << y.header;
    EXPECT_EQ(y.width, 640);
    EXPECT_EQ(y.height, 360);
    ASSERT_EQ(y.frames.size(), 60u);
    for (size_t i = 1; i < y.frames.size(); ++i) EXPECT_NE(y.frames[i], y.frames[i - 1]) << i;
    EXPECT_EQ(err.rfind("kvmirel: frames in 60, frames out 60, ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    if (HaveFfmpeg()) {
        const std::string probe =
            "ffmpeg -v error -i '" + Path("clip.y4m") + "' -f null - 2>/dev/null";
        EXPECT_EQ(std::system(probe.c_str()), 0);
    }

    ASSERT_EQ(Run("--frames 3 -o '" + Path("short.y4m") + "'", &err), 0) << err;
    EXPECT_EQ(ParseY4m(ReadFile(Path("short.y4m"))).frames.size(), 3u);
}

TEST_F(HostTool, RoundTripIsBitExact) {
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"generated", MakeY4m(96, 64, 7, "F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2", 3)},
        {"no colour tag", MakeY4m(64, 32, 2, "F30000:1001", 4)},
    };
    std::string err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("in.y4m"), c.input);
        ASSERT_EQ(Run("-i '" + Path("in.y4m") + "' -o '" + Path("out.y4m") + "'", &err), 0) << err;
        const Y4m in = ParseY4m(c.input), out = ParseY4m(ReadFile(Path("out.y4m")));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        EXPECT_EQ(out.frames, in.frames);
        // Through pipes as well.
        ASSERT_EQ(Run("-i - -o - >'" + Path("piped.y4m") + "'", &err, Path("in.y4m")), 0) << err;
        EXPECT_EQ(ParseY4m(ReadFile(Path("piped.y4m"))).frames, in.frames);
    }

    const std::string clip = testpic::MediaPath("foreman_cif.y4m");
    ASSERT_TRUE(FileExists(clip)) << "cannot read " << clip;
    ASSERT_EQ(Run("-i '" + clip + "' -o '" + Path("foreman.y4m") + "'", &err), 0) << err;
    const Y4m in = ParseY4m(ReadFile(clip)), out = ParseY4m(ReadFile(Path("foreman.y4m")));
    ASSERT_EQ(in.frames.size(), 30u);
    EXPECT_EQ(out.frames, in.frames);
    if (HaveFfmpeg()) {
        // ffmpeg's pipe in, ffmpeg's raw frames out: the same pixels.
        const std::string direct = Path("direct.yuv"), piped = Path("piped.yuv");
        const std::string first10 = "ffmpeg -v error -i '" + clip + "' -frames:v 10 ";
        ASSERT_EQ(std::system((first10 + "-f rawvideo -pix_fmt yuv420p '" + direct + "'").c_str()),
                  0);
        const std::string cmd =
            first10 + "-f yuv4mpegpipe - | '" + m_host +
            "' -i - -o - 2>/dev/null | ffmpeg -v error -i - -f rawvideo -pix_fmt yuv420p '" +
            piped + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string a = ReadFile(direct), b = ReadFile(piped);
        EXPECT_EQ(a.size(), 352u * 288 * 3 / 2 * 10);
        EXPECT_TRUE(a == b);
    }
}

TEST_F(HostTool, StabilizeKeepsEveryFrameAndItsTimes) {
    const std::string clip = testpic::MediaPath("foreman_cif.y4m");
    ASSERT_TRUE(FileExists(clip)) << "cannot read " << clip;
    const Y4m in = ParseY4m(ReadFile(clip));
    ASSERT_EQ(in.frames.size(), 30u);
    std::string err;
    // Mode 0 goes through the look-ahead and comes back untouched.
    ASSERT_EQ(
        Run("-i '" + clip + "' -o '" + Path("s0.y4m") + "' --stabilize --stabilize-mode 0", &err),
        0)
        << err;
    EXPECT_EQ(ParseY4m(ReadFile(Path("s0.y4m"))).frames, in.frames);
    for (const char* mode : {"1", "4"}) {
        ASSERT_EQ(Run("-i '" + clip + "' -o '" + Path("s1.y4m") +
                          "' --stabilize --stabilize-mode " + mode + " --stabilize-strength 30",
                      &err),
                  0)
            << err;
        const Y4m out = ParseY4m(ReadFile(Path("s1.y4m")));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        ASSERT_EQ(out.frames.size(), in.frames.size());
        EXPECT_NE(out.frames[0], in.frames[0]);  // the margin is cropped away
        long long prev = -1;
        for (const auto& params : out.params) {
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(params, &start, &stop));
            EXPECT_GT(start, prev);
            prev = start;
        }
    }
    EXPECT_EQ(Run("--stabilize --stabilize-strength 101 -o '" + Path("x.y4m") + "'", &err), 2);
    EXPECT_EQ(Run("--stabilize-mode 4 -o '" + Path("x.y4m") + "'", &err), 2);
    EXPECT_NE(err.find("--stabilize"), std::string::npos) << err;
}

TEST_F(HostTool, FrameRateConversionMultipliesFramesAndRate) {
    struct Case {
        const char* rate;
        const char* target;
        int num, den;        // frames per input frame, for the header and counts
        int outNum, outDen;  // the header rate expected
    } cases[] = {
        {"F30:1", "60", 2, 1, 60, 1},   {"F30000:1001", "60", 2, 1, 60000, 1001},
        {"F25:1", "100", 4, 1, 100, 1}, {"F24:1", "60", 5, 2, 60, 1},
        {"F30:1", "24", 1, 1, 30, 1},  // no conversion below the input rate
    };
    const int inFrames = 7;
    const std::string clip = Y4mFile(SceneClip(128, 96, inFrames), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " to " + c.target);
        const std::string data =
            clip.substr(0, clip.find('\n')) + " " + c.rate + clip.substr(clip.find('\n'));
        std::string err;
        int rc;
        const Y4m out = RunOn(data, std::string("--fps ") + c.target, &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok) << out.header;
        EXPECT_EQ(out.rateNum, c.outNum);
        EXPECT_EQ(out.rateDen, c.outDen);
        // The first frame leaves as it is; every later one brings num/den.
        const double expected = 1 + (inFrames - 1) * double(c.num) / c.den;
        EXPECT_NEAR(double(out.frames.size()), expected, c.den == 1 ? 0 : 1);
        int rateNum = 0, rateDen = 1;
        std::sscanf(c.rate, "F%d:%d", &rateNum, &rateDen);
        const double interval = 1e7 * rateDen / rateNum;
        // The first frame too ends where the next output begins: times
        // never overlap, from the first frame on.
        long long lastStart = -1, lastStop = -1;
        for (size_t i = 0; i < out.params.size(); ++i) {
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(out.params[i], &start, &stop)) << i << ": " << out.params[i];
            EXPECT_GT(start, lastStart) << "frame " << i;
            EXPECT_GE(start, lastStop) << "frame " << i;
            EXPECT_NEAR(double(stop - start), interval * c.den / c.num, 3) << "frame " << i;
            lastStart = start;
            lastStop = stop;
        }
    }
}

// The luma of p scaled to w x h: each output pixel is the mean of the
// source area it covers, sampled bilinearly.
std::vector<uint8_t> AreaScaled(const Picture& p, int w, int h) {
    auto sample = [&](double sx, double sy) {
        sx = std::clamp(sx, 0.0, p.w - 1.0);
        sy = std::clamp(sy, 0.0, p.h - 1.0);
        const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
        const int x1 = std::min(x0 + 1, p.w - 1), y1 = std::min(y0 + 1, p.h - 1);
        const double fx = sx - x0, fy = sy - y0;
        return (1 - fy) * ((1 - fx) * p.Y(x0, y0) + fx * p.Y(x1, y0)) +
               fy * ((1 - fx) * p.Y(x0, y1) + fx * p.Y(x1, y1));
    };
    const double kx = double(p.w) / w, ky = double(p.h) / h;
    const int nx = std::max(1, static_cast<int>(std::ceil(kx))),
              ny = std::max(1, static_cast<int>(std::ceil(ky)));
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    sum += sample(x * kx + (i + 0.5) * kx / nx - 0.5,
                                  r * ky + (j + 0.5) * ky / ny - 0.5);
            out[static_cast<size_t>(r) * w + x] = static_cast<uint8_t>(sum / (nx * ny) + 0.5);
        }
    return out;
}

TEST_F(HostTool, OutputSizeSetsTheDeliveredPicture) {
    struct Case {
        const char* args;
        int w, h;
        bool plain;  // nothing but the scaling changes the picture
    } cases[] = {
        {"--output-size 192x144", 192, 144, true},
        {"--fps 60 --output-size 64x48", 64, 48, true},
        {"--hd --output-size 160x128", 160, 128, false},
        {"--output-size 192x144 --output-half", 192, 72, false},
        {"--fps 60 --output-half", 128, 48, false},
    };
    const std::vector<Picture> clip = SceneClip(128, 96, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        int rc;
        const Y4m out = RunOn(Y4mFile(clip, "F30:1"), c.args, &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        ASSERT_GE(out.frames.size(), clip.size());
        if (!c.plain) continue;
        // The last frame is the last input frame scaled: compare with a plain
        // scaling of it (the mean of the source area each output pixel
        // covers, which is bilinear interpolation when enlarging).
        const Picture got = FromPayload(out.frames.back(), c.w, c.h);
        const std::vector<uint8_t> ref = AreaScaled(clip.back(), c.w, c.h);
        EXPECT_GT(testpic::Psnr(got.y.data(), c.w, ref.data(), c.w, c.w, c.h), 24.0);
    }
}

// An interlaced clip from a progressive one at twice the rate: frame k
// carries picture 2k in its first field and 2k + 1 in its second.
std::vector<Picture> Interlace(const std::vector<Picture>& progressive, bool topFirst) {
    std::vector<Picture> out;
    for (size_t k = 0; k + 1 < progressive.size(); k += 2) {
        Picture p = progressive[k];
        const Picture& second = progressive[k + 1];
        for (int r = topFirst ? 1 : 0; r < p.h; r += 2)
            std::copy_n(&second.y[static_cast<size_t>(r) * p.w], p.w,
                        &p.y[static_cast<size_t>(r) * p.w]);
        out.push_back(p);
    }
    return out;
}

TEST_F(HostTool, DeinterlacingEntriesTakeInterlacedY4m) {
    const int w = 128, h = 96, inFrames = 4;
    const std::vector<Picture> progressive = SceneClip(w, h, 2 * inFrames);
    for (const bool topFirst : {true, false}) {
        const std::vector<Picture> clip = Interlace(progressive, topFirst);
        const std::string data = Y4mFile(clip, topFirst ? "F25:1 It" : "F25:1 Ib");
        SCOPED_TRACE(topFirst ? "top field first" : "bottom field first");
        std::string err;
        int rc;

        // Whole frames: progressive pictures of the input size, at the input
        // rate, each close to the picture its first field shows.
        Y4m out = RunOn(data, "--deinterlace", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h);
        EXPECT_EQ(out.interlace, 'p');
        EXPECT_EQ(out.rateNum, 25);
        EXPECT_EQ(out.rateDen, 1);
        ASSERT_GE(out.frames.size(), 1u);
        EXPECT_LE(out.frames.size(), clip.size());
        for (size_t i = 0; i < out.frames.size(); ++i) {
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(out.params[i], &start, &stop));
            const size_t k = static_cast<size_t>(start / 400000);
            ASSERT_LT(k, clip.size());
            const Picture got = FromPayload(out.frames[i], w, h);
            EXPECT_GT(testpic::Psnr(got.y.data(), w, progressive[2 * k].y.data(), w, w, h), 24.0)
                << "frame " << i;
        }

        // Field pairs: half-height pictures at twice the rate, the first
        // field's rows first, untouched on the direct path.
        out = RunOn(data, "--fields", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h / 2);
        EXPECT_EQ(out.rateNum, 50);
        EXPECT_EQ(out.rateDen, 1);
        ASSERT_EQ(out.frames.size(), 2 * clip.size());
        long long lastStart = -1;
        for (size_t i = 0; i < out.frames.size(); ++i) {
            const Picture got = FromPayload(out.frames[i], w, h / 2);
            const bool top = (i % 2 == 0) == topFirst;
            const Picture& frame = clip[i / 2];
            // A field's rows are every second row of the frame, chroma too.
            const int s = top ? 0 : 1, cw = w / 2;
            ASSERT_TRUE(
                testpic::SamePixels(got.y.data(), w, frame.y.data() + s * w, 2 * w, w, h / 2))
                << "Y of field " << i;
            ASSERT_TRUE(
                testpic::SamePixels(got.u.data(), cw, frame.u.data() + s * cw, 2 * cw, cw, h / 4))
                << "U of field " << i;
            ASSERT_TRUE(
                testpic::SamePixels(got.v.data(), cw, frame.v.data() + s * cw, 2 * cw, cw, h / 4))
                << "V of field " << i;
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(out.params[i], &start, &stop));
            EXPECT_GT(start, lastStart);
            EXPECT_NEAR(double(stop - start), 200000, 1);
            lastStart = start;
        }
    }
}

// 60p: a photo (the carried clip's first picture, mirrored beyond its edges)
// panned by half-pixel steps, bilinearly resampled, 320x240.
std::vector<Picture> SubPixelPan(int frames) {
    const testpic::Y4mFrame photo = testpic::LoadClip("foreman_cif.y4m", 1)[0];
    auto sample = [](const std::vector<uint8_t>& plane, int stride, double x, double y) {
        // Beyond the photo the picture is mirrored.
        auto fold = [](double v, int n) {
            const double period = 2.0 * (n - 1);
            v = std::fmod(v, period);
            if (v < 0) v += period;
            return v > n - 1 ? period - v : v;
        };
        x = fold(x, stride);
        y = fold(y, static_cast<int>(plane.size() / stride));
        const int x0 = std::min(static_cast<int>(x), stride - 2);
        const int y0 = std::min(static_cast<int>(y), static_cast<int>(plane.size() / stride) - 2);
        const double fx = x - x0, fy = y - y0;
        auto at = [&](int c, int r) { return plane[static_cast<size_t>(r) * stride + c]; };
        const double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
        const double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
        return static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
    };
    const int w = 320, h = 240, pw = photo.width;
    std::vector<Picture> clip;
    for (int t = 0; t < frames; ++t) {
        // Every picture lies a quarter or three quarters of a pixel off the
        // grid both ways, so all are resampled alike.
        const double dx = 0.25 + 0.5 * t, dy = 0.25 + 1.5 * t;
        Picture p;
        p.w = w;
        p.h = h;
        p.y.resize(static_cast<size_t>(w) * h);
        p.u.resize(static_cast<size_t>(w / 2) * (h / 2));
        p.v.resize(p.u.size());
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                p.y[static_cast<size_t>(r) * w + x] = sample(photo.y, pw, x + dx, r + dy);
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x) {
                const size_t i = static_cast<size_t>(r) * (w / 2) + x;
                p.u[i] = sample(photo.u, pw / 2, x + dx / 2, r + dy / 2);
                p.v[i] = sample(photo.v, pw / 2, x + dx / 2, r + dy / 2);
            }
        clip.push_back(std::move(p));
    }
    return clip;
}

// The luma pictures ffmpeg's `filter` makes of a Y4M file; empty on failure.
std::vector<std::vector<uint8_t>> FfmpegLuma(const std::string& in, const std::string& out,
                                             const std::string& filter, int w, int h) {
    std::vector<std::vector<uint8_t>> luma;
    const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + in + "' -vf " + filter +
                            " -f rawvideo -pix_fmt yuv420p '" + out + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return luma;
    const std::string data = ReadFile(out);
    const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
    for (size_t pos = 0; pos + frame <= data.size(); pos += frame)
        luma.emplace_back(data.begin() + pos, data.begin() + pos + static_cast<size_t>(w) * h);
    return luma;
}

// --deinterlace --double-rate on a 60p pan woven to 30i, both field orders:
// Y-PSNR against the 60p pictures, paired by index, beside ffmpeg's bwdif
// and yadif at field rate on the same file; the first picture (no history)
// is not combed.
TEST_F(HostTool, DoubleRateMatchesBwdifOnASubPixelPan) {
    const int frames = 60, w = 320, h = 240;
    const std::vector<Picture> truth = SubPixelPan(frames);
    const bool ffmpeg = HaveFfmpeg();
    std::printf("Y-PSNR (dB) against the 60p pan, %d pictures:\n", frames);
    std::printf("  %-6s %8s %8s %8s   (ours: first and second picture)\n", "order", "ours", "bwdif",
                "yadif");
    for (const bool topFirst : {true, false}) {
        SCOPED_TRACE(topFirst ? "top field first" : "bottom field first");
        const std::string data =
            Y4mFile(Interlace(truth, topFirst), topFirst ? "F30:1 It" : "F30:1 Ib");
        std::string err;
        int rc;
        const Y4m out = RunOn(data, "--deinterlace --double-rate", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.interlace, 'p');
        EXPECT_EQ(out.rateNum, 60);
        EXPECT_EQ(out.rateDen, 1);
        ASSERT_EQ(out.frames.size(), static_cast<size_t>(frames));
        std::vector<double> ours;
        for (int i = 0; i < frames; ++i) {
            const Picture got = FromPayload(out.frames[i], w, h);
            ours.push_back(testpic::Psnr(got.y.data(), w, truth[i].y.data(), w, w, h));
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(out.params[i], &start, &stop));
            EXPECT_NEAR(double(start), i * 1e7 / 60, 1) << i;
        }
        auto mean = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : v) s += x;
            return s / v.size();
        };
        std::string row;
        double bwdif = 0;
        for (const char* filter : {"bwdif=1", "yadif=1"}) {
            std::vector<std::vector<uint8_t>> theirs;
            if (ffmpeg) theirs = FfmpegLuma(Path("in.dat"), Path("theirs.yuv"), filter, w, h);
            char cell[16] = "       -";
            if (theirs.size() == static_cast<size_t>(frames)) {
                std::vector<double> db;
                for (int i = 0; i < frames; ++i)
                    db.push_back(testpic::Psnr(theirs[i].data(), w, truth[i].y.data(), w, w, h));
                if (filter[0] == 'b') bwdif = mean(db);

                std::snprintf(cell, sizeof cell, " %8.2f", mean(db));
            }
            row += cell;
        }
        std::printf("  %-6s %8.2f%s   first %6.2f second %6.2f\n", topFirst ? "tff" : "bff",
                    mean(ours), row.c_str(), ours[0], ours[1]);
        EXPECT_GT(ours[0], ours[1] - 1.0);
        if (bwdif > 0) {
            EXPECT_GT(mean(ours), bwdif - 0.1);
        }
    }
    if (!ffmpeg) std::printf("  (ffmpeg not found: bwdif and yadif not measured)\n");
}

// Field pictures tell their shape: half-height ones have pixels twice as
// tall; resized to the frame's height, a bottom field lands on the same rows
// as a top field, so a still scene gives one picture from both.
TEST_F(HostTool, FieldPicturesAreHonestAndLineUpWhenResized) {
    const int w = 128, h = 64, frames = 3;
    Picture still;
    still.w = w;
    still.h = h;
    still.y.resize(static_cast<size_t>(w) * h);
    still.u.resize(static_cast<size_t>(w / 2) * (h / 2));
    still.v.resize(still.u.size());
    // Vertically a ramp (any misplacement by a row shows as 3 levels),
    // across a texture.
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            still.y[static_cast<size_t>(r) * w + x] =
                static_cast<uint8_t>(16 + 3 * r + (x * 37) % 29);
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            still.u[static_cast<size_t>(r) * (w / 2) + x] =
                static_cast<uint8_t>(60 + 4 * r + x % 7);
            still.v[static_cast<size_t>(r) * (w / 2) + x] = static_cast<uint8_t>(200 - 4 * r);
        }
    const std::string data = Y4mFile(std::vector<Picture>(frames, still), "F25:1 It A1:1");
    std::string err;
    int rc;

    Y4m out = RunOn(data, "--fields", &err, &rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(out.height, h / 2);
    EXPECT_NE(out.header.find(" A1:2"), std::string::npos) << out.header;

    out = RunOn(data, "--fields --output-size " + std::to_string(w) + "x" + std::to_string(h), &err,
                &rc);
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(out.height, h);
    EXPECT_NE(out.header.find(" A1:1"), std::string::npos) << out.header;
    ASSERT_EQ(out.frames.size(), static_cast<size_t>(2 * frames));
    // The picture's first and last rows have a field line on one side only.
    auto maxDiff = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int pw,
                      int ph) {
        int most = 0;
        for (int r = 1; r + 1 < ph; ++r)
            for (int x = 0; x < pw; ++x) {
                const size_t i = static_cast<size_t>(r) * pw + x;
                most = std::max(most, std::abs(a[i] - b[i]));
            }
        return most;
    };
    for (int k = 0; k < frames; ++k) {
        const Picture top = FromPayload(out.frames[2 * k], w, h);
        const Picture bottom = FromPayload(out.frames[2 * k + 1], w, h);
        EXPECT_LE(maxDiff(top.y, bottom.y, w, h), 1) << "frame " << k;
        EXPECT_LE(maxDiff(top.u, bottom.u, w / 2, h / 2), 1) << "frame " << k;
        EXPECT_LE(maxDiff(top.v, bottom.v, w / 2, h / 2), 1) << "frame " << k;
    }
}

// --fields hands out what ffmpeg's separatefields makes of the same file,
// and ffmpeg's weave puts the input back together from it.
TEST_F(HostTool, FieldPairsRoundTripThroughFfmpeg) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not found";
    const int w = 128, h = 96;
    const std::vector<Picture> progressive = SceneClip(w, h, 8);
    for (const bool topFirst : {true, false}) {
        SCOPED_TRACE(topFirst ? "top field first" : "bottom field first");
        const std::vector<Picture> clip = Interlace(progressive, topFirst);
        std::string err;
        int rc;
        const Y4m ours = RunOn(Y4mFile(clip, topFirst ? "F25:1 It A1:1" : "F25:1 Ib A1:1"),
                               "--fields", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_EQ(ours.frames.size(), 2 * clip.size());
        auto raw = [&](const std::string& in, const std::string& filter) {
            const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + in + "' -vf " + filter +
                                    " -f rawvideo -pix_fmt yuv420p '" + Path("raw.yuv") + "'";
            return std::system(cmd.c_str()) == 0 ? ReadFile(Path("raw.yuv")) : std::string();
        };
        std::string fields;
        for (const std::string& f : ours.frames) fields += f;
        EXPECT_EQ(raw(Path("in.dat"), "separatefields"), fields);
        std::string frames;
        for (const Picture& p : clip) frames += Payload(p);
        EXPECT_EQ(
            raw(Path("out.y4m"), std::string("weave=first_field=") + (topFirst ? "top" : "bottom")),
            frames);
    }
}

// --double-rate takes the field order from the I tag or the options: Ip
// passes unchanged, Im and I? need the order given.
TEST_F(HostTool, DoubleRateFollowsTheFieldOrder) {
    const int w = 64, h = 48;
    const std::vector<Picture> clip = SceneClip(w, h, 3);
    std::string err;
    int rc;
    Y4m out = RunOn(Y4mFile(clip, "F25:1 Ip"), "--deinterlace --double-rate", &err, &rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(out.rateNum, 25);
    ASSERT_EQ(out.frames.size(), clip.size());
    for (size_t i = 0; i < clip.size(); ++i) EXPECT_EQ(out.frames[i], Payload(clip[i])) << i;

    for (const char* tags : {"F25:1 Im", "F25:1 I?"}) {
        SCOPED_TRACE(tags);
        out = RunOn(Y4mFile(clip, tags), "--deinterlace --double-rate", &err, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find("--top-first or --bottom-first"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        for (const char* order : {"--top-first", "--bottom-first"}) {
            out = RunOn(Y4mFile(clip, tags), std::string("--deinterlace --double-rate ") + order,
                        &err, &rc);
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(out.rateNum, 50);
            EXPECT_EQ(out.frames.size(), 2 * clip.size());
        }
    }
    EXPECT_EQ(Run("--double-rate -o '" + Path("x.y4m") + "'", &err), 2);
    EXPECT_NE(err.find("--double-rate needs --deinterlace"), std::string::npos) << err;
    EXPECT_EQ(Run("--top-first --bottom-first -o '" + Path("x.y4m") + "'", &err), 2);
}

uint8_t Round255(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// BT.601 studio range, written out from the standard's coefficients.
void YuvToRgb(int y, int u, int v, uint8_t rgb[3]) {
    const double l = 1.164383 * (y - 16);
    rgb[0] = Round255(l + 1.596027 * (v - 128));
    rgb[1] = Round255(l - 0.391762 * (u - 128) - 0.812968 * (v - 128));
    rgb[2] = Round255(l + 2.017232 * (u - 128));
}
double LumaOf(double r, double g, double b) {
    return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
}
double UOf(double r, double g, double b) {
    return 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
}
double VOf(double r, double g, double b) {
    return 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
}

// p in the host format as a raw file holds it (RGB24 rows unpadded, as
// ffmpeg writes bgr24), and the planar picture the host should make of it.
std::string RawPicture(const Picture& p, const std::string& format, bool bottomUp,
                       Picture* expected) {
    const int w = p.w, h = p.h;
    std::string s;
    *expected = p;
    if (format == "nv12" || format == "yv12" || format == "iyuv") {
        s.assign(p.y.begin(), p.y.end());
        if (format == "nv12") {
            for (size_t i = 0; i < p.u.size(); ++i) {
                s += static_cast<char>(p.u[i]);
                s += static_cast<char>(p.v[i]);
            }
        } else {
            const std::vector<uint8_t>& first = format == "yv12" ? p.v : p.u;
            const std::vector<uint8_t>& second = format == "yv12" ? p.u : p.v;
            s.append(first.begin(), first.end());
            s.append(second.begin(), second.end());
        }
        return s;
    }
    if (format == "yuy2") {
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; x += 2) {
                s += static_cast<char>(p.Y(x, r));
                s += static_cast<char>(p.U(x, r));
                s += static_cast<char>(p.Y(x + 1, r));
                s += static_cast<char>(p.V(x, r));
            }
        return s;
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            YuvToRgb(p.Y(x, r), p.U(x, r), p.V(x, r), &rgb[(static_cast<size_t>(r) * w + x) * 3]);
    auto at = [&](int x, int r, int c) {
        return double(rgb[(static_cast<size_t>(r) * w + x) * 3 + c]);
    };
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            expected->y[static_cast<size_t>(r) * w + x] =
                Round255(LumaOf(at(x, r, 0), at(x, r, 1), at(x, r, 2)));
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            double m[3];
            for (int c = 0; c < 3; ++c)
                m[c] = (at(2 * x, 2 * r, c) + at(2 * x + 1, 2 * r, c) + at(2 * x, 2 * r + 1, c) +
                        at(2 * x + 1, 2 * r + 1, c)) /
                       4;
            const size_t i = static_cast<size_t>(r) * (w / 2) + x;
            expected->u[i] = Round255(UOf(m[0], m[1], m[2]));
            expected->v[i] = Round255(VOf(m[0], m[1], m[2]));
        }
    for (int row = 0; row < h; ++row) {
        const int r = bottomUp ? h - 1 - row : row;
        for (int x = 0; x < w; ++x) {
            const uint8_t* px = &rgb[(static_cast<size_t>(r) * w + x) * 3];
            s += static_cast<char>(px[2]);  // B, G, R
            s += static_cast<char>(px[1]);
            s += static_cast<char>(px[0]);
            if (format == "rg32") s += static_cast<char>(0xff);
        }
    }
    return s;
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int d = a.size() == b.size() ? 0 : 255;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

TEST_F(HostTool, RawInputFormatsBecomeThePlanarPicture) {
    // Two frames of the test clip, cropped to a width whose RGB24 rows need
    // padding (3 x 178 is not a multiple of 4); a scene without the clip.
    const int w = 178, h = 96;
    std::vector<Picture> source;
    for (const testpic::Y4mFrame& f : testpic::LoadClip("foreman_cif.y4m", 2)) {
        Picture p;
        p.w = w;
        p.h = h;
        for (int r = 0; r < h; ++r)
            p.y.insert(p.y.end(), &f.y[static_cast<size_t>(r + 40) * f.width + 60],
                       &f.y[static_cast<size_t>(r + 40) * f.width + 60 + w]);
        for (int r = 0; r < h / 2; ++r) {
            const size_t at = static_cast<size_t>(r + 20) * (f.width / 2) + 30;
            p.u.insert(p.u.end(), &f.u[at], &f.u[at + w / 2]);
            p.v.insert(p.v.end(), &f.v[at], &f.v[at + w / 2]);
        }
        source.push_back(p);
    }
    if (source.size() < 2) source = SceneClip(w, h, 2);

    struct Case {
        const char* format;
        bool bottomUp;
        int tolerance;  // planar formats are copies; RGB is within rounding
    } cases[] = {
        {"nv12", false, 0}, {"yv12", false, 0}, {"iyuv", false, 0}, {"yuy2", false, 0},
        {"rg32", false, 1}, {"rg32", true, 1},  {"rg24", false, 1}, {"rg24", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.bottomUp ? " bottom-up" : ""));
        std::string data;
        std::vector<Picture> expected(source.size());
        for (size_t i = 0; i < source.size(); ++i)
            data += RawPicture(source[i], c.format, c.bottomUp, &expected[i]);
        std::string err;
        int rc;
        const Y4m out = RunOn(data,
                              std::string("--input-format ") + c.format + " --input-size 178x96" +
                                  (c.bottomUp ? " --bottom-up" : ""),
                              &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h);
        ASSERT_EQ(out.frames.size(), source.size());
        for (size_t i = 0; i < source.size(); ++i) {
            const Picture got = FromPayload(out.frames[i], w, h);
            EXPECT_LE(MaxDifference(got.y, expected[i].y), c.tolerance) << "Y, frame " << i;
            // Chroma averages four pixels first: one more step of rounding.
            const int chroma = c.tolerance ? c.tolerance + 1 : 0;
            EXPECT_LE(MaxDifference(got.u, expected[i].u), chroma) << "U, frame " << i;
            EXPECT_LE(MaxDifference(got.v, expected[i].v), chroma) << "V, frame " << i;
        }
    }
}

// A left-right mirrored picture stays mirrored through the aspect stretch at
// balance 0, keeps its size, and the header names the pixel aspect of the
// target display aspect.
TEST_F(HostTool, StretchKeepsTheSizeAndTheMirror) {
    std::vector<Picture> clip = SceneClip(320, 240, 3);
    for (Picture& p : clip) {
        for (int r = 0; r < p.h; ++r)
            for (int x = p.w / 2; x < p.w; ++x)
                p.y[static_cast<size_t>(r) * p.w + x] =
                    p.y[static_cast<size_t>(r) * p.w + p.w - 1 - x];
        const int cw = p.w / 2;
        for (int r = 0; r < p.h / 2; ++r)
            for (int x = cw / 2; x < cw; ++x) {
                const size_t row = static_cast<size_t>(r) * cw;
                p.u[row + x] = p.u[row + cw - 1 - x];
                p.v[row + x] = p.v[row + cw - 1 - x];
            }
    }
    std::string err;
    int rc = 0;
    const Y4m out = RunOn(Y4mFile(clip, "F25:1 Ip A1:1"), "--stretch 16:9:50:0:0", &err, &rc);
    ASSERT_EQ(rc, 0) << err;
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.width, 320);
    EXPECT_EQ(out.height, 240);
    EXPECT_NE(out.header.find(" A4:3"), std::string::npos) << out.header;
    ASSERT_EQ(out.frames.size(), clip.size());
    for (size_t f = 0; f < clip.size(); ++f) {
        EXPECT_NE(out.frames[f], Payload(clip[f])) << "frame " << f << " not stretched";
        const Picture p = FromPayload(out.frames[f], 320, 240);
        int luma = 0, chroma = 0;
        for (int r = 0; r < p.h; ++r)
            for (int x = 0; x < p.w / 2; ++x) {
                luma = std::max(luma, std::abs(p.Y(x, r) - p.Y(p.w - 1 - x, r)));
                chroma = std::max(chroma, std::abs(p.U(x, r) - p.U(p.w - 1 - x, r)));
            }
        EXPECT_LE(luma, 2) << "frame " << f;
        // A chroma sample takes the position of the first luma column of its
        // pair, which is not the mirror of the mirrored sample's: a little
        // more at the sawtooth's steps of 50 levels.
        EXPECT_LE(chroma, 4) << "frame " << f;
    }
    // Percent 0 is off: the pictures and the header come back as they were.
    const Y4m off = RunOn(Y4mFile(clip, "F25:1 Ip A1:1"), "--stretch 16:9:0:0:0", &err, &rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NE(off.header.find(" A1:1"), std::string::npos) << off.header;
    ASSERT_EQ(off.frames.size(), clip.size());
    EXPECT_EQ(off.frames[0], Payload(clip[0]));
    for (const char* bad :
         {"16:9:50:0", "16:9:150:0:0", "0:9:50:0:0", "16:9:50:0:-101", "16:9:50:0:0:1"}) {
        EXPECT_EQ(Run(std::string("--stretch ") + bad + " -o '" + Path("bad.y4m") + "'", &err), 2)
            << bad;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST_F(HostTool, BadInputGivesOneLineAndFailure) {
    const std::string good = MakeY4m(64, 32, 2, "F25:1", 5);
    const std::string raw(64 * 32 * 3 / 2, '\x50');
    struct Case {
        const char* name;
        std::string input;  // fed on stdin
        std::string args;
    } cases[] = {
        {"empty input", "", "-i -"},
        {"no header", "RIFF0000WAVEfmt junk\n", "-i -"},
        {"header without size", "YUV4MPEG2 F25:1\n", "-i -"},
        {"colour space 4:4:4", "YUV4MPEG2 W64 H32 C444\nFRAME\n", "-i -"},
        {"10-bit", "YUV4MPEG2 W64 H32 C420p10\n", "-i -"},
        {"truncated frame", good.substr(0, good.size() - 100), "-i -"},
        {"truncated frame header", good.substr(0, good.find("FRAME") + 3), "-i -"},
        {"bad frame marker", "YUV4MPEG2 W64 H32\nFRAMX\n", "-i -"},
        {"odd size", MakeY4m(63, 32, 1, "", 6), "-i -"},
        {"too small", MakeY4m(16, 16, 1, "", 7), "-i -"},
        {"field of odd height", MakeY4m(64, 34, 1, "It", 8), "-i - --fields"},
        {"unknown option", good, "-i - --bogus"},
        {"bad number", good, "-i - --frames x"},
        {"missing value", good, "-i - --workers"},
        {"missing file", "", "-i /nonexistent/in.y4m"},
        {"rate not a number", good, "-i - --fps fast"},
        {"rate over zero", good, "-i - --fps 30/0"},
        {"negative rate", good, "-i - --fps -30"},
        {"odd output size", good, "-i - --output-size 33x20"},
        {"output size without height", good, "-i - --output-size 64"},
        {"zero output size", good, "-i - --output-size 0x0"},
        {"strength out of range", good, "-i - --strength-a 256"},
        {"fast denoise level out of range", good, "-i - --fast-denoise 5"},
        {"fast denoise without level", good, "-i - --fast-denoise"},
        {"both deinterlacing entries", good, "-i - --deinterlace --fields"},
        {"unknown raw format", raw, "-i - --input-format yuv444 --input-size 64x32"},
        {"raw format without size", raw, "-i - --input-format nv12"},
        {"raw size without format", raw, "-i - --input-size 64x32"},
        {"raw format without input", raw, "--input-format nv12 --input-size 64x32"},
        {"bottom-up planar", raw, "-i - --input-format nv12 --input-size 64x32 --bottom-up"},
        {"raw odd size", raw, "-i - --input-format nv12 --input-size 63x32"},
        {"raw size too small", raw, "-i - --input-format nv12 --input-size 16x16"},
        {"raw size not the file's", raw + "xyz", "-i - --input-format nv12 --input-size 64x32"},
        {"raw size larger than the file", raw, "-i - --input-format rg32 --input-size 64x32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("bad.y4m"), c.input);
        std::string err;
        const int rc = Run(c.args + " -o '" + Path("bad_out.y4m") + "'", &err, Path("bad.y4m"));
        EXPECT_NE(rc, 0);
        EXPECT_EQ(err.rfind("kvmirel: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }

    // Through a pipe the size cannot be known up front: the truncated
    // picture is found when it is read.
    WriteFile(Path("raw.yuv"), raw + raw.substr(0, 100));
    const std::string cmd = "cat '" + Path("raw.yuv") + "' | '" + m_host +
                            "' -i - --input-format nv12 --input-size 64x32 -o '" +
                            Path("bad_out.y4m") + "' 2>'" + Path("stderr.txt") + "'";
    const int status = std::system(cmd.c_str());
    const std::string err = ReadFile(Path("stderr.txt"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(err.find("truncated"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The stderr of a refused run: one line, "kvmirel: " first, no raw control
// bytes.
void ExpectOneCleanLine(const std::string& err) {
    EXPECT_EQ(err.rfind("kvmirel: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (size_t i = 0; i + 1 < err.size(); ++i)
        EXPECT_TRUE(static_cast<unsigned char>(err[i]) >= 0x20 &&
                    static_cast<unsigned char>(err[i]) < 0x7f)
            << "byte " << i << " of " << err;
}

// The end of a run of the host on `input` (from a file, or piped through
// cat) with `args`: its exit code, framesOut frames (each equal to
// expected's when given), and no message on success or else one clean line
// ending in `says`.
void HostTool::ExpectRun(const std::string& input, bool piped, const std::string& args,
                         size_t framesOut, const std::string& says, const Y4m* expected) {
    WriteFile(Path("in.dat"), input);
    std::remove(Path("out.y4m").c_str());
    std::string err;
    const std::string in = piped ? "-i -" : "-i '" + Path("in.dat") + "'";
    const int rc = Run(in + " -o '" + Path("out.y4m") + "' " + args, &err, "",
                       piped ? "cat '" + Path("in.dat") + "' | " : "");
    const Y4m out = ParseY4m(ReadFile(Path("out.y4m")));
    EXPECT_EQ(rc, says.empty() ? 0 : 1) << err;
    ASSERT_EQ(out.frames.size(), framesOut) << err;
    if (expected) {
        for (size_t n = 0; n < framesOut; ++n)
            EXPECT_TRUE(out.frames[n] == expected->frames[n]) << n;
    }
    if (says.empty()) {
        EXPECT_EQ(err, "");
    } else {
        ExpectOneCleanLine(err);
        EXPECT_TRUE(err.size() > says.size() &&
                    err.compare(err.size() - says.size(), says.size(), says) == 0)
            << err;
    }
}

// Reading runs ahead of the frames and writing behind them: a failed read
// still ends the run after every frame before it is written, and a failed
// write ends it with its own line and code.
TEST_F(HostTool, FailuresComeInStreamOrder) {
    const int w = 64, h = 32, frames = 9;
    const std::string good = MakeY4m(w, h, frames, "F25:1", 11);
    const Y4m in = ParseY4m(good);
    const size_t frameBytes = w * h * 3 / 2 + 6;
    const size_t start6 = good.size() - (frames - 6) * frameBytes;
    const std::string truncated = good.substr(0, start6 + 100);
    std::string malformed = good;
    malformed[start6 + 4] = 'X';
    const std::string rawFrame(w * h * 3 / 2, '\x60');
    std::string raw;
    for (int k = 0; k < 5; ++k) raw += rawFrame;
    raw += rawFrame.substr(0, 300);
    struct Case {
        const char* name;
        std::string input;
        std::string args;
        bool piped;
        size_t framesOut;
        std::string says;  // the end of the one line; empty: success
    } cases[] = {
        {"truncated frame", truncated, "", false, 6, ": truncated frame (frame 6)\n"},
        {"truncated frame through a pipe", truncated, "", true, 6, ": truncated frame (frame 6)\n"},
        {"malformed frame header", malformed, "", true, 6, ": malformed frame header (frame 6)\n"},
        {"frame limit before the truncation", truncated, "--frames 4", true, 4, ""},
        {"frame limit at the truncation", truncated, "--frames 6", true, 6, ""},
        {"truncated raw picture through a pipe", raw, "--input-format yv12 --input-size 64x32",
         true, 5, ": truncated picture (300 of 3072 bytes) (frame 5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRun(c.input, c.piped, c.args, c.framesOut, c.says, c.args.empty() ? &in : nullptr);
    }

    // A full device fails the writes: early for the built-in clip (20 MB),
    // only at the close for a small stream; to a file and to stdout.
    WriteFile(Path("small.y4m"), good);
    const std::string small = "-i '" + Path("small.y4m") + "' ";
    for (const std::string& args :
         std::vector<std::string>{"-o /dev/full", "-o - >/dev/full", small + "-o /dev/full",
                                  small + "-o - >/dev/full"}) {
        SCOPED_TRACE(args);
        std::string err;
        EXPECT_EQ(Run(args, &err), 1);
        EXPECT_EQ(err, "kvmirel: cannot write the output\n");
    }
}

// Pictures of a quarter megabyte and more are read from a file by two
// threads at their offsets: frame lines with parameters, the end of the
// file, a truncated picture and a broken frame line must come out as they
// do through a pipe, where one thread reads the stream in order.
TEST_F(HostTool, LargePicturesReadFromAFileMatchTheStream) {
    const int w = 640, h = 480, frames = 5;
    std::string good = MakeY4m(w, h, frames, "F25:1", 23);
    const size_t frameBytes = size_t(w) * h * 3 / 2 + 6;
    const size_t start3 = good.size() - (frames - 3) * frameBytes;
    std::string withParams = good;
    withParams.insert(start3 + 5, " Ixyz XTAG=1");
    std::string malformed = good;
    malformed[start3 + 2] = 'X';
    struct Case {
        const char* name;
        std::string input;
        size_t framesOut;
        std::string says;  // the end of the one line; empty: success
    } cases[] = {
        {"whole stream", good, 5, ""},
        {"frame line with parameters", withParams, 5, ""},
        {"truncated picture", good.substr(0, start3 + 6 + 200000), 3,
         ": truncated frame (frame 3)\n"},
        {"truncated in the chroma", good.substr(0, start3 + frameBytes - 10), 3,
         ": truncated frame (frame 3)\n"},
        {"truncated frame line", good.substr(0, start3 + 3), 3,
         ": truncated or malformed frame header (frame 3)\n"},
        {"malformed frame line", malformed, 3, ": malformed frame header (frame 3)\n"},
    };
    const Y4m in = ParseY4m(good);
    ASSERT_EQ(in.frames.size(), 5u);
    for (const Case& c : cases) {
        for (bool piped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (piped ? ", piped" : ", from the file"));
            ExpectRun(c.input, piped, "", c.framesOut, c.says, &in);
        }
    }
}

// The sanitizers reserve more address space than any limit.
constexpr bool kSanitized = testpic::kSanitized;

// Inputs and settings that once ran wrong or were taken silently: each is
// refused with one clean line, or runs right.
TEST_F(HostTool, MalformedAndExtremeInputsAreRefusedOrRunRight) {
    // NV12 frames of 64 x 96 whose fields the output must hold exactly.
    const int fw = 64, fh = 96;
    std::string nv12;
    std::mt19937 rng(41);
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < fw * fh * 3 / 2; ++i) nv12 += static_cast<char>(rng());
    auto fieldsOfNv12 = [&](const Y4m& out, const std::string&) {
        ASSERT_EQ(out.frames.size(), 4u);
        EXPECT_EQ(out.width, fw);
        EXPECT_EQ(out.height, fh / 2);
        const size_t frameBytes = fw * fh * 3 / 2, luma = fw * fh;
        for (int k = 0; k < 4; ++k) {
            const int s = k % 2;  // top field first
            const char* frame = nv12.data() + (k / 2) * frameBytes;
            std::string expected;
            for (int r = s; r < fh; r += 2) expected.append(frame + r * fw, fw);
            for (int plane : {0, 1})  // Y4M: U, then V
                for (int r = s; r < fh / 2; r += 2)
                    for (int x = 0; x < fw / 2; ++x)
                        expected += frame[luma + r * fw + 2 * x + plane];
            EXPECT_TRUE(out.frames[k] == expected) << "field " << k;
        }
    };
    auto aspect = [](const char* tag) {
        return [tag](const Y4m& out, const std::string&) {
            EXPECT_NE(out.header.find(std::string(" ") + tag + " "), std::string::npos)
                << out.header;
        };
    };
    auto timesPositive = [](const Y4m& out, const std::string&) {
        ASSERT_EQ(out.frames.size(), 922u);
        long long last = -1;
        for (const std::string& p : out.params) {
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(p, &start, &stop));
            ASSERT_GT(start, last);
            ASSERT_GT(stop, start);
            last = start;
        }
    };
    auto says = [](const char* shown) {
        return [shown](const Y4m&, const std::string& err) {
            EXPECT_NE(err.find(shown), std::string::npos) << err;
        };
    };
    const std::string big = MakeY4m(4096, 4096, 1, "F25:1", 42);
    auto unprocessed = [&big](const Y4m& out, const std::string& err) {
        EXPECT_NE(err.find("switched off"), std::string::npos) << err;
        ASSERT_EQ(out.frames.size(), 1u) << "what was delivered is written";
        EXPECT_TRUE(out.frames[0] == big.substr(big.size() - out.frames[0].size()));
    };
    const std::string longRate = MakeY4m(64, 32, 923, "F1:999999999", 43);

    struct Case {
        const char* name;
        std::string input;
        std::string args;
        bool ok;  // a run that succeeds; otherwise refused with one clean line
        std::function<void(const Y4m&, const std::string&)> check;
        std::string prefix = "";
    } cases[] = {
        {"NV12 frames as field pairs", nv12, "--input-format nv12 --input-size 64x96 --fields",
         true, fieldsOfNv12},
        {"unknown interlace letter", MakeY4m(64, 32, 1, "F25:1 Ix", 1), "", false, nullptr},
        {"aspect not a ratio", MakeY4m(64, 32, 1, "F25:1 Afoo", 2), "", false, nullptr},
        {"empty aspect", MakeY4m(64, 32, 1, "F25:1 A", 3), "", false, nullptr},
        {"repeated tag", MakeY4m(64, 32, 1, "F25:1 W64", 4), "", false, nullptr},
        {"aspect of two positive integers", MakeY4m(64, 32, 1, "F25:1 A4:3", 5), "", true,
         aspect("A4:3")},
        {"aspect with a zero stays unknown", MakeY4m(64, 32, 1, "F25:1 A16:0", 6), "", true,
         aspect("A0:0")},
        {"RGB through the whole-frame entry", std::string(64 * 32 * 4, '\x10'),
         "--input-format rg32 --input-size 64x32 --deinterlace", false, says("needs YUV input")},
        {"RGB as field pairs", std::string(64 * 64 * 3, '\x10'),
         "--input-format rg24 --input-size 64x64 --fields", false, says("needs YUV input")},
        {"a filter switched off by a failed allocation", big, "", false, unprocessed,
         "ulimit -s 1024; ulimit -v 300000; MALLOC_ARENA_MAX=1 "},
        {"frame times past 64 bits", longRate, "", false, nullptr},
        {"frame times past 64 bits through a pipe", longRate, "-i -", false, nullptr,
         "cat '" + Path("in.dat") + "' | "},
        {"the longest stream the times carry", longRate.substr(0, longRate.size() - 3078), "", true,
         timesPositive},
        {"frames shorter than 100 ns", MakeY4m(64, 32, 1, "F999999999:1", 7), "", false, nullptr},
        {"fields shorter than 100 ns", MakeY4m(64, 64, 1, "F6000000:1 It", 8), "--fields", false,
         nullptr},
        {"control byte in a tag", MakeY4m(64, 32, 1, "F25:1 I\x01", 9), "", false,
         says("'I\\x01'")},
        {"NUL in a tag", MakeY4m(64, 32, 1, std::string("F25:1 Ip\0q", 10), 10), "", false,
         says("'Ip\\x00q'")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (kSanitized && !c.prefix.empty() && c.prefix[0] == 'u') continue;
        WriteFile(Path("in.dat"), c.input);
        std::remove(Path("out.y4m").c_str());
        std::string err;
        const std::string input =
            c.args.rfind("-i -", 0) == 0 ? "" : "-i '" + Path("in.dat") + "' ";
        const int rc = Run(input + "-o '" + Path("out.y4m") + "' " + c.args, &err, "", c.prefix);
        const Y4m out = ParseY4m(ReadFile(Path("out.y4m")));
        if (c.ok) {
            ASSERT_EQ(rc, 0) << err;
            ASSERT_TRUE(out.ok);
            if (HaveFfmpeg()) {
                const std::string probe =
                    "ffmpeg -v error -i '" + Path("out.y4m") + "' -f null - >/dev/null 2>&1";
                EXPECT_EQ(std::system(probe.c_str()), 0) << "ffmpeg refuses the output";
            }
        } else {
            EXPECT_NE(rc, 0);
            ExpectOneCleanLine(err);
        }
        if (c.check) c.check(out, err);
    }
}

TEST_F(HostTool, FastDenoiseFiltersEveryFrame) {
    const std::string clip = testpic::MediaPath("foreman_cif.y4m");
    ASSERT_TRUE(FileExists(clip)) << "cannot read " << clip;
    const Y4m in = ParseY4m(ReadFile(clip));
    std::string err;
    std::vector<std::string> outputs;
    for (const char* level : {"0", "4"}) {
        SCOPED_TRACE(level);
        const std::string out = Path("denoised.y4m");
        ASSERT_EQ(Run("-i '" + clip + "' -o '" + out + "' --fast-denoise " + level, &err), 0)
            << err;
        const Y4m y = ParseY4m(ReadFile(out));
        ASSERT_TRUE(y.ok) << y.header;
        EXPECT_EQ(y.width, in.width);
        EXPECT_EQ(y.height, in.height);
        ASSERT_EQ(y.frames.size(), in.frames.size());
        for (size_t n = 0; n < y.frames.size(); ++n) EXPECT_NE(y.frames[n], in.frames[n]) << n;
        outputs.push_back(ReadFile(out));
    }
    EXPECT_NE(outputs[0], outputs[1]);
}

TEST_F(HostTool, SuperResolutionDeliversEveryFrameInOrderAtTheOutputSize) {
    const std::string clip = testpic::MediaPath("foreman_cif.y4m");
    ASSERT_TRUE(FileExists(clip)) << "cannot read " << clip;
    const Y4m in = ParseY4m(ReadFile(clip));
    std::string err;
    const std::string out = Path("sr.y4m");
    ASSERT_EQ(Run("-i '" + clip + "' -o '" + out +
                      "' --superres 2 --superres-strength 160 --output-size 704x576",
                  &err),
              0)
        << err;
    const Y4m y = ParseY4m(ReadFile(out));
    ASSERT_TRUE(y.ok) << y.header;
    EXPECT_EQ(y.width, 704);
    EXPECT_EQ(y.height, 576);
    EXPECT_EQ(y.rateNum * in.rateDen, in.rateNum * y.rateDen);
    // Fewer frames than the look-ahead: every one leaves with the drain.
    ASSERT_EQ(y.frames.size(), in.frames.size());
    long long last = -1;
    for (size_t n = 0; n < y.frames.size(); ++n) {
        long long start = 0, stop = 0;
        ASSERT_TRUE(FrameTimes(y.params[n], &start, &stop)) << n;
        EXPECT_GT(start, last) << n;
        last = start;
    }
    EXPECT_NE(Run("-i '" + clip + "' -o '" + out + "' --superres 9", &err), 0);
}

// A textured scene with edges, rings and detail finer than the downscaled
// grid can hold, at any real position.
double PanScene(double u, double v) {
    double s = 110 + 40 * std::sin(u * 0.05) * std::cos(v * 0.037) +
               14 * std::sin(0.9 * u + 0.5 * v) + 12 * std::cos(0.8 * v - 0.35 * u) +
               8 * std::sin(1.7 * u) * std::sin(1.3 * v);
    if (std::fmod(std::floor(u / 37) + std::floor(v / 29), 2.0) == 0) s += 35;
    const double r = std::hypot(u - 400, v - 300);
    return s + 20 * std::sin(r * r * 0.0009);
}

// The scene panned by (0.75, 0.5) pixels a frame at w x h, each pixel the
// mean of the scene over its area (4 x 4 samples): frame k moved by `shift`
// pixels both ways. The scene is sampled once on a grid of quarter pixels.
std::vector<std::vector<uint8_t>> RenderPan(int w, int h, int frames, double shift) {
    const int q = 4, cw = (w + frames + 4) * q, ch = (h + frames + 4) * q;
    std::vector<float> canvas(static_cast<size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x)
            canvas[static_cast<size_t>(y) * cw + x] =
                static_cast<float>(PanScene((x + 0.5) / q + shift, (y + 0.5) / q + shift));
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < frames; ++k) {
        // (0.75 k, 0.5 k) pixels are whole quarter-pixel cells.
        const int ox = 3 * k, oy = 2 * k;
        std::vector<uint8_t> f(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int j = 0; j < q; ++j)
                    for (int i = 0; i < q; ++i)
                        sum += canvas[static_cast<size_t>(y * q + j + oy) * cw + x * q + i + ox];
                f[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>(std::clamp(std::lround(sum / (q * q)), 0L, 255L));
            }
        out.push_back(std::move(f));
    }
    return out;
}

// --superres on a pan rendered at 704x576 and area-downscaled to 352x288:
// the 704x576 output's Y-PSNR against the true frames, paired by index,
// beside ffmpeg's lanczos and the main processor's own resize of the same
// stream, each also against the truth moved by half an output pixel (where a
// resize anchored at the first sample would put the picture). Every frame
// leaves, in order, with its times.
TEST_F(HostTool, SuperResolutionOfAnAreaDownscaledPanBesideLanczos) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    const int W = 704, H = 576, w = W / 2, h = H / 2, frames = 36;
    const auto truth = RenderPan(W, H, frames, 0.0), moved = RenderPan(W, H, frames, 0.5);
    std::vector<Picture> low;
    for (const auto& t : truth) {
        Picture p;
        p.w = w;
        p.h = h;
        p.y.resize(static_cast<size_t>(w) * h);
        p.u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
        p.v = p.u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(2 * y) * W + 2 * x;
                p.y[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>((t[i] + t[i + 1] + t[i + W] + t[i + W + 1] + 2) / 4);
            }
        low.push_back(std::move(p));
    }
    WriteFile(Path("pan.y4m"), Y4mFile(low, "F25:1 Ip A1:1 C420jpeg"));

    struct Score {
        double truth = 0, moved = 0;
    };
    auto score = [&](const std::vector<std::vector<uint8_t>>& got) {
        Score s;
        for (int k = 0; k < frames; ++k) {
            s.truth += testpic::Psnr(got[k].data(), W, truth[k].data(), W, W, H) / frames;
            s.moved += testpic::Psnr(got[k].data(), W, moved[k].data(), W, W, H) / frames;
        }
        return s;
    };
    auto ours = [&](const std::string& args, Score* s,
                    std::vector<std::vector<uint8_t>>* kept = nullptr) {
        std::string err;
        const std::string out = Path("out.y4m");
        ASSERT_EQ(Run("-i '" + Path("pan.y4m") + "' -o '" + out + "' " + args, &err), 0) << err;
        const Y4m y = ParseY4m(ReadFile(out));
        ASSERT_TRUE(y.ok) << y.header;
        ASSERT_EQ(y.width, W);
        ASSERT_EQ(y.height, H);
        ASSERT_EQ(y.frames.size(), static_cast<size_t>(frames)) << args;
        std::vector<std::vector<uint8_t>> luma;
        for (int k = 0; k < frames; ++k) {
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(y.params[k], &start, &stop)) << k;
            EXPECT_NEAR(double(start), k * 1e7 / 25, 1) << args << " frame " << k;
            luma.push_back(FromPayload(y.frames[k], W, H).y);
        }
        *s = score(luma);
        if (kept) *kept = std::move(luma);
    };
    Score sr, gentle, resized;
    std::vector<std::vector<uint8_t>> srLuma;
    ours("--superres 6 --output-size 704x576", &sr, &srLuma);
    ours("--superres 1 --superres-strength 0 --output-size 704x576", &gentle);
    ours("--output-size 704x576", &resized);
    std::printf("Y-PSNR (dB) of 704x576 from an area-downscaled pan, %d frames:\n", frames);
    std::printf("  %-36s %8s %8s\n", "", "truth", "moved");
    std::printf("  %-36s %8.2f %8.2f\n", "kvmirel --superres 6", sr.truth, sr.moved);
    std::printf("  %-36s %8.2f %8.2f\n", "kvmirel --superres 1, strength 0", gentle.truth,
                gentle.moved);
    std::printf("  %-36s %8.2f %8.2f\n", "kvmirel (main processor's resize)", resized.truth,
                resized.moved);
    if (HaveFfmpeg()) {
        const auto lanczos =
            FfmpegLuma(Path("pan.y4m"), Path("lanczos.yuv"), "scale=704:576:flags=lanczos", W, H);
        ASSERT_EQ(lanczos.size(), static_cast<size_t>(frames));
        const Score l = score(lanczos);
        std::printf("  %-36s %8.2f %8.2f\n", "ffmpeg scale=704:576:flags=lanczos", l.truth,
                    l.moved);
    } else {
        std::printf("  (ffmpeg not found: lanczos not measured)\n");
    }
    // Super-resolution's output and the main processor's resize both cover
    // the picture their input covers.
    EXPECT_GT(resized.truth, resized.moved + 3.0);
    EXPECT_GE(resized.truth, 34.0);
    for (const Score* s : {&sr, &gentle}) {
        EXPECT_GT(s->truth, s->moved + 1.0);
        EXPECT_GT(s->truth, 20.0);
    }
    // The figures these settings give today (the doubling is super-
    // resolution's own, so the main processor's resizer plays no part): a
    // stage that goes wrong moves them (no fused sample at all costs 0.17 dB
    // at level 6: the bytes are exact, so the margin is kept narrow).
    EXPECT_NEAR(sr.truth, 25.37, 0.1);
    EXPECT_NEAR(sr.moved, 23.59, 0.1);
    EXPECT_NEAR(gentle.truth, 26.73, 0.1);
    EXPECT_NEAR(gentle.moved, 24.89, 0.1);
    // Placement to a quarter of an input pixel: the truth fits better than
    // the truth moved by a quarter either way.
    for (double shift : {-0.25, 0.25}) {
        const auto near = RenderPan(W, H, frames, shift);
        double psnr = 0;
        for (int k = 0; k < frames; ++k)
            psnr += testpic::Psnr(srLuma[k].data(), W, near[k].data(), W, W, H) / frames;
        std::printf("  kvmirel --superres 6 against the truth moved by %+.2f: %.2f dB\n", shift,
                    psnr);
        EXPECT_GT(sr.truth, psnr + 0.2) << shift;
    }
}

}  // namespace

// --autolight brightens a dark copy of the clip in both of its modes; the
// stream keeps its frames, size and rate; a bad setting fails.
TEST_F(HostTool, AutoLightBrightensADarkClip) {
    const std::string clip = testpic::MediaPath("foreman_cif.y4m");
    ASSERT_TRUE(FileExists(clip)) << "cannot read " << clip;
    Y4m dark = ParseY4m(ReadFile(clip));
    ASSERT_TRUE(dark.ok);
    std::string data = dark.header + "\n";
    const size_t luma = size_t(dark.width) * dark.height;
    for (std::string& f : dark.frames) {
        for (size_t i = 0; i < luma; ++i)
            f[i] = static_cast<char>(16 + static_cast<uint8_t>(f[i]) * 3 / 8);
        data += "FRAME\n" + f;
    }
    auto meanLuma = [&](const std::string& f) {
        double s = 0;
        for (size_t i = 0; i < luma; ++i) s += static_cast<uint8_t>(f[i]);
        return s / luma;
    };
    for (const char* args : {"--autolight",
                             "--autolight --autolight-fast --autolight-mode 1 "
                             "--autolight-strength 64"}) {
        SCOPED_TRACE(args);
        std::string err;
        int rc = -1;
        const Y4m out = RunOn(data, args, &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.width, dark.width);
        EXPECT_EQ(out.height, dark.height);
        EXPECT_EQ(out.rateNum, dark.rateNum);
        EXPECT_EQ(out.rateDen, dark.rateDen);
        ASSERT_EQ(out.frames.size(), dark.frames.size());
        for (size_t i = 0; i < out.frames.size(); ++i)
            EXPECT_GT(meanLuma(out.frames[i]), meanLuma(dark.frames[i]) + 5) << i;
    }
    std::string err;
    int rc = 0;
    RunOn(data, "--autolight --autolight-mode 2", &err, &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// --denoise and --denoise-strength on a crop of the clip with Gaussian noise
// of sigma 6 on every plane: every frame leaves once, in order (each output
// fits its own clean frame better than its neighbours' and carries its own
// times), and the luma error against the clean frames falls, less at a low
// strength; a strength outside 0..256 fails with one line.
TEST_F(HostTool, DenoiseCleansANoisyClipAndKeepsEveryFrameInOrder) {
    const int w = 176, h = 144, frames = 14, ox = 96, oy = 64;
    const auto clip = testpic::LoadClip("foreman_cif.y4m", frames);
    std::mt19937 rng(45);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<Picture> clean, noisy;
    for (const auto& f : clip) {
        Picture p;
        p.w = w;
        p.h = h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p.y.push_back(f.y[(oy + y) * f.width + ox + x]);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                const size_t i = static_cast<size_t>(oy / 2 + y) * (f.width / 2) + ox / 2 + x;
                p.u.push_back(f.u[i]);
                p.v.push_back(f.v[i]);
            }
        Picture n = p;
        for (auto* plane : {&n.y, &n.u, &n.v})
            for (auto& v : *plane)
                v = static_cast<uint8_t>(std::clamp<long>(std::lround(v + noise(rng)), 0, 255));
        clean.push_back(std::move(p));
        noisy.push_back(std::move(n));
    }
    const std::string data = Y4mFile(noisy, "F25:1 Ip A1:1 C420jpeg");
    auto psnr = [&](const Picture& a, const Picture& b) {
        return testpic::Psnr(a.y.data(), w, b.y.data(), w, w, h);
    };
    double before = 0;
    for (int k = 0; k < frames; ++k) before += psnr(noisy[k], clean[k]) / frames;
    std::printf("Y-PSNR against the clean crop, %d frames: noisy %.2f dB\n", frames, before);
    double gain[3] = {};
    const char* args[3] = {"--denoise", "--denoise --denoise-strength 64",
                           "--denoise --denoise-strength 256"};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(args[c]);
        std::string err;
        int rc = -1;
        const Y4m out = RunOn(data, args[c], &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        ASSERT_EQ(out.frames.size(), static_cast<size_t>(frames));
        double after = 0;
        for (int k = 0; k < frames; ++k) {
            long long start = 0, stop = 0;
            ASSERT_TRUE(FrameTimes(out.params[k], &start, &stop)) << k;
            EXPECT_NEAR(double(start), k * 1e7 / 25, 1) << k;
            const Picture got = FromPayload(out.frames[k], w, h);
            const double own = psnr(got, clean[k]);
            for (int j : {k - 1, k + 1}) {
                if (j >= 0 && j < frames) {
                    EXPECT_GT(own, psnr(got, clean[j]) + 1.0) << k << " " << j;
                }
            }
            after += own / frames;
        }
        gain[c] = after - before;
        std::printf("  %-36s %.2f dB (gain %.2f)\n", args[c], after, gain[c]);
    }
    // Measured: 5.98, 2.81 and 4.50 dB; at this noise the neutral strength
    // fits best and 256 smooths away some detail.
    EXPECT_GT(gain[0], 4.0);
    EXPECT_GT(gain[1], 1.5);
    EXPECT_GT(gain[2], 3.0);
    EXPECT_GT(gain[0], gain[1] + 1.0);
    EXPECT_GT(std::fabs(gain[2] - gain[0]), 0.5);
    for (const char* bad : {"--denoise --denoise-strength 257", "--denoise --denoise-strength x"}) {
        std::string err;
        int rc = 0;
        RunOn(data, bad, &err, &rc);
        EXPECT_NE(rc, 0) << bad;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << bad << ": " << err;
    }
}

namespace {

// The A tag of a header ("" when it has none).
std::string AspectTag(const std::string& header) {
    std::istringstream tags(header);
    for (std::string t; tags >> t;)
        if (t[0] == 'A') return t.substr(1);
    return "";
}

// The pixel aspect of an outW x outH picture that shows all of an inW x inH
// picture of pixel aspect an:ad: the same display shape, so
// an * inW / (ad * inH) = sar * outW / outH.
std::string SameDisplayAspect(long long an, long long ad, int inW, int inH, int outW, int outH) {
    const long long n = an * inW * outH, d = ad * inH * outW, g = std::gcd(n, d);
    return std::to_string(n / g) + ":" + std::to_string(d / g);
}

}  // namespace

// The header's pixel aspect is that of the pictures written: a resize that
// changes the proportions keeps the display shape and gives the new pixel
// shape, on every route that resizes.
TEST_F(HostTool, AspectTagDescribesThePicturesWritten) {
    struct Case {
        int w, h;
        const char* tags;
        const char* args;
        int outW, outH;
        std::string aspect;
    } cases[] = {
        {352, 288, "A128:117", "--hd --output-size 320x240", 320, 240,
         SameDisplayAspect(128, 117, 352, 288, 320, 240)},
        {352, 288, "A128:117", "--superres 1 --output-size 320x240", 320, 240,
         SameDisplayAspect(128, 117, 352, 288, 320, 240)},
        {352, 288, "A128:117", "--fps 50 --output-size 320x240", 320, 240,
         SameDisplayAspect(128, 117, 352, 288, 320, 240)},
        {352, 288, "A128:117", "--hd --output-size 704x576", 704, 576, "128:117"},
        // Not resized on the direct path: the picture and its tag stay.
        {352, 288, "A128:117", "--output-size 320x240", 352, 288, "128:117"},
        // Unknown stays unknown while the proportions hold; otherwise the
        // input counts as square.
        {128, 96, "", "--hd --output-size 256x192", 256, 192, "0:0"},
        {128, 96, "", "--hd --output-size 128x128", 128, 128, "4:3"},
        {128, 96, "It A1:1", "--fields", 128, 48, "1:2"},
        {128, 96, "A1:1", "--fps 50 --output-half", 128, 48, "1:2"},
        {128, 96, "It A10:11", "--fields --output-size 128x96", 128, 96, "10:11"},
        // The stretch's promise: the display aspect it was given, whatever
        // the size written.
        {128, 96, "A1:1", "--stretch 16:9:50:0:0", 128, 96, "4:3"},
        {128, 96, "A1:1", "--stretch 16:9:50:0:0 --hd --output-size 128x72", 128, 72, "1:1"},
        {128, 96, "It A1:1", "--fields --stretch 16:9:50:0:0", 128, 48, "2:3"},
        {128, 96, "It A1:1", "--fields --stretch 16:9:50:0:0 --output-size 128x96", 128, 96, "4:3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tags) + " " + c.args);
        std::string err;
        int rc = -1;
        const Y4m out = RunOn(Y4mFile(SceneClip(c.w, c.h, 3), std::string("F25:1 ") + c.tags),
                              c.args, &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok) << out.header;
        EXPECT_EQ(out.width, c.outW);
        EXPECT_EQ(out.height, c.outH);
        EXPECT_EQ(AspectTag(out.header), c.aspect) << out.header;
    }

    // Terms too long for a Y4M reader: the closest ratio that fits, which
    // the host reads back.
    for (const auto& [n, d] : {std::pair<long long, long long>{999999937, 999999929},
                               std::pair<long long, long long>{1, 999999937}}) {
        SCOPED_TRACE(std::to_string(n) + ":" + std::to_string(d));
        std::string err;
        int rc = -1;
        const std::string tag = "F25:1 A" + std::to_string(n) + ":" + std::to_string(d);
        const Y4m out =
            RunOn(Y4mFile(SceneClip(128, 96, 2), tag), "--hd --output-size 96x96", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        const std::string a = AspectTag(out.header);
        const size_t colon = a.find(':');
        ASSERT_NE(colon, std::string::npos) << out.header;
        EXPECT_LE(colon, 9u) << a;
        EXPECT_LE(a.size() - colon - 1, 9u) << a;
        // 96x96 shows the 128x96 picture's display shape.
        const double want = static_cast<double>(n) / d * 128 / 96;
        EXPECT_NEAR(std::atof(a.c_str()) / std::atof(a.c_str() + colon + 1), want, want * 1e-9)
            << a;
        WriteFile(Path("again.y4m"), ReadFile(Path("out.y4m")));
        EXPECT_EQ(Run("-i '" + Path("again.y4m") + "' -o '" + Path("again_out.y4m") + "'", &err), 0)
            << err;
    }
}

// Super-resolution runs in processing mode 3: another --mode beside it is
// refused whichever comes first, mode 3 itself is the same run, and its
// strength alone is refused as the stabiliser's settings are.
TEST_F(HostTool, SuperResolutionOptionsAreKeptOrRefused) {
    const std::string data = Y4mFile(SceneClip(128, 96, 4), "F25:1 A1:1");
    std::string err;
    int rc = -1;
    for (const char* args :
         {"--superres 2 --mode 1", "--mode 1 --superres 2", "--superres 2 --mode 4",
          "--mode 0 --superres 8", "--superres-strength 100", "--hd --superres-strength 100"}) {
        SCOPED_TRACE(args);
        RunOn(data, args, &err, &rc);
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(err.rfind("kvmirel: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    std::vector<std::string> outputs;
    for (const char* args :
         {"--superres 1", "--superres 1 --mode 3", "--mode 3 --superres 1", "--mode 3"}) {
        SCOPED_TRACE(args);
        const Y4m out = RunOn(data, std::string(args) + " --output-size 256x192", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_EQ(out.width, 256);
        ASSERT_EQ(out.frames.size(), 4u);
        outputs.push_back(ReadFile(Path("out.y4m")));
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
    EXPECT_NE(outputs[3], outputs[0]) << "mode 3 alone has no super-resolution";
}

// What --help says of the modes and of a smaller --output-size holds: the
// size takes effect exactly where it says, and mode 0 is grey.
TEST_F(HostTool, ModesAndOutputSizeDoWhatTheHelpSays) {
    std::string err;
    ASSERT_EQ(Run("--help >'" + Path("help.txt") + "'", &err), 0) << err;
    // Words as they read, whatever the line breaks.
    std::string help;
    for (const char ch : ReadFile(Path("help.txt"))) {
        const bool space = ch == ' ' || ch == '\n';
        if (!space || (!help.empty() && help.back() != ' ')) help += space ? ' ' : ch;
    }
    for (const char* says :
         {"0 grey", "1 --hd enhances, shown as a split view", "2 as 1", "3 the main processor",
          "4 --hd enhances the whole picture", "5 as 0", "an unprocessed right half",
          "its own contrast and saturation stage", "a faint grain", "it is strength A too",
          "with --hd in modes 1, 2 and 4 (above 720x576 only with --source-type 0)",
          "with --fps above 0 (source types 0 and 1)", "a field with --fields"})
        EXPECT_NE(help.find(says), std::string::npos) << says;

    struct Case {
        int w, h;
        const char* args;
        int outW, outH;
        bool grey;
    } cases[] = {
        {128, 96, "", 128, 96, false},
        {128, 96, "--hd", 96, 64, false},
        {128, 96, "--hd --mode 2", 96, 64, false},
        {128, 96, "--hd --mode 4", 96, 64, false},
        {128, 96, "--hd --mode 0", 128, 96, true},
        {128, 96, "--hd --mode 5", 128, 96, false},
        {128, 96, "--fps 50", 96, 64, false},
        {128, 96, "--fps 50 --source-type 2", 128, 96, false},
        {128, 96, "--superres 1", 96, 64, false},
        {128, 96, "--mode 3 --hd", 96, 64, false},
        {128, 96, "--mode 3", 128, 96, false},
        {768, 576, "--hd", 96, 64, false},
        {768, 576, "--hd --source-type 1", 768, 576, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.args);
        int rc = -1;
        const Y4m out = RunOn(Y4mFile(SceneClip(c.w, c.h, 2), "F25:1 A1:1"),
                              std::string(c.args) + " --output-size 96x64", &err, &rc);
        ASSERT_EQ(rc, 0) << err;
        ASSERT_TRUE(out.ok) << out.header;
        EXPECT_EQ(out.width, c.outW);
        EXPECT_EQ(out.height, c.outH);
        ASSERT_FALSE(out.frames.empty());
        const std::string& f = out.frames[0];
        const size_t luma = static_cast<size_t>(out.width) * out.height;
        const bool grey =
            std::all_of(f.begin() + luma, f.end(), [](char b) { return b == '\x80'; });
        EXPECT_EQ(grey, c.grey);
    }
    // A larger side takes effect on its own, the smaller one with it.
    int rc = -1;
    const Y4m out =
        RunOn(Y4mFile(SceneClip(128, 96, 2), "F25:1"), "--output-size 96x128", &err, &rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(out.width, 96);
    EXPECT_EQ(out.height, 128);
}
