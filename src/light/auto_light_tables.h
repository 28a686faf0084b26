// Constant tables of the automatic-lighting engine, built once per process
// on first use and read-only afterwards, so engines of several shells can
// share them.
#pragma once

#include <cstddef>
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

// trunc(256 x (i / 256)^0.4): the brightened dark copy of the one-shot pass.
const uint8_t* BrightenTable();

}  // namespace kvlx

// The weights of the edge-aware smoothing of dark pixels for one range and
// spatial parameter: a neighbour's weight falls as its value moves away from
// the centre's. The last dimension holds half-values 0..128, so a neighbour
// of 255 stays inside it.
class CEdgeAwareTable {
  public:
    struct Params {
        int32_t unused;  // plays no part
        int32_t range;
        int32_t spatial;
    };
    explicit CEdgeAwareTable(const Params& p);

    // Neighbour offsets east, north-east, north, north-west, west,
    // south-west, south, south-east for a plane of this row stride.
    void SetStride(ptrdiff_t stride);
    // The smoothed value of the pixel p points at; reads its eight
    // neighbours at the offsets SetStride set.
    uint8_t FilterPixel(const uint8_t* p) const;
    uint8_t Weight(int centre, int kind, int half) const { return m_weights[centre][kind][half]; }

  private:
    uint8_t m_weights[256][2][129];
    ptrdiff_t m_offsets[8] = {};
    int32_t m_spatial[8];
};
