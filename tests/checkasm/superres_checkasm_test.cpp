// The super-resolution stages' kernels, SIMD against the C reference: the
// deblur's ratio and update rows and its whole update step, the grain row
// and the temporal accumulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/pictures.h"
#include "superres/grain_generator.h"
#include "superres/iterative_deblur.h"
#include "superres/motion_accumulator.h"

namespace {

using checkasm::Content;
using checkasm::ForEachCase;
using checkasm::In;
using checkasm::Misalign;
using checkasm::Out;
using checkasm::Pair;
using checkasm::Plane;
using checkasm::Rng;
using checkasm::Same;
using checkasm::Widths;

using Bytes = Plane<uint8_t>;

// lo and hi bound the samples, since observed rows must start at 1 and the others may hold 0. k
// varies the number given to Misalign between the rows of one case.
Bytes InputRow(int w, Content c, Rng& rng, int lo, int hi, int k) {
    Bytes p(In(w, 1, Misalign<uint8_t>(w + k)));
    p.Fill(rng, c, lo, hi);
    return p;
}

TEST(CheckasmSuperRes, DeblurRatioCoversEveryInputPair) {
    // Every (observed, blurred) pair once: the SSE2 form recomputes the
    // reciprocal table, which must agree for all 256 entries and all 255
    // observed values (observed samples are the picture plus one: 1..255).
    const CIterativeDeblur tables;
    const DeblurKernels& C = GetDeblurKernels(false);
    const DeblurKernels& S = GetDeblurKernels(true);
    std::vector<uint8_t> o(256 * 256), ref(256 * 256), simd(256 * 256);
    for (int i = 0; i < 256 * 256; ++i) {
        // The high byte of i is the observed sample and the low byte the blurred one: i = 25956
        // gives 101 over 100. Observed 0 comes up as well, for the first 256 entries.
        o[i] = static_cast<uint8_t>(i >> 8);
        // ratioRow works in place: the blurred samples go in here and the ratios come out in the
        // same buffer. Both copies must therefore start out equal.
        ref[i] = simd[i] = static_cast<uint8_t>(i);
    }
    C.ratioRow(o.data(), ref.data(), tables.m_reciprocal, 256 * 256);
    S.ratioRow(o.data(), simd.data(), tables.m_reciprocal, 256 * 256);
    for (int i = 0; i < 256 * 256; ++i)
        ASSERT_EQ(ref[i], simd[i]) << "observed " << (i >> 8) << " blurred " << (i & 255);
    // Spot values: 101 over 100 and 99 (a flat picture of 100).
    EXPECT_EQ(ref[101 * 256 + 100], 127);
    // Fixed numbers catch what the comparison above cannot, a mistake that both forms share. They
    // are read from ref alone because the loop has already shown simd to be equal.
    EXPECT_EQ(ref[101 * 256 + 99], 130);
}

TEST(CheckasmSuperRes, DeblurRows) {
    const CIterativeDeblur tables;
    const DeblurKernels& C = GetDeblurKernels(false);
    const DeblurKernels& S = GetDeblurKernels(true);
    ForEachCase("deblur.ratioRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes o = InputRow(w, c, rng, 1, 255, 0);
        // The second argument gives the blurred samples that ratioRow overwrites. The factor 37 is
        // odd, so 256 columns in a row take every byte value once; at w = 10, column 7 starts as
        // 269 & 255 = 13.
        Pair<uint8_t> p(Out(w, 1, Misalign<uint8_t>(w + 1)),
                        [&](int x, int) { return (x * 37 + w) & 255; });
        C.ratioRow(o.Row(), p.ref.Row(), tables.m_reciprocal, w);
        S.ratioRow(o.Row(), p.simd.Row(), tables.m_reciprocal, w);
        ASSERT_TRUE(Same(p));
    });
    ForEachCase("deblur.updateRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes e = InputRow(w, c, rng, 0, 255, 2);
        const Bytes r = InputRow(w, c, rng, 0, 255, 3);
        // updateRow takes the ratios from the row it writes its result to, so both outputs are
        // seeded from r, which itself stays unchanged.
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 2)),
                          [&](int x, int) { return r.Row()[x]; });
        C.updateRow(e.Row(), out.ref.Row(), w);
        S.updateRow(e.Row(), out.simd.Row(), w);
        ASSERT_TRUE(Same(out));
    });
}

// One update step over whole planes: the SSE2 form runs its stages a row
// at a time, with edge rows and columns of its own, so every width (all
// tails), short and tall pictures and both ratio kernels are compared.
TEST(CheckasmSuperRes, DeblurStep) {
    const CIterativeDeblur tables;
    const DeblurKernels& C = GetDeblurKernels(false);
    const DeblurKernels& S = GetDeblurKernels(true);
    constexpr uint8_t kCanary = 0xA5;
    ForEachCase("deblur.step", Widths(), [&](int w, Content c, Rng& rng) {
        // The estimate's stride is w rounded up to a multiple of 16, so 17 gives 32 and 16 stays
        // 16. The observed plane gets a stride of its own, 0 to 5 over the width, so a step that
        // mixed up the two would show.
        const int stride = (w + 15) & ~15, observedStride = w + rng.Int(0, 5);
        for (int h : {1, 2, 3, 4, 5, 6, 7, 12}) {
            // Widths over 100 run at height 12 only; the short heights are left to the narrower
            // pictures.
            if (w > 100 && h < 12) continue;
            Bytes e(In(w, h, 0));
            e.Fill(rng, c, 0, 255);
            Bytes o(In(w, h, 0));
            // Zero is left out here, and again by the lower clamp bound below, because observed
            // samples run from 1 to 255.
            o.Fill(rng, c, 1, 255);
            // Observed samples near the blurred estimate now and then, where
            // the ratio sits around 1 rather than at its limits.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (rng.Chance(50))
                        o.At(x, y) =
                            static_cast<uint8_t>(std::clamp(e.At(x, y) + rng.Int(-6, 6), 1, 255));
            // The planes are copied into plain vectors to get exactly these strides. Columns past
            // w keep the canary, so a result that depended on padding would be computed from 0xA5
            // and not from picture samples.
            std::vector<uint8_t> estimate(static_cast<size_t>(stride) * h, kCanary);
            std::vector<uint8_t> observed(static_cast<size_t>(observedStride) * h, kCanary);
            for (int y = 0; y < h; ++y) {
                std::copy(e.Row(y), e.Row(y) + w, estimate.begin() + y * stride);
                std::copy(o.Row(y), o.Row(y) + w, observed.begin() + y * observedStride);
            }
            for (int kernel : {3, 5}) {
                SCOPED_TRACE(testing::Message() << "height " << h << " ratio kernel " << kernel);
                std::vector<uint8_t> ref(estimate.size(), kCanary), simd(estimate.size(), kCanary);
                CScratchPlane scratch;
                scratch.SetSize(w, h);
                vxp::AlignedBuffer<int16_t> line(4 * stride + 160, 16, true);
                vxp::AlignedBuffer<int16_t> ring(5 * stride, 16, true);
                // The initializer is positional, so the values must stay in the order of
                // DeblurStep's fields; several neighbours are plain ints, and swapping them would
                // still compile.
                DeblurStep step{estimate.data(),
                                ref.data(),
                                observed.data(),
                                w,
                                h,
                                stride,
                                observedStride,
                                kernel,
                                tables.m_reciprocal,
                                tables.m_gainTable.data(),
                                &scratch,
                                line.data(),
                                ring.data()};
                C.step(step);
                // Only the destination changes between the two runs. The scratch plane, line and
                // ring still hold what the C step left in them, so the second step must not count
                // on fresh buffers.
                step.next = simd.data();
                S.step(step);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < stride; ++x) {
                        const size_t i = static_cast<size_t>(y) * stride + x;
                        // At w = 17 the stride is 32, and columns 17 to 31 must still hold the
                        // canary after the SIMD step. The C output is not looked at there, so the
                        // two are compared only inside the picture.
                        if (x >= w) {
                            ASSERT_EQ(simd[i], kCanary) << "written past the width at " << x;
                            continue;
                        }
                        ASSERT_EQ(ref[i], simd[i]) << "at (" << x << ", " << y << ")";
                    }
            }
        }
    });
}

// Whole deblurs of clip pictures, crops of odd sizes included, for ratio
// kernels 3 to 9 (the step above, and the row kernels between the larger
// blurs).
TEST(CheckasmSuperRes, DeblurClipPictures) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 2);
    // The second crop reaches the clip's last column and row (1 + 351 = 352, 3 + 285 = 288). The
    // last two are a single row and a single column, where one direction has no neighbours at all.
    const struct {
        int x0, y0, w, h;
    } crops[] = {
        {0, 0, 352, 288}, {1, 3, 351, 285}, {40, 60, 97, 33}, {5, 7, 16, 1}, {9, 2, 1, 16}};
    for (const auto& crop : crops)
        for (float strength : {1.0f, 1.5f, 2.0f, 2.75f, 3.5f})
            for (int frame : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << crop.w << "x" << crop.h << " from (" << crop.x0 << ", " << crop.y0
                             << ") strength " << strength << " frame " << frame);
                // Rows of the clip are 352 samples apart, so the crop at (40, 60) starts at sample
                // 60 * 352 + 40 = 21160. Process gets the same 352 as its input stride and reads
                // the crop without a copy.
                const uint8_t* in = clip[frame].y.data() + crop.y0 * 352 + crop.x0;
                std::vector<uint8_t> out[2];
                for (int simd : {0, 1}) {
                    // A new object for each run keeps state of the C pass from reaching the SIMD
                    // pass. The kernels are set before Process so that the whole deblur runs on
                    // the chosen form.
                    CIterativeDeblur d;
                    d.SetKernels(GetDeblurKernels(simd != 0));
                    d.SetParameters(3, 10, strength);
                    out[simd].assign(static_cast<size_t>(crop.w) * crop.h, 0);
                    // The output stride is the crop width, so the rows lie without gaps and the
                    // two vectors can be compared whole.
                    ASSERT_TRUE(d.Process(in, out[simd].data(), crop.w, crop.h, 352, crop.w));
                }
                ASSERT_EQ(out[0], out[1]);
            }
}

TEST(CheckasmSuperRes, GrainRow) {
    const CGrainGenerator g;
    const GrainKernels& C = GetGrainKernels(false);
    const GrainKernels& S = GetGrainKernels(true);
    ForEachCase("grain.applyRow", Widths(), [&](int w, Content c, Rng& rng) {
        // All three follow from k: k = 3 gives sign 8, full 7 and dark 3, while k = 0 gives 1, 0
        // and 0.
        const int k = rng.Int(0, 4), sign = 1 << k, full = sign - 1, dark = full >> 1;
        // A random start makes the rows use different stretches of the grain table; both forms get
        // the same one.
        const int offset = rng.Int(0, 1000);
        Bytes src = InputRow(w, c, rng, 0, 255, 4);
        // applyRow changes the picture row in place, so both copies start from src.
        Pair<uint8_t> y(Out(w, 1, Misalign<uint8_t>(w + 5)), [&](int x, int) { return src.At(x); });
        C.applyRow(y.ref.Row(), g.m_table.data() + offset, w, sign, full, dark);
        S.applyRow(y.simd.Row(), g.m_table.data() + offset, w, sign, full, dark);
        ASSERT_TRUE(Same(y)) << "k " << k;
    });
}

TEST(CheckasmSuperRes, AccumulatorKernels) {
    const AccumulatorKernels& C = GetAccumulatorKernels(false);
    const AccumulatorKernels& S = GetAccumulatorKernels(true);
    for (int lo : {2, 4})
        ForEachCase(
            "accumulator.accumulate lo " + std::to_string(lo), Widths(),
            [&](int w, Content c, Rng& rng) {
                const Bytes cur = InputRow(w, c, rng, 0, 255, 0);
                // References near the current samples, where the band bites.
                Bytes ref(In(w, 1, Misalign<uint8_t>(w + 1)));
                // References stay within 9 of the current sample. The inner clamp keeps the read
                // inside cur's w samples for whatever column Set asks for.
                ref.Set([&](int x, int) {
                    return std::clamp(cur.Row()[std::clamp(x, 0, w - 1)] + rng.Int(-9, 9), 0, 255);
                });
                // The starting sums cycle through 0, 510, 1020, 255 and 765, whole multiples of
                // 255 that leave an int16_t plenty of room for another sample.
                Pair<int16_t> sum(Out(w, 1, Misalign<int16_t>(w)),
                                  [&](int x, int) { return 255 * ((x * 7) % 5); });
                // Each ninth column starts at 255, where one more reference would pass the end of
                // a uint8_t, and both forms must treat that alike. The others start at 1 to 4;
                // column 10 gets 3.
                Pair<uint8_t> count(Out(w, 1, Misalign<uint8_t>(w + 2)),
                                    [&](int x, int) { return x % 9 == 0 ? 255 : 1 + x % 4; });
                C.accumulate(cur.Row(), ref.Row(), sum.ref.Row(), count.ref.Row(), w, lo);
                S.accumulate(cur.Row(), ref.Row(), sum.simd.Row(), count.simd.Row(), w, lo);
                ASSERT_TRUE(Same(sum));
                ASSERT_TRUE(Same(count));
            });
    // The sizes here are strides, not widths, as the block is always 4 by 4. Stride 4 packs the
    // rows, and the odd ones shift the alignment from row to row.
    ForEachCase("accumulator.sad4x4", {4, 5, 11, 16, 37}, [&](int stride, Content c, Rng& rng) {
        Bytes a(checkasm::Geometry{.width = 4,
                                   .rows = 4,
                                   .after = stride - 4,
                                   .tail = 0,
                                   .guarded = false,
                                   .misalign = Misalign<uint8_t>(stride)});
        // Same layout as a but for the misalignment. sad4x4 takes one stride for both blocks, so
        // the two planes must agree in it.
        Bytes b(checkasm::Geometry{.width = 4,
                                   .rows = 4,
                                   .after = stride - 4,
                                   .tail = 0,
                                   .guarded = false,
                                   .misalign = Misalign<uint8_t>(stride + 3)});
        a.Fill(rng, c, 0, 255);
        b.Fill(rng, c, 0, 255);
        ASSERT_EQ(C.sad4x4(a.Row(), b.Row(), a.Stride()), S.sad4x4(a.Row(), b.Row(), b.Stride()));
    });
    ForEachCase("accumulator.normalize", Widths(), [&](int w, Content, Rng& rng) {
        Plane<int16_t> sum(In(w, 1, Misalign<int16_t>(w)));
        Bytes count(In(w, 1, Misalign<uint8_t>(w + 1)));
        // Counts 0 to 5 as the accumulation gives them, now and then more.
        count.Set([&](int, int) { return rng.Chance(3) ? rng.Int(6, 255) : rng.Int(0, 5); });
        // Set after the counts because each sum is bounded by its own: a count of 3 allows up to
        // 765, 0 is treated as 1 and allows 255, and anything over 5 stops at 1275.
        sum.Set([&](int x, int) {
            const int n = count.Row()[std::clamp(x, 0, w - 1)];
            return rng.Int(0, 255 * std::min(std::max(n, 1), 5));
        });
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 3)));
        C.normalize(sum.Row(), count.Row(), out.ref.Row(), w);
        S.normalize(sum.Row(), count.Row(), out.simd.Row(), w);
        ASSERT_TRUE(Same(out));
    });
}

}  // namespace
