// The hot loops of the automatic-lighting engine as a table, so that the C
// reference and the SSE2 forms can be run side by side on the same input.
// Every row kernel reads and writes only the bytes its comment names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvlx {

// What the temporal denoise of one row needs of its block: the vector it
// uses, the block's best SAD and activity, and the output thresholds.
struct DenoiseBlock {
    int32_t vx, vy;
    int32_t bestSad, activity;
    int32_t t0, t1, t2;
    int32_t pass;  // non-zero: the block keeps the current picture
};

struct AutoLightKernels {
    // One row of a block: for x = 0, pixelStep, ... below count,
    // out[x] = (sum over ty, tx of luts[in[x] tiles + ty tilesX + tx]
    //           x weights[16 x + 4 ty + tx]) >> 16.
    // luts points at the block's first tile in the value-major tables (entry
    // v of tile t at v x tiles + t); reads 4 bytes from each of the four tile
    // rows per pixel and 16 weights per pixel; writes only out[x] at the
    // visited x.
    void (*blendRow)(const uint8_t* in, uint8_t* out, int count, int pixelStep, const uint8_t* luts,
                     size_t tiles, int tilesX, const int16_t* weights);
    // The horizontal half of the 3x3 pre-smoothing: out[x] =
    // (in[x - 1] + 2 in[x] + in[x + 1] + 2) >> 2 for x = 1 .. width - 2,
    // out[0] = in[0], out[width - 1] = in[width - 1]. Reads and writes
    // in[0..width) and out[0..width); width >= 2.
    void (*smoothHorizontal)(const uint8_t* in, uint8_t* out, int width);
    // The vertical half: out[x] = (a[x] + 2 b[x] + c[x] + 2) >> 2 for
    // x < width.
    void (*smoothVertical)(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* out,
                           int width);
    // Sharpening of one row against the smoothed rows above, at and below it:
    // for x = 2 .. width - 3, delta = 2 (above[x - 1] + above[x + 1] +
    // below[x - 1] + below[x + 1]) - 8 s[x]; where |delta| >= 20,
    // pix[x] = clamp(pix[x] - (delta >> 4)). Reads the smoothed rows at
    // 1 .. width - 2, writes pix[2 .. width - 2).
    void (*sharpenRow)(uint8_t* pix, const uint8_t* above, const uint8_t* s, const uint8_t* below,
                       int width);
    // Sobel strength |Gx| + |Gy| limited to 255 at x = 1 .. width - 2 of the
    // row between above and below; out[0] = out[width - 1] = 0. width >= 2.
    void (*edgeRow)(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out,
                    int width);
    // The recursive temporal filter of one luma row over 16-column groups,
    // one DenoiseBlock per group (width a multiple of 16): c = cur[x],
    // b = blurred[x], h = history[vy x stride + x + vx] (history points at
    // the row's own start in the history plane; the caller sets `pass` for
    // a group whose compensated samples would leave the plane). Writes
    // filtered[x] (the next history) and cur[x] (the picture passed on).
    void (*denoiseLumaRow)(uint8_t* cur, const uint8_t* blurred, const uint8_t* history,
                           ptrdiff_t stride, uint8_t* filtered, const DenoiseBlock* blocks,
                           int width);
    // The chroma filter of one row over 8-column groups (width a multiple
    // of 8), one DenoiseBlock per group holding the halved vector: c =
    // cur[x], b = blurred[x], h = history[vy x stride + x + vx]; writes
    // cur[x] of the groups whose `pass` is 0.
    void (*denoiseChromaRow)(uint8_t* cur, const uint8_t* blurred, const uint8_t* history,
                             ptrdiff_t stride, const DenoiseBlock* blocks, int width);
};

const AutoLightKernels& AutoLightKernelsC();
const AutoLightKernels& AutoLightKernelsSse2();
// The fastest the CPU has.
const AutoLightKernels& AutoLightKernelsBest();

// Sobel strength |Gx| + |Gy| limited to 255 of every pixel of the
// width x rows plane src with a full 3x3 neighbourhood, into dst (same
// stride); the two outermost rows at the top and at the bottom and the
// outermost column on each side are 0. Nothing is written for planes under
// 4 rows or 2 columns.
void EdgeMap(const AutoLightKernels& k, const uint8_t* src, uint8_t* dst, int width, int rows,
             ptrdiff_t stride);

}  // namespace kvlx
