// Gradient-adaptive unsharp mask for an 8-bit luma plane. Letterbox rows at
// video black (16) at the top and bottom are left alone.
#pragma once

#include <cstdint>

#include "platform/aligned_buffer.h"

// Row kernels of the sharpener; the C reference and the SSE2 form give the
// same results, so tests can hold them equal.
struct SharpenerKernels {
    // b[x] = y[x-1] + 2 y[x] + y[x+1], the outer columns repeated.
    void (*blurRow)(const uint8_t* y, int16_t* b, int width);
    // v[x] = above[x] + 2 mid[x] + below[x] + 8.
    void (*sumRows)(const int16_t* above, const int16_t* mid, const int16_t* below, int16_t* v,
                    int width);
    // Sharpens one row in place from the blurred rows around it; scale is
    // strength / 4.
    void (*sharpenRow)(uint8_t* y, const int16_t* vAbove, const int16_t* v, const int16_t* vBelow,
                       int width, int scale);
    // The same with the detail taken against the blur without its +8 and the
    // product rounded to nearest: a flat area keeps its level exactly.
    void (*sharpenRowKeepingLevel)(uint8_t* y, const int16_t* vAbove, const int16_t* v,
                                   const int16_t* vBelow, int width, int scale);
};

const SharpenerKernels& SharpenerKernelsC();
// The fastest set the machine runs (SSE2 on x86-64).
const SharpenerKernels& SharpenerKernelsBest();

class CSharpener {
  public:
    CSharpener() = default;
    CSharpener(const CSharpener&) = delete;
    CSharpener& operator=(const CSharpener&) = delete;

    // Sizes the sharpener for planes of width x height with the given row
    // stride. Refuses (returns false and becomes unsized) a size <= 0 or a
    // stride below the width; throws std::bad_alloc and then stays as it was.
    bool SetSize(int width, int height, int stride);
    // Sharpens the plane in place. Strength <= 0 does nothing; strengths
    // above 511 act as 511 (beyond that the 16-bit gain product overflows).
    void Apply(uint8_t* y, int strength);
    void Apply(uint8_t* y, int strength, const SharpenerKernels& kernels);

    // Off (the default): flat areas come out one level darker, two from
    // strength 260. On: the rounded form, which keeps a flat level.
    void SetKeepLevel(bool on) { m_keepLevel = on; }

    int Width() const { return m_width; }
    int Height() const { return m_height; }

  private:
    // Three rows of the horizontal blur and three of the full blur, a rolling
    // window that moves down the plane with the sharpening.
    vxp::AlignedBuffer<int16_t> m_pBlur;
    int m_width = 0;
    int m_height = 0;
    int m_stride = 0;
    int m_blurStride = 0;
    bool m_keepLevel = false;
};
