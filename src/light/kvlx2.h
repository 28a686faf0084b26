// Global tone curve: a luma curve from the histogram of the picture's
// active area (letterbox bars left out), smoothed over time, and a chroma
// curve around grey whose strength follows the contrast the luma curve
// produced. Both are lookup tables applied in place.
#pragma once

#include <atomic>
#include <cstdint>

#include "kvmirel/IKVLX2.h"
#include "kvmirel/VXFilter.h"
#include "light/luma_histogram.h"

namespace kvlx {

// The filter and the automatic-lighting engine's curve stage share the
// method and differ in a few steps.
enum class CurveVariant {
    Filter,  // the stand-alone filter
    Stage,   // the engine's global curve stage
};

// The curves' state and per-picture work, without the filter plumbing.
class Kvlx2Core {
  public:
    explicit Kvlx2Core(CurveVariant variant);

    // Measures the luma plane (width x height, rows stride bytes apart) and
    // builds both tables for a strength 0..255. saturationFactor raises the
    // chroma gain of the curve stage (the filter ignores it). Returns false,
    // with the tables and the state as they were, when the active area has
    // fewer than 4 x 4 samples.
    bool ComputeCurves(const uint8_t* y, int width, int height, int stride, int strength,
                       float saturationFactor);
    // Maps luma through the luma table and both chroma planes (half size,
    // half stride) through the chroma table, in place.
    void Apply(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int stride) const;
    // The same for the luma and chroma rows index, index + count, ... only,
    // so that a team can share the mapping.
    void ApplyRows(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int stride, int index,
                   int count) const;

    // State, for the owners' diagnostics and for tests.
    const uint8_t* LumaLut() const { return m_lumaLut; }
    const uint8_t* ChromaLut() const { return m_chromaLut; }
    const float* CurveAcc() const { return m_curveAcc; }
    const float* Slopes() const { return m_shape.slopes; }
    int BlackBin() const { return m_blackBin; }
    int WhiteBin() const { return m_whiteBin; }
    float Gain() const { return m_gain; }
    const vxp::Rect& ActiveRect() const { return m_activeRect; }
    const LumaHistogram& Histogram() const { return m_histogram; }

  private:
    void BuildToneCurve(int strength, float saturationFactor);
    void BuildChromaCurve();

    const CurveVariant m_variant;
    vxp::Rect m_activeRect{0, 0, 0, 0};
    LumaHistogram m_histogram;  // of the luma plane
    uint8_t m_lumaLut[256];
    uint8_t m_chromaLut[256];
    float m_curveAcc[256];      // the temporally smoothed curve
    CurveShape<float> m_shape;  // shoulder curves (dark: low, bright: high), slopes
    int32_t m_blackBin = 0, m_whiteBin = 0;
    float m_gain = 1.0f;  // running saturation gain
};

}  // namespace kvlx

// "VXF_KVLX2": not a member of the chain; the base of the automatic-lighting
// engine's curve stage. ProcessFrame works in place and never passes the
// frame on.
class CKVLX2 : public VXFilter, public IKVLX2 {
  public:
    CKVLX2();
    ~CKVLX2() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    // While switched on, measures the frame and maps its picture in place,
    // with the sizes and pitch of its header (chroma: half size, half
    // pitch). At strength 0 the curves follow the picture but the picture
    // is left as it is. 1 when it ran; 0 when switched off or the frame was
    // left untouched (no frame or picture, width outside 1..pitch, an
    // active area under 4 x 4 samples).
    int ProcessFrame(CVideoFrame* frame) override;

    // IKVLX2, in slot order. Changes take effect with the next picture.
    int GetEnable(bool* out) override;
    int SetEnable(bool on) override;
    int GetStrength(int* out) override;
    // Clamps to 0..255; returns 1.
    int SetStrength(int strength) override;

    const kvlx::Kvlx2Core& Core() const { return m_core; }

  protected:
    explicit CKVLX2(kvlx::CurveVariant variant);

    // Written by the host's thread while a picture may be in flight; each
    // picture reads them once.
    std::atomic<bool> m_enabled{false};
    std::atomic<int> m_strength{128};
    int32_t m_width = 0, m_height = 0, m_stride = 0;
    kvlx::Kvlx2Core m_core;
};
