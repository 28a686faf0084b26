/*
 * Manages records lent to the host, taking a signalled m_hFree as the sign that the host is done
 * with one. Retired records still held are parked in a process-wide list, which Reap thins out as
 * they are released. Thread-local state ties a Send to a delivery made inside it: Watch names the
 * record, NoteDelivered marks it, and the Watch destructor releases it if no mark was made.
 */
#include "framework/host_records.h"

#include <algorithm>
#include <mutex>

#include "framework/frame_storage.h"

namespace {

// Reachable from here, so never reported as leaked.
struct ParkedRecords {
    std::mutex lock;
    std::vector<CVideoFrame*> records;
};
ParkedRecords& Parked() {
    static ParkedRecords* parked = new ParkedRecords;
    return *parked;
}

bool Released(CVideoFrame* f) { return vxp::WaitForEvent(f->m_hFree, 0) == vxp::kWaitObject0; }

// The record being sent on from this thread, and whether the shell handed
// it to the host meanwhile.
thread_local const CVideoFrame* t_watched = nullptr;
thread_local bool t_delivered = false;

}  // namespace

namespace host_records {

void Retire(CVideoFrame* f) {
    if (!f) return;
    if (Released(f)) {
        delete f;
        return;
    }
    ParkedRecords& p = Parked();
    std::lock_guard<std::mutex> guard(p.lock);
    p.records.push_back(f);
}

void Reap() {
    ParkedRecords& p = Parked();
    std::lock_guard<std::mutex> guard(p.lock);
    auto gone = [](CVideoFrame* f) {
        if (!Released(f)) return false;
        delete f;
        return true;
    };
    p.records.erase(std::remove_if(p.records.begin(), p.records.end(), gone), p.records.end());
}

void NoteDelivered(const CVideoFrame* frame) {
    if (frame && frame == t_watched) t_delivered = true;
}

void AllocatePictures(CVideoFrame& frame, size_t pictureBytes, size_t sourceBytes) {
    if (!frame.m_storage) frame.m_storage = new CVideoFrameStorage;
    // Both allocations go into a local first, so a throw leaves the record's existing buffers in
    // place. After the swaps, the old buffers are freed with this local.
    CVideoFrameStorage fresh;
    fresh.picture.Allocate(pictureBytes, 64, true, 64);
    if (sourceBytes) fresh.source.Allocate(sourceBytes, 64, true, 64);
    frame.m_storage->picture.swap(fresh.picture);
    frame.m_storage->source.swap(fresh.source);
    frame.m_picture = YuvBuffer{};
    frame.m_source = YuvBuffer{};
    frame.m_picture.m_buffer = frame.m_storage->picture.data();
    if (sourceBytes) frame.m_source.m_buffer = frame.m_storage->source.data();
}

}  // namespace host_records

void CHostRecordPool::Clear() {
    for (CVideoFrame* f : m_records) host_records::Retire(f);
    m_records.clear();
    m_next = 0;
    host_records::Reap();
}

CHostRecordPool::Watch::Watch(CVideoFrame* rec)
    : m_rec(rec), m_savedRec(t_watched), m_savedDelivered(t_delivered) {
    t_watched = rec;
    t_delivered = false;
}

CHostRecordPool::Watch::~Watch() {
    // Read before the saved values are restored, since that overwrites t_delivered. The restore
    // lets a Send nested in another on the same thread keep the outer one's mark.
    const bool delivered = t_delivered;
    t_watched = m_savedRec;
    t_delivered = m_savedDelivered;
    if (!delivered) Release(m_rec);
}
