// The automatic-lighting engine's row kernels: SSE2 against the C reference
// on random inputs, every short width: the tile blend (both pixel steps),
// the pre-smoothing halves, the sharpening, the edge strength and the
// temporal denoise rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "checkasm/checkasm.h"
#include "light/auto_light_kernels.h"

namespace {

using checkasm::Content;
using checkasm::ForEachCase;
using checkasm::Geometry;
using checkasm::Plane;
using checkasm::Rng;

// Both forms get the same input row, tables and weights, and each writes its own copy of one
// starting row; Same then compares the whole storage, guards included. The step is part of the
// case label, and the label feeds the seed, so the two steps run on different random data.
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
                // With 35 tiles, the plane holds 255 * 35 + 3 * 7 + 4 = 8950 bytes, ten fewer than
                // 256 full tables. That leaves room for four columns in each of four tile rows at
                // value 255, the last at index 8949.
                luts.Fill(rng, Content::kNoise, 0, 255);
                // Sixteen weights per pixel summing to at most 65536.
                Plane<int16_t> weights(checkasm::In(16 * w, 1, 0));
                // The cap of 4096 is what keeps sixteen weights within 16 * 4096 = 65536. Extremes
                // put many weights at or near 0 and 4096; the other contents all use noise here.
                weights.Fill(rng, c == Content::kExtremes ? Content::kExtremes : Content::kNoise, 0,
                             4096);
                // The output starts five bytes further past a 16-byte boundary than the input,
                // modulo 16, so the two rows do not share an alignment: width 3 gives 15 and 4.
                checkasm::Pair<uint8_t> out(checkasm::Out(w, 1, checkasm::Misalign<uint8_t>(w + 1)),
                                            [](int x, int) { return x & 0xFF; });
                C.blendRow(in.Row(), out.ref.Row(), w, step, luts.Row(), tiles, tilesX,
                           weights.Row());
                S.blendRow(in.Row(), out.simd.Row(), w, step, luts.Row(), tiles, tilesX,
                           weights.Row());
                // A failed assertion leaves just this lambda. ForEachCase then sees the fatal
                // failure and drops the remaining cases of this step, while the outer loop still
                // enters the next step and runs one case of it.
                ASSERT_TRUE(checkasm::Same(out));
            });
    }
}

TEST(Checkasm, AutoLightSmoothSharpenEdgeRows) {
    const kvlx::AutoLightKernels& C = kvlx::AutoLightKernelsC();
    const kvlx::AutoLightKernels& S = kvlx::AutoLightKernelsSse2();
    // Width 1 is left out for these kernels; the cases start at two pixels.
    ForEachCase("smooth/sharpen/edge", checkasm::Widths(2), [&](int w, Content c, Rng& rng) {
        // The three rows start at different offsets, each five further on modulo 16: at width 2
        // they are 10, 15 and 4.
        Plane<uint8_t> a(checkasm::In(w, 1, checkasm::Misalign<uint8_t>(w)));
        Plane<uint8_t> b(checkasm::In(w, 1, checkasm::Misalign<uint8_t>(w + 1)));
        Plane<uint8_t> d(checkasm::In(w, 1, checkasm::Misalign<uint8_t>(w + 2)));
        a.Fill(rng, c, 0, 255);
        b.Fill(rng, c, 0, 255);
        d.Fill(rng, c, 0, 255);
        {
            checkasm::Pair<uint8_t> out(checkasm::Out(w, 1, checkasm::Misalign<uint8_t>(w + 3)));
            C.smoothHorizontal(a.Row(), out.ref.Row(), w);
            S.smoothHorizontal(a.Row(), out.simd.Row(), w);
            ASSERT_TRUE(checkasm::Same(out)) << "smoothHorizontal";
        }
        {
            checkasm::Pair<uint8_t> out(checkasm::Out(w, 1, checkasm::Misalign<uint8_t>(w + 3)));
            C.smoothVertical(a.Row(), b.Row(), d.Row(), out.ref.Row(), w);
            S.smoothVertical(a.Row(), b.Row(), d.Row(), out.simd.Row(), w);
            ASSERT_TRUE(checkasm::Same(out)) << "smoothVertical";
        }
        {
            checkasm::Pair<uint8_t> out(checkasm::Out(w, 1, checkasm::Misalign<uint8_t>(w + 3)));
            C.edgeRow(a.Row(), b.Row(), d.Row(), out.ref.Row(), w);
            S.edgeRow(a.Row(), b.Row(), d.Row(), out.simd.Row(), w);
            ASSERT_TRUE(checkasm::Same(out)) << "edgeRow";
        }
        {
            // The smoothed rows near the picture: small deltas as well as
            // large ones reach the threshold of 20.
            Plane<uint8_t> s(checkasm::In(w, 1, checkasm::Misalign<uint8_t>(w + 4)));
            // Set narrows the result to a byte, so without the clamp 254 + 3 would wrap to 1 and
            // turn a small delta into a huge one.
            s.Set([&](int x, int) { return std::clamp(b.Row()[x] + rng.Int(-3, 3), 0, 255); });
            // The generator runs for the reference plane alone and the SIMD plane is copied from
            // it; drawing twice would give the two forms different pictures. Odd columns get odd
            // values: a draw of 100 at x 3 becomes 101.
            checkasm::Pair<uint8_t> pix(checkasm::Out(w, 1, checkasm::Misalign<uint8_t>(w + 5)),
                                        [&](int x, int) { return rng.Int(0, 255) | (x & 1); });
            C.sharpenRow(pix.ref.Row(), a.Row(), s.Row(), d.Row(), w);
            S.sharpenRow(pix.simd.Row(), a.Row(), s.Row(), d.Row(), w);
            ASSERT_TRUE(checkasm::Same(pix)) << "sharpenRow";
        }
    });
}

// The denoise rows over groups with random vectors, SADs, activities and
// thresholds; the history carries margins wide enough for every vector.
TEST(Checkasm, AutoLightDenoiseRows) {
    const kvlx::AutoLightKernels& C = kvlx::AutoLightKernelsC();
    const kvlx::AutoLightKernels& S = kvlx::AutoLightKernelsSse2();
    for (bool luma : {true, false}) {
        const int group = luma ? 16 : 8, reach = luma ? 16 : 8;
        // Widths are whole groups, so no block is partial: luma runs 16, 32, 48, 64, then 688,
        // 1376 and 1920.
        ForEachCase(luma ? "denoiseLumaRow" : "denoiseChromaRow", checkasm::Widths(group, group),
                    [&](int w, Content c, Rng& rng) {
                        const int groups = w / group;
                        // For luma this gives 33 rows with 16 extra pixels on both sides, enough
                        // for a group at either end of the row displaced by 16 in any direction.
                        Geometry hg = checkasm::In(w, 2 * reach + 1, 0);
                        hg.before = hg.after = reach;
                        Plane<uint8_t> history(hg);
                        Plane<uint8_t> blurred(checkasm::In(w, 1, checkasm::Misalign<uint8_t>(w)));
                        // Set, unlike Fill, draws no level, so one is drawn here and shared by the
                        // whole row.
                        const int level = rng.Int(0, 1 << 20);
                        checkasm::Pair<uint8_t> cur(checkasm::Out(w, 1, 3), [&](int x, int y) {
                            return checkasm::ContentValue(c, rng, x, y, 0, 255, level);
                        });
                        // The history and the blur near the picture, so every
                        // difference band is reached.
                        const int spread = rng.Int(0, 3);
                        // The picture row has no margins, so history margins repeat its edge
                        // pixels. The random part spans 8 either way at spread 0 and 64 at spread
                        // 3. This must come before the kernel calls, which take the picture row as
                        // writable.
                        history.Set([&](int x, int y) {
                            const int k = std::clamp(x, 0, w - 1);
                            return std::clamp(cur.ref.Row()[k] + (y + x) % 7 - 3 +
                                                  rng.Int(-8 << spread, 8 << spread),
                                              0, 255);
                        });
                        blurred.Set([&](int x, int) {
                            return std::clamp(cur.ref.Row()[x] + rng.Int(-20, 20), 0, 255);
                        });
                        std::vector<kvlx::DenoiseBlock> blocks(groups);
                        for (auto& b : blocks) {
                            b.vx = rng.Int(-reach, reach);
                            b.vy = rng.Int(-reach, reach);
                            // Half the blocks fall below 400; a single uniform draw over 0 to 5000
                            // would put only about 8 percent there.
                            b.bestSad = rng.Int(0, 1) ? rng.Int(0, 399) : rng.Int(400, 5000);
                            b.activity = rng.Int(0, 80);
                            b.t0 = 4;
                            // Either choice keeps the thresholds in rising order, 4 < 12 or 16 <
                            // 24.
                            b.t1 = rng.Int(0, 1) ? 12 : 16;
                            b.t2 = 24;
                            b.pass = rng.Chance(15);
                        }
                        // The middle row is the zero-vector position, leaving `reach` rows above
                        // and below for vy.
                        const uint8_t* h = history.Row(reach);
                        if (luma) {
                            checkasm::Pair<uint8_t> filtered(checkasm::Out(w, 1, 5));
                            C.denoiseLumaRow(cur.ref.Row(), blurred.Row(), h, history.Stride(),
                                             filtered.ref.Row(), blocks.data(), w);
                            // Each form works on its own copy of the picture; sharing one would
                            // feed the second form whatever the first had changed.
                            S.denoiseLumaRow(cur.simd.Row(), blurred.Row(), h, history.Stride(),
                                             filtered.simd.Row(), blocks.data(), w);
                            ASSERT_TRUE(checkasm::Same(filtered)) << "filtered";
                        } else {
                            C.denoiseChromaRow(cur.ref.Row(), blurred.Row(), h, history.Stride(),
                                               blocks.data(), w);
                            S.denoiseChromaRow(cur.simd.Row(), blurred.Row(), h, history.Stride(),
                                               blocks.data(), w);
                        }
                        // For chroma this is the sole output check; for luma it also covers
                        // changes to the picture row besides the filtered one.
                        ASSERT_TRUE(checkasm::Same(cur)) << "picture";
                    });
    }
}

}  // namespace
