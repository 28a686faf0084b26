/*
 * Compares two luma planes on a sparse grid to detect cuts, and measures texture block by block.
 * Init must set the sizes first, as every measure derives its row offsets from them. IsSceneChange
 * combines the pixel difference with the histogram difference, so motion that keeps the same
 * brightness distribution scores low.
 */
#include "stabilize/scene_change_detector.h"

#include <cstdlib>
#include <cstring>

#include "kernels/motion_search.h"

bool CSceneChangeDetector::Init(int width, int height) {
    if (width <= 0 || height <= 0) {
        m_width = m_height = m_blocksX = m_blocksY = 0;
        return false;
    }
    m_width = width;
    m_height = height;
    m_blocksX = (width + 15) / 16;
    m_blocksY = (height + 15) / 16;
    return true;
}

int64_t CSceneChangeDetector::MeanAbsDiff(const uint8_t* a, const uint8_t* b) const {
    const int64_t area = static_cast<int64_t>(m_width) * m_height;
    if (area <= 0) return 0;
    int64_t sum = 0;
    for (int y = 0; y < m_height; y += 4) {
        const uint8_t* ra = a + static_cast<size_t>(y) * m_width;
        const uint8_t* rb = b + static_cast<size_t>(y) * m_width;
        for (int x = 0; x < m_width; x += 4) sum += std::abs(ra[x] - rb[x]);
    }
    // One sample stands for 16 pixels: at 640x480, 19200 samples differing by 40 give 768000 * 16
    // / 307200 = 40.
    return sum * 16 / area;
}

// The member histograms are scratch space, cleared on each call.
int64_t CSceneChangeDetector::HistogramDiff(const uint8_t* a, const uint8_t* b) {
    const int64_t area = static_cast<int64_t>(m_width) * m_height;
    if (area <= 0) return 0;
    std::memset(m_histA, 0, sizeof m_histA);
    std::memset(m_histB, 0, sizeof m_histB);
    for (int y = 0; y < m_height; y += 4) {
        const uint8_t* ra = a + static_cast<size_t>(y) * m_width;
        const uint8_t* rb = b + static_cast<size_t>(y) * m_width;
        for (int x = 0; x < m_width; x += 4) {
            ++m_histA[ra[x]];
            ++m_histB[rb[x]];
        }
    }
    int64_t sum = 0;
    for (int k = 0; k < 256; ++k) sum += std::abs(m_histA[k] - m_histB[k]);
    // Scaled to percent, so histograms with no bin in common give 200 at 640x480.
    return sum * 1600 / area;
}

bool CSceneChangeDetector::IsSceneChange(const uint8_t* previous, const uint8_t* current) {
    const int64_t d = MeanAbsDiff(previous, current);
    // Skips the histogram pass for small differences. At d = 36 a histogram difference of 50 gives
    // 1800, which is no cut; 51 is one.
    if (d < 36) return false;
    return d * HistogramDiff(previous, current) > 1800;
}

// The caller's out must hold m_blocksX * m_blocksY entries.
void CSceneChangeDetector::BlockTexture(const uint8_t* picture, int32_t* out) const {
    // The block activity measure is exactly this sum; its packed form does
    // the absolute differences sixteen at a time.
    const auto activity16 = GetMotionKernels(true).activity16;
    const size_t pitch = static_cast<size_t>(m_width);
    for (int by = 0; by < m_blocksY; ++by)
        for (int bx = 0; bx < m_blocksX; ++bx)
            out[bx + by * m_blocksX] =
                activity16(picture + static_cast<size_t>(by) * 16 * pitch + bx * 16, m_width);
}
