// The wavelet worker team of the wavelet denoiser: up to eight workers shrink
// up to two frames at once. The workers form lanes (LanesFor); a lane's first
// worker owns a wavelet denoiser, a copy of the frame and of the noise map,
// and the lane's other workers share the rows of every stage of its frame, so
// that a worker more costs a few line buffers instead of a frame's pyramids
// (a lane's rows are shared by at most processors / lanes of its workers,
// counted at each SetSize).
// Frames are handed to the lanes round-robin and a lane that has finished
// waits for its turn before it delivers, so the results leave in the order
// the frames were submitted.
//
// Threads: Submit runs on one producer thread (the denoiser's engine thread)
// and blocks only while the chosen lane still holds a frame. The output
// callback runs on the delivering lane's first worker, one at a time. Flush,
// WaitIdle, SetSize and SetFormatFlag run on a controller thread; SetSize
// and Flush first wait until no worker holds a frame, so a buffer is never
// replaced under a worker and only one turn ever circulates. The worker
// threads start with the first SetSize, under the team's lock, since every
// frame's slot and turn follow from how many of them run; the lock also
// orders SetThreadPriority with that start.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "denoise/denoise_frame.h"
#include "denoise/wavelet_denoiser.h"
#include "framework/worker_thread.h"
#include "kvmirel/FrameInfo.h"
#include "platform/aligned_buffer.h"

class CDenoiserSpatialTeam {
  public:
    static constexpr int kMaxWorkers = 8;
    // Frames shrunk at the same time. Each lane costs a frame's pyramids and
    // its copy of the frame (about 58 MB at 1080p), a lane member more only
    // its line buffers, so a second lane comes only with six workers or
    // more, where its memory is spread over at least five added workers.
    static constexpr int kMaxLanes = 2;
    static int LanesFor(int workers) { return workers <= 5 ? 1 : kMaxLanes; }

    // (context, the worker's frame: picture denoised, reference luma and
    // source as submitted, saved luma and residual of the shrinkage, times and
    // frame flags of the submitted record; luma sigma, chroma sigma, mix).
    typedef void (*OutputCallback)(void* context, CDenoiseFrame* frame, float lumaSigma,
                                   float chromaSigma, int mix);

    // threadCount > 0: min(threadCount, 8) workers; otherwise min(processors,
    // 8), counted now. No thread starts before the first SetSize. Workers
    // whose thread cannot be started are left out; with no lane at all,
    // Submit shrinks and delivers on its caller's thread.
    explicit CDenoiserSpatialTeam(int threadCount);
    virtual ~CDenoiserSpatialTeam();
    CDenoiserSpatialTeam(const CDenoiserSpatialTeam&) = delete;
    CDenoiserSpatialTeam& operator=(const CDenoiserSpatialTeam&) = delete;

    // The working size: m_bufferWidth x m_bufferHeight with stride
    // m_bufferWidth. Throws std::bad_alloc and is then unsized (Submit drops
    // frames until a size succeeds). The first valid size starts the workers.
    void SetSize(FrameInfo info);
    void SetSize(int width, int height);
    // The residual add-back switch: a frame's wavelet denoiser keeps the
    // smoothing residual when it is set. Read once per submitted frame.
    void SetFormatFlag(bool on) { m_formatFlag.store(on); }
    // Also taken by the workers that start later.
    int SetThreadPriority(int priority);
    // Set while no frame flows.
    void SetOutputCallback(OutputCallback callback, void* context);

    // Copies the frame's picture and source (working size, whole contiguous
    // YV12 pictures), the reference's luma, its times and flags, and the noise map
    // (working size; may be null) into the next worker's slot and wakes it.
    void Submit(const CVideoFrame* frame, FrameInfo info, float lumaSigma, float chromaSigma,
                int mix, const uint8_t* noiseMap);

    // Buffers the producer may fill for its next Submit instead of its own:
    // a picture, a reference (only its luma is read) and a source (working
    // size x 3 / 2 bytes each) and a noise map (working size). Submit trades
    // those it is given with the chosen worker's instead of copying them.
    // Producer thread only; null while unsized.
    uint8_t* SparePicture() { return m_width > 0 ? m_spare.Picture() : nullptr; }
    uint8_t* SpareReference() { return m_width > 0 ? m_spare.Reference() : nullptr; }
    uint8_t* SpareSource() { return m_width > 0 ? m_spare.Source() : nullptr; }
    uint8_t* SpareNoiseMap() { return m_width > 0 ? m_spareNoiseMap.data() : nullptr; }

    // While set, finished frames are dropped instead of delivered (their
    // turn still passes on).
    void SetDiscard(bool on) { m_discard.store(on); }
    // Returns once no worker holds a frame.
    void WaitIdle();
    // Waits until no worker holds a frame, then restarts the order at
    // worker 0.
    void Flush();
    // Delivers what the workers hold, then ends them.
    void StopWorkers();

    // The workers running (none before the first SetSize).
    int WorkerCount() const;
    // The lanes running: the frames that can be shrunk at once.
    int LaneCount() const;
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // Frames held by workers (submitted and not yet delivered or dropped).
    int InFlight() const;

  private:
    struct Slot {
        int32_t m_index = 0;
        CDenoiserSpatialTeam* m_owner = nullptr;
        vxp::AlignedBuffer<uint8_t> m_noiseMap;
        CWaveletDenoiser m_denoiser;
        bool m_hasNoiseMap = false;
    };
    struct FrameValues {
        float m_lumaSigma = 7.0f;
        float m_chromaSigma = 10.0f;
        int32_t m_mix = 25;
    };

    static uint32_t WorkerThreadProc(void* argument);
    void RunWorker(int k);
    void Shrink(int k);
    void Deliver(int k);
    void WaitIdleLocked(std::unique_lock<std::mutex>& lock);
    // Starts the workers once, with m_lock held.
    void StartWorkersLocked();

    int32_t m_width = 0, m_height = 0, m_stride = 0;
    int32_t m_submitted = 0;
    CDenoiseFrame m_frames[kMaxWorkers];
    CDenoiseFrame m_spare;  // its picture, reference and source planes
    vxp::AlignedBuffer<uint8_t> m_spareNoiseMap;
    FrameValues m_frameValues[kMaxWorkers];
    int32_t m_wantedWorkers = 0;
    bool m_workersStarted = false;
    int32_t m_workerCount = 0;  // running; written once, under m_lock
    int32_t m_laneCount = 0;    // lanes running; written once, under m_lock
    bool m_hasPriority = false;
    int32_t m_priority = 0;
    std::unique_ptr<CWorkerThread[]> m_workers;           // lane k's first worker is m_workers[k]
    std::unique_ptr<CWorkerTeam> m_laneTeams[kMaxLanes];  // the lanes' other workers
    Slot m_slots[kMaxWorkers];
    bool m_busy[kMaxWorkers] = {};
    int32_t m_turn = 0;
    int32_t m_inFlight = 0;
    bool m_quit = false;
    std::atomic<bool> m_discard{false};
    std::atomic<bool> m_formatFlag{false};
    OutputCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
};
