/*
 * Runs an engine's processing step on a thread of its own and steers that thread through a single
 * command word. A controller stores a command and raises the ring's abort, which ends a wait for
 * frames. Run takes the command between two steps, sets the word back to idle and acknowledges
 * through the ring. Controllers hold m_controlLock for the whole exchange, so Run must never take
 * that lock: a controller would wait for it forever.
 */
#include "framework/engine_thread.h"

#include "framework/config.h"
#include "framework/error_callback.h"

void JoinEngineThread(vxp::VXTHREAD thread, uint32_t timeoutMs) {
    if (!thread) return;
    if (vxp::WaitForThread(thread, timeoutMs) != vxp::kWaitObject0) {
        if (g_registryConfig.m_dumpInfo)
            DebugPrint(L"Engine thread did not end within %u ms, waiting for it", timeoutMs);
        vxp::WaitForThread(thread, vxp::kInfinite);
    }
    vxp::CloseThread(thread);
}

CEngineThread::CEngineThread(CRingQueue& ring)
    : m_accepting(0),
      m_hThread(nullptr),
      m_phase(kPhaseNormal),
      m_command(kCommandIdle),
      m_running(0),
      m_joinTimeoutMs(5000),
      m_ring(ring),
      m_failed(false) {}

CEngineThread::~CEngineThread() {
    CScopedLock lock(m_controlLock);
    StopNowLocked();
}

uint32_t CEngineThread::ThreadProc(void* argument) {
    if (!argument) return 0;
    static_cast<CEngineThread*>(argument)->Run();
    return 0;
}

template <typename F>
void CEngineThread::Guarded(F&& step) {
    try {
        step();
    } catch (...) {
        // Both flags are set before the callback runs, so a callback that asks Accepting or Failed
        // already sees the failure. Only StartThread clears m_failed, after it has ended the old
        // thread.
        m_accepting.store(0);
        m_failed.store(true);
        ReportErrorCallback();
    }
}

void CEngineThread::Run() {
    while (m_running.load() != 0) {
        // Work step.
        if (m_phase.load() == kPhaseDraining && m_ring.Count() <= 0) {
            m_phase.store(kPhaseNormal);
            m_ring.AcknowledgeAbort();  // the drain is complete
        } else if (m_failed.load()) {
            m_ring.DiscardReadable();
            m_ring.WaitReadable(1, nullptr);
        } else {
            bool draining = m_phase.load() == kPhaseDraining;
            Guarded([&] { ProcessStep(draining); });
        }
        // Command step.
        switch (m_command.load()) {
            case kCommandDrain:
                m_phase.store(kPhaseDraining);
                m_command.store(kCommandIdle);
                break;
            case kCommandQuit:
                m_phase.store(kPhaseNormal);
                m_command.store(kCommandIdle);
                // m_running drops to 0 before the acknowledgement, so the loop ends after this
                // pass. Frames still queued stay in the ring until the next StartThread resets it.
                m_running.store(0);
                m_ring.AcknowledgeAbort();
                break;
            case kCommandFlush:
                m_phase.store(kPhaseFlushed);
                m_command.store(kCommandIdle);
                if (m_failed.load())
                    m_ring.DiscardReadable();
                else
                    Guarded([&] { DiscardQueued(); });
                // Guarded apart from the discard, so the counters are reset and the flush is
                // acknowledged even when DiscardQueued throws.
                Guarded([&] { ResetRunCounters(); });
                m_ring.AcknowledgeAbort();
                break;
            default:
                break;
        }
    }
}

void CEngineThread::DiscardQueued() { m_ring.DiscardReadable(); }

// Only a live Run loop sets the word back to idle, so callers check that m_running is 1 first.
void CEngineThread::PollUntilIdle() {
    while (m_command.load() != kCommandIdle) vxp::Sleep(10);
}

int CEngineThread::StartThread() {
    CScopedLock lock(m_controlLock);
    if (m_hThread && !m_failed.load()) return 1;
    if (m_hThread) StopNowLocked();
    // Frames a producer slipped in while no thread ran are stale.
    m_ring.ResetLocked();
    m_phase.store(kPhaseNormal);
    m_command.store(kCommandIdle);
    m_failed.store(false);
    vxp::VXTHREAD t = vxp::CreateThread(&ThreadProc, this, true, nullptr);
    if (!t) return 0;
    m_hThread = t;
    m_accepting.store(1);
    // Set before the thread is resumed, since Run leaves at once when it reads 0 here.
    m_running.store(1);
    vxp::ResumeThread(t);
    return 1;
}

void CEngineThread::Flush() {
    CScopedLock lock(m_controlLock);
    if (m_running.load() != 1) return;
    // There is one command word and no queue, so an earlier command must be taken before the next
    // is stored.
    PollUntilIdle();
    m_command.store(kCommandFlush);
    m_ring.RaiseAbort();
}

int CEngineThread::StopDrain() {
    CScopedLock lock(m_controlLock);
    if (!m_hThread) return 1;
    if (m_running.load() == 1) {
        PollUntilIdle();
        m_command.store(kCommandDrain);
        m_ring.RaiseAbort();
        // Frames arriving from here on would only be discarded by the quit.
        m_accepting.store(0);
        // Waits for the drain command to be taken, so that the quit does not overwrite it.
        PollUntilIdle();
        m_command.store(kCommandQuit);
        m_ring.RaiseAbort();
    }
    JoinLocked();
    return 1;
}

int CEngineThread::StopNow() {
    CScopedLock lock(m_controlLock);
    StopNowLocked();
    return 1;
}

void CEngineThread::StopNowLocked() {
    if (!m_hThread) return;
    if (m_running.load() == 1) {
        m_accepting.store(0);
        m_command.store(kCommandQuit);
        m_ring.RaiseAbort();
        PollUntilIdle();
    }
    JoinLocked();
}

void CEngineThread::JoinLocked() {
    // The quit was acknowledged, so the thread only has to return; a thread
    // left running would run on into the engine's freed memory.
    JoinEngineThread(m_hThread, m_joinTimeoutMs);
    m_hThread = nullptr;
    m_accepting.store(0);
}

uint8_t* CEngineThread::AcquireInput(int* count, int* index) {
    // Producers do not take m_controlLock. One that blocked on a full ring while holding it would
    // keep every controller from stopping the thread.
    if (m_accepting.load() == 0) {
        if (count) *count = 0;
        if (index) *index = 0;
        return nullptr;
    }
    return m_ring.AcquireSlot(count, index);
}

bool CEngineThread::CommitInput(int n) { return m_ring.CommitSlot(n); }
