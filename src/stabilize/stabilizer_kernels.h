// The row kernels of the shift-and-zoom render, as a selectable family (C
// reference and SSE2 forms give identical results).
#pragma once

#include <cstdint>

struct StabilizerKernels {
    // Horizontal pass over one source row: out[i] = (w[2i] s[pos[i]] +
    // w[2i + 1] s[pos[i] + 1]) >> 8 for i < n (Q14 weights, so out keeps 6
    // fraction bits). Reads s at pos[i] and pos[i] + 1 only; writes out[0, n).
    void (*gatherRow)(const uint8_t* s, const int32_t* pos, const int16_t* w, int16_t* out, int n);
    // Vertical pass for one output row: dst[j] = (w0 r0[j] + w1 r1[j] +
    // 2^19) >> 20, saturated to 0..255, for j < n. Reads r0, r1 [0, n);
    // writes dst[0, n).
    void (*blendRows)(const int16_t* r0, const int16_t* r1, int w0, int w1, uint8_t* dst, int n);
};

// simd false: the C reference; true: the fastest forms this CPU has.
const StabilizerKernels& GetStabilizerKernels(bool simd);
