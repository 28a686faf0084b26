#include "superres/super_res.h"

#include "superres/super_res_test_hooks.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "framework/error_callback.h"
#include "framework/frame_fields.h"
#include "kernels/picture_copy.h"
#include "platform/platform.h"
#include "superres/split_screen.h"

namespace {

constexpr int kMaxSize = 8192;

int Align16(int v) { return (v + 15) & ~15; }

// Rows of `width` bytes between planes of different strides.
void CopyRows(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int rows) {
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * dstStride,
                    src + static_cast<size_t>(r) * srcStride, static_cast<size_t>(width));
}

// Fills a plane's slack past the picture (the working size is 16-aligned)
// with copies of the picture's last column and last row. The deblocking and
// the temporal stage read that slack, and planes go round the output
// workers: left alone it would hold whatever frame last used the planes,
// and the pictures would change with the worker count.
void PadPlane(uint8_t* plane, int stride, int width, int rows, int alignedRows) {
    PadColumns(plane, stride, width, 0, rows);
    PadBelow(plane, stride, rows, alignedRows);
}

struct LevelRow {
    int fusionRadius, enhancerRadius;
};
constexpr LevelRow kLevels[9] = {{6, 10}, {1, 6},  {2, 7},   {3, 8},  {4, 8},
                                 {5, 9},  {6, 10}, {15, 10}, {30, 10}};

const LevelRow& RowFor(int level) { return kLevels[level >= 1 && level <= 8 ? level : 6]; }

}  // namespace

CSuperResWorker::CSuperResWorker() : m_hTurn(vxp::CreateEvent(false)), m_planes(new PlaneSet) {
    if (!m_hTurn) throw std::bad_alloc();
}

CSuperResWorker::~CSuperResWorker() { vxp::CloseEvent(m_hTurn); }

int CSuperRes::FusionRadiusForLevel(int level) { return RowFor(level).fusionRadius; }
int CSuperRes::EnhancerRadiusForLevel(int level) { return RowFor(level).enhancerRadius; }

int CSuperRes::OutputSharpenStrength(float ratio, int strength) {
    return static_cast<int>(std::max(0.0f, ratio - 1.0f) * 0.25f * static_cast<float>(strength));
}

CSuperRes::CSuperRes(int workerCount)
    : VXFilter(L"VXF_SuperRes"), m_pipeline(new CSuperResPipeline(workerCount)) {
    m_workerCount = std::clamp(vxp::GetProcessorCount(), 1, kMaxWorkers);
    m_workers.reset(new CSuperResWorker[m_workerCount]);
    m_threads.reset(new CWorkerThread[m_workerCount]);
    for (int i = 0; i < m_workerCount; ++i) {
        m_workers[i].m_index = i;
        m_workers[i].m_owner = this;
        vxp::SetEvent(m_threads[i].m_hDone);  // idle, with or without its thread
    }
    m_contrast.SetEnable(true);
    m_contrast.SetStrength(128);
    SetLevel(6);
    SetStrength(128);
}

CSuperRes::~CSuperRes() {
    {
        CScopedLock lock(m_lock);
        Quiesce(false);
        m_pipeline->Release();
    }
    m_stop.store(true);
    for (int i = 0; i < m_workerCount; ++i) vxp::SetEvent(m_workers[i].m_hTurn);
    StopWorkerThreads(m_threads.get(), m_workerCount);
    m_pipeline.reset();
}

bool CSuperRes::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"ISuperRes") != 0) return false;
    *out = static_cast<ISuperRes*>(this);
    return true;
}

// ---- lifecycle ----

void CSuperRes::Fail() {
    ReportErrorCallback();
    m_enableRequested.store(false);
    m_enabled = false;
    m_running = false;
}

void CSuperRes::WaitWorkersIdle() {
    // Done means idle; each wait consumes it, so it is given back at once.
    for (int i = 0; i < m_workerCount; ++i) {
        vxp::WaitForEvent(m_threads[i].m_hDone, vxp::kInfinite);
        vxp::SetEvent(m_threads[i].m_hDone);
        m_workers[i].m_busy = false;
    }
}

void CSuperRes::Quiesce(bool drain) {
    // Dropping what is flushed includes a frame waiting for a record.
    if (!drain) m_dropWaiting.fetch_add(1);
    struct Lower {
        CSuperRes* self;
        bool on;
        ~Lower() {
            if (on) self->m_dropWaiting.fetch_sub(1);
        }
    } lower{this, !drain};
    if (drain)
        m_pipeline->StopDrain();
    else
        m_pipeline->Flush();
    // The engine hands out nothing more; what it handed out is finished
    // once the output thread and then every worker are idle.
    m_pipeline->WaitOutputIdle();
    CScopedLock queue(m_queueLock);
    WaitWorkersIdle();
}

void CSuperRes::HoldOutput() {
    m_queueLock.Enter();
    WaitWorkersIdle();
}

void CSuperRes::ReleaseOutput() { m_queueLock.Leave(); }

void CSuperRes::StartWorkerThreads() {
    // The filter is off in most runs: its threads start only once it is
    // switched on and sized, and only once.
    if (m_threadsStarted) return;
    m_threadsStarted = true;
    void* contexts[kMaxWorkers];
    for (int i = 0; i < m_workerCount; ++i) contexts[i] = &m_workers[i];
    // The team is the workers that run; with none, Start fails.
    m_workerCount = ::StartWorkers(m_threads.get(), m_workerCount, &WorkerThreadProc, contexts);
    // Each worker keeps a frame for tens of milliseconds, while the fusion
    // and the temporal stage before them split every frame into short
    // fork-join stretches that wait for their slowest member: given the
    // processors first, those stretches are not held up by a worker that
    // took the processor a member needed, and the workers take what is left.
    if (vxp::GetProcessorCount() > 1)
        for (int i = 0; i < m_workerCount; ++i) m_threads[i].SetPriority(vxp::kPriorityBelowNormal);
}

void CSuperRes::StartWorkers() {
    // Only while every worker is idle: the turn starts again at worker 0.
    m_submitted = 0;
    m_turn.store(0);
    for (int i = 0; i < m_workerCount; ++i) {
        vxp::ResetEvent(m_workers[i].m_hTurn);
        m_workers[i].m_busy = false;
    }
    if (m_workerCount > 0) vxp::SetEvent(m_workers[0].m_hTurn);
}

void CSuperRes::StartLocked() {
    m_running = false;
    if (!m_enabled) return;
    // Nothing to size for yet: frames pass through until sizes are known.
    if (!m_outputSized || m_width <= 0 || m_height <= 0) return;
    try {
        StartWorkerThreads();
        if (m_workerCount <= 0) throw std::bad_alloc();
        m_pipeline->SetScale(m_scale);
        if (m_direct) {
            // The pipeline's thread is not needed at all on this path.
            m_pipeline->Release();
            m_slotSize =
                static_cast<int32_t>(static_cast<size_t>(m_alignedWidth) * m_alignedHeight * 3 / 2);
        } else {
            if (!m_pipeline->SetSize(m_width, m_height)) throw std::bad_alloc();
            m_pipeline->GetSizes(&m_alignedWidth, &m_alignedHeight, &m_slotSize);
            m_pipeline->SetOutputCallback(&OnPipelineOutput, this);
            // A slot's pages would otherwise be faulted in one at a time by
            // the producer's first copy into it, each frame of the first
            // look-ahead waiting for its own: on every worker at once, they
            // are in place before the first frame.
            for (int i = 0; i < m_workerCount; ++i) {
                m_workers[i].m_touchSlots = true;
                vxp::ResetEvent(m_threads[i].m_hDone);
                vxp::SetEvent(m_threads[i].m_hGo);
            }
            WaitWorkersIdle();
            if (!m_pipeline->StartThread()) throw std::bad_alloc();
        }
        StartWorkers();
        m_running = true;
    } catch (...) {
        Fail();
    }
}

void CSuperRes::Start() {
    CScopedLock lock(m_lock);
    // Running as sized: the frames the pipeline and the workers hold stay.
    if (m_enabled && m_running && (m_direct || m_pipeline->Accepting())) return;
    Quiesce(false);
    StartLocked();
}

void CSuperRes::Flush() {
    CScopedLock lock(m_lock);
    Quiesce(false);
}

void CSuperRes::Drain() {
    CScopedLock lock(m_lock);
    Quiesce(true);
}

// ---- sizing ----

void CSuperRes::SizeInput(const FrameInfo& info) {
    const int aw = Align16(info.m_width), ah = Align16(info.m_height);
    // The record's working size may differ from the aligned picture: the
    // buffers hold whichever is larger.
    const size_t picture = static_cast<size_t>(aw) * ah * 3 / 2;
    const size_t working = static_cast<size_t>(std::max(info.m_bufferWidth, 0)) *
                           std::max(info.m_bufferHeight, 0) * 3 / 2;
    m_sourceBytes = std::max(picture, working);
    m_recordInfo = info;
    m_recordInfo.m_pitch = info.m_bufferWidth;
    m_width = info.m_width;
    m_height = info.m_height;
    m_alignedWidth = aw;
    m_alignedHeight = ah;
    m_direct = static_cast<int64_t>(m_width) * m_height > kDirectPixels;
    m_outputSized = false;
}

void CSuperRes::ApplyOutputSize() {
    m_outputSized = false;
    if (m_width <= 0 || m_height <= 0 || m_requestedOutputWidth <= 0 ||
        m_requestedOutputHeight <= 0)
        return;
    const int ow = m_passToNext ? m_width : m_requestedOutputWidth;
    const int oh = m_passToNext ? m_height : m_requestedOutputHeight;
    int aow = Align16(ow), aoh = Align16(oh);
    const int s = m_scale;
    const int sw = s * m_width, sh = s * m_height;
    const int saw = s * m_alignedWidth, sah = s * m_alignedHeight;
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    if (m_direct) {
        m_reducer.SetSize(m_alignedWidth, m_alignedHeight, m_alignedWidth);
        if (!m_directPlanes) m_directPlanes.reset(new PlaneSet);
        ResizePlane(m_directPlanes->m_luma, luma);
        ResizePlane(m_directPlanes->m_chroma, luma / 2);
        ResizePlane(m_directSource, luma * 3 / 2);
    }
    if (ow == sw && oh == sh) {
        aow = saw;
        aoh = sah;
    }
    const size_t outLuma = static_cast<size_t>(aow) * aoh;
    for (int i = 0; i < m_workerCount; ++i) {
        CSuperResWorker& w = m_workers[i];
        if (m_direct)
            ResizePlane(w.m_planes->m_luma, luma);
        else
            ResizePlane(w.m_planes->m_luma2x, static_cast<size_t>(saw) * sah);
        ResizePlane(w.m_planes->m_chroma, luma / 2);
        // Centre-aligned, so that the output covers the picture the input
        // covers: the doubled grid's even samples are the input's samples,
        // half a doubled-grid sample from the centres of an output of twice
        // the input size.
        if (!m_direct) w.m_scaler2x.ConfigureCentred(sw, sh, saw, saw, ow, oh, aow, 0.5f, 0.5f);
        w.m_scaler1x.ConfigureCentred(m_width, m_height, m_alignedWidth, m_alignedWidth, ow, oh,
                                      aow);
        w.m_scalerChroma.ConfigureCentred(m_width / 2, m_height / 2, m_alignedWidth / 2,
                                          m_alignedWidth / 2, ow / 2, oh / 2, aow / 2);
    }
    if (!m_sharpener.SetSize(ow, oh, aow)) throw std::bad_alloc();
    // Records the host still holds stay alive until it releases them.
    m_records.Create(m_workerCount + 2, outLuma * 3 / 2, m_sourceBytes, [&](CVideoFrame& rec) {
        std::memset(rec.m_picture.m_buffer, 0, outLuma);
        std::memset(rec.m_picture.m_buffer + outLuma, 128, outLuma / 2);
        rec.m_info = m_recordInfo;
        rec.m_fourcc = rec.m_fourccOriginal = FOURCC_YV12;
        rec.m_hasSource = true;
    });
    if (sh > 576 && std::abs(oh - 576) < std::abs(sh - 576)) {
        m_outputRatio = static_cast<float>(oh) / static_cast<float>(m_height);
        m_enhanceBeforeScaling = false;
    } else {
        m_outputRatio = static_cast<float>(sh) / static_cast<float>(m_height);
        m_enhanceBeforeScaling = true;
    }
    m_outputWidth = ow;
    m_outputHeight = oh;
    m_alignedOutputWidth = aow;
    m_alignedOutputHeight = aoh;
    m_scaledWidth = sw;
    m_scaledHeight = sh;
    m_scaledAlignedWidth = saw;
    m_scaledAlignedHeight = sah;
    m_outputSized = true;
}

int CSuperRes::SetFrameInfo(FrameInfo info) {
    CScopedLock lock(m_lock);
    m_savedInfo = info;
    if (!m_opened || info.m_width <= 0 || info.m_height <= 0) return 1;
    if (info.m_width < 32 || info.m_height < 32 || info.m_width > kMaxSize ||
        info.m_height > kMaxSize)
        return 0;
    // The same picture and output again: nothing to re-size, every frame
    // held stays.
    if (m_outputSized && info.m_width == m_info.m_width && info.m_height == m_info.m_height &&
        info.m_bufferWidth == m_info.m_bufferWidth &&
        info.m_bufferHeight == m_info.m_bufferHeight &&
        info.m_outputWidth == m_requestedOutputWidth &&
        info.m_outputHeight == m_requestedOutputHeight)
        return 1;
    try {
        // The frames of the old size are delivered before anything is
        // re-sized.
        Quiesce(true);
        VXFilter::SetFrameInfo(info);
        SizeInput(info);
        m_requestedOutputWidth = info.m_outputWidth;
        m_requestedOutputHeight = info.m_outputHeight;
        ApplyOutputSize();
        // The pipeline was sized for the old picture: size it again now,
        // before a frame of the new size is copied into it.
        if (m_enabled) StartLocked();
    } catch (...) {
        Fail();
        return 0;
    }
    return 1;
}

int CSuperRes::SetOutputSize(int width, int height, int scale) {
    CScopedLock lock(m_lock);
    if (width <= 0 || height <= 0) {
        m_requestedOutputWidth = width;
        m_requestedOutputHeight = height;
        return 1;
    }
    // The fusion works on a doubled grid only.
    if (scale != 2 || width < 16 || height < 16 || width > kMaxSize || height > kMaxSize ||
        (width & 1) || (height & 1))
        return 0;
    // m_scale stays 2, the only grid accepted: workers read it unlocked.
    m_requestedOutputWidth = width;
    m_requestedOutputHeight = height;
    if (!m_opened || m_width <= 0) return 1;
    try {
        // Only the workers' planes change: the frames the pipeline holds stay.
        m_resizing.fetch_add(1);
        struct Lower {
            std::atomic<int32_t>& n;
            ~Lower() { n.fetch_sub(1); }
        } lower{m_resizing};
        CScopedLock queue(m_queueLock);
        WaitWorkersIdle();
        const bool wasSized = m_outputSized;
        ApplyOutputSize();
        if (m_enabled && !wasSized && m_outputSized) StartLocked();
    } catch (...) {
        m_outputSized = false;
        Fail();
        return 0;
    }
    return 1;
}

int CSuperRes::SetEnable(bool on) {
    CScopedLock lock(m_lock);
    if (on && !m_opened) {
        m_opened = true;
        // The first sizing takes the picture from the last FrameInfo but
        // keeps an output size the host asked for since.
        const int askedWidth = m_requestedOutputWidth, askedHeight = m_requestedOutputHeight;
        const bool asked = askedWidth > 0 && askedHeight > 0;
        if (!SetFrameInfo(m_savedInfo)) {
            m_opened = false;
            return 0;
        }
        if (asked && !SetOutputSize(askedWidth, askedHeight, m_scale)) {
            m_opened = false;
            return 0;
        }
    }
    m_enableRequested.store(on);
    return 1;
}

int CSuperRes::SetLevel(int level) {
    m_level.store(level);
    const LevelRow& row = RowFor(level);
    const int s = m_strength.load();
    m_pipeline->Fusion().SetRadius(row.fusionRadius);
    m_pipeline->Fusion().SetReducerStrength(s);
    m_pipeline->SetDeblockStrength(s);
    return 1;
}

int CSuperRes::SetStrength(int strength) {
    // The sharpener's gain product is 16-bit: strengths stay in 0..255.
    const int s = std::clamp(strength, 0, 255);
    m_strength.store(s);
    SetLevel(m_level.load());
    m_contrast.SetStrength(std::max(s, 128));
    return 1;
}

// ---- frames in ----

void CSuperRes::CopyIn(const CVideoFrame* frame, uint8_t* dstY, uint8_t* dstChroma,
                       uint8_t* dstSource) {
    const int w = m_width, h = m_height, aw = m_alignedWidth, ah = m_alignedHeight;
    const int pitch = frame->m_info.m_pitch;
    const size_t luma = static_cast<size_t>(aw) * ah;
    const YuvBuffer& p = frame->m_picture;
    CopyRows(p.m_y, pitch, dstY, aw, w, h);
    CopyRows(p.m_v, pitch / 2, dstChroma, aw / 2, w / 2, h / 2);
    CopyRows(p.m_u, pitch / 2, dstChroma + luma / 4, aw / 2, w / 2, h / 2);
    PadPlane(dstY, aw, w, h, ah);
    PadPlane(dstChroma, aw / 2, w / 2, h / 2, ah / 2);
    PadPlane(dstChroma + luma / 4, aw / 2, w / 2, h / 2, ah / 2);
    const YuvBuffer& s = frame->m_source.m_y && frame->m_source.m_u && frame->m_source.m_v
                             ? frame->m_source
                             : frame->m_picture;
    CopyRows(s.m_y, pitch, dstSource, aw, w, h);
    CopyRows(s.m_v, pitch / 2, dstSource + luma, aw / 2, w / 2, h / 2);
    CopyRows(s.m_u, pitch / 2, dstSource + luma * 5 / 4, aw / 2, w / 2, h / 2);
}

int CSuperRes::ProcessFrame(CVideoFrame* frame) {
    CScopedLock lock(m_lock);
    const bool requested = m_enableRequested.load();
    const bool route = m_passToNextRequested.load();
    if (requested != m_enabled) {
        // Switched off, the frames it holds still go on, processed and in
        // order; switched on, it holds nothing, so it starts on the route
        // asked for now rather than being sized for the old one first.
        Quiesce(!requested);
        m_enabled = requested;
        if (m_enabled && route != m_passToNext) {
            m_passToNext = route;
            try {
                ApplyOutputSize();
            } catch (...) {
                Fail();
            }
        }
        StartLocked();
    }
    if (!m_enabled) return m_next ? m_next->ProcessFrame(frame) : 0;
    if (route != m_passToNext) {
        // The held frames leave by the route they were made for.
        Quiesce(true);
        m_passToNext = route;
        try {
            ApplyOutputSize();
        } catch (...) {
            Fail();
        }
        StartLocked();
    }
    // Unsized, or a record that does not have the picture we are sized
    // for: passed on as it is.
    if (!m_running || !frame || frame->m_info.m_width != m_width ||
        frame->m_info.m_height != m_height || frame->m_info.m_pitch < m_width ||
        !frame->m_picture.m_y || !frame->m_picture.m_u || !frame->m_picture.m_v)
        return m_next ? m_next->ProcessFrame(frame) : 0;

    if (m_direct) {
        PlaneSet* planes = m_directPlanes.get();
        CopyIn(frame, planes->m_luma.data(), planes->m_chroma.data(), m_directSource.data());
        const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
        m_reducer.Process(planes->m_luma.data(), planes->m_chroma.data() + luma / 4,
                          planes->m_chroma.data(), DirectStrength(), ReducerStrengthPair{96, 0},
                          true, true, false);
        planes->m_header = ProducerSlotHeader(frame->m_startTime, frame->m_stopTime);
        planes->m_header.m_reserved = FrameFields::Of(*frame).PackedBits();
        PlaneSet* handoff = m_directPlanes.release();
        QueueOutputFrame(&handoff, m_directSource.data(), frame->m_startTime, frame->m_stopTime);
        m_directPlanes.reset(handoff);
        return 1;
    }
    int count = 1, index = 0;
    uint8_t* slot = m_pipeline->AcquireInput(&count, &index);
    if (!slot || count != 1) return 1;  // no slot: the frame is dropped
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    CopyIn(frame, slot, slot + luma, slot + m_pipeline->SourceOffset());
    FrameSlotHeader header = ProducerSlotHeader(frame->m_startTime, frame->m_stopTime);
    header.m_reserved = FrameFields::Of(*frame).PackedBits();
    StoreSlotHeader(slot + m_slotSize, header);
    m_pipeline->CommitInput(1);
    return 1;
}

// ---- output workers ----

void CSuperRes::OnPipelineOutput(void* context, PlaneSet** planes, const uint8_t* source,
                                 int /*size*/, int64_t startTime, int64_t stopTime) {
    static_cast<CSuperRes*>(context)->QueueOutputFrame(planes, source, startTime, stopTime);
}

void CSuperRes::QueueOutputFrame(PlaneSet** planes, const uint8_t* source, int64_t start,
                                 int64_t stop) {
    for (;;) {
        {
            CScopedLock queue(m_queueLock);
            if (m_workerCount <= 0) return;
            CVideoFrame* rec = m_records.Acquire([this] {
                return m_stop.load() || m_dropWaiting.load() > 0 || m_resizing.load() > 0;
            });
            if (rec) {
                SubmitToWorker(rec, planes, source, start, stop);
                return;
            }
            if (m_stop.load() || m_dropWaiting.load() > 0 || m_records.Size() == 0) return;
        }
        // A re-sizing takes the lock and replaces the records meanwhile.
        vxp::Sleep(1);
    }
}

void CSuperRes::SubmitToWorker(CVideoFrame* rec, PlaneSet** planes, const uint8_t* source,
                               int64_t start, int64_t stop) {
    const int i = static_cast<int>(m_submitted % static_cast<uint32_t>(m_workerCount));
    CSuperResWorker& w = m_workers[i];
    vxp::WaitForEvent(m_threads[i].m_hDone, vxp::kInfinite);
    PlaneSet* previous = w.m_planes.release();
    w.m_planes.reset(*planes);
    *planes = previous;
    CVideoFrame& f = *rec;
    FrameFields fields;
    fields.SetPackedBits(w.m_planes->m_header.m_reserved);
    fields.m_startTime = start;
    fields.m_stopTime = stop;
    fields.ApplyTo(f);
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    std::memcpy(f.m_source.m_buffer, source, luma * 3 / 2);
    f.m_info.m_width = m_outputWidth;
    f.m_info.m_height = m_outputHeight;
    f.m_info.m_pitch = m_alignedOutputWidth;
    const size_t outLuma = static_cast<size_t>(m_alignedOutputWidth) * m_alignedOutputHeight;
    uint8_t* out = f.m_picture.m_buffer;
    f.m_picture.m_baseY = f.m_picture.m_y = out;
    f.m_picture.m_baseV = f.m_picture.m_v = out + outLuma;
    f.m_picture.m_baseU = f.m_picture.m_u = out + outLuma * 5 / 4;
    uint8_t* src = f.m_source.m_buffer;
    f.m_source.m_baseY = f.m_source.m_y = src;
    f.m_source.m_baseV = f.m_source.m_v = src + luma;
    f.m_source.m_baseU = f.m_source.m_u = src + luma * 5 / 4;
    f.m_hasSource = true;
    w.m_record = rec;
    w.m_busy = true;
    vxp::SetEvent(m_threads[i].m_hGo);
    ++m_submitted;
}

uint32_t CSuperRes::WorkerThreadProc(void* argument) {
    CSuperResWorker* w = static_cast<CSuperResWorker*>(argument);
    return w->m_owner->m_threads[w->m_index].RunPoolLoop(&RunWorkerJob, w);
}

void CSuperRes::RunWorkerJob(void* context) {
    CSuperResWorker* w = static_cast<CSuperResWorker*>(context);
    if (w->m_touchSlots) {
        w->m_touchSlots = false;
        w->m_owner->m_pipeline->TouchSlots(w->m_index, w->m_owner->m_workerCount);
        return;
    }
    if (!w->m_busy) return;
    w->m_owner->WorkOnFrame(*w);
}

void CSuperRes::PrepareStages(CSuperResWorker& w) {
    const int strength = m_strength.load();
    const int radius = EnhancerRadiusForLevel(m_level.load());
    auto setup = [&](std::unique_ptr<CDetailEnhancer>& e, CSuperResWorker::StageSetup& done,
                     int width, int height, int stride, float deblur) {
        if (!e) e.reset(new CDetailEnhancer);
        if (done.width != width || done.height != height || done.stride != stride ||
            done.deblur != deblur) {
            done = CSuperResWorker::StageSetup{};
            e->SetSize(height, width, stride, deblur);
            done.width = width;
            done.height = height;
            done.stride = stride;
            done.deblur = deblur;
        }
        if (done.strength != strength) {
            e->SetStrength(strength);
            done.strength = strength;
        }
        if (done.radius != radius) {
            e->m_deblurEnabled = true;
            e->SetRadius(radius);
            done.radius = radius;
        }
    };
    if (m_direct) {
        if (!w.m_sharpener) w.m_sharpener.reset(new CSharpener);
        auto& done = w.m_sharpenerSetup;
        if (done.width != m_width || done.height != m_height || done.stride != m_alignedWidth) {
            done = CSuperResWorker::StageSetup{};
            if (!w.m_sharpener->SetSize(m_width, m_height, m_alignedWidth)) throw std::bad_alloc();
            done.width = m_width;
            done.height = m_height;
            done.stride = m_alignedWidth;
        }
    } else if (m_enhanceBeforeScaling) {
        setup(w.m_enhancerBefore, w.m_beforeSetup, m_scaledWidth, m_scaledHeight,
              m_scaledAlignedWidth, static_cast<float>(m_scale));
    } else {
        // The deblur follows the real scale factor: an integer quotient
        // would take every non-whole ratio down to the next whole one.
        setup(w.m_enhancerAfter, w.m_afterSetup, m_outputWidth, m_outputHeight,
              m_alignedOutputWidth,
              static_cast<float>(m_outputWidth) / static_cast<float>(m_width));
    }
}

void CSuperRes::ResizeToOutput(CSuperResWorker& w, CPolyphaseScaler& scaler) {
    const bool direct = m_direct;
    const uint8_t* src = direct ? w.m_planes->m_luma.data() : w.m_planes->m_luma2x.data();
    const int sw = direct ? m_width : m_scaledWidth, sh = direct ? m_height : m_scaledHeight;
    const int sstride = direct ? m_alignedWidth : m_scaledAlignedWidth;
    const int srows = direct ? m_alignedHeight : m_scaledAlignedHeight;
    const int ow = m_outputWidth, oh = m_outputHeight, aow = m_alignedOutputWidth;
    const size_t outLuma = static_cast<size_t>(aow) * m_alignedOutputHeight;
    uint8_t* outY = w.m_record->m_picture.m_buffer;
    uint8_t* outV = outY + outLuma;
    uint8_t* outU = outY + outLuma * 5 / 4;
    // The doubled grid at the output size still moves by half a sample.
    if (ow > sw || oh > sh || (!direct && ow == sw && oh == sh))
        scaler.Scale(src, outY, 0, 0);
    else if (ow < sw || oh < sh)
        scaler.Scale8Tap(src, outY, 0);
    else
        CopyRows(src, sstride, outY, aow, std::min(sstride, aow),
                 std::min(srows, m_alignedOutputHeight));
    const uint8_t* cv = w.m_planes->m_chroma.data();
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    const uint8_t* cu = cv + luma / 4;
    if (ow > m_width || oh > m_height) {
        w.m_scalerChroma.Scale(cu, outU, 0, 0);
        w.m_scalerChroma.Scale(cv, outV, 0, 0);
    } else if (ow < m_width || oh < m_height) {
        w.m_scalerChroma.Scale8Tap(cu, outU, 0);
        w.m_scalerChroma.Scale8Tap(cv, outV, 0);
    } else {
        CopyRows(cv, m_alignedWidth / 2, outV, aow / 2, std::min(m_alignedWidth, aow) / 2, oh / 2);
        CopyRows(cu, m_alignedWidth / 2, outU, aow / 2, std::min(m_alignedWidth, aow) / 2, oh / 2);
    }
}

void CSuperRes::ScaleInputToOutput(CSuperResWorker& w) {
    const int ow = m_outputWidth, oh = m_outputHeight, aow = m_alignedOutputWidth;
    const size_t outLuma = static_cast<size_t>(aow) * m_alignedOutputHeight;
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    const uint8_t* in = w.m_record->m_source.m_buffer;
    uint8_t* out = w.m_record->m_picture.m_buffer;
    const struct {
        const uint8_t* src;
        uint8_t* dst;
        CPolyphaseScaler& scaler;
        int width, height, stride, outStride;
    } planes[3] = {
        {in, out, w.m_scaler1x, m_width, m_height, m_alignedWidth, aow},
        {in + luma, out + outLuma, w.m_scalerChroma, m_width / 2, m_height / 2, m_alignedWidth / 2,
         aow / 2},
        {in + luma * 5 / 4, out + outLuma * 5 / 4, w.m_scalerChroma, m_width / 2, m_height / 2,
         m_alignedWidth / 2, aow / 2},
    };
    for (const auto& p : planes) {
        if (ow > m_width || oh > m_height)
            p.scaler.Scale(p.src, p.dst, 0, 0);
        else if (ow < m_width || oh < m_height)
            p.scaler.Scale8Tap(p.src, p.dst, 0);
        else
            CopyRows(p.src, p.stride, p.dst, p.outStride, std::min(p.stride, p.outStride),
                     p.height);
    }
}

void CSuperRes::WorkOnFrame(CSuperResWorker& w) {
    // A frame whose stages fail still takes its turn (or every later frame
    // would wait for it), as its input scaled to the output size: never a
    // picture left from an earlier frame.
    w.m_failed = false;
    try {
        if (super_res_test_hooks::TakeStagePreparationFailure()) throw std::bad_alloc();
        PrepareStages(w);
        if (m_direct) {
            w.m_sharpener->Apply(w.m_planes->m_luma.data(), m_strength.load());
            ResizeToOutput(w, w.m_scaler1x);
        } else if (m_enhanceBeforeScaling) {
            w.m_enhancerBefore->Process(w.m_planes->m_luma2x.data());
            ResizeToOutput(w, w.m_scaler2x);
        } else {
            ResizeToOutput(w, w.m_scaler2x);
            w.m_enhancerAfter->Process(w.m_record->m_picture.m_buffer);
        }
    } catch (...) {
        ReportErrorCallback();
        w.m_failed = true;
        ScaleInputToOutput(w);
    }
    vxp::WaitForEvent(w.m_hTurn, vxp::kInfinite);
    if (m_stop.load()) {
        CHostRecordPool::Release(w.m_record);
        w.m_record = nullptr;
        return;
    }
    try {
        DeliverInTurn(w);
    } catch (...) {
        ReportErrorCallback();
    }
    w.m_record = nullptr;
    w.m_busy = false;
    const int next = (w.m_index + 1) % m_workerCount;
    m_turn.store(next);
    vxp::SetEvent(m_workers[next].m_hTurn);
}

void CSuperRes::DeliverInTurn(CSuperResWorker& w) {
    CVideoFrame& f = *w.m_record;
    if (!w.m_failed) {
        m_sharpener.Apply(f.m_picture.m_y, OutputSharpenStrength(m_outputRatio, m_strength.load()));
        CVideoFrame& c = m_scratchFrame;
        c.m_picture = f.m_picture;
        c.m_info.m_width = m_outputWidth;
        c.m_info.m_height = m_outputHeight;
        c.m_info.m_pitch = m_alignedOutputWidth;
        m_contrast.ProcessFrame(&c);
        c.m_picture = YuvBuffer{};
    }
    if (m_passToNext) {
        CHostRecordPool::Send(&f, [&] { return m_next ? m_next->ProcessFrame(&f) : 0; });
        return;
    }
    if (!w.m_failed) {
        int mode = 0;
        if (m_root) m_root->GetSplitMode(&mode);
        if (mode != 0) CopySplitScreen(f, mode, m_width, m_height, w.m_scaler1x, w.m_scalerChroma);
        m_grain.Apply(&f, 128, mode, true);
    }
    CHostRecordPool::Send(&f, [&] { return m_root ? m_root->DeliverFrame(&f) : 0; });
}
