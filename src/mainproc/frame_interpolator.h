// One render worker's frame interpolator: renders an output job at its phase
// between the older history frame A (m_pRefA) and the newer B (m_pRefB) by
// motion compensation, and falls back to a fade, a cross-fade or a plain
// copy of the nearer reference when the motion is not trusted.
//
// Usage by the owner (one interpolator per render worker, no locks):
//     CFrameInterpolator ip;                       // throws std::bad_alloc
//     ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight);
//     ip.ResetLevel();                             // at every Start
//     job->m_interpolate ? ip.RenderJob(job) : ip.CopyNearest(job, job->m_pRefA);
//
// Geometry comes from the grid alone: the working picture is
// 16 * (m_blocksAcross - 2) x 16 * (m_blocksDown - 2) luma samples, the job's
// picture is written through its m_picture bases with that width as stride
// (whatever the job header says afterwards), and the references must be
// padded history records whose padded pitch and height equal the grid's.
#pragma once

#include <cstdint>

#include "kvmirel/CVideoFrame.h"
#include "kvmirel/FrameBlockRecord.h"
#include "mainproc/interp_kernels.h"
#include "platform/aligned_buffer.h"

// The one "no vector" pair: blocks point at it, and every test for no vector
// compares its address.
extern const VectorPair NullVectorPair;

// The render level is a property of the stream: each interpolated job starts
// from the level the job before it left. An owner whose jobs run on several
// interpolators passes it along in job order through this hand-over, so the
// pictures are the same whichever interpolator renders which job.
class IRenderLevelHandoff {
  public:
    virtual ~IRenderLevelHandoff() = default;
    // Waits for the previous job's level and returns it.
    virtual int32_t Take() = 0;
    // Hands this job's level to the next job.
    virtual void Give(int32_t level) = 0;
};

class CFrameInterpolator {
  public:
    // simd false: the C reference kernels (tests compare the two).
    explicit CFrameInterpolator(bool simd = true);
    ~CFrameInterpolator();
    CFrameInterpolator(const CFrameInterpolator&) = delete;
    CFrameInterpolator& operator=(const CFrameInterpolator&) = delete;

    // Sizes the block grid from the padded picture size. False (grid emptied,
    // every later render refused) for sizes that are not positive or too large
    // for the 16.16 arithmetic.
    bool SetGrid(int paddedWidth, int paddedHeight);
    void ResetLevel() { m_level = 4; }
    int32_t Level() const { return m_level; }

    // Renders an interpolated job into its picture and sets m_holePercent.
    // False, with nothing written, when the job does not fit the grid
    // (missing references, pictures or records, other geometry, weights <= 0).
    bool RenderJob(CVideoFrame* job);
    // As above with the level taken from and given to `handoff` instead of
    // this interpolator's own: Take and Give are each called exactly once
    // when the job fits, neither when it does not.
    bool RenderJob(CVideoFrame* job, IRenderLevelHandoff* handoff);
    // Copies ref's picture into the job's picture; false as above.
    bool CopyNearest(CVideoFrame* job, const CVideoFrame* ref);

    // The stages of RenderJob, public for tests. Each expects a job that
    // JobFits accepted.
    bool JobFits(const CVideoFrame* job) const;
    void ProjectVectors(CVideoFrame* job);
    int SceneCutMeasure(const CVideoFrame* job);
    void LinearBlend(CVideoFrame* job);
    void FadeTowardReference(CVideoFrame* job, int level);
    void ChooseSubblockVectors(CVideoFrame* job);
    void RenderBlocks(CVideoFrame* job);
    void PostPass(CVideoFrame* job);

    // Appends a candidate (see the .cpp for the rule).
    void AddCandidate(const VectorPair* pair);
    // Whole-pixel roughness of one unit against its neighbour slots.
    int VectorRoughness(const FrameBlockRecord* records, int row, int column, int zIndex,
                        int distance) const;
    // Match cost of a pair for the n x n unit at padded position (px, py);
    // -1 when one side would leave the padded picture.
    int MatchCost(const CVideoFrame* a, const CVideoFrame* b, const VectorPair* pair, int px,
                  int py, int n) const;
    // Predicts an n x n luma block (n = 16, 8, 4, 2) at picture position
    // (x, y) of reference r with offset (ox, oy) in 1/65536 pixel into dstY
    // (stride 16) and its n/2 (at least 1) square chroma into dstU, dstV
    // (stride 8). Taps outside the padded picture read its edge.
    void InterpolateQuarterPel(const CVideoFrame* r, int x, int y, int32_t ox, int32_t oy, int n,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV) const;
    static int FindMortonIndex(const int32_t (*table)[2], int x, int y);

    // State, in the documented order.
    int32_t m_level;
    int32_t m_histogramA[256];
    int32_t m_histogramB[256];
    int32_t m_roughnessWeight;
    int32_t m_holeSadLimit;
    int32_t m_dropSadLimit;
    int32_t m_holeAllowance;
    int32_t m_candidateCount;
    const VectorPair* m_candidates[5];
    uint8_t* m_scratch;
    uint8_t* m_predictionA[3];  // Y (16x16, stride 16), U, V (8x8, stride 8)
    uint8_t* m_predictionB[3];
    int32_t m_blocksAcross;
    int32_t m_blocksDown;
    int32_t m_mortonTable[256][2];
    int32_t m_neighbourTable[256][2][4];

  private:
    void ChooseUnit(CVideoFrame* job, FrameBlockRecord* rec, int row, int column, int zIndex,
                    int distance);
    void SubblockCheck(FrameBlockRecord* records, int row, int column);
    void QuadrantCheck(FrameBlockRecord* records, int row, int column);
    template <typename F>
    void SweepRefined(const CVideoFrame* job, F&& visit);
    void ApplyInset(const CVideoFrame* a, const CVideoFrame* b, const VectorPair* pair, int x,
                    int y, int lumaOffset, int chromaOffset);
    void Blend(CVideoFrame* job, int x, int y, int n, int b);
    void SmoothSubblock(CVideoFrame* job, int x, int y, int strength);
    int PictureWidth() const { return 16 * (m_blocksAcross - 2); }
    int PictureHeight() const { return 16 * (m_blocksDown - 2); }

    const InterpKernels* m_kernels;
    vxp::AlignedBuffer<uint8_t> m_scratchStorage;
};
