// The automatic-lighting engine's tile blend: SSE2 against the C reference
// on random tables, weights and pixels, every short width and both pixel
// steps.
#include <gtest/gtest.h>

#include "checkasm/checkasm.h"
#include "light/auto_light_kernels.h"

namespace {

using checkasm::Content;
using checkasm::ForEachCase;
using checkasm::Geometry;
using checkasm::Plane;
using checkasm::Rng;

TEST(Checkasm, AutoLightBlendRow) {
    const kvlx::AutoLightKernels& C = kvlx::AutoLightKernelsC();
    const kvlx::AutoLightKernels& S = kvlx::AutoLightKernelsSse2();
    const int tilesX = 7, tilesY = 5;
    const size_t tiles = size_t(tilesX) * tilesY;
    for (int step : {1, 2}) {
        ForEachCase(
            step == 1 ? "blendRow" : "blendRow/2", checkasm::Widths(),
            [&](int w, Content c, Rng& rng) {
                Plane<uint8_t> in(checkasm::In(w, 1, checkasm::Misalign<uint8_t>(w)));
                in.Fill(rng, c, 0, 255);
                // The tables end where the last value's last tile row is read.
                Plane<uint8_t> luts(checkasm::In(int(255 * tiles + 3 * tilesX + 4), 1, 3));
                luts.Fill(rng, Content::kNoise, 0, 255);
                // Sixteen weights per pixel summing to at most 65536.
                Plane<int16_t> weights(checkasm::In(16 * w, 1, 0));
                weights.Fill(rng, c == Content::kExtremes ? Content::kExtremes : Content::kNoise, 0,
                             4096);
                checkasm::Pair<uint8_t> out(checkasm::Out(w, 1, checkasm::Misalign<uint8_t>(w + 1)),
                                            [](int x, int) { return x & 0xFF; });
                C.blendRow(in.Row(), out.ref.Row(), w, step, luts.Row(), tiles, tilesX,
                           weights.Row());
                S.blendRow(in.Row(), out.simd.Row(), w, step, luts.Row(), tiles, tilesX,
                           weights.Row());
                ASSERT_TRUE(checkasm::Same(out));
            });
    }
}

}  // namespace
