/*
 * Applies one tone curve to a whole picture in place and measures how dull its colours are. The
 * curves must be built from the luma plane by ComputeTables before MapRows uses them, because
 * mapping changes the samples they are measured on.
 */
#include "light/auto_light_curve.h"

#include <algorithm>

#include "kvmirel/CVideoFrame.h"
#include "light/auto_light_tables.h"

CAutoLightCurve::CAutoLightCurve() : CKVLX2(kvlx::CurveVariant::Stage) {
    m_strength.store(72, std::memory_order_relaxed);
}

CAutoLightCurve::~CAutoLightCurve() = default;

int CAutoLightCurve::SetFrameInfo(FrameInfo info) {
    VXFilter::SetFrameInfo(info);
    if (info.m_width > 0 && info.m_height > 0 && info.m_paddedPitch >= info.m_width) {
        m_width = info.m_width;
        m_height = info.m_height;
        m_stride = info.m_paddedPitch;
    } else {
        // A zero width marks the stage as unsized; ComputeTables tests it and refuses.
        m_width = m_height = m_stride = 0;
    }
    return 1;
}

bool CAutoLightCurve::ComputeTables(const uint8_t* y) {
    if (m_width <= 0 || !y) return false;
    return m_core.ComputeCurves(y, m_width, m_height, m_stride,
                                m_strength.load(std::memory_order_relaxed), m_saturationFactor);
}

void CAutoLightCurve::MapRows(uint8_t* y, uint8_t* u, uint8_t* v, int index, int count) const {
    m_core.ApplyRows(y, u, v, m_width, m_height, m_stride, index, count);
}

bool CAutoLightCurve::ProcessPlanes(uint8_t* y, uint8_t* u, uint8_t* v) {
    if (!u || !v || !ComputeTables(y)) return false;
    // Index 0 with a count of 1 covers all rows on the calling thread.
    MapRows(y, u, v, 0, 1);
    return true;
}

int CAutoLightCurve::ProcessFrame(CVideoFrame* frame) {
    if (!frame) return 0;
    const FrameInfo& info = frame->m_info;
    // The planes are read with the sized stride: only a picture of that
    // geometry is safe to walk.
    if (info.m_width != m_width || info.m_height != m_height || info.m_pitch != m_stride) return 0;
    return ProcessPlanes(frame->m_picture.m_y, frame->m_picture.m_u, frame->m_picture.m_v) ? 1 : 0;
}

namespace kvlx {

float MeasureSaturation(const uint8_t* y, const uint8_t* u, const uint8_t* v, int w16, int h16) {
    if (!y || !u || !v || w16 <= 0 || h16 <= 0) return 0.0f;
    const uint8_t* root = SqrtTable();
    const size_t chroma = static_cast<size_t>(w16) * static_cast<size_t>(h16) / 4;
    int64_t hist[256] = {};
    int64_t n = 0;
    for (size_t i = 0; i < chroma; i += 16) {
        const int Y = y[4 * i];
        if (Y < 20 || Y > 230) continue;
        const int du = u[i] - 128, dv = v[i] - 128;
        ++hist[root[du * du + dv * dv]];
        ++n;
    }
    // This start value survives when nothing was counted: 0 > 0 stays false, and 12 - 128 is
    // limited to 0 below.
    int k = 128;
    int64_t running = 0;
    for (int b = 0; b < 128; ++b) {
        running += hist[b];
        // The median is the first bin whose running count passes half. With 9 samples n / 2 is 4,
        // so the bin holding the fifth is taken; a radius of 4 there gives (12 - 4) / 40 = 0.2.
        if (running > n / 2) {
            k = b;
            break;
        }
    }
    return std::max(0.0f, static_cast<float>(12 - k) / 40.0f);
}

}  // namespace kvlx
