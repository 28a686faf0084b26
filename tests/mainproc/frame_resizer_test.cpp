#include "mainproc/frame_resizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint8_t kCanary = 0xA5;

// A YV12 picture in one buffer (Y, then V, then U) with a margin of `pad`
// luma pixels on every side, so that views lie inside as in a padded history
// record. The buffer ends where the picture's buffer ends: reading it with a
// wrong stride runs past it.
struct Picture {
    int w, h, pitch, rows, pad;
    std::vector<uint8_t> bytes;
    Picture(int width, int height, int pitchBytes, int rowCount, int margin)
        : w(width),
          h(height),
          pitch(pitchBytes),
          rows(rowCount),
          pad(margin),
          bytes(size_t(pitchBytes) * rowCount * 3 / 2, kCanary) {}
    size_t size() const { return size_t(pitch) * rows; }
    uint8_t* baseY() { return bytes.data(); }
    uint8_t* baseV() { return bytes.data() + size(); }
    uint8_t* baseU() { return bytes.data() + size() * 5 / 4; }
    uint8_t* Y() { return baseY() + pad * pitch + pad; }
    uint8_t* V() { return baseV() + (pad / 2) * (pitch / 2) + pad / 2; }
    uint8_t* U() { return baseU() + (pad / 2) * (pitch / 2) + pad / 2; }
    // Plane 0 is Y, 1 is U, 2 is V; the view's sample at (x, y).
    uint8_t& At(int plane, int x, int y) {
        uint8_t* p = plane == 0 ? Y() : plane == 1 ? U() : V();
        return p[size_t(y) * (plane ? pitch / 2 : pitch) + x];
    }
    int PlaneW(int plane) const { return plane ? w / 2 : w; }
    int PlaneH(int plane) const { return plane ? h / 2 : h; }
    template <class F>
    void Fill(F f) {
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < PlaneH(p); ++y)
                for (int x = 0; x < PlaneW(p); ++x) At(p, x, y) = f(p, x, y);
    }
};

// Processed samples are even, unprocessed ones odd: every byte tells where it
// came from.
uint8_t Processed(int p, int x, int y) { return uint8_t(2 * ((x + 3 * y + 17 * p) % 60)); }
uint8_t Unprocessed(int p, int x, int y) { return uint8_t(129 + 2 * ((x + 5 * y + 11 * p) % 60)); }

void PointPicture(YuvBuffer& b, Picture& pic) {
    b.m_buffer = pic.bytes.data();
    b.m_baseY = pic.baseY();
    b.m_baseU = pic.baseU();
    b.m_baseV = pic.baseV();
    b.m_y = pic.Y();
    b.m_u = pic.U();
    b.m_v = pic.V();
}

// A job whose nearer reference is `near` (by the weights); the other
// reference holds no source picture.
struct Job {
    CVideoFrame job, near, far;
    Job(Picture& rendered, Picture& source, bool nearIsA) {
        PointPicture(job.m_picture, rendered);
        job.m_picture.m_y = job.m_picture.m_u = job.m_picture.m_v = nullptr;  // set by ScaleIn
        job.m_info.m_width = job.m_info.m_height = job.m_info.m_pitch = 7;
        PointPicture(near.m_source, source);
        job.m_pRefA = nearIsA ? &near : &far;
        job.m_pRefB = nearIsA ? &far : &near;
        job.m_weightA = nearIsA ? 1 : 3;
        job.m_weightB = nearIsA ? 3 : 1;
    }
};

// Which picture, and which column of it, a same-size view shows at column x
// of a plane w samples wide.
struct Origin {
    bool unprocessed;
    int x;
};
Origin ViewOrigin(int type, int x, int w) {
    const int half = w / 2, quarter = w / 4;
    switch (type) {
        case 1:
            return {x >= half, x};
        case 2:
            return {x < half, x};
        case 3:
            return x < half ? Origin{false, x + quarter} : Origin{true, x - half + quarter};
        case 4:
            return x < half ? Origin{true, x + quarter} : Origin{false, x - half + quarter};
        case 5:
            return {true, x};
        default:
            return {false, x};
    }
}

}  // namespace

// Same size: every sample of the delivered picture comes from the processed
// or the unprocessed picture as the type says, the divider is drawn only for
// split views with the flag, and nothing outside the picture is written.
TEST(FrameResizer, SameSizeDisplayTypes) {
    for (int w : {100, 720})
        for (int type = 0; type <= 7; ++type)
            for (bool divider : {false, true})
                for (bool nearIsA : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "width " << w << " type " << type << " divider " << divider
                                 << " near A " << nearIsA);
                    const int h = 12, bufW = (w + 15) & ~15, bufH = (h + 15) & ~15;
                    const int padded = bufW + 32;
                    Picture rendered(w, h, bufW, bufH, 0);
                    Picture source(w, h, padded, bufH + 32, 16);
                    rendered.Fill(Processed);
                    source.Fill(Unprocessed);
                    const std::vector<uint8_t> sourceBefore = source.bytes;
                    Job j(rendered, source, nearIsA);
                    CFrameResizer rs;
                    ASSERT_TRUE(rs.SetSizes(w, h, bufW, padded, w, h, w));
                    ASSERT_TRUE(rs.ScaleIn(&j.job, ArtifactStrength{0, 0, 0, 0}, type));
                    EXPECT_EQ(j.job.m_info.m_width, w);
                    EXPECT_EQ(j.job.m_info.m_height, h);
                    EXPECT_EQ(j.job.m_info.m_pitch, bufW);
                    EXPECT_EQ(j.job.m_picture.m_y, rendered.baseY());
                    EXPECT_EQ(j.job.m_picture.m_u, rendered.baseU());
                    EXPECT_EQ(j.job.m_picture.m_v, rendered.baseV());
                    EXPECT_TRUE(rs.ScaleOut(&j.job, type, divider));

                    const int shown = type >= 1 && type <= 5 ? type : 0;
                    for (int p = 0; p < 3; ++p) {
                        const int pw = rendered.PlaneW(p);
                        for (int y = 0; y < rendered.PlaneH(p); ++y)
                            for (int x = 0; x < pw; ++x) {
                                const Origin o = ViewOrigin(shown, x, pw);
                                int expect =
                                    o.unprocessed ? Unprocessed(p, o.x, y) : Processed(p, o.x, y);
                                if (p == 0 && divider && (shown == 1 || shown == 2) &&
                                    (x == w / 2 - 1 || x == w / 2))
                                    expect = 255;
                                ASSERT_EQ(rendered.At(p, x, y), expect)
                                    << "plane " << p << " at (" << x << "," << y << ")";
                            }
                        // Stride padding and the rows below the picture.
                        for (int y = 0; y < rendered.rows / (p ? 2 : 1); ++y)
                            for (int x = (y < rendered.PlaneH(p) ? pw : 0);
                                 x < rendered.pitch / (p ? 2 : 1); ++x)
                                ASSERT_EQ(rendered.At(p, x, y), kCanary)
                                    << "plane " << p << " outside at (" << x << "," << y << ")";
                    }
                    EXPECT_EQ(source.bytes, sourceBefore);
                }
}

// Examples spelled out: type 1 at width 720 takes unprocessed
// columns 360..719 and the divider sits at 359 and 360; type 3 at width 100
// puts processed 25..74 into 0..49 and unprocessed 25..74 into 50..99.
TEST(FrameResizer, SameSizeExamples) {
    struct Case {
        int w, type;
        int col, fromCol;
        bool unprocessed;
    } const cases[] = {
        {720, 1, 359, 359, false}, {720, 1, 361, 361, true}, {720, 1, 719, 719, true},
        {100, 3, 0, 25, false},    {100, 3, 49, 74, false},  {100, 3, 50, 25, true},
        {100, 3, 99, 74, true},    {100, 4, 0, 25, true},    {100, 4, 50, 25, false},
    };
    for (const Case& c : cases) {
        const int h = 4, bufW = (c.w + 15) & ~15;
        Picture rendered(c.w, h, bufW, 16, 0), source(c.w, h, bufW + 32, 48, 16);
        rendered.Fill(Processed);
        source.Fill(Unprocessed);
        Job j(rendered, source, true);
        CFrameResizer rs;
        ASSERT_TRUE(rs.SetSizes(c.w, h, bufW, bufW + 32, c.w, h, c.w));
        ASSERT_TRUE(rs.ScaleIn(&j.job, ArtifactStrength{}, c.type));
        ASSERT_TRUE(rs.ScaleOut(&j.job, c.type, false));
        for (int y = 0; y < h; ++y)
            EXPECT_EQ(rendered.At(0, c.col, y),
                      c.unprocessed ? Unprocessed(0, c.fromCol, y) : Processed(0, c.fromCol, y))
                << "width " << c.w << " type " << c.type << " column " << c.col;
    }
    // The divider columns themselves.
    Picture rendered(720, 4, 720, 16, 0), source(720, 4, 752, 48, 16);
    rendered.Fill(Processed);
    source.Fill(Unprocessed);
    Job j(rendered, source, false);
    CFrameResizer rs;
    ASSERT_TRUE(rs.SetSizes(720, 4, 720, 752, 720, 4, 720));
    ASSERT_TRUE(rs.ScaleIn(&j.job, ArtifactStrength{}, 1));
    ASSERT_TRUE(rs.ScaleOut(&j.job, 1, true));
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(rendered.At(0, 358, y), Processed(0, 358, y));
        EXPECT_EQ(rendered.At(0, 359, y), 255);
        EXPECT_EQ(rendered.At(0, 360, y), 255);
        EXPECT_EQ(rendered.At(0, 361, y), Unprocessed(0, 361, y));
    }
}

// Scaled output, 720x576 to 1280x720: the job is delivered at the output size
// on its output-size picture. Flat planes keep their values through any of the
// filters, so each output column shows which picture it was scaled from.
TEST(FrameResizer, ScaledDisplayTypes) {
    const int w = 720, h = 576, ow = 1280, oh = 720;
    const int bufW = 720, bufH = 576, padded = bufW + 32;
    const uint8_t flatP[3] = {80, 90, 100}, flatS[3] = {200, 210, 220};
    Picture rendered(w, h, bufW, bufH, 0), source(w, h, padded, bufH + 32, 16);
    rendered.Fill([&](int p, int, int) { return flatP[p]; });
    source.Fill([&](int p, int, int) { return flatS[p]; });
    CFrameResizer rs;
    ASSERT_TRUE(rs.SetSizes(w, h, bufW, padded, ow, oh, ow));
    for (int type = 0; type <= 6; ++type) {
        SCOPED_TRACE(::testing::Message() << "type " << type);
        std::vector<uint8_t> out(size_t(ow) * oh * 3 / 2 + 64, kCanary);
        Job j(rendered, source, true);
        j.job.m_output.m_buffer = out.data();
        j.job.m_output.m_y = out.data();
        j.job.m_output.m_v = out.data() + size_t(ow) * oh;
        j.job.m_output.m_u = out.data() + size_t(ow) * oh * 5 / 4;
        ASSERT_TRUE(rs.ScaleIn(&j.job, ArtifactStrength{}, type));
        EXPECT_EQ(j.job.m_info.m_width, ow);
        EXPECT_EQ(j.job.m_info.m_height, oh);
        EXPECT_EQ(j.job.m_info.m_pitch, ow);
        EXPECT_EQ(j.job.m_picture.m_y, j.job.m_output.m_y);
        EXPECT_EQ(j.job.m_picture.m_u, j.job.m_output.m_u);
        EXPECT_EQ(j.job.m_picture.m_v, j.job.m_output.m_v);
        const int shown = type <= 5 ? type : 0;
        // ScaleIn writes only the processed picture's columns.
        for (int x = 0; x < ow; ++x) {
            const bool unprocessed = shown == 5 || ((shown == 1 || shown == 3) && x >= ow / 2) ||
                                     ((shown == 2 || shown == 4) && x < ow / 2);
            ASSERT_EQ(out[size_t(oh / 2) * ow + x], unprocessed ? kCanary : flatP[0])
                << "after ScaleIn at column " << x;
        }
        ASSERT_TRUE(rs.ScaleOut(&j.job, type, true));
        const uint8_t* planes[3] = {j.job.m_output.m_y, j.job.m_output.m_u, j.job.m_output.m_v};
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? ow / 2 : ow, ph = p ? oh / 2 : oh;
            for (int y = 0; y < ph; y += 7)
                for (int x = 0; x < pw; ++x) {
                    bool unprocessed;
                    switch (shown) {
                        case 1:
                            unprocessed = x >= pw / 2;
                            break;
                        case 2:
                            unprocessed = x < pw / 2;
                            break;
                        case 3:
                            unprocessed = x >= pw / 2;
                            break;
                        case 4:
                            unprocessed = x < pw / 2;
                            break;
                        case 5:
                            unprocessed = true;
                            break;
                        default:
                            unprocessed = false;
                    }
                    int expect = unprocessed ? flatS[p] : flatP[p];
                    if (p == 0 && (shown == 1 || shown == 2) && (x == ow / 2 - 1 || x == ow / 2))
                        expect = 255;
                    ASSERT_EQ(planes[p][size_t(y) * pw + x], expect)
                        << "plane " << p << " at (" << x << "," << y << ")";
                }
        }
        for (size_t i = size_t(ow) * oh * 3 / 2; i < out.size(); ++i)
            ASSERT_EQ(out[i], kCanary) << "past the output picture";
    }
}

// Jobs the resizer cannot handle are refused without a write.
TEST(FrameResizer, RefusesWhatItCannotDo) {
    Picture rendered(64, 32, 64, 32, 0), source(64, 32, 96, 64, 16);
    rendered.Fill(Processed);
    const std::vector<uint8_t> before = rendered.bytes;
    CFrameResizer rs;
    Job j(rendered, source, true);
    EXPECT_FALSE(rs.ScaleIn(&j.job, ArtifactStrength{}, 0)) << "unconfigured";

    struct Sizes {
        int iw, ih, is, vs, ow, oh, os;
    } const bad[] = {{0, 32, 64, 96, 64, 32, 64},    {64, 32, 60, 96, 64, 32, 64},
                     {64, 32, 64, 60, 64, 32, 64},   {64, 32, 64, 96, 0, 32, 0},
                     {64, 32, 64, 96, 128, 64, 100}, {6, 6, 16, 16, 12, 12, 12}};
    for (const Sizes& s : bad) {
        ASSERT_TRUE(rs.SetSizes(64, 32, 64, 96, 64, 32, 64));
        EXPECT_FALSE(rs.SetSizes(s.iw, s.ih, s.is, s.vs, s.ow, s.oh, s.os)) << s.iw << "x" << s.ih;
        EXPECT_FALSE(rs.ScaleIn(&j.job, ArtifactStrength{}, 0)) << "a refused size unconfigures";
    }

    // Scaling without an output-size picture leaves the job at the input size.
    ASSERT_TRUE(rs.SetSizes(64, 32, 64, 96, 128, 64, 128));
    EXPECT_FALSE(rs.ScaleIn(&j.job, ArtifactStrength{}, 0));
    EXPECT_EQ(j.job.m_info.m_width, 7);

    // A split view whose nearer reference holds no source picture.
    ASSERT_TRUE(rs.SetSizes(64, 32, 64, 96, 64, 32, 64));
    j.job.m_weightA = 5;  // the far record, without a source, is now nearer
    ASSERT_TRUE(rs.ScaleIn(&j.job, ArtifactStrength{}, 1));
    EXPECT_FALSE(rs.ScaleOut(&j.job, 1, true));
    EXPECT_TRUE(rs.ScaleOut(&j.job, 0, true)) << "the normal view needs no source";
    EXPECT_EQ(rendered.bytes, before);
}
