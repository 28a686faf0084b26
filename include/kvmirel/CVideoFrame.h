// The frame record shared by the host, the shell and every filter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvmirel/FrameBlockRecord.h"
#include "kvmirel/FrameInfo.h"
#include "kvmirel/VXTypes.h"

// A 4:2:0 picture in YV12 plane order: Y, then V (size bytes later), then U
// (size * 5 / 4 bytes later), size = pitch * rows; chroma planes have half
// the pitch and half the rows. Bases are the plane starts in m_buffer; the
// views m_y/m_u/m_v are what filters work on. In a padded picture the luma
// view lies 16 * pitch + 16 bytes after its base and each chroma view
// (pitch / 2) * 8 + 8 bytes after its base; in a plain picture views equal
// bases.
struct YuvBuffer {
    uint8_t* m_buffer;  // the allocation, or a borrowed picture
    uint8_t* m_baseY;
    uint8_t* m_baseU;
    uint8_t* m_baseV;
    uint8_t* m_y;
    uint8_t* m_u;
    uint8_t* m_v;
};

// The output-size picture, YV12 plane order, pitch = output width.
struct OutputBuffer {
    uint8_t* m_buffer;
    uint8_t* m_y;
    uint8_t* m_u;
    uint8_t* m_v;
};

struct CVideoFrameStorage;

// A host makes its own records with new/delete (the constructor and the
// destructor are exported), points m_picture.m_buffer at its picture, and
// sets m_fourcc, m_fourccOriginal, the times and m_info.m_firstFieldParity.
// A record frees only the buffers its own Allocate made: never a host
// picture, never a picture that a frame entry borrowed.
//
// Host duty: signal m_hFree (VXSetEvent) of every record received through
// the delivery callback once its picture has been read.
class CVideoFrame {
  public:
    KVMIREL_API CVideoFrame();
    KVMIREL_API ~CVideoFrame();
    CVideoFrame(const CVideoFrame&) = delete;
    CVideoFrame& operator=(const CVideoFrame&) = delete;

    // Sizes the record from m_info (nothing when m_width or m_height <= 0).
    // Padded: m_picture, m_reference and m_source of m_paddedPitch x
    // m_paddedHeight, views inside the margins. Plain: m_picture of
    // m_bufferWidth x m_bufferHeight (views set by SetSize) and, with
    // withOutput, m_output of the output size. Both: one block record per
    // blockSize square of the padded picture. Throws std::bad_alloc (also for
    // geometry it cannot hold) and then leaves the record as it was.
    void Allocate(bool padded, bool withOutput, int blockSize);
    // Header sizes (buffer size = picture size) and plain views over the
    // m_picture and m_source buffers when they are set.
    void SetSize(int width, int height, int pitch);
    // Fills the margins of the padded m_picture and m_reference once per
    // CopyFrom.
    void ExtendBorders();
    // Padded history records: times, flags and pictures of src; m_reference
    // becomes a copy of m_picture.
    void CopyFrom(const CVideoFrame* src, bool withSource);
    // m_width x m_height into the padded destination views (pitch
    // m_paddedPitch), last column and row repeated to the buffer size.
    void CopyPlanesPadded(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                          int srcPitch, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV);

    FrameInfo m_info;
    YuvBuffer m_picture;
    YuvBuffer m_reference;
    YuvBuffer m_source;
    OutputBuffer m_output;
    uint32_t m_fourccOriginal;
    uint32_t m_fourcc;
    CVideoFrame* m_pRefA;
    CVideoFrame* m_pRefB;
    FrameBlockRecord* m_pBlocks;
    int64_t m_startTime;  // 100 ns units
    int64_t m_stopTime;
    bool m_interpolate;
    int32_t m_holePercent;
    int32_t m_weightA;
    int32_t m_weightB;
    bool m_noRateConversion;
    bool m_hasSource;
    bool m_skipArtifactReduction;
    bool m_deinterlaced;
    int32_t m_anchorX;
    int32_t m_anchorY;
    VXEVENT m_hReady;  // auto-reset, created non-signalled
    VXEVENT m_hFree;   // auto-reset, created signalled
    bool m_bordersExtended;

    // The allocations this record owns (null until Allocate).
    CVideoFrameStorage* m_storage;
};
