// Scene-cut test between two luma planes of one size: the mean absolute
// difference and the histogram distance of a sparse sample (every 4th pixel
// of every 4th row) must both pass thresholds that depend on the height.
#pragma once

#include <cstdint>

class CCutDetector {
  public:
    void SetSize(int width, int height, int stride);
    // Both planes are width x height at the detector's stride.
    bool IsCut(const uint8_t* a, const uint8_t* b);
    // Sum of |a - b| over the sample x 16 / (width x height); 0 when empty.
    int MeanAbsDiff(const uint8_t* a, const uint8_t* b) const;
    // Sum over 256 bins of the histogram difference x 1600 / (width x height),
    // 0..200; 0 when empty.
    int HistogramDistance(const uint8_t* a, const uint8_t* b);

    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_stride = 0;
    int32_t m_histA[256] = {};
    int32_t m_histB[256] = {};
};
