// Raw host-format pictures (ffmpeg -f rawvideo files), read into the layout
// the shell's converting entry expects for a picture pitch equal to the
// width.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace raw {

struct Format {
    const char* name;  // as given to --input-format
    uint32_t fourcc;
    bool rgb;
};

// The format of that name, or null.
const Format* FindFormat(const std::string& name);
// "nv12, yv12, ..." for messages.
std::string FormatNames();

// Bytes of one picture in the file: planar 4:2:0 and NV12 1.5 a pixel,
// YUY2 2, RGB32 4, RGB24 3 (rows unpadded, as ffmpeg writes bgr24).
size_t FileFrameBytes(const Format& f, int width, int height);
// Bytes of the picture as the shell reads it: the same, except that RGB24
// rows are padded to multiples of 4 bytes.
size_t PictureBytes(const Format& f, int width, int height);

// Reads the next picture into dst (PictureBytes long). 1: a picture;
// 0: clean end of stream; -1: a truncated picture (reason in *error).
int ReadFrame(std::FILE* in, const Format& f, int width, int height, uint8_t* dst,
              std::string* error);

}  // namespace raw
