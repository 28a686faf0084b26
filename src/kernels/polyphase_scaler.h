// Separable resizing of one 8-bit plane: bilinear, 4-tap (Lanczos a = 2) and
// 8-tap (Lanczos a = 3, widened on shrink) integer filters with Q14 weights,
// through a 16-bit intermediate plane. Every scaling takes a display type and
// computes only the output columns that belong to the processed or to the
// unprocessed picture of that type, so two calls build split and compare views.
#pragma once

#include <cstdint>

#include "platform/aligned_buffer.h"

// Output columns [x0, x1) of one display type; column x is written to
// destination column x + offset.
struct ScalerRegion {
    int x0 = 0, x1 = 0, offset = 0;
};

class CPolyphaseScaler {
  public:
    CPolyphaseScaler() = default;
    ~CPolyphaseScaler() = default;
    CPolyphaseScaler(const CPolyphaseScaler&) = delete;
    CPolyphaseScaler& operator=(const CPolyphaseScaler&) = delete;

    // Stores the strides; rebuilds the intermediate plane and every table when
    // a size changed. Returns true when the scaler can scale: each source
    // dimension at least 4 and each output dimension at least 1 (otherwise
    // every scaling writes nothing until a valid configuration). Throws
    // std::bad_alloc and then leaves the scaler unconfigured; a retry rebuilds.
    bool Configure(int srcWidth, int srcHeight, int srcStride, int viewStride, int dstWidth,
                   int dstHeight, int dstStride);
    // As Configure, but centre-aligned: source and output span the same
    // extent and every output sample is taken at its own centre, with source
    // sample k standing at k + 0.5 + origin source samples from the left (top)
    // edge. Origin 0 is a plain centre-aligned resize; a picture on a doubled
    // grid whose even samples are the original samples takes origin 0.5.
    // Configure's own mapping puts source sample k at output sample k x D / S
    // when enlarging, which is not this one.
    bool ConfigureCentred(int srcWidth, int srcHeight, int srcStride, int viewStride, int dstWidth,
                          int dstHeight, int dstStride, float originX = 0.0f, float originY = 0.0f);
    bool IsCentred() const { return m_centred; }
    bool IsConfigured() const { return m_dstWidth > 0; }

    // Vertical placement of the next scalings, by the field parity of the
    // picture (as FrameInfo gives it: 1 a top field, 0 a bottom field, any
    // other value a frame). A field's rows are every other row of a frame,
    // so a bottom field's rows sit half a field row lower than a top
    // field's. A centred scaler places a field's rows at their own places in
    // the frame (a quarter of a field row above or below where a frame of
    // that height would put them), so that both fields and a frame scaled
    // to the same output cover the same picture. The plain mapping places a
    // top field as a frame and a bottom field half a source row lower.
    // Configure returns the scaler to the frame placement.
    void SetFieldParity(int parity);
    int FieldParity() const { return m_fieldParity; }

    // Processed picture's region of `type` (rows at m_srcStride), 8-tap.
    void Scale8Tap(const uint8_t* src, uint8_t* dst, int type);
    // bilinear = 1: bilinear, 0: 4-tap; any other value scales nothing.
    void Scale(const uint8_t* src, uint8_t* dst, int bilinear, int type);
    // Unprocessed picture's region of `type` (rows at m_viewStride), bilinear.
    void ScaleBilinear(const uint8_t* src, uint8_t* dst, int type);

    // The columns a display type gives the processed (unprocessed = false) or
    // the unprocessed picture for an output of `width` columns; false (and an
    // empty region) when that picture has no part in the type.
    static bool RegionForType(int type, bool unprocessed, int width, ScalerRegion& region);

    // Selects the plain C passes instead of the SIMD ones (they give the same
    // pixels; tests compare them).
    void UseReferenceKernels(bool reference) { m_reference = reference; }

    int32_t m_srcWidth = 0, m_srcHeight = 0;
    int32_t m_srcStride = 0;
    int32_t m_viewStride = 0;
    int32_t m_dstWidth = 0, m_dstHeight = 0;
    int32_t m_dstStride = 0;
    int32_t m_tapCountX = 0, m_tapCountY = 0;
    vxp::AlignedBuffer<int16_t> m_pTemp;
    vxp::AlignedBuffer<int32_t> m_pLinearIndexX;
    vxp::AlignedBuffer<int16_t> m_pLinearWeightX;
    vxp::AlignedBuffer<int32_t> m_pLinearIndexY;
    vxp::AlignedBuffer<int16_t> m_pLinearWeightY;
    vxp::AlignedBuffer<int32_t> m_pCubicIndexX;
    vxp::AlignedBuffer<int16_t> m_pCubicWeightX;
    vxp::AlignedBuffer<int16_t> m_pCubicWeightXPacked;
    vxp::AlignedBuffer<int32_t> m_pCubicIndexY;
    vxp::AlignedBuffer<int16_t> m_pCubicWeightY;
    vxp::AlignedBuffer<int32_t> m_pWideIndexX;
    vxp::AlignedBuffer<int16_t> m_pWideWeightX;
    vxp::AlignedBuffer<int16_t> m_pWideWeightXPacked;
    int32_t m_wideTapsX = 0;
    vxp::AlignedBuffer<int32_t> m_pWideIndexY;
    vxp::AlignedBuffer<int16_t> m_pWideWeightY;
    int32_t m_wideTapsY = 0;
    // The vertical tables of each field parity ([0] bottom, [1] top); the
    // ones above serve frames.
    struct VerticalTables {
        vxp::AlignedBuffer<int32_t> linearIndex;
        vxp::AlignedBuffer<int16_t> linearWeight;
        vxp::AlignedBuffer<int32_t> cubicIndex;
        vxp::AlignedBuffer<int16_t> cubicWeight;
        vxp::AlignedBuffer<int32_t> wideIndex;
        vxp::AlignedBuffer<int16_t> wideWeight;
        int32_t wideTaps = 0;
    };
    VerticalTables m_fieldTables[2];

  private:
    enum Filter { kBilinear, kFourTap, kEightTap };

    // shift moves every output sample's source position (in source samples);
    // positions before the first sample take the first.
    void BuildBilinearTaps(int S, int D, vxp::AlignedBuffer<int32_t>& index,
                           vxp::AlignedBuffer<int16_t>& weight, float shift = 0.0f);
    void BuildLanczos2Taps(int S, int D, vxp::AlignedBuffer<int32_t>& index,
                           vxp::AlignedBuffer<int16_t>& weight, float shift = 0.0f);
    void BuildLanczos3Taps(int S, int D, vxp::AlignedBuffer<int32_t>& index,
                           vxp::AlignedBuffer<int16_t>& weight, int32_t& taps, float shift = 0.0f);

    // The vertical table of a filter for the placement in use: the field
    // parity's, or the frame's.
    struct VerticalTaps {
        const int32_t* index;
        const int16_t* weight;
        int taps;
    };
    VerticalTaps VerticalFor(Filter filter) const;

    void Run(Filter filter, const uint8_t* src, int srcStride, uint8_t* dst,
             const ScalerRegion& region);
    void HorizontalPass8(const uint8_t* src, int srcStride, int x0, int x1);
    void VerticalPass8(uint8_t* dst, int x0, int x1, int offset);
    void HorizontalPassBilinear(const uint8_t* src, int srcStride, int x0, int x1);
    void VerticalPassBilinear(uint8_t* dst, int x0, int x1, int offset);
    void HorizontalPass4(const uint8_t* src, int srcStride, int x0, int x1);
    void VerticalPass4(uint8_t* dst, int x0, int x1, int offset);

    int TempStride() const { return (m_dstWidth + 7) & ~7; }
    bool Build(int srcWidth, int srcHeight, int srcStride, int viewStride, int dstWidth,
               int dstHeight, int dstStride, bool centred, float originX, float originY);

    bool m_reference = false;
    int m_fieldParity = -1;
    bool m_centred = false;
    float m_originX = 0.0f, m_originY = 0.0f;
};
