// The pixel work of the automatic-lighting filter: a padded working copy of
// the picture, a motion-compensated recursive denoise of it (or, in the
// half-resolution pipeline, the shared artefact reducer), a one-shot
// edge-aware smoothing of dark pixels after each reset, the global curve
// stage, tile tables built from clipped local histograms (strong shadow
// emphasis), blended per pixel by a smooth window over the sixteen tiles
// that cover it and smoothed over time, an adaptive sharpening, and chroma
// derived from the luma change.
//
// Threads: Process and the setters run on the filter's caller (the frame
// path) and the host's thread respectively; SetSize where the owner sizes
// the engine, ordered with Process as the owner's sizing is, and the first
// SetSize that sizes it starts the pool's threads. The pool workers run only
// inside Process, between the start and the end of one fork-join pass, and
// each writes only its own tile rows (statistics) or its own stripes of the
// output (apply). Settings are atomic words the frame path reads once per
// frame; the strength-dependent chroma tables are rebuilt on the frame path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/worker_thread.h"
#include "kernels/artifact_reducer.h"
#include "kernels/motion_search.h"
#include "light/auto_light_curve.h"
#include "light/auto_light_kernels.h"
#include "light/auto_light_tables.h"
#include "light/frame_buffer.h"
#include "platform/aligned_buffer.h"

class CAutoLightEngine {
  public:
    // The size record SetSize takes.
    struct SizeRecord {
        int32_t format;  // only compared with the stored one
        int32_t width;
        int32_t height;
    };

    CAutoLightEngine();
    ~CAutoLightEngine();
    CAutoLightEngine(const CAutoLightEngine&) = delete;
    CAutoLightEngine& operator=(const CAutoLightEngine&) = delete;

    // Sizes every working picture and table. Pictures under 32 x 32 are
    // passed over (bypass). Throws std::bad_alloc with the engine left as it
    // was, so the same size can be tried again.
    void SetSize(const SizeRecord& size);
    // Processes the viewed picture in place. False, with the picture
    // untouched, while bypassed (unsized or under 32 x 32) or when the view
    // does not have the sized width and height.
    bool Process(CFrameView* view);

    // Next frame: the fast pipeline's four-frame cycle starts again, and the
    // next full-pipeline frame runs the one-shot pass over dark pixels.
    void RequestReset();
    // Mode 0: 0..256; mode 1: 128..384 internally, s + 128 from the host.
    void SetStrength(int s);
    int GetStrength(int* out) const;
    void SetMode(int m);
    int GetMode(int* out) const;
    void SetDenoise(bool on) { m_denoise.store(on, std::memory_order_relaxed); }
    bool Denoise() const { return m_denoise.load(std::memory_order_relaxed); }
    void SetFastMode(bool on) { m_fastMode.store(on, std::memory_order_relaxed); }
    bool FastMode() const { return m_fastMode.load(std::memory_order_relaxed); }

    // Geometry and state, for the owner's diagnostics and for tests.
    bool Bypassed() const { return m_bypass; }
    int TileSize() const { return m_tileSize; }
    int Step() const { return m_step; }
    int TilesX() const { return m_tilesX; }
    int TilesY() const { return m_tilesY; }
    int WorkerCount() const { return m_workerCount; }  // 0 until sized
    const uint8_t* TileLuts() const { return m_tileLuts.data(); }
    const int16_t* Window() const { return m_window.data(); }
    const CAutoLightCurve& Curve() const { return m_curve; }
    // How many times the tile tables have been rebuilt since construction.
    int64_t TableBuilds() const { return m_tableBuilds; }
    int MeanLuma() const { return m_meanLuma; }
    int Exposure() const { return m_exposure; }
    const uint8_t* ChromaGainTable() const { return &m_chromaGainTable[0][0]; }
    const uint8_t* SCurve() const { return m_sCurve; }
    // How many times the one-shot pass over dark pixels has run.
    int64_t ReseedRuns() const { return m_reseedRuns; }
    // The temporal denoise has a history to filter against.
    bool HistoryValid() const { return m_historyValid; }

    void SetKernels(const kvlx::AutoLightKernels& k) { m_kernels = &k; }

    // Test seam: the next SetSize throws std::bad_alloc after allocating.
    void FailNextSetSizeForTest() { m_failNextSetSize = true; }
    // Test seam: the full pipeline ends after the temporal denoise or after
    // the one-shot pass, and the working picture as it stands is copied back.
    enum class StopAfter { kNothing, kDenoise, kReseed };
    void StopAfterForTest(StopAfter s) { m_stopAfter = s; }

  private:
    // Runs single stages on the working pictures (auto_light_engine_test_hooks.h).
    friend struct AutoLightEngineTestAccess;

    // The pool's passes; each splits its rows over the workers.
    enum Phase {
        kTileTables = 1,   // the tables of every tile from m_in's luma
        kApply,            // m_out luma by the tile tables, every pixel
        kApplyEven,        // the same, even rows and columns only
        kMapCurve,         // the curve stage's tables over m_in
        kChroma,           // m_out chroma from the luma change
        kUpsample,         // the unmapped pixels of the fast pipeline
        kBlockHistograms,  // the sparse histogram of every step x step block
        kDenoiseBlur,      // m_out = the 5x5 blur of m_in, bands of rows
        kMotionMeasure,    // the motion pass's block measures
        kMotionSweep,      // its two sweeps as one wavefront
        kDenoiseLuma,      // the recursive luma filter
        kDenoiseChroma,    // the chroma filter
        kPreSmooth,        // m_out luma = the 3x3 smoothing of m_in, bands of rows
        kSharpen,          // m_in luma sharpened against it
    };
    struct WorkerArg {
        int32_t index;
        int32_t mode;  // a Phase
        CAutoLightEngine* engine;
    };
    static uint32_t WorkerProc(void* argument);
    void StartPool();
    void RunPhase(int mode);
    void RunWorkerShare(int mode, int index, int count);

    void BuildContrastTables(int strength);
    void CopyIn(const CFrameView& view);
    void CopyBack(CFrameView& view) const;
    void RunFull();
    void RunFast();
    void MeasureLuma();
    void BuildBlockHistograms(int j);
    void BuildTileRow(int j);
    void ApplyStripe(int j, int pixelStep);
    void SmoothTileLuts();
    void UpsampleRowPair(int y, int16_t* rowA, int16_t* rowB);
    void CompensateChromaRow(int i);
    void BuildTileWindow();

    // The full pipeline's stages around the tile contrast.
    void TemporalDenoise();
    void RunMotionPass();
    void SmoothVectors();
    void DenoiseLumaRow(int y, kvlx::DenoiseBlock* groups);
    void DenoiseChromaRow(int y, kvlx::DenoiseBlock* groups);
    void ReseedAfterReset();
    void PreSmoothBand(int index, int count);
    // Rows [y0, y1) of the blur of the w x h plane src (pitch w) into dst,
    // through five rows of sums in `ring`.
    void BlurBand(bool box, bool five, const uint8_t* src, uint8_t* dst, int w, int h, int y0,
                  int y1, int16_t* ring) const;
    int16_t* BlurRing(int index) const {
        return m_blurRings.data() + static_cast<size_t>(index) * 5 * m_alignedWidth;
    }

    // The pool: up to m_poolSize workers (the processors, read at
    // construction), started by the first SetSize that sizes the engine.
    int32_t m_workerCount = 0;
    int32_t m_poolSize = 0;
    bool m_poolStarted = false;
    WorkerArg m_workerArgs[8];
    CWorkerThread m_workers[8];
    int32_t m_formatWord = 0;
    std::unique_ptr<CFrameBufferYUV420> m_in, m_out;
    vxp::AlignedBuffer<uint8_t> m_tileLuts;  // value-major: v x tiles + t
    std::atomic<int32_t> m_mode{0};
    std::atomic<int32_t> m_strength{96};
    std::atomic<bool> m_tablesStale{false};
    float m_contrastGain = 1.0f;
    int32_t m_width = 0, m_height = 0;
    int32_t m_alignedWidth = 0, m_alignedHeight = 0;
    int32_t m_tilesX = 0, m_tilesY = 0;
    int32_t m_step = 0;
    int32_t m_tileSize = 0;
    vxp::AlignedBuffer<int16_t> m_window;   // g x g
    vxp::AlignedBuffer<int16_t> m_window4;  // step x step x 16
    vxp::AlignedBuffer<uint8_t> m_newLuts;
    vxp::AlignedBuffer<int32_t> m_blockHist;  // 256 counts per block, row-major blocks
    int32_t m_blocksX = 0, m_blocksY = 0;
    vxp::AlignedBuffer<int16_t> m_deltaRows;  // two rows of luma deltas per worker
    uint8_t m_sCurve[256];
    // Per engine: a strength change must not rewrite the table of a frame
    // in flight, nor another shell's.
    uint8_t m_chromaGainTable[256][256];
    int32_t m_meanLuma = 0, m_darkMean = 0, m_brightMean = 0, m_highlightMean = 0;
    int32_t m_exposure = 0;
    float m_liftGain = 0.0f;
    std::atomic<bool> m_denoise{true};
    CAutoLightCurve m_curve;
    float m_saturationFactor = 0.0f;
    // Until sized, and for pictures under 32 x 32, Process does nothing.
    bool m_bypass = true;
    vxp::Rect m_processRect{0, 0, 0, 0};
    std::atomic<bool> m_fastMode{false};
    std::atomic<bool> m_resetRequested{false};
    int32_t m_fastFrameCounter = 0;
    // The strength the current frame's tile tables use.
    int32_t m_frameStrength = 96;
    int64_t m_tableBuilds = 0;
    bool m_failNextSetSize = false;
    StopAfter m_stopAfter = StopAfter::kNothing;
    const kvlx::AutoLightKernels* m_kernels;

    // Temporal denoise. The history is marked unfiltered by a flag of its
    // own: any byte of a filtered history may be 255.
    vxp::AlignedBuffer<uint8_t> m_historyY, m_historyU, m_historyV, m_filteredY;
    bool m_historyValid = false;
    MotionSearchContext m_search;
    ParallelMotionPass m_motionPass{m_search};
    bool m_parallelMotion = false;
    vxp::AlignedBuffer<MotionVector> m_vectors;  // smoothed, one per block
    int32_t m_globalX = 0, m_globalY = 0;
    vxp::AlignedBuffer<kvlx::DenoiseBlock> m_rowGroups;  // one row's groups per worker
    mutable vxp::AlignedBuffer<int16_t> m_blurRings;     // five rows of sums per worker
    vxp::AlignedBuffer<uint8_t> m_smoothRings;           // three rows per worker

    // The one-shot pass over dark pixels.
    vxp::AlignedBuffer<uint8_t> m_blurY, m_edgeMap, m_darkCopy;
    vxp::AlignedBuffer<int32_t> m_columnCounters;
    std::unique_ptr<CEdgeAwareTable> m_edgeTableFine, m_edgeTableStrong;
    bool m_reseed = true;
    int64_t m_reseedRuns = 0;
    bool m_sharpen = true;

    // The fast pipeline's denoise: sized with the engine, its pool started
    // by the first picture it cleans, so the full pipeline starts none.
    CMotionArtifactReducer m_reducer;
};
