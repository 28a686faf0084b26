// The one aligned buffer type. Allocation happens before anything is
// replaced: a failed Allocate leaves the buffer as it was.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace vxp {

template <typename T>
class AlignedBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "pixel and table storage only");

  public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t count, size_t alignment = 64, bool zero = true) {
        Allocate(count, alignment, zero);
    }
    ~AlignedBuffer() { Free(m_data, m_bytes, m_mapped); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& o) noexcept { swap(o); }
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
        if (this != &o) {
            AlignedBuffer tmp(std::move(o));
            swap(tmp);
        }
        return *this;
    }

    // Throws std::bad_alloc and then leaves the old contents in place.
    // `slack` extra elements are allocated (and zeroed) past size() for
    // vector reads that run over the end.
    void Allocate(size_t count, size_t alignment = 64, bool zero = true, size_t slack = 0) {
        if (count > (SIZE_MAX - slack) / sizeof(T)) throw std::bad_alloc();
        size_t bytes = (count + slack) * sizeof(T);
        T* p;
        const bool mapped = Mapped(bytes, alignment);
        if (mapped) {
            // Fresh pages read as zero; untouched ones cost no memory.
            p = static_cast<T*>(MapZeroedPages(bytes));
        } else {
            p = static_cast<T*>(AlignedAlloc(bytes, alignment));
            if (zero)
                std::memset(static_cast<void*>(p), 0, bytes);
            else if (slack)
                std::memset(static_cast<void*>(p + count), 0, slack * sizeof(T));
        }
        Free(m_data, m_bytes, m_mapped);
        m_data = p;
        m_size = count;
        m_bytes = bytes;
        m_mapped = mapped;
    }
    void Release() {
        Free(m_data, m_bytes, m_mapped);
        m_data = nullptr;
        m_size = 0;
        m_bytes = 0;
        m_mapped = false;
    }
    void Fill(const T& v) {
        for (size_t i = 0; i < m_size; ++i) m_data[i] = v;
    }
    void swap(AlignedBuffer& o) noexcept {
        std::swap(m_data, o.m_data);
        std::swap(m_size, o.m_size);
        std::swap(m_bytes, o.m_bytes);
        std::swap(m_mapped, o.m_mapped);
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }

  private:
    // Picture-sized blocks come straight from the system as zero pages:
    // zero-filling them would touch (and commit) every page of buffers that
    // are written before they are read, or never used at all. The sanitizer
    // builds keep every block on the heap, where overruns are caught.
    static bool Mapped(size_t bytes, size_t alignment) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        (void)bytes;
        (void)alignment;
        return false;
#else
        return bytes >= kMapThreshold && alignment <= 4096;
#endif
    }
    static void Free(T* p, size_t bytes, bool mapped) {
        if (!p) return;
        if (mapped)
            UnmapPages(p, bytes);
        else
            AlignedFree(p);
    }
    static constexpr size_t kMapThreshold = size_t(1) << 18;

    T* m_data = nullptr;
    size_t m_size = 0;
    size_t m_bytes = 0;
    bool m_mapped = false;
};

}  // namespace vxp
