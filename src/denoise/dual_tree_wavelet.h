// CDualTreeWavelet: forward and inverse 2-D dual-tree complex wavelet
// transform of one padded plane held in a CWaveletPyramid.
//
// Four separable real trees run side by side: in each direction tree A and
// tree B sample the same level-1 filters one position apart, and at the
// coarser levels use two orthonormal 8-tap quarter-shift filter sets that
// are each other's time reverse, so that tree B lags tree A by half a sample
// at every level. Planes: tree 0 = (vertical B, horizontal B), tree 1 =
// (A, B), tree 2 = (B, A), tree 3 = (A, A). After the forward pass trees 0
// and 3 hold (t0 + t3, t0 - t3) and trees 1 and 2 hold (t1 + t2, t1 - t2):
// (0, 2) and (1, 3) are then the real and imaginary parts of the complex
// coefficients of the two diagonal families.
//
// Level 1 runs in 16-bit fixed point (4 fraction bits, wrapping arithmetic)
// with the CDF 9/7 filters in Q15 and whole-sample symmetric borders; the
// coarser levels run in single precision with periodic borders. The object
// holds only filter selection state; all data live in the pyramid, so one
// transform serves any number of pyramids on its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "denoise/wavelet_kernels.h"
#include "denoise/wavelet_pyramid.h"
#include "framework/worker_thread.h"

// The Q15 level-1 filters: analysis lowpass (9 taps), analysis highpass (7),
// synthesis lowpass (7), synthesis highpass (9), filled at program start.
extern int16_t Level1AnalysisLow[9];
extern int16_t Level1AnalysisHigh[7];
extern int16_t Level1SynthesisLow[7];
extern int16_t Level1SynthesisHigh[9];

// The passes of a team of threads sharing one pyramid. A pass's chunks are
// dealt out in runs, one per member (a member's run covers the rows a fixed
// share would give it, so its rows stay in its own cache from pass to pass);
// a member takes the chunks of its own run first and then those left in the
// others'. Every member runs the same passes in the same order and numbers
// each run's chunks alike (counts that only grow), so a member takes a chunk
// only of the pass it is in, and one that arrives late finds the passes
// before done and skips them.
class CRowPasses {
  public:
    static constexpr int kMaxRuns = 8;
    // A member's own numbering of the chunks of the passes it went through.
    struct Tickets {
        int32_t run[kMaxRuns] = {};
        int32_t done = 0;
    };
    // Before the members start, with none waiting.
    void Reset() {
        for (auto& n : m_next) n.value.store(0, std::memory_order_relaxed);
        m_done.store(0, std::memory_order_relaxed);
    }
    // rows(first, last) over the chunks of [0, count) this member takes
    // (about `chunksPerMember` per member), then waits until every chunk is
    // done.
    template <class Rows>
    void Run(Tickets* tickets, int member, int members, int count, int chunksPerMember,
             Rows& rows) {
        const int runs = std::min(members, static_cast<int>(kMaxRuns));
        const int n = std::min(count, runs * chunksPerMember);
        if (n <= 0) return;
        const int end = tickets->done + n;
        tickets->done = end;
        int starts[kMaxRuns + 1];
        for (int j = 0; j <= runs; ++j) starts[j] = static_cast<int>(int64_t(n) * j / runs);
        for (int k = 0; k < runs; ++k) {
            const int j = (member + k) % runs;
            const int base = tickets->run[j], size = starts[j + 1] - starts[j];
            tickets->run[j] = base + size;
            std::atomic<int>& counter = m_next[j].value;
            // Every chunk of the passes before was taken before this one began.
            int next = counter.load(std::memory_order_relaxed);
            while (next < base + size) {
                if (!counter.compare_exchange_weak(next, next + 1, std::memory_order_relaxed))
                    continue;
                int first, last;
                TeamShare(starts[j] + next - base, n, count, &first, &last);
                rows(first, last);
                if (m_done.fetch_add(1, std::memory_order_seq_cst) + 1 == end &&
                    m_waiters.load(std::memory_order_seq_cst) != 0)
                    vxp::WakeWordWaiters(&m_done);
                next = counter.load(std::memory_order_relaxed);
            }
        }
        WaitDone(end);
    }

  private:
    // Returns once the chunks done reach `end`: a short watch, then a sleep
    // until the member that does the last chunk wakes it.
    void WaitDone(int end);
    static constexpr int kWatchMicroseconds = 50;
    // Each run's chunks taken, over every pass so far, a cache line each.
    struct alignas(64) Counter {
        std::atomic<int> value{0};
    };
    Counter m_next[kMaxRuns];
    alignas(64) std::atomic<int> m_done{0};  // the chunks done
    std::atomic<int> m_waiters{0};
};

class CDualTreeWavelet {
  public:
    // The quarter-shift sets of the coarser levels.
    enum FilterSet : int { kSetA = 0, kSetB = 1 };

    CDualTreeWavelet();
    virtual ~CDualTreeWavelet();

    // The picture is in pyramid.m_input's 16-bit plane, height x width, both
    // multiples of 2^levels (and levels >= 1); on return the four trees hold
    // the combined coefficients. Returns false (and does nothing) for sizes
    // that break those rules or do not match the pyramid.
    bool Forward(CWaveletPyramid& pyramid, int levels, int height, int width);
    // Reconstructs into pyramid.m_output's 16-bit plane.
    bool Inverse(CWaveletPyramid& pyramid, int levels, int height, int width);

    void SelectLevel1Filters();
    void SelectQShiftFilters(FilterSet set);
    // Current offsets = the set's base offsets plus (low, high) adjustments.
    void SetAnalysisOffsets(int lowAdjust, int highAdjust);
    void SetSynthesisOffsets(int lowAdjust, int highAdjust);
    // The row kernels the passes run (the fastest set unless a test asks
    // for the reference).
    void SetKernels(const WaveletKernels& kernels) { m_kernels = &kernels; }
    const WaveletKernels& Kernels() const { return *m_kernels; }
    // Forward and Inverse as member `member` of `members` threads that call
    // them together on one pyramid, each with its own transform object: every
    // pass's rows are cut into chunks that the members take as they come, so
    // a member the system pauses holds up only the chunk in its hands. A
    // member works through `lines` (sized for the pyramid's width) and goes on
    // to the next pass once every chunk of this one is done. (0, 1, null,
    // null): alone, through the pyramid's own line buffers.
    void SetTeam(int member, int members, CRowPasses* passes, WaveletLineBuffers* lines);
    // rows(first, last) over [0, count): alone in one call; in a team over
    // chunks (about `chunksPerMember` for each member) that any member may
    // take, returning once all of them are done.
    template <class Rows>
    void ForRows(int count, Rows&& rows, int chunksPerMember = kChunksPerMember) const {
        if (m_members == 1) {
            if (count > 0) rows(0, count);
            return;
        }
        m_passes->Run(&m_tickets, m_member, m_members, count, chunksPerMember, rows);
    }
    // Runs serial() once, on one of the members, once all before it is done;
    // the members go on once it has run.
    template <class Serial>
    void Meet(Serial&& serial) const {
        ForRows(1, [&](int, int) { serial(); });
    }
    static constexpr int kChunksPerMember = 4;

    const float* m_floatTaps[4];
    const int16_t* m_fixedTaps[4];
    uint8_t m_symmetric;
    int32_t m_lengths[4];
    int32_t m_offsets[4];
    int32_t m_baseOffsets[4];

  private:
    const WaveletKernels* m_kernels;
    int32_t m_members = 1;
    CRowPasses* m_passes = nullptr;
    int32_t m_member = 0;
    mutable CRowPasses::Tickets m_tickets;
    WaveletLineBuffers* m_lines = nullptr;
    // The coarser levels of every tree: with tree scratch planes and a team,
    // whole trees are taken by the members, each run alone, and the rest
    // one after another with each pass shared by rows, as without tree
    // scratch.
    template <class Levels>
    void CoarseTrees(CWaveletPyramid& p, Levels&& levels);
    int16_t* FixedLines(CWaveletPyramid& p) const {
        return m_lines ? m_lines->m_fixedLines.data() : p.m_fixedLines.data();
    }
    float* FloatLines(CWaveletPyramid& p) const {
        return m_lines ? m_lines->m_floatLines.data() : p.m_floatLines.data();
    }
    int16_t* SynthesisRows(CWaveletPyramid& p) const {
        return m_lines ? m_lines->m_synthesisRows.data() : p.m_synthesisRows.data();
    }
    // The length of each of the two lines in a line buffer.
    static size_t LineLength(const CWaveletPyramid& p) {
        return static_cast<size_t>(p.m_width) + 4 * CWaveletPlane::kBorder;
    }
    static bool SizeOk(const CWaveletPyramid& p, int levels, int height, int width);
    // One level-1 vertical analysis of `src` with the current offsets, each
    // output row analysed horizontally at once: the horizontal tree-B outputs
    // go to `first`, the tree-A ones to `second`.
    void FixedAnalysis(CWaveletPyramid& p, const CWaveletPlane& src, CWaveletPlane& first,
                       CWaveletPlane& second);
    // Level-1 synthesis of one tree (horizontal offsets hL, hH, vertical
    // vL, vH) into `sum`: step 0 stores, 1 adds, 2 adds and averages the four.
    void FixedSynthesis(CWaveletPyramid& p, const CWaveletPlane& src, CWaveletPlane& sum, int hL,
                        int hH, int vL, int vH, int step);
    void FixedHorizontalSynthesisRow(CWaveletPyramid& p, const int16_t* src, int16_t* out, int oL,
                                     int oH);
    // Coarser levels on the top-left h x w region of the float planes,
    // through the scratch float plane of tree `scratch`.
    void FloatHorizontalAnalysis(CWaveletPyramid& p, CWaveletPlane& tree, int h, int w,
                                 int scratch);
    void FloatVerticalAnalysis(CWaveletPyramid& p, CWaveletPlane& tree, int h, int w, int scratch);
    void FloatHorizontalSynthesis(CWaveletPyramid& p, CWaveletPlane& tree, int h, int w,
                                  int scratch);
    void FloatVerticalSynthesis(CWaveletPyramid& p, CWaveletPlane& tree, int h, int w, int scratch);
};
