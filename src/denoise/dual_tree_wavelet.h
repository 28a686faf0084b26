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
    // them together on one pyramid, each with its own transform object: a
    // member takes its share of every pass's rows, works through `lines`
    // (sized for the pyramid's width) and meets the others at `meet` where a
    // pass reads rows another member wrote. (0, 1, null, null): alone, through
    // the pyramid's own line buffers.
    void SetTeam(int member, int members, CTeamBarrier* meet, WaveletLineBuffers* lines);
    // This member's share [*first, *last) of `count` rows.
    void Share(int count, int* first, int* last) const {
        if (m_whole) {
            *first = 0;
            *last = count;
        } else {
            TeamShare(m_member, m_members, count, first, last);
        }
    }
    // Waits until every member has arrived; the last one runs serial() first.
    template <class Serial>
    void Meet(Serial&& serial) {
        if (m_members > 1)
            m_meet->Arrive(m_members, serial);
        else
            serial();
    }
    void Meet() {
        Meet([] {});
    }

    const float* m_floatTaps[4];
    const int16_t* m_fixedTaps[4];
    uint8_t m_symmetric;
    int32_t m_lengths[4];
    int32_t m_offsets[4];
    int32_t m_baseOffsets[4];

  private:
    const WaveletKernels* m_kernels;
    int32_t m_member = 0, m_members = 1;
    CTeamBarrier* m_meet = nullptr;
    WaveletLineBuffers* m_lines = nullptr;
    bool m_whole = false;  // the passes run over all rows (a tree of its own)
    // The coarser levels of every tree: with tree scratch planes and a team,
    // whole rounds of trees run one per member, alone, and the rest one after
    // another with each pass shared by rows, as without tree scratch.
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
