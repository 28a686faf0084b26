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

CFastDenoiseEngine::CFastDenoiseEngine(int workers)
    : m_kernels(&fastdn::GetFastDenoiseKernels()) {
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
    // The block blend is the only job.
    if (a->engine->m_job.load(std::memory_order_acquire) == 0)
        a->engine->BlendRows(a->index, a->engine->m_running);
}

void CFastDenoiseEngine::Release() {
    m_width = m_height = m_pitch = 0;
    m_alignedWidth = m_alignedHeight = m_stride = 0;
    m_direct = false;
    for (auto* b : {&m_workY, &m_workU, &m_workV, &m_prevY, &m_prevU, &m_prevV, &m_tempY})
        b->Release();
    m_scratch.Release();
    m_search.Release();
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
    if (!m_scratch.SetSize(aw / 2, ah / 2)) {
        m_search.Release();
        throw std::bad_alloc();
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

bool CFastDenoiseEngine::Process(uint8_t* y, uint8_t* u, uint8_t* v, int pitch) {
    if (!Sized() || !y || !u || !v || pitch < m_width) return false;
    const int level = m_level.load(std::memory_order_relaxed);
    const int w = m_width, h = m_height, stride = m_stride;
    const int cw = w / 2, ch = h / 2, cstride = stride / 2, cpitch = pitch / 2;
    const int crows = m_alignedHeight / 2;
    uint8_t* frameC[2] = {u, v};
    uint8_t* workC[2] = {m_workU.data(), m_workV.data()};

    // 1-2: the picture into the working planes, edges repeated into the
    // padding that the search and the blend read.
    CopyRows(m_workY.data(), stride, y, pitch, w, h);
    PadPlane(m_workY.data(), stride, w, h, m_alignedHeight);
    if (cw > 0 && ch > 0) {
        for (int p = 0; p < 2; ++p) {
            if (level != 0 && h >= 240)
                Blur3x3Binomial(m_scratch, frameC[p], workC[p], cw, ch, cpitch, cstride);
            else
                CopyRows(workC[p], cstride, frameC[p], cpitch, cw, ch);
            PadPlane(workC[p], cstride, cw, ch, crows);
        }
    }

    // 3
    TemporalPass();

    // 4: the spatial schedule, ping-ponging between the working plane W and
    // P (the frame's own luma when it is exactly the aligned size).
    const int t = m_maxStrength;
    uint8_t* W = m_workY.data();
    uint8_t* P = m_direct ? y : m_tempY.data();
    const int ps = m_direct ? pitch : stride;
    bool resultInP = false;
    switch (level) {
        case 1:
            SpatialPass(W, P, h, w, stride, ps, t / 3);
            resultInP = true;
            break;
        case 2:
            SpatialPass(W, P, h, w, stride, ps, t / 2);
            SpatialPass(P, W, h, w, ps, stride, t / 4);
            break;
        case 3:
            SpatialPass(W, P, h, w, stride, ps, 2 * t / 3);
            SpatialPass(P, W, h, w, ps, stride, t / 3);
            SpatialPass(W, P, h, w, stride, ps, t / 5);
            resultInP = true;
            break;
        case 4:
            SpatialPass(W, P, h, w, stride, ps, t);
            SpatialPass(P, W, h, w, ps, stride, 2 * t / 3);
            SpatialPass(W, P, h, w, stride, ps, t / 3);
            SpatialPass(P, W, h, w, ps, stride, t / 5);
            break;
        default:
            break;
    }
    if (!resultInP)
        CopyRows(y, pitch, W, stride, w, h);
    else if (!m_direct)
        CopyRows(y, pitch, P, stride, w, h);

    // 5: the chroma out, blurred by picture height.
    if (cw > 0 && ch > 0) {
        for (int p = 0; p < 2; ++p) {
            if (h >= 480)
                Blur5x5Binomial(m_scratch, workC[p], frameC[p], cw, ch, cstride, cpitch);
            else if (h >= 240)
                Blur3x3Binomial(m_scratch, workC[p], frameC[p], cw, ch, cstride, cpitch);
            else
                CopyRows(frameC[p], cpitch, workC[p], cstride, cw, ch);
        }
    }
    return true;
}

void CFastDenoiseEngine::TemporalPass() {
    m_search.m_pCurrent = m_workY.data();
    m_search.m_pReference = m_prevY.data();
    m_search.SelectAnchor();
    m_search.Sweep();
    m_search.ProjectField();

    m_job.store(0, std::memory_order_release);
    if (m_running > 0)
        RunForkJoinPass(m_workers.get(), m_running);
    else
        BlendRows(0, 1);

    std::memcpy(m_prevY.data(), m_workY.data(), m_workY.size());
    std::memcpy(m_prevU.data(), m_workU.data(), m_workU.size());
    std::memcpy(m_prevV.data(), m_workV.data(), m_workV.size());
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
    const uint8_t* ref = m_prevY.data() + ptrdiff_t(16 * by + mvy) * ptrdiff_t(stride) + 16 * bx + mvx;
    for (int j = 0; j < 16; ++j) m_kernels->blendRow(cur + j * stride, ref + j * stride, 16, c.luma, sl);

    // Chroma vectors are halved toward zero.
    const size_t cstride = stride / 2;
    const int cx = 8 * bx, cy = 8 * by;
    const ptrdiff_t offset = ptrdiff_t(cy + mvy / 2) * ptrdiff_t(cstride) + cx + mvx / 2;
    uint8_t* curC[2] = {m_workU.data(), m_workV.data()};
    const uint8_t* refC[2] = {m_prevU.data(), m_prevV.data()};
    for (int p = 0; p < 2; ++p) {
        uint8_t* cc = curC[p] + size_t(cy) * cstride + cx;
        const uint8_t* rc = refC[p] + offset;
        for (int j = 0; j < 8; ++j)
            m_kernels->blendRow(cc + j * cstride, rc + j * cstride, 8, c.chroma, sc);
    }
}

void CFastDenoiseEngine::SpatialPass(const uint8_t* src, uint8_t* dst, int height, int width,
                                     int srcStride, int dstStride, int strength) {
    fastdn::SpatialPass(*m_kernels, src, dst, height, width, srcStride, dstStride, strength);
}
