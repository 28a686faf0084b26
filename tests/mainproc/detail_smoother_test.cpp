#include "mainproc/detail_smoother.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "common/pictures.h"

namespace {

using testpic::Plane;

int NaiveSigma(const uint8_t* b, int stride) {
    static const int w[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    const int c = b[0];
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int n = b[dy * stride + dx];
            sum += w[dy + 1][dx + 1] * (std::abs(n - c) < 16 ? n : c);
        }
    return sum >> 4;
}

int NaiveBlend(int s, int m, int o) {
    const int k = ((14 * m + 8) >> 4) + 2;
    return (16 * s + 8 + k * (o - s)) >> 4;
}

TEST(DetailSmoother, SigmaNeighbourRange) {
    // Centre 100 on a flat 100 row; one edge neighbour (weight 2) or corner
    // neighbour (weight 1) set apart.
    struct Case {
        int dx, dy, value, expected;
    } cases[] = {
        {1, 0, 115, (1600 + 2 * 15) >> 4},  // 15 away: used
        {1, 0, 116, 100},                   // 16 away: replaced by the centre
        {0, -1, 85, (1600 - 2 * 15) >> 4},  // -15: used
        {0, 1, 84, 100},                    // -16: replaced
        {-1, -1, 115, (1600 + 15) >> 4},    // corner, used
        {1, 1, 116, 100},
    };
    for (const DetailSmootherKernels* k : {&DetailSmootherKernelsC(), &DetailSmootherKernelsBest()})
        for (const Case& c : cases) {
            const int w = 40;  // long enough for the vector path
            std::vector<uint8_t> rows(3 * w, 100), out(w, 0);
            const int x = 20;
            rows[(1 + c.dy) * w + x + c.dx] = uint8_t(c.value);
            k->sigmaRow(rows.data(), rows.data() + w, rows.data() + 2 * w, out.data(), w);
            EXPECT_EQ(out[x], c.expected) << c.dx << "," << c.dy << " = " << c.value;
        }
}

TEST(DetailSmoother, RowKernelsMatchTheFormulas) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255), strength(0, 16), near(-20, 20);
    for (int w : {1, 2, 3, 8, 16, 17, 18, 31, 33, 64, 101}) {
        SCOPED_TRACE(w);
        std::vector<uint8_t> rows(3 * w), s(w), m(w), o(w);
        // Samples near a common level so both sides of the range occur.
        const int base = 128;
        for (auto& v : rows) v = testpic::Clamp255(base + near(rng));
        for (int x = 0; x < w; ++x) {
            s[x] = uint8_t(byte(rng));
            m[x] = uint8_t(strength(rng));
            o[x] = uint8_t(byte(rng));
        }
        for (const DetailSmootherKernels* k :
             {&DetailSmootherKernelsC(), &DetailSmootherKernelsBest()}) {
            std::vector<uint8_t> out(w, 0);
            k->sigmaRow(rows.data(), rows.data() + w, rows.data() + 2 * w, out.data(), w);
            for (int x = 0; x < w; ++x) {
                const int expected =
                    (x == 0 || x == w - 1) ? rows[w + x] : NaiveSigma(rows.data() + w + x, w);
                ASSERT_EQ(out[x], expected) << "sigma x " << x;
            }
            std::vector<uint8_t> blended = o;
            k->blendRow(s.data(), m.data(), blended.data(), w);
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(blended[x], NaiveBlend(s[x], m[x], o[x])) << "blend x " << x;
        }
    }
    // Strength 0 keeps 2/16 of the detail, rounded to nearest: 100 + 0.5 -> 101.
    for (const DetailSmootherKernels* k :
         {&DetailSmootherKernelsC(), &DetailSmootherKernelsBest()}) {
        uint8_t s = 100, m = 0, o = 104;
        k->blendRow(&s, &m, &o, 1);
        EXPECT_EQ(o, 101);
    }
}

// A picture whose every 8x8 window on the 4-sample grid has the activity
// 28a + 32b: columns repeat 0, a, 0, 0 and rows 0, b, 0, 0 (period 4), also
// across the stride padding the last windows read.
Plane PeriodicActivity(int w, int h, int a, int b) {
    Plane p(w, h, 16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < p.stride; ++x)
            p.row(y)[x] = uint8_t(100 + (x % 4 == 1 ? a : 0) + (y % 4 == 1 ? b : 0));
    return p;
}

TEST(DetailSmoother, StrengthMapBoundaries) {
    // S, the sum of the four windows over a 4x4 block, is 4 x (28a + 32b).
    struct Case {
        int a, b, sum, strength;
    } cases[] = {
        {0, 12, 1536, 0},   // 1536 >> 7 = 12
        {2, 11, 1632, 0},   // the last multiple of 4 below 1664
        {0, 13, 1664, 1},   // 13 << 7: the first step
        {2, 26, 3552, 15},  // below 28 << 7
        {0, 28, 3584, 16},  // 28 << 7: the full strength
        {0, 40, 5120, 16},  // clamped
    };
    const int w = 48, h = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "S = " << c.sum);
        ASSERT_EQ(4 * (28 * c.a + 32 * c.b), c.sum);
        const Plane p = PeriodicActivity(w, h, c.a, c.b);
        for (bool blur : {false, true}) {
            CDetailSmoother d;
            ASSERT_TRUE(d.SetSize(w, h, p.stride));
            d.BuildStrengthMap(p.data(), blur);
            ASSERT_EQ(d.m_activity[0], c.sum / 4);
            // Written blocks cover columns 4..w-5; rows 0..3 and h-4..h-1 are
            // copies; the outer four columns keep their cleared contents, and
            // the blur reaches one column into the written area.
            const int x0 = blur ? 5 : 4, x1 = blur ? w - 6 : w - 5;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t m = d.m_strengthMap[size_t(y) * p.stride + x];
                    if (x >= x0 && x <= x1) {
                        ASSERT_EQ(m, c.strength) << x << "," << y;
                    } else if (x < 4 || x > w - 5) {
                        ASSERT_LE(m, blur ? (c.strength + 3) / 4 : 0) << x << "," << y;
                    }
                }
        }
    }
}

// Exact-size heap copy of a plane, so reads past its end are caught by the
// address sanitizer.
std::vector<uint8_t> Exact(const Plane& p) {
    std::vector<uint8_t> v(size_t(p.stride) * p.height);
    std::memcpy(v.data(), p.data(), v.size());
    return v;
}

TEST(DetailSmoother, KernelFamiliesAgreeOnWholePlanes) {
    struct Case {
        int w, h, strideExtra;
    } cases[] = {{64, 48, 32}, {37, 29, 3}, {1, 1, 0},     {3, 5, 0}, {8, 8, 0},
                 {17, 9, 1},   {33, 21, 0}, {176, 144, 0}, {90, 6, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " +" << c.strideExtra);
        Plane p(c.w, c.h, c.strideExtra);
        testpic::FillScene(p, 17, 5);
        CDetailSmoother ref, fast;
        ref.SetKernels(DetailSmootherKernelsC());
        fast.SetKernels(DetailSmootherKernelsBest());
        ASSERT_TRUE(ref.SetSize(c.w, c.h, p.stride));
        ASSERT_TRUE(fast.SetSize(c.w, c.h, p.stride));
        std::vector<uint8_t> a = Exact(p), b = Exact(p);
        for (int frame = 0; frame < 3; ++frame) {  // the map's border carries over
            ref.Process(a.data(), nullptr, nullptr, true);
            fast.Process(b.data(), nullptr, nullptr, true);
            ASSERT_TRUE(testpic::SamePixels(a.data(), p.stride, b.data(), p.stride, c.w, c.h));
            for (size_t i = 0; i < ref.m_strengthMap.size(); ++i)
                ASSERT_LE(ref.m_strengthMap[i], 16) << i;
        }
        // Samples past the width in each row are never written.
        for (int y = 0; y < c.h; ++y)
            for (int x = c.w; x < p.stride; ++x) ASSERT_EQ(a[size_t(y) * p.stride + x], p.at(x, y));
    }
}

TEST(DetailSmoother, BordersPassWithoutDeblocking) {
    const int w = 40, h = 24;
    Plane p(w, h);
    testpic::FillNoise(p, 9, 90, 110);
    CDetailSmoother d;
    ASSERT_TRUE(d.SetSize(w, h, w));
    Plane out = p;
    d.Process(out.data(), nullptr, nullptr, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y < 2 || y >= h - 2 || x == 0 || x == w - 1) {
                ASSERT_EQ(out.at(x, y), p.at(x, y)) << x << "," << y;
            }
    EXPECT_FALSE(testpic::SamePlanes(out, p));  // the inside was smoothed
}

TEST(DetailSmoother, FlatNoiseGainsAndTexturePassesUnchanged) {
    const int w = 96, h = 80;
    // Flat plus small noise: the smoothed picture lies closer to the clean one.
    Plane clean(w, h), noisy(w, h);
    std::mt19937 rng(21);
    std::normal_distribution<float> grain(0.0f, 2.5f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            clean.at(x, y) = uint8_t(110 + x / 12);
            noisy.at(x, y) = testpic::Clamp255(clean.at(x, y) + int(std::lrint(grain(rng))));
        }
    CDetailSmoother d;
    ASSERT_TRUE(d.SetSize(w, h, w));
    Plane out = noisy;
    d.Process(out.data(), nullptr, nullptr, true);
    const double before = testpic::Psnr(noisy.data(), w, clean.data(), w, w, h);
    const double after = testpic::Psnr(out.data(), w, clean.data(), w, w, h);
    std::printf("flat noise: %.2f dB -> %.2f dB\n", before, after);
    EXPECT_GT(after, before + 4.0);

    // A busy texture (map 16) leaves the deblocked samples as they are.
    Plane texture(w, h);
    testpic::FillNoise(texture, 4, 70, 170);
    Plane deblocked = texture;
    CStrongDeblocker deblocker;
    ASSERT_TRUE(deblocker.SetSize(w, h, w));
    deblocker.Process(deblocked.data(), nullptr, 4, 4);
    ASSERT_TRUE(d.SetSize(w, h, w));
    out = texture;
    d.Process(out.data(), nullptr, nullptr, true);
    // Columns 5..w-6: where the blurred map is 16 (the outer columns start at 0).
    ASSERT_TRUE(testpic::SamePixels(out.data() + 5, w, deblocked.data() + 5, w, w - 10, h));
}

TEST(DetailSmoother, OutputDoesNotDependOnEarlierPictures) {
    const int w = 64, h = 48;
    Plane pic(w, h), other(w, h);
    testpic::FillScene(pic, 1, 3);
    testpic::FillNoise(other, 2);
    CDetailSmoother fresh, used;
    ASSERT_TRUE(fresh.SetSize(w, h, w));
    Plane expected = pic;
    fresh.Process(expected.data(), nullptr, nullptr, true);

    ASSERT_TRUE(used.SetSize(w, h, w));
    for (int i = 0; i < 3; ++i) {
        Plane scratch = other;
        used.Process(scratch.data(), nullptr, nullptr, true);
    }
    for (bool reset : {true, false}) {
        if (reset)
            used.Reset();
        else
            ASSERT_TRUE(used.SetSize(w, h, w));
        Plane out = pic;
        used.Process(out.data(), nullptr, nullptr, true);
        EXPECT_TRUE(testpic::SamePlanes(out, expected))
            << (reset ? "after Reset" : "after SetSize");
        Plane again = other;
        used.Process(again.data(), nullptr, nullptr, true);
    }
}

TEST(DetailSmoother, RefusedSizesAndUnsizedCalls) {
    CDetailSmoother d;
    Plane p(32, 32);
    testpic::FillNoise(p, 3);
    const Plane before = p;
    d.Process(p.data(), nullptr, nullptr, true);  // never sized
    EXPECT_TRUE(testpic::SamePlanes(p, before));
    for (auto geometry : {std::array<int, 3>{0, 32, 32}, {32, -1, 32}, {32, 32, 31}}) {
        EXPECT_FALSE(d.SetSize(geometry[0], geometry[1], geometry[2]));
        d.Process(p.data(), nullptr, nullptr, true);
        EXPECT_TRUE(testpic::SamePlanes(p, before));
    }
    ASSERT_TRUE(d.SetSize(32, 32, 32));
    d.Process(nullptr, nullptr, nullptr, true);
    d.Reset();
}

}  // namespace
