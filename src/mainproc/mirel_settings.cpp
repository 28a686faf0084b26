// The main processor's host-facing settings and the picture operations its
// interfaces offer the shell (conversion in and out, deinterlacing, weaving).
#include <algorithm>
#include <cstring>

#include "framework/config.h"
#include "framework/topology.h"
#include "mainproc/mirel_helpers.h"
#include "mainproc/mirel_process.h"

// Only stores the mode. EnableRVHD and SetStrengthA compare it with 4 when they are called, so set
// it before them if their values are to reach m_kvlx3 through those calls.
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

// Only an argument of exactly 1 turns the flag on; 2 or -1 turns it off just as 0 does.
// SetPostFlag follows the same rule.
int CMirelProcess::SetFilm24(int value) {
    m_film24 = value == 1;
    return 1;
}

int CMirelProcess::SetPostFlag(int value) {
    m_postFlag = value == 1;
    return 1;
}

// The deinterlacer is given IsHD(), not `on`, and m_rvhd is already updated when IsHD() runs. The
// lock covers only the deinterlacer call.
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

// Edits a copy of the current frame info and lets SetFrameInfo apply it, so the result is whatever
// SetFrameInfo reports.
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
    // m_kvlx3 never gets less than 128, while m_strengthA, and so GetStrengthA, keeps the caller's
    // raw value.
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
    // Reapplies the current frame info once the flags are in. The block above has ended by then,
    // so its lock is not held across SetFrameInfo.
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
    // Width and height come from the deinterlacer and are read under the same lock as the call
    // that uses them, so the data must match the size the deinterlacer holds.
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

// Returns either the caller's own pointer or what m_converter returns; `flip` has no effect on the
// pass-through. The width test there keeps a pitch of 0 from matching a width of 0.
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
    // Comes before the null test: a picture that isn't RGB goes back untouched, even a null one.
    // RGB is turned into YUY2 by the converter.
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
    // Null means the weave gave nothing. The given field's own address means there is nothing
    // woven to describe, so the caller's frame goes back as it is.
    if (!r) return nullptr;
    if (r == given) return frame;
    woven->m_info = frame->m_info;
    woven->m_picture = YuvBuffer{};
    // Only addresses are stored: the planes still belong to whatever r points into, and no pixels
    // are copied.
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
    // Passing &field lets Woven recognise a result that is just the input. The lock also covers
    // the filling of m_wovenFrame, which WeaveFieldBlend shares, so a later weave can overwrite
    // the frame returned by an earlier one.
    return Woven(&m_wovenFrame, frame, m_deinterlacer.WeaveField(field, topFirst), &field);
}

CVideoFrame* CMirelProcess::WeaveFieldBlend(CVideoFrame* frame, bool topFirst) {
    if (!frame) return nullptr;
    const DeintPicture field = FieldOf(frame);
    CScopedLock lock(m_deinterlaceLock);
    return Woven(&m_wovenFrame, frame, m_deinterlacer.WeaveFieldBlend(field, topFirst), &field);
}

// Gives back the frame itself when its pitch is a multiple of 16, otherwise a copy in
// m_alignedFrame with the pitch rounded up. That copy is reused, so the next call can invalidate
// it.
CVideoFrame* CMirelProcess::AlignFrame(CVideoFrame* frame) {
    if (!frame) return nullptr;
    const FrameInfo& h = frame->m_info;
    if (h.m_pitch % 16 == 0) {
        m_alignedStorage.Release();
        m_alignedPitch = m_alignedHeight = 0;
        return frame;
    }
    // A width above the pitch would make the row copies read past their row; the upper limits
    // bound the sizes computed below.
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
        // V lies before U: at pitch 360 and 240 rows, V starts at 86400 and U at 108000.
        v = y + pitch * rows;
        u = y + pitch * rows * 5 / 4;
    }
    if (!y || !u || !v) return nullptr;
    // A pitch of 360 becomes 368; with 240 rows the luma then takes 88320 bytes, V starts there, U
    // starts at 110400, and the whole needs 132480.
    const int aligned = (h.m_pitch + 15) & ~15;
    const size_t size = static_cast<size_t>(aligned) * rows;
    if (aligned != m_alignedPitch || h.m_height != m_alignedHeight) {
        // Cleared first so that, should Allocate throw, the remembered size matches no later frame
        // and the next copy allocates again.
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

// This call and the five after it accept their arguments, change nothing and report success.
int CMirelProcess::SetParamPair(int, int) { return 1; }
int CMirelProcess::SetFlagA(bool) { return 1; }
int CMirelProcess::SetFlagB(bool) { return 1; }
int CMirelProcess::SetFlagC(bool) { return 1; }
int CMirelProcess::SetFlagD(bool) { return 1; }
int CMirelProcess::SetName(const wchar_t*) { return 1; }

// Only whether the count is 1 is kept: mode 2 clears m_singleCpu, and a mode other than 1 or 2
// sets it only where the topology reports a single worker.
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
