// The stabiliser's engine: a 32-slot ring with a thread of its own that
// measures the global motion of every picture, smooths the camera path with
// 30 pictures of look-ahead and re-renders each picture.
//
// Threads: the filter's ProcessFrame (the chain's thread) takes and commits
// slots (AcquireInput/CommitInput); the engine thread runs ProcessStep,
// analysis, smoothing and output, and calls the output callback. Init and
// the controller operations (StartThread, Flush, StopDrain, StopNow) run on
// the filter's controlling thread; Init only while no engine thread runs.
// SetMode may be called while the engine runs: the mode words are atomic
// and read once per picture. The ring's events and lock order the slot
// hand-over.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/engine_thread.h"
#include "framework/ring_queue.h"
#include "kernels/motion_search.h"
#include "platform/aligned_buffer.h"
#include "stabilize/camera_path.h"
#include "stabilize/rotate_warper.h"
#include "stabilize/scene_change_detector.h"
#include "stabilize/shift_scaler.h"

// The record after each slot picture (64 bytes, 8-aligned in the slot).
struct StabilizerSlotInfo {
    uint8_t m_analysed;
    uint8_t m_delivered;
    uint8_t m_sceneCut;
    uint8_t m_frameFlags;  // the record's per-frame fields (FrameFields::PackedBits)
    int32_t m_frameNumber;
    int64_t m_startTime;
    int64_t m_stopTime;
    float m_dx;  // motion relative to the picture before, as block vectors
    float m_dy;  // point (current position + vector = position in the reference)
    double m_angle;
    float m_corrX;  // the renderer's shift
    float m_corrY;
    double m_angleCorr;
    int32_t m_cropX;
    int32_t m_cropY;
};
static_assert(sizeof(StabilizerSlotInfo) == 64);

// (context, unprocessed slot picture, rendered picture, the slot's info
// offset, start time, stop time). Both pictures have the slot geometry.
using StabilizerOutputFn = int (*)(void* context, const uint8_t* unprocessed,
                                   const uint8_t* rendered, int infoOffset, int64_t startTime,
                                   int64_t stopTime);

class CStabilizerEngine : public CEngineThread {
  public:
    static constexpr int kSlots = 32;
    // Smallest and largest picture side the engine takes.
    static constexpr int kMinSide = 32;
    static constexpr int kMaxSide = 8192;

    CStabilizerEngine();
    ~CStabilizerEngine() override;

    // 0 (nothing changed) for sizes outside kMinSide..kMaxSide. Otherwise
    // sizes everything for the picture (buffers are kept when the size is
    // unchanged), resets the run state and clears every slot record.
    // Throws std::bad_alloc. Only while no engine thread runs.
    int Init(int mode, int strength, int width, int height, int aspectX, int aspectY);
    void SetMode(int mode);
    void GetSlotGeometry(int* pitch, int* height, int* infoOffset) const;
    void SetOutputCallback(StabilizerOutputFn fn, void* context);
    // Ends the thread (queued frames discarded) and frees the analysis.
    void Release();

    StabilizerSlotInfo* Info(int slot) {
        uint8_t* p = m_ring.Slot(slot);
        return p ? reinterpret_cast<StabilizerSlotInfo*>(p + m_slotInfoOffset) : nullptr;
    }
    uint8_t* SlotPicture(int slot) { return m_ring.Slot(slot); }
    static int Wrap(int i) { return CRingQueue32::Wrap(i); }

    // ---- motion analysis (engine thread; public for tests) -------------
    // Analyses slot i of the window starting at read index r.
    void Analyse(int i, int r);
    // The dominant translation of m_vectors over m_mask.
    void EstimateTranslation(float* dx, float* dy);
    // The rotation (radians, as its sine) of m_vectors over m_mask once the
    // translation (dx, dy) is taken out; a trimmed mean of per-block values.
    double EstimateRotation(double dx, double dy);

    // ---- path and output (engine thread) --------------------------------
    int SmoothPath(int s, int count, bool drain);
    void OutputFrame(bool release);

    CRingQueue32 m_ring;
    MotionSearchContext m_searchContext;
    CSceneChangeDetector m_sceneDetector;
    int32_t m_slotInfoOffset;
    std::atomic<int32_t> m_mode;
    std::atomic<double> m_maxAngle;
    int32_t m_lookAhead;
    std::atomic<StabilizerOutputFn> m_outputCallback;
    std::atomic<void*> m_outputContext;
    int32_t m_width, m_height;
    int32_t m_slotWidth, m_slotHeight;
    CRotateWarper m_warper;
    vxp::AlignedBuffer<MotionVector> m_vectors;
    vxp::AlignedBuffer<MotionVector> m_candidates;
    vxp::AlignedBuffer<double> m_angles;
    vxp::AlignedBuffer<uint8_t> m_mask;
    vxp::AlignedBuffer<uint8_t> m_workMask;
    int32_t m_blocksY, m_blocksX;
    vxp::AlignedBuffer<int32_t> m_texture;
    int32_t m_frameCount;
    int32_t m_cutRun;
    int32_t m_delay;
    double m_angleAccum;
    int32_t m_margin;
    int32_t m_cropX, m_cropY;
    CShiftScaler m_lumaScaler, m_chromaScaler;
    vxp::AlignedBuffer<uint8_t> m_outputBuffer;  // slot-sized YV12 render target
    float m_clusterX[3], m_clusterY[3];
    // The frame number whose angle last entered m_angleAccum: a slot that is
    // smoothed again at the end of a drain adds its angle only once.
    int32_t m_lastAngleFrame;

  protected:
    void ProcessStep(bool draining) override;
    void DiscardQueued() override;
    void ResetRunCounters() override;

  private:
    // What a rendered picture was made from.
    struct RenderKey {
        bool valid = false;
        int slot = 0;
        int32_t frame = 0;
        int mode = 0;
        float corrX = 0, corrY = 0;
        double angle = 0;
        int32_t cropX = 0, cropY = 0;
        bool operator==(const RenderKey& o) const {
            return valid == o.valid && slot == o.slot && frame == o.frame && mode == o.mode &&
                   corrX == o.corrX && corrY == o.corrY && angle == o.angle && cropX == o.cropX &&
                   cropY == o.cropY;
        }
    };
    RenderKey KeyFor(int slot);
    const uint8_t* Render(int slot, const RenderKey& key);
    void RenderAhead();
    RenderKey m_ahead;
    const uint8_t* m_aheadPicture = nullptr;

    void ClearInfos();
    void DeliverFirst(int r);
    int32_t m_strength;
    int32_t m_aspectX, m_aspectY;
    bool m_sized;
};
