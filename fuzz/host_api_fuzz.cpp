// Drives the public host API with a call sequence decoded from the input:
// geometry (sizes, pitches, FrameInfo fields), every filter's settings and
// switches, the lifecycle broadcasts, frames through every entry in every
// format, reconfiguration while frames are held, and destruction. The host
// keeps delivered records for a while (as a renderer's queue does) and
// releases them from a thread of its own; bursts of frames through the
// stabiliser are followed at once by a reconfiguration, while its engine
// thread still carries them. The library must answer every call; a crash, a
// hang or a sanitizer report is a fault. Pictures are mostly small and the
// frame count is capped, so that one input runs well under a second.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kvmirel/CVideoFrame.h"
#include "kvmirel/FrameInfo.h"
#include "kvmirel/VXShell.h"
#include "kvmirel/VXTypes.h"

namespace {

constexpr int kMaxFrames = 48;  // frames pushed per input
constexpr int kMaxShells = 3;   // shells created per input
constexpr int kMaxOperations = 400;

class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    bool Bool() { return Byte() & 1; }
    int32_t Int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }
    // Mostly a value in lo..hi; now and then an edge or an arbitrary one.
    int Ranged(int lo, int hi) {
        const uint8_t kind = Byte();
        if (kind < 200) return lo + static_cast<int>(Byte() % static_cast<unsigned>(hi - lo + 1));
        static const int32_t kEdges[] = {0, -1, 1, 2, -2, 255, 256, 65536, INT32_MAX, INT32_MIN};
        if (kind < 240) return kEdges[Byte() % (sizeof(kEdges) / sizeof(kEdges[0]))];
        return Int32();
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const uint32_t kFormats[] = {FOURCC_YV12, FOURCC_IYUV, FOURCC_NV12,
                             FOURCC_YUY2, FOURCC_RG32, FOURCC_RG24};

// The bytes a host picture of this format holds: whole rows at the pitch (in
// pixels) for every plane.
size_t PictureBytes(uint32_t fourcc, int width, int height, int pitch) {
    if (width <= 0 || height <= 0 || pitch <= 0) return 0;
    const size_t p = pitch, h = height;
    if (fourcc == FOURCC_YUY2) return 2 * p * h;
    if (fourcc == FOURCC_RG32) return 4 * p * h;
    if (fourcc == FOURCC_RG24) return ((3 * p + 3) & ~size_t{3}) * h;
    return p * h * 3 / 2;  // planar 4:2:0
}

// The picture's checksum, reading it whole (so that a picture that is
// smaller than its header says is caught).
uint64_t PictureSum(const CVideoFrame* frame) {
    uint64_t sum = 0;
    const FrameInfo& h = frame->m_info;
    const YuvBuffer& p = frame->m_picture;
    if (p.m_y && h.m_width > 0 && h.m_height > 0 && h.m_pitch >= h.m_width) {
        for (int y = 0; y < h.m_height; ++y)
            for (int x = 0; x < h.m_width; x += 7)
                sum = sum * 31 + p.m_y[static_cast<size_t>(y) * h.m_pitch + x];
        for (const uint8_t* plane : {p.m_u, p.m_v})
            if (plane)
                for (int y = 0; y < h.m_height / 2; ++y)
                    sum = sum * 31 +
                          plane[static_cast<size_t>(y) * (h.m_pitch / 2) + h.m_width / 2 - 1];
    }
    return sum;
}

// The host side: reads every delivered picture and keeps the record; its
// renderer thread releases the oldest once more than m_keep are held or
// once it has been held a few milliseconds (a filter that waits for a
// release never stalls for good). The host's own input record, when a path
// hands it straight back, is released at once: the host frees it after the
// call.
class Host {
  public:
    Host() : m_renderer([this] { Render(); }) {}
    ~Host() {
        m_stop.store(true);
        m_renderer.join();
        ReleaseAll();
    }

    static int Deliver(void* context, CVideoFrame* frame) {
        Host* host = static_cast<Host*>(context);
        const uint64_t sum = PictureSum(frame);
        std::lock_guard<std::mutex> lock(host->m_lock);
        ++host->m_delivered;
        host->m_checksum += sum;
        if (frame == host->m_input.load() || !host->m_holding.load()) {
            VXSetEvent(frame->m_hFree);
            return 1;
        }
        host->m_held.push_back(Held{frame, sum, Clock::now()});
        return 1;
    }
    static void OnError(void* context) { static_cast<Host*>(context)->m_errors.fetch_add(1); }

    void SetKeep(int keep) { m_keep.store(keep); }
    // Off: every record is released as it is delivered.
    void SetHolding(bool on) { m_holding.store(on); }
    void SetInput(CVideoFrame* frame) { m_input.store(frame); }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(m_lock);
        while (!m_held.empty()) ReleaseOldestLocked();
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        CVideoFrame* frame;
        uint64_t sum;
        Clock::time_point at;
    };
    void ReleaseOldestLocked() {
        const Held h = m_held.front();
        m_held.pop_front();
        // A picture the library changed or freed while the host held it.
        if (PictureSum(h.frame) != h.sum) std::abort();
        VXSetEvent(h.frame->m_hFree);
    }
    void Render() {
        while (!m_stop.load()) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                const auto now = Clock::now();
                while (!m_held.empty() && (m_held.size() > static_cast<size_t>(m_keep.load()) ||
                                           now - m_held.front().at > std::chrono::milliseconds(2)))
                    ReleaseOldestLocked();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    std::mutex m_lock;
    std::deque<Held> m_held;
    uint64_t m_checksum = 0;
    int m_delivered = 0;
    std::atomic<int> m_errors{0};
    std::atomic<int> m_keep{4};
    std::atomic<bool> m_holding{true};
    std::atomic<CVideoFrame*> m_input{nullptr};
    std::atomic<bool> m_stop{false};
    std::thread m_renderer;
};

class Session {
  public:
    explicit Session(Input* in) : m_in(in) {}
    ~Session() { DeleteShell(); }

    void Run() {
        NewShell();
        for (int op = 0; op < kMaxOperations && !m_in->Empty() && m_shell; ++op) Step();
        if (m_shell) {
            m_shell->Drain();
            DeleteShell();
        }
    }

  private:
    // Deleted with whatever it holds and the host holds.
    void DeleteShell() {
        delete m_shell;
        m_shell = nullptr;
        m_host.SetHolding(true);
    }

    void NewShell() {
        DeleteShell();
        if (m_shells++ >= kMaxShells) return;
        int result = -1;
        int* resultWord = m_in->Bool() ? &result : nullptr;
        const int workers = 1 + m_in->Byte() % 2;
        m_shell = CreateVXShell(nullptr, resultWord, workers);
        m_w = m_h = m_pitch = 0;
        m_shell->SetCallback0(&m_host, &Host::Deliver);
        m_shell->SetErrorCallback(&m_host, &Host::OnError);
    }

    // Mostly small even sizes; sometimes anything.
    void Size(int* w, int* h, int* pitch) {
        if (m_in->Byte() < 230) {
            *w = 32 + 2 * (m_in->Byte() % 33);
            *h = 32 + 2 * (m_in->Byte() % 25);
            const int extra = 2 * (m_in->Byte() % 4);
            *pitch = *w + extra * (m_in->Bool() ? 8 : 1);
            if (m_in->Byte() > 250) *w = 352, *h = 288, *pitch = 352;
        } else {
            *w = m_in->Ranged(-2, 200);
            *h = m_in->Ranged(-2, 200);
            *pitch = m_in->Ranged(-2, 260);
        }
    }

    FrameInfo Info() {
        FrameInfo i;
        const uint8_t kind = m_in->Byte();
        int w = m_w, h = m_h, pitch = m_pitch;
        if (kind >= 200) Size(&w, &h, &pitch);
        if (kind % 4 == 1) h /= 2;  // one field
        i.m_width = w;
        i.m_height = h;
        i.m_pitch = w;
        i.m_bufferWidth = (w + 15) & ~15;
        i.m_bufferHeight = (h + 15) & ~15;
        i.m_paddedPitch = i.m_bufferWidth + 32;
        i.m_paddedHeight = i.m_bufferHeight + 32;
        i.m_outputWidth = w;
        i.m_outputHeight = h;
        i.m_firstFieldParity = m_in->Bool();
        if (kind % 8 == 7) {
            // One field set to anything.
            int32_t* words = &i.m_width;
            words[m_in->Byte() % 11] = m_in->Ranged(-64, 512);
        }
        return i;
    }

    void PushFrame(int entry) {
        if (m_frames++ >= kMaxFrames) return;
        const uint32_t fourcc = m_in->Byte() < 240 ? kFormats[m_in->Byte() % 6] : m_in->Int32();
        // The picture the host says it has: the shell's geometry, or now and
        // then another one (the library must not read past what the shell
        // was told either way, so the buffer follows the shell's size).
        const size_t bytes = PictureBytes(fourcc, m_w, m_h, m_pitch);
        if (bytes == 0 || bytes > (16u << 20)) return;
        m_picture.assign(bytes, 0);
        for (size_t k = 0; k < bytes; k += 61)
            m_picture[k] = static_cast<uint8_t>(k * 13 + m_frames);
        CVideoFrame* record = new CVideoFrame;
        m_host.SetInput(record);
        record->m_picture.m_buffer = m_in->Byte() < 250 ? m_picture.data() : nullptr;
        record->m_fourcc = fourcc;
        record->m_fourccOriginal = m_in->Byte() < 220 ? fourcc : FOURCC_YV12;
        record->m_startTime = m_time;
        const int64_t duration = m_in->Byte() < 240 ? 400000 : m_in->Int32();
        record->m_stopTime = m_time + duration;
        m_time += 400000;
        record->m_info.m_firstFieldParity = m_in->Bool();
        switch (entry) {
            case 0:
                m_shell->ProcessFrameConverted(record, m_in->Bool());
                break;
            case 1:
                m_shell->ProcessFrameDeinterlaced(record);
                break;
            case 2:
                m_shell->ProcessFieldPair(record);
                break;
            default: {
                // The chain itself, on a planar picture the host describes.
                FrameInfo& h = record->m_info;
                h = m_shell->m_info;
                if (m_in->Bool()) h.m_pitch = h.m_width;
                h.m_bufferWidth = h.m_width;
                h.m_bufferHeight = h.m_height;
                const size_t need = PictureBytes(FOURCC_YV12, h.m_width, h.m_height, h.m_pitch);
                if (need == 0 || need > (16u << 20)) break;
                m_direct.assign(need, 90);
                const size_t size = static_cast<size_t>(h.m_pitch) * h.m_height;
                YuvBuffer& p = record->m_picture;
                p.m_buffer = p.m_baseY = p.m_y = m_direct.data();
                p.m_baseV = p.m_v = p.m_y + size;
                p.m_baseU = p.m_u = p.m_y + size * 5 / 4;
                m_shell->ProcessFrame(record);
                break;
            }
        }
        m_host.SetInput(nullptr);
        delete record;
    }

    // Frames through the stabiliser, then at once a reconfiguration while
    // its engine thread still carries them.
    void Burst() {
        VXShell& s = *m_shell;
        Input& in = *m_in;
        s.EnableStabilizer(true);
        const int count = 2 + in.Byte() % 7;
        for (int i = 0; i < count; ++i) PushFrame(in.Byte() % 4 == 3 ? 3 : 0);
        switch (in.Byte() % 8) {
            case 0:
                s.SetFrameInfo(s.m_info);
                break;
            case 1:
                s.SetFrameInfo(Info());
                break;
            case 2:
                s.Start();
                break;
            case 3:
                s.Flush();
                s.Start();
                break;
            case 4:
                s.Drain();
                s.Start();
                break;
            case 5: {
                const bool on = in.Bool();
                switch (in.Byte() % 6) {
                    case 0:
                        s.EnableStabilizer(on);
                        break;
                    case 1:
                        s.EnableDenoiser(on);
                        break;
                    case 2:
                        s.EnableFastDenoiser(on);
                        break;
                    case 3:
                        s.EnableAutoLight(on);
                        break;
                    case 4:
                        s.EnableRVHD(on);
                        break;
                    default:
                        s.EnableKVLX(on);
                        break;
                }
                break;
            }
            case 6: {
                const int w = 32 + 2 * (in.Byte() % 64), h = 32 + 2 * (in.Byte() % 48);
                s.SetOutputSize(w, h, in.Bool());
                break;
            }
            default:
                if (in.Bool()) NewShell();
                break;
        }
    }

    void Step() {
        VXShell& s = *m_shell;
        Input& in = *m_in;
        const uint8_t op = in.Byte();
        switch (op % 40) {
            case 0: {
                int w, h, pitch;
                Size(&w, &h, &pitch);
                if (s.SetFrameSize(w, h, pitch)) m_w = w, m_h = h, m_pitch = pitch;
                break;
            }
            case 1:
                s.SetFrameInfo(Info());
                break;
            case 2:
                s.SetProcessingMode(in.Ranged(0, 5));
                break;
            case 3:
                s.SetSourceType(in.Ranged(0, 3));
                break;
            case 4:
                s.SetDeinterlaceHint(in.Ranged(0, 1));
                s.SetReservedValue(in.Int32());
                break;
            case 5:
                s.EnableRVHD(in.Bool());
                break;
            case 6: {
                static const int kRates[] = {0, 25, 30, 50, 60};
                s.SetFrameRate(in.Byte() < 230 ? kRates[in.Byte() % 5] : in.Ranged(-1, 1000));
                break;
            }
            case 7: {
                const int w = in.Byte() < 200 ? 32 + 2 * (in.Byte() % 64) : in.Ranged(-2, 400);
                const int h = in.Byte() < 200 ? 32 + 2 * (in.Byte() % 48) : in.Ranged(-2, 400);
                s.SetOutputSize(w, h, in.Bool());
                break;
            }
            case 8:
                s.SetStrengthA(in.Ranged(0, 255));
                s.SetStrengthB(in.Ranged(0, 255));
                break;
            case 9:
                s.SetDeinterlaceFlags(in.Bool() ? 8 : in.Ranged(0, 16));
                break;
            case 10:
                s.SetFilm24(in.Ranged(0, 2));
                s.SetPostFlag(in.Ranged(0, 2));
                break;
            case 11:
                s.SetThreadMode(in.Ranged(0, 3));
                s.SetDumpName(in.Bool() ? nullptr : L"fuzz");
                {
                    const int a = in.Int32();
                    s.SetParamPair(a, in.Int32());
                }
                s.SetMirelFlagA(in.Bool());
                s.SetMirelFlagB(in.Bool());
                s.SetMirelFlagC(in.Bool());
                s.SetMirelFlagD(in.Bool());
                break;
            case 12:
                s.EnableAutoLight(in.Bool());
                break;
            case 13:
                switch (in.Byte() % 5) {
                    case 0:
                        s.SetAutoLightStrength(in.Ranged(-128, 300));
                        break;
                    case 1:
                        s.SetAutoLightGamma(in.Int32());
                        break;
                    case 2:
                        s.SetAutoLightMode(in.Ranged(0, 1));
                        break;
                    case 3:
                        s.SetAutoLightFastMode(in.Bool());
                        break;
                    default:
                        s.SetAutoLightDenoise(in.Bool());
                        break;
                }
                break;
            case 14:
                s.EnableDenoiser(in.Bool());
                break;
            case 15:
                switch (in.Byte() % 6) {
                    case 0:
                        s.SetDenoiserStrength(in.Ranged(0, 256));
                        break;
                    case 1:
                        s.SetDenoiserLumaSigma(static_cast<float>(in.Ranged(-10, 100)) / 4);
                        break;
                    case 2:
                        s.SetDenoiserChromaSigma(static_cast<float>(in.Int32()));
                        break;
                    case 3:
                        s.SetDenoiserMix(in.Ranged(0, 100));
                        break;
                    case 4:
                        s.SetDenoiserThreadPriority(in.Ranged(-2, 2));
                        break;
                    default:
                        s.SetDenoiserFlag(in.Bool());
                        s.SetDenoiserReservedA(in.Bool());
                        s.SetDenoiserReservedB(in.Bool());
                        s.SetDenoiserReservedC(in.Bool());
                        s.SetDenoiserReservedD(in.Bool());
                        break;
                }
                break;
            case 16:
                s.EnableFastDenoiser(in.Bool());
                break;
            case 17:
                s.SetFastDenoiserLevel(in.Ranged(0, 4));
                break;
            case 18:
                s.EnableKVLX(in.Bool());
                s.SetKVLXStrength(in.Ranged(0, 255));
                s.SetKVLXReservedA(in.Bool());
                s.SetKVLXReservedB(in.Bool());
                break;
            case 19: {
                const int ax = in.Ranged(1, 32), ay = in.Ranged(1, 32), percent = in.Ranged(0, 100);
                const int crop = in.Ranged(0, 100);
                s.SetKVMQGeometry(ax, ay, percent, crop, in.Ranged(-100, 100));
                break;
            }
            case 20: {
                const int w = in.Ranged(1, 2000);
                s.UpdateKVMQGeometry(w, in.Ranged(1, 2000));
                break;
            }
            case 21: {
                const int w = in.Ranged(-1, 2000);
                s.SetKVMQSourceSize(w, in.Ranged(-1, 2000));
                s.SetKVMQReserved(1, 2, 3, 4);
                break;
            }
            case 22:
                s.EnableStabilizer(in.Bool());
                break;
            case 23:
                s.SetStabilizerMode(in.Ranged(0, 5));
                s.SetStabilizerStrength(in.Ranged(0, 100));
                break;
            case 24:
                s.SetSuperResLevel(in.Ranged(1, 8));
                break;
            case 25:
                s.Start();
                break;
            case 26:
                s.Flush();
                break;
            case 27:
                s.Drain();
                break;
            case 28:
                switch (in.Byte() % 8) {
                    case 5:
                        m_host.SetKeep(in.Byte() % 9);
                        break;
                    case 6:
                        Burst();
                        break;
                    case 7:
                        m_host.ReleaseAll();
                        break;
                    case 0:
                        s.ReservedA();
                        break;
                    case 1:
                        s.ReservedB();
                        break;
                    case 2:
                        s.ReservedC();
                        break;
                    case 3:
                        s.ReservedD();
                        break;
                    default:
                        s.ReservedE();
                        break;
                }
                break;
            case 29:
            case 30:
            case 31:
                PushFrame(0);
                break;
            case 32:
                PushFrame(1);
                break;
            case 33:
                PushFrame(2);
                break;
            case 34:
                PushFrame(3);
                break;
            case 35: {
                QualityState q{in.Ranged(0, 4), in.Bool(), in.Int32(), in.Int32()};
                const bool kind = in.Bool();
                const int64_t late = in.Int32();
                s.QualityControl(kind, late, in.Bool() ? &q : nullptr);
                break;
            }
            case 36: {
                // A packed or RGB output picture of the shell's geometry.
                const uint32_t fourcc = kFormats[in.Byte() % 6];
                const bool doubleHeight = in.Bool();
                const size_t bytes = PictureBytes(fourcc, m_w, m_h, m_pitch);
                if (bytes == 0 || bytes > (16u << 20)) break;
                std::vector<uint8_t> picture(bytes, 77);
                uint8_t* data = in.Byte() < 250 ? picture.data() : nullptr;
                s.ConvertOutput(data, fourcc, in.Bool(), doubleHeight);
                break;
            }
            case 37: {
                CVideoFrame record;
                FrameInfo& h = record.m_info;
                h = s.m_info;
                h.m_pitch = h.m_width + 2 * (in.Byte() % 8);
                h.m_bufferWidth = h.m_width;
                h.m_bufferHeight = h.m_height;
                const size_t need = PictureBytes(FOURCC_YV12, h.m_width, h.m_height, h.m_pitch);
                if (need == 0 || need > (16u << 20)) break;
                std::vector<uint8_t> picture(need, 60);
                const size_t size = static_cast<size_t>(h.m_pitch) * h.m_height;
                YuvBuffer& p = record.m_picture;
                if (in.Byte() < 240) {
                    p.m_buffer = p.m_baseY = p.m_y = picture.data();
                    p.m_baseV = p.m_v = p.m_y + size;
                    p.m_baseU = p.m_u = p.m_y + size * 5 / 4;
                }
                const bool parity = in.Bool();
                s.AlignOrWeave(&record, parity, in.Bool());
                break;
            }
            case 38: {
                int a = 0, b = 0, c = 0, d = 0, e = 0;
                bool f = false;
                const bool nulls = in.Bool();
                s.GetOutputSize(nulls ? nullptr : &a, nulls ? nullptr : &b);
                s.GetStrengthA(nulls ? nullptr : &a);
                s.GetStrengthB(nulls ? nullptr : &a);
                s.IsHD();
                s.IsMotion();
                s.IsAutoLightEnabled(nulls ? nullptr : &f);
                s.GetAutoLightStrength(nulls ? nullptr : &a);
                s.GetAutoLightMode(nulls ? nullptr : &a);
                s.GetAutoLightFastMode(nulls ? nullptr : &f);
                s.IsKVLXEnabled(nulls ? nullptr : &f);
                s.GetKVLXStrength(nulls ? nullptr : &a);
                s.IsDenoiserEnabled(nulls ? nullptr : &f);
                s.GetKVMQGeometry(nulls ? nullptr : &a, &b, &c, nulls ? nullptr : &d, &e);
                s.IsKVMQNonLinear(nulls ? nullptr : &f);
                s.IsStabilizerEnabled(nulls ? nullptr : &f);
                int split = 0;
                s.GetSplitMode(nulls ? nullptr : &split);
                VXFilter* filter = nullptr;
                s.FindByName(nulls ? nullptr : L"VXF_KVMQ", &filter);
                void* iface = nullptr;
                s.FindInterface(nulls ? nullptr : L"ISuperRes", nulls ? nullptr : &iface);
                s.QueryInterface(L"IKVMQ", &iface);
                break;
            }
            default:
                // Destruction with whatever the chain holds, then a new shell.
                if (in.Byte() < 64) NewShell();
                break;
        }
    }

    Input* m_in;
    VXShell* m_shell = nullptr;
    Host m_host;
    int m_shells = 0;
    int m_frames = 0;
    int m_w = 0, m_h = 0, m_pitch = 0;  // the last geometry the shell took
    int64_t m_time = 0;
    std::vector<uint8_t> m_picture, m_direct;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Session session(&in);
    session.Run();
    return 0;
}
