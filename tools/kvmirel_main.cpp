// kvmirel: the example host. Reads 4:2:0 Y4M, raw host-format pictures or
// renders its built-in clip, pushes every frame through the shell and writes
// the delivered frames as Y4M.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "builtin_clip.h"
#include "io_stages.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/IMirelProcess.h"
#include "kvmirel/VXShell.h"
#include "kvmirel/VXTypes.h"
#include "raw_input.h"
#include "y4m.h"

namespace {

const char kUsage[] =
    "usage: kvmirel [-i IN.y4m|-] [-o OUT.y4m|-] [options]\n"
    "  -i, -o              input and output; '-' is stdin/stdout; no -i: the built-in clip;\n"
    "                      no -o: out.y4m\n"
    "  --frames N          stop after N input frames\n"
    "  --workers N         threads of the wavelet denoiser's and the super-resolution's\n"
    "                      worker teams (0: one per processor; at most 8); every other\n"
    "                      pool is sized by the processors this process may run on\n"
    "  --mode N            processing mode 0..5 (default 1):\n"
    "                      0  grey: the chroma is set to 128 on entry; --hd does nothing\n"
    "                      1  --hd enhances, shown as a split view: processed left half,\n"
    "                         unprocessed right half (a white divider between them)\n"
    "                      2  as 1, with the second contrast filter for --contrast and,\n"
    "                         up to 176640 pixels, detail smoothing under --hd\n"
    "                      3  the main processor only converts and resizes (no enhancement,\n"
    "                         no contrast filter); --hd switches super-resolution on (at\n"
    "                         level 6 unless --superres gives one); --superres needs it\n"
    "                      4  --hd enhances the whole picture (no split view) and switches\n"
    "                         the contrast filter on; strength A also sets its strength\n"
    "                         (at least 128)\n"
    "                      5  as 0 without the grey: --hd does nothing\n"
    "  --source-type N     source type 0..3 (default 0)\n"
    "  --output-size WxH   output picture size (even, 32..8192); a larger side always\n"
    "                      takes effect; an output no larger than the input each way (a\n"
    "                      field with --fields) only when the frames are queued: with --hd\n"
    "                      in modes 1, 2 and 4 (above 720x576 only with --source-type 0),\n"
    "                      with --fps above 0 (source types 0 and 1), or with\n"
    "                      super-resolution, which scales to it itself; otherwise the\n"
    "                      pictures keep the input size\n"
    "  --output-half       the output is half the --output-size height (or the input's)\n"
    "  --fps N[/D]         target frame rate, rounded to whole frames per second (0: none);\n"
    "                      the output header carries the rate delivered\n"
    "  --film24            with --fps: 24 and 23.976 fps input converts as film\n"
    "  --no-divider        no white divider line in the split views (modes 1 and 2 with --hd)\n"
    "  --thread-mode N     HD enhancement on 1 or 2 workers (other values: as the processors\n"
    "                      allow)\n"
    "  --hd                HD enhancement (artefact reduction, smoothing, sharpening) in\n"
    "                      modes 1, 2 and 4; in modes 1 and 2 it shows a split view with\n"
    "                      an unprocessed right half; in mode 3 it means super-resolution\n"
    "  --strength-a N      enhancement strength A, 0..255 (neutral 128)\n"
    "  --strength-b N      enhancement strength B, 0..255 (neutral 96)\n"
    "  --contrast          contrast and saturation filters on\n"
    "  --contrast-strength N\n"
    "                      their strength, 0..255 (default 128)\n"
    "  --denoise           the wavelet denoiser: motion-compensated temporal filter, wavelet\n"
    "                      shrinkage and post stage, strengths tracked per frame from the\n"
    "                      measured noise (its output is two frames behind the input)\n"
    "  --denoise-strength N\n"
    "                      its strength, 0..256 (default 128, neutral): below 128 the\n"
    "                      temporal filtering weakens, above it everything strengthens\n"
    "  --denoise-priority N\n"
    "                      the wavelet denoiser's worker priority, -15..15 (0 normal;\n"
    "                      raising it needs privilege, without which it stays)\n"
    "  --fast-denoise LEVEL\n"
    "                      fast denoiser on: a motion-compensated temporal blend, then\n"
    "                      LEVEL 0..4 edge-preserving spatial passes (0: temporal only)\n"
    "  --stabilize         camera-shake removal: the picture is cropped by the margin\n"
    "                      and held on a smoothed camera path (30 frames of look-ahead)\n"
    "  --stabilize-mode N  1 shifts only (default), 4 shifts and turns, 0 none\n"
    "  --stabilize-strength N\n"
    "                      0..100 (default 50): the crop margin, N / 10 percent of the\n"
    "                      width on each side\n"
    "  --autolight         automatic lighting: brightens dark or flat video and adds\n"
    "                      local contrast\n"
    "  --autolight-strength N  its strength, 0..256 (default 96)\n"
    "  --autolight-mode N  its strength mode, 0 or 1 (1: stronger, the strength adds to 128)\n"
    "  --autolight-fast    its half-resolution mode (tables every fourth frame)\n"
    "  --autolight-denoise 0|1\n"
    "                      its own temporal denoise (default: on while no denoiser is on)\n"
    "  --superres LEVEL    multi-frame super-resolution, LEVEL 1..8 (more frames fused as\n"
    "                      it rises): each frame is rebuilt on a doubled grid from its\n"
    "                      neighbours and scaled to --output-size (processing mode 3:\n"
    "                      another --mode is refused); frames leave 30 frames late,\n"
    "                      pictures above 720x576 are only deblocked and scaled; it adds\n"
    "                      its own contrast and saturation stage (never weaker than 128)\n"
    "                      and, on the frames it delivers itself (not with --fps above 0),\n"
    "                      a faint grain\n"
    "  --superres-strength N\n"
    "                      its deblocking, sharpening and detail strength, 0..255\n"
    "                      (default 128); it is strength A too, so it also sets (and\n"
    "                      overrides) --strength-a; needs --superres\n"
    "  --deinterlace       interlaced input through the whole-frame entry (YUV input only)\n"
    "  --film-hint         with --deinterlace: the source is film (the deinterlacer's film\n"
    "                      parameter, as --source-type 3 gives)\n"
    "  --double-rate       with --deinterlace: two full-height progressive frames per\n"
    "                      interlaced frame, one per field, at twice the rate; Ip input\n"
    "                      passes through unchanged, Im or I? needs --top-first or\n"
    "                      --bottom-first\n"
    "  --fields            interlaced input as field pairs: the fields as pictures of their\n"
    "                      own at twice the rate, half height (pixels twice as tall, which\n"
    "                      the A tag says) unless --output-size resizes them (YUV input only)\n"
    "  --top-first, --bottom-first\n"
    "                      the field order of the deinterlacing options, over the Y4M I\n"
    "                      tag (It top first, Ib bottom first; otherwise top first)\n"
    "  --input-format F    raw input pictures (-f rawvideo, taken as 25 fps) of format\n"
    "                      nv12, yv12, iyuv, yuy2, rg32 (B G R X) or rg24 (B G R, rows\n"
    "                      unpadded); needs -i and --input-size\n"
    "  --input-size WxH    the raw pictures' size\n"
    "  --bottom-up         raw RGB rows run from the bottom up\n"
    "  --stretch AX:AY:PERCENT:CROP:BALANCE\n"
    "                      adapt the picture to display aspect AX:AY (each 1..65536): crop\n"
    "                      CROP percent (0..100) of the aspect excess, split by BALANCE\n"
    "                      (-100 all from the top or left .. 100 all from the bottom or\n"
    "                      right), and stretch the rest over the whole picture, non-linearly\n"
    "                      across its width by PERCENT (1..100; 0: off); the picture keeps\n"
    "                      its size and the output's A tag gives the pixel aspect of AX:AY\n"
    "  --stats             on exit, one line: frames in, frames out, seconds, fps\n"
    "Each output frame line carries XTIME=START,STOP, its times in 100 ns units.\n";

struct Options {
    std::string input;  // empty: the built-in clip
    std::string output = "out.y4m";
    long long frames = -1;
    int workers = 0;
    int mode = 1;
    int sourceType = 0;
    int outputWidth = 0, outputHeight = 0;  // 0: the input size
    bool outputHalf = false;
    bool film24 = false;
    bool noDivider = false;
    int threadMode = -1;  // -1: not set
    int denoisePriority = 0;
    bool denoisePrioritySet = false;
    int autoLightDenoise = -1;  // -1: the shell's rule
    bool filmHint = false;
    int fps = -1;  // -1: not set
    bool hd = false;
    int strengthA = -1, strengthB = -1;  // -1: the processor's default
    bool contrast = false;
    int contrastStrength = -1;
    bool denoise = false;
    int denoiseStrength = -1;
    int fastDenoise = -1;  // -1: off
    bool stabilize = false;
    int stabilizeMode = -1;      // -1: the filter's default
    int stabilizeStrength = -1;  // -1: the filter's default
    bool autoLight = false;
    int autoLightStrength = -1;  // -1: the filter's default
    int autoLightMode = -1;
    bool autoLightFast = false;
    int superRes = -1;  // -1: off
    int superResStrength = -1;
    bool deinterlace = false;
    bool doubleRate = false;
    bool fields = false;
    int fieldOrder = -1;                     // 1 top first, 0 bottom first, -1 from the input
    const raw::Format* rawFormat = nullptr;  // null: Y4M
    int rawWidth = 0, rawHeight = 0;
    bool bottomUp = false;
    bool stats = false;
    int stretch[5] = {0, 0, 0, 0, 0};  // aspect x, aspect y, percent, crop, balance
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

bool ParseNumber(const std::string& s, long long lo, long long hi, long long* out) {
    // strtoll alone would also take leading blanks and a plus sign.
    if (s.empty() || s.size() > 18 || !((s[0] >= '0' && s[0] <= '9') || s[0] == '-')) return false;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// "WxH" with both even and within lo..hi.
bool ParseSize(const std::string& s, int lo, int hi, int* w, int* h) {
    const size_t x = s.find('x');
    long long a = 0, b = 0;
    if (x == std::string::npos || !ParseNumber(s.substr(0, x), lo, hi, &a) ||
        !ParseNumber(s.substr(x + 1), lo, hi, &b) || a % 2 || b % 2)
        return false;
    *w = static_cast<int>(a);
    *h = static_cast<int>(b);
    return true;
}

// "N" or "N/D", rounded to whole frames per second; a rate that is not zero
// stays at least 1.
bool ParseRate(const std::string& s, int* fps) {
    const size_t slash = s.find('/');
    long long n = 0, d = 1;
    if (!ParseNumber(s.substr(0, slash), 0, 1000000, &n)) return false;
    if (slash != std::string::npos && !ParseNumber(s.substr(slash + 1), 1, 1000000, &d))
        return false;
    const long long r = (n + d / 2) / d;
    if (r > 1000) return false;
    *fps = n == 0 ? 0 : static_cast<int>(std::max(1LL, r));
    return true;
}

// "AX:AY:PERCENT:CROP:BALANCE", each within its range.
bool ParseStretch(const std::string& s, int* out) {
    const long long lo[5] = {1, 1, 0, 0, -100}, hi[5] = {65536, 65536, 100, 100, 100};
    size_t start = 0;
    for (int k = 0; k < 5; ++k) {
        const size_t colon = k < 4 ? s.find(':', start) : s.size();
        if (colon == std::string::npos) return false;
        long long v = 0;
        if (!ParseNumber(s.substr(start, colon - start), lo[k], hi[k], &v)) return false;
        out[k] = static_cast<int>(v);
        start = colon + 1;
    }
    return true;
}

// A Y4M A tag "N:D" with both positive.
bool ParseAspect(const std::string& s, long long* n, long long* d) {
    const size_t colon = s.find(':');
    return colon != std::string::npos && ParseNumber(s.substr(0, colon), 1, 1 << 30, n) &&
           ParseNumber(s.substr(colon + 1), 1, 1 << 30, d);
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    bool rawSize = false;
    bool modeSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(2, "option " + a + " needs a value");
            return argv[++i];
        };
        auto bad = [&](const std::string& v) { Fail(2, "bad value '" + v + "' for " + a); };
        auto number = [&](long long lo, long long hi) {
            const std::string v = value();
            long long n = 0;
            if (!ParseNumber(v, lo, hi, &n)) bad(v);
            return n;
        };
        if (a == "-i") {
            o.input = value();
            if (o.input.empty()) bad(o.input);
        } else if (a == "-o") {
            o.output = value();
            if (o.output.empty()) bad(o.output);
        } else if (a == "--frames") {
            o.frames = number(0, 1LL << 40);
        } else if (a == "--workers") {
            o.workers = static_cast<int>(number(0, 1024));
        } else if (a == "--mode") {
            o.mode = static_cast<int>(number(0, 5));
            modeSet = true;
        } else if (a == "--source-type") {
            o.sourceType = static_cast<int>(number(0, 3));
        } else if (a == "--output-size") {
            const std::string v = value();
            if (!ParseSize(v, 32, 8192, &o.outputWidth, &o.outputHeight)) bad(v);
        } else if (a == "--fps") {
            const std::string v = value();
            if (!ParseRate(v, &o.fps)) bad(v);
        } else if (a == "--output-half") {
            o.outputHalf = true;
        } else if (a == "--film24") {
            o.film24 = true;
        } else if (a == "--no-divider") {
            o.noDivider = true;
        } else if (a == "--thread-mode") {
            o.threadMode = static_cast<int>(number(0, 1000));
        } else if (a == "--denoise-priority") {
            o.denoisePriority = static_cast<int>(number(-15, 15));
            o.denoisePrioritySet = true;
        } else if (a == "--autolight-denoise") {
            o.autoLightDenoise = static_cast<int>(number(0, 1));
        } else if (a == "--film-hint") {
            o.filmHint = true;
        } else if (a == "--hd") {
            o.hd = true;
        } else if (a == "--strength-a") {
            o.strengthA = static_cast<int>(number(0, 255));
        } else if (a == "--strength-b") {
            o.strengthB = static_cast<int>(number(0, 255));
        } else if (a == "--contrast") {
            o.contrast = true;
        } else if (a == "--fast-denoise") {
            o.fastDenoise = static_cast<int>(number(0, 4));
        } else if (a == "--superres") {
            o.superRes = static_cast<int>(number(1, 8));
        } else if (a == "--superres-strength") {
            o.superResStrength = static_cast<int>(number(0, 255));
        } else if (a == "--contrast-strength") {
            o.contrastStrength = static_cast<int>(number(0, 255));
        } else if (a == "--denoise") {
            o.denoise = true;
        } else if (a == "--denoise-strength") {
            o.denoiseStrength = static_cast<int>(number(0, 256));
        } else if (a == "--stabilize") {
            o.stabilize = true;
        } else if (a == "--stabilize-mode") {
            o.stabilizeMode = static_cast<int>(number(0, 255));
        } else if (a == "--stabilize-strength") {
            o.stabilizeStrength = static_cast<int>(number(0, 100));
        } else if (a == "--autolight") {
            o.autoLight = true;
        } else if (a == "--autolight-strength") {
            o.autoLightStrength = static_cast<int>(number(0, 256));
        } else if (a == "--autolight-mode") {
            o.autoLightMode = static_cast<int>(number(0, 1));
        } else if (a == "--autolight-fast") {
            o.autoLightFast = true;
        } else if (a == "--deinterlace") {
            o.deinterlace = true;
        } else if (a == "--double-rate") {
            o.doubleRate = true;
        } else if (a == "--fields") {
            o.fields = true;
        } else if (a == "--top-first" || a == "--bottom-first") {
            const int order = a == "--top-first" ? 1 : 0;
            if (o.fieldOrder >= 0 && o.fieldOrder != order)
                Fail(2, "--top-first and --bottom-first exclude each other");
            o.fieldOrder = order;
        } else if (a == "--input-format") {
            const std::string v = value();
            o.rawFormat = raw::FindFormat(v);
            if (!o.rawFormat)
                Fail(2, "unknown input format '" + v + "' (" + raw::FormatNames() + ")");
        } else if (a == "--input-size") {
            const std::string v = value();
            // The shell's own limits are checked when the size is set.
            if (!ParseSize(v, 1, 1 << 20, &o.rawWidth, &o.rawHeight))
                Fail(2, "bad value '" + v + "' for " + a + " (even WxH)");
            rawSize = true;
        } else if (a == "--bottom-up") {
            o.bottomUp = true;
        } else if (a == "--stretch") {
            const std::string v = value();
            if (!ParseStretch(v, o.stretch)) bad(v);
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            Fail(2, "unknown option '" + a + "' (see --help)");
        }
    }
    if (o.deinterlace && o.fields) Fail(2, "--deinterlace and --fields exclude each other");
    if ((o.stabilizeMode >= 0 || o.stabilizeStrength >= 0) && !o.stabilize)
        Fail(2, "--stabilize-mode and --stabilize-strength need --stabilize");
    if (o.superResStrength >= 0 && o.superRes < 0) Fail(2, "--superres-strength needs --superres");
    // Super-resolution runs in processing mode 3 only; another mode given
    // beside it, before or after, would switch it off.
    if (o.superRes > 0) {
        if (modeSet && o.mode != 3)
            Fail(2, "--superres runs in processing mode 3: it excludes --mode " +
                        std::to_string(o.mode));
        o.mode = 3;
    }
    if (o.doubleRate && !o.deinterlace) Fail(2, "--double-rate needs --deinterlace");
    if (o.filmHint && !o.deinterlace) Fail(2, "--film-hint needs --deinterlace");
    if (o.film24 && o.fps < 0) Fail(2, "--film24 needs --fps");
    if (o.rawFormat && !rawSize) Fail(2, "--input-format needs --input-size");
    if (rawSize && !o.rawFormat) Fail(2, "--input-size needs --input-format");
    if (o.rawFormat && o.input.empty()) Fail(2, "--input-format needs an input (-i)");
    if (o.bottomUp && !(o.rawFormat && o.rawFormat->rgb))
        Fail(2, "--bottom-up needs --input-format rg32 or rg24");
    // The deinterlacer reads YUV pictures only.
    if (o.rawFormat && o.rawFormat->rgb && (o.deinterlace || o.fields))
        Fail(2, std::string(o.deinterlace ? "--deinterlace" : "--fields") +
                    " needs YUV input, not --input-format " + o.rawFormat->name);
    return o;
}

int Align16(int v) { return (v + 15) & ~15; }

// Output frames per input frame of the processor's frame-rate conversions.
constexpr int kRatios[][2] = {{1, 1}, {5, 4}, {4, 3}, {3, 2}, {5, 3}, {2, 1},
                              {5, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 1}};

// Frames kept back while the delivered rate is unknown; the header is
// written with the input rate once this many have come.
constexpr size_t kMaxHeld = 16;

// A delivered picture kept until the output header can be written.
struct HeldFrame {
    int width = 0, height = 0;
    int64_t start = 0, stop = 0;
    host::PictureBuffer yuv;  // Y, U, V, rows of the picture width
};

// What the delivery callback writes into; it may run on library threads,
// several at once.
struct Sink {
    std::mutex lock;
    // Writes the stream behind the deliveries, in the order they come.
    io::WriteBehind* writer = nullptr;
    // Until the header is written its rate is the chain's input rate.
    y4m::Header header;
    // Start time of the first frame fed: frames after it show the rate.
    int64_t firstStart = 0;
    bool headerWritten = false;
    std::vector<HeldFrame> held;
    std::string error;
    std::atomic<bool> failed{false};
    std::atomic<long long> framesOut{0};
    // A filter reported that it failed to allocate and switched itself off;
    // frames delivered from then on lack its processing.
    bool filterLost = false;
    long long framesBeforeLoss = 0;
    // With the stretch on: the display aspect the pictures are made for.
    long long displayX = 0, displayY = 0;
};

// The rate delivered, from one delivered frame's duration: the input rate
// times the conversion ratio that input interval / duration matches; a
// duration that matches none gives 10^7 / duration. The times are the
// library's, so they are checked rather than trusted.
void SetDeliveredRate(y4m::Header* h, int64_t duration) {
    if (duration <= 0) return;
    const double ratio = 1e7 * h->rateDen / h->rateNum / static_cast<double>(duration);
    for (const auto& r : kRatios) {
        if (std::fabs(ratio * r[1] / r[0] - 1.0) > 0.01) continue;
        const long long num = static_cast<long long>(h->rateNum) * r[0];
        const long long den = static_cast<long long>(h->rateDen) * r[1];
        const long long g = std::gcd(num, den);
        if (num / g <= INT32_MAX && den / g <= INT32_MAX) {
            h->rateNum = static_cast<int>(num / g);
            h->rateDen = static_cast<int>(den / g);
            return;
        }
    }
    const long long g = std::gcd(10000000LL, static_cast<long long>(duration));
    if (duration / g > INT32_MAX) return;
    h->rateNum = static_cast<int>(10000000LL / g);
    h->rateDen = static_cast<int>(duration / g);
}

// The first fault of the output ends it: a write still queued may have
// failed before this one.
void SetFailed(Sink* s, const std::string& error) {
    if (s->failed) return;
    if (s->writer) s->writer->Drain();
    s->error = s->writer && s->writer->Failed() ? "cannot write the output" : error;
    s->failed = true;
}

// Deliveries stop being taken once the output failed.
bool Stopped(const Sink& s) { return s.failed || (s.writer && s.writer->Failed()); }

// Every picture has the header's size.
bool SameSize(Sink* s, int width, int height) {
    if (width == s->header.width && height == s->header.height) return true;
    SetFailed(s, "output size changed mid-stream (" + std::to_string(s->header.width) + "x" +
                     std::to_string(s->header.height) + " to " + std::to_string(width) + "x" +
                     std::to_string(height) + ")");
    return false;
}

void WritePicture(Sink* s, int width, int height, int64_t start, int64_t stop, const uint8_t* y,
                  int pitch, const uint8_t* u, const uint8_t* v, int chromaPitch) {
    if (s->failed || !SameSize(s, width, height)) return;
    s->writer->Picture(width, height, start, stop, y, pitch, u, v, chromaPitch);
}

// The largest term an A tag is written with: Y4M readers (this one too)
// take nine digits.
constexpr long long kMaxAspectTerm = 999999999;

// num:den reduced; when a term is still too large, the closest ratio whose
// terms fit (the last continued-fraction convergent that fits).
std::string AspectText(long long num, long long den) {
    const long long g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num > kMaxAspectTerm || den > kMaxAspectTerm) {
        // With the larger term on top, the convergents' numerators bound
        // both terms.
        const bool swapped = num < den;
        if (swapped) std::swap(num, den);
        long long p1 = kMaxAspectTerm, q1 = 1;
        if (num / den < kMaxAspectTerm) {
            long long p0 = 1, q0 = 0, n = num % den, d = den;
            p1 = num / den;
            while (n != 0) {
                const long long a = d / n, r = d % n;
                d = n;
                n = r;
                if (a > (kMaxAspectTerm - p0) / p1) break;
                const long long p2 = a * p1 + p0, q2 = a * q1 + q0;
                p0 = p1, q0 = q1, p1 = p2, q1 = q2;
            }
        }
        num = swapped ? q1 : p1;
        den = swapped ? p1 : q1;
    }
    return std::to_string(num) + ":" + std::to_string(den);
}

// The A tag of the pictures written: the display shape stays that of the
// input (or the stretch's target), so a picture resized to other
// proportions (fields included) has pixels of another shape. An unknown
// input aspect stays unknown while the proportions are kept, and is taken
// as square otherwise.
std::string WrittenAspect(const Sink& s, int width, int height) {
    const y4m::Header& in = s.header;
    // The shell delivers at most 8192 each way; a size past any it could
    // says nothing (and would leave the products below out of range).
    if (width < 1 || height < 1 || width > 16384 || height > 16384) return "0:0";
    long long displayX = 0, displayY = 0;
    if (s.displayX > 0) {
        displayX = s.displayX;
        displayY = s.displayY;
    } else {
        long long n = 0, d = 0;
        const size_t colon = in.aspect.find(':');
        if (colon != std::string::npos) {
            n = std::atoll(in.aspect.c_str());
            d = std::atoll(in.aspect.c_str() + colon + 1);
        }
        const bool known = n > 0 && d > 0;
        if (!known &&
            static_cast<long long>(width) * in.height == static_cast<long long>(height) * in.width)
            return in.aspect;
        if (!known) n = d = 1;
        displayX = n * in.width;
        displayY = d * in.height;
    }
    // Pixel aspect = display aspect * height / width; each factor is below
    // 2^44 by 2^14, so the products fit.
    return AspectText(displayX * height, displayY * width);
}

// Writes the header (size of the first frame out, rate from duration when
// it is known) and every frame held back.
void BeginOutput(Sink* s, int width, int height, int64_t duration) {
    s->headerWritten = true;
    s->header.aspect = WrittenAspect(*s, width, height);
    s->header.width = width;
    s->header.height = height;
    SetDeliveredRate(&s->header, duration);
    s->writer->Header(s->header);
    for (HeldFrame& f : s->held) {
        if (s->failed || !SameSize(s, f.width, f.height)) break;
        s->writer->Packed(f.width, f.height, f.start, f.stop, std::move(f.yuv));
    }
    s->held.clear();
}

void Take(Sink* s, const CVideoFrame* frame) {
    const FrameInfo& h = frame->m_info;
    const YuvBuffer& p = frame->m_picture;
    if (h.m_width < 2 || h.m_height < 2 || h.m_pitch < h.m_width || !p.m_y || !p.m_u || !p.m_v) {
        SetFailed(s, "the shell delivered a frame without a picture");
        return;
    }
    ++s->framesOut;
    if (!s->headerWritten) {
        const bool later = frame->m_startTime > s->firstStart;
        if (!later && s->held.size() + 1 < kMaxHeld) {
            HeldFrame f;
            f.width = h.m_width;
            f.height = h.m_height;
            f.start = frame->m_startTime;
            f.stop = frame->m_stopTime;
            const size_t w = h.m_width, rows = h.m_height, pitch = h.m_pitch;
            f.yuv.resize(w * rows * 3 / 2);
            for (size_t r = 0; r < rows; ++r) std::memcpy(&f.yuv[r * w], p.m_y + r * pitch, w);
            uint8_t* u = &f.yuv[w * rows];
            uint8_t* v = u + w * rows / 4;
            for (size_t r = 0; r < rows / 2; ++r) {
                std::memcpy(u + r * (w / 2), p.m_u + r * (pitch / 2), w / 2);
                std::memcpy(v + r * (w / 2), p.m_v + r * (pitch / 2), w / 2);
            }
            s->held.push_back(std::move(f));
            return;
        }
        const bool any = !s->held.empty();
        BeginOutput(s, any ? s->held.front().width : h.m_width,
                    any ? s->held.front().height : h.m_height,
                    later ? frame->m_stopTime - frame->m_startTime : 0);
    }
    WritePicture(s, h.m_width, h.m_height, frame->m_startTime, frame->m_stopTime, p.m_y, h.m_pitch,
                 p.m_u, p.m_v, h.m_pitch / 2);
}

int Deliver(void* context, CVideoFrame* frame) {
    Sink* sink = static_cast<Sink*>(context);
    if (frame) {
        std::lock_guard<std::mutex> guard(sink->lock);
        try {
            if (!Stopped(*sink)) Take(sink, frame);
        } catch (const std::bad_alloc&) {
            SetFailed(sink, "out of memory");
        }
        VXSetEvent(frame->m_hFree);
    }
    return 1;
}

// Only noted here: the run goes on and writes what is delivered, then ends
// with one line that says what the output lacks.
void OnLibraryError(void* context) {
    Sink* sink = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> guard(sink->lock);
    if (sink->filterLost) return;
    sink->filterLost = true;
    sink->framesBeforeLoss = sink->framesOut;
}

// Bytes outside printable ASCII (and the backslash) as \xNN, so that an
// echoed piece of the input can neither cut nor garble the message line.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// 100 ns frame times: the start of frame n is floor(10^7 n den / num).
constexpr long long kTicksPerSecond = 10000000;

__int128 FrameTime(const y4m::Header& h, long long n) {
    return static_cast<__int128>(kTicksPerSecond) * h.rateDen * n / h.rateNum;
}

// Fails unless every frame (every field with --fields) of a stream of up
// to `frames` frames gets a time that fits and a duration of at least one
// 100 ns unit. frames < 0: not known yet; the loop checks each frame.
void CheckRate(const y4m::Header& h, bool fields, long long frames) {
    const std::string rate = std::to_string(h.rateNum) + ":" + std::to_string(h.rateDen);
    const int parts = fields ? 2 : 1;
    if (static_cast<__int128>(kTicksPerSecond) * h.rateDen <
        static_cast<__int128>(h.rateNum) * parts)
        Fail(1, "frame rate " + rate + " is too high for 100 ns frame times (at most " +
                    std::to_string(kTicksPerSecond / parts) + " frames a second" +
                    (fields ? " with --fields" : "") + ")");
    if (frames >= 0 && FrameTime(h, frames) > INT64_MAX)
        Fail(1, "frame rate " + rate + " puts the times of " + std::to_string(frames) +
                    " frames past what 100 ns times can carry");
}

// On one processor nothing could read or write beside the frame loop: the
// stages would only add their hand-overs (and the writer its copy).
bool OneProcessor() {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2;
}

// Pictures from a file this large are read by two threads at once: one
// thread's copy out of the page cache is what a fast chain waits for. Small
// ones, pipes, and a single processor keep one reader.
bool SplitsReads(std::FILE* in, size_t pictureBytes) {
    constexpr size_t kSplitFrom = size_t(256) << 10;
    struct stat st;
    return pictureBytes >= kSplitFrom && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) &&
           !OneProcessor();
}

// Writes to the null device cost nothing to hide.
bool WritesInPlace(std::FILE* out) {
    struct stat st, null;
    if (fstat(fileno(out), &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 &&
        st.st_rdev == null.st_rdev)
        return true;
    return OneProcessor();
}

std::string SizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// One interlaced frame as two progressive frames of half its duration: the
// first field kept, then the second (the second call works on the fields the
// first one loaded). Returns the chain's answer for the second.
int DeinterlaceDoubleRate(VXShell* shell, IMirelProcess* mirel, CVideoFrame* record,
                          bool topFirst) {
    uint8_t* source = record->m_picture.m_buffer;
    const uint32_t format = record->m_fourcc;
    const int w = record->m_info.m_width, h = record->m_info.m_height;
    const int64_t start = record->m_startTime, stop = record->m_stopTime;
    const int64_t half = static_cast<int64_t>((static_cast<__int128>(stop) - start) / 2);
    const FrameInfo info = record->m_info;
    int result = 0;
    for (int k = 0; k < 2; ++k) {
        const bool keepTop = (k == 0) == topFirst;
        uint8_t* picture = mirel->DeinterlaceFrame(source, format, w, keepTop, topFirst);
        if (!picture) return 0;
        record->m_info = info;
        record->m_picture = YuvBuffer{};
        // The picture is planar YV12, rows of the width, as a converted
        // frame's would be.
        const size_t luma = static_cast<size_t>(w) * h;
        record->m_info.m_bufferWidth = record->m_info.m_pitch = w;
        record->m_info.m_bufferHeight = h;
        record->m_picture.m_buffer = record->m_picture.m_y = picture;
        record->m_picture.m_v = picture + luma;
        record->m_picture.m_u = picture + luma * 5 / 4;
        record->m_deinterlaced = true;
        record->m_startTime = k == 0 ? start : start + half;
        record->m_stopTime = k == 0 ? start + half : start + 2 * half;
        result = shell->ProcessFrame(record);
    }
    return result;
}

}  // namespace

int Run(int argc, char** argv) {
    const Options opt = ParseArgs(argc, argv);

    // ---- input ----
    std::unique_ptr<std::FILE, FileCloser> inFile;
    std::FILE* in = nullptr;
    y4m::Header inHeader;
    const bool builtin = opt.input.empty();
    const raw::Format* rawFormat = opt.rawFormat;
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
        if (rawFormat) {
            // Raw pictures carry no header: size and format come from the
            // options, the rate is ffmpeg's default for raw video.
            inHeader.width = opt.rawWidth;
            inHeader.height = opt.rawHeight;
            inHeader.rateNum = 25;
            inHeader.rateDen = 1;
            const size_t bytes = raw::FileFrameBytes(*rawFormat, opt.rawWidth, opt.rawHeight);
            struct stat st;
            if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<unsigned long long>(st.st_size) % bytes != 0)
                Fail(1, opt.input + ": " + std::to_string(st.st_size) +
                            " bytes is not a whole number of " +
                            SizeText(opt.rawWidth, opt.rawHeight) + " " + rawFormat->name +
                            " pictures (" + std::to_string(bytes) + " bytes each)");
        } else {
            std::string error;
            if (!y4m::ReadHeader(in, &inHeader, &error)) Fail(1, opt.input + ": " + error);
        }
    }
    const int w = inHeader.width, h = inHeader.height;
    const long long maxFrames = builtin && opt.frames < 0 ? clip::kFrames : opt.frames;
    {
        // The most frames the stream can hold: the frame limit, or what a
        // file's size leaves room for (a Y4M frame takes at least its
        // "FRAME" line and its picture).
        long long bound = maxFrames;
        struct stat st;
        if (in && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
            const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
            const size_t frameBytes =
                rawFormat ? raw::FileFrameBytes(*rawFormat, w, h) : luma * 3 / 2 + 6;
            const long long inFile = static_cast<long long>(st.st_size / frameBytes);
            bound = bound < 0 ? inFile : std::min(bound, inFile);
        }
        CheckRate(inHeader, opt.fields || opt.doubleRate, bound);
    }
    // The field order: the options over the input's I tag. Two pictures a
    // frame need to know it.
    const bool progressiveIn = inHeader.interlace == 'p';
    if (opt.doubleRate && opt.fieldOrder < 0 && !progressiveIn && inHeader.interlace != 't' &&
        inHeader.interlace != 'b')
        Fail(1, std::string("--double-rate: the input's field order is ") +
                    (inHeader.interlace == 'm' ? "mixed (Im)" : "unknown (I?)") +
                    "; say --top-first or --bottom-first");
    const bool topFirst = opt.fieldOrder >= 0 ? opt.fieldOrder == 1 : inHeader.interlace != 'b';
    // Progressive input passes the double-rate route unchanged, one frame
    // for one.
    const bool doubleRate = opt.doubleRate && !(progressiveIn && opt.fieldOrder < 0);
    const bool progressivePass = opt.doubleRate && !doubleRate;
    const uint32_t fourcc = rawFormat ? rawFormat->fourcc : FOURCC_YV12;
    // A Y4M stream's first frame is read before anything is sized for what
    // its header claims.
    host::PictureBuffer firstPicture;
    int firstRead = -2;  // -2: not read ahead
    if (!builtin && !rawFormat && maxFrames != 0) {
        std::string error;
        firstRead = y4m::ReadFirstFrame(in, inHeader, &firstPicture, &error);
        if (firstRead < 0) Fail(1, opt.input + ": " + error + " (frame 0)");
        if (firstRead == 1) {
            // The file holds Y, U, V; the chain's pictures are Y, V, U.
            const size_t luma = static_cast<size_t>(w) * h;
            std::swap_ranges(firstPicture.begin() + luma, firstPicture.begin() + luma * 5 / 4,
                             firstPicture.begin() + luma * 5 / 4);
        }
    }
    // The pictures after it are read ahead while the shell is set up and
    // while it works. Y4M and the built-in clip give YV12 plane order: Y, V,
    // U.
    const size_t luma = static_cast<size_t>(w) * h;
    std::unique_ptr<io::ReadAhead> reader;
    if (maxFrames != 0 && firstRead != 0) {
        const size_t bytes = rawFormat ? raw::PictureBytes(*rawFormat, w, h) : luma * 3 / 2;
        io::ReadAhead::ReadFn read;
        if (builtin)
            read = [luma](long long n, uint8_t* y, std::string*) {
                clip::Render(static_cast<int>(n), y, y + luma * 5 / 4, y + luma);
                return 1;
            };
        else if (rawFormat)
            read = [in, rawFormat, w, h](long long, uint8_t* picture, std::string* error) {
                return raw::ReadFrame(in, *rawFormat, w, h, picture, error);
            };
        else if (SplitsReads(in, bytes))
            read = [in, &inHeader, luma, tail = std::make_shared<io::TailReader>(fileno(in))](
                       long long, uint8_t* y, std::string* error) {
                return y4m::ReadFrameSplit(in, inHeader, y, y + luma * 5 / 4, y + luma, tail.get(),
                                           error);
            };
        else
            read = [in, &inHeader, luma](long long, uint8_t* y, std::string* error) {
                return y4m::ReadFrame(in, inHeader, y, y + luma * 5 / 4, y + luma, error);
            };
        reader = std::make_unique<io::ReadAhead>(bytes, firstRead == 1 ? 1 : 0, maxFrames, in,
                                                 std::move(read), OneProcessor());
    }

    // ---- shell ----
    // Declared before the sink and the shell, so that on every way out the
    // shell and then the writer are gone before the output closes.
    std::vector<char> outBuffer(1 << 20);
    std::unique_ptr<std::FILE, FileCloser> outFile;
    std::unique_ptr<io::WriteBehind> writer;
    Sink sink;
    sink.header = inHeader;
    // The rate of the frames entering the chain: two fields a frame with
    // --fields.
    if (opt.fields || doubleRate) {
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
        Fail(1, "unsupported picture size " + SizeText(w, h) + " (even, 32 to 8192)");
    shell->SetProcessingMode(opt.mode);
    shell->SetSourceType(opt.sourceType);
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
        Fail(1, opt.fields ? "unsupported field size " + SizeText(info.m_width, info.m_height) +
                                 " (even, 32 to 8192)"
                           : "unsupported picture size " + SizeText(w, h));
    // Field mode: the deinterlacer takes whole frames of twice the chain's
    // height and hands out their fields.
    if (opt.fields && !shell->SetDeinterlaceFlags(8)) Fail(1, "field mode refused");
    if (opt.hd && !shell->EnableRVHD(true)) Fail(1, "HD enhancement refused");
    if (opt.fps >= 0 && !shell->SetFrameRate(opt.fps)) Fail(1, "frame-rate conversion refused");
    if (opt.outputWidth > 0 || opt.outputHalf) {
        const int ow = opt.outputWidth > 0 ? opt.outputWidth : w;
        const int oh = opt.outputWidth > 0 ? opt.outputHeight : info.m_height;
        if (!shell->SetOutputSize(ow, oh, opt.outputHalf))
            Fail(1, "output size " + SizeText(ow, opt.outputHalf ? oh / 2 : oh) + " refused");
    }
    if (opt.film24 && !shell->SetFilm24(1)) Fail(1, "film rule refused");
    if (opt.noDivider && !shell->SetPostFlag(0)) Fail(1, "divider switch refused");
    if (opt.threadMode >= 0 && !shell->SetThreadMode(opt.threadMode))
        Fail(1, "thread mode refused");
    if (opt.filmHint) shell->SetDeinterlaceHint(1);
    if (opt.strengthA >= 0 && !shell->SetStrengthA(opt.strengthA)) Fail(1, "strength A refused");
    if (opt.strengthB >= 0 && !shell->SetStrengthB(opt.strengthB)) Fail(1, "strength B refused");
    if (opt.contrast && !shell->EnableKVLX(true)) Fail(1, "contrast filters refused");
    if (opt.contrastStrength >= 0 && !shell->SetKVLXStrength(opt.contrastStrength))
        Fail(1, "contrast strength refused");
    if (opt.denoiseStrength >= 0 && !shell->SetDenoiserStrength(opt.denoiseStrength))
        Fail(1, "denoiser strength refused");
    if (opt.denoise && !shell->EnableDenoiser(true)) Fail(1, "denoiser refused");
    if (opt.denoisePrioritySet && !shell->SetDenoiserThreadPriority(opt.denoisePriority))
        Fail(1, "denoiser thread priority refused");
    if (opt.stretch[2] > 0) {
        const int* st = opt.stretch;
        if (!shell->SetKVMQGeometry(st[0], st[1], st[2], st[3], st[4]))
            Fail(1, "stretch geometry refused");
        // The source's proportions: its pixels are as wide as the input's
        // A tag says.
        long long n = 1, d = 1;
        if (ParseAspect(inHeader.aspect, &n, &d) && n != d) {
            const long long displayWidth = (static_cast<long long>(w) * n + d / 2) / d;
            if (displayWidth < 1 || displayWidth > 65536 ||
                !shell->SetKVMQSourceSize(static_cast<int>(displayWidth), -1))
                Fail(1, "pixel aspect " + inHeader.aspect + " refused for the stretch");
        }
        if (!shell->UpdateKVMQGeometry(w, h)) Fail(1, "stretch geometry refused");
        sink.displayX = st[0];
        sink.displayY = st[1];
    }
    if (opt.superRes > 0) {
        if (!shell->SetSuperResLevel(opt.superRes)) Fail(1, "super-resolution level refused");
        if (opt.superResStrength >= 0 && !shell->SetStrengthA(opt.superResStrength))
            Fail(1, "super-resolution strength refused");
        if (!shell->EnableRVHD(true)) Fail(1, "super-resolution refused");
    }
    if (opt.fastDenoise >= 0 &&
        (!shell->SetFastDenoiserLevel(opt.fastDenoise) || !shell->EnableFastDenoiser(true)))
        Fail(1, "fast denoiser refused");
    if (opt.stabilizeMode >= 0 && !shell->SetStabilizerMode(opt.stabilizeMode))
        Fail(1, "stabiliser mode refused");
    if (opt.stabilizeStrength >= 0 && !shell->SetStabilizerStrength(opt.stabilizeStrength))
        Fail(1, "stabiliser strength refused");
    if (opt.stabilize && !shell->EnableStabilizer(true)) Fail(1, "stabiliser refused");
    // The mode first: it decides how the strength is read.
    if (opt.autoLightMode >= 0 && !shell->SetAutoLightMode(opt.autoLightMode))
        Fail(1, "automatic-lighting mode refused");
    if (opt.autoLightStrength >= 0 && !shell->SetAutoLightStrength(opt.autoLightStrength))
        Fail(1, "automatic-lighting strength refused");
    if (opt.autoLightFast && !shell->SetAutoLightFastMode(true))
        Fail(1, "automatic-lighting fast mode refused");
    if (opt.autoLight && !shell->EnableAutoLight(true)) Fail(1, "automatic lighting refused");
    // After the switch: it sets the light's denoise by the denoisers' state.
    if (opt.autoLightDenoise >= 0 && !shell->SetAutoLightDenoise(opt.autoLightDenoise != 0))
        Fail(1, "automatic-lighting denoise refused");
    // Double rate: the processor's deinterlacer keeps each field of a frame
    // in turn (post filter on) and the pictures go down the chain through the
    // shell's own frame slot, whose history the converting entry would reset
    // after every frame.
    IMirelProcess* mirel = nullptr;
    if (doubleRate) {
        void* found = nullptr;
        if (!shell->FindInterface(L"IMirelProcess", &found) || !found)
            Fail(1, "the main processor is missing");
        mirel = static_cast<IMirelProcess*>(found);
        mirel->SetDeinterlaceParam(opt.sourceType == 3 ? 2 : 0);
        mirel->EnablePostFilter(true);
    }

    std::FILE* out = nullptr;
    if (opt.output == "-") {
        out = stdout;
        static char stdoutBuffer[1 << 20];
        std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    } else {
        out = std::fopen(opt.output.c_str(), "wb");
        if (!out) Fail(1, "cannot create '" + opt.output + "'");
        outFile.reset(out);
        std::setvbuf(out, outBuffer.data(), _IOFBF, outBuffer.size());
    }
    writer = std::make_unique<io::WriteBehind>(out, WritesInPlace(out));
    sink.writer = writer.get();
    shell->Start();

    // ---- frames ----
    host::PictureBuffer picture = firstRead == 1 ? std::move(firstPicture) : host::PictureBuffer();
    std::unique_ptr<CVideoFrame> owned(new CVideoFrame);
    CVideoFrame* record = owned.get();
    const bool progress = isatty(2);
    const auto t0 = std::chrono::steady_clock::now();
    auto lastShown = t0;
    long long framesIn = 0;
    std::string failure;
    // A fault of the loop's own, unless a write of a frame before it failed
    // first.
    auto loopFailure = [&](std::string text) {
        writer->Drain();
        if (!writer->Failed()) failure = std::move(text);
    };
    while (maxFrames < 0 || framesIn < maxFrames) {
        std::string error;
        const int r = framesIn == 0 && firstRead != -2 ? firstRead : reader->Next(&picture, &error);
        if (r == 0) break;
        if (r < 0) {
            loopFailure(opt.input + ": " + error + " (frame " + std::to_string(framesIn) + ")");
            break;
        }
        // The entries rewrite the record's header, times and picture
        // pointers: every frame starts from the host's own values.
        record->m_info = info;
        record->m_picture = YuvBuffer{};
        record->m_picture.m_buffer = picture.data();
        record->m_fourcc = record->m_fourccOriginal = fourcc;
        const __int128 stop = FrameTime(inHeader, framesIn + 1);
        if (stop > INT64_MAX) {
            // Only a stream whose length was not known up front gets here.
            loopFailure("frame " + std::to_string(framesIn) + ": frame rate " +
                        std::to_string(inHeader.rateNum) + ":" + std::to_string(inHeader.rateDen) +
                        " puts its time past what 100 ns times can carry");
            break;
        }
        record->m_startTime = static_cast<int64_t>(FrameTime(inHeader, framesIn));
        record->m_stopTime = static_cast<int64_t>(stop);
        const long long before = sink.framesOut;
        int accepted;
        if (doubleRate)
            accepted = DeinterlaceDoubleRate(shell.get(), mirel, record, topFirst);
        else if (opt.fields)
            accepted = shell->ProcessFieldPair(record);
        else if (opt.deinterlace && !opt.doubleRate)
            accepted = shell->ProcessFrameDeinterlaced(record);
        else
            accepted = shell->ProcessFrameConverted(record, opt.bottomUp);
        ++framesIn;
        // The deinterlacing entries may take a frame or two before the first
        // picture; the converting entry answers at once.
        if (!accepted && framesIn == 1 && !opt.fields && (!opt.deinterlace || progressivePass) &&
            sink.framesOut == before) {
            loopFailure("the shell refused the first frame");
            break;
        }
        if (Stopped(sink)) break;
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

    reader.reset();
    inFile.reset();
    if (!Stopped(sink) && !sink.headerWritten) {
        if (!sink.held.empty())
            BeginOutput(&sink, sink.held.front().width, sink.held.front().height, 0);
        else if (framesIn > 0 && failure.empty())
            failure = opt.fields || (opt.deinterlace && !progressivePass)
                          ? "no frame came out of the deinterlacer"
                          : "no frame came out of the shell";
        else if (failure.empty())
            // Nothing went in: still a valid (empty) stream of the chain's size.
            BeginOutput(&sink, info.m_outputWidth, info.m_outputHeight, 0);
    }
    writer->Finish();
    if (writer->Failed()) SetFailed(&sink, "cannot write the output");
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(outFile.release()) == 0;
    if (!closed && failure.empty() && !sink.failed) failure = "cannot write the output";
    if (sink.failed && failure.empty()) failure = sink.error;
    if (failure.empty() && sink.filterLost)
        failure = "a filter failed to allocate and was switched off: output frames " +
                  std::to_string(sink.framesBeforeLoss) + " on (of " +
                  std::to_string(sink.framesOut.load()) + " written) lack its processing";
    if (!failure.empty()) Fail(1, failure);
    if (opt.stats)
        std::fprintf(stderr, "kvmirel: frames in %lld, frames out %lld, %.3f s, %.1f fps\n",
                     framesIn, sink.framesOut.load(), seconds,
                     seconds > 0 ? framesIn / seconds : 0.0);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvmirel: %s\n", Escaped(f.message).c_str());
        return f.code;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kvmirel: out of memory\n");
        return 1;
    }
}
