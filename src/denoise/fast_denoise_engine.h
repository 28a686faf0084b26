// The fast denoiser's engine: a motion-compensated temporal blend of every
// 16x16 luma block (and its two 8x8 chroma blocks) against the previous
// filtered picture, then zero to four edge-adaptive spatial passes on the
// luma and binomial blurs of the chroma.
//
// Threads: Process runs on the caller's thread (whoever forwards the frame)
// and hands the picture to the worker pool as one pass: it sets the job word,
// publishes a new generation on the go word and waits until the last worker
// to finish has published it on the finished word (each wait spins briefly,
// then sleeps on the word). Inside the pass the workers meet twice, the last
// to arrive doing the serial step: the copy-in (bands of whole block rows,
// each band then measured for the motion search by the worker that copied it,
// and bands of chroma rows), then the anchor choice; the wavefront sweep of
// the parallel motion pass and the block blend of each block row as soon as
// the sweep has finished it (each blend writes only its own rows of the
// working planes and reads the previous planes, which nobody writes during
// the blend), then the swap of the blended planes into the history; and the
// output (bands of rows: every spatial pass of a band at once, through rings
// of rows that the worker owns, into the frame's luma, and the chroma blurs
// into the frame's chroma), beside which the last arrival projects the
// vectors for the next search. Without the parallel motion pass the stages
// run as separate passes around the serial search on the caller's thread.
// A band recomputes the few rows of the earlier passes that its
// neighbours also compute, so bands share nothing but the blended planes.
// The results are the same for every worker count. SetSize, Reset and Process
// must not overlap (the owning filter serialises them, and the first SetSize
// starts the pool on its thread); the level may be set from any thread and
// is read once per Process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "denoise/fast_denoise_kernels.h"
#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "platform/aligned_buffer.h"

class CFastDenoiseEngine {
  public:
    // One worker per processor (workers <= 0, counted now) or the given
    // count. Throws std::bad_alloc when the workers' events cannot be made.
    // The workers start with the first SetSize of a usable size; those that
    // fail to start are left out, and with none the blend runs on the caller.
    explicit CFastDenoiseEngine(int workers = 0);
    virtual ~CFastDenoiseEngine();
    CFastDenoiseEngine(const CFastDenoiseEngine&) = delete;
    CFastDenoiseEngine& operator=(const CFastDenoiseEngine&) = delete;

    // Sizes every plane for width x height pictures of luma pitch `pitch`,
    // then resets the history. Throws std::bad_alloc; the engine is then left
    // unsized (Process refuses) until a later SetSize succeeds. Sizes <= 0
    // leave it unsized.
    void SetSize(int width, int height, int pitch);
    // History: black luma, mid-grey chroma, no projected vectors.
    void Reset();
    // Filters a picture of the set size in place: luma at `pitch`, chroma at
    // pitch / 2, (width / 2) x (height / 2) samples. False, with nothing
    // touched, when the engine is unsized, a plane is missing or pitch is
    // below the width.
    bool Process(uint8_t* y, uint8_t* u, uint8_t* v, int pitch);
    bool Process(uint8_t* y, uint8_t* u, uint8_t* v) { return Process(y, u, v, m_pitch); }

    bool Sized() const { return m_alignedWidth > 0; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // The workers running (none before the first SetSize).
    int WorkerCount() const { return m_running; }
    // The temporally blended planes of the last picture (the next one's
    // reference), stride AlignedWidth() (chroma: half of it).
    const uint8_t* PreviousY() const { return m_prevY.data(); }
    const uint8_t* PreviousU() const { return m_prevU.data(); }
    const uint8_t* PreviousV() const { return m_prevV.data(); }
    int AlignedWidth() const { return m_alignedWidth; }
    int AlignedHeight() const { return m_alignedHeight; }

    // Tests: the kernel family.
    void SetKernels(const fastdn::FastDenoiseKernels& k) { m_kernels = &k; }

    // Spatial level 0..4 (others: no spatial pass).
    std::atomic<int32_t> m_level{0};
    MotionSearchContext m_search;
    const int32_t m_maxStrength = 16;

  private:
    struct WorkerArg {
        int index;
        CFastDenoiseEngine* engine;
    };
    // Stages a pass runs, as bits of the job word, in this order; the
    // stages of one pass touch disjoint planes. kJobFrame alone is the whole
    // picture in one pass, with the parallel motion pass.
    enum Job : int32_t {
        kJobCopyIn = 1,
        kJobBlend = 2,
        kJobOutput = 4,
        kJobFrame = 8,
    };
    static constexpr int kMaxPasses = 4;
    // Rows held per ring: the six a pass reads and room to write the next.
    static constexpr int kRingRows = 8;
    static uint32_t WorkerProc(void* argument);
    void StartPool();
    // Runs a job on every running worker (or on the caller when none runs)
    // and returns when all are done.
    void RunJob(int job);
    void DoJob(int job, int index, int count);
    void CopyIn(int first, int last);
    void ChromaIn(int plane, int index, int count);
    void ChromaOut(int plane, int index, int count);
    void LumaOut(int index, int first, int last);

    void RunFrame(int index, int count);
    void Output(int index, int count);
    // Stage `stage` (1, 2, ..) of a frame pass for a member of `count`: the
    // last to arrive runs serial(), releases the others, then runs after().
    template <class Serial, class After>
    void Arrive(int stage, int count, Serial serial, After after);
    void BlendRows(int first, int step);
    void BlendBlock(int bx, int by);
    void Release();

    int32_t m_width = 0, m_height = 0, m_pitch = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    int32_t m_stride = 0;
    vxp::AlignedBuffer<uint8_t> m_workY, m_workU, m_workV;
    vxp::AlignedBuffer<uint8_t> m_prevY, m_prevU, m_prevV;
    // Per participant: rings of 2 x kRingRows luma rows for each spatial pass
    // but the last (a row is stored twice, kRingRows apart, so that the six
    // rows a pass reads always lie at one stride), and five rows of blur
    // sums for the chroma.
    vxp::AlignedBuffer<uint8_t> m_lumaRings;
    vxp::AlignedBuffer<int16_t> m_blurRings;
    size_t m_lumaRingSize = 0, m_blurRingSize = 0;
    ParallelMotionPass m_motionPass{m_search};
    bool m_parallelMotion = false;
    // Per-Process inputs of the stages.
    uint8_t* m_frame[3] = {nullptr, nullptr, nullptr};
    int32_t m_framePitch = 0;
    int32_t m_levelNow = 0;
    int32_t m_passCount = 0;
    int32_t m_strengths[kMaxPasses] = {};
    std::atomic<int32_t> m_job{0};
    // The next row, in the sweep's order, for the blend that follows it.
    alignas(64) std::atomic<int32_t> m_blendNext{0};
    // A frame pass's stages: arrivals so far, and the last stage complete.
    alignas(64) std::atomic<int32_t> m_arrivals{0};
    alignas(64) CProgressWord m_stage;
    // The pool: the caller publishes a generation on m_go; the last worker
    // to finish its share publishes it on m_finished, so a pass wakes the
    // caller at most once.
    CProgressWord m_go;
    alignas(64) CProgressWord m_finished;
    std::atomic<int32_t> m_pending{0};
    int32_t m_generation = 0;
    std::atomic<bool> m_quit{false};
    int32_t m_workerCount = 0;
    int32_t m_running = 0;
    bool m_poolStarted = false;
    std::unique_ptr<WorkerArg[]> m_args;
    std::unique_ptr<CWorkerThread[]> m_workers;
    const fastdn::FastDenoiseKernels* m_kernels;
};
