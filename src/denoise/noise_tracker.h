// Noise tracker: turns the temporal filter's per-frame statistics into three
// slowly moving denoiser settings (luma sigma, temporal strength, chroma
// sigma). A five-channel running median over the last 30 accepted frames
// feeds fixed target curves; each setting then moves towards its target at a
// rate that is high for 60 frames after a scene cut and grows while the
// setting keeps moving the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "denoise/temporal_stats_record.h"

// A sliding-window median of several integer channels. Each channel keeps
// its window sorted as {value, window position} pairs, with the inverse map
// from window position to sorted index, so one sample costs one insertion
// step per channel.
class CRunningMedian {
  public:
    struct Entry {
        int32_t value;
        int32_t position;
    };

    CRunningMedian() = default;
    // Empties the median for `window` samples of `channels` values each.
    // Throws std::bad_alloc (and is then empty).
    void Init(int window, int channels);
    // While fewer than m_window samples are held.
    void Insert(const int32_t* values);
    // Once the window is full: the oldest sample takes the new values.
    void ReplaceOldest(const int32_t* values);
    // The value at m_medianIndex of each channel (0 with no sample).
    void GetMedian(int32_t* out) const;
    void Free();

    bool Full() const { return m_filled >= m_window; }

    int32_t m_channels = 0;
    int32_t m_window = 0;
    int32_t m_next = 0;    // window position the next sample takes
    int32_t m_filled = 0;  // samples held, up to the window
    int32_t m_medianIndex = 0;
    std::vector<Entry> m_sorted;      // m_window entries per channel, sorted by value
    std::vector<int32_t> m_position;  // per channel: window position -> sorted index

  private:
    Entry* Sorted(int channel) { return m_sorted.data() + static_cast<size_t>(channel) * m_window; }
    int32_t* Positions(int channel) {
        return m_position.data() + static_cast<size_t>(channel) * m_window;
    }
};

class CNoiseTracker {
  public:
    CNoiseTracker();
    virtual ~CNoiseTracker() = default;

    // Every frame: a cut restarts the period of fast base rates.
    void SetRates(bool cut);
    // Every frame from the sixth on: a sample of a still enough reference
    // group enters the median window.
    void AddSample(const TemporalStatsRecord& record);
    // Right after AddSample: moves the three settings towards the targets
    // the medians give.
    void UpdateTargets();
    // The luma, temporal and chroma targets the current medians give.
    void Targets(float* luma, float* temporal, int* chroma) const;

    // Moves v towards g by the adaptive rate (see UpdateTargets).
    static void MoveTowards(float& v, float g, float threshold, float& rate, float baseRate,
                            bool& rising);

    float m_lumaSigma = 7.0f;
    float m_temporalStrength = 70.0f;
    float m_chromaSigma = 10.0f;
    float m_lumaBaseRate = 0.035f, m_chromaBaseRate = 0.035f, m_temporalBaseRate = 0.07f;
    float m_lumaRate = 0.035f, m_chromaRate = 0.035f, m_temporalRate = 0.07f;
    bool m_lumaRising = false, m_chromaRising = false, m_temporalRising = false;
    CRunningMedian m_median;
    int32_t m_framesSinceCut = 0;
};
