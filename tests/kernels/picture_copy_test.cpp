#include "kernels/picture_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A contiguous 4:2:0 picture in a heap block of exactly P H 3 / 2 bytes, so
// AddressSanitizer catches any byte copied past it.
struct Yv12 {
    int pitch, height;
    std::vector<uint8_t> bytes;
    Yv12(int p, int h, uint8_t fill) : pitch(p), height(h), bytes(size_t(p) * h * 3 / 2, fill) {}
    uint8_t* luma() { return bytes.data(); }
    uint8_t* c1() { return bytes.data() + size_t(pitch) * height; }
    uint8_t* c2() { return bytes.data() + size_t(pitch) * height * 5 / 4; }
};

uint8_t Pattern(int plane, int x, int y) { return uint8_t(plane * 71 + x * 7 + y * 13 + 1); }

void FillPattern(uint8_t* p, int stride, int w, int h, int plane) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * stride + x] = Pattern(plane, x, y);
}

// Checks that exactly rows x bytes of the plane hold the source pattern and
// every other byte of the w x h area still holds the fill.
::testing::AssertionResult Copied(const uint8_t* p, int stride, int w, int h, int plane, int rows,
                                  int bytes, uint8_t fill) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int want = (y < rows && x < bytes) ? Pattern(plane, x, y) : fill;
            int got = p[size_t(y) * stride + x];
            if (got != want)
                return ::testing::AssertionFailure() << "plane " << plane << " at (" << x << ","
                                                     << y << "): " << got << " want " << want;
        }
    return ::testing::AssertionSuccess();
}

struct CopyCase {
    int srcPitch, srcHeight, dstPitch, dstHeight;
    int lumaRows, lumaBytes, chromaRows, chromaBytes;
};

const CopyCase kCases[] = {
    {720, 576, 736, 480, 480, 720, 240, 360},  // pitch grows, height shrinks
    {736, 480, 720, 576, 480, 720, 240, 360},  // pitch shrinks, height grows
    {64, 32, 64, 32, 32, 64, 16, 32},          // same layout
    {720, 481, 720, 481, 481, 720, 240, 360},  // odd height: only whole chroma rows
    {720, 481, 720, 576, 481, 720, 240, 360},
    {720, 576, 720, 481, 481, 720, 240, 360},
    {352, 243, 368, 244, 243, 352, 121, 176},  // a field of a 486-line frame
    {33, 17, 35, 19, 17, 33, 8, 16},           // odd pitches and heights
    {35, 19, 33, 17, 17, 33, 8, 16},
    {16, 1, 16, 1, 1, 16, 0, 8},  // one row: no whole chroma row
    {18, 2, 16, 2, 2, 16, 1, 8},
};

TEST(PictureCopy, CopiesTheOverlapAndNeverRunsPastEitherPicture) {
    for (const CopyCase& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.srcPitch << "x" << c.srcHeight << " -> "
                                          << c.dstPitch << "x" << c.dstHeight);
        Yv12 src(c.srcPitch, c.srcHeight, 0);
        FillPattern(src.luma(), c.srcPitch, c.srcPitch, c.srcHeight, 0);
        FillPattern(src.c1(), c.srcPitch / 2, c.srcPitch / 2, c.srcHeight / 2, 1);
        FillPattern(src.c2(), c.srcPitch / 2, c.srcPitch / 2, c.srcHeight / 2, 2);

        const uint8_t fill = 0xEE;
        Yv12 dst(c.dstPitch, c.dstHeight, fill);
        ASSERT_TRUE(CopyPictureYV12(src.luma(), dst.luma(), c.srcPitch, c.srcHeight, c.dstPitch,
                                    c.dstHeight));
        const int dcp = c.dstPitch / 2, dch = c.dstHeight / 2;
        EXPECT_TRUE(Copied(dst.luma(), c.dstPitch, c.dstPitch, c.dstHeight, 0, c.lumaRows,
                           c.lumaBytes, fill));
        EXPECT_TRUE(Copied(dst.c1(), dcp, dcp, dch, 1, c.chromaRows, c.chromaBytes, fill));
        EXPECT_TRUE(Copied(dst.c2(), dcp, dcp, dch, 2, c.chromaRows, c.chromaBytes, fill));

        // Split destination: luma and chroma in separate exact-size blocks.
        std::vector<uint8_t> luma(size_t(c.dstPitch) * c.dstHeight, fill);
        std::vector<uint8_t> chroma(size_t(c.dstPitch) * c.dstHeight / 2, fill);
        ASSERT_TRUE(CopyPictureYV12Split(src.luma(), luma.data(), chroma.data(), c.srcPitch,
                                         c.srcHeight, c.dstPitch, c.dstHeight));
        const uint8_t* c2 = chroma.data() + size_t(c.dstPitch) * c.dstHeight / 4;
        EXPECT_TRUE(Copied(luma.data(), c.dstPitch, c.dstPitch, c.dstHeight, 0, c.lumaRows,
                           c.lumaBytes, fill));
        EXPECT_TRUE(Copied(chroma.data(), dcp, dcp, dch, 1, c.chromaRows, c.chromaBytes, fill));
        EXPECT_TRUE(Copied(c2, dcp, dcp, dch, 2, c.chromaRows, c.chromaBytes, fill));
    }
}

TEST(PictureCopy, RefusesNullAndEmptyPictures) {
    std::vector<uint8_t> a(96, 1), b(96, 2);
    EXPECT_FALSE(CopyPictureYV12(nullptr, b.data(), 8, 8, 8, 8));
    EXPECT_FALSE(CopyPictureYV12(a.data(), nullptr, 8, 8, 8, 8));
    EXPECT_FALSE(CopyPictureYV12(a.data(), b.data(), 0, 8, 8, 8));
    EXPECT_FALSE(CopyPictureYV12(a.data(), b.data(), 8, 8, 8, -2));
    EXPECT_FALSE(CopyPictureYV12Split(a.data(), b.data(), nullptr, 8, 8, 8, 8));
    EXPECT_EQ(b, std::vector<uint8_t>(96, 2));
}

}  // namespace
