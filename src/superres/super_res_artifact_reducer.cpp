/*
 * Cleans compression artifacts from one planar picture with half-size chroma, in place. Process
 * copies the planes into work planes padded to multiples of 16, measures motion against the
 * previous cleaned picture, derives the filter strengths from it, filters, and copies the visible
 * part back. The stages run in a fixed order: deringing, horizontal edges, vertical edges, strong
 * deblocking of luma, then the temporal blend. The finished work planes become the reference for
 * the next picture, so results depend on the frame sequence until Reset. SetSize must have
 * succeeded first, and the worker threads start with the first stage that needs them.
 */
#include "superres/super_res_artifact_reducer.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int kMaxDimension = 8192;

}  // namespace

CSuperResArtifactReducer::CSuperResArtifactReducer(int workerCount)
    : m_kernels(&ReducerKernelsBest()) {
    // A negative count asks for one worker per processor. Zero is valid and means that the calling
    // thread runs each stage itself.
    const int count = workerCount < 0 ? std::max(1, vxp::GetProcessorCount()) : workerCount;
    m_pWorkerArgs.Allocate(count, 16);
    m_pWorkers.reset(new CWorkerThread[count]);
    m_pWorkerContexts.reset(new void*[count]);
    for (int i = 0; i < count; ++i) {
        m_pWorkerArgs[i] = SuperResReducerArg{i, this};
        // The contexts point into m_pWorkerArgs, so that array has to stay where it is while
        // threads run.
        m_pWorkerContexts[i] = &m_pWorkerArgs[i];
    }
    m_workerCount = count;
}

CSuperResArtifactReducer::~CSuperResArtifactReducer() {
    StopWorkerThreads(m_pWorkers.get(), m_workerCount);
}

void CSuperResArtifactReducer::StartPool() {
    // Most reducers belong to a filter that is switched off and never
    // cleans a picture: their threads would only cost the process's start.
    if (m_poolStarted) return;
    // Set before the start and not cleared again: the start is tried once, and if it yields no
    // worker, the stages run on the calling thread from then on.
    m_poolStarted = true;
    // The planned count gives way to the number StartWorkers returns. RunWorkerStage splits the
    // picture by this number, so a count above the running threads would leave rows unfiltered.
    m_workerCount =
        StartWorkers(m_pWorkers.get(), m_workerCount, &CSuperResArtifactReducer::WorkerThreadProc,
                     m_pWorkerContexts.get());
}

void CSuperResArtifactReducer::Unsize() {
    m_sized = false;
    m_width = m_height = m_stride = m_alignedWidth = m_alignedHeight = 0;
    m_search.Release();
    m_strongDeblocker.Clear();
    for (auto* b : {&m_pCurY, &m_pCurC1, &m_pCurC2, &m_pPrevY, &m_pPrevC1, &m_pPrevC2})
        b->Release();
}

void CSuperResArtifactReducer::SetSize(int width, int height, int stride) {
    // An unchanged size returns early and so keeps the previous picture and motion field; any
    // other size starts from a blank history.
    if (m_sized && width == m_width && height == m_height && stride == m_stride) return;
    // Unsizing comes before the checks, so a rejected size leaves the reducer unsized, with
    // Process returning false, rather than working at the old size.
    Unsize();
    if (width < 16 || height < 16 || width > kMaxDimension || height > kMaxDimension ||
        stride < width)
        return;
    // Rounds up to whole 16 x 16 blocks: a height of 1080 becomes 1088, while 720 x 576 stays as
    // it is. Both sides being multiples of 16 also makes a chroma plane exactly a quarter of luma.
    const int w = (width + 15) & ~15, h = (height + 15) & ~15;
    const size_t luma = static_cast<size_t>(w) * h, chroma = luma / 4;
    try {
        for (auto* b : {&m_pCurY, &m_pPrevY}) b->Allocate(luma, 16, true, 16);
        for (auto* b : {&m_pCurC1, &m_pCurC2, &m_pPrevC1, &m_pPrevC2})
            b->Allocate(chroma, 16, true, 16);
        // A refused search allocation is turned into an exception so that it shares the cleanup
        // below, which frees the planes already allocated before the caller sees the failure.
        if (!m_search.Allocate(w, h, 31, 0)) throw std::bad_alloc();
    } catch (...) {
        Unsize();
        throw;
    }
    m_strongDeblocker.SetSize(w, h, w);
    m_width = width;
    m_height = height;
    m_stride = stride;
    m_alignedWidth = w;
    m_alignedHeight = h;
    // Has to precede Reset, which does nothing while the reducer is unsized.
    m_sized = true;
    Reset();
}

// Forgets the past, for a new size or a break in the sequence: the previous picture becomes black,
// with luma 0 and neutral chroma 128.
void CSuperResArtifactReducer::Reset() {
    if (!m_sized) return;
    m_search.ResetProjection();
    std::memset(m_pPrevY.data(), 0, m_pPrevY.size());
    std::memset(m_pPrevC1.data(), 128, m_pPrevC1.size());
    std::memset(m_pPrevC2.data(), 128, m_pPrevC2.size());
}

void CSuperResArtifactReducer::CopyIn(const uint8_t* const* planes) {
    uint8_t* work[3] = {m_pCurY.data(), m_pCurC1.data(), m_pCurC2.data()};
    for (int p = 0; p < 3; ++p) {
        const int shift = p ? 1 : 0;
        const size_t srcStride = static_cast<size_t>(m_stride) >> shift;
        const int ww = m_alignedWidth >> shift, wh = m_alignedHeight >> shift;
        const int bytes = m_width >> shift, rows = m_height >> shift;
        // Work rows and columns past the picture repeat its last ones.
        for (int y = 0; y < wh; ++y) {
            uint8_t* d = work[p] + static_cast<size_t>(y) * ww;
            // The copy comes first because the fill below reads the last copied pixel. With a
            // width of 722 the work row is 736 wide, so 14 pixels repeat pixel 721.
            std::memcpy(d, planes[p] + std::min(y, rows - 1) * srcStride, bytes);
            std::memset(d + bytes, d[bytes - 1], static_cast<size_t>(ww - bytes));
        }
    }
}

// Returns false, with picture and history untouched, when s2 is not positive, no size is set or a
// plane is null. The second strength pair is ignored. With all three switches off the pixels come
// back unchanged, but the picture still becomes the next reference.
bool CSuperResArtifactReducer::Process(uint8_t* y, uint8_t* c1, uint8_t* c2,
                                       ReducerStrengthPair strength, ReducerStrengthPair,
                                       bool temporalOn, bool deblockOn, bool deringOn) {
    if (strength.s2 <= 0 || !m_sized || !y || !c1 || !c2) return false;
    uint8_t* planes[3] = {y, c1, c2};
    CopyIn(planes);
    AnalyseAndFilter(strength, temporalOn, deblockOn, deringOn);
    const uint8_t* work[3] = {m_pCurY.data(), m_pCurC1.data(), m_pCurC2.data()};
    for (int p = 0; p < 3; ++p) {
        const int shift = p ? 1 : 0;
        const size_t dstStride = static_cast<size_t>(m_stride) >> shift;
        const size_t ww = static_cast<size_t>(m_alignedWidth) >> shift;
        for (int r = 0; r < (m_height >> shift); ++r)
            std::memcpy(planes[p] + r * dstStride, work[p] + r * ww, m_width >> shift);
    }
    return true;
}

void CSuperResArtifactReducer::AnalyseAndFilter(ReducerStrengthPair strength, bool temporalOn,
                                                bool deblockOn, bool deringOn) {
    // The reference is the previous picture after its filtering, not as it arrived.
    m_search.m_pReference = m_pPrevY.data();
    m_search.m_pCurrent = m_pCurY.data();
    m_search.SelectAnchor();
    m_search.Sweep();
    m_search.ProjectField();
    int64_t sum = 0;
    const int count = m_search.m_blockCount;
    for (int i = 0; i < count; ++i) {
        const BlockMotionRecord& r = m_search.m_pBlocks[i];
        sum += int64_t{r.m_mvX} * r.m_mvX + int64_t{r.m_mvY} * r.m_mvY;
    }
    // The mean squared length of the block vectors: if each block moved by (3, 4), A is 25. A
    // still picture gives 0.
    const int64_t A = count > 0 ? sum / count : 0;
    const int64_t s1 = strength.s1, s2 = strength.s2;
    // Motion raises the strength up to a cap set by s2. With s2 = 255 the cap is 15: a still
    // picture gets 4, and from A = 3 on it gets 15. An s2 below 16 turns deringing off.
    m_deringQp = deringOn ? static_cast<int32_t>(std::min(s2 / 16, 4 * A + 4)) : 0;
    // The same idea with the larger of s1 and s2: for 128 and 255 the cap is 31, a still picture
    // gets 8, and A = 3 already reaches the cap.
    m_deblockQp =
        deblockOn
            ? static_cast<int32_t>(std::max<int64_t>(0, std::min(8 * A + 8, std::max(s1, s2) / 8)))
            : 0;
    // Rounded to the nearest 64th and independent of motion: 255 gives 4, and anything below 32
    // gives 0, which skips the blend.
    m_temporalStrength = temporalOn ? static_cast<int32_t>((s2 + 32) / 64) : 0;

    if (m_deringQp >= 1) {
        StartPool();
        if (m_workerCount > 0) {
            // Luma on worker 0 while this thread does both chroma planes.
            m_stage = kDeringLuma;
            // Cleared before the worker is woken; the other way round could erase its finished
            // signal and leave the wait below hanging.
            vxp::ResetEvent(m_pWorkers[0].m_hDone);
            vxp::SetEvent(m_pWorkers[0].m_hGo);
            DeringChroma(m_pCurC1.data());
            DeringChroma(m_pCurC2.data());
            // The edge passes work on the same luma plane, so they must not begin until worker 0
            // is done with it.
            vxp::WaitForEvent(m_pWorkers[0].m_hDone, vxp::kInfinite);
        } else {
            DeringLuma();
            DeringChroma(m_pCurC1.data());
            DeringChroma(m_pCurC2.data());
        }
    }
    if (m_deblockQp > 0) {
        RunStage(kHorizontalEdges);
        RunStage(kVerticalEdges);
        m_strongDeblocker.Process(m_pCurY.data(), m_search.m_pBlocks, 0, 0);
    }
    if (m_temporalStrength > 0) RunStage(kTemporal);
    // Must follow the temporal stage, which still needs the older picture. Padding is copied too,
    // as the search works on the padded size.
    std::memcpy(m_pPrevY.data(), m_pCurY.data(), m_pCurY.size());
    std::memcpy(m_pPrevC1.data(), m_pCurC1.data(), m_pCurC1.size());
    std::memcpy(m_pPrevC2.data(), m_pCurC2.data(), m_pCurC2.size());
}

// Copies out what one picture hands to the next, the three previous planes and the previous motion
// field, so that RestoreCarried can put it back. Buffers of the right size are reused.
void CSuperResArtifactReducer::SaveCarried(Carried& carried) const {
    auto save = [](const vxp::AlignedBuffer<uint8_t>& from, vxp::AlignedBuffer<uint8_t>& to) {
        if (to.size() != from.size()) to.Allocate(from.size(), 16, false);
        if (!from.empty()) std::memcpy(to.data(), from.data(), from.size());
    };
    save(m_pPrevY, carried.m_y);
    save(m_pPrevC1, carried.m_c1);
    save(m_pPrevC2, carried.m_c2);
    const size_t blocks = m_search.m_pPrevBlocks ? static_cast<size_t>(m_search.m_blockCount) : 0;
    if (carried.m_field.size() != blocks) carried.m_field.Allocate(blocks, 16, false);
    if (blocks)
        std::memcpy(carried.m_field.data(), m_search.m_pPrevBlocks,
                    blocks * sizeof(BlockMotionRecord));
}

void CSuperResArtifactReducer::RestoreCarried(const Carried& carried) {
    // Only what was saved at this very size goes back.
    auto restore = [](const vxp::AlignedBuffer<uint8_t>& from, vxp::AlignedBuffer<uint8_t>& to) {
        if (!to.empty() && to.size() == from.size())
            std::memcpy(to.data(), from.data(), from.size());
    };
    restore(carried.m_y, m_pPrevY);
    restore(carried.m_c1, m_pPrevC1);
    restore(carried.m_c2, m_pPrevC2);
    if (m_search.m_pPrevBlocks &&
        carried.m_field.size() == static_cast<size_t>(m_search.m_blockCount))
        std::memcpy(m_search.m_pPrevBlocks, carried.m_field.data(),
                    carried.m_field.size() * sizeof(BlockMotionRecord));
}

// Without workers the caller does share 0 of 1, which is the whole stage. Otherwise the stage
// number goes into the shared m_stage before the workers are released, since they read it from
// there.
void CSuperResArtifactReducer::RunStage(int stage) {
    StartPool();
    if (m_workerCount == 0) {
        RunWorkerStage(stage, 0, 1);
        return;
    }
    m_stage = stage;
    RunForkJoinPass(m_pWorkers.get(), m_workerCount);
}

uint32_t CSuperResArtifactReducer::WorkerThreadProc(void* argument) {
    const SuperResReducerArg* arg = static_cast<const SuperResReducerArg*>(argument);
    // Captures nothing and reaches the reducer through its argument. The stage is read anew for
    // each job, so the same thread serves every kind of stage.
    auto job = [](void* context) {
        const SuperResReducerArg* a = static_cast<const SuperResReducerArg*>(context);
        CSuperResArtifactReducer* self = a->m_owner;
        self->RunWorkerStage(self->m_stage, a->m_index, self->m_workerCount);
    };
    return arg->m_owner->m_pWorkers[arg->m_index].RunPoolLoop(job, argument);
}

// Does share i of n of one stage. Rows are dealt out in turn rather than in bands, so that each
// worker gets a similar amount from all parts of the picture.
void CSuperResArtifactReducer::RunWorkerStage(int stage, int i, int n) {
    const int W = m_alignedWidth, H = m_alignedHeight;
    const ReducerKernels& k = *m_kernels;
    uint8_t* const chroma[2] = {m_pCurC1.data(), m_pCurC2.data()};
    switch (stage) {
        case kDeringLuma:
            if (i == 0) DeringLuma();
            break;
        case kHorizontalEdges:
            // Starts at row 8 because row 0 has no block above it. With four workers, worker 1
            // takes the edges at rows 16, 48, 80 and so on.
            for (int y = 8 * (i + 1); y < H; y += 8 * n)
                k.horizontalEdgeRow(m_pCurY.data() + static_cast<size_t>(y) * W, W, W, m_deblockQp);
            for (uint8_t* plane : chroma)
                for (int y = 8 * (i + 1); y < H / 2; y += 8 * n)
                    k.horizontalEdgeRow(plane + static_cast<size_t>(y) * (W / 2), W / 2, W / 2,
                                        m_deblockQp);
            break;
        case kVerticalEdges:
            // Strips of four rows: worker 1 of 4 takes those starting at 4, 20 and 36. The padded
            // heights, chroma included, are multiples of four, so no strip runs past the plane.
            for (int y = 4 * i; y < H; y += 4 * n)
                k.verticalEdgeRows(m_pCurY.data() + static_cast<size_t>(y) * W, W, W, m_deblockQp);
            for (uint8_t* plane : chroma)
                for (int y = 4 * i; y < H / 2; y += 4 * n)
                    k.verticalEdgeRows(plane + static_cast<size_t>(y) * (W / 2), W / 2, W / 2,
                                       m_deblockQp);
            break;
        case kTemporal:
            for (int r = i; r < H / 16; r += n) BlendMacroblockRow(r);
            break;
        default:
            break;
    }
}

void CSuperResArtifactReducer::DeringLuma() {
    const int qp = m_deringQp, W = m_alignedWidth, H = m_alignedHeight;
    int (*activity8)(const uint8_t*, int) = GetMotionKernels(true).activity8;
    uint8_t* plane = m_pCurY.data();
    static const int kOffX[4] = {0, 8, 0, 8}, kOffY[4] = {0, 0, 8, 8};
    for (int by = 0; by < H; by += 16)
        for (int bx = 0; bx < W; bx += 16) {
            int range[4], mid[4], kmax = 0;
            // All four 8 x 8 blocks are measured before one is changed, because the choices below
            // compare them with the strongest of the four.
            for (int b = 0; b < 4; ++b) {
                m_kernels->blockRange8x8(
                    plane + static_cast<size_t>(by + kOffY[b]) * W + bx + kOffX[b], W, &range[b],
                    &mid[b]);
                if (range[b] > range[kmax]) kmax = b;
            }
            const int maxRange = range[kmax];
            // Nearly flat macroblocks are left alone; at strength 4 that means a largest range
            // below 12.
            if (maxRange < 16 - qp) continue;
            for (int b = 0; b < 4; ++b) {
                // A block normally uses its own middle value. Next to a strong edge, a quiet block
                // borrows the strongest block's: with ranges 80, 20, 40 and 10, the second and
                // fourth use the first one's, while the third keeps its own.
                int thr = mid[b];
                if (maxRange < 16)
                    thr = 0;
                else if (maxRange >= 64 && range[b] < 32)
                    thr = mid[kmax];
                const int x = bx + kOffX[b], y = by + kOffY[b];
                uint8_t* p = plane + static_cast<size_t>(y) * W + x;
                // The activity needed falls as the strength rises: above 576 at strength 4, above
                // 48 at strength 15.
                if (activity8(p, W) > 768 - 48 * qp)
                    m_kernels->dering8x8(p, W, thr, qp, W, H, x, y);
            }
        }
}

void CSuperResArtifactReducer::DeringChroma(uint8_t* plane) {
    const int qp = m_deringQp, W = m_alignedWidth / 2, H = m_alignedHeight / 2;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8) {
            uint8_t* p = plane + static_cast<size_t>(y) * W + x;
            int range, mid;
            m_kernels->blockRange8x8(p, W, &range, &mid);
            // Chroma blocks are judged singly, without a macroblock around them. At strength 4 a
            // range of 6 is enough; ranges of 6 and 7 pass threshold 0, larger ones their own
            // middle value.
            if (range >= 8 - qp / 2)
                m_kernels->dering8x8(p, W, range > 7 ? mid : 0, qp, W, H, x, y);
        }
}

// The leading :: selects the free function; without it the name would resolve to this member. Row
// r covers 16 luma rows and 8 rows of each chroma plane.
void CSuperResArtifactReducer::BlendMacroblockRow(int r) {
    ::BlendMacroblockRow(*m_kernels, m_search, m_temporalStrength, r, m_alignedWidth,
                         m_pCurY.data(), m_pPrevY.data(), m_pCurC1.data(), m_pPrevC1.data(),
                         m_pCurC2.data(), m_pPrevC2.data());
}
