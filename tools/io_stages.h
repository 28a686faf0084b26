// The host's input and output beside the frame loop: a thread that reads
// pictures ahead into a small ring, and one that writes the delivered
// pictures behind it in delivery order. Both are bounded: the reader stays
// a few pictures ahead, and a delivery waits while the writer has a few
// pictures queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "y4m.h"

namespace io {

class ReadAhead {
  public:
    // Reads picture n (pictureBytes long) into picture; results as
    // y4m::ReadFrame (1 a picture, 0 the end, -1 a failure, reason in *error).
    using ReadFn = std::function<int(long long n, uint8_t* picture, std::string* error)>;

    // Reads pictures first, first + 1, ... up to end (end < 0: until the
    // stream ends or fails). peek, when not null, is the stream read: at its
    // end no buffer is taken for a picture that is not there. direct: each
    // picture is read by Next itself, into the caller's buffer (no thread),
    // where no other processor could read beside the caller.
    ReadAhead(size_t pictureBytes, long long first, long long end, std::FILE* peek, ReadFn read,
              bool direct);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next picture, in order: its buffer is swapped into *picture and
    // the buffer *picture held goes back to the reader. Results as ReadFn's.
    int Next(host::PictureBuffer* picture, std::string* error);

  private:
    static constexpr int kDepth = 2;
    struct Slot {
        host::PictureBuffer picture;
        int result = 0;  // kOutOfMemory: the buffer could not be had
        std::string error;
    };
    static constexpr int kOutOfMemory = -2;
    void Loop();

    const size_t m_bytes;
    const long long m_first, m_end;
    std::FILE* const m_peek;
    const ReadFn m_read;
    const bool m_direct;
    long long m_next;  // direct: the picture Next reads
    std::mutex m_lock;
    std::condition_variable m_filled, m_freed;
    Slot m_slots[kDepth];
    int m_head = 0, m_count = 0;
    std::vector<host::PictureBuffer> m_spare;
    bool m_stop = false, m_done = false;
    std::thread m_thread;
};

// A y4m::PartReader on a thread of its own, over one file descriptor.
class TailReader final : public y4m::PartReader {
  public:
    explicit TailReader(int fd);
    ~TailReader() override;
    TailReader(const TailReader&) = delete;
    TailReader& operator=(const TailReader&) = delete;

    void Start(const Part* parts, int count) override;
    bool Wait() override;

  private:
    void Loop();

    const int m_fd;
    std::mutex m_lock;
    std::condition_variable m_changed;
    Part m_parts[3] = {};
    int m_count = 0;
    bool m_pending = false, m_ok = false, m_stop = false;
    std::thread m_thread;
};

class WriteBehind {
  public:
    // direct: every write happens in the caller, as it comes (no copy and
    // no thread), for outputs where a write costs nothing worth hiding or
    // no other processor could take it.
    WriteBehind(std::FILE* out, bool direct);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void Header(const y4m::Header& header);
    // A picture of planes with their own pitches (chroma pitch half the
    // luma's), copied before the call returns; waits while the queue is
    // full.
    void Picture(int width, int height, int64_t start, int64_t stop, const uint8_t* y, int pitch,
                 const uint8_t* u, const uint8_t* v, int chromaPitch);
    // A picture already packed as Y, U, V rows of its width, taken over.
    void Packed(int width, int height, int64_t start, int64_t stop, host::PictureBuffer&& yuv);
    // Returns once everything queued before the call is written (or
    // dropped after a failed write).
    void Drain();
    // Drains and ends the thread; nothing may be queued after it.
    void Finish();
    // A write failed: nothing after it is written.
    bool Failed() const { return m_failed.load(std::memory_order_acquire); }

  private:
    struct Job {
        bool header = false;
        int width = 0, height = 0;
        int64_t start = 0, stop = 0;
        host::PictureBuffer yuv;
    };
    static constexpr long long kDepth = 3;
    void Push(Job&& job);
    void Write(const Job& job);
    void Loop();

    std::FILE* const m_out;
    const bool m_direct;
    std::atomic<bool> m_failed{false};
    std::mutex m_lock;
    std::condition_variable m_queued, m_written;
    y4m::Header m_header;
    // A ring of jobs; it grows only while frames held back for the header
    // go in at once.
    std::vector<Job> m_ring;
    size_t m_head = 0, m_count = 0;
    // Jobs handed in and jobs done; pictures reserved but not yet queued
    // count in m_reserved.
    long long m_pushed = 0, m_done = 0, m_reserved = 0;
    std::vector<host::PictureBuffer> m_spare;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace io
