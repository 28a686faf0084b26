#include "mainproc/mirel_process.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

#include "framework/config.h"
#include "framework/error_callback.h"
#include "framework/frame_geometry.h"
#include "framework/frame_storage.h"
#include "framework/host_records.h"
#include "framework/topology.h"
#include "kvmirel/VXTypes.h"
#include "mainproc/mirel_helpers.h"
#include "mainproc/mirel_test_hooks.h"

namespace {

constexpr int64_t kSdPixels = 414720;     // 720 x 576
constexpr int64_t kSmallPixels = 176640;  // detail and edge smoothing up to here
constexpr int64_t kCifPixels = 101376;    // 352 x 288
constexpr int kMaxRenderWorkers = 8;
// From this many processors a frame's finishing steps run beside the next
// frame's cleaning; with fewer they only take processors from the reducer's
// pass (whole 1080p runs: slower on 2 and 3, no faster on 4, faster on 6 and 8).
constexpr int kOverlapWorkers = 5;
// The fewest members the reducer's pool keeps there: the motion sweep's
// two parts run two members each.
constexpr int kOverlapPassMembers = 4;
// Nearest integer, halves to even, of a single-precision value.
int Round(float v) { return static_cast<int>(std::nearbyintf(v)); }

struct ThreadStartFailure {};

// A field's artefact reducer; its worker pool is made on first sizing.
class FieldReducer : public IFieldReducer {
  public:
    void SetSize(int width, int height) override {
        if (!m_reducer) m_reducer = std::make_unique<CMotionArtifactReducer>();
        m_reducer->SetSize(width, height);
    }
    void Release() override {
        if (m_reducer) m_reducer->SetSize(0, 0);  // refused: gives up the buffers
    }
    void ProcessFrame(uint8_t* y, uint8_t* u, uint8_t* v, const FieldReducerStrength& s,
                      int stride) override {
        if (m_reducer)
            m_reducer->ProcessFrame(
                y, u, v, ArtifactStrength{s.sharpness, s.deblocking, s.temporal, s.reserved},
                stride);
    }

  private:
    std::unique_ptr<CMotionArtifactReducer> m_reducer;
};
}  // namespace

ArtifactStrength MapEnhanceStrengths(ArtifactStrength s, int a, int b) {
    if (a < 128) {
        s.m_sharpness =
            Round(static_cast<float>(s.m_sharpness) * (static_cast<float>(a) * 0.0078125f));
    } else if (a > 128) {
        const int v = s.m_sharpness;
        s.m_sharpness = Clamp255(v + Round(static_cast<float>((255 - v) * (a - 128)) / 127.0f));
    }
    if (b < 96) {
        const float f = static_cast<float>(b) / 96.0f;
        s.m_deblock = Round(static_cast<float>(s.m_deblock) * f);
        s.m_temporal = Round(static_cast<float>(s.m_temporal) * f);
    } else if (b > 96) {
        for (int32_t* v : {&s.m_deblock, &s.m_temporal})
            *v = Clamp255(*v + Round(static_cast<float>((255 - *v) * (b - 96)) / 159.0f));
    }
    return s;
}

ArtifactStrength MapSingleCpuStrengths(int a, int b) {
    ArtifactStrength s{90, 96, 96, 0};
    if (a < 128)
        s.m_sharpness = Round(static_cast<float>(a) * 0.0078125f * 90.0f);
    else if (a > 128)
        s.m_sharpness = Clamp255(90 + Round(static_cast<float>((a - 128) * 165) / 127.0f));
    if (b < 96)
        s.m_deblock = Round(96.0f * (static_cast<float>(b) / 96.0f));
    else if (b > 96)
        s.m_deblock = Clamp255(b);
    return s;
}

// ---------------------------------------------------------------- lifecycle

CMirelProcess::CMirelProcess(void* /*ignored*/)
    : VXFilter(L"VXF_Mirel"),
      m_singleCpu(false),
      m_bypass(false),
      m_mode(1),
      m_detailSmoothing(false),
      m_alignedPitch(0),
      m_alignedHeight(0),
      m_sourceType(0),
      m_rvhd(false),
      m_strengthA(128),
      m_strengthB(96),
      m_avDelayMs(0),
      m_lastHD(false),
      m_lastMotion(false),
      m_lastOutputWidth(-1),
      m_lastOutputHeight(-1),
      m_frameCounter(0),
      m_jobCounter(0),
      m_film24(false),
      m_postFlag(true),
      m_targetFps(0),
      m_enhance{128, 96, 96, 0},
      m_outputWidth(0),
      m_outputHeight(0),
      m_workerCount(1),
      m_historyCount(4),
      m_outputCount(3),
      m_lastConversion(-1),
      m_directPath(true),
      m_sized(false),
      m_inputPixels(0),
      m_cancelQueue(0),
      m_outputStop(false),
      m_analyzerMode(1),
      m_reducerLightMode(false) {
    m_info.m_fieldParity = -1;
    CCpuTopology topology;
    m_singleCpu = topology.GetWorkerCount() == 1;
    m_reducerLightMode = m_singleCpu;
    m_reducer.SetLightMode(m_reducerLightMode);
    // From kOverlapWorkers processors up, the post thread and the host's
    // own threads run beside the reducer's passes: a pass with a member for
    // every processor then keeps waiting at its meetings for members that
    // are not running (whole 1080p runs: 5 members 14% faster than 8 on 8
    // processors, and 4 the fastest on 5 to 7).
    const int processors = vxp::GetProcessorCount();
    if (processors >= kOverlapWorkers) {
        const int poolMembers = std::max(kOverlapPassMembers, processors - 3);
        m_reducer.LimitPool(poolMembers);
        // The contrast filter on the post thread shares its rows only with
        // the processors the pass leaves (whole 1080p mode 4 runs: 2 members
        // 5% faster than 6 on 6 processors, 3 2% faster than 8 on 8).
        m_postContrastMembers = std::max(2, processors - poolMembers);
    }

    m_deinterlacer.SetFieldReducers(std::make_unique<FieldReducer>(),
                                    std::make_unique<FieldReducer>());

    // Made by the first queued frame (see SizeEnhancement).
    m_interpolators.resize(1);
    m_resizers.push_back(std::make_unique<CFrameResizer>());
    m_workers.reset(new CWorkerThread[1]);
    m_workerSlots.reset(new WorkerJobSlot[1]);
    m_workerSlots[0] = WorkerJobSlot{0, this, nullptr, &m_workers[0], m_enhance};
    bool started = m_workers[0].Start(&WorkerThreadProc, &m_workerSlots[0]) == 0;
    if (started) {
        vxp::ResetEvent(m_workers[0].m_hDone);
        vxp::SetEvent(m_workers[0].m_hGo);
    }
    started = m_outputThread.Start(&OutputThreadProc, this) == 0 && started;
    // Without its threads the processor can only pass frames on.
    if (!started) EnterBypass();
}

CMirelProcess::~CMirelProcess() {
    // Waits for free output records give up from now on, so a frame blocked
    // in the frame path (a host that keeps its frames) returns.
    m_cancelQueue.fetch_add(1);
    m_outputStop = true;
    {
        CScopedLock lock(m_pathLock);
        WaitWorkersIdle();
    }
    m_postThread.Stop();
    m_postSharpenTeam.reset();
    StopMotionHelpers();
    StopWorkers();
    m_outputThread.Stop();
    m_copyThread.Stop();
    // Jobs still queued were never handed to the host; delivered records
    // may still be in its hands.
    const int32_t undelivered = m_outputPool.m_pending;
    for (int i = 0; i < m_outputPool.Size(); ++i) {
        CVideoFrame* f = m_outputPool.At(i);
        if (i < undelivered)
            delete f;
        else
            host_records::Retire(f);
    }
    m_outputPool.m_frames.clear();
    host_records::Reap();
}

void CMirelProcess::EnterBypass() {
    ReportErrorCallback();
    m_bypass = true;
    m_rvhd = false;
    m_targetFps = 0;
    m_sized = false;
}

void CMirelProcess::WaitWorkersIdle() {
    WaitPost();
    WaitMotionIdle();
    // Every started worker owes exactly one done signal while idle: take it
    // and give it back.
    for (int i = 0; i < m_workerCount; ++i) {
        if (!m_workers[i].m_hThread) continue;
        vxp::WaitForEvent(m_workers[i].m_hDone, vxp::kInfinite);
        vxp::SetEvent(m_workers[i].m_hDone);
    }
}

void CMirelProcess::StopWorkers() { StopWorkerThreads(m_workers.get(), m_workerCount); }

void CMirelProcess::StopMotionHelpers() {
    StopWorkerThreads(m_motionHelpers.get(), m_motionHelperCount);
    m_motionHelperCount = 0;
    m_parallelMotion = false;
}

bool CMirelProcess::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name) return false;
    if (std::wcscmp(name, L"IMirelProcess") == 0) {
        *out = static_cast<IMirelProcess*>(this);
        return true;
    }
    if (std::wcscmp(name, L"IMirelProcessEx") == 0) {
        *out = static_cast<IMirelProcessEx*>(this);
        return true;
    }
    return m_kvlx3.QueryInterface(name, out) || m_kvlx4.QueryInterface(name, out);
}

int CMirelProcess::SetFrameInfo(FrameInfo info) {
    host_records::Reap();
    const bool noSize = info.m_width <= 0 || info.m_height <= 0;
    if (!noSize && !IsValidFrameInfo(info)) return 0;
    m_cancelQueue.fetch_add(1);
    CScopedLock lock(m_pathLock);
    m_cancelQueue.fetch_sub(1);
    // Nothing is replaced while a job is queued or a worker renders.
    FlushLocked();
    WaitWorkersIdle();
    if (noSize) {
        // Stored, nothing sized: frames pass on as they arrive until a size
        // is known.
        VXFilter::SetFrameInfo(info);
        m_inputPixels = 0;
        m_outputWidth = info.m_outputWidth;
        m_outputHeight = info.m_outputHeight;
        m_sized = false;
        return 1;
    }
    if (m_bypass) {
        VXFilter::SetFrameInfo(info);
        return 0;
    }
    return SizeEverything(info) ? 1 : 0;
}

bool CMirelProcess::SizeEverything(const FrameInfo& info) {
    const bool wasSized = m_sized;
    m_sized = false;
    try {
        const int W = info.m_width, H = info.m_height;
        const int64_t pixels = static_cast<int64_t>(W) * H;
        // More render workers than this buy nothing: the output thread hands
        // out the jobs of at most a few frames at a time.
        int n = std::clamp(vxp::GetProcessorCount(), 1, kMaxRenderWorkers);
        if (m_mode == 3 && pixels > kSdPixels) n = 1;
        const bool sameGeometry =
            wasSized && n == m_workerCount && std::memcmp(&info, &m_info, sizeof(FrameInfo)) == 0;
        if (n != m_workerCount) {
            // Everything new is made before anything old goes.
            std::vector<std::unique_ptr<MirelFrameInterpolator>> interpolators;
            std::vector<std::unique_ptr<CFrameResizer>> resizers;
            for (int i = 0; i < n; ++i) {
                interpolators.emplace_back();
                resizers.push_back(std::make_unique<CFrameResizer>());
            }
            std::unique_ptr<CWorkerThread[]> workers(new CWorkerThread[n]);
            std::unique_ptr<WorkerJobSlot[]> slots(new WorkerJobSlot[n]);
            const int helperCount = MotionHelpersFor(n);
            std::unique_ptr<CWorkerThread[]> helpers(new CWorkerThread[helperCount]);
            std::unique_ptr<MotionTeamArg[]> helperArgs(new MotionTeamArg[helperCount]);
            std::vector<void*> helperContexts(helperCount);
            for (int i = 0; i < helperCount; ++i) {
                helperArgs[i] = MotionTeamArg{this, i};
                helperContexts[i] = &helperArgs[i];
            }
            StopMotionHelpers();
            StopWorkers();
            m_interpolators.swap(interpolators);
            m_resizers.swap(resizers);
            m_workers.swap(workers);
            m_workerSlots.swap(slots);
            m_workerCount = n;
            m_outputCount = n + 2;
            // A job still to be rendered is one of the last n queued (each
            // worker's newest), so the oldest of n + 3 records is free when a
            // frame takes it, even with the frame before still on the post
            // thread, unqueued.
            m_historyCount = n + 3;
            for (int i = 0; i < n; ++i) {
                m_workerSlots[i] = WorkerJobSlot{i, this, nullptr, &m_workers[i], m_enhance};
                if (m_workers[i].Start(&WorkerThreadProc, &m_workerSlots[i]) != 0)
                    throw ThreadStartFailure();
                vxp::ResetEvent(m_workers[i].m_hDone);
                vxp::SetEvent(m_workers[i].m_hGo);
            }
            // Helpers that fail to start leave the searches to fewer members.
            m_motionHelpers.swap(helpers);
            m_motionArgs.swap(helperArgs);
            m_motionHelperCount = StartWorkers(m_motionHelpers.get(), helperCount,
                                               &MotionHelperProc, helperContexts.data());
            m_motionLoopRunning = false;
        }
        VXFilter::SetFrameInfo(info);
        m_inputPixels = pixels;
        m_converter.Init(W, H, W);
        {
            CScopedLock lock(m_deinterlaceLock);
            m_deinterlacer.SetFrameInfo(W, H, info.m_outputWidth, info.m_outputHeight);
        }
        m_outputWidth = info.m_outputWidth;
        m_outputHeight = info.m_outputHeight;
        // The same geometry again, with the same team (a host that
        // reconfigures with what it gave before) keeps the pools and what
        // is sized for them: only the frame path starts again.
        if (mirel_test_hooks::TakeSizingFailure()) throw std::bad_alloc();
        m_detailSmoothing = m_mode == 2 && pixels <= kSmallPixels;
        if (sameGeometry) {
            m_sized = true;
            ResetFramePath();
            return true;
        }

        // History records carry the padded pitch as their own: their planes
        // are laid out with it, and everything that reads a record through
        // its header (the contrast filters) must step rows by it.
        FrameInfo historyInfo = info;
        historyInfo.m_pitch = info.m_paddedPitch;
        CFramePool history, output;
        history.CreateFrames(m_historyCount);
        for (CVideoFrame* f : history.m_frames) {
            f->m_info = historyInfo;
            f->Allocate(true, false, 16);
        }
        // The output picture is needed whenever the output size differs
        // from the input, smaller included: the resizer scales into it.
        const bool scaled = info.m_outputWidth != W || info.m_outputHeight != H;
        output.CreateFrames(m_outputCount);
        for (CVideoFrame* f : output.m_frames) {
            f->m_info = info;
            f->Allocate(false, scaled, 16);
        }
        m_historyPool.m_frames.swap(history.m_frames);
        {
            CScopedLock poolLock(m_outputPool.m_lock);
            m_outputPool.m_frames.swap(output.m_frames);
            m_outputPool.m_pending = 0;
        }
        // The old history goes with `history`; old output records the host
        // still holds stay alive until it releases them.
        for (CVideoFrame* f : output.m_frames) host_records::Retire(f);
        output.m_frames.clear();

        if (g_registryConfig.m_dumpInfo)
            DebugPrint(
                L"CMirelProcess::SetFrameInfo Input %dx%d, Output %dx%d, %d thread(s), queuing %d "
                L"frames",
                W, H, info.m_outputWidth, info.m_outputHeight, m_workerCount, m_workerCount + 2);

        bool ok = true;
        for (int i = 0; i < m_workerCount; ++i) {
            if (m_interpolators[i])
                m_interpolators[i]->SetGrid(info.m_paddedPitch, info.m_paddedHeight);
            ok = m_resizers[i]->SetSizes(W, H, info.m_bufferWidth, info.m_paddedPitch,
                                         info.m_outputWidth, info.m_outputHeight,
                                         info.m_outputWidth) &&
                 ok;
        }
        // The enhancement's components and the motion grids are sized by the
        // first frame that needs them (see SizeEnhancement, SizeMotion).
        m_enhanceSized = false;
        m_motionSized = false;
        m_newestBlocksGrid.Release();
        m_previousBlocksGrid.Release();
        m_parallelMotion = false;
        // A component that refuses an accepted geometry is a sizing failure.
        if (!ok) throw std::bad_alloc();

        // Output records go back to this header (views on their own
        // picture) before every render.
        m_jobInfo = info;
        m_jobInfo.m_pitch = info.m_bufferWidth;
        m_sized = true;
        // A new size starts the frame path again: no job may name a
        // history record that holds no picture yet.
        ResetFramePath();
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const ThreadStartFailure&) {
    }
    EnterBypass();
    return false;
}

void CMirelProcess::ResetFramePath() {
    m_avDelayMs = 0;
    m_frameCounter = 0;
    m_jobCounter = 0;
    m_lastHD = false;
    m_lastOutputWidth = -1;
    m_lastOutputHeight = -1;
    if (m_newestBlocksGrid.m_allocated) m_newestBlocksGrid.ResetProjection();
    if (m_previousBlocksGrid.m_allocated) m_previousBlocksGrid.ResetProjection();
    for (auto& interpolator : m_interpolators)
        if (interpolator) interpolator->ResetLevel();
    m_levelJobs = 0;
    m_levelTurn.Reset(0);
    m_renderLevel = 4;
    {
        // Free records are already signalled; a record the host still holds
        // stays reserved until the host releases it.
        CScopedLock poolLock(m_outputPool.m_lock);
        for (CVideoFrame* f : m_outputPool.m_frames) vxp::ResetEvent(f->m_hReady);
        m_outputPool.m_pending = 0;
    }
    m_historyPool.m_pending = 0;
    m_lastConversion = -1;
    {
        CScopedLock lock(m_deinterlaceLock);
        m_deinterlacer.Reset(false);
    }
    if (m_enhanceSized) ResetEnhancement();
}

void CMirelProcess::ResetEnhancement() {
    m_reducer.Reset();
    m_analyzer.Reset();
    m_detailSmoother.Reset();
}

// Sized by the first frame that is enhanced rather than with the pools (as
// are the interpolators and the motion grids): the direct path, which most
// hosts never leave, and a frame-rate conversion alone use none of these
// buffers, and zero-filling them was the largest part of a short run.
// The state afterwards is what sizing and a reset of the frame path would
// have left, as no frame reached them since.
bool CMirelProcess::SizeEnhancement() {
    if (m_enhanceSized) return true;
    const FrameInfo& i = m_info;

    bool ok = m_reducer.SetSize(i.m_bufferWidth, i.m_bufferHeight);
    ok = m_edgeSmoother.SetSize(i.m_bufferWidth, i.m_bufferHeight) && ok;
    ok = m_sharpener.SetSize(i.m_bufferWidth, i.m_bufferHeight, i.m_paddedPitch) && ok;
    m_analyzer.SetSize(i.m_bufferWidth, i.m_bufferHeight, i.m_paddedPitch);
    m_detailSmoother.SetSize(i.m_bufferWidth, i.m_bufferHeight, i.m_paddedPitch);
    if (!ok) return false;
    ResetEnhancement();
    m_enhanceSized = true;
    return true;
}

// Every job a render worker takes goes through its interpolator.
void CMirelProcess::MakeInterpolators() {
    for (auto& interpolator : m_interpolators) {
        if (interpolator) continue;
        interpolator = std::make_unique<MirelFrameInterpolator>();
        interpolator->SetGrid(m_info.m_paddedPitch, m_info.m_paddedHeight);
        interpolator->ResetLevel();
    }
}

// The motion grids are only searched with a target frame rate.
bool CMirelProcess::SizeMotion() {
    if (m_motionSized) return true;
    const FrameInfo& i = m_info;
    m_parallelMotion = false;
    if (!m_newestBlocksGrid.Allocate(i.m_paddedPitch, i.m_paddedHeight, 128, 1) ||
        !m_previousBlocksGrid.Allocate(i.m_paddedPitch, i.m_paddedHeight, 128, 1))
        return false;
    for (MotionRequest& r : m_motionRequests) {
        r.m_zeroSad.assign(static_cast<size_t>(m_previousBlocksGrid.m_blockCount), 0);
        r.m_activity.assign(static_cast<size_t>(m_previousBlocksGrid.m_blockCount), 0);
    }
    if (m_motionHelperCount > 0) {
        const int members = m_motionHelperCount + 1;
        m_parallelMotion = m_forwardPass.Prepare(members, kSweepStretches) &&
                           m_backwardPass.Prepare(members, kSweepStretches);
    }
    m_newestBlocksGrid.ResetProjection();
    m_previousBlocksGrid.ResetProjection();
    m_motionSized = true;
    return true;
}

void CMirelProcess::Start() {
    CScopedLock lock(m_pathLock);
    // Whatever is queued leaves first, and no worker still renders into a
    // record whose events are reset below.
    FlushLocked();
    WaitWorkersIdle();
    try {
        ResetFramePath();
    } catch (const std::bad_alloc&) {
        EnterBypass();
    }
}

void CMirelProcess::FlushLocked() {
    WaitPost();
    if (!m_outputThread.m_hThread) return;
    vxp::ResetEvent(m_outputThread.m_hDone);
    vxp::SetEvent(m_outputThread.m_hGo);
    vxp::WaitForEvent(m_outputThread.m_hDone, vxp::kInfinite);
}

void CMirelProcess::Flush() {
    CScopedLock lock(m_pathLock);
    FlushLocked();
}

void CMirelProcess::Drain() { Flush(); }

bool CMirelProcess::QualityNotify(bool /*kind*/, int64_t late) {
    const int64_t ms = late / 10000;
    m_avDelayMs = static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
    LogQualityState();
    return true;
}

void CMirelProcess::LogQualityState() {
    const bool motion = IsMotion(), hd = IsHD();
    const int32_t w = m_outputWidth, h = m_outputHeight;
    if (motion == m_lastMotion && hd == m_lastHD && w == m_lastOutputWidth &&
        h == m_lastOutputHeight)
        return;
    if (g_registryConfig.m_dumpInfo)
        DebugPrint(L"[QC] HD:%ls %dx%d Motion:%ls", hd ? L"O" : L"X", w, h, motion ? L"O" : L"X");
    m_lastMotion = motion;
    m_lastHD = hd;
    m_lastOutputWidth = w;
    m_lastOutputHeight = h;
}

bool CMirelProcess::IsHD() {
    if (m_bypass) return false;
    if (m_sourceType != 0 && m_inputPixels > kSdPixels) return false;
    return m_rvhd;
}

bool CMirelProcess::IsMotion() { return !m_bypass && m_targetFps > 0; }

// ---------------------------------------------------------------- frame path

int CMirelProcess::Deliver(CVideoFrame* frame) { return m_root ? m_root->DeliverFrame(frame) : 0; }

bool CMirelProcess::FrameFits(const CVideoFrame* f) const {
    const FrameInfo& h = f->m_info;
    return h.m_width == m_info.m_width && h.m_height == m_info.m_height && h.m_pitch >= h.m_width &&
           f->m_picture.m_y && f->m_picture.m_u && f->m_picture.m_v;
}

void CMirelProcess::ContrastFilter(CVideoFrame* f) {
    m_kvlx3.Core().SetTeamLimit(0);
    if (m_mode == 2)
        m_kvlx4.ProcessFrame(f);
    else
        m_kvlx3.ProcessFrame(f);
}

int CMirelProcess::ProcessFrame(CVideoFrame* frame) {
    if (!frame) return 0;
    CScopedLock lock(m_pathLock);
    if (m_bypass || !m_sized) return Deliver(frame);
    const bool convertOnly = m_mode == 3;
    int split = 0;
    if (m_root) m_root->GetSplitMode(&split);
    const bool larger = m_outputWidth > m_info.m_width || m_outputHeight > m_info.m_height;
    const bool direct = !IsMotion() && split == 0 && !IsHD() && !larger;
    if (direct != m_directPath) {
        FlushLocked();
        WaitWorkersIdle();
        ResetFramePath();
        m_directPath = direct;
    }
    if (direct) {
        if (!convertOnly) ContrastFilter(frame);
        return Deliver(frame);
    }
    // A frame of another size than the pools were made for passes on as
    // it is rather than being copied out of bounds (after the frame before).
    if (!FrameFits(frame)) {
        WaitPost();
        return Deliver(frame);
    }
    ProcessQueued(frame, split, convertOnly);
    return 1;
}

void CMirelProcess::ProcessQueued(CVideoFrame* frame, int split, bool convertOnly) {
    // Read once: the sizing below and the conversion must agree on it.
    const bool motion = IsMotion();
    const bool single = m_singleCpu;
    bool sized = false;
    try {
        MakeInterpolators();
        const bool enhanced = IsHD() || mirel_test_hooks::EagerEnhancementSizing();
        sized = (convertOnly || !enhanced || SizeEnhancement()) && (!motion || SizeMotion());
    } catch (const std::bad_alloc&) {
    }
    if (!sized) {
        // As a sizing failure in SetFrameInfo: the processor passes frames on.
        WaitPost();
        EnterBypass();
        Deliver(frame);
        return;
    }
    const bool withSource =
        split != 0 && frame->m_source.m_y && frame->m_source.m_u && frame->m_source.m_v;
    // The record the input goes to: the oldest, which PushInput takes.
    if (m_historyPool.m_frames.empty()) return;
    const bool overlap =
        !convertOnly && !single && !motion && m_workerCount >= kOverlapWorkers && PostThreadRuns();
    if (!overlap) WaitPost();
    CVideoFrame* f = m_historyPool.m_frames.back();
    EnhanceFinish finish;
    {
        // The reference (the unenhanced picture, which the motion search
        // and the interpolators read) is copied from the input on the copy
        // thread, or by the reducer's pass, while this thread has the
        // record's own picture copied and enhanced; both are done before
        // anything is queued.
        // The multi-processor enhancement takes the picture from the input
        // itself (the reducer's pass copies it straight into its work
        // planes, and the record gets only the result).
        const bool copyInPass = !convertOnly && !single;
        // The pass copies the reference too, beside its own copy, rather than
        // leave it to a thread that would take processors from the pass
        // (whole 1080p runs: 10% faster on 2 processors, 2-4% on 1, 3 and 8,
        // the same on 4 and 5).
        ReferenceCopy copy(this, f, frame, copyInPass);
        if (copyInPass) {
            m_historyPool.CopyIntoOldest(frame, withSource, false);
            if (!overlap) m_historyPool.MakeOldestNewest();
        } else {
            m_historyPool.PushInput(frame, withSource);
        }
        // The history keeps the pool's geometry; only the field parity
        // travels with the picture.
        f->m_info.m_fieldParity = frame->m_info.m_fieldParity;
        ++m_frameCounter;
        if (!convertOnly) {
            if (single) {
                EnhanceSingle(f);
            } else {
                EnhanceMulti(f, &finish, overlap, frame, &copy);
                if (!overlap) {
                    m_enhance = finish.strength;
                    FinishMulti(f, finish, false);
                }
            }
        }
    }
    if (overlap) {
        WaitPost();
        m_historyPool.MakeOldestNewest();
        m_enhance = finish.strength;
        // A frame that the pass finished is queued here, as without the
        // post thread.
        if (finish.run) {
            m_post.frame = f;
            m_post.finish = finish;
            m_post.start = f->m_startTime;
            m_post.duration = Narrow(static_cast<__int128>(f->m_stopTime) - f->m_startTime);
            vxp::ResetEvent(m_postThread.m_hDone);
            vxp::SetEvent(m_postThread.m_hGo);
            m_postPending = true;
            return;
        }
    }
    if (!f->m_noRateConversion && motion && m_frameCounter >= 2) {
        const ConversionType type = SelectConversion();
        if (type != FRCVT_TYPE_1TO1) {
            EstimateMotion();
            QueueSchedule(type);
            return;
        }
    }
    const bool first = !f->m_noRateConversion && motion && m_frameCounter == 1;
    QueueOriginal(0, f->m_startTime,
                  first ? FirstFrameDuration(f->m_startTime, f->m_stopTime, m_targetFps, m_film24)
                        : Narrow(static_cast<__int128>(f->m_stopTime) - f->m_startTime));
}

bool CMirelProcess::PostThreadRuns() {
    if (!m_postThreadTried) {
        m_postThreadTried = true;
        m_postThread.Start(&PostThreadProc, this);
    }
    return m_postThread.m_hThread != nullptr;
}

void CMirelProcess::WaitPost() {
    if (!m_postPending) return;
    vxp::WaitForEvent(m_postThread.m_hDone, vxp::kInfinite);
    m_postPending = false;
}

uint32_t CMirelProcess::PostThreadProc(void* owner) {
    CMirelProcess* self = static_cast<CMirelProcess*>(owner);
    return self->m_postThread.RunPoolLoop(
        [](void* context) {
            CMirelProcess* p = static_cast<CMirelProcess*>(context);
            const PostJob& job = p->m_post;
            p->FinishMulti(job.frame, job.finish, true);
            p->QueueOriginal(0, job.start, job.duration);
        },
        self);
}

CMirelProcess::ReferenceCopy::ReferenceCopy(CMirelProcess* owner, CVideoFrame* target,
                                            const CVideoFrame* input, bool byPass)
    : m_owner(owner), m_target(target), m_input(input), m_byPass(true) {
    if (!byPass) Start();
}

void CMirelProcess::ReferenceCopy::Start() {
    if (!m_byPass) return;
    m_byPass = false;
    CMirelProcess* owner = m_owner;
    CWorkerThread& t = owner->m_copyThread;
    if (!owner->m_copyThreadTried) {
        owner->m_copyThreadTried = true;
        t.Start(&CopyThreadProc, owner);
    }
    if (!t.m_hThread) {
        CopyFrameReference(*m_target, m_input);
        return;
    }
    owner->m_copyTarget = m_target;
    owner->m_copyInput = m_input;
    vxp::ResetEvent(t.m_hDone);
    vxp::SetEvent(t.m_hGo);
    m_started = true;
}

CMirelProcess::ReferenceCopy::~ReferenceCopy() {
    if (m_started) vxp::WaitForEvent(m_owner->m_copyThread.m_hDone, vxp::kInfinite);
    PassCopied(false);
}

void CMirelProcess::ReferenceCopy::PassCopied(bool copied) {
    if (!m_byPass) return;
    m_byPass = false;
    if (!copied) CopyFrameReference(*m_target, m_input);
}

uint32_t CMirelProcess::CopyThreadProc(void* owner) {
    CMirelProcess* self = static_cast<CMirelProcess*>(owner);
    return self->m_copyThread.RunPoolLoop(
        [](void* context) {
            CMirelProcess* p = static_cast<CMirelProcess*>(context);
            CopyFrameReference(*p->m_copyTarget, p->m_copyInput);
        },
        self);
}

namespace {

// The steps of a multi-processor enhancement that run in the reducer's pass:
// the blockiness measure beside the reducer's copy, the strengths from it,
// the noise measure of the cleaned picture and, when nothing else changes
// the picture between them, the sharpener's bands.
struct PooledEnhancement {
    CContentAnalyzer* analyzer;
    bool measuring;  // BeginUpdate took the picture
    CMotionArtifactReducer* reducer;
    CSharpener* sharpener;
    ArtifactStrength* enhance;
    int strengthA, strengthB;
    const uint8_t* luma;
    uint8_t* sharpened;  // null: the sharpener runs later, on its own
    bool deinterlaced;
    // The record and input whose reference the pass copies, and the rows it
    // copied.
    CVideoFrame* record;
    const CVideoFrame* input;
    std::atomic<int> referenceRows{0};

    static void CopyReference(void* context, int r) {
        PooledEnhancement* p = static_cast<PooledEnhancement*>(context);
        CopyFrameReferenceChunk(*p->record, p->input, r);
        p->referenceRows.fetch_add(1, std::memory_order_relaxed);
    }

    static void Measure(void* context, int member, int members) {
        static_cast<PooledEnhancement*>(context)->analyzer->MeasureBand(member, members);
    }
    static ArtifactStrength Strength(void* context) {
        PooledEnhancement* p = static_cast<PooledEnhancement*>(context);
        if (p->measuring) p->analyzer->EndUpdate();
        const ArtifactStrength analysed{p->analyzer->GetStat(6), p->analyzer->GetStat(7),
                                        p->analyzer->GetStat(8), 0};
        *p->enhance = MapEnhanceStrengths(analysed, p->strengthA, p->strengthB);
        return *p->enhance;
    }
    static bool After(void* context) {
        PooledEnhancement* p = static_cast<PooledEnhancement*>(context);
        p->analyzer->MeasureNoise(p->reducer->GetMotionField(), p->reducer->BlocksAcross(),
                                  p->reducer->BlocksDown(), p->luma);
        if (!p->sharpened) return false;
        const int s = p->enhance->m_sharpness;
        return p->sharpener->BeginBands(p->sharpened, p->deinterlaced ? (3 * s) / 4 : s,
                                        p->reducer->PoolMembers());
    }
    static void Sharpen(void* context, int member, int) {
        static_cast<PooledEnhancement*>(context)->sharpener->SharpenBand(member);
    }
};

}  // namespace

void CMirelProcess::EnhanceMulti(CVideoFrame* f, EnhanceFinish* finish, bool overlap,
                                 const CVideoFrame* input, ReferenceCopy* reference) {
    uint8_t* y = f->m_picture.m_y;
    uint8_t* u = f->m_picture.m_u;
    uint8_t* v = f->m_picture.m_v;
    const int a = m_strengthA, b = m_strengthB;
    // Sized by ProcessQueued unless the host switched the enhancement on
    // since: this frame then passes unenhanced and the next sizes it.
    const bool hd = IsHD() && m_enhanceSized;
    const FrameInfo& i = m_info;
    if (m_analyzerMode != m_mode) {
        m_analyzerMode = m_mode;
        m_analyzer.SetMode(m_analyzerMode);
    }
    if (m_reducerLightMode != m_singleCpu) {
        m_reducerLightMode = m_singleCpu;
        m_reducer.SetLightMode(m_reducerLightMode);
    }
    const bool small = static_cast<int64_t>(f->m_info.m_width) * f->m_info.m_height <= kSmallPixels;
    bool contrast = false;
    if (m_mode == 2)
        m_kvlx4.GetEnable(&contrast);
    else
        m_kvlx3.GetEnable(&contrast);
    // The sharpener reads what the reducer wrote; with no contrast filter
    // or smoother between them its bands close the reducer's pass, and the
    // contrast filter, switched off, is not called.
    const bool reduce = hd && a != 0 && !f->m_skipArtifactReduction;
    const bool sharpenInPass = reduce && !contrast && !m_detailSmoothing && !small;
    // The reducer's pass copies the input into its work planes, where the
    // blockiness measure reads it, and writes the record.
    const bool fromInput = reduce && m_reducer.Width() > 0;
    // Without the pass's copy the copy thread takes the reference after all.
    if (reference && !fromInput) reference->Start();
    if (!fromInput) {
        for (int k = 0, chunks = InputPictureChunks(*f); k < chunks; ++k)
            CopyInputPictureChunk(*f, input, k);
    }
    // The strengths go to m_enhance only when the frame is queued: the job
    // on the post thread may still read the last frame's.
    ArtifactStrength enhance = m_enhance;
    if (reduce) {
        // The sharpener in the pass is the one the post thread may be using.
        if (sharpenInPass && overlap) WaitPost();
        PooledEnhancement pass{&m_analyzer,
                               fromInput
                                   ? m_analyzer.BeginUpdate(m_reducer.WorkLuma(), m_reducer.Width())
                                   : m_analyzer.BeginUpdate(y),
                               &m_reducer,
                               &m_sharpener,
                               &enhance,
                               a,
                               b,
                               y,
                               sharpenInPass ? y : nullptr,
                               f->m_deinterlaced,
                               f,
                               input};
        ReducerFrameHooks hooks;
        hooks.context = &pass;
        if (fromInput) {
            hooks.source[0] = input->m_picture.m_y;
            hooks.source[1] = input->m_picture.m_u;
            hooks.source[2] = input->m_picture.m_v;
            hooks.sourceStride = input->m_info.m_pitch;
            hooks.sourceWidth = f->m_info.m_width;
            hooks.sourceHeight = f->m_info.m_height;
            if (reference && reference->ByPass()) hooks.copied = &PooledEnhancement::CopyReference;
        }
        if (pass.measuring) hooks.measure = &PooledEnhancement::Measure;
        hooks.strength = &PooledEnhancement::Strength;
        hooks.after = &PooledEnhancement::After;
        if (sharpenInPass) hooks.finish = &PooledEnhancement::Sharpen;
        m_reducer.ProcessFrame(y, u, v, hooks, i.m_paddedPitch);
        // The pool's wake at the end of the pass orders its rows before this.
        if (reference)
            reference->PassCopied(hooks.copied &&
                                  pass.referenceRows.load(std::memory_order_relaxed) ==
                                      InputPictureChunks(*f));
    } else if (hd && a != 0) {
        // The blockiness measure in bands on the reducer's pool.
        if (m_analyzer.BeginUpdate(y)) {
            m_reducer.RunOnWorkers(
                [](void* analyzer, int band, int bands) {
                    static_cast<CContentAnalyzer*>(analyzer)->MeasureBand(band, bands);
                },
                &m_analyzer);
            m_analyzer.EndUpdate();
        }
        const ArtifactStrength analysed{m_analyzer.GetStat(6), m_analyzer.GetStat(7),
                                        m_analyzer.GetStat(8), 0};
        enhance = MapEnhanceStrengths(analysed, a, b);
    }
    *finish = EnhanceFinish{};
    finish->strength = enhance;
    if (sharpenInPass) return;
    finish->run = true;
    finish->hd = hd && a != 0;
    finish->mode = m_mode;
    bool on = false;
    int strength = 0;
    if (finish->mode == 2) {
        m_kvlx4.GetEnable(&on);
        m_kvlx4.GetStrength(&strength);
    } else {
        m_kvlx3.GetEnable(&on);
        m_kvlx3.GetStrength(&strength);
    }
    finish->contrastOn = on;
    finish->contrastStrength = strength;
    finish->sourceType = m_sourceType;
}

void CMirelProcess::FinishMulti(CVideoFrame* f, const EnhanceFinish& e, bool onPostThread) {
    if (!e.run) return;
    m_kvlx3.Core().SetTeamLimit(onPostThread ? m_postContrastMembers : 0);
    if (e.mode == 2)
        m_kvlx4.ProcessFrameAs(f, e.contrastOn, e.contrastStrength);
    else
        m_kvlx3.ProcessFrameAs(f, e.contrastOn, e.contrastStrength);
    if (!e.hd) return;
    uint8_t* y = f->m_picture.m_y;
    const FrameInfo& i = m_info;
    const bool small = static_cast<int64_t>(f->m_info.m_width) * f->m_info.m_height <= kSmallPixels;
    if (m_detailSmoothing) m_detailSmoother.Process(y, f->m_picture.m_v, f->m_picture.m_u, true);
    if (small)
        m_edgeSmoother.Process(y, y, i.m_bufferHeight, i.m_bufferWidth, i.m_paddedPitch,
                               i.m_paddedPitch, e.sourceType != 3);
    const int s = e.strength.m_sharpness;
    const int strength = f->m_deinterlaced ? (3 * s) / 4 : s;
    // One band of the sharpener's rows, for whichever pool runs them.
    void (*const sharpenBand)(void*, int, int) = [](void* sharpener, int band, int) {
        static_cast<CSharpener*>(sharpener)->SharpenBand(band);
    };
    if (!onPostThread) {
        // The sharpener's rows in bands on the reducer's idle pool.
        if (m_sharpener.BeginBands(y, strength, m_reducer.PoolMembers()))
            m_reducer.RunOnWorkers(sharpenBand, &m_sharpener);
        return;
    }
    // The reducer's pool cleans the next frame meanwhile: the bands go to as
    // many threads as the contrast filter's rows did, the processors the pass
    // leaves. On this thread alone the sharpening made the post thread's
    // frame as long as the next frame's pass (whole 1080p mode 4 runs on 8
    // processors: 0.56-0.60 s against 0.68-0.79).
    if (!m_postSharpenTeamTried) {
        m_postSharpenTeamTried = true;
        if (m_postContrastMembers > 1) {
            try {
                m_postSharpenTeam = std::make_unique<CWorkerTeam>(m_postContrastMembers - 1);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    CWorkerTeam* team = m_postSharpenTeam.get();
    if (!team || team->Members() < 2) {
        m_sharpener.Apply(y, strength);
        return;
    }
    bool banded;
    try {
        banded = m_sharpener.BeginBands(y, strength, team->Members());
    } catch (const std::bad_alloc&) {
        m_sharpener.Apply(y, strength);
        return;
    }
    if (banded) team->Run(sharpenBand, &m_sharpener);
}

void CMirelProcess::EnhanceSingle(CVideoFrame* f) {
    uint8_t* y = f->m_picture.m_y;
    uint8_t* u = f->m_picture.m_u;
    uint8_t* v = f->m_picture.m_v;
    const int a = m_strengthA, b = m_strengthB, mode = m_mode;
    const bool hd = IsHD() && m_enhanceSized;  // as in EnhanceMulti
    const FrameInfo& i = m_info;
    const int64_t area = static_cast<int64_t>(i.m_bufferWidth) * i.m_bufferHeight;
    if (m_reducerLightMode != m_singleCpu) {
        m_reducerLightMode = m_singleCpu;
        m_reducer.SetLightMode(m_reducerLightMode);
    }
    if (hd && a != 0) {
        m_enhance = MapSingleCpuStrengths(a, b);
        if (!f->m_skipArtifactReduction && !(mode == 2 && area > kCifPixels))
            m_reducer.ProcessFrame(y, u, v, m_enhance, i.m_paddedPitch);
    }
    ContrastFilter(f);
    if (!hd || a == 0) return;
    if (area <= kSmallPixels) {
        if (area > kCifPixels && mode == 2) m_detailSmoother.Process(y, v, u, true);
        m_edgeSmoother.Process(y, y, i.m_bufferHeight, i.m_bufferWidth, i.m_paddedPitch,
                               i.m_paddedPitch, 0);
    }
    const int s = m_enhance.m_sharpness;
    m_sharpener.Apply(y, f->m_deinterlaced ? (3 * s) / 4 : s);
}
