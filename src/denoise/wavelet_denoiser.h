// CWaveletDenoiser: spatial noise removal of one frame with the dual-tree
// complex wavelet transform (4 levels): an optional 3x3 luma smoothing that
// keeps what it removed as a residual plane, a hard threshold on both chroma
// planes, a shrinkage of the luma coefficients that looks at each
// coefficient's parent and at a per-pixel noise map, and an 8x8 deringing
// pass on the luma.
//
// Threads: every wavelet worker owns one instance and calls SetSize and
// Process on its own thread, one frame at a time; the settings are written
// by the owner before it wakes the worker. Process may hand the rows of
// every stage to a fork-join team whose members then share the instance's
// pyramids: each member has its own transform object, line buffers and
// threshold rows, and the members meet between the stages. The only state
// shared between instances is the read-only ReciprocalTable, built once
// before the first instance exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "denoise/dual_tree_wavelet.h"
#include "denoise/wavelet_pyramid.h"
#include "kvmirel/FrameInfo.h"

// 65536 / i rounded to the nearest integer, entries 0 and 1 = 65535.
extern uint16_t ReciprocalTable[65536];

// The planes of one job: the YV12 picture (luma width x height with stride
// width, chroma half size with half the stride) filtered in place, the
// residual of the smoothing (int16 per luma sample, stride width) and the
// copy of the luma as it came in (width x height).
struct WaveletFramePlanes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int16_t* residual = nullptr;
    uint8_t* savedLuma = nullptr;
};

class CWaveletDenoiser {
  public:
    CWaveletDenoiser();
    ~CWaveletDenoiser();

    // The working size is the buffer size of the frame geometry. Throws
    // std::bad_alloc (and keeps the old size) when the pyramids cannot be
    // allocated or the size is not a positive even size.
    void SetSize(FrameInfo info);
    void SetSize(int width, int height);
    // Also sizes what `members` team members need of their own (at least 1).
    void SetSize(int width, int height, int members);
    // The team members a sized instance can take (1 without a team size).
    int Members() const { return m_memberCount; }

    // Filters the frame in place. noiseMap: one byte per luma sample with
    // the luma stride, or null for no local noise term. Does nothing before
    // a successful SetSize.
    void Process(const WaveletFramePlanes& frame, const uint8_t* noiseMap);
    // The same with the rows of every stage shared by the team's first
    // min(team's members, Members()) members (the caller is member 0); the
    // result is the same bytes. A null team or one member: Process.
    void Process(const WaveletFramePlanes& frame, const uint8_t* noiseMap, CWorkerTeam* team);

    // The stages, in the order Process runs them.
    void PreFilter(uint8_t* luma, const uint8_t* unfiltered, int16_t* residual) const;
    void LoadPlane(CWaveletPyramid& p, const uint8_t* src, int width, int height, int stride) const;
    void DeringLuma(uint8_t* luma) const;
    // Luma shrinkage of one coefficient pair (re, im) = trees (0, 2) or (1, 3).
    void ShrinkLuma(int re, int im);
    void MagnitudeMaps(CWaveletPyramid& p, int re, int im) const;
    void ShrinkFirstLevel(CWaveletPyramid& p, int re, int im, float noisePower);
    void ShrinkLevel(CWaveletPyramid& p, int re, int im, int level, float noisePower) const;
    void ShrinkCoarsestLevel(CWaveletPyramid& p, int re, int im, float noisePower) const;
    void ThresholdChroma(CWaveletPyramid& p, int re, int im) const;

    // The padded size of one dimension for the transform.
    static int PaddedSize(int size, int levels);

    float m_chromaSigma = 10.0f;
    float m_lumaSigma = 7.0f;
    uint8_t m_preFilter = 0;
    int32_t m_width = 0, m_height = 0;
    int32_t m_stride = 0;
    int32_t m_paddedWidth = 0, m_paddedHeight = 0;
    int32_t m_chromaPaddedWidth = 0, m_chromaPaddedHeight = 0;
    int32_t m_levels = 4;
    CWaveletPyramid m_lumaPyramid;
    CWaveletPyramid m_chromaPyramid;
    CDualTreeWavelet m_transform;
    const uint8_t* m_noiseMap = nullptr;
    int32_t m_deringQp = 8;

  private:
    vxp::AlignedBuffer<int32_t> m_noiseTerms;        // one row of level-1 thresholds
    mutable vxp::AlignedBuffer<float> m_levelTerms;  // one row of coarser-level noise powers
    // What a team member other than the caller has of its own.
    struct Member {
        CDualTreeWavelet m_transform;
        WaveletLineBuffers m_lines;
        vxp::AlignedBuffer<int32_t> m_noiseTerms;
        vxp::AlignedBuffer<float> m_levelTerms;
    };
    // One member's view: its transform (which knows its share and the
    // meeting point) and its threshold rows.
    struct Part {
        CDualTreeWavelet* transform;
        int32_t* noiseTerms;
        float* levelTerms;
    };
    int32_t m_memberCount = 1;
    std::unique_ptr<Member[]> m_members;  // m_memberCount - 1 of them
    CRowPasses m_passes;
    Part Alone();
    // The stages of Process as one member of the team runs them.
    // With `chroma` off the member leaves the chroma planes to others.
    void RunMember(const WaveletFramePlanes& frame, Part& part, bool chroma);
    void PreFilterRows(uint8_t* luma, const uint8_t* src, int16_t* residual, int first,
                       int last) const;
    void LoadRows(CWaveletPyramid& p, const uint8_t* src, int width, int height, int stride,
                  int first, int last) const;
    void StoreRows(const CWaveletPyramid& p, uint8_t* dst, int width, int stride, int first,
                   int last) const;
    void ThresholdChromaRows(CWaveletPyramid& p, int re, int im, const CDualTreeWavelet& t) const;
    void DenoiseChromaPlane(uint8_t* plane, Part& part, CWaveletPyramid& p);
    // The chroma planes as whole tasks of a team, each shrunk by one member
    // alone through a chroma pyramid of its own while the others start on
    // the luma's passes: one task of both planes for two or three members,
    // one per plane from four, where both planes (about a third of the luma's
    // work) would outlast the luma's share of the others.
    static int ChromaTasks(int members) { return members <= 1 ? 0 : members <= 3 ? 1 : 2; }
    std::atomic<int> m_chromaTaken{0};  // the chroma tasks taken so far
    CWaveletPyramid m_chromaPyramid2;   // the second chroma task's
    void DenoiseLuma(uint8_t* luma, Part& part);
    void ShrinkLuma(int re, int im, Part& part);
    void MagnitudeMapRows(CWaveletPyramid& p, int re, int im, const CDualTreeWavelet& t) const;
    void ShrinkFirstLevelRows(CWaveletPyramid& p, int re, int im, float noisePower,
                              const CDualTreeWavelet& t, int32_t* thr) const;
    void ShrinkLevelRows(CWaveletPyramid& p, int re, int im, int level, float noisePower,
                         const CDualTreeWavelet& tr, float* t) const;
    void ShrinkCoarsestLevelRows(CWaveletPyramid& p, int re, int im, float noisePower,
                                 const CDualTreeWavelet& t) const;
    // Noise map sample at (row, col), taken from the nearest sample inside
    // the map; 0 without a map.
    int NoiseAt(int row, int col) const;
};
