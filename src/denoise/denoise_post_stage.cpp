#include "denoise/denoise_post_stage.h"

#include <algorithm>
#include <new>

MixWeights ComputeMixWeights(int mix) {
    mix = std::clamp(mix, 0, 100);
    int c, d;
    if (mix <= 25) {
        c = 0;
        d = mix;
    } else if (mix <= 50) {
        c = mix * (mix - 25) / 25;
        d = mix - c;
    } else {
        c = mix;
        d = 0;
    }
    MixWeights w;
    w.e = (100 - mix) * 128 / 100;
    // What truncation takes from the three weights goes to the last one in
    // use, so that they always sum to 128.
    if (d == 0) {
        w.f = 128 - w.e;
        w.g = 0;
    } else {
        w.f = c * 128 / 100;
        w.g = 128 - w.e - w.f;
    }
    return w;
}

// Plain loops over 16-bit values: the compiler turns them into 8-lane SSE2.
void AddResidualRow(uint8_t* y, const int16_t* r, int width) {
    for (int x = 0; x < width; ++x) {
        const int v = y[x] + r[x];
        y[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

void MixBlendRow(uint8_t* y, const uint8_t* p, const uint8_t* s, int width, MixWeights w) {
    const uint16_t e = static_cast<uint16_t>(w.e), f = static_cast<uint16_t>(w.f),
                   g = static_cast<uint16_t>(w.g);
    for (int x = 0; x < width; ++x) {
        // At most 128 x 255 + 64: fits 16 bits.
        const uint16_t v = static_cast<uint16_t>(e * y[x] + f * p[x] + g * s[x] + 64);
        y[x] = static_cast<uint8_t>(v >> 7);
    }
}

int PostSharpenStrength(int mix, bool addResidual) {
    return addResidual ? std::clamp(150 - 3 * mix, 5, 96) : 96;
}

void CDenoisePostStage::SetSize(FrameInfo info) {
    SetSize(info.m_bufferWidth, info.m_bufferHeight);
}

void CDenoisePostStage::SetSize(int width, int height) {
    m_width = m_height = m_stride = 0;
    // The helper's reducer shares the processors with the wavelet and
    // temporal teams: a deringing wavefront that spins on busy neighbours
    // costs far more there than the raster order (same output).
    m_reducer.SetSerialDering(true);
    // The sharpener's plain form takes a level off every flat area; here it
    // would darken every denoised frame.
    m_sharpener.SetKeepLevel(true);
    if (!m_reducer.SetSize(width, height) || !m_sharpener.SetSize(width, height, width))
        throw std::bad_alloc();
    m_width = width;
    m_height = height;
    m_stride = width;
}

void CDenoisePostStage::Process(CDenoiseFrame& frame) {
    if (m_width <= 0 || frame.Pitch() != m_stride || frame.Height() != m_height) return;
    YuvBuffer& pic = frame.m_frame.m_picture;
    const ArtifactStrength strength{96, 128, 96, 0};
    m_reducer.ProcessFrame(pic.m_y, pic.m_u, pic.m_v, strength, m_stride);
    m_sharpener.Apply(pic.m_y, m_sharpenStrength);
    const MixWeights w = ComputeMixWeights(m_mix);
    const uint8_t* ref = frame.Reference();
    const uint8_t* saved = frame.m_savedLuma.data();
    const int16_t* residual = frame.m_residual.data();
    for (int row = 0; row < m_height; ++row) {
        const size_t at = static_cast<size_t>(row) * m_stride;
        if (m_addResidual) AddResidualRow(pic.m_y + at, residual + at, m_width);
        MixBlendRow(pic.m_y + at, ref + at, saved + at, m_width, w);
    }
}
