/*
 * Cuts a picture into tiles of side T and paints a byte map from one value per tile. SetSize
 * builds the records, the owner fills in their values, and Render draws flat corners, edge bands
 * interpolated in one direction and inner cells interpolated in two. Neighbouring centres lie
 * exactly T apart, so each interpolation divides by a shift and the regions meet without gaps.
 * Render writes the shared work lines although it is const.
 */
#include "superres/tile_grid_map.h"

#include <algorithm>
#include <cstring>

void CTileGridMap::Clear() {
    m_rows.reset();
    m_lineTop.reset();
    m_lineBottom.reset();
    m_rampUp.reset();
    m_rampDown.reset();
    m_width = m_height = m_tileSize = m_shift = m_tilesX = m_tilesY = 0;
}

void CTileGridMap::SetSize(int width, int height, int requestedTileSize) {
    // t and shift advance together, so t == 1 << shift throughout. A request of 20 ends at t = 32,
    // shift = 5; growth stops at 65536.
    int t = 2, shift = 1;
    while (t < requestedTileSize && t < (1 << 16)) {
        t <<= 1;
        ++shift;
    }
    width = std::max(width, 0);
    height = std::max(height, 0);
    // m_rows is set even for a map without tiles, so an unchanged tile-less size returns here too.
    // It is null before the first sizing and after a failed one.
    if (m_rows && t == m_tileSize && width == m_width && height == m_height) return;
    Clear();
    try {
        const int tilesX = width / t, tilesY = height / t;
        auto rows = std::make_unique<std::unique_ptr<TileRecord[]>[]>(tilesY);
        for (int r = 0; r < tilesY; ++r) rows[r] = std::make_unique<TileRecord[]>(tilesX);
        m_lineTop = std::make_unique<int32_t[]>(t);
        m_lineBottom = std::make_unique<int32_t[]>(t);
        m_rampUp = std::make_unique<uint8_t[]>(t);
        m_rampDown = std::make_unique<uint8_t[]>(t);
        for (int i = 0; i < t; ++i) {
            m_rampUp[i] = t > 255 ? 0 : static_cast<uint8_t>(i);
            m_rampDown[i] = t > 255 ? 0 : static_cast<uint8_t>(t - i);
        }
        // The remainder goes to the outer tiles, half to each (the last takes
        // the odd sample), so that neighbouring centres lie exactly T apart.
        auto lay = [t](int index, int count, int size, int* extent, int* centre) {
            // Size 71 with T = 16 gives four tiles and rest 7: widths 19, 16, 16 and 20, with
            // centres at 11, 27, 43 and 59.
            const int rest = size % t;
            if (count == 1) {
                *extent = t + rest;
                *centre = rest / 2 + t / 2;
            } else if (index == 0) {
                *extent = t + rest / 2;
                *centre = rest / 2 + t / 2;
            } else if (index == count - 1) {
                *extent = t + (rest - rest / 2);
                *centre = t / 2;
            } else {
                *extent = t;
                *centre = t / 2;
            }
        };
        int y = 0;
        for (int r = 0; r < tilesY; ++r) {
            int h = 0, cy = 0;
            lay(r, tilesY, height, &h, &cy);
            int x = 0;
            for (int c = 0; c < tilesX; ++c) {
                int w = 0, cx = 0;
                lay(c, tilesX, width, &w, &cx);
                TileRecord& tile = rows[r][c];
                tile.m_x = x;
                tile.m_y = y;
                tile.m_width = w;
                tile.m_height = h;
                tile.m_centreX = cx;
                tile.m_centreY = cy;
                x += w;
            }
            y += h;
        }
        // The allocations are done by now, so the sizes are published together with the rows they
        // describe.
        m_rows = std::move(rows);
        m_width = width;
        m_height = height;
        m_tileSize = t;
        m_shift = shift;
        m_tilesX = tilesX;
        m_tilesY = tilesY;
    } catch (...) {
        Clear();
        throw;
    }
}

void CTileGridMap::Render(uint8_t* map, int stride) const {
    if (!map || m_width <= 0 || m_height <= 0) return;
    const size_t ms = static_cast<size_t>(stride);
    auto fill = [&](int x0, int x1, int y0, int y1, uint8_t v) {
        for (int y = y0; y < y1; ++y)
            if (x1 > x0) std::memset(map + y * ms + x0, v, static_cast<size_t>(x1 - x0));
    };
    if (m_tilesX <= 0 || m_tilesY <= 0) {
        fill(0, m_width, 0, m_height, 128);
        return;
    }
    const int T = m_tileSize, s = m_shift;
    const int lastC = m_tilesX - 1, lastR = m_tilesY - 1;
    // The rows share one column layout and the columns one row layout, so row 0 and column 0
    // supply the centres for the whole grid.
    auto cx = [&](int c) { return m_rows[0][c].m_x + m_rows[0][c].m_centreX; };
    auto cy = [&](int r) { return m_rows[r][0].m_y + m_rows[r][0].m_centreY; };
    auto v = [&](int r, int c) { return static_cast<int>(m_rows[r][c].m_value); };
    auto clip = [](int a) { return static_cast<uint8_t>(std::min(a, 255)); };
    // With a single tile X0 == XL and Y0 == YL: the four corner fills then cover the map and the
    // inner loops below do nothing.
    const int X0 = cx(0), XL = cx(lastC), Y0 = cy(0), YL = cy(lastR);

    // Corners: the part of each corner tile outside its centre.
    fill(0, X0, 0, Y0, clip(v(0, 0)));
    fill(XL, m_width, 0, Y0, clip(v(0, lastC)));
    fill(0, X0, YL, m_height, clip(v(lastR, 0)));
    fill(XL, m_width, YL, m_height, clip(v(lastR, lastC)));

    // Top and bottom bands: interpolated along the row, constant down it.
    for (int band = 0; band < 2; ++band) {
        const int r = band ? lastR : 0;
        const int y0 = band ? YL : 0, y1 = band ? m_height : Y0;
        for (int c = 0; c < lastC; ++c) {
            const int a = v(r, c), b = v(r, c + 1), x0 = cx(c);
            for (int y = y0; y < y1; ++y) {
                uint8_t* row = map + y * ms + x0;
                // T = 16, a = 100, b = 180, m = 4 gives (1600 + 320) >> 4 = 120. m stops at T - 1;
                // the sample on the next centre belongs to the next cell or the corner.
                for (int m = 0; m < T; ++m) row[m] = clip((T * a + m * (b - a)) >> s);
            }
        }
    }
    // Left and right bands: interpolated down the column, constant along it.
    for (int band = 0; band < 2; ++band) {
        const int c = band ? lastC : 0;
        const int x0 = band ? XL : 0, x1 = band ? m_width : X0;
        for (int r = 0; r < lastR; ++r) {
            const int a = v(r, c), b = v(r + 1, c), y0 = cy(r);
            for (int m = 0; m < T; ++m)
                fill(x0, x1, y0 + m, y0 + m + 1, clip((T * a + m * (b - a)) >> s));
        }
    }
    // Interior cells between four centres.
    int32_t* top = m_lineTop.get();
    int32_t* bottom = m_lineBottom.get();
    for (int r = 0; r < lastR; ++r)
        for (int c = 0; c < lastC; ++c) {
            const int a = v(r, c), b = v(r, c + 1), d = v(r + 1, c), e = v(r + 1, c + 1);
            for (int i = 0; i < T; ++i) {
                top[i] = (T * a + i * (b - a)) >> s;
                bottom[i] = (T * d + i * (e - d)) >> s;
            }
            const int x0 = cx(c), y0 = cy(r);
            for (int j = 0; j < T; ++j) {
                uint8_t* row = map + (y0 + j) * ms + x0;
                // The weights T - j and j add up to T, so one more shift restores the byte range:
                // T = 16, top 120, bottom 40, j = 12 gives (480 + 480) >> 4 = 60. Even at T =
                // 65536 the sums stay below 2^24.
                for (int i = 0; i < T; ++i) row[i] = clip(((T - j) * top[i] + j * bottom[i]) >> s);
            }
        }
}
