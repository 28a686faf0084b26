/*
 * Stabilises a ring of queued pictures, one work step at a time. ProcessStep waits for enough
 * pictures and has Analyse measure the motion of the oldest new one; SmoothPath turns measured
 * motion into corrections, m_delay pictures behind, and OutputFrame renders the oldest slot, hands
 * it to the callback and frees it. The steps pass their results on through the info record stored
 * behind the pixels of each slot. Counters, block tables and the output buffer belong to the
 * running thread, so Init, which resets them, needs that thread stopped. Mode, angle limit and
 * callback are atomics and may change while it runs.
 */
#include "stabilize/stabilizer_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kInfoBytes = static_cast<int>(sizeof(StabilizerSlotInfo));

}  // namespace

CStabilizerEngine::CStabilizerEngine()
    : CEngineThread(m_ring),
      m_slotInfoOffset(0),
      m_mode(0),
      m_maxAngle(0.0),
      m_lookAhead(29),
      m_outputCallback(nullptr),
      m_outputContext(nullptr),
      m_width(0),
      m_height(0),
      m_slotWidth(0),
      m_slotHeight(0),
      m_blocksY(0),
      m_blocksX(0),
      m_frameCount(0),
      m_cutRun(0),
      m_delay(2),
      m_angleAccum(0.0),
      m_margin(0),
      m_cropX(0),
      m_cropY(0),
      m_clusterX{0, 0, 0},
      m_clusterY{0, 0, 0},
      m_lastAngleFrame(-1),
      m_strength(0),
      m_aspectX(0),
      m_aspectY(0),
      m_sized(false) {}

// The thread is ended here because the buffers it works on are destroyed straight after this body.
CStabilizerEngine::~CStabilizerEngine() { StopNow(); }

int CStabilizerEngine::Init(int mode, int strength, int width, int height, int aspectX,
                            int aspectY) {
    if (width < kMinSide || height < kMinSide || width > kMaxSide || height > kMaxSide) return 0;
    // Rounded up to whole 16x16 blocks: 1920x1080 gets slots of 1920x1088, 120 by 68 blocks and an
    // info offset of 3133440.
    const int slotWidth = (width + 15) & ~15;
    const int slotHeight = (height + 15) & ~15;
    const int infoOffset = slotWidth * 3 * slotHeight / 2;
    const size_t blocks = static_cast<size_t>(slotWidth / 16) * (slotHeight / 16);
    if (!m_sized || slotWidth != m_slotWidth || slotHeight != m_slotHeight) {
        // Everything is allocated before anything is committed: a failure
        // leaves the engine as it was.
        m_sized = false;
        // infoOffset is already a multiple of 16, so this comes to infoOffset + 64: the picture,
        // then the space for its info record. If an allocation throws, m_sized stays false and the
        // next Init allocates again.
        m_ring.AllocateSlots(static_cast<size_t>((infoOffset + 79) & ~15));
        if (!m_searchContext.Allocate(slotWidth, slotHeight, 128, 0)) throw std::bad_alloc();
        m_vectors.Allocate(blocks, 16);
        m_candidates.Allocate(blocks, 16);
        m_angles.Allocate(blocks, 16);
        m_mask.Allocate(blocks, 16);
        m_workMask.Allocate(blocks, 16);
        m_texture.Allocate(blocks, 16);
        m_outputBuffer.Allocate(static_cast<size_t>(infoOffset), 16);
        m_slotWidth = slotWidth;
        m_slotHeight = slotHeight;
        m_slotInfoOffset = infoOffset;
        m_blocksX = slotWidth / 16;
        m_blocksY = slotHeight / 16;
        m_sceneDetector.Init(slotWidth, slotHeight);
    }
    // Has to precede m_warper.Init, which is given the angle limit that SetMode derives from the
    // mode.
    SetMode(mode);
    m_width = width;
    m_height = height;
    m_strength = std::min(strength, 100);
    m_aspectX = aspectX;
    m_aspectY = aspectY;
    // Strength is the crop on each side in thousandths of the width, at most a tenth: 1920x1080 at
    // strength 50 crops 96 columns and 54 rows per side. A negative strength crops nothing.
    m_margin = strength < 0 ? 0 : (width * m_strength) / 1000;
    const int marginY = height * m_margin / width;
    m_warper.Init(width, height, m_slotWidth, m_slotHeight, m_margin, marginY, aspectX, aspectY,
                  m_maxAngle.load());
    m_lumaScaler.Init(width, height, m_slotWidth, m_margin, marginY);
    m_chromaScaler.Init(width / 2, height / 2, m_slotWidth / 2, m_margin / 2, marginY / 2);
    m_sized = true;
    ResetRunCounters();
    m_searchContext.ResetProjection();
    ClearInfos();
    return 1;
}

void CStabilizerEngine::SetMode(int mode) {
    m_mode.store(mode);
    // The mode bit of value 4 turns rotation on with a limit of 0.03 radians; without it the limit
    // of 0.0 clamps every angle correction to nothing.
    m_maxAngle.store((mode & 4) != 0 ? 0.03 : 0.0);
}

void CStabilizerEngine::GetSlotGeometry(int* pitch, int* height, int* infoOffset) const {
    if (pitch) *pitch = m_slotWidth;
    if (height) *height = m_slotHeight;
    if (infoOffset) *infoOffset = m_slotInfoOffset;
}

void CStabilizerEngine::SetOutputCallback(StabilizerOutputFn fn, void* context) {
    // The context goes in first and OutputFrame loads the function first, so a thread that sees a
    // newly set function also finds its context.
    m_outputContext.store(context);
    m_outputCallback.store(fn);
}

void CStabilizerEngine::Release() {
    StopNow();
    m_searchContext.Release();
    m_vectors.Release();
    m_candidates.Release();
    m_angles.Release();
    m_mask.Release();
    m_workMask.Release();
    m_texture.Release();
    m_warper.Free();
    m_lumaScaler.Clear();
    m_chromaScaler.Clear();
}

void CStabilizerEngine::ClearInfos() {
    for (int s = 0; s < kSlots; ++s)
        if (StabilizerSlotInfo* info = Info(s)) std::memset(info, 0, kInfoBytes);
}

void CStabilizerEngine::ResetRunCounters() {
    // Smoothing stays two pictures behind analysis, so Analyse can still withdraw a false cut of
    // up to two pictures before SmoothPath has acted on it. A drain shrinks this lag, so it is
    // restored here.
    m_delay = 2;
    m_frameCount = 0;
    m_cutRun = 0;
    m_cropY = 0;
    m_cropX = 0;
    m_angleAccum = 0.0;
    m_lastAngleFrame = -1;
    m_ahead.valid = false;
}

void CStabilizerEngine::DiscardQueued() {
    // Only the readable slots: the producer may be filling a free one.
    const int n = m_ring.Count();
    const int r = m_ring.ReadIndex();
    for (int k = 0; k < n; ++k)
        if (StabilizerSlotInfo* info = Info(r + k)) std::memset(info, 0, kInfoBytes);
    // Comes after the infos are cleared: once discarded, the slots may be the producer's again.
    m_ring.DiscardReadable();
}

// ---------------------------------------------------------------- work step

void CStabilizerEngine::ProcessStep(bool draining) {
    if (!m_ring.Slot(0)) {
        // Unsized: nothing can be queued; wait for the controller.
        m_ring.WaitReadable(kSlots, nullptr);
        return;
    }
    // The first picture of a run is taken alone so that it can go out at once; after that a step
    // wants 29 + 2 = 31 queued pictures. A drain takes whatever is left.
    const int need = draining ? m_ring.Count() : (m_frameCount == 0 ? 1 : m_lookAhead + 2);
    if (need <= 0) return;
    int r = 0;
    if (m_ring.WaitReadable(need, &r) != need) return;

    int i = -1;
    for (int k = 0; k < need; ++k)
        if (!Info(r + k)->m_analysed) {
            i = Wrap(r + k);
            break;
        }
    bool analysed = false;
    if (i >= 0) {
        Analyse(i, r);
        analysed = true;
        if (m_frameCount == 1) {
            DeliverFirst(r);
            return;
        }
    } else {
        // With everything analysed there is nothing to do outside a drain; in a drain the newest
        // picture becomes the point the lag is counted from.
        if (!draining) return;
        i = Wrap(r + need - 1);
    }

    // While a drain still finds pictures to analyse the smoothed end keeps
    // its lag and nothing leaves: each picture is smoothed once, in order,
    // before it is rendered. Then the lag shrinks so the last pictures are
    // smoothed too.
    if (draining && !analysed) m_delay = std::max(0, m_delay - 1);
    // s lies d pictures behind i; a position before the window means there
    // is nothing to smooth yet.
    const int d = m_delay;
    // With 31 pictures queued and the newest just analysed, Wrap(i - r) is 30 and behind is 28, so
    // the picture at r + 28 is smoothed over a window of 29 slots.
    const int behind = Wrap(i - r) - d;
    if (d < m_frameCount && behind >= 0) SmoothPath(Wrap(i - d), behind + 1, draining && !analysed);
}

// Sends out the first picture of a run uncorrected but keeps it in the ring, because the next
// picture is measured against it and the first smoothing windows begin at it. m_delivered prevents
// a second callback when it is released later.
void CStabilizerEngine::DeliverFirst(int r) {
    StabilizerSlotInfo* info = Info(r);
    info->m_corrX = info->m_corrY = 0.0f;
    info->m_angleCorr = 0.0;
    info->m_cropX = m_margin;
    info->m_cropY = m_margin * m_height / m_width;
    m_angleAccum = 0.0;
    m_cropX = info->m_cropX;
    m_cropY = info->m_cropY;
    OutputFrame(false);
}

// ---------------------------------------------------------------- analysis

void CStabilizerEngine::Analyse(int i, int r) {
    StabilizerSlotInfo* info = Info(i);
    info->m_analysed = 1;
    info->m_delivered = 0;
    info->m_angle = 0.0;
    info->m_frameNumber = m_frameCount;
    info->m_sceneCut = 0;
    info->m_dx = info->m_dy = 0.0f;

    // A picture before i counts only while it is still queued and analysed:
    // a released slot may already hold the producer's next picture.
    const int queuedBefore = Wrap(i - r);
    auto usable = [&](int back) {
        return m_frameCount > 0 && back <= queuedBefore && Info(i - back)->m_analysed;
    };
    const uint8_t* current = SlotPicture(i);
    int reference = -1;
    bool flash = false;
    if (!usable(1)) {
        info->m_sceneCut = 1;
    } else {
        reference = Wrap(i - 1);
        info->m_sceneCut = m_sceneDetector.IsSceneChange(SlotPicture(reference), current) ? 1 : 0;
        if (m_cutRun < 1) {
            if (info->m_sceneCut) m_cutRun = 1;
        } else {
            // m_cutRun counts pictures since the cut, the cut included, so i - m_cutRun is the
            // last picture before it. A current picture that matches that one means the cut was a
            // brief flash: after a cut at picture 10, both 11 and 12 are compared with 9.
            ++m_cutRun;
            if (usable(m_cutRun) &&
                !m_sceneDetector.IsSceneChange(SlotPicture(i - m_cutRun), current)) {
                flash = true;
                reference = Wrap(i - m_cutRun);
            }
        }
    }

    if (reference >= 0) {
        m_sceneDetector.BlockTexture(current, m_texture.data());
        m_searchContext.m_pReference = SlotPicture(reference);
        m_searchContext.m_pCurrent = current;
        m_searchContext.SelectAnchor();
        m_searchContext.Sweep();
        m_searchContext.ProjectField();

        const int bx = m_blocksX, by = m_blocksY;
        const size_t blocks = static_cast<size_t>(bx) * by;
        uint8_t* mask = m_mask.data();
        std::memset(mask, 0, blocks);
        // Two blocks along each border stay out of the estimate. With 4 blocks or fewer either way
        // the mask stays empty and the estimated motion is zero.
        if (bx > 4 && by > 4)
            for (int y = 2; y <= by - 3; ++y)
                std::memset(mask + static_cast<size_t>(y) * bx + 2, 1, bx - 4);
        const BlockMotionRecord* records = m_searchContext.m_pBlocks;
        int64_t textureSum = 0, kept = 0;
        for (size_t b = 0; b < blocks; ++b) {
            m_vectors[b] = MotionVector{records[b].m_mvX, records[b].m_mvY};
            if (records[b].m_flags & kBlockNoVector) mask[b] = 0;
            if (mask[b]) {
                textureSum += m_texture[b];
                ++kept;
            }
        }
        // Blocks with less texture than the average of those kept are dropped, since flat areas
        // match in many places and their vectors say little.
        const int64_t mean = kept > 0 ? textureSum / kept : 0;
        for (size_t b = 0; b < blocks; ++b)
            if (mask[b] && m_texture[b] < mean) mask[b] = 0;

        EstimateTranslation(&info->m_dx, &info->m_dy);
        // The angle is fitted to what the translation leaves over, so the translation has to be
        // known first.
        if (m_mode.load() & 4) info->m_angle = EstimateRotation(info->m_dx, info->m_dy);
    } else {
        // No picture to measure against: the motion is unknown, taken as none.
        m_searchContext.ResetProjection();
    }

    if (flash) {
        // The motion was measured across the whole gap, but each info should hold only the step
        // from its own predecessor. Taking off what the pictures between already hold keeps the
        // sum right: 6 measured with 50 stored between leaves -44 here.
        for (int k = 1; k < m_cutRun; ++k) {
            StabilizerSlotInfo* between = Info(i - k);
            between->m_sceneCut = 0;
            info->m_dx -= between->m_dx;
            info->m_dy -= between->m_dy;
            info->m_angle -= between->m_angle;
        }
        info->m_sceneCut = 0;
        m_cutRun = 0;
    } else if (m_cutRun > 2) {
        // A difference that lasts into the third picture is a real cut, so the search for a flash
        // ends and the cut marks stay.
        m_cutRun = 0;
    }
    ++m_frameCount;
}

// Finds up to three groups of similar vectors, taking those within 4 of a group's centre out
// before seeking the next, and returns the mean of the centres weighted by group size. A small
// group, such as a moving object, thus pulls the result less.
void CStabilizerEngine::EstimateTranslation(float* dx, float* dy) {
    const size_t blocks = static_cast<size_t>(m_blocksX) * m_blocksY;
    uint8_t* work = m_workMask.data();
    std::memcpy(work, m_mask.data(), blocks);
    int sizes[3] = {0, 0, 0};
    int formed = 0;
    for (int k = 0; k < 3; ++k) {
        m_clusterX[k] = m_clusterY[k] = 0.0f;
        int n = 0;
        for (size_t b = 0; b < blocks; ++b)
            if (work[b]) m_candidates[n++] = m_vectors[b];
        if (n == 0) {
            if (k == 0) {
                *dx = *dy = 0.0f;
                return;
            }
            break;
        }
        // Mode seeking: the mean of the vectors near the centre, narrowing
        // while the neighbourhood stops growing.
        float cx = 0.0f, cy = 0.0f, radius = 256.0f;
        // inliers cannot exceed n, so the first pass shrinks the radius; best then restarts at 0
        // so that a new radius can recentre before it shrinks. A radius is held only while the
        // count grows, which n bounds, and 25 shrinks bring 256 below 1, so the loop ends.
        int best = n;
        do {
            const float r2 = radius * radius;
            float sx = 0.0f, sy = 0.0f;
            int inliers = 0;
            for (int j = 0; j < n; ++j) {
                const float ex = m_candidates[j].x - cx, ey = m_candidates[j].y - cy;
                if (ex * ex + ey * ey < r2) {
                    sx += m_candidates[j].x;
                    sy += m_candidates[j].y;
                    ++inliers;
                }
            }
            if (inliers > 0) {
                cx = sx / inliers;
                cy = sy / inliers;
            }
            if (inliers > best) {
                best = inliers;
            } else {
                radius *= 0.8f;
                best = 0;
            }
        } while (radius > 1.0f);
        m_clusterX[k] = cx;
        m_clusterY[k] = cy;
        for (size_t b = 0; b < blocks; ++b) {
            if (!work[b]) continue;
            const float ex = m_vectors[b].x - cx, ey = m_vectors[b].y - cy;
            if (ex * ex + ey * ey < 16.0f) {
                work[b] = 0;
                ++sizes[k];
            }
        }
        formed = k + 1;
    }

    // Groups smaller than a fifth of the first are damped by the square of their ratio to that
    // fifth: sizes 100, 40 and 10 give big = 20 and weights 100, 40 and 2. With fewer than 5
    // vectors in the first group big is 0, no size is below it and the division is not reached.
    const int big = sizes[0] / 5;
    int weights[3] = {0, 0, 0};
    int64_t total = 0;
    for (int k = 0; k < formed; ++k) {
        const int s = sizes[k];
        if (s < big) {
            const float ratio = static_cast<float>(s) / big;
            weights[k] = static_cast<int>(s * ratio * ratio);
        } else {
            weights[k] = s;
        }
        total += weights[k];
    }
    // Happens when no vector lay within 4 of a centre found. The first centre is used as it is,
    // because the shares below would divide by zero.
    if (total == 0) {
        *dx = m_clusterX[0];
        *dy = m_clusterY[0];
        return;
    }
    float rx = 0.0f, ry = 0.0f;
    for (int k = 0; k < formed; ++k) {
        const float w = static_cast<float>(weights[k]) / static_cast<float>(total);
        rx += w * m_clusterX[k];
        ry += w * m_clusterY[k];
    }
    *dx = rx;
    *dy = ry;
}

// Solves each kept block for the small angle that explains its leftover motion. At offset (u, g)
// from the centre a turn by a leaves (a * g, -a * u), for which the quotient is a: with u = 80 and
// g = 0, a leftover of -0.8 in y gives 0.8 / 80 = 0.01.
double CStabilizerEngine::EstimateRotation(double dx, double dy) {
    int n = 0;
    for (int r = 0; r < m_blocksY; ++r)
        for (int c = 0; c < m_blocksX; ++c) {
            const size_t b = static_cast<size_t>(r) * m_blocksX + c;
            if (!m_mask[b]) continue;
            const double u = 16 * c + 8 - 8 * m_blocksX;
            const double g = 16 * r + 8 - 8 * m_blocksY;
            // An odd number of block columns has a centre column with u = 0, which would divide by
            // zero.
            if (u == 0.0) continue;
            const double denominator = g * g / u + u;
            if (denominator == 0.0) continue;
            const double a =
                ((u - dx + m_vectors[b].x) * g / u - (g - dy + m_vectors[b].y)) / denominator;
            if (std::fabs(a) < 1.0) m_angles[n++] = a;
        }
    std::sort(m_angles.data(), m_angles.data() + n, [](double a, double b) { return a > b; });
    // Averaging only the middle third of the sorted angles drops outliers at both ends: n = 10
    // uses entries 3 to 5. With fewer than two angles the range is empty and the result is 0.
    const int lo = n / 3, hi = 2 * n / 3;
    if (hi <= lo) return 0.0;
    double sum = 0.0;
    for (int k = lo; k < hi; ++k) sum += m_angles[k];
    return sum / (hi - lo);
}

// ---------------------------------------------------------------- path

int CStabilizerEngine::SmoothPath(int s, int count, bool drain) {
    StabilizerSlotInfo* info = Info(s);
    const double maxAngle = m_maxAngle.load();
    // A cut starts a new path: correction and angle sum go back to zero and the crop to the plain
    // margin, so nothing carries over from the previous scene.
    if (info->m_sceneCut) {
        info->m_corrX = info->m_corrY = 0.0f;
        info->m_angleCorr = 0.0;
        m_angleAccum = 0.0;
        m_cropX = m_margin;
        m_cropY = m_margin * m_height / m_width;
        info->m_cropX = m_cropX;
        info->m_cropY = m_cropY;
        m_lastAngleFrame = info->m_frameNumber;
    } else {
        info->m_cropX = m_cropX;
        info->m_cropY = m_cropY;
        int n = count;
        // The window reaches back to the latest cut and includes it as the fixed starting point,
        // because motion across a cut has no meaning.
        for (int k = 0; k < count; ++k)
            if (Info(s - k)->m_sceneCut) {
                n = k + 1;
                break;
            }
        const int start = s - n + 1;
        float v[kSlots];
        v[0] = 0.0f;
        for (int axis = 0; axis < 2; ++axis) {
            for (int k = 1; k < n; ++k) {
                const StabilizerSlotInfo* at = Info(start + k);
                v[k] = axis == 0 ? at->m_dx : at->m_dy;
            }
            if (n > 1) {
                // The window's first picture is not rewritten, as it may already be delivered or
                // rendered ahead. Its correction is taken off the following motion instead, so the
                // path continues from where that picture was placed.
                const StabilizerSlotInfo* first = Info(start);
                v[1] -= axis == 0 ? first->m_corrX : first->m_corrY;
            }
            SmoothInCorridor(v, n, axis == 0 ? info->m_cropX : info->m_cropY);
            for (int k = 1; k < n; ++k)
                (axis == 0 ? Info(start + k)->m_corrX : Info(start + k)->m_corrY) = v[k];
        }
        // A drain can smooth the same newest picture in several steps; the frame number keeps its
        // angle from being added twice. The factor lets old angles fade: two of 0.01 give 0.0095,
        // then 0.018525.
        if (info->m_frameNumber != m_lastAngleFrame) {
            m_angleAccum = (m_angleAccum + info->m_angle) * 0.95;
            m_lastAngleFrame = info->m_frameNumber;
        }
        info->m_angleCorr = std::clamp(m_angleAccum, -maxAngle, maxAngle);
    }
    // Outside a drain nothing leaves here until m_frameCount reaches 29 + 2 = 31; a drain has no
    // later pictures to wait for.
    if (!drain && m_frameCount < m_lookAhead + m_delay) return 0;
    OutputFrame(true);
    return 1;
}

CStabilizerEngine::RenderKey CStabilizerEngine::KeyFor(int slot) {
    const StabilizerSlotInfo* info = Info(slot);
    const double maxAngle = m_maxAngle.load();
    // Whatever the estimate, the renderers never move the picture by more
    // than the margin they crop.
    const float marginX = static_cast<float>(m_margin);
    // Uses the same integer arithmetic as marginY in Init, so the limit agrees with the rows the
    // scaler crops: 96 * 1080 / 1920 = 54.
    const float marginY = static_cast<float>(m_margin * m_height / m_width);
    auto held = [](float v, float limit) {
        return std::isfinite(v) ? std::clamp(v, -limit, limit) : 0.0f;
    };
    RenderKey k;
    k.valid = true;
    k.slot = Wrap(slot);
    k.frame = info->m_frameNumber;
    k.mode = m_mode.load();
    k.corrX = held(info->m_corrX, marginX);
    k.corrY = held(info->m_corrY, marginY);
    k.angle =
        std::isfinite(info->m_angleCorr) ? std::clamp(info->m_angleCorr, -maxAngle, maxAngle) : 0.0;
    k.cropX = m_warper.m_cropX;
    k.cropY = m_warper.m_cropY;
    return k;
}

const uint8_t* CStabilizerEngine::Render(int slot, const RenderKey& k) {
    const uint8_t* picture = SlotPicture(slot);
    if (k.mode & 4) return m_warper.Process(picture, k.corrX, k.corrY, k.angle);
    // Mode 0 returns the slot itself without a copy, so the result lasts only until that slot is
    // released.
    if (k.mode == 0) return picture;
    const size_t plane = static_cast<size_t>(m_slotWidth) * m_slotHeight;
    uint8_t* out = m_outputBuffer.data();
    m_lumaScaler.Process(picture, out, k.corrX, k.corrY);
    // Chroma has half the luma resolution and so moves by half the offset. V and U share this
    // offset, which lets the second call reuse the scaler's tables.
    m_chromaScaler.Process(picture + plane, out + plane, 0.5f * k.corrX, 0.5f * k.corrY);
    m_chromaScaler.Process(picture + plane * 5 / 4, out + plane * 5 / 4, 0.5f * k.corrX,
                           0.5f * k.corrY);
    return out;
}

void CStabilizerEngine::OutputFrame(bool release) {
    int r = 0;
    if (m_ring.WaitReadable(1, &r) != 1) return;
    StabilizerSlotInfo* info = Info(r);
    const StabilizerOutputFn callback = m_outputCallback.load();
    // The crop is recomputed before KeyFor runs, because the key records the warper's crop values.
    if (info->m_sceneCut)
        m_warper.CropForRotation(info->m_cropX, m_height * info->m_cropX / m_width,
                                 m_maxAngle.load());
    if (!info->m_delivered && callback) {
        const RenderKey key = KeyFor(r);
        // A picture rendered ahead is used only when nothing it was
        // rendered from has changed since, so the bytes never depend on it.
        const uint8_t* rendered = m_ahead.valid && m_ahead == key ? m_aheadPicture : Render(r, key);
        m_ahead.valid = false;
        callback(m_outputContext.load(), SlotPicture(r), rendered, m_slotInfoOffset,
                 info->m_startTime, info->m_stopTime);
        info->m_delivered = 1;
    }
    m_ahead.valid = false;
    if (release) {
        // Cleared before the release; afterwards the producer may own the slot, and clearing it
        // then could wipe a new picture's info.
        std::memset(info, 0, kInfoBytes);
        m_ring.ReleaseRead(1);
        // Comes after the callback has returned, since rendering ahead can overwrite the output
        // buffer that the callback reads.
        RenderAhead();
    }
}

void CStabilizerEngine::RenderAhead() {
    // The next picture to leave has its final correction once the window
    // has moved past it; rendering it now overlaps with the producer's copy
    // of the picture that the next step waits for.
    if (m_ring.Count() < 1 || !m_outputCallback.load()) return;
    const int r = m_ring.ReadIndex();
    StabilizerSlotInfo* info = Info(r);
    // An unanalysed picture has no correction yet, a delivered one is not sent again, and mode 0
    // needs no rendering.
    if (!info->m_analysed || info->m_delivered || m_mode.load() == 0) return;
    if (info->m_sceneCut)
        m_warper.CropForRotation(info->m_cropX, m_height * info->m_cropX / m_width,
                                 m_maxAngle.load());
    // One key serves both this render and the later comparison, so a mode change after this point
    // shows up in OutputFrame as a mismatch and the picture is rendered again.
    m_ahead = KeyFor(r);
    m_aheadPicture = Render(r, m_ahead);
}
