// A double-ended queue of owned frame records; the front is the newest.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "framework/worker_thread.h"
#include "kvmirel/CVideoFrame.h"

// The pool's operations take no lock: an owner that shares a pool between
// threads holds m_lock around every operation on it.
class CFramePool {
  public:
    CFramePool();
    ~CFramePool();
    CFramePool(const CFramePool&) = delete;
    CFramePool& operator=(const CFramePool&) = delete;

    // Deletes every record, oldest first, and clears m_pending.
    void Reset();
    // Reset, then n fresh records (constructed only: the owner copies its
    // FrameInfo into each and allocates).
    void CreateFrames(int n);
    // The i-th record from the front (0 = newest); null outside the pool.
    CVideoFrame* At(int i) const;
    int Size() const { return static_cast<int>(m_frames.size()); }
    // Recycles the oldest record as a copy of frame and makes it the newest;
    // returns it (null for an empty pool or a null frame).
    CVideoFrame* PushCopy(const CVideoFrame* frame, bool withSource);
    // PushCopy without the reference picture, which the caller then fills
    // with CopyFrameReference (frame_storage.h) before anything reads it.
    CVideoFrame* PushInput(const CVideoFrame* frame, bool withSource);
    // PushInput in two steps, for an owner whose other thread still reads
    // the records by position in between: the copy into the oldest record
    // (returned; nothing moves), then the move of that record to the front.
    // Without `picture` the owner copies the picture itself (see
    // CopyInputPictureChunk in frame_storage.h).
    CVideoFrame* CopyIntoOldest(const CVideoFrame* frame, bool withSource, bool picture = true);
    void MakeOldestNewest();

    CCriticalSection m_lock;
    std::atomic<int32_t> m_pending;  // output records handed out, not yet delivered
    std::deque<CVideoFrame*> m_frames;

  private:
    CVideoFrame* Push(const CVideoFrame* frame, bool withSource, bool withReference);
};
