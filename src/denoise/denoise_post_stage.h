// The last stage of the wavelet denoiser, on its helper thread: artefact
// reduction, sharpening, the optional add-back of the smoothing residual and
// the mix blend of the denoised luma with the unfiltered input and with the
// temporal output.
#pragma once

#include <cstdint>

#include "denoise/denoise_frame.h"
#include "kernels/artifact_reducer.h"
#include "kernels/sharpener.h"
#include "kvmirel/FrameInfo.h"

// The blend weights of one mix value (0..100): e for the denoised luma, f
// for the unfiltered input, g for the temporal output. They sum to 128, so a
// flat picture keeps its level.
struct MixWeights {
    int32_t e, f, g;
};
MixWeights ComputeMixWeights(int mix);

// y = clamp(y + r, 0, 255) over width samples.
void AddResidualRow(uint8_t* y, const int16_t* r, int width);
// y = (e y + f p + g s + 64) >> 7 over width samples.
void MixBlendRow(uint8_t* y, const uint8_t* p, const uint8_t* s, int width, MixWeights w);
// The sharpening strength of a frame: falls with the mix when the residual
// is added back.
int PostSharpenStrength(int mix, bool addResidual);

class CDenoisePostStage {
  public:
    CDenoisePostStage() = default;
    CDenoisePostStage(const CDenoisePostStage&) = delete;
    CDenoisePostStage& operator=(const CDenoisePostStage&) = delete;

    // The working size: width = stride = m_bufferWidth, height =
    // m_bufferHeight. Throws std::bad_alloc (and is then unsized).
    void SetSize(FrameInfo info);
    void SetSize(int width, int height);
    // The reducer's temporal history restarts.
    void Reset() { m_reducer.Reset(); }
    // Works on the frame's picture in place (it must have the working size).
    void Process(CDenoiseFrame& frame);

    int32_t m_mix = 30;
    int32_t m_sharpenStrength = 96;
    bool m_addResidual = false;
    int32_t m_width = 0, m_height = 0, m_stride = 0;
    CMotionArtifactReducer m_reducer;
    CSharpener m_sharpener;
};
