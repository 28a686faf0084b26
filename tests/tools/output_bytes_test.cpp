// The host's output bytes on every processing path, pinned to the bytes the
// landed code writes, on 1, 2, 3 and up to 8 processors (and the worker
// counts the teams offer). The threaded paths split their work by the
// processors they may use; a split that changes one byte of one path, on
// one processor count, fails here, where the suites of the filters compare
// worker counts only with each other.
//
// The inputs are the carried clip and pictures the host scales from it, so
// a change to the scaler itself shows as every derived case failing at once.
// When a change moves bytes on purpose, the failure prints the new hashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/host_binary.h"
#include "common/sanitized.h"

namespace {

using testpic::FileExists;
using testpic::HostBinary;

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The processors this test may run on, in order.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

struct Output {
    bool exited = false;
    int code = -1;
    uint64_t hash = 0;
    size_t bytes = 0;
};

// Runs the host on the first `cpus` allowed processors, with its output on
// a pipe, and hashes the output (64-bit FNV-1a) as it comes.
Output RunHost(const std::string& host, int cpus, const std::vector<std::string>& args) {
    Output out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const std::vector<int> allowed = AllowedCpus();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(host.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int k = 0; k < cpus && k < static_cast<int>(allowed.size()); ++k)
            CPU_SET(allowed[k], &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Between fork and exec only async-signal-safe calls: no stdio.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execv(host.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return out;
    }
    uint64_t h = 14695981039346656037ull;
    unsigned char buf[1 << 16];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) continue;  // EINTR
        for (ssize_t k = 0; k < n; ++k) h = (h ^ buf[k]) * 1099511628211ull;
        out.bytes += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    out.hash = h;
    return out;
}

// The inputs, made once: the carried clip and the sizes the paths care
// about (HD above 720x576, a standard-definition picture, a size that is
// not a multiple of 16), and an interlaced copy of the HD one.
struct Inputs {
    std::string dir, cif, odd, sd, hd, hdInterlaced;
    bool ok = false;
    ~Inputs() {
        std::error_code e;
        if (!dir.empty()) std::filesystem::remove_all(dir, e);
    }
};

bool ScaleClip(const std::string& host, const std::string& in, const std::string& out,
               const std::string& size, int frames) {
    const Output o = RunHost(
        host, 1, {"-i", in, "-o", out, "--frames", std::to_string(frames), "--output-size", size});
    return o.exited && o.code == 0 && FileExists(out);
}

const Inputs& MadeInputs(const std::string& host) {
    static Inputs inputs = [&] {
        Inputs in;
        char tmpl[] = "/tmp/kvmirel_output_bytes_XXXXXX";
        if (!mkdtemp(tmpl)) return in;
        in.dir = tmpl;
        in.cif = std::string(KVMIREL_SOURCE_DIR) + "/tests/media/foreman_cif.y4m";
        in.odd = in.dir + "/odd718x478.y4m";
        in.sd = in.dir + "/sd720x576.y4m";
        in.hd = in.dir + "/hd1280x720.y4m";
        in.hdInterlaced = in.dir + "/hd1280x720i.y4m";
        if (!FileExists(in.cif) || !ScaleClip(host, in.cif, in.odd, "718x478", 12) ||
            !ScaleClip(host, in.cif, in.sd, "720x576", 16) ||
            !ScaleClip(host, in.cif, in.hd, "1280x720", 8))
            return in;
        // The same pictures, said to be interlaced, top field first.
        std::ifstream f(in.hd, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        std::string data = s.str();
        const size_t eol = data.find('\n');
        const size_t tag = data.find(" Ip", 0);
        if (eol == std::string::npos || tag == std::string::npos || tag > eol) return in;
        data[tag + 2] = 't';
        std::ofstream(in.hdInterlaced, std::ios::binary) << data;
        in.ok = true;
        return in;
    }();
    return inputs;
}

enum class Clip { kCif, kOdd, kSd, kHd, kHdInterlaced };

struct Case {
    const char* name;
    Clip clip;
    const char* options;
    bool workers;  // also with --workers 1 and 3: the teams' sizes must not show either
    // The landed code's output on one processor and on more: the HD
    // enhancement runs its single-processor form on one.
    uint64_t oneCpu, moreCpus;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " (" << c.options << ")"; }

const char* const kEveryFilter =
    "--frames 10 --stabilize --fast-denoise 2 --denoise --autolight --stretch 16:9:50:0:0 "
    "--superres 6 "
    "--hd --contrast --fps 60 --output-size 1280x720";

const Case kCases[] = {
    {"FrameRateCif", Clip::kCif, "--fps 60", false, 0xd0bcb64dc0ef4a64ull, 0xd0bcb64dc0ef4a64ull},
    {"FrameRateOdd", Clip::kOdd, "--fps 60", false, 0x1d77585fb82f2db0ull, 0x1d77585fb82f2db0ull},
    {"FrameRateHd", Clip::kHd, "--fps 60", false, 0xf85a8364de646febull, 0xf85a8364de646febull},
    {"SplitViewCif", Clip::kCif, "--hd", false, 0xc647072b339a1502ull, 0xcb444a93e7473a12ull},
    {"SplitViewHd", Clip::kHd, "--hd", false, 0xe554508330884f85ull, 0xff4e8c6c85a87f04ull},
    {"WholePictureHd", Clip::kHd, "--hd --mode 4", false, 0x1cf2807be2749f83ull,
     0xd05b316d1da8d7b7ull},
    {"WholePictureHdTwoWorkers", Clip::kHd, "--hd --mode 4 --thread-mode 2", false,
     0xd05b316d1da8d7b7ull, 0xd05b316d1da8d7b7ull},
    {"WholePictureHdOneWorker", Clip::kHd, "--hd --mode 4 --thread-mode 1", false,
     0x1cf2807be2749f83ull, 0x1cf2807be2749f83ull},
    {"WholePictureOdd", Clip::kOdd, "--hd --mode 4", false, 0xf2a414c4591092f5ull,
     0x5601a066f57f0ffeull},
    {"SecondContrastAndFrameRateOdd", Clip::kOdd, "--hd --mode 2 --fps 60", false,
     0x907f00971834aa7full, 0x6f370118d7c27a5full},
    {"SplitViewAndFrameRateSd", Clip::kSd, "--fps 50 --hd --mode 1", false, 0x65e4d3f946a97d5bull,
     0xe20cffbeebf94c42ull},
    {"DeinterlacedHdAndFrameRate", Clip::kHdInterlaced, "--deinterlace --hd --fps 60", false,
     0x8aec2c46ec69e941ull, 0x1897798b214c067full},
    {"WaveletDenoiserCif", Clip::kCif, "--denoise", true, 0x0976035922ac4d19ull,
     0x0976035922ac4d19ull},
    {"SuperResolution6Cif", Clip::kCif, "--frames 12 --superres 6 --output-size 704x576", true,
     0xb9fccaae6031cd91ull, 0xb9fccaae6031cd91ull},
    {"SuperResolution8Cif", Clip::kCif, "--frames 12 --superres 8 --output-size 704x576", true,
     0x2bc19a7520c52022ull, 0x2bc19a7520c52022ull},
    {"EveryFilterSd", Clip::kSd, kEveryFilter, false, 0x8d42bfe084e7e685ull, 0x8d42bfe084e7e685ull},
};

class HostOutputBytes : public ::testing::TestWithParam<Case> {};

TEST_P(HostOutputBytes, AreTheLandedBytesOnAnyProcessorCount) {
    // The optimised build pins the bytes; under the sanitizers the host runs
    // ten to fifty times slower, and its threads meet the checks in the
    // suites that drive the library's API.
    if (testpic::kSanitized) GTEST_SKIP() << "bytes are pinned by the optimised build";
    const std::string host = HostBinary();
    if (host.empty()) GTEST_SKIP() << "kvmirel host binary not built";
    const Inputs& in = MadeInputs(host);
    ASSERT_TRUE(in.ok) << "could not make the inputs from the carried clip";
    const Case& c = GetParam();
    const std::string* clip[] = {&in.cif, &in.odd, &in.sd, &in.hd, &in.hdInterlaced};
    std::vector<std::string> args = {"-i", *clip[static_cast<int>(c.clip)], "-o", "-"};
    for (const std::string& w : Words(c.options)) args.push_back(w);

    const int available = static_cast<int>(AllowedCpus().size());
    std::vector<int> counts;
    for (int n : {1, 2, 3, 8})
        if (n <= available) counts.push_back(n);
    if (available < 8 && available > 3) counts.push_back(available);

    // The teams' sizes, where the host offers them, on the most processors.
    std::vector<std::pair<int, std::vector<std::string>>> runs;
    for (int n : counts) runs.push_back({n, args});
    if (c.workers)
        for (const char* w : {"1", "3"}) {
            runs.push_back({counts.back(), args});
            runs.back().second.insert(runs.back().second.end(), {"--workers", w});
        }
    for (const auto& [n, run] : runs) {
        const Output o = RunHost(host, n, run);
        std::string line;
        for (const std::string& a : run) line += " " + a;
        ASSERT_TRUE(o.exited && o.code == 0) << "exit " << o.code << ":" << line;
        EXPECT_GT(o.bytes, 0u) << line;
        EXPECT_EQ(o.hash, n == 1 ? c.oneCpu : c.moreCpus)
            << n << " processors:" << line << "\n  gives 0x" << std::hex << o.hash << "ull";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, HostOutputBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
