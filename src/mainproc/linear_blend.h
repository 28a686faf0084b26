// The cheap renderings of an output job: a cross-fade of its two references
// at the job's phase, and a plain copy of one reference. Both read the
// references' padded pictures through their views and write the job's own
// picture through its bases (stride m_bufferWidth, chroma half of it).
#pragma once

#include <cstdint>

#include "kvmirel/CVideoFrame.h"

// Row kernels: d = (a * (32768 - b) + c * b) >> 15 over n samples, with
// 0 <= b <= 32768. The C reference and the SSE2 form give the same bytes.
struct BlendKernels {
    void (*blendRow)(const uint8_t* a, const uint8_t* c, uint8_t* d, int n, int b);
};

const BlendKernels& BlendKernelsC();
const BlendKernels& BlendKernelsSse2();

// The Q15 weight of the newer reference: (m_weightA << 15) / (m_weightA +
// m_weightB); 0 for weights whose sum is not positive.
int BlendWeight(int weightA, int weightB);

// Cross-fades m_pRefA and m_pRefB into the job's picture over the job
// header's m_bufferWidth x m_bufferHeight. False (nothing written) when a
// reference or a plane is missing or the sizes do not fit the references.
bool LinearBlendJob(CVideoFrame* job, const BlendKernels& kernels);
bool LinearBlendJob(CVideoFrame* job);
// Copies ref's picture into the job's picture; false as above.
bool CopyNearestJob(CVideoFrame* job, const CVideoFrame* ref);
