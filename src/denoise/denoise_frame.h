// One frame of the wavelet denoiser's later stages: the picture being
// denoised, the unfiltered input (reference) and the source copy, each a
// contiguous YV12 picture (Y, then V at pitch x height, then U at 5/4 of
// that), plus the luma as it was before the wavelet shrinkage and the
// residual of the shrinkage's pre-smoothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvmirel/CVideoFrame.h"
#include "platform/aligned_buffer.h"

class CDenoiseFrame {
  public:
    CDenoiseFrame() = default;
    virtual ~CDenoiseFrame() = default;
    CDenoiseFrame(const CDenoiseFrame&) = delete;
    CDenoiseFrame& operator=(const CDenoiseFrame&) = delete;

    // Sizes every plane for pitch x height (both positive, height even) and
    // points the record's views into them; every plane starts zeroed, so the
    // residual adds nothing until the shrinkage writes one. Throws
    // std::bad_alloc and then stays as it was.
    void Allocate(int pitch, int height);
    void Release();
    // Trades every plane with another frame of the same pitch and height
    // (both records' views follow their new planes; the times and flags
    // stay). False, and nothing traded, for frames of different sizes.
    bool SwapPlanes(CDenoiseFrame& other);
    enum Plane { kPicture, kReference, kSource };
    // The same for one of the three pictures.
    bool SwapPlane(Plane plane, CDenoiseFrame& other);

    int Pitch() const { return m_pitch; }
    int Height() const { return m_height; }
    size_t LumaBytes() const { return static_cast<size_t>(m_pitch) * m_height; }
    size_t PictureBytes() const { return LumaBytes() * 3 / 2; }

    uint8_t* Picture() { return m_pictureBuffer.data(); }
    uint8_t* Reference() { return m_referenceBuffer.data(); }
    uint8_t* Source() { return m_sourceBuffer.data(); }

    CVideoFrame m_frame;
    vxp::AlignedBuffer<int16_t> m_residual;
    vxp::AlignedBuffer<uint8_t> m_savedLuma;

  private:
    void PointViews();

    vxp::AlignedBuffer<uint8_t> m_pictureBuffer, m_referenceBuffer, m_sourceBuffer;
    int m_pitch = 0, m_height = 0;
};

// Points a YuvBuffer's bases and views at a contiguous YV12 picture.
void PointAtPicture(YuvBuffer& b, uint8_t* picture, int pitch, int height);
