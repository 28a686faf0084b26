/*
 * Implements the blocking hand-shakes between producer, consumer and controller over a ring whose
 * index arithmetic a subclass supplies. The producer pairs AcquireSlot with CommitSlot, the
 * consumer WaitReadable with ReleaseRead, and each wakes the other through an event. RaiseAbort is
 * answered by AcknowledgeAbort, and resets made here bump a generation that invalidates a slot
 * acquired earlier.
 */
#include "framework/ring_queue.h"

#include <new>

CRingQueue::CRingQueue()
    : m_grantedRead(0),
      m_grantedWrite(0),
      m_readerWants(0),
      m_writerWants(0),
      m_hSpace(vxp::CreateEvent(false)),
      m_hData(vxp::CreateEvent(false)),
      m_hCommand(vxp::CreateEvent(false)),
      m_hAck(vxp::CreateEvent(false)),
      m_abort(0),
      m_generation(0),
      m_acquiredGeneration(0) {
    if (!m_hSpace || !m_hData || !m_hCommand || !m_hAck) {
        vxp::CloseEvent(m_hSpace);
        vxp::CloseEvent(m_hData);
        vxp::CloseEvent(m_hCommand);
        vxp::CloseEvent(m_hAck);
        throw std::bad_alloc();
    }
}

CRingQueue::~CRingQueue() {
    for (VXEVENT e : {m_hSpace, m_hData, m_hCommand, m_hAck}) {
        vxp::SetEvent(e);
        vxp::CloseEvent(e);
    }
}

// With no wait registered the wanted count is 0, which CRingQueueN accepts because FreeCount is at
// least 1. ReleaseRead therefore signals even when the producer has tested the ring but not yet
// stored its count.
bool CRingQueue::WriterWaitSatisfied() { return CanWrite(m_writerWants.load()); }
bool CRingQueue::ReaderWaitSatisfied() { return CanRead(m_readerWants.load()); }

uint8_t* CRingQueue::AcquireSlot(int* count, int* index) {
    int n = 1;
    while (!CanWrite(n) && m_abort.load() == 0) {
        m_writerWants.store(n);
        vxp::WaitForEvent(m_hSpace, vxp::kInfinite);
    }
    m_writerWants.store(0);
    int at;
    {
        // The position and the generation are taken together, so that a
        // reset either came before (and is seen) or comes after (and drops
        // the commit).
        CScopedLock lock(m_lock);
        at = GetWritePos(&n);
        m_acquiredGeneration = m_generation.load();
    }
    m_grantedWrite.store(n);
    uint8_t* slot = n == 1 ? Slot(at) : nullptr;
    if (!slot) {
        n = 0;
        m_grantedWrite.store(0);
    }
    if (count) *count = n;
    if (index) *index = at;
    return slot;
}

bool CRingQueue::CommitSlot(int n) {
    {
        CScopedLock lock(m_lock);
        int granted = m_grantedWrite.load();
        // The grant is spent even if the commit fails, so a second commit without a new
        // AcquireSlot returns false.
        m_grantedWrite.store(0);
        if (n <= 0 || n > granted || m_generation.load() != m_acquiredGeneration) return false;
        AdvanceWrite(n);
    }
    if (ReaderWaitSatisfied()) vxp::SetEvent(m_hData);
    return true;
}

int CRingQueue::WaitReadable(int k, int* index) {
    while (!CanRead(k) && m_abort.load() == 0) {
        m_readerWants.store(k);
        vxp::WaitForEvent(m_hData, vxp::kInfinite);
    }
    m_readerWants.store(0);
    int n = k;
    int at = GetReadPos(&n);
    if (n < 0) n = 0;
    m_grantedRead.store(n);
    if (index) *index = at;
    return n;
}

void CRingQueue::ReleaseRead(int n) {
    int queued = Count();
    // Reading past the write index would wrap the count: with N = 4, advancing an empty ring by 1
    // would report 3 readable slots.
    if (n > queued) n = queued;
    if (n <= 0) return;
    AdvanceRead(n);
    if (WriterWaitSatisfied()) vxp::SetEvent(m_hSpace);
}

int CRingQueue::DiscardReadable() {
    int n = WaitReadable(Count(), nullptr);
    ReleaseRead(n);
    return n;
}

void CRingQueue::RaiseAbort() {
    {
        CScopedLock lock(m_lock);
        m_abort.store(1);
        vxp::SetEvent(m_hSpace);
        vxp::SetEvent(m_hData);
        vxp::SetEvent(m_hCommand);
    }
    // Waits outside the lock, because AcknowledgeAbort must take m_lock before it can set m_hAck.
    vxp::WaitForEvent(m_hAck, vxp::kInfinite);
}

void CRingQueue::AcknowledgeAbort() {
    vxp::WaitForEvent(m_hCommand, vxp::kInfinite);
    CScopedLock lock(m_lock);
    Reset();
    m_generation.fetch_add(1);
    m_abort.store(0);
    vxp::SetEvent(m_hAck);
}

void CRingQueue::ResetLocked() {
    CScopedLock lock(m_lock);
    Reset();
    m_generation.fetch_add(1);
}
