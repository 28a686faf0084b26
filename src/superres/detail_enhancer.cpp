/*
 * Enhances a luma plane by copying it into a padded work plane, running the stages there and
 * copying the picture area back. SetSize has to succeed before Process does anything; strength and
 * radius can be set at any time and also steer the number of deblur iterations. The weight map is
 * measured after edge smoothing but before sharpening, so sharpening does not raise the edge
 * density it is blended by. Work plane, saved copy and weight map share one stride, so the same
 * offset addresses the same sample in each.
 */
#include "superres/detail_enhancer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kMaxDimension = 16384;

inline int Align16(int v) { return (v + 15) & ~15; }

}  // namespace

// Gives an iteration count for the deblur: half of a, plus b / 128 of that half, at most a but
// never below 3. For a = 10, b = 0 gives 5, b = 64 gives 7, and b = 128 or more gives 10.
int CDetailEnhancer::ComputeRadius(int a, int b) {
    const int64_t half = a >> 1;
    int64_t c = half + ((static_cast<int64_t>(b) * half) >> 7);
    c = std::min<int64_t>(c, a);
    return c < 4 ? 3 : static_cast<int>(c);
}

void CDetailEnhancer::Unsize() {
    m_sized = false;
    m_paddedBuffer.Release();
    m_plane = nullptr;
}

void CDetailEnhancer::SetSize(int height, int width, int srcStride, float deblurStrength) {
    Unsize();
    m_height = height;
    m_width = width;
    m_srcStride = srcStride;
    // Passes m_radius itself as the iteration count; the value from ComputeRadius arrives through
    // SetStrength or SetRadius, so the order of these calls matters.
    m_deblur.SetParameters(3, m_radius, deblurStrength);
    const int tile = TileSizeFor(width);
    // PadInput mirrors up to 31 rows and columns, so the smallest tile of 32 also guarantees that
    // the mirror finds enough picture to read.
    if (width < tile || height < tile || width > kMaxDimension || height > kMaxDimension ||
        srcStride < width)
        return;
    // Every stage works on the width raised to 16: the columns up to there
    // are mirrored picture, and the kernels take whole vectors.
    const int aligned = Align16(width);
    // Leaves a margin of 16 on each side of the aligned picture: a width of 1366 becomes 1376,
    // with a stride of 1408.
    m_paddedRows = Align16(height) + 32;
    m_paddedStride = aligned + 32;
    const size_t bytes = static_cast<size_t>(m_paddedRows) * m_paddedStride;
    try {
        m_paddedBuffer.Allocate(bytes, 16, true);
        m_plane = m_paddedBuffer.data() + 16 * static_cast<size_t>(m_paddedStride) + 16;
        m_sharpener.SetSize(aligned, height, m_paddedStride);
        m_edgeSmoother.SetSize(aligned, height);
        const size_t plane = static_cast<size_t>(height) * m_paddedStride;
        if (m_saved.size() < plane) m_saved.Allocate(plane, 16, false);
        if (m_weightMap.size() < plane) m_weightMap.Allocate(plane, 16, false);
        if (!m_tileMap) m_tileMap = std::make_unique<CTileGridMap>();
    } catch (...) {
        Unsize();
        throw;
    }
    m_sized = true;
}

void CDetailEnhancer::SetStrength(int strength) {
    m_strength = strength;
    m_deblur.SetIterations(ComputeRadius(m_radius, strength));
}

void CDetailEnhancer::SetRadius(int radius) {
    m_radius = radius;
    m_deblur.SetIterations(ComputeRadius(radius, m_strength));
}

void CDetailEnhancer::ReleaseBuffer() { Unsize(); }

void CDetailEnhancer::PadInput(const uint8_t* src) {
    const int w = m_width, h = m_height;
    const size_t S = static_cast<size_t>(m_paddedStride);
    for (int y = 0; y < h; ++y)
        std::memcpy(m_plane + y * S, src + static_cast<size_t>(y) * m_srcStride, w);
    // Rows below mirror the rows above them (edge row repeated), rows above
    // the picture mirror its first rows.
    const int below = Align16(h) + 16 - h;
    for (int k = 0; k < below; ++k)
        std::memcpy(m_plane + (h + k) * S, m_plane + (h - 1 - k) * S, w);
    for (int k = 0; k < 16; ++k)
        std::memcpy(m_plane - static_cast<ptrdiff_t>(k + 1) * S, m_plane + k * S, w);
    const int right = Align16(w) + 16 - w;
    // Runs after the vertical mirroring and over the margin rows too, which fills the corners.
    for (int y = -16; y < h + below; ++y) {
        uint8_t* row = m_plane + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(S);
        for (int k = 0; k < 16; ++k) row[-1 - k] = row[k];
        for (int k = 0; k < right; ++k) row[w + k] = row[w - 1 - k];
    }
}

void CDetailEnhancer::BuildWeightMap(CTileGridMap& tiles, int width, int height,
                                     const uint8_t* plane, int stride, uint8_t* map, int mapStride,
                                     int baseWeight) {
    tiles.SetSize(width, height, TileSizeFor(width));
    const size_t S = static_cast<size_t>(stride);
    float densest = -999999.0f;
    for (int r = 0; r < tiles.m_tilesY; ++r)
        for (int c = 0; c < tiles.m_tilesX; ++c) {
            TileRecord& t = tiles.Tile(c, r);
            // The differences below read the sample to the right and the one underneath, so tiles
            // at the right and bottom borders stop one short of the picture's end.
            const int n = t.m_width - (c == tiles.m_tilesX - 1 ? 1 : 0);
            const int k = t.m_height - (r == tiles.m_tilesY - 1 ? 1 : 0);
            int count = 0;
            for (int y = t.m_y; y < t.m_y + k; ++y) {
                const uint8_t* p = plane + y * S;
                for (int x = t.m_x; x < t.m_x + n; ++x) {
                    count += std::abs(p[x] - p[x + 1]) > 2;
                    count += std::abs(p[x] - p[x + S]) > 2;
                }
            }
            t.m_density = static_cast<float>(count) / static_cast<float>(k * n) * 0.5f;
            densest = std::max(densest, t.m_density);
        }
    const int b = baseWeight & 255;
    // For b up to 128 this is 128 - b. With b = 32 it is 96, so a tile of half the highest density
    // gets 32 + 48 = 80.
    const int scale = (-b - 128) & 255;
    for (int r = 0; r < tiles.m_tilesY; ++r)
        for (int c = 0; c < tiles.m_tilesX; ++c) {
            TileRecord& t = tiles.Tile(c, r);
            // Stays 128 for every tile when no difference in the picture exceeds 2, which also
            // avoids dividing by a zero density.
            int v = 128;
            if (densest != 0.0f) {
                v = b + static_cast<int>(t.m_density / densest * static_cast<float>(scale));
                v = std::max(std::min(v, 128), b);
            }
            t.m_value = static_cast<uint8_t>(v);
        }
    tiles.Render(map, mapStride);
    // Columns past the picture, up to the width raised to 16, repeat the last.
    const int aligned = Align16(width);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = map + static_cast<size_t>(y) * mapStride;
        std::memset(row + width, row[width - 1], static_cast<size_t>(aligned - width));
    }
}

bool CDetailEnhancer::Process(uint8_t* plane) {
    if (!m_sized || !plane) return false;
    const int w = m_width, h = m_height, aligned = Align16(w);
    const int S = m_paddedStride;
    PadInput(plane);
    m_edgeSmoother.Process(m_plane, m_plane, h, aligned, S, S, 1);
    BuildWeightMap(*m_tileMap, w, h, m_plane, S, m_weightMap.data(), S, m_baseWeight);
    m_sharpener.Apply(m_plane, std::clamp(m_strength - 128, 0, 48));
    // Works in place because the deblur derives its first estimate from the input before it starts
    // to overwrite the output.
    if (m_deblurEnabled) m_deblur.Process(m_plane, m_plane, aligned, h, S, S);
    const size_t bytes = static_cast<size_t>(h) * S;
    std::memcpy(m_saved.data(), m_plane, bytes);
    m_sharpener.Apply(
        m_plane, static_cast<int>(std::clamp<int64_t>((int64_t{3} * m_strength) >> 2, 0, 511)));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = m_plane + static_cast<size_t>(y) * S;
        const uint8_t* s = m_saved.data() + static_cast<size_t>(y) * S;
        const uint8_t* wt = m_weightMap.data() + static_cast<size_t>(y) * S;
        for (int x = 0; x < aligned; ++x) {
            // Weight 128 yields p exactly and 32 about a quarter of the way: s = 100, p = 140
            // gives 100 + (1344 >> 7) = 110.
            const int v = s[x] + (((p[x] - s[x]) * wt[x] + 64) >> 7);
            p[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    for (int y = 0; y < h; ++y)
        std::memcpy(plane + static_cast<size_t>(y) * m_srcStride,
                    m_plane + static_cast<size_t>(y) * S, w);
    return true;
}
