// A stand-in chain root for driving CMirelProcess directly: it records what
// the processor delivers, on which thread, and releases or keeps records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "framework/config.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXFilter.h"
#include "mainproc/mirel_process.h"
#include "platform/platform.h"

namespace mireltest {

// Output size 0 means the picture's own size.
inline FrameInfo Geometry(int w, int h, int outW = 0, int outH = 0) {
    return testpic::HostFrameInfo(w, h, outW ? outW : w, outH ? outH : h);
}

// Values are copied out at delivery time, so they stay valid after the record is released and
// refilled; `record` then serves only to identify which record was used.
struct Delivery {
    CVideoFrame* record;
    std::thread::id thread;
    int64_t start, stop;
    int32_t weightA, weightB;
    bool interpolate;
    int width, height, pitch;
    std::vector<uint8_t> pixels;  // Y, V, U rows as delivered
};

class FakeRoot : public VXShellBase {
  public:
    FakeRoot() : VXShellBase(L"FakeRoot") { m_root = this; }
    int ProcessFrame(CVideoFrame*) override { return 0; }
    int GetSplitMode(int* mode) override {
        if (mode) *mode = split;
        return 0;
    }
    int DeliverFrame(CVideoFrame* f) override {
        // The snapshot must be complete before m_hFree is signalled below, since the signal gives
        // the record up for reuse. The thread id is that of whichever thread made this call.
        Delivery d{f,
                   std::this_thread::get_id(),
                   f->m_startTime,
                   f->m_stopTime,
                   f->m_weightA,
                   f->m_weightB,
                   f->m_interpolate,
                   f->m_info.m_width,
                   f->m_info.m_height,
                   f->m_info.m_pitch,
                   {}};
        // Rows are copied without their pitch padding, so the result is tightly packed: a 64x48
        // frame gives 3072 Y bytes, then 768 V and 768 U, whatever the pitch. Chroma rows are half
        // a pitch apart.
        if (keepPixels) {
            const FrameInfo& h = f->m_info;
            for (int y = 0; y < h.m_height; ++y)
                d.pixels.insert(d.pixels.end(), f->m_picture.m_y + size_t(y) * h.m_pitch,
                                f->m_picture.m_y + size_t(y) * h.m_pitch + h.m_width);
            for (const uint8_t* plane : {f->m_picture.m_v, f->m_picture.m_u})
                for (int y = 0; y < h.m_height / 2; ++y)
                    d.pixels.insert(d.pixels.end(), plane + size_t(y) * (h.m_pitch / 2),
                                    plane + size_t(y) * (h.m_pitch / 2) + h.m_width / 2);
        }
        std::lock_guard<std::mutex> g(lock);
        // A kept record stays unsignalled until ReleaseOne or ReleaseAll, which lets a test hold
        // records back from the processor.
        if (release)
            VXSetEvent(f->m_hFree);
        else
            held.push_back(f);
        frames.push_back(std::move(d));
        changed.notify_all();
        return 1;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    // Waits until at least n frames arrived or the time is up.
    bool WaitFor(size_t n, int ms = 2000) {
        // The predicate is checked before waiting, so frames that arrived earlier count and the
        // call returns at once. On a timeout the result is false unless the count has been reached
        // by then.
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms),
                                [&] { return frames.size() >= n; });
    }
    // Releases the record held longest, as `held` keeps delivery order; does nothing when none is
    // held.
    void ReleaseOne() {
        std::lock_guard<std::mutex> g(lock);
        if (held.empty()) return;
        VXSetEvent(held.front()->m_hFree);
        held.erase(held.begin());
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> g(lock);
        for (CVideoFrame* f : held) VXSetEvent(f->m_hFree);
        held.clear();
    }

    std::mutex lock;
    std::condition_variable changed;
    // `lock` guards both lists, which DeliverFrame may fill from another thread.
    std::vector<Delivery> frames;
    std::vector<CVideoFrame*> held;
    int split = 0;
    // Set the switches before frames start to flow: `split` and `keepPixels` are read without the
    // lock.
    bool release = true;
    bool keepPixels = false;
};

// A processor linked behind a fake root, sized for w x h with `workers`
// render workers.
struct Rig {
    FakeRoot root;
    std::unique_ptr<CMirelProcess> mirel;
    explicit Rig(int w, int h, int workers = 2, int outW = 0, int outH = 0) {
        // The override is set before the processor is built and started, so both steps run with it
        // in place.
        vxp::SetProcessorCountOverride(workers);
        mirel = std::make_unique<CMirelProcess>(nullptr);
        root.SetNext(mirel.get());
        EXPECT_EQ(mirel->SetFrameInfo(Geometry(w, h, outW, outH)), 1);
        mirel->Start();
    }
    ~Rig() {
        // The processor goes first, while the root it delivers to still exists and before the
        // override is cleared.
        mirel.reset();
        vxp::SetProcessorCountOverride(0);
    }
};

// A host picture (YV12, pitch = width) in a record of its own.
struct HostFrame {
    std::vector<uint8_t> pixels;
    CVideoFrame record;
    // YV12 takes 12 bits a pixel: 64x48 needs 4608 bytes. The record points into this vector, so
    // the vector must not be resized afterwards.
    HostFrame(int w, int h) : pixels(size_t(w) * h * 3 / 2) {
        record.m_picture.m_buffer = pixels.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        record.SetSize(w, h, w);
    }
    uint8_t* Y() { return pixels.data(); }
    void Fill(uint32_t seed) {
        // Unsigned arithmetic wraps, so a seed always yields the same bytes. The top byte is taken
        // because the low bits of such a generator repeat quickly. Seed 0 starts at s = 1 and
        // gives 60 as its first byte.
        uint32_t s = seed * 2654435761u + 1;
        for (uint8_t& p : pixels) {
            s = s * 1664525u + 1013904223u;
            p = static_cast<uint8_t>(s >> 24);
        }
    }
    // A textured scene with edges and noise of +-`noise` in Y (+-2 in chroma).
    void FillScene(int w, int h, uint32_t ySeed, uint32_t uSeed, uint32_t vSeed, int noise) {
        testpic::Plane y(w, h), u(w / 2, h / 2), v(w / 2, h / 2);
        testpic::FillScene(y, ySeed, noise);
        testpic::FillScene(u, uSeed, 2);
        testpic::FillScene(v, vSeed, 2);
        uint8_t* p = pixels.data();
        for (int r = 0; r < h; ++r) std::memcpy(p + size_t(r) * w, y.row(r), w);
        // V precedes U in YV12. For 64x48, V starts at byte 3072 and U at 3840.
        uint8_t* pv = p + size_t(w) * h;
        uint8_t* pu = pv + size_t(w) * h / 4;
        for (int r = 0; r < h / 2; ++r) {
            std::memcpy(pv + size_t(r) * (w / 2), v.row(r), w / 2);
            std::memcpy(pu + size_t(r) * (w / 2), u.row(r), w / 2);
        }
    }
    void SetTimes(int64_t start, int64_t stop) {
        record.m_startTime = start;
        record.m_stopTime = stop;
    }
};

// Captures the debug lines written while it lives, with DumpInfo on.
class DebugCapture {
  public:
    DebugCapture() : m_saved(g_registryConfig.m_dumpInfo) {
        g_registryConfig.m_dumpInfo = 1;
        vxp::SetDebugSink(&Sink, this);
    }
    ~DebugCapture() {
        // The sink is detached before the members it writes to are destroyed. It is cleared, not
        // restored, so captures must not be nested.
        vxp::SetDebugSink(nullptr, nullptr);
        g_registryConfig.m_dumpInfo = m_saved;
    }
    std::vector<std::wstring> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // Despite its name, `prefix` may occur anywhere in a line. The search runs on the copy from
    // Lines(), so the lock is not held meanwhile.
    std::vector<std::wstring> Matching(const wchar_t* prefix) {
        std::vector<std::wstring> out;
        for (const std::wstring& l : Lines())
            if (l.find(prefix) != std::wstring::npos) out.push_back(l);
        return out;
    }

  private:
    static void Sink(void* context, const wchar_t* line) {
        auto* self = static_cast<DebugCapture*>(context);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.emplace_back(line);
    }
    uint32_t m_saved;
    std::mutex m_lock;
    std::vector<std::wstring> m_lines;
};

}  // namespace mireltest
