// The hot loop of the automatic-lighting engine: the per-pixel blend of the
// sixteen tile tables that cover a pixel. A table so that the C reference
// and the SSE2 version can be run side by side on the same input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvlx {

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
};

const AutoLightKernels& AutoLightKernelsC();
const AutoLightKernels& AutoLightKernelsSse2();
// The fastest the CPU has.
const AutoLightKernels& AutoLightKernelsBest();

}  // namespace kvlx
