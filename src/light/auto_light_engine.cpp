#include "light/auto_light_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>
#include <cstdlib>

#include "light/auto_light_tables.h"
#include "platform/platform.h"

namespace {

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Floor division by a positive divisor.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

CAutoLightEngine::CAutoLightEngine() : m_kernels(&kvlx::AutoLightKernelsBest()) {
    const int count = std::min(std::max(vxp::GetProcessorCount(), 1), 8);
    void* contexts[8];
    for (int i = 0; i < 8; ++i) {
        m_workerArgs[i] = WorkerArg{i, 0, this};
        contexts[i] = &m_workerArgs[i];
    }
    // Only workers that started take part; with none the caller does the work.
    m_workerCount = StartWorkers(m_workers, count, &CAutoLightEngine::WorkerProc, contexts);
    SetStrength(96);
    BuildContrastTables(m_strength.load(std::memory_order_relaxed));
    m_tablesStale.store(false, std::memory_order_relaxed);
}

CAutoLightEngine::~CAutoLightEngine() {
    for (int i = 0; i < m_workerCount; ++i) m_workers[i].Stop();
}

// ---- settings ---------------------------------------------------------------

void CAutoLightEngine::SetStrength(int s) {
    const int strength =
        m_mode.load(std::memory_order_relaxed) == 1 ? Clamp(s + 128, 128, 384) : Clamp(s, 0, 256);
    m_strength.store(strength, std::memory_order_relaxed);
    const int c =
        strength >= 128 ? 72 + (12 * strength - 1536) / 128 : 72 - (9216 - 72 * strength) / 128;
    m_curve.SetStrength(c);
    // The chroma tables follow on the frame path, before the next frame.
    m_tablesStale.store(true, std::memory_order_release);
}

int CAutoLightEngine::GetStrength(int* out) const {
    const int s = m_strength.load(std::memory_order_relaxed);
    const int v = m_mode.load(std::memory_order_relaxed) == 1 ? s - 128 : s;
    if (out) *out = v;
    return v;
}

void CAutoLightEngine::SetMode(int m) {
    const int mode = m_mode.load(std::memory_order_relaxed);
    if (mode == 0 && m == 1) {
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

void CAutoLightEngine::BuildContrastTables(int strength) {
    const double g =
        1.0 + (std::min(strength, 128) * 0.2 + std::max(strength - 128, 0) * 0.15) / 128.0;
    m_contrastGain = static_cast<float>(g);
    const float p = 1.0f / m_contrastGain;
    for (int x = 0; x < 256; ++x)
        m_sCurve[x] = static_cast<uint8_t>(
            x < 128 ? 128 - static_cast<int>(128.0f * std::pow((128 - x) / 128.0f, p))
                    : 128 + static_cast<int>(128.0f * std::pow((x - 128) / 128.0f, p)));
    for (int k = 0; k < 256; ++k)
        for (int x = 0; x < 256; ++x) {
            const int sum = m_sCurve[x] + 129 + FloorDiv(k * (x - 128) + 32, 64);
            m_chromaGainTable[k][x] = static_cast<uint8_t>(Clamp(sum / 2, 0, 255));
        }
}

// ---- sizing -------------------------------------------------------------------

void CAutoLightEngine::SetSize(const SizeRecord& size) {
    if (size.width == m_width && size.height == m_height && size.format == m_formatWord &&
        (m_bypass ? m_width > 0 : m_in != nullptr))
        return;
    const int W = size.width, H = size.height;
    if (W < 32 || H < 32 || W > 8192 || H > 8192) {
        m_width = W;
        m_height = H;
        m_bypass = true;
        return;
    }
    const int W16 = (W + 15) & ~15, H16 = (H + 15) & ~15;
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
    deltaRows.Allocate(2 * 8 * static_cast<size_t>(W16), 16, true);
    const int blocksX = (W16 + step - 1) / step, blocksY = (H16 + step - 1) / step;
    vxp::AlignedBuffer<int32_t> blockHist;
    blockHist.Allocate(static_cast<size_t>(blocksX) * blocksY * 256, 16, true);
    if (m_failNextSetSize) {
        m_failNextSetSize = false;
        throw std::bad_alloc();
    }
    std::memset(tileLuts.data(), 255, luts);

    FrameInfo info;
    info.m_width = W;
    info.m_height = H;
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
    BuildTileWindow();
    m_bypass = false;
}

void CAutoLightEngine::BuildTileWindow() {
    const int g = m_tileSize, step = m_step;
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
    int16_t* w4 = m_window4.data();
    for (int y = 0; y < step; ++y)
        for (int x = 0; x < step; ++x)
            for (int ty = 0; ty < 4; ++ty)
                for (int tx = 0; tx < 4; ++tx)
                    *w4++ = w[static_cast<size_t>((3 - ty) * step + y) * g + (3 - tx) * step + x];
}

// ---- frame path -------------------------------------------------------------------

bool CAutoLightEngine::Process(CFrameView* view) {
    if (m_bypass || !view || !view->m_y || !view->m_u || !view->m_v) return false;
    if (view->m_width != m_width || view->m_height != m_height || view->m_stride < m_width)
        return false;
    if (m_tablesStale.exchange(false, std::memory_order_acquire))
        BuildContrastTables(m_strength.load(std::memory_order_relaxed));
    if (m_resetRequested.exchange(false, std::memory_order_acquire)) m_fastFrameCounter = 0;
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

void CAutoLightEngine::RunFull() {
    m_processRect = vxp::Rect{0, 0, m_alignedWidth, m_alignedHeight};
    MeasureLuma();
    m_saturationFactor =
        kvlx::MeasureSaturation(m_in->Y(), m_in->U(), m_in->V(), m_alignedWidth, m_alignedHeight);
    m_curve.SetSaturationFactor(m_saturationFactor);
    if (m_curve.ComputeTables(m_in->Y())) RunPhase(kMapCurve);
    RunPhase(kTileTables);
    SmoothTileLuts();
    RunPhase(kApply);
    RunPhase(kChroma);
}

void CAutoLightEngine::RunFast() {
    m_processRect = vxp::Rect{0, 0, m_alignedWidth, m_alignedHeight};
    MeasureLuma();
    m_saturationFactor =
        kvlx::MeasureSaturation(m_in->Y(), m_in->U(), m_in->V(), m_alignedWidth, m_alignedHeight);
    m_curve.SetSaturationFactor(m_saturationFactor);
    if (m_curve.ComputeTables(m_in->Y())) RunPhase(kMapCurve);
    if (m_fastFrameCounter % 4 == 0) {
        RunPhase(kTileTables);
        SmoothTileLuts();
    }
    // Wraps long before overflow without changing the four-frame cycle.
    m_fastFrameCounter = (m_fastFrameCounter + 1) % 4;
    RunPhase(kApplyEven);
    RunPhase(kUpsample);
    RunPhase(kChroma);
}

void CAutoLightEngine::MeasureLuma() {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight;
    const int top = m_processRect.top, bottom = m_processRect.bottom;
    const uint8_t* y = m_in->Y();
    int32_t* counts = m_in->m_stats[0].counts;
    std::fill(counts, counts + 256, 0);
    int64_t n = 0;
    for (int i = top; i < bottom; i += 4)
        for (int x = 0; x < W16; x += 4) ++counts[y[static_cast<size_t>(i) * W16 + x]], ++n;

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
    const int f = std::min(w + (b - 16) / 2 - 235, 12);
    const int k = std::min(Clamp((e - 16) / 2 + h - 235, -36, 36), -24);
    m_exposure = std::max(f, k);
    m_meanLuma = Clamp(M, 64, 140);
}

// ---- the pool -------------------------------------------------------------------

uint32_t CAutoLightEngine::WorkerProc(void* argument) {
    WorkerArg* arg = static_cast<WorkerArg*>(argument);
    auto job = [](void* context) {
        const WorkerArg* a = static_cast<const WorkerArg*>(context);
        a->engine->RunWorkerShare(a->mode, a->index, a->engine->m_workerCount);
    };
    return arg->engine->m_workers[arg->index].RunPoolLoop(job, argument);
}

void CAutoLightEngine::RunPhase(int mode) {
    if (mode == kTileTables) {
        ++m_tableBuilds;
        RunPhase(kBlockHistograms);
    }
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
        for (int x = 0; x < W16; x += 4) hist[(x / step) * 256 + row[x]] += 16;
    }
}

void CAutoLightEngine::BuildTileRow(int j) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight, step = m_step, g = m_tileSize;
    const uint8_t* root = kvlx::SqrtTable();
    const float(*TA)[256] = kvlx::TileDarknessA();
    const float(*TB)[256] = kvlx::TileDarknessB();
    const float(*R)[512] = kvlx::BinWeightTable();
    const size_t tiles = static_cast<size_t>(m_tilesX) * m_tilesY;
    const int darkMean = m_darkMean, meanLuma = m_meanLuma, exposure = m_exposure;
    const int ref = (3 * darkMean + meanLuma) / 4;
    const int D = std::max(m_highlightMean, 210);
    const int strength = m_frameStrength;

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
        int64_t total = 0, weighted = 0;
        for (int k = 0; k < 256; ++k) total += h[k], weighted += static_cast<int64_t>(k) * h[k];
        const int m = static_cast<int>(weighted / total);
        // Sums of squares pass 32 bits on large tiles.
        int64_t sq = 0;
        for (int k = 0; k < 256; ++k) sq += static_cast<int64_t>((k - m) * (k - m)) * h[k];
        const int variance = static_cast<int>(static_cast<float>(sq) / static_cast<float>(total));
        const int sd = root[Clamp(variance, 0, 65535)];
        int q = m;
        if (sd > 30) {
            int64_t lowSum = 0, lowN = 0;
            for (int k = 0; k < m; ++k) lowSum += static_cast<int64_t>(k) * h[k], lowN += h[k];
            if (lowN) q = static_cast<int>(lowSum / lowN);
        }
        const float F = q >= darkMean ? TA[q][ref] : TB[q][ref];
        const float s = (0.2f * F + 0.8f) * 0.75f + 0.25f;
        float L[256];
        for (int k = 0; k < 256; ++k) {
            const float W = k < darkMean ? R[q + 1][256 - ref + k] : R[0][256 - ref + k];
            float l = k < D ? (1.0f + 2.0f * s * W) * (0.5f * s + 0.5f) : 1.75f;
            L[k] = std::min(l, k < 16 ? 1.75f : 2.45f);
        }
        const float o = static_cast<float>(std::max(meanLuma - ((m + q) >> 1), -4)) * m_liftGain;
        float lift;
        int spread;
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
        for (int k = 0; k < 256; ++k) v[k] = static_cast<float>(h[k]) * 256.0f / area;
        float excess = 0.0f, outside = 0.0f;
        for (int k = 16; k <= 235; ++k) {
            c[k] = std::min(0.375f * v[k] + 0.625f, L[k]);
            excess += v[k] - c[k];
        }
        for (int k = 0; k < 16; ++k) outside += v[k];
        for (int k = 236; k < 256; ++k) outside += v[k];
        const float rate = (excess + outside - lift - 36.0f) / 220.0f;
        if (spread > 0)
            for (int k = 16; k < 16 + spread && k <= 235; ++k)
                c[k] += lift / static_cast<float>(spread);
        uint8_t* lut = m_newLuts.data() + static_cast<size_t>(j) * m_tilesX + i;
        float K = 16.0f;
        for (int k = 0; k < 16; ++k) lut[k * tiles] = static_cast<uint8_t>(k);
        for (int k = 16; k <= 235; ++k) {
            K += c[k] + rate;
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
    if (t[0] == 255) {
        std::memcpy(t, nw, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>((nw[i] + 2 * t[i]) / 3);
}

void CAutoLightEngine::ApplyStripe(int j, int p) {
    const int W16 = m_alignedWidth, H16 = m_alignedHeight, step = m_step, tilesX = m_tilesX;
    const size_t tiles = static_cast<size_t>(tilesX) * m_tilesY;
    const int16_t* w4 = m_window4.data();
    const int y0 = j * step, bh = std::min(step, H16 - y0);
    for (int k = 0; k * step < W16; ++k) {
        const int x0 = k * step, bw = std::min(step, W16 - x0);
        const uint8_t* luts = m_tileLuts.data() + static_cast<size_t>(j) * tilesX + k;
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
            const int a = std::max(yi[2 * j] - 16, 4), b = std::max(yo[2 * j] - 16, 4);
            const uint8_t* gain = m_chromaGainTable[gainIndex[a][b]];
            const int U = ui[j], V = vi[j];
            int Uo = gain[U], Vo = gain[V];
            // Reddish samples keep 55/64 of the gained difference and never
            // lose red.
            if (V > 132 && V - 128 > std::abs(U - 128))
                Vo = std::max(V, ((55 * Vo - 7040) >> 6) + 128);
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
