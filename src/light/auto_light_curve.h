// The automatic-lighting engine's global curve stage: the tone curve of
// CKVLX2 with a gentler, time-smoothed luma table limited to 16..235, a
// neutral chroma band around grey, and a chroma gain raised for dull
// pictures by the engine's saturation measure. The engine owns it and calls
// it on its frame thread only.
#pragma once

#include <cstdint>

#include "light/kvlx2.h"

class CAutoLightCurve : public CKVLX2 {
  public:
    CAutoLightCurve();
    ~CAutoLightCurve() override;

    // Sizes the stage for the engine's planes: width and height of info,
    // rows m_paddedPitch bytes apart. Returns 1; an unusable size (not
    // positive, or a pitch below the width) leaves the stage unsized, and
    // an unsized stage leaves every picture as it is.
    int SetFrameInfo(FrameInfo info) override;
    // Runs the stage on the frame's picture whatever the switch, when its
    // header matches the sized geometry (width, height and a pitch equal
    // to the sized row stride). 1 when it ran, else 0.
    int ProcessFrame(CVideoFrame* frame) override;

    void SetSaturationFactor(float value) { m_saturationFactor = value; }
    float SaturationFactor() const { return m_saturationFactor; }
    // Builds the curves from the planes (of the sized geometry, chroma half
    // size and half stride) and maps them in place. False, with the planes
    // untouched, when unsized or the active area is under 4 x 4 samples.
    bool ProcessPlanes(uint8_t* y, uint8_t* u, uint8_t* v);
    // ProcessPlanes in two steps, for an owner that shares the mapping over
    // a team: the curves from the luma plane (false as ProcessPlanes), then
    // the rows index, index + count, ... of each plane.
    bool ComputeTables(const uint8_t* y);
    void MapRows(uint8_t* y, uint8_t* u, uint8_t* v, int index, int count) const;

  private:
    float m_saturationFactor = 0.0f;
};

namespace kvlx {

// How dull the working picture's colours are, for the curve stage: over
// every 16th chroma sample of the w16 x h16 picture (tight planes, chroma
// half size) whose luma sample at four times its index lies in 20..230,
// the median of the chroma radius k (below 128) gives max(0, (12 - k) / 40):
// 0.275 for grey, 0 from a radius of 12 up or when nothing was counted.
float MeasureSaturation(const uint8_t* y, const uint8_t* u, const uint8_t* v, int w16, int h16);

}  // namespace kvlx
