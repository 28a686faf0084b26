#include "y4m.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace y4m {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kMaxSide = 16384;

// One line without its newline; false at end of stream or for an
// over-long line.
bool ReadLine(std::FILE* in, std::string* line, bool* atEof) {
    line->clear();
    *atEof = false;
    for (;;) {
        int c = std::fgetc(in);
        if (c == EOF) {
            *atEof = line->empty();
            return false;
        }
        if (c == '\n') return true;
        if (line->size() >= kMaxLine) return false;
        line->push_back(static_cast<char>(c));
    }
}

bool ParseInt(const std::string& s, int* v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *v = std::atoi(s.c_str());
    return true;
}

bool ParseRatio(const std::string& s, int* num, int* den) {
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    return ParseInt(s.substr(0, colon), num) && ParseInt(s.substr(colon + 1), den);
}

bool ReadFully(std::FILE* in, uint8_t* dst, size_t bytes) {
    return std::fread(dst, 1, bytes, in) == bytes;
}

}  // namespace

bool ReadHeader(std::FILE* in, Header* h, std::string* error) {
    std::string line;
    bool eof = false;
    if (!ReadLine(in, &line, &eof) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
        *error = "no Y4M header";
        return false;
    }
    *h = Header{};
    bool haveW = false, haveH = false;
    // The tags this reader takes, each at most once: a repeated one would
    // leave it to chance which value the stream means.
    const std::string known = "WHFIAC";
    bool seen[6] = {};
    size_t pos = 10;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        const std::string tag = line.substr(pos, end - pos);
        pos = end + 1;
        if (tag.empty()) continue;
        const size_t k = known.find(tag[0]);
        if (k != std::string::npos) {
            if (seen[k]) {
                *error = "duplicate Y4M header tag '" + tag.substr(0, 1) + "'";
                return false;
            }
            seen[k] = true;
        }
        const std::string value = tag.substr(1);
        bool ok = true;
        switch (tag[0]) {
            case 'W':
                ok = ParseInt(value, &h->width) && (haveW = true);
                break;
            case 'H':
                ok = ParseInt(value, &h->height) && (haveH = true);
                break;
            case 'F':
                ok = ParseRatio(value, &h->rateNum, &h->rateDen);
                break;
            case 'I':
                ok = value.size() == 1 && std::strchr("ptbm?", value[0]) != nullptr;
                if (ok) h->interlace = value[0];
                break;
            case 'A': {
                // Two integers; only a ratio of two positive ones says
                // anything (0:0 is "unknown").
                int num = 0, den = 0;
                ok = ParseRatio(value, &num, &den);
                if (ok && num > 0 && den > 0)
                    h->aspect = std::to_string(num) + ":" + std::to_string(den);
                break;
            }
            case 'C':
                h->colour = value;
                break;
            default:
                break;  // X and unknown tags carry nothing we need
        }
        if (!ok) {
            *error = "bad Y4M header tag '" + tag + "'";
            return false;
        }
    }
    if (!haveW || !haveH || h->width <= 0 || h->height <= 0 || h->width > kMaxSide ||
        h->height > kMaxSide) {
        *error = "Y4M header without a usable size";
        return false;
    }
    if (h->rateNum <= 0 || h->rateDen <= 0) {
        *error = "Y4M header without a usable frame rate";
        return false;
    }
    const std::string& c = h->colour;
    if (c != "420" && c != "420jpeg" && c != "420mpeg2" && c != "420paldv") {
        *error = "unsupported colour space C" + c + " (4:2:0 8-bit only)";
        return false;
    }
    if (h->width % 2 || h->height % 2) {
        *error = "odd picture size " + std::to_string(h->width) + "x" + std::to_string(h->height);
        return false;
    }
    return true;
}

namespace {

// 1: a frame line; 0: clean end of stream; -1: malformed (reason in *error).
int ReadFrameLine(std::FILE* in, std::string* error) {
    std::string line;
    bool eof = false;
    if (!ReadLine(in, &line, &eof)) {
        if (eof) return 0;
        *error = "truncated or malformed frame header";
        return -1;
    }
    if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
        *error = "malformed frame header";
        return -1;
    }
    return 1;
}

// The picture after a frame line, in the stream's order.
int ReadPicture(std::FILE* in, const Header& h, uint8_t* y, uint8_t* u, uint8_t* v,
                std::string* error) {
    const size_t luma = static_cast<size_t>(h.width) * h.height;
    if (!ReadFully(in, y, luma) || !ReadFully(in, u, luma / 4) || !ReadFully(in, v, luma / 4)) {
        *error = "truncated frame";
        return -1;
    }
    return 1;
}

}  // namespace

int ReadFrame(std::FILE* in, const Header& h, uint8_t* y, uint8_t* u, uint8_t* v,
              std::string* error) {
    const int r = ReadFrameLine(in, error);
    if (r <= 0) return r;
    return ReadPicture(in, h, y, u, v, error);
}

bool ReadAt(int fd, int64_t offset, uint8_t* dst, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, dst, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        dst += n;
        offset += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

int ReadFrameSplit(std::FILE* in, const Header& h, uint8_t* y, uint8_t* u, uint8_t* v,
                   PartReader* tail, std::string* error) {
    const int r = ReadFrameLine(in, error);
    if (r <= 0) return r;
    const size_t luma = static_cast<size_t>(h.width) * h.height, chroma = luma / 4;
    // The logical position, past what the stream's buffer holds.
    const off_t at = ftello(in);
    if (!tail || at < 0) return ReadPicture(in, h, y, u, v, error);
    // The head, three quarters of the luma, against the rest of the luma
    // and both chroma planes: as many bytes each.
    const size_t head = luma / 4 * 3;
    const PartReader::Part parts[3] = {{at + int64_t(head), y + head, luma - head},
                                       {at + int64_t(luma), u, chroma},
                                       {at + int64_t(luma + chroma), v, chroma}};
    tail->Start(parts, 3);
    const bool headRead = ReadAt(fileno(in), at, y, head);
    const bool tailRead = tail->Wait();
    // The stream goes on past the picture (or to the end of a short one, so
    // that nothing after a failure reads as a frame line).
    if (!headRead || !tailRead) {
        std::fseek(in, 0, SEEK_END);
        *error = "truncated frame";
        return -1;
    }
    if (fseeko(in, at + static_cast<off_t>(luma + 2 * chroma), SEEK_SET) != 0) {
        *error = "truncated frame";
        return -1;
    }
    return 1;
}

int ReadFirstFrame(std::FILE* in, const Header& h, host::PictureBuffer* picture,
                   std::string* error) {
    const int r = ReadFrameLine(in, error);
    if (r <= 0) return r;
    // The buffer grows with what has arrived, so that a header claiming a
    // huge picture costs nothing before its bytes are there.
    const size_t bytes = static_cast<size_t>(h.width) * h.height * 3 / 2;
    constexpr size_t kChunk = size_t(1) << 22;
    picture->clear();
    while (picture->size() < bytes) {
        const size_t have = picture->size(), take = std::min(kChunk, bytes - have);
        picture->resize(have + take);
        if (!ReadFully(in, picture->data() + have, take)) {
            *error = "truncated frame";
            return -1;
        }
    }
    return 1;
}

bool WriteHeader(std::FILE* out, const Header& h) {
    return std::fprintf(out, "YUV4MPEG2 W%d H%d F%d:%d I%c A%s C%s\n", h.width, h.height, h.rateNum,
                        h.rateDen, h.interlace, h.aspect.c_str(), h.colour.c_str()) > 0;
}

bool WriteFrame(std::FILE* out, const std::string& params, int width, int height, const uint8_t* y,
                int pitchY, const uint8_t* u, const uint8_t* v, int pitchUV) {
    const std::string line = params.empty() ? "FRAME\n" : "FRAME " + params + "\n";
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
    // A plane whose rows touch is written in one call, and a picture whose
    // planes touch as well.
    auto plane = [out](const uint8_t* p, int w, int rows, int pitch) {
        if (pitch == w)
            return std::fwrite(p, 1, static_cast<size_t>(w) * rows, out) ==
                   static_cast<size_t>(w) * rows;
        for (int r = 0; r < rows; ++r)
            if (std::fwrite(p + static_cast<size_t>(r) * pitch, 1, w, out) !=
                static_cast<size_t>(w))
                return false;
        return true;
    };
    const size_t luma = static_cast<size_t>(width) * height;
    if (pitchY == width && pitchUV == width / 2 && u == y + luma && v == u + luma / 4)
        return std::fwrite(y, 1, luma * 3 / 2, out) == luma * 3 / 2;
    return plane(y, width, height, pitchY) && plane(u, width / 2, height / 2, pitchUV) &&
           plane(v, width / 2, height / 2, pitchUV);
}

}  // namespace y4m
