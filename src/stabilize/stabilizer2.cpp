/*
 * Feeds pictures from the host's thread into the engine's ring and sends the engine's results on
 * down the chain. SizeFor builds the output records for a new geometry, StartBody sizes and starts
 * the engine, and ProcessFrame then copies a picture with its times and flags into a slot.
 * OnEngineOutput, on the engine thread, turns a finished slot back into a record and forwards it.
 * Both threads use the slot geometry, so StartBody writes it only after StopDrain. A new strength
 * is merely stored until the next StartBody, whereas a new mode reaches a running engine at once.
 */
#include "stabilize/stabilizer2.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "framework/error_callback.h"
#include "framework/frame_fields.h"
#include "kernels/picture_copy.h"

// The engine strength of -1 lies outside the 0..100 that SetStrength stores, so the first enabled
// StartBody finds a mismatch and sizes the engine.
CStabilizer2::CStabilizer2()
    : VXEnableFilter(L"VXF_Stabilizer2"),
      m_mode(1),
      m_strength(50),
      m_width(0),
      m_height(0),
      m_slotPitch(0),
      m_slotHeight(0),
      m_slotInfoOffset(0),
      m_aspectX(4),
      m_aspectY(3),
      m_engineWidth(0),
      m_engineHeight(0),
      m_engineStrength(-1),
      m_restartPending(false) {}

CStabilizer2::~CStabilizer2() {
    // The thread has to end in this body: members die in reverse order, so m_records would go
    // before m_engine while OnEngineOutput could still be filling a record.
    m_engine.StopNow();
    m_engine.Release();
}

// ---------------------------------------------------------------- IStabilizer2

int CStabilizer2::GetEnable(bool* out) {
    CScopedLock lock(m_lock);
    if (!out) return 0;
    *out = IsEnableRequested();
    return 1;
}

int CStabilizer2::SetMode(int mode) {
    CScopedLock lock(m_lock);
    // While the filter is off the engine gets 0, which makes Render return the slot picture
    // itself; m_mode keeps the wanted value for StartBody to apply.
    m_engine.SetMode(IsEnabled() ? mode : 0);
    m_mode = mode;
    return 1;
}

int CStabilizer2::SetEnable(bool on) {
    CScopedLock lock(m_lock);
    return VXEnableFilter::SetEnable(on);
}

int CStabilizer2::SetStrength(int strength) {
    CScopedLock lock(m_lock);
    // The crop margin is derived from this in the engine's Init, so a change waits for the next
    // StartBody, which sees that it differs from m_engineStrength.
    m_strength = std::clamp(strength, 0, 100);
    return 1;
}

int CStabilizer2::SetParamPair(int, int) {
    CScopedLock lock(m_lock);
    return 1;
}

int CStabilizer2::SetFlag(bool) {
    CScopedLock lock(m_lock);
    return 1;
}

// ---------------------------------------------------------------- VXFilter

bool CStabilizer2::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IStabilizer2") != 0) return false;
    *out = static_cast<IStabilizer2*>(this);
    return true;
}

void CStabilizer2::SizeFor(const FrameInfo& info) {
    if (info.m_width == m_width && info.m_height == m_height && m_records.Size() > 0) return;
    const size_t w = static_cast<size_t>(info.m_width), h = static_cast<size_t>(info.m_height);
    const size_t bytes = w * h * 3 / 2;
    // Queued pictures of the old size go on first, so the engine thread
    // holds none of the records when they are replaced.
    const bool wasRunning = m_engine.m_hThread != nullptr;
    // OnEngineOutput reads m_width and m_height for its copies, so the drain also has to finish
    // before those two change below.
    if (wasRunning) m_engine.StopDrain();
    m_records.Create(kOutputRecords, bytes, bytes, [&](CVideoFrame& rec) {
        rec.m_info = info;
        rec.m_info.m_pitch = info.m_width;
        rec.m_fourcc = rec.m_fourccOriginal = FOURCC_YV12;
        // V follows luma and U follows V: at 1920x1080 V starts at byte 2073600 and U at 2592000.
        for (YuvBuffer* b : {&rec.m_picture, &rec.m_source}) {
            uint8_t* p = b->m_buffer;
            *b = YuvBuffer{p, p, p + w * h * 5 / 4, p + w * h, p, p + w * h * 5 / 4, p + w * h};
        }
    });
    m_width = info.m_width;
    m_height = info.m_height;
    if (wasRunning) m_restartPending.store(true);
}

void CStabilizer2::FailStart() {
    ReportErrorCallback();
    // ProcessFrame looks at this flag right after Start, so the picture that triggered a failed
    // restart is forwarded instead of lost.
    m_enableRequested.store(false);
}

void CStabilizer2::StartBody() {
    if (m_aspectX == 0 || m_aspectY == 0) {
        m_aspectX = m_width;
        m_aspectY = m_height;
    }
    if (!IsEnabled()) {
        m_engine.SetMode(0);
        return;
    }
    // Cleared before the attempt, so a failed start is not repeated for every picture.
    m_restartPending.store(false);
    int mode, strength;
    {
        CScopedLock lock(m_lock);
        mode = m_mode;
        strength = m_strength;
    }
    const bool running = m_engine.m_hThread != nullptr && !m_engine.Failed();
    if (!running || m_engineWidth != m_width || m_engineHeight != m_height ||
        m_engineStrength != strength) {
        // The engine is resized only with no thread of its own running;
        // pictures already queued go on first.
        m_engine.StopDrain();
        // Holds no valid strength until Init succeeds, so a failed attempt cannot pass for a sized
        // engine in the comparison above.
        m_engineStrength = -1;
        if (!m_engine.Init(mode, strength, m_width, m_height, m_aspectX, m_aspectY)) {
            FailStart();
            return;
        }
        m_engineWidth = m_width;
        m_engineHeight = m_height;
        m_engineStrength = strength;
        // Read by the engine thread: written only while none runs.
        int pitch = 0, height = 0, offset = 0;
        m_engine.GetSlotGeometry(&pitch, &height, &offset);
        m_slotPitch = pitch;
        m_slotHeight = height;
        m_slotInfoOffset = offset;
    } else {
        m_engine.SetMode(mode);
    }
    // Set before the thread starts, because OutputFrame releases a picture unsent when there is no
    // callback.
    m_engine.SetOutputCallback(&CStabilizer2::OnEngineOutput, this);
    if (!m_engine.StartThread()) FailStart();
}

void CStabilizer2::Flush() { m_engine.Flush(); }

void CStabilizer2::Drain() { m_engine.StopDrain(); }

bool CStabilizer2::CopyIn(const CVideoFrame* frame, uint8_t* dst) const {
    const FrameInfo& h = frame->m_info;
    const YuvBuffer& p = frame->m_picture;
    // The slot is laid out for one geometry, so a larger picture would not fit; ProcessFrame
    // forwards a refused picture unprocessed.
    if (!p.m_y || !p.m_u || !p.m_v || h.m_width != m_width || h.m_height != m_height ||
        h.m_pitch < h.m_width)
        return false;
    const size_t sp = static_cast<size_t>(h.m_pitch), dp = static_cast<size_t>(m_slotPitch);
    // Slot planes follow the rounded geometry, not the picture's: 1920x1080 sits in 1920x1088, so
    // V starts at 2088960 and U at 2611200. Rows are copied singly because the two pitches may
    // differ.
    const size_t plane = dp * m_slotHeight;
    const size_t w = static_cast<size_t>(m_width);
    for (int y = 0; y < m_height; ++y) std::memcpy(dst + y * dp, p.m_y + y * sp, w);
    uint8_t* dstV = dst + plane;
    uint8_t* dstU = dst + plane * 5 / 4;
    for (int y = 0; y < m_height / 2; ++y) {
        std::memcpy(dstV + y * (dp / 2), p.m_v + y * (sp / 2), w / 2);
        std::memcpy(dstU + y * (dp / 2), p.m_u + y * (sp / 2), w / 2);
    }
    return true;
}

int CStabilizer2::ProcessFrame(CVideoFrame* frame) {
    if (!frame) return 0;
    int result = 0;
    if (PassThrough(frame, &result)) return result;
    if (m_restartPending.load()) {
        Start();
        if (!IsEnableRequested()) return Forward(frame);
    }
    // Not accepting (no thread started, or drained): the stream goes on
    // unprocessed rather than being lost.
    if (!m_engine.Accepting()) return Forward(frame);
    int count = 0;
    uint8_t* slot = m_engine.AcquireInput(&count, nullptr);
    if (!slot) {
        if (!m_engine.Accepting()) return Forward(frame);
        return 0;  // released by a flush: dropped on purpose
    }
    if (!CopyIn(frame, slot)) {
        // Committing nothing gives the slot back untouched.
        m_engine.CommitInput(0);
        return Forward(frame);
    }
    StabilizerSlotInfo* info = reinterpret_cast<StabilizerSlotInfo*>(slot + m_slotInfoOffset);
    // Zeroing matters beyond the fields set below: m_analysed at 0 is how ProcessStep recognises a
    // new picture.
    std::memset(info, 0, sizeof *info);
    info->m_startTime = frame->m_startTime;
    info->m_stopTime = frame->m_stopTime;
    info->m_frameFlags = FrameFields::Of(*frame).PackedBits();
    return m_engine.CommitInput(count) ? 1 : 0;
}

int CStabilizer2::OnEngineOutput(void* context, const uint8_t* unprocessed, const uint8_t* rendered,
                                 int infoOffset, int64_t startTime, int64_t stopTime) {
    auto* self = static_cast<CStabilizer2*>(context);
    if (!self) return 0;
    // A flush or a stop drops the frame rather than waiting for a host that
    // may be the caller of either.
    CEngineThread& engine = self->m_engine;
    CVideoFrame* out = self->m_records.Acquire([&engine] {
        const int32_t c = engine.m_command.load();
        return c == CEngineThread::kCommandFlush || c == CEngineThread::kCommandQuit;
    });
    if (!out) return 0;
    StabilizerSlotInfo info;
    std::memcpy(&info, unprocessed + infoOffset, sizeof info);
    FrameFields fields;
    fields.SetPackedBits(info.m_frameFlags);
    fields.m_startTime = startTime;
    fields.m_stopTime = stopTime;
    fields.ApplyTo(*out);
    // The rendered bytes may sit in a buffer that the engine's next render overwrites, so they are
    // copied before this callback returns.
    CopyPictureYV12(rendered, out->m_picture.m_buffer, self->m_slotPitch, self->m_slotHeight,
                    self->m_width, self->m_height);
    int split = 0;
    if (self->m_root) self->m_root->GetSplitMode(&split);
    // Records are reused, so this is written for every picture; the unprocessed picture is copied
    // only when split mode is on.
    out->m_hasSource = split != 0;
    if (out->m_hasSource)
        CopyPictureYV12(unprocessed, out->m_source.m_buffer, self->m_slotPitch, self->m_slotHeight,
                        self->m_width, self->m_height);
    return CHostRecordPool::Send(out, [&] { return self->Forward(out); });
}
