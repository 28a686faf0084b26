// How many threads this process runs: the entries of /proc/self/task, for
// tests that check when a pool's threads start.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace testpic {

inline int ProcessThreadCount() {
    // A sanitizer runtime starts a thread of its own beside the process's
    // first: one thread started and ended here first keeps that thread out
    // of the differences tests take. Its entry outlives the join briefly.
    static const bool settled = [] {
        long tid = 0;
        std::thread([&] { tid = syscall(SYS_gettid); }).join();
        const std::filesystem::path entry = "/proc/self/task/" + std::to_string(tid);
        for (int i = 0; i < 2000 && std::filesystem::exists(entry); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    (void)settled;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++count;
    }
    return count;
}

}  // namespace testpic
