/*
 * Crops and stretches frames of the expected size into the filter's own YV12 picture, copies the
 * result back and passes the frame on. It cannot write straight into the frame, because one source
 * row can feed several output rows. Settings travel in stages: SetGeometry and SetSourceSize only
 * store a request, UpdateGeometry takes it over, ComputeGeometry derives the crop once the picture
 * size from SetFrameInfo is known too, and the next active frame rebuilds the tables.
 * UpdateGeometry and SetFrameInfo may come in either order.
 */
#include "stretch/kvmq.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "kvmirel/CVideoFrame.h"

namespace {
// A line holds up to kMaxSide samples plus the repeated one that StretchPicture puts behind the
// last.
constexpr size_t kLineBytes = kvmq::kMaxSide + 16;
constexpr size_t kChromaRowBytes = kvmq::kMaxSide / 2 + 16;
constexpr int kMaxSourceSide = 65536;
}  // namespace

CKVMQ::CKVMQ() : VXFilter(L"VXF_KVMQ"), m_kernels(&kvmq::GetStretchKernels()) {
    std::memset(m_hTable, 0, sizeof m_hTable);
    std::memset(m_vTable, 0, sizeof m_vTable);
    std::memset(m_hPos, 0, sizeof m_hPos);
    // The total must match the way Stretch divides this block into WorkRows.
    m_lines.Allocate(3 * kLineBytes + 4 * kChromaRowBytes, 16);
}

CKVMQ::~CKVMQ() = default;

bool CKVMQ::QueryInterface(const wchar_t* name, void** out) {
    // The cast below yields the address of the IKVMQ base, which can differ from that of the
    // object, so the caller must use *out as an IKVMQ pointer only.
    if (!out || !name || std::wcscmp(name, L"IKVMQ") != 0) return false;
    *out = static_cast<IKVMQ*>(this);
    return true;
}

int CKVMQ::SetFrameInfo(FrameInfo info) {
    CScopedLock lock(m_lock);
    VXFilter::SetFrameInfo(info);
    const int w = info.m_width, h = info.m_height;
    if (w <= 0 || h <= 0) return 1;
    // Without a usable buffer width the picture width is rounded up to a multiple of 16, so 718
    // becomes 720.
    const int bufferWidth = info.m_bufferWidth >= w ? info.m_bufferWidth : (w + 15) & ~15;
    if (w > kvmq::kMaxSide || h > kvmq::kMaxSide) {
        // Such pictures pass on unchanged: no picture of their size is kept.
        m_buffer.Release();
    } else if (h != m_height || bufferWidth != m_bufferWidth || m_buffer.empty()) {
        // Emptied first: after a failed allocation nothing stretches into a
        // missing or undersized picture.
        m_buffer.Release();
        m_width = m_height = m_bufferWidth = 0;
        m_geometryWidth = m_geometryHeight = 0;
        m_buffer.Allocate(static_cast<size_t>(bufferWidth) * h * 3 / 2, 16, false);
    }
    // Stored only after Allocate, which may throw; the zeros set above then make the next call try
    // again.
    m_height = h;
    m_bufferWidth = bufferWidth;
    m_width = w;
    if (m_geometryWidth != w || m_geometryHeight != h) ComputeGeometry();
    return 1;
}

void CKVMQ::ComputeGeometry() {
    // A size of 0 marks the crop as not computed, and Stretch declines frames until it equals the
    // picture size.
    m_geometryWidth = m_geometryHeight = 0;
    if (m_sourceWidth <= 0 || m_sourceHeight <= 0 || m_width <= 0 || m_height <= 0) return;
    const kvmq::Layout l =
        kvmq::ComputeLayout(m_applied, m_sourceWidth, m_sourceHeight, m_width, m_height);
    m_cropRect = l.crop;
    m_centreRatio = l.centreRatio;
    m_tablesDirty = 1;
    m_geometryWidth = m_width;
    m_geometryHeight = m_height;
}

int CKVMQ::ProcessFrame(CVideoFrame* frame) {
    if (!frame) return 0;
    {
        // The lock ends before the frame is forwarded, so the filters further down do not hold up
        // the control calls.
        CScopedLock lock(m_lock);
        if (Stretch(frame)) {
            // Back into the frame, rows of its own pitch.
            const size_t w = m_width, rows = m_height, pitch = frame->m_info.m_pitch;
            const size_t bw = m_bufferWidth;
            // The planes lie in the order Y, V, U, as Stretch wrote them: at 720 x 480, V starts
            // at 345600 and U at 432000.
            const uint8_t* y = m_buffer.data();
            const uint8_t* v = y + bw * rows;
            const uint8_t* u = v + bw * rows / 4;
            YuvBuffer& p = frame->m_picture;
            for (size_t r = 0; r < rows; ++r) std::memcpy(p.m_y + r * pitch, y + r * bw, w);
            for (size_t r = 0; r < rows / 2; ++r) {
                std::memcpy(p.m_u + r * (pitch / 2), u + r * (bw / 2), w / 2);
                std::memcpy(p.m_v + r * (pitch / 2), v + r * (bw / 2), w / 2);
            }
        }
    }
    return m_next ? m_next->ProcessFrame(frame) : 0;
}

bool CKVMQ::Stretch(CVideoFrame* frame) {
    if (m_activePercent == 0 || m_buffer.empty() || m_width > kvmq::kMaxSide ||
        m_height > kvmq::kMaxSide)
        return false;
    const FrameInfo& h = frame->m_info;
    const YuvBuffer& p = frame->m_picture;
    // Only a frame of the size the crop was computed for; a field of a
    // frame-sized chain, say, passes on as it is.
    if (!p.m_y || !p.m_u || !p.m_v || h.m_width != m_width || h.m_height != m_height ||
        h.m_pitch < h.m_width || (m_width | m_height) & 1 || m_geometryWidth != m_width ||
        m_geometryHeight != m_height)
        return false;
    const int W = m_width, H = m_height;
    if (W != m_lastWidth || H != m_lastHeight) {
        m_lastWidth = W;
        m_lastHeight = H;
        m_tablesDirty = 1;
    }
    const vxp::Rect c = m_cropRect;
    const int sw = W - c.left - c.right, sh = H - c.top - c.bottom;
    if (m_tablesDirty) {
        auto fits = [](int a, int n) {
            return a > 3 && n > 3 && a <= kvmq::kMaxSide && n <= kvmq::kMaxSide;
        };
        // The tables have kMaxSide entries, hence the upper bound. A size that does not fit leaves
        // the old m_hBuilt or m_vBuilt, which cannot match it, so the check below turns the frame
        // away.
        if (fits(sw, W)) {
            kvmq::BuildHorizontalTable(m_hTable, m_hPos, sw, W, m_centreRatio, m_activePercent);
            m_hBuilt[0] = sw;
            m_hBuilt[1] = W;
        }
        if (fits(sh, H) && sh <= H) {
            kvmq::BuildVerticalTable(m_vTable, sh, H);
            m_vBuilt[0] = sh;
            m_vBuilt[1] = H;
        }
        m_tablesDirty = 0;
    }
    // Tables of another size would send reads outside the region.
    if (m_hBuilt[0] != sw || m_hBuilt[1] != W || m_vBuilt[0] != sh || m_vBuilt[1] != H)
        return false;

    const size_t bw = m_bufferWidth;
    uint8_t* out = m_buffer.data();
    const kvmq::Picture src{p.m_y, p.m_u, p.m_v, h.m_pitch};
    const kvmq::PictureOut dst{out, out + bw * H * 5 / 4, out + bw * H, m_bufferWidth};
    uint8_t* work = m_lines.data();
    const kvmq::WorkRows rows{
        {work, work + kLineBytes, work + 2 * kLineBytes},
        {work + 3 * kLineBytes, work + 3 * kLineBytes + kChromaRowBytes,
         work + 3 * kLineBytes + 2 * kChromaRowBytes, work + 3 * kLineBytes + 3 * kChromaRowBytes}};
    // Selects how StretchPicture finds its chroma rows. With W = 720, a crop of 8 on both sides
    // leaves 704 and qualifies; a crop of 5 leaves 710 and does not.
    const bool packed = W % 16 == 0 && sw % 16 == 0 && H >= 8;
    kvmq::StretchPicture(*m_kernels, src, dst, W, H, c, m_vTable, m_hTable, m_hPos, packed, rows);
    return true;
}

int CKVMQ::UpdateGeometry(int width, int height) {
    CScopedLock lock(m_lock);
    // A forced side of -1 means the caller's value is used; each side is decided on its own. If
    // either result is 0 or less, the earlier geometry stays in force.
    const int w = m_forcedWidth != -1 ? m_forcedWidth : width;
    const int h = m_forcedHeight != -1 ? m_forcedHeight : height;
    if (w <= 0 || h <= 0) return 0;
    m_applied = m_requested;
    m_sourceWidth = w;
    m_sourceHeight = h;
    m_activePercent = m_applied.percent;
    ComputeGeometry();
    return 1;
}

// Takes effect at the next UpdateGeometry. GetGeometry returns these clamped values even while the
// older ones are still applied.
int CKVMQ::SetGeometry(int aspectX, int aspectY, int percent, int cropPercent, int balance) {
    CScopedLock lock(m_lock);
    m_requested = kvmq::ClampSettings(aspectX, aspectY, percent, cropPercent, balance);
    return 1;
}

int CKVMQ::GetGeometry(int* aspectX, int* aspectY, int* percent, int* cropPercent, int* balance) {
    CScopedLock lock(m_lock);
    if (aspectX) *aspectX = m_requested.aspectX;
    if (aspectY) *aspectY = m_requested.aspectY;
    if (percent) *percent = m_requested.percent;
    if (cropPercent) *cropPercent = m_requested.cropPercent;
    if (balance) *balance = m_requested.balance;
    // Null pointers are skipped and the others still filled in, but the result is 1 only when all
    // five were given.
    return aspectX && aspectY && percent && cropPercent && balance ? 1 : 0;
}

int CKVMQ::SetSourceSize(int width, int height) {
    auto valid = [](int v) { return v == -1 || (v >= 1 && v <= kMaxSourceSide); };
    // One bad side rejects both, so (720, 0) changes nothing.
    if (!valid(width) || !valid(height)) return 0;
    CScopedLock lock(m_lock);
    m_forcedWidth = width;
    m_forcedHeight = height;
    return 1;
}

int CKVMQ::Reserved(int, int, int, int) { return 1; }

int CKVMQ::IsNonLinear(bool* out) {
    if (!out) return 0;
    // Reports the percent in force, not one still waiting for UpdateGeometry.
    CScopedLock lock(m_lock);
    *out = m_activePercent != 0;
    return 1;
}

vxp::Rect CKVMQ::CropRect() {
    CScopedLock lock(m_lock);
    return m_cropRect;
}

double CKVMQ::CentreRatio() {
    CScopedLock lock(m_lock);
    return m_centreRatio;
}

void CKVMQ::SetKernels(const kvmq::StretchKernels& k) {
    CScopedLock lock(m_lock);
    // Only the address is kept, so the set must outlive its use here. The lock keeps the swap from
    // falling in the middle of a picture.
    m_kernels = &k;
}
