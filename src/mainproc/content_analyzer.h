// Per-frame content statistics of the main processor's enhanced pictures:
// how blocky the luma is on the 8x8 coding grid and how noisy it is (from the
// artefact reducer's motion field), kept over a 30-frame and a 1000-frame
// window and turned into the sharpening, deblocking and temporal strengths
// the enhancement hands to the reducer and the sharpener. Every strength moves
// toward its target by at most 2 per frame.
//
// Usage: SetSize(width, height, stride) once per geometry (also resets), then
// per frame Update(y, u, v), GetStat(6/7/8), and after the reducer has run
// MeasureNoise(reducer.GetMotionField(), y). Single-threaded; no locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "platform/aligned_buffer.h"

// The analyser's row kernels as a selectable family; the C reference and the
// SSE2 forms give identical results.
struct AnalyzerKernels {
    // The mean step across a horizontal block edge of `count` blocks:
    // out[i] = (sum of |row[8i + k] - above[8i + k]| over k < 8, + 4) >> 3.
    void (*stepsAbove)(const uint8_t* row, const uint8_t* above, uint8_t* out, int count);
    // The mean step across the vertical edge left of each of `count` blocks
    // down their eight rows from p: out[i] = (sum over y < 8 of
    // |p[y stride + 8i] - p[y stride + 8i - 1]|, + 4) >> 3 for 0 < i < count,
    // and out[0] = 0 (no edge left of the picture).
    void (*stepsLeft)(const uint8_t* p, int stride, uint8_t* out, int count);
    // BlockActivity of `count` 8x8 blocks side by side (BlockActivityRowC).
    void (*activityRow)(const uint8_t* p, int stride, int count, int32_t* out, int outStep);
};
const AnalyzerKernels& AnalyzerKernelsC();
const AnalyzerKernels& AnalyzerKernelsBest();

class CContentAnalyzer {
  public:
    static constexpr int kShortWindow = 30;
    static constexpr int kLongWindow = 1000;

    CContentAnalyzer();
    CContentAnalyzer(const CContentAnalyzer&) = delete;
    CContentAnalyzer& operator=(const CContentAnalyzer&) = delete;

    // Geometry of the luma plane Update and MeasureNoise read (stride in
    // bytes); re-allocates the size-dependent arrays and resets. Returns false
    // and leaves the analyser unsized for width or height <= 0 or
    // stride < width; throws std::bad_alloc and then leaves it unsized.
    bool SetSize(int width, int height, int stride);
    // Empties the windows and restores the start strengths (96, 159, 94).
    void Reset();
    void SetMode(int mode) { m_mode = mode; }

    // Analyses one frame; only the luma plane is read. Returns false (nothing
    // analysed, nothing advanced) when unsized or without a luma plane.
    bool Update(const uint8_t* luma, const uint8_t* u, const uint8_t* v);
    // Update with the blockiness measure split into bands of block rows for
    // threads: BeginUpdate (false as Update), then MeasureBand(k, bands) once
    // for every k in 0 .. bands - 1, each on its own thread (the rows go to
    // whichever band claims them first, and a band waits only until every
    // row is measured, so a band that comes late may find nothing left), then
    // EndUpdate. Gives Update's statistics exactly.
    bool BeginUpdate(const uint8_t* luma);
    // The same for a luma plane of another stride (at least the width)
    // holding the same picture.
    bool BeginUpdate(const uint8_t* luma, int stride);
    void MeasureBand(int band, int bands);
    void EndUpdate();

    // Noise estimate from one BlockMotionRecord per 16x16 macroblock, laid out
    // row by row, m_macroblocksX per row, m_macroblocksY rows (null: no
    // estimate, the next noise entry is invalid).
    void MeasureNoise(const BlockMotionRecord* records, const uint8_t* luma);
    // The same with the record grid's own size: a grid other than the
    // analyser's gives no estimate.
    void MeasureNoise(const BlockMotionRecord* records, int recordsAcross, int recordsDown,
                      const uint8_t* luma);
    // 0..2 blockiness of the frame, short and long window (x1000); 3 the latest
    // noise measure; 4 whether it was reliable; 5 the long-window noise;
    // 6 sharpening, 7 deblocking, 8 temporal strength; any other index 0.
    int32_t GetStat(int index) const;

    // For tests and benches that compare kernel families.
    void SetKernels(const AnalyzerKernels& kernels) { m_kernels = &kernels; }

    // Parts of Update, exposed for tests.
    void MeasureBlockiness(const uint8_t* luma);
    void UpdateWindows();
    // The per-frame step of a strength toward its target.
    static int32_t Approach(int32_t current, int32_t target);

    int32_t m_frameCount;
    int32_t m_shortPos;
    int32_t m_longPos;
    int32_t m_width, m_height, m_stride;
    float m_longBlockiness;
    float m_shortBlockiness;
    float m_frameBlockiness;
    int32_t m_noise;
    float m_shortNoise;
    float m_longNoise;
    bool m_noiseReliable;
    int32_t m_sharpenStrength;
    int32_t m_deblockStrength;
    int32_t m_temporalStrength;
    int32_t m_blocksX, m_blocksY;
    int32_t m_macroblocksX, m_macroblocksY;
    vxp::AlignedBuffer<uint8_t> m_edgeScoreH;  // one per 8x8 block
    vxp::AlignedBuffer<uint8_t> m_edgeScoreV;
    vxp::AlignedBuffer<uint8_t> m_stepAbove;  // (m_blocksY + 1) rows of (m_blocksX + 1)
    vxp::AlignedBuffer<uint8_t> m_stepLeft;
    vxp::AlignedBuffer<int32_t> m_activity;  // one per 8x8 block
    float m_shortBlockinessWindow[kShortWindow];
    int32_t m_shortNoiseWindow[kShortWindow];
    bool m_shortBlockinessValid[kShortWindow];
    bool m_shortNoiseValid[kShortWindow];
    int32_t m_countedBlocks;
    int32_t m_blockyBlocks;  // of those, the blocks scored on both edges
    float m_longBlockinessWindow[kLongWindow];
    bool m_longBlockinessValid[kLongWindow];
    float m_longNoiseWindow[kLongWindow];
    bool m_longNoiseValid[kLongWindow];
    int32_t m_mode;

  private:
    void Unsize();
    void AdvanceWindows();
    // Block rows [r0, r1) of MeasureBlockiness: the measures of their own
    // edges and samples, then (ScoreRows) the scores, which also read the
    // horizontal-edge means of row r1; the counts of judged blocks and of
    // blocks scored on both edges. The rows' own thread counts them while
    // it holds the scores, rather than the strengths step reading every
    // score back from the other threads' caches.
    struct BlockCounts {
        int counted, blocky;
    };
    void MeasureRows(const uint8_t* luma, ptrdiff_t stride, int r0, int r1);
    BlockCounts ScoreRows(const uint8_t* luma, ptrdiff_t stride, int r0, int r1);

    const uint8_t* m_bandLuma = nullptr;
    ptrdiff_t m_bandStride = 0;
    // Block rows measured so far by the banded update.
    CProgressWord m_rowsMeasured;
    // The next block row to measure, and to score, of the banded update.
    std::atomic<int> m_nextMeasureRow{0};
    std::atomic<int> m_nextScoreRow{0};
    std::atomic<int> m_bandCounted{0};
    std::atomic<int> m_bandBlocky{0};

    const AnalyzerKernels* m_kernels;
};
