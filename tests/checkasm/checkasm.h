// Shared machinery of the kernel check: every SIMD kernel runs against its C
// reference on the same random inputs, at every short width (all the vector
// tails) and at real picture widths, from pointers off the vector alignment.
// Inputs end exactly where a kernel may stop reading, so AddressSanitizer
// catches an over-read; outputs carry guard bytes after every row, so a
// stray write shows even when both forms make it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace checkasm {

constexpr int kGuardBytes = 16;
constexpr uint8_t kCanary = 0xA5;

// Every width from 1 to 70 (all tails of 8- and 16-wide vectors, and rows
// shorter than one vector), then a few real picture widths, odd ones too.
// With a `multiple`, short widths that are not one are left out and picture
// widths are raised to the next one.
inline std::vector<int> Widths(int minimum = 1, int multiple = 1) {
    std::vector<int> out;
    for (int w = std::max(minimum, 1); w <= 70; ++w)
        if (w % multiple == 0) out.push_back(w);
    for (int w : {683, 1366, 1920}) out.push_back((w + multiple - 1) / multiple * multiple);
    return out;
}

// A fixed seed per kernel and size, so a reported case repeats.
inline uint32_t Seed(std::string_view kernel, int size) {
    uint32_t h = 2166136261u;
    for (char c : kernel) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return (h ^ static_cast<uint32_t>(size)) * 16777619u;
}

class Rng {
  public:
    explicit Rng(uint32_t seed) : m_gen(seed) {}
    // Uniform in lo..hi, both included.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_gen); }
    bool Chance(int percent) { return Int(0, 99) < percent; }

  private:
    std::mt19937 m_gen;
};

// What random inputs look like. Noise alone rarely reaches the branches that
// need flat areas, steps on a block grid or saturated values.
enum class Content { kNoise, kSmooth, kBlocky, kExtremes };
constexpr Content kAllContent[] = {Content::kNoise, Content::kSmooth, Content::kBlocky,
                                   Content::kExtremes};

inline const char* Name(Content c) {
    switch (c) {
        case Content::kNoise:
            return "noise";
        case Content::kSmooth:
            return "smooth";
        case Content::kBlocky:
            return "blocky";
        case Content::kExtremes:
            return "extremes";
    }
    return "?";
}

// One value of a picture of the content at (x, y), in lo..hi. `level` is a
// per-picture value drawn once so that the smooth and blocky pictures differ
// between cases.
inline int ContentValue(Content c, Rng& rng, int x, int y, int lo, int hi, int level) {
    const int span = hi - lo;
    int v = lo;
    switch (c) {
        case Content::kNoise:
            return rng.Int(lo, hi);
        case Content::kSmooth:
            v = lo +
                static_cast<int>((static_cast<int64_t>(x * 3 + y * 2 + level) % 97) * span / 96) +
                rng.Int(-2, 2);
            break;
        case Content::kBlocky: {
            const uint32_t block = static_cast<uint32_t>((x / 8) * 7919 + (y / 8) * 104729 + level);
            v = lo + static_cast<int>((block * 2654435761u >> 24) % 17) * span / 32 + span / 4 +
                rng.Int(-1, 1);
            break;
        }
        case Content::kExtremes: {
            const int k = rng.Int(0, 5);
            v = k == 0   ? lo
                : k == 1 ? hi
                : k == 2 ? lo + rng.Int(0, 3)
                : k == 3 ? hi - rng.Int(0, 3)
                         : rng.Int(lo, hi);
            break;
        }
    }
    return std::clamp(v, lo, hi);
}

constexpr int kAsAfter = -(1 << 30);

// Rows of T with a stride, placed off the 16-byte alignment.
struct Geometry {
    int width = 1;  // elements per row a kernel reads or writes
    int rows = 1;
    int before = 0;  // readable elements before each row
    int after = 0;   // readable elements after each row
    // Readable elements after the last row's width (kAsAfter: after).
    int tail = kAsAfter;
    // Guard bytes after every row (and before the first): outputs. Inputs
    // have none, so the last row ends the allocation.
    bool guarded = true;
    int misalign = 1;  // elements the first row starts past a 16-byte boundary
};

template <class T>
class Plane {
  public:
    explicit Plane(const Geometry& g) : m_g(g) {
        m_guard = g.guarded ? (kGuardBytes + int(sizeof(T)) - 1) / int(sizeof(T)) : 0;
        m_stride = g.before + g.width + g.after + m_guard;
        m_origin = static_cast<size_t>(m_guard + g.misalign + g.before);
        const int tail = (g.tail == kAsAfter ? g.after : g.tail);
        m_size = m_origin + static_cast<size_t>(g.rows - 1) * m_stride + g.width + tail + m_guard;
        Allocate();
        std::memset(m_data, kCanary, m_size * sizeof(T));
    }
    Plane(const Plane& o) : m_g(o.m_g), m_guard(o.m_guard), m_stride(o.m_stride) {
        m_origin = o.m_origin;
        m_size = o.m_size;
        Allocate();
        std::memcpy(m_data, o.m_data, m_size * sizeof(T));
    }
    Plane& operator=(const Plane&) = delete;
    ~Plane() { ::operator delete[](m_data, std::align_val_t(16)); }

    T* Row(int y = 0) { return m_data + m_origin + static_cast<ptrdiff_t>(y) * m_stride; }
    const T* Row(int y = 0) const {
        return m_data + m_origin + static_cast<ptrdiff_t>(y) * m_stride;
    }
    T& At(int x, int y = 0) { return Row(y)[x]; }
    // Elements; kernels taking byte strides get StrideBytes().
    int Stride() const { return m_stride; }
    int StrideBytes() const { return m_stride * int(sizeof(T)); }
    const Geometry& Shape() const { return m_g; }

    // Random values in lo..hi over the rows; the margins (readable, but
    // wide for large strides) get a cheap pattern in the same range.
    void Fill(Rng& rng, Content c, int lo, int hi) {
        const int level = rng.Int(0, 1 << 20);
        ForEachReadable([&](int x, int y, T& v) {
            v = static_cast<T>(x >= 0 && x < m_g.width
                                   ? ContentValue(c, rng, x, y, lo, hi, level)
                                   : lo + (x * 31 + y * 17 + level) % (hi - lo + 1));
        });
    }
    // Values f(x, y) over every readable element.
    template <class F>
    void Set(F f) {
        ForEachReadable([&](int x, int y, T& v) { v = static_cast<T>(f(x, y)); });
    }

    // Where element i of the storage lies: row and column (which may be in
    // a margin or a guard), and whether a kernel may write it.
    struct Place {
        long long x, y;
        bool inside, guard;
    };
    Place Locate(size_t i) const {
        const long long rel = static_cast<long long>(i) - static_cast<long long>(m_origin);
        long long y = rel >= 0 ? rel / m_stride : 0;
        long long x = rel >= 0 ? rel - y * m_stride : rel;
        // A column past the row's readable span is the guard after it or the
        // left margin of the next row.
        if (x >= m_g.width + m_g.after && y < m_g.rows - 1) {
            x -= m_stride;
            ++y;
        }
        Place p{x, y, false, false};
        const long long end = y == m_g.rows - 1 ? m_g.width + Tail() : m_g.width + m_g.after;
        p.inside = y >= 0 && y < m_g.rows && x >= 0 && x < m_g.width;
        p.guard = y < 0 || y >= m_g.rows || x < -m_g.before || x >= end;
        return p;
    }

    const T* Storage() const { return m_data; }
    size_t StorageSize() const { return m_size; }

  private:
    int Tail() const { return m_g.tail == kAsAfter ? m_g.after : m_g.tail; }
    void Allocate() {
        m_data = static_cast<T*>(::operator new[](m_size * sizeof(T), std::align_val_t(16)));
    }
    template <class F>
    void ForEachReadable(F f) {
        for (int y = 0; y < m_g.rows; ++y) {
            const int end = y == m_g.rows - 1 ? m_g.width + Tail() : m_g.width + m_g.after;
            for (int x = -m_g.before; x < end; ++x) f(x, y, Row(y)[x]);
        }
    }

    Geometry m_g;
    int m_guard = 0;
    int m_stride = 0;
    size_t m_origin = 0;
    size_t m_size = 0;
    T* m_data = nullptr;
};

// Inputs: no guard, the allocation ends where reading must stop.
inline Geometry In(int width, int rows = 1, int misalign = 1) {
    return Geometry{.width = width, .rows = rows, .guarded = false, .misalign = misalign};
}
// Outputs: guard bytes around every row.
inline Geometry Out(int width, int rows = 1, int misalign = 1) {
    return Geometry{.width = width, .rows = rows, .guarded = true, .misalign = misalign};
}

// The plane the reference wrote against the one the SIMD form wrote (both
// from the same start): the first differing element with its position and
// both values, then any guard element either form changed.
template <class T>
::testing::AssertionResult Same(const Plane<T>& ref, const Plane<T>& simd) {
    if (ref.StorageSize() != simd.StorageSize())
        return ::testing::AssertionFailure() << "planes of different layout compared";
    for (size_t i = 0; i < ref.StorageSize(); ++i) {
        if (ref.Storage()[i] == simd.Storage()[i]) continue;
        const auto p = ref.Locate(i);
        return ::testing::AssertionFailure()
               << "first mismatch at x " << p.x << ", y " << p.y
               << (p.inside  ? ""
                   : p.guard ? " (guard)"
                             : " (outside the written row)")
               << ": reference " << +ref.Storage()[i] << ", simd " << +simd.Storage()[i];
    }
    for (size_t i = 0; i < ref.StorageSize(); ++i) {
        const auto p = ref.Locate(i);
        if (!p.guard) continue;
        T canary;
        std::memset(&canary, kCanary, sizeof(T));
        if (ref.Storage()[i] != canary)
            return ::testing::AssertionFailure()
                   << "both forms wrote the guard at x " << p.x << ", y " << p.y;
    }
    return ::testing::AssertionSuccess();
}

// Case label for failure messages.
inline std::string Label(std::string_view kernel, int width, uint32_t seed,
                         std::string_view more = {}) {
    std::string s(kernel);
    s += " width " + std::to_string(width) + " seed " + std::to_string(seed);
    if (!more.empty()) {
        s += ' ';
        s += more;
    }
    return s;
}

// A reference's and a SIMD form's copy of the same starting plane.
template <class T>
struct Pair {
    explicit Pair(const Geometry& g) : ref(g), simd(ref) {}
    // Both start from the values f(x, y) (in-place kernels).
    template <class F>
    Pair(const Geometry& g, F f) : ref(g), simd((ref.Set(f), ref)) {}
    Plane<T> ref;
    Plane<T> simd;
};

template <class T>
::testing::AssertionResult Same(const Pair<T>& p) {
    return Same(p.ref, p.simd);
}

// Misalignment in elements that varies with the case, 16-byte aligned
// included.
template <class T>
int Misalign(int k) {
    return (k * 5) % (16 / int(sizeof(T)));
}

// Runs f(width, content, rng) for every width and content with a seed of its
// own, labelled in every failure; stops at the first fatal failure.
template <class F>
void ForEachCase(std::string_view kernel, const std::vector<int>& widths, F f) {
    for (int w : widths)
        for (Content c : kAllContent) {
            const uint32_t seed = Seed(kernel, w * 4 + static_cast<int>(c));
            Rng rng(seed);
            SCOPED_TRACE(Label(kernel, w, seed, Name(c)));
            f(w, c, rng);
            if (::testing::Test::HasFatalFailure()) return;
        }
}

}  // namespace checkasm
