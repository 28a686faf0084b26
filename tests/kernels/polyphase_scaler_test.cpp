#include "kernels/polyphase_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "common/pictures.h"

namespace {

using testpic::Plane;

enum class Filter { kBilinear, kFourTap, kEightTap, kViewBilinear };
const Filter kAllFilters[] = {Filter::kBilinear, Filter::kFourTap, Filter::kEightTap,
                              Filter::kViewBilinear};

const char* Name(Filter f) {
    switch (f) {
        case Filter::kBilinear:
            return "bilinear";
        case Filter::kFourTap:
            return "4-tap";
        case Filter::kEightTap:
            return "8-tap";
        case Filter::kViewBilinear:
            return "view bilinear";
    }
    return "?";
}

// The full-picture type of each operation: 0 for the processed picture, 5 for
// the unprocessed one.
int FullType(Filter f) { return f == Filter::kViewBilinear ? 5 : 0; }

void RunScaler(CPolyphaseScaler& s, Filter f, const Plane& src, Plane& dst, int type) {
    switch (f) {
        case Filter::kBilinear:
            s.Scale(src.data(), dst.data(), 1, type);
            break;
        case Filter::kFourTap:
            s.Scale(src.data(), dst.data(), 0, type);
            break;
        case Filter::kEightTap:
            s.Scale8Tap(src.data(), dst.data(), type);
            break;
        case Filter::kViewBilinear:
            s.ScaleBilinear(src.data(), dst.data(), type);
            break;
    }
}

// Scales src to a new plane of dstW x dstH (stride extra 3), whole picture;
// centre-aligned with the given source origin when there is one.
Plane Scaled(const Plane& src, int dstW, int dstH, Filter f, bool reference = false,
             std::optional<float> origin = std::nullopt, int parity = -1) {
    Plane dst(dstW, dstH, 3);
    CPolyphaseScaler s;
    s.UseReferenceKernels(reference);
    if (origin)
        EXPECT_TRUE(s.ConfigureCentred(src.width, src.height, src.stride, src.stride, dstW, dstH,
                                       dst.stride, *origin, *origin));
    else
        EXPECT_TRUE(
            s.Configure(src.width, src.height, src.stride, src.stride, dstW, dstH, dst.stride));
    s.SetFieldParity(parity);
    RunScaler(s, f, src, dst, FullType(f));
    EXPECT_TRUE(dst.CanariesIntact());
    return dst;
}

TEST(PolyphaseScaler, EqualSizeIsAnExactCopy) {
    const int sizes[][2] = {{4, 4}, {7, 5}, {17, 9}, {64, 48}, {131, 37}};
    for (auto& sz : sizes)
        for (Filter f : kAllFilters)
            for (bool reference : {false, true}) {
                SCOPED_TRACE(testing::Message() << Name(f) << " " << sz[0] << "x" << sz[1]
                                                << (reference ? " reference" : " simd"));
                Plane src(sz[0], sz[1], 5);
                testpic::FillNoise(src, 7 + sz[0]);
                Plane dst = Scaled(src, sz[0], sz[1], f, reference);
                EXPECT_TRUE(testpic::SamePlanes(src, dst));
            }
}

// A flat field stays at its level; the 8-tap filter may lose one level in the
// columns whose truncated weights sum below 1.
TEST(PolyphaseScaler, FlatFieldStaysFlat) {
    const int ratios[][4] = {{720, 12, 1920, 20}, {12, 480, 10, 1080}, {192, 108, 128, 72},
                             {33, 17, 100, 51},   {100, 60, 37, 23},   {8, 8, 3, 2},
                             {5, 4, 13, 11}};
    for (auto& r : ratios)
        for (int level : {0, 1, 128, 255}) {
            Plane src(r[0], r[1]);
            for (int y = 0; y < r[1]; ++y) std::memset(src.row(y), level, r[0]);
            for (Filter f : kAllFilters) {
                SCOPED_TRACE(testing::Message() << Name(f) << " " << r[0] << "x" << r[1] << "->"
                                                << r[2] << "x" << r[3] << " level " << level);
                Plane dst = Scaled(src, r[2], r[3], f);
                const int slack = f == Filter::kEightTap ? 1 : 0;
                int worst = 0;
                for (int y = 0; y < r[3]; ++y)
                    for (int x = 0; x < r[2]; ++x) {
                        int v = dst.at(x, y);
                        if (v > level || v < level - slack) worst = v;
                    }
                EXPECT_EQ(worst, 0) << "a sample left the flat level";
            }
        }
}

// Least-squares fit of c + A sin(w t + phase).
struct Fit {
    double amplitude, phase;
};
Fit FitSinusoid(const std::vector<double>& t, const std::vector<double>& v, double w) {
    double m[3][4] = {};
    for (size_t i = 0; i < t.size(); ++i) {
        double b[3] = {1.0, std::sin(w * t[i]), std::cos(w * t[i])};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
            m[r][3] += b[r] * v[i];
        }
    }
    for (int p = 0; p < 3; ++p)
        for (int r = p + 1; r < 3; ++r) {
            double k = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) m[r][c] -= k * m[p][c];
        }
    double x[3];
    for (int r = 2; r >= 0; --r) {
        double s = m[r][3];
        for (int c = r + 1; c < 3; ++c) s -= m[r][c] * x[c];
        x[r] = s / m[r][r];
    }
    return {std::hypot(x[1], x[2]), std::atan2(x[2], x[1])};
}

// A sinusoid below the new Nyquist rate keeps its amplitude within 1 dB at 2x
// up and down, and lands where each filter puts its output samples (the
// 8-tap filter on pixel centres, the others with output 0 on source 0).
TEST(PolyphaseScaler, SinusoidKeepsAmplitudeAndPhase) {
    const double kPi = 3.14159265358979323846;
    const double freq = 1.0 / 16;  // cycles per source sample
    const double amp = 100.0, phase = 0.7;
    for (bool horizontal : {true, false})
        for (bool up : {true, false})
            for (Filter f : kAllFilters) {
                SCOPED_TRACE(testing::Message()
                             << Name(f) << (horizontal ? " x" : " y") << (up ? " up" : " down"));
                const int S = up ? 96 : 192, D = up ? 192 : 96;
                Plane src(horizontal ? S : 24, horizontal ? 24 : S, 2);
                for (int y = 0; y < src.height; ++y)
                    for (int x = 0; x < src.width; ++x)
                        src.at(x, y) = testpic::Clamp255(static_cast<int>(std::lround(
                            128 + amp * std::sin(2 * kPi * freq * (horizontal ? x : y) + phase))));
                Plane dst = Scaled(src, horizontal ? D : 24, horizontal ? 24 : D, f);
                std::vector<double> pos, val;
                for (int i = 12; i < D - 12; ++i) {
                    double p = f == Filter::kEightTap ? (i + 0.5) * S / D - 0.5 : double(i) * S / D;
                    double v = horizontal ? dst.at(i, 10) : dst.at(10, i);
                    pos.push_back(p);
                    val.push_back(v);
                }
                Fit fit = FitSinusoid(pos, val, 2 * kPi * freq);
                EXPECT_LT(std::fabs(20 * std::log10(fit.amplitude / amp)), 1.0);
                // Half a sample off would be 0.2 (up) or 0.4 (down) radians.
                EXPECT_NEAR(fit.phase, phase, 0.03) << "samples off their positions";
            }
}

// Centre-aligned scaling takes output sample i at source position
// (i + 0.5) S / D - 0.5 - origin with every filter: origin 0 is a plain
// centred resize, origin 0.5 a doubled grid whose even samples are the
// original samples, which moves by half a sample even at equal size. A field
// (parity 1 top, 0 bottom) holds every other row of a frame, so its rows
// stand a quarter of a row higher (top) or lower (bottom) than a frame's;
// columns are not moved.
TEST(PolyphaseScaler, CentredScalingSamplesEveryOutputAtItsCentre) {
    const double kPi = 3.14159265358979323846;
    const double freq = 1.0 / 16, amp = 100.0, phase = 0.7;
    const int sizes[][2] = {{96, 192}, {192, 96}, {96, 96}, {96, 144}};
    for (int parity : {-1, 1, 0})
        for (float origin : {0.0f, 0.5f})
            for (auto& sz : sizes)
                for (bool horizontal : {true, false})
                    for (Filter f : kAllFilters) {
                        const int S = sz[0], D = sz[1];
                        SCOPED_TRACE(testing::Message()
                                     << Name(f) << (horizontal ? " x " : " y ") << S << " to " << D
                                     << " origin " << origin << " parity " << parity);
                        const double field = horizontal || parity < 0 ? 0.0 : parity ? -0.25 : 0.25;
                        Plane src(horizontal ? S : 24, horizontal ? 24 : S, 2);
                        for (int y = 0; y < src.height; ++y)
                            for (int x = 0; x < src.width; ++x)
                                src.at(x, y) = testpic::Clamp255(static_cast<int>(std::lround(
                                    128 + amp * std::sin(2 * kPi * freq * (horizontal ? x : y) +
                                                         phase))));
                        Plane dst = Scaled(src, horizontal ? D : 24, horizontal ? 24 : D, f, false,
                                           origin, parity);
                        std::vector<double> pos, val;
                        for (int i = 12; i < D - 12; ++i) {
                            pos.push_back((i + 0.5) * S / D - 0.5 - origin - field);
                            val.push_back(horizontal ? dst.at(i, 10) : dst.at(10, i));
                        }
                        Fit fit = FitSinusoid(pos, val, 2 * kPi * freq);
                        EXPECT_LT(std::fabs(20 * std::log10(fit.amplitude / amp)), 1.0);
                        EXPECT_NEAR(fit.phase, phase, 0.03) << "samples off their centres";
                    }
}

// The 8-tap tables are centred already: a centred scaler of origin 0 gives
// them byte for byte. A scaler reconfigured between the two mappings at the
// same sizes takes the new mapping, and its vector passes match the plain C.
TEST(PolyphaseScaler, CentredAndPlainMappingsSwitchOnReconfiguration) {
    Plane src(53, 41, 5);
    testpic::FillNoise(src, 11);
    EXPECT_TRUE(testpic::SamePlanes(Scaled(src, 37, 29, Filter::kEightTap),
                                    Scaled(src, 37, 29, Filter::kEightTap, false, 0.0f)));
    for (Filter f : kAllFilters) {
        SCOPED_TRACE(Name(f));
        const Plane plain = Scaled(src, 106, 82, f), centred = Scaled(src, 106, 82, f, false, 0.5f);
        EXPECT_FALSE(testpic::SamePlanes(plain, centred));
        EXPECT_TRUE(testpic::SamePlanes(centred, Scaled(src, 106, 82, f, true, 0.5f)));
        CPolyphaseScaler s;
        Plane dst(106, 82, 3);
        ASSERT_TRUE(
            s.ConfigureCentred(53, 41, src.stride, src.stride, 106, 82, dst.stride, 0.5f, 0.5f));
        EXPECT_TRUE(s.IsCentred());
        ASSERT_TRUE(s.Configure(53, 41, src.stride, src.stride, 106, 82, dst.stride));
        EXPECT_FALSE(s.IsCentred());
        RunScaler(s, f, src, dst, FullType(f));
        EXPECT_TRUE(testpic::SamePlanes(dst, plain));
        ASSERT_TRUE(
            s.ConfigureCentred(53, 41, src.stride, src.stride, 106, 82, dst.stride, 0.5f, 0.5f));
        RunScaler(s, f, src, dst, FullType(f));
        EXPECT_TRUE(testpic::SamePlanes(dst, centred));
    }
}

// Columns each display type writes, for W = 100 and 101: [x0, x1) of the full
// scaling, written from column dst0 on; x0 == x1 writes nothing.
struct RegionCase {
    int width, type;
    int procX0, procX1, procDst;
    int viewX0, viewX1, viewDst;
};
const RegionCase kRegions[] = {
    {100, 0, 0, 100, 0, 0, 0, 0},
    {100, 1, 0, 50, 0, 50, 100, 50},
    {100, 2, 50, 100, 50, 0, 50, 0},
    {100, 3, 25, 75, 0, 25, 75, 50},
    {100, 4, 25, 75, 50, 25, 75, 0},
    {100, 5, 0, 0, 0, 0, 100, 0},
    {100, 6, 0, 0, 0, 0, 0, 0},
    {100, -1, 0, 0, 0, 0, 0, 0},
    {101, 0, 0, 101, 0, 0, 0, 0},
    {101, 1, 0, 50, 0, 50, 101, 50},
    {101, 2, 50, 101, 50, 0, 50, 0},
    {101, 3, 25, 75, 0, 25, 75, 50},
    {101, 4, 25, 75, 50, 25, 75, 0},
    {101, 5, 0, 0, 0, 0, 101, 0},
    // W/2 odd: the right half starts at 51, one column past W/4 + W/4.
    {102, 1, 0, 51, 0, 51, 102, 51},
    {102, 3, 25, 76, 0, 25, 76, 51},
    {102, 4, 25, 76, 51, 25, 76, 0},
    {50, 3, 12, 37, 0, 12, 37, 25},
    {50, 4, 12, 37, 25, 12, 37, 0},
};

TEST(PolyphaseScaler, DisplayTypesWriteOnlyTheirColumns) {
    Plane src(40, 30, 3), view(40, 30, 9);
    testpic::FillScene(src, 1);
    testpic::FillGradient(view, 3, 2);
    for (const RegionCase& c : kRegions)
        for (Filter f : kAllFilters) {
            SCOPED_TRACE(testing::Message() << Name(f) << " W " << c.width << " type " << c.type);
            const bool isView = f == Filter::kViewBilinear;
            const Plane& in = isView ? view : src;
            const int H = 37;
            Plane full = Scaled(in, c.width, H, f);
            const int x0 = isView ? c.viewX0 : c.procX0, x1 = isView ? c.viewX1 : c.procX1;
            const int dst0 = isView ? c.viewDst : c.procDst;
            // Two canaries: a column counts as unwritten only if it holds each.
            for (uint8_t canary : {uint8_t(0xA5), uint8_t(0x3C)}) {
                Plane dst(c.width, H, 4, 64, canary);
                for (int y = 0; y < H; ++y) std::memset(dst.row(y), canary, c.width);
                CPolyphaseScaler s;
                ASSERT_TRUE(s.Configure(40, 30, src.stride, view.stride, c.width, H, dst.stride));
                RunScaler(s, f, in, dst, c.type);
                ASSERT_TRUE(dst.CanariesIntact(canary));
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < c.width; ++x) {
                        const int sx = x - dst0 + x0;
                        const bool written = sx >= x0 && sx < x1;
                        const int want = written ? full.at(sx, y) : canary;
                        ASSERT_EQ(dst.at(x, y), want) << "column " << x << " row " << y;
                    }
            }
        }
}

// A flag other than bilinear (1) or 4-tap (0) scales nothing.
TEST(PolyphaseScaler, UnknownFilterFlagWritesNothing) {
    Plane src(16, 16), dst(20, 20, 2);
    testpic::FillNoise(src, 3);
    CPolyphaseScaler s;
    ASSERT_TRUE(s.Configure(16, 16, src.stride, src.stride, 20, 20, dst.stride));
    for (int flag : {2, -1}) s.Scale(src.data(), dst.data(), flag, 0);
    Plane untouched(20, 20, 2);
    EXPECT_TRUE(testpic::SamePlanes(dst, untouched));
    EXPECT_TRUE(dst.CanariesIntact());
}

// The vector passes give the reference passes' pixels, odd widths, small
// sources (fewer than eight taps), region edges off the vector grid and
// strides wider than the rows included.
TEST(PolyphaseScaler, SimdMatchesReference) {
    const int cases[][4] = {{4, 4, 9, 7},        {7, 5, 3, 2},      {13, 11, 29, 23},
                            {97, 61, 45, 37},    {64, 48, 128, 96}, {250, 16, 17, 250},
                            {9, 9, 9, 9},        {33, 100, 67, 9},  {720, 24, 1920, 40},
                            {1920, 20, 1280, 13}};
    uint32_t seed = 11;
    for (auto& c : cases) {
        Plane src(c[0], c[1], 5);
        testpic::FillNoise(src, seed++);
        for (Filter f : kAllFilters)
            for (int type : {FullType(f), 3, 4}) {
                SCOPED_TRACE(testing::Message() << Name(f) << " " << c[0] << "x" << c[1] << "->"
                                                << c[2] << "x" << c[3] << " type " << type);
                Plane out[2] = {Plane(c[2], c[3], 3), Plane(c[2], c[3], 3)};
                for (int k = 0; k < 2; ++k) {
                    CPolyphaseScaler s;
                    s.UseReferenceKernels(k == 1);
                    ASSERT_TRUE(
                        s.Configure(c[0], c[1], src.stride, src.stride, c[2], c[3], out[k].stride));
                    RunScaler(s, f, src, out[k], type);
                    EXPECT_TRUE(out[k].CanariesIntact());
                }
                EXPECT_TRUE(testpic::SamePlanes(out[0], out[1]));
            }
    }
}

// Sizes the tables cannot serve, and strides that would make rows overlap,
// scale nothing; a refused configuration leaves nothing of the old one, and a
// later one with any sizes works.
TEST(PolyphaseScaler, RefusedGeometryWritesNothing) {
    struct Geometry {
        int sw, sh, dw, dh;
    } refused[] = {{3, 16, 16, 16},  {16, 3, 16, 16}, {16, 16, 0, 16},      {16, 16, 16, 0},
                   {-4, 16, 16, 16}, {16, 16, -1, 5}, {16, 16, 1 << 20, 16}};
    Plane src(16, 16);
    testpic::FillNoise(src, 5);
    for (const Geometry& g : refused) {
        SCOPED_TRACE(testing::Message() << g.sw << "x" << g.sh << "->" << g.dw << "x" << g.dh);
        CPolyphaseScaler s;
        ASSERT_TRUE(s.Configure(16, 16, 16, 16, 16, 16, 16));
        EXPECT_FALSE(s.Configure(g.sw, g.sh, 16, 16, g.dw, g.dh, 40));
        Plane dst(20, 20, 20);
        for (Filter f : kAllFilters) RunScaler(s, f, src, dst, FullType(f));
        EXPECT_TRUE(testpic::SamePlanes(dst, Plane(20, 20, 20)));
        EXPECT_TRUE(dst.CanariesIntact());
        // The sizes before the refusal are rebuilt, not taken as unchanged.
        ASSERT_TRUE(s.Configure(16, 16, src.stride, src.stride, 16, 16, dst.stride));
        RunScaler(s, Filter::kEightTap, src, dst, 0);
        EXPECT_TRUE(testpic::SamePixels(src.data(), src.stride, dst.data(), dst.stride, 16, 16));
    }
    // Source rows narrower than the picture, output rows narrower than the
    // output: nothing.
    CPolyphaseScaler s;
    Plane dst(20, 20, 20);
    ASSERT_TRUE(s.Configure(16, 16, 15, 15, 20, 20, 19));
    for (Filter f : kAllFilters) RunScaler(s, f, src, dst, FullType(f));
    EXPECT_TRUE(testpic::SamePlanes(dst, Plane(20, 20, 20)));
}

// Only the strides changed: the tables stay and the new strides are used.
TEST(PolyphaseScaler, StrideOnlyReconfigurationUsesNewStrides) {
    Plane src(30, 20, 2), wide(30, 20, 14);
    testpic::FillScene(src, 2);
    for (int y = 0; y < 20; ++y) std::memcpy(wide.row(y), src.row(y), 30);
    CPolyphaseScaler s;
    Plane a(45, 31, 1), b(45, 31, 11);
    ASSERT_TRUE(s.Configure(30, 20, src.stride, src.stride, 45, 31, a.stride));
    const int16_t* table = s.m_pWideWeightX.data();
    s.Scale8Tap(src.data(), a.data(), 0);
    ASSERT_TRUE(s.Configure(30, 20, wide.stride, wide.stride, 45, 31, b.stride));
    EXPECT_EQ(table, s.m_pWideWeightX.data());
    s.Scale8Tap(wide.data(), b.data(), 0);
    EXPECT_TRUE(testpic::SamePlanes(a, b));
    EXPECT_TRUE(b.CanariesIntact());
}

// Real footage: up 2x and back down keeps the picture, better with more taps.
TEST(PolyphaseScaler, ClipRoundTrip) {
    auto frames = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(frames.size(), 1u);
    const auto& fr = frames[0];
    Plane luma(fr.width, fr.height);
    for (int y = 0; y < fr.height; ++y) std::memcpy(luma.row(y), &fr.y[y * fr.width], fr.width);
    const struct {
        Filter f;
        double minPsnr;
    } cases[] = {{Filter::kBilinear, 30.0}, {Filter::kFourTap, 33.0}, {Filter::kEightTap, 33.0}};
    for (auto& c : cases) {
        SCOPED_TRACE(Name(c.f));
        Plane up = Scaled(luma, fr.width * 2, fr.height * 2, c.f);
        Plane back = Scaled(up, fr.width, fr.height, c.f);
        // Borders excluded: the edge folding differs from a mirror by design.
        double psnr = testpic::Psnr(luma.row(4) + 4, luma.stride, back.row(4) + 4, back.stride,
                                    fr.width - 8, fr.height - 8);
        EXPECT_GT(psnr, c.minPsnr);
    }
}

}  // namespace
