/*
 * Judges how blocky and how noisy a video is and derives sharpening, deblocking and temporal
 * strengths that drift slowly towards their targets. Each frame's luma is reduced to per-block
 * activities and mean steps across the 8x8 block edges, which are scored into a share of blocky
 * blocks; noise comes separately from motion records. Both figures pass through a short and a long
 * window before they set a target. After a successful SetSize, a frame goes either through Update
 * or through BeginUpdate, MeasureBand on one or more threads, and EndUpdate. A noise measurement
 * takes effect at the next window update.
 */
#include "mainproc/content_analyzer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mainproc/analyzer_kernels.h"

namespace {

// Corner samples at or below this are too dark to judge.
constexpr int kDarkCorner = 36;
// 0.15f - 0.04f as single precision computes it, the width of the ramp
// between "clean" and "very blocky".
constexpr float kRampWidth = 0.11000001f;

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
inline int32_t Nearest(float x) { return static_cast<int32_t>(std::lrintf(x)); }

void StepsAboveC(const uint8_t* row, const uint8_t* above, uint8_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        int sum = 0;
        for (int k = 8 * i; k < 8 * i + 8; ++k) sum += std::abs(int(row[k]) - int(above[k]));
        // Rounded mean of eight differences: a sum of 11 gives 1, 12 gives 2. The largest sum, 8 *
        // 255 = 2040, gives 255 and still fits the byte.
        out[i] = static_cast<uint8_t>((sum + 4) >> 3);
    }
}

// The mean step across the vertical edge left of block i (i > 0).
uint8_t StepLeftOf(const uint8_t* p, int stride, int i) {
    int sum = 0;
    for (int y = 0; y < 8; ++y) {
        const uint8_t* q = p + ptrdiff_t(y) * stride + 8 * i;
        sum += std::abs(int(q[0]) - int(q[-1]));
    }
    return static_cast<uint8_t>((sum + 4) >> 3);
}

void StepsLeftC(const uint8_t* p, int stride, uint8_t* out, int count) {
    // Block 0 has no left neighbour, and StepLeftOf would read the sample before the row.
    if (count > 0) out[0] = 0;
    for (int i = 1; i < count; ++i) out[i] = StepLeftOf(p, stride, i);
}

// Two blocks a step: the SAD of the two rows' 16 bytes holds each block's
// sum in one half.
void StepsAboveSse2(const uint8_t* row, const uint8_t* above, uint8_t* out, int count) {
    const __m128i four = _mm_set1_epi64x(4);
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + 8 * i));
        // Adding 4 before the shift rounds exactly as StepsAboveC does, so both kernel sets give
        // equal steps.
        const __m128i mean = _mm_srli_epi64(_mm_add_epi64(_mm_sad_epu8(a, b), four), 3);
        out[i] = static_cast<uint8_t>(_mm_cvtsi128_si32(mean));
        out[i + 1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(mean, 8)));
    }
    StepsAboveC(row + 8 * i, above + 8 * i, out + i, count - i);
}

// The edges left of blocks i and i + 1 are bytes 0 and 8 of the 16 steps
// |q[x] - q[x - 1]| from x = 8i: masked to those two, the SAD against zero
// gives each in its own half, summed down the eight rows. Reads end at
// sample 8i + 15, inside block i + 1.
void StepsLeftSse2(const uint8_t* p, int stride, uint8_t* out, int count) {
    const __m128i zero = _mm_setzero_si128(), four = _mm_set1_epi64x(4);
    // _mm_set_epi8 takes byte 15 first, so the two -1 entries are bytes 8 and 0.
    const __m128i edges = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, -1);
    if (count > 0) out[0] = 0;
    int i = 1;
    // Pairs start at block 1, so an even count leaves one block over: with count 4 the pairs are
    // (1, 2) and block 3 is done alone below.
    for (; i + 2 <= count; i += 2) {
        __m128i sum = zero;
        for (int y = 0; y < 8; ++y) {
            const uint8_t* q = p + ptrdiff_t(y) * stride + 8 * i;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
            // Saturating subtraction gives 0 in the direction that would go negative, so the OR of
            // both directions is the absolute difference.
            const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
            sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_and_si128(d, edges), zero));
        }
        const __m128i mean = _mm_srli_epi64(_mm_add_epi64(sum, four), 3);
        out[i] = static_cast<uint8_t>(_mm_cvtsi128_si32(mean));
        out[i + 1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(mean, 8)));
    }
    if (i < count) out[i] = StepLeftOf(p, stride, i);  // the last block alone
}

const AnalyzerKernels kAnalyzerC = {StepsAboveC, StepsLeftC, BlockActivityRowC};
const AnalyzerKernels kAnalyzerSse2 = {StepsAboveSse2, StepsLeftSse2, BlockActivityRowSse2};

// Mean of the valid entries in index order; 0 with none.
template <typename T>
float ValidMean(const T* values, const bool* valid, int n, int* count) {
    // Float addition depends on order, so the fixed index order keeps results repeatable. The
    // count lets callers tell an empty window from a true mean of 0.
    float sum = 0.0f;
    int c = 0;
    for (int i = 0; i < n; ++i)
        if (valid[i]) {
            sum += static_cast<float>(values[i]);
            ++c;
        }
    *count = c;
    return c ? sum / static_cast<float>(c) : 0.0f;
}

// One edge's contribution to a textured block's score.
inline int TexturedTerm(int step, int g) { return step > g + 4 ? 1 : (step < g + 2 ? -1 : 0); }
// One edge's contribution to a flat block's score.
inline int FlatTerm(int step, int t) { return step > t ? 1 : (step == 0 ? -1 : 0); }

}  // namespace

const AnalyzerKernels& AnalyzerKernelsC() { return kAnalyzerC; }
const AnalyzerKernels& AnalyzerKernelsBest() { return kAnalyzerSse2; }

CContentAnalyzer::CContentAnalyzer() : m_kernels(&kAnalyzerSse2) {
    m_frameCount = m_shortPos = m_longPos = 0;
    m_width = m_height = m_stride = 0;
    m_longBlockiness = m_shortBlockiness = m_frameBlockiness = 0.0f;
    m_noise = 0;
    m_shortNoise = m_longNoise = 0.0f;
    m_noiseReliable = false;
    m_sharpenStrength = m_deblockStrength = m_temporalStrength = 0;
    m_blocksX = m_blocksY = m_macroblocksX = m_macroblocksY = 0;
    std::memset(m_shortBlockinessWindow, 0, sizeof(m_shortBlockinessWindow));
    std::memset(m_shortNoiseWindow, 0, sizeof(m_shortNoiseWindow));
    std::memset(m_shortBlockinessValid, 0, sizeof(m_shortBlockinessValid));
    std::memset(m_shortNoiseValid, 0, sizeof(m_shortNoiseValid));
    m_countedBlocks = 0;
    m_blockyBlocks = 0;
    std::memset(m_longBlockinessWindow, 0, sizeof(m_longBlockinessWindow));
    std::memset(m_longBlockinessValid, 0, sizeof(m_longBlockinessValid));
    std::memset(m_longNoiseWindow, 0, sizeof(m_longNoiseWindow));
    std::memset(m_longNoiseValid, 0, sizeof(m_longNoiseValid));
    m_mode = 1;
}

// A width of 0 is what makes Update and BeginUpdate refuse frames, so the analyser stays idle
// until a later SetSize succeeds.
void CContentAnalyzer::Unsize() {
    m_width = m_height = m_stride = 0;
    m_blocksX = m_blocksY = m_macroblocksX = m_macroblocksY = 0;
    m_edgeScoreH.Release();
    m_edgeScoreV.Release();
    m_stepAbove.Release();
    m_stepLeft.Release();
    m_activity.Release();
}

// Drops the old buffers before allocating new ones and stores the sizes last, so an exception on
// the way would leave the analyser unsized. Samples beyond the last whole block are not analysed:
// 1920 x 1080 gives 240 x 135 blocks and 120 x 67 macroblocks.
bool CContentAnalyzer::SetSize(int width, int height, int stride) {
    if (width <= 0 || height <= 0 || stride < width) {
        Unsize();
        return false;
    }
    const size_t bx = size_t(width / 8), by = size_t(height / 8);
    const size_t blocks = std::max<size_t>(bx * by, 1);
    // One extra row and column, because ScoreRows looks up the bottom and right edges of a block
    // as the top and left edges of its neighbours. MeasureRows never writes these outer entries,
    // so the outer picture edges read as a step of 0.
    const size_t grid = (bx + 1) * (by + 1);
    vxp::AlignedBuffer<uint8_t> scoreH, scoreV, above, left;
    vxp::AlignedBuffer<int32_t> activity;
    Unsize();
    scoreH.Allocate(blocks, 16);
    scoreV.Allocate(blocks, 16);
    above.Allocate(grid, 16);
    left.Allocate(grid, 16);
    activity.Allocate(blocks, 16);

    m_edgeScoreH.swap(scoreH);
    m_edgeScoreV.swap(scoreV);
    m_stepAbove.swap(above);
    m_stepLeft.swap(left);
    m_activity.swap(activity);
    m_width = width;
    m_height = height;
    m_stride = stride;
    m_blocksX = width / 8;
    m_blocksY = height / 8;
    m_macroblocksX = width / 16;
    m_macroblocksY = height / 16;
    m_longBlockiness = m_shortBlockiness = m_frameBlockiness = 0.0f;
    m_noise = 0;
    m_noiseReliable = false;
    // Must follow the swaps: it zeroes the new step grids, including the outer entries that
    // nothing else sets.
    Reset();
    return true;
}

// Starts the history afresh without changing sizes. m_noise and m_noiseReliable are kept, so the
// last measurement still enters the next update; SetSize clears them itself.
void CContentAnalyzer::Reset() {
    m_frameCount = m_shortPos = m_longPos = 0;
    if (!m_stepAbove.empty() && !m_stepLeft.empty()) {
        std::memset(m_stepAbove.data(), 0, m_stepAbove.size());
        std::memset(m_stepLeft.data(), 0, m_stepLeft.size());
    }
    std::memset(m_shortBlockinessWindow, 0, sizeof(m_shortBlockinessWindow));
    std::memset(m_shortNoiseWindow, 0, sizeof(m_shortNoiseWindow));
    std::memset(m_shortBlockinessValid, 0, sizeof(m_shortBlockinessValid));
    std::memset(m_shortNoiseValid, 0, sizeof(m_shortNoiseValid));
    std::memset(m_longBlockinessWindow, 0, sizeof(m_longBlockinessWindow));
    std::memset(m_longBlockinessValid, 0, sizeof(m_longBlockinessValid));
    std::memset(m_longNoiseWindow, 0, sizeof(m_longNoiseWindow));
    std::memset(m_longNoiseValid, 0, sizeof(m_longNoiseValid));
    // Starting points well inside the ranges; 94, for instance, is halfway between the temporal
    // limits 28 and 160. Approach moves on from here by at most 2 per update.
    m_sharpenStrength = 96;
    m_deblockStrength = 159;
    m_temporalStrength = 94;
    m_longNoise = 0.0f;
}

bool CContentAnalyzer::Update(const uint8_t* luma, const uint8_t*, const uint8_t*) {
    if (!luma || m_width <= 0) return false;
    MeasureBlockiness(luma);
    AdvanceWindows();
    return true;
}

// The windows are written at the current positions first and the positions move afterwards, so
// between frames both point at the oldest slot, the next to be replaced.
void CContentAnalyzer::AdvanceWindows() {
    UpdateWindows();
    ++m_frameCount;
    m_shortPos = m_shortPos + 1 == kShortWindow ? 0 : m_shortPos + 1;
    m_longPos = m_longPos + 1 == kLongWindow ? 0 : m_longPos + 1;
}

// All rows are measured before any is scored, since a block's bottom edge is stored with the row
// below.
void CContentAnalyzer::MeasureBlockiness(const uint8_t* luma) {
    MeasureRows(luma, m_stride, 0, m_blocksY);
    const BlockCounts counts = ScoreRows(luma, m_stride, 0, m_blocksY);
    m_countedBlocks = counts.counted;
    m_blockyBlocks = counts.blocky;
}

bool CContentAnalyzer::BeginUpdate(const uint8_t* luma) { return BeginUpdate(luma, m_stride); }

// Prepares one banded frame. The plane must stay valid and unchanged until the last MeasureBand
// has returned. The stores are relaxed and order nothing themselves, so the bands must be started
// through something that synchronises the threads.
bool CContentAnalyzer::BeginUpdate(const uint8_t* luma, int stride) {
    if (!luma || m_width <= 0 || stride < m_width) return false;
    m_bandLuma = luma;
    m_bandStride = stride;
    m_rowsMeasured.Reset(0);
    m_nextMeasureRow.store(0, std::memory_order_relaxed);
    m_nextScoreRow.store(0, std::memory_order_relaxed);
    m_bandCounted.store(0, std::memory_order_relaxed);
    m_bandBlocky.store(0, std::memory_order_relaxed);
    return true;
}

// Safe to call from any number of threads, or once from a single one, which then does all rows
// itself. Both arguments are ignored.
void CContentAnalyzer::MeasureBand(int, int) {
    // Rows are claimed as the bands come, not shared out beforehand: a band
    // whose thread starts late (the last one a pass wakes, say) takes fewer
    // rows rather than keeping the others waiting at the meeting.
    const int rows = m_blocksY;
    int measured = 0;
    // Each band stops at its first claim past the end: with 3 rows and two bands the claims run 0,
    // 1, 2, then 3 and 4 end the loops. The overshoot does not matter, as BeginUpdate resets the
    // counter.
    for (int r; (r = m_nextMeasureRow.fetch_add(1, std::memory_order_relaxed)) < rows; ++measured)
        MeasureRows(m_bandLuma, m_bandStride, r, r + 1);
    // The scores of a row read the next row's means: every band waits for
    // every row, not for every band, so that one that comes after the rows
    // are all taken holds nobody up.
    m_rowsMeasured.FetchAddWakeAt(measured, rows);
    // A waiting band has already reported its own rows, so bands cannot block each other in a
    // circle. The wait also has to make the other bands' step grids visible before scoring reads
    // them.
    m_rowsMeasured.WaitUntil([rows](int done) { return done >= rows; });
    BlockCounts total{0, 0};
    for (int r; (r = m_nextScoreRow.fetch_add(1, std::memory_order_relaxed)) < rows;) {
        const BlockCounts counts = ScoreRows(m_bandLuma, m_bandStride, r, r + 1);
        total.counted += counts.counted;
        total.blocky += counts.blocky;
    }
    m_bandCounted.fetch_add(total.counted, std::memory_order_relaxed);
    m_bandBlocky.fetch_add(total.blocky, std::memory_order_relaxed);
}

// Call once per frame, after every MeasureBand has returned and its thread has been synchronised
// with; earlier, partial counts would enter the windows.
void CContentAnalyzer::EndUpdate() {
    m_countedBlocks = m_bandCounted.load(std::memory_order_relaxed);
    m_blockyBlocks = m_bandBlocky.load(std::memory_order_relaxed);
    AdvanceWindows();
}

// Writes only grid rows r0 to r1 - 1 and reads nothing but luma, so different rows can be measured
// at the same time and in any order.
void CContentAnalyzer::MeasureRows(const uint8_t* luma, ptrdiff_t stride, int r0, int r1) {
    const int bx = m_blocksX;
    const int grid = bx + 1;
    const AnalyzerKernels& k = *m_kernels;
    // A block row at a time, while its rows are in cache: the activities,
    // then the mean steps across the horizontal block edges (row 0 stays 0:
    // there is no edge above the picture) and across the vertical ones.
    for (int r = r0; r < r1; ++r) {
        const uint8_t* top = luma + 8 * r * stride;
        k.activityRow(top, static_cast<int>(stride), bx, m_activity.data() + r * bx, 1);
        uint8_t* above = m_stepAbove.data() + r * grid;
        if (r == 0)
            std::memset(above, 0, size_t(bx));
        else
            k.stepsAbove(top, top - stride, above, bx);
        k.stepsLeft(top, static_cast<int>(stride), m_stepLeft.data() + r * grid, bx);
    }
}

// Needs the step rows r0 to r1 inclusive. Dark blocks are left out altogether, while blocks too
// busy to judge are still counted and so lower the share of blocky ones.
CContentAnalyzer::BlockCounts CContentAnalyzer::ScoreRows(const uint8_t* luma, ptrdiff_t stride,
                                                          int r0, int r1) {
    const int bx = m_blocksX;
    const int grid = bx + 1;
    // Cleared first because dark and busy blocks leave the loop without writing a score.
    std::memset(m_edgeScoreH.data() + size_t(r0) * bx, 0, size_t(r1 - r0) * bx);
    std::memset(m_edgeScoreV.data() + size_t(r0) * bx, 0, size_t(r1 - r0) * bx);
    int counted = 0, blocky = 0;
    for (int r = r0; r < r1; ++r) {
        for (int c = 0; c < bx; ++c) {
            const int corner = luma[8 * r * stride + 8 * c];
            if (corner <= kDarkCorner) continue;
            ++counted;
            const int activity = m_activity[r * bx + c];
            // An activity sums 112 differences (seven rows of eight samples, each against its
            // right and lower neighbour), so g is the rounded mean step inside the block. From 616
            // on g is 6 or more, and the texture hides any edge.
            const int g = (activity + 56) / 112;
            if (g > 5) continue;
            const int top = m_stepAbove[r * grid + c], bottom = m_stepAbove[(r + 1) * grid + c];
            const int left = m_stepLeft[r * grid + c], right = m_stepLeft[r * grid + c + 1];
            int scoreH, scoreV;
            if (activity >= 128) {
                // An edge has to stand out from the block's own texture. Activity 336 gives g = 3:
                // a step of 8 or more adds 1, 5 to 7 adds nothing, 4 or less takes 1 away.
                scoreH = TexturedTerm(top, g) + TexturedTerm(bottom, g);
                scoreV = TexturedTerm(left, g) + TexturedTerm(right, g);
            } else {
                // Very flat blocks begin at 2, so only two edges with no step at all bring them to
                // 0. With corner 80 (t = 1) and steps 3 and 0, activity 10 scores 2 + 1 - 1 = 2,
                // activity 60 scores 0.
                const int base = activity < 24 ? 2 : 0;
                const int t = corner > 100 ? 2 : 1;
                scoreH = base + FlatTerm(top, t) + FlatTerm(bottom, t);
                scoreV = base + FlatTerm(left, t) + FlatTerm(right, t);
            }
            // Clamped before the cast, as -2 would turn into 254 and pass for a strong edge.
            m_edgeScoreH[r * bx + c] = static_cast<uint8_t>(std::max(scoreH, 0));
            m_edgeScoreV[r * bx + c] = static_cast<uint8_t>(std::max(scoreV, 0));
            // Both directions must score, so a real contour running along one block edge is not
            // enough.
            blocky += m_edgeScoreH[r * bx + c] > 0 && m_edgeScoreV[r * bx + c] > 0;
        }
    }
    return {counted, blocky};
}

// Moves one step towards target without overshooting. From 100, target 120 gives 102, 105 gives
// 101, 95 gives 99 and 80 gives 98; a gap of exactly 10 still moves by 1.
int32_t CContentAnalyzer::Approach(int32_t current, int32_t target) {
    if (target > current + 10) return current + 2;
    if (target < current - 10) return current - 2;
    if (target > current + 1) return current + 1;
    return current - 1 >= target ? current - 1 : target;
}

void CContentAnalyzer::UpdateWindows() {
    // The long slots being replaced are invalidated up front, so an early return below leaves a
    // gap and not a value from a full window ago.
    m_longBlockinessValid[m_longPos] = false;
    m_longNoiseValid[m_longPos] = false;

    if (m_countedBlocks > 0) {
        m_frameBlockiness =
            static_cast<float>(m_blockyBlocks) / static_cast<float>(m_countedBlocks);
        m_shortBlockinessWindow[m_shortPos] = m_frameBlockiness;
        m_shortBlockinessValid[m_shortPos] = true;
    } else {
        // A frame with no block bright enough to judge becomes an invalid slot, not a measured 0,
        // so dark scenes do not pull the mean towards clean.
        m_frameBlockiness = 0.0f;
        m_shortBlockinessWindow[m_shortPos] = 0.0f;
        m_shortBlockinessValid[m_shortPos] = false;
    }

    int n = 0;
    float largest = 0.0f, sum = 0.0f;
    for (int i = 0; i < kShortWindow; ++i)
        if (m_shortBlockinessValid[i]) {
            ++n;
            largest = std::max(largest, m_shortBlockinessWindow[i]);
            sum += m_shortBlockinessWindow[i];
        }
    if (n == 0) {
        m_shortBlockiness = 0.0f;
        // With no judged frame in the whole short window, the strengths and the noise history stay
        // as they are.
        return;
    }
    // Halfway between the maximum and the mean, so one blocky frame shows at once: 0.02, 0.02 and
    // 0.08 give (0.08 + 0.04) / 2 = 0.06.
    m_shortBlockiness = (largest + sum / static_cast<float>(n)) * 0.5f;
    m_longBlockinessWindow[m_longPos] = m_shortBlockiness;
    m_longBlockinessValid[m_longPos] = true;
    int count;
    m_longBlockiness =
        ValidMean(m_longBlockinessWindow, m_longBlockinessValid, kLongWindow, &count);

    // Maps 0.04..0.15 linearly onto 0..191 and then adds 64. A blockiness of 0.07 gives d = 52 and
    // target 116; up to 0.04 the target is 64, from 0.15 it is 255.
    const int d = Nearest((m_longBlockiness - 0.04f) * 191.0f / kRampWidth);
    const int deblockTarget = d > 191 ? 255 : (d < 0 ? 64 : d + 64);
    m_deblockStrength = Approach(m_deblockStrength, deblockTarget);

    // The worse of the two defects limits sharpening, with a noise of 1000 counting like a
    // blockiness of 0.1. m_longNoise still holds the previous update's value here, because the
    // noise windows are handled further down.
    const float o = std::max(m_longBlockiness, m_longNoise / 10000.0f);
    int sharpenTarget;
    // Falls from 139 at o = 0 to 128 at 0.04, then more steeply to 64 at 0.15. For o = 0.1 the
    // target is 29 + 64 = 93.
    if (o > 0.15f)
        sharpenTarget = 64;
    else if (o > 0.04f)
        sharpenTarget = Nearest((0.15f - o) * 64.0f / kRampWidth) + 64;
    else
        sharpenTarget = Nearest((0.04f - o) * 11.0f / 0.04f) + 128;
    sharpenTarget = std::clamp(sharpenTarget, 64, 139);
    m_sharpenStrength = Approach(m_sharpenStrength, sharpenTarget);

    // Takes whatever MeasureNoise stored last, so a frame's noise must be measured before its
    // windows advance to count for that frame. Without a new measurement the same value enters
    // again.
    m_shortNoiseWindow[m_shortPos] = m_noise;
    m_shortNoiseValid[m_shortPos] = m_noiseReliable;
    m_shortNoise = ValidMean(m_shortNoiseWindow, m_shortNoiseValid, kShortWindow, &count);
    // No reliable noise in the short window: the long mean and the temporal strength keep their
    // last values.
    if (count == 0) return;
    m_longNoiseWindow[m_longPos] = m_shortNoise;
    m_longNoiseValid[m_longPos] = true;
    m_longNoise = ValidMean(m_longNoiseWindow, m_longNoiseValid, kLongWindow, &count);

    int temporalTarget;
    // Linear between 300 and 1000: a noise of 650 gives 66 + 28 = 94.
    if (m_longNoise >= 1000.0f)
        temporalTarget = 160;
    else if (m_longNoise <= 300.0f)
        temporalTarget = 28;
    else
        temporalTarget = Nearest((m_longNoise - 300.0f) * 132.0f / 700.0f) + 28;
    m_temporalStrength = Approach(m_temporalStrength, temporalTarget);
}

// Records laid out for another macroblock grid would be indexed wrongly, so a mismatch only marks
// the noise unreliable and keeps the old figure.
void CContentAnalyzer::MeasureNoise(const BlockMotionRecord* records, int recordsAcross,
                                    int recordsDown, const uint8_t* luma) {
    if (recordsAcross != m_macroblocksX || recordsDown != m_macroblocksY) {
        m_noiseReliable = false;
        return;
    }
    MeasureNoise(records, luma);
}

// Estimates noise as a weighted mean of the motion search's best SADs, in two passes: the first
// finds the mean activity of the qualifying blocks, the second uses only those at or below it,
// where detail adds less to the SAD. Records are expected row by row, one per macroblock, and luma
// in the pitch given to SetSize.
void CContentAnalyzer::MeasureNoise(const BlockMotionRecord* records, const uint8_t* luma) {
    if (!records || !luma || m_macroblocksY <= 0 || m_macroblocksX <= 0) {
        m_noiseReliable = false;
        return;
    }
    const int mbx = m_macroblocksX, mby = m_macroblocksY;
    const ptrdiff_t stride = m_stride;
    // A sixteenth of all macroblocks must qualify for a reliable result: 120 x 67 = 8040 blocks
    // need 502.
    const int quota = (mby * mbx) >> 4;
    auto corner = [&](int r, int c) { return int(luma[16 * r * stride + 16 * c]); };
    auto qualifies = [&](const BlockMotionRecord& b, int r, int c) {
        return b.m_activity >= 256 && !(b.m_flags & kBlockNoVector) && corner(r, c) > kDarkCorner;
    };

    int q = 0;
    int64_t activitySum = 0;
    for (int r = 0; r < mby; ++r)
        for (int c = 0; c < mbx; ++c) {
            const BlockMotionRecord& b = records[r * mbx + c];
            if (!qualifies(b, r, c)) continue;
            ++q;
            activitySum += b.m_activity;
        }
    if (q == 0) {
        m_noiseReliable = false;
        return;
    }
    const int64_t meanActivity = activitySum / q;

    int64_t sum = 0, total = 0;
    for (int r = 0; r < mby; ++r)
        for (int c = 0; c < mbx; ++c) {
            const BlockMotionRecord& b = records[r * mbx + c];
            if (!qualifies(b, r, c) || b.m_activity > meanActivity) continue;
            const int m = corner(r, c) < 100 ? 2 : 1;
            const int64_t v = std::llabs(int64_t(b.m_mvX)) + std::llabs(int64_t(b.m_mvY));
            // Still blocks weigh most, and a dark corner doubles the weight. A still dark block
            // with SAD 500 (weight 6) and a moving bright one with SAD 1200 (weight 1) give 4200 /
            // 7 = 600.
            const int weight = v == 0 ? 3 * m : (v == 1 ? 2 * m : m);
            sum += int64_t(weight) * b.m_bestSad;
            total += weight;
        }
    if (total == 0) {
        m_noiseReliable = false;
        return;
    }
    // The value is stored even below the quota; the flag then keeps it out of the short mean.
    m_noiseReliable = q >= quota;
    m_noise = static_cast<int32_t>(sum / total);
}

int32_t CContentAnalyzer::GetStat(int index) const {
    // The cast turns negative indexes into large ones, so they reach the default and return 0.
    switch (static_cast<unsigned>(index)) {
        case 0:
            return Nearest(m_frameBlockiness * 1000.0f);
        case 1:
            return Nearest(m_shortBlockiness * 1000.0f);
        case 2:
            return Nearest(m_longBlockiness * 1000.0f);
        case 3:
            return m_noise;
        case 4:
            return m_noiseReliable ? 1 : 0;
        case 5:
            return Nearest(m_longNoise);
        case 6: {
            const int64_t area = int64_t(m_width) * m_height;
            // Only the reported value is scaled, not the stored one. 352 x 288 is exactly 101376
            // and stays outside the range, while 480 x 360 = 172800 lies inside, where a strength
            // of 96 is reported as 63.
            if (m_mode == 2 && area > 101376 && area <= 176640)
                return Nearest(static_cast<float>(m_sharpenStrength) * 0.66f);
            return m_sharpenStrength;
        }
        case 7:
            return m_deblockStrength;
        case 8:
            return m_temporalStrength;
        default:
            return 0;
    }
}
