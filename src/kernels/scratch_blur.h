// Small separable low-pass filters on 8-bit planes through a caller-owned
// 16-bit work plane: a horizontal pass writes sums into the scratch plane
// (with the edge rows repeated), a vertical pass combines them into dst.
// Edges repeat the first and last column and row. src and dst may be the
// same plane. Any width >= 1 works.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aligned_buffer.h"

class CScratchPlane {
  public:
    CScratchPlane() = default;
    CScratchPlane(const CScratchPlane&) = delete;
    CScratchPlane& operator=(const CScratchPlane&) = delete;

    // Sizes the plane for blurs up to width x height. Reallocates on every
    // call; throws std::bad_alloc and then leaves the old plane in place.
    // Returns false (plane released) for sizes <= 0.
    bool SetSize(int width, int height);
    void Release();

    int16_t* m_pPlane = nullptr;
    int32_t m_stride = 0;  // in int16 values
    int32_t m_rows = 0;    // rows allocated (the largest height + 4)

  private:
    vxp::AlignedBuffer<int16_t> m_storage;
};

// Each reads width x height samples of src and writes the same region of dst.
// Returns false and writes nothing when the geometry is unusable (null
// planes, sizes <= 0, strides < width, a scratch plane sized too small).
bool Blur3x3Binomial(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                     int height, int srcStride, int dstStride);
bool Blur5x5Binomial(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                     int height, int srcStride, int dstStride);
bool Box3x3(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width, int height,
            int srcStride, int dstStride);
bool Box5x5(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width, int height,
            int srcStride, int dstStride);
// Blur5x5Binomial src -> dst, then again dst -> dst.
bool Blur5x5BinomialTwice(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width,
                          int height, int srcStride, int dstStride);
// Blur5x5Binomial src -> dst, then Blur3x3Binomial dst -> dst.
bool Blur5x5Then3x3(CScratchPlane& scratch, const uint8_t* src, uint8_t* dst, int width, int height,
                    int srcStride, int dstStride);

// The row kernels of the blurs as a selectable family (C reference, SSE2);
// both give identical results.
struct BlurKernels {
    // One source row into one scratch row of sums, edges repeated.
    void (*horizontal3)(const uint8_t* src, int16_t* out, int width, bool box);
    void (*horizontal5)(const uint8_t* src, int16_t* out, int width, bool box);
    // rows[0..2] (or [0..4]) are the scratch rows around the output row.
    void (*vertical3)(const int16_t* const* rows, uint8_t* dst, int width, bool box);
    void (*vertical5)(const int16_t* const* rows, uint8_t* dst, int width, bool box);
};
const BlurKernels& GetBlurKernels(bool simd);

// Rows [first, last) of dst = the 3x3 (or 5x5) blur of the width x height
// plane src, through `ring`: 3 (or 5) rows of ringStride sums. Edge rows repeat
// as in the whole-plane blur, so bands of one plane give its bytes whatever
// the bands, and separate threads may each take a band with a ring of their
// own. src and dst must be different planes.
void BlurRowBand(const BlurKernels& kernels, bool five, bool box, const uint8_t* src,
                 ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, int width, int height,
                 int first, int last, int16_t* ring, ptrdiff_t ringStride);

enum class BlurKind { kBinomial3, kBinomial5, kBox3, kBox5 };
// One blur through a given kernel family (the blurs above use the SSE2 one).
bool BlurWith(const BlurKernels& kernels, BlurKind kind, CScratchPlane& scratch, const uint8_t* src,
              uint8_t* dst, int width, int height, int srcStride, int dstStride);
