/*
 * Averages the luma of a picture with its motion-compensated neighbours in up to four passes, run
 * by a worker pool and the calling thread together. The searches fill the motion records while sum
 * and count are seeded, accumulation adds reference pixels, and normalisation turns the sums into
 * the output and the counts into a noise map, which a last pass blurs. Each pass finishes before
 * the next one starts, and its items write separate data, so the shared planes need no lock.
 */
#include "denoise/mc_temporal_filter.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "denoise/mc_temporal_filter_kernels.h"
#include "platform/platform.h"

namespace {

inline int L1(const MotionVector& v) { return std::abs(v.x) + std::abs(v.y); }
inline int L1(const BlockMotionRecord& r) { return std::abs(r.m_mvX) + std::abs(r.m_mvY); }

// A block whose best match is poor for its texture: no plain accumulation;
// its own vector may still serve pixel by pixel.
inline bool SpecialBlock(const BlockMotionRecord& r) {
    // True when the flag is set and the best SAD is below two fifths of the activity: with
    // activity 1000, a SAD of 399 qualifies and 400 does not. Integer products avoid a division.
    return (r.m_flags & kBlockNoVector) != 0 && 5 * r.m_bestSad < 2 * r.m_activity;
}

}  // namespace

CMcTemporalFilter::CMcTemporalFilter()
    : m_kernels(&GetTemporalFilterKernels(true)), m_blur(&GetBlurKernels(true)) {
    // The clamp to 1..8 matches the fixed arrays of jobs and workers. Each job keeps a pointer to
    // this object, so the filter must stay at its address.
    m_poolSize = std::min(std::max(vxp::GetProcessorCount(), 1), 8);
    for (int i = 0; i < 8; ++i) m_jobs[i] = WorkerJob{i, this};
}

void CMcTemporalFilter::StartPool() {
    std::lock_guard<std::mutex> lock(m_poolLock);
    // Set before the attempt, so a start that yields no workers is not tried again on every frame.
    m_poolStarted = true;
    void* contexts[8];
    for (int i = 0; i < 8; ++i) contexts[i] = &m_jobs[i];
    // Only the workers that started take part; with none the caller works.
    m_workerCount =
        StartWorkers(m_workers, m_poolSize, &CMcTemporalFilter::WorkerThreadProc, contexts);
    if (m_hasPriority)
        for (int i = 0; i < m_workerCount; ++i) m_workers[i].SetPriority(m_priority);
}

// The workers are stopped first because their items use the planes that Free releases.
CMcTemporalFilter::~CMcTemporalFilter() {
    StopWorkerThreads(m_workers, m_workerCount);
    Free();
}

// Frees the old planes before checking the new geometry, so a refused size also loses the previous
// one. The public pointers and dimensions are set only after every allocation has succeeded.
bool CMcTemporalFilter::SetSize(int width, int height, int stride) {
    Free();
    if (height <= 0 || stride <= 0 || height % 16 != 0 || stride % 16 != 0 || width < 1 ||
        width > stride)
        return false;
    try {
        const size_t n = static_cast<size_t>(height) * stride;
        m_sumStorage.Allocate(n, 64, true);
        m_countStorage.Allocate(n, 64, true);
        m_rowResults.Allocate(static_cast<size_t>(height / 16), 64, true);
        for (auto& s : m_search)
            if (!s.Allocate(stride, height, 31, 0)) throw std::bad_alloc();
        if (!m_scratch.SetSize(width, height)) throw std::bad_alloc();
    } catch (...) {
        Free();
        throw;
    }
    m_sum = m_sumStorage.data();
    m_count = m_countStorage.data();
    m_width = width;
    m_height = height;
    m_stride = stride;
    return true;
}

// Must not run during a pass. Zeroing the dimensions makes the next frame with a real size go
// through SetSize again.
void CMcTemporalFilter::Free() {
    m_sumStorage.Release();
    m_countStorage.Release();
    m_rowResults.Release();
    for (auto& s : m_search) s.Release();
    m_scratch.Release();
    m_sum = nullptr;
    m_count = nullptr;
    m_width = m_height = m_stride = 0;
}

// Before the pool starts the loop has nothing to do and the value is only stored; StartPool
// applies it under the same lock, so neither order loses a priority.
void CMcTemporalFilter::SetPriority(int priority) {
    std::lock_guard<std::mutex> lock(m_poolLock);
    m_hasPriority = true;
    m_priority = priority;
    for (int i = 0; i < m_workerCount; ++i) m_workers[i].SetPriority(priority);
}

uint32_t CMcTemporalFilter::WorkerThreadProc(void* argument) {
    WorkerJob* job = static_cast<WorkerJob*>(argument);
    return job->m_owner->m_workers[job->m_index].RunPoolLoop(
        [](void* context) { static_cast<const WorkerJob*>(context)->m_owner->ClaimItems(); }, job);
}

// For a height of 576 there are 36 block rows and 144 bands: 148 items for the first pass, and 36
// or 71 for accumulation. The count must fit the 16 bits it has in the claim word.
int CMcTemporalFilter::ItemCount(int pass) const {
    const int blockRows = m_height / 16, bands = (m_height + kBandRows - 1) / kBandRows;
    switch (pass) {
        case kPassSearchInit:
            return 4 + bands;
        case kPassAccumulate:
            // A group is two block rows high, so the last block row cannot start one.
            return blockRows + (m_findGroups ? blockRows - 1 : 0);
        case kPassNormalize:
        case kPassBlurColumns:
            return bands;
        default:
            return 0;
    }
}

void CMcTemporalFilter::RunItem(int pass, int item) {
    const int blockRows = m_height / 16;
    const int y0 = item * kBandRows, y1 = std::min(y0 + kBandRows, m_height);
    switch (pass) {
        case kPassSearchInit:
            // The long searches first, so that the rows fill in behind them.
            if (item < 4) {
                SearchReference(item);
            } else {
                // Items 0 to 3 are the searches, so the bands start at item 4: item 6 is band 2,
                // rows 8 to 11. The y0 and y1 above serve only the later passes.
                const int b0 = (item - 4) * kBandRows, b1 = std::min(b0 + kBandRows, m_height);
                for (int y = b0; y < b1; ++y) InitRow(y);
                // The output's chroma is the current frame's, half a luma
                // row's bytes per luma row.
                const size_t half = static_cast<size_t>(m_stride) / 2;
                const size_t luma = static_cast<size_t>(m_height) * m_stride;
                std::memcpy(m_out + luma + b0 * half, m_cur + luma + b0 * half,
                            static_cast<size_t>(b1 - b0) * half);
            }
            break;
        case kPassAccumulate:
            if (item < blockRows)
                AccumulateRow(item);
            else
                FindReferenceBlock(item - blockRows);
            break;
        case kPassNormalize:
            for (int y = y0; y < y1; ++y) {
                if (m_noiseMap) {
                    WeightRow(y);
                    m_blur->horizontal3(
                        m_noiseMap + static_cast<size_t>(y) * m_stride,
                        m_scratch.m_pPlane + static_cast<size_t>(y + 1) * m_scratch.m_stride,
                        m_width, false);
                }
                NormalizeRow(y);
            }
            // Normalisation reads only sums and counts, no longer the current picture or the
            // references, so from this pass on a copy may overwrite a reference.
            SideCopyRows(y0, y1);
            break;
        case kPassBlurColumns:
            for (int y = y0; y < y1; ++y) {
                const int16_t* rows[3];
                for (int j = 0; j < 3; ++j)
                    rows[j] = m_scratch.m_pPlane + static_cast<size_t>(y + j) * m_scratch.m_stride;
                // Scratch row y + 1 holds picture row y, so these three rows are picture rows y -
                // 1, y and y + 1. Neighbouring bands supply some of them, which is why this is a
                // pass of its own.
                m_blur->vertical3(rows, m_noiseMap + static_cast<size_t>(y) * m_stride, m_width,
                                  false);
            }
            break;
        default:
            break;
    }
}

// Lock-free claim loop shared by the workers and the caller. Adding 1 to the word moves only the
// item number in the low half; a failed exchange reloads the word and the checks start over. An
// exhausted pass leaves item equal to count, so a late worker returns at once.
void CMcTemporalFilter::ClaimItems() {
    uint64_t word = m_claim.load(std::memory_order_acquire);
    for (;;) {
        const int pass = static_cast<int>(word >> 48);
        const int count = static_cast<int>((word >> 32) & 0xFFFFu);
        const int item = static_cast<int>(word & 0xFFFFFFFFu);
        if (item >= count) return;
        // A successful claim reads the word the pass was published with, so
        // the pass's state is seen, whichever pass the word belongs to.
        if (!m_claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            continue;
        RunItem(pass, item);
        // A store of the count here could land after the next pass began.
        m_itemsDone.FetchAddWakeAt(1, count);
        word = m_claim.load(std::memory_order_acquire);
    }
}

void CMcTemporalFilter::RunPass(int pass) {
    const int count = ItemCount(pass);
    if (count <= 0) return;
    // The counter is cleared before the word is published; the other way round, items finished
    // early in the new pass could be wiped from it and the wait below would not end.
    m_itemsDone.Reset(0);
    m_claim.store(static_cast<uint64_t>(pass) << 48 | static_cast<uint64_t>(count) << 32,
                  std::memory_order_release);
    for (int i = 0; i < m_workerCount; ++i) vxp::SetEvent(m_workers[i].m_hGo);
    ClaimItems();
    // The claim loop ends when no item is left to claim, but workers may still be running theirs.
    // The next pass reads their results, so the wait is for finished items.
    m_itemsDone.WaitUntil([count](int done) { return done >= count; });
}

bool CMcTemporalFilter::FilterFrame(uint8_t* output, uint8_t* const* slots, int index, int ringSize,
                                    uint8_t* const* history, int historyIndex, int height,
                                    int width, int stride, uint8_t* noiseMap,
                                    TemporalStatsRecord* stats) {
    const bool filtered = FilterInPasses(output, slots, index, ringSize, history, historyIndex,
                                         height, width, stride, noiseMap, stats);
    // A frame that cannot be filtered still gets its copies.
    if (!filtered && height > 0)
        for (int i = 0; i < m_sideCopyCount; ++i) {
            const SideCopy& c = m_sideCopies[i];
            std::memcpy(c.m_dst, c.m_src, static_cast<size_t>(height) * c.m_rowBytes);
        }
    m_sideCopyCount = 0;
    return filtered;
}

bool CMcTemporalFilter::FilterInPasses(uint8_t* output, uint8_t* const* slots, int index,
                                       int ringSize, uint8_t* const* history, int historyIndex,
                                       int height, int width, int stride, uint8_t* noiseMap,
                                       TemporalStatsRecord* stats) {
    if (!output || !slots || !history || ringSize <= 0) return false;
    // Keeps the result in 0..m-1 for negative indices too: -1 with a ring of 5 gives (-1 + 5) % 5
    // = 4.
    auto wrap = [](int v, int m) { return ((v % m) + m) % m; };
    const uint8_t* cur = slots[wrap(index, ringSize)];
    const uint8_t* next1 = slots[wrap(index + 1, ringSize)];
    const uint8_t* next2 = slots[wrap(index + 2, ringSize)];
    const uint8_t* prev1 = history[wrap(historyIndex, 2)];
    const uint8_t* prev2 = history[wrap(historyIndex + 1, 2)];
    if (!cur || !next1 || !next2 || !prev1 || !prev2) return false;
    if (height != m_height || width != m_width || stride != m_stride)
        if (!SetSize(width, height, stride)) return false;

    // Has to follow the size check, since DetectFlash takes its dimensions from the members.
    m_flash = static_cast<uint8_t>(DetectFlash(cur, prev1, next1, prev2, next2));
    // Read once per frame, so that a change of strength from elsewhere cannot give the rows of one
    // picture different thresholds. A flash lowers 16 to 4 but leaves 3 as it is.
    m_threshold = m_strength.load(std::memory_order_relaxed);
    if (m_flash) m_threshold = std::min(m_threshold, 4);
    // A cut after the frame drops the two later references, a cut before it the two earlier ones.
    // With both set the range is empty and the sums keep just the current pixels. The searches and
    // the statistics still cover all four references.
    m_firstRef = m_cutAfter ? 2 : 0;
    m_endRef = m_cutBefore ? 2 : 4;
    m_cur = cur;
    m_out = output;
    m_refs[kNext1] = next1;
    m_refs[kNext2] = next2;
    m_refs[kPrev1] = prev1;
    m_refs[kPrev2] = prev2;
    m_noiseMap = noiseMap;

    if (!m_poolStarted) StartPool();
    RunPass(kPassSearchInit);
    // Needs the vectors of the finished searches, and its answer sets the item count of the
    // accumulation pass, so it belongs between the two.
    m_findGroups = BeginMeasureMotion(stats);
    RunPass(kPassAccumulate);
    if (m_findGroups) EndMeasureMotion(stats);
    m_findGroups = false;
    // The noise map's 3x3 binomial blur in place, by rows: the horizontal
    // sums go to the scratch plane with the normalisation, the edge rows
    // repeated, then the vertical pass writes the map.
    RunPass(kPassNormalize);
    if (noiseMap) {
        const size_t rowBytes = static_cast<size_t>(width) * sizeof(int16_t);
        int16_t* plane = m_scratch.m_pPlane;
        const size_t ss = static_cast<size_t>(m_scratch.m_stride);
        // Picture rows sit at scratch rows 1 to height. Rows 0 and height + 1 are filled here,
        // after all horizontal sums exist and before the vertical pass reads them.
        std::memcpy(plane, plane + ss, rowBytes);
        std::memcpy(plane + (height + 1) * ss, plane + height * ss, rowBytes);
        RunPass(kPassBlurColumns);
    }
    m_cur = nullptr;
    m_out = nullptr;
    return true;
}

// Replaces any list set before; a null pointer or a count of zero or less clears it. Entries past
// the fourth are dropped without notice. Only the descriptors are copied, so the blocks must stay
// valid until the frame is filtered.
void CMcTemporalFilter::SetSideCopies(const SideCopy* copies, int count) {
    m_sideCopyCount = 0;
    if (!copies || count <= 0) return;
    m_sideCopyCount = std::min(count, kMaxSideCopies);
    for (int i = 0; i < m_sideCopyCount; ++i) m_sideCopies[i] = copies[i];
}

void CMcTemporalFilter::SideCopyRows(int y0, int y1) {
    for (int i = 0; i < m_sideCopyCount; ++i) {
        const SideCopy& c = m_sideCopies[i];
        const size_t at = static_cast<size_t>(y0) * c.m_rowBytes;
        std::memcpy(c.m_dst + at, c.m_src + at, static_cast<size_t>(y1 - y0) * c.m_rowBytes);
    }
}

// Compares the mean brightness of a sparse sample grid in five pictures. A flash differs from an
// earlier and a later picture in the same direction by more than 11 levels.
int CMcTemporalFilter::DetectFlash(const uint8_t* cur, const uint8_t* prev1, const uint8_t* next1,
                                   const uint8_t* prev2, const uint8_t* next2) const {
    if (!cur || !prev1 || !next1 || !prev2 || !next2) return 0;
    const int height = m_height, width = m_width, stride = m_stride;
    const int d = std::min(height, width) / 8;
    int margin, step;
    if (d >= 9) {
        margin = std::min(d, 16);
        step = 8;
    } else if (d >= 1) {
        margin = step = d;
    } else {
        margin = 0;
        step = 1;
    }
    // For 720x576 the margin is 16 and the step 8, so n = 688 * 544 / 64 = 5848 samples.
    const int64_t n = static_cast<int64_t>(width - 2 * margin) * (height - 2 * margin) /
                      (static_cast<int64_t>(step) * step);
    if (n <= 0) return 0;
    int64_t sums[5] = {0, 0, 0, 0, 0};
    const uint8_t* planes[5] = {cur, prev1, prev2, next1, next2};
    for (int y = margin; y < height - margin; y += step) {
        const size_t row = static_cast<size_t>(y) * stride;
        for (int x = margin; x < width - margin; x += step)
            for (int p = 0; p < 5; ++p) sums[p] += planes[p][row + x];
    }
    const int64_t g = sums[0] / n;
    const int64_t l = g - sums[1] / n;
    const int64_t m = g - sums[2] / n;
    if (std::llabs(l) <= 11 && std::llabs(m) <= 11) return 0;
    const int64_t h = g - sums[3] / n;
    const int64_t o = sums[4] / n;
    auto same = [](int64_t a, int64_t b) { return (a > 11 && b > 11) || (a < -11 && b < -11); };
    // With means of 100 before, 120 now and 100 after, l and h are both 20 and the result is 1. If
    // the later pictures stay at 120, h and g - o are 0, so a lasting change of brightness is not
    // a flash.
    return same(l, h) || same(m, h) || same(l, g - o) ? 1 : 0;
}

int CMcTemporalFilter::NormalizePixel(int sum, int count) {
    return NormalizeTemporalSum(sum, count);
}

// Falls as more values were averaged: a count of 1 gives 20 - 2 = 18, 3 gives 20 - 7 = 13, and 8
// or more gives 0.
int CMcTemporalFilter::NoiseWeight(int count) {
    const int v = 20 - (5 * std::min(count, 8)) / 2;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

int CMcTemporalFilter::BlockTexture16(const uint8_t* p, int stride) {
    return BlockActivity(p, stride, 16);
}

int CMcTemporalFilter::CountPixelsInRange(const uint8_t* p, int stride) {
    int count = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const int v = p[static_cast<size_t>(y) * stride + x];
            count += (v > 32 && v < 160) ? 1 : 0;
        }
    return count;
}

// Each reference has its own context, so the four searches can run at once. The later passes read
// the block records this leaves behind.
void CMcTemporalFilter::SearchReference(int r) {
    MotionSearchContext& ctx = m_search[r];
    ctx.m_pCurrent = m_cur;
    ctx.m_pReference = m_refs[r];
    ctx.SelectAnchor();
    ctx.Sweep();
    ctx.ProjectField();
}

// Covers the full stride, not just the width, because the blocks are laid out over the stride.
// Starting the count at 1 for the pixel itself keeps it from ever being zero in the normalisation.
void CMcTemporalFilter::InitRow(int y) {
    const size_t row = static_cast<size_t>(y) * m_stride;
    const uint8_t* c = m_cur + row;
    int16_t* s = m_sum + row;
    uint16_t* n = m_count + row;
    for (int x = 0; x < m_stride; ++x) {
        s[x] = c[x];
        n[x] = 1;
    }
}

void CMcTemporalFilter::NormalizeRow(int y) {
    const size_t row = static_cast<size_t>(y) * m_stride;
    const int16_t* s = m_sum + row;
    const uint16_t* n = m_count + row;
    m_kernels->normalizeRow(s, n, m_out + row, m_stride);
}

void CMcTemporalFilter::WeightRow(int y) {
    const size_t row = static_cast<size_t>(y) * m_stride;
    const uint16_t* n = m_count + row;
    uint8_t* o = m_noiseMap + row;
    // NoiseWeight in a form the compiler vectorises: counts are at least 1,
    // so the weight stays in 0..18 and the division is a shift.
    const int width = m_stride;
    for (int x = 0; x < width; ++x) {
        const uint16_t c = n[x] < 8 ? n[x] : 8;
        o[x] = static_cast<uint8_t>(20 - ((5 * c) >> 1));
    }
}

// Adds the references in range to one row of 16x16 blocks. All writes stay within the 16 pixel
// rows of this block row, and all references are handled in the same item, so no two threads add
// to the same pixel.
void CMcTemporalFilter::AccumulateRow(int by) {
    const int stride = m_stride;
    const int across = m_stride / 16, down = m_height / 16;
    const int T = m_threshold;
    const TemporalFilterKernels& k = *m_kernels;
    // The corner neighbours of each quadrant: top-left, top-right,
    // bottom-left, bottom-right.
    static const int kNeighbours[4][3][2] = {{{-1, -1}, {0, -1}, {-1, 0}},
                                             {{1, -1}, {0, -1}, {1, 0}},
                                             {{-1, 1}, {-1, 0}, {0, 1}},
                                             {{1, 1}, {1, 0}, {0, 1}}};
    for (int r = m_firstRef; r < m_endRef; ++r) {
        const MotionSearchContext& ctx = m_search[r];
        const uint8_t* R = m_refs[r];
        for (int bx = 0; bx < across; ++bx) {
            const BlockMotionRecord& rec = ctx.m_pBlocks[bx + by * across];
            const bool q = SpecialBlock(rec);
            const int x0 = 16 * bx, y0 = 16 * by;
            // The whole-block step needs a vector whose components total less than 255: (200, -60)
            // totals 260 and is left out. Such a vector is still offered as a candidate in the
            // overlapped step below.
            if (L1(rec) < 255 && !q) {
                const size_t at = static_cast<size_t>(y0) * stride + x0;
                k.accumulateBlock16(m_cur + at,
                                    R + at + static_cast<ptrdiff_t>(rec.m_mvY) * stride + rec.m_mvX,
                                    stride, T, m_sum + at, m_count + at);
            }
            // The two outermost blocks on each side get the whole-block step only, which also
            // keeps the neighbour lookups inside the record array. With 45 blocks across, columns
            // 2 to 42 go on.
            if (bx < 2 || bx > across - 3 || by < 2 || by > down - 3) continue;
            for (int quadrant = 0; quadrant < 4; ++quadrant) {
                MotionVector cand[4];
                cand[0] = MotionVector{rec.m_mvX, rec.m_mvY};
                for (int k = 0; k < 3; ++k) {
                    const BlockMotionRecord& nb =
                        ctx.m_pBlocks[(bx + kNeighbours[quadrant][k][0]) +
                                      (by + kNeighbours[quadrant][k][1]) * across];
                    cand[k + 1] = MotionVector{nb.m_mvX, nb.m_mvY};
                }
                // Bit 0 of the quadrant selects the right half and bit 1 the lower half, matching
                // the order of the neighbour table: quadrant 2 starts at x0, y0 + 8.
                const int qx = x0 + 8 * (quadrant & 1), qy = y0 + 8 * (quadrant >> 1);
                // The four 4x4 sub-blocks, two side by side at a time.
                for (int half = 0; half < 2; ++half) {
                    const size_t at = static_cast<size_t>(qy + 4 * half) * stride + qx;
                    k.overlapped8x4(m_cur + at, R + at, stride, cand, q, T, m_sum + at,
                                    m_count + at);
                }
            }
        }
    }
}

// Looks for the cheapest 2x2 group of blocks whose top row is this one, summing over all four
// references. The result goes to this row's own slot, so rows can be searched in parallel.
void CMcTemporalFilter::FindReferenceBlock(int by) {
    const int stride = m_stride, across = m_stride / 16;
    GroupResult best{INT64_MAX, -1, -1, 0, 0, 0};
    for (int bx = 0; bx < across - 1; ++bx) {
        int64_t A = 0, S = 0, M = 0;
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) {
                const BlockMotionRecord& b =
                    m_search[r].m_pBlocks[(bx + (k & 1)) + (by + (k >> 1)) * across];
                A += b.m_activity;
                S += b.m_bestSad;
                M += L1(b);
            }
        // Skipping a zero SAD sum also protects the ratio in EndMeasureMotion, which divides by
        // it.
        if (S == 0) continue;
        const int P =
            CountPixelsInRange(m_cur + static_cast<size_t>(16 * by) * stride + 16 * bx, stride);
        // More than three quarters of the 1024 pixels must be mid-range; exactly 768 is not
        // enough.
        if (P <= 768) continue;
        // The strict comparison keeps the leftmost group on a tie. The motion is divided by 16
        // because M sums 4 blocks in 4 references.
        if (A + S < best.m_cost)
            best = GroupResult{A + S,
                               16 * bx,
                               16 * by,
                               static_cast<int32_t>(S),
                               static_cast<int32_t>(A),
                               static_cast<int32_t>(M / 16)};
    }
    m_rowResults[by] = best;
}

bool CMcTemporalFilter::BeginMeasureMotion(TemporalStatsRecord* stats) {
    if (!stats) return false;
    const int across = m_stride / 16, down = m_height / 16;
    // A 2x2 group needs two blocks each way. Without them the group fields are set to -1, the mean
    // motion is left alone, and the false return keeps the group search out of the next pass.
    if (down <= 1 || across <= 1) {
        stats->m_matchCost = stats->m_activity = stats->m_groupMotion = stats->m_chromaTexture = -1;
        stats->m_ratio = -1.0f;
        return false;
    }
    int64_t motion = 0;
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < across * down; ++i) motion += L1(m_search[r].m_pBlocks[i]);
    stats->m_meanMotion = static_cast<int32_t>(motion / (4 * static_cast<int64_t>(across) * down));
    return true;
}

// Picks the best of the row results once all of them are in. Going from top to bottom with a
// strict comparison gives ties to the upper row, whichever thread finished first.
void CMcTemporalFilter::EndMeasureMotion(TemporalStatsRecord* stats) {
    const int down = m_height / 16;
    const GroupResult* best = nullptr;
    for (int by = 0; by < down - 1; ++by)
        if (m_rowResults[by].m_cost != INT64_MAX &&
            (!best || m_rowResults[by].m_cost < best->m_cost))
            best = &m_rowResults[by];
    if (!best) {
        stats->m_matchCost = stats->m_activity = stats->m_groupMotion = stats->m_chromaTexture = -1;
        stats->m_ratio = -1.0f;
        return;
    }
    stats->m_matchCost = best->m_sad;
    stats->m_activity = best->m_activity;
    stats->m_groupMotion = best->m_motion;
    stats->m_ratio = static_cast<float>(best->m_activity) / static_cast<float>(best->m_sad);
    const int cstride = m_stride / 2;
    const size_t luma = static_cast<size_t>(m_height) * m_stride;
    // The 32x32 luma group covers 16x16 chroma pixels at half its position: x = 64, y = 32 becomes
    // column 32, row 16.
    const size_t at = static_cast<size_t>(best->m_y / 2) * cstride + best->m_x / 2;
    // The output's chroma can be read here because the first pass copied it from the current
    // picture. One chroma plane is a quarter of the luma size, hence the step to the second.
    const uint8_t* c1 = m_out + luma;
    const uint8_t* c2 = c1 + luma / 4;
    stats->m_chromaTexture = BlockTexture16(c1 + at, cstride) + BlockTexture16(c2 + at, cstride);
}
