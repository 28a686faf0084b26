/*
 * Drives rings of 4 and 32 slots through index arithmetic, slot allocation, blocking and abort,
 * then checks the byte layout of a slot header. A producer acquires a slot, fills it and commits
 * it; a consumer waits for readable slots and releases them. One slot stays unused, so equal
 * indexes mean empty. The blocking tests poll the want counts to learn that the other side is
 * waiting before they free a slot or raise an abort. Raising an abort blocks until another thread
 * acknowledges it.
 */
#include "framework/ring_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls about once a millisecond for up to 5000 rounds, so a condition that never comes fails the
// test instead of hanging it. The predicate runs once more after the loop, so it must stay true
// once reached.
template <typename Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
}

// A step writes (+n) or reads (-n) and states the ring afterwards.
struct Step {
    int n;  // +write, -read, 0 reset
    int write, read, count, freeCount;
};

template <typename Ring>
void RunSteps(Ring& ring, const std::vector<Step>& steps) {
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++ << " (" << s.n << ")");
        if (s.n > 0)
            ring.AdvanceWrite(s.n);
        else if (s.n < 0)
            ring.AdvanceRead(-s.n);
        else
            ring.Reset();
        EXPECT_EQ(ring.m_write.load(), s.write);
        EXPECT_EQ(ring.ReadIndex(), s.read);
        EXPECT_EQ(ring.Count(), s.count);
        EXPECT_EQ(ring.FreeCount(), s.freeCount);
        EXPECT_TRUE(ring.CanRead(s.count));
        EXPECT_FALSE(ring.CanRead(s.count + 1));
        // Writing needs strictly more free slots than asked for. With 3 of 4 in use FreeCount is
        // 1, so 0 may be written and 1 may not; filling the last slot would make the indexes
        // equal, which reads as empty.
        EXPECT_TRUE(ring.CanWrite(s.freeCount - 1));
        EXPECT_FALSE(ring.CanWrite(s.freeCount));
        int n = ring.Capacity();
        EXPECT_EQ(ring.GetReadPos(&n), s.read);
        EXPECT_EQ(n, s.count);  // lowered to what is there
        n = 1;
        // A refused write lowers n to 0 and returns index 0, not the real write index: after +3 in
        // four slots the write index is 3, yet this gives 0.
        int at = ring.GetWritePos(&n);
        EXPECT_EQ(n, s.freeCount > 1 ? 1 : 0);
        EXPECT_EQ(at, n ? s.write : 0);
    }
}

TEST(RingQueue, ArithmeticOfFourSlots) {
    CRingQueue4 ring;
    RunSteps(ring, {
                       {0, 0, 0, 0, 4},
                       {3, 3, 0, 3, 1},  // full: 3 of 4 in use
                       {-2, 3, 2, 1, 3},
                       {2, 1, 2, 3, 1},   // write wrapped behind read
                       {-3, 1, 1, 0, 4},  // read wrapped: equal means empty
                       {1, 2, 1, 1, 3},
                       {-1, 2, 2, 0, 4},
                       {3, 1, 2, 3, 1},
                       {0, 0, 0, 0, 4},
                   });
}

TEST(RingQueue, ArithmeticOfThirtyTwoSlots) {
    CRingQueue32 ring;
    RunSteps(ring, {
                       {5, 5, 0, 5, 27},
                       {-2, 5, 2, 3, 29},
                       {0, 0, 0, 0, 32},
                       {31, 31, 0, 31, 1},
                       {-30, 31, 30, 1, 31},
                       {10, 9, 30, 11, 21},  // read > write
                       {-11, 9, 9, 0, 32},
                       {30, 7, 9, 30, 2},
                       {-29, 7, 6, 1, 31},
                   });
    // Long runs around the ring keep the counts exact.
    for (int i = 0; i < 200; ++i) {
        // The last step above leaves one slot in use, so 7 more make 8. The 200 passes move each
        // index 1400 slots, wrapping it 43 times.
        ring.AdvanceWrite(7);
        ASSERT_EQ(ring.Count(), 8);
        ring.AdvanceRead(7);
        ASSERT_EQ(ring.Count(), 1);
        ASSERT_EQ(ring.FreeCount(), 31);
    }
}

TEST(RingQueue, SlotsAreAllocatedAllOrNothing) {
    CRingQueue4 ring;
    int count = 9, index = 9;
    EXPECT_EQ(ring.AcquireSlot(&count, &index), nullptr);  // no slot buffers yet
    EXPECT_EQ(count, 0);
    ring.AllocateSlots(100);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(ring.Slot(i), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.Slot(i)) % 16, 0u);
        EXPECT_EQ(ring.Slot(i + 4), ring.Slot(i));
        for (int j = 0; j < i; ++j) EXPECT_NE(ring.Slot(i), ring.Slot(j));
        std::memset(ring.Slot(i), i + 1, 100);
    }
    // The oversized request throws and must leave the earlier buffers, their contents and
    // m_itemSize as they were; byte 99, the last of each slot, still holds its fill value.
    EXPECT_THROW(ring.AllocateSlots(SIZE_MAX / 2), std::bad_alloc);
    EXPECT_EQ(ring.m_itemSize, 100u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.Slot(i)[99], i + 1);
    ring.ReleaseSlots();
    EXPECT_EQ(ring.Slot(0), nullptr);
}

TEST(RingQueue, ProducerBlocksWhenFullUntilASlotIsFreed) {
    CRingQueue32 ring;
    ring.AllocateSlots(16);
    for (int i = 0; i < 31; ++i) {
        int count = 0, index = -1;
        uint8_t* slot = ring.AcquireSlot(&count, &index);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(index, i);
        slot[0] = static_cast<uint8_t>(i);
        EXPECT_TRUE(ring.CommitSlot(1));
    }
    EXPECT_EQ(ring.Count(), 31);
    std::atomic<int> got{-1};
    std::thread producer([&] {
        int count = 0, index = -1;
        uint8_t* slot = ring.AcquireSlot(&count, &index);
        // -1 means still waiting and -2 means released without a slot, so the checks can tell both
        // from a real index.
        got = slot ? index : -2;
        if (slot) ring.CommitSlot(count);
    });
    EXPECT_TRUE(Eventually([&] { return ring.m_writerWants.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got.load(), -1);
    int index = -1;
    ASSERT_EQ(ring.WaitReadable(1, &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(ring.Slot(index)[0], 0);
    // WaitReadable alone frees nothing; this release makes the room the producer waits for. It
    // then takes slot 31, and the count goes 31, 30, 31.
    ring.ReleaseRead(1);
    producer.join();
    EXPECT_EQ(got.load(), 31);
    EXPECT_EQ(ring.Count(), 31);
    EXPECT_EQ(ring.m_writerWants.load(), 0);
}

TEST(RingQueue, AbortReleasesABlockedProducerWithNothing) {
    CRingQueue4 ring;
    ring.AllocateSlots(16);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(ring.AcquireSlot(nullptr, nullptr), nullptr);
        ring.CommitSlot(1);
    }
    std::atomic<int> count{-1};
    std::thread producer([&] {
        int c = -1;
        uint8_t* slot = ring.AcquireSlot(&c, nullptr);
        EXPECT_EQ(slot, nullptr);
        count = c;
    });
    EXPECT_TRUE(Eventually([&] { return ring.m_writerWants.load() == 1; }));
    // Needs its own thread because the acknowledgement comes from this one; called here, it would
    // block before AcknowledgeAbort is reached.
    std::thread controller([&] { ring.RaiseAbort(); });  // returns once acknowledged
    producer.join();  // released while the ring is still full: nothing
    EXPECT_EQ(ring.Count(), 3);
    ring.AcknowledgeAbort();  // the engine's side: empties the ring
    controller.join();
    EXPECT_EQ(count.load(), 0);
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.m_abort.load(), 0);
}

TEST(RingQueue, ConsumerWaitGivesWhatIsThereOnAbort) {
    CRingQueue32 ring;
    ring.AllocateSlots(8);
    for (int i = 0; i < 5; ++i) {
        ring.AcquireSlot(nullptr, nullptr);
        ring.CommitSlot(1);
    }
    std::atomic<int> granted{-1};
    // 31 slots are wanted and 5 are there, so the wait blocks until the abort cuts the grant down
    // to 5.
    std::thread consumer([&] { granted = ring.WaitReadable(31, nullptr); });
    EXPECT_TRUE(Eventually([&] { return ring.m_readerWants.load() == 31; }));
    std::thread controller([&] { ring.RaiseAbort(); });
    consumer.join();
    EXPECT_EQ(granted.load(), 5);
    EXPECT_EQ(ring.m_grantedRead.load(), 5);
    EXPECT_EQ(ring.DiscardReadable(), 5);
    ring.AcknowledgeAbort();
    controller.join();
    EXPECT_EQ(ring.Count(), 0);
}

TEST(RingQueue, ASlotTakenBeforeAResetIsNotCommitted) {
    CRingQueue4 ring;
    ring.AllocateSlots(8);
    ASSERT_NE(ring.AcquireSlot(nullptr, nullptr), nullptr);
    ring.CommitSlot(1);
    // Moves both indexes to 1, so the slot acquired next differs from the one a reset starts at.
    // Were the stale commit accepted, slot 0 would become readable although the producer had
    // filled slot 1.
    ring.AdvanceRead(1);
    int index = -1;
    ASSERT_NE(ring.AcquireSlot(nullptr, &index), nullptr);
    EXPECT_EQ(index, 1);
    ring.ResetLocked();  // a flush ran while the producer copied
    EXPECT_FALSE(ring.CommitSlot(1));
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.m_write.load(), 0);
    // Counts that were never granted are refused too.
    ASSERT_NE(ring.AcquireSlot(nullptr, nullptr), nullptr);
    EXPECT_FALSE(ring.CommitSlot(2));
    EXPECT_FALSE(ring.CommitSlot(1));  // the grant was used up
    ASSERT_NE(ring.AcquireSlot(nullptr, nullptr), nullptr);
    EXPECT_TRUE(ring.CommitSlot(1));
    EXPECT_EQ(ring.Count(), 1);
}

TEST(FrameSlotHeader, LittleEndianLayoutAtAnyOffset) {
    uint8_t bytes[40];
    // The fill acts as a guard: the 24 header bytes take offsets 3 to 26, so offsets 2 and 27 must
    // keep 0xEE.
    std::memset(bytes, 0xEE, sizeof bytes);
    FrameSlotHeader h{1, 2, 3, 0, 0x01020304, 0x1122334455667788LL, -2};
    StoreSlotHeader(bytes + 3, h);  // deliberately unaligned
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01, and -2 in two's complement as FE
    // followed by seven FF.
    const uint8_t want[24] = {1,    2,    3,    0,    0x04, 0x03, 0x02, 0x01,
                              0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                              0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes + 3, want, 24), 0);
    EXPECT_EQ(bytes[2], 0xEE);
    EXPECT_EQ(bytes[27], 0xEE);
    FrameSlotHeader back = LoadSlotHeader(bytes + 3);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    FrameSlotHeader p = ProducerSlotHeader(100, 200);
    EXPECT_EQ(p.m_flagA | p.m_flagB | p.m_processed | p.m_reserved, 0);
    EXPECT_EQ(p.m_sequence, 0);
    EXPECT_EQ(p.m_startTime, 100);
    EXPECT_EQ(p.m_stopTime, 200);
}

}  // namespace
