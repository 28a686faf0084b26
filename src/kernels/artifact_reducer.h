// Motion-compensated artefact reducer for planar 4:2:0 pictures: deringing
// on 8x8 blocks, block-edge deblocking on the 8x8 grid followed by the strong
// deblocker, and temporal smoothing of each 16x16 macroblock with its match
// in the previous cleaned picture. The work runs on a fork-join worker pool.
//
// Usage: SetSize(w, h) once per size (also resets), then ProcessFrame per
// picture; Reset when the sequence is interrupted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "kernels/strong_deblock.h"
#include "platform/aligned_buffer.h"

struct ArtifactStrength {
    int32_t m_sharpness;  // not read by the reducer
    int32_t m_deblock;    // <= 0: the call does nothing; else sets the deringing limit
    int32_t m_temporal;   // temporal blending strength, in 1/64 units
    int32_t m_reserved;
};

class CMotionArtifactReducer;

struct ReducerWorkerArg {
    int32_t m_index;
    CMotionArtifactReducer* m_owner;
};

// The reducer's pixel kernels as a selectable family; the C reference and the
// SSE2 forms give identical results. Strides are in bytes; `s` is the blend
// strength (largest change of a sample), `qp` the filter's limit.
struct ReducerKernels {
    // Block-edge filters (MPEG-4 default mode) on four lines across an 8x8
    // edge: p is the first sample right of (vertical) or below (horizontal)
    // the edge. Nothing happens for qp < 1.
    void (*verticalEdge4)(uint8_t* p, int stride, int qp);
    void (*horizontalEdge4)(uint8_t* p, int stride, int qp);
    // Deringing of the 8x8 block at (x, y) of a planeWidth x planeHeight
    // plane (p points at the block), threshold thr, change limit qp.
    void (*dering8x8)(uint8_t* p, int stride, int thr, int qp, int planeWidth, int planeHeight,
                      int x, int y);
    void (*blendStrong16x16)(uint8_t* cur, const uint8_t* ref, int stride, int s);
    void (*blendStrong8x8)(uint8_t* cur, const uint8_t* ref, int stride, int s);
    void (*blendWeak16x16)(uint8_t* cur, const uint8_t* ref, int stride, int s);
    void (*blendWeak8x8)(uint8_t* cur, const uint8_t* ref, int stride, int s);
    void (*blendNoMotionLuma)(uint8_t* cur, const uint8_t* prev, int s, int width);
    void (*blendNoMotionChroma)(uint8_t* cur, const uint8_t* prev, int s, int width);
    // The block-edge filters over a whole edge: the horizontal edge above
    // row p with groups at x = 0, 4, 8 .. < width, and the vertical edges at
    // x = 8, 16 .. < width of the four rows from p. Widths are multiples of 4.
    void (*horizontalEdgeRow)(uint8_t* p, int stride, int width, int qp);
    void (*verticalEdgeRows)(uint8_t* p, int stride, int width, int qp);
    // BlockRange8x8 (below).
    void (*blockRange8x8)(const uint8_t* p, int stride, int* range, int* mid);
    // BlockRange8x8 of the four 8x8 blocks of the 16x16 block at p, in the
    // order (0, 0), (8, 0), (0, 8), (8, 8); reads only those 16 x 16 bytes.
    void (*blockRanges16x16)(const uint8_t* p, int stride, int range[4], int mid[4]);
};

// The C reference, the SSE2 set, the AVX2 set (null when the processor does
// not run AVX2; kernels without a wider form are the SSE2 ones), and the
// fastest of them, which the reducers use.
const ReducerKernels& ReducerKernelsC();
const ReducerKernels& ReducerKernelsSse2();
const ReducerKernels* ReducerKernelsAvx2();
const ReducerKernels& ReducerKernelsBest();

// Range (max - min) and mid ((max + min + 1) >> 1) of an 8x8 block.
void BlockRange8x8(const uint8_t* p, int stride, int* range, int* mid);

// The shared block-edge filters against a deblocking threshold, and against
// a reducer's current m_deblockQp.
void FilterVerticalBlockEdge4(int deblockQp, uint8_t* p, int stride);
void FilterHorizontalBlockEdge4(int deblockQp, uint8_t* p, int stride);
void FilterVerticalBlockEdge4(const CMotionArtifactReducer* reducer, uint8_t* p, int stride);
void FilterHorizontalBlockEdge4(const CMotionArtifactReducer* reducer, uint8_t* p, int stride);

// How a macroblock is blended with the previous picture, from its motion
// record; *strength receives the blend strength of the macroblock.
enum class MacroblockBlend { kNone, kStrongMatch, kStrongColocated, kWeakMatch };
MacroblockBlend ChooseMacroblockBlend(const BlockMotionRecord& record, int temporalStrength,
                                      int* strength);

// Blends macroblock row r of a 16-pixel-aligned picture (luma width `width`,
// chroma half of it) with the previous picture as the search's records
// choose, block by block.
void BlendMacroblockRow(const ReducerKernels& kernels, const MotionSearchContext& search,
                        int temporalStrength, int r, int width, uint8_t* curY, const uint8_t* prevY,
                        uint8_t* curC1, const uint8_t* prevC1, uint8_t* curC2,
                        const uint8_t* prevC2);

// What an owner runs on the reducer's pool around one picture, in the same
// pass (see the hooked ProcessFrame). Null members are left out.
struct ReducerFrameHooks {
    typedef void (*Task)(void* context, int member, int members);
    void* context = nullptr;
    // On every member, all under way together, beside the copy of the picture
    // into the work planes: it may read the caller's planes, not write them.
    Task measure = nullptr;
    // Once, after every member's measure: the picture's strengths.
    ArtifactStrength (*strength)(void* context) = nullptr;
    // Once the picture is done (the caller's planes hold the result and
    // GetMotionField is this picture's): a serial step, then, when it returns
    // true, `finish` on every member, all under way together.
    bool (*after)(void* context) = nullptr;
    Task finish = nullptr;
    // The picture to clean when the caller's planes do not hold it yet:
    // planes in the caller's order with their stride, width x height (at
    // most the reducer's size). The work planes are filled from it, its
    // last column and row repeated up to the reducer's size, and the
    // caller's planes are only written: with the cleaned picture, or with
    // that padded copy when the pass does not clean. `measure` then runs
    // once the copy is done and reads the copy (WorkLuma) instead of the
    // caller's planes. Unsized, or with a source that does not fit, the
    // pass writes nothing (the hooks still run).
    const uint8_t* source[3] = {};
    int sourceStride = 0, sourceWidth = 0, sourceHeight = 0;
    // With a source that the pass copies: run by the member that copied
    // macroblock row r (picture rows 16 r .. 16 r + 15) right after it, while
    // those source rows are still in its cache: once for every row, all
    // before `measure`, or not at all when the pass does not take the source.
    void (*copied)(void* context, int r) = nullptr;
};

class CMotionArtifactReducer {
  public:
    // A pool of one member per processor (vxp::GetProcessorCount, read
    // here): the caller of a pass and a worker thread for each of the
    // others, started by the first pass or the first read of its member
    // count rather than here or by SetSize: owners size reducers that their
    // settings may never run. Workers that fail to start are left out; with
    // none, the stages run on the caller alone.
    CMotionArtifactReducer();
    ~CMotionArtifactReducer();
    CMotionArtifactReducer(const CMotionArtifactReducer&) = delete;
    CMotionArtifactReducer& operator=(const CMotionArtifactReducer&) = delete;

    // Sizes the work planes for width x height (raised to multiples of 16) and
    // resets. Returns false and leaves the reducer unsized for sizes outside
    // 1..16384; throws std::bad_alloc and then leaves it unsized (a retry
    // works). Unsized, ProcessFrame does nothing.
    bool SetSize(int width, int height);
    void Reset();
    // Cleans Y (row stride `stride`) and C1, C2 (stride / 2) in place; the
    // picture is the size given to SetSize. Only those rows and bytes of the
    // caller's planes are read and written. Returns false when nothing was
    // done: m_deblock <= 0, unsized, null planes or stride < width.
    bool ProcessFrame(uint8_t* y, uint8_t* c1, uint8_t* c2, ArtifactStrength strength, int stride);
    // The same with the strengths from hooks.strength, all in one pass over
    // the pool with the owner's hooks, which run even when the picture is not
    // cleaned (false as above, or a strength whose m_deblock <= 0). Not
    // re-entrant, and the hooks must not call back into the reducer.
    bool ProcessFrame(uint8_t* y, uint8_t* c1, uint8_t* c2, const ReducerFrameHooks& hooks,
                      int stride);
    void SetLightMode(bool on) { m_lightMode = on; }
    // Gives the pool at most `members` members, for an owner whose own
    // threads keep processors busy beside the passes; only before the pool
    // has started (later calls, and counts above the processors, do nothing).
    void LimitPool(int members);
    // One record per macroblock of the aligned grid after the last
    // ProcessFrame; null in light mode or unsized.
    const BlockMotionRecord* GetMotionField() const;

    // Runs task(context, i, n) once for every member i of the pool's n, each
    // on its own thread (member 0 on the caller) and all under way together
    // (so members may wait for one another), or once as (0, 1) on the caller
    // when no worker started;
    // returns when every member is done. Owners run their own row bands on
    // the pool between pictures with it. Not re-entrant, like ProcessFrame.
    typedef void (*PoolTask)(void* context, int member, int members);
    void RunOnWorkers(PoolTask task, void* context);
    // How many members RunOnWorkers runs: the caller and the workers.
    // Starts the pool when no pass has yet, so that the count an owner
    // splits its bands by is the count the next pass runs with.
    int PoolMembers() {
        StartPool();
        return Members();
    }

    // For tests and owners that compare kernel families.
    void SetKernels(const ReducerKernels& kernels) { m_kernels = &kernels; }
    // Runs the deringing of each plane on one worker in raster order of
    // blocks instead of as a wavefront over block rows; the output is the same.
    void SetSerialDering(bool on) { m_serialDering = on; }
    // The worker threads running beside the caller; starts the pool as
    // PoolMembers does.
    int WorkerCount() {
        StartPool();
        return m_workerCount;
    }
    int DeringQp() const { return m_deringQp; }
    int DeblockQp() const { return m_deblockQp; }
    int TemporalStrength() const { return m_temporalStrength; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int BlocksAcross() const { return m_search.m_blocksAcross; }
    int BlocksDown() const { return m_search.m_blocksDown; }
    // The luma work plane (Width() x Height(), stride Width()) that the next
    // pass copies its picture into.
    const uint8_t* WorkLuma() const { return m_pCurY.data(); }

    static uint32_t WorkerThreadProc(void* argument);

    int Members() const { return m_workerCount + 1; }

    int32_t m_stage = 0;
    int32_t m_workerCount = 0;
    vxp::AlignedBuffer<ReducerWorkerArg> m_pWorkerArgs;
    std::unique_ptr<CWorkerThread[]> m_pWorkers;
    // The members the pool is to have (the caller and up to m_poolSize - 1
    // workers), and the workers' thread arguments.
    int32_t m_poolSize = 0;
    std::unique_ptr<void*[]> m_pWorkerContexts;
    bool m_poolStarted = false;
    MotionSearchContext m_search;
    ParallelMotionPass m_motionPass{m_search};
    int32_t m_deringQp = 0;
    int32_t m_deblockQp = 0;
    int32_t m_temporalStrength = 0;
    int32_t m_requestedWidth = 0, m_requestedHeight = 0;
    int32_t m_width = 0, m_height = 0;
    vxp::AlignedBuffer<uint8_t> m_pCurY, m_pCurC1, m_pCurC2;
    vxp::AlignedBuffer<uint8_t> m_pPrevY, m_pPrevC1, m_pPrevC2;
    CStrongDeblocker m_strongDeblocker;
    bool m_edgeDeblock = false;
    bool m_strongDeblock = false;
    bool m_motionOff = false;
    bool m_lightMode = false;

  private:
    // A picture is one pass: every member runs FrameMember, whose stretches
    // meet at m_barrier, the last member to arrive running the serial step
    // in between: the owner's measure beside the copy in (after it, from a
    // source), with the motion measures of each row as it is copied; the
    // strengths and the anchor (BeginPicture); the sweep; the limits from
    // the motion field (SetLimits); the deringing and finish of the rows;
    // the swap of the planes and the owner's after (EndPicture); the
    // owner's finish.
    void FrameMember(int i, int n);
    void BeginPicture();
    void SetLimits();
    void CleanRows(int i, int n);
    void EndPicture();
    // On the thread of the first pass or member count, which the owner's
    // own order already keeps apart from SetSize and from every pass.
    void StartPool();
    void RunStage(int stage);
    void RunWorkerStage(int stage, int i, int n);
    // Deringing a block reads the block and its one-sample border and writes
    // only the block, so a block row reads and writes nothing of the row
    // above beyond that row's blocks c - 1 .. c + 1. Row r therefore may take
    // block c once row r - 1 has finished c + 1, which gives every read the
    // bytes of the raster order; rows hand over per group of blocks, so a
    // row waits once a group, for the block right of the group's last. Luma
    // rows are macroblock rows (four 8x8 blocks each), chroma rows the 8x8
    // block rows of the same picture rows.
    void DeringLumaRow(int r);
    void DeringChromaRow(int plane, int r);
    void DeringPlaneInRasterOrder(int plane);
    // The workers claim macroblock rows in turn; row r's worker derings row
    // r of every plane, then runs FinishRow(r - 1); the last row's worker
    // also runs FinishRow of its own row. Deringing row r reads row r - 1's
    // last picture row before anything deblocks it, and FinishRow(r - 1)
    // touches no row that a later row's deringing reads.
    void RunDeringAndFinishRows();
    // With more members: up to four claim rows to dering only, and every
    // member claims the finishing of rows once their deringing is done.
    void DeringRows();
    void FinishRowsBehindDering();
    // The block-edge stages and the strong deblocker in independent bands of
    // rows (band k: rows 8k - 4 .. 8k + 3, which nothing outside the band
    // reads or writes), so the bands may run on any worker in any order.
    void EdgeBand(uint8_t* plane, int width, int height, int band);
    // Macroblock row r's unit of deblocking: luma bands 2r + 1 and 2r + 2,
    // chroma band r + 1 of both planes (and the first bands with row 0). It
    // needs the deringing of rows up to r + 1 done. The rows of macroblock
    // row r are final once units r - 1 and r are done, and no later unit
    // touches them, so row r is blended and copied out right after the later
    // of the two (FinishRow: unit r, then whichever of rows r and r + 1 it
    // completes).
    void DeblockUnit(int r);
    void FinishRow(int r);
    void BlendAndCopyOut(int r);
    void FinishMacroblockRows();
    void BlendMacroblockRow(int r);
    void BlendStillMacroblockRow(int r);
    void Unsize();
    // Copies the rows of macroblock row r (16 luma and 8 chroma rows) from
    // the caller's planes into the work planes, or back; the second from the
    // hooks' source into the work planes.
    void CopyMacroblockRow(bool in, int r);
    void CopySourceMacroblockRow(int r);
    enum Stage : int {
        kStageFrame,  // FrameMember
        kStageTask,   // an owner's task (RunOnWorkers)
    };
    PoolTask m_task = nullptr;
    void* m_taskContext = nullptr;

    const ReducerKernels* m_kernels;
    uint8_t* m_io[3] = {};
    int m_ioStride = 0;
    // The picture in hand: its hooks; whether it is cleaned (from the caller
    // until BeginPicture: whether the planes can be); its strengths; whether
    // the owner's finish runs.
    const ReducerFrameHooks* m_hooks = nullptr;
    bool m_cleaning = false;
    int m_deblockStrength = 0, m_temporalRequest = 0;
    bool m_runFinish = false;
    CTeamBarrier m_barrier;
    // The motion pass runs on the pool (ParallelMotionPass); false only when
    // the pass cannot, and the caller then runs the serial pass.
    bool m_parallelMotion = false;
    bool m_deblockOn = false;
    std::atomic<int> m_nextFinishRow{0};
    bool m_serialDering = false;
    // Blocks finished per block row of each plane (luma macroblock rows,
    // then the rows of each chroma plane), then the deblocking units done
    // that each macroblock row needs; one cache line each so the rows'
    // writers do not contend.
    struct alignas(64) RowProgress {
        CProgressWord m_done;
    };
    std::unique_ptr<RowProgress[]> m_pRowProgress;
    // The motion measures of the picture in hand, block j's at j, taken as
    // its rows are copied in; the sweep moves them into the records.
    vxp::AlignedBuffer<int32_t> m_zeroSads, m_activities;
    std::atomic<int> m_nextDeringRow{0};
    // The next macroblock row to copy in, and the rows copied so far.
    std::atomic<int> m_nextCopyRow{0};
    CProgressWord m_rowsCopied;
};
