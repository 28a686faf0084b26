// Cut detection and block texture over the stabiliser's slot luma planes
// (width x height bytes, the pitch equal to the width). Engine thread only.
#pragma once

#include <cstdint>

class CSceneChangeDetector {
  public:
    // False (sizes cleared) when either size is 0 or less.
    bool Init(int width, int height);

    // Over every 4th row and column: 16 * sum |a - b| / (width * height).
    int64_t MeanAbsDiff(const uint8_t* a, const uint8_t* b) const;
    // 256-bin histograms of the same samples of a and of b:
    // 1600 * sum over bins |ha - hb| / (width * height).
    int64_t HistogramDiff(const uint8_t* a, const uint8_t* b);
    // A cut: MeanAbsDiff of at least 36 and its product with HistogramDiff
    // above 1800.
    bool IsSceneChange(const uint8_t* previous, const uint8_t* current);
    // Per 16x16 block (blocks across, then down): horizontal and vertical
    // absolute differences over rows 0..14; the 16th horizontal difference
    // takes the first pixel of the next block (or of the next row).
    void BlockTexture(const uint8_t* picture, int32_t* out) const;

    int32_t m_histA[256];
    int32_t m_histB[256];
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_blocksX = 0;
    int32_t m_blocksY = 0;
};
