// The aspect stretch's SSE2 row kernels against their C reference.
#include <gtest/gtest.h>

#include <cstdint>

#include "checkasm/checkasm.h"
#include "stretch/stretch_kernels.h"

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

kvmq::StretchKernels Reference() {
    kvmq::StretchKernels k;
    kvmq::InitStretchKernelsC(&k);
    return k;
}

Bytes Row(int w, Content c, Rng& rng, int k) {
    Bytes p(In(w, 1, Misalign<uint8_t>(w + k)));
    p.Fill(rng, c, 0, 255);
    return p;
}

TEST(Checkasm, StretchKernels) {
    const kvmq::StretchKernels C = Reference();
    const kvmq::StretchKernels& S = kvmq::GetStretchKernels();
    ForEachCase("stretch lerpRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = Row(w, c, rng, 0), b = Row(w, c, rng, 1);
        for (int f : {0, 1, 64, 127, rng.Int(2, 126)}) {
            Pair<uint8_t> d(Out(w, 1, Misalign<uint8_t>(w + 2)));
            C.lerpRow(d.ref.Row(), a.Row(), b.Row(), f, w);
            S.lerpRow(d.simd.Row(), a.Row(), b.Row(), f, w);
            ASSERT_TRUE(Same(d)) << "f " << f;
        }
    });
    ForEachCase("stretch lerpRowDoubled", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = Row(w, c, rng, 0), b = Row(w, c, rng, 1);
        for (int f : {0, 1, 127, rng.Int(2, 126)}) {
            Pair<uint8_t> d(Out(2 * w, 1, Misalign<uint8_t>(w + 3)));
            C.lerpRowDoubled(d.ref.Row(), a.Row(), b.Row(), f, w);
            S.lerpRowDoubled(d.simd.Row(), a.Row(), b.Row(), f, w);
            ASSERT_TRUE(Same(d)) << "f " << f;
        }
    });
    ForEachCase("stretch averageRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = Row(w, c, rng, 0), b = Row(w, c, rng, 1);
        Pair<uint8_t> d(Out(w, 1, Misalign<uint8_t>(w + 2)));
        C.averageRow(d.ref.Row(), a.Row(), b.Row(), w);
        S.averageRow(d.simd.Row(), a.Row(), b.Row(), w);
        ASSERT_TRUE(Same(d));
    });
}

}  // namespace
