// Frame records that a filter sends from its own memory toward the host.
//
// A record that reaches the host's delivery callback belongs to the host
// until it signals the record's m_hFree; a record that a later filter only
// copied from is free as soon as that filter's ProcessFrame returns. Every
// later filter either delivers the record it was given or copies from it
// before returning, so whether a record reached the host is known when the
// call that passed it on returns: the shell's delivery marks it on the
// delivering thread.
//
// CHostRecordPool keeps a filter's records and hands them out oldest first,
// each only once the host has released it. Records the host still holds
// when the pool is rebuilt or destroyed stay alive until it releases them.
//
// Threads: a pool is used by one thread at a time (its owner orders
// Create/Clear against Acquire); Send may run on any thread, one record each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvmirel/CVideoFrame.h"
#include "platform/platform.h"

namespace host_records {

// Deletes a record the host has released (or never had); one it still holds
// is kept alive until it signals m_hFree, and deleted by a later Reap.
void Retire(CVideoFrame* frame);
// Deletes the retired records whose m_hFree has been signalled since.
void Reap();
// Called by the shell for every record it hands to the host's callback.
void NoteDelivered(const CVideoFrame* frame);
// Allocates a record's own picture (and source) buffers, owned by the
// record; views and header are the caller's. Throws std::bad_alloc.
void AllocatePictures(CVideoFrame& frame, size_t pictureBytes, size_t sourceBytes);

constexpr uint32_t kPollMs = 10;

}  // namespace host_records

class CHostRecordPool {
  public:
    CHostRecordPool() = default;
    ~CHostRecordPool() { Clear(); }
    CHostRecordPool(const CHostRecordPool&) = delete;
    CHostRecordPool& operator=(const CHostRecordPool&) = delete;

    // Replaces the records with n fresh ones, each with its own picture and
    // source buffers, then set up by setup(record). On a throw the old
    // records stay.
    template <typename Setup>
    void Create(int n, size_t pictureBytes, size_t sourceBytes, Setup&& setup) {
        std::vector<CVideoFrame*> fresh;
        try {
            for (int i = 0; i < n; ++i) {
                fresh.push_back(nullptr);
                fresh.back() = new CVideoFrame;
                host_records::AllocatePictures(*fresh.back(), pictureBytes, sourceBytes);
                setup(*fresh.back());
            }
        } catch (...) {
            for (CVideoFrame* f : fresh) delete f;
            throw;
        }
        Clear();
        m_records.swap(fresh);
    }
    // Retires every record.
    void Clear();
    int Size() const { return static_cast<int>(m_records.size()); }
    CVideoFrame* At(int i) const { return m_records[static_cast<size_t>(i)]; }

    // The oldest record, once the host has released it; null, with nothing
    // taken, once cancelled() is true (asked every kPollMs while waiting) or
    // when the pool is empty.
    template <typename Cancelled>
    CVideoFrame* Acquire(Cancelled&& cancelled) {
        if (m_records.empty()) return nullptr;
        CVideoFrame* rec = m_records[m_next % m_records.size()];
        while (vxp::WaitForEvent(rec->m_hFree, host_records::kPollMs) != vxp::kWaitObject0)
            if (cancelled()) return nullptr;
        ++m_next;
        return rec;
    }

    // Runs pass(rec), which hands an acquired record on (to the next filter
    // or the host); when it did not reach the host, it is free again at once.
    template <typename Pass>
    static int Send(CVideoFrame* rec, Pass&& pass) {
        Watch watch(rec);
        return pass();
    }
    // An acquired record that goes nowhere.
    static void Release(CVideoFrame* rec) { vxp::SetEvent(rec->m_hFree); }

  private:
    // Watches for the delivery of one record on this thread; releases it on
    // leaving unless it was delivered.
    class Watch {
      public:
        explicit Watch(CVideoFrame* rec);
        ~Watch();

      private:
        CVideoFrame* m_rec;
        const CVideoFrame* m_savedRec;
        bool m_savedDelivered;
    };

    std::vector<CVideoFrame*> m_records;
    size_t m_next = 0;
};
