// Constant tables of the automatic-lighting engine, built once per process
// on first use and read-only afterwards, so engines of several shells can
// share them.
#pragma once

#include <cstdint>

namespace kvlx {

// 65536 entries: entry 0 is 1, entry n is trunc(sqrt(n)).
const uint8_t* SqrtTable();

// Tile darkness by [low mean m][reference r], 256 x 256:
// A: 0.5 + 0.5 tanh(pi (r - m) / 15); B: 0.5 + 0.5 tanh(2 pi (r - m) / m)
// (row 0 as row 1).
const float (*TileDarknessA())[256];
const float (*TileDarknessB())[256];

// Bin weights, 257 rows x 512 columns: row 0 is
// 0.5 - 0.5 tanh(pi (l - 256) / 20); row r >= 2 is
// 0.5 - 0.5 tanh(2 pi (l - 256) / (r - 1)); row 1 as row 2.
const float (*BinWeightTable())[512];

// Chroma gain in 64ths for the luma change a -> b (both already lowered by
// 16 and at least 4), 256 x 256.
const int16_t (*GainIndexTable())[256];

// Near-grey chroma pulled toward 128, rows v = 0..4 with factors
// 0.25 + 0.15 v.
const uint8_t (*NearGreyTable())[256];

}  // namespace kvlx
