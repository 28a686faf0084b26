// Gradient-adaptive unsharp mask for an 8-bit luma plane. Letterbox rows at
// video black (16) at the top and bottom are left alone.
#pragma once

#include <cstdint>

#include "framework/worker_thread.h"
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

    // The same split into `bands` bands of rows for threads that run at the
    // same time: BeginBands once (false: nothing to do), then SharpenBand(k)
    // once for every k in 0 .. bands - 1, each on its own thread, all of them
    // under way together (a band waits until every band has read the rows it
    // shares with its neighbours). The result is Apply's, byte for byte.
    // Scratch grows when `bands` does, so a steady band count allocates once.
    bool BeginBands(uint8_t* y, int strength, int bands);
    bool BeginBands(uint8_t* y, int strength, int bands, const SharpenerKernels& kernels);
    void SharpenBand(int band);

    // Off (the default): flat areas come out one level darker, two from
    // strength 260. On: the rounded form, which keeps a flat level.
    void SetKeepLevel(bool on) { m_keepLevel = on; }

    int Width() const { return m_width; }
    int Height() const { return m_height; }

  private:
    // Three rows of the horizontal blur and three of the full blur, a rolling
    // window that moves down the plane with the sharpening.
    vxp::AlignedBuffer<int16_t> m_pBlur;
    // Finds the rows Apply sharpens, [*top + 1, *bottom): false when none.
    bool ActiveRows(const uint8_t* plane, int* top, int* bottom) const;
    // V(y) of the plane as it is (its blur rows into b[0..2]), with the rows
    // outside [top, bottom] repeated from the edge ones.
    void BlurredRow(int y, int16_t* v, int16_t* const* b) const;
    int16_t* BandRow(int band, int k) {
        return m_pBands.data() + (static_cast<size_t>(band) * kBandRows + k) * m_blurStride;
    }

    // Per band: three blur rows, three full-blur rows and the four full-blur
    // rows that read the neighbouring bands' samples.
    static constexpr int kBandRows = 10;
    vxp::AlignedBuffer<int16_t> m_pBands;
    int m_bandCapacity = 0;
    // The banded pass in hand.
    uint8_t* m_bandPlane = nullptr;
    const SharpenerKernels* m_bandKernels = nullptr;
    int m_bands = 0, m_bandTop = 0, m_bandBottom = 0, m_bandScale = 0;
    CProgressWord m_bandsRead;
    int m_width = 0;
    int m_height = 0;
    int m_stride = 0;
    int m_blurStride = 0;
    bool m_keepLevel = false;
};
