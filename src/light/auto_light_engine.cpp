/*
 * Brightens a picture and raises its local contrast on a copy padded to multiples of 16. Process
 * takes over pending settings, CopyIn fills m_in, RunFull or RunFast goes through the stages and
 * CopyBack returns the visible part of m_out. Stages run as phases: RunPhase splits the rows among
 * the workers and waits, so that a phase can rely on what the one before it wrote. The picture is
 * changed within m_in until the tile tables are applied, and m_out is scratch space up to then.
 * Setters on other threads leave atomic words that the frame path picks up.
 */
#include "light/auto_light_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <cstdlib>
#include <vector>

#include "kernels/scratch_blur.h"
#include "light/auto_light_tables.h"
#include "platform/platform.h"

namespace {

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Floor division by a positive divisor.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

CAutoLightEngine::CAutoLightEngine()
    : m_kernels(&kvlx::AutoLightKernelsBest()),
      m_edgeTableFine(new CEdgeAwareTable({1, 60, 13})),
      m_edgeTableStrong(new CEdgeAwareTable({1, 5, 25})) {
    // The worker arguments, the thread contexts and the per-worker scratch rows have room for
    // eight, so the pool must not grow past that.
    m_poolSize = std::min(std::max(vxp::GetProcessorCount(), 1), 8);
    for (int i = 0; i < 8; ++i) m_workerArgs[i] = WorkerArg{i, 0, this};
    SetStrength(96);
    // The tables are built here at once, so the stale flag that SetStrength has just raised can be
    // cleared and the first frame does not build them again.
    BuildContrastTables(m_strength.load(std::memory_order_relaxed));
    m_tablesStale.store(false, std::memory_order_relaxed);
}

// The workers reach the engine's members through a plain pointer, so they have to end here, before
// the members are destroyed.
CAutoLightEngine::~CAutoLightEngine() { StopWorkerThreads(m_workers, m_workerCount); }

void CAutoLightEngine::StartPool() {
    if (m_poolStarted) return;
    // Set before the threads are started, so the start is tried once per engine. If no thread
    // comes up, m_workerCount is 0 and RunPhase works on the caller's thread for good.
    m_poolStarted = true;
    void* contexts[8];
    for (int i = 0; i < 8; ++i) contexts[i] = &m_workerArgs[i];
    // Only workers that started take part; with none the caller does the work.
    m_workerCount = StartWorkers(m_workers, m_poolSize, &CAutoLightEngine::WorkerProc, contexts);
}

// ---- settings ---------------------------------------------------------------

void CAutoLightEngine::SetStrength(int s) {
    // The stored strength uses 128 as its unit, the point where the tile tables take full effect.
    // Mode 1 shifts the caller's range up by that much: a setting of 40 is stored as 168, while
    // mode 0 stores 40.
    const int strength =
        m_mode.load(std::memory_order_relaxed) == 1 ? Clamp(s + 128, 128, 384) : Clamp(s, 0, 256);
    m_strength.store(strength, std::memory_order_relaxed);
    // Maps the stored strength to the curve stage's scale, with a steep slope below 128 and a
    // gentle one above: 0 gives 0, 96 gives 72 - 2304 / 128 = 54, 128 gives 72, 256 gives 84 and
    // 384 gives 96.
    const int c =
        strength >= 128 ? 72 + (12 * strength - 1536) / 128 : 72 - (9216 - 72 * strength) / 128;
    m_curve.SetStrength(c);
    // The chroma tables follow on the frame path, before the next frame.
    m_tablesStale.store(true, std::memory_order_release);
}

int CAutoLightEngine::GetStrength(int* out) const {
    const int s = m_strength.load(std::memory_order_relaxed);
    // Takes the shift of mode 1 off again, so a caller reads back the value it set, after
    // limiting.
    const int v = m_mode.load(std::memory_order_relaxed) == 1 ? s - 128 : s;
    if (out) *out = v;
    return v;
}

void CAutoLightEngine::SetMode(int m) {
    const int mode = m_mode.load(std::memory_order_relaxed);
    if (mode == 0 && m == 1) {
        // The mode has to be stored first, because SetStrength reads it to choose the shift. The
        // caller's value survives the switch: 96 in mode 0 becomes 224 in mode 1, and the way back
        // subtracts 128 and gives 96 again. Other mode values, and the mode already set, change
        // nothing.
        m_mode.store(1, std::memory_order_relaxed);
        SetStrength(m_strength.load(std::memory_order_relaxed));
    } else if (mode == 1 && m == 0) {
        m_mode.store(0, std::memory_order_relaxed);
        SetStrength(m_strength.load(std::memory_order_relaxed) - 128);
    }
}

int CAutoLightEngine::GetMode(int* out) const {
    const int m = m_mode.load(std::memory_order_relaxed);
    if (out) *out = m;
    return m;
}

void CAutoLightEngine::RequestReset() { m_resetRequested.store(true, std::memory_order_release); }

// Fills the two tables the chroma pass needs: an S-curve around 128 and, for each gain index, the
// mean of that curve and a straight gain. It writes tables the workers read, so it may only run
// between phases, as Process does. The contrast gain is 1.0 at strength 0, 1.2 at 128 and 1.5 at
// 384.
void CAutoLightEngine::BuildContrastTables(int strength) {
    const double g =
        1.0 + (std::min(strength, 128) * 0.2 + std::max(strength - 128, 0) * 0.15) / 128.0;
    m_contrastGain = static_cast<float>(g);
    // An exponent below 1 pushes values away from the middle. With a gain of 1.2, x = 64 lies at
    // half distance, 0.5 to the power 1 / 1.2 is about 0.561, and the entry is 128 - 71 = 57. The
    // ends 0 and 255 stay where they are.
    const float p = 1.0f / m_contrastGain;
    for (int x = 0; x < 256; ++x)
        m_sCurve[x] = static_cast<uint8_t>(
            x < 128 ? 128 - static_cast<int>(128.0f * std::pow((128 - x) / 128.0f, p))
                    : 128 + static_cast<int>(128.0f * std::pow((x - 128) / 128.0f, p)));
    for (int k = 0; k < 256; ++k)
        for (int x = 0; x < 256; ++x) {
            // k / 64 is the straight gain, and 129 is the centre 128 plus 1 for rounding the
            // halving below. For k = 64 and x = 100 the division gives -28, so the entry is the
            // rounded mean of m_sCurve[100] and 100. Floor division keeps the rounding the same on
            // both sides of 128, where truncation would treat negative differences differently.
            // Large gains can leave the byte range, hence the clamp.
            const int sum = m_sCurve[x] + 129 + FloorDiv(k * (x - 128) + 32, 64);
            m_chromaGainTable[k][x] = static_cast<uint8_t>(Clamp(sum / 2, 0, 255));
        }
}

// ---- sizing -------------------------------------------------------------------

void CAutoLightEngine::SetSize(const SizeRecord& size) {
    // Repeating the current size costs nothing. A sizing that failed halfway has set the width to
    // 0 and emptied m_in, so neither form of this test holds for it and the retry goes through.
    if (size.width == m_width && size.height == m_height && size.format == m_formatWord &&
        (m_bypass ? m_width > 0 : m_in != nullptr))
        return;
    const int W = size.width, H = size.height;
    // Sizes outside 32..8192 are recorded but not processed: Process returns false while m_bypass
    // is set. Older buffers stay allocated, and since the recorded size has changed, going back to
    // the earlier one runs the full sizing again.
    if (W < 32 || H < 32 || W > 8192 || H > 8192) {
        m_width = W;
        m_height = H;
        m_bypass = true;
        return;
    }
    const int W16 = (W + 15) & ~15, H16 = (H + 15) & ~15;
    // A tile is about a quarter of the shorter side and tiles start a quarter tile apart, so each
    // block of step x step pixels lies under 4 x 4 tiles. That takes three more tiles than blocks
    // in each direction. For 1920 x 1080 the padded height is 1088, g is 272, step is 68, and
    // there are 29 x 16 blocks and 32 x 19 tiles. With g a multiple of 16, step is a multiple of
    // 4, which keeps blocks on the sampling grid of the histograms.
    const int g = (std::min(W16, H16) / 4 + 15) & ~15;
    const int step = g / 4;
    const int tilesX = (W16 + step - 1) / step + 3;
    const int tilesY = (H16 + step - 1) / step + 3;
    const size_t luts = static_cast<size_t>(tilesX) * tilesY * 256;

    // Everything is allocated before anything is replaced: a failure leaves
    // the engine as it was and the same size can be asked for again.
    auto in = std::make_unique<CFrameBufferYUV420>(W16, H16);
    auto out = std::make_unique<CFrameBufferYUV420>(W16, H16);
    vxp::AlignedBuffer<int16_t> window, window4;
    vxp::AlignedBuffer<uint8_t> newLuts, tileLuts;
    window.Allocate(static_cast<size_t>(g) * g, 16, true);
    window4.Allocate(static_cast<size_t>(step) * step * 16, 16, true);
    newLuts.Allocate(luts, 16, true);
    tileLuts.Allocate(luts, 16, false);
    vxp::AlignedBuffer<int16_t> deltaRows;
    // Room for eight shares of two rows each. The row groups, blur rings and smoothing rings below
    // are also laid out for eight shares, so that each worker finds its own part by its index and
    // needs no lock.
    deltaRows.Allocate(2 * 8 * static_cast<size_t>(W16), 16, true);
    const int blocksX = (W16 + step - 1) / step, blocksY = (H16 + step - 1) / step;
    vxp::AlignedBuffer<int32_t> blockHist;
    blockHist.Allocate(static_cast<size_t>(blocksX) * blocksY * 256, 16, true);
    const size_t pixels = static_cast<size_t>(W16) * H16;
    const size_t motionBlocks = static_cast<size_t>(W16 / 16) * (H16 / 16);
    vxp::AlignedBuffer<uint8_t> historyY, historyU, historyV, filteredY, blurY, edgeMap, darkCopy;
    historyY.Allocate(pixels, 16, false);
    historyU.Allocate(pixels / 4, 16, false);
    historyV.Allocate(pixels / 4, 16, false);
    filteredY.Allocate(pixels, 16, false);
    blurY.Allocate(pixels, 16, false);
    edgeMap.Allocate(pixels, 16, false);
    darkCopy.Allocate(pixels, 16, false);
    vxp::AlignedBuffer<MotionVector> vectors;
    vectors.Allocate(motionBlocks, 16, true);
    vxp::AlignedBuffer<kvlx::DenoiseBlock> rowGroups;
    rowGroups.Allocate(8 * static_cast<size_t>(W16 / 16), 16, true);
    vxp::AlignedBuffer<int16_t> blurRings;
    blurRings.Allocate(8 * 5 * static_cast<size_t>(W16), 16, true);
    vxp::AlignedBuffer<uint8_t> smoothRings;
    smoothRings.Allocate(8 * 3 * static_cast<size_t>(W16), 16, true);
    vxp::AlignedBuffer<int32_t> columnCounters;
    columnCounters.Allocate(static_cast<size_t>(W16), 16, true);
    // Works once per request and throws while the new buffers are still locals, so the engine
    // keeps its former size and content.
    if (m_failNextSetSize) {
        m_failNextSetSize = false;
        throw std::bad_alloc();
    }
    // Every picture that is not passed over runs passes on the pool, and
    // only a sized engine processes one: the pool starts with the first
    // sizing, before the motion pass is prepared for it.
    StartPool();
    // The motion search and the reducer are sized in place: when one fails
    // the engine is left empty (bypassed and unsized), so that a retry sizes
    // everything again.
    try {
        m_search.Allocate(W16, H16, 31, 0);
        m_parallelMotion = m_workerCount > 0 && m_motionPass.Prepare(m_workerCount);
        m_reducer.SetSize(W16, H16);
    } catch (...) {
        m_bypass = true;
        m_width = m_height = 0;
        m_in.reset();
        throw;
    }
    // SmoothTileLuts takes 255 in the first byte as the sign that no earlier tables exist. That
    // byte is the entry for level 0, which built tables leave at 0, so the mark cannot come back
    // by itself.
    std::memset(tileLuts.data(), 255, luts);

    FrameInfo info;
    info.m_width = W;
    info.m_height = H;
    // The curve stage is given the visible size, but the padded width as its row stride, because
    // it works on the planes of m_in.
    info.m_paddedPitch = W16;
    info.m_fieldParity = -1;
    m_curve.SetFrameInfo(info);

    m_in = std::move(in);
    m_out = std::move(out);
    m_window.swap(window);
    m_window4.swap(window4);
    m_newLuts.swap(newLuts);
    m_tileLuts.swap(tileLuts);
    m_deltaRows.swap(deltaRows);
    m_blockHist.swap(blockHist);
    m_historyY.swap(historyY);
    m_historyU.swap(historyU);
    m_historyV.swap(historyV);
    m_filteredY.swap(filteredY);
    m_blurY.swap(blurY);
    m_edgeMap.swap(edgeMap);
    m_darkCopy.swap(darkCopy);
    m_vectors.swap(vectors);
    m_rowGroups.swap(rowGroups);
    m_blurRings.swap(blurRings);
    m_smoothRings.swap(smoothRings);
    m_columnCounters.swap(columnCounters);
    // The new history planes hold no picture yet, so the first denoised frame only fills them.
    m_historyValid = false;
    m_blocksX = blocksX;
    m_blocksY = blocksY;
    m_formatWord = size.format;
    m_width = W;
    m_height = H;
    m_alignedWidth = W16;
    m_alignedHeight = H16;
    m_tileSize = g;
    m_step = step;
    m_tilesX = tilesX;
    m_tilesY = tilesY;
    // Needs the new tile size, step and window buffers in place, so it follows the swaps. The
    // bypass is lifted last, when all of the engine's state fits the new size.
    BuildTileWindow();
    m_bypass = false;
}

void CAutoLightEngine::BuildTileWindow() {
    const int g = m_tileSize, step = m_step;
    // The window is a Gaussian over the tile, slightly raised by phi, whose two branches meet at
    // 0.259375 for w = 0.25. At a block's first sample the four tiles along one axis weigh about
    // 0.015, 0.357, 1 and 0.357, together 1.728. Squared and multiplied by 21792, the sixteen
    // weights add up to about 65070, close to 65536, while the largest single weight, 21792, still
    // fits an int16_t.
    const double sigma = g / 5.8, c = g / 2;
    auto phi = [](double w) {
        return w > 0.25 ? w + 0.15 * ((1 - w) / 3) * ((1 - w) / 3) : w + 0.15 * w * w;
    };
    std::vector<double> p(g);
    for (int x = 0; x < g; ++x) p[x] = phi(std::exp(-(x - c) * (x - c) / (2 * sigma * sigma)));
    int16_t* w = m_window.data();
    for (int y = 0; y < g; ++y)
        for (int x = 0; x < g; ++x)
            w[static_cast<size_t>(y) * g + x] = static_cast<int16_t>(p[x] * 21792.0 * p[y]);
    // Reorders the window for the blend: the sixteen weights of one sample lie together, in the
    // order of the tiles that cover it. The first of those tiles started three steps earlier, so
    // the block is its last quarter; that is why the offsets run from 3 down to 0.
    int16_t* w4 = m_window4.data();
    for (int y = 0; y < step; ++y)
        for (int x = 0; x < step; ++x)
            for (int ty = 0; ty < 4; ++ty)
                for (int tx = 0; tx < 4; ++tx)
                    *w4++ = w[static_cast<size_t>((3 - ty) * step + y) * g + (3 - tx) * step + x];
}

// ---- frame path -------------------------------------------------------------------

bool CAutoLightEngine::Process(CFrameView* view) {
    // A false return leaves the caller's planes untouched. The view must have exactly the sized
    // width and height; only its stride may be larger than the width.
    if (m_bypass || !view || !view->m_y || !view->m_u || !view->m_v) return false;
    if (view->m_width != m_width || view->m_height != m_height || view->m_stride < m_width)
        return false;
    // The acquire pairs with the release in SetStrength, so the strength read next is at least as
    // new as the flag. The flag is cleared before the strength is read: a setter that comes in
    // between raises it again, and the next frame rebuilds the tables.
    if (m_tablesStale.exchange(false, std::memory_order_acquire))
        BuildContrastTables(m_strength.load(std::memory_order_relaxed));
    // The counter at 0 makes the next fast frame build new tile tables. The pass over dark pixels
    // belongs to the full pipeline only, so m_reseed stays set through fast frames until a full
    // one reaches it.
    if (m_resetRequested.exchange(false, std::memory_order_acquire)) {
        m_fastFrameCounter = 0;
        m_reseed = true;
    }
    // One copy for the whole frame: the workers build tiles at the same time, and a setter in the
    // middle must not give neighbouring tiles different strengths.
    m_frameStrength = m_strength.load(std::memory_order_relaxed);

    CopyIn(*view);
    if (m_fastMode.load(std::memory_order_relaxed))
        RunFast();
    else
        RunFull();
    CopyBack(*view);
    return true;
}

void CAutoLightEngine::CopyIn(const CFrameView& view) {
    const int W = m_width, H = m_height, W16 = m_alignedWidth, H16 = m_alignedHeight;
    const size_t vs = static_cast<size_t>(view.m_stride);
    auto copy = [](const uint8_t* src, size_t srcStride, uint8_t* dst, int w, int h, int w16,
                   int h16) {
        for (int i = 0; i < h; ++i) {
            uint8_t* d = dst + static_cast<size_t>(i) * w16;
            std::memcpy(d, src + i * srcStride, w);
            // Pads by mirroring, the edge sample first. With 1080 rows, row 1080 repeats row 1079
            // and row 1081 repeats row 1078. At least 32 luma or 16 chroma samples are present and
            // fewer are added, so the mirror cannot run past the start. Rows are widened before
            // they are copied downwards, which fills the corner as well.
            for (int k = 0; w + k < w16; ++k) d[w + k] = d[w - 1 - k];
        }
        for (int k = 0; h + k < h16; ++k)
            std::memcpy(dst + static_cast<size_t>(h + k) * w16,
                        dst + static_cast<size_t>(h - 1 - k) * w16, w16);
    };
    copy(view.m_y, vs, m_in->Y(), W, H, W16, H16);
    copy(view.m_u, vs / 2, m_in->U(), W / 2, H / 2, W16 / 2, H16 / 2);
    copy(view.m_v, vs / 2, m_in->V(), W / 2, H / 2, W16 / 2, H16 / 2);
}

void CAutoLightEngine::CopyBack(CFrameView& view) const {
    const int W = m_width, H = m_height, W16 = m_alignedWidth;
    const size_t vs = static_cast<size_t>(view.m_stride);
    // The rectangle is in padded coordinates, 1088 rows for a picture of 1080, so it is cut to the
    // visible height; the widths copied are the visible ones too.
    const int bottom = std::min(m_processRect.bottom, H);
    for (int i = m_processRect.top; i < bottom; ++i)
        std::memcpy(view.m_y + i * vs, m_out->Y() + static_cast<size_t>(i) * W16, W);
    const int cb = std::min(m_processRect.bottom / 2, H / 2);
    for (int i = m_processRect.top / 2; i < cb; ++i) {
        std::memcpy(view.m_u + i * (vs / 2), m_out->U() + static_cast<size_t>(i) * (W16 / 2),
                    W / 2);
        std::memcpy(view.m_v + i * (vs / 2), m_out->V() + static_cast<size_t>(i) * (W16 / 2),
                    W / 2);
    }
}

// The order matters. Denoising and the dark-pixel pass clean the picture before it is measured,
// and the tile tables are built from luma the global curve has already mapped, since that is what
// they are applied to. Sharpening comes after the tables and uses m_out as scratch, which kApply
// then overwrites. Chroma is last because it compares the luma of m_in with the finished luma of
// m_out.
void CAutoLightEngine::RunFull() {
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    // CopyBack reads m_out, so stopping early means copying the state of m_in there; otherwise
    // scratch data would reach the caller.
    auto stopHere = [&] {
        std::memcpy(m_out->Y(), m_in->Y(), luma);
        std::memcpy(m_out->U(), m_in->U(), luma / 4);
        std::memcpy(m_out->V(), m_in->V(), luma / 4);
    };
    if (m_denoise.load(std::memory_order_relaxed)) TemporalDenoise();
    m_processRect = vxp::Rect{0, 0, m_alignedWidth, m_alignedHeight};
    if (m_stopAfter == StopAfter::kDenoise) return stopHere();
    if (m_reseed) {
        ReseedAfterReset();
        m_reseed = false;
        ++m_reseedRuns;
    }
    if (m_stopAfter == StopAfter::kReseed) return stopHere();
    MeasureLuma();
    m_saturationFactor =
        kvlx::MeasureSaturation(m_in->Y(), m_in->U(), m_in->V(), m_alignedWidth, m_alignedHeight);
    m_curve.SetSaturationFactor(m_saturationFactor);
    // Without usable curves the mapping is left out, and the later stages run on luma as it is.
    if (m_curve.ComputeTables(m_in->Y())) RunPhase(kMapCurve);
    RunPhase(kTileTables);
    SmoothTileLuts();
    if (m_sharpen) {
        RunPhase(kPreSmooth);
        RunPhase(kSharpen);
    }
    RunPhase(kApply);
    RunPhase(kChroma);
}

// The temporal strength of the fast pipeline's reducer: 96/64 of the
// reducer's unit, the value the other owners of the reducer use.
constexpr int kFastTemporalStrength = 96;

void CAutoLightEngine::RunFast() {
    if (m_denoise.load(std::memory_order_relaxed))
        m_reducer.ProcessFrame(m_in->Y(), m_in->U(), m_in->V(),
                               ArtifactStrength{0, 512, kFastTemporalStrength, 0}, m_alignedWidth);
    m_processRect = vxp::Rect{0, 0, m_alignedWidth, m_alignedHeight};
    MeasureLuma();
    m_saturationFactor =
        kvlx::MeasureSaturation(m_in->Y(), m_in->U(), m_in->V(), m_alignedWidth, m_alignedHeight);
    m_curve.SetSaturationFactor(m_saturationFactor);
    if (m_curve.ComputeTables(m_in->Y())) RunPhase(kMapCurve);
    // Tile tables are the costly part, so they are rebuilt on one fast frame in four and the
    // frames between reuse m_tileLuts.
    if (m_fastFrameCounter % 4 == 0) {
        RunPhase(kTileTables);
        SmoothTileLuts();
    }
    // Wraps long before overflow without changing the four-frame cycle.
    m_fastFrameCounter = (m_fastFrameCounter + 1) % 4;
    // Only even columns of even rows are looked up here. The upsampling fills the remaining
    // positions from them, so it has to follow as a phase of its own.
    RunPhase(kApplyEven);
    RunPhase(kUpsample);
    RunPhase(kChroma);
}

// Gathers the figures that BuildTileRow uses for all tiles, so it runs after the last change to
// luma that comes before the curve, and before the tile tables. It reads two sparse grids: every
// fourth sample of every fourth row for the histogram, and every 64th sample in memory order for
// the means.
void CAutoLightEngine::MeasureLuma() {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight;
    const int top = m_processRect.top, bottom = m_processRect.bottom;
    const uint8_t* y = m_in->Y();
    int32_t* counts = m_in->m_stats[0].counts;
    std::fill(counts, counts + 256, 0);
    int64_t n = 0;
    for (int i = top; i < bottom; i += 4)
        for (int x = 0; x < W16; x += 4) ++counts[y[static_cast<size_t>(i) * W16 + x]], ++n;

    // b and w are the levels where the count from the dark and from the bright end passes 1/128 of
    // the samples, which keeps a few stray pixels from deciding; e and h are the true extremes. A
    // padded 1920 x 1088 picture has 130560 samples and a limit of 1020.
    const int64_t limit = n / 128;
    int b = 256, e = 0, w = 0, h = 255;
    int64_t run = 0;
    for (int k = 0; k < 256; ++k) {
        run += counts[k];
        if (run > limit) {
            b = k;
            break;
        }
    }
    while (e < 255 && counts[e] == 0) ++e;
    run = 0;
    for (int k = 255; k > 0; --k) {
        run += counts[k];
        if (run > limit) {
            w = k;
            break;
        }
    }
    while (h > 0 && counts[h] == 0) --h;

    const size_t first = static_cast<size_t>(top) * W16, end = static_cast<size_t>(bottom) * W16;
    int64_t sum = 0;
    for (size_t i = first; i < end; i += 64) sum += y[i];
    const int64_t divisor = static_cast<int64_t>(W16) * H16 / 64;
    const int M = divisor ? static_cast<int>(sum / divisor) : 128;
    // Splits the samples at their mean and averages each side, then averages what lies above the
    // bright mean. In a flat picture of level 100 nothing is brighter than the mean, so the bright
    // mean is 0, all samples count as highlights and the highlight mean is 100.
    int64_t darkSum = 0, darkN = 0, brightSum = 0, brightN = 0;
    for (size_t i = first; i < end; i += 64) {
        if (y[i] <= M)
            darkSum += y[i], ++darkN;
        else
            brightSum += y[i], ++brightN;
    }
    m_darkMean = darkN ? static_cast<int>(darkSum / darkN) : 0;
    m_brightMean = brightN ? static_cast<int>(brightSum / brightN) : 0;
    int64_t hiSum = 0, hiN = 0;
    for (size_t i = first; i < end; i += 64)
        if (y[i] > m_brightMean) hiSum += y[i], ++hiN;
    m_highlightMean = hiN ? static_cast<int>(hiSum / hiN) : 0;
    m_liftGain = 1.0f;
    // f is at most 12 and k lies in -36..-24, so the exposure stays in -36..12. A picture filling
    // 16..235 gives f = 0 and k = -24, hence 0. A dim one with b = 20, w = 150, e = 16 and h = 180
    // gives f = -83 and k = -36, hence -36, which lets BuildTileRow lift it more.
    const int f = std::min(w + (b - 16) / 2 - 235, 12);
    const int k = std::min(Clamp((e - 16) / 2 + h - 235, -36, 36), -24);
    m_exposure = std::max(f, k);
    // The limits keep the brightness target for the tiles reasonable in very dark and very bright
    // pictures, and keep the table indices derived from it in range.
    m_meanLuma = Clamp(M, 64, 140);
}

// ---- the pool -------------------------------------------------------------------

uint32_t CAutoLightEngine::WorkerProc(void* argument) {
    WorkerArg* arg = static_cast<WorkerArg*>(argument);
    auto job = [](void* context) {
        const WorkerArg* a = static_cast<const WorkerArg*>(context);
        // Mode and worker count are read when the job runs, not when the thread starts: RunPhase
        // writes the mode before each pass, and the count is set before the first one.
        a->engine->RunWorkerShare(a->mode, a->index, a->engine->m_workerCount);
    };
    return arg->engine->m_workers[arg->index].RunPoolLoop(job, argument);
}

void CAutoLightEngine::RunPhase(int mode) {
    // Tiles are sums of blocks, so the block histograms run as a complete phase first. Without
    // that a tile could add up blocks another worker has not counted yet.
    if (mode == kTileTables) {
        ++m_tableBuilds;
        RunPhase(kBlockHistograms);
    }
    // One share out of one covers all rows, so the result is the same without a pool.
    if (m_workerCount == 0) {
        RunWorkerShare(mode, 0, 1);
        return;
    }
    for (int i = 0; i < m_workerCount; ++i) m_workerArgs[i].mode = mode;
    RunForkJoinPass(m_workers, m_workerCount);
}

// Rows are taken in turn without yielding between them: on a busy machine a
// yield can park a worker for a whole time slice while the caller waits for
// the pass. Every share writes rows of its own only.
void CAutoLightEngine::RunWorkerShare(int mode, int index, int count) {
    switch (mode) {
        case kBlockHistograms:
            for (int j = index; j < m_blocksY; j += count) BuildBlockHistograms(j);
            break;
        case kTileTables:
            for (int j = index; j < m_tilesY; j += count) BuildTileRow(j);
            break;
        case kApply:
        case kApplyEven: {
            const int stripes = (m_alignedHeight + m_step - 1) / m_step;
            for (int j = index; j < stripes; j += count) ApplyStripe(j, mode == kApplyEven ? 2 : 1);
            break;
        }
        case kMapCurve:
            m_curve.MapRows(m_in->Y(), m_in->U(), m_in->V(), index, count);
            break;
        case kChroma:
            for (int i = index; i < m_alignedHeight / 2; i += count) CompensateChromaRow(i);
            break;
        case kDenoiseBlur: {
            const int W16 = m_alignedWidth, H16 = m_alignedHeight;
            // Blurring uses contiguous bands, not interleaved rows. Both ends come from the same
            // formula, so neighbouring bands meet without gap or overlap: 1088 rows in three
            // shares end at 362, 725 and 1088. Reading across a band's edge is harmless, since the
            // input planes are not written in this phase.
            int16_t* ring = BlurRing(index);
            BlurBand(false, true, m_in->Y(), m_out->Y(), W16, H16, H16 * index / count,
                     H16 * (index + 1) / count, ring);
            const int ch = H16 / 2;
            BlurBand(false, true, m_in->U(), m_out->U(), W16 / 2, ch, ch * index / count,
                     ch * (index + 1) / count, ring);
            BlurBand(false, true, m_in->V(), m_out->V(), W16 / 2, ch, ch * index / count,
                     ch * (index + 1) / count, ring);
            break;
        }
        case kMotionMeasure:
            m_motionPass.MeasureRows(index, count);
            break;
        case kMotionSweep:
            m_motionPass.SweepRows(index);
            break;
        case kDenoiseLuma: {
            // The block parameters are rewritten for each row, so every share needs a set of its
            // own.
            kvlx::DenoiseBlock* groups =
                m_rowGroups.data() + static_cast<size_t>(index) * (m_alignedWidth / 16);
            for (int y = index; y < m_alignedHeight; y += count) DenoiseLumaRow(y, groups);
            break;
        }
        case kDenoiseChroma: {
            kvlx::DenoiseBlock* groups =
                m_rowGroups.data() + static_cast<size_t>(index) * (m_alignedWidth / 16);
            for (int y = index; y < m_alignedHeight / 2; y += count) DenoiseChromaRow(y, groups);
            break;
        }
        case kPreSmooth:
            PreSmoothBand(index, count);
            break;
        case kSharpen: {
            const int W16 = m_alignedWidth;
            uint8_t* in = m_in->Y();
            const uint8_t* s = m_out->Y();
            // Sharpening writes m_in in place, but takes the rows above and below from the
            // smoothed copy in m_out, which this phase does not write. Shares can therefore work
            // on neighbouring rows at once. The two outermost rows at the top and bottom are left
            // as they are.
            for (int y = 2 + index; y < m_alignedHeight - 2; y += count) {
                const size_t r = static_cast<size_t>(y) * W16;
                m_kernels->sharpenRow(in + r, s + r - W16, s + r, s + r + W16, W16);
            }
            break;
        }
        case kUpsample: {
            int16_t* rows = m_deltaRows.data() + static_cast<size_t>(index) * 2 * m_alignedWidth;
            for (int j = index; j < m_alignedHeight / 2; j += count)
                UpsampleRowPair(2 * j, rows, rows + m_alignedWidth);
            break;
        }
        default:
            break;
    }
}

// ---- tile tables --------------------------------------------------------------------

void CAutoLightEngine::BuildBlockHistograms(int j) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight, step = m_step;
    const uint8_t* y = m_in->Y();
    const int top = j * step, bottom = std::min(top + step, H16);
    int32_t* hist = m_blockHist.data() + static_cast<size_t>(j) * m_blocksX * 256;
    std::fill(hist, hist + static_cast<size_t>(m_blocksX) * 256, 0);
    for (int r = top; r < bottom; r += 4) {
        const uint8_t* row = y + static_cast<size_t>(r) * W16;
        // A sample stands for the 4 x 4 pixels around its grid point and counts 16, so the counts
        // of a block add up to its pixel area.
        for (int x = 0; x < W16; x += 4) hist[(x / step) * 256 + row[x]] += 16;
    }
}

// Builds the lookup tables for one row of tiles. Each tile gets a histogram, a few statistics, a
// ceiling per level and a lift for dark tiles; the limited histogram is then summed up into a
// mapping, as in contrast-limited histogram equalisation. The block histograms and the figures of
// MeasureLuma must be ready, and only entries of row j are written, so rows can run in parallel.
void CAutoLightEngine::BuildTileRow(int j) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight, step = m_step, g = m_tileSize;
    const uint8_t* root = kvlx::SqrtTable();
    const float(*TA)[256] = kvlx::TileDarknessA();
    const float(*TB)[256] = kvlx::TileDarknessB();
    const float(*R)[512] = kvlx::BinWeightTable();
    const size_t tiles = static_cast<size_t>(m_tilesX) * m_tilesY;
    const int darkMean = m_darkMean, meanLuma = m_meanLuma, exposure = m_exposure;
    // With the mean limited to 64..140 and the dark mean at most 255, ref stays in 16..226. The
    // index 256 - ref + k below then runs from 30 to 495 and fits the 512 entries of a row.
    const int ref = (3 * darkMean + meanLuma) / 4;
    const int D = std::max(m_highlightMean, 210);
    const int strength = m_frameStrength;

    // Tile j covers four steps of rows and begins three steps before block j. The first and last
    // tiles hang over the picture and are cut: with a step of 68, tile 0 would span -204..68 and
    // keeps rows 0..67.
    const int top = std::max((j - 3) * step, 0), bottom = std::min((j - 3) * step + g, H16);
    for (int i = 0; i < m_tilesX; ++i) {
        const int left = std::max((i - 3) * step, 0), right = std::min((i - 3) * step + g, W16);
        // AnalyzeTile: the sparse histogram, 16 per sample. A tile is the
        // blocks i - 3 .. i by j - 3 .. j that exist, and every tile and
        // block starts on the sampling grid, so its histogram is the sum
        // of theirs.
        int32_t h[256] = {};
        for (int by = std::max(j - 3, 0); by <= std::min(j, m_blocksY - 1); ++by)
            for (int bx = std::max(i - 3, 0); bx <= std::min(i, m_blocksX - 1); ++bx) {
                const int32_t* b =
                    m_blockHist.data() + (static_cast<size_t>(by) * m_blocksX + bx) * 256;
                for (int k = 0; k < 256; ++k) h[k] += b[k];
            }
        // The total cannot be 0, because even the outermost tiles contain one existing block.
        int64_t total = 0, weighted = 0;
        for (int k = 0; k < 256; ++k) total += h[k], weighted += static_cast<int64_t>(k) * h[k];
        const int m = static_cast<int>(weighted / total);
        // Sums of squares pass 32 bits on large tiles.
        int64_t sq = 0;
        for (int k = 0; k < 256; ++k) sq += static_cast<int64_t>((k - m) * (k - m)) * h[k];
        const int variance = static_cast<int>(static_cast<float>(sq) / static_cast<float>(total));
        const int sd = root[Clamp(variance, 0, 65535)];
        // q is the level that stands for the tile's dark part. In a tile with a wide spread the
        // mean falls between dark and bright areas, so the mean of the levels below it is used; in
        // an even tile the mean itself serves.
        int q = m;
        if (sd > 30) {
            int64_t lowSum = 0, lowN = 0;
            for (int k = 0; k < m; ++k) lowSum += static_cast<int64_t>(k) * h[k], lowN += h[k];
            if (lowN) q = static_cast<int>(lowSum / lowN);
        }
        const float F = q >= darkMean ? TA[q][ref] : TB[q][ref];
        // s scales how far the ceiling L may rise; F = 1 gives s = 1. With W = 0.5 the ceiling is
        // then (1 + 1) * 1 = 2 times an even distribution. The caps of 1.75 below level 16 and
        // 2.45 above it limit how steep the mapping can get, and with that how much noise it
        // amplifies.
        const float s = (0.2f * F + 0.8f) * 0.75f + 0.25f;
        float L[256];
        for (int k = 0; k < 256; ++k) {
            const float W = k < darkMean ? R[q + 1][256 - ref + k] : R[0][256 - ref + k];
            float l = k < D ? (1.0f + 2.0f * s * W) * (0.5f * s + 0.5f) : 1.75f;
            L[k] = std::min(l, k < 16 ? 1.75f : 2.45f);
        }
        // How far the tile lies below the picture's target brightness. Dark tiles get a positive
        // lift, bright ones lose at most 4.
        const float o = static_cast<float>(std::max(meanLuma - ((m + q) >> 1), -4)) * m_liftGain;
        float lift;
        int spread;
        // The lift is handed out over the lowest levels from 16 up, so the curve rises early and
        // stays raised. With a positive exposure it is at most 16 and adds 1 per level. Otherwise
        // it is spread twice as wide at 0.5 per level: an exposure of -36 and o = 40 give a lift
        // of 40 over levels 16..95.
        if (exposure > 0 && o > 0) {
            lift = std::min(16.0f, o);
            spread = static_cast<int>(lift);
        } else {
            lift = std::min(static_cast<float>(16 - exposure), o);
            spread = static_cast<int>(2.0f * lift);
        }

        // BuildTileLut.
        const float area = static_cast<float>((right - left) * (bottom - top));
        float v[256], c[256];
        // Scaled so that an even histogram has 1 at each level, whatever the size of the cut tile;
        // the 256 values add up to 256.
        for (int k = 0; k < 256; ++k) v[k] = static_cast<float>(h[k]) * 256.0f / area;
        float excess = 0.0f, outside = 0.0f;
        for (int k = 16; k <= 235; ++k) {
            // Pulls the histogram towards 1 before the ceiling applies: a peak of 3 becomes 1.75,
            // an empty level 0.625. What is taken off or added is kept in the excess and shared
            // out below.
            c[k] = std::min(0.375f * v[k] + 0.625f, L[k]);
            excess += v[k] - c[k];
        }
        for (int k = 0; k < 16; ++k) outside += v[k];
        for (int k = 236; k < 256; ++k) outside += v[k];
        // Spreads the remainder evenly over the 220 levels 16..235. The 36 stands for the 256 -
        // 220 levels outside that range. After this, the steps c + rate, lift included, add up to
        // 256 - 36 = 220, so K climbs from 16 to 236 for any histogram and the clamp brings the
        // last entry to 235.
        const float rate = (excess + outside - lift - 36.0f) / 220.0f;
        if (spread > 0)
            for (int k = 16; k < 16 + spread && k <= 235; ++k)
                c[k] += lift / static_cast<float>(spread);
        // Tables are stored level by level: entry k of all tiles, then entry k + 1. The blend
        // needs one level from sixteen neighbouring tiles, and these lie close together this way.
        uint8_t* lut = m_newLuts.data() + static_cast<size_t>(j) * m_tilesX + i;
        float K = 16.0f;
        for (int k = 0; k < 16; ++k) lut[k * tiles] = static_cast<uint8_t>(k);
        for (int k = 16; k <= 235; ++k) {
            K += c[k] + rate;
            // Only the shift kk - k is scaled by the strength, with 128 as the full effect. For k
            // = 60 and kk = 80, strength 128 gives 80, 64 gives 70 and 256 gives 100.
            const int kk = static_cast<int>(std::nearbyint(K));
            lut[k * tiles] =
                static_cast<uint8_t>(Clamp(((kk - k) * strength + 128 * k) >> 7, 0, 235));
        }
        for (int k = 236; k < 256; ++k) lut[k * tiles] = static_cast<uint8_t>(k);
    }
}

void CAutoLightEngine::SmoothTileLuts() {
    const size_t n = static_cast<size_t>(m_tilesX) * m_tilesY * 256;
    uint8_t* t = m_tileLuts.data();
    const uint8_t* nw = m_newLuts.data();
    // The first tables after a sizing are taken whole; blending them with the fill value would
    // brighten the first pictures.
    if (t[0] == 255) {
        std::memcpy(t, nw, n);
        return;
    }
    // Each build moves the tables a third of the way, which prevents flicker when the picture's
    // statistics jump. An entry of 100 with a new value of 130 goes to 110, then to 116.
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>((nw[i] + 2 * t[i]) / 3);
}

void CAutoLightEngine::ApplyStripe(int j, int p) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight, step = m_step, tilesX = m_tilesX;
    const size_t tiles = static_cast<size_t>(tilesX) * m_tilesY;
    const int16_t* w4 = m_window4.data();
    const int y0 = j * step, bh = std::min(step, H16 - y0);
    for (int k = 0; k * step < W16; ++k) {
        const int x0 = k * step, bw = std::min(step, W16 - x0);
        // The first of the 4 x 4 tiles over block (k, j). The tile at column tx and row ty of that
        // group lies tx + ty * tilesX entries further, in the order of m_window4; the three extra
        // tiles per direction keep this inside the table at the right and bottom edges.
        const uint8_t* luts = m_tileLuts.data() + static_cast<size_t>(j) * tilesX + k;
        // For p = 2 only even rows are mapped, and the kernel gets the same step for the columns.
        // Stripes and blocks start at multiples of 4, so these are even positions of the whole
        // picture, as UpsampleRowPair expects.
        for (int y = 0; y < bh; y += p) {
            const size_t row = static_cast<size_t>(y0 + y) * W16 + x0;
            m_kernels->blendRow(m_in->Y() + row, m_out->Y() + row, bw, p, luts, tiles, tilesX,
                                w4 + static_cast<size_t>(y) * step * 16);
        }
    }
}

// Rows 2j and 2j + 1: their own deltas from the mapped even positions of
// rows 2j and 2j + 2, so pairs can be done in any order. A pair writes the
// odd columns of its even row and the whole odd row; it reads only the even
// columns of the even rows.
void CAutoLightEngine::UpsampleRowPair(int y, int16_t* rowA, int16_t* rowB) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight;
    const uint8_t* in = m_in->Y();
    uint8_t* out = m_out->Y();
    // The deltas of an even row: measured at even columns, between them
    // interpolated, the last column copied from its left neighbour.
    auto evenDeltas = [&](int r, int16_t* d) {
        const uint8_t* i = in + static_cast<size_t>(r) * W16;
        const uint8_t* o = out + static_cast<size_t>(r) * W16;
        for (int x = 0; x < W16; x += 2) d[x] = static_cast<int16_t>(o[x] - i[x]);
        for (int x = 1; x < W16 - 1; x += 2)
            d[x] = static_cast<int16_t>((d[x - 1] + d[x + 1] + 1) >> 1);
        d[W16 - 1] = d[W16 - 2];
    };
    auto write = [&](int r, const int16_t* d, int from, int stepX) {
        const uint8_t* i = in + static_cast<size_t>(r) * W16;
        uint8_t* o = out + static_cast<size_t>(r) * W16;
        for (int x = from; x < W16; x += stepX)
            o[x] = static_cast<uint8_t>(Clamp(i[x] + d[x], 0, 255));
    };
    evenDeltas(y, rowA);
    const int odd = y + 1;
    if (odd >= H16) {
        write(y, rowA, 1, 2);
        return;
    }
    if (odd == H16 - 1) {  // the last row copies the row above
        write(y, rowA, 1, 2);
        write(odd, rowA, 0, 1);
        return;
    }
    evenDeltas(y + 2, rowB);
    const uint8_t* i = in + static_cast<size_t>(odd) * W16;
    uint8_t* o = out + static_cast<size_t>(odd) * W16;
    // Interpolates the change in brightness, not the picture, and adds it to the full-size input,
    // so fine detail survives the half-size lookup. An even column takes the mean of the deltas
    // above and below, an odd one the mean of its four measured neighbours: 4, 6, 8 and 10 give
    // (28 + 2) >> 2 = 7.
    for (int x = 0; x < W16; ++x) {
        int d;
        if (!(x & 1) || x == W16 - 1)
            d = (rowA[x] + rowB[x] + 1) >> 1;
        else
            d = (rowA[x - 1] + rowA[x + 1] + rowB[x - 1] + rowB[x + 1] + 2) >> 2;
        o[x] = static_cast<uint8_t>(Clamp(i[x] + d, 0, 255));
    }
    write(y, rowA, 1, 2);
}

// ---- chroma ----------------------------------------------------------------------------

void CAutoLightEngine::CompensateChromaRow(int i) {
    const int W16 = m_alignedWidth, cw = W16 / 2;
    const int16_t(*gainIndex)[256] = kvlx::GainIndexTable();
    const uint8_t(*nearGrey)[256] = kvlx::NearGreyTable();
    {
        const uint8_t* yi = m_in->Y() + static_cast<size_t>(2 * i) * W16;
        const uint8_t* yo = m_out->Y() + static_cast<size_t>(2 * i) * W16;
        const uint8_t* ui = m_in->U() + static_cast<size_t>(i) * cw;
        const uint8_t* vi = m_in->V() + static_cast<size_t>(i) * cw;
        uint8_t* uo = m_out->U() + static_cast<size_t>(i) * cw;
        uint8_t* vo = m_out->V() + static_cast<size_t>(i) * cw;
        for (int j = 0; j < cw; ++j) {
            // The luma of the group's top left pixel, before and after mapping, chooses the gain,
            // so that colour follows the change in brightness. Levels are counted from 16 and held
            // at 4 or more, which keeps near-black pixels from asking for extreme ratios: 16 and
            // 18 both count as 4.
            const int a = std::max(yi[2 * j] - 16, 4), b = std::max(yo[2 * j] - 16, 4);
            const uint8_t* gain = m_chromaGainTable[gainIndex[a][b]];
            const int U = ui[j], V = vi[j];
            int Uo = gain[U], Vo = gain[V];
            // Reddish samples keep 55/64 of the gained difference and never
            // lose red.
            if (V > 132 && V - 128 > std::abs(U - 128))
                Vo = std::max(V, ((55 * Vo - 7040) >> 6) + 128);
            // s is the distance from grey of the input, not of the gained values. The red rule
            // needs V of at least 133, which makes s at least 5, so a sample can meet only one of
            // the two rules.
            const int s = std::abs(U - 128) + std::abs(V - 128);
            if (s < 5) {
                Uo = nearGrey[s][Uo];
                Vo = nearGrey[s][Vo];
            }
            uo[j] = static_cast<uint8_t>(Uo);
            vo[j] = static_cast<uint8_t>(Vo);
        }
    }
}

// ---- temporal denoise -------------------------------------------------------------------

void CAutoLightEngine::BlurBand(bool box, bool five, const uint8_t* src, uint8_t* dst, int w, int h,
                                int y0, int y1, int16_t* ring) const {
    BlurRowBand(GetBlurKernels(true), five, box, src, w, dst, w, w, h, y0, y1, ring,
                m_alignedWidth);
}

void CAutoLightEngine::RunMotionPass() {
    // Set for each picture, because TemporalDenoise swaps the luma history with the filtered plane
    // and an address kept from the last frame would be the wrong buffer.
    m_search.m_pCurrent = m_in->Y();
    m_search.m_pReference = m_historyY.data();
    if (m_parallelMotion) {
        RunPhase(kMotionMeasure);
        // The anchor is chosen and the sweep prepared on the calling thread between the two
        // phases, when the measurements of all rows are complete and no worker is running.
        m_motionPass.ChooseAnchor();
        m_motionPass.StartSweep();
        RunPhase(kMotionSweep);
    } else {
        m_search.SelectAnchor();
        m_search.Sweep();
    }
    m_search.ProjectField();
}

// A 3x3 weighted mean of the searched vectors (4 centre, 2 edge, 1 diagonal
// neighbours; the grid's edges and corners leave out what lies outside),
// components pointing out of the picture limited to 0 on the grid's edges,
// then the rounded mean of the smoothed field.
void CAutoLightEngine::SmoothVectors() {
    const int across = m_search.m_blocksAcross, down = m_search.m_blocksDown;
    const BlockMotionRecord* rec = m_search.m_pBlocks;
    MotionVector* out = m_vectors.data();
    int64_t sumX = 0, sumY = 0;
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx) {
            const bool left = bx == 0, right = bx == across - 1, top = by == 0,
                       bottom = by == down - 1;
            auto at = [&](int dx, int dy, bool y) {
                const BlockMotionRecord& r = rec[(bx + dx) + (by + dy) * across];
                return y ? r.m_mvY : r.m_mvX;
            };
            int v[2];
            for (int c = 0; c < 2; ++c) {
                const bool y = c == 1;
                const int centre = at(0, 0, y);
                // A corner has only two direct neighbours; it weighs them 1 each against 2 for the
                // centre and leaves out the diagonal one.
                if ((left || right) && (top || bottom)) {
                    const int ex = at(left ? 1 : -1, 0, y), ey = at(0, top ? 1 : -1, y);
                    v[c] = (2 * centre + ex + ey + 2) / 4;
                    continue;
                }
                int sum = 4 * centre, weight = 4;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if ((!dx && !dy) || bx + dx < 0 || bx + dx >= across || by + dy < 0 ||
                            by + dy >= down)
                            continue;
                        const int w = dx && dy ? 1 : 2;
                        sum += w * at(dx, dy, y);
                        weight += w;
                    }
                // Away from the corners the weights add up to 16 inside the grid and to 12 on an
                // edge, where two diagonal and one direct neighbour are missing. The added 8 or 6
                // is half the divisor, for rounding.
                v[c] = weight == 16 ? (sum + 8) / 16 : (sum + 6) / 12;
            }
            if (left) v[0] = std::max(v[0], 0);
            if (right) v[0] = std::min(v[0], 0);
            if (top) v[1] = std::max(v[1], 0);
            if (bottom) v[1] = std::min(v[1], 0);
            out[bx + by * across] = MotionVector{v[0], v[1]};
            sumX += v[0];
            sumY += v[1];
        }
    const int64_t n = static_cast<int64_t>(across) * down;
    m_globalX = static_cast<int32_t>((sumX + n / 2) / n);
    m_globalY = static_cast<int32_t>((sumY + n / 2) / n);
}

void CAutoLightEngine::DenoiseLumaRow(int y, kvlx::DenoiseBlock* groups) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight;
    const int across = m_search.m_blocksAcross;
    const int by = std::min(y / 16, m_search.m_blocksDown - 1);
    const bool innerRow = y > 16 && y < H16 - 16;
    for (int bx = 0; bx < across; ++bx) {
        const int x = bx * 16, index = bx + by * across;
        const BlockMotionRecord& rec = m_search.m_pBlocks[index];
        // A copy: the replacement below holds for this luma row only, and the chroma pass goes on
        // using the smoothed vector.
        MotionVector v = m_vectors[index];
        kvlx::DenoiseBlock& g = groups[bx];
        g.bestSad = rec.m_bestSad;
        g.activity = rec.m_activity;
        g.t0 = 4;
        g.t1 = 12;
        g.t2 = 24;
        // A busy block with a poor match, both measures above 400, takes the picture's mean vector
        // if its own is within 2 of it on both axes, and t1 rises from 12 to 16. With a mean of
        // (3, 0), a block at (5, -1) is moved to (3, 0). The picture's border is left out: x > 16
        // excludes the first two block columns, the other bound the last one.
        if (innerRow && x > 16 && x < W16 - 16 && std::abs(v.x - m_globalX) < 3 &&
            std::abs(v.y - m_globalY) < 3 && rec.m_bestSad > 400 && rec.m_activity > 400) {
            v = MotionVector{m_globalX, m_globalY};
            g.t1 = 16;
        }
        g.vx = v.x;
        g.vy = v.y;
        // The gate looks at the vector in use, and a group whose compensated
        // samples would leave the plane passes unchanged.
        g.pass = std::abs(v.x) + std::abs(v.y) >= 16 || y + v.y < 0 || y + v.y > H16 - 1 ||
                 x + v.x < 0 || x + 15 + v.x > W16 - 1;
    }
    const size_t r = static_cast<size_t>(y) * W16;
    m_kernels->denoiseLumaRow(m_in->Y() + r, m_out->Y() + r, m_historyY.data() + r, W16,
                              m_filteredY.data() + r, groups, W16);
}

void CAutoLightEngine::DenoiseChromaRow(int y, kvlx::DenoiseBlock* groups) {
    const int cw = m_alignedWidth / 2, ch = m_alignedHeight / 2;
    const int across = m_search.m_blocksAcross;
    const int by = std::min(2 * y / 16, m_search.m_blocksDown - 1);
    for (int bx = 0; bx < across; ++bx) {
        const MotionVector v = m_vectors[bx + by * across];
        // Chroma has half the resolution, so vectors are halved, towards zero: -3 becomes -1. A
        // block is 8 chroma samples wide. The limit of 16 below still looks at the full luma
        // vector, so that luma and chroma judge fast motion by the same measure.
        const int hx = v.x / 2, hy = v.y / 2, x = bx * 8;
        kvlx::DenoiseBlock& g = groups[bx];
        g.vx = hx;
        g.vy = hy;
        g.pass = std::abs(v.x) + std::abs(v.y) >= 16 || y + hy >= ch || y + hy < 0 || x + hx < 0 ||
                 x + 7 + hx > cw - 1;
    }
    const size_t r = static_cast<size_t>(y) * cw;
    m_kernels->denoiseChromaRow(m_in->U() + r, m_out->U() + r, m_historyU.data() + r, cw, groups,
                                cw);
    m_kernels->denoiseChromaRow(m_in->V() + r, m_out->V() + r, m_historyV.data() + r, cw, groups,
                                cw);
}

void CAutoLightEngine::TemporalDenoise() {
    const size_t luma = static_cast<size_t>(m_alignedWidth) * m_alignedHeight;
    if (!m_historyValid) {
        // Nothing to filter against yet: this picture starts the history.
        std::memcpy(m_historyY.data(), m_in->Y(), luma);
        std::memcpy(m_historyU.data(), m_in->U(), luma / 4);
        std::memcpy(m_historyV.data(), m_in->V(), luma / 4);
        m_historyValid = true;
        return;
    }
    // The blurred planes are only a second difference measure; the stages
    // after this one overwrite m_out.
    RunPhase(kDenoiseBlur);
    // The search has to see m_in before the luma phase changes it, and it fills the block records
    // that SmoothVectors and the luma rows read.
    RunMotionPass();
    SmoothVectors();
    // Each sample is read and written in place, so the picture needs no
    // unfiltered copy: cur is m_in's own sample before its row is written.
    RunPhase(kDenoiseLuma);
    // The recursion runs on the fully filtered signal; the picture passed on
    // is the blend.
    m_historyY.swap(m_filteredY);
    RunPhase(kDenoiseChroma);
    // The chroma history is replaced only after the phase has read the old one. Unlike luma, it
    // keeps the very samples that are passed on.
    std::memcpy(m_historyU.data(), m_in->U(), luma / 4);
    std::memcpy(m_historyV.data(), m_in->V(), luma / 4);
}

// ---- the one-shot pass over dark pixels -------------------------------------------------

void CAutoLightEngine::ReseedAfterReset() {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight, cw = W16 / 2, ch = H16 / 2;
    const size_t luma = static_cast<size_t>(W16) * H16;
    uint8_t* in = m_in->Y();
    uint8_t* dark = m_darkCopy.data();
    uint8_t* edge = m_edgeMap.data();
    // Brightened everywhere: the bright values only enter the edge strength
    // next to them, and one rule for every pixel keeps the pass simple.
    const uint8_t* brighten = kvlx::BrightenTable();
    for (size_t i = 0; i < luma; ++i) dark[i] = brighten[in[i]];
    kvlx::EdgeMap(*m_kernels, dark, edge, W16, H16, W16);
    const int g = m_tileSize;
    int16_t* ring = BlurRing(0);
    // The blur grows with the picture through the tile size: 240 rows give g = 64 and a plain
    // copy, 1080 rows give 272 and a blur, and from 350 up the five flag is set as well.
    if (g < 150)
        std::memcpy(m_blurY.data(), in, luma);
    else
        BlurBand(true, g >= 350, in, m_blurY.data(), W16, H16, 0, H16, ring);
    BlurBand(false, true, m_in->U(), m_out->U(), cw, ch, 0, ch, ring);
    BlurBand(false, true, m_in->V(), m_out->V(), cw, ch, 0, ch, ring);
    // The edge map is done with the brightened values, so this buffer now takes the unfiltered
    // luma. The strong filter reads its neighbourhood from here, since m_in is overwritten on the
    // way and smoothed pixels would otherwise feed into the next ones.
    std::memcpy(dark, in, luma);
    m_edgeTableFine->SetStride(W16);
    m_edgeTableStrong->SetStride(W16);

    // Counters of how recently a pixel nearby was left alone: one per column
    // and one along the row. A pixel next to an edge is smoothed only when
    // nothing around it was skipped lately.
    int32_t* column = m_columnCounters.data();
    std::fill(column, column + W16, 2);
    const uint8_t* blurY = m_blurY.data();
    // Runs on one thread in reading order, because the counters carry over from pixel to pixel and
    // from row to row. The column bounds keep x - 1 and x + 1 inside the counter array.
    for (int y = 1; y <= H16 - 3; ++y) {
        int r = 2;
        const size_t row = static_cast<size_t>(y) * W16;
        for (int x = 1; x <= W16 - 2; ++x) {
            const size_t i = row + x;
            if (in[i] >= 80) continue;
            const int E = edge[i];
            // A clear edge is left alone and sets both counters to 2, which protects the weaker
            // edge pixels that follow it to the right and below.
            if (E >= 50) {
                column[x] = 2;
                r = 2;
                continue;
            }
            if (E <= 15) {
                in[i] = m_edgeTableStrong->FilterPixel(dark + i);
            } else if (r > 0 || column[x - 1] > 0 || column[x] > 0 || column[x + 1] > 0) {
                --column[x - 1];
                --column[x];
                --column[x + 1];
                --r;
                continue;
            } else {
                in[i] = m_edgeTableFine->FilterPixel(blurY + i);
            }
            // A smoothed pixel clears its counters, so smoothing can continue into neighbours of
            // medium edge strength.
            column[x] = 0;
            r = 0;
            // Each chroma sample belongs to four pixels; the one at even coordinates decides, and
            // takes the blurred value that was prepared in m_out.
            if (!(y & 1) && !(x & 1)) {
                const size_t c = static_cast<size_t>(y / 2) * cw + x / 2;
                m_in->U()[c] = m_out->U()[c];
                m_in->V()[c] = m_out->V()[c];
            }
        }
    }
}

// ---- sharpening ----------------------------------------------------------------------------

// Band `index` of `count` of m_out luma = the 3x3 smoothing of m_in luma:
// a horizontal pass into a ring of three rows, then the vertical one. Rows
// 0, 1, H16 - 2 and H16 - 1 take the input rows, and so do the horizontal
// rows at those places.
void CAutoLightEngine::PreSmoothBand(int index, int count) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight;
    // Contiguous bands let a worker reuse filtered rows from one row to the next. At its borders a
    // band filters the neighbouring input rows itself, so it waits for no other band.
    const int y0 = H16 * index / count, y1 = H16 * (index + 1) / count;
    if (y0 >= y1) return;
    const uint8_t* in = m_in->Y();
    uint8_t* out = m_out->Y();
    uint8_t* ring = m_smoothRings.data() + static_cast<size_t>(index) * 3 * W16;
    auto inRow = [&](int y) { return in + static_cast<size_t>(y) * W16; };
    auto horizontal = [&](int y) -> const uint8_t* {
        if (y < 2 || y > H16 - 3) return inRow(y);
        // Three consecutive rows fall into three different slots. Filtering row y + 1 overwrites
        // row y - 2, which is no longer needed.
        uint8_t* p = ring + static_cast<size_t>(y % 3) * W16;
        m_kernels->smoothHorizontal(inRow(y), p, W16);
        return p;
    };
    const uint8_t* rows[3] = {nullptr, nullptr, nullptr};
    int have = -10;  // the row whose horizontal pass rows[1] holds
    for (int y = y0; y < y1; ++y) {
        uint8_t* o = out + static_cast<size_t>(y) * W16;
        if (y < 2 || y > H16 - 3) {
            std::memcpy(o, inRow(y), W16);
            continue;
        }
        // Moving down by one row keeps two of the three filtered rows: from row 10 to row 11 only
        // row 12 is new. At the start of a band, or after the copied top rows, all three have to
        // be made.
        if (have == y - 1) {
            rows[0] = rows[1];
            rows[1] = rows[2];
            rows[2] = horizontal(y + 1);
        } else {
            rows[0] = horizontal(y - 1);
            rows[1] = horizontal(y);
            rows[2] = horizontal(y + 1);
        }
        have = y;
        m_kernels->smoothVertical(rows[0], rows[1], rows[2], o, W16);
    }
}
