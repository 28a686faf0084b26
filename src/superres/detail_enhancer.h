// Restores detail in a luma plane: smooths jagged edges, sharpens,
// optionally deblurs, sharpens again and blends the second sharpening in as
// far as the local edge density asks (flat areas a quarter of it, the
// busiest all of it). Each owner thread has its own enhancer.
#pragma once

#include <cstdint>
#include <memory>

#include "kernels/edge_smoother.h"
#include "kernels/sharpener.h"
#include "platform/aligned_buffer.h"
#include "superres/iterative_deblur.h"
#include "superres/tile_grid_map.h"

class CDetailEnhancer {
  public:
    CDetailEnhancer() = default;
    virtual ~CDetailEnhancer() = default;
    CDetailEnhancer(const CDetailEnhancer&) = delete;
    CDetailEnhancer& operator=(const CDetailEnhancer&) = delete;

    // Sizes the work plane for height x width pictures of the given stride
    // and sets up the stages. Pictures smaller than one weight tile in
    // either direction (32 samples, 64 from a width of 640) are left as they
    // are by Process; so are sizes above 16384. Throws std::bad_alloc and
    // then leaves the enhancer unsized.
    void SetSize(int height, int width, int srcStride, float deblurStrength);
    void SetStrength(int strength);
    void SetRadius(int radius);
    static int ComputeRadius(int a, int b);
    // Enhances the caller's plane in place; false (plane untouched) when
    // unsized, released, or for a null plane or a size it leaves alone.
    bool Process(uint8_t* plane);
    // Frees the work plane; Process leaves pictures alone until the next
    // SetSize.
    void ReleaseBuffer();

    // The blend weight of every sample, 32..128, over height rows of the
    // work plane's stride.
    static void BuildWeightMap(CTileGridMap& tiles, int width, int height, const uint8_t* plane,
                               int stride, uint8_t* map, int mapStride, int baseWeight);
    // Tile side for a picture width.
    static int TileSizeFor(int width) { return width < 640 ? 32 : 64; }

    int32_t m_height = 0, m_width = 0;
    int32_t m_srcStride = 0;
    int32_t m_paddedRows = 0;
    int32_t m_paddedStride = 0;
    vxp::AlignedBuffer<uint8_t> m_paddedBuffer;
    uint8_t* m_plane = nullptr;
    bool m_deblurEnabled = true;
    int32_t m_radius = 10;
    int32_t m_strength = 0;
    CIterativeDeblur m_deblur;
    CSharpener m_sharpener;
    CEdgeSmoother m_edgeSmoother;
    vxp::AlignedBuffer<uint8_t> m_saved;
    vxp::AlignedBuffer<uint8_t> m_weightMap;
    std::unique_ptr<CTileGridMap> m_tileMap;
    int32_t m_baseWeight = 32;

  private:
    void PadInput(const uint8_t* src);
    void Unsize();
    bool m_sized = false;
};
