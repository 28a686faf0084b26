// Multi-frame fusion onto the doubled luma grid (shift and add): a deblocked,
// upscaled base; an acceptance band around it; every neighbouring frame
// registered against the frame by 16x16 block motion refined to half a
// pixel; every sample of a well-matched block deposited at its half-pixel
// position when it lies inside the band; the mean of what arrived, or the
// base where nothing did.
//
// Threads: the owner (the pipeline's engine thread, or the chain's thread
// that sizes the pipeline) calls SetSize, Reset and ProcessFrame; the level
// setter may come from another thread and takes m_lock, which SetSize,
// Reset and ProcessFrame hold throughout. The workers start with the
// first ProcessFrame, on the owner's thread. During the registration each
// worker is woken once (its go event) and, like the owner, claims reference
// positions from a shared count until none is left; each writes only the
// positions it claimed, and the owner waits for every worker's done event
// before it reads them. When the owner says the next frame's planes are
// ready, the workers register that frame (a round ahead, into each
// position's second set of records) and the first of them builds its base,
// while the owner fuses this one by rows and returns; the next ProcessFrame
// takes those records and that base, and every other
// entry first waits for the round and, unless it is for the frame then
// fused, undoes it (the projected fields and kept activities go back to
// what they were), so the pictures are those of registering every frame in
// its own call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/worker_thread.h"
#include "kernels/motion_search.h"
#include "kernels/polyphase_scaler.h"
#include "platform/aligned_buffer.h"
#include "platform/platform.h"
#include "superres/super_res_artifact_reducer.h"

struct FusionBlockRecord {
    int32_t m_flags;
    int32_t m_mvX, m_mvY;  // reference block at (x, y) matches the frame at (x + mv)
    int32_t m_halfX, m_halfY;
    int32_t m_halfSad;
    int32_t m_bestSad;
    int32_t m_zeroSad;
    int32_t m_activity;  // of the reference block
};

// The registration state of one reference position: a block search over the
// whole picture (the frame being fused is searched for the reference's
// blocks) and the half-pixel results. Keeps its projected field from one
// frame to the next, and the block activities of its blocks with the plane
// they were measured on, for the position that plane takes next frame.
struct FusionReference {
    MotionSearchContext m_search;
    vxp::AlignedBuffer<FusionBlockRecord> m_blocks;
    // What a registration writes, taken into m_blocks by the frame it is
    // for; and the projected field from before a round ahead.
    vxp::AlignedBuffer<FusionBlockRecord> m_nextBlocks;
    vxp::AlignedBuffer<BlockMotionRecord> m_savedProjection;
    bool m_allocated = false;
    const uint8_t* m_activityPlane = nullptr;  // null: m_blocks' activities are not kept
    bool m_reuseActivity = false;              // this frame: they belong to its plane
};

class CSuperResFusion;

struct FusionWorkerContext {
    int32_t m_index = 0;
    CSuperResFusion* m_fusion = nullptr;
};

class CSuperResFusion {
  public:
    static constexpr int kPositions = 62;
    static constexpr int kMaxWorkers = 8;

    // workerCount >= 1: that many registration workers (at most 8);
    // otherwise the processor count (at most 8). They start with the first
    // frame fused.
    explicit CSuperResFusion(int workerCount = 0);
    virtual ~CSuperResFusion();
    CSuperResFusion(const CSuperResFusion&) = delete;
    CSuperResFusion& operator=(const CSuperResFusion&) = delete;

    // Aligned input size and stride, and the doubled ones. 0 and unsized
    // unless the doubled sizes are exactly twice the input and scale is 2,
    // the input is made of whole 16x16 blocks from 32 to 8192 each way, and
    // the doubled stride holds two phase planes. Throws std::bad_alloc.
    int SetSize(int width, int height, int stride, int width2x, int height2x, int stride2x,
                int scale);
    void Reset();
    void Release();
    // The level setter's part: 2 * radius + 1 frames take part (radius 1..30).
    void SetRadius(int radius);
    void SetReducerStrength(int strength);

    // Writes the doubled luma of slot (slotIndex mod ringSize) into dst
    // (width2x x height2x at stride2x). Each slot is a planar picture at the
    // input stride: luma, then V, then U. history[(k + 1) mod historyCount]
    // holds the luma of frame k; historyIndex is the frame's number mod
    // historyCount. Does nothing when unsized. nextReady: the next call is
    // likely for slot slotIndex + 1 and frame historyIndex + 1 with the same
    // slots and history, and the planes that frame reads are final now (the
    // history entry historyIndex + 1, this frame's luma, included): they stay
    // so until the next call unless the owner first calls DiscardAhead, or
    // PlaneChanged for the plane it is about to rewrite. nextNewestPending:
    // the same, except that the next frame's newest neighbour (slot
    // slotIndex + 1 + radius) is not final yet: the owner may rewrite it
    // (calling PlaneChanged first) before the next call, which registers
    // that one neighbour itself. A ring that holds only the frames this
    // one reads still lets the next frame's other neighbours register
    // meanwhile.
    void ProcessFrame(uint8_t* dst, uint8_t* const* slots, int slotIndex, int ringSize,
                      const uint8_t* const* history, int historyIndex, int historyCount,
                      bool nextReady = false, bool nextNewestPending = false);
    // Waits for a round ahead and undoes it: before the planes it reads are
    // changed or freed, or when the next frame is not the one it is for.
    void DiscardAhead();

    // The steps after the registration, for positions 0 .. positions - 1
    // whose blocks are registered: the band around the base in dst, the
    // accumulation from the frame's luma and the references, the mean into
    // dst. ProcessFrame ends with it; tests call it with their own records.
    void FuseRegistered(uint8_t* dst, const uint8_t* frame, const uint8_t* const* references,
                        int positions);

    // Every neighbour a frame was registered against is one position further
    // out at the next frame; its block activities move with it and are not
    // measured again, unless the radius, the size or the stream changed
    // (SetRadius, SetSize, Reset, DiscardActivities) or the plane now at the
    // position is not the one they were measured on. A caller that rewrites a
    // plane in place between two frames says so with PlaneChanged, before it
    // writes when a round ahead may read the plane.
    void PlaneChanged(const uint8_t* plane);
    void DiscardActivities();
    // Positions whose block activities the last ProcessFrame measured.
    int ActivitiesMeasured() const { return m_activitiesMeasured; }

    // The registration results of reference position k.
    const FusionReference& Reference(int k) const { return m_references[k]; }
    FusionReference& Reference(int k) { return m_references[k]; }
    // Whether position k's blocks were flagged too often to take part.
    bool Dropped(int k) const;

    // The 5 x 5 maximum (or minimum) of a plane, clipped to the picture;
    // scratch is a plane of the same layout.
    static void Envelope5x5(const uint8_t* src, uint8_t* dst, uint8_t* scratch, int width,
                            int height, int stride, bool maximum);
    // The band clamped, every sample deposited and every mean taken one at
    // a time (the reference of the vector paths).
    void SetScalarFuse(bool on) { m_scalarFuse = on; }

    static uint32_t WorkerThreadProc(void* argument);

    int32_t m_height = 0, m_width = 0, m_stride = 0;
    int32_t m_height2x = 0, m_width2x = 0, m_stride2x = 0;
    int32_t m_scale = 1;
    bool m_settingsChanged = true;
    CCriticalSection m_lock;
    int32_t m_window = 17;
    int32_t m_radius = 8;
    CPolyphaseScaler m_upscaler;
    CSuperResArtifactReducer m_reducer;
    ReducerStrengthPair m_reducerStrength{0, 0};
    vxp::AlignedBuffer<int16_t> m_sums;
    vxp::AlignedBuffer<uint8_t> m_counts;
    vxp::AlignedBuffer<uint8_t> m_baseLuma;
    // The envelope's passes: maximum and minimum across, then down; each
    // band's member has rows of its own.
    vxp::AlignedBuffer<uint8_t> m_envelopeScratch[4];
    vxp::AlignedBuffer<uint8_t> m_minPlane, m_maxPlane;
    // The band again in the phase planes' layout, so that the samples
    // deposited from one block row find their band in two contiguous runs.
    vxp::AlignedBuffer<uint8_t> m_minPhase, m_maxPhase;
    vxp::AlignedBuffer<uint8_t> m_halfH, m_halfV, m_halfD;
    std::unique_ptr<FusionReference[]> m_references;
    uint16_t m_recip[129];
    // The workers planned until the first frame starts them, then the
    // number running.
    int32_t m_workerCount = 0;
    bool m_poolStarted = false;
    FusionWorkerContext m_workers[kMaxWorkers];
    CWorkerThread m_threads[kMaxWorkers];
    // The next reference position to register in this round.
    std::atomic<int> m_nextPosition{0};

  private:
    // What the workers register: a frame and its reference planes.
    struct Round {
        const uint8_t* m_frame = nullptr;
        const uint8_t* m_table[2 * 30] = {};
        int m_positions = 0;
        // Positions [0, m_claimed) are the workers'; a round ahead leaves
        // the rest to the call for its frame.
        int m_claimed = 0;
        int m_activitiesMeasured = 0;
        bool m_ahead = false;  // started before the call that fuses it
        // A round ahead builds the frame's base into m_aheadBase with the
        // strength of its start, as claim -1.
        uint8_t* m_baseSlot = nullptr;
        ReducerStrengthPair m_baseStrength{0, 0};
        // Set by the worker that built it; the reducer's carried state from
        // before is in m_carried.
        bool m_baseBuilt = false;
        // Whether one of positions [k0, k1) references plane.
        bool References(const uint8_t* plane, int k0, int k1) const;
    };
    // Takes the base of the round ahead back out of the reducer's state.
    void UndoAheadBase();
    // Forgets the block activities measured on plane.
    void ForgetActivitiesOn(const uint8_t* plane);
    // The positions a round ahead left to this call, once their planes
    // changed as they were going to.
    void RegisterLeftPositions();
    void StartPool();
    void BeginRound(const uint8_t* frame, const uint8_t* const* slots, int slotIndex, int ringSize,
                    const uint8_t* const* history, int historyIndex, int historyCount, bool ahead);
    void WakeWorkers();
    // Waits until no worker registers.
    void WaitRound();
    // Whether the round ahead is for this frame and these references.
    bool AheadMatches(const uint8_t* frame, const uint8_t* const* table, int positions) const;
    // The round's records become the positions' current ones.
    void TakeRound();
    void RegisterReference(int k);
    void ShiftActivities();
    void BuildHalfPelPlanes(const uint8_t* f);
    // The reducer also cleans the chroma planes it is given: null cleans the
    // slot's own (a frame being fused, whose chroma was taken already),
    // otherwise copies of them (m_aheadChroma).
    void BuildBase(uint8_t* dst, uint8_t* slot, ReducerStrengthPair strength,
                   uint8_t* chroma = nullptr);
    // Registers every position on the workers (or this thread without
    // them) and builds the base into dst meanwhile.
    void RegisterWithBase(uint8_t* dst, uint8_t* slot);
    void RegisterClaimed();
    void StartTeam();
    // Member `member` of `members`' share of the steps after the
    // registration (a contiguous band of rows).
    void FuseRows(int member, int members);
    void MeetInBand(int members);
    // Row ranges [y0, y1): doubled rows for the envelopes, low-resolution
    // (phase-plane) rows for the rest.
    void BuildEnvelopes(const uint8_t* base, int y0, int y1, int member);
    void ClampEnvelopes(const uint8_t* base, int y0, int y1);
    void InitAccumulator(const uint8_t* f, int y0, int y1);
    // Positions [k0, k1)'s blocks in the form Fuse reads (m_deposits).
    void GatherDeposits(int k0, int k1);
    void Fuse(int y0, int y1);
    void SplitBandIntoPhases(int y0, int y1);
    void Normalise(uint8_t* dst, int y0, int y1);
    bool m_sized = false;
    bool m_scalarFuse = false;
    Round m_round;
    vxp::AlignedBuffer<uint8_t> m_aheadBase, m_aheadChroma;
    CSuperResArtifactReducer::Carried m_carried;
    bool m_roundRunning = false;  // the workers were woken and not yet waited for
    bool m_aheadPending = false;  // m_round is ahead and not yet taken
    // The kept activities' planes before the round ahead began.
    const uint8_t* m_savedActivityPlanes[kPositions] = {};
    // Planes changed while a round ran, forgotten once it ends.
    const uint8_t* m_changedDuringRound[4] = {};
    int m_changedCount = 0;
    const uint8_t* m_table[2 * 30] = {};
    int m_positions = 0;
    int m_activitiesMeasured = 0;
    // The steps after the registration run as row bands on a team of the
    // worker count (the caller and its helpers), which meet at the barrier
    // once, before the mean overwrites the base.
    std::unique_ptr<CWorkerTeam> m_team;
    bool m_teamStarted = false;
    CTeamBarrier m_bandBarrier;
    uint8_t* m_fuseBase = nullptr;
    const uint8_t* m_fuseFrame = nullptr;
    const bool* m_fuseDropped = nullptr;
    // Position k's block j at [k * blocks + j]: its half-pixel vector
    // (x in the low half, y in the high half), or kNoDeposit when the
    // block deposits nothing. Fuse visits every block and position for
    // each band: four bytes a record, this stays in the cache where the
    // records themselves would be read from memory by every member.
    vxp::AlignedBuffer<int32_t> m_deposits;
};
