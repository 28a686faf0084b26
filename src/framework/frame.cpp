/*
 * Owns the pixel buffers of a video frame and copies pictures between frames. A frame has either a
 * padded layout, with margins around picture, reference and source, or a plain one with an
 * optional output picture. Allocate picks the layout and CVideoFrameStorage owns the memory, while
 * the YuvBuffer members are bare pointers into it. Copies read a source by its m_pitch and write a
 * destination by its padded pitch. Margins are filled later by ExtendBorders, which
 * m_bordersExtended limits to one run per loaded picture.
 */
#include "kvmirel/CVideoFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/frame_storage.h"
#include "kernels/picture_copy.h"
#include "platform/platform.h"

namespace {

constexpr int kLumaMargin = 16;
// Half the luma margin, because the chroma planes have half the luma width and height.
constexpr int kChromaMargin = 8;
// Extra bytes past every picture for vector and sub-pixel reads.
constexpr size_t kPictureSlack = 64;
// Sizes far beyond what the shell accepts are refused before any product
// could overflow.
constexpr int32_t kMaxDimension = 1 << 15;

bool InRange(int32_t v, int32_t lo) { return v >= lo && v <= kMaxDimension; }

// The padded layout needs the picture inside the buffer and the buffer inside
// the margins, with even sizes so that chroma halves are exact.
bool PaddedGeometryOk(const FrameInfo& i) {
    // A 1920 x 1080 picture in a 1920 x 1088 buffer, for example, needs a padded pitch of at least
    // 1952 and a padded height of at least 1120.
    return InRange(i.m_bufferWidth, i.m_width) && InRange(i.m_bufferHeight, i.m_height) &&
           InRange(i.m_paddedPitch, i.m_bufferWidth + 2 * kLumaMargin) &&
           InRange(i.m_paddedHeight, i.m_bufferHeight + 2 * kLumaMargin) &&
           i.m_paddedPitch % 2 == 0 && i.m_paddedHeight % 2 == 0;
}

// Planes lie in the order Y, V, U, and each chroma plane is a quarter of the luma plane. With
// pitch 1952 and height 1120 the luma plane has 2186240 bytes, so V starts there and U at 2732800.
// m_y lies 16 rows and 16 columns in, at offset 31248; the chroma views lie 8 * 976 + 8 = 7816
// bytes into their planes.
void SetPaddedViews(YuvBuffer& b, uint8_t* data, size_t planeSize, int32_t pitch) {
    b.m_buffer = data;
    b.m_baseY = data;
    b.m_baseV = data + planeSize;
    b.m_baseU = data + planeSize * 5 / 4;
    const size_t chromaPitch = static_cast<size_t>(pitch / 2);
    b.m_y = b.m_baseY + static_cast<size_t>(kLumaMargin) * pitch + kLumaMargin;
    b.m_v = b.m_baseV + chromaPitch * kChromaMargin + kChromaMargin;
    b.m_u = b.m_baseU + chromaPitch * kChromaMargin + kChromaMargin;
}

// Same plane order without margins, so each view starts at the first byte of its plane.
void SetPlainViews(YuvBuffer& b, int height, int pitch) {
    const size_t size = static_cast<size_t>(height) * static_cast<size_t>(pitch);
    b.m_y = b.m_buffer;
    b.m_v = b.m_buffer + size;
    b.m_u = b.m_buffer + size * 5 / 4;
}

// Margin fill of one plane: edge columns outwards on the interior rows, then
// the first and last interior rows outwards (corners follow from those).
void FillMargins(uint8_t* plane, size_t pitch, int rows, int margin) {
    // At least one interior row and column must exist to copy from: with a margin of 16 that means
    // 33 rows and a pitch of 33.
    if (!plane || rows < 2 * margin + 1 || pitch < static_cast<size_t>(2 * margin + 1)) return;
    for (int r = margin; r < rows - margin; ++r) {
        uint8_t* row = plane + static_cast<size_t>(r) * pitch;
        std::memset(row, row[margin], margin);
        // The right margin is counted back from the pitch, not from the picture width. With pitch
        // 1952 and margin 16, columns 1936 to 1951 take the value of column 1935.
        std::memset(row + pitch - margin, row[pitch - margin - 1], margin);
    }
    const uint8_t* top = plane + static_cast<size_t>(margin) * pitch;
    const uint8_t* bottom = plane + static_cast<size_t>(rows - margin - 1) * pitch;
    for (int r = 0; r < margin; ++r) {
        // Copies the full pitch, side margins included, so the loop over the interior rows must
        // have run before.
        std::memcpy(plane + static_cast<size_t>(r) * pitch, top, pitch);
        std::memcpy(plane + static_cast<size_t>(rows - margin + r) * pitch, bottom, pitch);
    }
}

// Luma rows [first, last) of a copy into `info`'s padded geometry (chroma
// rows [first / 2, last / 2)); nothing for planes or sizes it cannot hold.
void CopyPaddedRows(const FrameInfo& info, const uint8_t* srcY, const uint8_t* srcU,
                    const uint8_t* srcV, int srcPitch, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                    int first, int last) {
    const int w = info.m_width, h = info.m_height;
    const int bw = info.m_bufferWidth, bh = info.m_bufferHeight;
    const int dp = info.m_paddedPitch;
    if (!srcY || !srcU || !srcV || !dstY || !dstU || !dstV) return;
    if (w <= 0 || h <= 0 || w > bw || h > bh || bw > dp || srcPitch < w) return;
    const size_t sp = static_cast<size_t>(srcPitch), dpitch = static_cast<size_t>(dp);
    // The last chunk can reach past the buffer: with 1080 rows, chunk 67 asks for rows 1072 to
    // 1088 and is cut at 1080.
    last = std::min(last, bh);
    CopyRowsRepeatingEdges(srcY, sp, dstY, dpitch, w, h, bw, first, last);
    CopyRowsRepeatingEdges(srcV, sp / 2, dstV, dpitch / 2, w / 2, h / 2, bw / 2, first / 2,
                           last / 2);
    CopyRowsRepeatingEdges(srcU, sp / 2, dstU, dpitch / 2, w / 2, h / 2, bw / 2, first / 2,
                           last / 2);
}

}  // namespace

CVideoFrame::CVideoFrame()
    : m_picture{},
      m_reference{},
      m_source{},
      m_output{},
      m_fourccOriginal(0),
      m_fourcc(0),
      m_pRefA(nullptr),
      m_pRefB(nullptr),
      m_pBlocks(nullptr),
      m_startTime(0),
      m_stopTime(0),
      m_interpolate(false),
      m_holePercent(0),
      m_weightA(0),
      m_weightB(0),
      m_noRateConversion(false),
      m_hasSource(false),
      m_skipArtifactReduction(false),
      m_deinterlaced(false),
      m_anchorX(0),
      m_anchorY(0),
      m_hReady(nullptr),
      m_hFree(nullptr),
      m_bordersExtended(false),
      m_storage(nullptr) {
    m_hReady = vxp::CreateEvent(false);
    m_hFree = vxp::CreateEvent(true);
    // A constructor that throws never gets its destructor run, so whichever event was created has
    // to be closed here.
    if (!m_hReady || !m_hFree) {
        vxp::CloseEvent(m_hReady);
        vxp::CloseEvent(m_hFree);
        throw std::bad_alloc();
    }
}

CVideoFrame::~CVideoFrame() {
    // The storage object frees the pixels; the views reset below only pointed into it and own
    // nothing.
    delete m_storage;
    m_storage = nullptr;
    m_picture = YuvBuffer{};
    m_reference = YuvBuffer{};
    m_source = YuvBuffer{};
    m_output = OutputBuffer{};
    m_pBlocks = nullptr;
    m_info = FrameInfo{};
    m_info.m_fieldParity = 0;
    vxp::CloseEvent(m_hReady);
    vxp::CloseEvent(m_hFree);
}

// Takes its geometry from m_info, which must be filled in first. An empty picture size returns
// without change, while any other unusable geometry throws std::bad_alloc before a buffer is
// touched.
void CVideoFrame::Allocate(bool padded, bool withOutput, int blockSize) {
    const FrameInfo& info = m_info;
    if (info.m_width <= 0 || info.m_height <= 0) return;
    if (blockSize <= 0 || info.m_paddedPitch < 0 || info.m_paddedHeight < 0) throw std::bad_alloc();
    if (padded ? !PaddedGeometryOk(info)
               : !(InRange(info.m_bufferWidth, 1) && InRange(info.m_bufferHeight, 1)))
        throw std::bad_alloc();
    // Output sizes are checked for the plain layout only, as the padded one allocates no output
    // picture.
    if (!padded && withOutput &&
        !(InRange(info.m_outputWidth, 1) && InRange(info.m_outputHeight, 1)))
        throw std::bad_alloc();

    // Everything is allocated before anything is replaced.
    if (!m_storage) m_storage = new CVideoFrameStorage;
    // A throw below destroys only this local object and leaves the frame's buffers and views as
    // they were. After the swaps it holds the old buffers and frees them on return.
    CVideoFrameStorage fresh;
    // Counts whole blocks over the padded area in either layout: 1120 / 16 = 70 rows of 1952 / 16
    // = 122 blocks give 8540. The count can be 0, and m_pBlocks is then null.
    const size_t blocks = static_cast<size_t>(info.m_paddedHeight / blockSize) *
                          static_cast<size_t>(info.m_paddedPitch / blockSize);
    size_t planeSize = 0, outputPlane = 0;
    if (padded) {
        planeSize =
            static_cast<size_t>(info.m_paddedPitch) * static_cast<size_t>(info.m_paddedHeight);
        fresh.picture.Allocate(planeSize * 3 / 2, 16, true, kPictureSlack);
        fresh.reference.Allocate(planeSize * 3 / 2, 16, true, kPictureSlack);
        fresh.source.Allocate(planeSize * 3 / 2, 16, true, kPictureSlack);
    } else {
        planeSize =
            static_cast<size_t>(info.m_bufferWidth) * static_cast<size_t>(info.m_bufferHeight);
        fresh.picture.Allocate(planeSize * 3 / 2, 4096, true, kPictureSlack);
        if (withOutput) {
            outputPlane =
                static_cast<size_t>(info.m_outputWidth) * static_cast<size_t>(info.m_outputHeight);
            // Rounded up to a multiple of 32768 bytes. A 1920 x 1080 output needs 3110400 bytes
            // and gets 95 * 32768 = 3112960.
            const size_t bytes = (outputPlane * 3 / 2 + 32767) / 32768 * 32768;
            fresh.output.Allocate(bytes, 4096, true);
        }
    }
    fresh.blocks.Allocate(blocks, 64, true);

    // Commit.
    CVideoFrameStorage& s = *m_storage;
    s.picture.swap(fresh.picture);
    s.blocks.swap(fresh.blocks);
    m_pBlocks = s.blocks.empty() ? nullptr : s.blocks.data();
    if (padded) {
        s.reference.swap(fresh.reference);
        s.source.swap(fresh.source);
        s.padded = true;
        // The geometry is kept beside the buffers so that HoldsPadded can notice when the header
        // is changed afterwards.
        s.paddedPitch = info.m_paddedPitch;
        s.paddedHeight = info.m_paddedHeight;
        SetPaddedViews(m_picture, s.picture.data(), planeSize, info.m_paddedPitch);
        SetPaddedViews(m_reference, s.reference.data(), planeSize, info.m_paddedPitch);
        SetPaddedViews(m_source, s.source.data(), planeSize, info.m_paddedPitch);
    } else {
        // Only the buffer and base pointers are set for the plain layout. m_y, m_v and m_u are
        // placed by SetSize, which knows the pitch.
        s.padded = false;
        uint8_t* p = s.picture.data();
        m_picture.m_buffer = p;
        m_picture.m_baseY = p;
        m_picture.m_baseV = p + planeSize;
        m_picture.m_baseU = p + planeSize * 5 / 4;
        // Without withOutput, an output picture from an earlier call stays allocated and its views
        // stay valid.
        if (withOutput) {
            s.output.swap(fresh.output);
            uint8_t* o = s.output.data();
            m_output.m_buffer = o;
            m_output.m_y = o;
            m_output.m_v = o + outputPlane;
            m_output.m_u = o + outputPlane * 5 / 4;
        }
    }
    m_bordersExtended = false;
}

// Changes the header and moves the views but allocates nothing, so height * pitch * 3 / 2 bytes
// must fit in the buffers already held.
void CVideoFrame::SetSize(int width, int height, int pitch) {
    m_info.m_width = width;
    m_info.m_bufferWidth = width;
    m_info.m_height = height;
    m_info.m_bufferHeight = height;
    m_info.m_pitch = pitch;
    if (height < 0 || pitch < 0) return;  // no view is placed before a buffer
    if (m_picture.m_buffer) SetPlainViews(m_picture, height, pitch);
    if (m_source.m_buffer) SetPlainViews(m_source, height, pitch);
}

// True when the record holds padded pictures of the geometry its header
// names; the margin and copy operations touch nothing otherwise.
static bool HoldsPadded(const CVideoFrame& f) {
    const CVideoFrameStorage* s = f.m_storage;
    // The pointers are compared as well as the sizes, because a view may have been pointed at
    // other memory since Allocate. Writing by the header's geometry is within bounds only while
    // both still match the storage.
    return s && s->padded && s->paddedPitch == f.m_info.m_paddedPitch &&
           s->paddedHeight == f.m_info.m_paddedHeight &&
           f.m_picture.m_buffer == s->picture.data() &&
           f.m_reference.m_buffer == s->reference.data();
}

void CVideoFrame::ExtendBorders() {
    if (m_bordersExtended) return;
    if (HoldsPadded(*this)) {
        const size_t pitch = static_cast<size_t>(m_info.m_paddedPitch);
        const int rows = m_info.m_paddedHeight;
        // The source picture is left out, so its margins must not be relied on.
        for (YuvBuffer* b : {&m_picture, &m_reference}) {
            FillMargins(b->m_baseY, pitch, rows, kLumaMargin);
            FillMargins(b->m_baseV, pitch / 2, rows / 2, kChromaMargin);
            FillMargins(b->m_baseU, pitch / 2, rows / 2, kChromaMargin);
        }
    }
    // Set even when the frame holds no padded pictures, so later calls return at once until a new
    // input or Allocate clears it.
    m_bordersExtended = true;
}

void CopyFrameInput(CVideoFrame& dst, const CVideoFrame* src, bool withSource) {
    CopyFrameInput(dst, src, withSource, true);
}

// With picture false, only the header values and, on request, the source picture are copied. The
// caller can then bring the picture over with CopyInputPictureChunk. A null src leaves dst
// unchanged.
void CopyFrameInput(CVideoFrame& dst, const CVideoFrame* src, bool withSource, bool picture) {
    if (!src) return;
    dst.m_startTime = src->m_startTime;
    dst.m_stopTime = src->m_stopTime;
    dst.m_noRateConversion = src->m_noRateConversion;
    dst.m_skipArtifactReduction = src->m_skipArtifactReduction;
    dst.m_deinterlaced = src->m_deinterlaced;
    // Times and flags above are taken over in any case; pixels need padded pictures to land in.
    if (HoldsPadded(dst)) {
        const int sp = src->m_info.m_pitch;
        if (picture)
            dst.CopyPlanesPadded(src->m_picture.m_y, src->m_picture.m_u, src->m_picture.m_v, sp,
                                 dst.m_picture.m_y, dst.m_picture.m_u, dst.m_picture.m_v);
        if (withSource)
            dst.CopyPlanesPadded(src->m_source.m_y, src->m_source.m_u, src->m_source.m_v, sp,
                                 dst.m_source.m_y, dst.m_source.m_u, dst.m_source.m_v);
    }
    // The new picture makes the old margins stale, so the next ExtendBorders has to fill them
    // again.
    dst.m_bordersExtended = false;
    dst.m_hasSource = withSource;
}

// Fills the reference from the other frame's picture, not from its reference, and leaves times and
// flags alone.
void CopyFrameReference(CVideoFrame& dst, const CVideoFrame* src) {
    if (!src || !HoldsPadded(dst)) return;
    dst.CopyPlanesPadded(src->m_picture.m_y, src->m_picture.m_u, src->m_picture.m_v,
                         src->m_info.m_pitch, dst.m_reference.m_y, dst.m_reference.m_u,
                         dst.m_reference.m_v);
}

void CVideoFrame::CopyFrom(const CVideoFrame* src, bool withSource) {
    if (!src) return;
    CopyFrameInput(*this, src, withSource);
    if (HoldsPadded(*this)) {
        // Covers all three planes with their margins. One memcpy is enough because picture and
        // reference share the same layout, and ExtendBorders later refills the margins of both.
        const size_t bytes = static_cast<size_t>(m_info.m_paddedPitch) *
                             static_cast<size_t>(m_info.m_paddedHeight) * 3 / 2;
        std::memcpy(m_reference.m_buffer, m_picture.m_buffer, bytes);
    }
}

void CVideoFrame::CopyPlanesPadded(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                   int srcPitch, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV) {
    CopyPaddedRows(m_info, srcY, srcU, srcV, srcPitch, dstY, dstU, dstV, 0, m_info.m_bufferHeight);
}

int InputPictureChunks(const CVideoFrame& dst) {
    // Rounds up, so 1080 rows make 68 chunks, the last with 8 rows. The result is 0 when dst
    // cannot take the picture, and a loop over the chunks then does nothing.
    return HoldsPadded(dst) ? (dst.m_info.m_bufferHeight + 15) / 16 : 0;
}

namespace {
// Chunk k of the input's picture into `to`, one of dst's padded pictures.
void CopyPictureChunk(CVideoFrame& dst, YuvBuffer& to, const CVideoFrame* src, int chunk) {
    if (!src || !HoldsPadded(dst)) return;
    const YuvBuffer& from = src->m_picture;
    // Chunk 3 covers luma rows 48 to 63 and chroma rows 24 to 31. Chunks start on even rows and
    // their ranges do not overlap, so they may be copied in any order.
    CopyPaddedRows(dst.m_info, from.m_y, from.m_u, from.m_v, src->m_info.m_pitch, to.m_y, to.m_u,
                   to.m_v, 16 * chunk, 16 * chunk + 16);
}
}  // namespace

void CopyFrameReferenceChunk(CVideoFrame& dst, const CVideoFrame* src, int chunk) {
    CopyPictureChunk(dst, dst.m_reference, src, chunk);
}

void CopyInputPictureChunk(CVideoFrame& dst, const CVideoFrame* src, int chunk) {
    // m_bordersExtended is not cleared here. CopyFrameInput has to do that beforehand, and
    // ExtendBorders must wait until the last chunk is in.
    CopyPictureChunk(dst, dst.m_picture, src, chunk);
}
