// The engine-thread control shared by the filters that hand frames to a
// thread of their own through a CRingQueue: start, flush, drain, quit and the
// abort hand-shake. An engine derives from CEngineThread (next to or on top of
// its ring) and supplies the processing step.
//
// Command word: 3 idle (the last command was taken), 1 drain, 2 quit,
// 4 flush. Phase: 2 normal, 1 draining, 3 normal after a flush.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/ring_queue.h"
#include "framework/worker_thread.h"
#include "platform/platform.h"

class CEngineThread {
  public:
    enum : int32_t { kCommandDrain = 1, kCommandQuit = 2, kCommandIdle = 3, kCommandFlush = 4 };
    enum : int32_t { kPhaseDraining = 1, kPhaseNormal = 2, kPhaseFlushed = 3 };

    explicit CEngineThread(CRingQueue& ring);
    // Owners call StopNow in their own destructor, while their processing
    // step can still run; this one only catches a thread left behind.
    virtual ~CEngineThread();
    CEngineThread(const CEngineThread&) = delete;
    CEngineThread& operator=(const CEngineThread&) = delete;

    // ---- controller side (host's or chain's thread) --------------------
    // The operations are serialised against each other: two controllers
    // never interleave their commands and acknowledgements.
    //
    // 1 when the thread runs (or was started); 0 when it could not be
    // created, and then nothing is accepted. An engine whose processing step
    // failed is replaced by a fresh thread.
    int StartThread();
    // Discards every queued frame unprocessed; the thread keeps running.
    void Flush();
    // Sends every queued frame on, then ends the thread. Returns 1.
    int StopDrain();
    // Ends the thread at once; queued frames are discarded. Returns 1.
    int StopNow();

    // ---- producer side (the filter's ProcessFrame) ---------------------
    // One slot buffer, or null (count 0) when the engine is not accepting,
    // has no slots, or an abort released the wait. Blocks while the ring is
    // full.
    uint8_t* AcquireInput(int* count = nullptr, int* index = nullptr);
    // Publishes the slot; false when a flush or quit discarded it meanwhile.
    bool CommitInput(int n = 1);

    bool Accepting() const { return m_accepting.load() != 0; }
    bool Failed() const { return m_failed.load(); }

    std::atomic<uint8_t> m_accepting;
    vxp::VXTHREAD m_hThread;
    std::atomic<int32_t> m_phase;
    std::atomic<int32_t> m_command;
    std::atomic<int32_t> m_running;

    // The first, timed part of the join (tests shorten it).
    uint32_t m_joinTimeoutMs;

  protected:
    // ---- engine thread -------------------------------------------------
    // One processing step. Normal mode: wait (m_ring.WaitReadable) for as
    // many slots as the look-ahead needs, or until an abort, then process
    // what is due; return without work when the wait gave fewer. Drain mode:
    // send the oldest queued frame on without waiting, and release its slot.
    virtual void ProcessStep(bool draining) = 0;
    // Flush: release every queued slot without output.
    virtual void DiscardQueued();
    // Flush: the owner's per-run counters, back to their start values. Runs
    // on the engine thread before the flush is acknowledged, so no counter
    // is written under a running step.
    virtual void ResetRunCounters() {}

    CRingQueue& m_ring;

  private:
    static uint32_t ThreadProc(void* argument);
    void Run();
    // A step that throws is reported through the error callback; the engine
    // then stops accepting and only discards, but keeps answering commands.
    template <typename F>
    void Guarded(F&& step);
    void PollUntilIdle();
    void StopNowLocked();
    void JoinLocked();

    CCriticalSection m_controlLock;
    std::atomic<bool> m_failed;
};

// Joins a thread: at most timeoutMs, then (logged through the debug output)
// without limit. Never leaves a thread running into freed memory. Closes it.
void JoinEngineThread(vxp::VXTHREAD thread, uint32_t timeoutMs);
