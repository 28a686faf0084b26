// The aspect stretch's SSE2 row kernels against their C reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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

// Fills a table of its own through InitStretchKernelsC and returns it by value, so the reference
// side stays separate from the table GetStretchKernels hands out.
kvmq::StretchKernels Reference() {
    kvmq::StretchKernels k;
    kvmq::InitStretchKernelsC(&k);
    return k;
}

// k only shifts the number given to Misalign, so that two inputs of one case need not start at the
// same alignment.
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
        // Both ends of the 0 to 127 range run in every case; the drawn fraction falls strictly
        // between 1 and 127.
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
            // The output holds 2 * w samples while the kernels still get the input width: w = 5
            // needs room for 10.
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
    ForEachCase("stretch resampleRow", Widths(), [&](int w, Content c, Rng& rng) {
        for (int step : {1, 2}) {
            // Positions that never decrease over a line one sample longer
            // than the furthest one read, fractions with bit 0 set or not.
            const int count = w * step, span = std::max(2, w + rng.Int(-w / 2, w / 2));
            std::vector<uint16_t> pos(count), table(count);
            int p = 0;
            for (int j = 0; j < count; ++j) {
                // The cap at span - 2 leaves room for the right neighbour of a position. At w = 1
                // span is 2, so every position is 0.
                p = std::min(p + rng.Int(0, 2) * (rng.Chance(60) ? 1 : 0), span - 2);
                pos[j] = static_cast<uint16_t>(p);
                // The low byte carries 0 to 127, the high byte 0, 1 or 2: draws of 2 and 5 give
                // 517.
                table[j] = static_cast<uint16_t>((rng.Int(0, 2) << 8) | rng.Int(0, 127));
            }
            // Made after the loop because p is by then the largest position. With p = 6 the row
            // has 8 samples, 0 to 7, and so ends at the neighbour of the furthest position.
            const Bytes line = Row(p + 2, c, rng, step);
            Pair<uint8_t> d(Out(w, 1, Misalign<uint8_t>(w + step)));
            C.resampleRow(d.ref.Row(), line.Row(), pos.data(), table.data(), w, step);
            S.resampleRow(d.simd.Row(), line.Row(), pos.data(), table.data(), w, step);
            ASSERT_TRUE(Same(d)) << "step " << step;
        }
    });
}

}  // namespace
