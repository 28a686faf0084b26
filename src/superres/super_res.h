// CSuperRes: multi-frame super-resolution. While it is off, frames pass
// through untouched. While it is on, it copies each frame and returns at
// once: pictures of at most 720 x 576 pixels go through the pipeline (30
// frames of look-ahead, fusion on the doubled luma grid, temporal filter);
// larger ones are deblocked here and handed on at their own size. A team of
// output workers then enhances, scales to the output size, sharpens and
// raises contrast, and delivers each frame either to the next filter (when
// frame-rate conversion is wanted) or straight to the host, strictly in the
// order the frames were handed to them. Each frame goes out in one of the
// filter's output records (the worker count plus two), taken oldest first
// and only once the host has released it; a frame whose stages cannot be
// prepared goes out as its input scaled to the output size.
//
// Threads: the chain's thread (ProcessFrame and the lifecycle calls), the
// host's thread (setters), the pipeline's engine and output threads, and one
// thread per output worker, started by the first Start that finds the filter
// on and sized. Every reconfiguration takes m_lock and first waits until no
// thread of the filter holds a frame. Only Flush discards what the filter
// holds: switching off, a new geometry and a new route deliver it first, and
// a SetFrameInfo of the same sizes or a Start while running keep it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/host_records.h"
#include "framework/worker_thread.h"
#include "kernels/polyphase_scaler.h"
#include "kernels/sharpener.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/ISuperRes.h"
#include "kvmirel/VXFilter.h"
#include "light/kvlx3.h"
#include "platform/aligned_buffer.h"
#include "superres/detail_enhancer.h"
#include "superres/grain_generator.h"
#include "superres/plane_set.h"
#include "superres/super_res_artifact_reducer.h"
#include "superres/super_res_pipeline.h"

class CSuperRes;

// One output worker: the planes of the frame in hand, the record it fills
// and delivers, its own enhancers, direct-path sharpener and scalers.
struct CSuperResWorker {
    CSuperResWorker();
    ~CSuperResWorker();
    CSuperResWorker(const CSuperResWorker&) = delete;
    CSuperResWorker& operator=(const CSuperResWorker&) = delete;

    int32_t m_index = -1;
    CSuperRes* m_owner = nullptr;
    bool m_busy = false;
    // The next job writes this worker's share of the pipeline's fresh slots
    // instead of taking a frame.
    bool m_touchSlots = false;
    VXEVENT m_hTurn;  // auto-reset: this worker may deliver
    std::unique_ptr<PlaneSet> m_planes;
    // From m_records: the picture at the aligned output size, the source at
    // the aligned input size, both YV12.
    CVideoFrame* m_record = nullptr;
    bool m_failed = false;  // the stages failed: the input goes out scaled
    std::unique_ptr<CDetailEnhancer> m_enhancerBefore, m_enhancerAfter;
    std::unique_ptr<CSharpener> m_sharpener;
    // What each lazily made stage was last set up for: a change of size or
    // setting is applied before the next frame.
    struct StageSetup {
        int32_t width = 0, height = 0, stride = 0, strength = -1, radius = -1;
        float deblur = 0;
    } m_beforeSetup, m_afterSetup, m_sharpenerSetup;
    CPolyphaseScaler m_scaler2x, m_scaler1x, m_scalerChroma;
};

class CSuperRes : public VXFilter, public ISuperRes {
  public:
    static constexpr int kMaxWorkers = 8;
    static constexpr int64_t kDirectPixels = 414720;  // 720 x 576

    explicit CSuperRes(int workerCount);
    ~CSuperRes() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int SetFrameInfo(FrameInfo info) override;
    int ProcessFrame(CVideoFrame* frame) override;
    void Start() override;
    void Flush() override;
    void Drain() override;

    // The shell's hold while it reconfigures the filters behind this one:
    // waits until no output worker holds a frame, and hands out none until
    // ReleaseOutput. The pipeline keeps the frames it holds.
    void HoldOutput();
    void ReleaseOutput();

    int SetEnable(bool on) override;
    int SetOutputSize(int width, int height, int scale) override;
    int SetLevel(int level) override;
    int SetStrength(int strength) override;

    // The route: finished frames go to the next filter (true) or to the
    // host. Written by the shell's frame-rate setter, taken by ProcessFrame.
    void SetPassToNext(bool on) { m_passToNextRequested.store(on); }

    // Level table rows: fusion radius and detail-enhancer radius.
    static int FusionRadiusForLevel(int level);
    static int EnhancerRadiusForLevel(int level);
    // The output sharpening strength for a height ratio and strength.
    static int OutputSharpenStrength(float ratio, int strength);

    // State visible to tests.
    bool Enabled() const { return m_enabled; }
    bool Direct() const { return m_direct; }
    bool EnhanceBeforeScaling() const { return m_enhanceBeforeScaling; }
    float OutputRatio() const { return m_outputRatio; }
    int OutputWidth() const { return m_outputWidth; }
    int OutputHeight() const { return m_outputHeight; }
    int WorkerCount() const { return m_workerCount; }
    int Level() const { return m_level.load(); }
    int ContrastStrength() {
        int s = 0;
        m_contrast.GetStrength(&s);
        return s;
    }
    CSuperResPipeline& Pipeline() { return *m_pipeline; }
    // The deblocking strengths of the direct path's reducer.
    ReducerStrengthPair DirectStrength() const {
        return ReducerStrengthPair{m_strength.load(), 255};
    }

  private:
    static void OnPipelineOutput(void* context, PlaneSet** planes, const uint8_t* source, int size,
                                 int64_t startTime, int64_t stopTime);
    static uint32_t WorkerThreadProc(void* argument);
    static void RunWorkerJob(void* context);
    void WorkOnFrame(CSuperResWorker& w);
    void PrepareStages(CSuperResWorker& w);
    void DeliverInTurn(CSuperResWorker& w);
    void ResizeToOutput(CSuperResWorker& w, CPolyphaseScaler& scaler);
    void ScaleInputToOutput(CSuperResWorker& w);
    void QueueOutputFrame(PlaneSet** planes, const uint8_t* source, int64_t start, int64_t stop);
    void SubmitToWorker(CVideoFrame* rec, PlaneSet** planes, const uint8_t* source, int64_t start,
                        int64_t stop);
    void StartWorkerThreads();
    void StartWorkers();
    void WaitWorkersIdle();
    // Waits until neither the pipeline nor a worker holds a frame: the
    // pipeline is flushed (or drained when `drain`).
    void Quiesce(bool drain);
    void Fail();
    void SizeInput(const FrameInfo& info);
    void ApplyOutputSize();
    void StartLocked();
    void CopyIn(const CVideoFrame* frame, uint8_t* dstY, uint8_t* dstChroma, uint8_t* dstSource);

    CCriticalSection m_lock;
    // Taken by the hand-out to the workers: holding it keeps new frames
    // away from them.
    CCriticalSection m_queueLock;
    CSuperResArtifactReducer m_reducer;  // direct path
    std::unique_ptr<PlaneSet> m_directPlanes;
    vxp::AlignedBuffer<uint8_t> m_directSource;
    bool m_direct = false;
    std::atomic<bool> m_enableRequested{false};
    bool m_enabled = false;
    bool m_opened = false;
    bool m_running = false;  // Start completed with the current sizes
    std::unique_ptr<CSuperResPipeline> m_pipeline;
    bool m_enhanceBeforeScaling = true;
    std::atomic<bool> m_passToNextRequested{false};
    bool m_passToNext = false;
    CGrainGenerator m_grain;
    int32_t m_width = 0, m_height = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    int32_t m_slotSize = 0;
    int32_t m_requestedOutputWidth = 0, m_requestedOutputHeight = 0;
    int32_t m_outputWidth = 0, m_outputHeight = 0;
    int32_t m_alignedOutputWidth = 0, m_alignedOutputHeight = 0;
    int32_t m_scaledWidth = 0, m_scaledHeight = 0;
    int32_t m_scaledAlignedWidth = 0, m_scaledAlignedHeight = 0;
    int32_t m_scale = 2;
    bool m_outputSized = false;  // the worker planes fit the current sizes
    std::atomic<int32_t> m_level{6};
    std::atomic<int32_t> m_strength{128};
    FrameInfo m_savedInfo;
    float m_outputRatio = 1.0f;
    CSharpener m_sharpener;  // output sharpening, by the turn holder
    std::atomic<bool> m_stop{false};
    std::atomic<int32_t> m_turn{0};
    uint32_t m_submitted = 0;
    // The workers planned until their threads start, then the number that
    // run: sizing before the start covers every planned worker.
    int32_t m_workerCount = 0;
    bool m_threadsStarted = false;
    std::unique_ptr<CSuperResWorker[]> m_workers;
    std::unique_ptr<CWorkerThread[]> m_threads;
    CKVLX3 m_contrast;
    CVideoFrame m_scratchFrame;
    // Output records, used under m_queueLock and by the worker they are
    // handed to; rebuilt by ApplyOutputSize while every worker is idle.
    CHostRecordPool m_records;
    FrameInfo m_recordInfo;
    size_t m_sourceBytes = 0;
    // A queueing wait for a record gives up while these are raised: for a
    // flush (the frame is dropped) or for a re-sizing (it retries with the
    // new records once the re-sizing is done).
    std::atomic<int32_t> m_dropWaiting{0};
    std::atomic<int32_t> m_resizing{0};
};
