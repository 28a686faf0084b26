// The super-resolution stages' cleaner of block-coding artefacts: deringing,
// block-edge and strong deblocking and motion-compensated temporal blending
// with the previous cleaned picture, each kind switched per call, with the
// shared reducer kernels on a fork-join pool.
//
// Threads: one owner thread calls SetSize, Reset and Process; the pool's
// workers start with the first stage Process runs, on that thread, and run
// only inside Process, between the go and done events of a stage, on
// disjoint row sets.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/worker_thread.h"
#include "kernels/artifact_reducer.h"
#include "kernels/motion_search.h"
#include "kernels/strong_deblock.h"
#include "platform/aligned_buffer.h"

class CSuperResArtifactReducer;

struct SuperResReducerArg {
    int32_t m_index;
    CSuperResArtifactReducer* m_owner;
};

// {s1, s2}: s2 <= 0 turns the call off; s2 sets the deringing limit and the
// temporal strength, the larger of the two the deblocking threshold.
struct ReducerStrengthPair {
    int32_t s1;
    int32_t s2;
};

class CSuperResArtifactReducer {
  public:
    // workerCount workers (one per processor when negative), started by the
    // first stage that runs; workers that fail to start are left out, and
    // with none the stages run on the caller.
    explicit CSuperResArtifactReducer(int workerCount = -1);
    ~CSuperResArtifactReducer();
    CSuperResArtifactReducer(const CSuperResArtifactReducer&) = delete;
    CSuperResArtifactReducer& operator=(const CSuperResArtifactReducer&) = delete;

    // Planes of width x height (chroma half each way) with a luma row stride
    // (chroma half of it). Nothing when all three are unchanged; otherwise
    // resizes and resets. The work planes are the size raised to multiples
    // of 16. Sizes below 16 or above 8192 in either direction, or a stride
    // below the width, leave the reducer unsized, and Process then does
    // nothing. Throws std::bad_alloc and then leaves it unsized.
    void SetSize(int width, int height, int stride);
    void Reset();
    // Cleans the planes in place. `unused` is accepted and never read.
    // Returns false, touching neither the planes nor the state, when s2 <= 0,
    // unsized, or for null planes.
    bool Process(uint8_t* y, uint8_t* c1, uint8_t* c2, ReducerStrengthPair strength,
                 ReducerStrengthPair unused, bool temporalOn, bool deblockOn, bool deringOn);

    // What one Process call leaves for the next (the cleaned picture it
    // compares the next one with, and its projected field), so that an
    // owner can take a call back: SaveCarried before it, RestoreCarried
    // after. SaveCarried sizes the copy and throws std::bad_alloc; done once
    // at a size, it does not allocate again.
    struct Carried {
        vxp::AlignedBuffer<uint8_t> m_y, m_c1, m_c2;
        vxp::AlignedBuffer<BlockMotionRecord> m_field;
    };
    void SaveCarried(Carried& carried) const;
    void RestoreCarried(const Carried& carried);

    void SetKernels(const ReducerKernels& kernels) { m_kernels = &kernels; }
    static uint32_t WorkerThreadProc(void* argument);

    int32_t m_stage = 0;
    // The workers planned until the pool starts, then the number running.
    int32_t m_workerCount = 0;
    bool m_poolStarted = false;
    vxp::AlignedBuffer<SuperResReducerArg> m_pWorkerArgs;
    std::unique_ptr<void*[]> m_pWorkerContexts;
    std::unique_ptr<CWorkerThread[]> m_pWorkers;
    MotionSearchContext m_search;
    int32_t m_deringQp = 0, m_deblockQp = 0, m_temporalStrength = 0;
    int32_t m_width = 0, m_height = 0;
    int32_t m_stride = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    vxp::AlignedBuffer<uint8_t> m_pCurY, m_pCurC1, m_pCurC2;
    vxp::AlignedBuffer<uint8_t> m_pPrevY, m_pPrevC1, m_pPrevC2;
    CStrongDeblocker m_strongDeblocker;

  private:
    enum Stage : int { kNone, kDeringLuma, kHorizontalEdges, kVerticalEdges, kTemporal };
    void AnalyseAndFilter(ReducerStrengthPair strength, bool temporalOn, bool deblockOn,
                          bool deringOn);
    void StartPool();
    void RunStage(int stage);
    void RunWorkerStage(int stage, int i, int n);
    void DeringLuma();
    void DeringChroma(uint8_t* plane);
    void BlendMacroblockRow(int r);
    void CopyIn(const uint8_t* const* planes);
    void Unsize();

    const ReducerKernels* m_kernels;
    bool m_sized = false;
};
