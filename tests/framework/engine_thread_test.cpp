/*
 * Exercises a ring-buffer engine thread through a small filter chain and checks which frames reach
 * the far end, in what order and with what content. Push paints a picture derived from the frame
 * number, the filter copies it into a ring slot and commits it, and the engine's thread verifies
 * the slot and passes its times to a recording sink. Start, Flush, Drain and destruction act on
 * the same ring from the test's thread or from competing controller threads. Frames leave on their
 * own only when enough newer ones are queued, which lets the tests fix how many may be delivered.
 */
#include "framework/engine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/config.h"
#include "framework/error_callback.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXFilter.h"

namespace {

using namespace std::chrono_literals;

// Polls about once per millisecond for some five seconds. The predicate runs once more after the
// loop, so a condition that comes true during the last sleep still counts; for that reason it must
// stay true once reached and have no side effects.
template <typename Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
}

// The slot header follows directly, so both the filter and the engine find it at slot + kPicture.
constexpr int kPicture = 64;  // bytes of "picture" a slot holds before its header

// An engine with a look-ahead: frame i goes on once `lookAhead` newer frames
// are queued behind it (at once when draining), from the engine thread, as
// the engine's own record.
template <typename Ring>
struct LookAheadEngine : Ring, CEngineThread {
    // Ring comes first in the base list and is therefore fully constructed when CEngineThread
    // receives a reference to it.
    LookAheadEngine(VXFilter* owner, int lookAhead)
        : CEngineThread(static_cast<CRingQueue&>(*this)), m_owner(owner), m_lookAhead(lookAhead) {
        this->AllocateSlots(kPicture + sizeof(FrameSlotHeader));
    }
    // The thread calls ProcessStep on this object, so it has to end before the members used there
    // are destroyed.
    ~LookAheadEngine() override { StopNow(); }

    void ProcessStep(bool draining) override {
        // With a look-ahead of 30 a frame needs 31 readable slots, itself and 30 successors. While
        // draining, one is enough, so the tail leaves frame by frame.
        int want = draining ? 1 : m_lookAhead + 1;
        int index = 0;
        // Fewer slots than wanted ends the step with nothing consumed; the frames stay queued for
        // a later step.
        if (this->WaitReadable(want, &index) < want) return;
        uint8_t* slot = this->Slot(index);
        FrameSlotHeader h = LoadSlotHeader(slot + kPicture);
        // Recomputes what Push painted from the start time in the header: for frame 40 the first
        // byte is 280 mod 256 = 24. Pixels from one frame under the header of another are counted
        // as a bad slot.
        for (int i = 0; i < kPicture; ++i)
            if (slot[i] != static_cast<uint8_t>(h.m_startTime * 7 + i)) m_badSlots.fetch_add(1);
        if (h.m_processed != 0 || h.m_sequence != 0) m_badSlots.fetch_add(1);
        // Thrown before delivery and before ReleaseRead, so the failing frame never reaches the
        // sink and this step does not free its slot.
        if (h.m_startTime == m_throwAt.load()) throw std::runtime_error("step");
        m_out.m_startTime = h.m_startTime;
        m_out.m_stopTime = h.m_stopTime;
        // m_out is reused for each frame and carries only the times here, so the receiver must
        // take what it needs during the call.
        if (m_owner->m_next) m_owner->m_next->ProcessFrame(&m_out);
        // The header is cleared while the engine still holds the slot; after ReleaseRead the
        // producer may be writing there.
        StoreSlotHeader(slot + kPicture, FrameSlotHeader{});
        this->ReleaseRead(1);
    }
    void ResetRunCounters() override { m_flushes.fetch_add(1); }

    VXFilter* m_owner;
    int m_lookAhead;
    CVideoFrame m_out;
    std::atomic<int> m_badSlots{0};
    std::atomic<int> m_flushes{0};
    // -1 matches no frame, since the tests number frames from 0 upwards.
    std::atomic<int64_t> m_throwAt{-1};
};

// The filter: copies each frame into a slot and returns; while the engine
// is not accepting it drops the frame (the choice the owning filters make).
template <typename Ring>
class EngineFilter : public VXFilter {
  public:
    explicit EngineFilter(int lookAhead) : VXFilter(L"VXF_TestEngine"), m_engine(this, lookAhead) {}
    // Ends the thread while the filter is still whole, because ProcessStep reads m_next through
    // the owner. The engine's own destructor then repeats StopNow.
    ~EngineFilter() override { m_engine.StopNow(); }

    int ProcessFrame(CVideoFrame* frame) override {
        int count = 0;
        // count receives the grant that CommitInput needs back. A null slot means the engine is
        // not accepting; a full ring makes this call wait instead.
        uint8_t* slot = m_engine.AcquireInput(&count, nullptr);
        if (!slot) {
            m_refused.fetch_add(1);
            return 0;
        }
        std::memcpy(slot, frame->m_picture.m_buffer, kPicture);
        StoreSlotHeader(slot + kPicture, ProducerSlotHeader(frame->m_startTime, frame->m_stopTime));
        // A commit that is turned down also returns 0 but leaves m_refused alone, which lets
        // Stress tell the two outcomes apart.
        return m_engine.CommitInput(count) ? 1 : 0;
    }
    void Start() override { m_engine.StartThread(); }
    void Flush() override { m_engine.Flush(); }
    void Drain() override { m_engine.StopDrain(); }

    LookAheadEngine<Ring> m_engine;
    std::atomic<int> m_refused{0};
};

// Records what reaches it; can hold the engine's thread on a gate.
class Sink : public VXFilter {
  public:
    Sink() : VXFilter(L"VXF_Sink"), m_gate(vxp::CreateEvent(false)) {}
    ~Sink() override { vxp::CloseEvent(m_gate); }
    int ProcessFrame(CVideoFrame* frame) override {
        if (m_gated.load()) {
            // Set before the wait, so a test that sees it knows the engine's thread is inside the
            // delivery. The held frame is not yet in m_times.
            m_held.store(true);
            vxp::WaitForEvent(m_gate, vxp::kInfinite);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.push_back(frame->m_startTime);
        return 1;
    }
    void Open() {
        // The flag goes first, so frames that follow the released one find it cleared and pass
        // without stopping at the gate.
        m_gated.store(false);
        vxp::SetEvent(m_gate);
    }
    // Returns a copy made under the lock, since the engine may still be appending while a test
    // compares.
    std::vector<int64_t> Times() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    std::atomic<bool> m_gated{false};
    std::atomic<bool> m_held{false};

  private:
    VXEVENT m_gate;
    std::mutex m_mutex;
    std::vector<int64_t> m_times;
};

class Root : public VXShellBase {
  public:
    // Acts as its own root, which SetNext then hands on to the filters linked behind it.
    Root() : VXShellBase(L"VXShell") { m_root = this; }
    int ProcessFrame(CVideoFrame* frame) override {
        return m_next ? m_next->ProcessFrame(frame) : 0;
    }
};

template <typename Ring>
struct Chain {
    explicit Chain(int lookAhead) : filter(new EngineFilter<Ring>(lookAhead)) {
        root.SetNext(filter.get());
        filter->SetNext(&sink);
        // The record borrows the array; EngineFilter reads pixels through m_buffer alone, so no
        // plane views are set.
        input.m_picture.m_buffer = picture;
    }
    // Producer: frame i through the chain's entry.
    int Push(int64_t i) {
        // Frame 3 gets the bytes 21 to 84. The one record and array are reused, so only one thread
        // may push at a time.
        for (int k = 0; k < kPicture; ++k) picture[k] = static_cast<uint8_t>(i * 7 + k);
        input.m_startTime = i;
        input.m_stopTime = i + 1;
        return root.ProcessFrame(&input);
    }
    LookAheadEngine<Ring>& engine() { return filter->m_engine; }

    Root root;
    Sink sink;  // outlives the filter, whose engine may still deliver
    std::unique_ptr<EngineFilter<Ring>> filter;
    CVideoFrame input;
    uint8_t picture[kPicture];
};

// Half-open: Range(0, 2) is {0, 1}, and from >= to gives an empty list.
std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(EngineFilter, ThirtyOneFramesAcceptedThenTheProducerBlocks) {
    Chain<CRingQueue32> chain(30);
    // Set before Start, so frame 0 cannot slip past the gate.
    chain.sink.m_gated = true;  // the engine is busy with frame 0 downstream
    chain.filter->Start();
    // Frame 0 becomes due with the 31st push. Its slot stays taken during delivery because
    // ReleaseRead comes afterwards, so the ring is now full.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(chain.Push(i), 1) << i;
    ASSERT_TRUE(Eventually([&] { return chain.sink.m_held.load(); }));
    // Neither outcome of Push is -1, so that value later means the call has not returned: the
    // producer is blocked, not refused.
    std::atomic<int> result{-1};
    std::thread producer([&] { result = chain.Push(31); });
    EXPECT_TRUE(Eventually([&] { return chain.engine().m_writerWants.load() == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(result.load(), -1);
    chain.sink.Open();  // frame 0 leaves, its slot is freed
    producer.join();
    EXPECT_EQ(result.load(), 1);
    // 1..31 queued: frame 1 has its 30 successors and goes on too.
    EXPECT_TRUE(Eventually([&] { return chain.sink.Times().size() == 2; }));
    // Frame 2 has just 29 successors, 3 to 31, so it must stay. The pause gives a wrong third
    // delivery time to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(chain.sink.Times(), Range(0, 2));
    EXPECT_EQ(chain.engine().m_badSlots.load(), 0);
}

// queued must not exceed lookAhead, otherwise a frame could be delivered before the flush and
// spoil the final comparison.
template <typename Ring>
void FlushDiscardsAndAcceptsAtOnce(int lookAhead, int queued) {
    Chain<Ring> chain(lookAhead);
    chain.filter->Start();
    for (int i = 0; i < queued; ++i) ASSERT_EQ(chain.Push(i), 1);
    chain.filter->Flush();
    // Checked without polling: by the time Flush returns, the ring has to be empty and the
    // counters reset.
    EXPECT_EQ(chain.engine().Count(), 0);
    EXPECT_EQ(chain.engine().m_flushes.load(), 1);
    EXPECT_EQ(chain.engine().m_phase.load(), CEngineThread::kPhaseFlushed);
    // The next frame gets a slot without waiting.
    int count = 0;
    uint8_t* slot = chain.engine().AcquireInput(&count, nullptr);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(count, 1);
    chain.engine().CommitSlot(0);  // give the grant back unused
    EXPECT_EQ(chain.Push(100), 1);
    // One queued frame, not two, shows that the returned grant published nothing.
    EXPECT_TRUE(Eventually([&] { return chain.engine().Count() == 1; }));
    chain.filter->Drain();
    EXPECT_EQ(chain.sink.Times(), std::vector<int64_t>{100});
    EXPECT_EQ(chain.engine().m_badSlots.load(), 0);
}

TEST(EngineFilter, FlushWhileWaitingForLookAheadDiscardsEverything) {
    FlushDiscardsAndAcceptsAtOnce<CRingQueue32>(30, 10);
    // 30 queued frames are one short of the 31 that would let frame 0 go.
    FlushDiscardsAndAcceptsAtOnce<CRingQueue32>(30, 30);
    FlushDiscardsAndAcceptsAtOnce<CRingQueue4>(2, 2);
}

TEST(EngineFilter, DrainDeliversTheQueuedFramesInOrder) {
    Chain<CRingQueue32> chain(30);
    chain.filter->Start();
    for (int i = 0; i < 10; ++i) chain.Push(i);
    chain.filter->Drain();
    // Ten frames are too few for a look-ahead of 30, so each delivery here is due to the drain.
    // Drain returns after the last one, hence no polling.
    EXPECT_EQ(chain.sink.Times(), Range(0, 10));
    EXPECT_EQ(chain.engine().m_hThread, nullptr);
    EXPECT_FALSE(chain.engine().Accepting());
    EXPECT_EQ(chain.Push(10), 0);  // no engine: dropped by this filter
    EXPECT_EQ(chain.filter->m_refused.load(), 1);
    // Started again, it runs as new.
    chain.filter->Start();
    for (int i = 20; i < 25; ++i) chain.Push(i);
    chain.filter->Drain();
    auto want = Range(0, 10);
    for (int64_t i = 20; i < 25; ++i) want.push_back(i);
    EXPECT_EQ(chain.sink.Times(), want);
}

TEST(EngineFilter, DestructionWithFramesQueuedDeliversNone) {
    Chain<CRingQueue32> chain(30);
    chain.filter->Start();
    for (int i = 0; i < 10; ++i) chain.Push(i);
    EXPECT_TRUE(Eventually([&] { return chain.engine().Count() == 10; }));
    // Destroys the filter and its engine while the sink lives on to be inspected; engine() must
    // not be used afterwards.
    chain.filter.reset();
    EXPECT_TRUE(chain.sink.Times().empty());

    // Here the filter is destroyed without waiting for the frames to be counted, so the stop may
    // meet the thread at any point of its wait.
    Chain<CRingQueue4> small(2);
    small.filter->Start();
    small.Push(0);
    small.Push(1);
    small.filter.reset();
    EXPECT_TRUE(small.sink.Times().empty());
}

TEST(EngineFilter, ControllerOperationsOnANeverStartedEngine) {
    Chain<CRingQueue32> chain(30);
    auto& e = chain.engine();
    auto t0 = std::chrono::steady_clock::now();
    e.Flush();
    EXPECT_EQ(e.StopDrain(), 1);
    EXPECT_EQ(e.StopNow(), 1);
    // The tight bound shows that none of the three calls waits for a thread that does not exist.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_EQ(chain.Push(0), 0);
    EXPECT_EQ(e.m_command.load(), CEngineThread::kCommandIdle);
    EXPECT_EQ(e.m_phase.load(), CEngineThread::kPhaseNormal);
    EXPECT_EQ(e.m_running.load(), 0);
    // Started twice: one thread.
    EXPECT_EQ(e.StartThread(), 1);
    vxp::VXTHREAD first = e.m_hThread;
    EXPECT_EQ(e.StartThread(), 1);
    EXPECT_EQ(e.m_hThread, first);
    EXPECT_EQ(e.m_running.load(), 1);
    EXPECT_TRUE(e.Accepting());
}

TEST(EngineFilter, FailedThreadCreationAcceptsNothing) {
    Chain<CRingQueue4> chain(2);
    vxp::SetThreadCreationFailures(1);
    EXPECT_EQ(chain.engine().StartThread(), 0);
    EXPECT_EQ(chain.engine().m_hThread, nullptr);
    EXPECT_FALSE(chain.engine().Accepting());
    // A nonzero start value proves that a refused acquire writes 0 to count.
    int count = 7;
    EXPECT_EQ(chain.engine().AcquireInput(&count, nullptr), nullptr);
    EXPECT_EQ(count, 0);
    // Both must return although no thread is there to answer them.
    chain.filter->Flush();
    chain.filter->Drain();
    EXPECT_EQ(chain.engine().StartThread(), 1);  // a later Start works
    chain.Push(1);
    chain.filter->Drain();
    EXPECT_EQ(chain.sink.Times(), std::vector<int64_t>{1});
}

// At namespace scope, so the captureless callback can reach it.
std::atomic<int> g_reported{0};

TEST(EngineFilter, AFailingStepIsReportedAndTheEngineStillObeys) {
    g_reported = 0;
    g_errorCallback = [](void*) { g_reported.fetch_add(1); };
    Chain<CRingQueue4> chain(1);
    // With a look-ahead of 1, frames 0 to 2 are delivered and the step for frame 3 throws once
    // frame 4 is behind it.
    chain.engine().m_throwAt = 3;
    chain.filter->Start();
    for (int i = 0; i < 6; ++i) chain.Push(i);  // frames 4.. may be refused
    EXPECT_TRUE(Eventually([&] { return chain.engine().Failed(); }));
    EXPECT_EQ(g_reported.load(), 1);
    EXPECT_FALSE(chain.engine().Accepting());
    EXPECT_EQ(chain.Push(50), 0);
    // Frames left in the ring by the failure must not reappear after the restart; the final list
    // goes straight from 2 to 60.
    chain.filter->Flush();
    // Restarted, the engine takes frames again.
    chain.engine().m_throwAt = -1;
    chain.filter->Start();
    EXPECT_FALSE(chain.engine().Failed());
    chain.Push(60);
    chain.Push(61);
    chain.filter->Drain();
    auto times = chain.sink.Times();
    EXPECT_EQ(times, (std::vector<int64_t>{0, 1, 2, 60, 61}));
    // The callback is process-wide, so it is removed before other tests run.
    g_errorCallback = nullptr;
}

// The flag is stored after the sleep, so finding it set right after a join proves the join waited
// for the work to finish.
uint32_t SlowToEnd(void* arg) {
    std::this_thread::sleep_for(100ms);
    static_cast<std::atomic<bool>*>(arg)->store(true);
    return 0;
}

TEST(EngineThread, JoinPastItsLimitIsLoggedThenWaitsWithoutLimit) {
    std::vector<std::wstring> lines;
    vxp::SetDebugSink(
        [](void* ctx, const wchar_t* l) {
            static_cast<std::vector<std::wstring>*>(ctx)->push_back(l);
        },
        &lines);
    // The configuration is shared by the whole process, so the old value is kept and put back at
    // the end.
    uint32_t dump = g_registryConfig.m_dumpInfo;
    g_registryConfig.m_dumpInfo = 1;
    std::atomic<bool> ended{false};
    vxp::VXTHREAD t = vxp::CreateThread(&SlowToEnd, &ended, false, nullptr);
    ASSERT_NE(t, nullptr);
    // The thread needs about 100 ms against a limit of 10 ms: the limit passes, one line is
    // logged, and the call still returns only after the thread has ended.
    JoinEngineThread(t, 10);
    EXPECT_TRUE(ended.load());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              L"[KVMirel3.5][RQ] Engine thread did not end within 10 ms, waiting for it\n");
    // In time: nothing logged.
    ended = false;
    t = vxp::CreateThread(&SlowToEnd, &ended, false, nullptr);
    JoinEngineThread(t, 5000);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(lines.size(), 1u);
    g_registryConfig.m_dumpInfo = dump;
    vxp::SetDebugSink(nullptr, nullptr);
}

// Ends the process when a test hangs, so that a deadlock fails fast.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // The predicate absorbs spurious wake-ups; false means the limit passed with m_done
              // still unset.
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: no progress within %d s\n",
                               static_cast<int>(limit.count()));
                  // Leaves without running destructors or exit handlers, which could themselves
                  // block on the hung threads.
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            // Changing the flag under the mutex keeps the notification from falling between the
            // waiter's check and its sleep.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    // Declared last, so the mutex, the condition variable and the flag exist before the thread
    // starts using them.
    std::thread m_thread;
};

template <typename Ring>
void Stress(int lookAhead, int frames, unsigned seed) {
    // Declared before the chain and so destroyed after it, which keeps the chain's teardown under
    // the time limit too.
    Watchdog watchdog(std::chrono::seconds(60));
    Chain<Ring> chain(lookAhead);
    chain.filter->Start();
    std::atomic<bool> producing{true};
    // Written by the producer and read here after join, so it needs no lock; the same holds for
    // next.
    std::vector<int64_t> committed;
    int next = 0;
    std::thread producer([&] {
        // Until `frames` were accepted; while the engine is stopped between a
        // drain and the next start, frames are refused and numbering goes on.
        for (int accepted = 0; accepted < frames; ++next) {
            // Only the producer pushes at this stage, so a changed count belongs to this very
            // push. It sleeps when the engine is stopped and retries at once when a commit was
            // turned down.
            int refusedBefore = chain.filter->m_refused.load();
            if (chain.Push(next) == 1) {
                committed.push_back(next);
                ++accepted;
            } else if (chain.filter->m_refused.load() != refusedBefore) {
                std::this_thread::sleep_for(20us);
            }
        }
        producing = false;
    });
    // Two controllers: one flushes, one drains and restarts, at random.
    auto controller = [&](unsigned s, bool drains) {
        std::mt19937 rng(s);
        int ops = 0;
        while (producing.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
            // The draining controller picks between drain with restart and flush; the other one
            // only flushes. Each drain is followed by a start, so the engine is running when both
            // threads end.
            if (drains && rng() % 2) {
                chain.filter->Drain();
                chain.filter->Start();
            } else {
                chain.filter->Flush();
            }
            ++ops;
        }
        return ops;
    };
    int flushOps = 0, drainOps = 0;
    std::thread flusher([&] { flushOps = controller(seed, false); });
    std::thread drainer([&] { drainOps = controller(seed + 1, true); });
    producer.join();
    flusher.join();
    drainer.join();
    EXPECT_GT(flushOps + drainOps, 0);

    // What is queued now and a last few frames all come out on a drain.
    chain.filter->Start();
    for (int i = next; i < next + 5; ++i) {
        // The controllers are gone, so nothing can refuse or discard these five frames.
        ASSERT_EQ(chain.Push(i), 1);
        committed.push_back(i);
    }
    chain.filter->Drain();

    auto times = chain.sink.Times();
    ASSERT_GE(times.size(), 5u);
    // Strictly rising times rule out both reordering and double delivery.
    for (size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i - 1], times[i]) << "at " << i;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(times[times.size() - 5 + k], next + k);
    // Everything delivered was committed (nothing stale or invented).
    size_t c = 0;
    // Both lists rise, so one forward walk is enough. Committed frames missing from times are
    // skipped, since a flush may have discarded them.
    for (int64_t t : times) {
        while (c < committed.size() && committed[c] < t) ++c;
        ASSERT_TRUE(c < committed.size() && committed[c] == t) << t;
    }
    EXPECT_EQ(chain.engine().m_badSlots.load(), 0);
}

TEST(EngineFilter, StressWithFlushesAndDrainsFromOtherThreads) {
    // The large ring runs with a deep look-ahead and the small one with little spare room, each
    // until 10000 frames were accepted.
    Stress<CRingQueue32>(30, 10000, 1);
    Stress<CRingQueue4>(2, 10000, 7);
}

}  // namespace
