// CMirelProcess ("VXF_Mirel"): the last filter of the chain. A frame either
// takes the direct path (enhanced in place by the active contrast filter and
// delivered on the calling thread) or is copied into a history of padded
// input pictures, enhanced there, and turned into output jobs (interpolated
// pictures and plain copies, each with its own times) that one render worker
// per processor fills and an output thread delivers in queueing order.
//
// Threads: the caller of ProcessFrame queues (and measures each motion
// pass's blocks); N render workers render; the output thread delivers (and
// drops under lateness); the motion helpers search both block grids, the
// first running the requested passes in turn with the others as its team.
// ProcessFrame, SetFrameInfo, Start and Flush exclude each other through
// m_pathLock, so a reconfiguration never replaces a buffer under a frame in
// flight.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/frame_pool.h"
#include "framework/worker_thread.h"
#include "kernels/artifact_reducer.h"
#include "kernels/edge_smoother.h"
#include "kernels/motion_search.h"
#include "kernels/sharpener.h"
#include "kvmirel/IMirelProcess.h"
#include "kvmirel/VXFilter.h"
#include "light/kvlx3.h"
#include "light/kvlx4.h"
#include "mainproc/deinterlacer.h"
#include "mainproc/frame_resizer.h"
#include "mainproc/mirel_components.h"
#include "mainproc/pixel_converter.h"

// Frame-rate conversion types; the enumerator names are also their log names.
enum ConversionType : int32_t {
    FRCVT_TYPE_1TO1 = 0,
    FRCVT_TYPE_4TO5 = 1,
    FRCVT_TYPE_3TO4 = 2,
    FRCVT_TYPE_2TO3 = 3,
    FRCVT_TYPE_3TO5 = 4,
    FRCVT_TYPE_1TO2 = 5,
    FRCVT_TYPE_2TO5 = 6,
    FRCVT_TYPE_1TO3 = 7,
    FRCVT_TYPE_1TO4 = 8,
    FRCVT_TYPE_1TO5 = 9,
    FRCVT_TYPE_1TO6 = 10,
};

// The type for an interval I between the two newest input frames (100 ns)
// and a target rate: the highest type whose threshold (I + 1) x fps reaches,
// or, with the film rule on and I of 24 or 23.976 frames per second, 1TO2
// from 48 fps up and 1TO1 below.
ConversionType ChooseConversion(int64_t interval, int32_t targetFps, bool film24);
// How long the first frame after a start leaves for, with a conversion on:
// its own duration, cut where the conversion's first output for a next frame
// starting at its stop time would begin, so the two do not overlap.
int64_t FirstFrameDuration(int64_t start, int64_t stop, int32_t targetFps, bool film24);
const wchar_t* ConversionName(int type);

// The strengths of the newest frame's enhancement from the analyser's
// (multi-processor variant) or from fixed ones (single-processor variant),
// for host strengths A (neutral 128) and B (neutral 96).
ArtifactStrength MapEnhanceStrengths(ArtifactStrength analysed, int strengthA, int strengthB);
ArtifactStrength MapSingleCpuStrengths(int strengthA, int strengthB);

class CMirelProcess;

// One job hand-over per render worker: written by the queueing thread before
// the worker's go event, cleared by the worker before its done event.
struct WorkerJobSlot {
    int32_t m_index;
    CMirelProcess* m_owner;
    CVideoFrame* m_job;
    CWorkerThread* m_worker;
    // The enhancement strengths of the frame the job was queued for: the
    // frame path rewrites its own copy for the next frame meanwhile.
    ArtifactStrength m_strength;
    // The job's place in the stream's chain of render levels, when it is
    // rendered by an interpolator (see IRenderLevelHandoff).
    bool m_takesLevel = false;
    uint32_t m_levelTurn = 0;
    // The motion pass an interpolated job reads the vectors of.
    uint32_t m_motionTurn = 0;
};

// A motion search helper's place in the team.
struct MotionTeamArg {
    CMirelProcess* m_owner;
    int32_t m_index;
};

class CMirelProcess : public VXFilter, public IMirelProcess, public IMirelProcessEx {
  public:
    explicit CMirelProcess(void* ignored);
    ~CMirelProcess() override;

    // ---- VXFilter ----
    bool QueryInterface(const wchar_t* name, void** out) override;
    // 1 after sizing (or storing a geometry without a size); 0 for a
    // geometry the shell would refuse (nothing changes) or after a failure
    // (the processor is then in bypass for good).
    int SetFrameInfo(FrameInfo info) override;
    int ProcessFrame(CVideoFrame* frame) override;
    bool QualityNotify(bool kind, int64_t late) override;
    void Start() override;
    void Flush() override;
    void Drain() override;

    // ---- IMirelProcess ----
    int SetMode(int mode) override;
    int SetSDOnly(int value) override;
    int SetFrameRate(int fps) override;
    int SetFilm24(int value) override;
    int SetPostFlag(int value) override;
    int EnableRVHD(bool on) override;
    int SetOutputSize(int width, int height) override;
    int GetOutputSize(int* width, int* height) override;
    int SetStrengthA(int value) override;
    int GetStrengthA(int* out) override;
    int SetStrengthB(int value) override;
    int GetStrengthB(int* out) override;
    int SetDeinterlaceFlags(int flags) override;
    int SetDeinterlaceParam(int value) override;
    int EnablePostFilter(bool on) override;
    bool IsMotion() override;
    bool IsHD() override;
    uint8_t* DeinterlaceFrame(uint8_t* data, uint32_t fourcc, int pitch, bool keepTop,
                              bool topFirst) override;
    int ResetDeinterlacer(bool keep) override;
    uint8_t* ConvertIn(uint8_t* data, uint32_t fourcc, int pitch, bool flip) override;
    uint8_t* ConvertOut(uint8_t* data, uint32_t fourcc, int pitch, bool flip,
                        bool doubleHeight) override;
    CVideoFrame* WeaveFieldBlend(CVideoFrame* frame, bool topFirst) override;
    CVideoFrame* WeaveField(CVideoFrame* frame, bool topFirst) override;
    CVideoFrame* AlignFrame(CVideoFrame* frame) override;
    uint8_t* DeinterlaceField(uint8_t* data, uint32_t fourcc, int pitch, bool top) override;

    // ---- IMirelProcessEx ----
    int SetParamPair(int a, int b) override;
    int SetFlagA(bool value) override;
    int SetFlagB(bool value) override;
    int SetFlagC(bool value) override;
    int SetFlagD(bool value) override;
    int SetName(const wchar_t* path) override;
    int SetThreadMode(int mode) override;

    // ---- frame-rate conversion (run by the frame path) ----
    ConversionType SelectConversion();
    void EstimateMotion();
    // False when the wait for a free output record was cancelled.
    bool QueueInterpolated(int older, int newer, int weightA, int weightB, int64_t start,
                           int64_t duration);
    bool QueueOriginal(int index, int64_t start, int64_t duration);
    void DeliverOutputs();
    static uint32_t WorkerThreadProc(void* slot);
    static uint32_t OutputThreadProc(void* owner);
    static uint32_t MotionHelperProc(void* arg);

    // Settings (written by the host's thread, read by the frame path and the
    // workers).
    std::atomic<bool> m_singleCpu;
    std::atomic<bool> m_bypass;
    std::atomic<int32_t> m_mode;
    MirelDetailSmoother m_detailSmoother;
    MirelContentAnalyzer m_analyzer;
    bool m_detailSmoothing;
    CVideoFrame m_alignedFrame;
    vxp::AlignedBuffer<uint8_t> m_alignedStorage;
    int32_t m_alignedPitch;
    int32_t m_alignedHeight;
    CVideoFrame m_wovenFrame;
    CKVLX3 m_kvlx3;
    CKVLX4 m_kvlx4;
    CMotionArtifactReducer m_reducer;
    CEdgeSmoother m_edgeSmoother;
    CSharpener m_sharpener;
    std::vector<std::unique_ptr<MirelFrameInterpolator>> m_interpolators;
    std::vector<std::unique_ptr<CFrameResizer>> m_resizers;
    MotionSearchContext m_newestBlocksGrid;
    MotionSearchContext m_previousBlocksGrid;
    // The motion searches run on m_motionHelperCount pool threads (one fewer
    // than the render workers, at most kSweepMembers), helper i being member
    // i of the team. With one helper, or when the wavefront cannot take the
    // grids, the first helper searches serially; without helpers the frame
    // path does.
    std::unique_ptr<CWorkerThread[]> m_motionHelpers;
    std::unique_ptr<MotionTeamArg[]> m_motionArgs;
    int32_t m_motionHelperCount = 0;
    bool m_parallelMotion = false;

    // One pass's pictures and the forward grid's block measures, made by the
    // frame path (EstimateMotion) for the pass that reads them; pass k uses
    // request k % 2, so the frame path prepares one pass while the one
    // before it runs.
    struct MotionRequest {
        CVideoFrame* m_prev = nullptr;
        CVideoFrame* m_newest = nullptr;
        std::vector<int32_t> m_zeroSad;   // per block of the grid
        std::vector<int32_t> m_activity;  // (the inner blocks are measured)
    };
    MotionRequest m_motionRequests[2];
    // Pass counts (from 1, wrapping): issued by the frame path, requested of
    // the first helper (see RequestWord), searched (m_motionDone: an
    // interpolated job waits until it reaches the pass the job was queued
    // after) and finished (the grids and the request are free again).
    uint32_t m_motionIssued = 0;
    CProgressWord m_motionRequested;
    CProgressWord m_motionDone;
    CProgressWord m_motionFinished;
    // The frame path's own: the first helper's job runs, from the first
    // request after the helpers start or after WaitMotionIdle.
    bool m_motionLoopRunning = false;
    // The first helper's own: the last pass it ran, the pass the members
    // read, the count it opens passes with and the one the members were
    // woken at.
    uint32_t m_motionRan = 0;
    CVideoFrame* m_motionPrev = nullptr;
    CVideoFrame* m_motionNewest = nullptr;
    int m_motionOpenCount = 0;
    int m_motionTeamBase = 0;
    // Between a team's wake and its release: an even m_motionOpen opens a
    // pass's sweeps, an odd one ends the members' jobs; the members' arrivals
    // at the end of a pass's sweeps, and the projections other members made.
    CProgressWord m_motionOpen;
    CProgressWord m_motionArrived;
    CProgressWord m_motionProjected;
    ParallelMotionPass m_forwardPass{m_previousBlocksGrid};
    ParallelMotionPass m_backwardPass{m_newestBlocksGrid};
    std::unique_ptr<CWorkerThread[]> m_workers;
    std::unique_ptr<WorkerJobSlot[]> m_workerSlots;
    std::atomic<int32_t> m_sourceType;
    std::atomic<bool> m_rvhd;
    std::atomic<int32_t> m_strengthA;
    std::atomic<int32_t> m_strengthB;
    std::atomic<int32_t> m_avDelayMs;
    std::atomic<bool> m_lastHD, m_lastMotion;
    std::atomic<int32_t> m_lastOutputWidth, m_lastOutputHeight;
    uint32_t m_frameCounter;
    uint32_t m_jobCounter;
    // Times of the last job queued since the start (valid once m_jobCounter > 0).
    int64_t m_lastJobStart = 0;
    int64_t m_lastJobStop = 0;
    bool m_scheduling = false;  // the jobs being queued are a conversion's
    // The render level passed from job to job in queueing order: the job
    // with turn m_levelTurn may read m_renderLevel, and hands both on.
    uint32_t m_levelJobs = 0;
    CProgressWord m_levelTurn;
    int32_t m_renderLevel = 4;
    std::atomic<bool> m_film24;
    std::atomic<bool> m_postFlag;
    std::atomic<int32_t> m_targetFps;
    ArtifactStrength m_enhance;
    CDeinterlacer m_deinterlacer;
    CPixelConverter m_converter;
    std::atomic<int32_t> m_outputWidth, m_outputHeight;
    CFramePool m_historyPool;
    CFramePool m_outputPool;
    int32_t m_workerCount;
    int32_t m_historyCount;
    int32_t m_outputCount;
    int32_t m_lastConversion;
    bool m_directPath;
    CWorkerThread m_outputThread;

    // The pools and components are sized for m_info (a geometry the shell
    // accepts); unsized, every frame is delivered as it arrives.
    bool m_sized;
    // The enhancement's components and the motion grids hold buffers for
    // m_info (made by the first frame that needs them since sizing).
    bool m_enhanceSized = false;
    bool m_motionSized = false;
    // Fills the newest history record's reference picture from the input
    // (see ReferenceCopy); started by the first queued frame.
    CWorkerThread m_copyThread;
    bool m_copyThreadTried = false;
    CVideoFrame* m_copyTarget = nullptr;       // written before the go event
    const CVideoFrame* m_copyInput = nullptr;  // read by the copy thread
    // The multi-processor enhancement's steps after the reducer's pass, with
    // what they read of the settings taken when the frame was enhanced.
    struct EnhanceFinish {
        bool run = false;  // false: the pass finished the picture
        bool hd = false;   // the smoothers and the sharpener follow the contrast filter
        int32_t mode = 1;
        bool contrastOn = false;
        int32_t contrastStrength = 0;
        int32_t sourceType = 0;
        ArtifactStrength strength{};  // the frame's (m_enhance once it is queued)
    };
    // Without a conversion, on five or more processors, a frame's finishing steps and its output
    // job run on the post thread while the frame path copies and cleans the next frame; that
    // frame's record moves to the front of the history only once the post thread is done, as the
    // job reads the history by position. The frame path hands over one frame at a time and waits
    // for it (WaitPost) before anything else queues, flushes or reconfigures.
    struct PostJob {
        CVideoFrame* frame = nullptr;
        EnhanceFinish finish;
        int64_t start = 0, duration = 0;
    };
    CWorkerThread m_postThread;
    bool m_postThreadTried = false;
    bool m_postPending = false;  // the frame path's own
    PostJob m_post;              // written before the go event
    // How many threads share the contrast filter's rows, and then the
    // sharpener's bands, on the post thread.
    int32_t m_postContrastMembers = 0;
    // The post thread's team for the sharpener's bands, made by its first
    // frame (null: it could not be made).
    std::unique_ptr<CWorkerTeam> m_postSharpenTeam;
    bool m_postSharpenTeamTried = false;
    // W x H of m_info, for IsHD on any thread.
    std::atomic<int64_t> m_inputPixels;
    // The header every output record gets back before it is rendered.
    FrameInfo m_jobInfo;
    CCriticalSection m_pathLock;
    // Non-zero: waits for a free output record give up (a reconfiguration
    // or the destructor wants the frame path).
    std::atomic<int32_t> m_cancelQueue;
    std::atomic<bool> m_outputStop;
    // The deinterlacer is reached from the host's thread at the chain's
    // entries and reset from whichever thread runs Start.
    CCriticalSection m_deinterlaceLock;
    // What the frame path last handed to the analyser and the reducer: the
    // host's setters only store, the frame path applies.
    int32_t m_analyzerMode;
    bool m_reducerLightMode;

  private:
    bool SizeEverything(const FrameInfo& info);
    // The reference copy of one frame, on the copy thread from construction
    // to destruction (on this thread when the copy thread is missing).
    class ReferenceCopy {
      public:
        // `byPass`: the reducer's pass is to copy it beside its own copy of
        // the input (see PassCopied).
        ReferenceCopy(CMirelProcess* owner, CVideoFrame* target, const CVideoFrame* input,
                      bool byPass);
        ~ReferenceCopy();
        ReferenceCopy(const ReferenceCopy&) = delete;
        ReferenceCopy& operator=(const ReferenceCopy&) = delete;
        bool ByPass() const { return m_byPass; }
        // Leaves the copy to the copy thread after all (to this thread
        // without one); nothing once it is started or done.
        void Start();
        // What the pass did: without its copy, this thread copies now.
        void PassCopied(bool copied);

      private:
        CMirelProcess* m_owner;
        CVideoFrame* m_target;
        const CVideoFrame* m_input;
        bool m_started = false;
        bool m_byPass = false;
    };
    static uint32_t CopyThreadProc(void* owner);
    bool SizeEnhancement();
    void MakeInterpolators();
    bool SizeMotion();
    void ResetEnhancement();
    void ResetFramePath();
    void EnterBypass();
    void WaitWorkersIdle();
    void StopWorkers();
    void StopMotionHelpers();
    // The helpers run each pass as a team (otherwise the first one alone).
    bool MotionTeamRuns() const;
    // One member per part of each sweep (the forward and backward rows of
    // each grid): the parts then never hand over block by block (a
    // preempted member would stall every member behind it). A fifth and
    // later member would only add wake-ups and a wait for its arrival: the
    // team has no more members.
    static constexpr int kSweepMembers = 4;
    // The anchor mostly lies near the top or the bottom, so each grid's
    // longer part ends up with two members; in halves of rows they search
    // side by side instead of one closely behind the other.
    static constexpr int kSweepStretches = 2;
    static int MotionHelpersFor(int renderWorkers) {
        return std::min(renderWorkers - 1, kSweepMembers);
    }
    void MeasureMotion(MotionRequest& request) const;
    void MotionRun();
    void WakeMotionTeam();
    void ReleaseMotionTeam();
    void MotionMemberLoop(int member);
    void MotionTeamStep(int member);
    // The member that projects a grid once its sweep is done (0: the first
    // helper, after the pass's hand-overs).
    int MotionProjector(bool forwardGrid) const;
    int OtherMotionProjectors() const;
    void ProjectGrid(bool forwardGrid);
    // The search of request `pass`'s pictures against each other, on this
    // thread and, with `team`, on helpers 1 and up.
    void MotionPass(uint32_t pass, bool team);
    void FillMotionRecords(const int32_t* zeroSad, const int32_t* activity, bool forwardInner,
                           bool backwardInner);
    void CopyMotionBlocks(bool forwardGrid, int row, int first, int last);
    void CopyMotionOutside(bool forwardGrid, int x0, int x1, int y0, int y1);
    // Returns once every issued pass has finished and the helpers' jobs have
    // ended (the grids and the passes' records are free).
    void WaitMotionIdle();
    void WaitForMotion(uint32_t turn) const;
    void FlushLocked();
    void ProcessQueued(CVideoFrame* frame, int split, bool convertOnly);
    // The reducer's pass (and all that runs in it), which also copies
    // input's picture into f; *finish receives the rest, for FinishMulti.
    // `overlap`: a frame may be on the post thread.
    // With `reference`, the pass also copies input into f's reference picture
    // and tells it whether it did.
    void EnhanceMulti(CVideoFrame* f, EnhanceFinish* finish, bool overlap, const CVideoFrame* input,
                      ReferenceCopy* reference);
    void FinishMulti(CVideoFrame* f, const EnhanceFinish& finish, bool onPostThread);
    bool PostThreadRuns();
    void WaitPost();
    static uint32_t PostThreadProc(void* owner);
    void EnhanceSingle(CVideoFrame* f);
    void ContrastFilter(CVideoFrame* f);
    void QueueSchedule(ConversionType type);
    bool QueueJob(bool interpolate, int older, int newer, int weightA, int weightB, int64_t start,
                  int64_t duration);
    void RenderSlot(WorkerJobSlot* slot);
    class LevelHandoff;
    // Takes the slot's level turn and hands it on unchanged.
    void PassLevelTurn(const WorkerJobSlot* slot);
    int Deliver(CVideoFrame* frame);
    bool FrameFits(const CVideoFrame* frame) const;
    void LogQualityState();
};
