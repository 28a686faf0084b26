// Pool threads and locks: the fork-join building blocks of every filter.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <thread>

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
    uint32_t m_threadId;
};

// Starts workers[0..count) in index order with contexts[i] and stops at the
// first that fails: the result is the number running, the N that the owner's
// passes then split the work over (a pass never waits for a missing thread).
int StartWorkers(CWorkerThread* workers, int count, CWorkerThread::ThreadProc proc,
                 void* const* contexts);

// One fork-join pass over workers[0..count): reset each m_hDone and signal
// its m_hGo in index order, then wait for each m_hDone without limit. A
// worker without a thread is left out rather than waited for.
void RunForkJoinPass(CWorkerThread* workers, int count);

// How many of `rows` rows worker `index` of `count` takes (rows index,
// index + count, index + 2 count, ...): shares differ by at most one row.
inline int StridedRowCount(int index, int count, int rows) {
    if (count <= 0 || index < 0 || index >= rows) return 0;
    return (rows - index + count - 1) / count;
}

// Spins until ready() holds: for the short waits of one pool worker on
// another that is under way (a wavefront's row above). A few pauses, then
// the processor is yielded on every try.
template <class Ready>
inline void SpinUntil(Ready ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 64)
            _mm_pause();
        else
            std::this_thread::yield();
    }
}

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
