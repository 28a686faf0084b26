// How many threads this process runs: the entries of /proc/self/task that are
// not on their way out, for tests that check when a pool's threads start.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testpic {

namespace detail {

// Whether the kernel has begun ending thread `tid` of this process (or it is
// gone). The kernel marks a thread as exiting before it wakes the thread's
// joiner, but lists it under /proc/self/task until it has finished tearing
// it down, which on a busy machine can take milliseconds after the join has
// returned: counted as running, such a thread would make a pool that stopped
// all it started look as if one were left.
inline bool ThreadExiting(const char* tid) {
    constexpr unsigned kExitingFlag = 0x4;  // the kernel's PF_EXITING
    const std::string path = std::string("/proc/self/task/") + tid + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return true;
    char line[1024];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // The name in parentheses may hold spaces and ')': the fields follow
    // the last one. The flags word is the seventh after it. A thread torn
    // down after the directory was read can still be opened but gives an
    // empty read.
    const char* fields = std::strrchr(line, ')');
    if (!fields) return true;
    unsigned flags = 0;
    if (std::sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %u", &flags) != 1) return false;
    return (flags & kExitingFlag) != 0;
}

// The threads the kernel has not yet torn down, running or exiting: the
// figure that /proc/self/task lists when no thread ends during the listing.
inline int ListedThreads() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
    return n;
}

}  // namespace detail

// The first call starts and joins a thread of its own: a sanitizer runtime
// starts its background thread with the process's first, which would
// otherwise fall into the difference a test takes.
inline int ProcessThreadCount() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    // The kernel's listing walks the thread list, and a thread torn down
    // under the walk ends it early, leaving out threads after it (the one
    // torn down is not listed either). The process's own thread figure,
    // read before and after, changes whenever that can have happened: a
    // listing is whole when it holds as many entries as both figures say.
    for (;;) {
        const int before = detail::ListedThreads();
        std::vector<std::string> tids;
        if (DIR* d = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
            closedir(d);
        }
        const int after = detail::ListedThreads();
        if (before >= 0 && (before != after || static_cast<int>(tids.size()) != before)) {
            std::this_thread::yield();
            continue;
        }
        int n = 0;
        for (const std::string& tid : tids)
            if (!detail::ThreadExiting(tid.c_str())) ++n;
        return n;
    }
}

}  // namespace testpic
