// Smooths the flat parts of a luma plane in place while leaving textured parts
// alone: strong deblocking on a grid offset by (4, 4), an edge-preserving
// 3x3 sigma smoothing, a blend-strength map from the local activity on a
// 4-sample grid (blurred), and a per-sample blend of smoothed and deblocked
// picture: flat areas keep 2/16 of their detail, busy areas all of it.
//
// Usage: SetSize(width, height, stride) once per geometry, Reset when the
// sequence restarts, Process(y, v, u, true) per frame. Single-threaded.
#pragma once

#include <cstdint>

#include "kernels/scratch_blur.h"
#include "kernels/strong_deblock.h"
#include "platform/aligned_buffer.h"

// The smoother's row kernels as a selectable family; the C reference and the
// SSE2 forms give identical results.
struct DetailSmootherKernels {
    // Sigma filter of one row: dst[x] for x in 1..width-2 from the rows above
    // (a), at (b) and below (c); dst[0] and dst[width-1] copy b.
    void (*sigmaRow)(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* dst, int width);
    // out[x] = (16 s + 8 + k (o - s)) >> 4 with k = ((14 m + 8) >> 4) + 2,
    // m in 0..16.
    void (*blendRow)(const uint8_t* s, const uint8_t* m, uint8_t* o, int width);
    // BlockActivity of `count` 8x8 blocks side by side (BlockActivityRowC).
    void (*activityRow)(const uint8_t* p, int stride, int count, int32_t* out, int outStep);
};
const DetailSmootherKernels& DetailSmootherKernelsC();
const DetailSmootherKernels& DetailSmootherKernelsBest();

class CDetailSmoother {
  public:
    CDetailSmoother();
    CDetailSmoother(const CDetailSmoother&) = delete;
    CDetailSmoother& operator=(const CDetailSmoother&) = delete;

    // Geometry of the luma plane (stride in bytes). The planes start cleared.
    // Returns false and leaves the smoother unsized for width or height <= 0
    // or stride < width; throws std::bad_alloc and then leaves it unsized.
    bool SetSize(int width, int height, int stride);
    // Clears the smoothed plane, the strength map and the activities.
    void Reset();
    // Filters the luma plane in place; the chroma planes are not read. With
    // `deblockAndBlur` the plane is strong-deblocked first and the strength
    // map is blurred before the blend. Does nothing when unsized or without a
    // luma plane.
    void Process(uint8_t* luma, const uint8_t* v, const uint8_t* u, bool deblockAndBlur);

    // For tests and benches that compare kernel families.
    void SetKernels(const DetailSmootherKernels& kernels) { m_kernels = &kernels; }

    // Steps of Process, exposed for tests.
    void SigmaFilter(const uint8_t* orig);
    void BuildStrengthMap(const uint8_t* orig, bool blur);
    void Blend(uint8_t* luma);

    int32_t m_width, m_height, m_stride;
    int32_t m_blocksX, m_blocksY;
    vxp::AlignedBuffer<uint8_t> m_smooth;       // m_height rows of m_stride
    CScratchPlane m_scratch;                    // work plane of the map's blur
    vxp::AlignedBuffer<uint8_t> m_strengthMap;  // m_height rows of m_stride, 0..16
    vxp::AlignedBuffer<int32_t> m_activity;     // 2 m_blocksY rows of 2 m_blocksX
    CStrongDeblocker m_deblocker;

  private:
    void Unsize();

    const DetailSmootherKernels* m_kernels;
};
