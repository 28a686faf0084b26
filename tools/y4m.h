// Y4M (YUV4MPEG2) 4:2:0 streams, as ffmpeg -f yuv4mpegpipe writes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "picture_buffer.h"

namespace y4m {

struct Header {
    int width = 0;
    int height = 0;
    int rateNum = 25;
    int rateDen = 1;
    char interlace = 'p';            // p, t, b, m or ?
    std::string aspect = "0:0";      // the A tag when it gives two positive integers
    std::string colour = "420jpeg";  // the C tag, kept as given (4:2:0 only)
};

// Reads the stream header. False with a one-line reason in *error; the
// reason may quote the input's bytes as they are. Malformed and repeated
// tags are refused.
bool ReadHeader(std::FILE* in, Header* header, std::string* error);
// Reads the next frame into y, u, v (width x height luma, half each way
// chroma). 1: a frame; 0: clean end of stream; -1: truncated or malformed
// (reason in *error).
int ReadFrame(std::FILE* in, const Header& header, uint8_t* y, uint8_t* u, uint8_t* v,
              std::string* error);

// Reads parts of an open file beside the caller: ReadFrameSplit hands it the
// tail of a picture while it reads the head itself, so that two processors
// copy the picture out of the page cache.
class PartReader {
  public:
    struct Part {
        int64_t offset;
        uint8_t* dst;
        size_t bytes;
    };
    virtual ~PartReader() = default;
    // Starts reading parts[0..count) (count at most 3).
    virtual void Start(const Part* parts, int count) = 0;
    // Waits for what Start began: true when every byte came.
    virtual bool Wait() = 0;
};

// Reads `bytes` at `offset` of file descriptor fd, however many reads it
// takes; false at the end of the file or on an error.
bool ReadAt(int fd, int64_t offset, uint8_t* dst, size_t bytes);

// As ReadFrame, for a stream `in` that is a regular file: the picture's tail
// is read by `tail` while this thread reads its head, at their offsets.
int ReadFrameSplit(std::FILE* in, const Header& header, uint8_t* y, uint8_t* u, uint8_t* v,
                   PartReader* tail, std::string* error);

// The first frame of a stream, into a buffer that grows as its bytes
// arrive (Y, then the two chroma planes). Results as ReadFrame.
int ReadFirstFrame(std::FILE* in, const Header& header, host::PictureBuffer* picture,
                   std::string* error);

bool WriteHeader(std::FILE* out, const Header& header);
// Planes with their own pitches (chroma pitch is half the luma pitch).
// params, when not empty, follows "FRAME " on the frame line.
bool WriteFrame(std::FILE* out, const std::string& params, int width, int height, const uint8_t* y,
                int pitchY, const uint8_t* u, const uint8_t* v, int pitchUV);

}  // namespace y4m
