#include "platform/platform.h"

#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cpuid.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

// A Set that finds waiters not yet released releases exactly one of them
// (counted in `releases`, so a second Set before that waiter has run releases
// a second one instead of collapsing); with no such waiter it is stored.
struct VXEventObject {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    int waiters = 0;
    int releases = 0;
};

extern "C" KVMIREL_API int VXSetEvent(VXEVENT event) { return vxp::SetEvent(event) ? 1 : 0; }

namespace vxp {

namespace {

bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms,
               const auto& ready) {
    if (ms == kInfinite) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

}  // namespace

// ---- events -------------------------------------------------------------
VXEVENT CreateEvent(bool initiallySignalled) {
    auto* e = new (std::nothrow) VXEventObject;
    if (e) e->signalled = initiallySignalled;
    return e;
}

void CloseEvent(VXEVENT event) { delete event; }

bool SetEvent(VXEVENT event) {
    if (!event) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    if (event->waiters > event->releases) {
        ++event->releases;
        event->cv.notify_one();
    } else {
        event->signalled = true;
    }
    return true;
}

bool ResetEvent(VXEVENT event) {
    if (!event) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = false;
    return true;
}

uint32_t WaitForEvent(VXEVENT event, uint32_t milliseconds) {
    if (!event) return kWaitFailed;
    std::unique_lock<std::mutex> lock(event->mutex);
    if (event->signalled) {
        event->signalled = false;
        return kWaitObject0;
    }
    if (milliseconds == 0) return kWaitTimeout;
    ++event->waiters;
    bool released =
        WaitUntil(lock, event->cv, milliseconds, [event] { return event->releases > 0; });
    --event->waiters;
    if (!released) return kWaitTimeout;
    --event->releases;
    return kWaitObject0;
}

bool IsEventSignalled(VXEVENT event) {
    if (!event) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    return event->signalled;
}

int GetEventWaiterCount(VXEVENT event) {
    if (!event) return 0;
    std::lock_guard<std::mutex> lock(event->mutex);
    return event->waiters - event->releases;
}

struct EventGroup::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool flags[64] = {};
};

EventGroup::EventGroup(int count, bool initiallySignalled)
    : m_impl(new Impl), m_count(count < 0 ? 0 : (count > 64 ? 64 : count)) {
    for (int i = 0; i < m_count; ++i) m_impl->flags[i] = initiallySignalled;
}

EventGroup::~EventGroup() { delete m_impl; }

void EventGroup::Set(int index) {
    if (index < 0 || index >= m_count) return;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->flags[index] = true;
    }
    m_impl->cv.notify_all();
}

void EventGroup::Reset(int index) {
    if (index < 0 || index >= m_count) return;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->flags[index] = false;
}

int EventGroup::WaitAny(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    int found = -1;
    auto ready = [&] {
        for (int i = 0; i < m_count; ++i)
            if (m_impl->flags[i]) {
                found = i;
                return true;
            }
        return false;
    };
    if (!WaitUntil(lock, m_impl->cv, milliseconds, ready)) return -1;
    m_impl->flags[found] = false;
    return found;
}

bool EventGroup::WaitAll(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    auto ready = [&] {
        for (int i = 0; i < m_count; ++i)
            if (!m_impl->flags[i]) return false;
        return true;
    };
    if (!WaitUntil(lock, m_impl->cv, milliseconds, ready)) return false;
    for (int i = 0; i < m_count; ++i) m_impl->flags[i] = false;
    return true;
}

// ---- threads ------------------------------------------------------------
namespace {
std::atomic<ThreadExceptionHook> g_exceptionHook{nullptr};
std::atomic<int> g_failThreadCreations{0};
}  // namespace

struct ThreadObject {
    pthread_t handle{};
    ThreadProc proc = nullptr;
    void* argument = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool resumed = false;
    bool ended = false;
    bool idPublished = false;
    bool joined = false;
    std::atomic<uint32_t> tid{0};
};

namespace {

void* ThreadEntry(void* raw) {
    auto* t = static_cast<ThreadObject*>(raw);
    {
        std::unique_lock<std::mutex> lock(t->mutex);
        t->tid.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
        t->idPublished = true;
        t->cv.notify_all();
        t->cv.wait(lock, [t] { return t->resumed; });
    }
    try {
        t->proc(t->argument);
    } catch (...) {
        if (ThreadExceptionHook hook = g_exceptionHook.load()) hook();
    }
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->ended = true;
    }
    t->cv.notify_all();
    return nullptr;
}

}  // namespace

void SetThreadExceptionHook(ThreadExceptionHook hook) { g_exceptionHook.store(hook); }

void SetThreadCreationFailures(int count) { g_failThreadCreations.store(count > 0 ? count : 0); }

constexpr size_t kThreadStackBytes = size_t{512} << 10;

VXTHREAD CreateThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId) {
    if (!proc) return nullptr;
    for (int left = g_failThreadCreations.load(); left > 0;)
        if (g_failThreadCreations.compare_exchange_weak(left, left - 1)) return nullptr;
    auto* t = new (std::nothrow) ThreadObject;
    if (!t) return nullptr;
    t->proc = proc;
    t->argument = argument;
    t->resumed = !suspended;
    // The library's threads run shallow loops over pictures on the heap: a
    // small stack lets the process's threads share the C library's cache of
    // stacks instead of mapping and unmapping 8 MiB for each (every unmap a
    // round of interrupts to the other processors).
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete t;
        return nullptr;
    }
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    const int created = pthread_create(&t->handle, &attr, ThreadEntry, t);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        delete t;
        return nullptr;
    }
    if (threadId) *threadId = GetThreadId(t);
    return t;
}

uint32_t GetThreadId(VXTHREAD thread) {
    if (!thread) return 0;
    std::unique_lock<std::mutex> lock(thread->mutex);
    thread->cv.wait(lock, [thread] { return thread->idPublished; });
    return thread->tid.load(std::memory_order_acquire);
}

bool ResumeThread(VXTHREAD thread) {
    if (!thread) return false;
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        thread->resumed = true;
    }
    thread->cv.notify_all();
    return true;
}

uint32_t WaitForThread(VXTHREAD thread, uint32_t milliseconds) {
    if (!thread) return kWaitFailed;
    std::unique_lock<std::mutex> lock(thread->mutex);
    if (!WaitUntil(lock, thread->cv, milliseconds, [thread] { return thread->ended; }))
        return kWaitTimeout;
    return kWaitObject0;
}

void CloseThread(VXTHREAD thread) {
    if (!thread) return;
    {
        // A suspended thread that is closed never runs its procedure: let it
        // pass the gate so that it can end and be joined.
        std::lock_guard<std::mutex> lock(thread->mutex);
        if (!thread->resumed) {
            thread->resumed = true;
            thread->proc = [](void*) -> uint32_t { return 0; };
        }
    }
    thread->cv.notify_all();
    pthread_join(thread->handle, nullptr);
    delete thread;
}

int SetThreadPriority(VXTHREAD thread, int priority) {
    if (!thread) return 0;
    int nice;
    switch (priority) {
        case kPriorityIdle:
            nice = 19;
            break;
        case kPriorityLowest:
            nice = 10;
            break;
        case kPriorityBelowNormal:
            nice = 5;
            break;
        case kPriorityNormal:
            nice = 0;
            break;
        case kPriorityAboveNormal:
            nice = -5;
            break;
        case kPriorityHighest:
            nice = -10;
            break;
        case kPriorityTimeCritical:
            nice = -20;
            break;
        default:
            return 0;
    }
    const uint32_t tid = GetThreadId(thread);
    if (tid == 0) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 1 : 0;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void Sleep(uint32_t milliseconds) {
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- word waits ---------------------------------------------------------
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex word is a plain int");

void WaitOnWord(const std::atomic<int>* word, int expected) {
    // EAGAIN (the word already changed) and EINTR both mean: look again.
    ::syscall(SYS_futex, reinterpret_cast<const int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
}

void WakeWordWaiters(const std::atomic<int>* word) {
    ::syscall(SYS_futex, reinterpret_cast<const int*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
              nullptr, 0);
}

// ---- critical sections --------------------------------------------------
CriticalSection::CriticalSection() = default;
CriticalSection::~CriticalSection() = default;
void CriticalSection::Enter() { m_mutex.lock(); }
void CriticalSection::Leave() { m_mutex.unlock(); }

// ---- processors ---------------------------------------------------------
namespace {
std::atomic<int> g_processorOverride{0};

class RealCpuPlatform final : public ICpuPlatform {
  public:
    bool CpuId(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) override {
        unsigned a, b, c, d;
        if (!__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d)) {
            // __get_cpuid_count refuses leaves above the maximum; leaf 0 is
            // always there on x86-64.
            if (leaf != 0) {
                regs[0] = regs[1] = regs[2] = regs[3] = 0;
                return true;
            }
            return false;
        }
        regs[0] = a;
        regs[1] = b;
        regs[2] = c;
        regs[3] = d;
        return true;
    }
    bool GetAffinityMasks(uint64_t* processMask, uint64_t* systemMask) override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
        uint64_t proc;
        if (!ToMask(set, &proc)) return false;
        uint64_t sys;
        if (!OnlineMask(&sys)) return false;
        *processMask = proc;
        *systemMask = sys;
        return true;
    }
    bool SetThreadAffinity(uint64_t mask) override {
        if (mask == 0) return false;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < 64; ++i)
            if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
        return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    }
    bool GetThreadAffinity(uint64_t* mask) override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return false;
        return ToMask(set, mask);
    }

  private:
    // Masks are 64 bits wide: a set that reaches past processor 63 cannot be
    // described (nor restored) exactly, so it is refused.
    static bool ToMask(const cpu_set_t& set, uint64_t* mask) {
        uint64_t m = 0;
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (!CPU_ISSET(i, &set)) continue;
            if (i >= 64) return false;
            m |= uint64_t{1} << i;
        }
        *mask = m;
        return m != 0;
    }
    // The online processors as the kernel lists them ("0-3,5,7-8").
    static bool OnlineMask(uint64_t* mask) {
        FILE* f = std::fopen("/sys/devices/system/cpu/online", "r");
        if (!f) return false;
        char text[512] = {};
        bool ok = std::fgets(text, sizeof(text), f) != nullptr;
        std::fclose(f);
        if (!ok) return false;
        uint64_t m = 0;
        const char* p = text;
        while (*p >= '0' && *p <= '9') {
            char* end;
            long a = std::strtol(p, &end, 10);
            long b = a;
            p = end;
            if (*p == '-') {
                b = std::strtol(p + 1, &end, 10);
                p = end;
            }
            if (a < 0 || b < a || b >= 64) return false;
            for (long i = a; i <= b; ++i) m |= uint64_t{1} << i;
            if (*p == ',') ++p;
        }
        *mask = m;
        return m != 0;
    }
};

RealCpuPlatform g_realCpu;
std::atomic<ICpuPlatform*> g_cpu{nullptr};
}  // namespace

int GetProcessorCount() {
    int o = g_processorOverride.load();
    return o > 0 ? o : GetAllowedProcessorCount();
}

bool CpuHasAvx2() {
    // The compiler's check also asks the operating system whether it saves
    // the 256-bit registers, which CPUID alone does not say.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

int GetAllowedProcessorCount() {
    // The processors this process may run on (taskset, cgroup cpusets),
    // not every online one.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed > 0) return allowed;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void SetProcessorCountOverride(int count) { g_processorOverride.store(count > 0 ? count : 0); }

ICpuPlatform& CpuPlatform() {
    ICpuPlatform* p = g_cpu.load();
    return p ? *p : g_realCpu;
}

void SetCpuPlatform(ICpuPlatform* platform) { g_cpu.store(platform); }

// ---- registry -----------------------------------------------------------
bool QueryRegistryDword(const char* name, uint32_t* value) {
    if (!name || !value) return false;
    std::string key = "KVMIREL_";
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        key += c;
    }
    const char* text = std::getenv(key.c_str());
    if (!text || !*text) return false;
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
        if (!*digits) return false;
    }
    unsigned long long v = 0;
    for (const char* p = digits; *p; ++p) {
        int d;
        char c = *p;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// ---- debug output -------------------------------------------------------
namespace {
struct SinkPair {
    DebugSink sink;
    void* context;
};
std::mutex g_sinkMutex;
SinkPair g_sink{nullptr, nullptr};

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += '?';
    }
}
}  // namespace

void OutputDebugString(const wchar_t* line) {
    if (!line) return;
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (g_sink.sink) {
        g_sink.sink(g_sink.context, line);
        return;
    }
    std::string utf8;
    for (const wchar_t* p = line; *p; ++p) AppendUtf8(utf8, static_cast<uint32_t>(*p));
    if (utf8.empty() || utf8.back() != '\n') utf8 += '\n';
    // One write per line so lines from several threads never interleave.
    ssize_t r = ::write(2, utf8.data(), utf8.size());
    (void)r;
}

void SetDebugSink(DebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = SinkPair{sink, context};
}

// ---- aligned allocation -------------------------------------------------
void* AlignedAlloc(size_t bytes, size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, bytes ? bytes : 1) != 0 || !p) throw std::bad_alloc();
    return p;
}

void AlignedFree(void* block) { std::free(block); }

namespace {
constexpr size_t kHugePage = size_t(2) << 20;

// A block is mapped to a whole number of large pages where that adds at
// most three eighths to it: the tail past the last full page would otherwise
// be small pages, one fault each on first touch (a 1080p picture record of
// 3.0 MB took 1 + 253 of them, and on a virtual machine such a fault can
// cost as much as clearing several large pages); three eighths takes in such
// a record, which whole pages grow by 35%. A touched tail then holds a whole
// large page, so blocks just over one large page keep their small ones.
// (Rounding up by half was no faster at 1080p, and grew the wavelet
// denoiser's team by more than a third again.)
size_t MappedBytes(size_t bytes) {
    if (bytes > SIZE_MAX - 2 * kHugePage) return bytes;
    const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    return rounded - bytes <= bytes / 8 * 3 ? rounded : bytes;
}
}  // namespace

void* MapZeroedPages(size_t bytes) {
    // Picture planes are swept row by row and down columns: backed by 2 MB
    // pages they take one fault instead of 512 on first touch and far fewer
    // TLB misses after. The block is placed on a 2 MB boundary (the rest of
    // the mapping is returned at once) and the system asked for such pages;
    // where it gives none, the block is an ordinary mapping.
    const size_t mapped = MappedBytes(bytes);
    if (mapped < kHugePage) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    if (mapped > SIZE_MAX - kHugePage) throw std::bad_alloc();
    const size_t span = mapped + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t end = (start + mapped + page - 1) & ~(page - 1);
    if (start > begin) munmap(raw, start - begin);
    if (begin + span > end) munmap(reinterpret_cast<void*>(end), begin + span - end);
    void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    madvise(p, mapped, MADV_HUGEPAGE);
#endif
    return p;
}

void UnmapPages(void* block, size_t bytes) {
    if (block) munmap(block, MappedBytes(bytes));
}

// ---- rectangles ---------------------------------------------------------
void SetRect(Rect* r, int left, int top, int right, int bottom) {
    if (!r) return;
    *r = Rect{left, top, right, bottom};
}

bool IntersectRect(Rect* out, const Rect* a, const Rect* b) {
    if (!out || !a || !b) return false;
    Rect r{a->left > b->left ? a->left : b->left, a->top > b->top ? a->top : b->top,
           a->right < b->right ? a->right : b->right,
           a->bottom < b->bottom ? a->bottom : b->bottom};
    if (r.left >= r.right || r.top >= r.bottom) {
        *out = Rect{0, 0, 0, 0};
        return false;
    }
    *out = r;
    return true;
}

}  // namespace vxp
