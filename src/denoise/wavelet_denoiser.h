// CWaveletDenoiser: spatial noise removal of one frame with the dual-tree
// complex wavelet transform (4 levels): an optional 3x3 luma smoothing that
// keeps what it removed as a residual plane, a hard threshold on both chroma
// planes, a shrinkage of the luma coefficients that looks at each
// coefficient's parent and at a per-pixel noise map, and an 8x8 deringing
// pass on the luma.
//
// Threads: every wavelet worker owns one instance and calls SetSize and
// Process on its own thread, one frame at a time; the settings are written
// by the owner before it wakes the worker. The only shared state is the
// read-only ReciprocalTable, built once before the first instance exists.
#pragma once

#include <cstdint>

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

    // Filters the frame in place. noiseMap: one byte per luma sample with
    // the luma stride, or null for no local noise term. Does nothing before
    // a successful SetSize.
    void Process(const WaveletFramePlanes& frame, const uint8_t* noiseMap);

    // The stages, in the order Process runs them.
    void PreFilter(uint8_t* luma, const uint8_t* unfiltered, int16_t* residual) const;
    void LoadPlane(CWaveletPyramid& p, const uint8_t* src, int width, int height, int stride) const;
    void StorePlane(const CWaveletPyramid& p, uint8_t* dst, int width, int height,
                    int stride) const;
    void DenoiseChromaPlane(uint8_t* plane);
    void DenoiseLuma(uint8_t* luma);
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
    // Noise map sample at (row, col), taken from the nearest sample inside
    // the map; 0 without a map.
    int NoiseAt(int row, int col) const;
};
