// The kvmirel host tool, run as a program: its output stream, a bit-exact
// round trip, and one-line errors on bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/pictures.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host built next to this test binary, else the release tree's.
std::string HostBinary() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        if (Exists(dir + "/kvmirel")) return dir + "/kvmirel";
    }
    const std::string release = std::string(KVMIREL_SOURCE_DIR) + "/build/release/kvmirel";
    return Exists(release) ? release : std::string();
}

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
    int width = 0, height = 0;
    std::vector<std::string> frames;  // payloads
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
    }
    const size_t frameBytes = static_cast<size_t>(y.width) * y.height * 3 / 2;
    size_t pos = eol + 1;
    while (pos < data.size()) {
        const size_t lineEnd = data.find('\n', pos);
        if (lineEnd == std::string::npos || data.compare(pos, 5, "FRAME") != 0) return y;
        pos = lineEnd + 1;
        if (data.size() - pos < frameBytes) return y;
        y.frames.push_back(data.substr(pos, frameBytes));
        pos += frameBytes;
    }
    y.ok = y.width > 0;
    return y;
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
    // Runs the host with args (and an optional stdin file); returns the exit
    // code, the stderr text in *err.
    int Run(const std::string& args, std::string* err, const std::string& stdinFile = "") {
        const std::string errFile = m_dir + "/stderr.txt";
        std::string cmd = "'" + m_host + "' " + args + " 2>'" + errFile + "'";
        if (!stdinFile.empty()) cmd += " <'" + stdinFile + "'";
        const int status = std::system(cmd.c_str());
        *err = ReadFile(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }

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
    if (!Exists(clip)) return;
    ASSERT_EQ(Run("-i '" + clip + "' -o '" + Path("foreman.y4m") + "'", &err), 0) << err;
    const Y4m in = ParseY4m(ReadFile(clip)), out = ParseY4m(ReadFile(Path("foreman.y4m")));
    ASSERT_EQ(in.frames.size(), 60u);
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

TEST_F(HostTool, BadInputGivesOneLineAndFailure) {
    const std::string good = MakeY4m(64, 32, 2, "F25:1", 5);
    struct Case {
        const char* name;
        std::string input;  // fed on stdin with -i -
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
        {"unknown option", good, "-i - --bogus"},
        {"bad number", good, "-i - --frames x"},
        {"missing value", good, "-i - --workers"},
        {"missing file", "", "-i /nonexistent/in.y4m"},
        {"not built yet", good, "-i - --fps 60"},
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
}

}  // namespace
