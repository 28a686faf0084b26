// Row kernels shared by the content analyser and the detail smoother.
#pragma once

#include <cstdint>

// BlockActivity (n = 8) of `count` 8x8 blocks side by side, the first at p,
// each 8 samples right of the previous: out[k * outStep] for block k. Reads
// the same samples as one BlockActivity per block.
void BlockActivityRowC(const uint8_t* p, int stride, int count, int32_t* out, int outStep);
void BlockActivityRowSse2(const uint8_t* p, int stride, int count, int32_t* out, int outStep);
