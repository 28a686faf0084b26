// How many threads this process runs: the entries of /proc/self/task, for
// tests that check when a pool's threads start.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testpic {

// A thread just joined can stay listed while the kernel finishes it, so the
// count is taken once two reads a millisecond apart agree. The first call
// starts and joins a thread of its own: a sanitizer runtime starts its
// background thread with the process's first, which would otherwise fall
// into the difference a test takes.
inline int ProcessThreadCount() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    auto read = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    };
    int last = read();
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = read();
        if (now == last) return now;
        last = now;
    }
    return last;
}

}  // namespace testpic
