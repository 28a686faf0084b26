// The shell driven the way a player drives it: filters on, alone and
// together, while the host reconfigures mid-stream (the same and a new
// geometry, switches off and on, Flush then Start, Start alone, Drain, a new
// output size), keeps delivered frames for a while before releasing them,
// and deletes the shell with frames in flight and held. Every frame that
// went in comes out (a Flush discards on purpose), once, in order, with
// rising times that never overlap, and none passes unprocessed while its
// filter is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kFrameTime = 400000;

enum Filter : unsigned {
    kStabilizer = 1,
    kFastDenoiser = 2,
    kDenoiser = 4,
    kAutoLight = 8,
    kStretch = 16,
    kSuperRes = 32,
    kHD = 64,
    kContrast = 128,
};

std::string Names(unsigned mask) {
    static const char* kNames[] = {"stabiliser", "fast-denoiser", "denoiser", "autolight",
                                   "stretch",    "superres",      "hd",       "contrast"};
    std::string s;
    for (int i = 0; i < 8; ++i)
        if (mask & (1u << i)) s += std::string(s.empty() ? "" : "+") + kNames[i];
    return s;
}

uint64_t Hash(const CVideoFrame* f) {
    const FrameInfo& h = f->m_info;
    const YuvBuffer& p = f->m_picture;
    uint64_t v = 1469598103934665603ull;
    auto add = [&](const uint8_t* plane, int w, int rows, int pitch) {
        if (!plane) return;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x)
                v = (v ^ plane[static_cast<size_t>(y) * pitch + x]) * 1099511628211ull;
    };
    add(p.m_y, h.m_width, h.m_height, h.m_pitch);
    add(p.m_v, h.m_width / 2, h.m_height / 2, h.m_pitch / 2);
    add(p.m_u, h.m_width / 2, h.m_height / 2, h.m_pitch / 2);
    return v;
}

struct Delivery {
    int64_t start, stop;
    int width, height, parity;
    uint64_t hash;
};

// The host: records every delivery and keeps the record; a renderer thread
// releases the oldest once more than kKeep are held, or once it has been
// held a few milliseconds (filters that wait for a release must not stall
// for good on a host that keeps frames).
class Host {
  public:
    static constexpr size_t kKeep = 8;

    Host() : m_renderer([this] { Render(); }) {}
    ~Host() {
        m_stop = true;
        m_renderer.join();
        ReleaseAll();
    }

    static int Deliver(void* context, CVideoFrame* f) {
        auto* host = static_cast<Host*>(context);
        const FrameInfo& h = f->m_info;
        const uint64_t hash = Hash(f);
        std::lock_guard<std::mutex> lock(host->m_lock);
        host->delivered.push_back(
            Delivery{f->m_startTime, f->m_stopTime, h.m_width, h.m_height, h.m_fieldParity, hash});
        if (host->m_holding)
            host->m_held.push_back(Held{f, hash, Clock::now()});
        else
            VXSetEvent(f->m_hFree);
        return 1;
    }

    // Off: every record is released as it is delivered.
    void SetHolding(bool on) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holding = on;
    }
    // Every held record released (checked first when held pictures are).
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(m_lock);
        while (!m_held.empty()) ReleaseOldestLocked();
    }
    std::vector<Delivery> Snapshot() {
        std::lock_guard<std::mutex> lock(m_lock);
        return delivered;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return delivered.size();
    }

    std::vector<Delivery> delivered;
    std::atomic<int> changedWhileHeld{0};

  private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        CVideoFrame* frame;
        uint64_t hash;
        Clock::time_point at;
    };
    void ReleaseOldestLocked() {
        Held h = m_held.front();
        m_held.pop_front();
        if (Hash(h.frame) != h.hash) ++changedWhileHeld;
        VXSetEvent(h.frame->m_hFree);
    }
    void Render() {
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                const auto now = Clock::now();
                while (!m_held.empty() && (m_held.size() > kKeep ||
                                           now - m_held.front().at > std::chrono::milliseconds(3)))
                    ReleaseOldestLocked();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::mutex m_lock;
    std::deque<Held> m_held;
    bool m_holding = true;
    std::atomic<bool> m_stop{false};
    std::thread m_renderer;
};

// A moving, textured, noisy picture, different for every frame.
std::vector<uint8_t> Picture(int w, int h, int k) {
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    std::mt19937 rng(1234u + static_cast<uint32_t>(k));
    const int dx = (k * 3) % 7 - 3, dy = (k * 5) % 5 - 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = x + dx + k, sy = y + dy;
            const int v = 40 + ((sx / 6 + sy / 6) % 2) * 120 + (sx * 2 + sy) % 40 + int(rng() % 12);
            pic[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(v, 255));
        }
    for (size_t i = static_cast<size_t>(w) * h; i < pic.size(); ++i)
        pic[i] = static_cast<uint8_t>(100 + (i * 7 + k) % 50);
    return pic;
}

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

// One row of the table: the filters on, pushed through one entry.
struct Row {
    unsigned filters;
    bool fields;
};

class Lifecycle {
  public:
    explicit Lifecycle(const Row& row) : m_row(row) {}

    void Run() {
        int result = -1;
        m_shell.reset(CreateVXShell(nullptr, &result, 0));
        ASSERT_EQ(result, 0);
        VXShell& s = *m_shell;
        s.SetCallback0(&m_host, &Host::Deliver);
        if (m_row.filters & kSuperRes) s.SetProcessingMode(3);
        ASSERT_TRUE(Geometry(64, m_row.fields ? 96 : 48));
        if (m_row.fields) {
            ASSERT_EQ(s.SetDeinterlaceFlags(8), 1);
        }
        s.SetFastDenoiserLevel(3);
        s.SetKVMQGeometry(16, 9, 60, 50, 0);
        s.Start();
        Switch(true);

        // input frame -> what the host does before pushing it
        for (int k = 0; k < kFrames; ++k) {
            switch (k) {
                case 3:
                case 18:
                    ASSERT_EQ(s.SetFrameInfo(m_info), 1);  // the same geometry
                    break;
                case 6:
                    Switch(false);
                    break;
                case 9:
                    Switch(true);
                    break;
                case 12:
                    s.Start();
                    break;
                case 15:
                    ASSERT_TRUE(Geometry(80, m_row.fields ? 128 : 64));
                    break;
                case 21:
                case 40:
                    s.Drain();
                    s.Start();
                    m_mustArrive = k;
                    break;
                case 30:
                    s.Flush();
                    s.Start();
                    m_flushedAfter = m_mustArrive;
                    m_flushedAt = k;
                    break;
                case 33:
                    ASSERT_TRUE(Geometry(64, m_row.fields ? 96 : 48));
                    break;
                case 36:
                    ASSERT_EQ(s.SetOutputSize(96, m_row.fields ? 144 : 72, m_row.fields), 1);
                    m_resizedAt = k;
                    break;
            }
            Push(k);
        }
        // Let part of the last frames reach the host, then delete the shell
        // with the rest in flight and some held.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_shell.reset();
    }

    void Check() {
        const std::vector<Delivery> out = m_host.Snapshot();
        const int perFrame = m_row.fields ? 2 : 1;
        const int64_t step = kFrameTime / perFrame;
        std::set<int64_t> seen;
        int compared = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const Delivery& d = out[i];
            SCOPED_TRACE("delivery " + std::to_string(i) + " start " + std::to_string(d.start));
            ASSERT_EQ(d.start % step, 0);
            ASSERT_GE(d.start, 0);
            ASSERT_LT(d.start, int64_t(kFrames) * kFrameTime);
            EXPECT_TRUE(seen.insert(d.start).second) << "delivered twice";
            if (i > 0) {
                EXPECT_GT(d.start, out[i - 1].start) << "out of order";
                EXPECT_GE(d.start, out[i - 1].stop) << "overlaps";
            }
            EXPECT_EQ(d.stop - d.start, step);
            if (m_row.fields) {
                // Top field first: the earlier half of each frame is the top.
                const bool first = (d.start / step) % 2 == 0;
                EXPECT_EQ(d.parity, first ? 1 : 0);
            }
            const int k = static_cast<int>(d.start / kFrameTime);
            // Pushed while the row's filters were on, at the output size of
            // the input: the picture must not be the input's own.
            const bool on = k < 6 || k >= 9;
            if (!m_row.fields && on && k < m_resizedAt && Processes()) {
                const Pushed& p = m_pushed.at(k);
                if (d.width == p.width && d.height == p.height) {
                    EXPECT_NE(d.hash, p.hash) << "frame " << k << " passed unprocessed";
                    ++compared;
                }
            }
        }
        if (!m_row.fields) {
            EXPECT_GT(compared, 20) << "too few pictures compared with their input";
        }
        // Every frame pushed before a Drain that no Flush followed before it.
        for (int k = 0; k < m_mustArrive; ++k) {
            if (k >= m_flushedAfter && k < m_flushedAt) continue;
            for (int f = 0; f < perFrame; ++f)
                EXPECT_TRUE(seen.count(int64_t(k) * kFrameTime + f * step))
                    << "frame " << k << (f ? " second field" : "") << " lost";
        }
        EXPECT_EQ(m_host.changedWhileHeld.load(), 0);
    }

  private:
    static constexpr int kFrames = 46;

    struct Pushed {
        int width, height;
        uint64_t hash;
    };

    // Whether each picture these filters are given comes out changed: every
    // one of them changes every frame of this clip.
    bool Processes() const { return m_row.filters != 0; }

    bool Geometry(int w, int h) {
        VXShell& s = *m_shell;
        if (!s.SetFrameSize(w, h, w)) return false;
        const int ih = m_row.fields ? h / 2 : h;
        m_info = testpic::HostFrameInfo(w, ih, w, ih);
        m_info.m_firstFieldParity = 1;
        m_w = w;
        m_h = h;
        if (s.SetFrameInfo(m_info) != 1) return false;
        if (m_row.filters & kStretch) s.UpdateKVMQGeometry(w, ih);
        return true;
    }

    void Switch(bool on) {
        VXShell& s = *m_shell;
        const unsigned f = m_row.filters;
        if (f & kStabilizer) {
            EXPECT_EQ(s.EnableStabilizer(on), 1);
        }
        if (f & kFastDenoiser) {
            EXPECT_EQ(s.EnableFastDenoiser(on), 1);
        }
        if (f & kDenoiser) {
            EXPECT_EQ(s.EnableDenoiser(on), 1);
        }
        if (f & kAutoLight) {
            EXPECT_EQ(s.EnableAutoLight(on), 1);
        }
        if (f & kStretch) {
            EXPECT_EQ(s.SetKVMQGeometry(16, 9, on ? 60 : 0, 50, 0), 1);
            s.UpdateKVMQGeometry(m_info.m_width, m_info.m_height);
        }
        if (f & (kSuperRes | kHD)) {
            EXPECT_EQ(s.EnableRVHD(on), 1);
        }
        if (f & kContrast) {
            EXPECT_EQ(s.EnableKVLX(on), 1);
        }
    }

    void Push(int k) {
        std::vector<uint8_t>& pic = m_pictures.emplace_back(Picture(m_w, m_h, k));
        // A chain may hand the host's own record back to it: the host keeps
        // its records, as it keeps any it was given, until the run ends.
        CVideoFrame& record = *m_records.emplace_back(std::make_unique<CVideoFrame>());
        record.m_info = m_info;
        record.m_picture.m_buffer = pic.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        record.m_startTime = int64_t(k) * kFrameTime;
        record.m_stopTime = int64_t(k + 1) * kFrameTime;
        if (m_row.fields) {
            m_shell->ProcessFieldPair(&record);
            return;
        }
        // What the input looks like as the chain gives it to the host.
        CVideoFrame view;
        view.m_info = m_info;
        const size_t luma = static_cast<size_t>(m_w) * m_h;
        view.m_picture.m_y = pic.data();
        view.m_picture.m_v = pic.data() + luma;
        view.m_picture.m_u = pic.data() + luma * 5 / 4;
        m_pushed[k] = Pushed{m_w, m_h, Hash(&view)};
        m_shell->ProcessFrameConverted(&record, false);
    }

    Row m_row;
    // Declared before the host, so that they outlive its last release.
    std::deque<std::vector<uint8_t>> m_pictures;
    std::vector<std::unique_ptr<CVideoFrame>> m_records;
    Host m_host;
    std::unique_ptr<VXShell, ShellDeleter> m_shell;
    FrameInfo m_info;
    int m_w = 0, m_h = 0;
    int m_mustArrive = 0;
    int m_flushedAfter = 0, m_flushedAt = 0;
    int m_resizedAt = kFrames;
    std::map<int, Pushed> m_pushed;
};

std::vector<Row> Rows(bool fields) {
    const unsigned alone[] = {kStabilizer, kFastDenoiser, kDenoiser, kAutoLight,
                              kStretch,    kSuperRes,     kHD,       kContrast};
    std::vector<Row> rows;
    for (unsigned f : alone) rows.push_back(Row{f, fields});
    for (unsigned f : alone)
        if (f != kStabilizer) rows.push_back(Row{kStabilizer | f, fields});
    // Super-resolution takes the place of the processor's HD enhancement.
    rows.push_back(
        Row{kStabilizer | kFastDenoiser | kDenoiser | kAutoLight | kStretch | kSuperRes | kContrast,
            fields});
    return rows;
}

// (processor count, field pairs rather than whole frames)
class ShellLifecycle : public ::testing::TestWithParam<std::tuple<int, bool>> {
  protected:
    void SetUp() override { vxp::SetProcessorCountOverride(std::get<0>(GetParam())); }
    void TearDown() override { vxp::SetProcessorCountOverride(0); }
};

TEST_P(ShellLifecycle, EveryFrameComesOutInOrderThroughReconfiguration) {
    for (const Row& row : Rows(std::get<1>(GetParam()))) {
        SCOPED_TRACE(Names(row.filters));
        Lifecycle run(row);
        run.Run();
        if (HasFatalFailure()) return;
        run.Check();
    }
}

INSTANTIATE_TEST_SUITE_P(Processors, ShellLifecycle,
                         ::testing::Combine(::testing::Values(1, 2, 8), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& i) {
                             return std::to_string(std::get<0>(i.param)) +
                                    (std::get<1>(i.param) ? "Fields" : "Frames");
                         });

}  // namespace
