#include "denoise/fast_denoise_engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "framework/error_callback.h"
#include "kernels/picture_copy.h"
#include "kernels/scratch_blur.h"
#include "platform/platform.h"

namespace {

constexpr int kSearchRange = 31;

int Align16(int v) { return (v + 15) & ~15; }

// Rows [first, last) of band `index` of `count` over `rows` rows, in order.
void Band(int index, int count, int rows, int* first, int* last) {
    *first = static_cast<int>(int64_t(rows) * index / count);
    *last = static_cast<int>(int64_t(rows) * (index + 1) / count);
}

void CopyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int first,
              int last, int width) {
    for (int j = first; j < last; ++j)
        std::memcpy(dst + j * dstStride, src + j * srcStride, static_cast<size_t>(width));
}

}  // namespace

CFastDenoiseEngine::CFastDenoiseEngine(int workers) : m_kernels(&fastdn::GetFastDenoiseKernels()) {
    m_workerCount = workers > 0 ? workers : std::max(1, vxp::GetProcessorCount());
    m_workers = std::make_unique<CWorkerThread[]>(static_cast<size_t>(m_workerCount));
    m_args = std::make_unique<WorkerArg[]>(static_cast<size_t>(m_workerCount));
    for (int i = 0; i < m_workerCount; ++i) m_args[i] = WorkerArg{i, this};
}

void CFastDenoiseEngine::StartPool() {
    std::vector<void*> contexts(static_cast<size_t>(m_workerCount));
    for (int i = 0; i < m_workerCount; ++i) contexts[i] = &m_args[i];
    m_poolStarted = true;
    m_running = StartWorkers(m_workers.get(), m_workerCount, &WorkerProc, contexts.data());
}

CFastDenoiseEngine::~CFastDenoiseEngine() {
    // The workers go first: they hold pointers into this engine.
    m_quit.store(true, std::memory_order_release);
    m_go.Publish(++m_generation);
    StopWorkerThreads(m_workers.get(), m_workerCount);
}

uint32_t CFastDenoiseEngine::WorkerProc(void* argument) {
    auto* a = static_cast<WorkerArg*>(argument);
    CFastDenoiseEngine* e = a->engine;
    // Generations advance one at a time: the caller publishes the next only
    // once every worker has finished this one.
    int seen = 0;
    for (;;) {
        e->m_go.WaitUntil([seen](int g) { return g != seen; });
        seen = e->m_go.Load();
        if (e->m_quit.load(std::memory_order_acquire)) return 0;
        try {
            e->DoJob(e->m_job.load(std::memory_order_relaxed), a->index, e->m_running);
        } catch (...) {
            ReportErrorCallback();
        }
        if (e->m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) e->m_finished.Publish(seen);
    }
}

void CFastDenoiseEngine::RunJob(int job) {
    m_job.store(job, std::memory_order_relaxed);
    if (m_running <= 0) return DoJob(job, 0, 1);
    m_pending.store(m_running, std::memory_order_relaxed);
    const int g = ++m_generation;
    m_go.Publish(g);
    m_finished.WaitUntil([g](int done) { return done == g; });
}

void CFastDenoiseEngine::DoJob(int job, int index, int count) {
    if (job == kJobFrame) return RunFrame(index, count);
    if (job & kJobCopyIn) {
        int first, last;
        Band(index, count, m_height, &first, &last);
        CopyIn(first, last);
        ChromaIn(0, index, count);
        ChromaIn(1, index, count);
    }
    if (job & kJobBlend) BlendRows(index, count);
    if (job & kJobOutput) Output(index, count);
}

void CFastDenoiseEngine::Output(int index, int count) {
    int first, last;
    Band(index, count, m_height, &first, &last);
    LumaOut(index, first, last);
    ChromaOut(0, index, count);
    ChromaOut(1, index, count);
}

template <class Serial, class After>
void CFastDenoiseEngine::Arrive(int stage, int count, Serial serial, After after) {
    // The last member to arrive runs the serial step and lets the others on;
    // the arrivals of a pass accumulate, so stage k is complete at k x count.
    if (m_arrivals.fetch_add(1, std::memory_order_acq_rel) + 1 == stage * count) {
        serial();
        m_stage.Advance(stage);
        after();
    } else {
        // Members arrive within a few tens of microseconds of each other,
        // which the wait's watch covers.
        m_stage.WaitAtLeast(stage, stage);
    }
}

void CFastDenoiseEngine::RunFrame(int index, int count) {
    // Copy-in in bands of whole block rows, so that each member measures the
    // rows it has just copied.
    int b0, b1;
    Band(index, count, m_search.m_blocksDown, &b0, &b1);
    CopyIn(std::min(16 * b0, m_height), std::min(16 * b1, m_height));
    m_motionPass.MeasureBand(b0, b1);
    ChromaIn(0, index, count);
    ChromaIn(1, index, count);
    Arrive(
        1, count,
        [this] {
            m_motionPass.ChooseAnchor();
            m_motionPass.StartSweep();
            m_blendNext.store(0, std::memory_order_relaxed);
        },
        [] {});
    m_motionPass.SweepRows(index);
    // A row is blended once every block of it has its final vector, in the
    // order the sweep finishes them: the blend writes only the row's own
    // pixels, which no other block's search reads.
    const int rows = m_search.m_blocksDown;
    for (int k; (k = m_blendNext.fetch_add(1, std::memory_order_relaxed)) < rows;) {
        const int by = m_motionPass.RowInSweepOrder(k);
        m_motionPass.WaitForRow(by);
        BlendRows(by, rows);
    }
    // The blended planes become the history; the old history planes are
    // free for the spatial passes and the next copy-in, which rewrites them
    // whole. The projection for the next search reads only the records, so
    // it runs beside the output.
    Arrive(
        2, count,
        [this] {
            m_workY.swap(m_prevY);
            m_workU.swap(m_prevU);
            m_workV.swap(m_prevV);
        },
        [this] { m_search.ProjectField(); });
    Output(index, count);
}

void CFastDenoiseEngine::Release() {
    m_width = m_height = m_pitch = 0;
    m_alignedWidth = m_alignedHeight = m_stride = 0;
    for (auto* b : {&m_workY, &m_workU, &m_workV, &m_prevY, &m_prevU, &m_prevV, &m_lumaRings})
        b->Release();
    m_blurRings.Release();
    m_lumaRingSize = m_blurRingSize = 0;
    m_search.Release();
    m_parallelMotion = false;
}

void CFastDenoiseEngine::SetSize(int width, int height, int pitch) {
    // Unsized until every allocation has succeeded: a failure leaves nothing
    // half-sized behind.
    Release();
    if (width <= 0 || height <= 0 || pitch < width || width > 16384 || height > 16384) return;
    // The pool starts with the first size: the rings and the wavefront are
    // laid out for the workers that run.
    if (!m_poolStarted) StartPool();
    const int aw = Align16(width), ah = Align16(height);
    const size_t luma = size_t(aw) * size_t(ah), chroma = luma / 4;
    const size_t participants = size_t(std::max(1, m_running));
    const size_t lumaRing = size_t(kMaxPasses - 1) * 2 * kRingRows * size_t(aw);
    const size_t blurRing = 5 * size_t(aw / 2);
    vxp::AlignedBuffer<uint8_t> work[3], prev[3], rings;
    vxp::AlignedBuffer<int16_t> blurRings;
    work[0].Allocate(luma, 16);
    work[1].Allocate(chroma, 16);
    work[2].Allocate(chroma, 16);
    prev[0].Allocate(luma, 16);
    prev[1].Allocate(chroma, 16);
    prev[2].Allocate(chroma, 16);
    rings.Allocate(lumaRing * participants, 64);
    blurRings.Allocate(blurRing * participants, 64);
    if (!m_search.Allocate(aw, ah, kSearchRange, 0)) throw std::bad_alloc();
    try {
        // The wavefront needs every running worker; without one the caller
        // runs the serial pass.
        m_parallelMotion = m_running > 0 && m_motionPass.Prepare(m_running);
    } catch (...) {
        Release();
        throw;
    }
    m_workY.swap(work[0]);
    m_workU.swap(work[1]);
    m_workV.swap(work[2]);
    m_prevY.swap(prev[0]);
    m_prevU.swap(prev[1]);
    m_prevV.swap(prev[2]);
    m_lumaRings.swap(rings);
    m_blurRings.swap(blurRings);
    m_lumaRingSize = lumaRing;
    m_blurRingSize = blurRing;
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    m_alignedWidth = aw;
    m_alignedHeight = ah;
    m_stride = aw;
    Reset();
}

void CFastDenoiseEngine::Reset() {
    if (m_search.m_allocated) m_search.ResetProjection();
    if (!m_prevY.empty()) std::memset(m_prevY.data(), 0, m_prevY.size());
    if (!m_prevU.empty()) std::memset(m_prevU.data(), 128, m_prevU.size());
    if (!m_prevV.empty()) std::memset(m_prevV.data(), 128, m_prevV.size());
}

void CFastDenoiseEngine::CopyIn(int first, int last) {
    // The picture into the working plane, edges repeated into the padding
    // that the search and the blend read. The last band holds the last row.
    uint8_t* work = m_workY.data();
    CopyRows(work, m_stride, m_frame[0], m_framePitch, first, last, m_width);
    PadColumns(work, m_stride, m_width, first, last);
    if (last == m_height && first < last) PadBelow(work, m_stride, m_height, m_alignedHeight);
}

void CFastDenoiseEngine::ChromaIn(int plane, int index, int count) {
    uint8_t* work = plane == 0 ? m_workU.data() : m_workV.data();
    const int cw = m_width / 2, ch = m_height / 2, cstride = m_stride / 2;
    if (cw <= 0 || ch <= 0) return;
    int first, last;
    Band(index, count, ch, &first, &last);
    const uint8_t* src = m_frame[1 + plane];
    const int spitch = m_framePitch / 2;
    if (m_levelNow != 0 && m_height >= 240)
        BlurRowBand(GetBlurKernels(true), false, false, src, spitch, work, cstride, cw, ch, first,
                    last, m_blurRings.data() + m_blurRingSize * size_t(index), m_alignedWidth / 2);
    else
        CopyRows(work, cstride, src, spitch, first, last, cw);
    PadColumns(work, cstride, cw, first, last);
    if (last == ch && first < last) PadBelow(work, cstride, ch, m_alignedHeight / 2);
}

void CFastDenoiseEngine::ChromaOut(int plane, int index, int count) {
    // The blended chroma, which the blend left in the previous planes.
    const uint8_t* work = plane == 0 ? m_prevU.data() : m_prevV.data();
    const int cw = m_width / 2, ch = m_height / 2, cstride = m_stride / 2;
    const int cpitch = m_framePitch / 2;
    if (cw <= 0 || ch <= 0) return;
    int first, last;
    Band(index, count, ch, &first, &last);
    uint8_t* dst = m_frame[1 + plane];
    int16_t* ring = m_blurRings.data() + m_blurRingSize * size_t(index);
    if (m_height >= 240)
        BlurRowBand(GetBlurKernels(true), m_height >= 480, false, work, cstride, dst, cpitch, cw,
                    ch, first, last, ring, m_alignedWidth / 2);
    else
        CopyRows(dst, cpitch, work, cstride, first, last, cw);
}

void CFastDenoiseEngine::LumaOut(int index, int first, int last) {
    // Every pass of the band at once: pass p (0-based) of n must produce rows
    // first - 2 (n - 1 - p) .. last + 3 (n - 1 - p) for the passes after it,
    // and each row of a pass, once computed, waits in the pass's ring until
    // the next pass has read it for the last time.
    const int n = m_passCount, h = m_height, w = m_width;
    const uint8_t* blended = m_prevY.data();
    const ptrdiff_t stride = m_stride;
    uint8_t* out = m_frame[0];
    const ptrdiff_t pitch = m_framePitch;
    if (n == 0) return CopyRows(out, pitch, blended, stride, first, last, w);
    uint8_t* rings = m_lumaRings.data() + m_lumaRingSize * size_t(index);
    const ptrdiff_t ringSize = ptrdiff_t(2 * kRingRows) * stride;
    int next[kMaxPasses];
    for (int p = 0; p + 1 < n; ++p) next[p] = std::max(0, first - 2 * (n - 1 - p));
    // Row j of pass p's output (p = -1: the blended plane), at a place from
    // which rows j - 2 .. j + 3 lie at one stride.
    auto rowOf = [&](int p, int j) -> const uint8_t* {
        if (p < 0) return blended + j * stride;
        return rings + p * ringSize + (((j - 2) & (kRingRows - 1)) + 2) * stride;
    };
    auto produce = [&](auto& self, int p, int upto) -> void {
        upto = std::min(upto, h - 1);
        while (next[p] <= upto) {
            const int j = next[p]++;
            if (p > 0) self(self, p - 1, j + 3);
            uint8_t* d = rings + p * ringSize + (j & (kRingRows - 1)) * stride;
            fastdn::SpatialPassRow(*m_kernels, rowOf(p - 1, j), stride, d, j, h, w, m_strengths[p]);
            std::memcpy(d + kRingRows * stride, d, static_cast<size_t>(w));
        }
    };
    for (int j = first; j < last; ++j) {
        if (n > 1) produce(produce, n - 2, j + 3);
        fastdn::SpatialPassRow(*m_kernels, rowOf(n - 2, j), stride, out + j * pitch, j, h, w,
                               m_strengths[n - 1]);
    }
}

bool CFastDenoiseEngine::Process(uint8_t* y, uint8_t* u, uint8_t* v, int pitch) {
    if (!Sized() || !y || !u || !v || pitch < m_width) return false;
    m_levelNow = m_level.load(std::memory_order_relaxed);
    m_frame[0] = y;
    m_frame[1] = u;
    m_frame[2] = v;
    m_framePitch = pitch;

    // The spatial schedule on the blended luma, integer divisions of the
    // maximum strength.
    const int t = m_maxStrength;
    static_assert(kMaxPasses == 4);
    const int schedule[5][kMaxPasses] = {
        {}, {t / 3}, {t / 2, t / 4}, {2 * t / 3, t / 3, t / 5}, {t, 2 * t / 3, t / 3, t / 5}};
    m_passCount = m_levelNow >= 1 && m_levelNow <= 4 ? m_levelNow : 0;
    for (int p = 0; p < kMaxPasses; ++p)
        m_strengths[p] = m_passCount ? schedule[m_passCount][p] : 0;

    // The picture into the working planes (the chroma blurred first from
    // level 1 at 240 rows and more), then the blend, then every spatial pass
    // and the chroma output blur straight into the frame.
    m_search.m_pCurrent = m_workY.data();
    m_search.m_pReference = m_prevY.data();
    if (m_parallelMotion) {
        // One pass over the pool for the whole picture.
        m_arrivals.store(0, std::memory_order_relaxed);
        m_stage.Reset(0);
        RunJob(kJobFrame);
        return true;
    }
    RunJob(kJobCopyIn);
    m_search.SelectAnchor();
    m_search.Sweep();
    m_search.ProjectField();
    RunJob(kJobBlend);
    m_workY.swap(m_prevY);
    m_workU.swap(m_prevU);
    m_workV.swap(m_prevV);
    RunJob(kJobOutput);
    return true;
}

void CFastDenoiseEngine::BlendRows(int first, int step) {
    if (step <= 0) return;
    for (int by = first; by < m_search.m_blocksDown; by += step)
        for (int bx = 0; bx < m_search.m_blocksAcross; ++bx) BlendBlock(bx, by);
}

void CFastDenoiseEngine::BlendBlock(int bx, int by) {
    const BlockMotionRecord& rec = m_search.m_pBlocks[bx + by * m_search.m_blocksAcross];
    const fastdn::BlendChoice c =
        fastdn::ChooseBlend(rec.m_mvX, rec.m_mvY, rec.m_bestSad, rec.m_zeroSad);
    if (!c.blend) return;
    const int sl = fastdn::LumaStrength(rec.m_activity, m_maxStrength);
    const int sc = fastdn::ChromaStrength(rec.m_activity, m_maxStrength);
    const int mvx = c.motion ? rec.m_mvX : 0, mvy = c.motion ? rec.m_mvY : 0;
    const size_t stride = size_t(m_stride);
    uint8_t* cur = m_workY.data() + size_t(16 * by) * stride + 16 * bx;
    const uint8_t* ref =
        m_prevY.data() + ptrdiff_t(16 * by + mvy) * ptrdiff_t(stride) + 16 * bx + mvx;
    m_kernels->blendBlock(cur, stride, ref, stride, 16, 16, c.luma, sl);

    // Chroma vectors are halved toward zero.
    const size_t cstride = stride / 2;
    const int cx = 8 * bx, cy = 8 * by;
    const ptrdiff_t offset = ptrdiff_t(cy + mvy / 2) * ptrdiff_t(cstride) + cx + mvx / 2;
    uint8_t* curC[2] = {m_workU.data(), m_workV.data()};
    const uint8_t* refC[2] = {m_prevU.data(), m_prevV.data()};
    for (int p = 0; p < 2; ++p) {
        uint8_t* cc = curC[p] + size_t(cy) * cstride + cx;
        const uint8_t* rc = refC[p] + offset;
        m_kernels->blendBlock(cc, cstride, rc, cstride, 8, 8, c.chroma, sc);
    }
}
