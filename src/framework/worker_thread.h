// Pool threads and locks: the fork-join building blocks of every filter.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/platform.h"

class CWorkerThread {
  public:
    typedef uint32_t (*ThreadProc)(void* argument);

    CWorkerThread();
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // 0, or -1 when the thread could not be created. A worker that already
    // has a thread is stopped first: two threads on one go event would run
    // one share twice and another not at all.
    int Start(ThreadProc proc, void* argument);
    // Wakes the worker with the stop flag set and joins it without limit.
    void Stop();
    // Stop's first half: sets the stop flag and wakes the worker, without
    // waiting for it to end (nothing without a thread).
    void SignalStop();
    int SetPriority(int priority);

    // The body of a pool worker's thread procedure: waits for m_hGo, returns
    // 0 (without signalling m_hDone) once m_stop is set, otherwise runs
    // job(context) and signals m_hDone. A job that throws is reported through
    // the error callback and still signals m_hDone, so no pass waits forever.
    uint32_t RunPoolLoop(void (*job)(void* context), void* context);

    VXEVENT m_hGo;
    VXEVENT m_hDone;
    vxp::VXTHREAD m_hThread;
    std::atomic<bool> m_stop;
    // The running thread's kernel id (0 without a thread).
    uint32_t ThreadId() const { return vxp::GetThreadId(m_hThread); }
};

// Starts workers[0..count) in index order with contexts[i] and stops at the
// first that fails: the result is the number running, the N that the owner's
// passes then split the work over (a pass never waits for a missing thread).
int StartWorkers(CWorkerThread* workers, int count, CWorkerThread::ThreadProc proc,
                 void* const* contexts);

// Stops workers[0..count) as CWorkerThread::Stop does, but signals every
// worker before joining any, so that they wind down together rather than one
// wake-up and join after another.
void StopWorkerThreads(CWorkerThread* workers, int count);

// One fork-join pass over workers[0..count): reset each m_hDone and signal
// its m_hGo in index order, then wait for each m_hDone without limit. A
// worker without a thread is left out rather than waited for.
void RunForkJoinPass(CWorkerThread* workers, int count);

// A fork-join pass whose caller takes part: signals the go events of
// workers[0..count) in index order, runs own(context) on the calling thread,
// then waits for every m_hDone, watching each as SpinFor does before it
// sleeps (a share that ends soon after the caller's is then taken without a
// wake-up). Workers without a thread are left out.
void RunForkJoinPassWithCaller(CWorkerThread* workers, int count, void (*own)(void* context),
                               void* context);

// A fork-join team whose caller takes part: member 0 is the thread that calls
// Run, members 1.. are pool threads. A task runs once on every member, each
// knowing its index and the team's size, and Run returns when all are done.
class CWorkerTeam {
  public:
    typedef void (*Task)(void* context, int member, int members);

    // Starts up to `helpers` pool threads; helpers that fail to start leave
    // the work to fewer members. May throw std::bad_alloc.
    explicit CWorkerTeam(int helpers);
    ~CWorkerTeam();
    CWorkerTeam(const CWorkerTeam&) = delete;
    CWorkerTeam& operator=(const CWorkerTeam&) = delete;

    int Members() const { return m_helpers + 1; }
    // Every pool thread's priority: 1 when all took it.
    int SetPriority(int priority);
    void Run(Task task, void* context);
    // Runs band(first, last) once on every member over its contiguous share
    // of [0, rows), the caller's first; a member with no rows is left out.
    template <class Band>
    void RunRowBands(int rows, Band&& band);

  private:
    struct Member {
        CWorkerTeam* team;
        int index;
    };
    static uint32_t ThreadProc(void* argument);

    std::unique_ptr<CWorkerThread[]> m_workers;
    std::unique_ptr<Member[]> m_members;
    int m_helpers = 0;
    // The task in hand: written before the go events.
    Task m_task = nullptr;
    void* m_context = nullptr;
};

// Member `member` of `members`' contiguous share [*first, *last) of `count`
// items, member 0 first.
inline void TeamShare(int member, int members, int count, int* first, int* last) {
    *first = static_cast<int>(static_cast<int64_t>(count) * member / members);
    *last = static_cast<int>(static_cast<int64_t>(count) * (member + 1) / members);
}

template <class Band>
void CWorkerTeam::RunRowBands(int rows, Band&& band) {
    struct Pass {
        std::remove_reference_t<Band>* band;
        int rows;
    } pass{&band, rows};
    Run(
        [](void* context, int member, int members) {
            const Pass* p = static_cast<const Pass*>(context);
            int first, last;
            TeamShare(member, members, p->rows, &first, &last);
            if (first < last) (*p->band)(first, last);
        },
        &pass);
}

// How many of `rows` rows worker `index` of `count` takes (rows index,
// index + count, index + 2 count, ...): shares differ by at most one row.
inline int StridedRowCount(int index, int count, int rows) {
    if (count <= 0 || index < 0 || index >= rows) return 0;
    return (rows - index + count - 1) / count;
}

// How long a wait between the members of a pass watches for its condition
// before it sleeps, in microseconds. A thread put to sleep on a futex takes
// about 150 us here to run again once woken (more on a busy machine), so a
// wait that would end within about twice that is cheaper spent watching.
// 0 where the process may run on one processor only: there the watcher
// would only keep the thread it waits for from running.
int SpinBudgetMicroseconds();
// Whether a watch gives its processor to any other thread ready to run on it
// between its looks: where the process has only a few processors, the
// thread it waits for may be the one waiting for this processor.
bool SpinYields();
// Lets another thread ready to run on this processor run first.
void YieldProcessor();

// Watches ready() for up to SpinBudgetMicroseconds, pausing between looks:
// true once it holds, false when the budget ran out first.
template <class Ready>
bool SpinFor(Ready&& ready) {
    const int budget = SpinBudgetMicroseconds();
    if (budget <= 0) return ready();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(budget);
    const bool yields = SpinYields();
    for (;;) {
        // A clock read costs about as much as a pause: look at it now and
        // then, not on every turn.
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        if (yields) YieldProcessor();
    }
}

// A progress count that one pool worker publishes and others wait on (a
// wavefront's row above). A waiter watches as SpinFor does, which covers the
// usual waits between members, then sleeps on the word until the publisher
// wakes it: a long wait costs neither a spinning core nor a stream of yields.
class CProgressWord {
  public:
    int Load() const { return m_value.load(std::memory_order_acquire); }
    // Between passes, with no thread waiting: also forgets a wake asked for
    // by a waiter that then found its value without sleeping.
    void Reset(int value) {
        m_value.store(value, std::memory_order_relaxed);
        m_wake.store(NextTag(m_wake.load(std::memory_order_relaxed)) | kNoTarget,
                     std::memory_order_relaxed);
    }
    // A counter nobody waits on (acquire-release): the value before.
    int FetchAdd(int delta) { return m_value.fetch_add(delta, std::memory_order_acq_rel); }
    // A counter a waiter waits on: adds without ever storing over another
    // thread's count, and wakes sleepers once it reaches target (ordered
    // with the waiter count as Publish is). The value before.
    int FetchAddWakeAt(int delta, int target) {
        const int before = m_value.fetch_add(delta, std::memory_order_seq_cst);
        if (before + delta == target && m_waiters.load(std::memory_order_seq_cst) != 0)
            vxp::WakeWordWaiters(&m_value);
        return before;
    }
    // Release store; sleepers are woken only when there are any. The store
    // and the waiter count are sequentially consistent with the waiter's
    // count and re-check, so a waiter either sees the value or is woken.
    void Publish(int value) {
        m_value.store(value, std::memory_order_seq_cst);
        if (m_waiters.load(std::memory_order_seq_cst) != 0) vxp::WakeWordWaiters(&m_value);
    }
    // Returns once ready(value) holds for a published value (acquire).
    template <class Ready>
    void WaitUntil(Ready ready) const {
        if (SpinFor([&] { return ready(m_value.load(std::memory_order_acquire)); })) return;
        for (;;) {
            m_waiters.fetch_add(1, std::memory_order_seq_cst);
            const int seen = m_value.load(std::memory_order_seq_cst);
            if (!ready(seen)) vxp::WaitOnWord(&m_value, seen);
            m_waiters.fetch_sub(1, std::memory_order_relaxed);
            if (ready(m_value.load(std::memory_order_acquire))) return;
        }
    }

    // A count that only grows, with targeted wakes (not mixed with Publish
    // and WaitUntil on one word). Advance stores a larger count and issues a
    // wake only once the count reaches the lowest value a sleeper has asked
    // to be woken at, so a sleeper is woken once, never to sleep again at
    // once, and a publisher with nobody asleep makes no call.
    void Advance(int value) {
        m_value.store(value, std::memory_order_seq_cst);
        uint64_t w = m_wake.load(std::memory_order_seq_cst);
        while (WakeTarget(w) <= value) {
            // The tag changes with every request, so a request made since
            // the load fails the exchange instead of being cleared unseen.
            if (m_wake.compare_exchange_weak(w, NextTag(w) | kNoTarget,
                                             std::memory_order_seq_cst)) {
                // Sleepers sleep on the round, not on the count: one that
                // asked, saw its request stand and read the count before
                // this clear still sees the round move.
                m_wakeRound.fetch_add(1, std::memory_order_seq_cst);
                vxp::WakeWordWaiters(&m_wakeRound);
                return;
            }
        }
    }
    // Returns once the count is at least `needed` (acquire). A waiter that
    // has to sleep asks to be woken at `wakeAt` (raised to `needed`), so that
    // it wakes to a stretch of work rather than one item: the publisher must
    // reach wakeAt eventually, or the waiter sleeps until it does. With
    // `spin`, SpinFor's watch comes first.
    void WaitAtLeast(int needed, int wakeAt, bool spin = true) const {
        if (m_value.load(std::memory_order_acquire) >= needed) return;
        if (spin && SpinFor([&] { return m_value.load(std::memory_order_acquire) >= needed; }))
            return;
        const uint32_t target = static_cast<uint32_t>(wakeAt > needed ? wakeAt : needed);
        for (;;) {
            uint64_t w = m_wake.load(std::memory_order_relaxed);
            uint64_t lowered;
            do {
                const uint32_t t = static_cast<uint32_t>(w);
                lowered = NextTag(w) |
                          (static_cast<int32_t>(target) < static_cast<int32_t>(t) ? target : t);
            } while (!m_wake.compare_exchange_weak(w, lowered, std::memory_order_seq_cst));
            // Requests only ever lower the target and every clear moves the
            // round after it: a request that still stands once the round is
            // read is answered by a wake this sleep cannot miss.
            const int round = m_wakeRound.load(std::memory_order_seq_cst);
            if (WakeTarget(m_wake.load(std::memory_order_seq_cst)) > static_cast<int32_t>(target))
                continue;
            if (m_value.load(std::memory_order_seq_cst) >= needed) return;
            vxp::WaitOnWord(&m_wakeRound, round);
            if (m_value.load(std::memory_order_acquire) >= needed) return;
        }
    }

  private:
    static constexpr uint64_t kNoTarget = 0x7fffffffu;
    static int WakeTarget(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }
    static uint64_t NextTag(uint64_t w) { return ((w >> 32) + 1) << 32; }
    std::atomic<int> m_value{0};
    mutable std::atomic<int> m_waiters{0};
    // The lowest count a sleeper waits for (kNoTarget: none) in the low half,
    // a tag counting the requests in the high half.
    mutable std::atomic<uint64_t> m_wake{kNoTarget};
    // Moved by every clear of the request; what targeted sleepers sleep on.
    mutable std::atomic<int> m_wakeRound{0};
};

// A meeting point inside one pass of a fixed team: every member arrives, the
// last to arrive runs a serial step, and all go on once it is done. Stages
// that used to be passes of their own become stretches of one pass, so the
// serial steps between them cost a meeting of threads already awake instead
// of a round of go and done events.
class CTeamBarrier {
  public:
    // Between passes, with no member waiting.
    void Reset() {
        m_arrived.store(0, std::memory_order_relaxed);
        m_round.Reset(0);
    }
    // Returns once all `members` have arrived (the same count at every
    // meeting of a pass), the last one after running serial(). What every
    // member wrote before arriving is visible to serial(), and what serial()
    // wrote to every member afterwards. Waiters watch as SpinFor does before
    // they sleep; the last arrival wakes only sleepers.
    template <class Serial>
    void Arrive(int members, Serial&& serial) {
        const int round = m_round.Load();
        if (m_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == members) {
            m_arrived.store(0, std::memory_order_relaxed);
            serial();
            m_round.Advance(round + 1);
            return;
        }
        m_round.WaitAtLeast(round + 1, round + 1);
    }

  private:
    std::atomic<int> m_arrived{0};
    CProgressWord m_round;
};

class CCriticalSection {
  public:
    void Enter() { m_cs.Enter(); }
    void Leave() { m_cs.Leave(); }

  private:
    vxp::CriticalSection m_cs;
};

class CScopedLock {
  public:
    explicit CScopedLock(CCriticalSection& cs) : m_cs(&cs) { m_cs->Enter(); }
    explicit CScopedLock(CCriticalSection* cs) : m_cs(cs) {
        if (m_cs) m_cs->Enter();
    }
    ~CScopedLock() {
        if (m_cs) m_cs->Leave();
    }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

  private:
    CCriticalSection* m_cs;
};
