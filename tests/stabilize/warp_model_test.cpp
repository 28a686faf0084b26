// Independent models of the stabiliser's two renderers, written as plain
// loops from the rules they follow: the separable shift-and-zoom scalers
// (luma and both chroma planes, through the engine's output) and the
// rotate-shift-zoom warper (its shift path and its turn, luma and chroma).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/pictures.h"
#include "stabilize/rotate_warper.h"
#include "stabilize/stabilizer_engine.h"

namespace {

using Picture = std::vector<uint8_t>;

// A YV12 picture of pitch x planeHeight (luma, then V, then U) holding a
// w x h crop of the clip, optionally darkened with black bars top and bottom;
// what lies outside the picture is noise the renderers must not show.
Picture ClipYv12(const testpic::Y4mFrame& f, int w, int h, int pitch, int planeH, bool dark,
                 int bars) {
    // The seed depends only on the size, so the noise is the same on each run.
    std::mt19937 g(static_cast<uint32_t>(w * 7 + h));
    Picture p(static_cast<size_t>(pitch) * planeH * 3 / 2);
    // The whole buffer is filled with noise first and the visible part is overwritten afterwards,
    // which leaves noise in the padding right of and below the picture.
    for (auto& v : p) v = static_cast<uint8_t>(g());
    auto put = [&](int y, int v, bool luma) {
        // Darkening squeezes luma into 10 to 52 and cuts the chroma contrast to a third around the
        // neutral 128, giving 86 to 170.
        if (dark) v = luma ? 10 + v / 6 : 128 + (v - 128) / 3;
        // Applied after the darkening so that the bars keep exactly 16 and 128.
        if (y < bars || y >= (luma ? h : h / 2) - bars) v = luma ? 16 : 128;
        return static_cast<uint8_t>(v);
    };
    // The crop is taken from the top left corner, so the clip must be at least w x h. Source rows
    // step by the clip's width, target rows by the pitch.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[y * pitch + x] = put(y, f.y[y * f.width + x], true);
    const size_t plane = static_cast<size_t>(pitch) * planeH;
    const int cp = pitch / 2;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            p[plane + y * cp + x] = put(y, f.v[y * (f.width / 2) + x], false);
            // V fills a quarter of the luma size directly after luma, so U begins at five
            // quarters.
            p[plane * 5 / 4 + y * cp + x] = put(y, f.u[y * (f.width / 2) + x], false);
        }
    return p;
}

// One plane of the shift scaler: the window margin + offset, scaled back to
// size x size with two bilinear passes (Q14 weights, 6 fraction bits between).
void ModelShiftPlane(const uint8_t* src, uint8_t* dst, int W, int H, int pitch, int mx, int my,
                     float ox, float oy) {
    // pos counts from the first sample of the window, not of the plane, and w0 + w1 is 16384.
    struct Tap {
        int pos, w0, w1;
    };
    auto axis = [](int size, int margin, float offset) {
        std::vector<Tap> t(size);
        const int span = size - 2 * margin;
        const float base = static_cast<float>(margin) + offset;
        for (int i = 0; i < size; ++i) {
            // Only the fraction of the start enters here; its whole part moves the source pointer
            // through left and top. With width 352, margin 17 and offset 7.25 the start is 24.25,
            // so left is 24 and the first f is 0.25, giving weights 12288 and 4096.
            const float f = (base - std::trunc(base)) + static_cast<float>(i) * span / size;
            const int g = static_cast<int>(f);
            // At the end of the window the full weight goes to the second tap. In the same example
            // span is 318 and the last f is about 317.35, so pos becomes 316 with weight 16384 on
            // sample 317, and nothing past the window is read.
            const float frac = g < span - 1 ? f - static_cast<float>(g) : 1.0f;
            const int w1 = static_cast<int>(std::lround(frac * 16384.0f));
            t[i] = Tap{std::min(span - 2, g), 16384 - w1, w1};
        }
        return t;
    };
    const std::vector<Tap> xs = axis(W, mx, ox), ys = axis(H, my, oy);
    const int left = static_cast<int>(std::trunc(mx + ox)),
              top = static_cast<int>(std::trunc(my + oy));
    // The horizontal pass covers all rows of the window before the vertical pass, which then picks
    // pairs of them by ys[i].pos.
    std::vector<std::vector<int>> rows(H - 2 * my, std::vector<int>(W));
    for (int r = 0; r < H - 2 * my; ++r) {
        const uint8_t* s = src + static_cast<size_t>(top + r) * pitch + left;
        for (int i = 0; i < W; ++i)
            rows[r][i] = (xs[i].w0 * s[xs[i].pos] + xs[i].w1 * s[xs[i].pos + 1]) >> 8;
    }
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            // The row values carry 6 fraction bits and the weights 14, hence the shift by 20;
            // 524288 is half a unit, for rounding. The largest sum, 16320 * 16384 plus that half,
            // fits in an int.
            const int v =
                (ys[i].w0 * rows[ys[i].pos][j] + ys[i].w1 * rows[ys[i].pos + 1][j] + 524288) >> 20;
            // Weights can be negative. In the 198x150 case the chroma start is 3 - 3.5 = -0.5,
            // which truncates to 0 and gives the first sample weights 24576 and -8192. Such a
            // sample is extrapolated and can leave the range 0 to 255.
            dst[static_cast<size_t>(i) * pitch + j] = testpic::Clamp255(v);
        }
}

struct Delivered {
    Picture rendered;
    // Must be set before a frame is output, because the callback is not told how large the picture
    // is.
    size_t bytes = 0;
    static int Take(void* context, const uint8_t*, const uint8_t* rendered, int, int64_t, int64_t) {
        Delivered* d = static_cast<Delivered*>(context);
        // A copy is taken so that the test can compare the picture after the callback has
        // returned.
        d->rendered.assign(rendered, rendered + d->bytes);
        return 1;
    }
};

TEST(StabiliserModel, ShiftScalersRenderLumaAndBothChromaPlanes) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    const struct {
        int w, h, strength;
        float cx, cy;
        bool dark;
        int bars;
    } cases[] = {{352, 288, 50, 7.25f, -5.5f, false, 0}, {352, 288, 80, -27.9f, 12.3f, false, 0},
                 {250, 146, 100, 3.5f, 2.75f, true, 12}, {250, 146, 60, 0.0f, 0.0f, false, 0},
                 {198, 150, 40, -7.0f, -5.0f, false, 0}, {320, 240, 100, 31.6f, -23.8f, true, 20},
                 {96, 64, 30, -1.3f, 0.6f, false, 0}};
    for (const auto& c : cases) {
        CStabilizerEngine e;
        ASSERT_EQ(e.Init(1, c.strength, c.w, c.h, 4, 3), 1);
        int pitch = 0, planeH = 0, infoOffset = 0;
        // Pitch and plane height come from the engine, so this follows Init and precedes building
        // the source, which has to match the slot layout byte for byte.
        e.GetSlotGeometry(&pitch, &planeH, &infoOffset);
        const Picture src = ClipYv12(clip[1], c.w, c.h, pitch, planeH, c.dark, c.bars);
        Delivered d;
        d.bytes = src.size();
        e.SetOutputCallback(&Delivered::Take, &d);
        int count = 0, index = 0;
        uint8_t* slot = e.m_ring.AcquireSlot(&count, &index);
        ASSERT_TRUE(slot);
        std::memcpy(slot, src.data(), src.size());
        StabilizerSlotInfo* info = e.Info(index);
        // Marks the slot as analysed and sets the correction by hand, so that the renderer is
        // tested with a chosen shift and no measured motion. This is done between acquiring and
        // committing the slot.
        info->m_analysed = 1;
        info->m_corrX = c.cx;
        info->m_corrY = c.cy;
        ASSERT_TRUE(e.m_ring.CommitSlot(1));
        e.OutputFrame(true);
        // If the callback never ran, the picture is empty, and the comparisons below would read
        // past its end.
        ASSERT_EQ(d.rendered.size(), src.size());

        // Integer division throughout: 250x146 at strength 100 gives margins 25 and 14, and the
        // chroma planes then use 12 and 7 with half the correction.
        const int margin = c.w * c.strength / 1000, marginY = c.h * margin / c.w;
        Picture want(src.size(), 0);
        ModelShiftPlane(src.data(), want.data(), c.w, c.h, pitch, margin, marginY, c.cx, c.cy);
        const size_t plane = static_cast<size_t>(pitch) * planeH;
        for (size_t at : {plane, plane * 5 / 4})
            ModelShiftPlane(src.data() + at, want.data() + at, c.w / 2, c.h / 2, pitch / 2,
                            margin / 2, marginY / 2, 0.5f * c.cx, 0.5f * c.cy);
        // Only the visible part is compared; the model leaves zeros in the padding.
        EXPECT_TRUE(testpic::SamePixels(d.rendered.data(), pitch, want.data(), pitch, c.w, c.h))
            << "luma " << c.w << "x" << c.h << " strength " << c.strength;
        for (size_t at : {plane, plane * 5 / 4})
            EXPECT_TRUE(testpic::SamePixels(d.rendered.data() + at, pitch / 2, want.data() + at,
                                            pitch / 2, c.w / 2, c.h / 2))
                << (at == plane ? "V " : "U ") << c.w << "x" << c.h << " strength " << c.strength;
    }
}

// The warper: crop, tables, then the shift path (angle 0) or the turn.
struct WarpModel {
    int W, H, pitch, planeH, cropX, cropY;
    // Relates the sample spacing of the two axes. For 352x288 at 4:3 it is (352 / 4) / (288 / 3) =
    // 88 / 96, about 0.917. Render multiplies y by it before turning and divides afterwards, so
    // the turn is made in equal units both ways.
    float scaleY;

    // The crop that hides the corners of a turn by +-angle.
    static void Crop(int W, int H, int mx, int my, double angle, int* cxOut, int* cyOut) {
        if (angle == 0) {
            *cxOut = mx;
            *cyOut = my;
            return;
        }
        const int hw = W / 2, hh = H / 2;
        struct P {
            double x, y;
        };
        // Turns a point about the picture centre and moves it by the margins. The turned
        // coordinate is truncated before the whole offset is added; truncating the sum instead
        // would round negative values the other way and could change the crop by one.
        auto turn = [&](double phi, double x, double y) {
            return P{static_cast<double>(static_cast<int>(x * std::cos(phi) - y * std::sin(phi)) +
                                         mx + hw),
                     static_cast<double>(static_cast<int>(x * std::sin(phi) + y * std::cos(phi)) +
                                         my + hh)};
        };
        const P a = turn(-angle, -hw, -hh), b = turn(-angle, -hw, H - 1 - hh),
                c = turn(-angle, W - 1 - hw, -hh);
        const P d = turn(angle, -hw, -hh), e = turn(angle, -hw, H - 1 - hh),
                f = turn(angle, W - 1 - hw, -hh);
        // Intersects the left edges of the two turned pictures with the last and first rows inside
        // the margins; the larger column hides both corners. y1 and y2 do the same with the top
        // edges and the outer columns.
        const int x1 = static_cast<int>(a.x + (b.x - a.x) / (b.y - a.y) * ((H - my - 1) - a.y));
        const int x2 = static_cast<int>(d.x + (e.x - d.x) / (e.y - d.y) * (my - d.y));
        const int cx = std::max(x1, x2);
        const int y1 = static_cast<int>(d.y + (f.y - d.y) / (f.x - d.x) * ((W - mx - 1) - d.x));
        const int y2 = static_cast<int>(a.y + (c.y - a.y) / (c.x - a.x) * (mx - a.x));
        const int cy = std::max(y1, y2);
        // The smaller crop is enlarged to keep the picture's proportions. For 352x288 with margins
        // 17 and 14 and angle 0.03 the edges give 21 and 19; 352 * 19 / 288 is 23, more than 21,
        // so the crop becomes 23 by 19.
        if (cx < W * cy / H) {
            *cxOut = W * cy / H;
            *cyOut = cy;
        } else {
            *cxOut = cx;
            *cyOut = H * cx / W;
        }
    }

    Picture Render(const Picture& src, float shiftX, float shiftY, double angle) const {
        Picture out(src.size(), 0);
        const size_t plane = static_cast<size_t>(pitch) * planeH;
        const int cp = pitch / 2;
        // The angle is narrowed to float first, and both the choice of path and the sine and
        // cosine use the narrowed value.
        const float a = static_cast<float>(angle);
        if (a == 0.0f) {
            struct E {
                int pos, frac;
            };
            auto table = [](int size, int crop, float shift) {
                std::vector<E> t(size + 1);
                for (int i = 0; i <= size; ++i) {
                    // Positions are computed in float and the fraction is kept in 1/1024. With
                    // crop 23 and shift 1.25 the first entry is 24.25, so pos is 24 and frac 256.
                    // Only the upper end is limited, so crop plus shift must not be negative.
                    const float d = crop + shift + static_cast<float>(size - 2 * crop) / size * i;
                    const int pos = static_cast<int>(d);
                    t[i] = E{std::min(pos, size - 2), static_cast<int>((d - pos) * 1024)};
                }
                return t;
            };
            const std::vector<E> xs = table(W, cropX, shiftX), ys = table(H, cropY, shiftY);
            for (int i = 0; i < H; ++i)
                for (int j = 0; j < W; ++j) {
                    const uint8_t* p =
                        src.data() + static_cast<size_t>(ys[i].pos) * pitch + xs[j].pos;
                    // c weighs the lower row and d the right column. The four products add up to
                    // 1048576: for c = 512 and d = 256 they are 131072, 393216, 131072 and 393216.
                    // The shift by 20 truncates without rounding.
                    const int c = ys[i].frac, d = xs[j].frac, e = c * d;
                    out[static_cast<size_t>(i) * pitch + j] = static_cast<uint8_t>(
                        (e * p[pitch + 1] + (1024 * c - e) * p[pitch] + (1024 * d - e) * p[1] +
                         (1048576 - 1024 * c - 1024 * d + e) * p[0]) >>
                        20);
                }
            // Chroma is not blended. It takes the nearest sample by halving the luma position of
            // each even row and column, so a luma position of 25 reads chroma sample 12.
            for (int i = 0; i < H; i += 2)
                for (int j = 0; j < W / 2; ++j) {
                    const size_t from = static_cast<size_t>(ys[i].pos / 2) * cp + xs[2 * j].pos / 2;
                    const size_t to = static_cast<size_t>(i / 2) * cp + j;
                    out[plane + to] = src[plane + from];
                    out[plane * 5 / 4 + to] = src[plane * 5 / 4 + from];
                }
            return out;
        }
        const double co = std::cos(static_cast<double>(a)), si = std::sin(static_cast<double>(a));
        const double sx = 1.0, sy = scaleY;
        const double cx = W / 2 * sx, cy = H / 2 * sy;
        // The top left corner of the cropped window relative to the centre. Turning it gives the
        // source position of the first output sample, in 1/1024 of a sample.
        const double ex = cropX * sx - cx, ey = cropY * sy - cy;
        const double x0 = ((cx + ex * co - ey * si) / sx + shiftX) * 1024;
        const double y0 = ((cy + ex * si + ey * co) / sy + shiftY) * 1024;
        const double zx = double(W - 2 * cropX) / W * 1024, zy = double(H - 2 * cropY) / H * 1024;
        // The steps are cut to whole 1/1024 units before they are multiplied by the column. For
        // 352x288, crop 23 and angle 0.03 the step is about 889.78 and becomes 889, which adds up
        // to roughly a quarter of a sample at the right edge. Exact steps would therefore give a
        // different picture.
        const int colX = static_cast<int>(co * zx / sx), colY = static_cast<int>(zx * si / sy);
        const int rowX = static_cast<int>(-(zy * si * sy)), rowY = static_cast<int>(zy * co * sx);
        // Limits a position so that the samples to its right and below still exist. At the upper
        // limit the fraction is 0, so the last full sample is repeated there.
        auto limited = [&](int px, int py, int* ix, int* iy, int* fx, int* fy) {
            const int lx = std::clamp(px, 0, (W - 2) * 1024),
                      ly = std::clamp(py, 0, (H - 2) * 1024);
            *ix = lx / 1024;
            *iy = ly / 1024;
            *fx = lx % 1024;
            *fy = ly % 1024;
        };
        for (int j = 0; j < H; ++j) {
            // Each row starts from x0 and y0 again instead of adding to the previous row, so the
            // truncation of the start does not build up.
            const int startX = static_cast<int>(x0 + double(j) * rowX);
            const int startY = static_cast<int>(y0 + double(j) * rowY);
            for (int i = 0; i < W; ++i) {
                int ix, iy, fx, fy;
                limited(startX + i * colX, startY + i * colY, &ix, &iy, &fx, &fy);
                const uint8_t* p = src.data() + static_cast<size_t>(iy) * pitch + ix;
                const int w11 = fx * fy, w01 = 1024 * fy - w11, w10 = 1024 * fx - w11;
                const int w00 = 1048576 - w11 - w01 - w10;
                out[static_cast<size_t>(j) * pitch + i] = static_cast<uint8_t>(
                    (p[pitch + 1] * w11 + p[pitch] * w01 + p[0] * w00 + p[1] * w10) >> 20);
            }
            // Chroma has half the rows, so only even luma rows produce it, stepping two luma
            // columns per chroma sample.
            if (j % 2) continue;
            for (int i = 0; i < W / 2; ++i) {
                int ix, iy, fx, fy;
                limited(startX + 2 * i * colX, startY + 2 * i * colY, &ix, &iy, &fx, &fy);
                const size_t from = static_cast<size_t>(iy / 2) * cp + ix / 2;
                const size_t to = static_cast<size_t>(j / 2) * cp + i;
                out[plane + to] = src[plane + from];
                out[plane * 5 / 4 + to] = src[plane * 5 / 4 + from];
            }
        }
        return out;
    }
};

TEST(StabiliserModel, RotateWarperShiftsAndTurnsLumaAndChroma) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    const struct {
        int w, h, pitch, planeH, mx, my, ax, ay;
        float sx, sy;
        double angle;
        bool dark;
        int bars;
    } cases[] = {{352, 288, 352, 288, 17, 14, 4, 3, 3.5f, -2.25f, 0.03, false, 0},
                 {352, 288, 352, 288, 17, 14, 4, 3, -6.0f, 4.75f, -0.021, false, 0},
                 {352, 288, 352, 288, 17, 14, 4, 3, 1.25f, 0.5f, 0.0, false, 0},
                 {250, 146, 256, 160, 12, 7, 16, 9, -2.6f, 1.1f, 0.012, true, 14},
                 {250, 146, 256, 160, 12, 7, 16, 9, 5.3f, -3.7f, 0.0, true, 14},
                 {198, 150, 208, 160, 9, 6, 4, 3, 0.0f, 0.0f, -0.03, false, 0},
                 {320, 240, 320, 240, 32, 24, 1, 1, -10.0f, 8.0f, 0.004, false, 0}};
    for (const auto& c : cases) {
        CRotateWarper r;
        // The crop is fixed here from the largest angle, 0.03, and not from the angle passed to
        // Process. The cases stay within that angle, and those with angle 0 use the same crop.
        r.Init(c.w, c.h, c.pitch, c.planeH, c.mx, c.my, c.ax, c.ay, 0.03);
        WarpModel m{c.w,
                    c.h,
                    c.pitch,
                    c.planeH,
                    0,
                    0,
                    static_cast<float>((double(c.w) / c.ax) / (double(c.h) / c.ay))};
        // Uses the same largest angle as Init above. The crop must match exactly, since the
        // rendering below depends on it.
        WarpModel::Crop(c.w, c.h, c.mx, c.my, 0.03, &m.cropX, &m.cropY);
        EXPECT_EQ(r.m_cropX, m.cropX) << c.w << "x" << c.h;
        EXPECT_EQ(r.m_cropY, m.cropY) << c.w << "x" << c.h;
        const Picture src = ClipYv12(clip[2], c.w, c.h, c.pitch, c.planeH, c.dark, c.bars);
        const uint8_t* got = r.Process(src.data(), c.sx, c.sy, c.angle);
        const Picture want = m.Render(src, c.sx, c.sy, c.angle);
        // The turn is floating point: a position may round to the next
        // 1/1024 of a sample (one level at most) and a nearest chroma sample
        // may then change hands, rarely.
        int worst = 0;
        long chromaOff = 0;
        const size_t plane = static_cast<size_t>(c.pitch) * c.planeH;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                worst = std::max(worst, std::abs(got[y * c.pitch + x] - want[y * c.pitch + x]));
        for (size_t at : {plane, plane * 5 / 4})
            for (int y = 0; y < c.h / 2; ++y)
                for (int x = 0; x < c.w / 2; ++x) {
                    const size_t i = at + static_cast<size_t>(y) * (c.pitch / 2) + x;
                    // Counts differing samples instead of measuring by how much they differ,
                    // because a nearest sample that changes hands can take on a quite different
                    // value.
                    chromaOff += got[i] != want[i];
                }
        // V and U together. For 352x288 that is 50688 samples, of which at most 101 may differ
        // after a turn.
        const long chromaSamples = 2L * (c.w / 2) * (c.h / 2);
        // The shift path has to agree with the model in each sample, luma and chroma.
        if (c.angle == 0) {
            EXPECT_EQ(worst, 0) << c.w << "x" << c.h;
            EXPECT_EQ(chromaOff, 0) << c.w << "x" << c.h;
        } else {
            EXPECT_LE(worst, 1) << c.w << "x" << c.h << " angle " << c.angle;
            EXPECT_LE(chromaOff, chromaSamples / 500) << c.w << "x" << c.h << " angle " << c.angle;
        }
    }
}

}  // namespace
