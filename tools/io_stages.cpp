/*
 * Moves picture reading and writing off the caller's thread, with one background thread per object
 * and a mutex guarding what the two sides share. ReadAhead fills a ring of pictures that Next
 * hands out in order, TailReader performs one batch of positioned reads between Start and Wait,
 * and WriteBehind queues headers and pictures that its thread writes in the order they were
 * pushed. ReadAhead and WriteBehind also have a direct mode that starts no thread and does the
 * work inside the call. Picture buffers circulate through spare lists, so steady running reuses
 * memory.
 */
#include "io_stages.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace io {

ReadAhead::ReadAhead(size_t pictureBytes, long long first, long long end, std::FILE* peek,
                     ReadFn read, bool direct)
    : m_bytes(pictureBytes),
      m_first(first),
      m_end(end),
      m_peek(peek),
      m_read(std::move(read)),
      m_direct(direct),
      m_next(first) {
    if (m_direct) return;
    m_spare.reserve(kDepth + 2);
    m_thread = std::thread([this] { Loop(); });
}

ReadAhead::~ReadAhead() {
    if (m_direct) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_freed.notify_all();
    // A read under way ends with its picture or its stream.
    m_thread.join();
}

void ReadAhead::Loop() {
    // A negative m_end means no limit, so the loop then runs until a read reports the end or an
    // error.
    for (long long n = m_first; m_end < 0 || n < m_end; ++n) {
        Slot slot;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_freed.wait(guard, [this] { return m_stop || m_count < kDepth; });
            if (m_stop) break;
            if (!m_spare.empty()) {
                slot.picture = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        int c = EOF;
        // One byte of lookahead tells a stream that ended between pictures from one with more to
        // come, and the former gives result 0 without calling m_read. On a read error feof is
        // false, so m_read is still called and reports the failure; pushing back EOF has no
        // effect.
        if (m_peek && (c = std::getc(m_peek)) == EOF && std::feof(m_peek)) {
            slot.result = 0;
        } else {
            if (m_peek) std::ungetc(c, m_peek);
            try {
                slot.picture.resize(m_bytes);
                slot.result = m_read(n, slot.picture.data(), &slot.error);
            } catch (const std::bad_alloc&) {
                slot.result = kOutOfMemory;
            }
        }
        const bool last = slot.result <= 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The slot seen free at the top of the loop is still free: only this thread adds to
            // the ring, and Next can only lower m_count.
            m_slots[(m_head + m_count) % kDepth] = std::move(slot);
            ++m_count;
        }
        m_filled.notify_one();
        if (last) break;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Lets Next return 0 once the queued slots are used up, instead of waiting for a picture that
    // will not come.
    m_done = true;
    m_filled.notify_one();
}

int ReadAhead::Next(host::PictureBuffer* picture, std::string* error) {
    if (m_direct) {
        picture->resize(m_bytes);
        return m_read(m_next++, picture->data(), error);
    }
    std::unique_lock<std::mutex> guard(m_lock);
    m_filled.wait(guard, [this] { return m_count > 0 || m_done; });
    if (m_count == 0) return 0;
    Slot& slot = m_slots[m_head];
    // The caller leaves with the filled buffer, and the one it passed in goes to the spare list
    // for a later read.
    std::swap(*picture, slot.picture);
    if (slot.picture.capacity() > 0) m_spare.push_back(std::move(slot.picture));
    slot.picture = host::PictureBuffer();
    const int result = slot.result;
    *error = std::move(slot.error);
    m_head = (m_head + 1) % kDepth;
    --m_count;
    guard.unlock();
    m_freed.notify_one();
    // An allocation failure on the reading thread is raised here, on the caller's, after the slot
    // has been released.
    if (result == kOutOfMemory) throw std::bad_alloc();
    return result;
}

TailReader::TailReader(int fd) : m_fd(fd) {
    m_thread = std::thread([this] { Loop(); });
}

TailReader::~TailReader() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

// Each Start needs its Wait before the next Start, because Loop clears m_pending when a batch
// ends, whatever was set meanwhile. The destination buffers must stay valid until Wait returns.
void TailReader::Start(const Part* parts, int count) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_count = std::min(count, 3);
        std::copy(parts, parts + m_count, m_parts);
        m_pending = true;
    }
    m_changed.notify_all();
}

bool TailReader::Wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return !m_pending; });
    return m_ok;
}

void TailReader::Loop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stop || m_pending; });
        // Stop is tested before pending work, so a batch not yet picked up at destruction is
        // dropped, while one under way is finished.
        if (m_stop) return;
        Part parts[3];
        const int count = m_count;
        // A private copy lets the reads run without the lock.
        std::copy(m_parts, m_parts + count, parts);
        guard.unlock();
        bool ok = true;
        for (int k = 0; k < count && ok; ++k)
            ok = y4m::ReadAt(m_fd, parts[k].offset, parts[k].dst, parts[k].bytes);
        guard.lock();
        m_ok = ok;
        m_pending = false;
        m_changed.notify_all();
    }
}

WriteBehind::WriteBehind(std::FILE* out, bool direct) : m_out(out), m_direct(direct) {
    if (m_direct) return;
    m_ring.resize(kDepth + 1);
    m_spare.reserve(kDepth + 1);
    m_thread = std::thread([this] { Loop(); });
}

WriteBehind::~WriteBehind() { Finish(); }

void WriteBehind::Write(const Job& job) {
    // After the first failure later jobs are skipped, but Loop still counts them as done, so Drain
    // and Picture do not hang.
    if (Failed()) return;
    bool ok;
    if (job.header) {
        ok = y4m::WriteHeader(m_out, m_header);
    } else {
        const size_t luma = static_cast<size_t>(job.width) * job.height;
        const uint8_t* y = job.yuv.data();
        const std::string times = "XTIME=" + std::to_string(static_cast<long long>(job.start)) +
                                  "," + std::to_string(static_cast<long long>(job.stop));
        // The planes are packed back to back. At 1280x720 luma is 921600 bytes, so u starts at
        // 921600 and v at 921600 * 5 / 4 = 1152000.
        ok = y4m::WriteFrame(m_out, times, job.width, job.height, y, job.width, y + luma,
                             y + luma * 5 / 4, job.width / 2);
    }
    if (!ok) m_failed.store(true, std::memory_order_release);
}

// Never waits for room: a full ring is doubled instead. Only Picture holds its caller back.
void WriteBehind::Push(Job&& job) {
    if (m_direct) {
        Write(job);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_count == m_ring.size()) {
            // Unroll the ring into a larger one, oldest first.
            std::vector<Job> larger(m_ring.size() * 2);
            // With five slots and m_head at 3, the jobs in slots 3, 4, 0, 1, 2 move to 0 to 4,
            // which keeps the writing order.
            for (size_t k = 0; k < m_count; ++k)
                larger[k] = std::move(m_ring[(m_head + k) % m_ring.size()]);
            m_ring = std::move(larger);
            m_head = 0;
        }
        m_ring[(m_head + m_count) % m_ring.size()] = std::move(job);
        ++m_count;
        ++m_pushed;
    }
    m_queued.notify_one();
}

void WriteBehind::Header(const y4m::Header& header) {
    if (m_direct) {
        m_header = header;
    } else {
        std::lock_guard<std::mutex> guard(m_lock);
        m_header = header;  // read by the writer only after this job is queued
    }
    Job job;
    job.header = true;
    Push(std::move(job));
}

void WriteBehind::Picture(int width, int height, int64_t start, int64_t stop, const uint8_t* y,
                          int pitch, const uint8_t* u, const uint8_t* v, int chromaPitch) {
    if (m_direct) {
        if (Failed()) return;
        const std::string times = "XTIME=" + std::to_string(static_cast<long long>(start)) + "," +
                                  std::to_string(static_cast<long long>(stop));
        if (!y4m::WriteFrame(m_out, times, width, height, y, pitch, u, v, chromaPitch))
            m_failed.store(true, std::memory_order_release);
        return;
    }
    Job job;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Counts jobs queued or being written plus buffers other callers are still filling. Were
        // kDepth 4, two queued and one being written would let one more in. A failed write also
        // ends the wait, as Loop signals after every job.
        m_written.wait(guard,
                       [this] { return Failed() || m_pushed - m_done + m_reserved < kDepth; });
        if (Failed()) return;
        if (!m_spare.empty()) {
            job.yuv = std::move(m_spare.back());
            m_spare.pop_back();
        }
        // Holds a place while the copy below runs without the lock.
        ++m_reserved;
    }
    const size_t w = width, rows = height, cw = w / 2, crows = rows / 2;
    try {
        job.yuv.resize(w * rows + 2 * cw * crows);
    } catch (...) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Without giving the place back, each failed allocation would shrink the usable depth for
        // good.
        --m_reserved;
        m_written.notify_all();
        throw;
    }
    uint8_t* to = job.yuv.data();
    // Each call advances the write position, so the order y, u, v below sets the layout that Write
    // expects.
    auto plane = [&to](const uint8_t* from, size_t bytes, size_t count, size_t stride) {
        if (stride == bytes) {
            std::memcpy(to, from, bytes * count);
            to += bytes * count;
            return;
        }
        for (size_t r = 0; r < count; ++r, to += bytes) std::memcpy(to, from + r * stride, bytes);
    };
    plane(y, w, rows, pitch);
    plane(u, cw, crows, chromaPitch);
    plane(v, cw, crows, chromaPitch);
    job.width = width;
    job.height = height;
    job.start = start;
    job.stop = stop;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_reserved;
    }
    Push(std::move(job));
}

void WriteBehind::Packed(int width, int height, int64_t start, int64_t stop,
                         host::PictureBuffer&& yuv) {
    Job job;
    job.width = width;
    job.height = height;
    job.start = start;
    job.stop = stop;
    job.yuv = std::move(yuv);
    Push(std::move(job));
}

void WriteBehind::Loop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_queued.wait(guard, [this] { return m_stop || m_count > 0; });
        if (m_count == 0) return;  // stopped, everything written
        // The job leaves the ring before the lock is dropped, since Push may replace the ring
        // during the write.
        Job job = std::move(m_ring[m_head]);
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        guard.unlock();
        Write(job);
        guard.lock();
        // Held frames' buffers beyond the pool's depth are let go.
        if (job.yuv.capacity() > 0 && m_spare.size() < static_cast<size_t>(kDepth))
            m_spare.push_back(std::move(job.yuv));
        // Counted only after the write, so Drain waits for the job being written as well as the
        // queued ones.
        ++m_done;
        m_written.notify_all();
    }
}

void WriteBehind::Drain() {
    if (m_direct) return;
    std::unique_lock<std::mutex> guard(m_lock);
    // Fixed on entry, so jobs pushed by others during the wait do not prolong it.
    const long long target = m_pushed;
    m_written.wait(guard, [this, target] { return m_done >= target; });
}

// Writes everything still queued before returning. A second call, such as the destructor's, finds
// no joinable thread and does nothing. Nothing may be queued afterwards, as no thread is left to
// take it.
void WriteBehind::Finish() {
    if (m_direct || !m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_queued.notify_one();
    m_thread.join();
}

}  // namespace io
