// The one layer that touches the operating system. Semantics follow what the
// filters were designed against: auto-reset events with stored state,
// suspendable threads with timed joins, recursive critical sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cwchar>
#include <mutex>

#include "kvmirel/VXTypes.h"

namespace vxp {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// ---- events -------------------------------------------------------------
// Auto-reset: a Set releases exactly one waiting thread; with no waiter it is
// stored until one wait consumes it, and several such Sets collapse into one. Returns null only on
// allocation failure.
VXEVENT CreateEvent(bool initiallySignalled);
void CloseEvent(VXEVENT event);  // null is ignored; never while a thread waits
bool SetEvent(VXEVENT event);
bool ResetEvent(VXEVENT event);
// kWaitObject0 when the event was consumed, kWaitTimeout, or kWaitFailed (null).
uint32_t WaitForEvent(VXEVENT event, uint32_t milliseconds);
// Non-consuming peeks, for tests and assertions.
bool IsEventSignalled(VXEVENT event);
int GetEventWaiterCount(VXEVENT event);  // threads blocked and not yet released

// A small group of auto-reset flags that one thread waits on together.
// WaitAny returns the lowest signalled index and consumes only it; WaitAll
// returns once every flag is set and consumes them all.
class EventGroup {
  public:
    explicit EventGroup(int count, bool initiallySignalled = false);
    ~EventGroup();
    EventGroup(const EventGroup&) = delete;
    EventGroup& operator=(const EventGroup&) = delete;
    int Count() const { return m_count; }
    void Set(int index);
    void Reset(int index);
    // Index of the consumed flag, or -1 on time-out.
    int WaitAny(uint32_t milliseconds = kInfinite);
    // True when all were consumed, false on time-out (nothing consumed).
    bool WaitAll(uint32_t milliseconds = kInfinite);

  private:
    struct Impl;
    Impl* m_impl;
    int m_count;
};

// ---- threads ------------------------------------------------------------
struct ThreadObject;
typedef ThreadObject* VXTHREAD;
typedef uint32_t (*ThreadProc)(void* argument);

// Windows-style priority values accepted by SetThreadPriority.
constexpr int kPriorityIdle = -15;
constexpr int kPriorityLowest = -2;
constexpr int kPriorityBelowNormal = -1;
constexpr int kPriorityNormal = 0;
constexpr int kPriorityAboveNormal = 1;
constexpr int kPriorityHighest = 2;
constexpr int kPriorityTimeCritical = 15;

// Starts a thread (held before the procedure until ResumeThread when
// suspended). Null when the thread could not be created. The id is the
// kernel thread id; only a caller that asks for it waits until the new
// thread has published it (a round trip to another processor per thread,
// which pools that start many threads at once do not pay).
VXTHREAD CreateThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId);
// The kernel thread id, once the thread has published it; 0 for null.
uint32_t GetThreadId(VXTHREAD thread);
bool ResumeThread(VXTHREAD thread);
// kWaitObject0 once the thread has ended, or kWaitTimeout.
uint32_t WaitForThread(VXTHREAD thread, uint32_t milliseconds);
// Releases the handle. A thread still running is joined first: a handle is
// never dropped under a live thread, which would run on into freed memory.
void CloseThread(VXTHREAD thread);
// The platform's result: non-zero on success, 0 on refusal or unknown value.
int SetThreadPriority(VXTHREAD thread, int priority);
uint32_t GetCurrentThreadId();
// 0 yields the time slice.
void Sleep(uint32_t milliseconds);

// ---- word waits ---------------------------------------------------------
// Blocks while *word still holds `expected` (it may also return early, so
// callers re-check); WakeWordWaiters releases every thread blocked on word.
void WaitOnWord(const std::atomic<int>* word, int expected);
void WakeWordWaiters(const std::atomic<int>* word);

// An exception that escapes a thread procedure is caught by the thread entry
// and reported here (the framework installs the process-wide error callback).
typedef void (*ThreadExceptionHook)();
void SetThreadExceptionHook(ThreadExceptionHook hook);

// Tests: the next `count` CreateThread calls fail as if the system refused.
void SetThreadCreationFailures(int count);

// ---- critical sections (recursive) --------------------------------------
class CriticalSection {
  public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter();
    void Leave();

  private:
    std::recursive_mutex m_mutex;
};

// ---- processors ---------------------------------------------------------
// GetAllowedProcessorCount, or the test override when one is set (> 0).
int GetProcessorCount();
// The processors this process may run on (taskset, cpusets), whatever the
// override says.
int GetAllowedProcessorCount();
void SetProcessorCountOverride(int count);  // 0 removes the override

// ---- instruction sets ---------------------------------------------------
// Whether the processor and the operating system run AVX2 code: the kernels
// pick their 32-byte forms with it. Read once; the answer never changes.
bool CpuHasAvx2();

// CPUID and affinity, behind an interface so topology code can be fed tables.
class ICpuPlatform {
  public:
    virtual ~ICpuPlatform() = default;
    // False when the instruction is not available (the leaf "raises").
    virtual bool CpuId(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) = 0;
    // Process and system affinity masks (bit j = processor j).
    virtual bool GetAffinityMasks(uint64_t* processMask, uint64_t* systemMask) = 0;
    // Pins the calling thread to the processors of mask; false on refusal.
    virtual bool SetThreadAffinity(uint64_t mask) = 0;
    // The calling thread's own mask, so that it can be restored exactly;
    // false when it cannot be described.
    virtual bool GetThreadAffinity(uint64_t* mask) {
        (void)mask;
        return false;
    }
};
ICpuPlatform& CpuPlatform();
// Replaces the platform (tests); null restores the real one.
void SetCpuPlatform(ICpuPlatform* platform);

// ---- registry (environment-backed) --------------------------------------
// The environment value KVMIREL_<NAME upper case>, decimal or 0x-hex, read on
// each call. False (and *value untouched) when absent or not a 32-bit number.
bool QueryRegistryDword(const char* name, uint32_t* value);

// ---- debug-string output ------------------------------------------------
typedef void (*DebugSink)(void* context, const wchar_t* line);
// Writes one wide line (UTF-8 on stderr by default).
void OutputDebugString(const wchar_t* line);
// Replaces the sink; null restores stderr.
void SetDebugSink(DebugSink sink, void* context);

// ---- aligned allocation -------------------------------------------------
// Throws std::bad_alloc; a zero size still yields a unique block.
void* AlignedAlloc(size_t bytes, size_t alignment);
void AlignedFree(void* block);
// Page-aligned memory that reads as zero and takes physical pages only where
// it is written; throws std::bad_alloc. Freed with UnmapPages and the size.
void* MapZeroedPages(size_t bytes);
void UnmapPages(void* block, size_t bytes);

// ---- rectangles ---------------------------------------------------------
struct Rect {
    int32_t left, top, right, bottom;
};
void SetRect(Rect* r, int left, int top, int right, int bottom);
// False (and an empty result) when they do not overlap.
bool IntersectRect(Rect* out, const Rect* a, const Rect* b);

}  // namespace vxp
