/*
 * Keeps running medians of per-frame motion statistics and derives three denoiser settings from
 * them. Per frame, SetRates chooses the base rates, AddSample puts a usable record into the median
 * window, and UpdateTargets computes targets from the medians and moves the settings a small step
 * towards them. CRunningMedian does this without re-sorting, by keeping a sorted list and a
 * position map per channel that must always agree.
 */
#include "denoise/noise_tracker.h"

#include <cmath>
#include <cstdint>
#include <utility>

// The dimensions are set last, so after bad arguments or a failed allocation the window stays 0
// and inserting, replacing and reading all do nothing.
void CRunningMedian::Init(int window, int channels) {
    Free();
    if (window <= 0 || channels <= 0) return;
    const size_t n = static_cast<size_t>(window) * channels;
    m_sorted.assign(n, Entry{0, -1});
    m_position.assign(n, -1);
    m_window = window;
    m_channels = channels;
}

void CRunningMedian::Free() {
    m_sorted.clear();
    m_sorted.shrink_to_fit();
    m_position.clear();
    m_position.shrink_to_fit();
    m_channels = m_window = m_next = m_filled = m_medianIndex = 0;
}

void CRunningMedian::Insert(const int32_t* values) {
    if (m_filled >= m_window) return;
    for (int c = 0; c < m_channels; ++c) {
        Entry* s = Sorted(c);
        int32_t* pos = Positions(c);
        // After any equal values: shift only the strictly larger ones.
        int i = m_filled;
        // The position map follows every shifted entry. Inserting 5 into 3, 5, 9 moves only the 9
        // and puts the new value at index 2.
        while (i > 0 && s[i - 1].value > values[c]) {
            s[i] = s[i - 1];
            pos[s[i].position] = i;
            --i;
        }
        s[i] = Entry{values[c], m_next};
        pos[m_next] = i;
    }
    ++m_next;
    ++m_filled;
    // With an even number of samples this is the upper of the two middle values: index 15 of 30.
    m_medianIndex = m_filled / 2;
}

void CRunningMedian::ReplaceOldest(const int32_t* values) {
    if (m_window <= 0 || m_filled < m_window) return;
    // Positions form a ring, so once the window is full the next position holds the oldest sample.
    if (m_next >= m_window) m_next = 0;
    for (int c = 0; c < m_channels; ++c) {
        Entry* s = Sorted(c);
        int32_t* pos = Positions(c);
        int i = pos[m_next];
        const int32_t v = values[c];
        s[i].value = v;
        // The new value overwrites the old one in place and sinks or rises to its order; at most
        // one of the two loops moves it. Replacing 4 by 8 in 2, 4, 7, 9 gives 2, 7, 8, 9.
        while (i > 0 && v < s[i - 1].value) {
            std::swap(s[i], s[i - 1]);
            pos[s[i].position] = i;
            --i;
        }
        while (i + 1 < m_window && s[i + 1].value < v) {
            std::swap(s[i], s[i + 1]);
            pos[s[i].position] = i;
            ++i;
        }
        pos[s[i].position] = i;
    }
    ++m_next;
}

void CRunningMedian::GetMedian(int32_t* out) const {
    for (int c = 0; c < m_channels; ++c)
        out[c] =
            m_window > 0 ? m_sorted[static_cast<size_t>(c) * m_window + m_medianIndex].value : 0;
}

CNoiseTracker::CNoiseTracker() { m_median.Init(30, 5); }

void CNoiseTracker::SetRates(bool cut) {
    if (cut)
        m_framesSinceCut = 0;
    else if (m_framesSinceCut < INT32_MAX)
        ++m_framesSinceCut;
    // Covers the cut frame and the 59 after it. Only base rates change here; a current rate takes
    // them up when MoveTowards resets it.
    const bool fast = m_framesSinceCut < 60;
    m_lumaBaseRate = fast ? 0.14f : 0.035f;
    m_chromaBaseRate = fast ? 0.14f : 0.035f;
    m_temporalBaseRate = fast ? 0.28f : 0.07f;
}

void CNoiseTracker::AddSample(const TemporalStatsRecord& record) {
    // A rejected record leaves the window as it is, so the medians hold their last values.
    if (record.m_groupMotion >= 8 || record.m_groupMotion == -1) return;
    // The order of the channels is what Targets reads back by index. The ratio is stored in
    // hundredths: 1.357 becomes 135.
    const int32_t values[5] = {record.m_matchCost, record.m_activity,
                               static_cast<int32_t>(record.m_ratio * 100.0f), record.m_groupMotion,
                               record.m_chromaTexture};
    if (!m_median.Full())
        m_median.Insert(values);
    else
        m_median.ReplaceOldest(values);
}

void CNoiseTracker::MoveTowards(float& v, float g, float threshold, float& rate, float baseRate,
                                bool& rising) {
    if (g == v) return;
    // The rate grows by a tenth per call while the gap is wide and the direction matches the flag:
    // 0.14, 0.154, 0.1694.
    if (std::fabs(g - v) > threshold && ((g > v && rising) || (g < v && !rising))) {
        rate *= 1.1f;
    } else {
        rate = baseRate;
        rising = !rising;
    }
    // The step is cut off at g, so a grown rate cannot overshoot.
    v = g > v ? std::fmin(v + rate, g) : std::fmax(v - rate, g);
}

namespace {
// Negative input is raised to 0 because pow of a negative base with a fractional exponent is NaN.
float Ease(float x) { return std::pow(x > 0.0f ? x : 0.0f, 1.25f); }
float Mix(float hi, float lo, float t) { return hi * t + lo * (1.0f - t); }
}  // namespace

void CNoiseTracker::UpdateTargets() {
    float L, T;
    int C;
    Targets(&L, &T, &C);
    MoveTowards(m_lumaSigma, L, 2.0f, m_lumaRate, m_lumaBaseRate, m_lumaRising);
    MoveTowards(m_temporalStrength, T, 8.0f, m_temporalRate, m_temporalBaseRate, m_temporalRising);
    MoveTowards(m_chromaSigma, static_cast<float>(C), 2.0f, m_chromaRate, m_chromaBaseRate,
                m_chromaRising);
}

void CNoiseTracker::Targets(float* luma, float* temporal, int* chroma) const {
    int32_t med[5] = {0, 0, 0, 0, 0};
    m_median.GetMedian(med);
    int32_t b = med[0];
    const double c = med[2] / 100.0;
    const int32_t r = med[4];

    // The lowered cost applies to both curves below: 12500 at a ratio of 1.25 counts as 10000 and
    // drops into the next lower luma band.
    if (b > 8000 && c > 1.1 && c <= 1.35) b = static_cast<int32_t>(b / c);

    float L, T;
    if (c > 2.0 || (c > 1.35 && b <= 17500) || (c > 1.75 && b > 17500) || b < 5000) {
        L = 3.0f;
        T = 55.0f;
    } else if (b < 11000) {
        // Neighbouring bands meet at the same values, so a target does not jump at a limit. At b =
        // 8000, t is about 0.42, giving a luma target near 4.7.
        const float t = Ease((b - 5000) / 6000.0f);
        L = Mix(7.0f, 3.0f, t);
        T = Mix(75.0f, 55.0f, t);
    } else if (b < 14000) {
        const float t = Ease((b - 11000) / 3000.0f);
        L = Mix(15.0f, 7.0f, t);
        T = Mix(85.0f, 75.0f, t);
    } else if (b < 18000) {
        L = 15.0f;
        T = 85.0f;
    } else if (b < 25000) {
        L = Mix(20.0f, 15.0f, Ease((b - 18000) / 7000.0f));
        T = 85.0f;
    } else {
        L = 20.0f;
        T = 85.0f;
    }
    *luma = L;
    *temporal = T;

    int C;
    if (c > 2.0 || (c > 1.35 && b > 7000 && b <= 17500) || (c > 1.75 && b > 17500)) {
        // Aims at the present sigma cut to a whole number, so chroma practically holds.
        C = static_cast<int>(m_chromaSigma);
    } else if (r < 1800) {
        C = static_cast<int>(Mix(11.0f, 2.0f, Ease(r / 1800.0f)));
    } else if (r < 2400) {
        C = static_cast<int>(Mix(16.0f, 11.0f, (r - 1800) / 600.0f));
    } else if (r < 3000) {
        C = static_cast<int>(Mix(25.0f, 16.0f, (r - 2400) / 600.0f));
    } else {
        C = 25;
    }
    *chroma = C;
}
