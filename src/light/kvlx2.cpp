/*
 * Builds a luma and a chroma lookup table from one picture's histogram and maps the picture
 * through them in place. ComputeCurves finds the active area, counts it, derives the luma table
 * and then the chroma table, whose exponent comes from the gain the luma step has just updated;
 * Apply only reads the results. The smoothed curve and the gain carry over between pictures, so
 * the tables depend on the pictures that came before.
 */
#include "light/kvlx2.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "kvmirel/CVideoFrame.h"

namespace kvlx {

namespace {

void SetIdentity(uint8_t* lut) {
    for (int k = 0; k < 256; ++k) lut[k] = static_cast<uint8_t>(k);
}

}  // namespace

Kvlx2Core::Kvlx2Core(CurveVariant variant) : m_variant(variant) {
    SetIdentity(m_lumaLut);
    SetIdentity(m_chromaLut);
    for (int k = 0; k < 256; ++k) m_curveAcc[k] = static_cast<float>(k);
}

bool Kvlx2Core::ComputeCurves(const uint8_t* y, int width, int height, int stride, int strength,
                              float saturationFactor) {
    if (!y || width <= 0 || height <= 0 || stride < width) return false;
    vxp::Rect rect = FindActiveRect(y, width, height, stride);
    // The curve stage leaves out one more row above a bottom bar.
    if (m_variant == CurveVariant::Stage && rect.bottom < height) rect.bottom -= 1;
    // The rectangle stays in a local until this check passes, so a refused picture changes no
    // state.
    if (SampleCount(rect) <= 0) return false;
    m_activeRect = rect;
    BuildHistogram(y, stride, rect, &m_histogram);
    // The curve stage later writes luma entries 16..235 only and leaves chroma 126..129 alone; the
    // entries it skips get their values here.
    SetIdentity(m_lumaLut);
    SetIdentity(m_chromaLut);
    BuildToneCurve(Clamp(strength, 0, 255), saturationFactor);
    BuildChromaCurve();
    return true;
}

void Kvlx2Core::BuildToneCurve(int strength, float saturationFactor) {
    const bool stage = m_variant == CurveVariant::Stage;
    const vxp::Rect& r = m_activeRect;
    const int64_t area = static_cast<int64_t>(r.bottom - r.top) * (r.right - r.left);
    const int n = stage ? static_cast<int>(area / 16) : SampleCount(r);

    // Above 128 the curve stage strengthens the contrast amount itself.
    const float amountScale =
        stage && strength > 128 ? static_cast<float>(strength) / 128.0f : 1.0f;
    ShapeCurve(m_histogram, n, &m_shape, amountScale);
    const int b = m_shape.low, w = m_shape.high, Q = w - b + 1;
    m_blackBin = b;
    m_whiteBin = w;

    const float heavy = stage ? static_cast<float>(area / 512) : static_cast<float>(n) / 32.0f;
    WaterFill(m_histogram, &m_shape, FillRule<float>{1.6f, 0.0f, 0.3f, heavy, true});
    float* D = m_shape.slopes;

    if (!stage) {
        const int Z = strength / 2;
        float T = 0.0f;
        for (int i = 0; i < 256; ++i) {
            T += D[i];
            // Each picture moves the curve a fifth of the way: from 100 towards 120 gives 104. At
            // strength 128, Z is 64 and level 100 then becomes (104 x 64 + 100 x 64) / 128 = 102.
            m_curveAcc[i] = (4.0f * m_curveAcc[i] + T) / 5.0f;
            const float v = (m_curveAcc[i] * static_cast<float>(Z) +
                             static_cast<float>(i) * static_cast<float>(128 - Z)) /
                            128.0f;
            m_lumaLut[i] = static_cast<uint8_t>(Clamp(RoundEven(v), 0, 255));
        }
    } else {
        // Rescale the slopes of 16..235 so that they span exactly that range.
        float sum = 0.0f;
        for (int i = 16; i <= 235; ++i) sum += D[i];
        // E is the average excess over a slope of 1. A sum of 264 gives 0.2, taken off all 220
        // slopes, so the running total that starts at 15 ends at 235.
        const float E = (sum - 220.0f) / 220.0f;
        for (int i = 16; i <= 235; ++i) D[i] -= E;
        // Past 128 the weight of the identity would turn negative; the extra strength has already
        // gone into amountScale.
        const int U = std::min(strength, 128);
        float T = 15.0f;
        for (int i = 16; i <= 235; ++i) {
            T += D[i];
            m_curveAcc[i] = (3.0f * m_curveAcc[i] + T) / 4.0f;
            const float v =
                (static_cast<float>((128 - U) * i) + static_cast<float>(U) * m_curveAcc[i]) /
                128.0f;
            m_lumaLut[i] = static_cast<uint8_t>(Clamp(static_cast<int>(std::trunc(v)), 0, 255));
        }
    }

    // The slope the table gained over the populated range drives the gain.
    const float slope =
        static_cast<float>(m_lumaLut[w] - m_lumaLut[b]) / static_cast<float>(Q) - 1.0f;
    // An identity table gives a slightly negative slope, 99 / 100 - 1 over 100 bins, which counts
    // as no added contrast.
    const float rr = std::clamp(slope, 0.0f, 1.0f);
    if (!stage) {
        m_gain = (15.0f * m_gain + 1.05f + 0.7f * rr) / 16.0f;
    } else {
        // Added contrast eats into the requested saturation: with rr = 0.1 and a factor of 0.2 the
        // target is 0.07 + 1 + 0.06 = 1.13. Targets of at least 1 keep the gain clear of zero for
        // the division in BuildChromaCurve.
        const float v = 0.7f * rr + 1.0f + std::max(saturationFactor - 1.4f * rr, 0.0f);
        m_gain = (15.0f * m_gain + std::min(v, 1.295f)) / 16.0f;
    }
}

void Kvlx2Core::BuildChromaCurve() {
    // A gain above 1 gives an exponent below 1, which pushes values away from grey. In the filter
    // a gain of 1.25 moves 64 to 128 - trunc(73.5) = 55 and 192 to 201.
    const float p = 1.0f / m_gain;
    // The filter bends around 128; the curve stage around a neutral band
    // 126..129 that stays as it is.
    const int lo = m_variant == CurveVariant::Stage ? 126 : 128;
    const int hi = m_variant == CurveVariant::Stage ? 130 : 128;
    const float span = m_variant == CurveVariant::Stage ? 126.0f : 128.0f;
    for (int i = 0; i < lo; ++i)
        m_chromaLut[i] = static_cast<uint8_t>(
            lo - static_cast<int>(span * std::pow(static_cast<float>(lo - i) / span, p)));
    for (int i = hi; i < 256; ++i)
        m_chromaLut[i] = static_cast<uint8_t>(
            hi + static_cast<int>(span * std::pow(static_cast<float>(i - hi) / span, p)));
}

void Kvlx2Core::Apply(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int stride) const {
    ApplyRows(y, u, v, width, height, stride, 0, 1);
}

// count must be positive, or the loops would not advance. Calls with the same count and different
// indices below it work on different rows.
void Kvlx2Core::ApplyRows(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int stride,
                          int index, int count) const {
    const size_t P = static_cast<size_t>(stride);
    if (!IsIdentity(m_lumaLut))
        for (int i = index; i < height; i += count) MapRow(y + i * P, m_lumaLut, width);
    if (!IsIdentity(m_chromaLut))
        for (int i = index; i < height / 2; i += count) {
            MapRow(u + i * (P / 2), m_chromaLut, width / 2);
            MapRow(v + i * (P / 2), m_chromaLut, width / 2);
        }
}

}  // namespace kvlx

CKVLX2::CKVLX2() : CKVLX2(kvlx::CurveVariant::Filter) {}

CKVLX2::CKVLX2(kvlx::CurveVariant variant) : VXFilter(L"VXF_KVLX2"), m_core(variant) {}

CKVLX2::~CKVLX2() = default;

// The cast yields the address of the interface base, which can differ from that of the filter
// object. On a mismatch out is left unwritten.
bool CKVLX2::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IKVLX2") != 0) return false;
    *out = static_cast<IKVLX2*>(this);
    return true;
}

int CKVLX2::ProcessFrame(CVideoFrame* frame) {
    if (!frame || !m_enabled.load(std::memory_order_relaxed)) return 0;
    const YuvBuffer& pic = frame->m_picture;
    const FrameInfo& info = frame->m_info;
    if (!pic.m_y || !pic.m_u || !pic.m_v) return 0;
    const int strength = m_strength.load(std::memory_order_relaxed);
    if (!m_core.ComputeCurves(pic.m_y, info.m_width, info.m_height, info.m_pitch, strength, 0.0f))
        return 0;
    m_width = info.m_width;
    m_height = info.m_height;
    m_stride = info.m_pitch;
    // Strength 0 means no change at all: the chroma curve follows the gain
    // whatever the strength, so it is not applied either.
    if (strength > 0) m_core.Apply(pic.m_y, pic.m_u, pic.m_v, m_width, m_height, m_stride);
    return 1;
}

int CKVLX2::GetEnable(bool* out) {
    if (!out) return 0;
    *out = m_enabled.load(std::memory_order_relaxed);
    return 1;
}

int CKVLX2::SetEnable(bool on) {
    m_enabled.store(on, std::memory_order_relaxed);
    return 1;
}

int CKVLX2::GetStrength(int* out) {
    if (!out) return 0;
    *out = m_strength.load(std::memory_order_relaxed);
    return 1;
}

int CKVLX2::SetStrength(int strength) {
    m_strength.store(kvlx::Clamp(strength, 0, 255), std::memory_order_relaxed);
    return 1;
}
