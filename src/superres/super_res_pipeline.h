// The threaded frame pipeline of the super-resolution filter: a 32-slot ring
// that the filter fills on the chain's thread, and an engine thread that
// deblocks and numbers every new slot once, keeps 30 newer frames queued
// behind the oldest as look-ahead, fuses the oldest with its neighbours on
// the doubled luma grid and hands the planes to an output thread, which runs
// the three-frame temporal filter and calls the output callback. Frames
// leave in the order they entered.
//
// A slot holds the deblocked picture (contiguous YV12, pitch = aligned
// width: Y, then V at aligned width x aligned height, then U at 5/4 of
// that; P bytes), its FrameSlotHeader (m_flagA: numbered, m_flagB: fused)
// and the unprocessed source picture in the same layout at P + 24.
//
// Threads: the filter's thread produces (AcquireInput / CommitInput) and
// controls (SetSize, Flush, StopDrain, StopNow, Release, WaitOutputIdle);
// the engine thread numbers, fuses and fills the output job; the output
// thread, started by the first SetSize that sizes, runs the job. On more
// than one processor the deblocking of the newest slot runs on a thread of
// its own while the engine fuses the oldest, when that fusion does not read
// the slot; the engine waits for it (its done event) before the step ends.
// When the next frame's slots are all deblocked (at the largest radius, all
// but its newest, which the ring has no room for yet), the fusion registers
// it while it fuses the oldest; a flush, a failed step or a sizing discards
// that registration before any slot is given back.
// SetSize and Release run only while the engine is flushed or stopped and
// the output thread idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/engine_thread.h"
#include "framework/ring_queue.h"
#include "framework/worker_thread.h"
#include "platform/aligned_buffer.h"
#include "superres/plane_set.h"
#include "superres/super_res_artifact_reducer.h"
#include "superres/super_res_fusion.h"
#include "superres/temporal_filter.h"

class CSuperResPipeline : public CEngineThread {
  public:
    // (context, in/out planes, source picture, P, start time, stop time).
    // Runs on the output thread. The callee may swap *planes for planes of
    // the same sizes; the pipeline fills whatever it gets back next time.
    typedef void (*OutputCallback)(void* context, PlaneSet** planes, const uint8_t* source,
                                   int size, int64_t startTime, int64_t stopTime);

    static constexpr int kSlots = 32;
    static constexpr int kLookAhead = 31;  // readable slots before the oldest leaves

    explicit CSuperResPipeline(int workerCount);
    ~CSuperResPipeline() override;

    // 0 and no change for sizes outside 32..8192 or a picture the fusion
    // cannot take; otherwise sizes the slots, history, planes, fusion,
    // deblocker and temporal filter, starts the output thread if it does not
    // run yet, and returns 1. A running thread is flushed first. Throws
    // std::bad_alloc (also when the output thread cannot be started) and is
    // then unsized (no slot is granted).
    int SetSize(int width, int height);
    void GetSizes(int* alignedWidth, int* alignedHeight, int* pictureSize) const;
    void SetScale(int scale) { m_scale = scale; }
    // Set while the engine thread does not run.
    void SetOutputCallback(OutputCallback callback, void* context);
    void SetDeblockStrength(int strength) { m_deblockStrength.store(strength); }
    int DeblockStrength() const { return m_deblockStrength.load(); }
    // Waits until the output thread holds no frame.
    void WaitOutputIdle();
    // Ends the thread and frees the sized buffers.
    void Release();

    // Slots (index mod parts) == part of the ring, as the sizing left them:
    // their bytes, zero, are written again, so that their pages are in place
    // before the producer's first copies. Between SetSize and the first
    // frame only; parts may run on threads of their own.
    void TouchSlots(int part, int parts);

    CSuperResFusion& Fusion() { return *m_fusion; }
    int SourceOffset() const { return m_pictureSize + static_cast<int>(sizeof(FrameSlotHeader)); }
    bool Sized() const { return m_slots != nullptr; }

    int32_t m_width = 0, m_height = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    int32_t m_pictureSize = 0;
    int32_t m_scaledWidth = 0, m_scaledHeight = 0;
    int32_t m_scaledAlignedWidth = 0, m_scaledAlignedHeight = 0;
    int32_t m_scale = 1;
    std::atomic<int32_t> m_sequence{0};

  protected:
    void ProcessStep(bool draining) override;
    void DiscardQueued() override;
    // A flush: the slots and history will hold other frames.
    void ResetRunCounters() override {
        m_sequence.store(0);
        m_fusion->DiscardActivities();
    }

  private:
    struct OutputJob {
        CSuperResPipeline* m_pipeline = nullptr;
        bool m_busy = false;
        vxp::AlignedBuffer<uint8_t> m_source;
        std::unique_ptr<PlaneSet> m_planes;
        int32_t m_size = 0;
        int64_t m_startTime = 0, m_stopTime = 0;
    };

    struct DeblockJob {
        CSuperResPipeline* m_pipeline = nullptr;
        uint8_t* m_slot = nullptr;
    };

    static uint32_t OutputThreadProc(void* argument);
    static void RunOutputJob(void* context);
    static uint32_t DeblockThreadProc(void* argument);
    // Numbers the slot; returns its picture, still to be deblocked.
    uint8_t* NumberSlot(int index);
    void Deblock(uint8_t* slot);
    // Whether the fusion of the oldest frame (at ring index `oldest`) reads
    // the slot at ring index `index`.
    bool FusionReads(int oldest, int index) const;
    // After a step that numbered a slot (or found all numbered) among the
    // `granted` readable ones: whether the oldest frame leaves now.
    bool OldestIsDue(bool draining, int granted, bool numbered) const;
    // nextReady: the frame after the oldest can be registered meanwhile;
    // nextNewestPending: all of it but its newest neighbour.
    void OutputOldest(bool nextReady, bool nextNewestPending);
    void Step(bool draining);
    void Unsize();

    CRingQueue32 m_ringQueue;
    uint8_t* const* m_slots = nullptr;
    OutputCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    std::unique_ptr<PlaneSet> m_fusePlanes;
    vxp::AlignedBuffer<uint8_t> m_history[kSlots];
    std::unique_ptr<CSuperResFusion> m_fusion;
    CSuperResArtifactReducer m_reducer;
    std::atomic<int32_t> m_deblockStrength{128};
    OutputJob m_job;
    CWorkerThread m_outputThread;
    CTemporalFilter m_temporal;
    // Started with the output thread where more than one processor runs.
    const bool m_overlapDeblock;
    DeblockJob m_deblockJob;
    CWorkerThread m_deblockThread;
};
