// Richardson-Lucy deblurring of an 8-bit luma plane in 8-bit arithmetic: the
// estimate is blurred, the observed picture divided by that blur (through a
// reciprocal table), the ratio blurred, and the estimate multiplied by it, for
// a fixed number of steps. Single-threaded; the blurs run on an owned scratch
// plane.
#pragma once

#include <cstdint>

#include "kernels/scratch_blur.h"
#include "platform/aligned_buffer.h"

// Row kernels of one update step; the C reference and the SSE2 forms give
// identical results.
struct DeblurKernels {
    // In place over p (the blurred estimate): the ratio of the observed
    // samples o to p, r = clamp(((256 o) * reciprocal[p] >> 16) - 128, 0, 255),
    // 128 standing for 1. Reads and writes exactly `width` samples. The
    // table is the deblur's own (entry 0 65535, then 65536 / (v + 1)).
    void (*ratioRow)(const uint8_t* o, uint8_t* p, const uint16_t* reciprocal, int width);
    // In place over r (the blurred ratio): the new estimate
    // min(255, ((r * 256 * e) >> 16) + (e >> 1)). Reads and writes exactly
    // `width` samples.
    void (*updateRow)(const uint8_t* e, uint8_t* r, int width);
    // One whole update step with the 3x3 re-blur of the estimate and a 3x3
    // or 5x5 ratio blur (DeblurStep). The C form runs the plane-wise
    // reference; the SSE2 form works down the picture a row at a time, each
    // row's ratio and update while its inputs are in cache.
    void (*step)(const struct DeblurStep& s);
};

struct DeblurStep {
    const uint8_t* estimate;  // E, width x height at `stride`
    uint8_t* next;            // receives E', same layout (not E)
    const uint8_t* observed;  // the picture plus one, at observedStride
    int width, height;
    int stride, observedStride;
    int ratioKernel;             // 3 or 5
    const uint16_t* reciprocal;  // the deblur's table
    const uint8_t* gainTable;    // [estimate][ratio], for the columns past width & ~15
    CScratchPlane* scratch;      // C form: the blurs' work plane for width x height
    int16_t* line;               // SSE2 form: 4 stride + 160 values, 16-byte aligned
    int16_t* ring;               // SSE2 form: 5 rows of `stride` values
};
const DeblurKernels& GetDeblurKernels(bool simd);

class CIterativeDeblur {
  public:
    CIterativeDeblur();
    virtual ~CIterativeDeblur() = default;
    CIterativeDeblur(const CIterativeDeblur&) = delete;
    CIterativeDeblur& operator=(const CIterativeDeblur&) = delete;

    // Blur kernel of the estimate, iteration count and the blur strength that
    // picks the two ratio kernels and the share of steps using the larger.
    void SetParameters(int blurKernel, int iterations, float strength);
    void SetIterations(int iterations) { m_iterations = iterations; }
    // entry [i][j] = (int)((j / 255 (high - low) + low) i), limited to 0..255.
    void BuildGainTable(float low, float high);
    // Deblurs width x height samples of `in` into `out` (may be the same
    // plane). Returns false and writes nothing for null planes, sizes <= 0 or
    // strides below the width. Throws std::bad_alloc (nothing written).
    bool Process(const uint8_t* in, uint8_t* out, int width, int height, int inStride,
                 int outStride);
    void SetKernels(const DeblurKernels& kernels) { m_kernels = &kernels; }

    uint16_t m_reciprocal[256];
    int32_t m_iterations = 10;
    int32_t m_blurKernel = 3;
    float m_strength = 2.0f;
    int32_t m_kernelA = 5;
    int32_t m_kernelB = 5;
    float m_fraction = 1.0f;
    float m_lowGain = 0.5f, m_highGain = 1.5f;
    vxp::AlignedBuffer<uint8_t> m_gainTable;  // 256 x 256, [estimate][ratio]
    vxp::AlignedBuffer<uint8_t> m_bufferA, m_bufferB;
    CScratchPlane m_scratch;
    int32_t m_scratchWidth = 0, m_scratchHeight = 0;
    vxp::AlignedBuffer<int16_t> m_line;  // work rows of the row-at-a-time step
    vxp::AlignedBuffer<int16_t> m_ring;

  private:
    const DeblurKernels* m_kernels;
};

// Blur of `kernel` size (3, 5, 7: 5x5 then 3x3, 9: 5x5 twice; any other
// value as 5).
bool BlurBySize(int kernel, CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                int height, int srcStride, int dstStride);
