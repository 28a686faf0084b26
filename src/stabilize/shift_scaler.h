// Shift-and-zoom of one plane: crops a margin on every side, moves the crop
// window by a sub-pixel offset and scales it back to the full size, as two
// separable bilinear passes in 16-bit fixed point. One scaler serves the
// luma plane; another, with halved sizes, serves both chroma planes (the
// tables are rebuilt only when the offset changes). Engine thread only.
#pragma once

#include <cstdint>

#include "platform/aligned_buffer.h"

class CShiftScaler {
  public:
    // Throws std::bad_alloc (the scaler is then cleared). Margins must
    // leave a span of at least 2 samples each way.
    void Init(int width, int height, int pitch, int marginX, int marginY);
    // width x height of dst (pitch m_pitch) from the window of src moved by
    // (offsetX, offsetY). Offsets beyond the margin (or not finite) are held
    // at the margin, so nothing outside src's picture is read.
    void Process(const uint8_t* src, uint8_t* dst, float offsetX, float offsetY);
    void Clear();

    int32_t m_width = 0, m_height = 0;
    int32_t m_pitch = 0;
    int32_t m_marginX = 0, m_marginY = 0;
    float m_offX = 0.0f, m_offY = 0.0f;
    vxp::AlignedBuffer<int16_t> m_rows;  // m_rowStride samples per source row, 6 fraction bits
    vxp::AlignedBuffer<int32_t> m_xPos;
    vxp::AlignedBuffer<int16_t> m_xWeight;  // two per column
    vxp::AlignedBuffer<int32_t> m_yPos;
    vxp::AlignedBuffer<int16_t> m_yWeight;  // two per row
    int32_t m_rowStride = 0;

  private:
    void BuildTables(float offsetX, float offsetY);
    float Limit(float offset, int margin) const;
};
