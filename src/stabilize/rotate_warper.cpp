/*
 * Renders a picture shifted, turned and zoomed into a buffer the warper owns. Init stores the
 * geometry, works out the crop and allocates the buffers; Process then limits the motion, has
 * BuildTables refill the per-axis tables and picks a renderer. A zero angle goes to RenderShift,
 * which reads those tables; other angles go to RenderRotate, which steps through source positions
 * computed from the crop, shift and scale members. Both read the picture through m_source, a
 * borrowed pointer, so the source must stay valid during the call.
 */
#include "stabilize/rotate_warper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// Resets only the plain members and leaves the buffers to Free, so a full teardown calls both, as
// Init does on failure. The scales return to 1, not 0, because RenderRotate divides by them.
void CRotateWarper::Clear() {
    m_source = nullptr;
    m_width = m_height = m_pitch = m_planeHeight = 0;
    m_cropX = m_cropY = 0;
    m_shiftX = m_shiftY = m_angle = 0.0f;
    m_scaleX = m_scaleY = 1.0f;
}

void CRotateWarper::Free() {
    m_output.Release();
    m_xTable.Release();
    m_yTable.Release();
}

void CRotateWarper::Init(int width, int height, int pitch, int planeHeight, int marginX,
                         int marginY, int aspectX, int aspectY, double maxAngle) {
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    m_planeHeight = planeHeight;
    // Reads m_width and m_height, so it must follow their assignment.
    CropForRotation(marginX, marginY, maxAngle);
    m_scaleX = 1.0f;
    // Corrects for non-square pixels so that a turn does not skew the picture: 720x576 at 4:3
    // gives 180 / 192 = 0.9375. An aspect of 0 or less leaves 1.
    m_scaleY = aspectX > 0 && aspectY > 0
                   ? (static_cast<float>(width) / aspectX) / (static_cast<float>(height) / aspectY)
                   : 1.0f;
    try {
        // One entry more than the size, because BuildTables also fills index size.
        m_xTable.Allocate(static_cast<size_t>(width) + 1, 16);
        m_yTable.Allocate(static_cast<size_t>(height) + 1, 16);
        // One luma plane followed by two chroma planes of a quarter its size, which the renderers
        // address at plane and plane * 5 / 4.
        m_output.Allocate(static_cast<size_t>(pitch) * planeHeight * 3 / 2, 16);
    } catch (...) {
        Free();
        Clear();
        throw;
    }
}

// Turns the picture's corners by -angle and +angle about the centre, displaced by the margins, and
// finds where the turned left and top edges cross the margin lines. The larger crossing on each
// axis serves both directions of turn.
void CRotateWarper::CropForRotation(int mx, int my, double angle) {
    if (angle == 0.0 || m_width < 2 || m_height < 2) {
        m_cropX = mx;
        m_cropY = my;
        return;
    }
    const int hw = m_width / 2, hh = m_height / 2;
    struct P {
        double x, y;
    };
    auto turn = [&](double phi, double x, double y) {
        return P{
            static_cast<double>(static_cast<int>(x * std::cos(phi) - y * std::sin(phi))) + mx + hw,
            static_cast<double>(static_cast<int>(x * std::sin(phi) + y * std::cos(phi))) + my + hh};
    };
    const double left = -hw, top = -hh, right = m_width - 1 - hw, bottom = m_height - 1 - hh;
    const P a = turn(-angle, left, top), b = turn(-angle, left, bottom),
            c = turn(-angle, right, top);
    const P d = turn(angle, left, top), e = turn(angle, left, bottom), f = turn(angle, right, top);
    // Follows the left edge turned by -angle to row m_height - my - 1; x2 follows the same edge
    // turned by +angle to row my. y1 and y2 do likewise with the top edge and the margin columns.
    const int x1 = static_cast<int>(a.x + (b.x - a.x) / (b.y - a.y) * ((m_height - my - 1) - a.y));
    const int x2 = static_cast<int>(d.x + (e.x - d.x) / (e.y - d.y) * (my - d.y));
    const int cx = std::max(x1, x2);
    const int y1 = static_cast<int>(d.y + (f.y - d.y) / (f.x - d.x) * ((m_width - mx - 1) - d.x));
    const int y2 = static_cast<int>(a.y + (c.y - a.y) / (c.x - a.x) * (mx - a.x));
    const int cy = std::max(y1, y2);
    // Enlarges one of the two crops so that the cropped area keeps the picture's proportions. For
    // 640x480 with cx 20 and cy 30, 640 * 30 / 480 = 40 exceeds 20, so the crop becomes 40 by 30.
    if (cx < m_width * cy / m_height) {
        m_cropX = m_width * cy / m_height;
        m_cropY = cy;
    } else {
        m_cropX = cx;
        m_cropY = m_height * cx / m_width;
    }
    // A crop that leaves less than two samples cannot be rendered.
    m_cropX = std::clamp(m_cropX, 0, (m_width - 2) / 2);
    m_cropY = std::clamp(m_cropY, 0, (m_height - 2) / 2);
}

// Hands the source back unchanged when there is no output buffer. Otherwise the result lies in
// m_output and is overwritten by the next call.
const uint8_t* CRotateWarper::Process(const uint8_t* source, float shiftX, float shiftY,
                                      double angle) {
    if (!source || !m_output.data()) return source;
    m_source = source;
    auto limit = [](float v, int crop) {
        return std::isfinite(v) ? std::clamp(v, -static_cast<float>(crop), static_cast<float>(crop))
                                : 0.0f;
    };
    // Holding the shift within the crop keeps the unturned window inside the picture; a NaN or
    // infinite shift counts as 0.
    m_shiftX = limit(shiftX, m_cropX);
    m_shiftY = limit(shiftY, m_cropY);
    m_angle = std::isfinite(angle) ? static_cast<float>(angle) : 0.0f;
    BuildTables();
    if (m_angle != 0.0f)
        RenderRotate();
    else
        RenderShift();
    return m_output.data();
}

void CRotateWarper::BuildTables() {
    auto axis = [](TableEntry* t, int size, int crop, float shift) {
        const float zoom = static_cast<float>(size - 2 * crop) / size;
        for (int i = 0; i <= size; ++i) {
            // Maps output index i to a source position. With size 640, crop 40 and shift 10.5 the
            // zoom is 0.875, so i = 101 lands on 138.875: pos 138, frac 896.
            const float d = crop + shift + zoom * i;
            int pos = static_cast<int>(d);
            int frac = static_cast<int>((d - pos) * 1024);
            // The cast truncates towards zero, so -0.5 would give pos 0 with frac -512; testing
            // both parts catches that.
            if (pos < 0 || frac < 0) pos = 0, frac = 0;
            // Capping pos at size - 2 keeps the neighbour at pos + 1 inside the picture.
            t[i] = TableEntry{std::min(pos, size - 2), std::min(frac, 1023)};
        }
    };
    axis(m_xTable.data(), m_width, m_cropX, m_shiftX);
    axis(m_yTable.data(), m_height, m_cropY, m_shiftY);
}

void CRotateWarper::RenderShift() {
    const size_t pitch = static_cast<size_t>(m_pitch);
    const uint8_t* src = m_source;
    uint8_t* out = m_output.data();
    for (int i = 0; i < m_height; ++i) {
        const int b = m_yTable[i].pos, c = m_yTable[i].frac;
        const uint8_t* row = src + b * pitch;
        uint8_t* o = out + i * pitch;
        for (int j = 0; j < m_width; ++j) {
            const int a = m_xTable[j].pos, d = m_xTable[j].frac;
            const uint8_t* p = row + a;
            // The four weights sum to 1024 * 1024 = 1048576, hence the shift by 20. With c = 512
            // and d = 256, e is 131072 and the weights are 131072, 393216, 131072 and 393216.
            const int e = c * d;
            o[j] = static_cast<uint8_t>((e * p[pitch + 1] + (1024 * c - e) * p[pitch] +
                                         (1024 * d - e) * p[1] +
                                         (1048576 - 1024 * c - 1024 * d + e) * p[0]) >>
                                        20);
        }
    }
    const size_t plane = pitch * m_planeHeight, cp = pitch / 2;
    for (int i = 0; i < m_height; i += 2) {
        // Chroma takes the nearest sample at half the luma position, without the fraction: luma
        // row 139 reads chroma row 69.
        const size_t srow = static_cast<size_t>(m_yTable[i].pos / 2) * cp;
        const size_t drow = static_cast<size_t>(i / 2) * cp;
        for (int j = 0; j < m_width / 2; ++j) {
            const int a = m_xTable[2 * j].pos / 2;
            out[plane + drow + j] = src[plane + srow + a];
            out[plane * 5 / 4 + drow + j] = src[plane * 5 / 4 + srow + a];
        }
    }
}

void CRotateWarper::RenderRotate() {
    const int W = m_width, H = m_height;
    const float co = std::cos(m_angle), si = std::sin(m_angle);
    const float sx = m_scaleX, sy = m_scaleY;
    const float cx = W / 2 * sx, cy = H / 2 * sy;
    // The crop's top left corner relative to the centre, in scaled units. It is turned there,
    // scaled back to pixels, shifted and turned into Q10 to give the source position of output
    // pixel (0, 0).
    const float ex = m_cropX * sx - cx, ey = m_cropY * sy - cy;
    const float x0 = ((cx + ex * co - ey * si) / sx + m_shiftX) * 1024;
    const float y0 = ((cy + ex * si + ey * co) / sy + m_shiftY) * 1024;
    const float zx = static_cast<float>(W - 2 * m_cropX) / W * 1024;
    const float zy = static_cast<float>(H - 2 * m_cropY) / H * 1024;
    // Q10 source steps for one output column and one output row. They match the start point's
    // mapping while m_scaleX is 1, the value Init and Clear give it.
    const int colX = static_cast<int>(co * zx / sx), colY = static_cast<int>(zx * si / sy);
    const int rowX = static_cast<int>(-(zy * si * sy)), rowY = static_cast<int>(zy * co * sx);
    // Stopping at W - 2 and H - 2 with a zero fraction leaves the right and lower neighbours
    // readable; positions outside repeat the edge.
    const int maxX = (W - 2) * 1024, maxY = (H - 2) * 1024;
    const size_t pitch = static_cast<size_t>(m_pitch);
    const uint8_t* src = m_source;
    uint8_t* out = m_output.data();
    const size_t plane = pitch * m_planeHeight, cp = pitch / 2;
    for (int j = 0; j < H; ++j) {
        // Starting each row afresh from x0 and y0 keeps the rounding of the column steps from
        // carrying over into the next row.
        const int startX = static_cast<int>(x0 + static_cast<float>(j) * rowX);
        const int startY = static_cast<int>(y0 + static_cast<float>(j) * rowY);
        int px = startX, py = startY;
        uint8_t* o = out + j * pitch;
        for (int i = 0; i < W; ++i, px += colX, py += colY) {
            const int rx = std::clamp(px, 0, maxX), ry = std::clamp(py, 0, maxY);
            const int ix = rx >> 10, iy = ry >> 10, fx = rx & 1023, fy = ry & 1023;
            const uint8_t* p = src + iy * pitch + ix;
            const int w11 = fx * fy, w01 = 1024 * fy - w11, w10 = 1024 * fx - w11;
            const int w00 = 1048576 - w11 - w01 - w10;
            o[i] = static_cast<uint8_t>(
                (p[pitch + 1] * w11 + p[pitch] * w01 + p[0] * w00 + p[1] * w10) >> 20);
        }
        if (j % 2 == 0) {
            // The luma loop has moved px and py to the row's end, so chroma restarts from the row
            // start and takes double steps.
            px = startX;
            py = startY;
            const size_t drow = static_cast<size_t>(j / 2) * cp;
            for (int i = 0; i < W / 2; ++i, px += 2 * colX, py += 2 * colY) {
                const int ix = std::clamp(px, 0, maxX) >> 10, iy = std::clamp(py, 0, maxY) >> 10;
                const size_t at = static_cast<size_t>(iy / 2) * cp + ix / 2;
                out[plane + drow + i] = src[plane + at];
                out[plane * 5 / 4 + drow + i] = src[plane * 5 / 4 + at];
            }
        }
    }
}
