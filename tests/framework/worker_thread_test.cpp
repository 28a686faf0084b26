#include "framework/worker_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/error_callback.h"

namespace {

using namespace std::chrono_literals;

// A pool owner as the filters build one: per-worker contexts, the job in the
// owner's fields, rows split by stride.
struct RowPool {
    struct Context {
        int index;
        RowPool* owner;
        CWorkerThread* worker;
    };
    explicit RowPool(int n) : workers(new CWorkerThread[n]), contexts(n) {
        std::vector<void*> args(n);
        for (int i = 0; i < n; ++i) {
            contexts[i] = Context{i, this, &workers[i]};
            args[i] = &contexts[i];
        }
        running = StartWorkers(workers.get(), n, &Proc, args.data());
    }
    static uint32_t Proc(void* arg) {
        auto* c = static_cast<Context*>(arg);
        if (!c) return 0;
        return c->worker->RunPoolLoop(&Job, c);
    }
    static void Job(void* arg) {
        auto* c = static_cast<Context*>(arg);
        RowPool* p = c->owner;
        for (int y = c->index; y < p->rows; y += p->running) p->rowWrites[y].fetch_add(1);
        p->jobs.fetch_add(1);
    }
    void Pass(int r) {
        rows = r;
        rowWrites = std::make_unique<std::atomic<int>[]>(r > 0 ? r : 1);
        RunForkJoinPass(workers.get(), running);
    }
    std::unique_ptr<CWorkerThread[]> workers;
    std::vector<Context> contexts;
    int running = 0;
    int rows = 0;
    std::unique_ptr<std::atomic<int>[]> rowWrites;
    std::atomic<int> jobs{0};
};

TEST(ForkJoin, EveryRowWrittenOnceForAnyWorkerCount) {
    for (int n : {1, 3, 8}) {
        RowPool pool(n);
        ASSERT_EQ(pool.running, n);
        for (int rows : {0, 2, n, 100}) {
            SCOPED_TRACE(testing::Message() << n << " workers, " << rows << " rows");
            int before = pool.jobs.load();
            pool.Pass(rows);
            // Every worker signals done, those with no rows included.
            EXPECT_EQ(pool.jobs.load() - before, n);
            for (int y = 0; y < rows; ++y) ASSERT_EQ(pool.rowWrites[y].load(), 1) << "row " << y;
        }
        for (int r : {0, 1, 7, 8, 100})
            for (int i = 0; i < n; ++i) {
                int share = StridedRowCount(i, n, r);
                EXPECT_TRUE(share == r / n || share == r / n + 1);
            }
    }
}

TEST(ForkJoin, FailedThreadCreationShrinksThePoolInsteadOfHanging) {
    vxp::SetThreadCreationFailures(1);
    CWorkerThread lone;
    EXPECT_EQ(lone.Start([](void*) -> uint32_t { return 0; }, nullptr), -1);
    EXPECT_EQ(lone.m_hThread, nullptr);
    lone.Stop();  // nothing to stop
    EXPECT_EQ(lone.SetPriority(vxp::kPriorityLowest), 0);

    // The third worker of five fails: the pool runs on the two before it.
    CWorkerThread workers[5];
    RowPool::Context ctx[5];
    void* args[5];
    RowPool owner(0);
    for (int i = 0; i < 5; ++i) {
        ctx[i] = RowPool::Context{i, &owner, &workers[i]};
        args[i] = &ctx[i];
    }
    // Fail the third creation only.
    int started = 0;
    started += StartWorkers(workers, 2, &RowPool::Proc, args);
    vxp::SetThreadCreationFailures(1);
    started += StartWorkers(workers + 2, 3, &RowPool::Proc, args + 2);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(workers[2].m_hThread, nullptr);
    owner.running = started;
    owner.rows = 9;
    owner.rowWrites = std::make_unique<std::atomic<int>[]>(9);
    RunForkJoinPass(workers, 5);  // a worker without a thread is not waited for
    for (int y = 0; y < 9; ++y) EXPECT_EQ(owner.rowWrites[y].load(), 1);
}

std::atomic<int> g_jobsRun{0};
uint32_t CountingWorker(void* arg) {
    return static_cast<CWorkerThread*>(arg)->RunPoolLoop([](void*) { g_jobsRun.fetch_add(1); },
                                                         nullptr);
}

TEST(WorkerThread, StopWorkerThreadsEndsEveryStartedWorkerAndSkipsTheRest) {
    g_jobsRun = 0;
    CWorkerThread workers[4];
    ASSERT_EQ(workers[0].Start(&CountingWorker, &workers[0]), 0);
    ASSERT_EQ(workers[2].Start(&CountingWorker, &workers[2]), 0);
    ASSERT_EQ(workers[3].Start(&CountingWorker, &workers[3]), 0);
    StopWorkerThreads(workers, 4);  // workers[1] never started
    for (CWorkerThread& w : workers) {
        EXPECT_EQ(w.m_hThread, nullptr);
        EXPECT_FALSE(w.m_stop.load());
        EXPECT_FALSE(vxp::IsEventSignalled(w.m_hDone));
    }
    EXPECT_EQ(g_jobsRun.load(), 0);
    StopWorkerThreads(nullptr, 4);
    // Stopped workers start again and serve passes.
    ASSERT_EQ(workers[1].Start(&CountingWorker, &workers[1]), 0);
    RunForkJoinPass(workers, 4);
    EXPECT_EQ(g_jobsRun.load(), 1);
}

TEST(WorkerThread, StopOnIdleWorkerEndsItWithoutSignallingDone) {
    g_jobsRun = 0;
    CWorkerThread w;
    ASSERT_EQ(w.Start(&CountingWorker, &w), 0);
    EXPECT_NE(w.ThreadId(), 0u);
    w.Stop();
    EXPECT_EQ(w.m_hThread, nullptr);
    EXPECT_FALSE(w.m_stop.load());
    EXPECT_FALSE(vxp::IsEventSignalled(w.m_hDone));
    EXPECT_EQ(g_jobsRun.load(), 0);
    w.Stop();  // stopped: returns at once
    // A stopped worker starts again and serves passes.
    ASSERT_EQ(w.Start(&CountingWorker, &w), 0);
    RunForkJoinPass(&w, 1);
    EXPECT_EQ(g_jobsRun.load(), 1);
}

TEST(WorkerThread, StartOnARunningWorkerReplacesItsThread) {
    g_jobsRun = 0;
    CWorkerThread w;
    ASSERT_EQ(w.Start(&CountingWorker, &w), 0);
    ASSERT_EQ(w.Start(&CountingWorker, &w), 0);
    for (int i = 0; i < 20; ++i) RunForkJoinPass(&w, 1);
    EXPECT_EQ(g_jobsRun.load(), 20);  // one thread: each pass ran once
}

TEST(WorkerThread, DestroyingAnArrayStopsEveryThread) {
    g_jobsRun = 0;
    auto* pool = new CWorkerThread[6];
    for (int i = 0; i < 6; ++i) ASSERT_EQ(pool[i].Start(&CountingWorker, &pool[i]), 0);
    RunForkJoinPass(pool, 6);
    delete[] pool;  // ASan/TSan catch a thread outliving its worker
    EXPECT_EQ(g_jobsRun.load(), 6);
}

TEST(WorkerThread, SetPriorityOnARunningWorker) {
    CWorkerThread w;
    ASSERT_EQ(w.Start(&CountingWorker, &w), 0);
    EXPECT_NE(w.SetPriority(vxp::kPriorityLowest), 0);
    EXPECT_EQ(w.SetPriority(12345), 0);
}

std::atomic<int> g_errors{0};
void CountError(void* context) {
    EXPECT_EQ(context, &g_errors);
    g_errors.fetch_add(1);
}

TEST(WorkerThread, ExceptionsAreReportedAndNeverHangAPass) {
    g_errors = 0;
    g_errorCallback = &CountError;
    g_errorContext = &g_errors;
    // Thrown by a pool job: reported, done still signalled.
    CWorkerThread w;
    ASSERT_EQ(w.Start(
                  [](void* arg) -> uint32_t {
                      return static_cast<CWorkerThread*>(arg)->RunPoolLoop(
                          [](void*) { throw std::runtime_error("job"); }, nullptr);
                  },
                  &w),
              0);
    RunForkJoinPass(&w, 1);
    RunForkJoinPass(&w, 1);
    EXPECT_EQ(g_errors.load(), 2);
    w.Stop();
    // Thrown out of a thread procedure: caught by the thread entry.
    vxp::VXTHREAD t = vxp::CreateThread([](void*) -> uint32_t { throw std::bad_alloc(); }, nullptr,
                                        false, nullptr);
    ASSERT_NE(t, nullptr);
    vxp::CloseThread(t);
    EXPECT_EQ(g_errors.load(), 3);
    g_errorCallback = nullptr;
    g_errorContext = nullptr;
}

TEST(CriticalSection, RecursiveAndReleasedOnUnwinding) {
    CCriticalSection cs;
    std::atomic<bool> entered{false};
    cs.Enter();
    cs.Enter();
    cs.Leave();
    std::thread other([&] {
        CScopedLock lock(cs);
        entered = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered.load());  // still held once
    cs.Leave();
    other.join();
    EXPECT_TRUE(entered.load());

    try {
        CScopedLock lock(&cs);
        CScopedLock again(cs);
        throw 1;
    } catch (int) {
    }
    std::thread after([&] { CScopedLock lock(cs); });
    after.join();  // would hang if unwinding had left it held
    CScopedLock none(static_cast<CCriticalSection*>(nullptr));
}

}  // namespace

// A chain of waits handed along a row of threads, many times over, with
// waits long enough to sleep (the publisher is held) as well as short ones:
// every value arrives in order and no wait is missed.
TEST(ProgressWord, ChainedWaitsSeeEveryValueAndSleepersWake) {
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<CProgressWord> words(kThreads);
    std::vector<int> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 1; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 1; r <= kRounds; ++r) {
                words[t - 1].WaitUntil([r](int v) { return v >= r; });
                seen[t] = r;  // ordered by the acquire above and the release below
                words[t].Publish(r);
            }
        });
    for (int r = 1; r <= kRounds; ++r) {
        if (r % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        words[0].Publish(r);
        words[kThreads - 1].WaitUntil([r](int v) { return v >= r; });
        for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t], r);
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(words[kThreads - 1].Load(), kRounds);
    EXPECT_EQ(words[0].FetchAdd(5), kRounds);
    EXPECT_EQ(words[0].Load(), kRounds + 5);
}

// Targeted wakes: several waiters on one count, each asking to be woken at a
// different distance past what it needs (as far as the end), with the
// publisher held now and then so that they sleep; and a chain of counts
// handed along threads. Every waiter returns only once its value is there and
// sees what was written before it; nobody sleeps through the last value.
TEST(ProgressWord, TargetedWakesReachEveryWaiter) {
    constexpr int kEnd = 3000, kWaiters = 3;
    for (int round = 0; round < 2; ++round) {
        CProgressWord word;
        word.Reset(0);
        std::vector<int> data(kEnd + 1, 0);
        std::atomic<int> wrong{0};
        std::vector<std::thread> waiters;
        for (int t = 0; t < kWaiters; ++t)
            waiters.emplace_back([&, t] {
                const int slack = t * 40;
                for (int need = 1 + t; need <= kEnd; need += 1 + t) {
                    word.WaitAtLeast(need, std::min(need + slack, kEnd));
                    if (word.Load() < need || data[need - 1] != need) wrong.fetch_add(1);
                }
            });
        for (int v = 1; v <= kEnd; ++v) {
            data[v - 1] = v;  // ordered by the release in Advance
            if (v % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            word.Advance(v);
        }
        for (auto& th : waiters) th.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(word.Load(), kEnd);
    }

    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<CProgressWord> words(kThreads);
    std::vector<int> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 1; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 1; r <= kRounds; ++r) {
                words[t - 1].WaitAtLeast(r, std::min(r + 8, kRounds));
                seen[t] = r;
                words[t].Advance(r);
            }
        });
    for (int r = 1; r <= kRounds; ++r) {
        if (r % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        words[0].Advance(r);
    }
    words[kThreads - 1].WaitAtLeast(kRounds, kRounds);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], kRounds);
    for (auto& th : threads) th.join();
}

// Every member of a team runs the task once per pass, the caller as member 0,
// and the shares of a count cover it exactly, for any team size and count.
TEST(WorkerTeam, EveryMemberRunsOnceAndSharesCoverTheCount) {
    for (int helpers : {0, 1, 2, 7}) {
        SCOPED_TRACE(helpers);
        CWorkerTeam team(helpers);
        ASSERT_EQ(team.Members(), helpers + 1);
        for (int count : {0, 1, 5, 64, 1081}) {
            struct Pass {
                std::vector<std::atomic<int>> hits;
                std::vector<std::atomic<int>> runs;
                std::thread::id caller;
                std::atomic<bool> callerWasZero{false};
                int count;
            } pass{std::vector<std::atomic<int>>(size_t(count)),
                   std::vector<std::atomic<int>>(size_t(helpers + 1)),
                   std::this_thread::get_id(),
                   {},
                   count};
            team.Run(
                [](void* context, int member, int members) {
                    Pass* p = static_cast<Pass*>(context);
                    p->runs[size_t(member)].fetch_add(1);
                    if (member == 0 && std::this_thread::get_id() == p->caller)
                        p->callerWasZero = true;
                    int first, last;
                    TeamShare(member, members, p->count, &first, &last);
                    for (int i = first; i < last; ++i) p->hits[size_t(i)].fetch_add(1);
                },
                &pass);
            EXPECT_TRUE(pass.callerWasZero.load());
            for (auto& r : pass.runs) EXPECT_EQ(r.load(), 1);
            for (int i = 0; i < count; ++i) ASSERT_EQ(pass.hits[size_t(i)].load(), 1) << i;
        }
    }
}

// Two waiters on one count asking to be woken at different points, the
// nearer one's wake clearing the request while the farther one is between
// asking and sleeping: the farther one must still wake. Many short passes
// give that window many chances; a lost wake hangs the pass. The test's own
// waits yield rather than pause: three threads spinning flat out would
// crowd each other off a loaded machine, pass after pass.
TEST(ProgressWord, AFartherRequestSurvivesTheNearerOnesWake) {
    constexpr int kEnd = 64, kPasses = 20000;
    CProgressWord word;
    std::atomic<int> pass{0}, done{0};
    auto waiter = [&](int needed, int wakeAt) {
        for (int p = 1; p <= kPasses; ++p) {
            while (pass.load(std::memory_order_acquire) < p) std::this_thread::yield();
            word.WaitAtLeast(needed, wakeAt, false);
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread nearer(waiter, kEnd / 2, kEnd / 2), farther(waiter, kEnd, kEnd);
    for (int p = 1; p <= kPasses; ++p) {
        word.Reset(0);
        pass.store(p, std::memory_order_release);
        for (int v = 1; v <= kEnd; ++v) word.Advance(v);
        while (done.load(std::memory_order_acquire) < 2 * p) std::this_thread::yield();
    }
    nearer.join();
    farther.join();
    EXPECT_EQ(done.load(), 2 * kPasses);
}

// Members of a team meet at a barrier round after round, some arriving late
// enough that the others go to sleep: the serial step runs once per meeting,
// on the last arrival, after every member's write of the round, and every
// member sees what it wrote, for any team size.
TEST(TeamBarrier, SerialStepSeesEveryArrivalAndEveryMemberSeesIt) {
    constexpr int kRounds = 40;
    for (int helpers : {0, 1, 2, 7}) {
        SCOPED_TRACE(helpers);
        CWorkerTeam team(helpers);
        const int members = team.Members();
        struct Pass {
            CTeamBarrier barrier;
            std::vector<int> slots;
            std::vector<int> sums;  // what serial() found, per round
            std::vector<int> mismatches;
            int serialRuns = 0;
        } pass;
        pass.slots.assign(size_t(members), -1);
        pass.sums.assign(kRounds, -1);
        pass.mismatches.assign(size_t(members), 0);
        pass.barrier.Reset();
        team.Run(
            [](void* context, int member, int n) {
                Pass* p = static_cast<Pass*>(context);
                for (int round = 0; round < kRounds; ++round) {
                    // A different member is late every round, every few
                    // rounds by long enough for the others to sleep.
                    if (member == round % n)
                        std::this_thread::sleep_for(round % 4 == 0 ? 2ms : 20us);
                    p->slots[size_t(member)] = round * 100 + member;
                    p->barrier.Arrive(n, [p, round, n] {
                        ++p->serialRuns;
                        int sum = 0;
                        for (int m = 0; m < n; ++m) sum += p->slots[size_t(m)] - round * 100;
                        p->sums[size_t(round)] = sum;
                    });
                    if (p->sums[size_t(round)] != n * (n - 1) / 2) ++p->mismatches[size_t(member)];
                    // Nobody writes the next round's slot before everyone
                    // has read this round's sum.
                    p->barrier.Arrive(n, [] {});
                }
            },
            &pass);
        EXPECT_EQ(pass.serialRuns, kRounds);
        for (int m = 0; m < members; ++m) EXPECT_EQ(pass.mismatches[size_t(m)], 0) << m;
    }
}
