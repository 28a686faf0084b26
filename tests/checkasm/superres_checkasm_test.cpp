// The super-resolution stages' row kernels, SIMD against the C reference:
// the deblur's ratio and update rows and the grain row.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "checkasm/checkasm.h"
#include "superres/grain_generator.h"
#include "superres/iterative_deblur.h"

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

}  // namespace
