// The fast denoiser's row kernels: SSE2 against the C reference on random
// rows of every short width and real picture widths, with guard bytes.
#include <gtest/gtest.h>

#include "checkasm/checkasm.h"
#include "denoise/fast_denoise_kernels.h"

namespace {

using namespace checkasm;

TEST(Checkasm, FastDenoiseBlendBlock) {
    const auto& C = fastdn::FastDenoiseKernelsC();
    const auto& S = fastdn::FastDenoiseKernelsSse2();
    constexpr int kRows = 3;
    ForEachCase("fastdn blendBlock", Widths(), [&](int w, Content c, Rng& rng) {
        Plane<uint8_t> ref(In(w, kRows, Misalign<uint8_t>(w + 3)));
        ref.Fill(rng, c, 0, 255);
        Plane<uint8_t> cur0(Out(w, kRows, Misalign<uint8_t>(w)));
        // Mostly near the reference, so that every difference band is hit.
        cur0.Set([&](int x, int y) {
            return x >= 0 && x < w ? std::clamp(ref.At(x, y) + rng.Int(-40, 40), 0, 255) : kCanary;
        });
        for (int kernel = 0; kernel < fastdn::kBlendKernelCount; ++kernel)
            for (int s : {2, 5, 16, 24, 255}) {
                Plane<uint8_t> a(cur0), b(cur0);
                C.blendBlock(a.Row(), a.Stride(), ref.Row(), ref.Stride(), w, kRows, kernel, s);
                S.blendBlock(b.Row(), b.Stride(), ref.Row(), ref.Stride(), w, kRows, kernel, s);
                ASSERT_TRUE(Same(a, b)) << "kernel " << kernel << " strength " << s;
            }
    });
}

TEST(Checkasm, FastDenoiseSpatialRow) {
    const auto& C = fastdn::FastDenoiseKernelsC();
    const auto& S = fastdn::FastDenoiseKernelsSse2();
    // Output columns 2 .. w + 1 of a row that is readable from column 0 to
    // w + 4 (the kernel reads two columns before and three after).
    ForEachCase("fastdn spatialRow", Widths(), [&](int w, Content c, Rng& rng) {
        Plane<uint8_t> src(In(w + 5, 6, Misalign<uint8_t>(w)));
        src.Fill(rng, c, 0, 255);
        for (int limit : {0, 1, 36, 60, 96, 255}) {
            Pair<uint8_t> out(Out(w + 2, 1, Misalign<uint8_t>(w + 1)));
            C.spatialRow(src.Row(2), src.Stride(), out.ref.Row(), 2, w + 2, limit);
            S.spatialRow(src.Row(2), src.Stride(), out.simd.Row(), 2, w + 2, limit);
            // Columns 0 and 1 are not outputs: both keep the canary.
            ASSERT_TRUE(Same(out)) << "limit " << limit;
        }
    });
}

}  // namespace
