// Motion-compensated averaging of a luma plane with two earlier pictures:
// the current plane's 16x16 blocks are searched in both, reference pixels
// that differ only slightly from the current ones are summed (along the
// block's own vector, and in 4x4 sub-blocks along a better neighbour's), and
// the rounded mean is written out.
//
// Threads: the owner calls SetSize and Process; Process runs the searches,
// the accumulation and the normalisation as fork-join jobs on its workers,
// which touch only their own contexts, block rows or pixel rows in a job.
#pragma once

#include <cstdint>

#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "platform/aligned_buffer.h"

class CMotionAccumulator;

struct AccumulatorJob {
    int32_t m_index;
    CMotionAccumulator* m_owner;
    int32_t m_job;  // 0 searches, 1 accumulation, 2 normalisation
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

    int32_t m_height = 0, m_width = 0, m_stride = 0;
    vxp::AlignedBuffer<int16_t> m_sum;
    vxp::AlignedBuffer<uint8_t> m_count;
    MotionSearchContext m_search[2];
    int32_t m_workerCount = 0;
    AccumulatorJob m_jobs[kMaxWorkers];
    CWorkerThread m_workers[kMaxWorkers];

  private:
    void RunJob(int job);
    void RunWorkerJob(int job, int i, int n);
    void AccumulateRow(int by);
    void AccumulateOverlapped(int r, int x, int y, const MotionVector* candidates);
    void NormalizeRow(int y);

    const uint8_t* m_cur = nullptr;
    uint8_t* m_out = nullptr;
    const uint8_t* m_refs[2] = {};
};
