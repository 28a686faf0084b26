/*
 * Enlarges the window inside the margins back to the full plane size, moved by a fractional
 * offset. Process first resamples the window's rows horizontally into m_rows, then blends
 * neighbouring rows vertically into dst. The offset is split in two: its whole part moves the
 * window's start in Process, its fraction goes into the tables.
 */
#include "stabilize/shift_scaler.h"

#include "stabilize/stabilizer_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// One axis: output sample i reads source samples pos and pos + 1 of the
// window (relative to its integer start) with Q14 weights.
void BuildAxis(int size, int margin, float offset, int32_t* pos, int16_t* weight) {
    const int span = size - 2 * margin;
    const float base = static_cast<float>(margin) + offset;
    // Only the fraction is kept, since Process adds the truncated part to the source pointer.
    const float start = base - std::trunc(base);
    for (int i = 0; i < size; ++i) {
        // With size 640, margin 40 and offset 2.25, sample 100 falls at 0.25 + 87.5 = 87.75: pos
        // 87, weights 4096 and 12288.
        const float f = start + static_cast<float>(i) * span / size;
        const int g = static_cast<int>(f);
        pos[i] = std::min(span - 2, g);
        // From the window's last sample on, pos stays at span - 2 and the full weight goes to pos
        // + 1, so nothing past the window is read.
        const float fraction = g < span - 1 ? f - static_cast<float>(g) : 1.0f;
        const int w1 = static_cast<int>(std::lround(fraction * 16384.0f));
        weight[2 * i] = static_cast<int16_t>(16384 - w1);
        weight[2 * i + 1] = static_cast<int16_t>(w1);
    }
}

}  // namespace

void CShiftScaler::Clear() {
    m_width = m_height = m_pitch = m_marginX = m_marginY = 0;
    m_offX = m_offY = 0.0f;
    m_rowStride = 0;
    m_rows.Release();
    m_xPos.Release();
    m_xWeight.Release();
    m_yPos.Release();
    m_yWeight.Release();
}

void CShiftScaler::Init(int width, int height, int pitch, int marginX, int marginY) {
    try {
        m_width = width;
        m_height = height;
        m_pitch = pitch;
        m_marginX = marginX;
        m_marginY = marginY;
        m_offX = m_offY = 0.0f;
        // Rounds the stride up to a multiple of 8, so 650 becomes 656.
        m_rowStride = (width + 7) & ~7;
        const int rows = std::max(0, height - 2 * marginY);
        m_rows.Allocate(static_cast<size_t>(m_rowStride) * rows, 16);
        m_xPos.Allocate(width, 16);
        m_xWeight.Allocate(2 * static_cast<size_t>(width), 16);
        m_yPos.Allocate(height, 16);
        m_yWeight.Allocate(2 * static_cast<size_t>(height), 16);
    } catch (...) {
        Clear();
        throw;
    }
    // Gives the tables a state that matches m_offX and m_offY, which Process relies on when it
    // skips rebuilding.
    BuildTables(0.0f, 0.0f);
}

void CShiftScaler::BuildTables(float offsetX, float offsetY) {
    BuildAxis(m_width, m_marginX, offsetX, m_xPos.data(), m_xWeight.data());
    BuildAxis(m_height, m_marginY, offsetY, m_yPos.data(), m_yWeight.data());
    m_offX = offsetX;
    m_offY = offsetY;
}

float CShiftScaler::Limit(float offset, int margin) const {
    // Up to half a sample past the margin still starts the window inside
    // the picture (the start is the offset's integer part).
    if (!std::isfinite(offset)) return 0.0f;
    // With size 640 and margin 40, the largest offset 40.5 starts the window at 80, and its 560
    // samples end at 639.
    const float limit = static_cast<float>(margin) + 0.5f;
    return std::clamp(offset, -limit, limit);
}

// Leaves dst untouched when a window side is under two samples, as interpolation needs a pair.
void CShiftScaler::Process(const uint8_t* src, uint8_t* dst, float offsetX, float offsetY) {
    if (!src || !dst || !m_xPos.data() || m_width - 2 * m_marginX < 2 ||
        m_height - 2 * m_marginY < 2)
        return;
    // Limiting comes before the comparison, so the stored offsets, the tables and the window start
    // agree.
    offsetX = Limit(offsetX, m_marginX);
    offsetY = Limit(offsetY, m_marginY);
    if (offsetX != m_offX || offsetY != m_offY) BuildTables(offsetX, offsetY);

    const size_t pitch = static_cast<size_t>(m_pitch);
    const int left = static_cast<int>(std::trunc(m_marginX + offsetX));
    const int top = static_cast<int>(std::trunc(m_marginY + offsetY));
    const int rows = m_height - 2 * m_marginY;
    const StabilizerKernels& k = GetStabilizerKernels(true);
    // Each window row is resampled once, however many output rows use it.
    for (int r = 0; r < rows; ++r)
        k.gatherRow(src + static_cast<size_t>(top + r) * pitch + left, m_xPos.data(),
                    m_xWeight.data(), m_rows.data() + static_cast<size_t>(r) * m_rowStride,
                    m_width);
    const int32_t* yPos = m_yPos.data();
    const int16_t* yw = m_yWeight.data();
    for (int i = 0; i < m_height; ++i) {
        // yPos is at most rows - 2, so the row after r0 also lies in m_rows.
        const int16_t* r0 = m_rows.data() + static_cast<size_t>(yPos[i]) * m_rowStride;
        k.blendRows(r0, r0 + m_rowStride, yw[2 * i], yw[2 * i + 1],
                    dst + static_cast<size_t>(i) * pitch, m_width);
    }
}
