// Motion-compensated temporal filter: the temporal stage of the wavelet
// denoiser. Each luma pixel of a frame becomes the rounded mean of itself and
// of the motion-compensated pixels of two later and two earlier frames that
// differ from it by less than a threshold. On the way it detects brightness
// flashes, measures the frame's motion statistics for the noise tracker and
// writes a per-pixel noise map of where temporal averaging was weak.
//
// Planes are contiguous YV12 pictures (luma height x stride, then both
// chroma planes at stride / 2), height and stride multiples of 16. The pixel
// work runs on a fork-join team of min(processors, 8) workers, split by rows
// so that the result never depends on the team size.
//
// Threads: FilterFrame, SetSize and Free run on one thread at a time (the
// denoiser's engine thread, or its controller while the engine holds no
// frame). The workers start with the first frame filtered, on the thread
// that filters it; SetPriority may come from any thread, and m_poolLock
// orders it with that start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "denoise/mc_temporal_filter_kernels.h"
#include "denoise/temporal_stats_record.h"
#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "kernels/scratch_blur.h"
#include "platform/aligned_buffer.h"

class CMcTemporalFilter {
  public:
    // The passes of a frame. Each splits into independent items (a
    // reference's search, a block row, a band of pixel rows) that the
    // workers and the calling thread claim in turn, so a worker the system
    // has not yet woken holds no work back.
    enum Pass : int32_t {
        kPassSearchInit = 0,   // the four searches, then the sum and count init
        kPassAccumulate = 1,   // accumulation, then the reference-group search
        kPassNormalize = 2,    // noise weights and their horizontal blur, normalisation
        kPassBlurColumns = 3,  // the vertical blur of the noise map
    };
    // The references, in the order of the four motion contexts.
    enum Reference : int32_t { kNext1 = 0, kNext2 = 1, kPrev1 = 2, kPrev2 = 3 };

    CMcTemporalFilter();
    virtual ~CMcTemporalFilter();
    CMcTemporalFilter(const CMcTemporalFilter&) = delete;
    CMcTemporalFilter& operator=(const CMcTemporalFilter&) = delete;

    // Sizes the working planes and the motion contexts (whose projected
    // fields restart). false (and freed) when height or stride is not a
    // positive multiple of 16 or width is outside 1..stride. Throws
    // std::bad_alloc and is then freed.
    bool SetSize(int width, int height, int stride);
    void Free();
    // Also taken by the workers when they start later.
    void SetPriority(int priority);

    // Filters the frame in slots[index] into `output` (a picture of the same
    // layout), with next1/next2 = slots[index + 1, + 2 (mod ringSize)] and
    // prev1/prev2 = history[historyIndex], history[historyIndex + 1 (mod 2)].
    // Every picture is luma height x stride plus chroma. noiseMap (height x
    // stride bytes) and stats may be null. false when the geometry is
    // unusable (nothing written).
    bool FilterFrame(uint8_t* output, uint8_t* const* slots, int index, int ringSize,
                     uint8_t* const* history, int historyIndex, int height, int width, int stride,
                     uint8_t* noiseMap, TemporalStatsRecord* stats);

    // A block copied on the side of the next FilterFrame, band by band over
    // the picture's rows: row y holds bytes [y x rowBytes, (y + 1) x rowBytes)
    // of both blocks (height x rowBytes bytes each).
    struct SideCopy {
        uint8_t* m_dst;
        const uint8_t* m_src;
        size_t m_rowBytes;
    };
    static constexpr int kMaxSideCopies = 4;
    // Copies for the next FilterFrame only, made once every reference and
    // the current frame's luma have been read for filtering (so a copy may
    // overwrite the older earlier frame). At most kMaxSideCopies; the blocks
    // must not overlap anything the filter writes.
    void SetSideCopies(const SideCopy* copies, int count);

    // 1 when the current picture is a brightness flash against its
    // neighbours, else 0 (also when a picture is missing).
    int DetectFlash(const uint8_t* cur, const uint8_t* prev1, const uint8_t* next1,
                    const uint8_t* prev2, const uint8_t* next2) const;

    // The normalisation of one pixel: sum S of n values -> rounded mean.
    static int NormalizePixel(int sum, int count);
    // The noise-map weight of a pixel that holds `count` values.
    static int NoiseWeight(int count);
    // Sum over rows 0..14 and columns 0..15 of the right and lower differences.
    static int BlockTexture16(const uint8_t* p, int stride);
    // Pixels v of a 32x32 area with 32 < v < 160.
    static int CountPixelsInRange(const uint8_t* p, int stride);

    int32_t m_height = 0, m_width = 0, m_stride = 0;
    int16_t* m_sum = nullptr;
    uint16_t* m_count = nullptr;
    std::atomic<int16_t> m_strength{16};
    uint8_t m_cutBefore = 0, m_cutAfter = 0;
    uint8_t m_flash = 0;
    MotionSearchContext m_search[4];
    CScratchPlane m_scratch;
    // The workers running: none before the first frame is filtered.
    int32_t m_workerCount = 0;
    // The accumulation kernels (the fastest set; tests may pick the C one).
    const TemporalFilterKernels* m_kernels;
    const BlurKernels* m_blur;

  private:
    // Pixel rows per item of the row passes.
    static constexpr int kBandRows = 4;
    struct WorkerJob {
        int32_t m_index;
        CMcTemporalFilter* m_owner;
    };
    // The best qualifying block group of one block row.
    struct GroupResult {
        int64_t m_cost;  // A + S; INT64_MAX when the row has none
        int32_t m_x, m_y;
        int32_t m_sad, m_activity, m_motion;
    };

    static uint32_t WorkerThreadProc(void* argument);
    void StartPool();
    // Wakes the workers for one pass, claims items on this thread too and
    // returns once every item is done.
    void RunPass(int pass);
    // Claims and runs items of the current pass until none is left.
    void ClaimItems();
    int ItemCount(int pass) const;
    void RunItem(int pass, int item);
    void SearchReference(int r);
    void AccumulateRow(int by);
    void NormalizeRow(int y);
    bool FilterInPasses(uint8_t* output, uint8_t* const* slots, int index, int ringSize,
                        uint8_t* const* history, int historyIndex, int height, int width,
                        int stride, uint8_t* noiseMap, TemporalStatsRecord* stats);
    void InitRow(int y);
    // Rows y0..y1-1 of the side copies.
    void SideCopyRows(int y0, int y1);
    void WeightRow(int y);
    void FindReferenceBlock(int by);
    // The statistics in two steps around the accumulation pass, which also
    // runs the reference-group search: false when the picture has no group.
    bool BeginMeasureMotion(TemporalStatsRecord* stats);
    void EndMeasureMotion(TemporalStatsRecord* stats);

    // Per-frame state the jobs read.
    const uint8_t* m_cur = nullptr;
    uint8_t* m_out = nullptr;
    const uint8_t* m_refs[4] = {};
    uint8_t* m_noiseMap = nullptr;
    SideCopy m_sideCopies[kMaxSideCopies] = {};
    int32_t m_sideCopyCount = 0;
    bool m_findGroups = false;  // the accumulation pass also searches the groups
    // The pass (bits 48..63), its item count (32..47) and its next
    // unclaimed item (0..31). A claim is one compare-exchange on the word
    // alone, so a worker woken late reads nothing else of a pass it does
    // not take part in.
    std::atomic<uint64_t> m_claim{0};
    CProgressWord m_itemsDone;
    int32_t m_threshold = 16;
    int32_t m_firstRef = 0, m_endRef = 4;

    vxp::AlignedBuffer<int16_t> m_sumStorage;
    vxp::AlignedBuffer<uint16_t> m_countStorage;
    vxp::AlignedBuffer<GroupResult> m_rowResults;
    WorkerJob m_jobs[8];
    CWorkerThread m_workers[8];
    // The pool's size, counted at construction, and whether its start was
    // tried (the filtering thread's alone).
    int32_t m_poolSize = 0;
    bool m_poolStarted = false;
    std::mutex m_poolLock;
    bool m_hasPriority = false;  // with m_priority, guarded by m_poolLock
    int32_t m_priority = 0;
};
