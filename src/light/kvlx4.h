// Double-precision contrast: the tone curve of the active area's histogram
// with a fixed adaptation, and one S-shaped chroma table around 128 whose
// strength follows the contrast of the curve, written straight into the
// picture.
#pragma once

#include <atomic>
#include <cstdint>

#include "kvmirel/IKVLX4.h"
#include "kvmirel/VXFilter.h"
#include "light/luma_histogram.h"

namespace kvlx {

// The filter's state and per-frame work on three planes, without the
// filter plumbing.
class Kvlx4Core {
  public:
    Kvlx4Core();

    // Measures and enhances a 4:2:0 picture in place (chroma planes half
    // size, half pitch); strength 0..255, where 0 advances the statistics
    // and curves but leaves the picture as it is. Returns false and leaves
    // the picture and the state untouched when the geometry is unusable
    // (width outside 1..pitch, active area under 4 x 4 samples).
    bool Process(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int pitch,
                 int strength);

    // State, for the owner's diagnostics and for tests.
    int Level() const { return m_level; }
    const uint8_t* Lut() const { return m_lut; }
    const uint8_t* ChromaLut() const { return m_chromaLut; }
    const double* Curve() const { return m_curve; }
    const double* ChromaCurve() const { return m_chromaCurve; }
    const double* Smoothed() const { return m_smoothed; }
    double ChromaGain() const { return m_chromaGain; }
    int Low() const { return m_shape.low; }
    int High() const { return m_shape.high; }
    const vxp::Rect& ActiveRect() const { return m_rect; }
    const LumaHistogram& Histogram() const { return m_histogram; }

  private:
    void BuildToneCurve(int n, int strength);
    void BuildChromaCurve();
    void BuildTables(int strength);

    int32_t m_level = 0;
    double m_curve[256];
    double m_chromaCurve[256];
    int32_t m_width = 0, m_height = 0, m_pitch = 0;
    vxp::Rect m_rect{0, 0, 0, 0};
    LumaHistogram m_histogram;
    uint8_t m_lut[256];
    uint8_t m_chromaLut[256];
    double m_smoothed[256];
    CurveShape<double> m_shape;  // the two power curves, limits and slopes
    double m_chromaGain = 1.0;
};

}  // namespace kvlx

// "VXF_KVLX4": embedded in the main processor, which calls ProcessFrame
// directly and answers "IKVLX4" for it. ProcessFrame never passes the frame
// on.
class CKVLX4 : public VXFilter, public IKVLX4 {
  public:
    CKVLX4();
    ~CKVLX4() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    // While switched on, measures the frame and maps its picture in place,
    // with the sizes and pitch of its header (chroma: half size, half
    // pitch). 1 when it ran; 0 when switched off or the frame was left
    // untouched (no frame or picture, width outside 1..pitch, an active
    // area under 4 x 4 samples).
    int ProcessFrame(CVideoFrame* frame) override;
    // ProcessFrame with the switch and strength its owner took earlier, for
    // a frame it filters after the host may have changed them.
    int ProcessFrameAs(CVideoFrame* frame, bool enabled, int strength);

    // IKVLX4, in slot order. Changes take effect with the next frame.
    virtual int GetEnable(bool* out);
    virtual int SetEnable(bool on);
    virtual int GetStrength(int* out);
    // Clamps to 0..255; returns 1.
    virtual int SetStrength(int strength);

    const kvlx::Kvlx4Core& Core() const { return m_core; }

  private:
    std::atomic<bool> m_enabled{false};
    std::atomic<int> m_strength{128};
    kvlx::Kvlx4Core m_core;
};
