#include "denoise/denoiser_frame_engine.h"

#include <cstring>
#include <new>

namespace {
constexpr int kHeaderSize = static_cast<int>(sizeof(FrameSlotHeader));
}

CDenoiserFrameEngine::CDenoiserFrameEngine() : CEngineThread(m_ringQueue) {}

CDenoiserFrameEngine::~CDenoiserFrameEngine() {
    // While the processing step can still run: the base class only catches
    // a thread left behind.
    StopNow();
}

void CDenoiserFrameEngine::Unsize() {
    m_ringQueue.ReleaseSlots();
    m_slots = nullptr;
    m_output.Release();
    m_history[0].Release();
    m_history[1].Release();
    m_temporalFilter.Free();
    m_cutDetector.SetSize(0, 0, 0);
    m_width = m_height = m_alignedWidth = m_alignedHeight = m_pictureSize = 0;
}

int CDenoiserFrameEngine::SetSize(int width, int height, uint8_t* noiseMap,
                                  TemporalStatsRecord* stats) {
    if (width <= 0 || height <= 0 || width > kMaxSize || height > kMaxSize) return 0;
    // The engine thread holds no slot and waits for new frames once a flush
    // is acknowledged.
    Flush();
    m_sequence.store(0);
    const int aw = (width + 15) & ~15, ah = (height + 15) & ~15;
    const size_t picture = static_cast<size_t>(aw) * (ah / 16) * 48 / 2;
    try {
        vxp::AlignedBuffer<uint8_t> output, history[2];
        output.Allocate(picture + kHeaderSize, 64, true);
        history[0].Allocate(picture + kHeaderSize, 64, true);
        history[1].Allocate(picture + kHeaderSize, 64, true);
        m_ringQueue.AllocateSlots(((2 * picture + 39) / 16) * 16);
        if (!m_temporalFilter.SetSize(aw, ah, aw)) throw std::bad_alloc();
        m_output.swap(output);
        m_history[0].swap(history[0]);
        m_history[1].swap(history[1]);
    } catch (...) {
        Unsize();
        throw;
    }
    m_slots = m_ringQueue.m_ppSlots;
    m_width = width;
    m_height = height;
    m_alignedWidth = aw;
    m_alignedHeight = ah;
    m_pictureSize = static_cast<int32_t>(picture);
    m_noiseMap = noiseMap;
    m_stats = stats;
    m_cutDetector.SetSize(aw, ah, aw);
    return 1;
}

void CDenoiserFrameEngine::GetOutputBuffers(int* pitch, int* height, int* headerOffset) const {
    if (pitch) *pitch = m_alignedWidth;
    if (height) *height = m_alignedHeight;
    if (headerOffset) *headerOffset = m_pictureSize;
}

void CDenoiserFrameEngine::SetOutputCallback(OutputCallback callback, void* context) {
    m_callback = callback;
    m_callbackContext = context;
}

void CDenoiserFrameEngine::SetTargetCallback(TargetCallback callback, void* context) {
    m_targetCallback = callback;
    m_targetContext = context;
}

void CDenoiserFrameEngine::Release() {
    StopNow();
    // The slots go too: a thread started again must not take frames that
    // would be filtered into freed buffers.
    Unsize();
}

void CDenoiserFrameEngine::ProcessStep(bool draining) {
    int at = 0;
    const int granted = m_ringQueue.WaitReadable(3, &at);
    // Outside a drain, fewer than three frames means an abort woke the wait:
    // a flush or quit follows and discards them, so none is sent on.
    if (granted <= 0 || (!draining && granted < 3)) return;
    if (!m_slots || m_pictureSize <= 0) {
        m_ringQueue.ReleaseRead(1);
        return;
    }
    if (granted == 3) {
        // The newest of the three is numbered now and processed two frames later.
        uint8_t* newest = m_slots[CRingQueue4::Wrap(at + 2)] + m_pictureSize;
        FrameSlotHeader h = LoadSlotHeader(newest);
        h.m_processed = 0;
        h.m_sequence = m_sequence.fetch_add(1);
        StoreSlotHeader(newest, h);
    }
    ProcessSlot(at, granted - 1);
}

void CDenoiserFrameEngine::ProcessSlot(int index, int later) {
    uint8_t* S = m_slots[CRingQueue4::Wrap(index)];
    uint8_t* header = S + m_pictureSize;
    FrameSlotHeader h = LoadSlotHeader(header);
    if (h.m_processed == 0 && m_callback) {
        h.m_processed = 1;
        const int k = ((h.m_sequence % 2) + 2) % 2;
        uint8_t* history[2] = {m_history[0].data(), m_history[1].data()};
        // The table the filter reads: in a drain, a missing later frame is
        // replaced by the last queued one.
        uint8_t* slots[4];
        for (int i = 0; i < 4; ++i) slots[i] = m_slots[i];
        uint8_t* next1 = later >= 1 ? slots[CRingQueue4::Wrap(index + 1)] : S;
        if (later < 1) slots[CRingQueue4::Wrap(index + 1)] = S;
        if (later < 2) slots[CRingQueue4::Wrap(index + 2)] = next1;

        const bool cutBefore = m_cutDetector.IsCut(history[k], S);
        const bool cutAfter = later >= 1 && m_cutDetector.IsCut(S, next1);
        h.m_flagA = cutBefore ? 1 : 0;
        h.m_flagB = cutAfter ? 1 : 0;
        StoreSlotHeader(header, h);
        m_temporalFilter.m_cutBefore = h.m_flagA;
        // The last frame of a drain has no later frame to average with.
        m_temporalFilter.m_cutAfter = (cutAfter || later < 1) ? 1 : 0;
        FrameTargets targets;
        targets.m_output = m_output.data();
        targets.m_noiseMap = m_noiseMap;
        targets.m_sourceFrom = S + SourceOffset();
        if (m_targetCallback) m_targetCallback(m_targetContext, S, &targets);
        // Only the luma of an earlier frame is ever read (the searches, the
        // accumulation, the flash and cut tests); it replaces the older of
        // the two once the filter has read it.
        const size_t row = static_cast<size_t>(m_alignedWidth);
        CMcTemporalFilter::SideCopy copies[3];
        int n = 0;
        copies[n++] = {history[((h.m_sequence + 1) % 2 + 2) % 2], S, row};
        if (targets.m_referenceLuma) copies[n++] = {targets.m_referenceLuma, S, row};
        if (targets.m_source) copies[n++] = {targets.m_source, targets.m_sourceFrom, row * 3 / 2};
        m_temporalFilter.SetSideCopies(copies, n);
        m_temporalFilter.FilterFrame(targets.m_output, slots, index, 4, history, k, m_alignedHeight,
                                     m_alignedWidth, m_alignedWidth, targets.m_noiseMap, m_stats);
        m_callback(m_callbackContext, S, targets.m_output, m_pictureSize, h.m_startTime,
                   h.m_stopTime);
    }
    std::memset(header, 0, kHeaderSize);
    m_ringQueue.ReleaseRead(1);
}

void CDenoiserFrameEngine::DiscardQueued() {
    const int queued = m_ringQueue.Count();
    int at = 0;
    const int n = m_ringQueue.WaitReadable(queued, &at);
    if (n != queued || n <= 0) return;
    if (m_slots && m_pictureSize > 0)
        for (int i = 0; i < n; ++i)
            std::memset(m_slots[CRingQueue4::Wrap(at + i)] + m_pictureSize, 0, kHeaderSize);
    m_ringQueue.ReleaseRead(n);
}
