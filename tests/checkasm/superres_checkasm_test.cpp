// The super-resolution stages' row kernels, SIMD against the C reference:
// the deblur's ratio and update rows, the grain row and the temporal
// accumulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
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
        o[i] = static_cast<uint8_t>(i >> 8);
        ref[i] = simd[i] = static_cast<uint8_t>(i);
    }
    C.ratioRow(o.data(), ref.data(), tables.m_reciprocal, 256 * 256);
    S.ratioRow(o.data(), simd.data(), tables.m_reciprocal, 256 * 256);
    for (int i = 0; i < 256 * 256; ++i)
        ASSERT_EQ(ref[i], simd[i]) << "observed " << (i >> 8) << " blurred " << (i & 255);
    // Spot values: 101 over 100 and 99 (a flat picture of 100).
    EXPECT_EQ(ref[101 * 256 + 100], 127);
    EXPECT_EQ(ref[101 * 256 + 99], 130);
}

TEST(CheckasmSuperRes, DeblurRows) {
    const CIterativeDeblur tables;
    const DeblurKernels& C = GetDeblurKernels(false);
    const DeblurKernels& S = GetDeblurKernels(true);
    ForEachCase("deblur.ratioRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes o = InputRow(w, c, rng, 1, 255, 0);
        Pair<uint8_t> p(Out(w, 1, Misalign<uint8_t>(w + 1)),
                        [&](int x, int) { return (x * 37 + w) & 255; });
        C.ratioRow(o.Row(), p.ref.Row(), tables.m_reciprocal, w);
        S.ratioRow(o.Row(), p.simd.Row(), tables.m_reciprocal, w);
        ASSERT_TRUE(Same(p));
    });
    ForEachCase("deblur.updateRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes e = InputRow(w, c, rng, 0, 255, 2);
        const Bytes r = InputRow(w, c, rng, 0, 255, 3);
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 2)),
                          [&](int x, int) { return r.Row()[x]; });
        C.updateRow(e.Row(), out.ref.Row(), w);
        S.updateRow(e.Row(), out.simd.Row(), w);
        ASSERT_TRUE(Same(out));
    });
}

TEST(CheckasmSuperRes, GrainRow) {
    const CGrainGenerator g;
    const GrainKernels& C = GetGrainKernels(false);
    const GrainKernels& S = GetGrainKernels(true);
    ForEachCase("grain.applyRow", Widths(), [&](int w, Content c, Rng& rng) {
        const int k = rng.Int(0, 4), sign = 1 << k, full = sign - 1, dark = full >> 1;
        const int offset = rng.Int(0, 1000);
        Bytes src = InputRow(w, c, rng, 0, 255, 4);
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
                ref.Set([&](int x, int) {
                    return std::clamp(cur.Row()[std::clamp(x, 0, w - 1)] + rng.Int(-9, 9), 0, 255);
                });
                Pair<int16_t> sum(Out(w, 1, Misalign<int16_t>(w)),
                                  [&](int x, int) { return 255 * ((x * 7) % 5); });
                Pair<uint8_t> count(Out(w, 1, Misalign<uint8_t>(w + 2)),
                                    [&](int x, int) { return x % 9 == 0 ? 255 : 1 + x % 4; });
                C.accumulate(cur.Row(), ref.Row(), sum.ref.Row(), count.ref.Row(), w, lo);
                S.accumulate(cur.Row(), ref.Row(), sum.simd.Row(), count.simd.Row(), w, lo);
                ASSERT_TRUE(Same(sum));
                ASSERT_TRUE(Same(count));
            });
    ForEachCase("accumulator.sad4x4", {4, 5, 11, 16, 37}, [&](int stride, Content c, Rng& rng) {
        Bytes a(checkasm::Geometry{.width = 4,
                                   .rows = 4,
                                   .after = stride - 4,
                                   .tail = 0,
                                   .guarded = false,
                                   .misalign = Misalign<uint8_t>(stride)});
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
