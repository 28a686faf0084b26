// The asynchronous front of the wavelet denoiser: a 4-slot ring that the
// filter fills on its caller's thread, and an engine thread that takes each
// frame once two newer frames are queued behind it, tests it for scene cuts
// against its neighbours, runs the motion-compensated temporal filter on it
// and hands the result to the output callback.
//
// A slot holds, at offsets 0, P and SourceOffset(): the input picture
// (contiguous YV12, pitch = aligned width: Y, then V at aligned width x
// aligned height, then U at 5/4 of that), its FrameSlotHeader (m_flagA: a
// cut lies between the previous frame and this one; m_flagB: between this
// one and the next queued one; m_processed: set when the engine takes it),
// and the frame's source picture in the same layout. P = aligned width x
// aligned height x 3 / 2, the aligned sizes being the picture's rounded up to
// multiples of 16.
//
// Flush and quit discard what is queued without any callback; a drain
// processes every queued frame, a frame without two later frames using the
// last queued one in place of the missing ones (and none at all for the
// last frame).
#pragma once

#include <atomic>
#include <cstdint>

#include "denoise/cut_detector.h"
#include "denoise/mc_temporal_filter.h"
#include "denoise/temporal_stats_record.h"
#include "framework/engine_thread.h"
#include "framework/ring_queue.h"
#include "platform/aligned_buffer.h"

class CDenoiserFrameEngine : public CEngineThread {
  public:
    // (context, input slot, output picture, P, start time, stop time). Runs
    // on the engine thread; the input slot stays taken until it returns.
    typedef void (*OutputCallback)(void* context, uint8_t* inputSlot, uint8_t* output,
                                   int pictureSize, int64_t startTime, int64_t stopTime);

    // Where the next frame's results go. The engine's own output picture
    // and noise map come in; the target callback may replace either with a
    // buffer of the same size, and may ask for copies of the input picture's
    // luma (reference, P x 2 / 3 bytes) and of a source picture (P bytes,
    // from m_sourceFrom: the slot's source copy, or the slot's picture where
    // the producer left that copy out), which the temporal filter's workers
    // then make on the side.
    struct FrameTargets {
        uint8_t* m_output = nullptr;
        uint8_t* m_noiseMap = nullptr;
        uint8_t* m_referenceLuma = nullptr;
        uint8_t* m_source = nullptr;
        const uint8_t* m_sourceFrom = nullptr;
    };
    // (context, input slot, targets). Runs on the engine thread before each
    // frame is filtered.
    typedef void (*TargetCallback)(void* context, uint8_t* inputSlot, FrameTargets* targets);
    static constexpr int kMaxSize = 8192;

    CDenoiserFrameEngine();
    ~CDenoiserFrameEngine() override;

    // 0 and no change for a width or height of 0 (or outside 1..8192).
    // Otherwise sizes the slots, output, zero-filled history, temporal filter
    // and cut detector and returns 1; the numbering restarts. A running
    // thread is flushed first, so nothing is resized under it. The noise map
    // (aligned width x aligned height bytes) and the statistics record are
    // borrowed and written for every frame; either may be null. Throws
    // std::bad_alloc and is then unsized (AcquireInput gives no slot).
    // Called on the producer's thread (or while no producer holds a slot
    // between AcquireInput and CommitInput): the slots are reallocated.
    int SetSize(int width, int height, uint8_t* noiseMap, TemporalStatsRecord* stats);
    // The aligned width (pitch), aligned height and P (the header's offset).
    void GetOutputBuffers(int* pitch, int* height, int* headerOffset) const;
    // Set before StartThread: the engine thread reads it without a lock.
    void SetOutputCallback(OutputCallback callback, void* context);
    // Set before StartThread, like the output callback.
    void SetTargetCallback(TargetCallback callback, void* context);
    // Ends the thread and frees the slots, the output and history buffers and
    // the temporal filter's planes; SetSize makes the engine usable again.
    void Release();

    // Where a slot holds the source picture: P + 32, past the header and
    // aligned to 16 like the picture.
    int SourceOffset() const { return m_pictureSize + 32; }

    int32_t m_width = 0, m_height = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    int32_t m_pictureSize = 0;
    std::atomic<int32_t> m_sequence{0};
    OutputCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    TargetCallback m_targetCallback = nullptr;
    void* m_targetContext = nullptr;
    CRingQueue4 m_ringQueue;
    uint8_t* const* m_slots = nullptr;
    CMcTemporalFilter m_temporalFilter;
    uint8_t* m_noiseMap = nullptr;
    TemporalStatsRecord* m_stats = nullptr;
    CCutDetector m_cutDetector;

  protected:
    void ProcessStep(bool draining) override;
    void DiscardQueued() override;
    void ResetRunCounters() override { m_sequence.store(0); }

  private:
    // Filters the oldest queued frame (slot `index`) with `later` queued
    // frames behind it and sends it to the callback.
    void ProcessSlot(int index, int later);
    void Unsize();

    vxp::AlignedBuffer<uint8_t> m_output;
    vxp::AlignedBuffer<uint8_t> m_history[2];
};
