/*
 * Spreads noise reduction of single frames over worker lanes and hands the results on in
 * submission order. Submit fills an idle slot outside the lock, marks it busy under the lock and
 * signals the lane's thread; RunWorker then calls Shrink and Deliver for that slot. A busy slot
 * belongs to its lane, an idle one to the producer, so frame data itself needs no lock. m_lock
 * guards the busy flags, the turn and the in-flight count, and the one condition variable
 * m_changed announces their changes.
 */
#include "denoise/denoiser_spatial_team.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/error_callback.h"
#include "platform/platform.h"

CDenoiserSpatialTeam::CDenoiserSpatialTeam(int threadCount) {
    m_wantedWorkers = std::min(threadCount > 0 ? threadCount : vxp::GetProcessorCount(),
                               static_cast<int>(kMaxWorkers));
    m_workers.reset(new CWorkerThread[kMaxWorkers]);
    for (int k = 0; k < kMaxWorkers; ++k) {
        // A thread receives just a Slot pointer, so the slot has to lead back to its team and its
        // own index.
        m_slots[k].m_index = k;
        m_slots[k].m_owner = this;
    }
}

void CDenoiserSpatialTeam::StartWorkersLocked() {
    if (m_workersStarted) return;
    // Set before the start is tried, so a start that yields fewer lanes, or none, is not repeated
    // by a later SetSize.
    m_workersStarted = true;
    void* contexts[kMaxWorkers];
    for (int k = 0; k < kMaxWorkers; ++k) contexts[k] = &m_slots[k];
    const int wanted = std::max(m_wantedWorkers, 1);
    const int lanes = LanesFor(wanted);
    // A lane that never started would hold its frame forever: only the
    // running ones take part.
    m_laneCount = StartWorkers(m_workers.get(), lanes, &WorkerThreadProc, contexts);
    m_workerCount = m_laneCount;
    for (int k = 0; k < m_laneCount; ++k) {
        int first, last;
        // Shares are cut from the lanes asked for, not those that started, so a lane keeps its
        // share when another is missing. A share of four workers makes a CWorkerTeam of three
        // beside the lane's own thread.
        TeamShare(k, lanes, wanted, &first, &last);
        if (last - first < 2) continue;
        // Without its helpers a lane still shrinks its frames alone.
        try {
            m_laneTeams[k] = std::make_unique<CWorkerTeam>(last - first - 1);
        } catch (const std::bad_alloc&) {
            continue;
        }
        m_workerCount += m_laneTeams[k]->Members() - 1;
    }
    // Applies a priority that was set before any thread existed.
    if (m_hasPriority)
        for (int k = 0; k < m_laneCount; ++k) {
            m_workers[k].SetPriority(m_priority);
            if (m_laneTeams[k]) m_laneTeams[k]->SetPriority(m_priority);
        }
}

CDenoiserSpatialTeam::~CDenoiserSpatialTeam() {
    // Held frames are delivered first; m_quit then releases any turn wait, and the threads end
    // before the teams, because Shrink uses a team through a raw pointer.
    StopWorkers();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_quit = true;
    }
    m_changed.notify_all();
    StopWorkerThreads(m_workers.get(), kMaxWorkers);
    // No lane runs a pass any more.
    for (auto& team : m_laneTeams) team.reset();
}

void CDenoiserSpatialTeam::SetSize(FrameInfo info) {
    SetSize(info.m_bufferWidth, info.m_bufferHeight);
}

void CDenoiserSpatialTeam::SetSize(int width, int height) {
    std::unique_lock<std::mutex> lock(m_lock);
    WaitIdleLocked(lock);
    // Zeroed before anything can throw, so a refused size or a failed allocation leaves the team
    // unsized and Submit drops frames.
    m_width = m_height = m_stride = 0;
    if (width <= 0 || height <= 0 || (height & 1) || (width & 1)) throw std::bad_alloc();
    StartWorkersLocked();
    // With no lane running, slot 0 is still allocated, since Submit then works in it on the
    // caller's thread.
    const int slots = std::max(m_laneCount, 1);
    const size_t luma = static_cast<size_t>(width) * height;
    // A lane shares its rows among no more workers than the processors give
    // it: the others would only keep its members from meeting.
    const int perLane = std::max(1, vxp::GetProcessorCount() / slots);
    for (int k = 0; k < slots; ++k) {
        m_frames[k].Allocate(width, height);
        m_slots[k].m_noiseMap.Allocate(luma, 64, true, 16);
        const int members = m_laneTeams[k] ? m_laneTeams[k]->Members() : 1;
        // With 4 processors and 2 lanes perLane is 2, so a lane of four members shares its rows
        // among two.
        m_slots[k].m_denoiser.SetSize(width, height, std::min(members, perLane));
    }
    m_spare.Allocate(width, height);
    m_spareNoiseMap.Allocate(luma, 64, true, 16);
    m_width = width;
    m_height = height;
    m_stride = width;
}

// Returns 0 if one of the threads refuses, yet still tries the rest. Before the start there is
// nothing to loop over: the value is stored and 1 returned.
int CDenoiserSpatialTeam::SetThreadPriority(int priority) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hasPriority = true;
    m_priority = priority;
    int ok = 1;
    for (int k = 0; k < m_laneCount; ++k) {
        if (!m_workers[k].SetPriority(priority)) ok = 0;
        if (m_laneTeams[k] && !m_laneTeams[k]->SetPriority(priority)) ok = 0;
    }
    return ok;
}

void CDenoiserSpatialTeam::SetOutputCallback(OutputCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_callback = callback;
    m_callbackContext = context;
}

int CDenoiserSpatialTeam::WorkerCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_workerCount;
}

int CDenoiserSpatialTeam::LaneCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_laneCount;
}

int CDenoiserSpatialTeam::InFlight() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_inFlight;
}

void CDenoiserSpatialTeam::Submit(const CVideoFrame* frame, FrameInfo /*info*/, float lumaSigma,
                                  float chromaSigma, int mix, const uint8_t* noiseMap) {
    if (!frame || !frame->m_picture.m_buffer) return;
    int k, threads;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        threads = m_laneCount;
        // With two lanes, frames 0, 1, 2 go to slots 0, 1, 0, the same cycle m_turn follows in
        // Deliver. With no lane, the slot is always 0.
        k = m_submitted % std::max(threads, 1);
        m_changed.wait(lock, [&] { return !m_busy[k]; });
        // Leaves before m_submitted advances, so a dropped frame doesn't shift the slot order
        // against the turn.
        if (m_width <= 0) return;
    }
    // Worker k holds nothing now and nobody else writes its slot.
    CDenoiseFrame& f = m_frames[k];
    const size_t bytes = f.PictureBytes();
    // What the producer wrote into the spare buffers changes hands: the
    // worker's old plane becomes the spare.
    auto take = [&](const uint8_t* from, CDenoiseFrame::Plane plane, uint8_t* spare, uint8_t* to,
                    size_t count) {
        // A refused swap falls through to the copy. After a successful one the producer must ask
        // for the spare pointer again, as the old one now belongs to the slot.
        if (from == spare && f.SwapPlane(plane, m_spare)) return;
        std::memcpy(to, from, count);
    };
    take(frame->m_picture.m_buffer, CDenoiseFrame::kPicture, m_spare.Picture(), f.Picture(), bytes);
    // Fetched after the take, because a swap changes which plane the slot holds.
    const uint8_t* picture = f.Picture();
    // Only the reference's luma is read later (the post stage's blend).
    if (frame->m_reference.m_buffer)
        take(frame->m_reference.m_buffer, CDenoiseFrame::kReference, m_spare.Reference(),
             f.Reference(), f.LumaBytes());
    else
        std::memcpy(f.Reference(), picture, f.LumaBytes());
    if (frame->m_source.m_buffer)
        take(frame->m_source.m_buffer, CDenoiseFrame::kSource, m_spare.Source(), f.Source(), bytes);
    else
        std::memcpy(f.Source(), picture, bytes);
    // Copied field by field so that the slot's record keeps the pointers to its own planes, which
    // Shrink reads.
    f.m_frame.m_startTime = frame->m_startTime;
    f.m_frame.m_stopTime = frame->m_stopTime;
    f.m_frame.m_noRateConversion = frame->m_noRateConversion;
    f.m_frame.m_skipArtifactReduction = frame->m_skipArtifactReduction;
    f.m_frame.m_deinterlaced = frame->m_deinterlaced;
    f.m_frame.m_hasSource = frame->m_hasSource;
    f.m_frame.m_info.m_fieldParity = frame->m_info.m_fieldParity;
    m_frameValues[k] = FrameValues{lumaSigma, chromaSigma, mix};
    Slot& s = m_slots[k];
    // The slot's buffer may still hold an earlier frame's map; this flag makes Shrink pass null
    // instead.
    s.m_hasNoiseMap = noiseMap != nullptr;
    if (noiseMap == m_spareNoiseMap.data())
        s.m_noiseMap.swap(m_spareNoiseMap);
    else if (noiseMap)
        std::memcpy(s.m_noiseMap.data(), noiseMap, static_cast<size_t>(m_width) * m_height);
    s.m_denoiser.m_lumaSigma = lumaSigma;
    s.m_denoiser.m_chromaSigma = chromaSigma;
    s.m_denoiser.m_preFilter = m_formatFlag.load() ? 1 : 0;
    {
        // Must follow the filling and precede the signal: a lane that woke and found m_busy false
        // would go back to sleep, leaving the frame stuck.
        std::lock_guard<std::mutex> lock(m_lock);
        m_busy[k] = true;
        ++m_inFlight;
        ++m_submitted;
    }
    if (threads == 0) {
        Shrink(k);
        Deliver(k);
    } else {
        vxp::SetEvent(m_workers[k].m_hGo);
    }
}

void CDenoiserSpatialTeam::Shrink(int k) {
    CDenoiseFrame& f = m_frames[k];
    Slot& s = m_slots[k];
    WaveletFramePlanes planes;
    planes.y = f.m_frame.m_picture.m_y;
    planes.u = f.m_frame.m_picture.m_u;
    planes.v = f.m_frame.m_picture.m_v;
    planes.residual = f.m_residual.data();
    planes.savedLuma = f.m_savedLuma.data();
    // An allocation failure inside the transform must not end the thread
    // with the frame held: the frame then leaves unshrunk.
    try {
        s.m_denoiser.Process(planes, s.m_hasNoiseMap ? s.m_noiseMap.data() : nullptr,
                             m_laneTeams[k].get());
    } catch (...) {
        ReportErrorCallback();
    }
}

void CDenoiserSpatialTeam::Deliver(int k) {
    OutputCallback callback;
    void* context;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Lanes may finish shrinking in either order; the later frame waits here.
        m_changed.wait(lock, [&] { return m_turn == k || m_quit; });
        callback = m_callback;
        context = m_callbackContext;
    }
    // Only the worker holding the turn gets here, so deliveries never overlap.
    if (callback && !m_discard.load()) {
        const FrameValues& v = m_frameValues[k];
        callback(context, &m_frames[k], v.m_lumaSigma, v.m_chromaSigma, v.m_mix);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Released after the callback returns, so the callback may use the frame only during the
        // call; the next Submit can overwrite it.
        m_busy[k] = false;
        --m_inFlight;
        m_turn = (k + 1) % std::max(m_laneCount, 1);
    }
    // Producer, lanes and controller wait on the same variable for different conditions, so waking
    // just one could miss the right one.
    m_changed.notify_all();
}

uint32_t CDenoiserSpatialTeam::WorkerThreadProc(void* argument) {
    Slot* slot = static_cast<Slot*>(argument);
    slot->m_owner->RunWorker(slot->m_index);
    return 0;
}

void CDenoiserSpatialTeam::RunWorker(int k) {
    CWorkerThread& w = m_workers[k];
    for (;;) {
        vxp::WaitForEvent(w.m_hGo, vxp::kInfinite);
        if (w.m_stop.load(std::memory_order_acquire)) return;
        bool busy;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            busy = m_busy[k];
        }
        // A wake-up without a frame is ignored.
        if (!busy) continue;
        Shrink(k);
        Deliver(k);
    }
}

void CDenoiserSpatialTeam::WaitIdleLocked(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [&] { return m_inFlight == 0; });
}

void CDenoiserSpatialTeam::WaitIdle() {
    std::unique_lock<std::mutex> lock(m_lock);
    WaitIdleLocked(lock);
}

void CDenoiserSpatialTeam::Flush() {
    std::unique_lock<std::mutex> lock(m_lock);
    WaitIdleLocked(lock);
    // Both restart together. If m_submitted alone went to 0 while m_turn stayed 1, the next frame
    // in slot 0 would wait for a turn that lane 1 has no frame to pass on.
    m_submitted = 0;
    m_turn = 0;
}

void CDenoiserSpatialTeam::StopWorkers() { WaitIdle(); }
