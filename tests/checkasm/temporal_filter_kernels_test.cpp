// The temporal filter's accumulation kernels: SSE2 against the C reference
// on random pictures, vectors and thresholds, at odd strides and alignments,
// with guarded sum and count planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checkasm/checkasm.h"
#include "denoise/mc_temporal_filter_kernels.h"

namespace {

using checkasm::Content;
using checkasm::ForEachCase;
using checkasm::Geometry;
using checkasm::Misalign;
using checkasm::Pair;
using checkasm::Plane;
using checkasm::Rng;
using checkasm::Same;

// Square planes with the block at (kAt, kAt): vectors up to 31 stay inside.
constexpr int kSide = 80, kAt = 32;

// Strides leave room for the output planes' guards, which count in the stride.
std::vector<int> Strides() { return {kSide + 16, kSide + 17, kSide + 23, kSide + 29, 160}; }

// One stride serves both planes, so cur is built as a copy of ref and inherits its geometry before
// its samples are replaced.
struct Inputs {
    Plane<uint8_t> ref, cur;
    Inputs(int stride, Content c, Rng& rng)
        : ref(Geometry{.width = kSide,
                       .rows = kSide,
                       .after = stride - kSide,
                       .guarded = false,
                       .misalign = Misalign<uint8_t>(stride)}),
          cur(ref) {
        // ref has to be filled first, because the lambda that sets cur reads its samples.
        ref.Fill(rng, c, 0, 255);
        // The current picture: the reference nearby, plus small changes, so
        // that the thresholds split the pixels.
        const int dx = rng.Int(-3, 3), dy = rng.Int(-3, 3), spread = rng.Int(0, 24);
        // Each sample is taken from ref shifted by one (dx, dy) for the whole picture, then varied
        // by up to spread. Clamping the coordinates repeats the edge sample: with dx = 3, x = 79
        // would read column 82 and reads 79 instead.
        cur.Set([&](int x, int y) {
            const int sx = std::clamp(x + dx, 0, kSide - 1), sy = std::clamp(y + dy, 0, kSide - 1);
            return std::clamp(ref.At(sx, sy) + rng.Int(-spread, spread), 0, 255);
        });
    }
};

// Starting values for an output plane, made once per Pair so that the reference and SIMD kernels
// accumulate onto the same contents. The stride argument counts elements of T, not bytes.
template <class T>
Pair<T> Accumulators(int stride, Rng& rng, int lo, int hi) {
    // Drawn once per call, this shifts the whole pattern, so planes differ between trials while
    // staying a plain function of x and y.
    const int v = rng.Int(0, 1 << 20);
    // Guard size in elements, rounded up so that a partial element still counts as a whole one. It
    // is taken off the right margin below to keep the total stride equal to the inputs'.
    const int guard = (checkasm::kGuardBytes + int(sizeof(T)) - 1) / int(sizeof(T));
    // The modulo keeps values within lo..hi inclusive. With lo = 1, hi = 9 and v = 0, the sample
    // at (2, 1) is 1 + 85 % 9 = 5.
    return Pair<T>(Geometry{.width = kSide,
                            .rows = kSide,
                            .after = stride - kSide - guard,
                            .misalign = Misalign<T>(stride + 1)},
                   [&](int x, int y) { return lo + (x * 37 + y * 11 + v) % (hi - lo + 1); });
}

// Seven draws in ten give 1..40, near the small differences Inputs makes. The rest give 0 or a
// value above 255, the largest difference between two 8-bit samples; 256 is also the first that no
// longer fits in a byte.
int Threshold(Rng& rng) {
    const int k = rng.Int(0, 9);
    return k == 0 ? 0 : k == 1 ? 300 : k == 2 ? 256 : rng.Int(1, 40);
}

// Braces evaluate left to right, so x is always drawn before y and a given random sequence yields
// the same vector.
MotionVector Vector(Rng& rng) { return MotionVector{rng.Int(-31, 31), rng.Int(-31, 31)}; }

TEST(Checkasm, TemporalFilterKernels) {
    const TemporalFilterKernels& C = GetTemporalFilterKernels(false);
    const TemporalFilterKernels& S = GetTemporalFilterKernels(true);
    // If both sets held the same function, the comparisons below would pass without testing
    // anything.
    ASSERT_NE(C.overlapped4x4, S.overlapped4x4);
    ASSERT_NE(C.overlapped8x4, S.overlapped8x4);

    ForEachCase("accumulateBlock16", Strides(), [&](int stride, Content c, Rng& rng) {
        for (int trial = 0; trial < 8; ++trial) {
            Inputs in(stride, c, rng);
            auto sum = Accumulators<int16_t>(in.ref.Stride(), rng, 0, 3000);
            auto count = Accumulators<uint16_t>(in.ref.Stride(), rng, 1, 9);
            const MotionVector v = rng.Chance(30) ? MotionVector{0, 0} : Vector(rng);
            const int t = Threshold(rng);
            const uint8_t* cur = &in.cur.At(kAt, kAt);
            // This kernel takes no vector, so the reference pointer is already displaced. At the
            // extremes the 16 samples from 32 start at 1 or end at 78, inside the 80-sample side.
            const uint8_t* ref = &in.ref.At(kAt + v.x, kAt + v.y);
            const int s = in.ref.Stride();
            // The kernels take a single stride for pictures and accumulators alike, so the guarded
            // planes must match the inputs exactly or rows would land in the wrong place.
            ASSERT_EQ(sum.ref.Stride(), s);
            C.accumulateBlock16(cur, ref, s, t, &sum.ref.At(kAt, kAt), &count.ref.At(kAt, kAt));
            S.accumulateBlock16(cur, ref, s, t, &sum.simd.At(kAt, kAt), &count.simd.At(kAt, kAt));
            ASSERT_TRUE(Same(sum)) << "threshold " << t;
            ASSERT_TRUE(Same(count)) << "threshold " << t;
        }
    });

    // The 8x4 form is two 4x4 sub-blocks side by side, each with its own
    // choice of candidate.
    const bool wide[] = {false, true};
    for (bool eight : wide)
        ForEachCase(eight ? "overlapped8x4" : "overlapped4x4", Strides(),
                    [&](int stride, Content c, Rng& rng) {
                        const auto C4 = eight ? C.overlapped8x4 : C.overlapped4x4;
                        const auto S4 = eight ? S.overlapped8x4 : S.overlapped4x4;
                        for (int trial = 0; trial < 16; ++trial) {
                            Inputs in(stride, c, rng);
                            auto sum = Accumulators<int16_t>(in.ref.Stride(), rng, 0, 3000);
                            auto count = Accumulators<uint16_t>(in.ref.Stride(), rng, 1, 9);
                            MotionVector cand[4];
                            for (auto& v : cand)
                                v = rng.Chance(25) ? MotionVector{0, 0} : Vector(rng);
                            if (rng.Chance(30)) cand[rng.Int(1, 3)] = cand[0];  // SAD ties
                            // Runs after the copy from cand[0], so the two can chain: if cand[1]
                            // was just made equal to cand[0], three candidates now coincide.
                            if (rng.Chance(20)) cand[2] = cand[1];
                            const bool special = rng.Chance(40);
                            const int t = Threshold(rng);
                            const int s = in.ref.Stride();
                            // The offset limits keep the block within the 16x16 area at kAt: 8 + 8
                            // and 12 + 4 both end at 16. Vectors of up to 31 therefore stay inside
                            // the picture, while single-sample steps vary the pointers' alignment.
                            const int x = kAt + rng.Int(0, eight ? 8 : 12),
                                      y = kAt + rng.Int(0, 12);
                            // Here the reference pointer is at the block's own position and the
                            // candidates are passed alongside, so the displacement is left to the
                            // kernel.
                            C4(&in.cur.At(x, y), &in.ref.At(x, y), s, cand, special, t,
                               &sum.ref.At(x, y), &count.ref.At(x, y));
                            S4(&in.cur.At(x, y), &in.ref.At(x, y), s, cand, special, t,
                               &sum.simd.At(x, y), &count.simd.At(x, y));
                            ASSERT_TRUE(Same(sum)) << "threshold " << t << " special " << special;
                            ASSERT_TRUE(Same(count)) << "threshold " << t << " special " << special;
                        }
                    });
}

// Counts as the accumulation makes them (1..13), now and then 0 or beyond
// the table's 20, with sums of that many samples.
TEST(Checkasm, TemporalFilterNormalizeRow) {
    const TemporalFilterKernels& C = GetTemporalFilterKernels(false);
    const TemporalFilterKernels& S = GetTemporalFilterKernels(true);
    ASSERT_NE(C.normalizeRow, S.normalizeRow);
    ForEachCase("normalizeRow", checkasm::Widths(), [&](int w, Content c, Rng& rng) {
        // The three planes get different misalignment arguments (w, w + 1, w + 2), so the kernels
        // can't rely on the rows sharing an alignment.
        Plane<uint16_t> count(checkasm::In(w, 1, Misalign<uint16_t>(w)));
        Plane<int16_t> sum(checkasm::In(w, 1, Misalign<int16_t>(w + 1)));
        const int top = rng.Chance(50) ? 13 : rng.Int(1, 40);
        count.Set([&](int, int) {
            // One draw in twenty gives a zero count and one gives 14..60000, which includes values
            // that would turn negative if read as signed 16-bit.
            const int k = rng.Int(0, 19);
            return k == 0 ? 0 : k == 1 ? rng.Int(14, 60000) : rng.Int(1, top);
        });
        // Needs count to be set already. Capping n at 13 limits a sum to 255 * 13 = 3315;
        // uncapped, a count of 129 could already reach 32895, past the int16_t maximum of 32767. A
        // zero count always gets a zero sum.
        sum.Set([&](int x, int) {
            if (x < 0 || x >= w) return 0;  // margins
            const int n = count.At(x, 0);
            const int v = rng.Int(0, 255);
            // n equal samples, n at the top, or any sum of n samples.
            return c == Content::kSmooth ? v * std::min(n, 13)
                   : rng.Chance(10)      ? 255 * std::min(n, 13)
                                         : rng.Int(0, 255 * std::min(n, 13));
        });
        Pair<uint8_t> out(checkasm::Out(w, 1, Misalign<uint8_t>(w + 2)));
        C.normalizeRow(sum.Row(), count.Row(), out.ref.Row(), w);
        S.normalizeRow(sum.Row(), count.Row(), out.simd.Row(), w);
        ASSERT_TRUE(Same(out));
    });
}

}  // namespace
