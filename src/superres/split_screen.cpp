/*
 * Composes the split and compare views in place, inside one record that holds both the processed
 * and the unprocessed picture. CopySplitScreen checks the type, the planes and the scaler set-up
 * before it writes a byte, then shifts the processed part if the view needs it, fills the rest
 * from the unprocessed planes and finally draws the divider. The fill goes through CopyRect when
 * input and output sizes agree, and through the caller's scalers otherwise.
 */
#include "superres/split_screen.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/polyphase_scaler.h"
#include "kvmirel/CVideoFrame.h"

namespace {

// CopySplitScreen hands these numbers on to ScaleBilinear unchanged, so renumbering them here
// alone would scale into the wrong region.
enum DisplayType {
    kSplitLeft = 1,     // processed left half, unprocessed right half
    kSplitRight = 2,    // unprocessed left half, processed right half
    kCompareLeft = 3,   // central halves: processed left, unprocessed right
    kCompareRight = 4,  // central halves: unprocessed left, processed right
    kSource = 5,        // the unprocessed picture
};

// One plane's rows, moved rather than copied: a compare view shifts the
// processed picture within its own rows.
void MoveRows(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int bytes, int rows) {
    // A negative count cast to size_t would become a huge length.
    if (bytes <= 0) return;
    for (int r = 0; r < rows; ++r)
        std::memmove(dst + static_cast<size_t>(r) * dstPitch,
                     src + static_cast<size_t>(r) * srcPitch, static_cast<size_t>(bytes));
}

bool HasPlanes(const YuvBuffer& b) { return b.m_y && b.m_u && b.m_v; }

}  // namespace

void CopyRect(const CVideoFrame& source, CVideoFrame& destination, int x0, int y0, int x1, int y1,
              int dx, int dy, bool fromSource) {
    // Both plane sets are read with the same m_info size and pitch, so a copy from m_source relies
    // on it being laid out like m_picture.
    const YuvBuffer& s = fromSource ? source.m_source : source.m_picture;
    const YuvBuffer& d = destination.m_picture;
    const int sp = source.m_info.m_pitch, dp = destination.m_info.m_pitch;
    const int sw = source.m_info.m_width, sh = source.m_info.m_height;
    const int dw = destination.m_info.m_width, dh = destination.m_info.m_height;
    if (!HasPlanes(s) || !HasPlanes(d) || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || sp < sw ||
        dp < dw)
        return;
    // Only what lies inside both pictures is copied.
    if (x0 < 0) dx -= x0, x0 = 0;
    if (y0 < 0) dy -= y0, y0 = 0;
    // A negative target cuts the left edge off the source instead: x0 = 0 with dx = -6 becomes x0
    // = 6, dx = 0.
    if (dx < 0) x0 -= dx, dx = 0;
    if (dy < 0) y0 -= dy, dy = 0;
    // Needs the final x0 and dx, hence after the shifts. With x0 = 480, dx = 960 and dw = 1920 the
    // limit is 1440, so the copy ends exactly at the right edge.
    x1 = std::min({x1, sw, x0 + dw - dx});
    y1 = std::min({y1, sh, y0 + dh - dy});
    if (x0 >= x1 || y0 >= y1) return;

    MoveRows(s.m_y + static_cast<size_t>(y0) * sp + x0, sp,
             d.m_y + static_cast<size_t>(dy) * dp + dx, dp, x1 - x0, y1 - y0);
    const int csp = sp / 2, cdp = dp / 2;
    const int cx = x0 / 2, cdx = dx / 2, cy = y0 / 2, cdy = dy / 2;
    const int bytes = std::min({(x1 - x0) / 2, sw / 2 - cx, dw / 2 - cdx});
    // Rows round up where bytes round down: five luma rows take three chroma rows, unless either
    // chroma plane ends sooner.
    const int rows = std::min({(y1 - y0 + 1) / 2, sh / 2 - cy, dh / 2 - cdy});
    if (rows <= 0) return;
    for (auto plane : {&YuvBuffer::m_v, &YuvBuffer::m_u})
        MoveRows(s.*plane + static_cast<size_t>(cy) * csp + cx, csp,
                 d.*plane + static_cast<size_t>(cdy) * cdp + cdx, cdp, bytes, rows);
}

void CopySplitScreen(CVideoFrame& frame, int type, int inputWidth, int inputHeight,
                     CPolyphaseScaler& luma, CPolyphaseScaler& chroma) {
    if (type < kSplitLeft || type > kSource) return;
    const int W = frame.m_info.m_width, H = frame.m_info.m_height, pitch = frame.m_info.m_pitch;
    if (W < 2 || H < 2 || pitch < W || !HasPlanes(frame.m_picture) || !HasPlanes(frame.m_source))
        return;
    // For W = 1920 these are 960, 480 and 1440, so the central part is as wide as one half.
    const int half = W / 2, quarter = W / 4, threeQuarters = (3 * W) / 4;
    const bool sameSize = W == inputWidth && H == inputHeight;
    // The scalers write at their own output size and stride: scalers set up
    // for another picture would write past this one.
    if (!sameSize && (luma.m_srcWidth != inputWidth || luma.m_srcHeight != inputHeight ||
                      luma.m_dstWidth != W || luma.m_dstHeight != H || luma.m_dstStride != pitch ||
                      chroma.m_srcWidth != inputWidth / 2 ||
                      chroma.m_srcHeight != inputHeight / 2 || chroma.m_dstWidth != W / 2 ||
                      chroma.m_dstHeight != H / 2 || chroma.m_dstStride != pitch / 2))
        return;

    // The central half of the processed picture moves to its side.
    if (type == kCompareLeft) CopyRect(frame, frame, quarter, 0, threeQuarters, H, 0, 0, false);
    if (type == kCompareRight) CopyRect(frame, frame, quarter, 0, threeQuarters, H, half, 0, false);

    // The shift above has to come first: for type 3 at W = 1920 the fill overwrites columns 960 to
    // 1919, while the shift still reads 480 to 1439.
    if (sameSize) {
        switch (type) {
            case kSplitLeft:
                CopyRect(frame, frame, half, 0, W, H, half, 0, true);
                break;
            case kSplitRight:
                CopyRect(frame, frame, 0, 0, half, H, 0, 0, true);
                break;
            case kCompareLeft:
                CopyRect(frame, frame, quarter, 0, threeQuarters, H, half, 0, true);
                break;
            case kCompareRight:
                CopyRect(frame, frame, quarter, 0, threeQuarters, H, 0, 0, true);
                break;
            case kSource:
                CopyRect(frame, frame, 0, 0, W, H, 0, 0, true);
                break;
        }
    } else {
        const YuvBuffer& s = frame.m_source;
        YuvBuffer& d = frame.m_picture;
        luma.ScaleBilinear(s.m_y, d.m_y, type);
        chroma.ScaleBilinear(s.m_u, d.m_u, type);
        chroma.ScaleBilinear(s.m_v, d.m_v, type);
    }

    if (type == kSplitLeft || type == kSplitRight)
        for (int y = 0; y < H; ++y) {
            uint8_t* row = frame.m_picture.m_y + static_cast<size_t>(y) * pitch;
            // W of at least 2, checked at the top, keeps both columns inside the row. Only luma is
            // written.
            row[half - 1] = row[half] = 255;
        }
}
