// Independent models of super-resolution's temporal filter and fusion,
// written as plain loops from the rules they follow, run on pictures from the
// carried clip (moving, noisy, dark, letterboxed) and compared byte for byte
// with the filters. The block searches themselves are not modelled: the
// models read the vectors, SADs and activities the searches left and redo
// everything after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "platform/platform.h"
#include "superres/super_res.h"
#include "superres/super_res_fusion.h"
#include "superres/temporal_filter.h"

namespace {

using Picture = std::vector<uint8_t>;

// A w x h crop of clip frame `index` at (ox, oy), placed in a plane of
// stride x rows with the edges repeated, plus Gaussian noise of `sigma`;
// `dark` scales it down, `bars` rows at top and bottom are black.
Picture ClipPlane(const std::vector<testpic::Y4mFrame>& clip, int index, int ox, int oy, int w,
                  int h, int stride, int rows, double sigma, uint32_t seed, bool dark = false,
                  int bars = 0) {
    // The same seed and arguments give the same plane, as one noise draw is made per sample in row
    // order. With sigma 0 nothing is drawn, and the samples are just the cropped, scaled values.
    const testpic::Y4mFrame& f = clip[index];
    std::mt19937 g(seed);
    std::normal_distribution<double> n(0.0, sigma);
    Picture p(static_cast<size_t>(stride) * rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < stride; ++x) {
            const int sx = std::clamp(std::min(x, w - 1) + ox, 0, f.width - 1);
            const int sy = std::clamp(std::min(y, h - 1) + oy, 0, f.height - 1);
            double v = f.y[static_cast<size_t>(sy) * f.width + sx];
            // Dark maps 0..255 onto 8..59. It comes before the bars, so bars keep level 16, and
            // noise comes last, so bars are noisy too.
            if (dark) v = 8 + v / 5;
            // The second test runs to the end of the plane, so padding rows below h also start at
            // 16 rather than at the repeated picture edge, even with bars 0.
            if (y < bars || y >= h - bars) v = 16;
            if (sigma > 0) v += n(g);
            p[static_cast<size_t>(y) * stride + x] =
                static_cast<uint8_t>(std::clamp<long>(std::lround(v), 0, 255));
        }
    return p;
}

// ---------------------------------------------------------------------------
// Temporal filter: the previous two unfiltered inputs, each block's own
// vector (differences 3 to 7) and a better neighbour vector per 4x4
// sub-block (differences 5 to 7), then the rounded mean.

struct TemporalCounts {
    // own and neighbour count samples added, skipped and moving count block and reference pairs,
    // and multi counts output samples averaged from three or more values. The test uses them to
    // prove that its pictures reach each branch.
    long own = 0, neighbour = 0, skipped = 0, moving = 0, multi = 0;
};

// Fixed-point mean of n values, for n from 1 to 24. For n below 3 the sum is scaled by 4 and the
// table entry is a quarter of 65536 / n, so n = 1 returns the sum unchanged. The bias then
// matters: for n = 2 and sum 5, (20 + 1) * 8192 >> 16 is 2, so a half rounds down. A plain rounded
// division would differ here.
int ModelNormalize(int sum, int n) {
    static const std::array<int, 25> table = [] {
        std::array<int, 25> t{};
        t[1] = 16384;
        t[2] = 8192;
        for (int k = 3; k < 25; ++k) t[k] = static_cast<int>(std::lround(65536.0 / k));
        return t;
    }();
    const int s = n < 3 ? 4 * sum : sum;
    // For odd n the bias is above n / 2, but the result still rounds to nearest: n = 3 and sum 4
    // give (4 + 2) * 21845 = 131070, just under 2 * 65536, hence 1, while sum 5 gives 2.
    const int v = ((s + (n + 1) / 2) * table[n]) >> 16;
    return std::clamp(v, 0, 255);
}

// Each sample starts as itself with count 1. Each of the two references can then add one value
// through the block's own vector and one through a neighbour's, so a count ends at 5 at most, well
// inside the table of ModelNormalize. Vectors are not range checked here: the records must keep
// every read inside the plane.
Picture ModelTemporal(const Picture& cur, const Picture& prev, const Picture& before,
                      const MotionSearchContext (&search)[2], int S, int H, TemporalCounts& c) {
    std::vector<int> sum(cur.begin(), cur.end()), count(cur.size(), 1);
    const Picture* refs[2] = {&prev, &before};
    const int across = S / 16, down = H / 16;
    // Adds the reference sample at the given vector when its difference d from the current sample
    // satisfies lo < d < 8, and returns 1 if it did. The comparison is with the original current
    // sample, not with the running mean, so earlier additions never change what is accepted.
    // Smaller differences are left out as well as larger ones.
    auto take = [&](const Picture& R, int x, int y, int vx, int vy, int lo) {
        const int p = y * S + x, v = R[(y + vy) * S + x + vx];
        const int d = std::abs(cur[p] - v);
        if (d > lo && d < 8) {
            sum[p] += v;
            count[p] = std::min(count[p] + 1, 255);
            return 1;
        }
        return 0;
    };
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx)
            for (int r = 0; r < 2; ++r) {
                const BlockMotionRecord* recs = search[r].m_pBlocks;
                const BlockMotionRecord& b = recs[bx + by * across];
                // The decision is made per reference, so a block can be skipped for one and
                // filtered from the other. An activity equal to the SAD still passes.
                if ((b.m_flags & 2) || b.m_activity < b.m_bestSad) {
                    ++c.skipped;
                    continue;
                }
                const Picture& R = *refs[r];
                if (b.m_mvX || b.m_mvY) ++c.moving;
                // Too long an own vector only rules out this step: the neighbour step below still
                // runs, with the own vector competing as candidate 0.
                if (std::abs(b.m_mvX) + std::abs(b.m_mvY) < 8)
                    for (int y = 16 * by; y < 16 * by + 16; ++y)
                        for (int x = 16 * bx; x < 16 * bx + 16; ++x)
                            c.own += take(R, x, y, b.m_mvX, b.m_mvY, 2);
                // With two blocks of margin on each side, all the neighbours indexed below exist.
                // Blocks in the margin keep just the own-vector result.
                if (bx < 2 || bx > across - 3 || by < 2 || by > down - 3) continue;
                // Quadrant q (0 top-left, 1 top-right, 2 bottom-left, 3
                // bottom-right): own vector, then the diagonal, vertical and
                // horizontal neighbours at that corner.
                for (int q = 0; q < 4; ++q) {
                    const int sx = (q & 1) ? 1 : -1, sy = (q & 2) ? 1 : -1;
                    // The order decides ties, because only a strictly smaller SAD replaces an
                    // earlier candidate. Neighbour records are used whatever their own flags and
                    // activity say.
                    const BlockMotionRecord* cand[4] = {&b, &recs[bx + sx + (by + sy) * across],
                                                        &recs[bx + (by + sy) * across],
                                                        &recs[bx + sx + by * across]};
                    // After the swap the lower quadrants try the horizontal neighbour before the
                    // vertical one, the reverse of the upper quadrants. Without it, equal SADs
                    // from different vectors could pick another winner than the filter does.
                    if (q >= 2) std::swap(cand[2], cand[3]);  // lower-left, left, lower
                    for (int sub = 0; sub < 4; ++sub) {
                        // Sub-blocks are numbered like quadrants. For bx = 3, q = 1 and sub = 2
                        // the left edge is 48 + 8 + 0 = 56, and the top is 4 rows below the
                        // block's top.
                        const int x0 = 16 * bx + 8 * (q & 1) + 4 * (sub & 1);
                        const int y0 = 16 * by + 8 * (q >> 1) + 4 * (sub >> 1);
                        int best = 0, bestSad = 1 << 30;
                        for (int k = 0; k < 4; ++k) {
                            int sad = 0;
                            for (int y = y0; y < y0 + 4; ++y)
                                for (int x = x0; x < x0 + 4; ++x)
                                    sad +=
                                        std::abs(cur[y * S + x] -
                                                 R[(y + cand[k]->m_mvY) * S + x + cand[k]->m_mvX]);
                            // A neighbour with the same vector as the block ties with candidate 0
                            // and loses, so the same reference sample is not added twice.
                            if (sad < bestSad) best = k, bestSad = sad;
                        }
                        const int vx = cand[best]->m_mvX, vy = cand[best]->m_mvY;
                        // The length limit is applied after the choice. When the winner is too
                        // long the sub-block gets nothing; there is no fallback to the runner-up.
                        if (best == 0 || std::abs(vx) + std::abs(vy) >= 8) continue;
                        for (int y = y0; y < y0 + 4; ++y)
                            for (int x = x0; x < x0 + 4; ++x)
                                c.neighbour += take(R, x, y, vx, vy, 4);
                    }
                }
            }
    Picture out(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) {
        c.multi += count[i] >= 3;
        out[i] = static_cast<uint8_t>(ModelNormalize(sum[i], count[i]));
    }
    return out;
}

TEST(SuperResModel, TemporalFilterMatchesAPlainModelOnMovingNoisyPictures) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 8);
    // An odd picture size: the filtered plane is the padded one.
    const int w = 198, h = 150;
    const FrameInfo info = testpic::HostFrameInfo(w, h, w, h);
    const int S = info.m_paddedPitch, H = info.m_paddedHeight;
    // Each picture: clip frame, crop position (a pan of a few pixels per
    // picture on top of the clip's own motion), noise, dark, letterbox bars.
    const struct {
        int frame, ox, oy;
        double sigma;
        bool dark;
        int bars;
    } seq[] = {{0, 40, 30, 2.5, false, 0}, {1, 43, 31, 2.5, false, 0}, {2, 46, 33, 3.0, false, 0},
               {3, 48, 36, 2.0, false, 0}, {4, 48, 36, 1.5, false, 0}, {5, 45, 34, 3.0, false, 0},
               {6, 45, 34, 3.0, true, 20}, {7, 47, 33, 2.0, true, 20}};
    for (int workers : {1, 3}) {
        // The override covers only the constructor and is set back to 0 before any picture is
        // filtered. Results must be identical for one and three workers, since both runs are
        // checked against the same serial model.
        vxp::SetProcessorCountOverride(workers);
        CTemporalFilter t;
        vxp::SetProcessorCountOverride(0);
        t.SetEnabled(true);
        ASSERT_EQ(t.SetFrameInfo(info), 1);
        // The history starts as zero planes, so for the first picture the model reads zeros from
        // both references, and for the second picture from the older one.
        Picture prev(static_cast<size_t>(S) * H, 0), before = prev;
        TemporalCounts c;
        int i = 0;
        for (const auto& s : seq) {
            const Picture in =
                ClipPlane(clip, s.frame, s.ox, s.oy, w, h, S, H, s.sigma, 100 + i, s.dark, s.bars);
            // Process filters in place, so the unfiltered input is kept in a separate copy for the
            // model and for the history.
            Picture got = in;
            t.Process(got.data());
            // This is a reference to the filter's own records, so it has to be used after this
            // Process call and before the next one.
            const MotionSearchContext(&search)[2] = t.m_accumulator.m_search;
            ASSERT_EQ(search[0].m_blocksAcross, S / 16);
            // The model tests each reference against the activity in its own search's record, so
            // the two searches must agree on it for every block.
            for (int b = 0; b < search[0].m_blockCount; ++b)
                ASSERT_EQ(search[1].m_pBlocks[b].m_activity, search[0].m_pBlocks[b].m_activity);
            const Picture want = ModelTemporal(in, prev, before, search, S, H, c);
            ASSERT_TRUE(testpic::SamePixels(got.data(), S, want.data(), S, S, H))
                << "picture " << i << " with " << workers << " workers";
            // The older picture must be saved first; in the other order both references would
            // become the current input.
            before = prev;
            prev = in;
            ++i;
        }
        // The pictures reach every branch.
        EXPECT_GT(c.own, 10000);
        EXPECT_GT(c.neighbour, 200);
        EXPECT_GT(c.skipped, 20);
        EXPECT_GT(c.moving, 100);
        EXPECT_GT(c.multi, 1000);
        if (workers == 1)
            std::printf("own %ld, neighbour %ld, skipped blocks %ld, moving blocks %ld\n", c.own,
                        c.neighbour, c.skipped, c.moving);
    }
}

// ---------------------------------------------------------------------------
// Fusion: half-pixel refinement of every registered block, then the band,
// the accumulation on the doubled grid and the rounded mean.

struct FusionCounts {
    // Entries 0 to 7 are the half-pixel candidates in competing order and entry 8 is the
    // whole-pixel match that none of them beat.
    std::array<long, 9> winners{};
    long ties = 0, leftEdge = 0, wide = 0, narrow = 0, tightened = 0, wideTightened = 0,
         dropped = 0;
    // Indexed by the number of values averaged into an output sample. Accumulation stops at 128,
    // and the last entry collects anything above that.
    std::array<long, 130> counts{};
};

// The half-pixel planes of F (the last column and row are never read).
struct HalfPel {
    Picture h, v, d;
    // d is averaged from two already rounded h values, not from four samples at once, and the
    // results can differ. For the square 0, 1 over 0, 0 the h values are 1 and 0, so d is 1,
    // whereas a single rounded mean of the four would be 0. The h plane must therefore be complete
    // before the second loop.
    HalfPel(const uint8_t* F, int S, int H) : h(S * H), v(S * H), d(S * H) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x + 1 < S; ++x)
                h[y * S + x] = static_cast<uint8_t>((F[y * S + x] + F[y * S + x + 1] + 1) >> 1);
        for (int y = 0; y + 1 < H; ++y)
            for (int x = 0; x < S; ++x) {
                v[y * S + x] = static_cast<uint8_t>((F[y * S + x] + F[(y + 1) * S + x] + 1) >> 1);
                d[y * S + x] = static_cast<uint8_t>((h[y * S + x] + h[(y + 1) * S + x] + 1) >> 1);
            }
    }
};

// Checks the half-pixel results of position k against R, the plane the
// position is meant to hold.
void CheckHalfPel(const FusionReference& ref, const uint8_t* R, const HalfPel& hp, int S, int H,
                  FusionCounts& c, int k) {
    const int across = S / 16;
    for (int i = 0; i < (S / 16) * (H / 16); ++i) {
        const FusionBlockRecord& b = ref.m_blocks[i];
        const int bx = i % across, by = i / across;
        // The block stays at its grid place in R, and the vector leads to its match in F. (X, Y)
        // is that match's top-left corner.
        const int X = 16 * bx + b.m_mvX, Y = 16 * by + b.m_mvY;
        int hx = 2 * b.m_mvX, hy = 2 * b.m_mvY, sad = b.m_bestSad;
        // Blocks touching the plane's edge keep the doubled vector and the search's SAD. The
        // bounds leave room for a step of one sample on either side: at S = 176 the largest X is
        // 159, whose last h column, 174, averages columns 174 and 175 of F.
        if (X != 0 && X < S - 16 && Y != 0 && Y < H - 16) {
            // (offset x, offset y, plane, top-left) in the order they compete.
            const struct {
                int ox, oy;
                const Picture* p;
                int x, y;
            } cand[8] = {{-1, -1, &hp.d, X - 1, Y - 1}, {0, -1, &hp.v, X, Y - 1},
                         {1, -1, &hp.d, X, Y - 1},      {-1, 0, &hp.h, X - 1, Y},
                         {1, 0, &hp.h, X, Y},           {-1, 1, &hp.d, X - 1, Y},
                         {0, 1, &hp.v, X, Y},           {1, 1, &hp.d, X, Y}};
            int best = 8;
            for (int n = 0; n < 8; ++n) {
                int s = 0;
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x)
                        s += std::abs(R[(16 * by + y) * S + 16 * bx + x] -
                                      (*cand[n].p)[(cand[n].y + y) * S + cand[n].x + x]);
                // Ties are counted against the best so far, which includes the whole-pixel SAD. A
                // tie leaves the earlier winner in place, so the candidate order is part of the
                // rule.
                if (s == sad) ++c.ties;
                if (s < sad) {
                    best = n;
                    sad = s;
                }
            }
            if (best < 8) {
                // Vectors are now in half pixels: a whole vector of 3 with a winning offset of -1
                // becomes 6 - 1 = 5.
                hx += cand[best].ox;
                hy += cand[best].oy;
            }
            ++c.winners[best];
        } else if (X == 0 && Y != 0 && Y < H - 16) {
            ++c.leftEdge;
        }
        // A fatal assertion leaves only this function, so the caller has to test for the failure
        // itself.
        ASSERT_EQ(b.m_halfX, hx) << "position " << k << " block " << i;
        ASSERT_EQ(b.m_halfY, hy) << "position " << k << " block " << i;
        ASSERT_EQ(b.m_halfSad, sad) << "position " << k << " block " << i;
    }
}

// The doubled luma from base B (in dst's layout), frame F, the references and
// their records.
// M and m receive the band, clamped.
Picture ModelFuse(const Picture& B, const uint8_t* F, const std::vector<const uint8_t*>& refs,
                  const CSuperResFusion& f, int W, int H, FusionCounts& c, Picture& M, Picture& m) {
    // The records in f must already hold the registration of these same refs, in the same order,
    // because position k is used to index both.
    const int W2 = 2 * W, H2 = 2 * H, across = W / 16, down = H / 16;
    M.assign(B.size(), 0);
    m.assign(B.size(), 0);
    for (int y = 0; y < H2; ++y)
        for (int x = 0; x < W2; ++x) {
            int hi = 0, lo = 255;
            // The window is 5x5 on the doubled grid and is cut off at the picture edges, not
            // padded.
            for (int j = std::max(y - 2, 0); j <= std::min(y + 2, H2 - 1); ++j)
                for (int i = std::max(x - 2, 0); i <= std::min(x + 2, W2 - 1); ++i) {
                    hi = std::max<int>(hi, B[j * W2 + i]);
                    lo = std::min<int>(lo, B[j * W2 + i]);
                }
            M[y * W2 + x] = static_cast<uint8_t>(hi);
            m[y * W2 + x] = static_cast<uint8_t>(lo);
        }
    // The last row and column have no full 2x2 square, so they keep the plain window extremes.
    // Tightening in place is sound because each step reads only its own band entry and the
    // untouched base.
    for (int y = 0; y + 1 < H2; ++y)
        for (int x = 0; x + 1 < W2; ++x) {
            const int p = y * W2 + x;
            const int mean = (B[p] + B[p + 1] + B[p + W2] + B[p + W2 + 1] + 2) >> 2;
            const int mid = (M[p] + m[p] + 1) >> 1;
            // A local mean near the middle of the band gets a loose limit, one near an end a tight
            // one. With M = 200 and m = 100 the middle is 150 and the threshold 37. A mean of 120
            // is 30 away, so w is 127 and the band stays; a mean of 105 is 45 away, so w is 16 and
            // the top falls to 121.
            const int w = std::abs(mid - mean) < (3 * (M[p] - m[p])) / 8 ? 127 : 16;
            (w == 127 ? c.wide : c.narrow) += 1;
            const int newM = std::min<int>(M[p], std::min(mean + w, 255));
            const int newm = std::max<int>(m[p], std::max(mean - w, 0));
            c.tightened += newM != M[p] || newm != m[p];
            // A loose limit can still cut a very wide band: for 0..255 and a mean of 60, the top
            // becomes 187.
            c.wideTightened += w == 127 && (newM != M[p] || newm != m[p]);
            M[p] = static_cast<uint8_t>(newM);
            m[p] = static_cast<uint8_t>(newm);
        }
    // Sums and counts on the doubled grid itself.
    std::vector<int> sum(B.size(), 0), count(B.size(), 0);
    // The fused frame's own samples go to the even grid points without a band test, so each of
    // these points has at least one value.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            sum[2 * y * W2 + 2 * x] = F[y * W + x];
            count[2 * y * W2 + 2 * x] = 1;
        }
    const int positions = static_cast<int>(refs.size());
    std::vector<bool> dropped(positions);
    for (int k = 0; k < positions; ++k) {
        int flagged = 0;
        for (int i = 0; i < across * down; ++i)
            flagged += (f.Reference(k).m_blocks[i].m_flags & 2) != 0;
        // A whole position is dropped when over 40 percent of its blocks are flagged. The division
        // truncates: 11 by 9 blocks give 3960 / 100 = 39, so it takes 40 flagged blocks.
        dropped[k] = flagged > across * 40 * down / 100;
        c.dropped += dropped[k];
    }
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx)
            for (int k = 0; k < positions; ++k) {
                const FusionBlockRecord& b = f.Reference(k).m_blocks[bx + by * across];
                // The limit equals an average difference of 16 per sample over the 256 samples of
                // a block. A SAD of exactly 4096 is still used.
                if (dropped[k] || b.m_halfSad > 4096) continue;
                for (int y = 16 * by; y < 16 * by + 16; ++y)
                    for (int x = 16 * bx; x < 16 * bx + 16; ++x) {
                        // For x = 10 and a half-pixel vector of -3 the sample lands at grid column
                        // 17. An odd vector component thus fills the columns or rows between the
                        // frame's own samples.
                        const int gx = 2 * x + b.m_halfX, gy = 2 * y + b.m_halfY;
                        // Samples that would land off the picture are dropped.
                        if (gx < 0 || gx >= W2 || gy < 0 || gy >= H2) continue;
                        const int p = gy * W2 + gx, v = refs[k][y * W + x];
                        // Both ends of the band are accepted. Once a point holds 128 values later
                        // ones are ignored, so the order of blocks and positions matters there.
                        if (count[p] < 128 && v >= m[p] && v <= M[p]) {
                            sum[p] += v;
                            ++count[p];
                        }
                    }
            }
    Picture out = B;
    for (size_t p = 0; p < B.size(); ++p) {
        const int n = count[p];
        ++c.counts[std::min(n, 129)];
        // Points that no sample reached keep the base value; elsewhere the base shapes the band
        // but is not part of the mean.
        if (n == 0) continue;
        const int recip = static_cast<int>(std::lround(32768.0 / n));
        // Doubling the sum and adding n puts half a unit in before the division, so halves round
        // up: n = 2 and sum 5 give 12 * 16384 >> 16 = 3, unlike ModelNormalize, which gives 2.
        out[p] = static_cast<uint8_t>(((2 * sum[p] + n) * recip) >> 16);
    }
    return out;
}

// A bilinear doubling, as a stand-in base.
Picture Doubled(const uint8_t* F, int W, int H) {
    Picture B(4 * W * H);
    for (int y = 0; y < 2 * H; ++y)
        for (int x = 0; x < 2 * W; ++x) {
            // Even coordinates use the same sample twice and reproduce F exactly. Odd ones average
            // with the next sample: x = 5 mixes columns 2 and 3, so 10 and 13 give 48 >> 2 = 12.
            // At the far edge the last sample is repeated.
            const int x0 = x / 2, y0 = y / 2, x1 = std::min(x0 + (x & 1), W - 1),
                      y1 = std::min(y0 + (y & 1), H - 1);
            B[y * 2 * W + x] = static_cast<uint8_t>(
                (F[y0 * W + x0] + F[y0 * W + x1] + F[y1 * W + x0] + F[y1 * W + x1] + 2) >> 2);
        }
    return B;
}

TEST(SuperResModel, FusionMatchesAPlainModelOnClipPictures) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 7);
    const int W = 176, H = 144;
    // Low-resolution pictures sampled from the CIF clip at whole and half
    // pixel offsets: frame i samples CIF pixel (2x + dx, 2y + dy) of clip
    // frame i (so the neighbours carry real sub-pixel information and the
    // clip's own motion).
    const struct {
        const char* name;
        int radius;
        double sigma;
        bool dark;
        int bars;
        bool captions;
    } cases[] = {{"clip", 3, 1.0, false, 0, false},
                 {"dark letterboxed", 2, 0.0, true, 24, false},
                 {"noisy", 1, 4.0, false, 0, false},
                 {"letterboxed with white captions on black", 2, 0.5, false, 20, true}};
    const int offsets[7][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 1}, {1, 2}, {3, 0}};
    FusionCounts c;
    for (const auto& cs : cases) {
        std::vector<Picture> frames;
        for (int i = 0; i < 7; ++i) {
            // The crop is the full CIF picture, so the bar height is doubled to come out as
            // cs.bars rows after the 2:1 sampling below.
            Picture full = ClipPlane(clip, i, 0, 0, 352, 288, 352, 288, cs.sigma, 7 * i + 1,
                                     cs.dark, 2 * cs.bars);
            if (cs.captions)
                for (int y = 0; y < 288; ++y)
                    for (int x = 0; x < 352; ++x) {
                        uint8_t& v = full[y * 352 + x];
                        // Captions replace both bars completely, noise included, with pure 0 and
                        // 255. The glyph pattern lies only in the bottom bar.
                        if (y >= 2 * cs.bars && y < 288 - 2 * cs.bars) continue;
                        const bool glyph = y >= 288 - 2 * cs.bars + 8 && y < 288 - 10 && x >= 60 &&
                                           x < 290 && (x / 5) % 3 != 0 && (y / 6) % 2 == 0;
                        v = glyph ? 255 : 0;
                    }
            // The buffer has room for chroma after the luma, left at a flat 128; only the luma is
            // filled in and compared.
            Picture p(W * H * 3 / 2, 128);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    p[y * W + x] = full[std::min(2 * y + offsets[i][1], 287) * 352 +
                                        std::min(2 * x + offsets[i][0], 351)];
            frames.push_back(std::move(p));
        }
        // Ring slots 0..6 hold frames 0..6; history[(k + 1) % 7] = frame k.
        std::vector<uint8_t*> slots;
        // These pointers stay valid because frames is not resized after this point.
        for (auto& p : frames) slots.push_back(p.data());
        std::vector<Picture> historyStore(7, Picture(W * H));
        for (int k = 0; k < 7; ++k)
            std::copy(frames[k].begin(), frames[k].begin() + W * H,
                      historyStore[(k + 1) % 7].begin());
        std::vector<const uint8_t*> history;
        for (auto& p : historyStore) history.push_back(p.data());
        // Frame 3 is the middle of the seven, so even a radius of 3 finds all its neighbours.
        const int fused = 3, r = cs.radius;
        CSuperResFusion f(2);
        ASSERT_EQ(f.SetSize(W, H, W, 2 * W, 2 * H, 2 * W, 2), 1);
        f.SetRadius(r);
        Picture out(4 * W * H);
        // This call is made for the block records it leaves in f. Its picture in out is not
        // compared; fusion is tested separately below, on a known base.
        f.ProcessFrame(out.data(), slots.data(), fused, 7, history.data(), fused, 7);
        // Position 2i is the frame i + 1 before, 2i + 1 the frame i + 1 after.
        std::vector<const uint8_t*> refs;
        for (int i = 0; i < r; ++i) {
            // For a radius of 2 this gives frames 2, 4, 1, 5.
            refs.push_back(frames[fused - 1 - i].data());
            refs.push_back(frames[fused + 1 + i].data());
        }
        const uint8_t* F = frames[fused].data();
        const HalfPel hp(F, W, H);
        for (int k = 0; k < 2 * r; ++k) {
            CheckHalfPel(f.Reference(k), refs[k], hp, W, H, c, k);
            if (HasFatalFailure()) return;
        }
        const Picture B = Doubled(F, W, H);
        Picture got = B;
        // The filter takes the base from got and writes its result over it, while the model starts
        // from the untouched B. Both use the records left by ProcessFrame.
        f.FuseRegistered(got.data(), F, refs.data(), 2 * r);
        Picture bandHi, bandLo;
        const Picture want = ModelFuse(B, F, refs, f, W, H, c, bandHi, bandLo);
        // The band is compared separately from the picture and without stopping, so a mismatch can
        // be traced to the band or to the accumulation.
        EXPECT_TRUE(
            testpic::SamePixels(f.m_maxPlane.data(), 2 * W, bandHi.data(), 2 * W, 2 * W, 2 * H))
            << cs.name << ": band top";
        EXPECT_TRUE(
            testpic::SamePixels(f.m_minPlane.data(), 2 * W, bandLo.data(), 2 * W, 2 * W, 2 * H))
            << cs.name << ": band bottom";
        EXPECT_TRUE(testpic::SamePixels(got.data(), 2 * W, want.data(), 2 * W, 2 * W, 2 * H))
            << cs.name;
    }
    // Every rule was met by some sample.
    for (int n = 0; n < 9; ++n) EXPECT_GT(c.winners[n], 0) << "half-pixel entry " << n;
    EXPECT_GT(c.ties, 20);
    EXPECT_GT(c.leftEdge, 3);
    EXPECT_GT(c.wide, 1000);
    EXPECT_GT(c.narrow, 1000);
    EXPECT_GT(c.tightened, 1000);
    EXPECT_GT(c.wideTightened, 20);
    int countsSeen = 0;
    // Counts 0 and 1 are left out because they involve no averaging; at least five different
    // larger counts must occur.
    for (int n = 2; n < 130; ++n) countsSeen += c.counts[n] > 0;
    EXPECT_GE(countsSeen, 5);
    std::printf("winners");
    for (long w : c.winners) std::printf(" %ld", w);
    std::printf("; ties %ld, X = 0 %ld, band wide %ld narrow %ld tightened %ld (wide %ld)\n",
                c.ties, c.leftEdge, c.wide, c.narrow, c.tightened, c.wideTightened);
}

// The level and strength setters carry the strength into the deblocking
// records of the fusion's base, the pipeline's numbering and the direct path,
// each read as {strength, 255}.
TEST(SuperResModel, StrengthReachesTheThreeDeblockingRecords) {
    vxp::SetProcessorCountOverride(1);
    CSuperRes sr(1);
    vxp::SetProcessorCountOverride(0);
    auto check = [&](int want, const char* what) {
        // The lambda reads all three places afresh on each call, so every setter call is checked
        // for its effect on each of them.
        const ReducerStrengthPair fusion = sr.Pipeline().Fusion().m_reducerStrength;
        EXPECT_EQ(fusion.s1, want) << what;
        EXPECT_EQ(fusion.s2, 255) << what;
        EXPECT_EQ(sr.Pipeline().DeblockStrength(), want) << what;
        EXPECT_EQ(sr.DirectStrength().s1, want) << what;
        EXPECT_EQ(sr.DirectStrength().s2, 255) << what;
    };
    check(128, "as constructed");
    const struct {
        // The last two rows show the clamping to 0..255: 400 is read back as 255 and -5 as 0.
        int level, strength, want;
    } rows[] = {{1, 0, 0}, {6, 200, 200}, {8, 255, 255}, {3, 400, 255}, {7, -5, 0}};
    for (const auto& r : rows) {
        sr.SetStrength(r.strength);
        check(r.want, "strength");
        // Changing the level after the strength must leave the strength as it was, so the same
        // value is expected again.
        sr.SetLevel(r.level);
        check(r.want, "level");
    }
}

}  // namespace
