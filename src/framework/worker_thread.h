// Pool threads and locks: the fork-join building blocks of every filter.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class CWorkerThread {
public:
    typedef uint32_t (*ThreadProc)(void* argument);

    CWorkerThread();
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // 0, or -1 when the thread could not be created.
    int Start(ThreadProc proc, void* argument);
    // Wakes the worker with the stop flag set and joins it without limit.
    void Stop();
    int SetPriority(int priority);

    VXEVENT m_hGo;
    VXEVENT m_hDone;
    vxp::VXTHREAD m_hThread;
    std::atomic<bool> m_stop;
    uint32_t m_threadId;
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
