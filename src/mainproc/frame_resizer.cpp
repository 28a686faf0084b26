/*
 * Turns a job's rendered YUV picture into the one to deliver, and lays the unprocessed picture
 * beside or over it for the comparison views. SetSizes has to succeed first, since a zero
 * m_inWidth makes the later steps refuse to run. ScaleIn then repoints the job's header and views
 * and, when the sizes differ, scales the processed planes into the job's output buffer. ScaleOut
 * follows with the same type and fills in the unprocessed region, either by copying inside the
 * job's base planes at equal sizes or by bilinear scaling into the output buffer. Chroma planes
 * are handled at half the luma size throughout.
 */
#include "mainproc/frame_resizer.h"

#include <algorithm>
#include <cstring>

namespace {

// Types outside the table show the processed picture only, as type 0 does.
int KnownType(int type) {
    // The range test relies on the display types being contiguous from 0 to 5, so -1 or 6 becomes
    // 0.
    return type >= MIREL_DISPLAY_NORMAL && type <= MIREL_DISPLAY_SOURCE ? type
                                                                        : MIREL_DISPLAY_NORMAL;
}

// A null frame counts as having no source. All three planes are required because the scaling route
// of ScaleOut reads each of them.
bool HasSource(const CVideoFrame* f) {
    return f && f->m_source.m_y && f->m_source.m_u && f->m_source.m_v;
}

}  // namespace

bool CFrameResizer::SetSizes(int inWidth, int inHeight, int inStride, int viewStride, int outWidth,
                             int outHeight, int outStride) {
    // Cleared before any check, so that a rejected size or an exception from a scaler leaves
    // m_inWidth at 0, the value the other methods test for.
    m_inWidth = m_inHeight = m_inStride = 0;
    m_outWidth = m_outHeight = m_outStride = 0;
    m_viewStride = 0;
    if (inWidth <= 0 || inHeight <= 0 || outWidth <= 0 || outHeight <= 0 || inStride < inWidth ||
        viewStride < inWidth || outStride < outWidth)
        return false;
    // Pictures of the output size are copied, never scaled: their scalers
    // (tap tables and work rows) are not built. Centre-aligned, as
    // super-resolution scales: the output covers the picture the input
    // covers, each output sample taken at its own centre, so that a resized
    // picture neither drifts up and left nor differs between the two routes.
    const bool scaling = inWidth != outWidth || inHeight != outHeight;
    if (scaling &&
        !(m_lumaScaler.ConfigureCentred(inWidth, inHeight, inStride, viewStride, outWidth,
                                        outHeight, outStride) &&
          m_chromaScaler.ConfigureCentred(inWidth / 2, inHeight / 2, inStride / 2, viewStride / 2,
                                          outWidth / 2, outHeight / 2, outStride / 2)))
        return false;
    // Stored only once both scalers have accepted their sizes, so a positive m_inWidth means the
    // whole configuration is usable.
    m_inWidth = inWidth;
    m_inHeight = inHeight;
    m_inStride = inStride;
    m_viewStride = viewStride;
    m_outWidth = outWidth;
    m_outHeight = outHeight;
    m_outStride = outStride;
    return true;
}

// Luma and chroma must share one parity or colour would shift against brightness. The scalers
// outlive a job, so ScaleIn and ScaleOut both set it before scaling.
void CFrameResizer::SetFieldParity(int parity) {
    m_lumaScaler.SetFieldParity(parity);
    m_chromaScaler.SetFieldParity(parity);
}

// Equal weights select m_pRefB. The job must not be null, which the callers check first; the
// result may be null, and HasSource and CopyRegion both cope with that.
CVideoFrame* CFrameResizer::NearerReference(const CVideoFrame* job) {
    return job->m_weightA < job->m_weightB ? job->m_pRefA : job->m_pRefB;
}

bool CFrameResizer::ScaleIn(CVideoFrame* job, ArtifactStrength strengths, int type) {
    if (!job || m_inWidth <= 0) return false;
    type = KnownType(type);
    YuvBuffer& pic = job->m_picture;
    if (!pic.m_baseY || !pic.m_baseU || !pic.m_baseV) return false;
    // At equal sizes no pixel moves: the rendered planes are delivered in place, and the output
    // buffer is not even required.
    if (SameSize()) {
        job->m_info.m_width = m_inWidth;
        job->m_info.m_height = m_inHeight;
        job->m_info.m_pitch = m_inStride;
        pic.m_y = pic.m_baseY;
        pic.m_u = pic.m_baseU;
        pic.m_v = pic.m_baseV;
        return true;
    }
    OutputBuffer& out = job->m_output;
    if (!out.m_buffer || !out.m_y || !out.m_u || !out.m_v) return false;
    // A field's rows are placed where they lie in its frame, so that the
    // fields of a frame line up with each other (and with a frame) once
    // resized.
    SetFieldParity(job->m_info.m_fieldParity);
    job->m_info.m_width = m_outWidth;
    job->m_info.m_height = m_outHeight;
    job->m_info.m_pitch = m_outStride;
    pic.m_y = out.m_y;
    pic.m_u = out.m_u;
    pic.m_v = out.m_v;
    // Reads come from the bases, since the views were just redirected to the output planes being
    // written.
    m_chromaScaler.Scale(pic.m_baseU, out.m_u, 1, type);
    m_chromaScaler.Scale(pic.m_baseV, out.m_v, 1, type);
    m_lumaScaler.Scale(pic.m_baseY, out.m_y, strengths.m_reserved, type);
    return true;
}

bool CFrameResizer::ScaleOut(CVideoFrame* job, int type, bool divider) {
    if (!job || m_inWidth <= 0) return false;
    type = KnownType(type);
    // Returns before the reference lookup, so the plain view succeeds even for a job whose
    // references hold no source picture.
    if (type == MIREL_DISPLAY_NORMAL) return true;
    CVideoFrame* ref = NearerReference(job);
    if (!HasSource(ref)) return false;
    int width, height, stride;
    uint8_t* luma;
    if (SameSize()) {
        if (!job->m_picture.m_baseY) return false;
        const int W = m_inWidth, H = m_inHeight;
        // For W = 1920 these are 960, 480 and 1440: the split views meet at column 960, and the
        // compare views show columns 480 to 1439 twice, side by side.
        const int half = W / 2, quarter = W / 4, threeQuarters = (3 * W) / 4;
        switch (type) {
            case MIREL_DISPLAY_SPLIT_LEFT:
                CopyFromSource(job, half, 0, W, H, half, 0);
                break;
            case MIREL_DISPLAY_SPLIT_RIGHT:
                CopyFromSource(job, 0, 0, half, H, 0, 0);
                break;
            case MIREL_DISPLAY_COMPARE_LEFT:
                // The processed centre has to move first. With W = 1920 the source copy then
                // overwrites columns 960 to 1919, which include processed columns 960 to 1439 that
                // this move still needs.
                CopyRegion(job, job, quarter, 0, threeQuarters, H, 0, 0);
                CopyFromSource(job, quarter, 0, threeQuarters, H, half, 0);
                break;
            case MIREL_DISPLAY_COMPARE_RIGHT:
                // Same order for the mirrored view: copying the source into columns 0 to 959 first
                // would destroy processed columns 480 to 959 before they were moved.
                CopyRegion(job, job, quarter, 0, threeQuarters, H, half, 0);
                CopyFromSource(job, quarter, 0, threeQuarters, H, 0, 0);
                break;
            case MIREL_DISPLAY_SOURCE:
                CopyFromSource(job, 0, 0, W, H, 0, 0);
                break;
        }
        width = m_inWidth;
        height = m_inHeight;
        stride = m_inStride;
        luma = job->m_picture.m_baseY;
    } else {
        OutputBuffer& out = job->m_output;
        if (!out.m_y || !out.m_u || !out.m_v) return false;
        // The unprocessed half sits where the processed one does.
        SetFieldParity(job->m_info.m_fieldParity);
        m_lumaScaler.ScaleBilinear(ref->m_source.m_y, out.m_y, type);
        m_chromaScaler.ScaleBilinear(ref->m_source.m_u, out.m_u, type);
        m_chromaScaler.ScaleBilinear(ref->m_source.m_v, out.m_v, type);
        width = m_outWidth;
        height = m_outHeight;
        stride = m_outStride;
        luma = out.m_y;
    }
    // Two columns of luma become white, 959 and 960 for a width of 1920; chroma is left alone. A
    // width of 1 is excluded because width / 2 - 1 would be -1.
    if (divider && width >= 2 &&
        (type == MIREL_DISPLAY_SPLIT_LEFT || type == MIREL_DISPLAY_SPLIT_RIGHT)) {
        for (int r = 0; r < height; ++r) {
            uint8_t* row = luma + static_cast<size_t>(r) * stride;
            row[width / 2 - 1] = 255;
            row[width / 2] = 255;
        }
    }
    return true;
}

void CFrameResizer::CopyRegion(const CVideoFrame* src, CVideoFrame* dst, int x0, int y0, int x1,
                               int y1, int dx, int dy) {
    if (!src || !dst || m_inWidth <= 0 || x1 <= x0 || y1 <= y0) return;
    // Passing the same frame twice selects a move inside the job's picture, which also decides the
    // source planes and the row stride below.
    const bool within = src == dst;
    const YuvBuffer& from = within ? dst->m_picture : src->m_source;
    const YuvBuffer& to = dst->m_picture;
    if (!from.m_y || !from.m_u || !from.m_v || !to.m_baseY || !to.m_baseU || !to.m_baseV) return;
    // The job's picture is addressed through its bases: after ScaleIn its
    // views are those bases at the input size.
    const uint8_t* fy = within ? to.m_baseY : from.m_y;
    const uint8_t* fu = within ? to.m_baseU : from.m_u;
    const uint8_t* fv = within ? to.m_baseV : from.m_v;
    const size_t fs = within ? m_inStride : m_viewStride, ts = m_inStride;
    const size_t n = x1 - x0;
    for (int y = y0; y < y1; ++y)
        std::memmove(to.m_baseY + (dy + y - y0) * ts + dx, fy + y * fs + x0, n);
    // An odd row count rounds up, then is capped to the chroma rows left below the lower of the
    // two start rows. A full copy of 5 rows gives min(3, 2) = 2, so neither side runs past its
    // plane.
    const int chromaRows = std::min((y1 - y0 + 1) / 2, m_inHeight / 2 - std::max(y0, dy) / 2);
    const size_t cn = n / 2;
    for (int k = 0; k < chromaRows; ++k) {
        // Positions and strides are halved with truncation, so a luma start at column 480 becomes
        // chroma column 240.
        const size_t s = (y0 / 2 + k) * (fs / 2) + x0 / 2, d = (dy / 2 + k) * (ts / 2) + dx / 2;
        std::memmove(to.m_baseV + d, fv + s, cn);
        std::memmove(to.m_baseU + d, fu + s, cn);
    }
}

// A missing reference needs no test here, because CopyRegion returns on a null source.
void CFrameResizer::CopyFromSource(CVideoFrame* job, int x0, int y0, int x1, int y1, int dx,
                                   int dy) {
    if (!job) return;
    CopyRegion(NearerReference(job), job, x0, y0, x1, y1, dx, dy);
}
