// How many threads this process has, for the tests of when a pool starts its
// threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace dnpic {

// The entries of /proc/self/task. A thread that has just been joined can stay
// listed while the kernel finishes it, so the count is taken once two reads a
// millisecond apart agree. The first call starts and joins a thread of its
// own: a sanitizer runtime starts its background thread with the first one.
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

}  // namespace dnpic
