// Luma statistics of a picture's active area and the tone-curve steps that
// the contrast filters share: letterbox detection, the sparse histogram,
// black and white points, the two shoulder curves, the slopes, the budget
// and the bin heap of the water-filling.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kvlx {

// The statistics record of one plane.
struct LumaHistogram {
    const uint8_t* plane = nullptr;
    int32_t counts[256] = {};
    int32_t cumulative[256] = {};  // cumulative[k] = counts[0] + ... + counts[k]
    int32_t peak = 0;              // first level with the largest count
    int32_t mean = 0;
};

// Active area of a w x h luma plane: rows at the top (within the top
// quarter) and at the bottom (within the bottom quarter) with at most a
// quarter of their samples above 16 are letterbox bars. Bottom and right
// are exclusive.
vxp::Rect FindActiveRect(const uint8_t* y, int w, int h, int pitch);

// Samples above 239 on every 8th row and every 8th column.
int64_t CountBright(const uint8_t* y, int w, int h, int pitch);
// The same over the rows of [first, last) that are multiples of 8, so that
// bands of rows can be counted apart and summed.
int64_t CountBrightRows(const uint8_t* y, int w, int pitch, int first, int last);

// True when more than about 1 % of the picture is near white.
inline bool IsBright(int64_t brightCount, int w, int h) {
    return brightCount * 6400 > static_cast<int64_t>(w) * h;
}

// The sample count the tone curve works with: the floor of each sampled
// dimension, while the histogram itself visits the ceiling of each.
inline int SampleCount(const vxp::Rect& r) {
    return ((r.bottom - r.top) / 4) * ((r.right - r.left) / 4);
}

// Maps w samples through a 256-entry table in place.
void MapRow(uint8_t* p, const uint8_t* lut, int w);
// Maps h rows of w samples, pitch bytes apart.
void MapPlane(uint8_t* p, size_t pitch, int w, int h, const uint8_t* lut);
bool IsIdentity(const uint8_t* lut);

// Histogram of every 4th sample of every 4th row of the rectangle.
// The rectangle must give SampleCount(r) > 0.
void BuildHistogram(const uint8_t* y, int pitch, const vxp::Rect& r, LumaHistogram* h);
// The same in two steps, for bands of rows counted apart: adds the levels
// of the histogram's rows that lie in [first, last) to counts, then derives
// the rest of the record from the summed counts.
void CountLevels(const uint8_t* y, int pitch, const vxp::Rect& r, int first, int last,
                 int32_t* counts);
void FinishHistogram(const uint8_t* y, const vxp::Rect& r, LumaHistogram* h);

// Max-heap of (level, weight) bins with the one removal and insertion order
// that makes the water-filling reproducible: on removal the root's hole sinks
// to a leaf through the larger child (the right one on equal weights) and the
// former last element sifts up from there; insertion sifts up while the
// parent is strictly lighter.
template <typename T>
class BinHeap {
  public:
    struct Bin {
        int level;
        T weight;
    };
    int Size() const { return m_size; }
    const Bin& Top() const { return m_bins[0]; }
    void Clear() { m_size = 0; }
    void Push(Bin b) {
        int hole = m_size++;
        while (hole > 0) {
            int parent = (hole - 1) / 2;
            if (!(m_bins[parent].weight < b.weight)) break;
            m_bins[hole] = m_bins[parent];
            hole = parent;
        }
        m_bins[hole] = b;
    }
    void Pop() {
        if (m_size == 0) return;
        Bin last = m_bins[--m_size];
        if (m_size == 0) return;
        int hole = 0;
        for (;;) {
            int right = 2 * hole + 2;
            int child;
            if (right < m_size)
                child = (m_bins[right].weight < m_bins[right - 1].weight) ? right - 1 : right;
            else if (right - 1 < m_size)
                child = right - 1;
            else
                break;
            m_bins[hole] = m_bins[child];
            hole = child;
        }
        while (hole > 0) {
            int parent = (hole - 1) / 2;
            if (!(m_bins[parent].weight < last.weight)) break;
            m_bins[hole] = m_bins[parent];
            hole = parent;
        }
        m_bins[hole] = last;
    }

  private:
    Bin m_bins[256];
    int m_size = 0;
};

// The tone-curve steps both contrast filters share, in the precision T of
// the filter: black and white points, the contrast amount from the peak
// mass, the two shoulder curves, the initial slopes and the budget left for
// the water-filling.
template <typename T>
struct CurveShape {
    int low = 0, high = 0;
    T dark[256];
    T bright[256];
    T slopes[256];
    T budget = 0;
    // What dark and bright were last drawn for (exponents of 1 or more;
    // 0: not yet), so that a frame like the one before skips the powers.
    T drawnDark = 0, drawnBright = 0, drawnScale = 0;
};

// amountScale multiplies the contrast amount (1 for the plain curve).
template <typename T>
void ShapeCurve(const LumaHistogram& hist, int n, CurveShape<T>* s, T amountScale = T(1)) {
    const int32_t* h = hist.counts;
    const int32_t* c = hist.cumulative;

    int64_t peakMass = 0;
    for (int k = hist.peak - 3; k <= hist.peak + 2; ++k)
        if (k >= 0 && k <= 255) peakMass += h[k];

    const int c5 = static_cast<int>(0.05 * n);
    const int c8 = static_cast<int>(0.08 * n);
    const int q = static_cast<int>(0.0005 * n);

    int low = 250;
    for (int l = 0; l < 250; ++l)
        if (c[l] > c8 || (c[l] > c5 && h[l + 3] > q && h[l + 6] > q)) {
            low = l;
            break;
        }
    const int floorHigh = low > 5 ? low : 5;
    int high = floorHigh;
    for (int k = 255; k > floorHigh; --k)
        if (c[k] < n - c8 || (c[k] < n - c5 && h[k - 3] > q && h[k - 6] > q)) {
            high = k;
            break;
        }

    const T third = T(0.3) * T(n);
    T massT = static_cast<T>(peakMass);
    if (massT < third) massT = third;
    if (massT > T(0.6) * T(n)) massT = T(0.6) * T(n);
    const T truncated = static_cast<T>(static_cast<int64_t>(massT));
    const T J = (T(1) - (truncated - third) / third) * amountScale;

    T rel = (static_cast<T>(hist.mean) - T(128)) / T(128);
    rel = rel < T(-1) ? T(-1) : (rel > T(1) ? T(1) : rel);
    const T K = T(0.6) * rel;
    const T eDark = T(1) + (T(1) + K) * J;
    const T eBright = T(1) + (T(1) - K) * J;
    const T S = T(255) * (T(1) - T(0.05) * J);
    if (eDark != s->drawnDark || eBright != s->drawnBright || S != s->drawnScale) {
        for (int k = 0; k < 256; ++k) {
            s->dark[k] = (T(255) - S) + S * std::pow(static_cast<T>(k) / T(255), eDark);
            s->bright[k] = S - S * std::pow(static_cast<T>(255 - k) / T(255), eBright);
        }
        s->drawnDark = eDark;
        s->drawnBright = eBright;
        s->drawnScale = S;
    }

    for (int k = 0; k < 256; ++k) {
        if (k < low)
            s->slopes[k] = s->dark[k + 1] - s->dark[k] + s->dark[0] / static_cast<T>(low);
        else if (k <= high)
            s->slopes[k] = T(0.4);
        else
            s->slopes[k] = s->bright[k] - s->bright[k - 1] +
                           (T(255) - s->bright[255]) / static_cast<T>(255 - high);
    }
    s->budget = s->bright[high] - s->dark[low] - T(0.4) * static_cast<T>(high - low + 1);
    s->low = low;
    s->high = high;
}

// How a filter's water-filling hands out the budget.
template <typename T>
struct FillRule {
    T cap;      // no slope is raised past this
    T capStep;  // each heavy bin lowers the cap by this, down to 1.6
    T decay;    // a bin's weight is multiplied by this after each share
    T heavy;    // bins heavier than this get slope 1 at once
    // What is left when only empty bins remain: false spreads it over all
    // 256 slopes; true only over the slopes outside low..high.
    bool leftoverOutside;
};

// Spends the budget on the slopes of the levels low..high of a histogram,
// heaviest bin first: a bin whose slope would pass the cap is set to the
// cap, a heavy bin is set to 1, any other gets up to 0.3 and goes back
// lighter. Returns the cap as lowered by the heavy bins.
template <typename T>
T WaterFill(const int32_t* counts, int low, int high, T budget, T* d, const FillRule<T>& rule) {
    T R = budget;
    T cap = rule.cap;
    if (!(R > T(0))) return cap;
    BinHeap<T> heap;
    for (int k = low; k <= high; ++k) heap.Push({k, static_cast<T>(counts[k])});
    while (R > T(0)) {
        const int k = heap.Top().level;
        T w = heap.Top().weight;
        if (w < T(1)) {
            if (!rule.leftoverOutside) {
                for (int i = 0; i < 256; ++i) d[i] += R / T(256);
            } else {
                const int outside = 256 - (high - low + 1);
                if (outside > 0) {
                    const T share = R / static_cast<T>(outside);
                    for (int i = 0; i < 256; ++i)
                        if (i < low || i > high) d[i] += share;
                }
            }
            break;
        }
        const T u = d[k];
        if (u + T(0.3) > cap) {
            d[k] = cap;
            R -= cap - u;
            w = T(0);
        } else if (w > rule.heavy) {
            d[k] = T(1);
            R -= T(1) - u;
            w = T(0);
            cap = std::max(T(1.6), cap - rule.capStep);
        } else {
            // The share comes out of what is left after 0.3 was taken.
            w = w * rule.decay;
            const T R2 = R - std::min(R, T(0.3));
            d[k] = u + std::min(R2, T(0.3));
            R = R2;
        }
        heap.Pop();
        heap.Push({k, w});
    }
    return cap;
}

// The same on a shaped curve.
template <typename T>
T WaterFill(const LumaHistogram& hist, CurveShape<T>* s, const FillRule<T>& rule) {
    return WaterFill(hist.counts, s->low, s->high, s->budget, s->slopes, rule);
}

// round() with halves to even, for finite values.
inline int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }
inline int RoundEven(float v) { return static_cast<int>(std::nearbyintf(v)); }
inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace kvlx
