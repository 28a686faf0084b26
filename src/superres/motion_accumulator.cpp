#include "superres/motion_accumulator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// 0, 1 / 4 and 1 / 8 of 65536 for counts 0 to 2 (their sums come in four
// times), then round(65536 / n).
struct NormalizeTable {
    int16_t v[25];
    NormalizeTable() {
        v[0] = 0;
        v[1] = 16384;
        v[2] = 8192;
        for (int n = 3; n < 25; ++n) v[n] = static_cast<int16_t>(std::lround(65536.0 / n));
    }
};
const NormalizeTable kNormalize;

inline uint8_t AddCount(uint8_t c) { return c == 255 ? c : static_cast<uint8_t>(c + 1); }

}  // namespace

int CMotionAccumulator::Normalize(int sum, int count) {
    count = std::clamp(count, 0, 24);
    const int s = count < 3 ? 4 * sum : sum;
    // The high half of a signed 16 x 16-bit product.
    const int v = ((s + (count + 1) / 2) * kNormalize.v[count]) >> 16;
    return std::clamp(v, 0, 255);
}

CMotionAccumulator::CMotionAccumulator() {
    const int count = std::clamp(vxp::GetProcessorCount(), 1, kMaxWorkers);
    void* contexts[kMaxWorkers];
    for (int i = 0; i < kMaxWorkers; ++i) {
        m_jobs[i] = AccumulatorJob{i, this, 0};
        contexts[i] = &m_jobs[i];
    }
    m_workerCount = StartWorkers(m_workers, count, &CMotionAccumulator::WorkerThreadProc, contexts);
}

CMotionAccumulator::~CMotionAccumulator() {
    for (int i = 0; i < m_workerCount; ++i) m_workers[i].Stop();
}

bool CMotionAccumulator::SetSize(int width, int height, int stride) {
    m_height = m_width = m_stride = 0;
    if (width <= 0 || height < 16 || stride < width || stride % 16 || height % 16 ||
        stride > 16384 || height > 16384) {
        m_search[0].Release();
        m_search[1].Release();
        return false;
    }
    const size_t plane = static_cast<size_t>(stride) * height;
    m_sum.Allocate(plane, 16, false);
    m_count.Allocate(plane, 16, false);
    for (auto& s : m_search)
        if (!s.Allocate(stride, height, 31, 0)) throw std::bad_alloc();
    ResetProjection();
    m_height = height;
    m_width = width;
    m_stride = stride;
    return true;
}

void CMotionAccumulator::ResetProjection() {
    for (auto& s : m_search) s.ResetProjection();
}

uint32_t CMotionAccumulator::WorkerThreadProc(void* argument) {
    AccumulatorJob* arg = static_cast<AccumulatorJob*>(argument);
    auto job = [](void* context) {
        AccumulatorJob* a = static_cast<AccumulatorJob*>(context);
        a->m_owner->RunWorkerJob(a->m_job, a->m_index, a->m_owner->m_workerCount);
    };
    return arg->m_owner->m_workers[arg->m_index].RunPoolLoop(job, argument);
}

void CMotionAccumulator::RunJob(int job) {
    if (m_workerCount == 0) {
        RunWorkerJob(job, 0, 1);
        return;
    }
    for (int i = 0; i < m_workerCount; ++i) m_jobs[i].m_job = job;
    RunForkJoinPass(m_workers, m_workerCount);
}

void CMotionAccumulator::RunWorkerJob(int job, int i, int n) {
    switch (job) {
        case 0:
            for (int r = i; r < 2; r += n) {
                m_search[r].Sweep();
                m_search[r].ProjectField();
            }
            break;
        case 1:
            for (int by = i; by < m_height / 16; by += n) AccumulateRow(by);
            break;
        case 2:
            for (int y = i; y < m_height; y += n) NormalizeRow(y);
            break;
        default:
            break;
    }
}

void CMotionAccumulator::Process(uint8_t* out, const uint8_t* cur, uint8_t* const* frames,
                                 int index, int height, int width, int stride) {
    if (m_stride == 0 || !out || !cur || !frames || height != m_height || width != m_stride ||
        stride != m_stride)
        return;
    const int i = ((index % 3) + 3) % 3;
    m_cur = cur;
    m_out = out;
    m_refs[0] = frames[i];
    m_refs[1] = frames[(i + 2) % 3];
    // The activities depend on the current plane alone, so both contexts
    // measure the same ones.
    for (int r = 0; r < 2; ++r) {
        m_search[r].m_pCurrent = cur;
        m_search[r].m_pReference = m_refs[r];
        m_search[r].SelectAnchor();
    }
    if (m_workerCount > 0) {
        // The searches run on the workers while this thread starts the sums.
        for (int w = 0; w < m_workerCount; ++w) {
            m_jobs[w].m_job = 0;
            vxp::ResetEvent(m_workers[w].m_hDone);
            vxp::SetEvent(m_workers[w].m_hGo);
        }
    }
    const size_t plane = static_cast<size_t>(m_stride) * m_height;
    for (size_t k = 0; k < plane; ++k) m_sum[k] = cur[k];
    std::memset(m_count.data(), 1, plane);
    if (m_workerCount > 0) {
        for (int w = 0; w < m_workerCount; ++w)
            vxp::WaitForEvent(m_workers[w].m_hDone, vxp::kInfinite);
    } else {
        RunWorkerJob(0, 0, 1);
    }
    RunJob(1);
    RunJob(2);
}

void CMotionAccumulator::AccumulateRow(int by) {
    const int S = m_stride, across = m_search[0].m_blocksAcross, down = m_search[0].m_blocksDown;
    for (int bx = 0; bx < across; ++bx)
        for (int r = 0; r < 2; ++r) {
            const BlockMotionRecord* blocks = m_search[r].m_pBlocks;
            const BlockMotionRecord& rec = blocks[bx + by * across];
            if ((rec.m_flags & kBlockNoVector) || rec.m_activity < rec.m_bestSad) continue;
            const uint8_t* ref = m_refs[r];
            if (std::abs(rec.m_mvX) + std::abs(rec.m_mvY) < 8) {
                for (int y = 16 * by; y < 16 * by + 16; ++y) {
                    const size_t row = static_cast<size_t>(y) * S;
                    const uint8_t* c = m_cur + row;
                    const uint8_t* m =
                        ref + static_cast<ptrdiff_t>(row) + rec.m_mvY * S + rec.m_mvX;
                    int16_t* sum = m_sum.data() + row;
                    uint8_t* count = m_count.data() + row;
                    for (int x = 16 * bx; x < 16 * bx + 16; ++x) {
                        const int d = std::abs(c[x] - m[x]);
                        if (d > 2 && d < 8) {
                            sum[x] = static_cast<int16_t>(sum[x] + m[x]);
                            count[x] = AddCount(count[x]);
                        }
                    }
                }
            }
            if (bx < 2 || bx > across - 3 || by < 2 || by > down - 3) continue;
            auto vec = [&](int dx, int dy) {
                const BlockMotionRecord& b = blocks[bx + dx + (by + dy) * across];
                return MotionVector{b.m_mvX, b.m_mvY};
            };
            const MotionVector own{rec.m_mvX, rec.m_mvY};
            // Per quadrant: the own vector, then the three neighbours at its corner.
            const MotionVector quadrants[4][4] = {
                {own, vec(-1, -1), vec(0, -1), vec(-1, 0)},
                {own, vec(1, -1), vec(0, -1), vec(1, 0)},
                {own, vec(-1, 1), vec(-1, 0), vec(0, 1)},
                {own, vec(1, 1), vec(1, 0), vec(0, 1)},
            };
            for (int q = 0; q < 4; ++q)
                for (int sub = 0; sub < 4; ++sub)
                    AccumulateOverlapped(r, 16 * bx + 8 * (q & 1) + 4 * (sub & 1),
                                         16 * by + 8 * (q >> 1) + 4 * (sub >> 1), quadrants[q]);
        }
}

void CMotionAccumulator::AccumulateOverlapped(int r, int x0, int y0,
                                              const MotionVector* candidates) {
    const int S = m_stride;
    const uint8_t* ref = m_refs[r];
    int best = 0, bestSad = 0;
    for (int k = 0; k < 4; ++k) {
        const MotionVector v = candidates[k];
        int sad = 0;
        for (int y = y0; y < y0 + 4; ++y) {
            const uint8_t* c = m_cur + static_cast<size_t>(y) * S;
            const uint8_t* m = ref + static_cast<ptrdiff_t>(y + v.y) * S + v.x;
            for (int x = x0; x < x0 + 4; ++x) sad += std::abs(c[x] - m[x]);
        }
        if (k == 0 || sad < bestSad) {
            best = k;
            bestSad = sad;
        }
    }
    const MotionVector v = candidates[best];
    if (best == 0 || std::abs(v.x) + std::abs(v.y) >= 8) return;
    for (int y = y0; y < y0 + 4; ++y) {
        const size_t row = static_cast<size_t>(y) * S;
        const uint8_t* c = m_cur + row;
        const uint8_t* m = ref + static_cast<ptrdiff_t>(y + v.y) * S + v.x;
        int16_t* sum = m_sum.data() + row;
        uint8_t* count = m_count.data() + row;
        for (int x = x0; x < x0 + 4; ++x) {
            const int d = std::abs(c[x] - m[x]);
            if (d > 4 && d < 8) {
                sum[x] = static_cast<int16_t>(sum[x] + m[x]);
                count[x] = AddCount(count[x]);
            }
        }
    }
}

void CMotionAccumulator::NormalizeRow(int y) {
    const size_t row = static_cast<size_t>(y) * m_stride;
    const int16_t* sum = m_sum.data() + row;
    const uint8_t* count = m_count.data() + row;
    uint8_t* out = m_out + row;
    for (int x = 0; x < m_stride; ++x) out[x] = static_cast<uint8_t>(Normalize(sum[x], count[x]));
}
