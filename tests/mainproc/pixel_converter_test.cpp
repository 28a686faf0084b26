/*
 * These tests drive CPixelConverter from known 4:2:0 pictures. ScenePicture or ClipPicture
 * supplies the samples, the Make functions lay them out as a host would, and the result is held
 * against the same samples again. ConvertInput yields planar output with the V plane before the U
 * plane, while ConvertOutput yields packed YUY2, and a converter must pass Init with the picture's
 * size before either gives a result. Pitches count pixels rather than bytes throughout, so each
 * layout derives its own row step. The scalar and SSE2 kernels run through the same expectations
 * and are then compared with each other byte for byte.
 */
#include "mainproc/pixel_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/pictures.h"

namespace {

using testpic::SamePixels;

// A 4:2:0 picture with tight planes.
struct Yuv420 {
    // Both must be even, because the chroma planes hold w / 2 by h / 2 samples and the accessors
    // below round down.
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    uint8_t Y(int x, int r) const { return y[size_t(r) * w + x]; }
    // Takes luma coordinates, and the integer divisions make all four pixels of a 2x2 block read
    // one sample. With w = 38, pixel (5, 3) reads index 1 * 19 + 2 = 21, and so does pixel (4, 2).
    uint8_t U(int x, int r) const { return u[size_t(r / 2) * (w / 2) + x / 2]; }
    uint8_t V(int x, int r) const { return v[size_t(r / 2) * (w / 2) + x / 2]; }
};

// Without a frame the result keeps w and h at 0 and has empty planes, so callers must check y
// before using it.
Yuv420 ClipPicture() {
    auto frames = testpic::LoadClip("foreman_cif.y4m", 1);
    Yuv420 p;
    if (frames.empty()) return p;
    p.w = frames[0].width;
    p.h = frames[0].height;
    p.y = frames[0].y;
    p.u = frames[0].u;
    p.v = frames[0].v;
    return p;
}

Yuv420 ScenePicture(int w, int h, uint32_t seed) {
    Yuv420 p;
    p.w = w;
    p.h = h;
    testpic::Plane luma(w, h), cu(w / 2, h / 2), cv(w / 2, h / 2);
    testpic::FillScene(luma, seed);
    testpic::FillNoise(cu, seed + 1, 90, 170);
    testpic::FillGradient(cv, 3, 2, 70);
    // Rows are appended one at a time, w samples each, so the vectors end up tight however far
    // apart the rows of a Plane lie.
    for (int r = 0; r < h; ++r) p.y.insert(p.y.end(), luma.row(r), luma.row(r) + w);
    for (int r = 0; r < h / 2; ++r) {
        p.u.insert(p.u.end(), cu.row(r), cu.row(r) + w / 2);
        p.v.insert(p.v.end(), cv.row(r), cv.row(r) + w / 2);
    }
    return p;
}

// A host buffer of exactly the bytes a picture occupies, so that a read past
// it is caught by AddressSanitizer.
struct HostBuffer {
    // Sole ownership makes HostBuffer movable but not copyable. A move hands over the same heap
    // block, so addresses into it stay valid when its holder is moved, for example by a growing
    // vector.
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    explicit HostBuffer(size_t n) : bytes(new uint8_t[n]), size(n) {
        // Row padding keeps this value, so a conversion that takes padding for pixels produces
        // samples that differ from the picture.
        std::memset(bytes.get(), 0xEE, n);
    }
    uint8_t* data() { return bytes.get(); }
};

// The host layouts, written out from their descriptions.
HostBuffer MakeNV12(const Yuv420& p, int pitch) {
    // The last chroma row counts p.w bytes instead of a full pitch. For 38x22 at pitch 44 that is
    // 968 + 440 + 38 = 1446 bytes. Chroma rows use the luma pitch, since w / 2 interleaved pairs
    // fill w bytes.
    HostBuffer b(size_t(pitch) * p.h + size_t(pitch) * (p.h / 2 - 1) + p.w);
    for (int r = 0; r < p.h; ++r)
        for (int x = 0; x < p.w; ++x) b.data()[size_t(r) * pitch + x] = p.Y(x, r);
    uint8_t* c = b.data() + size_t(pitch) * p.h;
    for (int r = 0; r < p.h / 2; ++r)
        for (int x = 0; x < p.w / 2; ++x) {
            // U and V take luma coordinates, so chroma position (x, r) is doubled before the call,
            // which halves it again.
            c[size_t(r) * pitch + 2 * x] = p.U(2 * x, 2 * r);
            c[size_t(r) * pitch + 2 * x + 1] = p.V(2 * x, 2 * r);
        }
    return b;
}

HostBuffer MakeIYUV(const Yuv420& p, int pitch) {
    // The V plane starts a quarter of the luma size after U, which is not the same as cp * h / 2
    // when the pitch is odd. At pitch 51 and 22 rows, uOff is 1122 and vOff is 1122 + 280 = 1402,
    // although the U rows themselves take only 25 * 11 = 275 bytes. At pitch 44 both ways give
    // 242.
    const size_t uOff = size_t(pitch) * p.h, vOff = uOff + uOff / 4;
    const int cp = pitch / 2;
    HostBuffer b(vOff + size_t(cp) * (p.h / 2 - 1) + p.w / 2);
    for (int r = 0; r < p.h; ++r)
        for (int x = 0; x < p.w; ++x) b.data()[size_t(r) * pitch + x] = p.Y(x, r);
    for (int r = 0; r < p.h / 2; ++r)
        for (int x = 0; x < p.w / 2; ++x) {
            b.data()[uOff + size_t(r) * cp + x] = p.U(2 * x, 2 * r);
            b.data()[vOff + size_t(r) * cp + x] = p.V(2 * x, 2 * r);
        }
    return b;
}

HostBuffer MakeYV12(const Yuv420& p, int pitch) {
    const size_t vOff = size_t(pitch) * p.h;
    const int cp = pitch / 2;
    // Here the second chroma plane follows directly after h / 2 rows of cp bytes, unlike in
    // MakeIYUV. At pitch 51 and 22 rows it starts at 1122 + 275 = 1397, so the two layouts can't
    // share one offset formula when the pitch is odd.
    const size_t uOff = vOff + size_t(cp) * (p.h / 2);
    HostBuffer b(uOff + size_t(cp) * (p.h / 2 - 1) + p.w / 2);
    for (int r = 0; r < p.h; ++r)
        for (int x = 0; x < p.w; ++x) b.data()[size_t(r) * pitch + x] = p.Y(x, r);
    for (int r = 0; r < p.h / 2; ++r)
        for (int x = 0; x < p.w / 2; ++x) {
            b.data()[vOff + size_t(r) * cp + x] = p.V(2 * x, 2 * r);
            b.data()[uOff + size_t(r) * cp + x] = p.U(2 * x, 2 * r);
        }
    return b;
}

// Chroma is placed in the first row of each pair; the second row carries
// different chroma, which the conversion must ignore.
HostBuffer MakeYUY2(const Yuv420& p, int pitch) {
    // The pitch is in pixels and a YUY2 pixel takes two bytes.
    const size_t row = 2 * size_t(pitch);
    HostBuffer b(row * (p.h - 1) + 2 * size_t(p.w));
    for (int r = 0; r < p.h; ++r)
        for (int x = 0; x < p.w; x += 2) {
            uint8_t* d = b.data() + r * row + 2 * x;
            d[0] = p.Y(x, r);
            d[2] = p.Y(x + 1, r);
            // Mirroring the value on odd rows exposes a conversion that averages the two rows. A U
            // of 90 is paired with 165, and their mean of about 127 would miss the expected 90 by
            // far.
            d[1] = r % 2 ? uint8_t(255 - p.U(x, r)) : p.U(x, r);
            d[3] = r % 2 ? uint8_t(255 - p.V(x, r)) : p.V(x, r);
        }
    return b;
}

// BT.601 studio range, the standard inverse in floating point.
struct Rgb {
    uint8_t r, g, b;
    bool clipped;
};
// Converts one pixel and reports whether any channel had to be clamped. For y 81, u 90, v 239 the
// sums are about 252.8, 0.3 and -0.97, which round to 253, 0 and -1, so blue becomes 0 and the
// pixel counts as clipped.
Rgb ToRgb(int y, int u, int v) {
    const double yy = 1.164383 * (y - 16);
    const double c[3] = {yy + 1.596027 * (v - 128),
                         yy - 0.391762 * (u - 128) - 0.812968 * (v - 128),
                         yy + 2.017232 * (u - 128)};
    Rgb out{};
    uint8_t* dst[3] = {&out.r, &out.g, &out.b};
    out.clipped = false;
    for (int i = 0; i < 3; ++i) {
        const long q = std::lround(c[i]);
        // The test uses the rounded value and comes before the clamp, which would hide the
        // overflow. A sum of -0.4 rounds to 0 and does not count as clipped.
        out.clipped |= q < 0 || q > 255;
        *dst[i] = uint8_t(std::clamp(q, 0L, 255L));
    }
    return out;
}

size_t RowBytesRgb(int bpp, int pitch) {
    // Four-byte pixels need no padding, while three-byte rows are rounded up to a multiple of 4:
    // pitch 38 gives 114 and then 116 bytes.
    return bpp == 4 ? 4 * size_t(pitch) : (3 * size_t(pitch) + 3) / 4 * 4;
}

// An RGB picture in B, G, R(, x) order; `clipped` marks pixels whose colour
// left the RGB cube, where a round trip cannot be exact.
struct RgbPicture {
    // HostBuffer has no default constructor, so a one-byte block stands here until MakeRgb or a
    // test moves the real buffer in.
    HostBuffer buf{1};
    // Stays empty for the YUV layouts, and the round-trip test relies on that to choose between
    // exact and tolerant comparison.
    std::vector<bool> clipped;  // per picture pixel, top-down
};
RgbPicture MakeRgb(const Yuv420& p, int bpp, int pitch, bool bottomUp) {
    const size_t row = RowBytesRgb(bpp, pitch);
    RgbPicture out;
    // The row stored last in memory has no padding after it, whichever picture row that is.
    out.buf = HostBuffer(row * (p.h - 1) + size_t(bpp) * p.w);
    out.clipped.assign(size_t(p.w) * p.h, false);
    for (int r = 0; r < p.h; ++r) {
        // Only the place in memory is flipped. The clipped flags keep the top-down index r, so
        // they line up with the converter's top-down output for both orientations.
        uint8_t* d = out.buf.data() + size_t(bottomUp ? p.h - 1 - r : r) * row;
        for (int x = 0; x < p.w; ++x) {
            Rgb c = ToRgb(p.Y(x, r), p.U(x, r), p.V(x, r));
            d[bpp * x] = c.b;
            d[bpp * x + 1] = c.g;
            d[bpp * x + 2] = c.r;
            if (bpp == 4) d[4 * x + 3] = uint8_t(x * 37 + r);  // ignored byte
            out.clipped[size_t(r) * p.w + x] = c.clipped;
        }
    }
    return out;
}

struct Kernels {
    const char* name;
    const PixelConverterKernels& k;
};
// Tests that loop over this array run once per entry, so a further kernel set added here is picked
// up by all of them.
const Kernels kBoth[] = {{"scalar", PixelConverterKernelsC()},
                         {"sse2", PixelConverterKernelsSSE2()}};

// Compares a planar YV12 result with the picture; `tolerance` applies to
// samples whose colour survived RGB, others are skipped.
::testing::AssertionResult MatchesYV12(const uint8_t* out, const Yuv420& p, int tolerance,
                                       const std::vector<bool>* clipped = nullptr) {
    // The V plane directly follows the luma and U follows V. For 38x22 the luma takes 836 bytes
    // and V 19 * 11 = 209, so U starts at 1045, which equals 836 * 5 / 4.
    const uint8_t* v = out + size_t(p.w) * p.h;
    const uint8_t* u = out + size_t(p.w) * p.h * 5 / 4;
    for (int r = 0; r < p.h; ++r)
        for (int x = 0; x < p.w; ++x) {
            if (clipped && (*clipped)[size_t(r) * p.w + x]) continue;
            int d = std::abs(out[size_t(r) * p.w + x] - p.Y(x, r));
            if (d > tolerance)
                return ::testing::AssertionFailure()
                       << "Y at (" << x << "," << r << ") off by " << d;
        }
    for (int r = 0; r < p.h; r += 2)
        for (int x = 0; x < p.w; x += 2) {
            if (clipped) {
                bool any = false;
                // k runs over the 2x2 block, with k / 2 as row and k % 2 as column. One clipped
                // pixel is enough to drop the chroma sample, because the sample is averaged from
                // all four.
                for (int k = 0; k < 4; ++k) any |= (*clipped)[size_t(r + k / 2) * p.w + x + k % 2];
                if (any) continue;
            }
            const size_t i = size_t(r / 2) * (p.w / 2) + x / 2;
            int du = std::abs(u[i] - p.U(x, r)), dv = std::abs(v[i] - p.V(x, r));
            if (du > tolerance || dv > tolerance)
                return ::testing::AssertionFailure() << "chroma at (" << x / 2 << "," << r / 2
                                                     << ") off by U " << du << " V " << dv;
        }
    return ::testing::AssertionSuccess();
}

}  // namespace

// BT.601 studio-range values of pure colours: single colours over a width that runs both the
// vector groups and the scalar tail.
TEST(PixelConverter, StudioRangeColourTable) {
    struct Case {
        uint8_t r, g, b, y, u, v;
    } const cases[] = {
        {0, 0, 0, 16, 128, 128},   {255, 255, 255, 235, 128, 128}, {255, 0, 0, 81, 90, 239},
        {0, 0, 255, 40, 239, 109}, {0, 255, 0, 144, 53, 34},
    };
    const int w = 38, h = 2;
    for (const auto& ks : kBoth)
        for (int bpp : {3, 4})
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << ks.name << " bpp " << bpp << " rgb " << int(c.r) << "," << int(c.g)
                             << "," << int(c.b));
                const size_t row = RowBytesRgb(bpp, w);
                std::vector<uint8_t> src(row * h);
                for (int r = 0; r < h; ++r)
                    for (int x = 0; x < w; ++x) {
                        uint8_t* px = &src[r * row + x * bpp];
                        px[0] = c.b;
                        px[1] = c.g;
                        px[2] = c.r;
                    }
                CPixelConverter conv(ks.k);
                ASSERT_TRUE(conv.Init(w, h, w));
                HostPicture pic{src.data(), bpp == 4 ? pixfmt::kRG32 : pixfmt::kRG24, w, h, w};
                const uint8_t* out = conv.ConvertInput(pic);
                ASSERT_NE(out, nullptr);
                for (int i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << "luma " << i;
                // Two rows of luma leave a single chroma row, so w / 2 samples cover each plane: V
                // occupies bytes 76 to 94 and U bytes 95 to 113.
                for (int i = 0; i < w / 2; ++i) {
                    ASSERT_EQ(out[w * h + i], c.v) << "V " << i;
                    ASSERT_EQ(out[w * h * 5 / 4 + i], c.u) << "U " << i;
                }
                const uint8_t* yuy2 = conv.ConvertOutput(pic, false);
                ASSERT_NE(yuy2, nullptr);
                // i counts pixels across both rows as one run, which works because the output rows
                // follow each other without a gap. Two pixels share one group of four bytes in the
                // order Y, U, Y, V.
                for (int i = 0; i < w * h; i += 2) {
                    const uint8_t expect[4] = {c.y, c.u, c.y, c.v};
                    ASSERT_EQ(0, std::memcmp(yuy2 + 2 * i, expect, 4)) << "pair " << i / 2;
                }
            }
}

// One red and three black pixels: chroma from the averages R 63, G 0, B 0.
TEST(PixelConverter, PlanarChromaAveragesTheTwoByTwoBlock) {
    for (const auto& ks : kBoth)
        for (int corner = 0; corner < 4; ++corner) {
            const int w = 32, h = 2;
            std::vector<uint8_t> src(4 * w * h, 0);
            // Offset 2 within a pixel is red. Corner 3 is the second pixel of the second row, so
            // the byte set is 128 + 4 + 2 = 134.
            src[(corner / 2) * 4 * w + (corner % 2) * 4 + 2] = 255;
            CPixelConverter conv(ks.k);
            ASSERT_TRUE(conv.Init(w, h, w));
            const uint8_t* out = conv.RGB32ToPlanar(src.data(), w, false);
            ASSERT_NE(out, nullptr);
            // The red mean 255 / 4 = 63.75 is cut to 63. U is then about 128 - 0.148 * 63 = 118.7
            // and V about 128 + 0.439 * 63 = 155.7, both expected rounded down. A mean rounded up
            // to 64 would push V to 156, so the V check also pins how the mean is rounded.
            EXPECT_EQ(out[w * h * 5 / 4], 118) << ks.name << " corner " << corner;
            EXPECT_EQ(out[w * h], 155) << ks.name << " corner " << corner;
            // Luma is not averaged: the red pixel keeps its full value at its own position.
            EXPECT_EQ(out[(corner / 2) * w + corner % 2], 81);
        }
}

// YV12 pictures repacked into every host format (by the layouts written out
// above) and converted back. The YUV layouts come back exactly; RGB within the
// fixed-point rounding wherever the colour fits the RGB cube.
TEST(PixelConverter, EveryFormatConvertsBackToTheYV12Picture) {
    std::vector<Yuv420> pictures = {ScenePicture(38, 22, 7)};
    Yuv420 clip = ClipPicture();
    ASSERT_FALSE(clip.y.empty()) << "test clip missing";
    pictures.push_back(clip);
    // Each picture is tried tight, with an even amount of padding and with an odd amount. For
    // width 38 the pitches are 38, 44 and 51, and the odd one separates the IYUV and YV12 plane
    // offsets.
    for (const Yuv420& p : pictures)
        for (int pitch : {p.w, p.w + 6, p.w + 13}) {
            struct Host {
                uint32_t fourcc;
                bool bottomUp;
                RgbPicture pic;  // for YUV formats only the buffer is used
            };
            std::vector<Host> hosts;
            // The first element names std::pair so that the list's type can be deduced, and the
            // braced ones after it convert to that type. This requires the four Make functions to
            // keep the same signature.
            for (auto [fourcc, make] : {std::pair{pixfmt::kNV12, &MakeNV12},
                                        {pixfmt::kIYUV, &MakeIYUV},
                                        {pixfmt::kYV12, &MakeYV12},
                                        {pixfmt::kYUY2, &MakeYUY2}}) {
                // Host can't be copied because of its buffer, so an empty one is moved in first
                // and its buffer is filled through back().
                hosts.push_back({fourcc, false, {}});
                hosts.back().pic.buf = make(p, pitch);
            }
            for (int bpp : {3, 4})
                for (bool bottomUp : {false, true})
                    hosts.push_back({bpp == 4 ? pixfmt::kRG32 : pixfmt::kRG24, bottomUp,
                                     MakeRgb(p, bpp, pitch, bottomUp)});
            for (const auto& ks : kBoth) {
                // One converter handles all eight host pictures in turn, so samples left over from
                // an earlier format would show up as a mismatch in a later one.
                CPixelConverter conv(ks.k);
                ASSERT_TRUE(conv.Init(p.w, p.h, p.w));
                for (Host& h : hosts) {
                    SCOPED_TRACE(::testing::Message()
                                 << ks.name << " " << p.w << "x" << p.h << " pitch " << pitch
                                 << " fourcc " << std::hex << h.fourcc << " bottom-up "
                                 << h.bottomUp);
                    HostPicture pic{h.pic.buf.data(), h.fourcc,      p.w, p.h, pitch,
                                    h.bottomUp,       h.pic.buf.size};
                    const uint8_t* out = conv.ConvertInput(pic);
                    ASSERT_NE(out, nullptr);
                    // In the unpadded case the returned pointer refers to the host's own memory
                    // and is valid only as long as that buffer is. In the other cases it refers to
                    // the converter's buffer, which later input conversions write again.
                    if (h.fourcc == pixfmt::kYV12 && pitch == p.w)
                        EXPECT_EQ(out, h.pic.buf.data())
                            << "an unpadded YV12 picture is used as it is";
                    else
                        EXPECT_EQ(out, conv.Buffer());
                    // The YUV layouts only move samples, so no difference is accepted. RGB
                    // pictures are rounded to 8 bits on the way out and converted again on the way
                    // back, hence the tolerance of 2.
                    if (h.pic.clipped.empty())
                        EXPECT_TRUE(MatchesYV12(out, p, 0));
                    else
                        EXPECT_TRUE(MatchesYV12(out, p, 2, &h.pic.clipped));
                }
            }
        }
}

// RGB to packed YUY2: every row gives its own output row, chroma from the
// horizontal pair; bottom-up pictures come out top-down; double height
// converts twice the rows, grows the packed buffer once, and Init shrinks it.
TEST(PixelConverter, RgbToYuy2RowsFlipAndDoubleHeight) {
    const int w = 46, h = 14;
    const Yuv420 tall = ScenePicture(w, 2 * h, 3);
    for (const auto& ks : kBoth)
        for (int bpp : {3, 4})
            for (bool bottomUp : {false, true})
                for (bool dbl : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << ks.name << " bpp " << bpp << " bottom-up "
                                                      << bottomUp << " double " << dbl);
                    Yuv420 p = tall;
                    // Cutting the tall picture down to its first h rows needs nothing but shorter
                    // vectors, because the planes are tight and the width stays the same: 644 luma
                    // and 161 samples per chroma plane remain.
                    if (!dbl) {
                        p.h = h;
                        p.y.resize(size_t(w) * h);
                        p.u.resize(size_t(w / 2) * (h / 2));
                        p.v.resize(p.u.size());
                    }
                    // Three extra pixels make an RGB24 row 147 bytes, padded to 148, so both the
                    // pitch and the rounding to 4 matter.
                    const int pitch = w + 3;
                    RgbPicture rgb = MakeRgb(p, bpp, pitch, bottomUp);
                    CPixelConverter conv(ks.k);
                    ASSERT_TRUE(conv.Init(w, h, w));
                    EXPECT_EQ(conv.PackedCapacity(), size_t(w) * h * 2);
                    // The height given stays h even for double height; only the flag passed to
                    // ConvertOutput asks for 2 * h rows, and the size must cover them. A bottom-up
                    // picture was flipped over all its rows, so the converter has to flip across
                    // 28 rows here, not 14.
                    HostPicture pic{rgb.buf.data(),
                                    bpp == 4 ? pixfmt::kRG32 : pixfmt::kRG24,
                                    w,
                                    h,
                                    pitch,
                                    bottomUp,
                                    rgb.buf.size};
                    const uint8_t* out = conv.ConvertOutput(pic, dbl);
                    ASSERT_NE(out, nullptr);
                    EXPECT_EQ(conv.PackedCapacity(), size_t(w) * h * (dbl ? 4 : 2));
                    for (int r = 0; r < p.h; ++r)
                        for (int x = 0; x < w; x += 2) {
                            // Both pixels of the pair feed its chroma, so either one being clipped
                            // rules out the whole group.
                            if (rgb.clipped[size_t(r) * w + x] ||
                                rgb.clipped[size_t(r) * w + x + 1])
                                continue;
                            const uint8_t* q = out + size_t(r) * 2 * w + 2 * x;
                            const int expect[4] = {p.Y(x, r), p.U(x, r), p.Y(x + 1, r), p.V(x, r)};
                            for (int k = 0; k < 4; ++k)
                                ASSERT_LE(std::abs(q[k] - expect[k]), 2)
                                    << "row " << r << " pixel " << x << " byte " << k;
                        }
                    ASSERT_TRUE(conv.Init(w, h, w));
                    EXPECT_EQ(conv.PackedCapacity(), size_t(w) * h * 2);
                }
}

// A field-size 720 x 288 converter takes 576 rows with double height.
TEST(PixelConverter, DoubleHeightAtFieldSize) {
    const int w = 720, h = 288;
    std::vector<uint8_t> src(size_t(w) * 4 * 2 * h);
    // A row is 2880 bytes, so i / 2880 adds the row number. The first term alone advances by 192
    // from row to row modulo 256 and would repeat every fourth row. With the row number the step
    // is 193, which repeats only after 256 rows, so a row taken from nearby is noticed.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + i / 2880);
    CPixelConverter conv;
    ASSERT_TRUE(conv.Init(w, h, w));
    HostPicture pic{src.data(), pixfmt::kRG32, w, h, w, false, src.size()};
    ASSERT_NE(conv.ConvertOutput(pic, true), nullptr);
    EXPECT_EQ(conv.PackedCapacity(), size_t(w) * h * 4);
    // The last of the 576 rows equals a single-height conversion of that row.
    CPixelConverter one;
    // Init refuses odd heights, so the reference converts two rows, 574 and 575, and both are
    // compared.
    ASSERT_TRUE(one.Init(w, 2, w));
    const uint8_t* ref = one.RGB32ToYUY2(src.data() + (2 * h - 2) * size_t(w) * 4, w, false, false);
    EXPECT_TRUE(
        SamePixels(conv.PackedBuffer() + (2 * h - 2) * size_t(w) * 2, 2 * w, ref, 2 * w, 2 * w, 2));
}

// An RGB24 row takes 3 x pitch bytes rounded up to a multiple of 4: width 2
// occupies 8 bytes, pitch 3 12 and pitch 5 16. The source buffers end with
// the last pixel, so a wrong row step reads past them.
TEST(PixelConverter, Rgb24RowsArePaddedToFourBytes) {
    struct Case {
        int pitch, rowBytes;
    } const cases[] = {{2, 8}, {3, 12}, {5, 16}};
    for (const auto& ks : kBoth)
        for (const Case& c : cases) {
            const int w = 2, h = 4;
            // For pitch 2 this is 3 * 8 + 6 = 30 bytes, with no padding after the fourth row.
            HostBuffer src(size_t(c.rowBytes) * (h - 1) + 3 * w);
            for (int r = 0; r < h; ++r)  // rows alternate white and black
                std::memset(src.data() + r * c.rowBytes, r % 2 ? 0 : 255, 3 * w);
            CPixelConverter conv(ks.k);
            ASSERT_TRUE(conv.Init(w, h, w));
            HostPicture pic{src.data(), pixfmt::kRG24, w, h, c.pitch, false, src.size};
            const uint8_t* out = conv.ConvertInput(pic);
            ASSERT_NE(out, nullptr);
            for (int r = 0; r < h; ++r)
                EXPECT_EQ(out[r * w], r % 2 ? 16 : 235)
                    << ks.name << " pitch " << c.pitch << " row " << r;
            const uint8_t* yuy2 = conv.ConvertOutput(pic, false);
            ASSERT_NE(yuy2, nullptr);
            for (int r = 0; r < h; ++r) EXPECT_EQ(yuy2[r * 4], r % 2 ? 16 : 235);
        }
}

// With flip the first source row ends up as the last output row.
TEST(PixelConverter, FlipPutsTheFirstSourceRowLast) {
    const int w = 20, h = 6;
    for (int bpp : {3, 4}) {
        const size_t row = RowBytesRgb(bpp, w);
        std::vector<uint8_t> src(row * h, 0);
        std::memset(src.data(), 255, bpp * w);  // first row white, the rest black
        CPixelConverter conv;
        ASSERT_TRUE(conv.Init(w, h, w));
        const uint32_t fourcc = bpp == 4 ? pixfmt::kRG32 : pixfmt::kRG24;
        // The sixth value marks the picture as bottom-up, which is what makes both conversions
        // reverse the rows.
        HostPicture pic{src.data(), fourcc, w, h, w, true, src.size()};
        const uint8_t* planar = conv.ConvertInput(pic);
        ASSERT_NE(planar, nullptr);
        for (int r = 0; r < h; ++r) EXPECT_EQ(planar[r * w + 5], r == h - 1 ? 235 : 16) << r;
        // In packed output the luma of pixel x sits at byte 2 * x, so offset 10 looks at column 5,
        // the same column as in the planar check.
        const uint8_t* yuy2 = conv.ConvertOutput(pic, false);
        ASSERT_NE(yuy2, nullptr);
        for (int r = 0; r < h; ++r) EXPECT_EQ(yuy2[r * 2 * w + 10], r == h - 1 ? 235 : 16) << r;
    }
}

// What a host describes wrongly is refused, never read past.
TEST(PixelConverter, RefusesPicturesItCannotRead) {
    const int w = 16, h = 8;
    // Larger than any picture described below, so a case that is accepted by mistake fails the
    // expectation instead of reading outside the vector.
    std::vector<uint8_t> big(4 * 64 * 64, 0);
    CPixelConverter conv;
    ASSERT_TRUE(conv.Init(w, h, w));
    const size_t rgb32Bytes = CPixelConverter::SourceBytes(pixfmt::kRG32, w, h, w);
    struct Case {
        const char* what;
        // The pictures with another width or height are consistent in themselves. They are refused
        // because their size differs from the one given to Init.
        HostPicture pic;
        bool output;
    } const cases[] = {
        {"unknown code", {big.data(), MakeFourcc('U', 'Y', 'V', 'Y'), w, h, w}, false},
        {"pitch below width", {big.data(), pixfmt::kNV12, w, h, w - 2}, false},
        {"negative pitch", {big.data(), pixfmt::kRG32, w, h, -w}, false},
        {"other width", {big.data(), pixfmt::kYUY2, w + 2, h, w + 2}, false},
        {"other height", {big.data(), pixfmt::kIYUV, w, h + 2, w}, false},
        {"null picture", {nullptr, pixfmt::kRG24, w, h, w}, false},
        {"buffer too small", {big.data(), pixfmt::kRG32, w, h, w, false, rgb32Bytes - 1}, false},
        {"planar code to YUY2", {big.data(), pixfmt::kYV12, w, h, w}, true},
        {"double height, single-height buffer",
         {big.data(), pixfmt::kRG32, w, h, w, false, rgb32Bytes},
         true},
    };
    for (const Case& c : cases) {
        // Output cases ask for double height. That is what makes the last one fail, since its
        // stated size covers just h rows.
        uint8_t* out = c.output ? conv.ConvertOutput(c.pic, true) : conv.ConvertInput(c.pic);
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // The same converter has refused every case above and must still work, so a refusal may not
    // disturb its state. This size is one byte more than in the refused case, which fixes the
    // limit exactly.
    HostPicture exact{big.data(), pixfmt::kRG32, w, h, w, false, rgb32Bytes};
    EXPECT_NE(conv.ConvertInput(exact), nullptr) << "an exact buffer is enough";

    CPixelConverter empty;
    EXPECT_EQ(empty.FromNV12(big.data(), w), nullptr);
    EXPECT_EQ(empty.RGB32ToYUY2(big.data(), w, false, true), nullptr);
    struct Geometry {
        // Init needs a positive even width and height and a pitch no smaller than the width. Each
        // entry breaks one of these rules.
        int w, h, pitch;
    } const bad[] = {{0, 8, 8}, {16, 0, 16}, {15, 8, 16}, {16, 7, 16}, {16, 8, 14}, {-16, 8, 16}};
    for (const Geometry& g : bad) {
        CPixelConverter c;
        // A successful Init comes first, so that the zero capacity afterwards shows the earlier
        // buffers were given up and not merely never allocated.
        ASSERT_TRUE(c.Init(w, h, w));
        EXPECT_FALSE(c.Init(g.w, g.h, g.pitch)) << g.w << "x" << g.h << " pitch " << g.pitch;
        EXPECT_EQ(c.Capacity(), 0u);
        EXPECT_EQ(c.FromYUY2(big.data(), w), nullptr) << "a refused Init leaves it empty";
    }
}

// A planar result handed down the chain stays intact while the host asks for
// a packed conversion, even one that grows the packed buffer.
TEST(PixelConverter, PackedConversionLeavesThePlanarResultAlone) {
    const Yuv420 p = ScenePicture(32, 16, 11);
    CPixelConverter conv;
    ASSERT_TRUE(conv.Init(p.w, p.h, p.w));
    // NV12 has to be rearranged, so the planar result lies in the converter's own buffer. An
    // unpadded YV12 picture would be passed through, and the test would then watch host memory.
    HostBuffer nv12 = MakeNV12(p, p.w);
    const uint8_t* planar = conv.ConvertInput({nv12.data(), pixfmt::kNV12, p.w, p.h, p.w});
    ASSERT_NE(planar, nullptr);
    std::vector<uint8_t> rgb(size_t(p.w) * 4 * p.h * 2, 200);
    ASSERT_NE(conv.ConvertOutput({rgb.data(), pixfmt::kRG32, p.w, p.h, p.w}, true), nullptr);
    EXPECT_EQ(planar, conv.Buffer());
    EXPECT_TRUE(MatchesYV12(planar, p, 0));
}

// The vector kernels against the scalar ones on random rows of many widths
// and at every source and destination alignment.
TEST(PixelConverterKernels, Sse2MatchesScalarAtEveryWidthAndAlignment) {
    const PixelConverterKernels& c = PixelConverterKernelsC();
    const PixelConverterKernels& s = PixelConverterKernelsSSE2();
    std::mt19937 rng(5);
    std::vector<int> widths;
    // Even widths up to 70 give every even remainder after groups of 8, 16 or 32 pixels, including
    // rows too short for one group.
    for (int w = 2; w <= 70; w += 2) widths.push_back(w);
    widths.push_back(1920);
    widths.push_back(1922);
    for (int w : widths)
        for (int off = 0; off < 16; off += (w > 70 ? 5 : 1)) {
            SCOPED_TRACE(::testing::Message() << "width " << w << " offset " << off);
            // The offset reaches 15, so 32 spare bytes leave at least 17 after the last pixel of a
            // four-byte format.
            const size_t srcBytes = size_t(w) * 4 + 32;
            std::vector<uint8_t> s0(srcBytes), s1(srcBytes);
            for (auto& b : s0) b = uint8_t(rng());
            for (auto& b : s1) b = uint8_t(rng());
            auto planar = [&](auto fc, auto fs) {
                // All outputs of one call share a vector prefilled with 1, with gaps between them.
                // For w = 16 and offset 3 the luma rows start at 3 and 35 and the chroma rows at
                // 64 and 96. Comparing whole vectors therefore also catches a kernel that writes
                // outside its rows where the other does not. Only the luma destinations shift with
                // the offset.
                std::vector<uint8_t> a(4 * w + 64, 1), b(4 * w + 64, 1);
                fc(s0.data() + off, s1.data() + off, &a[off], &a[w + 16 + off], &a[2 * w + 32],
                   &a[3 * w + 48], w);
                fs(s0.data() + off, s1.data() + off, &b[off], &b[w + 16 + off], &b[2 * w + 32],
                   &b[3 * w + 48], w);
                return a == b;
            };
            auto packed = [&](auto fc, auto fs) {
                std::vector<uint8_t> a(2 * w + 32, 1), b(2 * w + 32, 1);
                fc(s0.data() + off, &a[off], w);
                fs(s0.data() + off, &b[off], w);
                return a == b;
            };
            EXPECT_TRUE(planar(c.rgb32ToPlanar, s.rgb32ToPlanar)) << "rgb32 to planar";
            EXPECT_TRUE(planar(c.rgb24ToPlanar, s.rgb24ToPlanar)) << "rgb24 to planar";
            EXPECT_TRUE(planar(c.yuy2ToPlanar, s.yuy2ToPlanar)) << "yuy2 to planar";
            EXPECT_TRUE(packed(c.rgb32ToYuy2, s.rgb32ToYuy2)) << "rgb32 to yuy2";
            EXPECT_TRUE(packed(c.rgb24ToYuy2, s.rgb24ToYuy2)) << "rgb24 to yuy2";
            // splitUV counts pairs, so w / 2 fills half of each vector. The rest stays zero and
            // reveals extra writes when the vectors are compared.
            std::vector<uint8_t> ua(w), va(w), ub(w), vb(w);
            c.splitUV(s0.data() + off, ua.data(), va.data(), w / 2);
            s.splitUV(s0.data() + off, ub.data(), vb.data(), w / 2);
            EXPECT_TRUE(ua == ub && va == vb) << "split UV";
        }
}

// Every RGB colour through both packed kernels: each pixel's luma and the
// chroma of each adjacent pair, over the whole cube.
TEST(PixelConverterKernels, Sse2MatchesScalarForEveryColour) {
    const PixelConverterKernels& c = PixelConverterKernelsC();
    const PixelConverterKernels& s = PixelConverterKernelsSSE2();
    // One pass covers every blue and green value for a fixed red, and 256 passes give all 16777216
    // colours.
    const int n = 65536;
    std::vector<uint8_t> src(4 * n), a(2 * n), b(2 * n);
    for (int r = 0; r < 256; ++r) {
        for (int i = 0; i < n; ++i) {
            // Blue is the low byte of i and green the next one: i = 0x1234 gives blue 0x34 and
            // green 0x12. The two pixels of a pair thus share red and green and differ by one in
            // blue.
            src[4 * i] = uint8_t(i);
            src[4 * i + 1] = uint8_t(i >> 8);
            src[4 * i + 2] = uint8_t(r);
            // The fourth byte varies from pixel to pixel, so a kernel that lets it into the sums
            // would differ from the other one.
            src[4 * i + 3] = uint8_t(i * 13);
        }
        // The whole batch is passed as a single row of 65536 pixels, which is why the comparison
        // below uses one row of 2 * n bytes.
        c.rgb32ToYuy2(src.data(), a.data(), n);
        s.rgb32ToYuy2(src.data(), b.data(), n);
        ASSERT_TRUE(SamePixels(a.data(), 2 * n, b.data(), 2 * n, 2 * n, 1)) << "red " << r;
    }
}
