#include "superres/super_res_fusion.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

inline int Mod(int a, int n) { return ((a % n) + n) % n; }

// The largest aligned picture the shell accepts: every plane's offsets are
// computed in size_t, so nothing here is bound to a smaller table.
constexpr int kMaxSize = 8192;

}  // namespace

CSuperResFusion::CSuperResFusion(int workerCount) {
    m_recip[0] = 0;
    for (int i = 1; i <= 128; ++i) m_recip[i] = static_cast<uint16_t>(std::lround(32768.0 / i));
    m_workerCount = workerCount >= 1 ? std::min(workerCount, kMaxWorkers)
                                     : std::clamp(vxp::GetProcessorCount(), 1, kMaxWorkers);
    for (int i = 0; i < kMaxWorkers; ++i) {
        m_workers[i].m_index = i;
        m_workers[i].m_fusion = this;
    }
    m_references = std::make_unique<FusionReference[]>(kPositions);
}

CSuperResFusion::~CSuperResFusion() {
    WaitRound();
    StopWorkerThreads(m_threads, m_workerCount);
}

void CSuperResFusion::StartPool() {
    // Most fusions belong to a filter that is switched off: threads started
    // with the object would only cost the process's start.
    if (m_poolStarted) return;
    void* contexts[kMaxWorkers];
    for (int i = 0; i < kMaxWorkers; ++i) contexts[i] = &m_workers[i];
    // The registration's fork-join covers the workers that run.
    m_workerCount =
        StartWorkers(m_threads, m_workerCount, &CSuperResFusion::WorkerThreadProc, contexts);
    m_poolStarted = true;
}

uint32_t CSuperResFusion::WorkerThreadProc(void* argument) {
    FusionWorkerContext* w = static_cast<FusionWorkerContext*>(argument);
    auto job = [](void* context) {
        static_cast<FusionWorkerContext*>(context)->m_fusion->RegisterClaimed();
    };
    return w->m_fusion->m_threads[w->m_index].RunPoolLoop(job, argument);
}

void CSuperResFusion::Release() {
    CScopedLock lock(m_lock);
    DiscardAhead();
    m_sized = false;
    m_settingsChanged = true;
    for (int k = 0; k < kPositions; ++k) {
        m_references[k].m_search.Release();
        m_references[k].m_blocks.Release();
        m_references[k].m_nextBlocks.Release();
        m_references[k].m_savedProjection.Release();
        m_references[k].m_allocated = false;
        m_references[k].m_activityPlane = nullptr;
        m_references[k].m_reuseActivity = false;
    }
    for (auto* b : {&m_counts, &m_baseLuma, &m_minPlane, &m_maxPlane, &m_minPhase, &m_maxPhase,
                    &m_halfH, &m_halfV, &m_halfD, &m_aheadBase, &m_aheadChroma})
        b->Release();
    for (auto& b : m_envelopeScratch) b.Release();
    m_sums.Release();
    m_deposits.Release();
}

int CSuperResFusion::SetSize(int width, int height, int stride, int width2x, int height2x,
                             int stride2x, int scale) {
    // The level and strength setters take the lock from the host's thread
    // while a chain thread sizes the pipeline.
    CScopedLock lock(m_lock);
    if (scale != 2 || width2x != 2 * width || height2x != 2 * height || width < 32 || height < 32 ||
        width % 16 || height % 16 || stride != width || stride2x < width2x || width > kMaxSize ||
        height > kMaxSize) {
        Release();
        return 0;
    }
    Release();
    m_width = width;
    m_height = height;
    m_stride = stride;
    m_width2x = width2x;
    m_height2x = height2x;
    m_stride2x = stride2x;
    m_scale = 2;
    try {
        m_upscaler.Configure(width, height, stride, stride, width2x, height2x, stride2x);
        const size_t plane = static_cast<size_t>(stride) * height;
        const size_t plane2x = static_cast<size_t>(stride2x) * height2x;
        const int blocks = (stride / 16) * (height / 16);
        for (int k = 0; k < kPositions; ++k) {
            FusionReference& r = m_references[k];
            // A range of the width lets the window cover the whole picture.
            if (!r.m_search.Allocate(stride, height, width, 0)) throw std::bad_alloc();
            r.m_search.ResetProjection();
            r.m_blocks.Allocate(blocks, 16, true);
            r.m_nextBlocks.Allocate(blocks, 16, true);
            r.m_savedProjection.Allocate(blocks, 16, true);
            r.m_allocated = true;
        }
        m_sums.Allocate(plane2x, 16, true);
        m_counts.Allocate(plane2x, 16, true);
        for (auto* b : {&m_minPlane, &m_maxPlane, &m_minPhase, &m_maxPhase, &m_aheadBase})
            b->Allocate(plane2x, 16, true);
        // Every member's band and four rows more.
        for (auto& b : m_envelopeScratch)
            b.Allocate(plane2x + 4 * static_cast<size_t>(kMaxWorkers) * stride2x, 16, true);
        for (auto* b : {&m_baseLuma, &m_halfH, &m_halfV, &m_halfD})
            b->Allocate(plane, 16, true, 16);
        m_aheadChroma.Allocate(plane / 2, 16, true, 16);
        m_deposits.Allocate(static_cast<size_t>(2 * 30) * blocks, 64, false);
        m_reducer.SetSize(width, height, stride);
        m_reducer.SaveCarried(m_carried);
    } catch (...) {
        Release();
        throw;
    }
    m_sized = true;
    Reset();
    return 1;
}

void CSuperResFusion::Reset() {
    CScopedLock lock(m_lock);
    DiscardAhead();
    m_settingsChanged = true;
    for (int k = 0; k < kPositions; ++k)
        if (m_references[k].m_allocated) m_references[k].m_search.ResetProjection();
    if (!m_sums.empty()) std::memset(m_sums.data(), 0, m_sums.size() * sizeof(int16_t));
    if (!m_counts.empty()) std::memset(m_counts.data(), 0, m_counts.size());
}

void CSuperResFusion::SetRadius(int radius) {
    CScopedLock lock(m_lock);
    DiscardAhead();
    m_radius = std::clamp(radius, 1, 30);
    m_window = 2 * m_radius + 1;
    m_settingsChanged = true;
}

void CSuperResFusion::SetReducerStrength(int strength) {
    CScopedLock lock(m_lock);
    m_reducerStrength = ReducerStrengthPair{strength, 255};
}

bool CSuperResFusion::Dropped(int k) const {
    const MotionSearchContext& s = m_references[k].m_search;
    int flagged = 0;
    for (int i = 0; i < s.m_blockCount; ++i)
        flagged += (m_references[k].m_blocks[i].m_flags & 2) != 0;
    return flagged > (s.m_blocksAcross * 40 * s.m_blocksDown) / 100;
}

void CSuperResFusion::BuildHalfPelPlanes(const uint8_t* f) {
    // (a + b + 1) >> 1 is the byte average; the last column and row, which
    // no half-pixel candidate reads, repeat the edge.
    const int W = m_stride, H = m_height;
    uint8_t* h = m_halfH.data();
    uint8_t* v = m_halfV.data();
    uint8_t* d = m_halfD.data();
    auto avg = [](const uint8_t* a, const uint8_t* b, uint8_t* o, int n) {
        int x = 0;
        for (; x + 16 <= n; x += 16)
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(o + x),
                _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x))));
        for (; x < n; ++x) o[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
    };
    for (int y = 0; y < H; ++y) {
        const uint8_t* a = f + static_cast<size_t>(y) * W;
        const uint8_t* b = f + static_cast<size_t>(std::min(y + 1, H - 1)) * W;
        avg(a, a + 1, h + static_cast<size_t>(y) * W, W - 1);
        h[static_cast<size_t>(y) * W + W - 1] = a[W - 1];
        avg(a, b, v + static_cast<size_t>(y) * W, W);
    }
    for (int y = 0; y < H; ++y)
        avg(h + static_cast<size_t>(y) * W, h + static_cast<size_t>(std::min(y + 1, H - 1)) * W,
            d + static_cast<size_t>(y) * W, W);
}

void CSuperResFusion::RegisterReference(int k) {
    FusionReference& ref = m_references[k];
    MotionSearchContext& s = ref.m_search;
    const uint8_t* R = m_round.m_table[k];
    if (m_round.m_ahead)
        std::memcpy(ref.m_savedProjection.data(), s.m_pPrevBlocks,
                    sizeof(BlockMotionRecord) * static_cast<size_t>(s.m_blockCount));
    s.m_pReference = m_round.m_frame;  // the plane searched
    s.m_pCurrent = R;                  // the plane whose blocks are matched
    if (ref.m_reuseActivity) {
        for (int i = 0; i < s.m_blockCount; ++i)
            s.m_pBlocks[i].m_activity = ref.m_nextBlocks[i].m_activity;
        s.SelectAnchorWithActivities();
    } else {
        s.SelectAnchor();
    }
    ref.m_activityPlane = R;
    s.Sweep();
    s.ProjectField();
    const int S = m_stride;
    const int across = s.m_blocksAcross;
    for (int i = 0; i < s.m_blockCount; ++i) {
        const BlockMotionRecord& b = s.m_pBlocks[i];
        FusionBlockRecord& o = ref.m_nextBlocks[i];
        o.m_flags = b.m_flags;
        o.m_mvX = b.m_mvX;
        o.m_mvY = b.m_mvY;
        o.m_bestSad = b.m_bestSad;
        o.m_zeroSad = b.m_zeroSad;
        o.m_activity = b.m_activity;
        o.m_halfX = 2 * b.m_mvX;
        o.m_halfY = 2 * b.m_mvY;
        o.m_halfSad = b.m_bestSad;
        const int bx = i % across, by = i / across;
        const int X = 16 * bx + b.m_mvX, Y = 16 * by + b.m_mvY;
        if (X == 0 || X >= S - 16 || Y == 0 || Y >= m_height - 16) continue;
        const uint8_t* block = R + static_cast<size_t>(16 * by) * S + 16 * bx;
        auto at = [&](const vxp::AlignedBuffer<uint8_t>& p, int x, int y) {
            return p.data() + static_cast<ptrdiff_t>(y) * S + x;
        };
        struct Candidate {
            int ox, oy;
            const uint8_t* p;
        };
        const Candidate c[8] = {
            {-1, -1, at(m_halfD, X - 1, Y - 1)}, {0, -1, at(m_halfV, X, Y - 1)},
            {1, -1, at(m_halfD, X, Y - 1)},      {-1, 0, at(m_halfH, X - 1, Y)},
            {1, 0, at(m_halfH, X, Y)},           {-1, 1, at(m_halfD, X - 1, Y)},
            {0, 1, at(m_halfV, X, Y)},           {1, 1, at(m_halfD, X, Y)},
        };
        // The eight in one batch, which reads the block once for all of them.
        const uint8_t* refs[8];
        for (int n = 0; n < 8; ++n) refs[n] = c[n].p;
        int sads[8];
        s.m_pKernels->sads16x16(block, refs, 8, S, sads);
        // Entry 8 (the whole-pixel vector) unless entry 0 is strictly lower,
        // then 1 to 7 each only when strictly lower again.
        int best = 8, bestSad = b.m_bestSad;
        for (int n = 0; n < 8; ++n)
            if (sads[n] < bestSad) {
                best = n;
                bestSad = sads[n];
            }
        if (best < 8) {
            o.m_halfX = 2 * b.m_mvX + c[best].ox;
            o.m_halfY = 2 * b.m_mvY + c[best].oy;
            o.m_halfSad = bestSad;
        }
    }
}

void CSuperResFusion::ShiftActivities() {
    // From the positions' current records into the round's.
    const int n = m_round.m_positions;
    auto forget = [&](int k) {
        m_references[k].m_activityPlane = nullptr;
        m_references[k].m_reuseActivity = false;
    };
    if (m_settingsChanged) {
        for (int k = 0; k < kPositions; ++k) forget(k);
    } else {
        // Earlier frames move to the next even position, later ones to the
        // previous odd one; the order reads each source before it is
        // overwritten.
        auto move = [&](int from, int to) {
            FusionReference& a = m_references[from];
            FusionReference& b = m_references[to];
            for (int i = 0; i < b.m_search.m_blockCount; ++i)
                b.m_nextBlocks[i].m_activity = a.m_blocks[i].m_activity;
            b.m_activityPlane = a.m_activityPlane;
        };
        for (int k = n - 2; k >= 2; k -= 2) move(k - 2, k);
        for (int k = 1; k <= n - 3; k += 2) move(k + 2, k);
    }
    // The frame just before and the newest frame are new to their roles.
    if (n > 0) {
        forget(0);
        forget(n - 1);
    }
    m_round.m_activitiesMeasured = 0;
    for (int k = 0; k < n; ++k) {
        FusionReference& r = m_references[k];
        r.m_reuseActivity = r.m_activityPlane && r.m_activityPlane == m_round.m_table[k];
        m_round.m_activitiesMeasured += !r.m_reuseActivity;
    }
}

void CSuperResFusion::PlaneChanged(const uint8_t* plane) {
    CScopedLock lock(m_lock);
    if (!plane) return;
    if (m_aheadPending) {
        const bool read =
            plane == m_round.m_frame || m_round.References(plane, 0, m_round.m_claimed);
        // A plane the round does not read changed after the frame before
        // it, as the call order has it: forgotten once the round is taken,
        // after the positions it registers have taken their own planes.
        if (!read && m_changedCount < static_cast<int>(std::size(m_changedDuringRound))) {
            m_changedDuringRound[m_changedCount++] = plane;
            return;
        }
        DiscardAhead();
    }
    ForgetActivitiesOn(plane);
}

bool CSuperResFusion::Round::References(const uint8_t* plane, int k0, int k1) const {
    return std::find(m_table + k0, m_table + k1, plane) != m_table + k1;
}

void CSuperResFusion::ForgetActivitiesOn(const uint8_t* plane) {
    for (int k = 0; k < kPositions; ++k)
        if (m_references[k].m_activityPlane == plane) m_references[k].m_activityPlane = nullptr;
}

void CSuperResFusion::RegisterLeftPositions() {
    const int left = m_round.m_claimed, n = m_round.m_positions;
    if (left >= n) return;
    // A left plane rewritten during the round changed before this frame,
    // as the call order has it: its change takes effect before the
    // position registers, not after.
    int kept = 0;
    for (int i = 0; i < m_changedCount; ++i) {
        const uint8_t* plane = m_changedDuringRound[i];
        if (m_round.References(plane, left, n))
            ForgetActivitiesOn(plane);
        else
            m_changedDuringRound[kept++] = plane;
    }
    m_changedCount = kept;
    // Their activities could not be carried: a left position's plane is a
    // frame new to it (see ShiftActivities).
    for (int k = left; k < n; ++k) RegisterReference(k);
    m_round.m_claimed = n;
}

void CSuperResFusion::DiscardActivities() {
    CScopedLock lock(m_lock);
    DiscardAhead();
    m_settingsChanged = true;
}

void CSuperResFusion::DiscardAhead() {
    CScopedLock lock(m_lock);
    WaitRound();
    if (m_aheadPending) {
        m_aheadPending = false;
        for (int k = 0; k < m_round.m_claimed; ++k) {
            MotionSearchContext& s = m_references[k].m_search;
            std::memcpy(s.m_pPrevBlocks, m_references[k].m_savedProjection.data(),
                        sizeof(BlockMotionRecord) * static_cast<size_t>(s.m_blockCount));
        }
        for (int k = 0; k < kPositions; ++k)
            m_references[k].m_activityPlane = m_savedActivityPlanes[k];
        UndoAheadBase();
    }
    const int changed = m_changedCount;
    m_changedCount = 0;
    for (int i = 0; i < changed; ++i) PlaneChanged(m_changedDuringRound[i]);
}

void CSuperResFusion::UndoAheadBase() {
    // The base chain of the reducer (each picture compared with the one
    // before) then holds the frames fused, in order, and no other.
    if (!m_round.m_baseBuilt) return;
    m_round.m_baseBuilt = false;
    m_reducer.RestoreCarried(m_carried);
}

void CSuperResFusion::WaitRound() {
    if (!m_roundRunning) return;
    for (int w = 0; w < m_workerCount; ++w) vxp::WaitForEvent(m_threads[w].m_hDone, vxp::kInfinite);
    m_roundRunning = false;
}

void CSuperResFusion::BeginRound(const uint8_t* frame, const uint8_t* const* slots, int slotIndex,
                                 int ringSize, const uint8_t* const* history, int historyIndex,
                                 int historyCount, bool ahead) {
    const int r = m_radius;
    m_round.m_frame = frame;
    for (int i = 0; i < r; ++i) {
        m_round.m_table[2 * i] = history[Mod(historyIndex - i, historyCount)];
        m_round.m_table[2 * i + 1] = slots[Mod(slotIndex + 1 + i, ringSize)];
    }
    m_round.m_positions = 2 * r;
    m_round.m_claimed = 2 * r;
    m_round.m_ahead = ahead;
    m_round.m_baseSlot = ahead ? const_cast<uint8_t*>(frame) : nullptr;
    m_round.m_baseBuilt = false;
    m_round.m_baseStrength = m_reducerStrength;
    if (ahead)
        for (int k = 0; k < kPositions; ++k)
            m_savedActivityPlanes[k] = m_references[k].m_activityPlane;
    BuildHalfPelPlanes(frame);
    ShiftActivities();
}

bool CSuperResFusion::AheadMatches(const uint8_t* frame, const uint8_t* const* table,
                                   int positions) const {
    if (!m_aheadPending || m_round.m_frame != frame || m_round.m_positions != positions)
        return false;
    for (int k = 0; k < positions; ++k)
        if (m_round.m_table[k] != table[k]) return false;
    return true;
}

void CSuperResFusion::TakeRound() {
    for (int k = 0; k < m_round.m_positions; ++k)
        m_references[k].m_blocks.swap(m_references[k].m_nextBlocks);
    m_activitiesMeasured = m_round.m_activitiesMeasured;
    m_aheadPending = false;
    const int changed = m_changedCount;
    m_changedCount = 0;
    for (int i = 0; i < changed; ++i) PlaneChanged(m_changedDuringRound[i]);
}

namespace {

// The 5 x 5 extreme of a plane, clipped to the picture: a separable 3 x 3,
// then the extreme of that at the diagonal neighbours. Clipping is done by
// repeating the edge row or column: every repeated sample lies inside the
// clipped window, and the extreme is idempotent, so the result is the same.
// Each pass covers rows [y0, y1) of its output, so that row bands of one
// plane can run on several threads between the passes.
template <bool kMax>
inline __m128i Op16(__m128i a, __m128i b) {
    return kMax ? _mm_max_epu8(a, b) : _mm_min_epu8(a, b);
}
template <bool kMax>
inline int Op1(int a, int b) {
    return kMax ? std::max(a, b) : std::min(a, b);
}
inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Rows: each sample with its left and right neighbours. Row y of the output
// is at t + (y - tFirst) S.
template <bool kMax>
void ExtremeAcross(const uint8_t* src, uint8_t* t, int tFirst, int W, int y0, int y1, size_t S) {
    for (int y = y0; y < y1; ++y) {
        const uint8_t* r = src + y * S;
        uint8_t* o = t + (y - tFirst) * S;
        auto one = [&](int x) {
            o[x] = static_cast<uint8_t>(
                Op1<kMax>(Op1<kMax>(r[std::max(x - 1, 0)], r[x]), r[std::min(x + 1, W - 1)]));
        };
        one(0);
        int x = 1;
        for (; x + 17 <= W; x += 16)
            Store16(o + x,
                    Op16<kMax>(Op16<kMax>(Load16(r + x - 1), Load16(r + x)), Load16(r + x + 1)));
        for (; x < W; ++x) one(x);
    }
}

// Columns of a plane of H rows: with dx 0 each sample with the ones above
// and below; with dx 1 the diagonals (x +- 1, y +- 1) beside (x, y). Row y
// of the input is at in + (y - inFirst) S, of the output at out + (y -
// outFirst) S.
template <bool kMax>
void ExtremeDown(const uint8_t* in, int inFirst, uint8_t* out, int outFirst, int W, int H, int y0,
                 int y1, size_t S, int dx) {
    for (int y = y0; y < y1; ++y) {
        const uint8_t* a = in + (std::max(y - 1, 0) - inFirst) * S;
        const uint8_t* b = in + (y - inFirst) * S;
        const uint8_t* c = in + (std::min(y + 1, H - 1) - inFirst) * S;
        uint8_t* o = out + (y - outFirst) * S;
        if (dx == 0) {
            int x = 0;
            for (; x + 16 <= W; x += 16)
                Store16(o + x, Op16<kMax>(Op16<kMax>(Load16(a + x), Load16(b + x)), Load16(c + x)));
            for (; x < W; ++x) o[x] = static_cast<uint8_t>(Op1<kMax>(Op1<kMax>(a[x], b[x]), c[x]));
            continue;
        }
        auto one = [&](int x) {
            const int l = std::max(x - 1, 0), r = std::min(x + 1, W - 1);
            o[x] = static_cast<uint8_t>(
                Op1<kMax>(Op1<kMax>(Op1<kMax>(b[x], a[l]), Op1<kMax>(a[r], c[l])), c[r]));
        };
        one(0);
        int x = 1;
        for (; x + 17 <= W; x += 16)
            Store16(o + x, Op16<kMax>(Op16<kMax>(Op16<kMax>(Load16(b + x), Load16(a + x - 1)),
                                                 Op16<kMax>(Load16(a + x + 1), Load16(c + x - 1))),
                                      Load16(c + x + 1)));
        for (; x < W; ++x) one(x);
    }
}

template <bool kMax>
void Extreme5x5(const uint8_t* src, uint8_t* dst, uint8_t* t, int W, int H, size_t S) {
    ExtremeAcross<kMax>(src, t, 0, W, 0, H, S);
    ExtremeDown<kMax>(t, 0, dst, 0, W, H, 0, H, S, 0);
    std::memcpy(t, dst, S * H);
    ExtremeDown<kMax>(t, 0, dst, 0, W, H, 0, H, S, 1);
}

}  // namespace

void CSuperResFusion::Envelope5x5(const uint8_t* src, uint8_t* dst, uint8_t* scratch, int width,
                                  int height, int stride, bool maximum) {
    if (width <= 0 || height <= 0) return;
    if (maximum)
        Extreme5x5<true>(src, dst, scratch, width, height, static_cast<size_t>(stride));
    else
        Extreme5x5<false>(src, dst, scratch, width, height, static_cast<size_t>(stride));
}

void CSuperResFusion::BuildEnvelopes(const uint8_t* base, int y0, int y1, int member) {
    // Rows [y0, y1) of the band around base, the maximum and the minimum
    // side by side. Each pass reads one row more on each side than it
    // writes, so the member runs the first pass over two rows more on each
    // side of its band and the second over one, into rows of the scratch
    // planes no other member uses (its band's, plus four per member before
    // it): no member waits for another's passes.
    const size_t S = static_cast<size_t>(m_stride2x);
    const int W = m_width2x, H = m_height2x;
    const int a1 = std::max(y0 - 2, 0), b1 = std::min(y1 + 2, H);
    const int a2 = std::max(y0 - 1, 0), b2 = std::min(y1 + 1, H);
    // Row a1 of this member's stretch: its band's first row, moved down by
    // the four extra rows of each member before it, less the two above.
    const size_t at = static_cast<size_t>(y0 + 4 * member - (y0 - a1)) * S;
    uint8_t* t[4];
    for (int i = 0; i < 4; ++i) t[i] = m_envelopeScratch[i].data() + at;
    ExtremeAcross<true>(base, t[0], a1, W, a1, b1, S);
    ExtremeAcross<false>(base, t[1], a1, W, a1, b1, S);
    ExtremeDown<true>(t[0], a1, t[2], a1, W, H, a2, b2, S, 0);
    ExtremeDown<false>(t[1], a1, t[3], a1, W, H, a2, b2, S, 0);
    ExtremeDown<true>(t[2], a1, m_maxPlane.data(), 0, W, H, y0, y1, S, 1);
    ExtremeDown<false>(t[3], a1, m_minPlane.data(), 0, W, H, y0, y1, S, 1);
}

void CSuperResFusion::MeetInBand(int members) {
    if (members > 1) m_bandBarrier.Arrive(members, [] {});
}

namespace {

// Eight samples of ClampEnvelopes in 16-bit lanes: b00 .. b11 the 2x2 base
// samples, M and m the band.
inline void ClampLanes(__m128i b00, __m128i b01, __m128i b10, __m128i b11, __m128i& M, __m128i& m) {
    const __m128i mean = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(b00, b01), _mm_add_epi16(b10, b11)),
                      _mm_set1_epi16(2)),
        2);
    const __m128i mid = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(M, m), _mm_set1_epi16(1)), 1);
    const __m128i diff = _mm_max_epi16(_mm_sub_epi16(mid, mean), _mm_sub_epi16(mean, mid));
    const __m128i span = _mm_sub_epi16(M, m);
    const __m128i thr = _mm_srai_epi16(_mm_add_epi16(span, _mm_add_epi16(span, span)), 3);
    const __m128i wide = _mm_cmplt_epi16(diff, thr);
    const __m128i w = _mm_or_si128(_mm_and_si128(wide, _mm_set1_epi16(127)),
                                   _mm_andnot_si128(wide, _mm_set1_epi16(16)));
    M = _mm_min_epi16(M, _mm_min_epi16(_mm_add_epi16(mean, w), _mm_set1_epi16(255)));
    m = _mm_max_epi16(m, _mm_max_epi16(_mm_sub_epi16(mean, w), _mm_setzero_si128()));
}

}  // namespace

void CSuperResFusion::ClampEnvelopes(const uint8_t* base, int y0, int y1) {
    const size_t S = static_cast<size_t>(m_stride2x);
    const __m128i zero = _mm_setzero_si128();
    auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    for (int y = y0; y < std::min(y1, m_height2x - 1); ++y) {
        int x = 0;
        for (; !m_scalarFuse && x + 17 <= m_width2x; x += 16) {
            const size_t i = y * S + x;
            const __m128i a = load(base + i), b = load(base + i + 1);
            const __m128i c = load(base + i + S), d = load(base + i + S + 1);
            const __m128i M = load(m_maxPlane.data() + i), m = load(m_minPlane.data() + i);
            __m128i Mlo = _mm_unpacklo_epi8(M, zero), Mhi = _mm_unpackhi_epi8(M, zero);
            __m128i mlo = _mm_unpacklo_epi8(m, zero), mhi = _mm_unpackhi_epi8(m, zero);
            ClampLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                       _mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero), Mlo, mlo);
            ClampLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                       _mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero), Mhi, mhi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(m_maxPlane.data() + i),
                             _mm_packus_epi16(Mlo, Mhi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(m_minPlane.data() + i),
                             _mm_packus_epi16(mlo, mhi));
        }
        for (; x + 1 < m_width2x; ++x) {
            const size_t i = y * S + x;
            const int M = m_maxPlane[i], m = m_minPlane[i];
            const int mean = (base[i] + base[i + 1] + base[i + S] + base[i + S + 1] + 2) >> 2;
            const int mid = (M + m + 1) >> 1;
            const int w = std::abs(mid - mean) < ((3 * (M - m)) >> 3) ? 127 : 16;
            m_maxPlane[i] = static_cast<uint8_t>(std::min(M, std::min(mean + w, 255)));
            m_minPlane[i] = static_cast<uint8_t>(std::max(m, std::max(mean - w, 0)));
        }
    }
}

void CSuperResFusion::InitAccumulator(const uint8_t* f, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < m_width; ++x) {
            m_sums[static_cast<size_t>(y) * m_stride2x + x] =
                f[static_cast<size_t>(y) * m_stride + x];
            m_counts[static_cast<size_t>(y) * m_stride2x + x] = 1;
        }
}

void CSuperResFusion::SplitBandIntoPhases(int y0, int y1) {
    const size_t S2 = static_cast<size_t>(m_stride2x);
    const __m128i low = _mm_set1_epi16(0xff);
    for (int py = 0; py < 2; ++py)
        for (int Y = y0; Y < y1; ++Y) {
            const size_t grid = static_cast<size_t>(2 * Y + py) * S2;
            const size_t phase = (static_cast<size_t>(py) * m_height + Y) * S2;
            for (const auto& [from, to] : {std::pair{m_minPlane.data(), m_minPhase.data()},
                                           std::pair{m_maxPlane.data(), m_maxPhase.data()}}) {
                const uint8_t* g = from + grid;
                uint8_t* even = to + phase;
                uint8_t* odd = even + m_width;
                int X = 0;
                // Sixteen samples of each column phase from 32 of the row.
                for (; !m_scalarFuse && X + 16 <= m_width; X += 16) {
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 2 * X));
                    const __m128i b =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 2 * X + 16));
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(even + X),
                        _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + X),
                                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
                }
                for (; X < m_width; ++X) {
                    even[X] = g[2 * X];
                    odd[X] = g[2 * X + 1];
                }
            }
        }
}

namespace {

// Sixteen reference samples into one phase-plane run: each is added where
// its count is below 128 and it lies in the band there.
inline void Deposit16(const uint8_t* ref, int16_t* sum, uint8_t* count, const uint8_t* lo,
                      const uint8_t* hi) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(count));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i M = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i inBand = _mm_and_si128(_mm_cmpeq_epi8(_mm_subs_epu8(m, r), zero),
                                         _mm_cmpeq_epi8(_mm_subs_epu8(r, M), zero));
    const __m128i room = _mm_cmpgt_epi8(c, _mm_set1_epi8(-1));  // below 128
    const __m128i ok = _mm_and_si128(inBand, room);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(count),
                     _mm_add_epi8(c, _mm_and_si128(ok, _mm_set1_epi8(1))));
    const __m128i take = _mm_and_si128(r, ok);
    __m128i* s = reinterpret_cast<__m128i*>(sum);
    _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(take, zero)));
    _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(take, zero)));
}

}  // namespace

namespace {

constexpr int32_t kNoDeposit = INT32_MIN;

}  // namespace

void CSuperResFusion::GatherDeposits(int k0, int k1) {
    const size_t blocks = static_cast<size_t>(m_stride / 16) * (m_height / 16);
    for (int k = k0; k < k1; ++k) {
        int32_t* out = m_deposits.data() + k * blocks;
        if (m_fuseDropped[k]) {
            std::fill(out, out + blocks, kNoDeposit);
            continue;
        }
        const FusionBlockRecord* b = m_references[k].m_blocks.data();
        for (size_t j = 0; j < blocks; ++j) {
            // A vector beyond 16 bits moves the block off any picture.
            const int32_t x = b[j].m_halfX, y = b[j].m_halfY;
            const bool deposits =
                b[j].m_halfSad <= 4096 && x > -32768 && x < 32768 && y > -32768 && y < 32768;
            out[j] = deposits ? static_cast<int32_t>(static_cast<uint32_t>(y) << 16 |
                                                     (static_cast<uint32_t>(x) & 0xffff))
                              : kNoDeposit;
        }
    }
}

void CSuperResFusion::Fuse(int y0, int y1) {
    const int S = m_stride, across = m_stride / 16, down = m_height / 16;
    const size_t S2 = static_cast<size_t>(m_stride2x), blocks = static_cast<size_t>(across) * down;
    const int W = m_width, H = m_height;
    int16_t* const sums = m_sums.data();
    uint8_t* const counts = m_counts.data();
    const uint8_t* const lows = m_minPhase.data();
    const uint8_t* const highs = m_maxPhase.data();
    // Every block is visited in the same order whatever the band, and only
    // the samples that land on the band's rows are deposited: each sample
    // then sees the deposits in the order one thread over the whole picture
    // gives, which the count limit depends on.
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx) {
            const int32_t* deposit = m_deposits.data() + bx + static_cast<size_t>(by) * across;
            for (int k = 0; k < m_positions; ++k, deposit += blocks) {
                const int32_t e = *deposit;
                if (e == kNoDeposit) continue;
                const int halfX = static_cast<int16_t>(e & 0xffff), halfY = e >> 16;
                const int oy = halfY >> 1;  // toward minus infinity
                const int first = std::max(16 * by, y0 - oy),
                          last = std::min(16 * by + 16, y1 - oy);
                if (first >= last) continue;
                const int px = halfX & 1, py = halfY & 1, ox = halfX >> 1;
                const uint8_t* const R = m_table[k];
                const int x0 = 16 * bx, X0 = x0 + ox;
                const bool whole = !m_scalarFuse && X0 >= 0 && X0 + 16 <= W;
                for (int y = first; y < last; ++y) {
                    const int Y = y + oy;
                    const size_t phase =
                        (static_cast<size_t>(py) * H + Y) * S2 + static_cast<size_t>(px) * W;
                    const uint8_t* r = R + static_cast<size_t>(y) * S + x0;
                    // The reference's next line across: the blocks after
                    // this one read it, mostly with about this vector.
                    _mm_prefetch(reinterpret_cast<const char*>(r + 64), _MM_HINT_T0);
                    if (whole) {
                        Deposit16(r, sums + phase + X0, counts + phase + X0, lows + phase + X0,
                                  highs + phase + X0);
                        continue;
                    }
                    for (int i = 0; i < 16; ++i) {
                        const int X = X0 + i;
                        if (X < 0 || X >= W) continue;
                        const size_t at = phase + X;
                        const int v = r[i];
                        if (counts[at] < 128 && v >= lows[at] && v <= highs[at]) {
                            sums[at] = static_cast<int16_t>(sums[at] + v);
                            ++counts[at];
                        }
                    }
                }
            }
        }
}

void CSuperResFusion::Normalise(uint8_t* dst, int y0, int y1) {
    const size_t S2 = static_cast<size_t>(m_stride2x);
    const __m128i zero = _mm_setzero_si128();
    for (int py = 0; py < 2; ++py)
        for (int Y = y0; Y < y1; ++Y) {
            const size_t phase = (static_cast<size_t>(py) * m_height + Y) * S2;
            uint8_t* out = dst + (2 * Y + py) * S2;
            int X = 0;
            // Eight samples of both column phases, interleaved into 16 of
            // the doubled row; a sample that nothing reached keeps the base.
            for (; !m_scalarFuse && X + 8 <= m_width; X += 8) {
                __m128i v[2], empty[2];
                for (int px = 0; px < 2; ++px) {
                    const size_t at = phase + static_cast<size_t>(px) * m_width + X;
                    const uint8_t* c = m_counts.data() + at;
                    const __m128i n = _mm_unpacklo_epi8(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)), zero);
                    const __m128i sum =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_sums.data() + at));
                    const __m128i r = _mm_setr_epi16(
                        static_cast<int16_t>(m_recip[c[0]]), static_cast<int16_t>(m_recip[c[1]]),
                        static_cast<int16_t>(m_recip[c[2]]), static_cast<int16_t>(m_recip[c[3]]),
                        static_cast<int16_t>(m_recip[c[4]]), static_cast<int16_t>(m_recip[c[5]]),
                        static_cast<int16_t>(m_recip[c[6]]), static_cast<int16_t>(m_recip[c[7]]));
                    // (2 sum + n) stays below 65536 (sum <= 128 x 255).
                    v[px] = _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(sum, sum), n), r);
                    empty[px] = _mm_cmpeq_epi16(n, zero);
                }
                const __m128i values = _mm_packus_epi16(v[0], v[1]);
                const __m128i holes = _mm_packs_epi16(empty[0], empty[1]);
                const __m128i fused = _mm_unpacklo_epi8(values, _mm_srli_si128(values, 8));
                const __m128i keep = _mm_unpacklo_epi8(holes, _mm_srli_si128(holes, 8));
                __m128i* o = reinterpret_cast<__m128i*>(out + 2 * X);
                _mm_storeu_si128(o, _mm_or_si128(_mm_and_si128(keep, _mm_loadu_si128(o)),
                                                 _mm_andnot_si128(keep, fused)));
            }
            for (; X < m_width; ++X)
                for (int px = 0; px < 2; ++px) {
                    const size_t at = phase + static_cast<size_t>(px) * m_width + X;
                    const int n = m_counts[at];
                    if (n == 0) continue;
                    const int sum = static_cast<uint16_t>(m_sums[at]);
                    const int v = ((2 * sum + n) * m_recip[n]) >> 16;
                    out[2 * X + px] = static_cast<uint8_t>(std::min(v, 255));
                }
        }
}

void CSuperResFusion::ProcessFrame(uint8_t* dst, uint8_t* const* slots, int slotIndex, int ringSize,
                                   const uint8_t* const* history, int historyIndex,
                                   int historyCount, bool nextReady, bool nextNewestPending) {
    CScopedLock lock(m_lock);
    if (!m_sized || !dst || !slots || !history || ringSize <= 0 || historyCount <= 0) return;
    StartPool();
    const int r = m_radius;
    uint8_t* slot = slots[Mod(slotIndex, ringSize)];
    const uint8_t* table[2 * 30];
    for (int i = 0; i < r; ++i) {
        table[2 * i] = history[Mod(historyIndex - i, historyCount)];
        table[2 * i + 1] = slots[Mod(slotIndex + 1 + i, ringSize)];
    }
    if (AheadMatches(slot, table, 2 * r)) {
        WaitRound();
        RegisterLeftPositions();
        const ReducerStrengthPair& b = m_round.m_baseStrength;
        if (m_round.m_baseBuilt && b.s1 == m_reducerStrength.s1 && b.s2 == m_reducerStrength.s2) {
            const size_t S2 = static_cast<size_t>(m_stride2x);
            for (int y = 0; y < m_height2x; ++y)
                std::memcpy(dst + y * S2, m_aheadBase.data() + y * S2,
                            static_cast<size_t>(m_width2x));
            m_round.m_baseBuilt = false;
        } else {
            UndoAheadBase();
            BuildBase(dst, slot, m_reducerStrength);
        }
    } else {
        DiscardAhead();
        BeginRound(slot, slots, slotIndex, ringSize, history, historyIndex, historyCount, false);
        RegisterWithBase(dst, slot);
    }
    TakeRound();
    m_settingsChanged = false;
    if ((nextReady || nextNewestPending) && m_workerCount > 0) {
        // The next frame's round needs nothing of this frame's fusion.
        BeginRound(slots[Mod(slotIndex + 1, ringSize)], slots, slotIndex + 1, ringSize, history,
                   historyIndex + 1, historyCount, true);
        // The newest neighbour is the last position.
        if (!nextReady) m_round.m_claimed = 2 * r - 1;
        m_aheadPending = true;
        WakeWorkers();
    }
    FuseRegistered(dst, slot, table, 2 * r);
}

void CSuperResFusion::StartTeam() {
    // Its threads join the registration's, which sleep while the band is
    // fused: one team per fusion, started with its first frame.
    if (m_teamStarted) return;
    m_teamStarted = true;
    try {
        m_team = std::make_unique<CWorkerTeam>(std::max(m_workerCount, 1) - 1);
    } catch (...) {
        m_team.reset();  // the caller fuses the whole picture alone
    }
}

void CSuperResFusion::FuseRows(int member, int members) {
    // The member's share of the low-resolution rows and the doubled rows
    // they make: from the band's split on, every stage reads and writes
    // only the rows of its own share.
    int y0 = 0, y1 = 0;
    TeamShare(member, members, m_height, &y0, &y1);
    BuildEnvelopes(m_fuseBase, 2 * y0, 2 * y1, member);
    ClampEnvelopes(m_fuseBase, 2 * y0, 2 * y1);
    int k0 = 0, k1 = 0;
    TeamShare(member, members, m_positions, &k0, &k1);
    GatherDeposits(k0, k1);
    // The mean overwrites base rows that a neighbour's envelope and clamp
    // read, and every member deposits from every position.
    MeetInBand(members);
    SplitBandIntoPhases(y0, y1);
    InitAccumulator(m_fuseFrame, y0, y1);
    Fuse(y0, y1);
    Normalise(m_fuseBase, y0, y1);
    const size_t S2 = static_cast<size_t>(m_stride2x), rows = static_cast<size_t>(y1 - y0);
    for (int py = 0; py < 2; ++py) {
        const size_t at = (static_cast<size_t>(py) * m_height + y0) * S2;
        std::memset(m_sums.data() + at, 0, rows * S2 * sizeof(int16_t));
        std::memset(m_counts.data() + at, 0, rows * S2);
    }
}

void CSuperResFusion::BuildBase(uint8_t* dst, uint8_t* slot, ReducerStrengthPair strength,
                                uint8_t* chroma) {
    // The luma deringed once more, upscaled 2x with 4 taps: a function of
    // the slot and the strength alone (the reducer's temporal blend is off).
    const size_t lumaSize = static_cast<size_t>(m_stride) * m_height;
    std::memcpy(m_baseLuma.data(), slot, lumaSize);
    if (chroma) std::memcpy(chroma, slot + lumaSize, lumaSize / 2);
    uint8_t* c = chroma ? chroma : slot + lumaSize;
    m_reducer.Process(m_baseLuma.data(), c + lumaSize / 4, c, strength, {0, 0}, false, false, true);
    m_upscaler.Scale(m_baseLuma.data(), dst, 0, 0);
}

void CSuperResFusion::RegisterWithBase(uint8_t* dst, uint8_t* slot) {
    if (m_workerCount == 0) {
        BuildBase(dst, slot, m_reducerStrength);
        for (int k = 0; k < m_round.m_positions; ++k) RegisterReference(k);
        return;
    }
    // Every worker is woken once a frame and claims positions until none
    // is left, and so does this thread once it has built the base, which
    // the registration does not read.
    WakeWorkers();
    BuildBase(dst, slot, m_reducerStrength);
    RegisterClaimed();
    WaitRound();
}

void CSuperResFusion::WakeWorkers() {
    m_nextPosition.store(m_round.m_baseSlot ? -1 : 0, std::memory_order_relaxed);
    for (int w = 0; w < m_workerCount; ++w) {
        vxp::ResetEvent(m_threads[w].m_hDone);
        vxp::SetEvent(m_threads[w].m_hGo);
    }
    m_roundRunning = m_workerCount > 0;
}

void CSuperResFusion::RegisterClaimed() {
    // Each position's state is its own: which thread registers it, and in
    // which order, does not matter.
    for (int k; (k = m_nextPosition.fetch_add(1, std::memory_order_relaxed)) < m_round.m_claimed;) {
        if (k < 0) {
            m_reducer.SaveCarried(m_carried);
            BuildBase(m_aheadBase.data(), m_round.m_baseSlot, m_round.m_baseStrength,
                      m_aheadChroma.data());
            m_round.m_baseBuilt = true;
        } else {
            RegisterReference(k);
        }
    }
}

void CSuperResFusion::FuseRegistered(uint8_t* dst, const uint8_t* frame,
                                     const uint8_t* const* references, int positions) {
    if (!m_sized || !dst || !frame || (positions > 0 && !references)) return;
    m_positions = std::clamp(positions, 0, 2 * 30);
    for (int k = 0; k < m_positions; ++k) m_table[k] = references[k];
    bool dropped[kPositions];
    for (int k = 0; k < m_positions; ++k) dropped[k] = Dropped(k);
    m_fuseBase = dst;
    m_fuseFrame = frame;
    m_fuseDropped = dropped;
    StartTeam();
    if (!m_team) {
        FuseRows(0, 1);
        return;
    }
    m_bandBarrier.Reset();
    m_team->Run(
        [](void* context, int member, int members) {
            static_cast<CSuperResFusion*>(context)->FuseRows(member, members);
        },
        this);
}
