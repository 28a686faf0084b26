#include "kernels/motion_search.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/worker_thread.h"
#include "kernels/avx2.h"
#include "platform/platform.h"

const MotionVector g_diamondOffsets[8] = {{0, 2}, {-1, 1},  {1, 1},  {-2, 0},
                                          {2, 0}, {-1, -1}, {1, -1}, {0, -2}};
const MotionVector g_crossOffsets[4] = {{0, 1}, {-1, 0}, {1, 0}, {0, -1}};

// The diamond alone only reaches vectors of even |x| + |y|; the cross then
// refines around wherever the diamond settled.
const MotionPatternStage MotionSearchContext::m_pattern[2] = {{8, g_diamondOffsets},
                                                              {4, g_crossOffsets}};

namespace {

constexpr int kEarlyStopSad = 1024;
constexpr int kNoVectorSad = 2048;
constexpr int kAnchorMaxZeroSad = 4096;
constexpr int kAnchorMinActivity = 2048;
// Keeps every pixel index of a context inside int.
constexpr size_t kMaxPixels = size_t(1) << 30;

int Sad16x16C(const uint8_t* a, const uint8_t* b, int stride) {
    int sum = 0;
    for (int y = 0; y < 16; ++y, a += stride, b += stride)
        for (int x = 0; x < 16; ++x) sum += std::abs(int(a[x]) - int(b[x]));
    return sum;
}

int ActivityC(const uint8_t* p, int stride, int n) {
    if (n < 2) return 0;
    int sum = 0;
    for (int y = 0; y < n - 1; ++y, p += stride)
        for (int x = 0; x < n; ++x)
            sum += std::abs(int(p[x + 1]) - int(p[x])) + std::abs(int(p[x + stride]) - int(p[x]));
    return sum;
}
int Activity16C(const uint8_t* p, int stride) { return ActivityC(p, stride, 16); }
int Activity8C(const uint8_t* p, int stride) { return ActivityC(p, stride, 8); }

#define KVM_SAD_ROWS(r0, r1)                                                                    \
    do {                                                                                        \
        acc0 = _mm_add_epi64(                                                                   \
            acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (r0)*s)),   \
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + (r0)*s)))); \
        acc1 = _mm_add_epi64(                                                                   \
            acc1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (r1)*s)),   \
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + (r1)*s)))); \
    } while (0)

inline int HorizontalSum(__m128i acc0, __m128i acc1) {
    acc0 = _mm_add_epi64(acc0, acc1);
    acc0 = _mm_add_epi64(acc0, _mm_srli_si128(acc0, 8));
    return _mm_cvtsi128_si32(acc0);
}

inline __attribute__((always_inline)) int Sad16x16Sse2(const uint8_t* a, const uint8_t* b,
                                                       int stride) {
    const ptrdiff_t s = stride;
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    KVM_SAD_ROWS(0, 1);
    KVM_SAD_ROWS(2, 3);
    KVM_SAD_ROWS(4, 5);
    KVM_SAD_ROWS(6, 7);
    KVM_SAD_ROWS(8, 9);
    KVM_SAD_ROWS(10, 11);
    KVM_SAD_ROWS(12, 13);
    KVM_SAD_ROWS(14, 15);
    return HorizontalSum(acc0, acc1);
}

// The SAD when it is below `limit`, otherwise some value >= limit: the rows
// left after half the block are skipped once the cost cannot win.
inline __attribute__((always_inline)) int Sad16x16Below(const uint8_t* a, const uint8_t* b,
                                                        int stride, int limit) {
    const ptrdiff_t s = stride;
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    KVM_SAD_ROWS(0, 1);
    KVM_SAD_ROWS(2, 3);
    KVM_SAD_ROWS(4, 5);
    KVM_SAD_ROWS(6, 7);
    const int half = HorizontalSum(acc0, acc1);
    if (half >= limit) return half;
    KVM_SAD_ROWS(8, 9);
    KVM_SAD_ROWS(10, 11);
    KVM_SAD_ROWS(12, 13);
    KVM_SAD_ROWS(14, 15);
    return HorizontalSum(acc0, acc1);
}
#undef KVM_SAD_ROWS

int Sad16x16Entry(const uint8_t* a, const uint8_t* b, int stride) {
    return Sad16x16Sse2(a, b, stride);
}

// Never loads row 15 shifted by one: that byte may lie past the plane.
int Activity16Sse2(const uint8_t* p, int stride) {
    __m128i acc = _mm_setzero_si128();
    __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    for (int y = 0; y < 15; ++y, p += stride) {
        __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(row, right));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(row, below));
        row = below;
    }
    acc = _mm_add_epi64(acc, _mm_srli_si128(acc, 8));
    return _mm_cvtsi128_si32(acc);
}

int Activity8Sse2(const uint8_t* p, int stride) {
    __m128i acc = _mm_setzero_si128();
    __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    for (int y = 0; y < 7; ++y, p += stride) {
        __m128i right = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1));
        __m128i below = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(row, right));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(row, below));
        row = below;
    }
    return _mm_cvtsi128_si32(acc);
}

int ActivitySse2(const uint8_t* p, int stride, int n) {
    if (n == 16) return Activity16Sse2(p, stride);
    if (n == 8) return Activity8Sse2(p, stride);
    return ActivityC(p, stride, n);
}

void Sads16x16C(const uint8_t* cur, const uint8_t* const* refs, int n, int stride, int* out) {
    for (int i = 0; i < n; ++i) out[i] = Sad16x16C(refs[i], cur, stride);
}

void Sads16x16Sse2(const uint8_t* cur, const uint8_t* const* refs, int n, int stride, int* out) {
    for (int i = 0; i < n; ++i) out[i] = Sad16x16Sse2(refs[i], cur, stride);
}

// ---- AVX2: two rows of 16 per 256-bit register ----

// Rows p and p + s in the low and high halves.
KVMIREL_AVX2 __attribute__((always_inline)) inline __m256i LoadRowPair(const uint8_t* p,
                                                                       ptrdiff_t s) {
    return LoadTwo16(p, p + s);
}

KVMIREL_AVX2 __attribute__((always_inline)) inline int SumLanes(__m256i acc) {
    __m128i v = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    v = _mm_add_epi64(v, _mm_srli_si128(v, 8));
    return _mm_cvtsi128_si32(v);
}

KVMIREL_AVX2 int Sad16x16Avx2(const uint8_t* a, const uint8_t* b, int stride) {
    const ptrdiff_t s = stride;
    __m256i acc0 = _mm256_sad_epu8(LoadRowPair(a, s), LoadRowPair(b, s));
    __m256i acc1 = _mm256_sad_epu8(LoadRowPair(a + 2 * s, s), LoadRowPair(b + 2 * s, s));
    for (int r = 4; r < 16; r += 4) {
        acc0 = _mm256_add_epi64(
            acc0, _mm256_sad_epu8(LoadRowPair(a + r * s, s), LoadRowPair(b + r * s, s)));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(LoadRowPair(a + (r + 2) * s, s),
                                                      LoadRowPair(b + (r + 2) * s, s)));
    }
    return SumLanes(_mm256_add_epi64(acc0, acc1));
}

// The current block stays in eight registers across the positions, so each
// position costs only its own sixteen row loads.
KVMIREL_AVX2 void Sads16x16Avx2(const uint8_t* cur, const uint8_t* const* refs,
                                                   int n, int stride, int* out) {
    const ptrdiff_t s = stride;
    __m256i c[8];
    for (int k = 0; k < 8; ++k) c[k] = LoadRowPair(cur + 2 * k * s, s);
    for (int i = 0; i < n; ++i) {
        const uint8_t* r = refs[i];
        __m256i acc0 = _mm256_sad_epu8(LoadRowPair(r, s), c[0]);
        __m256i acc1 = _mm256_sad_epu8(LoadRowPair(r + 2 * s, s), c[1]);
        for (int k = 2; k < 8; k += 2) {
            acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(LoadRowPair(r + 2 * k * s, s), c[k]));
            acc1 = _mm256_add_epi64(acc1,
                                    _mm256_sad_epu8(LoadRowPair(r + 2 * (k + 1) * s, s), c[k + 1]));
        }
        out[i] = SumLanes(_mm256_add_epi64(acc0, acc1));
    }
}

// Rows y and y + 1 of the block side by side; row 14's pair would load row 16
// shifted by one, which may lie past the plane, so the last row goes alone.
KVMIREL_AVX2 int Activity16Avx2(const uint8_t* p, int stride) {
    const ptrdiff_t s = stride;
    __m256i acc = _mm256_setzero_si256();
    __m256i rows = LoadRowPair(p, s);
    for (int y = 0; y < 14; y += 2, p += 2 * s) {
        const __m256i next = LoadRowPair(p + 2 * s, s);
        const __m256i right = LoadRowPair(p + 1, s);
        const __m256i below = _mm256_permute2x128_si256(rows, next, 0x21);
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(rows, right));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(rows, below));
        rows = next;
    }
    // Row 14 against its right neighbour and row 15.
    const __m128i row = _mm256_castsi256_si128(rows);
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    __m128i last = _mm_add_epi64(_mm_sad_epu8(row, right),
                                 _mm_sad_epu8(row, _mm256_extracti128_si256(rows, 1)));
    last = _mm_add_epi64(
        last, _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
    last = _mm_add_epi64(last, _mm_srli_si128(last, 8));
    return _mm_cvtsi128_si32(last);
}

KVMIREL_AVX2 int ActivityAvx2(const uint8_t* p, int stride, int n) {
    if (n == 16) return Activity16Avx2(p, stride);
    if (n == 8) return Activity8Sse2(p, stride);
    return ActivityC(p, stride, n);
}

const MotionKernels kMotionC = {Sad16x16C, Activity16C, Activity8C, ActivityC, Sads16x16C};
const MotionKernels kMotionSse2 = {Sad16x16Entry, Activity16Sse2, Activity8Sse2, ActivitySse2,
                                   Sads16x16Sse2};
const MotionKernels kMotionAvx2 = {Sad16x16Avx2, Activity16Avx2, Activity8Sse2, ActivityAvx2,
                                   Sads16x16Avx2};

}  // namespace

int Sad16x16(const uint8_t* a, const uint8_t* b, int stride) { return Sad16x16Sse2(a, b, stride); }

int BlockActivity(const uint8_t* p, int stride, int n) { return ActivitySse2(p, stride, n); }

namespace {

// Visit marks over the whole plane (the context's own map).
struct PlaneMarks {
    int32_t* map;
    size_t stride;
    int32_t stamp;
    // The mark to set once (px, py) is tried, or null when this search has
    // tried it already.
    int32_t* Untried(int px, int py) const {
        int32_t& mark = map[size_t(py) * stride + px];
        return mark == stamp ? nullptr : &mark;
    }
    void Mark(int32_t* mark, int, int) const { *mark = stamp; }
};

// Visit marks of the positions a search tried last, in a table that stays
// in the L1 cache: a position takes the entry of its low coordinate bits,
// so the positions of one descent (a few pixels apart) keep theirs, and an
// entry only ever says "tried" for the very position and stamp it was
// written for. A far position may take over an entry, and the one it held
// is then measured again if the search comes back to it: that costs a SAD
// but never a result, since a position tried before cannot beat the best
// cost, which only falls, and every comparison with it is strict.
struct RecentMarks {
    VisitMark* table;
    int32_t stride;
    int32_t stamp;
    VisitMark* Slot(int px, int py) const { return table + (((py & 15) << 5) | (px & 31)); }
    VisitMark* Untried(int px, int py) const {
        VisitMark* e = Slot(px, py);
        return e->m_stamp == stamp && e->m_position == py * stride + px ? nullptr : e;
    }
    void Mark(VisitMark* e, int px, int py) const {
        e->m_position = py * stride + px;
        e->m_stamp = stamp;
    }
    // The block's own position, tried before the search starts.
    void MarkTried(int px, int py) const { Mark(Slot(px, py), px, py); }
};
static_assert(kVisitMarkEntries == 32 * 16, "RecentMarks::Slot covers the table");

inline void Append(MotionVector* candidates, int32_t& count, int32_t& maxCandidate, int32_t x,
                   int32_t y) {
    if (count >= 8) return;
    candidates[count++] = MotionVector{x, y};
    const int32_t size = std::abs(x) + std::abs(y);
    if (size > maxCandidate) maxCandidate = size;
}

}  // namespace

const MotionKernels& GetMotionKernels(bool simd) {
    if (!simd) return kMotionC;
    static const MotionKernels& best = vxp::CpuHasAvx2() ? kMotionAvx2 : kMotionSse2;
    return best;
}
const MotionKernels& GetMotionKernelsSse2() { return kMotionSse2; }
const MotionKernels* GetMotionKernelsAvx2() { return vxp::CpuHasAvx2() ? &kMotionAvx2 : nullptr; }

MotionSearchContext::MotionSearchContext()
    : m_allocated(false),
      m_searchRange(0),
      m_borderBlocks(0),
      m_blockCount(0),
      m_width(0),
      m_height(0),
      m_blocksAcross(0),
      m_blocksDown(0),
      m_visitStamp(0),
      m_pKernels(&GetMotionKernels(true)),
      m_pReference(nullptr),
      m_pCurrent(nullptr),
      m_pVisitMap(nullptr),
      m_windowLeft(0),
      m_windowRight(0),
      m_windowTop(0),
      m_windowBottom(0),
      m_candidateCount(0),
      m_maxCandidate(0),
      m_startBlockX(0),
      m_startBlockY(0),
      m_pBlocks(nullptr),
      m_pPrevBlocks(nullptr) {}

MotionSearchContext::~MotionSearchContext() { Release(); }

void MotionSearchContext::Release() {
    m_visitStorage.Release();
    m_recentMarks.Release();
    m_blockStorage.Release();
    m_prevStorage.Release();
    m_pVisitMap = nullptr;
    m_pBlocks = nullptr;
    m_pPrevBlocks = nullptr;
    m_allocated = false;
    m_blockCount = m_width = m_height = m_blocksAcross = m_blocksDown = 0;
    m_startBlockX = m_startBlockY = 0;
}

bool MotionSearchContext::Allocate(int width, int height, int range, int border) {
    if (width <= 0 || height <= 0 || border < 0 || width > INT_MAX - 15 || height > INT_MAX - 15) {
        Release();
        return false;
    }
    const int w16 = (width + 15) & ~15;
    const int h16 = (height + 15) & ~15;
    const size_t pixels = size_t(w16) * size_t(h16);
    if (pixels > kMaxPixels) {
        Release();
        return false;
    }
    const int across = w16 >> 4, down = h16 >> 4;
    const size_t blocks = size_t(across) * size_t(down);

    // Everything is allocated before anything is replaced.
    vxp::AlignedBuffer<int32_t> visit;
    vxp::AlignedBuffer<VisitMark> recent;
    vxp::AlignedBuffer<BlockMotionRecord> cur, prev;
    visit.Allocate(pixels, 16, true);
    recent.Allocate(kVisitMarkEntries, 64, true);
    cur.Allocate(blocks, 16, true);
    prev.Allocate(blocks, 16, true);
    for (size_t i = 0; i < blocks; ++i) prev[i].m_flags = kBlockNoVector;

    m_visitStorage.swap(visit);
    m_recentMarks.swap(recent);
    m_blockStorage.swap(cur);
    m_prevStorage.swap(prev);
    m_pVisitMap = m_visitStorage.data();
    m_pBlocks = m_blockStorage.data();
    m_pPrevBlocks = m_prevStorage.data();
    m_searchRange = range;
    m_borderBlocks = border;
    m_width = w16;
    m_height = h16;
    m_blocksAcross = across;
    m_blocksDown = down;
    m_blockCount = int32_t(blocks);
    m_visitStamp = INT_MAX;
    m_startBlockX = across / 2;
    m_startBlockY = down / 2;
    m_candidateCount = 0;
    m_maxCandidate = 0;
    m_allocated = true;
    return true;
}

void MotionSearchContext::ResetProjection() {
    for (int i = 0; i < m_blockCount; ++i) m_pPrevBlocks[i].m_flags = kBlockNoVector;
}

bool MotionSearchContext::InnerRegion(int* x0, int* x1, int* y0, int* y1) const {
    if (!m_allocated) return false;
    const int b = std::max(0, m_borderBlocks);
    *x0 = b;
    *x1 = m_blocksAcross - b;
    *y0 = b;
    *y1 = m_blocksDown - b;
    return *x0 < *x1 && *y0 < *y1;
}

int MotionSearchContext::ClampedRange() const {
    return std::clamp(m_searchRange, 0, std::max(m_width, m_height));
}

void MotionSearchContext::AppendCandidate(int32_t x, int32_t y) {
    Append(m_candidates, m_candidateCount, m_maxCandidate, x, y);
}

void MotionSearchContext::NextStamp() {
    // Stamp 0 would mark every never-visited position as tried. Clearing the
    // map between blocks changes no result: only the current stamp matters.
    if (m_visitStamp <= 1) ClearVisits();
    --m_visitStamp;
}

void MotionSearchContext::ClearVisits() {
    std::memset(m_pVisitMap, 0, size_t(m_width) * size_t(m_height) * sizeof(int32_t));
    std::memset(m_recentMarks.data(), 0, m_recentMarks.size() * sizeof(VisitMark));
    m_visitStamp = INT_MAX;
}

MotionVector MotionSearchContext::SearchBlock(int x, int y, int index) {
    PlaneMarks marks{m_pVisitMap, size_t(m_width), m_visitStamp};
    return SearchIn(x, y, index, marks, m_candidates, m_candidateCount, m_maxCandidate, true);
}

template <class Marks>
MotionVector MotionSearchContext::SearchIn(int x, int y, int index, Marks& marks,
                                           MotionVector* candidates, int32_t& candidateCount,
                                           int32_t& maxCandidate, bool keepWindow) {
    if (m_pKernels == &kMotionSse2)
        return SearchWith<false>(x, y, index, marks, candidates, candidateCount, maxCandidate,
                                 keepWindow);
    return SearchWith<true>(x, y, index, marks, candidates, candidateCount, maxCandidate,
                            keepWindow);
}

template <bool Batched, class Marks>
MotionVector MotionSearchContext::SearchWith(int x, int y, int index, Marks& marks,
                                             MotionVector* candidates, int32_t& candidateCount,
                                             int32_t& maxCandidate, bool keepWindow) {
    BlockMotionRecord& rec = m_pBlocks[index];
    const int zeroSad = rec.m_zeroSad;
    if (maxCandidate <= 0 && zeroSad < kEarlyStopSad) {
        rec.m_bestSad = zeroSad;
        return MotionVector{0, 0};
    }
    const BlockMotionRecord& projected = m_pPrevBlocks[index];
    if (!(projected.m_flags & kBlockNoVector))
        Append(candidates, candidateCount, maxCandidate, projected.m_mvX, projected.m_mvY);

    const int range = ClampedRange();
    const int left = std::max(0, x - range), right = std::min(m_width - 16, x + range);
    const int top = std::max(0, y - range), bottom = std::min(m_height - 16, y + range);
    if (keepWindow) {
        m_windowLeft = left;
        m_windowRight = right;
        m_windowTop = top;
        m_windowBottom = bottom;
    }

    const int stride = m_width;
    const uint8_t* const ref = m_pReference;
    const uint8_t* const cur = m_pCurrent + size_t(y) * stride + x;

    // The mark of (px, py) when it lies in the window and this search has not
    // tried it yet; null otherwise.
    auto untried = [&](int px, int py) -> decltype(marks.Untried(px, py)) {
        if (px < left || px > right || py < top || py > bottom) return nullptr;
        return marks.Untried(px, py);
    };

    int bestX = x, bestY = y, best = zeroSad;
    const auto sads = m_pKernels->sads16x16;
    if (Batched && maxCandidate >= 3) {
        // A repeated candidate is measured once, as in the serial order.
        const uint8_t* refs[8];
        int sad[8], at[8][2], n = 0;
        for (int i = 0; i < candidateCount; ++i) {
            const int px = x + candidates[i].x, py = y + candidates[i].y;
            auto* mark = untried(px, py);
            if (!mark) continue;
            marks.Mark(mark, px, py);
            refs[n] = ref + size_t(py) * stride + px;
            at[n][0] = px;
            at[n][1] = py;
            ++n;
        }
        if (n > 0) sads(cur, refs, n, stride, sad);
        for (int k = 0; k < n; ++k)
            if (sad[k] < best) {
                best = sad[k];
                bestX = at[k][0];
                bestY = at[k][1];
            }
    } else if (maxCandidate >= 3) {
        for (int i = 0; i < candidateCount; ++i) {
            const int px = x + candidates[i].x, py = y + candidates[i].y;
            auto* mark = untried(px, py);
            if (!mark) continue;
            marks.Mark(mark, px, py);
            const int c = Sad16x16Below(ref + size_t(py) * stride + px, cur, stride, best);
            if (c < best) {
                best = c;
                bestX = px;
                bestY = py;
            }
        }
    }

    bool done = false;
    for (const MotionPatternStage& stage : m_pattern) {
        while (!done) {
            const int cx = bestX, cy = bestY;
            int cycleBest = best, nx = cx, ny = cy;
            if (Batched) {
                // The positions of a step are distinct, so which are still
                // unvisited is known before any is tried; the serial order
                // then picks among their costs and marks those it reaches.
                const uint8_t* refs[8];
                decltype(marks.Untried(0, 0)) markAt[8];
                int sad[8], at[8][2], n = 0;
                for (int i = 0; i < stage.count; ++i) {
                    const int px = cx + stage.offsets[i].x, py = cy + stage.offsets[i].y;
                    auto* mark = untried(px, py);
                    if (!mark) continue;
                    markAt[n] = mark;
                    refs[n] = ref + size_t(py) * stride + px;
                    at[n][0] = px;
                    at[n][1] = py;
                    ++n;
                }
                if (n > 0) sads(cur, refs, n, stride, sad);
                for (int k = 0; k < n; ++k) {
                    marks.Mark(markAt[k], at[k][0], at[k][1]);
                    if (sad[k] < cycleBest) {
                        cycleBest = sad[k];
                        nx = at[k][0];
                        ny = at[k][1];
                        if (sad[k] < kEarlyStopSad) {
                            done = true;
                            break;
                        }
                    }
                }
            }
            for (int i = 0; !Batched && i < stage.count; ++i) {
                const int px = cx + stage.offsets[i].x, py = cy + stage.offsets[i].y;
                auto* mark = untried(px, py);
                if (!mark) continue;
                marks.Mark(mark, px, py);
                const int c = Sad16x16Below(ref + size_t(py) * stride + px, cur, stride, cycleBest);
                if (c < cycleBest) {
                    cycleBest = c;
                    nx = px;
                    ny = py;
                    if (c < kEarlyStopSad) {
                        done = true;
                        break;
                    }
                }
            }
            if (cycleBest == best) break;  // no position improved
            best = cycleBest;
            bestX = nx;
            bestY = ny;
        }
        if (done) break;
    }

    rec.m_bestSad = best;
    if (best > kNoVectorSad) rec.m_flags |= kBlockNoVector;
    return MotionVector{bestX - x, bestY - y};
}

MotionVector MotionSearchContext::SearchBlockDirected(int x, int y, int index,
                                                      SweepDirection direction) {
    const int b = std::max(0, m_borderBlocks);
    const int bx = x >> 4, by = y >> 4;
    const int across = m_blocksAcross;
    NextStamp();
    m_candidateCount = 0;
    m_maxCandidate = 0;
    auto take = [this](int i) {
        const BlockMotionRecord& n = m_pBlocks[i];
        if (n.m_flags & kBlockSearched) AppendCandidate(n.m_mvX, n.m_mvY);
    };
    if (direction == kForward) {
        if (bx > b) take(index - 1);
        if (by > b) {
            take(index - across);
            if (bx < across - b - 1) take(index - across + 1);
        }
    } else {
        if (bx < across - b - 1) take(index + 1);
        if (by < m_blocksDown - b - 1) {
            take(index + across);
            if (bx > b) take(index + across - 1);
        }
    }
    RecentMarks marks{m_recentMarks.data(), m_width, m_visitStamp};
    marks.MarkTried(x, y);
    const MotionVector mv =
        SearchIn(x, y, index, marks, m_candidates, m_candidateCount, m_maxCandidate, true);
    BlockMotionRecord& rec = m_pBlocks[index];
    rec.m_mvX = mv.x;
    rec.m_mvY = mv.y;
    rec.m_flags |= kBlockSearched;
    return mv;
}

void MotionSearchContext::SelectAnchor() {
    int x0, x1, y0, y1;
    if (!m_pReference || !m_pCurrent || !InnerRegion(&x0, &x1, &y0, &y1)) return;
    MeasureRows(0, 1);
    PickAnchor();
}

void MotionSearchContext::SelectAnchorWithActivities() {
    int x0, x1, y0, y1;
    if (!m_pReference || !m_pCurrent || !InnerRegion(&x0, &x1, &y0, &y1)) return;
    MeasureBand(y0, y1, false);
    PickAnchor();
}

void MotionSearchContext::MeasureRows(int i, int n) {
    int x0, x1, y0, y1;
    if (n < 1 || !m_pReference || !m_pCurrent || !InnerRegion(&x0, &x1, &y0, &y1)) return;
    for (int by = y0 + i; by < y1; by += n) MeasureBand(by, by + 1);
}

template <class Store>
void MotionSearchContext::MeasureInner(const uint8_t* reference, const uint8_t* current, int first,
                                       int last, bool activity, Store store) const {
    int x0, x1, y0, y1;
    if (!reference || !current || !InnerRegion(&x0, &x1, &y0, &y1)) return;
    const int stride = m_width;
    const MotionKernels& k = *m_pKernels;
    for (int by = std::max(first, y0); by < std::min(last, y1); ++by)
        for (int bx = x0; bx < x1; ++bx) {
            const size_t offset = size_t(by) * 16 * stride + size_t(bx) * 16;
            store(size_t(bx + by * m_blocksAcross),
                  k.sad16x16(reference + offset, current + offset, stride),
                  activity ? k.activity16(current + offset, stride) : 0);
        }
}

void MotionSearchContext::MeasureBand(int first, int last, bool activity) {
    MeasureInner(m_pReference, m_pCurrent, first, last, activity,
                 [this, activity](size_t j, int zeroSad, int act) {
                     m_pBlocks[j].m_zeroSad = zeroSad;
                     if (activity) m_pBlocks[j].m_activity = act;
                 });
}

void MotionSearchContext::MeasureBlocks(const uint8_t* reference, const uint8_t* current,
                                        int32_t* zeroSad, int32_t* activity) const {
    MeasureBlocks(reference, current, 0, m_blocksDown, zeroSad, activity);
}

void MotionSearchContext::MeasureBlocks(const uint8_t* reference, const uint8_t* current,
                                        int first, int last, int32_t* zeroSad,
                                        int32_t* activity) const {
    MeasureInner(reference, current, first, last, true, [=](size_t j, int z, int act) {
        zeroSad[j] = z;
        activity[j] = act;
    });
}

void MotionSearchContext::PickAnchor(const int32_t* zeroSad, const int32_t* activity) {
    int x0, x1, y0, y1;
    if (!m_pReference || !m_pCurrent || !InnerRegion(&x0, &x1, &y0, &y1)) return;
    const int b = x0;
    m_startBlockX = m_blocksAcross / 2;
    m_startBlockY = m_blocksDown / 2;
    int bestActivity = kAnchorMinActivity;
    const bool given = zeroSad && activity;
    for (int by = std::max(y0, b + 2); by < std::min(y1, m_blocksDown - b - 2); ++by)
        for (int bx = std::max(x0, b + 2); bx < std::min(x1, m_blocksAcross - b - 2); ++bx) {
            const int j = bx + by * m_blocksAcross;
            const int32_t act = given ? activity[j] : m_pBlocks[j].m_activity;
            const int32_t zero = given ? zeroSad[j] : m_pBlocks[j].m_zeroSad;
            if (act >= bestActivity && zero <= kAnchorMaxZeroSad) {
                bestActivity = act;
                m_startBlockX = bx;
                m_startBlockY = by;
            }
        }
}

bool MotionSearchContext::BeginSweep(bool clearInner) {
    int x0, x1, y0, y1;
    if (!m_pReference || !m_pCurrent || !InnerRegion(&x0, &x1, &y0, &y1)) return false;
    if (m_visitStamp < 0) ClearVisits();
    if (clearInner) {
        for (int i = 0; i < m_blockCount; ++i) m_pBlocks[i].m_flags = 0;
    } else {
        for (int by = 0; by < m_blocksDown; ++by) {
            BlockMotionRecord* row = m_pBlocks + by * m_blocksAcross;
            const bool inner = by >= y0 && by < y1;
            for (int bx = 0; bx < (inner ? x0 : m_blocksAcross); ++bx) row[bx].m_flags = 0;
            if (inner)
                for (int bx = x1; bx < m_blocksAcross; ++bx) row[bx].m_flags = 0;
        }
    }

    // An anchor outside the inner region (set by hand) falls back to the centre.
    if (m_startBlockX < x0 || m_startBlockX >= x1 || m_startBlockY < y0 || m_startBlockY >= y1) {
        m_startBlockX = m_blocksAcross / 2;
        m_startBlockY = m_blocksDown / 2;
    }
    return true;
}

void MotionSearchContext::Sweep() {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (!BeginSweep() || !InnerRegion(&x0, &x1, &y0, &y1)) return;
    const int sx = m_startBlockX, sy = m_startBlockY, across = m_blocksAcross;
    for (int by = sy; by < y1; ++by)
        for (int bx = (by == sy ? sx : x0); bx < x1; ++bx)
            SearchBlockDirected(bx * 16, by * 16, bx + by * across, kForward);
    for (int by = sy; by >= y0; --by)
        for (int bx = (by == sy ? sx - 1 : x1 - 1); bx >= x0; --bx)
            SearchBlockDirected(bx * 16, by * 16, bx + by * across, kBackward);
}

void MotionSearchContext::ProjectField() {
    if (!m_allocated) return;
    ResetProjection();
    int x0, x1, y0, y1;
    if (!InnerRegion(&x0, &x1, &y0, &y1)) return;
    for (int by = y0; by < y1; ++by)
        for (int bx = x0; bx < x1; ++bx) {
            const BlockMotionRecord& rec = m_pBlocks[bx + by * m_blocksAcross];
            if (rec.m_flags & kBlockNoVector) continue;
            // Division toward zero: -15..-1 pixels still land in block 0.
            const int tx = (16 * bx - rec.m_mvX + 8) / 16;
            const int ty = (16 * by - rec.m_mvY + 8) / 16;
            if (tx < 0 || tx >= m_blocksAcross || ty < 0 || ty >= m_blocksDown) continue;
            BlockMotionRecord& t = m_pPrevBlocks[tx + ty * m_blocksAcross];
            if ((t.m_flags & kBlockNoVector) || rec.m_bestSad < t.m_bestSad) {
                t.m_flags = 0;
                t.m_mvX = rec.m_mvX;
                t.m_mvY = rec.m_mvY;
                t.m_bestSad = rec.m_bestSad;
            }
        }
}

// ---- the motion pass on several threads ----------------------------------------

namespace {

// The widest range the wavefront takes on (the owners search 31 or 128
// pixels); a wider one keeps the serial pass.
constexpr int kMaxParallelRange = 128;
// Threads past the fourth join the measures but not the sweeps: a sweep's
// rows wait on the rows above, and on 8 processors a fifth and later member
// mostly adds wake-ups and stalls behind preempted neighbours (whole 1080p
// runs of every owner were fastest with four sweepers).
constexpr int kMaxSweepThreads = 4;
// With rows split into stretches, a part's threads follow one another a
// stretch apart: a row's progress is then published every this many blocks
// (and at the end of every stretch) rather than after each block, so that
// the thread behind reads a line the one ahead keeps writing once a group.
constexpr int kGroupedPublish = 8;

}  // namespace

ParallelMotionPass::ParallelMotionPass(MotionSearchContext& context) : m_context(context) {}
ParallelMotionPass::~ParallelMotionPass() = default;

bool ParallelMotionPass::Prepare(int threads, int stretchesPerRow) {
    const MotionSearchContext& c = m_context;
    m_active = false;
    if (!c.m_allocated || threads < 1 || stretchesPerRow < 1) return false;
    m_stretches = stretchesPerRow;
    m_publishEvery = stretchesPerRow > 1 ? kGroupedPublish : 1;
    const int range = c.ClampedRange();
    if (range > kMaxParallelRange) return false;
    if (threads != m_threads || c.m_blocksDown != m_rows) {
        std::unique_ptr<ThreadScratch[]> scratch(new ThreadScratch[threads]);
        for (int i = 0; i < threads; ++i) {
            scratch[i].m_marks.Allocate(kVisitMarkEntries, 64, true);
            scratch[i].m_stamp = INT_MAX;
        }
        std::unique_ptr<RowProgress[]> progress(new RowProgress[c.m_blocksDown]);
        m_scratch.swap(scratch);
        m_progress.swap(progress);
        m_threads = threads;
        m_rows = c.m_blocksDown;
    }
    m_range = range;
    return true;
}

void ParallelMotionPass::StartSweep(const int32_t* zeroSad, const int32_t* activity) {
    MotionSearchContext& c = m_context;
    m_zeroSad = zeroSad;
    m_activity = zeroSad ? activity : nullptr;
    // A context sized again since Prepare may search further than the marks reach.
    m_active = m_threads > 0 && c.m_allocated && c.m_blocksDown == m_rows &&
               c.ClampedRange() == m_range && c.BeginSweep(!zeroSad);
    if (!m_active) return;
    c.InnerRegion(&m_x0, &m_x1, &m_y0, &m_y1);
    m_sx = c.m_startBlockX;
    m_sy = c.m_startBlockY;
    for (int r = m_y0; r < m_y1; ++r) {
        m_progress[r].m_next.Reset(r == m_sy ? m_sx : m_x0);
        m_progress[r].m_back.Reset(r == m_sy ? m_x1 - m_sx : 0);
    }
    // A quarter of a row: a wait long enough to sleep through means the row
    // above has stalled (its thread preempted or asleep itself), and once it
    // runs again it soon has that many blocks ready.
    m_slack = std::max(1, (m_x1 - m_x0) / 4);
    for (int i = 0; i < m_threads; ++i) m_scratch[i].m_seen[0] = m_scratch[i].m_seen[1] = {};
    m_nextForward.store(0, std::memory_order_relaxed);
    m_nextBackward.store((m_y1 - m_sy) * m_stretches, std::memory_order_relaxed);
}

bool ParallelMotionPass::IsForward(int row, int column) const {
    return row > m_sy || (row == m_sy && column >= m_sx);
}

void ParallelMotionPass::WaitFor(ThreadScratch& t, int row, int column, bool ahead) const {
    const bool forward = IsForward(row, column);
    const int needed = forward ? column + 1 : m_x1 - column;
    ThreadScratch::Seen& seen = t.m_seen[row & 1];
    if (seen.m_row == row && seen.m_forward == forward && seen.m_count >= needed) return;
    const CProgressWord& word = forward ? m_progress[row].m_next : m_progress[row].m_back;
    int count = word.Load();
    if (count < needed) {
        // The row has to be waited for: wait until it is a stretch ahead,
        // so that this row then runs that far without meeting it again
        // (block by block, every block would wait on the other thread).
        const int lead = ahead ? std::min(needed + m_slack, forward ? m_x1 : m_x1 - m_x0) : needed;
        word.WaitAtLeast(lead, lead);
        count = word.Load();
    }
    seen = ThreadScratch::Seen{row, forward, count};
}

void ParallelMotionPass::Search(ThreadScratch& t, int row, int column) {
    MotionSearchContext& c = m_context;
    const int x = column * 16, y = row * 16, index = column + row * c.m_blocksAcross;
    if (t.m_stamp <= 1) {
        std::memset(t.m_marks.data(), 0, t.m_marks.size() * sizeof(VisitMark));
        t.m_stamp = INT_MAX;
    }
    RecentMarks marks{t.m_marks.data(), c.m_width, --t.m_stamp};
    marks.MarkTried(x, y);
    const MotionVector mv =
        c.SearchIn(x, y, index, marks, t.m_candidates, t.m_candidateCount, t.m_maxCandidate, false);
    BlockMotionRecord& rec = c.m_pBlocks[index];
    rec.m_mvX = mv.x;
    rec.m_mvY = mv.y;
    rec.m_flags |= kBlockSearched;
}

void ParallelMotionPass::FillStretch(int row, int c0, int c1) {
    if (!m_zeroSad) return;
    const int j0 = row * m_context.m_blocksAcross;
    BlockMotionRecord* records = m_context.m_pBlocks + j0;
    for (int col = c0; col < c1; ++col) {
        records[col].m_flags = 0;
        records[col].m_zeroSad = m_zeroSad[j0 + col];
        if (m_activity) records[col].m_activity = m_activity[j0 + col];
    }
}

void ParallelMotionPass::TakeOwn(ThreadScratch& t, int row, int column) const {
    const BlockMotionRecord& n = m_context.m_pBlocks[column + row * m_context.m_blocksAcross];
    if (n.m_flags & kBlockSearched)
        Append(t.m_candidates, t.m_candidateCount, t.m_maxCandidate, n.m_mvX, n.m_mvY);
}

void ParallelMotionPass::TakePredictor(ThreadScratch& t, int row, int column, bool ahead) const {
    WaitFor(t, row, column, ahead);
    const BlockMotionRecord& n = m_context.m_pBlocks[column + row * m_context.m_blocksAcross];
    if (n.m_flags & kBlockSearched)
        Append(t.m_candidates, t.m_candidateCount, t.m_maxCandidate, n.m_mvX, n.m_mvY);
}

// The predictors of the serial forward step: the left, upper and upper-right
// neighbours, each only if the serial sweep had searched it by then (it lies
// in the forward part). The left one is this thread's own unless the block
// starts a stretch.
void ParallelMotionPass::SearchForward(ThreadScratch& t, int row, int column, bool ownLeft,
                                       bool publish) {
    t.m_candidateCount = 0;
    t.m_maxCandidate = 0;
    auto take = [&](int r, int col) {
        if (IsForward(r, col)) TakePredictor(t, r, col);
    };
    if (column > m_x0 && IsForward(row, column - 1)) {
        if (ownLeft)
            TakeOwn(t, row, column - 1);
        else
            TakePredictor(t, row, column - 1, false);
    }
    if (row > m_y0) {
        take(row - 1, column);
        if (column + 1 < m_x1) take(row - 1, column + 1);
    }
    Search(t, row, column);
    if (publish || (column + 1) % m_publishEvery == 0) m_progress[row].m_next.Advance(column + 1);
}

// The backward step's neighbours (right, below, below-left) all come later
// in raster order, so the serial sweep had searched every one of them.
void ParallelMotionPass::SearchBackward(ThreadScratch& t, int row, int column, bool ownRight,
                                        bool publish) {
    t.m_candidateCount = 0;
    t.m_maxCandidate = 0;
    if (column + 1 < m_x1) {
        if (!IsForward(row, column + 1)) {
            if (ownRight)
                TakeOwn(t, row, column + 1);
            else
                TakePredictor(t, row, column + 1, false);
        } else {
            TakePredictor(t, row, column + 1);
        }
    }
    if (row + 1 < m_y1) {
        TakePredictor(t, row + 1, column);
        if (column > m_x0) TakePredictor(t, row + 1, column - 1);
    }
    Search(t, row, column);
    if (publish || (m_x1 - column) % m_publishEvery == 0)
        m_progress[row].m_back.Advance(m_x1 - column);
}

int ParallelMotionPass::RowInSweepOrder(int k) const {
    const int rows = m_context.m_blocksDown;
    if (!m_active) return k;
    // Rows outside the inner region, then the forward rows, then the
    // backward ones.
    const int outside = rows - (m_y1 - m_y0);
    if (k < outside) return k < m_y0 ? k : m_y1 + (k - m_y0);
    k -= outside;
    const int forwardRows = m_y1 - m_sy;
    return k < forwardRows ? m_sy + k : m_sy - 1 - (k - forwardRows);
}

void ParallelMotionPass::WaitForRow(int row) const {
    if (!m_active || row < m_y0 || row >= m_y1) return;
    const RowProgress& p = m_progress[row];
    if (row >= m_sy) p.m_next.WaitAtLeast(m_x1, m_x1);
    if (row <= m_sy) p.m_back.WaitAtLeast(m_x1 - m_x0, m_x1 - m_x0);
}

bool ParallelMotionPass::SweptRegion(int* x0, int* x1, int* y0, int* y1) const {
    if (!m_active) return false;
    *x0 = m_x0;
    *x1 = m_x1;
    *y0 = m_y0;
    *y1 = m_y1;
    return true;
}

void ParallelMotionPass::SweepRows(int i, bool backwardFirst, MotionRowDone done) {
    if (!m_active || i < 0 || i >= std::min(m_threads, kMaxSweepThreads)) return;
    ThreadScratch& t = m_scratch[i];
    const int n = m_stretches;
    const int forwardRows = m_y1 - m_sy, rows = forwardRows + (m_sy - m_y0 + 1);
    // Stretch k of a part is stretch k % n of its row k / n (counted from
    // the anchor row), left to right in the forward part and right to left
    // in the backward one. Only a stretch's first block takes its row
    // neighbour from another thread.
    auto forwardStretch = [&] {
        const int k = m_nextForward.fetch_add(1, std::memory_order_relaxed);
        if (k >= forwardRows * n) return false;
        const int r = m_sy + k / n, s = k % n;
        const int first = r == m_sy ? m_sx : m_x0, width = m_x1 - first;
        const int c0 = first + width * s / n, c1 = first + width * (s + 1) / n;
        FillStretch(r, c0, c1);
        for (int col = c0; col < c1; ++col) SearchForward(t, r, col, col > c0, col + 1 == c1);
        if (done.call && c0 < c1) done.call(done.context, r, c0, c1);
        return true;
    };
    auto forward = [&] {
        while (forwardStretch()) {
        }
    };
    auto backward = [&] {
        for (int k; (k = m_nextBackward.fetch_add(1, std::memory_order_relaxed)) < rows * n;) {
            const int r = m_sy - (k / n - forwardRows), s = k % n;
            const int last = r == m_sy ? m_sx : m_x1, width = last - m_x0;
            const int c1 = last - width * s / n, c0 = last - width * (s + 1) / n;
            FillStretch(r, c0, c1);
            for (int col = c1 - 1; col >= c0; --col)
                SearchBackward(t, r, col, col + 1 < c1, col == c0);
            if (done.call && c0 < c1) done.call(done.context, r, c0, c1);
        }
    };
    // The backward part waits only on the forward part's first two rows: a
    // thread that starts on it makes sure they are taken, so that it never
    // waits on rows nobody will search, however few threads sweep.
    if (backwardFirst) {
        while (m_nextForward.load(std::memory_order_relaxed) < std::min(2, forwardRows) * n &&
               forwardStretch()) {
        }
        backward();
        forward();
    } else {
        forward();
        backward();
    }
}
