// Full-pixel predictive 16x16 block matcher shared by every motion owner.
//
// Planes: the reference and current planes are 8-bit, m_width x m_height
// bytes at a row stride of exactly m_width (the sizes Allocate rounded up to
// multiples of 16). Owners pass their 16-aligned buffer sizes.
//
// One motion pass per new picture, in this order:
//     ctx.m_pReference = ref; ctx.m_pCurrent = cur;
//     ctx.SelectAnchor(); ctx.Sweep(); ctx.ProjectField();
// then read ctx.m_pBlocks[bx + by * ctx.m_blocksAcross].
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>

#include "framework/worker_thread.h"
#include "platform/aligned_buffer.h"

// A displacement in whole pixels. Left uninitialised on construction.
struct MotionVector {
    int32_t x;
    int32_t y;
};

struct BlockMotionRecord {
    int32_t m_flags;  // kBlockSearched | kBlockNoVector
    int32_t m_mvX;    // block (x, y) of the current plane matches the reference
    int32_t m_mvY;    //   at (x + m_mvX, y + m_mvY)
    int32_t m_bestSad;
    int32_t m_zeroSad;
    int32_t m_activity;  // BlockActivity(n = 16) of the block in the current plane
};

// One entry of a search's recent visit marks (see SearchBlockDirected).
struct VisitMark {
    int32_t m_position;  // y * m_width + x
    int32_t m_stamp;
};
// Entries of such a table: positions of a 32 x 16 tile each have their own.
constexpr int kVisitMarkEntries = 512;

enum : int32_t {
    kBlockSearched = 1,  // searched in the current pass: usable as a spatial predictor
    kBlockNoVector = 2,  // best SAD above 2048, or nothing projected into the block
};

// The two start-up offset tables: a diamond of radius 2 and a cross.
extern const MotionVector g_diamondOffsets[8];
extern const MotionVector g_crossOffsets[4];

// One stage of the descent: offsets tried around the current best in order.
struct MotionPatternStage {
    int32_t count;
    const MotionVector* offsets;
};

// Sum of the 256 absolute differences of two 16x16 blocks with one stride.
int Sad16x16(const uint8_t* a, const uint8_t* b, int stride);
// Sum over rows 0..n-2, columns 0..n-1 of |p[y][x+1]-p[y][x]| + |p[y+1][x]-p[y][x]|;
// reads column n on rows 0..n-2 and row n-1 only as a lower neighbour. 0 for n < 2.
int BlockActivity(const uint8_t* p, int stride, int n);

// The block measures as a selectable family (reference C, SSE2 and AVX2 forms
// give identical results).
struct MotionKernels {
    int (*sad16x16)(const uint8_t* a, const uint8_t* b, int stride);
    int (*activity16)(const uint8_t* p, int stride);
    int (*activity8)(const uint8_t* p, int stride);
    int (*activity)(const uint8_t* p, int stride, int n);
    // out[i] = Sad16x16(refs[i], cur, stride) for i < n (n <= 8): the
    // positions a search step tries, in one call.
    void (*sads16x16)(const uint8_t* cur, const uint8_t* const* refs, int n, int stride, int* out);
};
// simd false: the C reference; true: the fastest forms this CPU has.
const MotionKernels& GetMotionKernels(bool simd);
// Each SIMD form on its own, for tests and benchmarks; the AVX2 table is
// null when the processor does not run AVX2.
const MotionKernels& GetMotionKernelsSse2();
const MotionKernels* GetMotionKernelsAvx2();

class MotionSearchContext {
  public:
    enum SweepDirection : int { kForward = 0, kBackward = 1 };

    MotionSearchContext();
    ~MotionSearchContext();
    MotionSearchContext(const MotionSearchContext&) = delete;
    MotionSearchContext& operator=(const MotionSearchContext&) = delete;

    // Sizes the grid for a width x height plane (rounded up to multiples of
    // 16) and discards both fields. Throws std::bad_alloc and then leaves the
    // context as it was. Returns false (context emptied) for sizes <= 0 or a
    // negative border.
    bool Allocate(int width, int height, int range, int border);
    void Release();

    // Single-block search at top-left pixel (x, y), record `index`; the caller
    // has filled m_zeroSad, the spatial candidates and m_maxCandidate, and
    // stamped (x, y). Writes m_bestSad (and flag 2) only.
    MotionVector SearchBlock(int x, int y, int index);
    // The per-block step of Sweep: new stamp at the block's own position,
    // neighbour predictors of that direction, SearchBlock, then the vector and
    // flag 1 stored in the record. (x, y) is the block's top-left pixel.
    // The search keeps its marks, the block's own among them, in a small
    // table of recent positions rather than in the visit map, which a sweep
    // leaves untouched: a map of the plane costs a cache miss at nearly
    // every look (and its pages, a context's first sweep), and a mark the
    // table has lost only costs a position a second SAD, which never
    // changes a result (see SearchWith).
    MotionVector SearchBlockDirected(int x, int y, int index, SweepDirection direction);

    // The motion pass. Each does nothing while unallocated, without planes
    // or when the border leaves no inner block.
    void SelectAnchor();
    // SelectAnchor for a current plane whose block activities the caller
    // already holds in the records' m_activity (measured on this very
    // plane): only the zero SADs are measured before the choice.
    void SelectAnchorWithActivities();
    // The zero SADs and activities SelectAnchor measures, of `current`
    // against `reference` (planes of this grid's size) rather than the
    // planes it holds, into zeroSad[j] and activity[j] for block j: for an
    // owner whose grid is still searched with the planes before.
    void MeasureBlocks(const uint8_t* reference, const uint8_t* current, int32_t* zeroSad,
                       int32_t* activity) const;
    // The same for the blocks of block rows [first, last) only, so that
    // threads can measure bands of rows side by side.
    void MeasureBlocks(const uint8_t* reference, const uint8_t* current, int first, int last,
                       int32_t* zeroSad, int32_t* activity) const;
    void Sweep();
    void ProjectField();

    // Sets flag 2 on the whole projected field (an owner's reset).
    void ResetProjection();

    // The descent: the diamond until it stops improving, then the cross.
    static const MotionPatternStage m_pattern[2];

    bool m_allocated;
    int32_t m_searchRange;
    int32_t m_borderBlocks;
    int32_t m_blockCount;
    int32_t m_width;
    int32_t m_height;
    int32_t m_blocksAcross;
    int32_t m_blocksDown;
    int32_t m_visitStamp;
    // The measures the passes use: GetMotionKernels(true) unless a test
    // holds one form against another.
    const MotionKernels* m_pKernels;
    const uint8_t* m_pReference;
    const uint8_t* m_pCurrent;
    int32_t* m_pVisitMap;
    int32_t m_windowLeft, m_windowRight, m_windowTop, m_windowBottom;
    MotionVector m_candidates[8];
    int32_t m_candidateCount;
    int32_t m_maxCandidate;
    int32_t m_startBlockX, m_startBlockY;
    BlockMotionRecord* m_pBlocks;
    BlockMotionRecord* m_pPrevBlocks;

  private:
    friend class ParallelMotionPass;

    bool InnerRegion(int* x0, int* x1, int* y0, int* y1) const;
    // The search range clamped to the plane: any range beyond it gives the
    // same window, and the clamp keeps x + range in int.
    int ClampedRange() const;
    void AppendCandidate(int32_t x, int32_t y);
    void NextStamp();
    // SelectAnchor in two steps: the zero SAD and activity of inner block
    // rows y0 + i, y0 + i + n, .., then the choice over the whole field.
    void MeasureRows(int i, int n);
    void MeasureBand(int first, int last, bool activity = true);
    // The measures of every inner block of block rows [first, last) of
    // `current` against `reference` (planes of this grid's size), given to
    // store(block, zero SAD, activity); the activity is 0 without `activity`.
    template <class Store>
    void MeasureInner(const uint8_t* reference, const uint8_t* current, int first, int last,
                      bool activity, Store store) const;
    // The choice over the records' measures, or over zeroSad[j] and
    // activity[j] of block j when both are given.
    void PickAnchor(const int32_t* zeroSad = nullptr, const int32_t* activity = nullptr);
    // What Sweep does before its first block: false when it has no work.
    // Without clearInner only the flags outside the inner region are
    // cleared (the caller clears the others before it searches them).
    bool BeginSweep(bool clearInner = true);
    // SearchBlock over a visit map `marks` and a candidate list of its own.
    // Batched: the positions of a step go to m_pKernels->sads16x16 in one
    // call (rather than one SSE2 SAD each, which may stop after half the
    // block once it cannot win).
    // Both give the same results.
    template <bool Batched, class Marks>
    MotionVector SearchWith(int x, int y, int index, Marks& marks, MotionVector* candidates,
                            int32_t& candidateCount, int32_t& maxCandidate, bool keepWindow);
    // SearchWith in the form m_pKernels calls for.
    template <class Marks>
    MotionVector SearchIn(int x, int y, int index, Marks& marks, MotionVector* candidates,
                          int32_t& candidateCount, int32_t& maxCandidate, bool keepWindow);

    // Wipes the visit map and the recent marks and restarts the stamp.
    void ClearVisits();

    vxp::AlignedBuffer<int32_t> m_visitStorage;
    vxp::AlignedBuffer<VisitMark> m_recentMarks;  // kVisitMarkEntries
    vxp::AlignedBuffer<BlockMotionRecord> m_blockStorage;
    vxp::AlignedBuffer<BlockMotionRecord> m_prevStorage;
};

// What a sweeping thread calls as it finishes a stretch of a block row (see
// ParallelMotionPass::SweepRows).
struct MotionRowDone {
    void (*call)(void* context, int row, int first, int last);
    void* context;
    MotionRowDone() : call(nullptr), context(nullptr) {}
    MotionRowDone(void (*c)(void*, int, int, int), void* x) : call(c), context(x) {}
};

// The motion pass of a context on several threads, with exactly the serial
// pass's results. The anchor measures split by rows; both sweeps then run as
// one wavefront over block rows, claimed in the serial order: a block starts
// once the blocks it takes predictors from are done, so the oldest unfinished
// row never waits and every predictor is the one the serial sweep would see.
// Each thread keeps its own table of recent visit marks (revisiting a
// position never changes a result, so marks need not be shared). A row
// publishes its progress after every block (or every group of blocks, see
// Prepare), which costs a store unless a thread sleeps on it; a thread that
// has to sleep (its row above stalled) asks to be woken a quarter of a row
// further on, not at the next block.
//
// With n threads entering each phase together (all n must run it):
//     Prepare(n)                      on one thread; throws std::bad_alloc
//     MeasureRows(i, n)               on every thread i (or MeasureBand over
//                                     bands covering the rows)
//     ChooseAnchor(), StartSweep()    on one thread
//     SweepRows(i)                    on every thread i (the first four
//                                     search; the others return at once)
//     context.ProjectField()          on one thread
// Prepare returns false when the context cannot run this way (unallocated,
// or a search range above 128); the owner then runs the serial pass.
class ParallelMotionPass {
  public:
    explicit ParallelMotionPass(MotionSearchContext& context);
    ~ParallelMotionPass();
    ParallelMotionPass(const ParallelMotionPass&) = delete;
    ParallelMotionPass& operator=(const ParallelMotionPass&) = delete;

    // stretchesPerRow > 1 splits every row of both parts into that many
    // stretches of about equal width, claimed in the serial order: two
    // threads on one part then search the halves of neighbouring rows side by
    // side (the one behind takes over a whole stretch of its row, not block
    // after block), and the progress of a row is published once a group of
    // blocks.
    bool Prepare(int threads, int stretchesPerRow = 1);
    void MeasureRows(int i, int n) { m_context.MeasureRows(i, n); }
    // The measures of block rows [first, last) only: bands of rows, for an
    // owner that fills the current plane band by band in the same phase.
    void MeasureBand(int first, int last) { m_context.MeasureBand(first, last); }
    void ChooseAnchor() { m_context.PickAnchor(); }
    // The same choice over measures the owner holds in arrays indexed as the
    // records (block j's zero SAD and activity), not yet in the records.
    void ChooseAnchor(const int32_t* zeroSad, const int32_t* activity) {
        m_context.PickAnchor(zeroSad, activity);
    }
    // Without arguments the records already hold their zero SADs (and
    // activities). Given zeroSad (and activity), arrays as ChooseAnchor's,
    // the thread that searches a stretch clears its records' flags and
    // stores their measures just before it searches them, rather than the
    // owner filling every record first: a record then goes once to the
    // core that searches it, instead of to the owner's and then on. The
    // arrays must hold until the sweep ends.
    void StartSweep(const int32_t* zeroSad = nullptr, const int32_t* activity = nullptr);
    // Thread i's share of the sweep. The forward rows (from the anchor row
    // down) and the backward rows (from it up), or their stretches, are
    // claimed from two queues, each in the serial order; a thread takes the
    // queue it starts with until it is empty, then helps with the other. Only the backward anchor
    // row waits on the forward part (on its first two rows), so one thread per part runs each part
    // at full speed with no block-by-block hand-over.
    //
    // done(context, row, first, last), when given, is called by the thread
    // that searched them once blocks [first, last) of `row` have their final
    // records (a row comes in one call per stretch, the anchor row's per
    // part).
    void SweepRows(int i, bool backwardFirst = false, MotionRowDone done = MotionRowDone());
    // After StartSweep: the block columns [*x0, *x1) and rows [*y0, *y1) the
    // sweep searches; false (nothing is searched) when it found no work.
    bool SweptRegion(int* x0, int* x1, int* y0, int* y1) const;
    // After StartSweep, during or after the sweep: the block rows in the
    // order the sweep takes them (those the sweep skips first), and a wait
    // until a row's every block has its final record, so that an owner can
    // use rows while later ones are still searched.
    int RowInSweepOrder(int k) const;
    void WaitForRow(int row) const;

  private:
    // Both counts only grow, so a waiter can ask to be woken further on.
    struct alignas(64) RowProgress {
        CProgressWord m_next;  // forward: every column below this is done
        CProgressWord m_back;  // backward: every column from m_x1 - this on is done
    };
    struct alignas(64) ThreadScratch {
        vxp::AlignedBuffer<VisitMark> m_marks;  // kVisitMarkEntries
        int32_t m_stamp = 0;
        MotionVector m_candidates[8];
        int32_t m_candidateCount = 0;
        int32_t m_maxCandidate = 0;
        // The last count this thread read of a row's part, by row parity
        // (the rows a block waits on are its own and one neighbour): a
        // count only grows, so a block it already covers needs no read of
        // a line another thread keeps writing.
        struct Seen {
            int32_t m_row = -1;
            bool m_forward = false;
            int32_t m_count = 0;
        } m_seen[2];
    };
    bool IsForward(int row, int column) const;
    // With `ahead`, a wait that has to be made lasts until the row is a
    // stretch further on; without, only until the block itself is done (the
    // end of the stretch before this thread's own in its row, which goes no
    // further until this thread does).
    void WaitFor(ThreadScratch& t, int row, int column, bool ahead) const;
    // Appends block (row, column)'s vector to t's predictors once it is done.
    void TakePredictor(ThreadScratch& t, int row, int column, bool ahead = true) const;
    // The same for a block this thread has searched itself.
    void TakeOwn(ThreadScratch& t, int row, int column) const;
    // own: the neighbour in the row is this thread's (the block does not
    // start a stretch); publish: the block ends one.
    void SearchForward(ThreadScratch& t, int row, int column, bool ownLeft, bool publish);
    void SearchBackward(ThreadScratch& t, int row, int column, bool ownRight, bool publish);
    void Search(ThreadScratch& t, int row, int column);
    // The measures of blocks [c0, c1) of `row` from StartSweep's arrays.
    void FillStretch(int row, int c0, int c1);

    MotionSearchContext& m_context;
    int m_threads = 0;
    int m_rows = 0;
    int m_range = 0;
    bool m_active = false;  // StartSweep found work
    // How many blocks past the one it needs a sleeping waiter asks for: it
    // then wakes once to a stretch of blocks instead of once per block.
    int m_slack = 1;
    int m_stretches = 1;     // stretches per row (see Prepare)
    int m_publishEvery = 1;  // blocks between the publications of a row's progress
    int m_x0 = 0, m_x1 = 0, m_y0 = 0, m_y1 = 0, m_sx = 0, m_sy = 0;
    const int32_t* m_zeroSad = nullptr;  // StartSweep's arrays (none: the records hold them)
    const int32_t* m_activity = nullptr;
    std::unique_ptr<RowProgress[]> m_progress;
    std::unique_ptr<ThreadScratch[]> m_scratch;
    // The next row to claim of each part, as the k of RowInSweepOrder's
    // inner rows: forward rows count up from 0, backward ones from
    // forwardRows.
    std::atomic<int> m_nextForward{0};
    std::atomic<int> m_nextBackward{0};
};
