/*
 * Runs pool threads that sleep on a go event, do one job per wake-up and signal a done event, and
 * builds fork-join passes on them. A pass resets and signals the workers, optionally runs a share
 * on the calling thread, then waits for every done event. CWorkerTeam keeps one task and context
 * for all members, and its pool threads reach them through their Member records. Stopping uses the
 * same go event, with the stop flag set first.
 */
#include "framework/worker_thread.h"

#include <new>

#include "framework/error_callback.h"

CWorkerThread::CWorkerThread()
    : m_hGo(vxp::CreateEvent(false)),
      m_hDone(vxp::CreateEvent(false)),
      m_hThread(nullptr),
      m_stop(false) {
    if (!m_hGo || !m_hDone) {
        // The destructor does not run when a constructor throws, so the events are closed here.
        vxp::CloseEvent(m_hGo);
        vxp::CloseEvent(m_hDone);
        throw std::bad_alloc();
    }
}

CWorkerThread::~CWorkerThread() {
    // The thread waits on these events, so it must be joined before they are closed.
    Stop();
    vxp::CloseEvent(m_hGo);
    vxp::CloseEvent(m_hDone);
}

int CWorkerThread::Start(ThreadProc proc, void* argument) {
    Stop();
    m_stop.store(false, std::memory_order_release);
    vxp::VXTHREAD t = vxp::CreateThread(proc, argument, false, nullptr);
    // m_hThread stays null on failure, which is how passes and Stop know to skip this worker.
    if (!t) return -1;
    m_hThread = t;
    return 0;
}

void CWorkerThread::SignalStop() {
    if (!m_hThread) return;
    // Set before the go event, so that the woken loop finds the flag and leaves instead of running
    // a job.
    m_stop.store(true, std::memory_order_release);
    vxp::ResetEvent(m_hDone);
    vxp::SetEvent(m_hGo);
}

void CWorkerThread::Stop() {
    if (!m_hThread) return;
    SignalStop();
    vxp::WaitForThread(m_hThread, vxp::kInfinite);
    vxp::CloseThread(m_hThread);
    m_hThread = nullptr;
    // Cleared only after the join; earlier, the loop could miss the request and wait again.
    m_stop.store(false, std::memory_order_release);
}

int CWorkerThread::SetPriority(int priority) {
    if (!m_hThread) return 0;
    return vxp::SetThreadPriority(m_hThread, priority);
}

uint32_t CWorkerThread::RunPoolLoop(void (*job)(void* context), void* context) {
    for (;;) {
        vxp::WaitForEvent(m_hGo, vxp::kInfinite);
        // Checked only after a wake-up: a job already running finishes first.
        if (m_stop.load(std::memory_order_acquire)) return 0;
        try {
            if (job) job(context);
        } catch (...) {
            ReportErrorCallback();
        }
        vxp::SetEvent(m_hDone);
    }
}

int SpinBudgetMicroseconds() {
    // Twice the wake-up measured on an idle 8-processor virtual machine:
    // longer watches cost processor time without saving more sleeps.
    constexpr int kBudget = 300;
    // Read once, since every wait asks: the processors the process may run
    // on when it first waits, not the tests' override.
    static const int budget = vxp::GetAllowedProcessorCount() > 1 ? kBudget : 0;
    return budget;
}

bool SpinYields() {
    // On two processors a pass's members, the threads beside it and the
    // host's own share them (whole 1080p HD enhancement runs: 3% faster with
    // the yields on 2 processors, none faster on 3, slower on 4).
    constexpr int kMostProcessors = 2;
    static const bool yields = vxp::GetAllowedProcessorCount() <= kMostProcessors;
    return yields;
}

void YieldProcessor() { vxp::Sleep(0); }

int StartWorkers(CWorkerThread* workers, int count, CWorkerThread::ThreadProc proc,
                 void* const* contexts) {
    if (!workers) return 0;
    int started = 0;
    while (started < count &&
           workers[started].Start(proc, contexts ? contexts[started] : nullptr) == 0)
        ++started;
    return started;
}

void StopWorkerThreads(CWorkerThread* workers, int count) {
    if (!workers) return;
    for (int i = 0; i < count; ++i) workers[i].SignalStop();
    for (int i = 0; i < count; ++i) workers[i].Stop();
}

namespace {

// The fork of a pass: each running worker's done event reset, then its go
// event signalled, in index order.
void SignalWorkers(CWorkerThread* workers, int count) {
    for (int i = 0; i < count; ++i) {
        if (!workers[i].m_hThread) continue;
        // The reset must come before the go event: a quick worker could otherwise signal done
        // first, have it wiped, and leave the pass waiting forever.
        vxp::ResetEvent(workers[i].m_hDone);
        vxp::SetEvent(workers[i].m_hGo);
    }
}

}  // namespace

void RunForkJoinPass(CWorkerThread* workers, int count) {
    if (!workers) return;
    SignalWorkers(workers, count);
    for (int i = 0; i < count; ++i)
        if (workers[i].m_hThread) vxp::WaitForEvent(workers[i].m_hDone, vxp::kInfinite);
}

void RunForkJoinPassWithCaller(CWorkerThread* workers, int count, void (*own)(void* context),
                               void* context) {
    // Without workers the pass is just own(context) on the caller.
    if (!workers) count = 0;
    SignalWorkers(workers, count);
    own(context);
    for (int i = 0; i < count; ++i) {
        if (!workers[i].m_hThread) continue;
        VXEVENT done = workers[i].m_hDone;
        // The result is not needed: the wait below settles both cases, and a budget that runs out
        // only means sleeping.
        SpinFor([done] { return vxp::IsEventSignalled(done); });
        vxp::WaitForEvent(done, vxp::kInfinite);
    }
}

CWorkerTeam::CWorkerTeam(int helpers) {
    // The team is then the caller alone: m_helpers stays 0 and Run calls the task once, as member
    // 0 of 1.
    if (helpers < 1) return;
    m_workers.reset(new CWorkerThread[helpers]);
    m_members.reset(new Member[helpers]);
    std::unique_ptr<void*[]> contexts(new void*[helpers]);
    for (int i = 0; i < helpers; ++i) {
        // Index 0 belongs to the caller, so worker slot i is member i + 1. The threads keep
        // pointers to these records, which therefore live as long as the team, while the contexts
        // array is needed only during the start.
        m_members[i] = Member{this, i + 1};
        contexts[i] = &m_members[i];
    }
    // Pool threads read m_helpers only inside a job, so it is set before the first Run can wake
    // them.
    m_helpers = StartWorkers(m_workers.get(), helpers, &ThreadProc, contexts.get());
}

// Joins the threads before the members they use are destroyed.
CWorkerTeam::~CWorkerTeam() { StopWorkerThreads(m_workers.get(), m_helpers); }

uint32_t CWorkerTeam::ThreadProc(void* argument) {
    Member* m = static_cast<Member*>(argument);
    auto job = [](void* context) {
        const Member* a = static_cast<const Member*>(context);
        CWorkerTeam* team = a->team;
        team->m_task(team->m_context, a->index, team->m_helpers + 1);
    };
    // Undoes the offset: member 3 loops on m_workers[2].
    return m->team->m_workers[m->index - 1].RunPoolLoop(job, argument);
}

int CWorkerTeam::SetPriority(int priority) {
    int ok = 1;
    // Goes on after a refusal, so the remaining threads still get the priority.
    for (int i = 0; i < m_helpers; ++i)
        if (!m_workers[i].SetPriority(priority)) ok = 0;
    return ok;
}

void CWorkerTeam::Run(Task task, void* context) {
    // All members read these two fields during the pass, so one Run must return before the next
    // begins on the same team.
    m_task = task;
    m_context = context;
    RunForkJoinPassWithCaller(
        m_workers.get(), m_helpers,
        [](void* team) {
            const CWorkerTeam* t = static_cast<const CWorkerTeam*>(team);
            t->m_task(t->m_context, 0, t->m_helpers + 1);
        },
        this);
}
