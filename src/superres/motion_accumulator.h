// Motion-compensated averaging of a luma plane with two earlier pictures:
// the current plane's 16x16 blocks are searched in both, reference pixels
// that differ only slightly from the current ones are summed (along the
// block's own vector, and in 4x4 sub-blocks along a better neighbour's), and
// the rounded mean is written out.
//
// Threads: the owner calls SetSize and Process; Process runs the searches,
// then the accumulation with the normalisation, as fork-join jobs on its
// workers, which touch only their own contexts or block rows in a job. The
// block rows are claimed one at a time, by the workers and the owner alike,
// and each is normalised by whoever accumulated it, so a worker that is not
// running holds back at most the row it took.
// The workers start with the first Process, on the owner's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "platform/aligned_buffer.h"

class CMotionAccumulator;

// Row kernels of the accumulation; the C reference and the SSE2 forms give
// identical results.
struct AccumulatorKernels {
    // For each of `width` samples with d = |cur - ref|, lo < d < 8: sum += ref
    // and count += 1 (saturating at 255).
    void (*accumulate)(const uint8_t* cur, const uint8_t* ref, int16_t* sum, uint8_t* count,
                       int width, int lo);
    // SAD of two 4x4 blocks with one stride.
    int (*sad4x4)(const uint8_t* a, const uint8_t* b, int stride);
    // out = CMotionAccumulator::Normalize(sum, count) for `width` samples.
    void (*normalize)(const int16_t* sum, const uint8_t* count, uint8_t* out, int width);
};
const AccumulatorKernels& GetAccumulatorKernels(bool simd);

struct AccumulatorJob {
    int32_t m_index;
    CMotionAccumulator* m_owner;
    int32_t m_job;  // 0 searches, 1 accumulation and normalisation
};

class CMotionAccumulator {
  public:
    static constexpr int kMaxWorkers = 8;

    CMotionAccumulator();
    virtual ~CMotionAccumulator();
    CMotionAccumulator(const CMotionAccumulator&) = delete;
    CMotionAccumulator& operator=(const CMotionAccumulator&) = delete;

    // Planes of width x height at `stride` (a multiple of 16, at least the
    // width; height a multiple of 16); empties the projected fields. False
    // (unsized) for other sizes; throws std::bad_alloc and then stays unsized.
    bool SetSize(int width, int height, int stride);
    void ResetProjection();
    // Averages cur with frames[index % 3] (the previous picture) and
    // frames[(index + 2) % 3] (the one before) into out (may be cur). The
    // planes are the size given to SetSize; does nothing when unsized or
    // when the sizes differ.
    void Process(uint8_t* out, const uint8_t* cur, uint8_t* const* frames, int index, int height,
                 int width, int stride);

    // ((S' + (n + 1) / 2) * table[n]) >> 16 with S' = 4 S for n < 3.
    static int Normalize(int sum, int count);

    static uint32_t WorkerThreadProc(void* argument);
    void SetKernels(const AccumulatorKernels& kernels) { m_kernels = &kernels; }

    int32_t m_height = 0, m_width = 0, m_stride = 0;
    vxp::AlignedBuffer<int16_t> m_sum;
    vxp::AlignedBuffer<uint8_t> m_count;
    MotionSearchContext m_search[2];
    // The workers planned until the first Process starts them, then the
    // number running.
    int32_t m_workerCount = 0;
    bool m_poolStarted = false;
    AccumulatorJob m_jobs[kMaxWorkers];
    CWorkerThread m_workers[kMaxWorkers];

  private:
    void StartPool();
    void RunJob(int job);
    void RunWorkerJob(int job, int i, int n);
    void AccumulateRow(int by);
    void AccumulateOverlapped(int r, int x, int y, const MotionVector* candidates);
    void NormalizeRow(int y);

    const AccumulatorKernels* m_kernels;
    const uint8_t* m_cur = nullptr;
    uint8_t* m_out = nullptr;
    const uint8_t* m_refs[2] = {};
    // The next block row of the accumulation job to claim.
    std::atomic<int> m_nextGroup{0};
};
