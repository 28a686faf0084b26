/*
 * Checks the scratch-plane blurs against a slow 2-D convolution that works out each sample on its
 * own. A table of four kernels holds each blur function with its taps and final rounding, and the
 * convolution builds the expected plane from those, sharing no code with the blurs. The scratch
 * plane has to be sized to at least the picture before a blur runs, and a blur that cannot run
 * returns false. From there the tests go on to row bands, hand-worked values, chained blurs and
 * refused geometry.
 */
#include "kernels/scratch_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/pictures.h"

namespace {

using BlurFn = bool (*)(CScratchPlane&, const uint8_t*, uint8_t*, int, int, int, int);

// Ties the three ways a blur is named together: the kind given to BlurWith, the function called
// directly, and the taps and rounding from which the expected plane is built.
struct Kind {
    const char* name;
    BlurKind kind;
    BlurFn fn;
    std::vector<int> taps;  // one dimension of the separable kernel
    // The final normalisation of the 2-D sum.
    int (*finish)(int sum);
};

// The binomial weights add up to 16 and 256, so half of that is added before the shift to round to
// nearest. The box forms multiply by a reciprocal rounded up (65536 / 9 to 7282, 65536 / 25 to
// 2622) and truncate. Rounding up keeps flat areas exact: 9 * 255 * 7282 >> 16 is 255, where 7281
// would give 254. The chain test picks entries by index, so the order matters.
const Kind kKinds[] = {
    {"Blur3x3Binomial",
     BlurKind::kBinomial3,
     Blur3x3Binomial,
     {1, 2, 1},
     [](int s) { return (s + 8) >> 4; }},
    {"Blur5x5Binomial",
     BlurKind::kBinomial5,
     Blur5x5Binomial,
     {1, 4, 6, 4, 1},
     [](int s) { return (s + 128) >> 8; }},
    {"Box3x3", BlurKind::kBox3, Box3x3, {1, 1, 1}, [](int s) { return (s * 7282) >> 16; }},
    {"Box5x5", BlurKind::kBox5, Box5x5, {1, 1, 1, 1, 1}, [](int s) { return (s * 2622) >> 16; }},
};

// Direct 2-D convolution with the edges repeated.
testpic::Plane Convolve(const Kind& k, const testpic::Plane& src) {
    testpic::Plane out(src.width, src.height);
    // Three taps give a radius of 1 and five a radius of 2; the tap count must be odd for -r to r
    // to cover the whole list.
    const int r = int(k.taps.size()) / 2;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            int sum = 0;
            for (int j = -r; j <= r; ++j)
                for (int i = -r; i <= r; ++i) {
                    // On a 1x1 plane each tap lands on the one sample, so the sum is that sample
                    // times the full weight and the level comes back unchanged.
                    const int sx = std::clamp(x + i, 0, src.width - 1);
                    const int sy = std::clamp(y + j, 0, src.height - 1);
                    sum += k.taps[i + r] * k.taps[j + r] * src.at(sx, sy);
                }
            out.at(x, y) = testpic::Clamp255(k.finish(sum));
        }
    return out;
}

void FillKind(testpic::Plane& p, int kind, uint32_t seed) {
    if (kind == 0) testpic::FillNoise(p, seed);
    if (kind == 1) testpic::FillGradient(p, 3, 5);
    if (kind == 2) testpic::FillScene(p, seed);
    if (kind == 3) {  // extremes: the largest sums the 16-bit lanes must hold
        testpic::FillNoise(p, seed, 0, 1);
        // Samples of 0 and 1 become 0 and 255. A 5x5 binomial window full of 255 sums to 256 * 255
        // = 65280, which fits 16 bits only as unsigned; the rounding 128 brings it to 65408, still
        // below 65536.
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) p.at(x, y) *= 255;
    }
}

}  // namespace

// Every blur, C and SSE2 families, against the direct convolution: sizes with
// partial vector groups and single rows or columns, strides wider than the
// width, canaries around dst, and in place.
TEST(ScratchBlur, MatchesDirectConvolution) {
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {2, 3}, {7, 1}, {9, 5}, {16, 16}, {17, 2}, {23, 9}, {683, 7}, {64, 33}};
    CScratchPlane scratch;
    // One scratch plane serves each size in turn, the widest being 683 and the tallest 33, so a
    // blur has to cope with a larger scratch plane and with what earlier blurs left in it.
    ASSERT_TRUE(scratch.SetSize(700, 40));
    for (const Kind& k : kKinds)
        for (Size s : sizes)
            for (int fill = 0; fill < 4; ++fill) {
                SCOPED_TRACE(testing::Message()
                             << k.name << " " << s.w << "x" << s.h << " fill " << fill);
                // The source is padded by 3 and the destination by 5, so a blur that mixes up the
                // two strides gives wrong rows.
                testpic::Plane src(s.w, s.h, 3);
                FillKind(src, fill, uint32_t(s.w * 31 + s.h));
                const testpic::Plane want = Convolve(k, src);
                for (bool simd : {false, true}) {
                    testpic::Plane dst(s.w, s.h, 5);
                    ASSERT_TRUE(BlurWith(GetBlurKernels(simd), k.kind, scratch, src.data(),
                                         dst.data(), s.w, s.h, src.stride, dst.stride));
                    EXPECT_TRUE(testpic::SamePlanes(dst, want)) << "simd " << simd;
                    EXPECT_TRUE(dst.CanariesIntact());
                }
                // In place, a row may be overwritten only once no later row still needs its source
                // samples. This goes through the blur's own function, which takes no kernel set.
                testpic::Plane inPlace = src;
                ASSERT_TRUE(k.fn(scratch, inPlace.data(), inPlace.data(), s.w, s.h, inPlace.stride,
                                 inPlace.stride));
                EXPECT_TRUE(testpic::SamePlanes(inPlace, want)) << "in place";
                EXPECT_TRUE(inPlace.CanariesIntact());
            }
}

// Row bands, each through a ring of its own, put together the direct
// convolution whatever the cut: single-row bands, bands at the top and bottom
// edges, an empty band, and planes shorter than the kernel.
TEST(ScratchBlur, RowBandsMakeUpTheWholeBlur) {
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {9, 2}, {23, 9}, {683, 7}, {64, 33}};
    for (const Kind& k : kKinds) {
        // BlurRowBand takes the kernel as two flags, not as a BlurKind: Box5x5, for example, is
        // five and box both true.
        const bool five = k.taps.size() == 5;
        const bool box = k.kind == BlurKind::kBox3 || k.kind == BlurKind::kBox5;
        for (Size s : sizes)
            for (int band : {1, 2, 3, 5, 64}) {
                SCOPED_TRACE(testing::Message()
                             << k.name << " " << s.w << "x" << s.h << " bands of " << band);
                testpic::Plane src(s.w, s.h, 3);
                FillKind(src, 2, uint32_t(s.w + 7 * s.h));
                const testpic::Plane want = Convolve(k, src);
                for (bool simd : {false, true}) {
                    testpic::Plane dst(s.w, s.h, 5);
                    // The ring has five rows even for the three-tap kernels. It starts at -1,
                    // which no weighted sum of samples can give, so an entry read before it is
                    // filled can show in the result.
                    const ptrdiff_t ringStride = s.w + 8;
                    std::vector<int16_t> ring(5 * ringStride, -1);
                    BlurRowBand(GetBlurKernels(simd), five, box, src.data(), src.stride, dst.data(),
                                dst.stride, s.w, s.h, 0, 0, ring.data(), ringStride);
                    // Bands of 5 on 23 rows cut at 5, 10, 15 and 20 and leave a last band of three
                    // rows. Each call gets the whole planes, so a band can read source rows past
                    // its cut; that needs a destination apart from the source.
                    for (int first = 0; first < s.h; first += band)
                        BlurRowBand(GetBlurKernels(simd), five, box, src.data(), src.stride,
                                    dst.data(), dst.stride, s.w, s.h, first,
                                    std::min(first + band, s.h), ring.data(), ringStride);
                    EXPECT_TRUE(testpic::SamePlanes(dst, want)) << "simd " << simd;
                    EXPECT_TRUE(dst.CanariesIntact());
                }
            }
    }
}

// The impulse responses and the flat-255 plane, as worked out by hand.
TEST(ScratchBlur, ImpulseAndSaturation) {
    CScratchPlane scratch;
    ASSERT_TRUE(scratch.SetSize(16, 16));
    testpic::Plane dot(16, 16);
    dot.at(7, 7) = 255;
    testpic::Plane out(16, 16);
    ASSERT_TRUE(Blur3x3Binomial(scratch, dot.data(), out.data(), 16, 16, 16, 16));
    // The centre weighs 4 of 16: (4 * 255 + 8) >> 4 = 64. A side neighbour weighs 2 and gives 32,
    // a diagonal one weighs 1 and gives 16, and two columns away the kernel no longer reaches the
    // dot.
    EXPECT_EQ(out.at(7, 7), 64);
    EXPECT_EQ(out.at(6, 7), 32);
    EXPECT_EQ(out.at(7, 8), 32);
    EXPECT_EQ(out.at(8, 8), 16);
    EXPECT_EQ(out.at(5, 7), 0);
    // All nine samples around the dot get the same share: 255 * 7282 >> 16 = 28.
    ASSERT_TRUE(Box3x3(scratch, dot.data(), out.data(), 16, 16, 16, 16));
    for (int j = 6; j <= 8; ++j)
        for (int i = 6; i <= 8; ++i) EXPECT_EQ(out.at(i, j), 28);

    testpic::Plane white(16, 16);
    std::fill(white.storage.begin(), white.storage.end(), 255);
    for (BlurFn fn :
         {Blur3x3Binomial, Blur5x5Binomial, Box3x3, Box5x5, Blur5x5BinomialTwice, Blur5x5Then3x3}) {
        testpic::Plane o(16, 16);
        ASSERT_TRUE(fn(scratch, white.data(), o.data(), 16, 16, 16, 16));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(o.at(x, y), 255);
    }
}

// The two chained blurs equal their steps, in place or not, on real footage
// (a chroma plane of odd width cut from the clip).
TEST(ScratchBlur, ChainsOnTheTestClip) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(clip.size(), 1u);
    const int w = 171, h = 144;
    testpic::Plane src(w, h, 4);
    // The chroma rows are 176 samples apart; taking 171 of them leaves an odd width that ends in a
    // partial vector group.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src.at(x, y) = clip[0].u[size_t(y) * 176 + x];
    const Kind& b5 = kKinds[1];
    const Kind& b3 = kKinds[0];
    // The expected planes go through 8-bit samples between the two steps, so a chained blur must
    // round after its first step too; keeping the finer sums would give other bytes.
    const testpic::Plane twice = Convolve(b5, Convolve(b5, src));
    const testpic::Plane then3 = Convolve(b3, Convolve(b5, src));
    CScratchPlane scratch;
    ASSERT_TRUE(scratch.SetSize(w, h));
    struct Case {
        BlurFn fn;
        const testpic::Plane* want;
    } cases[] = {{Blur5x5BinomialTwice, &twice}, {Blur5x5Then3x3, &then3}};
    for (const Case& c : cases) {
        testpic::Plane dst(w, h, 2);
        ASSERT_TRUE(c.fn(scratch, src.data(), dst.data(), w, h, src.stride, dst.stride));
        EXPECT_TRUE(testpic::SamePlanes(dst, *c.want));
        testpic::Plane same = src;
        ASSERT_TRUE(c.fn(scratch, same.data(), same.data(), w, h, same.stride, same.stride));
        EXPECT_TRUE(testpic::SamePlanes(same, *c.want));
        EXPECT_TRUE(dst.CanariesIntact() && same.CanariesIntact());
    }
}

TEST(ScratchBlur, UnusableGeometryWritesNothing) {
    CScratchPlane scratch;
    testpic::Plane src(32, 16), dst(32, 16);
    testpic::FillNoise(src, 1);
    const testpic::Plane dst0 = dst;
    EXPECT_FALSE(Blur3x3Binomial(scratch, src.data(), dst.data(), 32, 16, 32, 32));  // not sized
    // A width of 24 keeps its stride while 33 further down gets 40, as rounding up to a multiple
    // of 8 gives.
    ASSERT_TRUE(scratch.SetSize(24, 16));
    EXPECT_EQ(scratch.m_stride, 24);
    EXPECT_FALSE(Blur3x3Binomial(scratch, src.data(), dst.data(), 32, 16, 32, 32));  // too narrow
    ASSERT_TRUE(scratch.SetSize(32, 12));
    EXPECT_FALSE(Box5x5(scratch, src.data(), dst.data(), 32, 16, 32, 32));  // too short
    // The scratch plane is now large enough for 32x16, so each refusal that follows comes from its
    // own argument: a zero width, a source stride of 31 under a width of 32, and a null source.
    ASSERT_TRUE(scratch.SetSize(33, 16));
    EXPECT_EQ(scratch.m_stride, 40);
    EXPECT_FALSE(Box3x3(scratch, src.data(), dst.data(), 0, 16, 32, 32));
    EXPECT_FALSE(Box3x3(scratch, src.data(), dst.data(), 32, 16, 31, 32));
    EXPECT_FALSE(Box3x3(scratch, nullptr, dst.data(), 32, 16, 32, 32));
    // A refused size also drops the plane held before, so the old buffer cannot be used by
    // mistake.
    EXPECT_FALSE(scratch.SetSize(0, 5));
    EXPECT_EQ(scratch.m_pPlane, nullptr);
    EXPECT_TRUE(testpic::SamePlanes(dst, dst0));
}
