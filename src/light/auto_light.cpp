/*
 * Has the engine brighten each picture in place and passes it down the chain. SizeFor prepares the
 * engine and two tight side pictures; ProcessFrame then works on frames that match the sized
 * geometry and forwards others as they came. In a split view it first saves the incoming picture
 * and afterwards forwards m_frame, whose views point into those side buffers. The setters go
 * straight to the engine, and lateness reaches the frame path through m_dropOdd.
 */
#include "light/auto_light.h"

#include <cwchar>

#include "framework/frame_fields.h"
#include "kernels/picture_copy.h"

CAutoLight::CAutoLight() : VXEnableFilter(L"VXF_AutoLight"), m_engine(new CAutoLightEngine) {
    m_savedInfo = FrameInfo();
}

CAutoLight::~CAutoLight() {
    // The record's views point into buffers this filter owns.
    m_frame.m_picture = YuvBuffer{};
    m_frame.m_source = YuvBuffer{};
}

// The cast to IAutoLight adjusts the pointer to that base, so the caller must turn the void
// pointer back into an IAutoLight pointer, not into CAutoLight. A name that does not match leaves
// *out unwritten.
bool CAutoLight::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IAutoLight") != 0) return false;
    *out = static_cast<IAutoLight*>(this);
    return true;
}

void CAutoLight::SizeFor(const FrameInfo& info) {
    m_engine->SetSize(CAutoLightEngine::SizeRecord{0, info.m_width, info.m_height});
    // Two 4:2:0 pictures for split views. Chroma rows are rounded up, so an
    // odd height still fits the copy.
    const size_t w = static_cast<size_t>(info.m_width), h = static_cast<size_t>(info.m_height);
    const size_t bytes = w * h + 2 * (w / 2) * ((h + 1) / 2);
    // Both allocations come before either swap: if the second one throws, the old buffers and the
    // views into them are still valid.
    vxp::AlignedBuffer<uint8_t> picture, source;
    picture.Allocate(bytes, 16, true);
    source.Allocate(bytes, 16, true);
    m_pictureBuffer.swap(picture);
    m_sourceBuffer.swap(source);
    m_frame.m_info = info;
    m_frame.m_info.m_pitch = info.m_width;
    auto point = [&](YuvBuffer& b, uint8_t* p) {
        b = YuvBuffer{};
        b.m_buffer = p;
        b.m_y = p;
        b.m_v = p + w * h;
        // V comes before U. At 1280 x 720, V starts at 921600 and U a quarter of the luma size
        // later, at 1152000.
        b.m_u = p + w * h * 5 / 4;
    };
    point(m_frame.m_picture, m_pictureBuffer.data());
    point(m_frame.m_source, m_sourceBuffer.data());
}

void CAutoLight::StartBody() {
    m_engine->RequestReset();
    m_frameCounter = 0;
    m_dropOdd.store(false, std::memory_order_relaxed);
}

int CAutoLight::ProcessFrame(CVideoFrame* frame) {
    int result;
    if (PassThrough(frame, &result)) return result;
    if (!frame) return Forward(frame);

    ++m_frameCounter;
    // Returns without Forward, so the frame stops here. Dropped frames are counted too, which
    // keeps the alternation: 1, 3 and 5 go, 2 and 4 are processed.
    if ((m_frameCounter & 1) && m_dropOdd.load(std::memory_order_relaxed)) return 1;

    const FrameInfo& info = frame->m_info;
    const int W = m_info.m_width, H = m_info.m_height;
    if (info.m_width != W || info.m_height != H || info.m_pitch < W || !frame->m_picture.m_y ||
        !frame->m_picture.m_u || !frame->m_picture.m_v)
        return Forward(frame);

    int split = 0;
    if (m_root) m_root->GetSplitMode(&split);
    const bool copyOut = split != 0 && !frame->m_hasSource && m_pictureBuffer.data();
    if (copyOut && frame->m_source.m_buffer) {
        // Must come before Process, which overwrites the incoming picture in place.
        CopyPictureYV12(frame->m_source.m_buffer, m_frame.m_source.m_buffer, info.m_pitch, H, W, H);
        m_frame.m_hasSource = true;
    }

    CFrameView view(frame->m_picture.m_y, frame->m_picture.m_u, frame->m_picture.m_v, W, H,
                    info.m_pitch);
    m_engine->Process(&view);

    if (!copyOut) return Forward(frame);
    if (frame->m_picture.m_buffer)
        CopyPictureYV12(frame->m_picture.m_buffer, m_frame.m_picture.m_buffer, info.m_pitch, H, W,
                        H);
    FrameFields::Of(*frame).ApplyTo(m_frame);
    return Forward(&m_frame);
}

bool CAutoLight::QualityNotify(bool, int64_t late) {
    // Zero or a negative lateness ends the dropping from the next frame.
    m_dropOdd.store(late > 0, std::memory_order_relaxed);
    return true;
}

int CAutoLight::IsEnabled(bool* out) {
    if (out) *out = IsEnableRequested();
    return 1;
}

int CAutoLight::Enable(bool on) { return SetEnable(on); }

int CAutoLight::GetStrength(int* out) { return m_engine->GetStrength(out); }

int CAutoLight::SetStrength(int strength) {
    m_engine->SetStrength(strength);
    return 1;
}

int CAutoLight::SetGamma(int) { return 1; }

int CAutoLight::GetMode(int* out) { return m_engine->GetMode(out); }

int CAutoLight::SetMode(int mode) {
    m_engine->SetMode(mode);
    return 1;
}

int CAutoLight::GetFastMode(bool* out) {
    if (out) *out = m_engine->FastMode();
    return 1;
}

int CAutoLight::SetFastMode(bool on) {
    m_engine->SetFastMode(on);
    return 1;
}

int CAutoLight::SetDenoise(bool on) {
    m_engine->SetDenoise(on);
    return 1;
}
