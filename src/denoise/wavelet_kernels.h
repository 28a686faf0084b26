// Row kernels of the dual-tree wavelet transform and of the wavelet
// shrinkage denoiser: the level-1 synthesis (horizontal and vertical, the
// four-tree sum fused into the vertical pass), the float-to-fixed
// conversion, the chroma hard threshold and the level-1 luma shrinkage.
//
// Every kernel comes as a C reference and an SSE2 version with identical
// results (all level-1 arithmetic wraps modulo 2^16, so only the grouping of
// the products matters, never the order of the sums); widths need not be
// multiples of the vector width (the tails run the reference rule).
#pragma once

#include <cstdint>

// One output row of the level-1 vertical synthesis of one band: the rows the
// filter reaches, as a centre row (null when the output falls between band
// rows) and symmetric pairs at distances 1..count, with the taps t[0] (centre)
// and t[distance] of each pair.
struct WaveletSynthesisTaps {
    const int16_t* centre;
    const int16_t* pairs[4][2];
    int16_t taps[5];
    int16_t distances[4];
    int count;
};

struct WaveletKernels {
    // out[c] (c < width) receives the sum of the lowpass and highpass
    // syntheses, each 2 * acc + 1: step 0 stores it, step 1 adds it to out,
    // step 2 adds it and 2 and shifts the total right by 2 (the last of the
    // four trees).
    void (*verticalSynthesisRow)(const WaveletSynthesisTaps& low, const WaveletSynthesisTaps& high,
                                 int16_t* out, int width, int step);
    // One row of the level-1 horizontal synthesis: `low` and `high` hold the
    // band's half-rows with 4 extended samples readable on either side; the
    // band samples sit at positions 2i + oL (2i + oH) of the output row, with
    // oL + oH = 1. g0 points at the centre of the 7-tap synthesis lowpass, g1
    // at the centre of the 9-tap highpass. out gets 2 * half samples.
    void (*horizontalSynthesisRow)(const int16_t* low, const int16_t* high, int16_t* out, int half,
                                   int oL, const int16_t* g0, const int16_t* g1);
    // d[c] = int16 wrap of int32(clamp(s[c] * 16, +-2147483520)), NaN to 0.
    void (*floatToFixedRow)(const float* s, int16_t* d, int width);
    // Level-1 pairs (x, y) whose whole-unit magnitude is below threshold are
    // set to 0 in both parts.
    void (*thresholdFixedRow)(int16_t* x, int16_t* y, int width, int32_t threshold);
    // Float pairs whose magnitude x^2 + y^2 is below threshold are set to 0.
    void (*thresholdFloatRow)(float* x, float* y, int width, float threshold);
    // Level-1 luma shrinkage of a quadrant row: mag the pairs' magnitudes,
    // parent the float magnitudes of the parents (parent[c / 2] for pair c),
    // thr the per-pair thresholds.
    void (*shrinkFirstLevelRow)(int16_t* x, int16_t* y, const int16_t* mag, const float* parent,
                                const int32_t* thr, int width);
    // Coarser-level luma shrinkage of a quadrant row (float): mag and parent
    // (parent[c / 2] for pair c) as above, t the per-pair noise powers; both
    // parts are scaled by the gain of the pair's case.
    void (*shrinkLevelRow)(float* x, float* y, const float* mag, const float* parent,
                           const float* t, int width);
    // One row of the coarser-level horizontal analysis: the periodically
    // extended row split into its even and odd samples (8 readable before
    // and after `half`), the 8-tap lowpass h0 and highpass h1 with their
    // offsets: lo[k] and hi[k] are the filters at sample 2k + o, each tap
    // added in order to a sum that starts at 0.
    void (*floatAnalysisRow)(const float* even, const float* odd, float* lo, float* hi, int half,
                             const float* h0, const float* h1, int oL, int oH);
    // out[c] = the products taps[e] * rows[e][c] added in order e = 0 ..
    // count - 1 to a sum that starts at 0.
    void (*floatSumRow)(const float* const* rows, const float* taps, int count, float* out,
                        int width);
    // One row of the coarser-level horizontal synthesis before its periodic
    // fold: the even and odd samples of the row extended by 8 on either side
    // (16 + half each, written from index -8), as the transpose of the
    // analysis leaves them: every tap j of the lowpass g0 (offset oL) and
    // of the highpass g1 (oH) scatters lo[k] (hi[k]) to sample 2k + o - j;
    // each sample's sum starts at 0 and takes the taps in order of j, the
    // lowpass first.
    void (*floatSynthesisLine)(const float* lo, const float* hi, float* even, float* odd, int half,
                               const float* g0, const float* g1, int oL, int oH);
};

// The C reference for every kernel.
void InitWaveletKernelsC(WaveletKernels* k);
// Overrides the kernels that have an SSE2 version.
void InitWaveletKernelsSSE2(WaveletKernels* k);
const WaveletKernels& WaveletKernelsC();
// The fastest set this machine runs (SSE2 is the x86-64 baseline).
const WaveletKernels& GetWaveletKernels();

// 65536 / i rounded to the nearest integer, entries 0 and 1 = 65535.
extern uint16_t ReciprocalTable[65536];
