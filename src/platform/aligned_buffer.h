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
    ~AlignedBuffer() { AlignedFree(m_data); }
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
        T* p = static_cast<T*>(AlignedAlloc(bytes, alignment));
        if (zero)
            std::memset(static_cast<void*>(p), 0, bytes);
        else if (slack)
            std::memset(static_cast<void*>(p + count), 0, slack * sizeof(T));
        AlignedFree(m_data);
        m_data = p;
        m_size = count;
    }
    void Release() {
        AlignedFree(m_data);
        m_data = nullptr;
        m_size = 0;
    }
    void Fill(const T& v) {
        for (size_t i = 0; i < m_size; ++i) m_data[i] = v;
    }
    void swap(AlignedBuffer& o) noexcept {
        std::swap(m_data, o.m_data);
        std::swap(m_size, o.m_size);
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
    T* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace vxp
