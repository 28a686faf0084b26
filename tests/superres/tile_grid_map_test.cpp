/*
 * Checks a tile map that stores one value per tile and renders them into a byte map by
 * interpolating between tile centres. SetSize fixes the layout, tests then write m_value through
 * Tile, and Render reads both, so a resize has to come before the values. Layout, value retention
 * and constant output are checked against literal numbers. Varied output is compared pixel for
 * pixel with Model, a direct reimplementation that reads the same tiles.
 */
#include "superres/tile_grid_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(TileGridMap, LayoutSplitsTheRemainderBetweenTheOuterTiles) {
    CTileGridMap m;
    m.SetSize(100, 70, 32);
    EXPECT_EQ(m.m_tileSize, 32);
    EXPECT_EQ(m.m_shift, 5);
    ASSERT_EQ(m.m_tilesX, 3);
    ASSERT_EQ(m.m_tilesY, 2);
    EXPECT_EQ(m.Tile(0, 0).m_width, 34);
    EXPECT_EQ(m.Tile(1, 0).m_width, 32);
    EXPECT_EQ(m.Tile(2, 0).m_width, 34);
    EXPECT_EQ(m.Tile(0, 0).m_height, 35);
    EXPECT_EQ(m.Tile(0, 1).m_height, 35);
    EXPECT_EQ(m.Tile(0, 0).m_centreX, 18);
    EXPECT_EQ(m.Tile(0, 0).m_centreY, 19);
    // The tiles cover the map exactly, centres T apart.
    EXPECT_EQ(m.Tile(2, 1).m_x + m.Tile(2, 1).m_width, 100);
    EXPECT_EQ(m.Tile(2, 1).m_y + m.Tile(2, 1).m_height, 70);
    // Centres fall at 18, 50 and 82: the 4 spare columns lie outside the first and last centres, 2
    // on each side, so the spacing stays 32.
    for (int c = 0; c + 1 < 3; ++c)
        EXPECT_EQ(m.Tile(c + 1, 0).m_x + m.Tile(c + 1, 0).m_centreX -
                      (m.Tile(c, 0).m_x + m.Tile(c, 0).m_centreX),
                  32);

    // The requested size goes up to the next power of two, at least 2, which lets m_shift stand in
    // for a division.
    const struct {
        int requested, tile;
    } sizes[] = {{33, 64}, {1, 2}, {2, 2}, {0, 2}, {64, 64}, {65, 128}};
    for (const auto& s : sizes) {
        m.SetSize(300, 300, s.requested);
        EXPECT_EQ(m.m_tileSize, s.tile) << "requested " << s.requested;
    }

    // One tile in a direction takes the whole remainder.
    m.SetSize(40, 100, 32);
    ASSERT_EQ(m.m_tilesX, 1);
    EXPECT_EQ(m.Tile(0, 0).m_width, 40);
    EXPECT_EQ(m.Tile(0, 0).m_centreX, 4 + 16);
}

TEST(TileGridMap, SameGeometryKeepsTheValues) {
    CTileGridMap m;
    m.SetSize(100, 70, 32);
    m.Tile(1, 1).m_value = 77;
    m.SetSize(100, 70, 20);  // the same T
    EXPECT_EQ(m.Tile(1, 1).m_value, 77);
    // Still 3 by 2 tiles, but the changed height alone resets the values.
    m.SetSize(100, 71, 32);
    EXPECT_EQ(m.Tile(1, 1).m_value, 0);
}

// Bilinear interpolation between the tile centres at a point, the
// coordinates held to the centres' span, floored as the map's fixed point.
int Model(const CTileGridMap& m, int x, int y) {
    const int T = m.m_tileSize, s = m.m_shift;
    auto cx = [&](int c) { return m.Tile(c, 0).m_x + m.Tile(c, 0).m_centreX; };
    auto cy = [&](int r) { return m.Tile(0, r).m_y + m.Tile(0, r).m_centreY; };
    const int lastC = m.m_tilesX - 1, lastR = m.m_tilesY - 1;
    const int px = std::clamp(x, cx(0), cx(lastC)), py = std::clamp(y, cy(0), cy(lastR));
    // Capping at lastC - 1 keeps a right neighbour at the last centre. With centres 18, 50 and 82,
    // px = 82 gives 64 / 32 = 2, capped to 1; then i = 32 and the blend yields exactly the right
    // tile's value.
    const int c = lastC == 0 ? 0 : std::min((px - cx(0)) / T, lastC - 1);
    const int r = lastR == 0 ? 0 : std::min((py - cy(0)) / T, lastR - 1);
    const int c1 = std::min(c + 1, lastC), r1 = std::min(r + 1, lastR);
    const int i = lastC == 0 ? 0 : px - cx(c), j = lastR == 0 ? 0 : py - cy(r);
    const int a = m.Tile(c, r).m_value, b = m.Tile(c1, r).m_value;
    const int d = m.Tile(c, r1).m_value, e = m.Tile(c1, r1).m_value;
    // Each row blend is floored before the vertical one. Merging the two shifts would round
    // differently and break the exact comparison.
    const int top = (T * a + i * (b - a)) >> s, bottom = (T * d + i * (e - d)) >> s;
    return std::min(((T - j) * top + j * bottom) >> s, 255);
}

TEST(TileGridMap, RenderInterpolatesBetweenCentresAndCoversTheMap) {
    const struct {
        // 40x100 gives a single column and 130x33 a single row, the cases where one direction has
        // no neighbour to blend with.
        int w, h, tile;
    } cases[] = {{9, 7, 2},     {100, 70, 32},   {70, 200, 16},
                 {40, 100, 32}, {600, 520, 256}, {130, 33, 32}};
    std::mt19937 rng(5);
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " tile " << k.tile);
        CTileGridMap m;
        m.SetSize(k.w, k.h, k.tile);
        for (int r = 0; r < m.m_tilesY; ++r)
            for (int c = 0; c < m.m_tilesX; ++c) m.Tile(c, r).m_value = rng() & 255;
        // Five spare bytes per row and one spare row, prefilled with 0xA5, reveal writes outside
        // the map.
        const int stride = k.w + 5;
        std::vector<uint8_t> map(static_cast<size_t>(stride) * (k.h + 1), 0xA5);
        m.Render(map.data(), stride);
        for (int y = 0; y < k.h; ++y)
            for (int x = 0; x < k.w; ++x)
                ASSERT_EQ(map[y * stride + x], Model(m, x, y)) << "at " << x << "," << y;
        for (int y = 0; y <= k.h; ++y)
            for (int x = y == k.h ? 0 : k.w; x < stride; ++x) ASSERT_EQ(map[y * stride + x], 0xA5);
    }
}

TEST(TileGridMap, EqualValuesAndMapsWithoutTilesRenderConstant) {
    CTileGridMap m;
    m.SetSize(100, 70, 32);
    for (int r = 0; r < m.m_tilesY; ++r)
        for (int c = 0; c < m.m_tilesX; ++c) m.Tile(c, r).m_value = 93;
    std::vector<uint8_t> map(100 * 70);
    m.Render(map.data(), 100);
    EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](uint8_t v) { return v == 93; }));

    m.SetSize(20, 70, 32);  // narrower than a tile: no tiles
    EXPECT_EQ(m.m_tilesX, 0);
    // Cleared so that the 128 expected below can only come from Render.
    std::fill(map.begin(), map.end(), 0);
    m.Render(map.data(), 20);
    EXPECT_TRUE(
        std::all_of(map.begin(), map.begin() + 20 * 70, [](uint8_t v) { return v == 128; }));
}

}  // namespace
