/*
 * Renders a picture between two padded reference pictures from the motion vectors in their block
 * records, with a plain blend or a copy as fallback. SetGrid comes first, since it sets the block
 * counts and thresholds that jobs depend on. RenderJob projects the vectors onto the job's grid
 * and lets the share of badly matched blocks steer a level of 0 to 4. Above level 0 it refines bad
 * blocks, predicts and blends, smooths flagged sub-blocks and may fade toward the nearer
 * reference. The job's block workspaces carry pairs and flags between steps; candidates and
 * prediction buffers belong to the object, so one instance handles one job at a time.
 */
#include "mainproc/frame_interpolator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/frame_storage.h"

// Recognised by its address, not its value: tests compare with &NullVectorPair, so a pair
// elsewhere that happens to hold four zeros still counts as a real vector.
const VectorPair NullVectorPair = {0, 0, 0, 0};

namespace {

// Above the highest drop limit SetGrid can set (16384), so a block that received no vector lands
// in class 2 and counts as a hole.
constexpr int32_t kNoSad = 0xFF00;
constexpr int kLumaMargin = 16;
constexpr int kChromaMargin = 8;
// Padded sizes beyond this would overflow the 16.16 positions and the 2^20
// block units of the projection.
constexpr int kMaxPadded = 16384;

// The highest cost MatchCost can give an 8x8 unit: halved luma 64 * 255 / 2 = 8160 plus two 4x4
// chroma blocks of 4080 each make 16320. A candidate has to be strictly below this to win.
constexpr int kQuadrantStartCost = 255 * 64;
// The same ceiling for a 4x4 unit: 2040 from halved luma plus 2 * 1020 from chroma make 4080.
constexpr int kSubblockStartCost = 255 * 16;

// Clamps instead of wrapping, so very long vectors and large roughness sums stay at the limit and
// keep their sign.
inline int32_t Saturate32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

inline int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

// Full vector (A offset minus B offset) difference of two pairs, |dx| + |dy|.
inline int64_t PairDistance(const VectorPair* s, const VectorPair* n) {
    const int64_t dx = (int64_t{s->m_ax} - s->m_bx) - (int64_t{n->m_ax} - n->m_bx);
    const int64_t dy = (int64_t{s->m_ay} - s->m_by) - (int64_t{n->m_ay} - n->m_by);
    return Abs64(dx) + Abs64(dy);
}

// Share wa / (wa + wb) in 1/32768 units: weights 1 and 3 give 8192. Both weights must be positive,
// which JobFits checks; the result then lies in 0..32767 and the divisor is never zero.
inline int32_t BlendWeightQ15(int32_t wa, int32_t wb) {
    return static_cast<int32_t>((int64_t{wa} << 15) / (int64_t{wa} + wb));
}

// Rounds halves up: 1 and 2 give 2.
inline uint8_t Avg(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

// Padded plane geometry of a reference as the grid sees it.
struct PlaneRef {
    const uint8_t* base;
    int pitch;
    int rows;
};

// Quarter-pel prediction with every tap coordinate clamped into the plane:
// the rare form for units at the far padded edge.
void QuarterPelClamped(const PlaneRef& p, int ix, int iy, int fx, int fy, int n, uint8_t* d,
                       int ds) {
    // The four weights sum to 16, matched by the final shift of 4, which truncates. For fx = 1, fy
    // = 2 they are 6, 2, 6 and 2.
    const int w00 = (4 - fx) * (4 - fy), w01 = fx * (4 - fy), w10 = (4 - fx) * fy, w11 = fx * fy;
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, p.pitch - 1);
        y = std::clamp(y, 0, p.rows - 1);
        return int{p.base[static_cast<size_t>(y) * p.pitch + x]};
    };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            d[i * ds + j] = static_cast<uint8_t>(
                (w00 * at(ix + j, iy + i) + w01 * at(ix + j + 1, iy + i) +
                 w10 * at(ix + j, iy + i + 1) + w11 * at(ix + j + 1, iy + i + 1)) >>
                4);
}

// kx and ky are 16.16 luma positions. A shift of 16 reads them at luma scale, 17 at half scale for
// chroma: 2.5 (0x28000) gives sample 2 with fraction 2/4 in luma and sample 1 with fraction 1/4 in
// chroma. The direct kernel runs only if the extra tap at ix + n is inside as well; with pitch 64
// and n = 16, ix may be at most 47.
void PredictPlane(const InterpKernels& k, const PlaneRef& p, int64_t kx, int64_t ky, int shift,
                  int n, uint8_t* d, int ds) {
    const int64_t ix64 = kx >> shift, iy64 = ky >> shift;
    const int fx = static_cast<int>((kx >> (shift - 2)) & 3);
    const int fy = static_cast<int>((ky >> (shift - 2)) & 3);
    // The window with its extra tap column and row.
    if (ix64 >= 0 && iy64 >= 0 && ix64 + n < p.pitch && iy64 + n < p.rows) {
        const int ix = static_cast<int>(ix64), iy = static_cast<int>(iy64);
        k.quarterPel[QuarterPelIndex(n)](p.base + static_cast<size_t>(iy) * p.pitch + ix, p.pitch,
                                         d, ds, fx, fy);
        return;
    }
    // Narrowing the position to just past the plane changes no sample: at -n - 2 or pitch + 1
    // every tap already clamps to the edge. It keeps far positions within int.
    const int ix = static_cast<int>(std::clamp<int64_t>(ix64, -n - 2, p.pitch + 1));
    const int iy = static_cast<int>(std::clamp<int64_t>(iy64, -n - 2, p.rows + 1));
    QuarterPelClamped(p, ix, iy, fx, fy, n, d, ds);
}

}  // namespace

CFrameInterpolator::CFrameInterpolator(bool simd)
    : m_level(4),
      m_histogramA{},
      m_histogramB{},
      m_roughnessWeight(0),
      m_holeSadLimit(0),
      m_dropSadLimit(0),
      m_holeAllowance(0),
      m_candidateCount(0),
      m_candidates{},
      m_scratch(nullptr),
      m_predictionA{},
      m_predictionB{},
      m_blocksAcross(0),
      m_blocksDown(0),
      m_mortonTable{},
      m_neighbourTable{},
      m_kernels(&GetInterpKernels(simd)) {
    // The index interleaves coordinate bits, even bits for x and odd bits for y. So 16 * s is the
    // corner of 4x4 sub-block s and 64 * q the corner of 8x8 quadrant q: 48 is (4, 4), 64 is (8,
    // 0), 128 is (0, 8).
    for (int i = 0; i < 256; ++i) {
        m_mortonTable[i][0] = (i & 1) | ((i >> 1) & 2) | ((i >> 2) & 4) | ((i >> 3) & 8);
        m_mortonTable[i][1] = ((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4) | ((i >> 4) & 8);
    }
    // The direction order must match kDr and kDc in NeighbourSlot, which turn the same k into a
    // block step.
    static constexpr int kDx[4] = {-1, 0, 1, 0};  // left, up, right, down
    static constexpr int kDy[4] = {0, -1, 0, 1};
    for (int i = 0; i < 256; ++i) {
        const int x = m_mortonTable[i][0], y = m_mortonTable[i][1];
        for (int e = 0; e < 2; ++e) {
            const int d = e ? 8 : 4;
            for (int k = 0; k < 4; ++k) {
                const int ux = x + kDx[k] * d, uy = y + kDy[k] * d;
                // Coordinates that leave the block wrap to the opposite side, which is where the
                // neighbour sits inside the adjacent block.
                const int idx =
                    FindMortonIndex(m_mortonTable, ((ux % 16) + 16) % 16, ((uy % 16) + 16) % 16);
                const bool outside = ux < 0 || uy < 0 || ux > 15 || uy > 15;
                // The offset makes outside entries negative, so the sign alone tells them apart.
                // Stepping 8 left from index 0 wraps to (8, 0), index 64, stored as -9936; adding
                // 10000 again gives sub-block 64 / 16 = 4 of the left block.
                m_neighbourTable[i][e][k] = outside ? idx - 10000 : idx;
            }
        }
    }
    // Two predictions of 384 bytes: 16x16 luma with stride 16, then 8x8 U and 8x8 V with stride 8.
    // InterpolateQuarterPel, Blend and ApplyInset rely on these strides.
    m_scratchStorage.Allocate(768, 16, true);
    m_scratch = m_scratchStorage.data();
    m_predictionA[0] = m_scratch;
    m_predictionA[1] = m_scratch + 256;
    m_predictionA[2] = m_scratch + 320;
    m_predictionB[0] = m_scratch + 384;
    m_predictionB[1] = m_scratch + 640;
    m_predictionB[2] = m_scratch + 704;
}

CFrameInterpolator::~CFrameInterpolator() = default;

// Inverse of the table by linear search, used while the constructor builds the neighbour table.
// Wrapped coordinates in 0..15 always match an entry, so -1 does not reach that table.
int CFrameInterpolator::FindMortonIndex(const int32_t (*table)[2], int x, int y) {
    for (int i = 0; i < 256; ++i)
        if (table[i][0] == x && table[i][1] == y) return i;
    return -1;
}

// A refused size zeroes the block counts, which makes JobFits and CopyNearest turn down later
// calls until a valid size is set. The render level is left as it was.
bool CFrameInterpolator::SetGrid(int paddedWidth, int paddedHeight) {
    if (paddedWidth <= 0 || paddedHeight <= 0 || paddedWidth > kMaxPadded ||
        paddedHeight > kMaxPadded) {
        m_blocksAcross = m_blocksDown = 0;
        return false;
    }
    m_blocksAcross = paddedWidth / 16;
    m_blocksDown = paddedHeight / 16;
    const int w = paddedWidth;
    // The limits shrink as the picture widens and are capped for small ones. A padded width of 752
    // gives weight 48, hole limit 2048, drop limit 8192 and allowance 5. Beyond 3760 the allowance
    // is 0, so the target level in RenderJob is 0 too.
    m_roughnessWeight = std::min(36096 / w, 96);
    m_holeSadLimit = std::min(1540096 / w, 4096);
    m_dropSadLimit = std::min(6160384 / w, 16384);
    m_holeAllowance = std::min(3760 / w, 10);
    return true;
}

// ---- job checks -----------------------------------------------------------

namespace {

bool HasPlanes(const YuvBuffer& b) { return b.m_baseY && b.m_baseU && b.m_baseV; }

}  // namespace

// A reference is usable when it is a padded picture of exactly the grid's
// geometry with its pictures and block records.
static bool ReferenceFits(const CVideoFrame* r, int across, int down) {
    return r && r->m_pBlocks && HasPlanes(r->m_picture) && HasPlanes(r->m_reference) &&
           r->m_info.m_paddedPitch == 16 * across && r->m_info.m_paddedHeight == 16 * down;
}

// The job's own picture (and records) must hold the grid's working size:
// checked against what the record itself allocated, when it owns them.
static bool JobStorageFits(const CVideoFrame* job, int across, int down, bool needBlocks) {
    if (!job || !HasPlanes(job->m_picture) || (needBlocks && !job->m_pBlocks)) return false;
    const CVideoFrameStorage* s = job->m_storage;
    // Without a storage record, or with pointers that lead elsewhere, there is no size to compare,
    // so whoever set those pointers must provide room for the grid's working size.
    if (!s) return true;
    const size_t w = static_cast<size_t>(std::max(16 * (across - 2), 0));
    const size_t h = static_cast<size_t>(std::max(16 * (down - 2), 0));
    if (job->m_picture.m_buffer == s->picture.data() && s->picture.size() < w * h * 3 / 2)
        return false;
    if (needBlocks && job->m_pBlocks == s->blocks.data() &&
        s->blocks.size() < static_cast<size_t>(across) * static_cast<size_t>(down))
        return false;
    return true;
}

bool CFrameInterpolator::JobFits(const CVideoFrame* job) const {
    if (m_blocksAcross <= 0 || m_blocksDown <= 0) return false;
    if (!JobStorageFits(job, m_blocksAcross, m_blocksDown, true)) return false;
    // Positive weights keep the divisors in ProjectVectors and BlendWeightQ15 above zero.
    if (job->m_weightA <= 0 || job->m_weightB <= 0) return false;
    return ReferenceFits(job->m_pRefA, m_blocksAcross, m_blocksDown) &&
           ReferenceFits(job->m_pRefB, m_blocksAcross, m_blocksDown);
}

// ---- the render level -----------------------------------------------------

bool CFrameInterpolator::RenderJob(CVideoFrame* job) { return RenderJob(job, nullptr); }

// Returns false before Take when the job does not fit, so such a job neither takes nor gives a
// level. After a Take, each path calls Give exactly once, and only when its level is final.
bool CFrameInterpolator::RenderJob(CVideoFrame* job, IRenderLevelHandoff* handoff) {
    if (!JobFits(job)) return false;
    ProjectVectors(job);
    const int p = job->m_holePercent;
    const int a = m_holeAllowance - p;
    // Taken after the projection, which does not depend on the level, so that work can run before
    // the level is available.
    if (handoff) m_level = handoff->Take();
    // More than 20 points over the allowance drops the level to 0 at once instead of by steps.
    if (a < -20) {
        m_level = 0;
    } else {
        const int target = std::clamp(a, 0, 4);
        // Moves toward the target by at most 2 per job, so the rendering does not flip between
        // extremes. With allowance 5 and no holes the level goes 0, 2, 4; with 10 percent holes
        // the target is 0 and it goes 4, 2, 0.
        m_level = std::max(std::min(m_level + 2, target), m_level - 2);
    }
    if (m_level > 0) {
        // The next job may go on while this one renders.
        if (handoff) handoff->Give(m_level);
        ChooseSubblockVectors(job);
        RenderBlocks(job);
        // Needs the whole picture rendered first, since smoothing reads a ring of samples from
        // neighbouring sub-blocks.
        PostPass(job);
        FadeTowardReference(job, m_level);
        return true;
    }
    // The hole test comes first so that the histograms are built only for jobs that matched badly.
    // With an allowance of at most 10, p > 60 has already forced level 0 above.
    if (p > 60 && SceneCutMeasure(job) > 70) {
        const CVideoFrame* nearer = job->m_weightA < job->m_weightB ? job->m_pRefA : job->m_pRefB;
        // Hands on the full level after a cut, so the next job does not have to climb back from 0.
        m_level = 4;
        if (handoff) handoff->Give(m_level);
        CopyNearest(job, nearer);
    } else {
        if (handoff) handoff->Give(m_level);
        LinearBlend(job);
    }
    return true;
}

// ---- projection -----------------------------------------------------------

void CFrameInterpolator::ProjectVectors(CVideoFrame* job) {
    // Moves each interior vector to the block it crosses at the job's time, keeps the lowest SAD
    // per target and direction, then classes the blocks. The stored pairs live in the job's
    // records, and later steps hold pointers to them, so the records must stay in place until the
    // job is rendered.
    const int R = m_blocksDown, C = m_blocksAcross;
    FrameBlockRecord* recs = job->m_pBlocks;
    const FrameBlockRecord* histA = job->m_pRefA->m_pBlocks;
    const FrameBlockRecord* histB = job->m_pRefB->m_pBlocks;
    const int64_t sum = int64_t{job->m_weightA} + job->m_weightB;
    // Shares of the A-to-B interval as 16-bit fractions, t16 on A's side and u16 on B's. Times a
    // vector in samples they give 16.16 offsets, and since a block is 16 samples, 2^20 stands for
    // one block.
    const int64_t t16 = (int64_t{job->m_weightA} << 16) / sum;
    const int64_t u16 = (int64_t{job->m_weightB} << 16) / sum;
    const int64_t rowLimit = int64_t{R - 1} << 20, colLimit = int64_t{C - 1} << 20;
    const int64_t half = int64_t{1} << 19;

    // Every word a later step may read starts defined: pairs zeroed and
    // pointers at the null pair, so no stale pair is ever chosen.
    for (int i = 0; i < R * C; ++i) {
        FrameBlockRecord::WorkspaceView& w = recs[i].m_workspace;
        w.m_forwardPair = VectorPair{};
        w.m_backwardPair = VectorPair{};
        w.m_forwardPairSad = w.m_backwardPairSad = kNoSad;
        w.m_forwardHits = w.m_backwardHits = 0;
        w.m_refineFlags = 0;
        w.m_blockClass = 0;
        w.m_blockPair = &NullVectorPair;
        for (int s = 0; s < 16; ++s) {
            w.m_subblockPairs[s] = &NullVectorPair;
            w.m_subblockCosts[s] = 0;
        }
    }

    // The target must be an interior block, and the far end of the rest of the vector must stay
    // between the first and last block of the grid. Border blocks therefore never receive a hit.
    auto accept = [&](int64_t tr, int64_t tc, int64_t restY, int64_t restX) {
        if (!(tr > 0 && tr < R - 1 && tc > 0 && tc < C - 1)) return false;
        const int64_t ry = (tr << 20) + restY, rx = (tc << 20) + restX;
        return ry >= 0 && ry <= rowLimit && rx >= 0 && rx <= colLimit;
    };
    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c) {
            const int idx = r * C + c;
            {
                const FrameBlockRecord::HistoryView& h = histB[idx].m_history;
                const int64_t vx = h.m_forwardVector[0], vy = h.m_forwardVector[1];
                // The added half rounds to the nearest block. With equal weights, vy = 20 moves 10
                // samples, 0.625 of a block, and lands one row down; vy = 12 moves 0.375 and
                // stays.
                const int64_t tr = r + ((t16 * vy + half) >> 20);
                const int64_t tc = c + ((t16 * vx + half) >> 20);
                if (accept(tr, tc, u16 * vy, u16 * vx)) {
                    FrameBlockRecord::WorkspaceView& t = recs[tr * C + tc].m_workspace;
                    // Strictly lower, so the first vector in scan order wins a tie. A SAD of
                    // kNoSad or more still counts as a hit but leaves the zeroed pair, and the
                    // block is then dropped by its SAD.
                    if (h.m_forwardSad < t.m_forwardPairSad) {
                        t.m_forwardPairSad = h.m_forwardSad;
                        t.m_forwardPair = {Saturate32(-t16 * vx), Saturate32(-t16 * vy),
                                           Saturate32(u16 * vx), Saturate32(u16 * vy)};
                    }
                    t.m_forwardHits += 1;
                }
            }
            {
                // Mirror case: A's backward vectors start at the block's place in B, so the share
                // toward the job is u16 and the signs of the two offsets swap.
                const FrameBlockRecord::HistoryView& h = histA[idx].m_history;
                const int64_t ux = h.m_backwardVector[0], uy = h.m_backwardVector[1];
                const int64_t tr = r + ((u16 * uy + half) >> 20);
                const int64_t tc = c + ((u16 * ux + half) >> 20);
                if (accept(tr, tc, t16 * uy, t16 * ux)) {
                    FrameBlockRecord::WorkspaceView& t = recs[tr * C + tc].m_workspace;
                    if (h.m_backwardSad < t.m_backwardPairSad) {
                        t.m_backwardPairSad = h.m_backwardSad;
                        t.m_backwardPair = {Saturate32(t16 * ux), Saturate32(t16 * uy),
                                            Saturate32(-u16 * ux), Saturate32(-u16 * uy)};
                    }
                    t.m_backwardHits += 1;
                }
            }
        }

    // The smaller weight marks the nearer reference, so a larger m_weightA means B is nearer.
    // Equal weights prefer the forward pair.
    const bool preferBackward = job->m_weightA > job->m_weightB;
    for (int i = 0; i < R * C; ++i) {
        FrameBlockRecord::WorkspaceView& w = recs[i].m_workspace;
        w.m_roughness = 0;
        const bool fwd = w.m_forwardHits > 0, bwd = w.m_backwardHits > 0;
        if (bwd && (!fwd || preferBackward)) {
            w.m_subblockPairs[0] = &w.m_backwardPair;
            w.m_blockSad = w.m_backwardPairSad;
        } else if (fwd) {
            w.m_subblockPairs[0] = &w.m_forwardPair;
            w.m_blockSad = w.m_forwardPairSad;
        } else {
            w.m_subblockPairs[0] = &NullVectorPair;
            w.m_blockSad = kNoSad;
        }
    }

    // Roughness: every link between neighbours counts once on both blocks.
    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c) {
            FrameBlockRecord::WorkspaceView& s = recs[r * C + c].m_workspace;
            // Right and the three blocks below: half of the eight neighbours, since the other half
            // reach this block through their own links.
            static constexpr int kLink[4][2] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};
            for (const auto& l : kLink) {
                FrameBlockRecord::WorkspaceView& n = recs[(r + l[0]) * C + c + l[1]].m_workspace;
                const int64_t d = PairDistance(s.m_subblockPairs[0], n.m_subblockPairs[0]);
                s.m_roughness = Saturate32(int64_t{s.m_roughness} + d);
                n.m_roughness = Saturate32(int64_t{n.m_roughness} + d);
            }
        }

    // Runs after the roughness pass because it replaces the pairs of dropped blocks, which would
    // otherwise change their neighbours' roughness.
    int holes = 0;
    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c) {
            FrameBlockRecord::WorkspaceView& w = recs[r * C + c].m_workspace;
            // Holes are counted by SAD alone; a block that is only rough gets class 1 without
            // raising the hole share.
            if (w.m_blockSad > m_holeSadLimit) ++holes;
            // Class 2 loses its pair, class 1 keeps it but is refined, class 0 is good. With width
            // 752, a SAD of 1100 and a roughness of 20 samples give 1100 + 20 * 48 = 2060, above
            // 2048, so class 1.
            if (w.m_blockSad > m_dropSadLimit) {
                w.m_blockClass = 2;
                w.m_subblockPairs[0] = &NullVectorPair;
            } else if (int64_t{w.m_blockSad} + int64_t{w.m_roughness >> 16} * m_roughnessWeight >
                       m_holeSadLimit) {
                w.m_blockClass = 1;
            } else {
                w.m_blockClass = 0;
            }
            // Bit 0 marks the block and its four side neighbours. The next loop clears it again on
            // good neighbours; the mark only tells it whose sub-block slots have to be filled.
            if (w.m_blockClass != 0) {
                w.m_refineFlags |= 1;
                recs[(r - 1) * C + c].m_workspace.m_refineFlags |= 1;
                recs[(r + 1) * C + c].m_workspace.m_refineFlags |= 1;
                recs[r * C + c - 1].m_workspace.m_refineFlags |= 1;
                recs[r * C + c + 1].m_workspace.m_refineFlags |= 1;
            }
        }
    // A grid without interior blocks reports 0, which also avoids dividing by zero.
    job->m_holePercent = (R >= 3 && C >= 3) ? holes * 100 / ((R - 2) * (C - 2)) : 0;

    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c) {
            FrameBlockRecord::WorkspaceView& w = recs[r * C + c].m_workspace;
            w.m_blockPair = w.m_subblockPairs[0];
            if (!(w.m_refineFlags & 1)) continue;
            if (w.m_blockClass != 0) {
                // Seeds the first slot of each quadrant, the one ChooseUnit and VectorRoughness
                // read for an 8x8 unit. Slot 0 already holds the pair.
                w.m_subblockPairs[4] = w.m_subblockPairs[8] = w.m_subblockPairs[12] = w.m_blockPair;
            } else {
                // Good blocks beside a bad one are rendered whole, yet refinement next door reads
                // their sub-block slots, so all 16 are filled. Good blocks further away keep null
                // slots 1 to 15, which no refined block reads.
                w.m_refineFlags = 0;
                for (int s = 0; s < 16; ++s) w.m_subblockPairs[s] = w.m_blockPair;
            }
        }
}

// ---- cheap renderings -----------------------------------------------------

int CFrameInterpolator::SceneCutMeasure(const CVideoFrame* job) {
    // Compares the luma histograms of both references, sampled at every fourth column and row.
    std::memset(m_histogramA, 0, sizeof m_histogramA);
    std::memset(m_histogramB, 0, sizeof m_histogramB);
    const CVideoFrame* a = job->m_pRefA;
    const CVideoFrame* b = job->m_pRefB;
    // The header's picture size, never beyond what the grid holds.
    const int width = std::clamp(a->m_info.m_width, 0, std::max(PictureWidth(), 0));
    const int height = std::clamp(a->m_info.m_height, 0, std::max(PictureHeight(), 0));
    const size_t pitch = static_cast<size_t>(16 * m_blocksAcross);
    const size_t origin = kLumaMargin * pitch + kLumaMargin;
    const uint8_t* pa = a->m_picture.m_baseY + origin;
    const uint8_t* pb = b->m_picture.m_baseY + origin;
    for (int y = 0; y < height; y += 4)
        for (int x = 0; x < width; x += 4) {
            const size_t o = y * pitch + x;
            ++m_histogramA[pa[o]];
            ++m_histogramB[pb[o]];
        }
    const int64_t area = int64_t{width} * height;
    if (area == 0) return 0;
    int64_t diff = 0;
    for (int i = 0; i < 256; ++i) diff += std::abs(m_histogramB[i] - m_histogramA[i]);
    // Scales by 16 for the sampling and by 100 for percent. Each sample that changes bin counts
    // twice, so two 320x240 pictures with no level in common give 9600 * 1600 / 76800 = 200, and
    // 70 means about 35 percent changed.
    return static_cast<int>(diff * 1600 / area);
}

namespace {

// The three planes of a padded reference at picture position (0, 0), and the
// job's plain planes, as the grid sizes them.
struct Planes {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
};

Planes PictureOrigin(const YuvBuffer& b, int pitch) {
    // Skips the margin of one block on the top and left, 16 samples in luma and 8 in chroma.
    const size_t cp = static_cast<size_t>(pitch / 2);
    const size_t lo = static_cast<size_t>(kLumaMargin) * pitch + kLumaMargin;
    const size_t co = kChromaMargin * cp + kChromaMargin;
    return {b.m_baseY + lo, b.m_baseU + co, b.m_baseV + co};
}

}  // namespace

// Weights the two references by time alone, without vectors. References are read with the padded
// pitch, while the job's planes are packed, with stride W for luma and W / 2 for chroma.
void CFrameInterpolator::LinearBlend(CVideoFrame* job) {
    const int W = PictureWidth(), H = PictureHeight();
    if (W <= 0 || H <= 0) return;
    const int pitch = 16 * m_blocksAcross;
    const Planes a = PictureOrigin(job->m_pRefA->m_picture, pitch);
    const Planes b = PictureOrigin(job->m_pRefB->m_picture, pitch);
    const int w = BlendWeightQ15(job->m_weightA, job->m_weightB);
    uint8_t* dy = job->m_picture.m_baseY;
    for (int r = 0; r < H; ++r)
        m_kernels->blendRow(a.y + static_cast<size_t>(r) * pitch,
                            b.y + static_cast<size_t>(r) * pitch, dy + static_cast<size_t>(r) * W,
                            W, w);
    const int cw = W / 2, ch = (H + 1) / 2, cp = pitch / 2;
    for (int r = 0; r < ch; ++r) {
        const size_t so = static_cast<size_t>(r) * cp, d = static_cast<size_t>(r) * cw;
        m_kernels->blendRow(a.u + so, b.u + so, job->m_picture.m_baseU + d, cw, w);
        m_kernels->blendRow(a.v + so, b.v + so, job->m_picture.m_baseV + d, cw, w);
    }
}

// Pulls a weak vector rendering toward the nearer reference. Level 4 is left as rendered, and
// level 0 never gets here from RenderJob.
void CFrameInterpolator::FadeTowardReference(CVideoFrame* job, int level) {
    if (level < 1 || level > 3) return;
    const int W = PictureWidth(), H = PictureHeight();
    if (W <= 0 || H <= 0) return;
    const int pitch = 16 * m_blocksAcross;
    const CVideoFrame* nearer = job->m_weightA < job->m_weightB ? job->m_pRefA : job->m_pRefB;
    const Planes n = PictureOrigin(nearer->m_picture, pitch);
    for (int r = 0; r < H; ++r)
        m_kernels->fadeRow(job->m_picture.m_baseY + static_cast<size_t>(r) * W,
                           n.y + static_cast<size_t>(r) * pitch, W, level);
    const int cw = W / 2, ch = (H + 1) / 2, cp = pitch / 2;
    for (int r = 0; r < ch; ++r) {
        const size_t so = static_cast<size_t>(r) * cp, d = static_cast<size_t>(r) * cw;
        m_kernels->fadeRow(job->m_picture.m_baseU + d, n.u + so, cw, level);
        m_kernels->fadeRow(job->m_picture.m_baseV + d, n.v + so, cw, level);
    }
}

// Checks its own arguments, so it can be called without RenderJob, and needs no block records in
// the job. An empty picture returns true because there is nothing to copy.
bool CFrameInterpolator::CopyNearest(CVideoFrame* job, const CVideoFrame* ref) {
    if (m_blocksAcross <= 0 || m_blocksDown <= 0 ||
        !JobStorageFits(job, m_blocksAcross, m_blocksDown, false) ||
        !ReferenceFits(ref, m_blocksAcross, m_blocksDown))
        return false;
    const int W = PictureWidth(), H = PictureHeight();
    if (W <= 0 || H <= 0) return true;
    const int pitch = 16 * m_blocksAcross;
    const Planes s = PictureOrigin(ref->m_picture, pitch);
    for (int r = 0; r < H; ++r)
        std::memcpy(job->m_picture.m_baseY + static_cast<size_t>(r) * W,
                    s.y + static_cast<size_t>(r) * pitch, W);
    const int cw = W / 2, ch = (H + 1) / 2, cp = pitch / 2;
    for (int r = 0; r < ch; ++r) {
        const size_t so = static_cast<size_t>(r) * cp, d = static_cast<size_t>(r) * cw;
        std::memcpy(job->m_picture.m_baseU + d, s.u + so, cw);
        std::memcpy(job->m_picture.m_baseV + d, s.v + so, cw);
    }
    return true;
}

// ---- vector refinement ----------------------------------------------------

void CFrameInterpolator::AddCandidate(const VectorPair* pair) {
    // The first entry is always taken, even the null pair; later null pairs
    // and repeated pointers add nothing.
    if (m_candidateCount > 0 && pair == &NullVectorPair) return;
    // Compares addresses, so two different pairs with equal values are both tried.
    for (int i = 0; i < m_candidateCount; ++i)
        if (m_candidates[i] == pair) return;
    // Five entries hold the unit's own pair and one per direction.
    if (m_candidateCount < 5) m_candidates[m_candidateCount++] = pair;
}

// The neighbour slot of a unit in direction k, or null when there is none.
static const VectorPair* const* NeighbourSlot(const FrameBlockRecord* records, int across, int down,
                                              int row, int column, int entry, int k) {
    const FrameBlockRecord::WorkspaceView& own = records[row * across + column].m_workspace;
    // A non-negative entry lies in the same block; the division by 16 turns the sample index into
    // a sub-block slot.
    if (entry >= 0) return &own.m_subblockPairs[entry / 16];
    static constexpr int kDr[4] = {0, -1, 0, 1}, kDc[4] = {-1, 0, 1, 0};
    // Border blocks do not count as neighbours: column 1 has none to the left and column across -
    // 2 none to the right, and rows work alike.
    const bool exists = (k == 0 && column >= 2) || (k == 1 && row >= 2) ||
                        (k == 2 && column <= across - 3) || (k == 3 && row <= down - 3);
    if (!exists) return nullptr;
    const FrameBlockRecord::WorkspaceView& adj =
        records[(row + kDr[k]) * across + column + kDc[k]].m_workspace;
    return &adj.m_subblockPairs[(entry + 10000) / 16];
}

// Sums the vector differences to the neighbours 4 or 8 samples away and drops the fraction:
// differences of 3 and 1.5 samples give 4. Missing neighbours add nothing, so units at the border
// tend to score lower.
int CFrameInterpolator::VectorRoughness(const FrameBlockRecord* records, int row, int column,
                                        int zIndex, int distance) const {
    const VectorPair* own =
        records[row * m_blocksAcross + column].m_workspace.m_subblockPairs[zIndex / 16];
    const int e = distance == 8 ? 1 : 0;
    int64_t sum = 0;
    for (int k = 0; k < 4; ++k) {
        const VectorPair* const* slot = NeighbourSlot(records, m_blocksAcross, m_blocksDown, row,
                                                      column, m_neighbourTable[zIndex][e][k], k);
        if (slot) sum += PairDistance(own, *slot);
    }
    return Saturate32(sum >> 16);
}

// Compares the two places the pair points to in A and B, at whole samples rounded down. px and py
// are padded positions that include the margin. Returns -1 when either square leaves the padded
// plane, so callers must test for that before comparing costs.
int CFrameInterpolator::MatchCost(const CVideoFrame* a, const CVideoFrame* b,
                                  const VectorPair* pair, int px, int py, int n) const {
    const int64_t ax = ((int64_t{px} << 16) + pair->m_ax) >> 16;
    const int64_t ay = ((int64_t{py} << 16) + pair->m_ay) >> 16;
    const int64_t bx = ((int64_t{px} << 16) + pair->m_bx) >> 16;
    const int64_t by = ((int64_t{py} << 16) + pair->m_by) >> 16;
    const int64_t w = 16 * int64_t{m_blocksAcross}, h = 16 * int64_t{m_blocksDown};
    auto inside = [&](int64_t x, int64_t y) {
        return x >= 0 && x + n <= w && y >= 0 && y + n <= h;
    };
    if (!inside(ax, ay) || !inside(bx, by)) return -1;
    const size_t pitch = static_cast<size_t>(w), cp = pitch / 2;
    const YuvBuffer& ra = a->m_reference;
    const YuvBuffer& rb = b->m_reference;
    const InterpKernels& k = *m_kernels;
    const size_t la = static_cast<size_t>(ay) * pitch + static_cast<size_t>(ax);
    const size_t lb = static_cast<size_t>(by) * pitch + static_cast<size_t>(bx);
    const size_t ca = static_cast<size_t>(ay >> 1) * cp + static_cast<size_t>(ax >> 1);
    const size_t cb = static_cast<size_t>(by >> 1) * cp + static_cast<size_t>(bx >> 1);
    auto sad = [&](const uint8_t* p, const uint8_t* q, size_t pa, size_t pb, ptrdiff_t stride,
                   int side) {
        const uint8_t* x = p + pa;
        const uint8_t* y = q + pb;
        switch (side) {
            case 8:
                return k.sad8x8(x, y, stride);
            case 4:
                return k.sad4x4(x, y, stride);
            default:
                return k.sad2x2(x, y, stride);
        }
    };
    const int luma = sad(ra.m_baseY, rb.m_baseY, la, lb, static_cast<ptrdiff_t>(pitch), n);
    const int u = sad(ra.m_baseU, rb.m_baseU, ca, cb, static_cast<ptrdiff_t>(cp), n / 2);
    const int v = sad(ra.m_baseV, rb.m_baseV, ca, cb, static_cast<ptrdiff_t>(cp), n / 2);
    // Halving luma gives it the same maximum weight as both chroma planes together, since an n x n
    // unit has twice as many luma samples as chroma samples.
    return luma / 2 + u + v;
}

// Tries the unit's own pair and those of its neighbours, then writes the cheapest into the slots
// at once. Units visited later see the new choice, so a good vector can spread across blocks
// within one sweep.
void CFrameInterpolator::ChooseUnit(CVideoFrame* job, FrameBlockRecord* rec, int row, int column,
                                    int zIndex, int distance) {
    FrameBlockRecord::WorkspaceView& w = rec->m_workspace;
    const int slot = zIndex / 16;
    const int e = distance == 8 ? 1 : 0;
    m_candidateCount = 0;
    AddCandidate(w.m_subblockPairs[slot]);
    for (int k = 0; k < 4; ++k) {
        const VectorPair* const* s = NeighbourSlot(job->m_pBlocks, m_blocksAcross, m_blocksDown,
                                                   row, column, m_neighbourTable[zIndex][e][k], k);
        if (s) AddCandidate(*s);
    }
    const int n = distance;
    const int px = 16 * column + m_mortonTable[zIndex][0];
    const int py = 16 * row + m_mortonTable[zIndex][1];
    int best = 0;
    int bestCost = n == 8 ? kQuadrantStartCost : kSubblockStartCost;
    for (int i = 0; i < m_candidateCount; ++i) {
        const int cost = MatchCost(job->m_pRefA, job->m_pRefB, m_candidates[i], px, py, n);
        // Strictly lower, so on equal cost the earlier candidate stays, the unit's own pair first.
        if (cost >= 0 && cost < bestCost) {
            best = i;
            bestCost = cost;
        }
    }
    // Entry 0 always exists. If every candidate falls outside the plane, the unit keeps its own
    // pair with the start cost, which is high enough for the checks to flag it.
    const VectorPair* chosen = m_candidates[best];
    if (n == 8) {
        // An 8x8 choice fills all four slots, so 4-sample neighbour lookups and a later split
        // start from it.
        for (int s = slot; s < slot + 4; ++s) w.m_subblockPairs[s] = chosen;
    } else {
        w.m_subblockPairs[slot] = chosen;
    }
    // Only the first slot of an 8x8 unit gets a cost, and QuadrantCheck reads just that one.
    // SubblockCheck reads the others only after a split has written them.
    w.m_subblockCosts[slot] = bestCost;
}

// Visits the refined interior blocks in the anchor sweep order of the older
// reference: forward from the anchor, then backward from the block before it.
template <typename F>
void CFrameInterpolator::SweepRefined(const CVideoFrame* job, F&& visit) {
    const int R = m_blocksDown, C = m_blocksAcross;
    if (R < 3 || C < 3) return;
    const int inner = C - 2;
    const int total = (R - 2) * inner;
    // A record that never had an anchor written holds (0, 0), a border block.
    const int ax = std::clamp(job->m_pRefA->m_anchorX, 1, C - 2);
    const int ay = std::clamp(job->m_pRefA->m_anchorY, 1, R - 2);
    // Position in the interior blocks counted row by row. With C = 6 and anchor (2, 2), inner is 4
    // and start is 5, so blocks 5 to the end are visited, then 4 down to 0.
    const int start = (ay - 1) * inner + (ax - 1);
    auto at = [&](int k) {
        const int r = 1 + k / inner, c = 1 + k % inner;
        FrameBlockRecord* rec = &job->m_pBlocks[r * C + c];
        if (rec->m_workspace.m_refineFlags & 1) visit(rec, r, c);
    };
    for (int k = start; k < total; ++k) at(k);
    for (int k = start - 1; k >= 0; --k) at(k);
}

// Sets bits 1 to 4 for the quadrants that are to be split into 4x4 units.
void CFrameInterpolator::QuadrantCheck(FrameBlockRecord* records, int row, int column) {
    FrameBlockRecord::WorkspaceView& w = records[row * m_blocksAcross + column].m_workspace;
    for (int q = 0; q < 4; ++q) {
        const int cost = w.m_subblockCosts[4 * q];
        // A good match may be rougher: at cost 500 a roughness of 9 gives 572 and stays, while 10
        // gives 580 and splits.
        if (w.m_subblockPairs[4 * q] == &NullVectorPair || cost > 512 ||
            int64_t{cost} + 8 * int64_t{VectorRoughness(records, row, column, 64 * q, 8)} > 576)
            w.m_refineFlags |= 1 << (1 + q);
    }
}

// Sets bits 5 to 20 for sub-blocks that are still poor after the split; these get an inset in
// RenderBlocks and smoothing in PostPass. The cost limits are a quarter of the 8x8 ones, as a 4x4
// unit has a quarter of the samples.
void CFrameInterpolator::SubblockCheck(FrameBlockRecord* records, int row, int column) {
    FrameBlockRecord::WorkspaceView& w = records[row * m_blocksAcross + column].m_workspace;
    for (int q = 0; q < 4; ++q) {
        if (!(w.m_refineFlags & (1 << (1 + q)))) continue;
        for (int s = 4 * q; s < 4 * q + 4; ++s) {
            const int cost = w.m_subblockCosts[s];
            if (w.m_subblockPairs[s] == &NullVectorPair || cost > 128 ||
                int64_t{cost} + 4 * int64_t{VectorRoughness(records, row, column, 16 * s, 4)} > 144)
                w.m_refineFlags |= 1 << (5 + s);
        }
    }
}

// Two rounds from coarse to fine: 8x8 units for refined blocks, then 4x4 units in the quadrants
// that failed. Each check waits for the full sweep, because its roughness reads neighbours that
// may still change during it.
void CFrameInterpolator::ChooseSubblockVectors(CVideoFrame* job) {
    const int R = m_blocksDown, C = m_blocksAcross;
    FrameBlockRecord* recs = job->m_pBlocks;
    SweepRefined(job, [&](FrameBlockRecord* rec, int r, int c) {
        for (int q = 0; q < 4; ++q) ChooseUnit(job, rec, r, c, 64 * q, 8);
    });
    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c)
            if (recs[r * C + c].m_workspace.m_refineFlags & 1) QuadrantCheck(recs, r, c);
    SweepRefined(job, [&](FrameBlockRecord* rec, int r, int c) {
        for (int q = 0; q < 4; ++q)
            if (rec->m_workspace.m_refineFlags & (1 << (1 + q)))
                for (int s = 4 * q; s < 4 * q + 4; ++s) ChooseUnit(job, rec, r, c, 16 * s, 4);
    });
    for (int r = 1; r < R - 1; ++r)
        for (int c = 1; c < C - 1; ++c)
            if (recs[r * C + c].m_workspace.m_refineFlags & 1) SubblockCheck(recs, r, c);
}

// ---- block rendering ------------------------------------------------------

void CFrameInterpolator::InterpolateQuarterPel(const CVideoFrame* r, int x, int y, int32_t ox,
                                               int32_t oy, int n, uint8_t* dstY, uint8_t* dstU,
                                               uint8_t* dstV) const {
    const int pitch = 16 * m_blocksAcross, rows = 16 * m_blocksDown;
    // Adds the margin to the picture position, then 8192, an eighth of a sample, to round luma to
    // the nearest quarter: an offset of 0.2 becomes 0.25. In chroma a quarter step is 32768, so
    // the same term rounds up only from three quarters of a step.
    const int64_t kx = ((int64_t{x} + kLumaMargin) << 16) + ox + 8192;
    const int64_t ky = ((int64_t{y} + kLumaMargin) << 16) + oy + 8192;
    const YuvBuffer& p = r->m_picture;
    PredictPlane(*m_kernels, {p.m_baseY, pitch, rows}, kx, ky, 16, n, dstY, 16);
    const int m = std::max(n / 2, 1);
    PredictPlane(*m_kernels, {p.m_baseU, pitch / 2, rows / 2}, kx, ky, 17, m, dstU, 8);
    PredictPlane(*m_kernels, {p.m_baseV, pitch / 2, rows / 2}, kx, ky, 17, m, dstV, 8);
}

// x and y are picture positions without the margin. They and n must be even, so that the halved
// chroma position and size match the luma.
void CFrameInterpolator::Blend(CVideoFrame* job, int x, int y, int n, int b) {
    const int W = PictureWidth();
    const int cw = W / 2;
    for (int i = 0; i < n; ++i)
        m_kernels->blendRow(m_predictionA[0] + 16 * i, m_predictionB[0] + 16 * i,
                            job->m_picture.m_baseY + static_cast<size_t>(y + i) * W + x, n, b);
    for (int i = 0; i < n / 2; ++i) {
        const size_t d = static_cast<size_t>(y / 2 + i) * cw + x / 2;
        m_kernels->blendRow(m_predictionA[1] + 8 * i, m_predictionB[1] + 8 * i,
                            job->m_picture.m_baseU + d, n / 2, b);
        m_kernels->blendRow(m_predictionA[2] + 8 * i, m_predictionB[2] + 8 * i,
                            job->m_picture.m_baseV + d, n / 2, b);
    }
}

// Replaces the lower-right 2x2 luma samples and the lower-right chroma sample
// of both predictions of the current unit with the block-level pair's.
void CFrameInterpolator::ApplyInset(const CVideoFrame* a, const CVideoFrame* b,
                                    const VectorPair* pair, int x, int y, int lumaOffset,
                                    int chromaOffset) {
    // Moves down and right by the same amount in buffers of stride 16 and 8: offsets 2 and 1 for a
    // 4x4 unit give 34 and 9, offsets 6 and 3 for an 8x8 unit give 102 and 27.
    const int lo = lumaOffset * 16 + lumaOffset, co = chromaOffset * 8 + chromaOffset;
    InterpolateQuarterPel(a, x, y, pair->m_ax, pair->m_ay, 2, m_predictionA[0] + lo,
                          m_predictionA[1] + co, m_predictionA[2] + co);
    InterpolateQuarterPel(b, x, y, pair->m_bx, pair->m_by, 2, m_predictionB[0] + lo,
                          m_predictionB[1] + co, m_predictionB[2] + co);
}

// Renders each interior block as one 16x16, or per quadrant as 8x8 or four 4x4 units, from the
// flags set during refinement. Each unit reuses the same prediction buffers, so it has to be
// blended before the next prediction.
void CFrameInterpolator::RenderBlocks(CVideoFrame* job) {
    const int C = m_blocksAcross;
    const int across = C - 2, down = m_blocksDown - 2;
    if (across <= 0 || down <= 0) return;
    const CVideoFrame* A = job->m_pRefA;
    const CVideoFrame* B = job->m_pRefB;
    const int b = BlendWeightQ15(job->m_weightA, job->m_weightB);
    auto predict = [&](const VectorPair* p, int x, int y, int n) {
        InterpolateQuarterPel(A, x, y, p->m_ax, p->m_ay, n, m_predictionA[0], m_predictionA[1],
                              m_predictionA[2]);
        InterpolateQuarterPel(B, x, y, p->m_bx, p->m_by, n, m_predictionB[0], m_predictionB[1],
                              m_predictionB[2]);
    };
    for (int r = 0; r < down; ++r)
        for (int c = 0; c < across; ++c) {
            const FrameBlockRecord::WorkspaceView& w =
                job->m_pBlocks[(r + 1) * C + c + 1].m_workspace;
            const int x = 16 * c, y = 16 * r;
            if (w.m_refineFlags == 0) {
                predict(w.m_blockPair, x, y, 16);
                Blend(job, x, y, 16, b);
                continue;
            }
            // Tracks whether this block already has an inset. A refined block ends up with at
            // least one: in its poor 4x4 units, else in the last unit of its first split quadrant,
            // else in quadrant 3.
            bool inset = false;
            for (int q = 0; q < 4; ++q) {
                const int qx = x + m_mortonTable[64 * q][0], qy = y + m_mortonTable[64 * q][1];
                if (w.m_refineFlags & (1 << (1 + q))) {
                    for (int s = 4 * q; s < 4 * q + 4; ++s) {
                        const int sx = x + m_mortonTable[16 * s][0];
                        const int sy = y + m_mortonTable[16 * s][1];
                        predict(w.m_subblockPairs[s], sx, sy, 4);
                        if ((w.m_refineFlags & (1 << (5 + s))) || (s == 4 * q + 3 && !inset)) {
                            // m_blockPair still holds the pair from the projection, even after
                            // refinement has replaced the slots; for a dropped block it is the
                            // null pair. The inset must come before Blend, which reads the
                            // buffers.
                            ApplyInset(A, B, w.m_blockPair, sx + 2, sy + 2, 2, 1);
                            inset = true;
                        }
                        Blend(job, sx, sy, 4, b);
                    }
                } else {
                    predict(w.m_subblockPairs[4 * q], qx, qy, 8);
                    if (q == 3 && !inset) {
                        ApplyInset(A, B, w.m_blockPair, qx + 6, qy + 6, 6, 3);
                        inset = true;
                    }
                    Blend(job, qx, qy, 8, b);
                }
            }
        }
}

// ---- post pass ------------------------------------------------------------

void CFrameInterpolator::SmoothSubblock(CVideoFrame* job, int x, int y, int strength) {
    // The caller must keep the sub-block and its ring inside the picture, as the window is read
    // without bounds checks.
    if (strength < 1) return;
    const int W = PictureWidth();
    // 6x6 source window (the sub-block and its one-sample ring) as it was
    // before this sub-block, then the 4x4 (luma) or 2x2 (chroma) rewrite.
    auto smooth = [&](uint8_t* plane, int stride, int px, int py, int side) {
        uint8_t src[6][6];
        for (int i = 0; i < side + 2; ++i)
            for (int j = 0; j < side + 2; ++j)
                src[i][j] = plane[static_cast<size_t>(py - 1 + i) * stride + px - 1 + j];
        for (int i = 0; i < side; ++i)
            for (int j = 0; j < side; ++j) {
                const int cy = i + 1, cx = j + 1;
                // The eight neighbours are averaged in pairs and the centre is left out. Each
                // average rounds up, so the order of grouping can change the result by a step; it
                // must stay as it is for identical output.
                const int ns = Avg(src[cy - 1][cx], src[cy + 1][cx]);
                const int nwne = Avg(src[cy - 1][cx - 1], src[cy - 1][cx + 1]);
                const int we = Avg(src[cy][cx - 1], src[cy][cx + 1]);
                const int swse = Avg(src[cy + 1][cx - 1], src[cy + 1][cx + 1]);
                // Luma rows 0, 2 and chroma row 0 group one way, the others
                // the other way.
                const bool even = side == 4 ? (i % 2 == 0) : (i == 0);
                const int nv =
                    even ? Avg(Avg(ns, nwne), Avg(we, swse)) : Avg(Avg(nwne, we), Avg(ns, swse));
                const int old = src[cy][cx];
                int v = nv;
                // Below 16 the new value is mixed in by sixteenths: old 100, neighbours 140 and
                // strength 4 give (1600 + 160) >> 4 = 110. Strength 16 takes the neighbours' value
                // alone.
                if (strength < 16) v = std::clamp((16 * old + (nv - old) * strength) >> 4, 0, 255);
                plane[static_cast<size_t>(py + i) * stride + px + j] = static_cast<uint8_t>(v);
            }
    };
    smooth(job->m_picture.m_baseY, W, x, y, 4);
    smooth(job->m_picture.m_baseU, W / 2, x / 2, y / 2, 2);
    smooth(job->m_picture.m_baseV, W / 2, x / 2, y / 2, 2);
}

// Smooths the sub-blocks that SubblockCheck flagged, in place and in block order, so a later
// sub-block reads the smoothed samples of an earlier one.
void CFrameInterpolator::PostPass(CVideoFrame* job) {
    const int C = m_blocksAcross;
    const int W = PictureWidth(), H = PictureHeight();
    const int across = C - 2, down = m_blocksDown - 2;
    for (int r = 0; r < down; ++r)
        for (int c = 0; c < across; ++c) {
            FrameBlockRecord* rec = &job->m_pBlocks[(r + 1) * C + c + 1];
            const FrameBlockRecord::WorkspaceView& w = rec->m_workspace;
            if (!(w.m_refineFlags >> 5)) continue;
            for (int s = 0; s < 16; ++s) {
                if (!(w.m_refineFlags & (1 << (5 + s)))) continue;
                const int x = 16 * c + m_mortonTable[16 * s][0];
                const int y = 16 * r + m_mortonTable[16 * s][1];
                // Skips sub-blocks at the picture's edge, where the one-sample ring would fall
                // outside the plane.
                if (x < 1 || x + 4 > W - 1 || y < 1 || y + 4 > H - 1) continue;
                const VectorPair* p = w.m_subblockPairs[s];
                // Twice the full A-to-B vector length in whole samples: 3 across and 0.5 down give
                // 7.
                const int64_t motion =
                    (2 * (Abs64(int64_t{p->m_ax} - p->m_bx) + Abs64(int64_t{p->m_ay} - p->m_by))) >>
                    16;
                // The block position gets + 1 because the records include the border. Roughness 4
                // and motion 7 give 11, and the sum is capped at 16; a still sub-block that agrees
                // with its neighbours gets 0 and stays untouched.
                const int64_t strength =
                    VectorRoughness(job->m_pBlocks, r + 1, c + 1, 16 * s, 4) + motion;
                SmoothSubblock(job, x, y, static_cast<int>(std::min<int64_t>(strength, 16)));
            }
        }
}
