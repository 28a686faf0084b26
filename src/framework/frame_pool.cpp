/*
 * Keeps owned frame records in a deque and recycles them: the record at the back is overwritten
 * and rotated to the front. CreateFrames fixes how many records exist, and the push paths then
 * reuse those. Copy and rotation run together in Push, or apart as CopyIntoOldest followed by
 * MakeOldestNewest.
 */
#include "framework/frame_pool.h"

#include <algorithm>

#include "framework/frame_storage.h"

CFramePool::CFramePool() : m_pending(0) { Reset(); }

CFramePool::~CFramePool() { Reset(); }

void CFramePool::Reset() {
    while (!m_frames.empty()) {
        CVideoFrame* oldest = m_frames.back();
        m_frames.pop_back();
        delete oldest;
    }
    m_pending.store(0, std::memory_order_relaxed);
}

void CFramePool::CreateFrames(int n) {
    Reset();
    for (int i = 0; i < n; ++i) {
        CVideoFrame* f = new CVideoFrame;
        try {
            // Growing the deque can throw, and the pool does not own f yet, so the handler deletes
            // it. Records queued before that stay until the next Reset.
            m_frames.push_front(f);
        } catch (...) {
            delete f;
            throw;
        }
    }
}

CVideoFrame* CFramePool::At(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= m_frames.size()) return nullptr;
    return m_frames[static_cast<size_t>(i)];
}

CVideoFrame* CFramePool::PushCopy(const CVideoFrame* frame, bool withSource) {
    return Push(frame, withSource, true);
}

CVideoFrame* CFramePool::PushInput(const CVideoFrame* frame, bool withSource) {
    return Push(frame, withSource, false);
}

CVideoFrame* CFramePool::CopyIntoOldest(const CVideoFrame* frame, bool withSource, bool picture) {
    if (m_frames.empty() || !frame) return nullptr;
    CopyFrameInput(*m_frames.back(), frame, withSource, picture);
    return m_frames.back();
}

void CFramePool::MakeOldestNewest() {
    // Records A B C become C A B, so each other record moves one position further from the front.
    if (!m_frames.empty()) std::rotate(m_frames.begin(), m_frames.end() - 1, m_frames.end());
}

CVideoFrame* CFramePool::Push(const CVideoFrame* frame, bool withSource, bool withReference) {
    if (m_frames.empty() || !frame) return nullptr;
    CVideoFrame* oldest = m_frames.back();
    if (withReference)
        oldest->CopyFrom(frame, withSource);
    else
        CopyFrameInput(*oldest, frame, withSource);
    // A rotation moves the record to the front without allocating.
    std::rotate(m_frames.begin(), m_frames.end() - 1, m_frames.end());
    return oldest;
}
