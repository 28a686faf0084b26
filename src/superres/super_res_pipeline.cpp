#include "superres/super_res_pipeline.h"

#include <cstring>
#include <new>

#include "framework/error_callback.h"
#include "superres/super_res_test_hooks.h"

namespace {
constexpr int kHeaderSize = static_cast<int>(sizeof(FrameSlotHeader));
constexpr int kMaxSize = 8192;
}  // namespace

CSuperResPipeline::CSuperResPipeline(int workerCount)
    : CEngineThread(m_ringQueue),
      m_fusePlanes(new PlaneSet),
      m_fusion(new CSuperResFusion(workerCount)),
      // The filter sends the pipeline pictures of at most 720x576 (larger
      // ones take its direct path), where a pool gains nothing even on idle
      // processors; while the fusion's registration takes them, a fork and
      // join over it took twice as long as the caller alone, on the
      // engine's thread between two fusions.
      m_reducer(0),
      m_overlapDeblock(vxp::GetProcessorCount() > 1) {
    m_job.m_pipeline = this;
    m_deblockJob.m_pipeline = this;
    m_job.m_planes.reset(new PlaneSet);
    m_temporal.SetEnabled(true);
    vxp::SetEvent(m_outputThread.m_hDone);  // idle, with or without its thread
}

CSuperResPipeline::~CSuperResPipeline() {
    StopNow();
    m_outputThread.Stop();
    m_deblockThread.Stop();
}

uint32_t CSuperResPipeline::DeblockThreadProc(void* argument) {
    DeblockJob* job = static_cast<DeblockJob*>(argument);
    auto run = [](void* context) {
        DeblockJob* j = static_cast<DeblockJob*>(context);
        if (j->m_slot) j->m_pipeline->Deblock(j->m_slot);
        j->m_slot = nullptr;
    };
    return job->m_pipeline->m_deblockThread.RunPoolLoop(run, argument);
}

uint32_t CSuperResPipeline::OutputThreadProc(void* argument) {
    OutputJob* job = static_cast<OutputJob*>(argument);
    return job->m_pipeline->m_outputThread.RunPoolLoop(&RunOutputJob, job);
}

void CSuperResPipeline::RunOutputJob(void* context) {
    OutputJob* job = static_cast<OutputJob*>(context);
    if (!job->m_busy) return;
    CSuperResPipeline* p = job->m_pipeline;
    // Whatever happens to this frame, the job is free again afterwards.
    struct Clear {
        OutputJob* j;
        ~Clear() { j->m_busy = false; }
    } clear{job};
    p->m_temporal.Process(job->m_planes->m_luma2x.data());
    if (p->m_callback) {
        PlaneSet* planes = job->m_planes.release();
        p->m_callback(p->m_callbackContext, &planes, job->m_source.data(), job->m_size,
                      job->m_startTime, job->m_stopTime);
        job->m_planes.reset(planes);
    }
}

void CSuperResPipeline::WaitOutputIdle() {
    // Done means idle; the wait consumes it, so it is given back at once.
    vxp::WaitForEvent(m_outputThread.m_hDone, vxp::kInfinite);
    vxp::SetEvent(m_outputThread.m_hDone);
}

void CSuperResPipeline::SetOutputCallback(OutputCallback callback, void* context) {
    m_callback = callback;
    m_callbackContext = context;
}

void CSuperResPipeline::Unsize() {
    m_fusion->DiscardAhead();
    m_ringQueue.ReleaseSlots();
    m_slots = nullptr;
    for (auto& h : m_history) h.Release();
    m_fusion->Release();
    m_width = m_height = m_alignedWidth = m_alignedHeight = m_pictureSize = 0;
}

int CSuperResPipeline::SetSize(int width, int height) {
    if (width < 32 || height < 32 || width > kMaxSize || height > kMaxSize) return 0;
    Flush();
    WaitOutputIdle();
    m_sequence.store(0);
    const int aw = (width + 15) & ~15, ah = (height + 15) & ~15;
    const size_t luma = static_cast<size_t>(aw) * ah;
    const size_t picture = static_cast<size_t>(aw) * (ah / 16) * 48 / 2;
    const int s = m_scale;
    const int saw = s * aw, sah = s * ah;
    try {
        if (!m_fusion->SetSize(aw, ah, aw, saw, sah, saw, s)) {
            Unsize();
            return 0;
        }
        m_ringQueue.AllocateSlots(((2 * picture + 39) / 16) * 16);
        for (auto& h : m_history) ResizePlane(h, luma);
        for (auto& h : m_history) std::memset(h.data(), 0, luma);
        for (PlaneSet* ps : {m_fusePlanes.get(), m_job.m_planes.get()}) {
            ResizePlane(ps->m_luma2x, static_cast<size_t>(saw) * sah);
            ResizePlane(ps->m_chroma, luma / 2);
        }
        m_reducer.SetSize(aw, ah, aw);
        ResizePlane(m_job.m_source, picture);
        FrameInfo info;
        info.m_width = s * width;
        info.m_height = s * height;
        info.m_paddedPitch = saw;
        info.m_paddedHeight = sah;
        if (!m_temporal.SetFrameInfo(info)) throw std::bad_alloc();
        m_temporal.Reset();
        // Only a sized pipeline ever has a frame to hand out: a filter that
        // is never switched on has no use for the thread.
        if (!m_outputThread.m_hThread && m_outputThread.Start(&OutputThreadProc, &m_job) != 0)
            throw std::bad_alloc();
        // Without it every slot is deblocked on the engine thread.
        if (m_overlapDeblock && !m_deblockThread.m_hThread)
            m_deblockThread.Start(&DeblockThreadProc, &m_deblockJob);
    } catch (...) {
        Unsize();
        throw;
    }
    m_width = width;
    m_height = height;
    m_alignedWidth = aw;
    m_alignedHeight = ah;
    m_pictureSize = static_cast<int32_t>(picture);
    m_scaledWidth = s * width;
    m_scaledHeight = s * height;
    m_scaledAlignedWidth = saw;
    m_scaledAlignedHeight = sah;
    m_job.m_busy = false;
    m_slots = m_ringQueue.m_ppSlots;
    return 1;
}

void CSuperResPipeline::TouchSlots(int part, int parts) {
    if (!m_slots || parts <= 0) return;
    for (int i = part; i < kSlots; i += parts) std::memset(m_slots[i], 0, m_ringQueue.m_itemSize);
}

void CSuperResPipeline::GetSizes(int* alignedWidth, int* alignedHeight, int* pictureSize) const {
    if (alignedWidth) *alignedWidth = m_alignedWidth;
    if (alignedHeight) *alignedHeight = m_alignedHeight;
    if (pictureSize) *pictureSize = m_pictureSize;
}

void CSuperResPipeline::Release() {
    StopNow();
    WaitOutputIdle();
    Unsize();
}

uint8_t* CSuperResPipeline::NumberSlot(int index) {
    super_res_test_hooks::BeforeNumbering(*this);
    uint8_t* y = m_slots[CRingQueue32::Wrap(index)];
    // The slot may already be a reference of the frames being fused (on a
    // drain of fewer frames than the look-ahead); its picture changes before
    // the next fusion reads it.
    m_fusion->PlaneChanged(y);
    FrameSlotHeader h = LoadSlotHeader(y + m_pictureSize);
    h.m_flagA = 1;
    h.m_flagB = 0;
    h.m_sequence = m_sequence.fetch_add(1);
    StoreSlotHeader(y + m_pictureSize, h);
    return y;
}

void CSuperResPipeline::Deblock(uint8_t* y) {
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    const int s = m_deblockStrength.load();
    m_reducer.Process(y, y + luma * 5 / 4, y + luma, ReducerStrengthPair{s, 255},
                      ReducerStrengthPair{96, 0}, true, true, false);
}

bool CSuperResPipeline::FusionReads(int oldest, int index) const {
    // The frame itself and the newer frames up to the radius; the older
    // ones come from the history.
    const int ahead = index - oldest;
    return ahead >= 0 && ahead <= m_fusion->m_radius;
}

void CSuperResPipeline::DiscardQueued() {
    // The slots go back to the producer: nothing may read them any more.
    m_fusion->DiscardAhead();
    CEngineThread::DiscardQueued();
}

void CSuperResPipeline::ProcessStep(bool draining) {
    try {
        Step(draining);
    } catch (...) {
        // A failed engine gives its slots back without a flush.
        m_fusion->DiscardAhead();
        throw;
    }
}

void CSuperResPipeline::Step(bool draining) {
    int at = 0;
    const int wanted = draining ? m_ringQueue.Count() : kLookAhead;
    const int granted = m_ringQueue.WaitReadable(wanted, &at);
    // Outside a drain, fewer than the look-ahead means an abort woke the
    // wait: the command that follows decides what becomes of the slots.
    if (granted <= 0 || (!draining && granted < kLookAhead)) return;
    if (!m_slots || m_pictureSize <= 0) {
        m_ringQueue.ReleaseRead(1);
        return;
    }
    int found = -1;
    for (int i = 0; i < granted && found < 0; ++i)
        if (LoadSlotHeader(m_slots[CRingQueue32::Wrap(at + i)] + m_pictureSize).m_flagA == 0)
            found = at + i;
    uint8_t* fresh = found >= 0 ? NumberSlot(found) : nullptr;
    if (!OldestIsDue(draining, granted, found >= 0)) {
        if (fresh) Deblock(fresh);
        return;
    }
    // The radius holds while the fusion's lock is held, so the fusion reads
    // exactly the slots judged here.
    CScopedLock lock(m_fusion->m_lock);
    if (fresh && (!m_deblockThread.m_hThread || FusionReads(at, found))) {
        Deblock(fresh);
        fresh = nullptr;
    }
    // Waited for however the fusion ends: a failed step gives the slots back
    // to the producer, which must not write one the thread still deblocks.
    struct DeblockWait {
        CWorkerThread* thread = nullptr;
        ~DeblockWait() {
            if (thread) vxp::WaitForEvent(thread->m_hDone, vxp::kInfinite);
        }
    } deblocking;
    if (fresh) {
        m_deblockJob.m_slot = fresh;
        vxp::ResetEvent(m_deblockThread.m_hDone);
        vxp::SetEvent(m_deblockThread.m_hGo);
        deblocking.thread = &m_deblockThread;
    }
    // The next frame and its newer neighbours: numbered, and deblocked
    // unless the one deblocked meanwhile is among them. At the largest
    // radius the ring holds no more than the frames this fusion reads, so
    // the next frame's newest neighbour comes only after this one leaves.
    const int lastReady = found < 0 ? at + granted - 1 : (fresh ? found - 1 : found);
    const int newest = at + 1 + m_fusion->m_radius;
    // A drain with every frame numbered: nothing writes a slot until the
    // drain ends, so the free slots the last frames take as neighbours keep
    // what they hold, and the next frame's planes are final if it is there.
    const bool settled = draining && found < 0 && granted >= 2;
    OutputOldest(settled || newest <= lastReady, !settled && newest == lastReady + 1);
}

bool CSuperResPipeline::OldestIsDue(bool draining, int granted, bool numbered) const {
    const bool lookAheadNumbered = m_sequence.load() >= kLookAhead;
    if (!draining) return numbered && lookAheadNumbered;
    // A full look-ahead is numbered through without waiting for more input,
    // so a drain that arrives meanwhile lets that finish first: the frames
    // it sends on are fused as they would have been had it come later, and
    // the pictures do not depend on when it comes. A shorter queue would
    // wait for more input, so a drain sends its frames on at once.
    return !(numbered && granted >= kLookAhead && !lookAheadNumbered);
}

void CSuperResPipeline::OutputOldest(bool nextReady, bool nextNewestPending) {
    int at = 0;
    if (m_ringQueue.WaitReadable(1, &at) != 1) return;
    uint8_t* S = m_slots[CRingQueue32::Wrap(at)];
    uint8_t* header = S + m_pictureSize;
    FrameSlotHeader h = LoadSlotHeader(header);
    if (h.m_flagB == 0 && m_callback) {
        h.m_flagB = 1;
        StoreSlotHeader(header, h);
        const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
        std::memcpy(m_fusePlanes->m_chroma.data(), S + luma, luma / 2);
        m_fusePlanes->m_header = h;
        const uint8_t* history[kSlots];
        for (int i = 0; i < kSlots; ++i) history[i] = m_history[i].data();
        const int k = ((h.m_sequence % kSlots) + kSlots) % kSlots;
        // The entry the next frame reads first; no fusion of this one reads
        // it (it held the frame a ring's length back).
        std::memcpy(m_history[(k + 1) % kSlots].data(), S, luma);
        m_fusion->PlaneChanged(m_history[(k + 1) % kSlots].data());
        m_fusion->ProcessFrame(m_fusePlanes->m_luma2x.data(), m_slots, at, kSlots, history, k,
                               kSlots, nextReady, nextNewestPending);
        vxp::WaitForEvent(m_outputThread.m_hDone, vxp::kInfinite);
        std::memcpy(m_job.m_source.data(), S + SourceOffset(), m_pictureSize);
        m_job.m_planes.swap(m_fusePlanes);
        m_job.m_size = m_pictureSize;
        m_job.m_startTime = h.m_startTime;
        m_job.m_stopTime = h.m_stopTime;
        m_job.m_busy = true;
        vxp::SetEvent(m_outputThread.m_hGo);
    }
    std::memset(header, 0, kHeaderSize);
    m_ringQueue.ReleaseRead(1);
}
