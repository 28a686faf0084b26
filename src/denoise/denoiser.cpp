#include "denoise/denoiser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

#include "framework/error_callback.h"
#include "framework/frame_fields.h"
#include "framework/ring_queue.h"

namespace {

// Per-frame flags of a record, kept in the spare bytes behind a slot's
// header (the source picture starts further on).
constexpr int kFlagsOffset = static_cast<int>(sizeof(FrameSlotHeader));
enum : uint8_t {
    kFlagNoRateConversion = 1,
    kFlagSkipArtifactReduction = 2,
    kFlagDeinterlaced = 4,
    kFlagHasSource = 8,
    // The source picture is the picture itself: the slot holds no copy of it.
    kFlagSourceIsPicture = 16,
};

// w x h samples into a dw x dh plane, the last column and row repeated into
// the rest, so the engine never reads stale padding.
void CopyPlanePadded(const uint8_t* src, int srcPitch, int w, int h, uint8_t* dst, int dstPitch,
                     int dw, int dh) {
    for (int y = 0; y < h; ++y) {
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        std::memcpy(d, src + static_cast<size_t>(y) * srcPitch, static_cast<size_t>(w));
        if (dw > w) std::memset(d + w, d[w - 1], static_cast<size_t>(dw - w));
    }
    const uint8_t* last = dst + static_cast<size_t>(h - 1) * dstPitch;
    for (int y = h; y < dh; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * dstPitch, last, static_cast<size_t>(dw));
}

// A picture (views of pitch p, chroma p / 2) into a contiguous YV12 picture
// of pitch dw and height dh.
void CopyPicturePadded(const YuvBuffer& src, int pitch, int w, int h, uint8_t* dst, int dw,
                       int dh) {
    const size_t luma = static_cast<size_t>(dw) * dh;
    CopyPlanePadded(src.m_y, pitch, w, h, dst, dw, dw, dh);
    CopyPlanePadded(src.m_v, pitch / 2, w / 2, h / 2, dst + luma, dw / 2, dw / 2, dh / 2);
    CopyPlanePadded(src.m_u, pitch / 2, w / 2, h / 2, dst + luma * 5 / 4, dw / 2, dw / 2, dh / 2);
}

void CopyRows(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, int w, int h) {
    for (int y = 0; y < h; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * dstPitch,
                    src + static_cast<size_t>(y) * srcPitch, static_cast<size_t>(w));
}

}  // namespace

DenoiserFrameValues ComputeDenoiserFrameValues(bool tracked, float trackerLuma,
                                               float trackerTemporal, float trackerChroma,
                                               int strength, int meanMotion) {
    float e = 7.0f, d = 10.0f;
    int c = 70;
    if (tracked) {
        e = trackerLuma;
        c = static_cast<int>(trackerTemporal);
        d = trackerChroma;
    }
    const int s = strength;
    if (s < 128) {
        c = c * s / 128;
    } else if (s > 128) {
        e = e + e * static_cast<float>(s - 128) / 64.0f;
        d = d + d * static_cast<float>(s - 128) / 64.0f;
        c = std::min(c + c * (s - 128) / 128, 85);
    }
    c = std::clamp(c, 0, 100);
    DenoiserFrameValues v;
    v.m_chromaSigma = d;
    v.m_mix = 100 - c;
    const int m = meanMotion;
    int t = static_cast<int>(std::max(16.0f, std::min(1.5f * e, 30.0f)));
    if (m > 20 && e > 5.0f) {
        v.m_lumaSigma = std::min(std::max(static_cast<float>(m - 20) * 0.25f, 4.0f) * e, 45.0f);
        t = std::max(t - (m - 20), 8);
    } else {
        v.m_lumaSigma = e;
    }
    v.m_temporalThreshold = std::min(t, 32767);
    return v;
}

CDenoiser::CDenoiser(int workerCount) : VXEnableFilter(L"VXF_Denoiser") {
    m_savedInfo = FrameInfo{};
    m_savedInfo.m_fieldParity = -1;
    m_spatialTeam = std::make_unique<CDenoiserSpatialTeam>(workerCount);
    m_postStage = std::make_unique<CDenoisePostStage>();
    // Registered once, before any engine or team thread can read them.
    m_engine.SetOutputCallback(&TemporalOutputCallback, this);
    m_engine.SetTargetCallback(&TargetCallback, this);
    m_spatialTeam->SetOutputCallback(&SpatialOutputCallback, this);
}

CDenoiser::~CDenoiser() {
    // A post stage waiting for the host to release a record gives up.
    m_closing.store(true);
    // Queued frames are discarded; what the team and the helper hold is
    // still delivered.
    m_engine.Release();
    m_spatialTeam->StopWorkers();
    WaitHelperIdle();
    m_helper.Stop();
    m_spatialTeam.reset();
    m_postStage.reset();
}

bool CDenoiser::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IDenoiser") != 0) return false;
    *out = static_cast<IDenoiser*>(this);
    return true;
}

int CDenoiser::SetThreadPriority(int priority) {
    m_engine.m_temporalFilter.SetPriority(priority);
    m_spatialTeam->SetThreadPriority(priority);
    return 1;
}

int CDenoiser::SetStrength(int strength) {
    m_strength.store(std::clamp(strength, 0, 256));
    return 1;
}

int CDenoiser::SetLumaSigma(float sigma) {
    m_lumaSigma.store(sigma);
    return 1;
}

int CDenoiser::SetChromaSigma(float sigma) {
    m_chromaSigma.store(sigma);
    return 1;
}

int CDenoiser::SetMix(int mix) {
    mix = std::clamp(mix, 0, 100);
    // The post stage takes its mix from every frame's values.
    m_mix.store(mix);
    return 1;
}

void CDenoiser::WaitHelperIdle() {
    std::unique_lock<std::mutex> lock(m_helperLock);
    m_helperIdle.wait(lock, [&] { return !m_postPending; });
}

void CDenoiser::Quiesce() {
    m_discardOutput.store(true);
    m_spatialTeam->SetDiscard(true);
    m_engine.Flush();
    // The engine takes the flush between two steps: once it has, the step
    // that was under way has submitted its frame and no other follows.
    while (m_engine.m_running.load() == 1 &&
           m_engine.m_command.load() != CEngineThread::kCommandIdle)
        vxp::Sleep(1);
    m_spatialTeam->WaitIdle();
    WaitHelperIdle();
    m_spatialTeam->Flush();
    m_spatialTeam->SetDiscard(false);
    m_discardOutput.store(false);
}

void CDenoiser::SizeFor(const FrameInfo& info) {
    // The same picture again: the frames in the engine, the team and the
    // helper stay where they are.
    const bool addResidual = info.m_formatCode == 11;
    if (m_width > 0 && info.m_width == m_width && info.m_height == m_height &&
        addResidual == m_addResidual.load())
        return;
    // Nothing is replaced under a thread that still holds a frame; the
    // frames of the old size go on first.
    const bool wasRunning = m_engine.m_hThread != nullptr && !m_engine.Failed();
    if (wasRunning)
        Drain();
    else
        Quiesce();
    m_width = m_height = 0;
    // One working size for every stage, the picture size raised to
    // multiples of 16: the size of the engine's pictures.
    const int aw = (info.m_width + 15) & ~15, ah = (info.m_height + 15) & ~15;
    const size_t luma = static_cast<size_t>(aw) * ah;
    m_spatialTeam->SetSize(aw, ah);
    m_postStage->SetSize(aw, ah);
    m_addResidual.store(addResidual);
    m_spatialTeam->SetFormatFlag(addResidual);
    m_postStage->m_addResidual = addResidual;
    m_spatialFrame.Allocate(aw, ah);
    const size_t picture = static_cast<size_t>(info.m_width) * info.m_height * 3 / 2;
    // The team holds at most one frame per lane, so the records a host may
    // hold grow with the lanes, not with the workers that share a lane's rows.
    const int lanes = m_spatialTeam ? m_spatialTeam->LaneCount() : 0;
    m_records.Create(lanes + 2, picture, picture, [&](CVideoFrame& rec) {
        rec.m_info = info;
        rec.m_info.m_pitch = info.m_width;
        rec.m_info.m_fieldParity = -1;
        rec.m_fourcc = FOURCC_YV12;
        PointAtPicture(rec.m_picture, rec.m_picture.m_buffer, info.m_width, info.m_height);
        PointAtPicture(rec.m_source, rec.m_source.m_buffer, info.m_width, info.m_height);
    });
    m_noiseMap.Allocate(luma, 64, true, 16);
    m_engine.SetSize(info.m_width, info.m_height, m_noiseMap.data(), &m_stats);
    m_engine.GetOutputBuffers(&m_slotPitch, &m_slotHeight, &m_slotHeaderOffset);
    m_alignedWidth = aw;
    m_alignedHeight = ah;

    m_temporalFrame.m_info = info;
    m_temporalFrame.m_info.m_pitch = aw;
    m_width = info.m_width;
    m_height = info.m_height;
    // The drain ended the engine thread; the run goes on at the new size.
    if (wasRunning) {
        if (!m_engine.StartThread()) throw std::bad_alloc();
        m_postStage->Reset();
    }
}

void CDenoiser::StartBody() {
    if (!IsEnabled() || m_width <= 0) return;
    // Already running at this size: a Start keeps every frame it holds.
    if (m_engine.m_hThread != nullptr && !m_engine.Failed() && m_engine.m_width == m_width &&
        m_engine.m_height == m_height && m_engine.m_slots)
        return;
    if (m_engine.m_width != m_width || m_engine.m_height != m_height || !m_engine.m_slots) {
        Quiesce();
        m_engine.SetSize(m_width, m_height, m_noiseMap.data(), &m_stats);
        // Rewritten only here and in SizeFor, while the engine thread holds
        // no frame: it reads them for every frame.
        m_engine.GetOutputBuffers(&m_slotPitch, &m_slotHeight, &m_slotHeaderOffset);
    }
    if (m_slotPitch != m_alignedWidth || m_slotHeight != m_alignedHeight) throw std::bad_alloc();
    // The helper is tried once, before the first engine thread: whatever
    // delivers a frame later reads m_helperRunning without a lock.
    if (!m_helperTried) {
        m_helperTried = true;
        m_helperRunning = m_helper.Start(&HelperThreadProc, this) == 0;
    }
    // A thread that cannot be started is a failed start: the filter goes off.
    if (!m_engine.StartThread()) throw std::bad_alloc();
    m_spatialTeam->Flush();
    WaitHelperIdle();
    // The first frame of the new run is not blended with the old run's last.
    m_postStage->Reset();
}

void CDenoiser::Flush() { Quiesce(); }

void CDenoiser::Drain() {
    m_engine.StopDrain();
    m_spatialTeam->WaitIdle();
    WaitHelperIdle();
}

int CDenoiser::ProcessFrame(CVideoFrame* frame) {
    int r;
    if (PassThrough(frame, &r)) return r;
    if (!frame) return 0;
    if (m_width <= 0) return Forward(frame);
    const YuvBuffer& p = frame->m_picture;
    const int pitch = frame->m_info.m_pitch;
    // A record of another geometry would be read out of bounds.
    if (frame->m_info.m_width != m_width || frame->m_info.m_height != m_height || pitch < m_width ||
        !p.m_y || !p.m_u || !p.m_v)
        return 0;
    uint8_t* slot = m_engine.AcquireInput();
    if (!slot) return 1;  // flushed or drained: the frame is dropped
    CopyInto(frame, slot);
    m_fourccOriginal.store(frame->m_fourccOriginal);
    m_engine.CommitInput();
    return 1;
}

void CDenoiser::CopyInto(const CVideoFrame* frame, uint8_t* slot) {
    const int pitch = frame->m_info.m_pitch;
    CopyPicturePadded(frame->m_picture, pitch, m_width, m_height, slot, m_slotPitch, m_slotHeight);
    const YuvBuffer& s = frame->m_source;
    const YuvBuffer& p = frame->m_picture;
    const bool hasSource = frame->m_hasSource && s.m_y && s.m_u && s.m_v;
    // A source that is the picture itself is taken from the slot's picture.
    const bool sourceIsPicture = !hasSource || (s.m_y == p.m_y && s.m_u == p.m_u && s.m_v == p.m_v);
    if (!sourceIsPicture)
        CopyPicturePadded(s, pitch, m_width, m_height, slot + m_engine.SourceOffset(), m_slotPitch,
                          m_slotHeight);
    uint8_t* header = slot + m_slotHeaderOffset;
    StoreSlotHeader(header, ProducerSlotHeader(frame->m_startTime, frame->m_stopTime));
    uint8_t* flags = header + kFlagsOffset;
    flags[0] = static_cast<uint8_t>(
        (frame->m_noRateConversion ? kFlagNoRateConversion : 0) |
        (frame->m_skipArtifactReduction ? kFlagSkipArtifactReduction : 0) |
        (frame->m_deinterlaced ? kFlagDeinterlaced : 0) |
        (frame->m_hasSource ? kFlagHasSource : 0) | (sourceIsPicture ? kFlagSourceIsPicture : 0));
    flags[1] = static_cast<uint8_t>(static_cast<int8_t>(frame->m_info.m_fieldParity));
}

void CDenoiser::TargetCallback(void* context, uint8_t* inputSlot,
                               CDenoiserFrameEngine::FrameTargets* targets) {
    CDenoiser* self = static_cast<CDenoiser*>(context);
    if (inputSlot[self->m_slotHeaderOffset + kFlagsOffset] & kFlagSourceIsPicture)
        targets->m_sourceFrom = inputSlot;
    CDenoiserSpatialTeam& team = *self->m_spatialTeam;
    // The temporal filter and its workers write straight into the team's
    // spare buffers, which Submit then hands to the worker without a copy.
    if (team.SparePicture() && team.Width() == self->m_slotPitch &&
        team.Height() == self->m_slotHeight) {
        targets->m_output = team.SparePicture();
        if (targets->m_noiseMap) targets->m_noiseMap = team.SpareNoiseMap();
        targets->m_referenceLuma = team.SpareReference();
        targets->m_source = team.SpareSource();
    }
    self->m_frameTargets = *targets;
}

void CDenoiser::TemporalOutputCallback(void* context, uint8_t* inputSlot, uint8_t* output,
                                       int /*pictureSize*/, int64_t startTime, int64_t stopTime) {
    static_cast<CDenoiser*>(context)->OnTemporalOutput(inputSlot, output, startTime, stopTime);
}

void CDenoiser::OnTemporalOutput(uint8_t* inputSlot, uint8_t* output, int64_t startTime,
                                 int64_t stopTime) {
    const uint8_t* header = inputSlot + m_slotHeaderOffset;
    const FrameSlotHeader h = LoadSlotHeader(header);
    ++m_frameCount;
    m_noiseTracker.SetRates(h.m_flagA != 0);
    const bool tracked = m_frameCount >= 6;
    if (tracked) {
        m_noiseTracker.AddSample(m_stats);
        m_noiseTracker.UpdateTargets();
    }
    const DenoiserFrameValues v = ComputeDenoiserFrameValues(
        tracked, m_noiseTracker.m_lumaSigma, m_noiseTracker.m_temporalStrength,
        m_noiseTracker.m_chromaSigma, m_strength.load(), m_stats.m_meanMotion);
    m_lumaSigma.store(v.m_lumaSigma);
    m_chromaSigma.store(v.m_chromaSigma);
    m_mix.store(v.m_mix);
    m_engine.m_temporalFilter.m_strength.store(static_cast<int16_t>(v.m_temporalThreshold));

    // The team copies the pictures before Submit returns, while the engine
    // still holds the slot and its output: they are handed over in place.
    const uint8_t flags = header[kFlagsOffset];
    const CDenoiserFrameEngine::FrameTargets& t = m_frameTargets;
    PointAtPicture(m_temporalFrame.m_picture, output, m_slotPitch, m_slotHeight);
    PointAtPicture(m_temporalFrame.m_reference, t.m_referenceLuma ? t.m_referenceLuma : inputSlot,
                   m_slotPitch, m_slotHeight);
    uint8_t* source =
        (flags & kFlagSourceIsPicture) ? inputSlot : inputSlot + m_engine.SourceOffset();
    PointAtPicture(m_temporalFrame.m_source, t.m_source ? t.m_source : source, m_slotPitch,
                   m_slotHeight);
    m_temporalFrame.m_startTime = startTime;
    m_temporalFrame.m_stopTime = stopTime;
    m_temporalFrame.m_noRateConversion = (flags & kFlagNoRateConversion) != 0;
    m_temporalFrame.m_skipArtifactReduction = (flags & kFlagSkipArtifactReduction) != 0;
    m_temporalFrame.m_deinterlaced = (flags & kFlagDeinterlaced) != 0;
    m_temporalFrame.m_hasSource = (flags & kFlagHasSource) != 0;
    m_temporalFrame.m_info.m_fieldParity = static_cast<int8_t>(header[kFlagsOffset + 1]);

    FrameInfo info = m_temporalFrame.m_info;
    info.m_width = m_width;
    info.m_height = m_height;
    info.m_pitch = m_slotPitch;
    m_spatialTeam->Submit(&m_temporalFrame, info, v.m_lumaSigma, v.m_chromaSigma, v.m_mix,
                          t.m_noiseMap ? t.m_noiseMap : m_noiseMap.data());
}

void CDenoiser::SpatialOutputCallback(void* context, CDenoiseFrame* frame, float lumaSigma,
                                      float chromaSigma, int mix) {
    static_cast<CDenoiser*>(context)->OnSpatialOutput(frame, lumaSigma, chromaSigma, mix);
}

void CDenoiser::OnSpatialOutput(CDenoiseFrame* frame, float lumaSigma, float chromaSigma, int mix) {
    {
        std::unique_lock<std::mutex> lock(m_helperLock);
        m_helperIdle.wait(lock, [&] { return !m_postPending; });
    }
    // The planes change hands instead of being copied: the worker rewrites
    // every plane it passes on (picture, reference luma, source, saved luma,
    // and the residual whenever it is added back) before it delivers again.
    if (!m_spatialFrame.SwapPlanes(*frame)) return;
    CVideoFrame& f = m_spatialFrame.m_frame;
    f.m_startTime = frame->m_frame.m_startTime;
    f.m_stopTime = frame->m_frame.m_stopTime;
    f.m_noRateConversion = frame->m_frame.m_noRateConversion;
    f.m_skipArtifactReduction = frame->m_frame.m_skipArtifactReduction;
    f.m_deinterlaced = frame->m_frame.m_deinterlaced;
    f.m_info.m_fieldParity = frame->m_frame.m_info.m_fieldParity;
    {
        std::lock_guard<std::mutex> lock(m_helperLock);
        m_helperArgs = HelperArgs{lumaSigma, chromaSigma, mix};
        m_postPending = true;
    }
    if (m_helperRunning) {
        vxp::SetEvent(m_helper.m_hGo);
    } else {
        // Without a helper thread the post stage runs here.
        RunPostStage(mix);
    }
}

uint32_t CDenoiser::HelperThreadProc(void* argument) {
    static_cast<CDenoiser*>(argument)->RunHelper();
    return 0;
}

void CDenoiser::RunHelper() {
    for (;;) {
        vxp::WaitForEvent(m_helper.m_hGo, vxp::kInfinite);
        if (m_helper.m_stop.load(std::memory_order_acquire)) return;
        int mix;
        {
            std::lock_guard<std::mutex> lock(m_helperLock);
            if (!m_postPending) continue;
            mix = m_helperArgs.m_mix;
        }
        RunPostStage(mix);
    }
}

void CDenoiser::RunPostStage(int mix) {
    if (!m_discardOutput.load()) {
        try {
            m_postStage->m_mix = mix;
            m_postStage->m_sharpenStrength = PostSharpenStrength(mix, m_addResidual.load());
            m_postStage->Process(m_spatialFrame);
            const CVideoFrame& f = m_spatialFrame.m_frame;
            // A flush (the host seeking) or the destructor drops the frame
            // rather than waiting for a host that may be their caller.
            CVideoFrame* rec =
                m_records.Acquire([this] { return m_discardOutput.load() || m_closing.load(); });
            if (rec) {
                FrameFields::Of(f).ApplyTo(*rec);
                rec->m_hasSource = true;
                rec->m_fourccOriginal = m_fourccOriginal.load();
                const int w = m_width, h = m_height, sp = m_slotPitch;
                const YuvBuffer& in = f.m_picture;
                const YuvBuffer& src = f.m_source;
                const YuvBuffer& out = rec->m_picture;
                const YuvBuffer& outSrc = rec->m_source;
                CopyRows(in.m_y, sp, out.m_y, w, w, h);
                CopyRows(in.m_u, sp / 2, out.m_u, w / 2, w / 2, h / 2);
                CopyRows(in.m_v, sp / 2, out.m_v, w / 2, w / 2, h / 2);
                CopyRows(src.m_y, sp, outSrc.m_y, w, w, h);
                CopyRows(src.m_u, sp / 2, outSrc.m_u, w / 2, w / 2, h / 2);
                CopyRows(src.m_v, sp / 2, outSrc.m_v, w / 2, w / 2, h / 2);
                // After a flush began nothing of the old run goes on.
                if (m_discardOutput.load())
                    CHostRecordPool::Release(rec);
                else
                    CHostRecordPool::Send(rec, [&] { return Forward(rec); });
            }
        } catch (...) {
            ReportErrorCallback();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_helperLock);
        m_postPending = false;
    }
    m_helperIdle.notify_all();
}
