// CKVMQ: aspect crop and non-linear stretch. It crops part of the aspect
// excess of a picture (top and bottom, or left and right, split by a
// balance) and stretches the rest back over the whole picture: vertically
// linearly, horizontally with a mapping that keeps the centre near a target
// slope and stretches or compresses the edges more. It works in place on the
// thread that forwards the frame and is active while the percent taken by
// the last UpdateGeometry is not 0.
//
// Threads: ProcessFrame runs on whichever thread feeds the chain here (the
// host's, the stabiliser's engine thread, the denoiser's helper); the
// IKVMQ operations and SetFrameInfo run on the host's thread. Everything
// they share is guarded by m_lock (recursive), which a stretch holds from
// its first read of the geometry to its last write into the frame.
#pragma once

#include <cstdint>

#include "framework/worker_thread.h"
#include "kvmirel/IKVMQ.h"
#include "kvmirel/VXFilter.h"
#include "platform/aligned_buffer.h"
#include "platform/platform.h"
#include "stretch/stretch_kernels.h"
#include "stretch/stretch_map.h"

class CKVMQ : public VXFilter, public IKVMQ {
  public:
    CKVMQ();
    ~CKVMQ() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    // Sizes the filter's own picture for the geometry (nothing for a size
    // of 0 or less, nor above 4096 a side, where frames pass on unchanged)
    // and recomputes the crop for a new picture size. Throws std::bad_alloc
    // when the picture cannot be allocated; frames then pass on unchanged
    // until a later SetFrameInfo succeeds.
    int SetFrameInfo(FrameInfo info) override;
    // Stretches the frame's picture in place when the stretch is active and
    // the frame has the chain's size, then passes the frame on. Any other
    // frame passes on unchanged.
    int ProcessFrame(CVideoFrame* frame) override;

    // IKVMQ, in slot order.
    int UpdateGeometry(int width, int height) override;
    int SetGeometry(int aspectX, int aspectY, int percent, int cropPercent, int balance) override;
    int GetGeometry(int* aspectX, int* aspectY, int* percent, int* cropPercent,
                    int* balance) override;
    int SetSourceSize(int width, int height) override;
    int Reserved(int a, int b, int c, int d) override;
    int IsNonLinear(bool* out) override;

    // State, for diagnostics and tests.
    vxp::Rect CropRect();
    double CentreRatio();
    // Replaces the kernel set (tests run the C reference beside the default).
    void SetKernels(const kvmq::StretchKernels& k);

  private:
    // Crop and centre slope for the current picture size from the geometry
    // the last UpdateGeometry took; nothing while either is missing.
    void ComputeGeometry();
    // Under m_lock: true when the frame was stretched into m_buffer.
    bool Stretch(CVideoFrame* frame);

    kvmq::Settings m_requested;  // the last SetGeometry
    int32_t m_forcedWidth = -1, m_forcedHeight = -1;
    vxp::AlignedBuffer<uint8_t> m_buffer;  // own YV12 picture, pitch m_bufferWidth
    int32_t m_width = 0, m_height = 0, m_bufferWidth = 0;
    int32_t m_activePercent = 0;
    double m_centreRatio = 1.0;
    uint16_t m_hTable[kvmq::kMaxSide];
    uint16_t m_vTable[kvmq::kMaxSide];
    uint16_t m_hPos[kvmq::kMaxSide];
    vxp::AlignedBuffer<uint8_t> m_lines;  // three line buffers, then four chroma rows
    CCriticalSection m_lock;
    int32_t m_lastWidth = 0, m_lastHeight = 0;
    int32_t m_tablesDirty = 0;
    vxp::Rect m_cropRect{0, 0, 0, 0};

    // What the last UpdateGeometry took: its settings and source size (0 x 0
    // before the first).
    kvmq::Settings m_applied;
    int32_t m_sourceWidth = 0, m_sourceHeight = 0;
    // The picture size m_cropRect was computed for (0 x 0: none yet).
    int32_t m_geometryWidth = 0, m_geometryHeight = 0;
    // The sizes the tables were built for: region span, then output count.
    int32_t m_hBuilt[2] = {0, 0}, m_vBuilt[2] = {0, 0};
    const kvmq::StretchKernels* m_kernels;
};
