#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/aligned_buffer.h"
#include "platform/platform.h"
#include "../tools/picture_buffer.h"
#include "common/sanitized.h"

namespace {

using namespace std::chrono_literals;

// Spins (with short sleeps) until pred holds or ~5 s have passed.
template <typename Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// One-thread event scripts: S set, R reset, + a wait that must succeed,
// - a wait that must time out (both with a zero and a short limit).
struct EventScript {
    const char* name;
    bool initial;
    const char* ops;
};

TEST(Event, SingleThreadSemantics) {
    const EventScript cases[] = {
        {"starts clear", false, "-"},
        {"starts signalled, one wait consumes it", true, "+-"},
        {"a set with no waiter is kept", false, "S+-"},
        {"two sets collapse into one", false, "SS+-"},
        {"reset clears a stored set", false, "SR-"},
        {"reset of the initial signal", true, "R-"},
        {"set after reset", false, "SRS+-"},
        {"reuse", false, "S+S+S+-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VXEVENT e = vxp::CreateEvent(c.initial);
        ASSERT_NE(e, nullptr);
        int step = 0;
        for (const char* op = c.ops; *op; ++op, ++step) {
            SCOPED_TRACE(step);
            switch (*op) {
                case 'S':
                    EXPECT_TRUE(vxp::SetEvent(e));
                    break;
                case 'R':
                    EXPECT_TRUE(vxp::ResetEvent(e));
                    break;
                case '+':
                    EXPECT_EQ(vxp::WaitForEvent(e, step % 2 ? 0 : 20), vxp::kWaitObject0);
                    break;
                case '-':
                    EXPECT_EQ(vxp::WaitForEvent(e, step % 2 ? 0 : 20), vxp::kWaitTimeout);
                    break;
            }
        }
        vxp::CloseEvent(e);
    }
}

TEST(Event, NullHandles) {
    EXPECT_FALSE(vxp::SetEvent(nullptr));
    EXPECT_FALSE(vxp::ResetEvent(nullptr));
    EXPECT_EQ(vxp::WaitForEvent(nullptr, 0), vxp::kWaitFailed);
    EXPECT_EQ(VXSetEvent(nullptr), 0);
    vxp::CloseEvent(nullptr);
}

// Waiters each count the waits that returned.
struct Waiters {
    VXEVENT e;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    explicit Waiters(VXEVENT ev, int n) : e(ev) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                vxp::WaitForEvent(e, vxp::kInfinite);
                released.fetch_add(1);
            });
        EXPECT_TRUE(Eventually([&] { return vxp::GetEventWaiterCount(e) == n; }));
    }
    void Finish() {
        for (auto& t : threads) t.join();
    }
};

TEST(Event, SetReleasesExactlyOneWaiter) {
    VXEVENT e = vxp::CreateEvent(false);
    Waiters w(e, 2);
    vxp::SetEvent(e);
    EXPECT_TRUE(Eventually([&] { return w.released.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.released.load(), 1);
    // The released waiter took the signal: nothing is left stored.
    EXPECT_FALSE(vxp::IsEventSignalled(e));
    vxp::SetEvent(e);
    w.Finish();
    EXPECT_EQ(w.released.load(), 2);
    vxp::CloseEvent(e);
}

TEST(Event, TwoSetsReleaseTwoWaitersEvenBeforeEitherRuns) {
    VXEVENT e = vxp::CreateEvent(false);
    Waiters w(e, 2);
    vxp::SetEvent(e);
    vxp::SetEvent(e);
    w.Finish();
    EXPECT_EQ(w.released.load(), 2);
    EXPECT_FALSE(vxp::IsEventSignalled(e));
    vxp::CloseEvent(e);
}

TEST(Event, TimedWaitTimesOutThenSucceeds) {
    VXEVENT e = vxp::CreateEvent(false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vxp::WaitForEvent(e, 30), vxp::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
    EXPECT_EQ(vxp::GetEventWaiterCount(e), 0);
    std::thread setter([&] {
        EXPECT_TRUE(Eventually([&] { return vxp::GetEventWaiterCount(e) == 1; }));
        vxp::SetEvent(e);
    });
    EXPECT_EQ(vxp::WaitForEvent(e, 5000), vxp::kWaitObject0);
    setter.join();
    vxp::CloseEvent(e);
}

TEST(EventGroup, WaitAnyTakesTheLowestSignalledIndexOnly) {
    vxp::EventGroup g(4);
    EXPECT_EQ(g.WaitAny(0), -1);
    g.Set(3);
    g.Set(1);
    g.Set(2);
    EXPECT_EQ(g.WaitAny(), 1);
    EXPECT_EQ(g.WaitAny(), 2);
    g.Set(0);
    EXPECT_EQ(g.WaitAny(), 0);
    EXPECT_EQ(g.WaitAny(), 3);
    EXPECT_EQ(g.WaitAny(10), -1);
    g.Set(2);
    g.Reset(2);
    EXPECT_EQ(g.WaitAny(0), -1);
    g.Set(-1);  // out of range: ignored
    g.Set(4);
    EXPECT_EQ(g.WaitAny(0), -1);
}

TEST(EventGroup, WaitAllConsumesAllAndWakesOnTheLastSet) {
    vxp::EventGroup g(3, true);
    EXPECT_TRUE(g.WaitAll(0));
    EXPECT_FALSE(g.WaitAll(0));
    g.Set(0);
    g.Set(2);
    EXPECT_FALSE(g.WaitAll(10));  // a failed wait consumes nothing
    std::thread last([&] {
        std::this_thread::sleep_for(10ms);
        g.Set(1);
    });
    EXPECT_TRUE(g.WaitAll());
    last.join();
    EXPECT_EQ(g.WaitAny(0), -1);
}

std::atomic<int> g_ran{0};
uint32_t CountRun(void* arg) {
    g_ran.fetch_add(1);
    auto* id = static_cast<std::atomic<uint32_t>*>(arg);
    if (id) id->store(vxp::GetCurrentThreadId());
    return 0;
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
    g_ran = 0;
    std::atomic<uint32_t> seen{0};
    uint32_t id = 0;
    vxp::VXTHREAD t = vxp::CreateThread(CountRun, &seen, true, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(vxp::WaitForThread(t, 30), vxp::kWaitTimeout);
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_TRUE(vxp::ResumeThread(t));
    EXPECT_EQ(vxp::WaitForThread(t, vxp::kInfinite), vxp::kWaitObject0);
    EXPECT_EQ(g_ran.load(), 1);
    EXPECT_EQ(seen.load(), id);  // the id published is the thread's own
    vxp::CloseThread(t);
}

TEST(Thread, ClosingANeverResumedThreadSkipsItsProcedure) {
    g_ran = 0;
    vxp::VXTHREAD t = vxp::CreateThread(CountRun, nullptr, true, nullptr);
    ASSERT_NE(t, nullptr);
    vxp::CloseThread(t);
    EXPECT_EQ(g_ran.load(), 0);
}

uint32_t WaitOnEvent(void* arg) {
    vxp::WaitForEvent(static_cast<VXEVENT>(arg), vxp::kInfinite);
    return 0;
}

TEST(Thread, TimedJoin) {
    VXEVENT release = vxp::CreateEvent(false);
    vxp::VXTHREAD t = vxp::CreateThread(WaitOnEvent, release, false, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vxp::WaitForThread(t, 0), vxp::kWaitTimeout);
    EXPECT_EQ(vxp::WaitForThread(t, 40), vxp::kWaitTimeout);
    vxp::SetEvent(release);
    EXPECT_EQ(vxp::WaitForThread(t, vxp::kInfinite), vxp::kWaitObject0);
    EXPECT_EQ(vxp::WaitForThread(t, 0), vxp::kWaitObject0);  // stays ended
    vxp::CloseThread(t);
    vxp::CloseEvent(release);
    EXPECT_EQ(vxp::WaitForThread(nullptr, 0), vxp::kWaitFailed);
}

TEST(Thread, InjectedCreationFailure) {
    vxp::SetThreadCreationFailures(2);
    EXPECT_EQ(vxp::CreateThread(CountRun, nullptr, false, nullptr), nullptr);
    EXPECT_EQ(vxp::CreateThread(CountRun, nullptr, true, nullptr), nullptr);
    vxp::VXTHREAD t = vxp::CreateThread(CountRun, nullptr, false, nullptr);
    EXPECT_NE(t, nullptr);
    vxp::CloseThread(t);
    EXPECT_EQ(vxp::CreateThread(nullptr, nullptr, false, nullptr), nullptr);
}

TEST(Thread, PriorityMapping) {
    VXEVENT release = vxp::CreateEvent(false);
    vxp::VXTHREAD t = vxp::CreateThread(WaitOnEvent, release, false, nullptr);
    ASSERT_NE(t, nullptr);
    // Lowering is always allowed; values outside the Windows set are refused.
    EXPECT_NE(vxp::SetThreadPriority(t, vxp::kPriorityBelowNormal), 0);
    EXPECT_NE(vxp::SetThreadPriority(t, vxp::kPriorityIdle), 0);
    EXPECT_EQ(vxp::SetThreadPriority(t, 7), 0);
    EXPECT_EQ(vxp::SetThreadPriority(nullptr, vxp::kPriorityNormal), 0);
    vxp::SetEvent(release);
    vxp::CloseThread(t);
    vxp::CloseEvent(release);
}

TEST(Processors, OverrideReplacesTheOnlineCount) {
    int online = vxp::GetProcessorCount();
    EXPECT_GE(online, 1);
    for (int n : {1, 3, 8}) {
        vxp::SetProcessorCountOverride(n);
        EXPECT_EQ(vxp::GetProcessorCount(), n);
    }
    vxp::SetProcessorCountOverride(0);
    EXPECT_EQ(vxp::GetProcessorCount(), online);
}

TEST(Processors, RealAffinityMasks) {
    uint64_t process = 0, system = 0;
    ASSERT_TRUE(vxp::CpuPlatform().GetAffinityMasks(&process, &system));
    EXPECT_NE(process, 0u);
    EXPECT_EQ(process & ~system, 0u);
    uint64_t own = 0;
    ASSERT_TRUE(vxp::CpuPlatform().GetThreadAffinity(&own));
    EXPECT_EQ(own, process);
}

TEST(Registry, ValuesFromTheEnvironment) {
    struct Case {
        const char* text;  // null: unset
        bool present;
        uint32_t value;
    };
    const Case cases[] = {
        {nullptr, false, 0},
        {"", false, 0},
        {"1", true, 1},
        {"0", true, 0},
        {"4294967295", true, 0xFFFFFFFFu},
        {"0x1F", true, 31},
        {"0XaB", true, 0xAB},
        {"4294967296", false, 0},
        {"0x100000000", false, 0},
        {"0x", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"12z", false, 0},
        {"yes", false, 0},
        {"1.5", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            setenv("KVMIREL_SCANLINE", c.text, 1);
        else
            unsetenv("KVMIREL_SCANLINE");
        uint32_t v = 12345;
        EXPECT_EQ(vxp::QueryRegistryDword("ScanLine", &v), c.present);
        EXPECT_EQ(v, c.present ? c.value : 12345u);
    }
    unsetenv("KVMIREL_SCANLINE");
}

TEST(AlignedAlloc, AlignmentAndFailure) {
    for (size_t a : {16, 64, 4096}) {
        void* p = vxp::AlignedAlloc(100, a);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u);
        vxp::AlignedFree(p);
    }
    void* z = vxp::AlignedAlloc(0, 16);
    EXPECT_NE(z, nullptr);
    vxp::AlignedFree(z);
    EXPECT_THROW(vxp::AlignedAlloc(SIZE_MAX / 2, 64), std::bad_alloc);
    EXPECT_THROW(vxp::AlignedAlloc(16, 24), std::bad_alloc);  // not a power of two
}

TEST(AlignedBuffer, FailedAllocateKeepsTheOldContents) {
    vxp::AlignedBuffer<uint16_t> b;
    b.Allocate(10, 16);
    b.Fill(7);
    EXPECT_THROW(b.Allocate(SIZE_MAX / 4, 16), std::bad_alloc);
    EXPECT_THROW(b.Allocate(SIZE_MAX, 16, true, 8), std::bad_alloc);
    ASSERT_EQ(b.size(), 10u);
    for (uint16_t v : b) EXPECT_EQ(v, 7);
    b.Allocate(5, 16, false, 3);  // slack is zeroed even when the body is not
    for (size_t i = 5; i < 8; ++i) EXPECT_EQ(b.data()[i], 0);
}

// Picture-sized blocks (taken as zero pages outside the sanitizer builds)
// and small ones (zero-filled on the heap) read as zero however they were
// asked for, keep their alignment, and trade places and sizes without
// freeing one the wrong way.
TEST(AlignedBuffer, LargeAndSmallBlocksReadAsZeroAndTradePlaces) {
    const size_t large = 3 << 20, small = 1000;
    vxp::AlignedBuffer<uint8_t> a, b;
    for (bool zero : {true, false}) {
        a.Allocate(large, 4096, zero, 64);
        b.Allocate(small, 16, true);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 4096, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 16, 0u);
        if (zero) {
            for (size_t i = 0; i < large + 64; i += 4093) EXPECT_EQ(a.data()[i], 0) << i;
        }
        EXPECT_EQ(a.data()[large + 63], 0);  // slack
        std::memset(a.data(), 1, large);
        a.swap(b);
        EXPECT_EQ(a.size(), small);
        EXPECT_EQ(b.size(), large);
        EXPECT_EQ(b.data()[large - 1], 1);
        a.Allocate(large, 64);  // a heap block replaced by a large one
        b.Release();            // a large block released
        EXPECT_TRUE(b.empty());
        vxp::AlignedBuffer<uint8_t> moved(std::move(a));
        EXPECT_EQ(moved.size(), large);
        EXPECT_EQ(moved.data()[large / 2], 0);
    }
}

// The address space of the process, from the kernel's own count.
static size_t MappedPages() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
    return pages;
}

// Blocks around the sizes at which the library and the host map large
// blocks to whole large pages: each is writable to its end, reads as zero,
// and gives back all of what was mapped for it (a freed length shorter than
// the mapped one would leave the rest mapped, cycle after cycle).
TEST(AlignedBuffer, BlocksAroundLargePageSizesGiveBackTheirWholeMapping) {
    constexpr size_t kMB = size_t(1) << 20;
    // Either side of where whole large pages begin to be taken (for the
    // library's blocks and the host's), and a 1080p picture with its slack.
    const size_t sizes[] = {kMB * 4 / 3,      kMB * 4 / 3 + 1, kMB * 16 / 11 - 1,
                            kMB * 16 / 11,    kMB * 3 / 2 - 1, kMB * 3 / 2,
                            2 * kMB - 1,      2 * kMB,         2 * kMB + 1,
                            kMB * 8 / 3,      kMB * 32 / 11,   1920 * 1080 * 3 / 2 + 64,
                            3 * kMB + 300000, 5 * kMB + 7};
    auto cycle = [](size_t bytes) {
        vxp::AlignedBuffer<uint8_t> b(bytes, 64);
        ASSERT_EQ(b.data()[bytes - 1], 0) << bytes;
        b.data()[0] = b.data()[bytes - 1] = 0xA5;
        host::PictureBuffer h(bytes);
        ASSERT_EQ(h[bytes - 1], 0) << bytes;
        h[0] = h[bytes - 1] = 0x5A;
    };
    for (size_t bytes : sizes) {
        // The heap settles on its thresholds for the size first.
        cycle(bytes);
        cycle(bytes);
        const size_t before = MappedPages();
        // The sanitizers keep freed blocks (and every block is on their
        // heap): there only the blocks themselves are checked.
        if (testpic::kSanitized) continue;
        for (int i = 0; i < 32; ++i) cycle(bytes);
        // 32 cycles that kept even one small page each would show.
        EXPECT_LE(MappedPages(), before + 8) << bytes;
    }
}

TEST(Rect, Intersection) {
    struct Case {
        vxp::Rect a, b, out;
        bool overlap;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}, true},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 0, 0}, false},  // touching edges
        {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}, true},
        {{0, 0, 0, 10}, {0, 0, 10, 10}, {0, 0, 0, 0}, false},  // empty input
    };
    for (const auto& c : cases) {
        vxp::Rect r{-1, -1, -1, -1};
        EXPECT_EQ(vxp::IntersectRect(&r, &c.a, &c.b), c.overlap);
        EXPECT_EQ(std::memcmp(&r, &c.out, sizeof r), 0);
    }
    vxp::Rect r;
    vxp::SetRect(&r, 1, 2, 3, 4);
    EXPECT_EQ(r.left + r.top * 10 + r.right * 100 + r.bottom * 1000, 4321);
}

}  // namespace
