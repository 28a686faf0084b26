// Rotate-shift-zoom of a whole YV12 picture: crops enough on every side that
// a turn by up to the maximum angle never shows the picture's corners, then
// turns, moves and scales the crop back to the full size (bilinear luma,
// nearest chroma, Q10 positions). Engine thread only.
#pragma once

#include <cstdint>

#include "platform/aligned_buffer.h"

class CRotateWarper {
  public:
    struct TableEntry {
        int32_t pos;
        int32_t frac;  // Q10
    };

    // The picture is width x height inside planes of pitch x planeHeight.
    // Throws std::bad_alloc (the warper is then cleared).
    void Init(int width, int height, int pitch, int planeHeight, int marginX, int marginY,
              int aspectX, int aspectY, double maxAngle);
    // The crop that hides the corners of a turn by +-angle beyond the margins.
    void CropForRotation(int marginX, int marginY, double angle);
    // Renders source moved by (shiftX, shiftY) and turned by angle; returns
    // the warper's own picture (the source's layout). Shifts beyond the crop
    // are held at the crop.
    const uint8_t* Process(const uint8_t* source, float shiftX, float shiftY, double angle);
    void Free();
    void Clear();

    const uint8_t* m_source = nullptr;
    vxp::AlignedBuffer<uint8_t> m_output;
    int32_t m_width = 0, m_height = 0;
    int32_t m_pitch = 0, m_planeHeight = 0;
    int32_t m_cropX = 0, m_cropY = 0;
    float m_shiftX = 0.0f, m_shiftY = 0.0f, m_angle = 0.0f;
    float m_scaleX = 1.0f, m_scaleY = 1.0f;
    vxp::AlignedBuffer<TableEntry> m_xTable;
    vxp::AlignedBuffer<TableEntry> m_yTable;

  private:
    void BuildTables();
    void RenderShift();
    void RenderRotate();
};
