/*
 * Remaps a picture's three planes in place through one luma and one chroma table, rebuilt for
 * every frame. Process measures the picture, moves the brightness level one step, then builds tone
 * curve, chroma curve and byte tables in that order, as each stage reads what an earlier one
 * stored. Level, smoothed curve and chroma gain carry over between frames, so changes fade in. The
 * filter class adds the switch and strength.
 */
#include "light/kvlx4.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "kvmirel/CVideoFrame.h"

namespace kvlx {

Kvlx4Core::Kvlx4Core() {
    for (int k = 0; k < 256; ++k) {
        // Smoothing starts from the straight line, so the first frame shows only a quarter of its
        // own curve.
        m_curve[k] = m_chromaCurve[k] = m_smoothed[k] = k;
        m_lut[k] = m_chromaLut[k] = static_cast<uint8_t>(k);
    }
}

void Kvlx4Core::BuildToneCurve(int n, int strength) {
    ShapeCurve(m_histogram, n, &m_shape);
    const double* d = m_shape.slopes;
    WaterFill(m_histogram, &m_shape,
              FillRule<double>{1.6, 0.0, 0.3, static_cast<double>(n / 32), false});

    double a = 0.0;
    for (int k = 0; k < 256; ++k) {
        a += d[k];
        m_smoothed[k] = (a + 3.0 * m_smoothed[k]) / 4.0;
    }
    // Strength 128 mixes the smoothed curve and the straight line evenly; 255 gives the curve 127
    // of 128 parts.
    const int b = strength / 2;
    for (int k = 0; k < 256; ++k)
        m_curve[k] = (b * m_smoothed[k] + (128 - b) * static_cast<double>(k)) / 128.0;

    const int lo = m_shape.low, hi = m_shape.high;
    // The +1 keeps the divisor above zero when both limits coincide. A mean slope of 1.5 sets a
    // gain target of 1.05 + 0.35 = 1.4, approached by a sixteenth per frame.
    const double m = (m_curve[hi] - m_curve[lo]) / (hi - lo + 1);
    m_chromaGain = (15.0 * m_chromaGain + 1.05 + 0.7 * std::clamp(m - 1.0, 0.0, 1.0)) / 16.0;
}

void Kvlx4Core::BuildChromaCurve() {
    const int L = m_level;
    // Pulls the stored gain towards 1, by 1/8 at level 0 but only 1/24 at level 16; the next frame
    // starts from the result.
    m_chromaGain = ((7 + L) * m_chromaGain + 1.0) / (L + 8);
    const double p = 1.0 / m_chromaGain;
    for (int i = 0; i < 256; ++i)
        m_chromaCurve[i] = i < 128 ? 128.0 - 128.0 * std::pow((128 - i) / 128.0, p)
                                   : 128.0 + 128.0 * std::pow((i - 128) / 128.0, p);
}

void Kvlx4Core::BuildTables(int strength) {
    const int L = m_level;
    for (int i = 0; i < 256; ++i) {
        // Level 0 stretches curve values 16..239 to 0..255; at level 16 offset and scale cancel
        // out and the curve passes unchanged.
        double e = (m_curve[i] - 16 + L) * 255 / (2 * L + 223) - i;
        double c = 128 - i + (m_chromaCurve[i] - 128) * 128 / (L + 112);
        if (strength < 128) {
            e *= strength / 128.0;
            c *= strength / 128.0;
        }
        m_lut[i] = static_cast<uint8_t>(Clamp(RoundEven(i + e), 0, 255));
        m_chromaLut[i] = static_cast<uint8_t>(Clamp(RoundEven(i + c), 0, 255));
    }
}

bool Kvlx4Core::Process(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int pitch,
                        int strength) {
    // Both rejections come before any member is written, so an unusable frame leaves the smoothing
    // state alone.
    if (!y || !u || !v || width <= 0 || height <= 0 || width > pitch) return false;
    strength = Clamp(strength, 0, 255);
    const vxp::Rect rect = FindActiveRect(y, width, height, pitch);
    if (SampleCount(rect) <= 0) return false;
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    m_rect = rect;

    if (IsBright(CountBright(y, width, height, pitch), width, height))
        m_level = std::min(m_level + 1, 16);
    else
        m_level = std::max(m_level - 1, 0);
    BuildHistogram(y, pitch, rect, &m_histogram);
    BuildToneCurve(SampleCount(rect), strength);
    BuildChromaCurve();
    BuildTables(strength);

    const size_t P = static_cast<size_t>(pitch);
    if (!IsIdentity(m_lut)) MapPlane(y, P, width, height, m_lut);
    if (!IsIdentity(m_chromaLut)) {
        MapPlane(u, P / 2, width / 2, height / 2, m_chromaLut);
        MapPlane(v, P / 2, width / 2, height / 2, m_chromaLut);
    }
    return true;
}

}  // namespace kvlx

CKVLX4::CKVLX4() : VXFilter(L"VXF_KVLX4") {}

CKVLX4::~CKVLX4() = default;

bool CKVLX4::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IKVLX4") != 0) return false;
    *out = static_cast<IKVLX4*>(this);
    return true;
}

int CKVLX4::ProcessFrame(CVideoFrame* frame) {
    return ProcessFrameAs(frame, m_enabled.load(std::memory_order_relaxed),
                          m_strength.load(std::memory_order_relaxed));
}

// Strength 0 still returns 1 for a usable picture: the state advances, but both tables are
// identities and no plane is mapped.
int CKVLX4::ProcessFrameAs(CVideoFrame* frame, bool enabled, int strength) {
    if (!frame || !enabled) return 0;
    const FrameInfo& info = frame->m_info;
    return m_core.Process(frame->m_picture.m_y, frame->m_picture.m_u, frame->m_picture.m_v,
                          info.m_width, info.m_height, info.m_pitch, strength)
               ? 1
               : 0;
}

int CKVLX4::GetEnable(bool* out) {
    if (!out) return 0;
    *out = m_enabled.load(std::memory_order_relaxed);
    return 1;
}

int CKVLX4::SetEnable(bool on) {
    m_enabled.store(on, std::memory_order_relaxed);
    return 1;
}

int CKVLX4::GetStrength(int* out) {
    if (!out) return 0;
    *out = m_strength.load(std::memory_order_relaxed);
    return 1;
}

int CKVLX4::SetStrength(int strength) {
    m_strength.store(kvlx::Clamp(strength, 0, 255), std::memory_order_relaxed);
    return 1;
}
