// CDenoiser: the chain's heavy denoiser. ProcessFrame only copies the frame
// into the frame engine's ring; the engine thread runs the motion-
// compensated temporal filter on it once two newer frames are queued, the
// noise tracker turns the frame's motion statistics into its strengths, the
// wavelet team shrinks it, and the helper thread runs the post stage and
// copies the result into one of the filter's own records and passes that to
// the next filter. A record that reached the host is reused only once the
// host has released it: the helper waits for it (giving up only for a flush,
// a re-sizing or the destructor). The next filters
// therefore run on the helper thread, two frames behind the input, and
// frames leave in input order. No thread starts with the filter: the team's
// with its first size, the helper and the engine thread with its first
// Start, the temporal filter's with its first frame.
//
// Flush, Drain, switching off and re-sizing first wait until the team and
// the helper hold no frame, so the next filter is never entered from two
// threads. Only a flush discards: switching off and re-sizing to a new
// geometry deliver the queued frames first (a drain), and a SetFrameInfo of
// the same geometry or a Start while running changes nothing. Every frame
// leaves through Forward, under the forwarding lock the shell holds while it
// reconfigures the filters behind this one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "denoise/denoise_frame.h"
#include "denoise/denoise_post_stage.h"
#include "denoise/denoiser_frame_engine.h"
#include "denoise/denoiser_spatial_team.h"
#include "denoise/noise_tracker.h"
#include "denoise/temporal_stats_record.h"
#include "framework/filter_enable.h"
#include "framework/host_records.h"
#include "framework/worker_thread.h"
#include "kvmirel/IDenoiser.h"
#include "platform/aligned_buffer.h"

// The strengths of one frame, from the tracker's settings (tracked) or the
// start values, the user strength and the frame's mean motion.
struct DenoiserFrameValues {
    float m_lumaSigma;
    float m_chromaSigma;
    int32_t m_mix;
    int32_t m_temporalThreshold;  // the temporal filter's strength for the next frame
};
DenoiserFrameValues ComputeDenoiserFrameValues(bool tracked, float trackerLuma,
                                               float trackerTemporal, float trackerChroma,
                                               int strength, int meanMotion);

class CDenoiser : public VXEnableFilter, public IDenoiser {
  public:
    explicit CDenoiser(int workerCount);
    ~CDenoiser() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
    void Flush() override;
    // Every queued frame is filtered and passed on before it returns; until
    // the next Start the enabled filter drops what it is given.
    void Drain() override;
    using VXFilter::ReservedA;
    using VXFilter::ReservedB;
    using VXFilter::ReservedC;
    using VXFilter::ReservedD;

    // ---- IDenoiser ----
    int SetEnable(bool on) override { return VXEnableFilter::SetEnable(on); }
    int SetThreadPriority(int priority) override;
    int SetStrength(int strength) override;
    int SetFlag(bool) override { return 1; }
    int SetLumaSigma(float sigma) override;
    int SetChromaSigma(float sigma) override;
    int SetMix(int mix) override;
    int ReservedA(bool) override { return 0; }
    int ReservedB(bool) override { return 0; }
    int ReservedC(bool) override { return 0; }
    int ReservedD(bool) override { return 0; }
    bool GetEnable() override { return IsEnableRequested(); }

    int WorkerCount() const { return m_spatialTeam ? m_spatialTeam->WorkerCount() : 0; }
    int32_t m_width = 0, m_height = 0;
    int32_t m_slotHeight = 0, m_slotPitch = 0, m_slotHeaderOffset = 0;

  protected:
    void SizeFor(const FrameInfo& info) override;
    void StartBody() override;

  private:
    static void TemporalOutputCallback(void* context, uint8_t* inputSlot, uint8_t* output,
                                       int pictureSize, int64_t startTime, int64_t stopTime);
    static void SpatialOutputCallback(void* context, CDenoiseFrame* frame, float lumaSigma,
                                      float chromaSigma, int mix);
    static void TargetCallback(void* context, uint8_t* inputSlot,
                               CDenoiserFrameEngine::FrameTargets* targets);
    static uint32_t HelperThreadProc(void* argument);
    void OnTemporalOutput(uint8_t* inputSlot, uint8_t* output, int64_t startTime, int64_t stopTime);
    void OnSpatialOutput(CDenoiseFrame* frame, float lumaSigma, float chromaSigma, int mix);
    void RunHelper();
    void RunPostStage(int mix);
    void WaitHelperIdle();
    // Discards what the engine holds and waits until the team and the
    // helper are idle, delivering nothing more.
    void Quiesce();
    void CopyInto(const CVideoFrame* frame, uint8_t* slot);

    std::atomic<bool> m_addResidual{false};
    std::atomic<int32_t> m_strength{128};
    CDenoiserFrameEngine m_engine;
    std::unique_ptr<CDenoiserSpatialTeam> m_spatialTeam;
    std::unique_ptr<CDenoisePostStage> m_postStage;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    CVideoFrame m_temporalFrame;  // views over the engine's buffers while a frame is submitted
    CDenoiseFrame m_spatialFrame;
    // Output records: the team's worker count plus two; used by whatever
    // runs the post stage, rebuilt only while it is idle.
    CHostRecordPool m_records;
    std::atomic<bool> m_closing{false};
    vxp::AlignedBuffer<uint8_t> m_noiseMap;
    // Where the frame being filtered goes (engine thread).
    CDenoiserFrameEngine::FrameTargets m_frameTargets;
    std::atomic<float> m_lumaSigma{7.0f};
    std::atomic<float> m_chromaSigma{10.0f};
    std::atomic<int32_t> m_mix{25};
    TemporalStatsRecord m_stats;
    CNoiseTracker m_noiseTracker;
    int32_t m_frameCount = 0;
    std::atomic<uint32_t> m_fourccOriginal{0};

    CWorkerThread m_helper;
    bool m_helperTried = false;
    // Without a helper the post stage runs on the delivering thread.
    bool m_helperRunning = false;
    struct HelperArgs {
        float m_lumaSigma = 7.0f, m_chromaSigma = 10.0f;
        int32_t m_mix = 25;
    } m_helperArgs;
    bool m_postPending = false;  // guarded by m_helperLock
    std::atomic<bool> m_discardOutput{false};
    std::mutex m_helperLock;
    std::condition_variable m_helperIdle;
};
