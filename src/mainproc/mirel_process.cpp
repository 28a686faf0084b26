#include "mainproc/mirel_process.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "framework/config.h"
#include "framework/error_callback.h"
#include "framework/shell.h"
#include "framework/topology.h"
#include "kvmirel/VXTypes.h"

namespace {

constexpr int64_t kSdPixels = 414720;     // 720 x 576
constexpr int64_t kSmallPixels = 176640;  // detail and edge smoothing up to here
constexpr int64_t kCifPixels = 101376;    // 352 x 288
constexpr uint32_t kPollMs = 10;          // how often a blocked wait looks for a cancel

std::atomic<int> g_failSizings{0};
std::atomic<void (*)(int)> g_renderHook{nullptr};
std::atomic<bool> g_blendOnly{false};

int Clamp255(int v) { return std::clamp(v, 0, 255); }
// Nearest integer, halves to even, of a single-precision value.
int Round(float v) { return static_cast<int>(std::nearbyintf(v)); }

// Output records a host still held when their pool was rebuilt or destroyed:
// kept alive until the host signals their m_hFree, then deleted by the next
// reap. Reachable from here, so never reported as leaked.
struct ParkedRecords {
    std::mutex lock;
    std::vector<CVideoFrame*> records;
};
ParkedRecords& Parked() {
    static ParkedRecords* parked = new ParkedRecords;
    return *parked;
}

void ReapParked() {
    ParkedRecords& p = Parked();
    std::lock_guard<std::mutex> guard(p.lock);
    auto released = [](CVideoFrame* f) {
        if (vxp::WaitForEvent(f->m_hFree, 0) != vxp::kWaitObject0) return false;
        delete f;
        return true;
    };
    p.records.erase(std::remove_if(p.records.begin(), p.records.end(), released), p.records.end());
}

// Deletes an output record the host has released (or never had), parks one
// it still holds.
void RetireOutputRecord(CVideoFrame* f) {
    if (vxp::WaitForEvent(f->m_hFree, 0) == vxp::kWaitObject0) {
        delete f;
        return;
    }
    ParkedRecords& p = Parked();
    std::lock_guard<std::mutex> guard(p.lock);
    p.records.push_back(f);
}

struct ThreadStartFailure {};

// The deinterlacer's field motion search on the shared block matcher.
class FieldMotionSearch : public IFieldMotionSearch {
  public:
    void Allocate(int width, int height) override { m_ctx.Allocate(width, height, 128, 0); }
    void Search(const uint8_t* reference, const uint8_t* current, int stride,
                FieldVector* vectors) override {
        const int count = m_ctx.m_blockCount;
        if (!m_ctx.m_allocated || stride != m_ctx.m_width) {
            for (int i = 0; i < count; ++i) vectors[i] = FieldVector{0, 0};
            return;
        }
        m_ctx.m_pReference = reference;
        m_ctx.m_pCurrent = current;
        m_ctx.SelectAnchor();
        m_ctx.Sweep();
        m_ctx.ProjectField();
        for (int i = 0; i < count; ++i)
            vectors[i] = FieldVector{m_ctx.m_pBlocks[i].m_mvX, m_ctx.m_pBlocks[i].m_mvY};
    }

  private:
    MotionSearchContext m_ctx;
};

// A field's artefact reducer; its worker pool is made on first sizing.
class FieldReducer : public IFieldReducer {
  public:
    void SetSize(int width, int height) override {
        if (!m_reducer) m_reducer = std::make_unique<CMotionArtifactReducer>();
        m_reducer->SetSize(width, height);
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

// The projection of a sweep for the next frame with the vector added: the
// grid's blocks come from the older picture, so a block is expected where
// its vector moved it.
void ProjectForward(MotionSearchContext& g) {
    if (!g.m_allocated) return;
    g.ResetProjection();
    const int b = std::max(0, g.m_borderBlocks);
    for (int by = b; by < g.m_blocksDown - b; ++by)
        for (int bx = b; bx < g.m_blocksAcross - b; ++bx) {
            const BlockMotionRecord& rec = g.m_pBlocks[bx + by * g.m_blocksAcross];
            if (rec.m_flags & kBlockNoVector) continue;
            const int tx = (16 * bx + rec.m_mvX + 8) / 16;
            const int ty = (16 * by + rec.m_mvY + 8) / 16;
            if (tx < 0 || tx >= g.m_blocksAcross || ty < 0 || ty >= g.m_blocksDown) continue;
            BlockMotionRecord& t = g.m_pPrevBlocks[tx + ty * g.m_blocksAcross];
            if ((t.m_flags & kBlockNoVector) || rec.m_bestSad < t.m_bestSad) {
                t.m_flags = 0;
                t.m_mvX = rec.m_mvX;
                t.m_mvY = rec.m_mvY;
                t.m_bestSad = rec.m_bestSad;
            }
        }
}

int64_t Narrow(__int128 v) { return static_cast<int64_t>(v); }

}  // namespace

// ---------------------------------------------------------------- conversion

static const wchar_t* const kConversionNames[11] = {
    L"FRCVT_TYPE_1TO1", L"FRCVT_TYPE_4TO5", L"FRCVT_TYPE_3TO4", L"FRCVT_TYPE_2TO3",
    L"FRCVT_TYPE_3TO5", L"FRCVT_TYPE_1TO2", L"FRCVT_TYPE_2TO5", L"FRCVT_TYPE_1TO3",
    L"FRCVT_TYPE_1TO4", L"FRCVT_TYPE_1TO5", L"FRCVT_TYPE_1TO6"};

const wchar_t* ConversionName(int type) {
    return type >= 0 && type <= 10 ? kConversionNames[type] : L"";
}

ConversionType ChooseConversion(int64_t interval, int32_t targetFps, bool film24) {
    if (film24 && interval > 416458 && interval < 417291)
        return targetFps >= 48 ? FRCVT_TYPE_1TO2 : FRCVT_TYPE_1TO1;
    static const int64_t kThreshold[11] = {0,        12500000, 13333333, 15000000,
                                           16666666, 20000000, 25000000, 30000000,
                                           40000000, 50000000, 60000000};
    // Wider than 64 bits so that no host interval can wrap the product.
    const __int128 p = (static_cast<__int128>(interval) + 1) * targetFps;
    for (int t = 10; t >= 1; --t)
        if (p >= kThreshold[t]) return static_cast<ConversionType>(t);
    return FRCVT_TYPE_1TO1;
}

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
      m_motionJob{this, &m_previousBlocksGrid, nullptr, nullptr},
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

    m_deinterlacer.SetMotionSearch(std::make_unique<FieldMotionSearch>());
    m_deinterlacer.SetFieldReducers(std::make_unique<FieldReducer>(),
                                    std::make_unique<FieldReducer>());

    m_interpolators.push_back(std::make_unique<MirelFrameInterpolator>());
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
    started = m_motionThread.Start(&MotionThreadProc, &m_motionJob) == 0 && started;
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
    m_motionThread.Stop();
    StopWorkers();
    m_outputThread.Stop();
    // Jobs still queued were never handed to the host; delivered records
    // may still be in its hands.
    const int32_t undelivered = m_outputPool.m_pending;
    for (int i = 0; i < m_outputPool.Size(); ++i) {
        CVideoFrame* f = m_outputPool.At(i);
        if (i < undelivered)
            delete f;
        else
            RetireOutputRecord(f);
    }
    m_outputPool.m_frames.clear();
    ReapParked();
}

void CMirelProcess::FailNextSizings(int count) { g_failSizings = count; }
void CMirelProcess::SetRenderHook(void (*hook)(int worker)) { g_renderHook = hook; }
void CMirelProcess::RenderByBlending(bool on) { g_blendOnly = on; }

void CMirelProcess::EnterBypass() {
    ReportErrorCallback();
    m_bypass = true;
    m_rvhd = false;
    m_targetFps = 0;
    m_sized = false;
}

void CMirelProcess::WaitWorkersIdle() {
    // Every started worker owes exactly one done signal while idle: take it
    // and give it back.
    for (int i = 0; i < m_workerCount; ++i) {
        if (!m_workers[i].m_hThread) continue;
        vxp::WaitForEvent(m_workers[i].m_hDone, vxp::kInfinite);
        vxp::SetEvent(m_workers[i].m_hDone);
    }
}

void CMirelProcess::StopWorkers() {
    for (int i = 0; i < m_workerCount; ++i) m_workers[i].Stop();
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
    ReapParked();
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
    m_sized = false;
    try {
        const int W = info.m_width, H = info.m_height;
        const int64_t pixels = static_cast<int64_t>(W) * H;
        int n = std::max(1, vxp::GetProcessorCount());
        if (m_mode == 3 && pixels > kSdPixels) n = 1;
        if (n != m_workerCount) {
            // Everything new is made before anything old goes.
            std::vector<std::unique_ptr<MirelFrameInterpolator>> interpolators;
            std::vector<std::unique_ptr<CFrameResizer>> resizers;
            for (int i = 0; i < n; ++i) {
                interpolators.push_back(std::make_unique<MirelFrameInterpolator>());
                resizers.push_back(std::make_unique<CFrameResizer>());
            }
            std::unique_ptr<CWorkerThread[]> workers(new CWorkerThread[n]);
            std::unique_ptr<WorkerJobSlot[]> slots(new WorkerJobSlot[n]);
            StopWorkers();
            m_interpolators.swap(interpolators);
            m_resizers.swap(resizers);
            m_workers.swap(workers);
            m_workerSlots.swap(slots);
            m_workerCount = n;
            m_outputCount = n + 2;
            m_historyCount = n + 3;
            for (int i = 0; i < n; ++i) {
                m_workerSlots[i] = WorkerJobSlot{i, this, nullptr, &m_workers[i], m_enhance};
                if (m_workers[i].Start(&WorkerThreadProc, &m_workerSlots[i]) != 0)
                    throw ThreadStartFailure();
                vxp::ResetEvent(m_workers[i].m_hDone);
                vxp::SetEvent(m_workers[i].m_hGo);
            }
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

        if (g_failSizings > 0) {
            g_failSizings.fetch_sub(1);
            throw std::bad_alloc();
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
        for (CVideoFrame* f : output.m_frames) RetireOutputRecord(f);
        output.m_frames.clear();

        if (g_registryConfig.m_dumpInfo)
            DebugPrint(
                L"CMirelProcess::SetFrameInfo Input %dx%d, Output %dx%d, %d thread(s), queuing %d "
                L"frames",
                W, H, info.m_outputWidth, info.m_outputHeight, m_workerCount, m_workerCount + 2);

        bool ok = true;
        for (int i = 0; i < m_workerCount; ++i) {
            m_interpolators[i]->SetGrid(info.m_paddedPitch, info.m_paddedHeight);
            ok = m_resizers[i]->SetSizes(W, H, info.m_bufferWidth, info.m_paddedPitch,
                                         info.m_outputWidth, info.m_outputHeight,
                                         info.m_outputWidth) &&
                 ok;
        }
        ok = m_reducer.SetSize(info.m_bufferWidth, info.m_bufferHeight) && ok;
        ok = m_edgeSmoother.SetSize(info.m_bufferWidth, info.m_bufferHeight) && ok;
        ok = m_sharpener.SetSize(info.m_bufferWidth, info.m_bufferHeight, info.m_paddedPitch) && ok;
        m_newestBlocksGrid.Release();
        m_previousBlocksGrid.Release();
        ok = m_newestBlocksGrid.Allocate(info.m_paddedPitch, info.m_paddedHeight, 128, 1) && ok;
        ok = m_previousBlocksGrid.Allocate(info.m_paddedPitch, info.m_paddedHeight, 128, 1) && ok;
        m_analyzer.SetSize(info.m_bufferWidth, info.m_bufferHeight, info.m_paddedPitch);
        m_detailSmoother.SetSize(info.m_bufferWidth, info.m_bufferHeight, info.m_paddedPitch);
        m_detailSmoothing = m_mode == 2 && pixels <= kSmallPixels;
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
    for (auto& interpolator : m_interpolators) interpolator->ResetLevel();
    {
        // Free records are already signalled; a record the host still holds
        // stays reserved until the host releases it.
        CScopedLock poolLock(m_outputPool.m_lock);
        for (CVideoFrame* f : m_outputPool.m_frames) vxp::ResetEvent(f->m_hReady);
        m_outputPool.m_pending = 0;
    }
    m_historyPool.m_pending = 0;
    m_lastConversion = -1;
    m_reducer.Reset();
    {
        CScopedLock lock(m_deinterlaceLock);
        m_deinterlacer.Reset(false);
    }
    m_analyzer.Reset();
    m_detailSmoother.Reset();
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
    // it is rather than being copied out of bounds.
    if (!FrameFits(frame)) return Deliver(frame);
    ProcessQueued(frame, split, convertOnly);
    return 1;
}

void CMirelProcess::ProcessQueued(CVideoFrame* frame, int split, bool convertOnly) {
    const bool withSource =
        split != 0 && frame->m_source.m_y && frame->m_source.m_u && frame->m_source.m_v;
    CVideoFrame* f = m_historyPool.PushCopy(frame, withSource);
    if (!f) return;
    ++m_frameCounter;
    if (!convertOnly) {
        if (m_singleCpu)
            EnhanceSingle(f);
        else
            EnhanceMulti(f);
    }
    if (!f->m_noRateConversion && IsMotion() && m_frameCounter >= 2) {
        const ConversionType type = SelectConversion();
        if (type != FRCVT_TYPE_1TO1) {
            EstimateMotion();
            QueueSchedule(type);
            return;
        }
    }
    QueueOriginal(0, f->m_startTime, Narrow(static_cast<__int128>(f->m_stopTime) - f->m_startTime));
}

void CMirelProcess::EnhanceMulti(CVideoFrame* f) {
    uint8_t* y = f->m_picture.m_y;
    uint8_t* u = f->m_picture.m_u;
    uint8_t* v = f->m_picture.m_v;
    const int a = m_strengthA, b = m_strengthB;
    const bool hd = IsHD();
    const FrameInfo& i = m_info;
    if (m_analyzerMode != m_mode) {
        m_analyzerMode = m_mode;
        m_analyzer.SetMode(m_analyzerMode);
    }
    if (m_reducerLightMode != m_singleCpu) {
        m_reducerLightMode = m_singleCpu;
        m_reducer.SetLightMode(m_reducerLightMode);
    }
    if (hd && a != 0) {
        m_analyzer.Update(y, u, v);
        const ArtifactStrength analysed{m_analyzer.GetStat(6), m_analyzer.GetStat(7),
                                        m_analyzer.GetStat(8), 0};
        m_enhance = MapEnhanceStrengths(analysed, a, b);
        if (!f->m_skipArtifactReduction) {
            m_reducer.ProcessFrame(y, u, v, m_enhance, i.m_paddedPitch);
            m_analyzer.MeasureNoise(m_reducer.GetMotionField(), m_reducer.BlocksAcross(),
                                    m_reducer.BlocksDown(), y);
        }
    }
    ContrastFilter(f);
    if (!hd || a == 0) return;
    if (m_detailSmoothing) m_detailSmoother.Process(y, v, u, true);
    if (static_cast<int64_t>(f->m_info.m_width) * f->m_info.m_height <= kSmallPixels)
        m_edgeSmoother.Process(y, y, i.m_bufferHeight, i.m_bufferWidth, i.m_paddedPitch,
                               i.m_paddedPitch, m_sourceType != 3);
    const int s = m_enhance.m_sharpness;
    m_sharpener.Apply(y, f->m_deinterlaced ? (3 * s) / 4 : s);
}

void CMirelProcess::EnhanceSingle(CVideoFrame* f) {
    uint8_t* y = f->m_picture.m_y;
    uint8_t* u = f->m_picture.m_u;
    uint8_t* v = f->m_picture.m_v;
    const int a = m_strengthA, b = m_strengthB, mode = m_mode;
    const bool hd = IsHD();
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

// ------------------------------------------------------- conversion and jobs

ConversionType CMirelProcess::SelectConversion() {
    const CVideoFrame* newest = m_historyPool.At(0);
    const CVideoFrame* prev = m_historyPool.At(1);
    const int64_t interval = Narrow(static_cast<__int128>(newest->m_startTime) - prev->m_startTime);
    const ConversionType type = ChooseConversion(interval, m_targetFps, m_film24);
    if (type != m_lastConversion) {
        if (g_registryConfig.m_dumpInfo)
            DebugPrint(L"MOTION type = %ls, interval = %lld", ConversionName(type),
                       static_cast<long long>(interval));
        m_lastConversion = type;
    }
    return type;
}

void CMirelProcess::QueueSchedule(ConversionType type) {
    const __int128 n0 = m_historyPool.At(0)->m_startTime;
    const __int128 s = m_historyPool.At(1)->m_startTime;
    const __int128 iv = n0 - s;
    auto q = [&](int a, int b, __int128 t, __int128 d) {
        return QueueInterpolated(1, 0, a, b, Narrow(t), Narrow(d));
    };
    auto o = [&](__int128 d) { return QueueOriginal(0, Narrow(n0), Narrow(d)); };
    const uint32_t fc = m_frameCounter;
    switch (type) {
        case FRCVT_TYPE_4TO5: {
            const __int128 d = (4 * iv) / 5;
            switch (fc % 4) {
                case 0:
                    q(4, 1, s + d, d);
                    break;
                case 1:
                    q(3, 2, s + (3 * d) / 4, d);
                    break;
                case 2:
                    q(2, 3, n0 - (3 * d) / 4, d);
                    break;
                default:
                    q(1, 4, n0 - d, d) && o(d);
                    break;
            }
            break;
        }
        case FRCVT_TYPE_3TO4: {
            const __int128 d = (3 * iv) / 4;
            switch (fc % 3) {
                case 0:
                    q(3, 1, s + d, d);
                    break;
                case 1:
                    q(1, 1, s + (2 * d) / 3, d);
                    break;
                default:
                    q(1, 3, n0 - d, d) && o(d);
                    break;
            }
            break;
        }
        case FRCVT_TYPE_2TO3: {
            const __int128 d = (2 * iv) / 3;
            if (fc % 2 == 0)
                q(2, 1, s + d, d);
            else
                q(1, 2, n0 - d, d) && o(d);
            break;
        }
        case FRCVT_TYPE_3TO5: {
            const __int128 d = (3 * iv) / 5;
            switch (fc % 3) {
                case 0:
                    q(3, 2, s + d, d);
                    break;
                case 1:
                    q(1, 4, s + d / 3, d) && q(4, 1, s + (4 * d) / 3, d);
                    break;
                default:
                    q(2, 3, n0 - d, d) && o(d);
                    break;
            }
            break;
        }
        case FRCVT_TYPE_2TO5: {
            const __int128 d = (2 * iv) / 5;
            if (fc % 2 == 0)
                q(2, 3, s + d, d) && q(4, 1, s + 2 * d, d);
            else
                q(1, 4, n0 - 2 * d, d) && q(3, 2, n0 - d, d) && o(d);
            break;
        }
        case FRCVT_TYPE_1TO2:
        case FRCVT_TYPE_1TO3:
        case FRCVT_TYPE_1TO4:
        case FRCVT_TYPE_1TO5:
        case FRCVT_TYPE_1TO6: {
            // k : n - k at S + k d for k = 1 .. n - 1, then the frame itself.
            const int n = type == FRCVT_TYPE_1TO2   ? 2
                          : type == FRCVT_TYPE_1TO3 ? 3
                          : type == FRCVT_TYPE_1TO4 ? 4
                          : type == FRCVT_TYPE_1TO5 ? 5
                                                    : 6;
            const __int128 d = iv / n;
            bool queued = true;
            for (int k = 1; k < n && queued; ++k) queued = q(k, n - k, s + k * d, d);
            if (queued) o(d);
            break;
        }
        case FRCVT_TYPE_1TO1:
            break;
    }
}

bool CMirelProcess::QueueInterpolated(int older, int newer, int weightA, int weightB, int64_t start,
                                      int64_t duration) {
    return QueueJob(true, older, newer, weightA, weightB, start, duration);
}

bool CMirelProcess::QueueOriginal(int index, int64_t start, int64_t duration) {
    return QueueJob(false, index, index, 0, 0, start, duration);
}

bool CMirelProcess::QueueJob(bool interpolate, int older, int newer, int weightA, int weightB,
                             int64_t start, int64_t duration) {
    CVideoFrame* refA = m_historyPool.At(older);
    CVideoFrame* refB = m_historyPool.At(newer);
    if (!refA || !refB || m_outputPool.Size() == 0 || m_workerCount < 1) return false;
    CVideoFrame* rec;
    {
        CScopedLock poolLock(m_outputPool.m_lock);
        rec = m_outputPool.m_frames.back();
    }
    // The oldest record is free once the host has released it; the wait
    // gives up only for a reconfiguration or the destructor.
    while (vxp::WaitForEvent(rec->m_hFree, kPollMs) != vxp::kWaitObject0)
        if (m_cancelQueue > 0) return false;
    {
        CScopedLock poolLock(m_outputPool.m_lock);
        auto& q = m_outputPool.m_frames;
        std::rotate(q.begin(), q.end() - 1, q.end());
        vxp::ResetEvent(m_outputThread.m_hDone);
        m_outputPool.m_pending = m_outputPool.m_pending + 1;
        vxp::SetEvent(m_outputThread.m_hGo);
    }
    if (interpolate) {
        rec->m_weightA = weightA;
        rec->m_weightB = weightB;
    }
    rec->m_interpolate = interpolate;
    rec->m_pRefA = refA;
    rec->m_pRefB = refB;
    rec->m_startTime = start;
    rec->m_stopTime = Narrow(static_cast<__int128>(start) + duration);

    const int i = static_cast<int>(m_jobCounter % static_cast<uint32_t>(m_workerCount));
    ++m_jobCounter;
    CWorkerThread& worker = m_workers[i];
    vxp::WaitForEvent(worker.m_hDone, vxp::kInfinite);
    m_workerSlots[i].m_job = rec;
    m_workerSlots[i].m_strength = m_enhance;
    vxp::ResetEvent(worker.m_hDone);
    vxp::SetEvent(worker.m_hGo);
    return true;
}

uint32_t CMirelProcess::WorkerThreadProc(void* argument) {
    WorkerJobSlot* slot = static_cast<WorkerJobSlot*>(argument);
    CWorkerThread* worker = slot->m_worker;
    for (;;) {
        vxp::WaitForEvent(worker->m_hGo, vxp::kInfinite);
        if (worker->m_stop.load(std::memory_order_acquire)) {
            // A job handed over but not started is released to the output
            // thread unrendered rather than left waited for.
            if (slot->m_job) {
                vxp::SetEvent(slot->m_job->m_hReady);
                slot->m_job = nullptr;
            }
            return 0;
        }
        if (slot->m_job) slot->m_owner->RenderSlot(slot);
        vxp::SetEvent(worker->m_hDone);
    }
}

void CMirelProcess::RenderSlot(WorkerJobSlot* slot) {
    CVideoFrame* rec = slot->m_job;
    if (auto hook = g_renderHook.load()) hook(slot->m_index);
    int split = 0;
    if (m_root) m_root->GetSplitMode(&split);
    // A previous job may have left the views on the output-size picture and
    // the header at the output size.
    rec->m_info = m_jobInfo;
    rec->m_picture.m_y = rec->m_picture.m_baseY;
    rec->m_picture.m_u = rec->m_picture.m_baseU;
    rec->m_picture.m_v = rec->m_picture.m_baseV;
    MirelFrameInterpolator& interpolator = *m_interpolators[slot->m_index];
    if (!rec->m_interpolate)
        interpolator.CopyNearest(rec, rec->m_pRefA);
    else if (g_blendOnly)
        LinearBlendJob(rec);
    else
        interpolator.RenderJob(rec);
    vxp::Sleep(0);
    const CVideoFrame* nearer = rec->m_weightA < rec->m_weightB ? rec->m_pRefA : rec->m_pRefB;
    if (split != 0 && !nearer->m_hasSource) split = 0;
    CFrameResizer& resizer = *m_resizers[slot->m_index];
    resizer.ScaleIn(rec, slot->m_strength, split);
    resizer.ScaleOut(rec, split, m_postFlag);
    vxp::SetEvent(rec->m_hReady);
    slot->m_job = nullptr;
}

uint32_t CMirelProcess::OutputThreadProc(void* argument) {
    CMirelProcess* self = static_cast<CMirelProcess*>(argument);
    CWorkerThread& t = self->m_outputThread;
    for (;;) {
        vxp::WaitForEvent(t.m_hGo, vxp::kInfinite);
        if (t.m_stop.load(std::memory_order_acquire)) return 0;
        self->DeliverOutputs();
        vxp::SetEvent(t.m_hDone);
    }
}

void CMirelProcess::DeliverOutputs() {
    for (;;) {
        CVideoFrame* rec;
        {
            CScopedLock poolLock(m_outputPool.m_lock);
            const int32_t pending = m_outputPool.m_pending;
            if (pending < 1 || m_outputStop) return;
            m_outputPool.m_pending = pending - 1;
            rec = m_outputPool.At(pending - 1);
        }
        if (!rec) return;
        while (vxp::WaitForEvent(rec->m_hReady, kPollMs) != vxp::kWaitObject0)
            if (m_outputStop) return;
        const int32_t delay = m_avDelayMs;
        if (delay < 1) {
            Deliver(rec);
            continue;
        }
        if (g_registryConfig.m_dumpInfo)
            DebugPrint(L"[QC] Drop output frame for A/V sync, pts = %d ms, delay = %d ms",
                       static_cast<int>(
                           std::clamp<int64_t>(rec->m_startTime / 10000, INT32_MIN, INT32_MAX)),
                       delay);
        m_avDelayMs = 0;
        vxp::SetEvent(rec->m_hFree);
    }
}

void CMirelProcess::EstimateMotion() {
    CVideoFrame* newest = m_historyPool.At(0);
    CVideoFrame* prev = m_historyPool.At(1);
    MotionSearchContext& pg = m_previousBlocksGrid;
    MotionSearchContext& ng = m_newestBlocksGrid;
    if (!newest || !prev || !pg.m_allocated || !ng.m_allocated) return;
    prev->ExtendBorders();
    newest->ExtendBorders();
    const uint8_t* prevY = prev->m_reference.m_baseY;
    const uint8_t* newY = newest->m_reference.m_baseY;
    pg.m_pCurrent = prevY;
    pg.m_pReference = newY;
    pg.SelectAnchor();
    ng.m_pCurrent = newY;
    ng.m_pReference = prevY;
    ng.m_startBlockX = pg.m_startBlockX;
    ng.m_startBlockY = pg.m_startBlockY;
    prev->m_anchorX = pg.m_startBlockX;
    prev->m_anchorY = pg.m_startBlockY;
    const int blocks = std::min(pg.m_blockCount, ng.m_blockCount);
    for (int j = 0; j < blocks; ++j) ng.m_pBlocks[j].m_zeroSad = pg.m_pBlocks[j].m_zeroSad;

    if (m_workerCount < 2 || !m_motionThread.m_hThread) {
        pg.Sweep();
        ProjectForward(pg);
        ng.Sweep();
        ng.ProjectField();
    } else {
        m_motionJob.m_newest = newY;
        m_motionJob.m_previous = prevY;
        vxp::ResetEvent(m_motionThread.m_hDone);
        vxp::SetEvent(m_motionThread.m_hGo);
        ng.Sweep();
        ng.ProjectField();
        vxp::WaitForEvent(m_motionThread.m_hDone, vxp::kInfinite);
    }

    if (!newest->m_pBlocks || !prev->m_pBlocks) return;
    for (int j = 0; j < blocks; ++j) {
        FrameBlockRecord::HistoryView& fw = newest->m_pBlocks[j].m_history;
        fw.m_forwardVector[0] = pg.m_pBlocks[j].m_mvX;
        fw.m_forwardVector[1] = pg.m_pBlocks[j].m_mvY;
        fw.m_forwardSad = pg.m_pBlocks[j].m_bestSad;
        FrameBlockRecord::HistoryView& bw = prev->m_pBlocks[j].m_history;
        bw.m_backwardVector[0] = ng.m_pBlocks[j].m_mvX;
        bw.m_backwardVector[1] = ng.m_pBlocks[j].m_mvY;
        bw.m_backwardSad = ng.m_pBlocks[j].m_bestSad;
    }
}

uint32_t CMirelProcess::MotionThreadProc(void* argument) {
    MotionJob* job = static_cast<MotionJob*>(argument);
    CWorkerThread& t = job->m_owner->m_motionThread;
    for (;;) {
        vxp::WaitForEvent(t.m_hGo, vxp::kInfinite);
        if (t.m_stop.load(std::memory_order_acquire)) return 0;
        MotionSearchContext& g = *job->m_grid;
        if (g.m_allocated && job->m_newest && job->m_previous) {
            g.m_pCurrent = job->m_previous;
            g.m_pReference = job->m_newest;
            g.Sweep();
            ProjectForward(g);
        }
        vxp::SetEvent(t.m_hDone);
    }
}

// ---------------------------------------------------------------- settings

int CMirelProcess::SetMode(int mode) {
    m_mode = mode;
    return 1;
}

int CMirelProcess::SetSDOnly(int value) {
    m_sourceType = value;
    return 1;
}

int CMirelProcess::SetFrameRate(int fps) {
    if (g_registryConfig.m_dumpInfo) DebugPrint(L"CMirelProcess::SetFrameRate(%d)", fps);
    m_targetFps = fps;
    return 1;
}

int CMirelProcess::SetFilm24(int value) {
    m_film24 = value == 1;
    return 1;
}

int CMirelProcess::SetPostFlag(int value) {
    m_postFlag = value == 1;
    return 1;
}

int CMirelProcess::EnableRVHD(bool on) {
    if (g_registryConfig.m_dumpInfo) DebugPrint(L"CMirelProcess::EnableRVHD(%d)", on ? 1 : 0);
    m_rvhd = on;
    {
        CScopedLock lock(m_deinterlaceLock);
        m_deinterlacer.SetRVHD(IsHD());
    }
    if (m_mode == 4) m_kvlx3.SetEnable(on);
    return 1;
}

int CMirelProcess::SetOutputSize(int width, int height) {
    FrameInfo info = m_info;
    info.m_outputWidth = width;
    info.m_outputHeight = height;
    return SetFrameInfo(info);
}

int CMirelProcess::GetOutputSize(int* width, int* height) {
    if (!width || !height) return 0;
    *width = m_outputWidth;
    *height = m_outputHeight;
    return 1;
}

int CMirelProcess::SetStrengthA(int value) {
    m_strengthA = value;
    if (m_mode == 4) m_kvlx3.SetStrength(std::max(128, Clamp255(value)));
    return 1;
}

int CMirelProcess::GetStrengthA(int* out) {
    if (!out) return 0;
    *out = m_strengthA;
    return 1;
}

int CMirelProcess::SetStrengthB(int value) {
    {
        CScopedLock lock(m_deinterlaceLock);
        m_deinterlacer.SetStrength(value);
    }
    m_strengthB = value;
    return 1;
}

int CMirelProcess::GetStrengthB(int* out) {
    if (!out) return 0;
    *out = m_strengthB;
    return 1;
}

int CMirelProcess::SetDeinterlaceFlags(int flags) {
    {
        CScopedLock lock(m_deinterlaceLock);
        m_deinterlacer.SetFlags(flags);
    }
    return SetFrameInfo(m_info);
}

int CMirelProcess::SetDeinterlaceParam(int value) {
    CScopedLock lock(m_deinterlaceLock);
    m_deinterlacer.SetParam0(value);
    return 1;
}

int CMirelProcess::EnablePostFilter(bool on) {
    CScopedLock lock(m_deinterlaceLock);
    m_deinterlacer.EnablePostFilter(on);
    return 1;
}

uint8_t* CMirelProcess::DeinterlaceFrame(uint8_t* data, uint32_t fourcc, int pitch, bool keepTop,
                                         bool topFirst) {
    CScopedLock lock(m_deinterlaceLock);
    return m_deinterlacer.Process(data, fourcc, pitch, m_deinterlacer.Width(),
                                  m_deinterlacer.Height(), keepTop, topFirst);
}

int CMirelProcess::ResetDeinterlacer(bool keep) {
    CScopedLock lock(m_deinterlaceLock);
    m_deinterlacer.Reset(keep);
    return 1;
}

uint8_t* CMirelProcess::DeinterlaceField(uint8_t* data, uint32_t fourcc, int pitch, bool top) {
    CScopedLock lock(m_deinterlaceLock);
    return m_deinterlacer.ConvertInput(data, fourcc, pitch, m_deinterlacer.Width(),
                                       m_deinterlacer.Height(), top);
}

uint8_t* CMirelProcess::ConvertIn(uint8_t* data, uint32_t fourcc, int pitch, bool flip) {
    if (!data) return nullptr;
    // A planar picture the chain can work on in place needs no converter
    // (also in bypass, where the converter may never have been sized).
    if (fourcc == FOURCC_YV12 && pitch == m_info.m_width && m_info.m_width > 0) return data;
    HostPicture p;
    p.data = data;
    p.fourcc = fourcc;
    p.width = m_info.m_width;
    p.height = m_info.m_height;
    p.pitch = pitch;
    p.bottomUp = flip;
    return m_converter.ConvertInput(p);
}

uint8_t* CMirelProcess::ConvertOut(uint8_t* data, uint32_t fourcc, int pitch, bool flip,
                                   bool doubleHeight) {
    if (fourcc != FOURCC_RG32 && fourcc != FOURCC_RG24) return data;
    if (!data) return nullptr;
    HostPicture p;
    p.data = data;
    p.fourcc = fourcc;
    p.width = m_info.m_width;
    p.height = m_info.m_height;
    p.pitch = pitch;
    p.bottomUp = flip;
    return m_converter.ConvertOutput(p, doubleHeight);
}

static CVideoFrame* Woven(CVideoFrame* woven, CVideoFrame* frame, const DeintPicture* r,
                          const DeintPicture* given) {
    if (!r) return nullptr;
    if (r == given) return frame;
    woven->m_info = frame->m_info;
    woven->m_picture = YuvBuffer{};
    woven->m_picture.m_buffer = r->y;
    woven->m_picture.m_baseY = r->y;
    woven->m_picture.m_baseU = r->u;
    woven->m_picture.m_baseV = r->v;
    woven->SetSize(r->width, r->height, r->pitch);
    woven->m_picture.m_y = r->y;
    woven->m_picture.m_u = r->u;
    woven->m_picture.m_v = r->v;
    woven->m_info.m_fieldParity = -1;
    woven->m_fourcc = frame->m_fourcc;
    woven->m_fourccOriginal = frame->m_fourccOriginal;
    woven->m_startTime = frame->m_startTime;
    woven->m_stopTime = frame->m_stopTime;
    return woven;
}

static DeintPicture FieldOf(const CVideoFrame* frame) {
    DeintPicture p;
    p.y = frame->m_picture.m_y;
    p.u = frame->m_picture.m_u;
    p.v = frame->m_picture.m_v;
    p.width = frame->m_info.m_width;
    p.height = frame->m_info.m_height;
    p.pitch = frame->m_info.m_pitch;
    p.chromaPitch = frame->m_info.m_pitch / 2;
    return p;
}

CVideoFrame* CMirelProcess::WeaveField(CVideoFrame* frame, bool topFirst) {
    if (!frame) return nullptr;
    const DeintPicture field = FieldOf(frame);
    CScopedLock lock(m_deinterlaceLock);
    return Woven(&m_wovenFrame, frame, m_deinterlacer.WeaveField(field, topFirst), &field);
}

CVideoFrame* CMirelProcess::WeaveFieldBlend(CVideoFrame* frame, bool topFirst) {
    if (!frame) return nullptr;
    const DeintPicture field = FieldOf(frame);
    CScopedLock lock(m_deinterlaceLock);
    return Woven(&m_wovenFrame, frame, m_deinterlacer.WeaveFieldBlend(field, topFirst), &field);
}

CVideoFrame* CMirelProcess::AlignFrame(CVideoFrame* frame) {
    if (!frame) return nullptr;
    const FrameInfo& h = frame->m_info;
    if (h.m_pitch % 16 == 0) {
        m_alignedStorage.Release();
        m_alignedPitch = m_alignedHeight = 0;
        return frame;
    }
    if (h.m_width <= 0 || h.m_height <= 0 || h.m_width > h.m_pitch || h.m_pitch > (1 << 16) ||
        h.m_height > (1 << 15))
        return nullptr;
    const size_t pitch = static_cast<size_t>(h.m_pitch);
    const size_t rows = static_cast<size_t>(h.m_height);
    const uint8_t* y = frame->m_picture.m_y;
    const uint8_t* u = frame->m_picture.m_u;
    const uint8_t* v = frame->m_picture.m_v;
    if ((!y || !u || !v) && frame->m_picture.m_buffer) {
        // A host record names only its buffer: YV12 at its pitch.
        y = frame->m_picture.m_buffer;
        v = y + pitch * rows;
        u = y + pitch * rows * 5 / 4;
    }
    if (!y || !u || !v) return nullptr;
    const int aligned = (h.m_pitch + 15) & ~15;
    const size_t size = static_cast<size_t>(aligned) * rows;
    if (aligned != m_alignedPitch || h.m_height != m_alignedHeight) {
        m_alignedPitch = m_alignedHeight = 0;
        m_alignedStorage.Allocate(size * 3 / 2, 16, true);
        m_alignedPitch = aligned;
        m_alignedHeight = h.m_height;
    }
    uint8_t* dy = m_alignedStorage.data();
    uint8_t* dv = dy + size;
    uint8_t* du = dy + size * 5 / 4;
    const size_t w = static_cast<size_t>(h.m_width), ap = static_cast<size_t>(aligned);
    for (size_t r = 0; r < rows; ++r) std::memcpy(dy + r * ap, y + r * pitch, w);
    for (size_t r = 0; r < rows / 2; ++r) {
        std::memcpy(dv + r * (ap / 2), v + r * (pitch / 2), w / 2);
        std::memcpy(du + r * (ap / 2), u + r * (pitch / 2), w / 2);
    }
    CVideoFrame& a = m_alignedFrame;
    a.m_info = h;
    a.m_info.m_pitch = aligned;
    a.m_picture.m_buffer = dy;
    a.m_picture.m_baseY = a.m_picture.m_y = dy;
    a.m_picture.m_baseV = a.m_picture.m_v = dv;
    a.m_picture.m_baseU = a.m_picture.m_u = du;
    a.m_fourcc = frame->m_fourcc;
    a.m_fourccOriginal = frame->m_fourccOriginal;
    a.m_startTime = frame->m_startTime;
    a.m_stopTime = frame->m_stopTime;
    a.m_noRateConversion = frame->m_noRateConversion;
    a.m_skipArtifactReduction = frame->m_skipArtifactReduction;
    a.m_deinterlaced = frame->m_deinterlaced;
    return &a;
}

int CMirelProcess::SetParamPair(int, int) { return 1; }
int CMirelProcess::SetFlagA(bool) { return 1; }
int CMirelProcess::SetFlagB(bool) { return 1; }
int CMirelProcess::SetFlagC(bool) { return 1; }
int CMirelProcess::SetFlagD(bool) { return 1; }
int CMirelProcess::SetName(const wchar_t*) { return 1; }

int CMirelProcess::SetThreadMode(int mode) {
    unsigned count;
    if (mode == 1)
        count = 1;
    else if (mode == 2)
        count = 2;
    else
        count = CCpuTopology().GetWorkerCount();
    // The reducer takes the mode with the next enhanced frame, on the frame
    // path's own thread.
    m_singleCpu = count == 1;
    return 1;
}
