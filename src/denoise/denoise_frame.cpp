/*
 * Owns the aligned buffers of one frame and keeps the plane pointers inside m_frame in step with
 * them. Those pointers are only borrowed, so each method that replaces, trades or frees a buffer
 * also has to reset the views, in both frames after a swap.
 */
#include "denoise/denoise_frame.h"

#include <new>

void PointAtPicture(YuvBuffer& b, uint8_t* picture, int pitch, int height) {
    const size_t luma = static_cast<size_t>(pitch) * height;
    b.m_buffer = picture;
    b.m_baseY = b.m_y = picture;
    b.m_baseV = b.m_v = picture ? picture + luma : nullptr;
    // Each chroma plane takes luma / 4 bytes: at pitch 64 and height 32, V starts at 2048, U at
    // 2560, and the picture ends at 3072.
    b.m_baseU = b.m_u = picture ? picture + luma * 5 / 4 : nullptr;
}

void CDenoiseFrame::Allocate(int pitch, int height) {
    if (pitch <= 0 || height <= 0 || (height & 1)) throw std::bad_alloc();
    const size_t luma = static_cast<size_t>(pitch) * height;
    // All five buffers are allocated into locals first, so a throw leaves the members untouched;
    // after the swaps the locals carry the old buffers away.
    vxp::AlignedBuffer<uint8_t> picture, reference, source, saved;
    vxp::AlignedBuffer<int16_t> residual;
    picture.Allocate(luma * 3 / 2, 64, true, 16);
    reference.Allocate(luma * 3 / 2, 64, true, 16);
    source.Allocate(luma * 3 / 2, 64, true, 16);
    saved.Allocate(luma, 64, true, 16);
    residual.Allocate(luma, 64, true, 16);
    m_pictureBuffer.swap(picture);
    m_referenceBuffer.swap(reference);
    m_sourceBuffer.swap(source);
    m_savedLuma.swap(saved);
    m_residual.swap(residual);
    m_pitch = pitch;
    m_height = height;
    m_frame.SetSize(pitch, height, pitch);
    PointViews();
}

void CDenoiseFrame::PointViews() {
    PointAtPicture(m_frame.m_picture, m_pictureBuffer.data(), m_pitch, m_height);
    PointAtPicture(m_frame.m_reference, m_referenceBuffer.data(), m_pitch, m_height);
    PointAtPicture(m_frame.m_source, m_sourceBuffer.data(), m_pitch, m_height);
}

bool CDenoiseFrame::SwapPlanes(CDenoiseFrame& other) {
    // Pitch and height are not traded, so unequal sizes would leave a frame describing planes it
    // no longer holds.
    if (m_pitch != other.m_pitch || m_height != other.m_height) return false;
    m_pictureBuffer.swap(other.m_pictureBuffer);
    m_referenceBuffer.swap(other.m_referenceBuffer);
    m_sourceBuffer.swap(other.m_sourceBuffer);
    m_savedLuma.swap(other.m_savedLuma);
    m_residual.swap(other.m_residual);
    PointViews();
    other.PointViews();
    return true;
}

bool CDenoiseFrame::SwapPlane(Plane plane, CDenoiseFrame& other) {
    if (m_pitch != other.m_pitch || m_height != other.m_height) return false;
    if (plane == kPicture)
        m_pictureBuffer.swap(other.m_pictureBuffer);
    else if (plane == kReference)
        m_referenceBuffer.swap(other.m_referenceBuffer);
    else
        m_sourceBuffer.swap(other.m_sourceBuffer);
    PointViews();
    other.PointViews();
    return true;
}

void CDenoiseFrame::Release() {
    // Views are cleared before their buffers go, so none is left pointing into released memory.
    PointAtPicture(m_frame.m_picture, nullptr, 0, 0);
    PointAtPicture(m_frame.m_reference, nullptr, 0, 0);
    PointAtPicture(m_frame.m_source, nullptr, 0, 0);
    m_pictureBuffer.Release();
    m_referenceBuffer.Release();
    m_sourceBuffer.Release();
    m_savedLuma.Release();
    m_residual.Release();
    m_pitch = m_height = 0;
}
