// Blocking rings of frame slots between a filter's producer thread and its
// engine thread. At most N - 1 slots are in use, so equal indices always
// mean empty. Positions wrap with a true modulo (N is a power of two).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/worker_thread.h"
#include "platform/aligned_buffer.h"
#include "platform/platform.h"

// The 24-byte header the denoiser and super-resolution engines place in a
// slot right after its picture. Slot offsets need not keep it aligned:
// read and write it with LoadSlotHeader/StoreSlotHeader.
struct FrameSlotHeader {
    uint8_t m_flagA;      // meaning is the owner's
    uint8_t m_flagB;      // meaning is the owner's
    uint8_t m_processed;  // 0 from the producer; the engine may set it
    uint8_t m_reserved;   // the producer's own bits, carried unchanged (0 unless set)
    int32_t m_sequence;
    int64_t m_startTime;  // 100 ns
    int64_t m_stopTime;
};
static_assert(sizeof(FrameSlotHeader) == 24);
static_assert(offsetof(FrameSlotHeader, m_processed) == 2);
static_assert(offsetof(FrameSlotHeader, m_sequence) == 4);
static_assert(offsetof(FrameSlotHeader, m_startTime) == 8);
static_assert(offsetof(FrameSlotHeader, m_stopTime) == 16);

inline FrameSlotHeader LoadSlotHeader(const void* at) {
    FrameSlotHeader h;
    std::memcpy(&h, at, sizeof h);
    return h;
}
inline void StoreSlotHeader(void* at, const FrameSlotHeader& h) { std::memcpy(at, &h, sizeof h); }
// The producer's header: times set, everything else 0.
inline FrameSlotHeader ProducerSlotHeader(int64_t startTime, int64_t stopTime) {
    return FrameSlotHeader{0, 0, 0, 0, 0, startTime, stopTime};
}

class CRingQueue {
  public:
    CRingQueue();  // throws std::bad_alloc when an event cannot be made
    // Signals and closes the four events. Only once no thread waits on them:
    // the owning engine joins its thread first.
    virtual ~CRingQueue();
    CRingQueue(const CRingQueue&) = delete;
    CRingQueue& operator=(const CRingQueue&) = delete;

    // Lowers n to Count when fewer are readable; returns the read index.
    virtual int GetReadPos(int* n) = 0;
    virtual void AdvanceRead(int n) = 0;
    // Sets n to 0 and returns 0 when CanWrite(n) is false.
    virtual int GetWritePos(int* n) = 0;
    virtual void AdvanceWrite(int n) = 0;
    virtual bool WriterWaitSatisfied();
    virtual bool ReaderWaitSatisfied();
    virtual void Reset() = 0;
    virtual bool CanRead(int n) = 0;
    virtual bool CanWrite(int n) = 0;  // n < FreeCount
    virtual int ReadIndex() = 0;
    virtual int FreeCount() = 0;
    virtual int Count() = 0;

    virtual int Capacity() const = 0;
    // The slot buffer at index (modulo the capacity); null when none.
    virtual uint8_t* Slot(int index) = 0;

    // Producer: waits without limit for one free slot or an abort, then takes
    // the write position. Returns the slot (count 1) or null (count 0: still
    // no room after an abort, or no slot buffer).
    uint8_t* AcquireSlot(int* count, int* index);
    // Producer: publishes n slots taken by the last AcquireSlot. A slot taken
    // before the ring was reset (a flush or quit hand-shake ran meanwhile) is
    // dropped instead, and false returned: committing it would count stale
    // slots as full.
    bool CommitSlot(int n);

    // Consumer: waits without limit until k slots are readable or an abort is
    // raised; returns how many are granted (possibly fewer) and their index.
    int WaitReadable(int k, int* index);
    // Consumer: frees n slots after use and wakes a producer that waits.
    void ReleaseRead(int n);
    // Consumer: frees every readable slot unused; returns how many.
    int DiscardReadable();

    // Controller: raises the abort (every wait gives up) and waits without
    // limit for the engine's acknowledgement.
    void RaiseAbort();
    // Engine: waits for the controller's abort, empties the ring and clears it.
    void AcknowledgeAbort();
    // Empties the ring under the lock (a producer in flight is dropped).
    void ResetLocked();

    std::atomic<int32_t> m_grantedRead;
    std::atomic<int32_t> m_grantedWrite;
    std::atomic<int32_t> m_readerWants;
    std::atomic<int32_t> m_writerWants;
    VXEVENT m_hSpace;
    VXEVENT m_hData;
    VXEVENT m_hCommand;
    VXEVENT m_hAck;
    std::atomic<int32_t> m_abort;
    CCriticalSection m_lock;

  private:
    // Bumped by every reset under m_lock; the producer's slot carries the
    // value it saw when it was taken.
    std::atomic<uint32_t> m_generation;
    uint32_t m_acquiredGeneration;  // producer only
};

template <int N>
class CRingQueueN : public CRingQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two");

  public:
    CRingQueueN() : m_write(0), m_read(0), m_itemSize(0) {
        for (auto& p : m_ppSlots) p = nullptr;
    }
    ~CRingQueueN() override { ReleaseSlots(); }

    int GetReadPos(int* n) override {
        int c = Count();
        if (*n > c) *n = c;
        return m_read.load();
    }
    void AdvanceRead(int n) override { m_read.store(Wrap(m_read.load() + n)); }
    int GetWritePos(int* n) override {
        if (!CanWrite(*n)) {
            *n = 0;
            return 0;
        }
        return m_write.load();
    }
    void AdvanceWrite(int n) override { m_write.store(Wrap(m_write.load() + n)); }
    void Reset() override {
        m_read.store(0);
        m_write.store(0);
    }
    bool CanRead(int n) override { return Count() >= n; }
    bool CanWrite(int n) override { return n < FreeCount(); }
    int ReadIndex() override { return m_read.load(); }
    int FreeCount() override {
        int r = m_read.load(), w = m_write.load();
        return r == w ? N : Wrap(r - w);
    }
    int Count() override { return Wrap(m_write.load() - m_read.load()); }
    int Capacity() const override { return N; }
    uint8_t* Slot(int index) override { return m_ppSlots[Wrap(index)]; }

    // Allocates N slot buffers of itemSize bytes (64-byte aligned, zeroed),
    // all or nothing: on std::bad_alloc the old slots are kept. Only while
    // no thread uses the slots.
    void AllocateSlots(size_t itemSize) {
        vxp::AlignedBuffer<uint8_t> fresh[N];
        for (auto& b : fresh) b.Allocate(itemSize, 64, true);
        for (int i = 0; i < N; ++i) {
            m_buffers[i].swap(fresh[i]);
            m_ppSlots[i] = m_buffers[i].data();
        }
        m_itemSize = itemSize;
    }
    void ReleaseSlots() {
        for (int i = 0; i < N; ++i) {
            m_ppSlots[i] = nullptr;
            m_buffers[i].Release();
        }
        m_itemSize = 0;
    }

    static constexpr int Wrap(int v) { return v & (N - 1); }

    uint8_t* m_ppSlots[N];
    std::atomic<int32_t> m_write;  // producer (and resets)
    std::atomic<int32_t> m_read;   // consumer (and resets)
    size_t m_itemSize;

  private:
    vxp::AlignedBuffer<uint8_t> m_buffers[N];
};

class CRingQueue32 : public CRingQueueN<32> {};
class CRingQueue4 : public CRingQueueN<4> {};
