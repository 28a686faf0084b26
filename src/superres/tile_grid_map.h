// A picture cut into square tiles of a power-of-two side, one byte value per
// tile, rendered into a full-resolution byte map by bilinear interpolation
// between the tile centres. The owner writes each tile's value between
// SetSize and Render. Single-threaded.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/aligned_buffer.h"

struct TileRecord {
    int32_t m_x = 0, m_y = 0;              // top-left corner in the map
    int32_t m_width = 0, m_height = 0;     // the first and last tile of a row or column are wider
    int32_t m_centreX = 0, m_centreY = 0;  // centre, as an offset from the corner
    float m_density = 0.0f;                // written by the owner
    uint8_t m_value = 0;                   // the tile's value
};

class CTileGridMap {
  public:
    CTileGridMap() = default;
    virtual ~CTileGridMap() = default;
    CTileGridMap(const CTileGridMap&) = delete;
    CTileGridMap& operator=(const CTileGridMap&) = delete;

    // Tile side T: the smallest power of two >= the requested size (and >= 2).
    // Keeps the tiles and their values when T and the size are unchanged.
    // Sizes below T in a direction give no tiles there. Throws std::bad_alloc
    // and then leaves the map empty (no tiles).
    void SetSize(int width, int height, int requestedTileSize);
    // Writes m_width x m_height bytes of the interpolated map. A map without
    // tiles renders as the neutral value 128. Nothing for sizes <= 0.
    void Render(uint8_t* map, int stride) const;

    TileRecord& Tile(int column, int row) { return m_rows[row][column]; }
    const TileRecord& Tile(int column, int row) const { return m_rows[row][column]; }

    int32_t m_width = 0, m_height = 0;
    int32_t m_tileSize = 0;
    int32_t m_shift = 0;
    int32_t m_tilesX = 0, m_tilesY = 0;
    std::unique_ptr<std::unique_ptr<TileRecord[]>[]> m_rows;
    // Work lines and ramps of the interpolation (ramps 0 when T > 255).
    std::unique_ptr<int32_t[]> m_lineTop, m_lineBottom;
    std::unique_ptr<uint8_t[]> m_rampUp, m_rampDown;

  private:
    void Clear();
};
