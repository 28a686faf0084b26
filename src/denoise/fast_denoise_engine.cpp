#include "denoise/fast_denoise_engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int kSearchRange = 31;

int Align16(int v) { return (v + 15) & ~15; }

void CopyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int width,
              int height) {
    for (int j = 0; j < height; ++j)
        std::memcpy(dst + j * dstStride, src + j * srcStride, static_cast<size_t>(width));
}

}  // namespace

CFastDenoiseEngine::CFastDenoiseEngine(int workers) : m_kernels(&fastdn::GetFastDenoiseKernels()) {
    m_workerCount = workers > 0 ? workers : std::max(1, vxp::GetProcessorCount());
    m_workers = std::make_unique<CWorkerThread[]>(static_cast<size_t>(m_workerCount));
    m_args = std::make_unique<WorkerArg[]>(static_cast<size_t>(m_workerCount));
    std::vector<void*> contexts(static_cast<size_t>(m_workerCount));
    for (int i = 0; i < m_workerCount; ++i) {
        m_args[i] = WorkerArg{i, this};
        contexts[i] = &m_args[i];
    }
    m_running = StartWorkers(m_workers.get(), m_workerCount, &WorkerProc, contexts.data());
}

CFastDenoiseEngine::~CFastDenoiseEngine() {
    // The workers go first: they hold pointers into this engine.
    for (int i = 0; i < m_workerCount; ++i) m_workers[i].Stop();
}

uint32_t CFastDenoiseEngine::WorkerProc(void* argument) {
    auto* a = static_cast<WorkerArg*>(argument);
    return a->engine->m_workers[a->index].RunPoolLoop(&WorkerJob, a);
}

void CFastDenoiseEngine::WorkerJob(void* argument) {
    auto* a = static_cast<WorkerArg*>(argument);
    CFastDenoiseEngine* e = a->engine;
    e->DoJob(e->m_job.load(std::memory_order_acquire), a->index, e->m_running);
}

void CFastDenoiseEngine::RunJob(int job) {
    m_job.store(job, std::memory_order_release);
    if (m_running > 0)
        RunForkJoinPass(m_workers.get(), m_running);
    else
        DoJob(job, 0, 1);
}

void CFastDenoiseEngine::DoJob(int job, int index, int count) {
    // The chroma planes go to the last workers, beside their share of the
    // luma work.
    auto ownsPlane = [&](int p) { return count - 1 - p % count == index; };
    if (job & kJobChromaIn)
        for (int p = 0; p < 2; ++p)
            if (ownsPlane(p)) ChromaIn(p);
    if (job & kJobMeasure) m_motionPass.MeasureRows(index, count);
    if (job & kJobSweep) m_motionPass.SweepRows(index);
    if (job & kJobBlend) BlendRows(index, count);
    if (job & kJobSpatial) {
        // Bands of whole rows, in order.
        const int h = m_height;
        const int first = static_cast<int>(int64_t(h) * index / count);
        const int last = static_cast<int>(int64_t(h) * (index + 1) / count);
        fastdn::SpatialPassRows(*m_kernels, m_spatial.src, m_spatial.dst, h, m_width,
                                m_spatial.srcStride, m_spatial.dstStride, m_spatial.strength, first,
                                last);
    }
    if (job & kJobChromaOut)
        for (int p = 0; p < 2; ++p)
            if (ownsPlane(p)) ChromaOut(p);
}

void CFastDenoiseEngine::Release() {
    m_width = m_height = m_pitch = 0;
    m_alignedWidth = m_alignedHeight = m_stride = 0;
    m_direct = false;
    for (auto* b : {&m_workY, &m_workU, &m_workV, &m_prevY, &m_prevU, &m_prevV, &m_tempY})
        b->Release();
    m_scratch[0].Release();
    m_scratch[1].Release();
    m_search.Release();
    m_parallelMotion = false;
}

void CFastDenoiseEngine::SetSize(int width, int height, int pitch) {
    // Unsized until every allocation has succeeded: a failure leaves nothing
    // half-sized behind.
    Release();
    if (width <= 0 || height <= 0 || pitch < width || width > 16384 || height > 16384) return;
    const int aw = Align16(width), ah = Align16(height);
    const size_t luma = size_t(aw) * size_t(ah), chroma = luma / 4;
    const bool direct = height == ah && pitch == aw && !m_forceTemporary;
    vxp::AlignedBuffer<uint8_t> work[3], prev[3], temp;
    work[0].Allocate(luma, 16);
    work[1].Allocate(chroma, 16);
    work[2].Allocate(chroma, 16);
    prev[0].Allocate(luma, 16);
    prev[1].Allocate(chroma, 16);
    prev[2].Allocate(chroma, 16);
    if (!direct) temp.Allocate(luma, 16);
    if (!m_search.Allocate(aw, ah, kSearchRange, 0)) throw std::bad_alloc();
    try {
        if (!m_scratch[0].SetSize(aw / 2, ah / 2) || !m_scratch[1].SetSize(aw / 2, ah / 2))
            throw std::bad_alloc();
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
    m_tempY.swap(temp);
    m_width = width;
    m_height = height;
    m_pitch = pitch;
    m_alignedWidth = aw;
    m_alignedHeight = ah;
    m_stride = aw;
    m_direct = direct;
    Reset();
}

void CFastDenoiseEngine::Reset() {
    if (m_search.m_allocated) m_search.ResetProjection();
    if (!m_prevY.empty()) std::memset(m_prevY.data(), 0, m_prevY.size());
    if (!m_prevU.empty()) std::memset(m_prevU.data(), 128, m_prevU.size());
    if (!m_prevV.empty()) std::memset(m_prevV.data(), 128, m_prevV.size());
}

void CFastDenoiseEngine::PadPlane(uint8_t* plane, int stride, int width, int height, int rows) {
    if (width <= 0 || height <= 0) return;
    for (int j = 0; j < height; ++j) {
        uint8_t* r = plane + size_t(j) * stride;
        std::memset(r + width, r[width - 1], static_cast<size_t>(stride - width));
    }
    const uint8_t* last = plane + size_t(height - 1) * stride;
    for (int j = height; j < rows; ++j)
        std::memcpy(plane + size_t(j) * stride, last, static_cast<size_t>(stride));
}

void CFastDenoiseEngine::ChromaIn(int plane) {
    uint8_t* work = plane == 0 ? m_workU.data() : m_workV.data();
    const int cw = m_width / 2, ch = m_height / 2, cstride = m_stride / 2;
    if (cw <= 0 || ch <= 0) return;
    if (m_levelNow != 0 && m_height >= 240)
        Blur3x3Binomial(m_scratch[plane], m_frameC[plane], work, cw, ch, m_framePitch / 2, cstride);
    else
        CopyRows(work, cstride, m_frameC[plane], m_framePitch / 2, cw, ch);
    PadPlane(work, cstride, cw, ch, m_alignedHeight / 2);
}

void CFastDenoiseEngine::ChromaOut(int plane) {
    // The blended chroma, which the blend left in the previous planes.
    const uint8_t* work = plane == 0 ? m_prevU.data() : m_prevV.data();
    const int cw = m_width / 2, ch = m_height / 2, cstride = m_stride / 2;
    const int cpitch = m_framePitch / 2;
    if (cw <= 0 || ch <= 0) return;
    if (m_height >= 480)
        Blur5x5Binomial(m_scratch[plane], work, m_frameC[plane], cw, ch, cstride, cpitch);
    else if (m_height >= 240)
        Blur3x3Binomial(m_scratch[plane], work, m_frameC[plane], cw, ch, cstride, cpitch);
    else
        CopyRows(m_frameC[plane], cpitch, work, cstride, cw, ch);
}

bool CFastDenoiseEngine::Process(uint8_t* y, uint8_t* u, uint8_t* v, int pitch) {
    if (!Sized() || !y || !u || !v || pitch < m_width) return false;
    m_levelNow = m_level.load(std::memory_order_relaxed);
    m_frameC[0] = u;
    m_frameC[1] = v;
    m_framePitch = pitch;
    const int w = m_width, h = m_height, stride = m_stride;

    // The picture into the working planes (the chroma blurred first from
    // level 1 at 240 rows and more), edges repeated into the padding that
    // the search and the blend read.
    CopyRows(m_workY.data(), stride, y, pitch, w, h);
    PadPlane(m_workY.data(), stride, w, h, m_alignedHeight);

    TemporalPass();

    // The spatial schedule from the blended luma B, ping-ponging between P
    // (the frame's own luma when the picture is exactly the aligned size)
    // and W, the working plane that the blend has handed back.
    const int t = m_maxStrength;
    const uint8_t* B = m_prevY.data();
    uint8_t* W = m_workY.data();
    uint8_t* P = m_direct ? y : m_tempY.data();
    const int ps = m_direct ? pitch : stride;
    // The chroma output goes with the first pass.
    int chromaOut = kJobChromaOut;
    auto pass = [&](const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int strength) {
        m_spatial = SpatialArgs{src, dst, srcStride, dstStride, strength};
        RunJob(kJobSpatial | chromaOut);
        chromaOut = 0;
    };
    const uint8_t* result = B;
    switch (m_levelNow) {
        case 1:
            pass(B, stride, P, ps, t / 3);
            result = P;
            break;
        case 2:
            pass(B, stride, P, ps, t / 2);
            pass(P, ps, W, stride, t / 4);
            result = W;
            break;
        case 3:
            pass(B, stride, P, ps, 2 * t / 3);
            pass(P, ps, W, stride, t / 3);
            pass(W, stride, P, ps, t / 5);
            result = P;
            break;
        case 4:
            pass(B, stride, P, ps, t);
            pass(P, ps, W, stride, 2 * t / 3);
            pass(W, stride, P, ps, t / 3);
            pass(P, ps, W, stride, t / 5);
            result = W;
            break;
        default:
            break;
    }
    // Nothing to copy when the last pass wrote the frame's own luma.
    if (result != y) CopyRows(y, pitch, result, result == P ? ps : stride, w, h);

    // The chroma out, blurred by picture height, when no pass took it.
    if (chromaOut) RunJob(chromaOut);
    return true;
}

void CFastDenoiseEngine::TemporalPass() {
    m_search.m_pCurrent = m_workY.data();
    m_search.m_pReference = m_prevY.data();
    if (m_parallelMotion) {
        RunJob(kJobChromaIn | kJobMeasure);
        m_motionPass.ChooseAnchor();
        m_motionPass.StartSweep();
        RunJob(kJobSweep);
    } else {
        RunJob(kJobChromaIn);
        m_search.SelectAnchor();
        m_search.Sweep();
    }
    m_search.ProjectField();

    RunJob(kJobBlend);

    // The blended planes become the history; the old history planes are
    // free for the spatial passes and the next copy-in, which rewrites them
    // whole.
    m_workY.swap(m_prevY);
    m_workU.swap(m_prevU);
    m_workV.swap(m_prevV);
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
