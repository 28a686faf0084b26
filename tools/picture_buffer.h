// The host's picture buffers: vectors whose large blocks come from the
// system on 2 MB pages. A 1080p picture held in small pages takes some 760
// page faults on first touch, each dearer than copying the picture on a
// virtual machine, and the host touches a fresh one for every frame it
// reads ahead, holds back or writes behind until its rings are full.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace host {

template <typename T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        const size_t mapped = Mapped(bytes);
        if (mapped == 0) {
            void* p = std::malloc(bytes ? bytes : 1);
            if (!p) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
        // Over-mapped by a page so that the block starts on a page boundary;
        // the rest goes back at once.
        const size_t span = mapped + kPage;
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t start = (begin + kPage - 1) & ~(kPage - 1);
        if (start > begin) munmap(raw, start - begin);
        if (begin + span > start + mapped)
            munmap(reinterpret_cast<void*>(start + mapped), begin + span - (start + mapped));
        void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
        madvise(p, mapped, MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (!p) return;
        const size_t mapped = Mapped(n * sizeof(T));
        if (mapped == 0)
            std::free(p);
        else
            munmap(p, mapped);
    }
    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const {
        return true;
    }

  private:
    static constexpr size_t kPage = size_t(2) << 20;
    // Whole large pages for a block where the rounding adds at most
    // half (a 1080p picture: 3.0 MB in 4), the block itself from one large
    // page on, else 0: a heap block.
    static size_t Mapped(size_t bytes) {
        if (bytes > SIZE_MAX / 2) return 0;
        const size_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
        if (rounded - bytes <= bytes / 2) return rounded;
        if (bytes < kPage) return 0;
        const size_t small = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return (bytes + small - 1) / small * small;
    }
};

using PictureBuffer = std::vector<uint8_t, LargePageAllocator<uint8_t>>;

}  // namespace host
