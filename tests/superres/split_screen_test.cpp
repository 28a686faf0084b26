// The split and compare views of the super-resolution output workers, in a
// record laid out as a worker's: every display type at equal sizes and with
// the output enlarged or reduced, against a model of the views written with
// plain loops, and rectangles that reach outside the pictures.
#include "superres/split_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/pictures.h"
#include "kernels/polyphase_scaler.h"
#include "kvmirel/CVideoFrame.h"

namespace {

int Align16(int v) { return (v + 15) & ~15; }

// One picture of W x H in the worker's layout: Y, then V at pitch x aligned
// height, then U a quarter further, chroma at half the pitch.
struct Picture {
    int w = 0, h = 0, pitch = 0, rows = 0;
    std::vector<uint8_t> bytes;
    Picture(int width, int height) : w(width), h(height), pitch(Align16(width)) {
        rows = Align16(height);
        bytes.assign(static_cast<size_t>(pitch) * rows * 3 / 2, 0);
    }
    size_t Luma() const { return static_cast<size_t>(pitch) * rows; }
    uint8_t* Y() { return bytes.data(); }
    uint8_t* V() { return bytes.data() + Luma(); }
    uint8_t* U() { return bytes.data() + Luma() * 5 / 4; }
    // plane 0: Y, 1: U, 2: V.
    uint8_t& At(int plane, int x, int y) {
        const size_t at = plane == 0 ? static_cast<size_t>(y) * pitch + x
                                     : Luma() * (plane == 1 ? 5 : 4) / 4 +
                                           static_cast<size_t>(y) * (pitch / 2) + x;
        return bytes[at];
    }
    int Width(int plane) const { return plane ? w / 2 : w; }
    int Height(int plane) const { return plane ? h / 2 : h; }
    YuvBuffer View() {
        YuvBuffer b{};
        b.m_buffer = b.m_baseY = b.m_y = Y();
        b.m_baseU = b.m_u = U();
        b.m_baseV = b.m_v = V();
        return b;
    }
    // Scene texture with noise; `bright` lifts it so that two pictures
    // never agree.
    void Fill(uint32_t seed, bool bright) {
        for (int p = 0; p < 3; ++p) {
            testpic::Plane s(Width(p), Height(p));
            testpic::FillScene(s, seed + p, 6);
            for (int y = 0; y < Height(p); ++y)
                for (int x = 0; x < Width(p); ++x)
                    At(p, x, y) = static_cast<uint8_t>(s.at(x, y) / 2 + (bright ? 128 : 0));
        }
    }
};

// A record as a worker holds it: the processed picture at the output size,
// the unprocessed one at the input size.
struct Worker {
    Picture out, src;
    CVideoFrame frame;
    CPolyphaseScaler luma, chroma;
    Worker(int inW, int inH, int outW, int outH) : out(outW, outH), src(inW, inH) {
        out.Fill(1, false);
        src.Fill(7, true);
        frame.m_info.m_width = outW;
        frame.m_info.m_height = outH;
        frame.m_info.m_pitch = out.pitch;
        frame.m_picture = out.View();
        frame.m_source = src.View();
        frame.m_hasSource = true;
        luma.ConfigureCentred(inW, inH, src.pitch, src.pitch, outW, outH, out.pitch);
        chroma.ConfigureCentred(inW / 2, inH / 2, src.pitch / 2, src.pitch / 2, outW / 2, outH / 2,
                                out.pitch / 2);
    }
};

// The view of `type` composed from the processed picture `p` and the
// unprocessed picture `s`, as the workers' composition describes it: for a
// compare view the central half of the processed picture moves to its side;
// at equal sizes the unprocessed part is copied, otherwise it is the
// unprocessed picture scaled bilinearly over the type's region (`scaled`, a
// whole-picture bilinear scaling, supplies those columns); split views get
// a white divider at luma columns W/2 - 1 and W/2.
Picture Model(Picture p, Picture& s, Picture& scaled, int type) {
    const Picture processed = p;
    const bool same = p.w == s.w && p.h == s.h;
    // A rectangle of all rows, luma columns [x0, x1) to column dx; chroma
    // columns [x0/2, x0/2 + (x1 - x0)/2) to column dx/2.
    auto rect = [&](Picture& from, int x0, int x1, int dx) {
        for (int y = 0; y < p.h; ++y)
            for (int x = x0; x < x1; ++x) p.At(0, dx + x - x0, y) = from.At(0, x, y);
        for (int c = 1; c < 3; ++c)
            for (int y = 0; y < p.h / 2; ++y)
                for (int i = 0; i < (x1 - x0) / 2; ++i)
                    p.At(c, dx / 2 + i, y) = from.At(c, x0 / 2 + i, y);
    };
    Picture before = processed;
    const int W = p.w;
    if (type == 3) rect(before, W / 4, 3 * W / 4, 0);
    if (type == 4) rect(before, W / 4, 3 * W / 4, W / 2);
    if (same) {
        if (type == 1) rect(s, W / 2, W, W / 2);
        if (type == 2) rect(s, 0, W / 2, 0);
        if (type == 3) rect(s, W / 4, 3 * W / 4, W / 2);
        if (type == 4) rect(s, W / 4, 3 * W / 4, 0);
        if (type == 5) rect(s, 0, W, 0);
    } else {
        // Each plane by its own width: output column x of the region takes
        // column x - shift of the scaled picture.
        for (int c = 0; c < 3; ++c) {
            const int w = p.Width(c);
            int x0 = 0, x1 = 0, shift = 0;
            if (type == 1) x0 = w / 2, x1 = w;
            if (type == 2) x0 = 0, x1 = w / 2;
            if (type == 3) shift = w / 2 - w / 4, x0 = w / 4 + shift, x1 = 3 * w / 4 + shift;
            if (type == 4) x0 = 0, x1 = 3 * w / 4 - w / 4, shift = -(w / 4);
            if (type == 5) x0 = 0, x1 = w;
            for (int y = 0; y < p.Height(c); ++y)
                for (int x = x0; x < x1; ++x) p.At(c, x, y) = scaled.At(c, x - shift, y);
        }
    }
    if (type == 1 || type == 2)
        for (int y = 0; y < p.h; ++y) p.At(0, W / 2 - 1, y) = p.At(0, W / 2, y) = 255;
    return p;
}

::testing::AssertionResult SamePicture(Picture& a, Picture& b) {
    const char* names[3] = {"Y", "U", "V"};
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < a.Height(c); ++y)
            for (int x = 0; x < a.Width(c); ++x)
                if (a.At(c, x, y) != b.At(c, x, y))
                    return ::testing::AssertionFailure()
                           << names[c] << " differs first at (" << x << ", " << y
                           << "): " << int(a.At(c, x, y)) << " vs " << int(b.At(c, x, y));
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(SplitScreen, EveryTypeAtEqualAndOtherSizesMatchesTheModel) {
    const struct {
        int inW, inH, outW, outH;
    } sizes[] = {
        {96, 64, 96, 64},    // equal, quarters even
        {102, 66, 102, 66},  // equal, odd half and quarter, slack columns
        {96, 64, 150, 100},  // enlarged
        {128, 96, 102, 70},  // reduced
    };
    for (const auto& z : sizes) {
        for (int type = 0; type <= 6; ++type) {
            SCOPED_TRACE(testing::Message() << z.inW << "x" << z.inH << " to " << z.outW << "x"
                                            << z.outH << ", type " << type);
            Worker w(z.inW, z.inH, z.outW, z.outH);
            // The whole unprocessed picture at the output size, from scalers
            // of their own.
            Picture scaled(z.outW, z.outH);
            CPolyphaseScaler l, c;
            l.ConfigureCentred(z.inW, z.inH, w.src.pitch, w.src.pitch, z.outW, z.outH,
                               scaled.pitch);
            c.ConfigureCentred(z.inW / 2, z.inH / 2, w.src.pitch / 2, w.src.pitch / 2, z.outW / 2,
                               z.outH / 2, scaled.pitch / 2);
            l.ScaleBilinear(w.src.Y(), scaled.Y(), 5);
            c.ScaleBilinear(w.src.U(), scaled.U(), 5);
            c.ScaleBilinear(w.src.V(), scaled.V(), 5);
            Picture expected = type >= 1 && type <= 5 ? Model(w.out, w.src, scaled, type) : w.out;
            const Picture source = w.src;
            CopySplitScreen(w.frame, type, z.inW, z.inH, w.luma, w.chroma);
            EXPECT_TRUE(SamePicture(w.out, expected));
            EXPECT_TRUE(w.src.bytes == source.bytes) << "the unprocessed picture is read only";
        }
    }
}

// Scalers set up for another picture would write at their own size: the
// view is then left as it is rather than written past the record.
TEST(SplitScreen, ScalersOfAnotherSizeLeaveThePictureAlone) {
    Worker w(96, 64, 150, 100);
    w.luma.ConfigureCentred(96, 64, 96, 96, 300, 200, 304);
    const Picture before = w.out;
    CopySplitScreen(w.frame, 1, 96, 64, w.luma, w.chroma);
    EXPECT_TRUE(w.out.bytes == before.bytes);
}

// Rectangles reaching past either picture copy only what lies inside both.
TEST(SplitScreen, CopyRectClipsToBothPictures) {
    const struct {
        int x0, y0, x1, y1, dx, dy;
    } cases[] = {
        {0, 0, 32, 16, 8, 4},      // inside
        {-8, -6, 24, 12, 0, 0},    // starts before the source
        {40, 0, 120, 64, 50, 10},  // past the source's right and the destination's bottom
        {0, 0, 96, 64, 80, 60},    // lands mostly past the destination
        {10, 10, 20, 20, -4, -2},  // lands before the destination
        {20, 20, 10, 30, 0, 0},    // empty
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(testing::Message() << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1
                                        << " to " << r.dx << "," << r.dy);
        Worker w(96, 64, 96, 64);
        Picture expected = w.out;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const int tx = r.dx + x - r.x0, ty = r.dy + y - r.y0;
                if (x >= 0 && y >= 0 && x < 96 && y < 64 && tx >= 0 && ty >= 0 && tx < 96 &&
                    ty < 64)
                    expected.At(0, tx, ty) = w.src.At(0, x, y);
            }
        CopyRect(w.frame, w.frame, r.x0, r.y0, r.x1, r.y1, r.dx, r.dy, true);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x)
                ASSERT_EQ(w.out.At(0, x, y), expected.At(0, x, y)) << x << "," << y;
    }
}
