#include "kvmirel/VXShell.h"

#include <atomic>
#include <cstring>
#include <new>

#include "denoise/denoiser.h"
#include "denoise/fast_denoiser.h"
#include "framework/disp_mode.h"
#include "framework/frame_fields.h"
#include "framework/frame_geometry.h"
#include "framework/host_records.h"
#include "framework/worker_thread.h"
#include "kernels/picture_copy.h"
#include "light/auto_light.h"
#include "mainproc/mirel_process.h"
#include "platform/platform.h"
#include "stabilize/stabilizer2.h"
#include "stretch/kvmq.h"
#include "superres/super_res.h"

namespace {
template <typename T>
T* FindTyped(VXShell* shell, const wchar_t* name) {
    void* p = nullptr;
    shell->FindInterface(name, &p);
    return static_cast<T*>(p);
}

// Reconfiguration is serialised with the frame flow. The stabiliser's engine
// thread, the wavelet denoiser's helper (or team) and super-resolution's
// output workers pass frames on to the filters behind them on threads of
// their own. Once a reconfiguring walk has passed such a filter it holds it
// (top of the chain first, released in reverse): that filter then forwards
// nothing, so no filter behind it is entered beside its reconfiguration,
// and a pending enable applied on one of those threads never runs beside
// one either. The filter itself is reconfigured before it is held: its own
// Flush, Drain or re-sizing may need its thread to forward.
class ForwardingHold {
  public:
    explicit ForwardingHold(VXShell& shell) : m_shell(shell) {}
    ~ForwardingHold() {
        for (int i = m_count - 1; i >= 0; --i) {
            if (m_held[i] == m_shell.m_superRes)
                m_shell.m_superRes->ReleaseOutput();
            else
                static_cast<VXEnableFilter*>(m_held[i])->ReleaseForwarding();
        }
    }
    ForwardingHold(const ForwardingHold&) = delete;
    ForwardingHold& operator=(const ForwardingHold&) = delete;

    // f has been reconfigured: from here on it forwards nothing.
    void Passed(VXFilter* f) {
        if (!f || m_count >= kMaxHeld) return;
        if (f == m_shell.m_stabilizer)
            m_shell.m_stabilizer->HoldForwarding();
        else if (f == m_shell.m_denoiser)
            m_shell.m_denoiser->HoldForwarding();
        else if (f == m_shell.m_superRes)
            m_shell.m_superRes->HoldOutput();
        else
            return;
        m_held[m_count++] = f;
    }
    // Holds every filter in front of target.
    void Before(const VXFilter* target) {
        for (VXFilter* f = m_shell.m_next; f && f != target; f = f->m_next) Passed(f);
    }

  private:
    static constexpr int kMaxHeld = 3;
    VXShell& m_shell;
    VXFilter* m_held[kMaxHeld] = {};
    int m_count = 0;
};

template <typename Op>
void WalkHolding(VXShell& shell, Op op) {
    ForwardingHold hold(shell);
    for (VXFilter* f = shell.m_next; f; f = f->m_next) {
        op(f);
        hold.Passed(f);
    }
}
}  // namespace

// The field, deinterlaced or converted picture of the record being pushed
// lives in the main processor's buffers, which the next picture overwrites,
// while a host may keep a delivered record until it releases it; so a record
// reaching the host with that picture is sent as a copy of the shell's own,
// which the host releases through its m_hFree like any other.
struct VXShell::BorrowedPictures {
    // The lent picture of the entry call in progress (host's thread); read
    // by DeliverFrame, which filter threads call too.
    std::atomic<const uint8_t*> lent{nullptr};
    CCriticalSection lock;  // orders the records below
    CHostRecordPool records;
    int width = 0, height = 0;
};

namespace {
// Enough for the host to keep a frame on screen and another queued while the
// next is made.
constexpr int kBorrowedRecords = 3;
}  // namespace

VXShell::VXShell(void* ignored, int workerCount)
    : VXShellBase(L"VXShell"),
      m_dispMode(nullptr),
      m_stabilizer(nullptr),
      m_denoiser(nullptr),
      m_fastDenoiser(nullptr),
      m_superRes(nullptr),
      m_autoLight(nullptr),
      m_kvmq(nullptr),
      m_mirel(nullptr),
      m_pMirelProcess(nullptr),
      m_pMirelProcessEx(nullptr),
      m_pStabilizer2(nullptr),
      m_pAutoLight(nullptr),
      m_pKVLX3(nullptr),
      m_pKVLX4(nullptr),
      m_pDenoiser(nullptr),
      m_pFastDenoiser(nullptr),
      m_pKVMQ(nullptr),
      m_pSuperRes(nullptr),
      m_sourceType(0),
      m_processingMode(1),
      m_deinterlaceHint(0),
      m_width(0),
      m_height(0),
      m_pitch(0),
      m_chainSized(false),
      m_borrowed(nullptr) {
    // The root is set before the first link so that every filter gets it.
    m_root = this;
    try {
        m_borrowed = new BorrowedPictures;
        m_dispMode = new CDispModeHandler;
        m_stabilizer = new CStabilizer2;
        m_denoiser = new CDenoiser(workerCount);
        m_fastDenoiser = new CFastDenoiser;
        m_superRes = new CSuperRes(workerCount);
        m_autoLight = new CAutoLight;
        m_kvmq = new CKVMQ;
        m_mirel = new CMirelProcess(ignored);
    } catch (...) {
        DestroyFilters();
        throw;
    }
    SetNext(m_dispMode);
    m_dispMode->SetNext(m_stabilizer);
    m_stabilizer->SetNext(m_fastDenoiser);
    m_fastDenoiser->SetNext(m_denoiser);
    m_denoiser->SetNext(m_autoLight);
    m_autoLight->SetNext(m_kvmq);
    m_kvmq->SetNext(m_superRes);
    m_superRes->SetNext(m_mirel);

    m_pMirelProcess = FindTyped<IMirelProcess>(this, L"IMirelProcess");
    m_pMirelProcessEx = FindTyped<IMirelProcessEx>(this, L"IMirelProcessEx");
    m_pStabilizer2 = FindTyped<IStabilizer2>(this, L"IStabilizer2");
    m_pAutoLight = FindTyped<IAutoLight>(this, L"IAutoLight");
    m_pKVLX3 = FindTyped<IKVLX3>(this, L"IKVLX3");
    m_pKVLX4 = FindTyped<IKVLX4>(this, L"IKVLX4");
    m_pDenoiser = FindTyped<IDenoiser>(this, L"IDenoiser");
    m_pFastDenoiser = FindTyped<IFastDenoiser>(this, L"IFastDenoiser");
    m_pKVMQ = FindTyped<IKVMQ>(this, L"IKVMQ");
    m_pSuperRes = FindTyped<ISuperRes>(this, L"ISuperRes");
}

VXShell::~VXShell() { DestroyFilters(); }

// Construction order: each engine filter ends its threads before the filters
// it feeds are deleted. The interfaces stay until every filter is gone: the
// threads still running until then read them (GetSplitMode).
void VXShell::DestroyFilters() {
    delete m_dispMode;
    m_dispMode = nullptr;
    delete m_stabilizer;
    m_stabilizer = nullptr;
    delete m_denoiser;
    m_denoiser = nullptr;
    delete m_fastDenoiser;
    m_fastDenoiser = nullptr;
    delete m_superRes;
    m_superRes = nullptr;
    delete m_autoLight;
    m_autoLight = nullptr;
    delete m_kvmq;
    m_kvmq = nullptr;
    delete m_mirel;
    m_mirel = nullptr;
    m_next = nullptr;
    m_pMirelProcess = nullptr;
    m_pMirelProcessEx = nullptr;
    m_pStabilizer2 = nullptr;
    m_pAutoLight = nullptr;
    m_pKVLX3 = nullptr;
    m_pKVLX4 = nullptr;
    m_pDenoiser = nullptr;
    m_pFastDenoiser = nullptr;
    m_pKVMQ = nullptr;
    m_pSuperRes = nullptr;
    // Records the host still holds are kept until it releases them.
    delete m_borrowed;
    m_borrowed = nullptr;
}

bool VXShell::FindInterface(const wchar_t* name, void** out) {
    if (!out) return false;
    *out = nullptr;
    for (VXFilter* f = m_next; f; f = f->m_next)
        if (f->QueryInterface(name, out)) return true;
    return false;
}

int VXShell::SetFrameInfo(FrameInfo info) {
    if (!IsValidFrameInfo(info)) return 0;
    // Unsized until every filter has taken the new geometry: a broadcast cut
    // short by an allocation failure leaves the chain refusing frames.
    m_chainSized = false;
    VXFilter::SetFrameInfo(info);
    WalkHolding(*this, [&](VXFilter* f) { f->SetFrameInfo(info); });
    m_chainSized = true;
    return 1;
}

int VXShell::ProcessFrame(CVideoFrame* frame) {
    if (!frame || !frame->m_picture.m_buffer || !m_chainSized || !m_dispMode) return 0;
    const FrameInfo& h = frame->m_info;
    if (h.m_width != m_info.m_width || h.m_height != m_info.m_height ||
        h.m_bufferWidth != h.m_width || h.m_bufferHeight != h.m_height || h.m_pitch < h.m_width ||
        h.m_pitch > kMaxFramePitch)
        return 0;
    uint8_t* picture = frame->m_picture.m_buffer;
    const size_t size = static_cast<size_t>(h.m_bufferHeight) * static_cast<size_t>(h.m_pitch);
    frame->m_source.m_buffer = picture;
    frame->m_source.m_y = picture;
    frame->m_source.m_v = picture + size;
    frame->m_source.m_u = picture + size * 5 / 4;
    if (m_processingMode.load(std::memory_order_relaxed) == 0)
        std::memset(picture + size, 128, size / 2);
    const int result = m_dispMode->ProcessFrame(frame);
    frame->m_source.m_buffer = nullptr;
    return result;
}

bool VXShell::EntryAccepts(const CVideoFrame* frame, int heightDivisor) const {
    return frame && EntryAccepts(frame->m_picture.m_buffer, heightDivisor);
}

bool VXShell::EntryAccepts(const uint8_t* picture, int heightDivisor) const {
    return picture && m_chainSized && m_pMirelProcess &&
           IsValidFrameSize(m_width, m_height, m_pitch) && m_info.m_width == m_width &&
           m_info.m_height == m_height / heightDivisor;
}

int VXShell::ProcessFrameConverted(CVideoFrame* frame, bool flip) {
    if (!EntryAccepts(frame, 1)) return 0;
    uint8_t* picture =
        m_pMirelProcess->ConvertIn(frame->m_picture.m_buffer, frame->m_fourcc, m_pitch, flip);
    if (!picture) return 0;
    const bool lent = picture != frame->m_picture.m_buffer;
    frame->m_picture.m_buffer = picture;
    frame->SetSize(m_width, m_height, m_width);
    const int result = lent ? ProcessLent(frame) : ProcessFrame(frame);
    m_pMirelProcess->ResetDeinterlacer(false);
    return result;
}

int VXShell::ProcessFrameDeinterlaced(CVideoFrame* frame) {
    if (!EntryAccepts(frame, 1)) return 0;
    frame->m_deinterlaced = true;
    const bool film = m_sourceType.load(std::memory_order_relaxed) == 3 || m_deinterlaceHint == 1;
    m_pMirelProcess->SetDeinterlaceParam(film ? 2 : 0);
    m_pMirelProcess->EnablePostFilter(false);
    const int pitch = frame->m_fourcc == frame->m_fourccOriginal ? m_pitch : m_width;
    const bool first = frame->m_info.m_firstFieldParity != 0;
    uint8_t* picture = m_pMirelProcess->DeinterlaceFrame(frame->m_picture.m_buffer, frame->m_fourcc,
                                                         pitch, first, first);
    if (!picture) return 0;
    frame->m_picture.m_buffer = picture;
    frame->SetSize(m_width, m_height, m_width);
    return ProcessLent(frame);
}

int VXShell::ProcessLent(CVideoFrame* frame) {
    m_borrowed->lent.store(frame->m_picture.m_buffer, std::memory_order_release);
    const int result = ProcessFrame(frame);
    m_borrowed->lent.store(nullptr, std::memory_order_release);
    return result;
}

CVideoFrame* VXShell::CopyIfBorrowed(CVideoFrame* frame) {
    if (!m_borrowed || !frame->m_picture.m_buffer ||
        frame->m_picture.m_buffer != m_borrowed->lent.load(std::memory_order_acquire))
        return frame;
    BorrowedPictures& b = *m_borrowed;
    CScopedLock lock(b.lock);
    const int w = frame->m_info.m_width, h = frame->m_info.m_height, pitch = frame->m_info.m_pitch;
    if (w <= 0 || h <= 0 || pitch < w || !frame->m_picture.m_y || !frame->m_picture.m_u ||
        !frame->m_picture.m_v)
        return frame;
    if (b.records.Size() == 0 || b.width != w || b.height != h) {
        const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
        try {
            b.records.Create(kBorrowedRecords, luma * 3 / 2, 0,
                             [&](CVideoFrame& rec) { rec.SetSize(w, h, w); });
        } catch (const std::bad_alloc&) {
            // As before: the host gets the lent picture.
            return frame;
        }
        b.width = w;
        b.height = h;
    }
    // The host's contract is to release every record; one that keeps them
    // all stalls the feed here, as it does the main processor's own records.
    CVideoFrame* rec = b.records.Acquire([] { return false; });
    if (!rec) return frame;
    rec->m_info = frame->m_info;
    rec->SetSize(w, h, w);
    rec->m_fourcc = rec->m_fourccOriginal = FOURCC_YV12;
    FrameFields::Of(*frame).ApplyTo(*rec);
    rec->m_hasSource = false;
    // The lent picture has the plain layout its entry gave it.
    CopyPictureYV12(frame->m_picture.m_buffer, rec->m_picture.m_buffer, pitch, h, w, h);
    return rec;
}

int VXShell::ProcessFieldPair(CVideoFrame* frame) {
    if (!EntryAccepts(frame, 2)) return 0;
    uint8_t* source = frame->m_picture.m_buffer;
    const uint32_t format = frame->m_fourcc;
    const int pitch = format == frame->m_fourccOriginal ? m_pitch : m_width;
    // The fields of an NV12 frame are taken from it as it is: the converter
    // is sized for one field, not for the frame that holds both. They come
    // out planar, as a converted frame's would.
    if (format == FOURCC_NV12) frame->m_fourcc = FOURCC_YV12;
    // Exact for any pair of times; both field times lie between the two.
    const int64_t half =
        static_cast<int64_t>((static_cast<__int128>(frame->m_stopTime) - frame->m_startTime) / 2);
    frame->m_stopTime = frame->m_startTime + half;

    const int first = frame->m_info.m_firstFieldParity != 0 ? 1 : 0;
    uint8_t* field = m_pMirelProcess->DeinterlaceField(source, format, pitch, first != 0);
    if (field) {
        frame->m_info.m_fieldParity = first;
        frame->m_picture.m_buffer = field;
        frame->SetSize(m_width, m_height / 2, m_width);
        ProcessLent(frame);
    }

    frame->m_startTime = frame->m_stopTime;
    frame->m_stopTime = frame->m_startTime + half;
    const int second = first == 0 ? 1 : 0;
    field = m_pMirelProcess->DeinterlaceField(source, format, pitch, second != 0);
    if (!field) return 0;
    frame->m_info.m_fieldParity = second;
    frame->m_picture.m_buffer = field;
    frame->SetSize(m_width, m_height / 2, m_width);
    return ProcessLent(frame);
}

bool VXShell::QualityControl(bool kind, int64_t late, QualityState* state) {
    if (!state) return false;
    const int64_t m = state->m_measure, b = state->m_budget;
    const int64_t t = (3 * b) / 5 - 5;
    int32_t& level = state->m_level;
    if (m < t) {
        if (level == 3)
            level = 2;
        else if (level == 2)
            level = 1;
    } else if (m > b) {
        if (level == 1)
            level = 2;
        else if (level == 2)
            level = 3;
    }
    if (level == 1 && state->m_allowLevel1 == 0) level = 2;
    return QualityNotify(kind, late);
}

bool VXShell::QualityNotify(bool kind, int64_t late) {
    const bool mirel = m_mirel ? m_mirel->QualityNotify(kind, late) : false;
    const bool light = m_autoLight ? m_autoLight->QualityNotify(kind, late) : false;
    return mirel && light;
}

void VXShell::Start() {
    WalkHolding(*this, [](VXFilter* f) { f->Start(); });
}
void VXShell::Flush() {
    WalkHolding(*this, [](VXFilter* f) { f->Flush(); });
}
void VXShell::ReservedA() {
    for (VXFilter* f = m_next; f; f = f->m_next) f->ReservedA();
}
void VXShell::Drain() {
    WalkHolding(*this, [](VXFilter* f) { f->Drain(); });
}
void VXShell::ReservedB() {
    for (VXFilter* f = m_next; f; f = f->m_next) f->ReservedB();
}
void VXShell::ReservedC() {
    for (VXFilter* f = m_next; f; f = f->m_next) f->ReservedC();
}
void VXShell::ReservedD() {
    for (VXFilter* f = m_next; f; f = f->m_next) f->ReservedD();
}
void VXShell::ReservedE() {
    for (VXFilter* f = m_next; f; f = f->m_next) f->ReservedE();
}

int VXShell::GetSplitMode(int* mode) {
    if (!mode) return 0;
    const int32_t m = m_processingMode.load(std::memory_order_relaxed);
    *mode = (m == 1 || m == 2) && m_pMirelProcess && m_pMirelProcess->IsHD() ? 1 : 0;
    return 0;
}

int VXShell::DeliverFrame(CVideoFrame* frame) {
    if (!frame) return 0;
    frame = CopyIfBorrowed(frame);
    host_records::NoteDelivered(frame);
    FilterCallbackFn fn = m_callbackFn[0].load(std::memory_order_acquire);
    if (fn) return fn(m_callbackContext[0].load(std::memory_order_acquire), frame);
    // Nobody will read it: release it so that a pool waiting on it moves on.
    VXSetEvent(frame->m_hFree);
    return 0;
}

int VXShell::SetFrameSize(int width, int height, int pitch) {
    if (!IsValidFrameSize(width, height, pitch)) return 0;
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    return 1;
}

int VXShell::SetProcessingMode(int mode) {
    ForwardingHold hold(*this);
    hold.Before(m_mirel);
    m_processingMode.store(mode, std::memory_order_relaxed);
    return m_pMirelProcess ? m_pMirelProcess->SetMode(mode) : 1;
}

int VXShell::SetSourceType(int type) {
    m_sourceType.store(type, std::memory_order_relaxed);
    return m_pMirelProcess ? m_pMirelProcess->SetSDOnly(type) : 1;
}

int VXShell::SetDeinterlaceHint(int hint) {
    m_deinterlaceHint = hint;
    return 1;
}

int VXShell::SetReservedValue(int) { return 1; }

// ---- main processor and its contrast filters ----

int VXShell::EnableRVHD(bool on) {
    if (!m_pMirelProcess) return 0;
    const int mode = m_processingMode.load(std::memory_order_relaxed);
    ForwardingHold hold(*this);
    hold.Before(mode == 3 ? static_cast<VXFilter*>(m_superRes) : m_mirel);
    if (mode == 3) return m_pSuperRes ? m_pSuperRes->SetEnable(on) : 0;
    if (mode != 1 && mode != 2 && mode != 4) return 1;
    const int result = m_pMirelProcess->EnableRVHD(on);
    m_pMirelProcess->SetDeinterlaceParam(m_sourceType.load(std::memory_order_relaxed) == 3 ? 2 : 0);
    return result;
}

int VXShell::SetFrameRate(int fps) {
    if (!m_pMirelProcess) return 0;
    ForwardingHold hold(*this);
    hold.Before(m_mirel);
    const int type = m_sourceType.load(std::memory_order_relaxed);
    const bool converts = type == 0 || type == 1;
    m_pMirelProcess->SetFrameRate(converts ? fps : 0);
    // Converted frames must pass the main processor; otherwise
    // super-resolved frames go straight to the host.
    if (m_superRes) m_superRes->SetPassToNext(converts && fps > 0);
    return 1;
}

int VXShell::SetOutputSize(int w, int h, bool half) {
    if (!m_pMirelProcess) return 0;
    const int h2 = half ? h / 2 : h;
    ForwardingHold hold(*this);
    hold.Before(m_superRes);
    const int processor = m_pMirelProcess->SetOutputSize(w, h2);
    const int superRes = m_pSuperRes ? m_pSuperRes->SetOutputSize(w, h2, 2) : 1;
    return processor && superRes ? 1 : 0;
}

int VXShell::GetOutputSize(int* width, int* height) {
    return m_pMirelProcess ? m_pMirelProcess->GetOutputSize(width, height) : 0;
}
int VXShell::SetStrengthA(int value) {
    if (!m_pMirelProcess) return 0;
    const int result = m_pMirelProcess->SetStrengthA(value);
    if (m_pSuperRes) m_pSuperRes->SetStrength(value);
    return result;
}
int VXShell::GetStrengthA(int* out) {
    return m_pMirelProcess ? m_pMirelProcess->GetStrengthA(out) : 0;
}
int VXShell::SetStrengthB(int value) {
    return m_pMirelProcess ? m_pMirelProcess->SetStrengthB(value) : 0;
}
int VXShell::GetStrengthB(int* out) {
    return m_pMirelProcess ? m_pMirelProcess->GetStrengthB(out) : 0;
}
int VXShell::SetDeinterlaceFlags(int flags) {
    return m_pMirelProcess ? m_pMirelProcess->SetDeinterlaceFlags(flags) : 0;
}
int VXShell::SetFilm24(int value) {
    return m_pMirelProcess ? m_pMirelProcess->SetFilm24(value) : 0;
}
int VXShell::SetPostFlag(int value) {
    return m_pMirelProcess ? m_pMirelProcess->SetPostFlag(value) : 0;
}
bool VXShell::IsHD() { return m_pMirelProcess && m_pMirelProcess->IsHD(); }
bool VXShell::IsMotion() { return m_pMirelProcess && m_pMirelProcess->IsMotion(); }

uint8_t* VXShell::ConvertOutput(uint8_t* picture, uint32_t fourcc, bool flip, bool doubleHeight) {
    if (!m_pMirelProcess) return nullptr;
    // The processor converts as many rows as the broadcast geometry gives
    // (twice that with doubleHeight) at the host's pitch: the host's picture
    // must hold them.
    const bool rgb = fourcc == FOURCC_RG32 || fourcc == FOURCC_RG24;
    if (rgb && !EntryAccepts(picture, doubleHeight ? 2 : 1)) return nullptr;
    return m_pMirelProcess->ConvertOut(picture, fourcc, m_pitch, flip, doubleHeight);
}

CVideoFrame* VXShell::AlignOrWeave(CVideoFrame* frame, bool parity, bool weave) {
    if (!m_pMirelProcess) return nullptr;
    return weave ? m_pMirelProcess->WeaveField(frame, parity) : m_pMirelProcess->AlignFrame(frame);
}

int VXShell::SetThreadMode(int mode) {
    return m_pMirelProcessEx ? m_pMirelProcessEx->SetThreadMode(mode) : 0;
}
int VXShell::SetDumpName(const wchar_t* path) {
    return m_pMirelProcessEx ? m_pMirelProcessEx->SetName(path) : 0;
}
int VXShell::SetParamPair(int a, int b) {
    const int result = m_pMirelProcessEx ? m_pMirelProcessEx->SetParamPair(a, b) : 0;
    if (m_pStabilizer2) m_pStabilizer2->SetParamPair(a, b);
    return result;
}
int VXShell::SetMirelFlagA(bool value) {
    return m_pMirelProcessEx ? m_pMirelProcessEx->SetFlagA(value) : 0;
}
int VXShell::SetMirelFlagB(bool value) {
    return m_pMirelProcessEx ? m_pMirelProcessEx->SetFlagB(value) : 0;
}
int VXShell::SetMirelFlagC(bool value) {
    const int result = m_pMirelProcessEx ? m_pMirelProcessEx->SetFlagC(value) : 0;
    if (m_pStabilizer2) m_pStabilizer2->SetFlag(value);
    return result;
}
int VXShell::SetMirelFlagD(bool value) {
    return m_pMirelProcessEx ? m_pMirelProcessEx->SetFlagD(value) : 0;
}

int VXShell::EnableAutoLight(bool on) {
    if (!m_pAutoLight) return 0;
    ForwardingHold hold(*this);
    hold.Before(m_autoLight);
    // The filter's own denoise only while neither denoiser is asked to be on.
    const bool denoiserOn = (m_pDenoiser && m_pDenoiser->GetEnable()) ||
                            (m_pFastDenoiser && m_pFastDenoiser->GetEnable());
    m_pAutoLight->SetDenoise(!denoiserOn);
    return m_pAutoLight->Enable(on);
}
int VXShell::IsAutoLightEnabled(bool* out) {
    return m_pAutoLight ? m_pAutoLight->IsEnabled(out) : 0;
}
int VXShell::SetAutoLightStrength(int strength) {
    return m_pAutoLight ? m_pAutoLight->SetStrength(strength) : 0;
}
int VXShell::GetAutoLightStrength(int* out) {
    return m_pAutoLight ? m_pAutoLight->GetStrength(out) : 0;
}
int VXShell::SetAutoLightGamma(int gamma) {
    return m_pAutoLight ? m_pAutoLight->SetGamma(gamma) : 0;
}
int VXShell::SetAutoLightMode(int mode) { return m_pAutoLight ? m_pAutoLight->SetMode(mode) : 0; }
int VXShell::GetAutoLightMode(int* out) { return m_pAutoLight ? m_pAutoLight->GetMode(out) : 0; }
int VXShell::SetAutoLightFastMode(bool on) {
    return m_pAutoLight ? m_pAutoLight->SetFastMode(on) : 0;
}
int VXShell::GetAutoLightFastMode(bool* out) {
    return m_pAutoLight ? m_pAutoLight->GetFastMode(out) : 0;
}
int VXShell::SetAutoLightDenoise(bool on) {
    return m_pAutoLight ? m_pAutoLight->SetDenoise(on) : 0;
}

int VXShell::EnableKVLX(bool on) {
    if (!m_pKVLX3 || !m_pKVLX4) return 0;
    ForwardingHold hold(*this);
    hold.Before(m_mirel);
    const int first = m_pKVLX3->SetEnable(on);
    const int second = m_pKVLX4->SetEnable(on);
    return first && second ? 1 : 0;
}
int VXShell::IsKVLXEnabled(bool* out) { return m_pKVLX3 ? m_pKVLX3->GetEnable(out) : 0; }
int VXShell::SetKVLXStrength(int strength) {
    if (!m_pKVLX3 || !m_pKVLX4) return 0;
    const int first = m_pKVLX3->SetStrength(strength);
    const int second = m_pKVLX4->SetStrength(strength);
    return first && second ? 1 : 0;
}
int VXShell::GetKVLXStrength(int* out) { return m_pKVLX3 ? m_pKVLX3->GetStrength(out) : 0; }
int VXShell::SetKVLXReservedA(bool value) { return m_pKVLX3 ? m_pKVLX3->ReservedA(value) : 0; }
int VXShell::SetKVLXReservedB(bool value) { return m_pKVLX3 ? m_pKVLX3->ReservedB(value) : 0; }

// ---- wavelet denoiser ----

// Automatic lighting's own denoise follows: off while this denoiser is on.
// A refused switch stays a refusal.
int VXShell::EnableDenoiser(bool on) {
    if (!m_pDenoiser) return 0;
    ForwardingHold hold(*this);
    hold.Before(m_denoiser);
    const int switched = m_pDenoiser->SetEnable(on);
    if (!m_pAutoLight) return switched;
    const int light = m_pAutoLight->SetDenoise(!m_pDenoiser->GetEnable());
    return switched ? light : 0;
}
int VXShell::IsDenoiserEnabled(bool* out) {
    const bool on = m_pDenoiser && m_pDenoiser->GetEnable();
    if (out) *out = on;
    return on ? 1 : 0;
}
int VXShell::SetDenoiserStrength(int strength) {
    return m_pDenoiser ? m_pDenoiser->SetStrength(strength) : 0;
}
int VXShell::SetDenoiserLumaSigma(float sigma) {
    return m_pDenoiser ? m_pDenoiser->SetLumaSigma(sigma) : 0;
}
int VXShell::SetDenoiserChromaSigma(float sigma) {
    return m_pDenoiser ? m_pDenoiser->SetChromaSigma(sigma) : 0;
}
int VXShell::SetDenoiserMix(int mix) { return m_pDenoiser ? m_pDenoiser->SetMix(mix) : 0; }
int VXShell::SetDenoiserFlag(bool value) { return m_pDenoiser ? m_pDenoiser->SetFlag(value) : 0; }
int VXShell::SetDenoiserThreadPriority(int priority) {
    return m_pDenoiser ? m_pDenoiser->SetThreadPriority(priority) : 0;
}
// The host's reserved operations reach the interface's in reverse order.
int VXShell::SetDenoiserReservedA(bool value) {
    return m_pDenoiser ? m_pDenoiser->ReservedD(value) : 0;
}
int VXShell::SetDenoiserReservedB(bool value) {
    return m_pDenoiser ? m_pDenoiser->ReservedC(value) : 0;
}
int VXShell::SetDenoiserReservedC(bool value) {
    return m_pDenoiser ? m_pDenoiser->ReservedB(value) : 0;
}
int VXShell::SetDenoiserReservedD(bool value) {
    return m_pDenoiser ? m_pDenoiser->ReservedA(value) : 0;
}

// ---- aspect stretch ----

int VXShell::SetKVMQGeometry(int aspectX, int aspectY, int percent, int cropPercent, int balance) {
    return m_pKVMQ ? m_pKVMQ->SetGeometry(aspectX, aspectY, percent, cropPercent, balance) : 0;
}
int VXShell::GetKVMQGeometry(int* aspectX, int* aspectY, int* percent, int* cropPercent,
                             int* balance) {
    return m_pKVMQ ? m_pKVMQ->GetGeometry(aspectX, aspectY, percent, cropPercent, balance) : 0;
}
int VXShell::UpdateKVMQGeometry(int width, int height) {
    return m_pKVMQ ? m_pKVMQ->UpdateGeometry(width, height) : 0;
}
int VXShell::SetKVMQSourceSize(int width, int height) {
    return m_pKVMQ ? m_pKVMQ->SetSourceSize(width, height) : 0;
}
int VXShell::IsKVMQNonLinear(bool* out) { return m_pKVMQ ? m_pKVMQ->IsNonLinear(out) : 0; }
int VXShell::SetKVMQReserved(int a, int b, int c, int d) {
    return m_pKVMQ ? m_pKVMQ->Reserved(a, b, c, d) : 0;
}

// ---- fast denoiser ----

// Automatic lighting's own denoise follows this denoiser alone, as it does
// the wavelet one: switching it off turns the light's denoise back on.
int VXShell::EnableFastDenoiser(bool on) {
    if (!m_pFastDenoiser) return 0;
    ForwardingHold hold(*this);
    hold.Before(m_fastDenoiser);
    const int switched = m_pFastDenoiser->SetEnable(on);
    if (!m_pAutoLight) return switched;
    const int light = m_pAutoLight->SetDenoise(!m_pFastDenoiser->GetEnable());
    return switched ? light : 0;
}
int VXShell::SetFastDenoiserLevel(int level) {
    return m_pFastDenoiser ? m_pFastDenoiser->SetLevel(level) : 0;
}

// ---- stabiliser ----

int VXShell::EnableStabilizer(bool on) {
    return m_pStabilizer2 ? m_pStabilizer2->SetEnable(on) : 0;
}
int VXShell::IsStabilizerEnabled(bool* out) {
    return m_pStabilizer2 ? m_pStabilizer2->GetEnable(out) : 0;
}
int VXShell::SetStabilizerMode(int mode) {
    return m_pStabilizer2 ? m_pStabilizer2->SetMode(mode) : 0;
}
int VXShell::SetStabilizerStrength(int strength) {
    return m_pStabilizer2 ? m_pStabilizer2->SetStrength(strength) : 0;
}

// ---- super-resolution ----

int VXShell::SetSuperResLevel(int level) { return m_pSuperRes ? m_pSuperRes->SetLevel(level) : 0; }
