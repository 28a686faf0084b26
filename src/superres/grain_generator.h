// A faint reproducible grain on the luma of a finished picture, drawn from a
// fixed table of pseudo-random bytes walked with a per-picture offset, on the
// half of a split or compare view that shows the processed picture.
#pragma once

#include <cstdint>

#include "platform/aligned_buffer.h"

class CVideoFrame;

// One row of grain over `count` samples: v = table byte, w = v & dark when
// the sample is below 64, else v & full; the sample moves up by w when
// v & sign is set, else down, saturating. The C reference and the SSE2 form
// give identical results.
struct GrainKernels {
    void (*applyRow)(uint8_t* y, const uint8_t* table, int count, int sign, int full, int dark);
};
const GrainKernels& GetGrainKernels(bool simd);

class CGrainGenerator {
  public:
    static constexpr int kTableSize = 345600;  // 720 x 480

    // Throws std::bad_alloc when the table cannot be allocated.
    CGrainGenerator();
    ~CGrainGenerator() = default;
    CGrainGenerator(const CGrainGenerator&) = delete;
    CGrainGenerator& operator=(const CGrainGenerator&) = delete;

    // Adds grain to the frame's m_picture luma (size and pitch from its
    // m_info) at strength 0..255 (128 is the system's), for display types 0..4
    // (anything else leaves the picture alone); `full` cleared halves it.
    void Apply(CVideoFrame* frame, int strength, int displayType, bool full);
    // The same on a plane.
    void Apply(uint8_t* y, int width, int height, int pitch, int strength, int displayType,
               bool full);
    void SetKernels(const GrainKernels& kernels) { m_kernels = &kernels; }

    // Offset of the first row for the current picture.
    int FirstRowOffset(int width) const;

    vxp::AlignedBuffer<uint8_t> m_table;
    int32_t m_frameCount = 0;

  private:
    const GrainKernels* m_kernels;
};
