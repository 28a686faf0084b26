/*
 * Checks frame interpolation: sample kernels against plain formulas, then vector projection,
 * render level, scene cuts, fading, motion-compensated drawing and refusal of unusable input.
 * Tests build two padded history records A and B, store motion vectors with their SADs on them
 * (set by hand or found by motion search), and make a job that points at both and carries two
 * weights. SetGrid has to come before a job is rendered; RenderJob then fills the job's picture
 * and hole percentage. One interpolator carries its render level from job to job, so tests that
 * reuse one reset it where that matters.
 */
#include "mainproc/frame_interpolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/pictures.h"
#include "kernels/motion_search.h"
#include "mainproc/interp_kernels.h"

namespace {

using Frame = std::unique_ptr<CVideoFrame>;
using PixelFn = std::function<int(int x, int y)>;

// Rounds the picture up to whole 16x16 blocks and adds a 16 sample margin on each side: 720x576
// gives a padded plane of 752x608, or 47 by 38 blocks. A width of 90 would give a buffer width of
// 96 and a padded pitch of 128. Tests that read a job's output with the picture width as stride
// depend on widths that are multiples of 16.
FrameInfo Geometry(int width, int height) {
    FrameInfo i;
    i.m_width = width;
    i.m_height = height;
    i.m_pitch = width;
    i.m_bufferWidth = (width + 15) / 16 * 16;
    i.m_bufferHeight = (height + 15) / 16 * 16;
    i.m_paddedPitch = i.m_bufferWidth + 32;
    i.m_paddedHeight = i.m_bufferHeight + 32;
    i.m_outputWidth = width;
    i.m_outputHeight = height;
    return i;
}

// A padded history record whose picture (and unenhanced copy) is given by
// the functions over picture coordinates, margins extended.
Frame MakeHistory(const FrameInfo& info, const PixelFn& luma, const PixelFn& chroma) {
    Frame f = std::make_unique<CVideoFrame>();
    f->m_info = info;
    f->Allocate(true, false, 16);
    const int p = info.m_paddedPitch, cp = p / 2;
    for (YuvBuffer* b : {&f->m_picture, &f->m_reference}) {
        // Runs over the rounded buffer size, not the picture size, so the blocks at the right and
        // bottom edges hold real content before the margins are made from them.
        for (int y = 0; y < info.m_bufferHeight; ++y)
            for (int x = 0; x < info.m_bufferWidth; ++x)
                b->m_y[y * p + x] = testpic::Clamp255(luma(x, y));
        for (int y = 0; y < info.m_bufferHeight / 2; ++y)
            for (int x = 0; x < info.m_bufferWidth / 2; ++x) {
                b->m_u[y * cp + x] = testpic::Clamp255(chroma(x, y));
                // V is the complement of U. Since 255 is odd, the two planes differ at every
                // position, and a mix-up of U and V changes the result.
                b->m_v[y * cp + x] = testpic::Clamp255(255 - chroma(x, y));
            }
    }
    f->m_bordersExtended = false;
    // The margins are derived from the samples filled above, so this has to come last.
    f->ExtendBorders();
    return f;
}

// The weights are distances in time: wa counts from A and wb from B, so the smaller weight marks
// the nearer reference. With 1:3 the output lies a quarter of the way from A to B, and a linear
// blend takes 3/4 of A and 1/4 of B. The job only borrows a and b; the callers' unique_ptrs own
// them, and both must outlive any rendering of the job.
Frame MakeJob(const FrameInfo& info, CVideoFrame* a, CVideoFrame* b, int wa, int wb) {
    Frame j = std::make_unique<CVideoFrame>();
    j->m_info = info;
    j->Allocate(false, false, 16);
    j->m_pRefA = a;
    j->m_pRefB = b;
    j->m_weightA = wa;
    j->m_weightB = wb;
    j->m_interpolate = true;
    return j;
}

// Every history record of B moves A's blocks by v; every record of A moves
// B's blocks back by -v.
void SetTrueVectors(CVideoFrame* a, CVideoFrame* b, int vx, int vy, int sad = 0) {
    // Counts the blocks of the padded grid, margin blocks included: a 128x64 picture has 160x96
    // padded samples and so 10 x 6 = 60 records.
    const int n = (a->m_info.m_paddedPitch / 16) * (a->m_info.m_paddedHeight / 16);
    for (int i = 0; i < n; ++i) {
        FrameBlockRecord::HistoryView& f = b->m_pBlocks[i].m_history;
        f.m_forwardVector[0] = vx;
        f.m_forwardVector[1] = vy;
        f.m_forwardSad = sad;
        FrameBlockRecord::HistoryView& k = a->m_pBlocks[i].m_history;
        k.m_backwardVector[0] = -vx;
        k.m_backwardVector[1] = -vy;
        k.m_backwardSad = sad;
    }
}

// Fills both history views the way the main processor's motion estimation
// does: blocks of A searched in B (forward, stored on B), blocks of B
// searched in A (backward, stored on A), on the padded unenhanced luma.
void EstimateMotion(CVideoFrame* a, CVideoFrame* b) {
    const FrameInfo& info = a->m_info;
    MotionSearchContext pg, ng;
    // A failed ASSERT in this helper leaves only the helper; the calling test runs on with
    // whatever vectors the records hold.
    ASSERT_TRUE(pg.Allocate(info.m_paddedPitch, info.m_paddedHeight, 128, 1));
    ASSERT_TRUE(ng.Allocate(info.m_paddedPitch, info.m_paddedHeight, 128, 1));
    pg.m_pCurrent = a->m_reference.m_baseY;
    pg.m_pReference = b->m_reference.m_baseY;
    pg.SelectAnchor();
    ng.m_pCurrent = b->m_reference.m_baseY;
    ng.m_pReference = a->m_reference.m_baseY;
    // Both searches start at the block chosen for the forward direction, and A records that block
    // as the anchor. ng never calls SelectAnchor itself, so it needs these values before its
    // Sweep.
    ng.m_startBlockX = pg.m_startBlockX;
    ng.m_startBlockY = pg.m_startBlockY;
    a->m_anchorX = pg.m_startBlockX;
    a->m_anchorY = pg.m_startBlockY;
    // The cost at zero displacement is the same in both directions because |a - b| = |b - a|, so
    // the values held by pg serve ng too. They must be in place before ng.Sweep.
    for (int j = 0; j < pg.m_blockCount; ++j) ng.m_pBlocks[j].m_zeroSad = pg.m_pBlocks[j].m_zeroSad;
    pg.Sweep();
    ng.Sweep();
    for (int j = 0; j < pg.m_blockCount; ++j) {
        FrameBlockRecord::HistoryView& f = b->m_pBlocks[j].m_history;
        f.m_forwardVector[0] = pg.m_pBlocks[j].m_mvX;
        f.m_forwardVector[1] = pg.m_pBlocks[j].m_mvY;
        f.m_forwardSad = pg.m_pBlocks[j].m_bestSad;
        FrameBlockRecord::HistoryView& k = a->m_pBlocks[j].m_history;
        k.m_backwardVector[0] = ng.m_pBlocks[j].m_mvX;
        k.m_backwardVector[1] = ng.m_pBlocks[j].m_mvY;
        k.m_backwardSad = ng.m_pBlocks[j].m_bestSad;
    }
}

// A textured scene defined everywhere, so shifted frames have true content
// at every position (including the margins).
int Texture(int x, int y) {
    // Depends on the coordinates alone, so Texture(x - 4, y - 2) is an exact pan by (4, 2). The
    // casts to unsigned make negative coordinates wrap in a defined way. The waves span 128 +/- 90
    // and the hash adds -8..7, so values stay within 30..225 and clamping never alters them.
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const double v = 128 + 55 * std::sin(0.21 * x + 0.13 * y) + 35 * std::cos(0.07 * x - 0.17 * y);
    return static_cast<int>(v) + static_cast<int>(h & 15) - 8;
}

// Uses w as the stride of the job's picture, so it must equal the job's buffer width. The border
// leaves out samples whose motion reaches into the replicated margins, where the truth function
// has other content.
double LumaPsnr(const CVideoFrame* job, const PixelFn& truth, int w, int h, int border) {
    double se = 0;
    int n = 0;
    for (int y = border; y < h - border; ++y)
        for (int x = border; x < w - border; ++x) {
            const double d = job->m_picture.m_baseY[y * w + x] - testpic::Clamp255(truth(x, y));
            se += d * d;
            ++n;
        }
    // Identical pictures would divide by zero; 99 dB stands for an exact match.
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// The job's whole output picture (Y, U, V), for comparisons.
std::vector<uint8_t> Output(const CVideoFrame* job) {
    // Sizes come from the rounded buffer, so the comparison also covers samples outside a picture
    // whose size is not a multiple of 16. The chroma planes have half the width and half the
    // height, hence w * h / 4 samples each.
    const int w = job->m_info.m_bufferWidth, h = job->m_info.m_bufferHeight;
    std::vector<uint8_t> out(job->m_picture.m_baseY, job->m_picture.m_baseY + w * h);
    out.insert(out.end(), job->m_picture.m_baseU, job->m_picture.m_baseU + w * h / 4);
    out.insert(out.end(), job->m_picture.m_baseV, job->m_picture.m_baseV + w * h / 4);
    return out;
}

// Direct formula of the bilinear prediction with taps clamped to the plane.
uint8_t BilinearAt(const uint8_t* plane, int pitch, int rows, int x, int y, int fx, int fy) {
    // Takes row first, then column, the reverse of the x, y order of the outer parameters.
    // Clamping both indices makes a tap beyond the plane read the nearest edge sample.
    auto p = [&](int i, int j) {
        return int{plane[std::clamp(i, 0, rows - 1) * pitch + std::clamp(j, 0, pitch - 1)]};
    };
    // The four weights add up to 16 and the shift truncates without a rounding term. With fx = fy
    // = 2 and samples 10, 11, 11, 11 the sum is 4 * 43 = 172, and 172 >> 4 = 10 although the mean
    // is 10.75.
    return static_cast<uint8_t>(((4 - fx) * (4 - fy) * p(y, x) + fx * (4 - fy) * p(y, x + 1) +
                                 (4 - fx) * fy * p(y + 1, x) + fx * fy * p(y + 1, x + 1)) >>
                                4);
}

}  // namespace

// ---- kernels --------------------------------------------------------------

TEST(InterpKernels, QuarterPelMatchesFormulaInBothForms) {
    // A 16x16 block at a fractional position reads 17 columns and 17 rows. Starting at src + 1
    // that ends at column 17 of 37 and row 16 of 18, so no clamping takes part in this comparison,
    // and the source starts at an odd offset.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(0, 255);
    const int stride = 37;  // odd, wider than the largest window
    std::vector<uint8_t> src(stride * 18);
    for (uint8_t& v : src) v = static_cast<uint8_t>(d(rng));
    for (bool simd : {false, true}) {
        const InterpKernels& k = GetInterpKernels(simd);
        for (int n : {16, 8, 4, 2, 1})
            for (int fy = 0; fy < 4; ++fy)
                for (int fx = 0; fx < 4; ++fx) {
                    uint8_t out[16 * 20];
                    // The output stride of 20 leaves at least four bytes after each block row.
                    // They keep the 0xEE pattern unless a kernel stores beyond its width, which
                    // the check of out[n] detects on the first row.
                    std::memset(out, 0xEE, sizeof out);
                    k.quarterPel[QuarterPelIndex(n)](src.data() + 1, stride, out, 20, fx, fy);
                    for (int i = 0; i < n; ++i)
                        for (int j = 0; j < n; ++j)
                            ASSERT_EQ(out[i * 20 + j],
                                      BilinearAt(src.data() + 1, stride, 18, j, i, fx, fy))
                                << "simd " << simd << " n " << n << " f " << fx << "," << fy
                                << " at " << j << "," << i;
                    ASSERT_EQ(out[n], 0xEE) << "wrote past the block row";
                }
    }
    // A quarter pixel to the right: (12 p0 + 4 p1) >> 4.
    const uint8_t row[2][17] = {{100, 200}, {0}};
    uint8_t out[16];
    GetInterpKernels(true).quarterPel[QuarterPelIndex(1)](&row[0][0], 17, out, 1, 1, 0);
    EXPECT_EQ(out[0], (12 * 100 + 4 * 200) >> 4);
}

// The C kernels are compared with the written-out formula and the other family with the same
// formula or the C result, so a mistake shared by both families still fails. The formulas fix the
// rounding: the blend truncates, while the fade adds 2 before its shift by 2.
TEST(InterpKernels, SadBlendFadeAgreeWithReference) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> d(0, 255);
    const InterpKernels& c = GetInterpKernels(false);
    const InterpKernels& s = GetInterpKernels(true);
    std::vector<uint8_t> a(24 * 9), b(24 * 9);
    for (int trial = 0; trial < 50; ++trial) {
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(d(rng));
            // Every fifth trial uses complements, whose differences |2a - 255| reach 255 when a is
            // 0 or 255. This drives the sums towards their maximum, 64 * 255 = 16320 for an 8x8
            // block.
            b[i] = trial % 5 == 0 ? 255 - a[i] : static_cast<uint8_t>(d(rng));
        }
        for (int n : {8, 4, 2}) {
            int ref = 0;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) ref += std::abs(a[y * 24 + x] - b[y * 24 + x]);
            auto pick = [n](const InterpKernels& k) {
                return n == 8 ? k.sad8x8 : n == 4 ? k.sad4x4 : k.sad2x2;
            };
            ASSERT_EQ(pick(c)(a.data(), b.data(), 24), ref);
            ASSERT_EQ(pick(s)(a.data(), b.data(), 24), ref);
        }
    }
    std::vector<uint8_t> x(67), y(67);
    // The lengths lie on and around multiples of 8 and 16, so both whole vectors and leftover
    // samples are processed.
    for (int n : {1, 7, 8, 15, 16, 17, 33, 67})
        for (int w : {0, 1, 4681, 16384, 21845, 32767, 32768}) {
            for (int i = 0; i < n; ++i) {
                x[i] = static_cast<uint8_t>(d(rng));
                y[i] = static_cast<uint8_t>(i % 3 ? d(rng) : 255);
            }
            std::vector<uint8_t> r0(n), r1(n);
            c.blendRow(x.data(), y.data(), r0.data(), n, w);
            s.blendRow(x.data(), y.data(), r1.data(), n, w);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(r0[i], (x[i] * (32768 - w) + y[i] * w) >> 15) << "n " << n << " b " << w;
                ASSERT_EQ(r1[i], r0[i]) << "n " << n << " b " << w << " at " << i;
            }
            for (int level = 1; level <= 3; ++level) {
                // fadeRow works in place: its first argument is both the rendered input and the
                // output, so each family needs its own copy.
                std::vector<uint8_t> f0(x.begin(), x.begin() + n), f1 = f0;
                c.fadeRow(f0.data(), y.data(), n, level);
                s.fadeRow(f1.data(), y.data(), n, level);
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(f0[i], (level * x[i] + (4 - level) * y[i] + 2) >> 2);
                    ASSERT_EQ(f1[i], f0[i]) << "level " << level << " n " << n;
                }
            }
        }
}

// ---- projection and render level -----------------------------------------

TEST(FrameInterpolator, ProjectsUniformMotionByPhase) {
    // Each block moves by (4, 2). At 1:3, t16 is 16384 and u16 is 49152, so the expected pair is
    // (-1, -0.5) pixels into A and (3, 1.5) into B, stored as 16.16 fixed point: -65536, -32768,
    // 196608 and 98304.
    const FrameInfo info = Geometry(128, 64);
    auto flat = [](int, int) { return 128; };
    Frame a = MakeHistory(info, flat, flat), b = MakeHistory(info, flat, flat);
    SetTrueVectors(a.get(), b.get(), 4, 2, 0);
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    struct Case {
        int wa, wb;
        bool backward;  // the pair chosen where both projections hit
    };
    for (const Case& k :
         {Case{1, 1, false}, Case{1, 3, false}, Case{3, 1, true}, Case{2, 3, false}}) {
        Frame job = MakeJob(info, a.get(), b.get(), k.wa, k.wb);
        ip.ProjectVectors(job.get());
        const int64_t t16 = (int64_t{k.wa} << 16) / (k.wa + k.wb);
        // Both fractions are truncated separately. At 2:3 they are 26214 and 39321, which add up
        // to 65535, so deriving u16 as 65536 - t16 would be one off and fail the exact comparison.
        const int64_t u16 = (int64_t{k.wb} << 16) / (k.wa + k.wb);
        // Output position q sees A's content at q - t v and B's at q + (1 - t) v,
        // whichever projection brought it.
        const VectorPair want = {int32_t(-t16 * 4), int32_t(-t16 * 2), int32_t(u16 * 4),
                                 int32_t(u16 * 2)};
        // Skips the outer ring of blocks, which forms the margin. Inside it a uniform field sends
        // exactly one forward and one backward projection to each block.
        for (int r = 1; r < ip.m_blocksDown - 1; ++r)
            for (int c = 1; c < ip.m_blocksAcross - 1; ++c) {
                const auto& w = job->m_pBlocks[r * ip.m_blocksAcross + c].m_workspace;
                ASSERT_EQ(w.m_forwardHits, 1) << k.wa << ":" << k.wb;
                ASSERT_EQ(w.m_backwardHits, 1);
                const VectorPair* p = w.m_blockPair;
                // Compares addresses, not values: m_blockPair points at one of the two pairs
                // inside the same workspace. When both projections hit equally well, these cases
                // expect the forward pair, except at 3:1 where B is nearer.
                ASSERT_EQ(p, k.backward ? &w.m_backwardPair : &w.m_forwardPair)
                    << k.wa << ":" << k.wb;
                ASSERT_TRUE(p->m_ax == want.m_ax && p->m_ay == want.m_ay && p->m_bx == want.m_bx &&
                            p->m_by == want.m_by)
                    << k.wa << ":" << k.wb << " block " << r << "," << c << ": " << p->m_ax << " "
                    << p->m_ay << " " << p->m_bx << " " << p->m_by;
                ASSERT_EQ(w.m_blockClass, 0);
                ASSERT_EQ(w.m_refineFlags, 0);
            }
        EXPECT_EQ(job->m_holePercent, 0);
    }
}

namespace {

// A job whose first `holes` interior blocks (raster order) carry a SAD above
// the hole limit; vectors are zero and the pictures flat.
struct HoleFixture {
    FrameInfo info;
    Frame a, b, job;
    int interior = 0;
    HoleFixture(int paddedWidth, int paddedHeight) {
        info = Geometry(paddedWidth - 32, paddedHeight - 32);
        auto grey = [](int, int) { return 90; };
        auto grey2 = [](int, int) { return 100; };
        a = MakeHistory(info, grey, grey);
        b = MakeHistory(info, grey2, grey2);
        job = MakeJob(info, a.get(), b.get(), 1, 1);
        interior = (paddedWidth / 16 - 2) * (paddedHeight / 16 - 2);
    }
    // Starts by resetting all vectors and SADs, so repeated calls do not add up. The SAD is raised
    // in both directions, since with zero vectors each block projects onto itself from A and from
    // B, and either good projection would offer it a usable vector.
    void SetHoles(int holes, int sad) {
        const int C = info.m_paddedPitch / 16;
        SetTrueVectors(a.get(), b.get(), 0, 0, 0);
        int k = 0;
        for (int r = 1; r < info.m_paddedHeight / 16 - 1; ++r)
            for (int c = 1; c < C - 1; ++c, ++k)
                if (k < holes) {
                    b->m_pBlocks[r * C + c].m_history.m_forwardSad = sad;
                    a->m_pBlocks[r * C + c].m_history.m_backwardSad = sad;
                }
    }
    // The smallest hole count that gives percentage p.
    int HolesFor(int p) const {
        // The percentage truncates. The 752x96 grid has 45 * 4 = 180 interior blocks, so 26
        // percent needs 47 holes: 46 * 100 / 180 is 25 and 47 * 100 / 180 is 26. With fewer than
        // 100 interior blocks some percentages cannot occur, and the result is -1.
        for (int h = 0; h <= interior; ++h)
            if (h * 100 / interior == p) return h;
        return -1;
    }
};

}  // namespace

// The expected level moves towards the allowance minus the hole percentage, held to 0..4, by at
// most 2 per job. At 752 with level 1 and 2 percent holes the target is 5 - 2 = 3, reached in one
// step. From level 4 with 3 percent the target 2 is reached at once, and 4 percent then gives 1.
// Only a percentage more than 20 above the allowance skips the step limit.
TEST(FrameInterpolator, RenderLevelFollowsHolesByAtMostTwo) {
    struct Case {
        int paddedWidth, paddedHeight, startLevel;
        std::vector<int> holePercent, levels;
    };
    // Allowances: 5 at 752, 1 at 1952, 0 at 3872.
    const Case cases[] = {
        {752, 96, 0, {0, 0, 0}, {2, 4, 4}},
        {752, 96, 4, {25, 25, 0}, {2, 0, 2}},  // allowance + 20 only steps down
        {752, 96, 4, {26}, {0}},               // allowance + 21 drops at once
        {752, 96, 4, {3, 4, 5, 6}, {2, 1, 0, 0}},
        {752, 96, 1, {2}, {3}},
        {1952, 48, 4, {0, 0, 0}, {2, 1, 1}},
        {1952, 48, 0, {0, 0}, {1, 1}},
        {3872, 48, 4, {0, 0, 0}, {2, 0, 0}},
    };
    for (const Case& k : cases) {
        HoleFixture fx(k.paddedWidth, k.paddedHeight);
        // One interpolator serves a whole row of the table because the level is its state; the
        // same job is rendered again for each step.
        CFrameInterpolator ip;
        ASSERT_TRUE(ip.SetGrid(k.paddedWidth, k.paddedHeight));
        ip.m_level = k.startLevel;
        for (size_t i = 0; i < k.holePercent.size(); ++i) {
            const int h = fx.HolesFor(k.holePercent[i]);
            ASSERT_GE(h, 0);
            // One above the limit is the lowest SAD that counts as a hole, so the percentage
            // depends on the exact boundary.
            fx.SetHoles(h, ip.m_holeSadLimit + 1);
            ASSERT_TRUE(ip.RenderJob(fx.job.get()));
            ASSERT_EQ(fx.job->m_holePercent, k.holePercent[i]);
            EXPECT_EQ(ip.Level(), k.levels[i])
                << "width " << k.paddedWidth << " from " << k.startLevel << " step " << i;
        }
    }
}

// From 376 to 1952 the limits fall in proportion to the padded width, each truncated by itself. At
// 1952 the values at 752 scale to 48 * 752 / 1952 = 18.5, 788.98, 3155.9 and 1.9, giving 18, 788,
// 3155 and 1. The drop limit is therefore not exactly four times the hole limit, since 4 * 788 is
// 3152.
TEST(FrameInterpolator, LimitsScaleWithPaddedWidth) {
    struct Case {
        int width, rough, hole, drop, allowance;
    };
    for (const Case& k : {Case{752, 48, 2048, 8192, 5}, Case{376, 96, 4096, 16384, 10},
                          Case{1952, 18, 788, 3155, 1}}) {
        CFrameInterpolator ip;
        ASSERT_TRUE(ip.SetGrid(k.width, 64));
        EXPECT_EQ(ip.m_roughnessWeight, k.rough);
        EXPECT_EQ(ip.m_holeSadLimit, k.hole);
        EXPECT_EQ(ip.m_dropSadLimit, k.drop);
        EXPECT_EQ(ip.m_holeAllowance, k.allowance);
    }
}

// The fixture's vectors are all zero, so the field has no roughness and the SAD alone decides.
// Both limits are inclusive: 2048 is still class 0 and 8192 still class 1.
TEST(FrameInterpolator, ClassifiesBySadAndRoughness) {
    HoleFixture fx(752, 96);
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(752, 96));
    const int C = 752 / 16;
    struct Case {
        int sad, cls;
    };
    for (const Case& k : {Case{2048, 0}, Case{2049, 1}, Case{8192, 1}, Case{8193, 2}}) {
        fx.SetHoles(1, k.sad);  // block (1, 1)
        ip.ProjectVectors(fx.job.get());
        const auto& w = fx.job->m_pBlocks[1 * C + 1].m_workspace;
        EXPECT_EQ(w.m_blockClass, k.cls) << "sad " << k.sad;
        // Class 2 blocks point at the shared NullVectorPair, recognised by its address, and not at
        // a pair of their own. Bit 0 of the flags marks refinement for class 1 and class 2 alike.
        EXPECT_EQ(w.m_blockPair == &NullVectorPair, k.cls == 2) << "sad " << k.sad;
        EXPECT_EQ(w.m_refineFlags & 1, k.cls != 0);
        // A good neighbour of a refined block is not refined itself.
        EXPECT_EQ(fx.job->m_pBlocks[1 * C + 2].m_workspace.m_refineFlags, 0);
    }
}

// A copy needs both many holes and a large histogram distance. Moving k samples empties one bin
// and fills another, so 2k of 1600 differ: 568 gives 71 percent and 560 gives 70. The table fixes
// the limits, as 61 with 71 copies, while 60 with 71 or 61 with 70 blends. Equal weights copy B.
TEST(FrameInterpolator, SceneCutCopiesNearerElseBlends) {
    // 10 x 10 interior blocks (160 x 160 picture): the hole percentage is the
    // hole count, and 1600 histogram samples make the distance k / 8 for k
    // samples moved between two far bins.
    const FrameInfo info = Geometry(160, 160);
    struct Case {
        int holePercent, moved, wa, wb;
        char expect;  // 'A', 'B' (copy of that reference) or 'L' (linear blend)
    };
    const Case cases[] = {
        {61, 568, 1, 3, 'A'}, {61, 568, 1, 1, 'B'}, {61, 568, 3, 1, 'B'},
        {60, 568, 1, 3, 'L'}, {61, 560, 1, 3, 'L'}, {100, 1600, 2, 3, 'A'},
    };
    for (const Case& k : cases) {
        auto aLuma = [](int x, int y) { return 20 + (x + y) % 7; };
        auto bLuma = [&](int x, int y) {
            // Numbers the samples taken every 4 pixels, 40 to a row. The first k.moved of them in
            // raster order turn bright, and the whole 4x4 cell around each changes with it.
            const int sample = (y / 4) * 40 + x / 4;
            return sample < k.moved ? 200 : 20 + (x + y) % 7;
        };
        Frame a = MakeHistory(info, aLuma, [](int, int) { return 60; });
        Frame b = MakeHistory(info, bLuma, [](int, int) { return 190; });
        SetTrueVectors(a.get(), b.get(), 0, 0, 0);
        const int C = info.m_paddedPitch / 16;
        for (int h = 0; h < k.holePercent; ++h) {
            const int idx = (1 + h / 10) * C + 1 + h % 10;
            // The check of m_holePercent needs 5000 to lie above the hole limit at padded width
            // 192. Scaling 2048 at 752 by width alone would give 8021, so this test relies on the
            // limit being held lower for small widths.
            b->m_pBlocks[idx].m_history.m_forwardSad = 5000;
            a->m_pBlocks[idx].m_history.m_backwardSad = 5000;
        }
        Frame job = MakeJob(info, a.get(), b.get(), k.wa, k.wb);
        CFrameInterpolator ip;
        ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
        ASSERT_TRUE(ip.RenderJob(job.get()));
        ASSERT_EQ(job->m_holePercent, k.holePercent);
        // The share of B is the distance from A: 1:3 gives 8192 of 32768. The blended U is then 60
        // * 3/4 + 190 * 1/4 = 92.5, truncated to 92.
        const int bw = (k.wa << 15) / (k.wa + k.wb);
        const int P = info.m_paddedPitch;
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 160; ++x) {
                const int pa = a->m_picture.m_y[y * P + x], pb = b->m_picture.m_y[y * P + x];
                const int want = k.expect == 'A'   ? pa
                                 : k.expect == 'B' ? pb
                                                   : (pa * (32768 - bw) + pb * bw) >> 15;
                ASSERT_EQ(job->m_picture.m_baseY[y * 160 + x], want)
                    << k.holePercent << "% moved " << k.moved << " at " << x << "," << y;
            }
        const int u = job->m_picture.m_baseU[0];
        EXPECT_EQ(u, k.expect == 'A'   ? 60
                     : k.expect == 'B' ? 190
                                       : (60 * (32768 - bw) + 190 * bw) >> 15);
        // The level stays usable after a scene cut copy, so the next scene can be rendered with
        // full motion compensation. The blended cases have far more holes than the allowance plus
        // 20, which takes the level to 0.
        EXPECT_EQ(ip.Level(), k.expect == 'L' ? 0 : 4);
    }
    // The measure's ends: identical pictures 0, two flat greys 200.
    auto g1 = [](int, int) { return 40; };
    auto g2 = [](int, int) { return 180; };
    Frame a = MakeHistory(info, g1, g1), b = MakeHistory(info, g2, g2);
    CFrameInterpolator ip;
    ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight);
    Frame same = MakeJob(info, a.get(), a.get(), 1, 1),
          diff = MakeJob(info, a.get(), b.get(), 1, 1);
    EXPECT_EQ(ip.SceneCutMeasure(same.get()), 0);
    EXPECT_EQ(ip.SceneCutMeasure(diff.get()), 200);
}

// Level counts quarters of the rendered picture that are kept, the rest coming from the nearer
// reference. At level 1 a rendered 100 and a reference 200 give (100 + 600 + 2) >> 2 = 175. Levels
// 0 and 4 leave the job's picture as it is.
TEST(FrameInterpolator, FadeTowardNearerReference) {
    const FrameInfo info = Geometry(48, 32);
    auto la = [](int x, int y) { return (x * 37 + y * 11) % 256; };
    auto lb = [](int x, int y) { return (x * 5 + y * 91 + 30) % 256; };
    Frame a = MakeHistory(info, la, la), b = MakeHistory(info, lb, lb);
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    for (int wa : {1, 3})
        for (int level = 0; level <= 4; ++level) {
            Frame job = MakeJob(info, a.get(), b.get(), wa, 4 - wa);
            // Equal weights would pick B here, the same choice as in the scene cut test; the two
            // weight pairs used, 1:3 and 3:1, select A and B in turn.
            const CVideoFrame* nearer = wa < 4 - wa ? a.get() : b.get();
            for (int i = 0; i < 48 * 32; ++i) job->m_picture.m_baseY[i] = uint8_t(i * 7);
            ip.FadeTowardReference(job.get(), level);
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 48; ++x) {
                    const int r = uint8_t((y * 48 + x) * 7);
                    const int n = nearer->m_picture.m_y[y * info.m_paddedPitch + x];
                    const int want =
                        (level < 1 || level > 3) ? r : (level * r + (4 - level) * n + 2) >> 2;
                    ASSERT_EQ(job->m_picture.m_baseY[y * 48 + x], want) << "level " << level;
                    if (level == 2) {
                        ASSERT_EQ(want, (r + n + 1) >> 1);
                    }
                }
        }
}

// ---- motion-compensated rendering ----------------------------------------

TEST(FrameInterpolator, TruePanMidpointIsExact) {
    // A textured 720x576 pan of (4, 2) px per frame, true vectors.
    const FrameInfo info = Geometry(720, 576);
    // A pan by (dx, dy) reads the scene at x - dx, y - dy. At the midpoint the offsets are (-2,
    // -1) into A and (2, 1) into B, whole pixels that land on the same scene sample, so averaging
    // them loses nothing and equality can be demanded. Chroma moves half as far, (2, 1), on its
    // half-size planes.
    auto shifted = [](int dx, int dy) {
        return PixelFn([dx, dy](int x, int y) { return Texture(x - dx, y - dy); });
    };
    auto chroma = [](int dx, int dy) {
        return PixelFn(
            [dx, dy](int x, int y) { return Texture(3 * (x - dx) + 1000, 3 * (y - dy)); });
    };
    Frame a = MakeHistory(info, shifted(0, 0), chroma(0, 0));
    Frame b = MakeHistory(info, shifted(4, 2), chroma(2, 1));
    SetTrueVectors(a.get(), b.get(), 4, 2, 0);
    const PixelFn mid = shifted(2, 1);
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    Frame job = MakeJob(info, a.get(), b.get(), 1, 1);
    ASSERT_TRUE(ip.RenderJob(job.get()));
    EXPECT_EQ(ip.Level(), 4);
    for (int y = 16; y < 576 - 16; ++y)
        for (int x = 16; x < 720 - 16; ++x)
            ASSERT_EQ(job->m_picture.m_baseY[y * 720 + x], testpic::Clamp255(mid(x, y)))
                << "at " << x << "," << y;
    const double mc = LumaPsnr(job.get(), mid, 720, 576, 16);
    Frame blend = MakeJob(info, a.get(), b.get(), 1, 1);
    ip.LinearBlend(blend.get());
    const double lin = LumaPsnr(blend.get(), mid, 720, 576, 16);
    std::printf("pan (4,2) 720x576 at 1:1: MC %.2f dB, linear blend %.2f dB\n", mc, lin);
    // Guards the fixture: if the plain blend also came close to the truth, the exact match above
    // would say little about motion compensation.
    EXPECT_LT(lin, 32.0);

    // At 1:3 the offsets are quarter and half pixels: not exact, still far
    // above the blend.
    Frame quarter = MakeJob(info, a.get(), b.get(), 1, 3);
    // The level would otherwise carry over from the first job and influence this one.
    ip.ResetLevel();
    ASSERT_TRUE(ip.RenderJob(quarter.get()));
    // A quarter of the way along, the scene has moved by (1, 0.5). Rows have no half position, so
    // the truth is taken as the rounded mean of the two rows around it.
    auto q = [](int x, int y) { return (Texture(x - 1, y) + Texture(x - 1, y - 1) + 1) / 2; };
    Frame qblend = MakeJob(info, a.get(), b.get(), 1, 3);
    ip.LinearBlend(qblend.get());
    const double mcq = LumaPsnr(quarter.get(), q, 720, 576, 16);
    const double linq = LumaPsnr(qblend.get(), q, 720, 576, 16);
    std::printf("same pan at 1:3: MC %.2f dB, linear blend %.2f dB\n", mcq, linq);
    EXPECT_GT(mcq, linq + 6.0);
}

// Frames k and k + 2 serve as references and frame k + 1, which the interpolator never sees, is
// the truth. With 29 frames this makes 14 jobs. A single interpolator runs through the clip, so
// its render level adapts from job to job as in continuous playback.
TEST(FrameInterpolator, RebuildsDroppedFramesOfTestClip) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 29);
    const int w = clip[0].width, h = clip[0].height;
    const FrameInfo info = Geometry(w, h);
    auto history = [&](const testpic::Y4mFrame& f) {
        Frame r = std::make_unique<CVideoFrame>();
        r->m_info = info;
        r->Allocate(true, false, 16);
        const int p = info.m_paddedPitch;
        for (YuvBuffer* b : {&r->m_picture, &r->m_reference}) {
            for (int y = 0; y < h; ++y) std::memcpy(b->m_y + y * p, &f.y[y * w], w);
            for (int y = 0; y < h / 2; ++y) {
                std::memcpy(b->m_u + y * p / 2, &f.u[y * w / 2], w / 2);
                std::memcpy(b->m_v + y * p / 2, &f.v[y * w / 2], w / 2);
            }
        }
        r->ExtendBorders();
        return r;
    };
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    double mcSum = 0, linSum = 0;
    int n = 0;
    for (int k = 0; k + 2 < static_cast<int>(clip.size()); k += 2) {
        Frame a = history(clip[k]), b = history(clip[k + 2]);
        EstimateMotion(a.get(), b.get());
        Frame job = MakeJob(info, a.get(), b.get(), 1, 1);
        ASSERT_TRUE(ip.RenderJob(job.get()));
        // The blend gets a job of its own, because drawing it into the first one would overwrite
        // the picture measured below.
        Frame lin = MakeJob(info, a.get(), b.get(), 1, 1);
        ip.LinearBlend(lin.get());
        const auto& t = clip[k + 1];
        mcSum += testpic::Psnr(job->m_picture.m_baseY, w, t.y.data(), w, w, h);
        linSum += testpic::Psnr(lin->m_picture.m_baseY, w, t.y.data(), w, w, h);
        ++n;
    }
    std::printf(
        "foreman, every second frame rebuilt (%d frames): MC %.2f dB, linear blend %.2f dB\n", n,
        mcSum / n, linSum / n);
    EXPECT_GT(mcSum / n, linSum / n + 3.0);
}

TEST(FrameInterpolator, OutputDependsOnlyOnInputs) {
    // Real motion with suspect blocks (refinement, insets and post pass run):
    // two fresh interpolators, and the C and SSE2 kernel families, agree.
    const FrameInfo info = Geometry(176, 144);
    // Between scene(0) and scene(2) the square moves by (12, -6) and the background by (-6, -2).
    // The opposed motion covers and uncovers background at the square's edges, where no single
    // vector fits a block.
    auto scene = [](int k) {
        return PixelFn([k](int x, int y) {
            // A panning background with a square moving against it.
            if (x >= 60 + 6 * k && x < 100 + 6 * k && y >= 40 - 3 * k && y < 80 - 3 * k)
                return 230 - ((x + y) & 7) * 3;
            return Texture(x + 3 * k, y + k);
        });
    };
    auto chroma = [](int x, int y) { return 100 + (x * 3 + y) % 50; };
    Frame a = MakeHistory(info, scene(0), chroma), b = MakeHistory(info, scene(2), chroma);
    EstimateMotion(a.get(), b.get());
    for (auto [wa, wb] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{3, 1}}) {
        std::vector<uint8_t> outs[3];
        int refined = 0;
        for (int i = 0; i < 3; ++i) {
            CFrameInterpolator ip(i < 2);
            ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
            Frame job = MakeJob(info, a.get(), b.get(), wa, wb);
            ASSERT_TRUE(ip.RenderJob(job.get()));
            outs[i] = Output(job.get());
            // The level and the hole percentage join the pixels, so a difference in the decisions
            // shows even where the drawn samples agree.
            outs[i].push_back(static_cast<uint8_t>(ip.Level()));
            outs[i].push_back(static_cast<uint8_t>(job->m_holePercent));
            refined = 0;
            for (int r = 0; r < ip.m_blocksAcross * ip.m_blocksDown; ++r)
                refined += (job->m_pBlocks[r].m_workspace.m_refineFlags & ~1) != 0;
        }
        EXPECT_GT(refined, 0) << "the fixture should exercise refinement";
        EXPECT_TRUE(outs[0] == outs[1]) << "fresh interpolators differ at " << wa << ":" << wb;
        EXPECT_TRUE(outs[0] == outs[2]) << "C and SSE2 differ at " << wa << ":" << wb;
    }
}

// The vectors reach 48 and 32 pixels while the margin is only 16, so reads must be limited to the
// padded planes. The first part relies on the sanitizer to notice a bad read; the second compares
// samples at the edges with the clamped formula.
TEST(FrameInterpolator, ReadsStayInsideThePaddedPicture) {
    // Random vector fields at several phases: refined units borrow their
    // neighbours' vectors and reach the far padded edges. The U plane is the
    // last one of its allocation, so a stray tap past its last row is caught
    // here under AddressSanitizer.
    // Chroma rows of 128 bytes: wider than the slack past the U plane.
    const FrameInfo info = Geometry(224, 64);
    Frame a = MakeHistory(info, Texture, [](int x, int y) { return Texture(y, x); });
    Frame b = MakeHistory(
        info, [](int x, int y) { return Texture(x + 5, y + 3); },
        [](int x, int y) { return Texture(y + 9, x); });
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    const int P = info.m_paddedPitch, rows = info.m_paddedHeight;
    const int blocks = ip.m_blocksAcross * ip.m_blocksDown;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> vx(-48, 48), vy(-32, 32), sad(0, 6000);
    for (int trial = 0; trial < 300; ++trial) {
        for (int i = 0; i < blocks; ++i) {
            auto& f = b->m_pBlocks[i].m_history;
            f.m_forwardVector[0] = vx(rng);
            f.m_forwardVector[1] = vy(rng);
            f.m_forwardSad = sad(rng);
            auto& k = a->m_pBlocks[i].m_history;
            k.m_backwardVector[0] = vx(rng);
            k.m_backwardVector[1] = vy(rng);
            k.m_backwardSad = sad(rng);
        }
        // Anchor columns run from -1 to 7 and rows from 0 to 6, while the grid has 6 rows with the
        // interior in rows 1..4. Margin blocks and positions outside the grid are thus covered.
        a->m_anchorX = trial % 9 - 1;  // also anchors outside the interior
        a->m_anchorY = trial % 7;
        const int wa = 1 + trial % 5;
        Frame job = MakeJob(info, a.get(), b.get(), wa, 6 - wa);
        // A field with many holes lowers the level for the jobs after it. Resetting gives each
        // random field the same starting point.
        ip.ResetLevel();
        ASSERT_TRUE(ip.RenderJob(job.get()));
    }
    // Direct predictions right at the edges: taps beyond read the edge.
    uint8_t y[256], u[64], v[64];
    for (int n : {16, 8, 4, 2})
        for (int32_t frac : {0, 16384, 49152, 65535 - 8192})
            for (auto [px, py] : {std::pair{P - 16 - n, rows - 16 - n}, std::pair{-16, -16},
                                  std::pair{P - 16 - n, -16}}) {
                // InterpolateQuarterPel rounds to the nearest quarter by adding 8192, half of
                // 16384. Subtracting it here makes the horizontal fraction equal frac again: 0,
                // 16384, 49152 and 57343 select quarters 0, 1, 3 and 3.
                const int32_t ox = frac - 8192, oy = frac / 2 - 8192;
                ip.InterpolateQuarterPel(a.get(), px, py, ox, oy, n, y, u, v);
                // px and py are picture coordinates, so the margin of 16 is added to index the
                // padded plane. A block at P - 16 - n ends on the last column, and its right-hand
                // tap lies beyond it. Chroma uses the same position with one more bit shifted out:
                // a luma offset of 49152, 3/4 pixel, is 3/8 of a chroma sample and truncates to
                // quarter 1.
                const int64_t kx = (int64_t(px + 16) << 16) + ox + 8192;
                const int64_t ky = (int64_t(py + 16) << 16) + oy + 8192;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j)
                        ASSERT_EQ(y[i * 16 + j], BilinearAt(a->m_picture.m_baseY, P, rows,
                                                            int(kx >> 16) + j, int(ky >> 16) + i,
                                                            int(kx >> 14) & 3, int(ky >> 14) & 3))
                            << "n " << n << " at " << px << "," << py;
                const int m = std::max(n / 2, 1);
                for (int i = 0; i < m; ++i)
                    for (int j = 0; j < m; ++j)
                        ASSERT_EQ(u[i * 8 + j], BilinearAt(a->m_picture.m_baseU, P / 2, rows / 2,
                                                           int(kx >> 17) + j, int(ky >> 17) + i,
                                                           int(kx >> 15) & 3, int(ky >> 15) & 3));
            }
}

// Refusal is reported by the return value. A job needs a grid, two references whose padded size
// matches it, buffers large enough for it and nonzero weights. Record c is well formed but has a
// padded pitch of 112 where the grid has 96.
TEST(FrameInterpolator, RefusesJobsThatDoNotFitTheGrid) {
    const FrameInfo info = Geometry(64, 48);
    auto flat = [](int, int) { return 77; };
    Frame a = MakeHistory(info, flat, flat), b = MakeHistory(info, flat, flat);
    Frame c = MakeHistory(Geometry(80, 48), flat, flat);
    CFrameInterpolator ip;
    EXPECT_FALSE(ip.SetGrid(0, 80));
    Frame job = MakeJob(info, a.get(), b.get(), 1, 1);
    EXPECT_FALSE(ip.RenderJob(job.get()));  // no grid yet
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    EXPECT_TRUE(ip.RenderJob(job.get()));
    EXPECT_TRUE(ip.CopyNearest(job.get(), a.get()));
    EXPECT_FALSE(ip.RenderJob(nullptr));
    Frame wrong = MakeJob(info, a.get(), c.get(), 1, 1);
    EXPECT_FALSE(ip.RenderJob(wrong.get()));
    EXPECT_FALSE(ip.CopyNearest(job.get(), c.get()));
    EXPECT_FALSE(ip.CopyNearest(job.get(), nullptr));
    Frame zero = MakeJob(info, a.get(), b.get(), 0, 1);
    EXPECT_FALSE(ip.RenderJob(zero.get()));
    // A job record allocated for a smaller picture is never written past.
    Frame small = MakeJob(Geometry(32, 32), a.get(), b.get(), 1, 1);
    EXPECT_FALSE(ip.RenderJob(small.get()));
    EXPECT_FALSE(ip.CopyNearest(small.get(), a.get()));
}

// The frames are assembled by hand over vectors, without Allocate, so the vectors own the memory.
// 32 x 64 padded samples make 2 x 4 = 8 block records, all of them margin. A percentage of
// interior blocks would divide by zero here and has to come out as 0.
TEST(FrameInterpolator, GridWithoutInteriorBlocks) {
    // Two block columns: no interior block, hole percentage 0, nothing drawn.
    std::vector<uint8_t> pixels(32 * 64 * 3 / 2 + 64, 50), out(64, 9);
    std::vector<FrameBlockRecord> histA(8), histB(8), work(8);
    auto point = [](CVideoFrame& f, uint8_t* p, FrameBlockRecord* r) {
        f.m_info.m_paddedPitch = 32;
        f.m_info.m_paddedHeight = 64;
        f.m_picture = {p, p, p + 32 * 64 * 5 / 4, p + 32 * 64, p, p, p};
        f.m_reference = f.m_picture;
        f.m_pBlocks = r;
    };
    CVideoFrame a, b, job;
    point(a, pixels.data(), histA.data());
    point(b, pixels.data(), histB.data());
    job.m_picture = {out.data(), out.data(), out.data(), out.data(),
                     out.data(), out.data(), out.data()};
    job.m_pBlocks = work.data();
    job.m_pRefA = &a;
    job.m_pRefB = &b;
    job.m_weightA = job.m_weightB = 1;
    // A value that no percentage can take, so the check for 0 proves that RenderJob wrote the
    // field.
    job.m_holePercent = -1;
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(32, 64));
    EXPECT_TRUE(ip.RenderJob(&job));
    EXPECT_EQ(job.m_holePercent, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 9));
}

TEST(FrameInterpolator, RefinedBlocksCarryABlockVectorPatch) {
    // Picture block (1, 1) is refined; its units use one pair, the block
    // itself another, so the 2x2 patch drawn with the block pair shows.
    const FrameInfo info = Geometry(64, 64);
    // One step right adds 7 and one step down adds 31. Modulo 256 the unshifted, right-shifted and
    // down-shifted samples differ at every position, so each pixel reveals which pair drew it. A
    // and B are identical and both sides of a pair shift alike, so averaging does not change the
    // values.
    auto luma = [](int x, int y) { return (x * 7 + y * 31) & 255; };
    Frame a = MakeHistory(info, luma, luma), b = MakeHistory(info, luma, luma);
    SetTrueVectors(a.get(), b.get(), 0, 0, 0);
    const VectorPair unit = {65536, 0, 65536, 0};   // one pixel right
    const VectorPair block = {0, 65536, 0, 65536};  // one pixel down
    struct Case {
        int flags, patchX, patchY;  // patch position inside the block
    };
    // Bits 1..4 mark the split 8x8 quadrants 0..3, and the bits from 5 up flag 4x4 sub-blocks. The
    // patch is the lower right 2x2 of the chosen unit: sub-block 1 covers x 4..7 and y 0..3, which
    // puts it at (6, 2), and quadrant 1 ends at (15, 7), which puts it at (14, 6).
    const Case cases[] = {
        {1, 14, 14},                        // lower right of quadrant 3
        {1 | 1 << 1 | 1 << (5 + 1), 6, 2},  // the flagged sub-block 1
        {1 | 1 << 2, 14, 6},                // last sub-block of quadrant 1
        {1 | 1 << 2 | 1 << 4, 14, 6},       // only the first such quadrant
    };
    for (const Case& k : cases) {
        CFrameInterpolator ip;
        ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
        Frame job = MakeJob(info, a.get(), b.get(), 1, 1);
        ip.ProjectVectors(job.get());
        // ProjectVectors must run first because it fills the workspaces; the values set here
        // replace its result for one block before drawing. The padded grid has one margin block on
        // each side, so entry (2, 2) is picture block (1, 1), pixels 16..31.
        auto& w = job->m_pBlocks[2 * ip.m_blocksAcross + 2].m_workspace;
        w.m_refineFlags = k.flags;
        w.m_blockPair = &block;
        for (auto& s : w.m_subblockPairs) s = &unit;
        ip.RenderBlocks(job.get());
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const bool inBlock = x >= 16 && x < 32 && y >= 16 && y < 32;
                const bool inPatch = x - 16 >= k.patchX && x - 16 < k.patchX + 2 &&
                                     y - 16 >= k.patchY && y - 16 < k.patchY + 2;
                const int want = !inBlock ? luma(x, y) : inPatch ? luma(x, y + 1) : luma(x + 1, y);
                ASSERT_EQ(job->m_picture.m_baseY[y * 64 + x], want)
                    << "flags " << k.flags << " at " << x << "," << y;
            }
    }
}

// MatchCost takes positions in the padded plane, unlike InterpolateQuarterPel, so 0 is the
// margin's first sample. A negative result means that the unit would leave the plane on A's or B's
// side; otherwise the result is the cost.
TEST(FrameInterpolator, MatchCostRefusesUnitsLeavingThePicture) {
    const FrameInfo info = Geometry(64, 48);
    Frame a = MakeHistory(info, Texture, [](int x, int y) { return x * 5 + y; });
    Frame b = MakeHistory(
        info, [](int x, int y) { return Texture(x + 1, y); },
        [](int x, int y) { return x * 5 + y + 3; });
    CFrameInterpolator ip;
    ASSERT_TRUE(ip.SetGrid(info.m_paddedPitch, info.m_paddedHeight));
    const int W = info.m_paddedPitch, H = info.m_paddedHeight;
    struct Case {
        int px, py, n;
        VectorPair pair;
        bool valid;
    };
    // Offsets are floored to whole pixels: -1 becomes -1 pixel and 65535 becomes 0. In the last
    // row the unit starts at 96 - 12 = 84; B's side moves by 8 to 92 and ends exactly at the plane
    // width of 96, which is still allowed.
    const Case cases[] = {
        {0, 0, 8, {0, 0, 0, 0}, true},
        {0, 0, 8, {-1, 0, 0, 0}, false},  // floors to -1 on A's side
        {0, 0, 4, {0, 0, 0, -65536}, false},
        {W - 8, H - 8, 8, {0, 0, 65535, 65535}, true},  // floors back to the edge
        {W - 8, H - 8, 8, {0, 0, 65536, 0}, false},
        {W - 4, H - 4, 4, {0, 65536, 0, 0}, false},
        {W - 12, 20, 4, {-65536 * 3, 0, 65536 * 8, 0}, true},
    };
    for (const Case& k : cases) {
        const int cost = ip.MatchCost(a.get(), b.get(), &k.pair, k.px, k.py, k.n);
        EXPECT_EQ(cost >= 0, k.valid) << "unit " << k.px << "," << k.py << " n " << k.n;
        // The reference sum below would itself read outside the planes for a refused pair.
        if (!k.valid || cost < 0) continue;
        // Luma SAD / 2 plus both chroma SADs on the unenhanced copies.
        const int ax = k.px + (k.pair.m_ax >> 16), ay = k.py + (k.pair.m_ay >> 16);
        const int bx = k.px + (k.pair.m_bx >> 16), by = k.py + (k.pair.m_by >> 16);
        int luma = 0, chroma = 0;
        for (int i = 0; i < k.n; ++i)
            for (int j = 0; j < k.n; ++j)
                luma += std::abs(a->m_reference.m_baseY[(ay + i) * W + ax + j] -
                                 b->m_reference.m_baseY[(by + i) * W + bx + j]);
        for (int i = 0; i < k.n / 2; ++i)
            for (int j = 0; j < k.n / 2; ++j) {
                const int oa = (ay / 2 + i) * (W / 2) + ax / 2 + j;
                const int ob = (by / 2 + i) * (W / 2) + bx / 2 + j;
                chroma += std::abs(a->m_reference.m_baseU[oa] - b->m_reference.m_baseU[ob]) +
                          std::abs(a->m_reference.m_baseV[oa] - b->m_reference.m_baseV[ob]);
            }
        EXPECT_EQ(cost, luma / 2 + chroma) << "unit " << k.px << "," << k.py;
    }
}
