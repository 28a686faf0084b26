// The thread count that the pool tests compare: a running thread counts from
// the moment it is created, and a joined one stops counting at once, with no
// settling time, however long the kernel takes to tear it down.
#include "common/process_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(TestProcessThreads, CountsARunningThreadAndNotAJoinedOne) {
    const int before = testpic::ProcessThreadCount();
    // Many short-lived threads, each joined just as it returns, while the
    // kernel is still tearing it down: counting the listed entries alone
    // counts such a thread in about one join in a hundred.
    for (int i = 0; i < 1000; ++i) {
        std::atomic<int> stage{0};
        std::thread t([&stage] {
            while (stage.load() == 0) std::this_thread::yield();
            stage.store(2);
        });
        EXPECT_EQ(testpic::ProcessThreadCount(), before + 1) << "while thread " << i << " runs";
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
        t.join();
        ASSERT_EQ(testpic::ProcessThreadCount(), before) << "after thread " << i << " was joined";
    }
}
