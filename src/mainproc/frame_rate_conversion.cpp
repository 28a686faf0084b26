// The main processor's frame-rate conversion and ordered output: the choice
// of conversion from the interval between the two newest frames, the
// schedules that turn it into output jobs, the render workers that fill
// them, the output thread that delivers them in queueing order (dropping one
// under lateness), and the motion searches that feed the interpolation.
#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>

#include "framework/config.h"
#include "mainproc/mirel_helpers.h"
#include "mainproc/mirel_process.h"
#include "mainproc/mirel_test_hooks.h"

namespace {

// The projection of a sweep for the next frame with the vector added: the
// grid's blocks come from the older picture, so a block is expected where
// its vector moved it.
void ProjectForward(MotionSearchContext& g) {
    if (!g.m_allocated) return;
    g.ResetProjection();
    const int b = std::max(0, g.m_borderBlocks);
    for (int by = b; by < g.m_blocksDown - b; ++by)
        for (int bx = b; bx < g.m_blocksAcross - b; ++bx) {
            const BlockMotionRecord& rec = g.m_pBlocks[bx + by * g.m_blocksAcross];
            if (rec.m_flags & kBlockNoVector) continue;
            const int tx = (16 * bx + rec.m_mvX + 8) / 16;
            const int ty = (16 * by + rec.m_mvY + 8) / 16;
            if (tx < 0 || tx >= g.m_blocksAcross || ty < 0 || ty >= g.m_blocksDown) continue;
            BlockMotionRecord& t = g.m_pPrevBlocks[tx + ty * g.m_blocksAcross];
            if ((t.m_flags & kBlockNoVector) || rec.m_bestSad < t.m_bestSad) {
                t.m_flags = 0;
                t.m_mvX = rec.m_mvX;
                t.m_mvY = rec.m_mvY;
                t.m_bestSad = rec.m_bestSad;
            }
        }
}

}  // namespace

static const wchar_t* const kConversionNames[11] = {
    L"FRCVT_TYPE_1TO1", L"FRCVT_TYPE_4TO5", L"FRCVT_TYPE_3TO4", L"FRCVT_TYPE_2TO3",
    L"FRCVT_TYPE_3TO5", L"FRCVT_TYPE_1TO2", L"FRCVT_TYPE_2TO5", L"FRCVT_TYPE_1TO3",
    L"FRCVT_TYPE_1TO4", L"FRCVT_TYPE_1TO5", L"FRCVT_TYPE_1TO6"};

const wchar_t* ConversionName(int type) {
    return type >= 0 && type <= 10 ? kConversionNames[type] : L"";
}

ConversionType ChooseConversion(int64_t interval, int32_t targetFps, bool film24) {
    if (film24 && interval > 416458 && interval < 417291)
        return targetFps >= 48 ? FRCVT_TYPE_1TO2 : FRCVT_TYPE_1TO1;
    static const int64_t kThreshold[11] = {0,        12500000, 13333333, 15000000,
                                           16666666, 20000000, 25000000, 30000000,
                                           40000000, 50000000, 60000000};
    // Wider than 64 bits so that no host interval can wrap the product.
    const __int128 p = (static_cast<__int128>(interval) + 1) * targetFps;
    for (int t = 10; t >= 1; --t)
        if (p >= kThreshold[t]) return static_cast<ConversionType>(t);
    return FRCVT_TYPE_1TO1;
}

ConversionType CMirelProcess::SelectConversion() {
    const CVideoFrame* newest = m_historyPool.At(0);
    const CVideoFrame* prev = m_historyPool.At(1);
    const int64_t interval = Narrow(static_cast<__int128>(newest->m_startTime) - prev->m_startTime);
    const ConversionType type = ChooseConversion(interval, m_targetFps, m_film24);
    if (type != m_lastConversion) {
        if (g_registryConfig.m_dumpInfo)
            DebugPrint(L"MOTION type = %ls, interval = %lld", ConversionName(type),
                       static_cast<long long>(interval));
        m_lastConversion = type;
    }
    return type;
}

namespace {

// The jobs of one conversion type's schedule for the frame counted fc, the
// newest frame starting at n0 and the one before at s, in time order:
// q(weightA, weightB, start, duration) for an interpolated frame, o(duration)
// for the newest frame itself. A job that returns false ends the schedule.
template <typename Q, typename O>
void ForEachScheduledJob(ConversionType type, uint32_t fc, __int128 s, __int128 n0, Q&& q, O&& o) {
    const __int128 iv = n0 - s;
    switch (type) {
        case FRCVT_TYPE_4TO5: {
            const __int128 d = (4 * iv) / 5;
            switch (fc % 4) {
                case 0:
                    q(4, 1, s + d, d);
                    break;
                case 1:
                    q(3, 2, s + (3 * d) / 4, d);
                    break;
                case 2:
                    q(2, 3, n0 - (3 * d) / 4, d);
                    break;
                default:
                    q(1, 4, n0 - d, d) && o(d);
                    break;
            }
            break;
        }
        case FRCVT_TYPE_3TO4: {
            const __int128 d = (3 * iv) / 4;
            switch (fc % 3) {
                case 0:
                    q(3, 1, s + d, d);
                    break;
                case 1:
                    q(1, 1, s + (2 * d) / 3, d);
                    break;
                default:
                    q(1, 3, n0 - d, d) && o(d);
                    break;
            }
            break;
        }
        case FRCVT_TYPE_2TO3: {
            const __int128 d = (2 * iv) / 3;
            if (fc % 2 == 0)
                q(2, 1, s + d, d);
            else
                q(1, 2, n0 - d, d) && o(d);
            break;
        }
        case FRCVT_TYPE_3TO5: {
            const __int128 d = (3 * iv) / 5;
            switch (fc % 3) {
                case 0:
                    q(3, 2, s + d, d);
                    break;
                case 1:
                    q(1, 4, s + d / 3, d) && q(4, 1, s + (4 * d) / 3, d);
                    break;
                default:
                    q(2, 3, n0 - d, d) && o(d);
                    break;
            }
            break;
        }
        case FRCVT_TYPE_2TO5: {
            const __int128 d = (2 * iv) / 5;
            if (fc % 2 == 0)
                q(2, 3, s + d, d) && q(4, 1, s + 2 * d, d);
            else
                q(1, 4, n0 - 2 * d, d) && q(3, 2, n0 - d, d) && o(d);
            break;
        }
        case FRCVT_TYPE_1TO2:
        case FRCVT_TYPE_1TO3:
        case FRCVT_TYPE_1TO4:
        case FRCVT_TYPE_1TO5:
        case FRCVT_TYPE_1TO6: {
            // k : n - k at S + k d for k = 1 .. n - 1, then the frame itself.
            const int n = type == FRCVT_TYPE_1TO2   ? 2
                          : type == FRCVT_TYPE_1TO3 ? 3
                          : type == FRCVT_TYPE_1TO4 ? 4
                          : type == FRCVT_TYPE_1TO5 ? 5
                                                    : 6;
            const __int128 d = iv / n;
            bool queued = true;
            for (int k = 1; k < n && queued; ++k) queued = q(k, n - k, s + k * d, d);
            if (queued) o(d);
            break;
        }
        case FRCVT_TYPE_1TO1:
            break;
    }
}

}  // namespace

void CMirelProcess::QueueSchedule(ConversionType type) {
    const __int128 n0 = m_historyPool.At(0)->m_startTime;
    const __int128 s = m_historyPool.At(1)->m_startTime;
    m_scheduling = true;
    ForEachScheduledJob(
        type, m_frameCounter, s, n0,
        [&](int a, int b, __int128 t, __int128 d) {
            return QueueInterpolated(1, 0, a, b, Narrow(t), Narrow(d));
        },
        [&](__int128 d) { return QueueOriginal(0, Narrow(n0), Narrow(d)); });
    m_scheduling = false;
}

int64_t FirstFrameDuration(int64_t start, int64_t stop, int32_t targetFps, bool film24) {
    const __int128 duration = static_cast<__int128>(stop) - start;
    const ConversionType type = ChooseConversion(Narrow(duration), targetFps, film24);
    if (type == FRCVT_TYPE_1TO1 || duration <= 0) return Narrow(duration);
    // The second frame's schedule, for a second frame that starts where this
    // one stops: this frame ends where its first output begins.
    __int128 first = static_cast<__int128>(start) + duration;
    ForEachScheduledJob(
        type, 2, start, static_cast<__int128>(start) + duration,
        [&](int, int, __int128 t, __int128) {
            first = t;
            return false;
        },
        [&](__int128) { return false; });
    return Narrow(std::clamp<__int128>(first - start, 0, duration));
}

bool CMirelProcess::QueueInterpolated(int older, int newer, int weightA, int weightB, int64_t start,
                                      int64_t duration) {
    return QueueJob(true, older, newer, weightA, weightB, start, duration);
}

bool CMirelProcess::QueueOriginal(int index, int64_t start, int64_t duration) {
    return QueueJob(false, index, index, 0, 0, start, duration);
}

bool CMirelProcess::QueueJob(bool interpolate, int older, int newer, int weightA, int weightB,
                             int64_t start, int64_t duration) {
    CVideoFrame* refA = m_historyPool.At(older);
    CVideoFrame* refB = m_historyPool.At(newer);
    if (!refA || !refB || m_outputPool.Size() == 0 || m_workerCount < 1) return false;
    CVideoFrame* rec;
    {
        CScopedLock poolLock(m_outputPool.m_lock);
        rec = m_outputPool.m_frames.back();
    }
    // The oldest record is free once the host has released it; the wait
    // gives up only for a reconfiguration or the destructor.
    while (vxp::WaitForEvent(rec->m_hFree, kPollMs) != vxp::kWaitObject0)
        if (m_cancelQueue > 0) return false;
    {
        CScopedLock poolLock(m_outputPool.m_lock);
        auto& q = m_outputPool.m_frames;
        std::rotate(q.begin(), q.end() - 1, q.end());
        vxp::ResetEvent(m_outputThread.m_hDone);
        m_outputPool.m_pending = m_outputPool.m_pending + 1;
        vxp::SetEvent(m_outputThread.m_hGo);
    }
    if (interpolate) {
        rec->m_weightA = weightA;
        rec->m_weightB = weightB;
    }
    rec->m_interpolate = interpolate;
    rec->m_pRefA = refA;
    rec->m_pRefB = refB;
    // A conversion's outputs never overlap what went before them: one that
    // would begin before the last job ends (the truncated cadence steps, a
    // first frame whose successor came sooner than its own stop time)
    // begins where it ends. Plain copies keep the host's times as they are.
    __int128 begin = start, end = static_cast<__int128>(start) + duration;
    if (m_scheduling && m_jobCounter > 0 && begin >= m_lastJobStart && begin < m_lastJobStop) {
        begin = m_lastJobStop;
        end = std::max(end, begin);
    }
    rec->m_startTime = Narrow(begin);
    rec->m_stopTime = Narrow(end);
    m_lastJobStart = rec->m_startTime;
    m_lastJobStop = rec->m_stopTime;

    const int i = static_cast<int>(m_jobCounter % static_cast<uint32_t>(m_workerCount));
    ++m_jobCounter;
    CWorkerThread& worker = m_workers[i];
    vxp::WaitForEvent(worker.m_hDone, vxp::kInfinite);
    m_workerSlots[i].m_job = rec;
    m_workerSlots[i].m_strength = m_enhance;
    m_workerSlots[i].m_takesLevel = interpolate && !mirel_test_hooks::RenderByBlending();
    if (m_workerSlots[i].m_takesLevel) m_workerSlots[i].m_levelTurn = m_levelJobs++;
    m_workerSlots[i].m_motionTurn = m_motionIssued;
    vxp::ResetEvent(worker.m_hDone);
    vxp::SetEvent(worker.m_hGo);
    return true;
}

uint32_t CMirelProcess::WorkerThreadProc(void* argument) {
    WorkerJobSlot* slot = static_cast<WorkerJobSlot*>(argument);
    CWorkerThread* worker = slot->m_worker;
    for (;;) {
        vxp::WaitForEvent(worker->m_hGo, vxp::kInfinite);
        if (worker->m_stop.load(std::memory_order_acquire)) {
            // A job handed over but not started is released to the output
            // thread unrendered rather than left waited for.
            if (slot->m_job) {
                if (slot->m_takesLevel) slot->m_owner->PassLevelTurn(slot);
                vxp::SetEvent(slot->m_job->m_hReady);
                slot->m_job = nullptr;
            }
            return 0;
        }
        if (slot->m_job) slot->m_owner->RenderSlot(slot);
        vxp::SetEvent(worker->m_hDone);
    }
}

// One job's turn in the chain of render levels.
class CMirelProcess::LevelHandoff final : public IRenderLevelHandoff {
  public:
    LevelHandoff(CMirelProcess* owner, uint32_t turn) : m_owner(owner), m_turn(turn) {}
    int32_t Take() override {
        const int turn = static_cast<int>(m_turn);
        m_owner->m_levelTurn.WaitUntil([turn](int v) { return v == turn; });
        return m_owner->m_renderLevel;
    }
    void Give(int32_t level) override {
        m_owner->m_renderLevel = level;
        m_given = true;
        m_owner->m_levelTurn.Publish(static_cast<int>(m_turn + 1));
    }
    bool m_given = false;

  private:
    CMirelProcess* m_owner;
    uint32_t m_turn;
};

void CMirelProcess::PassLevelTurn(const WorkerJobSlot* slot) {
    LevelHandoff handoff(this, slot->m_levelTurn);
    handoff.Give(handoff.Take());
}

void CMirelProcess::RenderSlot(WorkerJobSlot* slot) {
    CVideoFrame* rec = slot->m_job;
    if (auto hook = mirel_test_hooks::RenderHook()) hook(slot->m_index);
    int split = 0;
    if (m_root) m_root->GetSplitMode(&split);
    // A previous job may have left the views on the output-size picture and
    // the header at the output size.
    rec->m_info = m_jobInfo;
    rec->m_picture.m_y = rec->m_picture.m_baseY;
    rec->m_picture.m_u = rec->m_picture.m_baseU;
    rec->m_picture.m_v = rec->m_picture.m_baseV;
    MirelFrameInterpolator& interpolator = *m_interpolators[slot->m_index];
    if (rec->m_interpolate) WaitForMotion(slot->m_motionTurn);
    if (slot->m_takesLevel) {
        LevelHandoff handoff(this, slot->m_levelTurn);
        interpolator.RenderJob(rec, &handoff);
        if (!handoff.m_given) PassLevelTurn(slot);
    } else if (!rec->m_interpolate) {
        interpolator.CopyNearest(rec, rec->m_pRefA);
    } else {
        LinearBlendJob(rec);
    }
    vxp::Sleep(0);
    const CVideoFrame* nearer = rec->m_weightA < rec->m_weightB ? rec->m_pRefA : rec->m_pRefB;
    if (split != 0 && !nearer->m_hasSource) split = 0;
    // The picture's field parity decides where the resizer places its rows.
    rec->m_info.m_fieldParity = nearer->m_info.m_fieldParity;
    CFrameResizer& resizer = *m_resizers[slot->m_index];
    resizer.ScaleIn(rec, slot->m_strength, split);
    resizer.ScaleOut(rec, split, m_postFlag);
    vxp::SetEvent(rec->m_hReady);
    slot->m_job = nullptr;
}

uint32_t CMirelProcess::OutputThreadProc(void* argument) {
    CMirelProcess* self = static_cast<CMirelProcess*>(argument);
    CWorkerThread& t = self->m_outputThread;
    for (;;) {
        vxp::WaitForEvent(t.m_hGo, vxp::kInfinite);
        if (t.m_stop.load(std::memory_order_acquire)) return 0;
        self->DeliverOutputs();
        vxp::SetEvent(t.m_hDone);
    }
}

void CMirelProcess::DeliverOutputs() {
    for (;;) {
        CVideoFrame* rec;
        {
            CScopedLock poolLock(m_outputPool.m_lock);
            const int32_t pending = m_outputPool.m_pending;
            if (pending < 1 || m_outputStop) return;
            m_outputPool.m_pending = pending - 1;
            rec = m_outputPool.At(pending - 1);
        }
        if (!rec) return;
        while (vxp::WaitForEvent(rec->m_hReady, kPollMs) != vxp::kWaitObject0)
            if (m_outputStop) return;
        const int32_t delay = m_avDelayMs;
        if (delay < 1) {
            Deliver(rec);
            continue;
        }
        if (g_registryConfig.m_dumpInfo)
            DebugPrint(L"[QC] Drop output frame for A/V sync, pts = %d ms, delay = %d ms",
                       static_cast<int>(
                           std::clamp<int64_t>(rec->m_startTime / 10000, INT32_MIN, INT32_MAX)),
                       delay);
        m_avDelayMs = 0;
        vxp::SetEvent(rec->m_hFree);
    }
}

// Passes are counted from 1 and the counts wrap: a count at or after
// another is one the difference of which is not negative.
static bool Reached(int count, uint32_t pass) {
    return static_cast<int32_t>(static_cast<uint32_t>(count) - pass) >= 0;
}

// The first helper's request word: twice the passes issued, plus one once
// its job is to end after them.
static int RequestWord(uint32_t issued, bool end) {
    return static_cast<int>(2u * issued + (end ? 1u : 0u));
}

void CMirelProcess::EstimateMotion() {
    CVideoFrame* newest = m_historyPool.At(0);
    CVideoFrame* prev = m_historyPool.At(1);
    if (!newest || !prev || !m_previousBlocksGrid.m_allocated || !m_newestBlocksGrid.m_allocated)
        return;
    // Here rather than in the pass: plain copies of these records are not
    // held back for the pass, and they read the margins. No pass still to
    // run reads either record's margins while they change (a record a pass
    // searches had them extended for it, so that prev's call then does
    // nothing).
    prev->ExtendBorders();
    newest->ExtendBorders();
    const uint32_t pass = m_motionIssued + 1;
    // Its request is the one of two passes before, done with once that pass
    // has ended: at most the running pass and this one are outstanding.
    if (m_motionHelperCount > 0) {
        const uint32_t reused = pass - 2;
        m_motionFinished.WaitUntil([reused](int v) { return Reached(v, reused); });
    }
    MotionRequest& request = m_motionRequests[pass % 2];
    request.m_prev = prev;
    request.m_newest = newest;
    MeasureMotion(request);
    m_motionIssued = pass;
    if (m_motionHelperCount < 1) {
        MotionPass(pass, false);
        m_motionRan = pass;
        m_motionFinished.Publish(static_cast<int>(pass));
        return;
    }
    // The first helper runs the passes in turn from the start of its job to
    // WaitMotionIdle, watching and then sleeping on the word between them.
    m_motionRequested.Publish(RequestWord(pass, false));
    if (!m_motionLoopRunning) {
        m_motionLoopRunning = true;
        vxp::SetEvent(m_motionHelpers[0].m_hGo);
    }
}

// The zero SADs and activities the pass's anchor choice reads, here, on the
// frame path, while the pass before it may still search the grid.
void CMirelProcess::MeasureMotion(MotionRequest& request) const {
    m_previousBlocksGrid.MeasureBlocks(request.m_newest->m_reference.m_baseY,
                                       request.m_prev->m_reference.m_baseY,
                                       request.m_zeroSad.data(), request.m_activity.data());
}

bool CMirelProcess::MotionTeamRuns() const { return m_parallelMotion && m_motionHelperCount > 1; }

void CMirelProcess::WaitMotionIdle() {
    if (m_motionHelperCount < 1 || !m_motionLoopRunning) return;
    // The job ends once it has run every issued pass.
    m_motionRequested.Publish(RequestWord(m_motionIssued, true));
    vxp::WaitForEvent(m_motionHelpers[0].m_hDone, vxp::kInfinite);
    m_motionLoopRunning = false;
}

void CMirelProcess::WaitForMotion(uint32_t turn) const {
    m_motionDone.WaitUntil([turn](int done) { return Reached(done, turn); });
}

// The first helper's job: every requested pass in turn, the team woken for
// the first and kept through the rest, until the word asks the job to end.
void CMirelProcess::MotionRun() {
    bool teamAwake = false;
    for (uint32_t next = m_motionRan + 1;;) {
        const uint32_t wanted = 2u * next;
        m_motionRequested.WaitUntil([wanted](int v) { return Reached(v, wanted) || (v & 1) != 0; });
        // Only EstimateMotion moves the word, and not once it asks for the end.
        if (!Reached(m_motionRequested.Load(), wanted)) break;
        const bool team = MotionTeamRuns();
        if (team && !teamAwake) {
            WakeMotionTeam();
            teamAwake = true;
        }
        MotionPass(next, team);
        m_motionRan = next;
        m_motionFinished.Publish(static_cast<int>(next));
        ++next;
    }
    if (teamAwake) ReleaseMotionTeam();
}

// The other members loop in their jobs from here to ReleaseMotionTeam,
// each pass opened by an even m_motionOpen (see MotionMemberLoop).
void CMirelProcess::WakeMotionTeam() {
    m_motionTeamBase = m_motionOpenCount;
    for (int i = 1; i < m_motionHelperCount; ++i) vxp::SetEvent(m_motionHelpers[i].m_hGo);
}

void CMirelProcess::ReleaseMotionTeam() {
    m_motionOpenCount += 1;  // odd: the team's jobs end
    m_motionOpen.Publish(m_motionOpenCount);
    for (int i = 1; i < m_motionHelperCount; ++i)
        vxp::WaitForEvent(m_motionHelpers[i].m_hDone, vxp::kInfinite);
}

void CMirelProcess::MotionMemberLoop(int member) {
    const int arrivals = m_motionHelperCount - 1;
    for (int seen = m_motionTeamBase;;) {
        // Watched, then slept on: the next pass usually follows within the
        // watch. The value holds until this member arrives.
        m_motionOpen.WaitUntil([seen](int v) { return v != seen; });
        seen = m_motionOpen.Load();
        if (seen & 1) return;
        MotionTeamStep(member);
        m_motionArrived.FetchAddWakeAt(1, arrivals);
        for (bool forwardGrid : {true, false})
            if (MotionProjector(forwardGrid) == member) {
                ProjectGrid(forwardGrid);
                m_motionProjected.FetchAddWakeAt(1, OtherMotionProjectors());
            }
    }
}

// Each grid's projection on a member of its own, begun as soon as that grid
// is swept: the two then run beside each other and beside the hand-overs
// rather than after both sweeps, one after the other.
int CMirelProcess::MotionProjector(bool forwardGrid) const {
    if (!forwardGrid) return 1;
    return m_motionHelperCount > 2 ? 2 : 0;
}

int CMirelProcess::OtherMotionProjectors() const { return m_motionHelperCount > 2 ? 2 : 1; }

void CMirelProcess::ProjectGrid(bool forwardGrid) {
    ParallelMotionPass& p = forwardGrid ? m_forwardPass : m_backwardPass;
    for (int row = 0; row < m_previousBlocksGrid.m_blocksDown; ++row) p.WaitForRow(row);
    if (forwardGrid)
        ProjectForward(m_previousBlocksGrid);
    else
        m_newestBlocksGrid.ProjectField();
}

void CMirelProcess::MotionPass(uint32_t pass, bool team) {
    if (team)
        if (auto hook = mirel_test_hooks::RenderHook()) hook(-1);
    const MotionRequest& request = m_motionRequests[pass % 2];
    CVideoFrame* prev = request.m_prev;
    m_motionPrev = prev;
    m_motionNewest = request.m_newest;
    const uint8_t* prevY = prev->m_reference.m_baseY;
    const uint8_t* newY = request.m_newest->m_reference.m_baseY;
    MotionSearchContext& pg = m_previousBlocksGrid;
    MotionSearchContext& ng = m_newestBlocksGrid;
    pg.m_pCurrent = prevY;
    pg.m_pReference = newY;
    ng.m_pCurrent = newY;
    ng.m_pReference = prevY;
    const int32_t* zeroSad = request.m_zeroSad.data();
    const int32_t* activity = request.m_activity.data();
    const bool parallel = team && MotionTeamRuns();
    // On the team the sweepers store the request's measures into the inner
    // records as they come to them (filling both grids here, on one core,
    // took as long as a tenth of the sweeps); the blocks outside are filled
    // here either way.
    if (!parallel) FillMotionRecords(zeroSad, activity, true, true);
    m_forwardPass.ChooseAnchor(zeroSad, activity);
    ng.m_startBlockX = pg.m_startBlockX;
    ng.m_startBlockY = pg.m_startBlockY;
    prev->m_anchorX = pg.m_startBlockX;
    prev->m_anchorY = pg.m_startBlockY;

    if (parallel) {
        // Both sweeps as wavefronts on the team; each gives the serial
        // sweep's vectors, so the projections below see the same fields.
        // The sweepers hand each row to the history records as they finish
        // it.
        m_forwardPass.StartSweep(zeroSad, activity);
        m_backwardPass.StartSweep(zeroSad);
        int x0, x1, y0, y1;
        // A sweep that finds no work leaves its records to be filled here.
        FillMotionRecords(zeroSad, activity, !m_forwardPass.SweptRegion(&x0, &x1, &y0, &y1),
                          !m_backwardPass.SweptRegion(&x0, &x1, &y0, &y1));
        m_motionArrived.Reset(0);
        m_motionProjected.Reset(0);
        m_motionOpenCount += 2 - (m_motionOpenCount & 1);  // even: a pass
        m_motionOpen.Publish(m_motionOpenCount);
        MotionTeamStep(0);
        const int arrivals = m_motionHelperCount - 1;
        m_motionArrived.WaitUntil([arrivals](int v) { return v >= arrivals; });
    } else {
        pg.Sweep();
        ng.Sweep();
    }
    // Whatever the sweepers did not hand over as they finished it.
    for (bool forwardGrid : {true, false}) {
        int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        if (!parallel ||
            !(forwardGrid ? m_forwardPass : m_backwardPass).SweptRegion(&x0, &x1, &y0, &y1))
            x0 = x1 = y0 = y1 = 0;
        CopyMotionOutside(forwardGrid, x0, x1, y0, y1);
    }
    // The jobs read the history records only; the projections steer the
    // next pass's sweeps.
    m_motionDone.Publish(static_cast<int>(pass));
    if (!parallel) {
        ProjectForward(pg);
        ng.ProjectField();
        return;
    }
    for (bool forwardGrid : {true, false})
        if (MotionProjector(forwardGrid) == 0) ProjectGrid(forwardGrid);
    const int others = OtherMotionProjectors();
    m_motionProjected.WaitUntil([others](int v) { return v >= others; });
}

// The request's measures in the grids' records: the zero SADs (and, in the
// forward grid, the activities) of the inner blocks of the grids given, and
// the backward grid's zero SADs of the other blocks, which it takes from the
// forward grid's records.
void CMirelProcess::FillMotionRecords(const int32_t* zeroSad, const int32_t* activity,
                                      bool forwardInner, bool backwardInner) {
    MotionSearchContext& pg = m_previousBlocksGrid;
    MotionSearchContext& ng = m_newestBlocksGrid;
    const int b = std::max(0, pg.m_borderBlocks), across = pg.m_blocksAcross;
    const int blocks = std::min(pg.m_blockCount, ng.m_blockCount);
    auto copyOutside = [&](int j0, int j1) {
        for (int j = j0; j < std::min(j1, blocks); ++j)
            ng.m_pBlocks[j].m_zeroSad = pg.m_pBlocks[j].m_zeroSad;
    };
    for (int by = 0; by < pg.m_blocksDown; ++by) {
        const int row = by * across;
        if (by < b || by >= pg.m_blocksDown - b || across - b <= b) {
            copyOutside(row, row + across);
            continue;
        }
        copyOutside(row, row + b);
        copyOutside(row + across - b, row + across);
        for (int j = row + b; j < std::min(row + across - b, blocks); ++j) {
            if (forwardInner) {
                pg.m_pBlocks[j].m_zeroSad = zeroSad[j];
                pg.m_pBlocks[j].m_activity = activity[j];
            }
            if (backwardInner) ng.m_pBlocks[j].m_zeroSad = zeroSad[j];
        }
    }
}

// Blocks [first, last) of block row `row`, handed to the history records
// (the interpolated jobs read them there): the forward grid's vectors to the
// newest record, the backward grid's to the previous one.
void CMirelProcess::CopyMotionBlocks(bool forwardGrid, int row, int first, int last) {
    const MotionSearchContext& g = forwardGrid ? m_previousBlocksGrid : m_newestBlocksGrid;
    FrameBlockRecord* records = forwardGrid ? m_motionNewest->m_pBlocks : m_motionPrev->m_pBlocks;
    if (!records) return;
    const int blocks = std::min(m_previousBlocksGrid.m_blockCount, m_newestBlocksGrid.m_blockCount);
    const int j0 = row * g.m_blocksAcross + first;
    const int j1 = std::min(blocks, row * g.m_blocksAcross + last);
    for (int j = j0; j < j1; ++j) {
        FrameBlockRecord::HistoryView& h = records[j].m_history;
        if (forwardGrid) {
            h.m_forwardVector[0] = g.m_pBlocks[j].m_mvX;
            h.m_forwardVector[1] = g.m_pBlocks[j].m_mvY;
            h.m_forwardSad = g.m_pBlocks[j].m_bestSad;
        } else {
            h.m_backwardVector[0] = g.m_pBlocks[j].m_mvX;
            h.m_backwardVector[1] = g.m_pBlocks[j].m_mvY;
            h.m_backwardSad = g.m_pBlocks[j].m_bestSad;
        }
    }
}

// The blocks of a grid's every row outside [x0, x1) x [y0, y1), the part
// its sweep did not hand over row by row.
void CMirelProcess::CopyMotionOutside(bool forwardGrid, int x0, int x1, int y0, int y1) {
    const MotionSearchContext& g = forwardGrid ? m_previousBlocksGrid : m_newestBlocksGrid;
    for (int row = 0; row < g.m_blocksDown; ++row) {
        if (row < y0 || row >= y1) {
            CopyMotionBlocks(forwardGrid, row, 0, g.m_blocksAcross);
            continue;
        }
        CopyMotionBlocks(forwardGrid, row, 0, x0);
        CopyMotionBlocks(forwardGrid, row, x1, g.m_blocksAcross);
    }
}

// A member's share of both sweeps.
void CMirelProcess::MotionTeamStep(int member) {
    const MotionRowDone forwardDone(
        [](void* owner, int row, int first, int last) {
            static_cast<CMirelProcess*>(owner)->CopyMotionBlocks(true, row, first, last);
        },
        this);
    const MotionRowDone backwardDone(
        [](void* owner, int row, int first, int last) {
            static_cast<CMirelProcess*>(owner)->CopyMotionBlocks(false, row, first, last);
        },
        this);
    // Members 0 and 1 start on the forward grid's two parts, 2 and 3 on the
    // backward grid's, and each then helps the other grid, so that the four
    // parts run side by side and end together.
    const bool forwardGridFirst = (member / 2) % 2 == 0;
    const bool backwardPartFirst = member % 2 == 1;
    ParallelMotionPass* first = forwardGridFirst ? &m_forwardPass : &m_backwardPass;
    ParallelMotionPass* second = forwardGridFirst ? &m_backwardPass : &m_forwardPass;
    first->SweepRows(member, backwardPartFirst, forwardGridFirst ? forwardDone : backwardDone);
    second->SweepRows(member, backwardPartFirst, forwardGridFirst ? backwardDone : forwardDone);
}

uint32_t CMirelProcess::MotionHelperProc(void* argument) {
    const MotionTeamArg* arg = static_cast<const MotionTeamArg*>(argument);
    auto job = [](void* context) {
        const MotionTeamArg* a = static_cast<const MotionTeamArg*>(context);
        CMirelProcess* self = a->m_owner;
        if (a->m_index == 0)
            self->MotionRun();
        else
            self->MotionMemberLoop(a->m_index);
    };
    return arg->m_owner->m_motionHelpers[arg->m_index].RunPoolLoop(job, argument);
}
