/*
 * Checks the iterative deblur, which sharpens by repeatedly blurring its estimate, comparing that
 * with the input and scaling the estimate by the ratio. SetParameters turns the strength into two
 * kernel sizes and a fraction that splits the iterations between them; Process then runs the steps
 * with the reciprocal and gain tables. ModelDeblur repeats the steps in plain code but borrows
 * those tables and the schedule from an instance, so an error in them would pass there unseen. The
 * tests of the tables and of the kernel choice cover that gap.
 */
#include "superres/iterative_deblur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/pictures.h"

namespace {

TEST(IterativeDeblur, TablesAndDefaults) {
    CIterativeDeblur d;
    // The entries fit 65536 / (i + 1) rounded down, with entry 0 held at 65535 to stay within 16
    // bits: 65536 / 101 gives 648.
    EXPECT_EQ(d.m_reciprocal[0], 65535);
    EXPECT_EQ(d.m_reciprocal[1], 32768);
    EXPECT_EQ(d.m_reciprocal[100], 648);
    EXPECT_EQ(d.m_reciprocal[255], 256);
    EXPECT_EQ(d.m_iterations, 10);
    EXPECT_EQ(d.m_kernelA, 5);
    EXPECT_EQ(d.m_kernelB, 5);
    auto gain = [&](int i, int j) { return d.m_gainTable[static_cast<size_t>(i) * 256 + j]; };
    // 169 and 170 lie on either side of saturation: 1.5 * 169 = 253.5 gives 253, while 1.5 * 170 =
    // 255 is the first to reach the cap.
    for (int i : {0, 1, 7, 100, 169, 170, 255}) {
        EXPECT_EQ(gain(i, 0), i / 2) << i;
        const int high = static_cast<int>(1.5f * i);
        EXPECT_EQ(gain(i, 255), high > 254 ? 255 : high) << i;
    }
    // These two entries are the ones a flat picture of 100 passes through: from 100 to 99, then
    // from 99 to 99.
    EXPECT_EQ(gain(100, 127), 99);
    EXPECT_EQ(gain(99, 130), 99);
}

TEST(IterativeDeblur, StrengthChoosesTheRatioKernels) {
    // a is the kernel of the early steps and b of the later ones. A whole strength gives two equal
    // kernels and fraction 1; between whole numbers the fraction is the part after the point.
    // Below 1 and above 4 the choice stays at its end value.
    const struct {
        float strength;
        int a, b;
        float fraction;
    } cases[] = {{0.0f, 3, 3, 1.0f},   {1.0f, 3, 3, 1.0f}, {1.5f, 5, 3, 0.5f},
                 {2.0f, 5, 5, 1.0f},   {2.5f, 7, 5, 0.5f}, {3.0f, 7, 7, 1.0f},
                 {3.25f, 9, 7, 0.25f}, {4.0f, 9, 9, 1.0f}, {7.0f, 9, 9, 1.0f}};
    for (const auto& c : cases) {
        CIterativeDeblur d;
        d.SetParameters(3, 10, c.strength);
        EXPECT_EQ(d.m_kernelA, c.a) << c.strength;
        EXPECT_EQ(d.m_kernelB, c.b) << c.strength;
        EXPECT_FLOAT_EQ(d.m_fraction, c.fraction) << c.strength;
    }
}

TEST(IterativeDeblur, FlatPictureSettlesOneLevelLower) {
    for (int iterations : {1, 2, 3, 10}) {
        CIterativeDeblur d;
        d.SetParameters(3, iterations, 2.0f);
        testpic::Plane p(40, 24);  // 40: the last 8 columns take the gain table
        for (int y = 0; y < 24; ++y) std::fill(p.row(y), p.row(y) + 40, uint8_t{100});
        ASSERT_TRUE(d.Process(p.data(), p.data(), 40, 24, p.stride, p.stride));
        // One iteration only blurs, so 100 stays. The next computes 256 * 101 * 648 / 65536 = 255,
        // less 128 is 127, and 100 * 127 / 256 + 50 = 99. From 99 the ratio is 258 - 128 = 130,
        // and 99 * 130 / 256 + 49 = 99 again, so more iterations change nothing.
        const int want = iterations < 2 ? 100 : 99;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 40; ++x) ASSERT_EQ(p.at(x, y), want) << iterations << " " << x;
        EXPECT_TRUE(p.CanariesIntact());
    }
}

// The update steps written out plainly, with the ratio kernel chosen per
// step from the schedule the strength gives.
std::vector<uint8_t> ModelDeblur(const testpic::Plane& in, int iterations, float strength) {
    CIterativeDeblur tables;  // only the tables are used
    tables.SetParameters(3, iterations, strength);
    const int w = in.width, h = in.height;
    CScratchPlane scratch;
    scratch.SetSize(w, h);
    std::vector<uint8_t> e(w * h), p(w * h), o(w * h);
    // This blur is the first iteration, which is why the loop below starts at 1.
    Blur3x3Binomial(scratch, in.data(), e.data(), w, h, in.stride, w);
    // The added 1 matches the reciprocal table, which divides by p + 1: the ratio is (input + 1) /
    // (p + 1), and a black sample causes no division by zero.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) o[y * w + x] = std::min(in.at(x, y) + 1, 255);
    // Steps 1 .. larger - 1 use kernel A, the rest kernel B: with 10
    // iterations at strength 2.5 steps 1 to 4 blur with 7, 5 to 9 with 5.
    const int larger = static_cast<int>(iterations * tables.m_fraction);
    for (int k = 1; k < iterations; ++k) {
        Blur3x3Binomial(scratch, e.data(), p.data(), w, h, w, w);
        for (int i = 0; i < w * h; ++i) {
            // A ratio of 1 gives q = 256 and a stored 128, which the update below reads as 128/256
            // + 1/2. The clamp to a byte therefore limits one step to between half and about one
            // and a half times the estimate. The product can reach 256 * 255 * 65535, too large
            // for int, hence the double.
            const double q = std::floor(256.0 * o[i] * tables.m_reciprocal[p[i]] / 65536.0);
            p[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(q) - 128, 0, 255));
        }
        BlurBySize(k < larger ? tables.m_kernelA : tables.m_kernelB, scratch, p.data(), p.data(), w,
                   h, w, w);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Columns past the last full group of 16 use the gain table, and the two forms
                // differ: for ev = 100 and r = 255 the arithmetic gives 99 + 50 = 149, the table
                // 150. At width 17 only column 16 takes the table.
                const int i = y * w + x, ev = e[i], r = p[i];
                p[i] = x < (w & ~15) ? std::min(255, (r * ev) / 256 + ev / 2)
                                     : tables.m_gainTable[ev * 256 + r];
            }
        // The new estimate becomes e for the next step and for the return; the old one is
        // overwritten as p.
        std::swap(e, p);
    }
    return e;
}

TEST(IterativeDeblur, MatchesThePlainModelOnRealPictures) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const struct {
        int x0, y0, w, h, iterations;
        float strength;
    } cases[] = {{100, 80, 75, 50, 10, 2.5f},
                 {0, 0, 352, 288, 6, 1.25f},
                 {30, 200, 17, 9, 4, 3.5f},
                 {200, 10, 64, 40, 9, 4.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " strength " << c.strength);
        testpic::Plane in(c.w, c.h, 3);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) in.at(x, y) = clip[0].y[(c.y0 + y) * 352 + c.x0 + x];
        const std::vector<uint8_t> want = ModelDeblur(in, c.iterations, c.strength);
        for (bool simd : {false, true}) {
            CIterativeDeblur d;
            d.SetKernels(GetDeblurKernels(simd));
            d.SetParameters(3, c.iterations, c.strength);
            // Input and output get different padding, so mixing up the two strides would show.
            testpic::Plane out(c.w, c.h, 7);
            ASSERT_TRUE(d.Process(in.data(), out.data(), c.w, c.h, in.stride, out.stride));
            ASSERT_TRUE(testpic::SamePixels(want.data(), c.w, out.data(), out.stride, c.w, c.h))
                << (simd ? "sse2" : "c");
            EXPECT_TRUE(out.CanariesIntact());
            // In place gives the same.
            testpic::Plane same = in;
            ASSERT_TRUE(d.Process(same.data(), same.data(), c.w, c.h, same.stride, same.stride));
            ASSERT_TRUE(testpic::SamePlanes(same, out));
        }
    }
}

TEST(IterativeDeblur, SharpensABlurredPicture) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const int w = 352, h = 288;
    std::vector<uint8_t> blurred(w * h);
    CScratchPlane scratch;
    scratch.SetSize(w, h);
    Blur5x5Binomial(scratch, clip[0].y.data(), blurred.data(), w, h, w, w);
    CIterativeDeblur d;
    // Strength 2.0 keeps the ratio kernel at size 5 for all ten iterations, the size of the blur
    // applied above.
    d.SetParameters(3, 10, 2.0f);
    std::vector<uint8_t> out(w * h);
    ASSERT_TRUE(d.Process(blurred.data(), out.data(), w, h, w, w));
    // Both figures are measured against the unblurred frame, so the gain counts detail brought
    // back and not mere contrast.
    const double before = testpic::Psnr(blurred.data(), w, clip[0].y.data(), w, w, h);
    const double after = testpic::Psnr(out.data(), w, clip[0].y.data(), w, w, h);
    std::printf("blurred %.2f dB, deblurred %.2f dB\n", before, after);
    EXPECT_GT(after, before + 0.5);
}

TEST(IterativeDeblur, RefusesUnusableGeometry) {
    CIterativeDeblur d;
    uint8_t p[64] = {};
    EXPECT_FALSE(d.Process(nullptr, p, 8, 8, 8, 8));
    EXPECT_FALSE(d.Process(p, p, 0, 8, 8, 8));
    EXPECT_FALSE(d.Process(p, p, 8, -1, 8, 8));
    // A source stride of 7 is less than the width of 8, so the rows would overlap.
    EXPECT_FALSE(d.Process(p, p, 8, 8, 7, 8));
    EXPECT_TRUE(d.Process(p, p, 1, 1, 1, 1));  // one sample: nothing to read around
}

}  // namespace
