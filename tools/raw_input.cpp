/*
 * Finds a raw pixel format by name, sizes its pictures, and reads them one at a time from a
 * stream. File and memory sizes differ only for RG24, whose rows are packed in the file but padded
 * in memory. ReadFrame loads the packed bytes at the front of dst and widens them in place, so dst
 * needs PictureBytes, not FileFrameBytes.
 */
#include "raw_input.h"

#include <cstring>

#include "kvmirel/VXTypes.h"

namespace raw {
namespace {

const Format kFormats[] = {
    {"nv12", FOURCC_NV12, false}, {"yv12", FOURCC_YV12, false}, {"iyuv", FOURCC_IYUV, false},
    {"yuy2", FOURCC_YUY2, false}, {"rg32", FOURCC_RG32, true},  {"rg24", FOURCC_RG24, true},
};

// Width 5 gives 15 bytes, rounded up to 16; width 4 gives 12 and stays.
size_t Rgb24Row(int width) {
    return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
}

}  // namespace

const Format* FindFormat(const std::string& name) {
    for (const Format& f : kFormats)
        if (name == f.name) return &f;
    return nullptr;
}

std::string FormatNames() {
    std::string s;
    for (const Format& f : kFormats) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

size_t FileFrameBytes(const Format& f, int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (f.fourcc) {
        case FOURCC_YUY2:
            return pixels * 2;
        case FOURCC_RG32:
            return pixels * 4;
        case FOURCC_RG24:
            return pixels * 3;
        default:
            return pixels * 3 / 2;
    }
}

size_t PictureBytes(const Format& f, int width, int height) {
    if (f.fourcc == FOURCC_RG24) return Rgb24Row(width) * static_cast<size_t>(height);
    return FileFrameBytes(f, width, height);
}

int ReadFrame(std::FILE* in, const Format& f, int width, int height, uint8_t* dst,
              std::string* error) {
    const size_t want = FileFrameBytes(f, width, height);
    const size_t got = std::fread(dst, 1, want, in);
    // A read error that yields no bytes leaves feof unset and so falls through to -1.
    if (got == 0 && std::feof(in)) return 0;
    if (got != want) {
        *error =
            "truncated picture (" + std::to_string(got) + " of " + std::to_string(want) + " bytes)";
        return -1;
    }
    if (f.fourcc == FOURCC_RG24) {
        // Spread the rows out to their padded pitch, last row first so that
        // no row is overwritten before it has moved.
        const size_t row = static_cast<size_t>(width) * 3, padded = Rgb24Row(width);
        // At width 5, row 2 moves from byte 30 to 32, overlapping itself, hence memmove.
        for (int r = height - 1; r > 0 && padded != row; --r) {
            uint8_t* to = dst + static_cast<size_t>(r) * padded;
            std::memmove(to, dst + static_cast<size_t>(r) * row, row);
            std::memset(to + row, 0, padded - row);
        }
        // Row 0 never moves, but its padding overlies row 1's packed start, so it is cleared last.
        if (padded != row) std::memset(dst + row, 0, padded - row);
    }
    return 1;
}

}  // namespace raw
