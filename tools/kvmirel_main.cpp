// kvmirel: the example host. Reads 4:2:0 Y4M (or renders its built-in clip),
// pushes every frame through the shell and writes the delivered frames as
// Y4M.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "builtin_clip.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "kvmirel/VXTypes.h"
#include "y4m.h"

namespace {

const char kUsage[] =
    "usage: kvmirel [-i IN.y4m|-] [-o OUT.y4m|-] [options]\n"
    "  -i, -o            input and output; '-' is stdin/stdout; no -i: the built-in clip;\n"
    "                    no -o: out.y4m\n"
    "  --frames N        stop after N input frames\n"
    "  --workers N       worker count for the teams that take one\n"
    "  --mode N          processing mode          --source-type N\n"
    "  --output-size WxH                          --fps N[/D]   target frame rate\n"
    "  --deinterlace     whole-frame entry        --fields      field-pair entry\n"
    "  --hd              HD enhancement\n"
    "  --stats           on exit, one line: frames in, frames out, seconds, fps\n";

struct Options {
    std::string input;  // empty: the built-in clip
    std::string output = "out.y4m";
    long long frames = -1;
    int workers = 0;
    int mode = 1;
    int sourceType = 0;
    bool deinterlace = false;
    bool fields = false;
    bool stats = false;
};

// Thrown to end the run with a one-line message; main unwinds (so the shell
// and its threads are gone) before it prints the line.
struct Failure {
    int code;
    std::string message;
};

[[noreturn]] void Fail(int code, const std::string& message) { throw Failure{code, message}; }

struct ShellDeleter {
    void operator()(VXShell* shell) const { delete shell; }
};
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != stdin && f != stdout) std::fclose(f);
    }
};

bool ParseNumber(const char* s, long long lo, long long hi, long long* out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Fail(2, "option " + a + " needs a value");
            return argv[++i];
        };
        auto number = [&](long long lo, long long hi) {
            const char* v = value();
            long long n = 0;
            if (!ParseNumber(v, lo, hi, &n)) Fail(2, "bad value '" + std::string(v) + "' for " + a);
            return n;
        };
        if (a == "-i") {
            o.input = value();
        } else if (a == "-o") {
            o.output = value();
        } else if (a == "--frames") {
            o.frames = number(0, 1LL << 40);
        } else if (a == "--workers") {
            o.workers = static_cast<int>(number(-1, 1024));
        } else if (a == "--mode") {
            o.mode = static_cast<int>(number(0, 5));
        } else if (a == "--source-type") {
            o.sourceType = static_cast<int>(number(0, 3));
        } else if (a == "--deinterlace") {
            o.deinterlace = true;
        } else if (a == "--fields") {
            o.fields = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--output-size" || a == "--fps") {
            value();
            Fail(2, a + ": not available in this build");
        } else if (a == "--hd") {
            Fail(2, a + ": not available in this build");
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            Fail(2, "unknown option '" + a + "' (see --help)");
        }
    }
    if (o.deinterlace && o.fields) Fail(2, "--deinterlace and --fields exclude each other");
    return o;
}

int Align16(int v) { return (v + 15) & ~15; }

// What the delivery callback writes into; it may run on library threads.
struct Sink {
    std::mutex lock;
    std::FILE* out = nullptr;
    y4m::Header header;  // size filled from the first delivered frame
    bool headerWritten = false;
    bool failed = false;
    std::string error;
    long long framesOut = 0;
};

int Deliver(void* context, CVideoFrame* frame) {
    Sink* sink = static_cast<Sink*>(context);
    {
        std::lock_guard<std::mutex> guard(sink->lock);
        const FrameInfo& h = frame->m_info;
        if (!sink->failed) {
            if (!sink->headerWritten) {
                sink->header.width = h.m_width;
                sink->header.height = h.m_height;
                sink->headerWritten = true;
                if (!y4m::WriteHeader(sink->out, sink->header)) {
                    sink->failed = true;
                    sink->error = "cannot write the output";
                }
            } else if (h.m_width != sink->header.width || h.m_height != sink->header.height) {
                sink->failed = true;
                sink->error = "output size changed mid-stream";
            }
            if (!sink->failed &&
                !y4m::WriteFrame(sink->out, h.m_width, h.m_height, frame->m_picture.m_y, h.m_pitch,
                                 frame->m_picture.m_u, frame->m_picture.m_v, h.m_pitch / 2)) {
                sink->failed = true;
                sink->error = "cannot write the output";
            }
            if (!sink->failed) ++sink->framesOut;
        }
    }
    VXSetEvent(frame->m_hFree);
    return 1;
}

void OnLibraryError(void* context) {
    Sink* sink = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> guard(sink->lock);
    std::fprintf(stderr, "kvmirel: a filter failed to allocate and was switched off\n");
}

}  // namespace

int Run(int argc, char** argv) {
    const Options opt = ParseArgs(argc, argv);

    // ---- input ----
    std::unique_ptr<std::FILE, FileCloser> inFile;
    std::FILE* in = nullptr;
    y4m::Header inHeader;
    const bool builtin = opt.input.empty();
    if (builtin) {
        inHeader.width = clip::kWidth;
        inHeader.height = clip::kHeight;
        inHeader.rateNum = clip::kRateNum;
        inHeader.rateDen = clip::kRateDen;
        inHeader.interlace = 't';
        inHeader.aspect = "1:1";
    } else {
        in = opt.input == "-" ? stdin : std::fopen(opt.input.c_str(), "rb");
        if (!in) Fail(1, "cannot open '" + opt.input + "'");
        inFile.reset(in);
        std::string error;
        if (!y4m::ReadHeader(in, &inHeader, &error)) Fail(1, opt.input + ": " + error);
    }
    const int w = inHeader.width, h = inHeader.height;
    const long long maxFrames = builtin && opt.frames < 0 ? clip::kFrames : opt.frames;

    // ---- shell ----
    Sink sink;
    sink.header = inHeader;
    if (opt.fields) {
        // Two fields a frame, each a progressive half-height picture.
        if (inHeader.rateNum <= (1 << 30))
            sink.header.rateNum = inHeader.rateNum * 2;
        else
            sink.header.rateDen = std::max(1, inHeader.rateDen / 2);
        sink.header.interlace = 'p';
    } else if (opt.deinterlace) {
        sink.header.interlace = 'p';
    }
    std::unique_ptr<VXShell, ShellDeleter> shell;
    try {
        int result = -1;
        shell.reset(CreateVXShell(nullptr, &result, opt.workers));
    } catch (const std::bad_alloc&) {
        Fail(1, "out of memory creating the shell");
    }
    shell->SetCallback0(&sink, &Deliver);
    shell->SetErrorCallback(&sink, &OnLibraryError);
    if (!shell->SetFrameSize(w, h, w))
        Fail(1, "unsupported picture size " + std::to_string(w) + "x" + std::to_string(h) +
                    " (even, 32 to 8192)");
    shell->SetProcessingMode(opt.mode);
    shell->SetSourceType(opt.sourceType);
    const bool topFirst = inHeader.interlace != 'b';
    FrameInfo info;
    info.m_width = w;
    info.m_height = opt.fields ? h / 2 : h;
    info.m_pitch = w;
    info.m_bufferWidth = Align16(info.m_width);
    info.m_bufferHeight = Align16(info.m_height);
    info.m_paddedPitch = info.m_bufferWidth + 32;
    info.m_paddedHeight = info.m_bufferHeight + 32;
    info.m_outputWidth = info.m_width;
    info.m_outputHeight = info.m_height;
    info.m_firstFieldParity = topFirst ? 1 : 0;
    if (!shell->SetFrameInfo(info))
        Fail(1, "unsupported picture size " + std::to_string(info.m_width) + "x" +
                    std::to_string(info.m_height));

    std::vector<char> outBuffer(1 << 20);
    std::unique_ptr<std::FILE, FileCloser> outFile;
    if (opt.output == "-") {
        sink.out = stdout;
        static char stdoutBuffer[1 << 20];
        std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    } else {
        sink.out = std::fopen(opt.output.c_str(), "wb");
        if (!sink.out) Fail(1, "cannot create '" + opt.output + "'");
        outFile.reset(sink.out);
        std::setvbuf(sink.out, outBuffer.data(), _IOFBF, outBuffer.size());
    }
    shell->Start();

    // ---- frames ----
    // The host's picture in YV12 plane order: Y, V, U.
    const size_t luma = static_cast<size_t>(w) * h;
    std::vector<uint8_t> picture(luma * 3 / 2);
    uint8_t* planeY = picture.data();
    uint8_t* planeV = planeY + luma;
    uint8_t* planeU = planeY + luma * 5 / 4;
    std::unique_ptr<CVideoFrame> owned(new CVideoFrame);
    CVideoFrame* record = owned.get();
    const bool progress = isatty(2);
    const auto t0 = std::chrono::steady_clock::now();
    auto lastShown = t0;
    long long framesIn = 0;
    std::string failure;
    while (maxFrames < 0 || framesIn < maxFrames) {
        if (builtin) {
            clip::Render(static_cast<int>(framesIn), planeY, planeU, planeV);
        } else {
            std::string error;
            const int r = y4m::ReadFrame(in, inHeader, planeY, planeU, planeV, &error);
            if (r == 0) break;
            if (r < 0) {
                failure = opt.input + ": " + error + " (frame " + std::to_string(framesIn) + ")";
                break;
            }
        }
        record->m_picture = YuvBuffer{};
        record->m_picture.m_buffer = picture.data();
        record->m_fourcc = record->m_fourccOriginal = FOURCC_YV12;
        record->m_info.m_fieldParity = -1;
        record->m_info.m_firstFieldParity = topFirst ? 1 : 0;
        const __int128 tick = static_cast<__int128>(10000000) * inHeader.rateDen;
        record->m_startTime = static_cast<int64_t>(tick * framesIn / inHeader.rateNum);
        record->m_stopTime = static_cast<int64_t>(tick * (framesIn + 1) / inHeader.rateNum);
        const long long before = sink.framesOut;
        int accepted;
        if (opt.fields)
            accepted = shell->ProcessFieldPair(record);
        else if (opt.deinterlace)
            accepted = shell->ProcessFrameDeinterlaced(record);
        else
            accepted = shell->ProcessFrameConverted(record, false);
        ++framesIn;
        if (!accepted && sink.framesOut == before && framesIn == 1) {
            failure = opt.fields || opt.deinterlace ? "the shell produced no picture for the first "
                                                      "frame (no deinterlacer in this build?)"
                                                    : "the shell refused the first frame";
            break;
        }
        if (sink.failed) break;
        if (progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown > std::chrono::milliseconds(250)) {
                const double s = std::chrono::duration<double>(now - t0).count();
                std::fprintf(stderr, "\rkvmirel: %lld frames, %.1f fps ", framesIn,
                             s > 0 ? framesIn / s : 0.0);
                lastShown = now;
            }
        }
    }
    shell->Drain();
    shell.reset();  // every library thread has ended: the sink is ours again
    owned.reset();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (progress) std::fprintf(stderr, "\r\033[K");

    inFile.reset();
    if (!sink.failed && !sink.headerWritten && failure.empty()) {
        // No frame came out: still a valid (empty) stream of the input size.
        if (!y4m::WriteHeader(sink.out, sink.header)) failure = "cannot write the output";
    }
    const bool closed =
        sink.out == stdout ? std::fflush(sink.out) == 0 : std::fclose(outFile.release()) == 0;
    if (!closed && failure.empty() && !sink.failed) failure = "cannot write the output";
    if (sink.failed && failure.empty()) failure = sink.error;
    if (!failure.empty()) Fail(1, failure);
    if (opt.stats)
        std::fprintf(stderr, "kvmirel: frames in %lld, frames out %lld, %.3f s, %.1f fps\n",
                     framesIn, sink.framesOut, seconds, seconds > 0 ? framesIn / seconds : 0.0);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvmirel: %s\n", f.message.c_str());
        return f.code;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kvmirel: out of memory\n");
        return 1;
    }
}
