/*
 * Decides whether two planes show different scenes, using two integer measures taken over the same
 * sparse grid. SetSize comes first, as both measures depend on its geometry. IsCut takes the mean
 * difference first and fills the histograms, which are members overwritten by each call, only when
 * that reaches its threshold.
 */
#include "denoise/cut_detector.h"

#include <cstdlib>
#include <cstring>

void CCutDetector::SetSize(int width, int height, int stride) {
    // A bad size zeroes all three fields, so both measures return 0 and IsCut answers false.
    const bool ok = width > 0 && height > 0 && stride >= width;
    m_width = ok ? width : 0;
    m_height = ok ? height : 0;
    m_stride = ok ? stride : 0;
}

int CCutDetector::MeanAbsDiff(const uint8_t* a, const uint8_t* b) const {
    const int64_t area = static_cast<int64_t>(m_width) * m_height;
    if (area <= 0 || !a || !b) return 0;
    // 64-bit: the scaled sum reaches 255 x 16 x (area / 16) = 255 x area.
    int64_t sum = 0;
    for (int y = 0; y < m_height; y += 4) {
        const size_t row = static_cast<size_t>(y) * m_stride;
        for (int x = 0; x < m_width; x += 4) sum += std::abs(a[row + x] - b[row + x]);
    }
    return static_cast<int>(sum * 16 / area);
}

int CCutDetector::HistogramDistance(const uint8_t* a, const uint8_t* b) {
    std::memset(m_histA, 0, sizeof m_histA);
    std::memset(m_histB, 0, sizeof m_histB);
    const int64_t area = static_cast<int64_t>(m_width) * m_height;
    if (area <= 0 || !a || !b) return 0;
    for (int y = 0; y < m_height; y += 4) {
        const size_t row = static_cast<size_t>(y) * m_stride;
        for (int x = 0; x < m_width; x += 4) {
            ++m_histA[a[row + x]];
            ++m_histB[b[row + x]];
        }
    }
    int64_t sum = 0;
    // Flat 16 x 16 planes of 10 and 200 differ by 16 in two bins: 32 x 1600 / 256 = 200.
    for (int v = 0; v < 256; ++v) sum += std::abs(m_histB[v] - m_histA[v]);
    return static_cast<int>(sum * 1600 / area);
}

bool CCutDetector::IsCut(const uint8_t* a, const uint8_t* b) {
    const bool tall = m_height > 320;
    const int meanThreshold = tall ? 16 : 26;
    const int histogramThreshold = tall ? 26 : 41;
    if (MeanAbsDiff(a, b) < meanThreshold) return false;
    return HistogramDistance(a, b) >= histogramThreshold;
}
