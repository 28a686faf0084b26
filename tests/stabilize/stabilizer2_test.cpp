/*
 * Runs CStabilizer2 between a Root that heads the chain and a Sink that records what arrives, then
 * checks order, pixels, times, flags, thread and record identity. Chain wires these together, and
 * its Push derives a frame's content and times from its number, so a delivery can be matched to
 * its input. While the filter is on, frames are queued and delivered from another thread, so the
 * tests either poll with Eventually or call Drain before they count. While it is off, or after a
 * drain, the caller's own record goes straight on. The last test reaches the filter through
 * VXShell instead.
 */
#include "stabilize/stabilizer2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/frame_geometry.h"
#include "framework/error_callback.h"
#include "kvmirel/VXShell.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Eventually(Pred pred) {
    // Gives up after 10000 sleeps of at least 1 ms, so ten seconds or more. The condition is
    // evaluated once more afterwards, so one that turns true during the last sleep still counts.
    for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
}

// One of the filter's own output records.
bool OwnRecord(CStabilizer2& filter, const CVideoFrame* record) {
    // Compares addresses, not contents. This is how the tests tell a frame that went through the
    // queue from the caller's record passed straight on.
    for (int i = 0; i < filter.m_records.Size(); ++i)
        if (filter.m_records.At(i) == record) return true;
    return false;
}

class Root : public VXShellBase {
  public:
    // The object registers itself as the root of the chain, and its GetSplitMode answers with
    // whatever a test stored in m_split.
    Root() : VXShellBase(L"VXShell") { m_root = this; }
    int ProcessFrame(CVideoFrame* frame) override {
        return m_next ? m_next->ProcessFrame(frame) : 0;
    }
    int GetSplitMode(int* mode) override {
        *mode = m_split.load();
        return 0;
    }
    std::atomic<int> m_split{0};
};

// What reached the end of the chain.
struct Delivered {
    // Kept only to compare addresses. The pixels are copied into the vectors below, so later reuse
    // of the record does not change what was captured.
    const CVideoFrame* record;
    std::thread::id thread;
    std::vector<uint8_t> picture, source;
    int64_t start, stop;
    bool hasSource, noRateConversion, skipArtifactReduction, deinterlaced;
    int parity = -1;
};

// Copies what the tests need during the call itself, on whichever thread delivers the frame.
class Sink : public VXFilter {
  public:
    Sink() : VXFilter(L"VXF_Sink") {}
    int ProcessFrame(CVideoFrame* f) override {
        const size_t bytes = static_cast<size_t>(f->m_info.m_width) * f->m_info.m_height * 3 / 2;
        Delivered d{f,
                    std::this_thread::get_id(),
                    {},
                    {},
                    f->m_startTime,
                    f->m_stopTime,
                    f->m_hasSource,
                    f->m_noRateConversion,
                    f->m_skipArtifactReduction,
                    f->m_deinterlaced};
        d.parity = f->m_info.m_fieldParity;
        d.picture = Planes(f->m_picture, f->m_info.m_width, f->m_info.m_height, f->m_info.m_pitch);
        if (f->m_hasSource)
            d.source =
                Planes(f->m_source, f->m_info.m_width, f->m_info.m_height, f->m_info.m_pitch);
        (void)bytes;
        // Taken after the planes are copied, so the lock covers only the list, which the test
        // thread reads while deliveries may still be arriving.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(std::move(d));
        return 1;
    }
    // Y, V, U of w x h, packed.
    static std::vector<uint8_t> Planes(const YuvBuffer& b, int w, int h, int pitch) {
        // Dropping the row padding makes the result comparable byte by byte with a buffer from
        // Picture: 320x240 gives 76800 + 2 * 19200 = 115200 bytes.
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y) out.insert(out.end(), b.m_y + y * pitch, b.m_y + y * pitch + w);
        for (const uint8_t* c : {b.m_v, b.m_u})
            for (int y = 0; y < h / 2; ++y)
                out.insert(out.end(), c + y * (pitch / 2), c + y * (pitch / 2) + w / 2);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }
    std::vector<Delivered> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so a test can walk it while more frames arrive.
        return m_frames;
    }

  private:
    std::mutex m_mutex;
    std::vector<Delivered> m_frames;
};

std::vector<uint8_t> Picture(int w, int h, int k) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    // Seeding from k makes a frame's bytes repeatable and different from its neighbours', so a
    // swapped or repeated delivery fails the comparison.
    std::mt19937 rng(static_cast<uint32_t>(k) * 7919u + 1);
    for (auto& v : p) v = static_cast<uint8_t>(rng());
    return p;
}

struct Chain {
    Chain(int w, int h) : w(w), h(h), filter(std::make_unique<CStabilizer2>()) {
        root.SetNext(filter.get());
        filter->SetNext(&sink);
        root.SetFrameInfo(testpic::HostFrameInfo(w, h, w, h));
        filter->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h));
    }
    // Members are destroyed in reverse order, which would free the pictures and the input record
    // before the filter. Resetting it first lets it shut down while everything it may refer to
    // still exists.
    ~Chain() { filter.reset(); }
    // Frame k (times 10k, 10k + 5) through the filter; its picture is kept.
    int Push(int k, bool flags = false) {
        // Each push overwrites the single input record, so a queued frame must not depend on it.
        // The pixel buffers stay alive here for the later comparison.
        pictures.push_back(Picture(w, h, k));
        input.m_picture.m_buffer = pictures.back().data();
        input.SetSize(w, h, w);
        input.m_startTime = 10 * k;
        input.m_stopTime = 10 * k + 5;
        // The two patterns repeat every 2 and every 3 frames, so frames 0 to 5 each carry a
        // different pair of flags and a mix-up between them shows.
        input.m_noRateConversion = flags && k % 2;
        input.m_skipArtifactReduction = flags && k % 3 == 0;
        input.m_deinterlaced = flags;
        // Fields alternate top, bottom; a plain frame carries -1.
        input.m_info.m_fieldParity = flags ? (k % 2 == 0 ? 1 : 0) : -1;
        return filter->ProcessFrame(&input);
    }
    // Frame k arrived as the i-th delivery, unchanged.
    ::testing::AssertionResult Unchanged(const Delivered& d, int k) {
        // k is both the index into pictures and the base of the times, so pushes must be numbered
        // from 0 without gaps.
        if (d.picture != pictures[k]) return ::testing::AssertionFailure() << "picture " << k;
        if (d.start != 10 * k || d.stop != 10 * k + 5)
            return ::testing::AssertionFailure() << "times of " << k << ": " << d.start;
        return ::testing::AssertionSuccess();
    }

    int w, h;
    Root root;
    Sink sink;  // outlives the filter, whose engine may still deliver
    std::unique_ptr<CStabilizer2> filter;
    CVideoFrame input;
    std::vector<std::vector<uint8_t>> pictures;
};

TEST(Stabilizer2, ModeZeroRoundTripIsExactWithThirtyFramesOfLatency) {
    struct Case {
        int frames, w, h;
    };
    // The counts lie on both sides of the latency: 31 queued frames still give one delivery, 32
    // give two. The sizes include 854, which is not a multiple of 4.
    const Case cases[] = {{1, 320, 240},  {5, 854, 480},  {30, 320, 240},
                          {31, 640, 360}, {32, 720, 576}, {100, 320, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames of " << c.w << "x" << c.h);
        Chain chain(c.w, c.h);
        ASSERT_EQ(chain.filter->SetMode(0), 1);
        ASSERT_EQ(chain.filter->SetEnable(true), 1);
        for (int k = 0; k < c.frames; ++k) {
            ASSERT_EQ(chain.Push(k), 1);
            // The first frame leaves at once; frame n + 1 once n + 31 are queued.
            if (k == 0 || k == 35 || k == c.frames - 1) {
                // After k = 35 there are 36 frames queued and 6 expected out; after k = 99 it is
                // 70. The lower bound of 1 stands for the first frame, which does not wait.
                const size_t expect = std::max(1, k + 1 - 30);
                ASSERT_TRUE(Eventually([&] { return chain.sink.Count() >= expect; }));
                // The wait above accepts a count that is too high only for that moment. The pause
                // lets surplus deliveries arrive so that the exact comparison catches them.
                std::this_thread::sleep_for(20ms);
                ASSERT_EQ(chain.sink.Count(), expect) << "after " << k + 1 << " queued";
            }
        }
        // Nothing polls after this call, so Drain must not return before the last frame has
        // reached the sink.
        chain.filter->Drain();
        const auto out = chain.sink.Frames();
        ASSERT_EQ(out.size(), static_cast<size_t>(c.frames));
        for (int k = 0; k < c.frames; ++k) {
            EXPECT_TRUE(chain.Unchanged(out[k], k));
            EXPECT_NE(out[k].thread, std::this_thread::get_id());
            EXPECT_TRUE(OwnRecord(*chain.filter, out[k].record));
            EXPECT_FALSE(out[k].hasSource);
        }
    }
}

TEST(Stabilizer2, EveryModeDeliversEveryFrameInOrderAfterADrain) {
    // The longest run passes the 30-frame latency, while 2 and 5 stay below it and depend on the
    // drain. Only times are compared, since these modes may change the pixels.
    for (int mode : {1, 4})
        for (int frames : {2, 5, 33}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << frames << " frames");
            Chain chain(320, 240);
            chain.filter->SetMode(mode);
            chain.filter->SetEnable(true);
            for (int k = 0; k < frames; ++k) ASSERT_EQ(chain.Push(k), 1);
            chain.filter->Drain();
            const auto out = chain.sink.Frames();
            ASSERT_EQ(out.size(), static_cast<size_t>(frames));
            for (int k = 0; k < frames; ++k) EXPECT_EQ(out[k].start, 10 * k);
        }
}

TEST(Stabilizer2, OffPassesTheRecordThroughAndKeepsTheModeForLater) {
    Chain chain(320, 240);
    ASSERT_EQ(chain.filter->SetMode(4), 1);
    // A mode set while the filter is off is remembered there but does not reach the engine, which
    // stays at 0.
    EXPECT_EQ(chain.filter->m_engine.m_mode.load(), 0);
    ASSERT_EQ(chain.Push(0), 1);
    auto out = chain.sink.Frames();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].record, &chain.input);
    // Passing through is synchronous: the same record, on the caller's thread, before Push
    // returns. That is why no wait is needed above.
    EXPECT_EQ(out[0].thread, std::this_thread::get_id());

    // Starts as true so that the check fails if GetEnable does not write its result.
    bool on = true;
    chain.filter->GetEnable(&on);
    EXPECT_FALSE(on);
    ASSERT_EQ(chain.filter->SetEnable(true), 1);
    chain.filter->GetEnable(&on);
    EXPECT_TRUE(on);
    ASSERT_EQ(chain.Push(1), 1);
    EXPECT_EQ(chain.filter->m_engine.m_mode.load(), 4);
    EXPECT_EQ(chain.filter->m_engine.m_maxAngle.load(), 0.03);

    // Off again: the queue is flushed, frames pass through, the engine runs
    // with mode 0.
    ASSERT_EQ(chain.filter->SetEnable(false), 1);
    // There is no wait after this push. Frame 1 from the engine and then frame 2 passed through
    // must both have arrived by the time it returns.
    ASSERT_EQ(chain.Push(2), 1);
    EXPECT_EQ(chain.filter->m_engine.m_mode.load(), 0);
    out = chain.sink.Frames();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(OwnRecord(*chain.filter, out[1].record));  // rendered, hence not compared
    EXPECT_EQ(out[2].record, &chain.input);
}

TEST(Stabilizer2, FlushDiscardsAndTheNextFrameLeavesAtOnce) {
    Chain chain(320, 240);
    chain.filter->SetMode(0);
    chain.filter->SetEnable(true);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(chain.Push(k), 1);
    // Frame 0 has left at once and frames 1 to 9 are still waiting, so exactly those nine are
    // dropped.
    chain.filter->Flush();
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(chain.sink.Count(), 1u);
    // A flush starts a new run, so this frame is again a first frame and leaves without the
    // latency.
    ASSERT_EQ(chain.Push(10), 1);
    ASSERT_TRUE(Eventually([&] { return chain.sink.Count() == 2; }));
    for (int k = 11; k < 45; ++k) ASSERT_EQ(chain.Push(k), 1);
    chain.filter->Drain();
    const auto out = chain.sink.Frames();
    // Frame 0 plus the 35 frames 10 to 44. With nine dropped, frame k sits at index k - 9, so
    // frame 10 is the second delivery.
    ASSERT_EQ(out.size(), 36u);
    EXPECT_TRUE(chain.Unchanged(out[0], 0));
    for (int k = 10; k < 45; ++k) EXPECT_TRUE(chain.Unchanged(out[k - 9], k));
}

TEST(Stabilizer2, SplitViewAndPerFrameFlagsTravelWithTheFrame) {
    Chain chain(320, 240);
    // Set before the first push so that all six frames are queued with the source picture
    // attached.
    chain.root.m_split = 1;
    chain.filter->SetMode(0);
    chain.filter->SetEnable(true);
    for (int k = 0; k < 6; ++k) ASSERT_EQ(chain.Push(k, true), 1);
    chain.filter->Drain();
    const auto out = chain.sink.Frames();
    ASSERT_EQ(out.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(out[k].hasSource);
        EXPECT_EQ(out[k].source, chain.pictures[k]);
        EXPECT_EQ(out[k].noRateConversion, k % 2 == 1);
        EXPECT_EQ(out[k].skipArtifactReduction, k % 3 == 0);
        EXPECT_TRUE(out[k].deinterlaced);
        EXPECT_EQ(out[k].parity, k % 2 == 0 ? 1 : 0) << k;
    }
}

TEST(Stabilizer2, AfterDrainFramesPassThroughUntilTheNextStart) {
    Chain chain(320, 240);
    chain.filter->SetMode(0);
    chain.filter->SetEnable(true);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(chain.Push(k), 1);
    // After this the filter stays enabled but no longer queues, and only Start resumes queuing.
    chain.filter->Drain();
    ASSERT_EQ(chain.sink.Count(), 3u);
    ASSERT_EQ(chain.Push(3), 1);  // nothing lost: straight on
    auto out = chain.sink.Frames();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3].record, &chain.input);
    chain.filter->Start();
    ASSERT_EQ(chain.Push(4), 1);
    // The single frame after Start is enough to produce a delivery, because the first frame of a
    // run does not wait for others.
    ASSERT_TRUE(Eventually([&] { return chain.sink.Count() == 5; }));
    out = chain.sink.Frames();
    EXPECT_TRUE(OwnRecord(*chain.filter, out[4].record));
    EXPECT_TRUE(chain.Unchanged(out[4], 4));
}

TEST(Stabilizer2, ANewSizeDeliversTheQueueThenRestartsAtThatSize) {
    Chain chain(320, 240);
    chain.filter->SetMode(0);
    chain.filter->SetEnable(true);
    for (int k = 0; k < 8; ++k) ASSERT_EQ(chain.Push(k), 1);
    ASSERT_EQ(chain.filter->SetFrameInfo(testpic::HostFrameInfo(352, 288, 352, 288)), 1);
    // Counted without waiting: SetFrameInfo has to deliver all eight old frames before it returns,
    // as they still have the old size.
    ASSERT_EQ(chain.sink.Count(), 8u);
    // Push and Picture take their size from the chain, so it has to follow the size given to the
    // filter.
    chain.w = 352;
    chain.h = 288;
    ASSERT_EQ(chain.Push(8), 1);
    ASSERT_TRUE(Eventually([&] { return chain.sink.Count() == 9; }));
    const auto out = chain.sink.Frames();
    for (int k = 0; k < 9; ++k) EXPECT_TRUE(chain.Unchanged(out[k], k));
}

struct ErrorCount {
    // The context pointer is the test's counter. The atomic add keeps the count right whichever
    // thread reports the error.
    static void Hit(void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }
};

TEST(Stabilizer2, AnEngineThatCannotStartIsAStartFailure) {
    // Too small for the engine: Start fails once, the filter switches off.
    Chain chain(16, 16);
    std::atomic<int> errors{0};
    chain.filter->SetErrorCallback(&errors, &ErrorCount::Hit);
    ASSERT_EQ(chain.filter->SetEnable(true), 1);
    // Three pushes may raise only one error: the first failure switches the filter off, and all
    // three frames still reach the sink as the caller's record.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(chain.Push(k), 1);
    // The counter was declared after the chain and is destroyed before it, so the callback is
    // removed while the counter still exists.
    chain.filter->SetErrorCallback(nullptr, nullptr);
    EXPECT_EQ(errors.load(), 1);
    bool on = true;
    chain.filter->GetEnable(&on);
    EXPECT_FALSE(on);
    const auto out = chain.sink.Frames();
    ASSERT_EQ(out.size(), 3u);
    for (const auto& d : out) EXPECT_EQ(d.record, &chain.input);
    EXPECT_EQ(chain.filter->m_engine.m_hThread, nullptr);
}

TEST(Stabilizer2, InterfaceAndName) {
    CStabilizer2 f;
    void* p = nullptr;
    EXPECT_TRUE(f.QueryInterface(L"IStabilizer2", &p));
    EXPECT_EQ(p, static_cast<IStabilizer2*>(&f));
    // Interface names are matched with case, and a null result pointer is refused even for a
    // correct name.
    EXPECT_FALSE(f.QueryInterface(L"istabilizer2", &p));
    EXPECT_FALSE(f.QueryInterface(L"IStabilizer2", nullptr));
    EXPECT_EQ(f.GetEnable(nullptr), 0);
    EXPECT_STREQ(f.Name(), L"VXF_Stabilizer2");
    // Strength is held to 0 to 100: 500 is stored as 100 and -3 as 0.
    f.SetStrength(500);
    EXPECT_EQ(f.m_strength, 100);
    f.SetStrength(-3);
    EXPECT_EQ(f.m_strength, 0);
    EXPECT_EQ(f.SetParamPair(1, 2), 1);
    EXPECT_EQ(f.SetFlag(true), 1);
}

}  // namespace

namespace {

// Settings are forwarded even though no frame has been pushed.
TEST(Stabilizer2, TheShellForwardsItsRows) {
    int result = -1;
    std::unique_ptr<VXShell> shell(CreateVXShell(nullptr, &result, 1));
    ASSERT_NE(shell->m_stabilizer, nullptr);
    bool on = true;
    ASSERT_EQ(shell->IsStabilizerEnabled(&on), 1);
    EXPECT_FALSE(on);
    EXPECT_EQ(shell->EnableStabilizer(true), 1);
    shell->IsStabilizerEnabled(&on);
    EXPECT_TRUE(on);
    EXPECT_EQ(shell->SetStabilizerMode(4), 1);
    EXPECT_EQ(shell->m_stabilizer->m_mode, 4);
    // A value above the range shows that the call ends in the filter's own limit: 250 is stored as
    // 100.
    EXPECT_EQ(shell->SetStabilizerStrength(250), 1);
    EXPECT_EQ(shell->m_stabilizer->m_strength, 100);
    shell->SetParamPair(1, 2);
    shell->SetMirelFlagC(true);
}

}  // namespace
