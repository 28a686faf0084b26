/*
 * Averages the current plane with samples from two reference planes, fetched along block motion
 * vectors. Process seeds every sum with the current sample and a count of 1 while the workers run
 * the two motion searches. It then hands out 16-line block rows: accumulation adds close reference
 * samples to sum and count, and normalization divides one by the other into the output. Both
 * searches must be finished before the first block row, because accumulation reads their block
 * records. Until SetSize has succeeded, Process returns without touching the output.
 */
#include "superres/motion_accumulator.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// 0, 1 / 4 and 1 / 8 of 65536 for counts 0 to 2 (their sums come in four
// times), then round(65536 / n).
struct NormalizeTable {
    // The entries are signed 16-bit because the SSE2 form multiplies signed words. 65536 / 1 and
    // 65536 / 2 would not fit, hence the smaller factors for counts 1 and 2; 65536 / 3 = 21845 is
    // the largest entry.
    int16_t v[25];
    NormalizeTable() {
        v[0] = 0;
        v[1] = 16384;
        v[2] = 8192;
        for (int n = 3; n < 25; ++n) v[n] = static_cast<int16_t>(std::lround(65536.0 / n));
    }
};
const NormalizeTable kNormalize;

// Saturates at 255 like _mm_adds_epu8, so both accumulate forms agree on the count.
inline uint8_t AddCount(uint8_t c) { return c == 255 ? c : static_cast<uint8_t>(c + 1); }

// Adds a reference sample where its distance from the current one lies strictly between lo and 8.
// With lo = 2 the distances 3 to 7 count; closer samples leave sum and count alone just as distant
// ones do.
void AccumulateC(const uint8_t* cur, const uint8_t* ref, int16_t* sum, uint8_t* count, int width,
                 int lo) {
    for (int x = 0; x < width; ++x) {
        const int d = std::abs(cur[x] - ref[x]);
        if (d > lo && d < 8) {
            sum[x] = static_cast<int16_t>(sum[x] + ref[x]);
            count[x] = AddCount(count[x]);
        }
    }
}

int Sad4x4C(const uint8_t* a, const uint8_t* b, int stride) {
    int s = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) s += std::abs(a[y * stride + x] - b[y * stride + x]);
    return s;
}

void NormalizeC(const int16_t* sum, const uint8_t* count, uint8_t* out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] = static_cast<uint8_t>(CMotionAccumulator::Normalize(sum[x], count[x]));
}

// Must match AccumulateC sample for sample. Whole blocks arrive with width 16 and take one vector
// pass; the 4-sample rows of the overlapped cells go straight to the C tail.
void AccumulateSse2(const uint8_t* cur, const uint8_t* ref, int16_t* sum, uint8_t* count, int width,
                    int lo) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    const __m128i loV = _mm_set1_epi8(static_cast<char>(lo)), seven = _mm_set1_epi8(7);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + x));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + x));
        // Absolute difference of unsigned bytes: one of the two saturating subtractions is zero,
        // so the OR keeps the other. For 10 and 14 it is 0 | 4 = 4.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
        // lo < d (d - lo saturates to non-zero) and d < 8 (d - 7 saturates to zero).
        const __m128i above =
            _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(d, loV), zero), _mm_set1_epi8(-1));
        const __m128i mask = _mm_and_si128(above, _mm_cmpeq_epi8(_mm_subs_epu8(d, seven), zero));
        // Rejected samples become 0, so the additions below can run on all 16 lanes without a
        // branch.
        const __m128i take = _mm_and_si128(r, mask);
        __m128i* s = reinterpret_cast<__m128i*>(sum + x);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(take, zero)));
        _mm_storeu_si128(s + 1,
                         _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(take, zero)));
        __m128i* n = reinterpret_cast<__m128i*>(count + x);
        _mm_storeu_si128(n, _mm_adds_epu8(_mm_loadu_si128(n), _mm_and_si128(mask, one)));
    }
    AccumulateC(cur + x, ref + x, sum + x, count + x, width - x, lo);
}

// Packs a 4x4 cell into one register. The memcpy reads exactly 4 bytes per row at any alignment,
// so nothing to the right of the cell is touched.
inline __m128i Load4Rows(const uint8_t* p, int stride) {
    auto row = [&](int y) {
        int v;
        std::memcpy(&v, p + static_cast<ptrdiff_t>(y) * stride, 4);
        return _mm_cvtsi32_si128(v);
    };
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(row(0), row(1)),
                              _mm_unpacklo_epi32(row(2), row(3)));
}

int Sad4x4Sse2(const uint8_t* a, const uint8_t* b, int stride) {
    // _mm_sad_epu8 leaves one sum per 8-byte half, here rows 0 and 1 and rows 2 and 3; the total
    // is at most 16 * 255 = 4080.
    const __m128i s = _mm_sad_epu8(Load4Rows(a, stride), Load4Rows(b, stride));
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// Eight-lane form of CMotionAccumulator::Normalize. The sums stay in 16 bits: at most 5 * 255 =
// 1275, or 4 * 510 = 2040 after the scaling for counts below 3.
void NormalizeSse2(const int16_t* sum, const uint8_t* count, uint8_t* out, int width) {
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), one = _mm_set1_epi16(1);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i n =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(count + x)), zero);
        // Counts above 5 never arise from the accumulation; such a group
        // takes the reference path.
        if (_mm_movemask_epi8(_mm_cmpgt_epi16(n, _mm_set1_epi16(5)))) {
            NormalizeC(sum + x, count + x, out + x, 8);
            continue;
        }
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + x));
        const __m128i small = _mm_cmplt_epi16(n, three);
        __m128i v =
            _mm_or_si128(_mm_and_si128(small, _mm_slli_epi16(s, 2)), _mm_andnot_si128(small, s));
        v = _mm_add_epi16(v, _mm_srli_epi16(_mm_add_epi16(n, one), 1));
        // SSE2 has no table lookup, so the factor is built by comparing the count with 1 to 5. The
        // values must equal those of NormalizeTable; a count of 0 matches none and gives 0, as
        // entry 0 does.
        auto pick = [&](int k, int value) {
            return _mm_and_si128(_mm_cmpeq_epi16(n, _mm_set1_epi16(static_cast<short>(k))),
                                 _mm_set1_epi16(static_cast<short>(value)));
        };
        const __m128i t = _mm_or_si128(_mm_or_si128(_mm_or_si128(pick(1, 16384), pick(2, 8192)),
                                                    _mm_or_si128(pick(3, 21845), pick(4, 16384))),
                                       pick(5, 13107));
        const __m128i q = _mm_mulhi_epi16(v, t);
        // The unsigned saturation of the pack does the clamp to 0..255 of the C form.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(q, q));
    }
    NormalizeC(sum + x, count + x, out + x, width - x);
}

const AccumulatorKernels kAccumulatorC = {AccumulateC, Sad4x4C, NormalizeC};
const AccumulatorKernels kAccumulatorSse2 = {AccumulateSse2, Sad4x4Sse2, NormalizeSse2};

}  // namespace

const AccumulatorKernels& GetAccumulatorKernels(bool simd) {
    return simd ? kAccumulatorSse2 : kAccumulatorC;
}

// Division by multiplication, with half the count added first for rounding. Sum 204 with count 2:
// (816 + 1) * 8192 >> 16 = 102. Sum 310 with count 3: (310 + 2) * 21845 >> 16 = 103.
int CMotionAccumulator::Normalize(int sum, int count) {
    count = std::clamp(count, 0, 24);
    const int s = count < 3 ? 4 * sum : sum;
    // The high half of a signed 16 x 16-bit product.
    const int v = ((s + (count + 1) / 2) * kNormalize.v[count]) >> 16;
    return std::clamp(v, 0, 255);
}

CMotionAccumulator::CMotionAccumulator() : m_kernels(&kAccumulatorSse2) {
    // This is the number of threads to ask for; StartPool replaces it with the number StartWorkers
    // returns.
    m_workerCount = std::clamp(vxp::GetProcessorCount(), 1, kMaxWorkers);
    for (int i = 0; i < kMaxWorkers; ++i) m_jobs[i] = AccumulatorJob{i, this, 0};
}

CMotionAccumulator::~CMotionAccumulator() { StopWorkerThreads(m_workers, m_workerCount); }

void CMotionAccumulator::StartPool() {
    // Most accumulators belong to a filter that is switched off: threads
    // started with the object would only cost the process's start.
    if (m_poolStarted) return;
    // Set before the start, so a pool that comes up with no workers is not tried again; the jobs
    // then run on the calling thread.
    m_poolStarted = true;
    void* contexts[kMaxWorkers];
    for (int i = 0; i < kMaxWorkers; ++i) contexts[i] = &m_jobs[i];
    m_workerCount =
        StartWorkers(m_workers, m_workerCount, &CMotionAccumulator::WorkerThreadProc, contexts);
}

// The sizes are cleared first and stored last, so a rejected size or a failed allocation leaves
// m_stride at 0 and Process does nothing. Height and stride must be multiples of 16, since the
// work is split into 16x16 blocks.
bool CMotionAccumulator::SetSize(int width, int height, int stride) {
    m_height = m_width = m_stride = 0;
    if (width <= 0 || height < 16 || stride < width || stride % 16 || height % 16 ||
        stride > 16384 || height > 16384) {
        m_search[0].Release();
        m_search[1].Release();
        return false;
    }
    const size_t plane = static_cast<size_t>(stride) * height;
    m_sum.Allocate(plane, 16, false);
    m_count.Allocate(plane, 16, false);
    for (auto& s : m_search)
        if (!s.Allocate(stride, height, 31, 0)) throw std::bad_alloc();
    ResetProjection();
    m_height = height;
    m_width = width;
    m_stride = stride;
    return true;
}

void CMotionAccumulator::ResetProjection() {
    for (auto& s : m_search) s.ResetProjection();
}

// Thread entry. The worker count is read when a job runs, not when the thread starts, because
// StartPool stores the final count after the threads exist.
uint32_t CMotionAccumulator::WorkerThreadProc(void* argument) {
    AccumulatorJob* arg = static_cast<AccumulatorJob*>(argument);
    auto job = [](void* context) {
        AccumulatorJob* a = static_cast<AccumulatorJob*>(context);
        a->m_owner->RunWorkerJob(a->m_job, a->m_index, a->m_owner->m_workerCount);
    };
    return arg->m_owner->m_workers[arg->m_index].RunPoolLoop(job, argument);
}

// Runs a job on the workers and the calling thread together. The caller joins as index 0 of 1,
// which suits work handed out through m_nextGroup; with job 0 it would repeat both searches beside
// the workers, so Process wakes the searchers itself.
void CMotionAccumulator::RunJob(int job) {
    m_nextGroup.store(0, std::memory_order_relaxed);
    if (m_workerCount == 0) {
        RunWorkerJob(job, 0, 1);
        return;
    }
    for (int i = 0; i < m_workerCount; ++i) {
        m_jobs[i].m_job = job;
        // Done is cleared before go is set: cleared afterwards, it could wipe out the signal of a
        // quick worker and leave the wait below hanging.
        vxp::ResetEvent(m_workers[i].m_hDone);
        vxp::SetEvent(m_workers[i].m_hGo);
    }
    RunWorkerJob(job, 0, 1);
    for (int i = 0; i < m_workerCount; ++i) vxp::WaitForEvent(m_workers[i].m_hDone, vxp::kInfinite);
}

void CMotionAccumulator::RunWorkerJob(int job, int i, int n) {
    switch (job) {
        case 0:
            // With one worker, index 0 takes both searches; with two or more, indices 0 and 1 take
            // one each and higher indices find nothing to do.
            for (int r = i; r < 2; r += n) {
                m_search[r].SelectAnchor();
                m_search[r].Sweep();
                m_search[r].ProjectField();
            }
            break;
        case 1:
            // A block row's sums are its own, and only its own accumulation
            // reads its rows of the current plane: any order gives the same,
            // and the row's mean can be taken as soon as its sums are in,
            // without a second pass (and its wake-up and join) for the means.
            for (int by;
                 (by = m_nextGroup.fetch_add(1, std::memory_order_relaxed)) < m_height / 16;) {
                AccumulateRow(by);
                for (int y = 16 * by; y < 16 * by + 16; ++y) NormalizeRow(y);
            }
            break;
        default:
            break;
    }
}

// `width` must equal the stride given to SetSize, as whole rows are processed. The output may
// replace the current plane, whose rows are read only by their own block row by then, but not a
// reference, which other rows still read at displaced positions.
void CMotionAccumulator::Process(uint8_t* out, const uint8_t* cur, uint8_t* const* frames,
                                 int index, int height, int width, int stride) {
    if (m_stride == 0 || !out || !cur || !frames || height != m_height || width != m_stride ||
        stride != m_stride)
        return;
    StartPool();
    // Brings any index into 0..2, so -1 becomes 2. The references are slots i and i + 2 modulo 3;
    // slot i + 1 is not read.
    const int i = ((index % 3) + 3) % 3;
    m_cur = cur;
    m_out = out;
    m_refs[0] = frames[i];
    m_refs[1] = frames[(i + 2) % 3];
    // The activities depend on the current plane alone, so both contexts
    // measure the same ones, each on the worker that searches with it.
    for (int r = 0; r < 2; ++r) {
        m_search[r].m_pCurrent = cur;
        m_search[r].m_pReference = m_refs[r];
    }
    // The searches run on the workers while this thread starts the sums:
    // one worker each, or the only one both; the others are not woken.
    const int searchers = std::min(m_workerCount, 2);
    if (m_workerCount > 0) {
        for (int w = 0; w < searchers; ++w) {
            m_jobs[w].m_job = 0;
            vxp::ResetEvent(m_workers[w].m_hDone);
            vxp::SetEvent(m_workers[w].m_hGo);
        }
    }
    const size_t plane = static_cast<size_t>(m_stride) * m_height;
    for (size_t k = 0; k < plane; ++k) m_sum[k] = cur[k];
    // The current sample counts as one contribution, so a sample without any accepted reference
    // comes out unchanged.
    std::memset(m_count.data(), 1, plane);
    if (m_workerCount > 0) {
        for (int w = 0; w < searchers; ++w) vxp::WaitForEvent(m_workers[w].m_hDone, vxp::kInfinite);
    } else {
        RunWorkerJob(0, 0, 1);
    }
    // Starts after the waits above, since it needs the block records of both searches and the
    // seeded sums.
    RunJob(1);
}

// Each reference can add to a sample at most twice, once with the block's own vector and once with
// a neighbour's. With the seed that limits counts to 5.
void CMotionAccumulator::AccumulateRow(int by) {
    const int S = m_stride, across = m_search[0].m_blocksAcross, down = m_search[0].m_blocksDown;
    for (int bx = 0; bx < across; ++bx)
        for (int r = 0; r < 2; ++r) {
            const BlockMotionRecord* blocks = m_search[r].m_pBlocks;
            const BlockMotionRecord& rec = blocks[bx + by * across];
            // A block whose best match costs more than its own activity adds nothing from this
            // reference, neither whole nor by cells.
            if ((rec.m_flags & kBlockNoVector) || rec.m_activity < rec.m_bestSad) continue;
            const uint8_t* ref = m_refs[r];
            // Only short vectors contribute: (4, -3) has length 7 and passes, (4, 4) has 8 and
            // does not. A block with a longer vector still goes on to the overlapped cells.
            if (std::abs(rec.m_mvX) + std::abs(rec.m_mvY) < 8) {
                for (int y = 16 * by; y < 16 * by + 16; ++y) {
                    const size_t row = static_cast<size_t>(y) * S + 16 * bx;
                    m_kernels->accumulate(
                        m_cur + row, ref + static_cast<ptrdiff_t>(row) + rec.m_mvY * S + rec.m_mvX,
                        m_sum.data() + row, m_count.data() + row, 16, 2);
                }
            }
            // The neighbour lookups need one block of margin. Two blocks also keep 32 samples to
            // each edge of the block grid, so a neighbour's vector of up to 32 samples applied
            // here stays inside it.
            if (bx < 2 || bx > across - 3 || by < 2 || by > down - 3) continue;
            auto vec = [&](int dx, int dy) {
                const BlockMotionRecord& b = blocks[bx + dx + (by + dy) * across];
                return MotionVector{b.m_mvX, b.m_mvY};
            };
            const MotionVector own{rec.m_mvX, rec.m_mvY};
            // Per quadrant: the own vector, then the three neighbours at its corner.
            const MotionVector quadrants[4][4] = {
                {own, vec(-1, -1), vec(0, -1), vec(-1, 0)},
                {own, vec(1, -1), vec(0, -1), vec(1, 0)},
                {own, vec(-1, 1), vec(-1, 0), vec(0, 1)},
                {own, vec(1, 1), vec(1, 0), vec(0, 1)},
            };
            // Splits the block into four 8x8 quadrants of four 4x4 cells each; q = 3 with sub = 3
            // starts 12 samples right and 12 down. Each cell chooses its own vector.
            for (int q = 0; q < 4; ++q)
                for (int sub = 0; sub < 4; ++sub)
                    AccumulateOverlapped(r, 16 * bx + 8 * (q & 1) + 4 * (sub & 1),
                                         16 * by + 8 * (q >> 1) + 4 * (sub >> 1), quadrants[q]);
        }
}

void CMotionAccumulator::AccumulateOverlapped(int r, int x0, int y0,
                                              const MotionVector* candidates) {
    const int S = m_stride;
    const uint8_t* ref = m_refs[r];
    int best = 0, bestSad = 0;
    const uint8_t* c = m_cur + static_cast<size_t>(y0) * S + x0;
    for (int k = 0; k < 4; ++k) {
        const MotionVector v = candidates[k];
        const int sad =
            m_kernels->sad4x4(c, ref + static_cast<ptrdiff_t>(y0 + v.y) * S + x0 + v.x, S);
        // The strict comparison lets the earlier candidate win a tie. A neighbour with the same
        // vector as the block therefore cannot beat candidate 0 and add the same samples again.
        if (k == 0 || sad < bestSad) {
            best = k;
            bestSad = sad;
        }
    }
    const MotionVector v = candidates[best];
    // Candidate 0 is the block's own vector, which AccumulateRow has already added or found too
    // long. The limit is tested after the choice, so a long winner drops the cell instead of
    // passing it to the runner-up.
    if (best == 0 || std::abs(v.x) + std::abs(v.y) >= 8) return;
    for (int y = y0; y < y0 + 4; ++y) {
        const size_t row = static_cast<size_t>(y) * S + x0;
        // The lower bound is 4 here against 2 for whole blocks, so only differences of 5 to 7 are
        // added.
        m_kernels->accumulate(m_cur + row, ref + static_cast<ptrdiff_t>(row) + v.y * S + v.x,
                              m_sum.data() + row, m_count.data() + row, 4, 4);
    }
}

// Writes the full stride, so output rows must have the same stride as the current plane.
void CMotionAccumulator::NormalizeRow(int y) {
    const size_t row = static_cast<size_t>(y) * m_stride;
    m_kernels->normalize(m_sum.data() + row, m_count.data() + row, m_out + row, m_stride);
}
