// Brings a rendered output job to the output size and composes the split
// and compare views that put the unprocessed picture next to the processed
// one. One resizer per render worker: its scalers hold one scaling's data.
#pragma once

#include <cstdint>

#include "kernels/artifact_reducer.h"
#include "kernels/polyphase_scaler.h"
#include "kvmirel/CVideoFrame.h"

// The view shown. Other values show the processed picture only.
enum DisplayType : int32_t {
    MIREL_DISPLAY_NORMAL = 0,         // processed picture only
    MIREL_DISPLAY_SPLIT_LEFT = 1,     // processed left half, unprocessed right half
    MIREL_DISPLAY_SPLIT_RIGHT = 2,    // unprocessed left half, processed right half
    MIREL_DISPLAY_COMPARE_LEFT = 3,   // central halves: processed left, unprocessed right
    MIREL_DISPLAY_COMPARE_RIGHT = 4,  // central halves: unprocessed left, processed right
    MIREL_DISPLAY_SOURCE = 5,         // unprocessed picture only
};

class CFrameResizer {
  public:
    CFrameResizer() = default;
    CFrameResizer(const CFrameResizer&) = delete;
    CFrameResizer& operator=(const CFrameResizer&) = delete;

    // inStride is the row stride of the job's rendered picture, viewStride
    // that of the unprocessed pictures (the padded pitch of the history
    // records), outStride that of the output-size picture. Returns false, and
    // leaves the resizer unconfigured (every call then does nothing), for
    // non-positive sizes, strides below their widths, or sizes the scalers
    // cannot scale. Raises std::bad_alloc, also leaving it unconfigured.
    bool SetSizes(int inWidth, int inHeight, int inStride, int viewStride, int outWidth,
                  int outHeight, int outStride);

    // Points the job's header and views at the picture to deliver: its own
    // (same size) or its output-size picture, into which the processed
    // regions of the type are scaled. Scaling is centre-aligned; a field
    // (the header's field parity 0 or 1) is placed where its rows lie in
    // its frame. Returns false (job untouched) when the
    // resizer is unconfigured or the job lacks a picture it needs.
    bool ScaleIn(CVideoFrame* job, ArtifactStrength strengths, int type);
    // Adds the unprocessed part of the view from the nearer reference's
    // source picture, then the white divider of the split views. Returns
    // false (nothing written) when the view needs a source picture that the
    // reference does not hold.
    bool ScaleOut(CVideoFrame* job, int type, bool divider);

    // Copies the luma rectangle [x0, x1) x [y0, y1) to (dx, dy) and the
    // matching half-size chroma rectangles. From another frame the source is
    // its unprocessed picture (rows viewStride apart); within one frame the
    // job's picture is moved (overlap allowed). The destination is the job's
    // picture at the input size.
    void CopyRegion(const CVideoFrame* src, CVideoFrame* dst, int x0, int y0, int x1, int y1,
                    int dx, int dy);
    void CopyFromSource(CVideoFrame* job, int x0, int y0, int x1, int y1, int dx, int dy);

    // The history frame nearer in time to the job: m_pRefA when m_weightA <
    // m_weightB, else m_pRefB.
    static CVideoFrame* NearerReference(const CVideoFrame* job);

    CPolyphaseScaler m_lumaScaler;
    CPolyphaseScaler m_chromaScaler;
    int32_t m_inWidth = 0, m_inHeight = 0, m_inStride = 0;
    int32_t m_outWidth = 0, m_outHeight = 0, m_outStride = 0;
    int32_t m_viewStride = 0;

  private:
    void SetFieldParity(int parity);
    bool SameSize() const { return m_inWidth == m_outWidth && m_inHeight == m_outHeight; }
};
