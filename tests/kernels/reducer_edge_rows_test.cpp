// The whole-edge forms of the block-edge filters and the block ranges: each
// SIMD set against the C set, and the C row forms against the four-line
// filters they are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "common/pictures.h"
#include "kernels/artifact_reducer.h"
#include "kernels/reducer_sets.h"

namespace {

using testpic::Plane;

// Blocky content: flat 8x8 blocks with steps of every size across the grid,
// mild noise, and now and then a one-step edge that gates a group off.
void FillBlocky(Plane& p, std::mt19937& rng) {
    std::uniform_int_distribution<int> level(0, 255), step(-24, 24), noise(-2, 2);
    const int base = level(rng);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const int block = (x / 8) * 7 + (y / 8) * 13;
            const int v = base + ((block * 37) % 49) - 24 + (rng() % 4 == 0 ? noise(rng) : 0);
            p.at(x, y) = testpic::Clamp255(v);
        }
    for (int k = 0; k < p.width * p.height / 64; ++k) {
        const int x = static_cast<int>(rng() % p.width), y = static_cast<int>(rng() % p.height);
        p.at(x, y) = testpic::Clamp255(p.at(x, y) + step(rng));
    }
}

struct EdgeCase {
    int width, height;
    int qp;
};

class ReducerEdgeRowSet : public reducer_sets::Fixture {};
INSTANTIATE_TEST_SUITE_P(Sets, ReducerEdgeRowSet, reducer_sets::All(), reducer_sets::Name);

TEST_P(ReducerEdgeRowSet, SimdEqualsReferenceOnWholeEdges) {
    const ReducerKernels& c = ReducerKernelsC();
    const ReducerKernels& s = *m_set;
    // Widths cover 32- and 16-wide groups, 28-, 20-, 8- and 4-wide tails and
    // planes too narrow for any vector; qp 0 and huge limits are gates too.
    const EdgeCase cases[] = {{64, 32, 16},  {88, 24, 31},  {36, 16, 24}, {4, 16, 16},
                              {8, 16, 8},    {12, 24, 1},   {100, 40, 0}, {52, 16, 5000},
                              {124, 24, 20}, {196, 16, 12}, {156, 32, 7}, {68, 16, 3}};
    std::mt19937 rng(11);
    int changed = 0;
    for (const EdgeCase& e : cases)
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(::testing::Message()
                         << e.width << "x" << e.height << " qp " << e.qp << " trial " << trial);
            Plane p(e.width, e.height, 3);
            if (trial % 4 == 3)
                testpic::FillNoise(p, rng());
            else
                FillBlocky(p, rng);
            // Horizontal edges at every 8th row (the filters read four rows
            // either side).
            Plane a = p, b = p, g = p;
            for (int y = 8; y + 4 <= e.height; y += 8) {
                c.horizontalEdgeRow(&a.at(0, y), a.stride, e.width, e.qp);
                s.horizontalEdgeRow(&b.at(0, y), b.stride, e.width, e.qp);
                for (int x = 0; x + 4 <= e.width; x += 4)
                    c.horizontalEdge4(&g.at(x, y), g.stride, e.qp);
            }
            ASSERT_TRUE(testpic::SamePlanes(a, b));
            ASSERT_TRUE(testpic::SamePlanes(a, g));
            EXPECT_TRUE(b.CanariesIntact());
            changed += !testpic::SamePlanes(a, p);
            // Vertical edges on four-row groups.
            Plane va = p, vb = p, vg = p;
            for (int y = 0; y + 4 <= e.height; y += 4) {
                c.verticalEdgeRows(va.row(y), va.stride, e.width, e.qp);
                s.verticalEdgeRows(vb.row(y), vb.stride, e.width, e.qp);
                for (int x = 8; x + 4 <= e.width; x += 8)
                    c.verticalEdge4(&vg.at(x, y), vg.stride, e.qp);
            }
            ASSERT_TRUE(testpic::SamePlanes(va, vb));
            ASSERT_TRUE(testpic::SamePlanes(va, vg));
            EXPECT_TRUE(vb.CanariesIntact());
            changed += !testpic::SamePlanes(va, p);
        }
    EXPECT_GT(changed, 100);  // the content reaches the filter, not only its gates
}

TEST_P(ReducerEdgeRowSet, BlockRangeMatchesTheReference) {
    const ReducerKernels& c = ReducerKernelsC();
    const ReducerKernels& s = *m_set;
    std::mt19937 rng(3);
    for (int trial = 0; trial < 500; ++trial) {
        Plane p(11, 9, 2);
        const int lo = static_cast<int>(rng() % 256), hi = static_cast<int>(rng() % 256);
        testpic::FillNoise(p, rng(), std::min(lo, hi), std::max(lo, hi));
        if (trial % 5 == 0) p.at(trial % 8, trial % 7) = trial % 2 ? 255 : 0;
        const int ox = trial % 3, oy = trial % 2;
        int rc = -1, mc = -1, rs = -2, ms = -2, rf = -3, mf = -3;
        c.blockRange8x8(&p.at(ox, oy), p.stride, &rc, &mc);
        s.blockRange8x8(&p.at(ox, oy), p.stride, &rs, &ms);
        BlockRange8x8(&p.at(ox, oy), p.stride, &rf, &mf);
        int want_lo = 255, want_hi = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                want_lo = std::min<int>(want_lo, p.at(ox + x, oy + y));
                want_hi = std::max<int>(want_hi, p.at(ox + x, oy + y));
            }
        ASSERT_EQ(rc, want_hi - want_lo) << "trial " << trial;
        ASSERT_EQ(mc, (want_hi + want_lo + 1) >> 1) << "trial " << trial;
        ASSERT_EQ(rs, rc) << "trial " << trial;
        ASSERT_EQ(ms, mc) << "trial " << trial;
        ASSERT_EQ(rf, rc) << "trial " << trial;
        ASSERT_EQ(mf, mc) << "trial " << trial;
    }
}

// The four blocks of a macroblock at once: each against the plain minimum and
// maximum of its own 8x8 samples, with the extremes now in one block, now in
// another, so a block that reads a neighbour's samples shows.
TEST_P(ReducerEdgeRowSet, MacroblockRangesMatchTheirBlocks) {
    const ReducerKernels* sets[] = {&ReducerKernelsC(), m_set};
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        Plane p(19, 18, 2);
        const int lo = static_cast<int>(rng() % 256), hi = static_cast<int>(rng() % 256);
        testpic::FillNoise(p, rng(), std::min(lo, hi), std::max(lo, hi));
        const int ox = trial % 3, oy = trial % 2;
        if (trial % 3 == 0) p.at(ox + trial % 16, oy + (trial / 16) % 16) = trial % 2 ? 255 : 0;
        int want_range[4], want_mid[4];
        for (int k = 0; k < 4; ++k) {
            int l = 255, h = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const int v = p.at(ox + 8 * (k % 2) + x, oy + 8 * (k / 2) + y);
                    l = std::min(l, v);
                    h = std::max(h, v);
                }
            want_range[k] = h - l;
            want_mid[k] = (h + l + 1) >> 1;
        }
        for (const ReducerKernels* k : sets) {
            int range[4] = {-1, -1, -1, -1}, mid[4] = {-1, -1, -1, -1};
            k->blockRanges16x16(&p.at(ox, oy), p.stride, range, mid);
            for (int b = 0; b < 4; ++b) {
                ASSERT_EQ(range[b], want_range[b]) << "trial " << trial << " block " << b;
                ASSERT_EQ(mid[b], want_mid[b]) << "trial " << trial << " block " << b;
            }
        }
    }
}

}  // namespace
