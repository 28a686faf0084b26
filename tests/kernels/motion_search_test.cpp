#include "kernels/motion_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/pictures.h"
#include "common/sanitized.h"

namespace {

int NaiveSad(const uint8_t* a, const uint8_t* b, int stride) {
    int s = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) s += std::abs(a[y * stride + x] - b[y * stride + x]);
    return s;
}

int NaiveActivity(const uint8_t* p, int stride, int n) {
    int s = 0;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int c = p[y * stride + x];
            s += std::abs(p[y * stride + x + 1] - c) + std::abs(p[(y + 1) * stride + x] - c);
        }
    return s;
}

// A smooth random texture, larger than the frames cut from it, so that every
// frame of a shifted sequence has true content everywhere.
struct Texture {
    int w, h;
    std::vector<uint8_t> pix;
    Texture(int width, int height, uint32_t seed) : w(width), h(height), pix(size_t(w) * h) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(0, 255);
        std::vector<int> lattice1((w / 8 + 2) * (h / 8 + 2)), lattice2((w / 32 + 2) * (h / 32 + 2));
        for (int& v : lattice1) v = d(rng);
        for (int& v : lattice2) v = d(rng);
        auto sample = [](const std::vector<int>& lat, int across, int cell, int x, int y) {
            const int cx = x / cell, cy = y / cell;
            const double fx = double(x % cell) / cell, fy = double(y % cell) / cell;
            const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
            auto at = [&](int i, int j) { return double(lat[i + j * across]); };
            const double top = at(cx, cy) * (1 - sx) + at(cx + 1, cy) * sx;
            const double bot = at(cx, cy + 1) * (1 - sx) + at(cx + 1, cy + 1) * sx;
            return top * (1 - sy) + bot * sy;
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double v = 0.6 * sample(lattice1, w / 8 + 2, 8, x, y) +
                                 0.4 * sample(lattice2, w / 32 + 2, 32, x, y);
                pix[size_t(y) * w + x] = uint8_t(std::clamp(int(v + 0.5), 0, 255));
            }
    }
    // Frame content at frame origin (ox, oy) of the texture.
    std::vector<uint8_t> Cut(int ox, int oy, int fw, int fh) const {
        std::vector<uint8_t> f(size_t(fw) * fh);
        for (int y = 0; y < fh; ++y)
            std::copy_n(&pix[size_t(y + oy) * w + ox], fw, &f[size_t(y) * fw]);
        return f;
    }
};

void RunPass(MotionSearchContext& ctx, const uint8_t* ref, const uint8_t* cur) {
    ctx.m_pReference = ref;
    ctx.m_pCurrent = cur;
    ctx.SelectAnchor();
    ctx.Sweep();
    ctx.ProjectField();
}

}  // namespace

TEST(MotionKernels, SadAndActivityMatchTheFormulaAtEveryAlignment) {
    // Exactly sized plane: a read past the bottom-right block is caught by ASan.
    const int w = 64, h = 48;
    std::vector<uint8_t> a(w * h), b(w * h);
    std::mt19937 rng(7);
    for (auto& v : a) v = uint8_t(rng());
    for (auto& v : b) v = uint8_t(rng() % 32 + (rng() & 1) * 200);
    struct Pos {
        int x, y;
    } cases[] = {{0, 0}, {1, 0}, {3, 5}, {15, 7}, {47, 31}, {48, 32}, {33, 17}};
    std::vector<std::pair<const char*, const MotionKernels*>> forms = {
        {"c", &GetMotionKernels(false)}, {"sse2", &GetMotionKernelsSse2()}};
    if (GetMotionKernelsAvx2()) forms.push_back({"avx2", GetMotionKernelsAvx2()});
    for (const auto& [form, kernels] : forms) {
        const MotionKernels& k = *kernels;
        for (Pos p : cases) {
            SCOPED_TRACE(testing::Message() << form << " at " << p.x << "," << p.y);
            const uint8_t* pa = &a[p.y * w + p.x];
            const uint8_t* pb = &b[(h - 16 - p.y) * w + (w - 16 - p.x)];
            EXPECT_EQ(k.sad16x16(pa, pb, w), NaiveSad(pa, pb, w));
            EXPECT_EQ(k.activity16(pa, w), NaiveActivity(pa, w, 16));
            EXPECT_EQ(k.activity8(pa, w), NaiveActivity(pa, w, 8));
            for (int n : {0, 1, 2, 5, 8, 16})
                EXPECT_EQ(k.activity(pa, w, n), NaiveActivity(pa, w, n)) << "n " << n;
        }
        // The bottom-right block of a plane whose stride is its width: column
        // 16 of rows 0..14 is the next row's first byte, still inside.
        const uint8_t* last = &a[(h - 16) * w + (w - 16)];
        EXPECT_EQ(k.activity16(last, w), NaiveActivity(last, w, 16));
        const uint8_t* last8 = &a[(h - 8) * w + (w - 8)];
        EXPECT_EQ(k.activity8(last8, w), NaiveActivity(last8, w, 8));
        // Several positions against one block, the plane's last one among them.
        const uint8_t* refs[8];
        int got[8];
        for (int i = 0; i < 8; ++i) refs[i] = &a[(i * 5 % 33) * w + (i * 7) % 49];
        refs[7] = last;
        k.sads16x16(&b[17 * w + 3], refs, 8, w, got);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], NaiveSad(refs[i], &b[17 * w + 3], w)) << i;
    }
    EXPECT_EQ(Sad16x16(&a[5], &b[70], w), NaiveSad(&a[5], &b[70], w));
    EXPECT_EQ(BlockActivity(&a[70], w, 16), NaiveActivity(&a[70], w, 16));
}

// Content moving by (dx, dy) per frame gives the vector (-dx, -dy): the
// vector points into the reference (the previous frame).
TEST(MotionSearch, KnownGlobalShiftsAreFoundExactly) {
    const int fw = 720, fh = 576;
    struct Shift {
        int dx, dy;
    } shifts[] = {{5, -3}, {5, -2}, {-3, 1}, {-7, 6}};
    const Texture tex(fw + 80, fh + 80, 42);
    for (Shift s : shifts) {
        SCOPED_TRACE(testing::Message() << "shift " << s.dx << "," << s.dy);
        MotionSearchContext ctx;
        ASSERT_TRUE(ctx.Allocate(fw, fh, 31, 0));
        std::vector<uint8_t> prev = tex.Cut(40, 40, fw, fh);
        for (int n = 1; n <= 4; ++n) {
            std::vector<uint8_t> cur = tex.Cut(40 - n * s.dx, 40 - n * s.dy, fw, fh);
            RunPass(ctx, prev.data(), cur.data());
            int exact = 0, total = 0;
            for (int by = 1; by < ctx.m_blocksDown - 1; ++by)
                for (int bx = 1; bx < ctx.m_blocksAcross - 1; ++bx) {
                    const BlockMotionRecord& r = ctx.m_pBlocks[bx + by * ctx.m_blocksAcross];
                    ++total;
                    exact += r.m_mvX == -s.dx && r.m_mvY == -s.dy && r.m_bestSad == 0;
                }
            EXPECT_GE(exact * 100, total * 99) << "frame " << n << ": " << exact << "/" << total;
            prev.swap(cur);
        }
    }
}

// The early stop, the zero shortcut and the candidate rules on a fixture whose
// SADs are known: the current block is flat 255; the reference is 255 except
// four 0s at the block's top-left 2x2 and optionally one 155 at (x, y + 2).
//   zero position: 1020 (+ 100)   (0, 2): 100   (2, 0): 0   (0, 3): 0
TEST(MotionSearch, SearchBlockShortcutEarlyStopAndCandidates) {
    struct Case {
        bool extraPixel;
        std::vector<MotionVector> candidates;
        MotionVector expect;
        int bestSad;
        bool onlyOwnStamp;  // no SAD evaluated at all
    } cases[] = {
        {false, {}, {0, 0}, 1020, true},             // zero shortcut
        {true, {}, {0, 2}, 100, false},              // early stop on the diamond's first entry
        {true, {{2, 0}}, {0, 2}, 100, false},        // |v| = 2: not tried directly
        {true, {{2, 0}, {0, 3}}, {2, 0}, 0, false},  // tried; tie keeps the first
        {true, {{0, 3}, {2, 0}}, {0, 3}, 0, false},
        {false, {{2, 0}, {0, 3}}, {2, 0}, 0, false},  // candidates disable the shortcut
    };
    const int w = 96, h = 96, x = 32, y = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case with " << c.candidates.size() << " candidates");
        std::vector<uint8_t> ref(w * h, 255), cur(w * h, 255);
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) ref[(y + j) * w + x + i] = 0;
        if (c.extraPixel) ref[(y + 2) * w + x] = 155;
        MotionSearchContext ctx;
        ASSERT_TRUE(ctx.Allocate(w, h, 31, 0));
        ctx.m_pReference = ref.data();
        ctx.m_pCurrent = cur.data();
        const int index = x / 16 + (y / 16) * ctx.m_blocksAcross;
        BlockMotionRecord& rec = ctx.m_pBlocks[index];
        rec.m_zeroSad = Sad16x16(&ref[y * w + x], &cur[y * w + x], w);
        ctx.m_visitStamp -= 1;
        ctx.m_pVisitMap[y * w + x] = ctx.m_visitStamp;
        ctx.m_candidateCount = 0;
        ctx.m_maxCandidate = 0;
        for (MotionVector v : c.candidates) {
            ctx.m_candidates[ctx.m_candidateCount++] = v;
            ctx.m_maxCandidate = std::max(ctx.m_maxCandidate, std::abs(v.x) + std::abs(v.y));
        }
        const MotionVector mv = ctx.SearchBlock(x, y, index);
        EXPECT_EQ(mv.x, c.expect.x);
        EXPECT_EQ(mv.y, c.expect.y);
        EXPECT_EQ(rec.m_bestSad, c.bestSad);
        EXPECT_EQ(rec.m_flags & kBlockNoVector, 0);
        const int stamped =
            int(std::count(ctx.m_pVisitMap, ctx.m_pVisitMap + w * h, ctx.m_visitStamp));
        if (c.onlyOwnStamp) {
            EXPECT_EQ(stamped, 1);
        }
        if (c.expect.x == 0 && c.expect.y == 2) {
            // Nothing after the diamond's first entry was tried.
            EXPECT_EQ(stamped, 2);
            EXPECT_NE(ctx.m_pVisitMap[y * w + x + 2], ctx.m_visitStamp);
        }
    }
}

// Flat blocks of 8 against 0 cost exactly 2048 at every position.
TEST(MotionSearch, NoVectorFlagAbove2048) {
    for (int extra : {0, 1}) {
        const int w = 96, h = 96;
        std::vector<uint8_t> ref(w * h, 0), cur(w * h, 8);
        for (int by = 0; by < h / 16; ++by)
            for (int bx = 0; bx < w / 16; ++bx) cur[(by * 16 + 5) * w + bx * 16 + 5] += extra;
        MotionSearchContext ctx;
        ASSERT_TRUE(ctx.Allocate(w, h, 31, 0));
        RunPass(ctx, ref.data(), cur.data());
        for (int i = 0; i < ctx.m_blockCount; ++i) {
            const BlockMotionRecord& r = ctx.m_pBlocks[i];
            ASSERT_EQ(r.m_bestSad, 2048 + extra) << "block " << i;
            EXPECT_EQ(r.m_flags, extra ? kBlockSearched | kBlockNoVector : kBlockSearched);
        }
    }
}

// One textured block in a flat picture of 10 x 8 blocks (reference = current).
TEST(MotionSearch, AnchorSelection) {
    struct Case {
        int border;
        std::vector<std::pair<int, int>> textured;  // blocks, later ones identical
        int zeroSadBoost;                           // reference differs by this per pixel
        int anchorX, anchorY;
    } cases[] = {
        {0, {}, 0, 5, 4},                                 // flat: centre
        {0, {{2, 2}}, 0, 2, 2},                           // two blocks from the border
        {0, {{1, 3}}, 0, 5, 4},                           // one block from the border: not eligible
        {0, {{7, 5}}, 0, 7, 5},                           // two from the right and bottom edges
        {0, {{8, 5}}, 0, 5, 4},  {1, {{3, 3}}, 0, 3, 3},  // border 1: three from the edge
        {1, {{2, 3}}, 0, 5, 4},  {0, {{3, 2}, {6, 4}}, 0, 6, 4},  // a tie goes to the later block
        {0, {{3, 2}}, 17, 5, 4},                                  // zero SAD above 4096
    };
    const int bw = 10, bh = 8, w = bw * 16, h = bh * 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "border " << c.border << " blocks " << c.textured.size());
        std::vector<uint8_t> cur(w * h, 128), ref;
        for (auto [bx, by] : c.textured)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    cur[(by * 16 + y) * w + bx * 16 + x] = uint8_t(((x + y) & 1) ? 148 : 108);
        ref = cur;
        for (auto [bx, by] : c.textured)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) ref[(by * 16 + y) * w + bx * 16 + x] += c.zeroSadBoost;
        MotionSearchContext ctx;
        ASSERT_TRUE(ctx.Allocate(w, h, 31, c.border));
        ctx.m_pReference = ref.data();
        ctx.m_pCurrent = cur.data();
        ctx.SelectAnchor();
        EXPECT_EQ(ctx.m_startBlockX, c.anchorX);
        EXPECT_EQ(ctx.m_startBlockY, c.anchorY);
    }
}

namespace {

// The blocks in the order their searches first measure a position.
std::vector<const uint8_t*> g_searchedBlocks;

void RecordingSads(const uint8_t* cur, const uint8_t* const* refs, int n, int stride, int* out) {
    if (g_searchedBlocks.empty() || g_searchedBlocks.back() != cur) g_searchedBlocks.push_back(cur);
    GetMotionKernels(true).sads16x16(cur, refs, n, stride, out);
}

}  // namespace

// On noise two pixels away from its reference no block stands still, so
// the blocks its searches measure for show the sweep's order.
TEST(MotionSearch, SweepVisitsEveryInnerBlockOnceInOrder) {
    const int bw = 7, bh = 6, w = bw * 16, h = bh * 16;
    std::mt19937 rng(3);
    std::vector<uint8_t> ref(w * h), cur(w * h);
    for (uint8_t& v : ref) v = uint8_t(rng());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) cur[y * w + x] = ref[y * w + std::min(x + 2, w - 1)];
    MotionKernels recording = GetMotionKernels(true);
    recording.sads16x16 = &RecordingSads;
    for (int border : {0, 1}) {
        for (int anchorX : {border, 3, bw - border - 1}) {
            SCOPED_TRACE(testing::Message() << "border " << border << " anchor x " << anchorX);
            MotionSearchContext ctx;
            ASSERT_TRUE(ctx.Allocate(w, h, 31, border));
            ctx.m_pKernels = &recording;
            ctx.m_pReference = ref.data();
            ctx.m_pCurrent = cur.data();
            ctx.SelectAnchor();
            ctx.m_startBlockX = anchorX;
            ctx.m_startBlockY = 2;
            g_searchedBlocks.clear();
            ctx.Sweep();
            std::vector<int> inner;  // raster order
            for (int by = border; by < bh - border; ++by)
                for (int bx = border; bx < bw - border; ++bx) inner.push_back(bx + by * bw);
            const int a =
                int(std::find(inner.begin(), inner.end(), anchorX + 2 * bw) - inner.begin());
            std::vector<int> expected(inner.begin() + a, inner.end());
            expected.insert(expected.end(), inner.rbegin() + (int(inner.size()) - a), inner.rend());
            std::vector<int> order;
            for (const uint8_t* p : g_searchedBlocks) {
                const int offset = int(p - cur.data());
                order.push_back(offset % w / 16 + offset / w / 16 * bw);
            }
            EXPECT_EQ(order, expected);
            for (int i = 0; i < bw * bh; ++i) {
                const bool isInner = std::find(inner.begin(), inner.end(), i) != inner.end();
                EXPECT_EQ(ctx.m_pBlocks[i].m_flags & kBlockSearched, isInner ? kBlockSearched : 0)
                    << "block " << i;
            }
        }
    }
}

// Neighbour predictors of each direction; record i holds vector (i, 1).
TEST(MotionSearch, DirectedStepGathersTheNeighboursOfItsDirection) {
    const int bw = 6, bh = 5, w = bw * 16, h = bh * 16;
    using D = MotionSearchContext::SweepDirection;
    struct Case {
        int border, bx, by;
        D dir;
        std::vector<int> neighbours;
    } cases[] = {
        {0, 0, 0, D::kBackward, {1, 6}},        // top-left: right and lower only
        {0, 5, 4, D::kForward, {28, 23}},       // bottom-right: left and upper only
        {0, 2, 2, D::kForward, {13, 8, 9}},     // left, upper, upper-right
        {0, 2, 2, D::kBackward, {15, 20, 19}},  // right, lower, lower-left
        {0, 5, 2, D::kForward, {16, 11}},       // last column: no upper-right
        {0, 2, 0, D::kForward, {1}},            // first row: no upper neighbours
        {0, 0, 4, D::kBackward, {25}},          // last row: no lower neighbours
        {1, 1, 1, D::kForward, {}},             // border 1: first inner block
        {1, 4, 3, D::kBackward, {}},            // border 1: last inner block
    };
    std::vector<uint8_t> plane(w * h, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.bx << "," << c.by << " dir " << c.dir);
        MotionSearchContext ctx;
        ASSERT_TRUE(ctx.Allocate(w, h, 31, c.border));
        ctx.m_pReference = ctx.m_pCurrent = plane.data();
        for (int i = 0; i < ctx.m_blockCount; ++i)
            ctx.m_pBlocks[i] = BlockMotionRecord{kBlockSearched, i, 1, 0, 0, 0};
        const int index = c.bx + c.by * bw;
        ctx.m_pBlocks[index].m_flags = 0;
        ctx.SearchBlockDirected(c.bx * 16, c.by * 16, index, c.dir);
        ASSERT_EQ(ctx.m_candidateCount, int(c.neighbours.size()));
        for (size_t i = 0; i < c.neighbours.size(); ++i)
            EXPECT_EQ(ctx.m_candidates[i].x, c.neighbours[i]);
        EXPECT_TRUE(ctx.m_pBlocks[index].m_flags & kBlockSearched);
    }
}

TEST(MotionSearch, ProjectFieldTargetsAndTies) {
    struct Source {
        int bx, by, mvX, mvY, sad;
    };
    struct Case {
        const char* what;
        std::vector<Source> sources;
        int tx, ty;  // target block to check, -1 when every block stays empty
        int mvX, sad;
    } cases[] = {
        {"lower cost wins", {{1, 1, 16, 0, 100}, {2, 1, 32, 0, 50}}, 0, 1, 32, 50},
        {"lower cost wins, other order", {{1, 1, 16, 0, 50}, {2, 1, 32, 0, 100}}, 0, 1, 16, 50},
        {"equal costs keep the earlier block",
         {{1, 1, 16, 0, 70}, {2, 1, 32, 0, 70}},
         0,
         1,
         16,
         70},
        {"-7 pixels lands in block 0", {{0, 2, 15, 0, 9}}, 0, 2, 15, 9},
        {"-15 pixels lands in block 0", {{0, 2, 23, 0, 9}}, 0, 2, 23, 9},
        {"-16 pixels is dropped", {{0, 2, 24, 0, 9}}, -1, -1, 0, 0},
        {"past the right edge is dropped", {{3, 0, -56, 0, 9}}, -1, -1, 0, 0},
    };
    const int bw = 4, bh = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MotionSearchContext ctx;
        ASSERT_TRUE(ctx.Allocate(bw * 16, bh * 16, 31, 0));
        for (int i = 0; i < ctx.m_blockCount; ++i)
            ctx.m_pBlocks[i] = BlockMotionRecord{kBlockSearched | kBlockNoVector, 99, 99, 0, 0, 0};
        for (const Source& s : c.sources)
            ctx.m_pBlocks[s.bx + s.by * bw] =
                BlockMotionRecord{kBlockSearched, s.mvX, s.mvY, s.sad, 0, 0};
        ctx.ProjectField();
        for (int i = 0; i < ctx.m_blockCount; ++i) {
            const BlockMotionRecord& p = ctx.m_pPrevBlocks[i];
            if (i == c.tx + c.ty * bw) {
                EXPECT_EQ(p.m_flags, 0);
                EXPECT_EQ(p.m_mvX, c.mvX);
                EXPECT_EQ(p.m_bestSad, c.sad);
            } else {
                EXPECT_EQ(p.m_flags, kBlockNoVector) << "block " << i;
            }
        }
    }
}

// A stamp that runs out mid-sweep must not change any vector: the literal
// countdown would reach 0, which marks every never-visited position as tried.
TEST(MotionSearch, StampRunningOutChangesNothing) {
    const int w = 160, h = 128;
    const Texture tex(w + 40, h + 40, 5);
    const std::vector<uint8_t> f0 = tex.Cut(20, 20, w, h), f1 = tex.Cut(17, 22, w, h),
                               f2 = tex.Cut(14, 24, w, h);
    for (int32_t start : {3, 40, 80}) {
        MotionSearchContext fresh, worn;
        ASSERT_TRUE(fresh.Allocate(w, h, 31, 0));
        ASSERT_TRUE(worn.Allocate(w, h, 31, 0));
        worn.m_visitStamp = start;
        for (auto [ref, cur] : {std::pair{&f0, &f1}, std::pair{&f1, &f2}}) {
            RunPass(fresh, ref->data(), cur->data());
            RunPass(worn, ref->data(), cur->data());
            for (int i = 0; i < fresh.m_blockCount; ++i) {
                const BlockMotionRecord &a = fresh.m_pBlocks[i], &b = worn.m_pBlocks[i];
                ASSERT_TRUE(a.m_mvX == b.m_mvX && a.m_mvY == b.m_mvY &&
                            a.m_bestSad == b.m_bestSad && a.m_flags == b.m_flags)
                    << "start stamp " << start << " block " << i;
            }
            EXPECT_GT(worn.m_visitStamp, 0);
        }
    }
}

TEST(MotionSearch, UnusableGeometryIsRefusedOrLeftAlone) {
    MotionSearchContext ctx;
    std::vector<uint8_t> plane(64 * 64, 7);
    RunPass(ctx, plane.data(), plane.data());  // never allocated
    EXPECT_FALSE(ctx.m_allocated);
    for (auto [w, h, border] :
         {std::tuple{0, 64, 0}, {64, -16, 0}, {64, 64, -1}, {INT_MAX, 64, 0}}) {
        EXPECT_FALSE(ctx.Allocate(w, h, 31, border));
        EXPECT_FALSE(ctx.m_allocated);
        RunPass(ctx, plane.data(), plane.data());
    }
    // A border that leaves no inner block: the pass touches nothing.
    ASSERT_TRUE(ctx.Allocate(64, 64, 31, 2));
    RunPass(ctx, plane.data(), plane.data());
    for (int i = 0; i < ctx.m_blockCount; ++i) {
        EXPECT_EQ(ctx.m_pBlocks[i].m_flags, 0);
        EXPECT_EQ(ctx.m_pPrevBlocks[i].m_flags, kBlockNoVector);
    }
    // Sizes round up to multiples of 16; a fresh field holds zeros.
    ASSERT_TRUE(ctx.Allocate(50, 33, 31, 0));
    EXPECT_EQ(ctx.m_width, 64);
    EXPECT_EQ(ctx.m_height, 48);
    EXPECT_EQ(ctx.m_blockCount, 12);
    EXPECT_EQ(ctx.m_pBlocks[11].m_mvX, 0);
    EXPECT_EQ(ctx.m_visitStamp, INT_MAX);
}

// On the test clip: every reported cost is the SAD at the reported vector,
// never worse than standing still, and the window stays inside the plane.
TEST(MotionSearch, ConsistentFieldOnTheTestClip) {
    const auto frames = testpic::LoadClip("foreman_cif.y4m", 8);
    ASSERT_GE(frames.size(), 8u);
    const int w = frames[0].width, h = frames[0].height;
    MotionSearchContext ctx;
    ASSERT_TRUE(ctx.Allocate(w, h, 31, 0));
    ASSERT_EQ(ctx.m_width, w);
    ASSERT_EQ(ctx.m_height, h);
    long long zeroTotal = 0, bestTotal = 0;
    for (size_t n = 1; n < frames.size(); ++n) {
        const uint8_t* ref = frames[n - 1].y.data();
        const uint8_t* cur = frames[n].y.data();
        RunPass(ctx, ref, cur);
        for (int by = 0; by < ctx.m_blocksDown; ++by)
            for (int bx = 0; bx < ctx.m_blocksAcross; ++bx) {
                const BlockMotionRecord& r = ctx.m_pBlocks[bx + by * ctx.m_blocksAcross];
                const int x = bx * 16 + r.m_mvX, y = by * 16 + r.m_mvY;
                ASSERT_TRUE(x >= 0 && y >= 0 && x <= w - 16 && y <= h - 16);
                ASSERT_LE(std::max(std::abs(r.m_mvX), std::abs(r.m_mvY)), 31);
                const uint8_t* c = cur + by * 16 * w + bx * 16;
                ASSERT_EQ(r.m_bestSad, NaiveSad(ref + y * w + x, c, w));
                ASSERT_EQ(r.m_zeroSad, NaiveSad(ref + by * 16 * w + bx * 16, c, w));
                ASSERT_EQ(r.m_activity, NaiveActivity(c, w, 16));
                ASSERT_LE(r.m_bestSad, r.m_zeroSad);
                EXPECT_EQ((r.m_flags & kBlockNoVector) != 0, r.m_bestSad > 2048);
                zeroTotal += r.m_zeroSad;
                bestTotal += r.m_bestSad;
            }
    }
    // Matching must explain a good part of the frame difference.
    EXPECT_LT(bestTotal * 3, zeroTotal * 2);
}

namespace {

// How a parallel pass gets its blocks' measures: the pass measures rows
// strided over the threads or in bands, or the owner holds them in arrays
// and the sweep stores them into the records stretch by stretch.
enum class Measures { kRows, kBands, kGiven };

// One pass of `pass` with n threads started afresh for each phase; the anchor
// is forced to (ax, ay) when ax >= 0. The measures come as `measures` says;
// thread i starts on the backward part when bit i of
// `backwardFirst` is set. After its sweep each thread takes rows in the
// sweep's order and, once WaitForRow returns, holds them to `expected` (the
// serial pass's records) while the other threads may still be searching; the
// row-done calls are held to it too, and must cover the swept region's
// blocks once each. The number of rows that differed, that the order gave
// twice or never, or that the calls got wrong, is returned.
int RunParallelPass(MotionSearchContext& ctx, ParallelMotionPass& pass, int n, const uint8_t* ref,
                    const uint8_t* cur, int ax, int ay, Measures measures, unsigned backwardFirst,
                    const BlockMotionRecord* expected) {
    ctx.m_pReference = ref;
    ctx.m_pCurrent = cur;
    auto onAll = [n](auto body) {
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
        for (auto& t : threads) t.join();
    };
    const int rows = ctx.m_blocksDown, across = ctx.m_blocksAcross;
    std::vector<int32_t> zeroSad(size_t(ctx.m_blockCount)), activity(zeroSad.size());
    if (measures == Measures::kBands) {
        onAll([&](int i) { pass.MeasureBand(rows * i / n, rows * (i + 1) / n); });
        pass.ChooseAnchor();
    } else if (measures == Measures::kRows) {
        onAll([&](int i) { pass.MeasureRows(i, n); });
        pass.ChooseAnchor();
    } else {
        ctx.MeasureBlocks(ref, cur, zeroSad.data(), activity.data());
        pass.ChooseAnchor(zeroSad.data(), activity.data());
    }
    if (ax >= 0) {
        ctx.m_startBlockX = ax;
        ctx.m_startBlockY = ay;
    }
    if (measures == Measures::kGiven)
        pass.StartSweep(zeroSad.data(), activity.data());
    else
        pass.StartSweep();
    std::atomic<int> next{0}, wrong{0};
    std::vector<std::atomic<int>> taken(static_cast<size_t>(rows));
    struct Calls {
        MotionSearchContext* ctx;
        const BlockMotionRecord* expected;
        std::vector<std::atomic<int>> handed;
        std::atomic<int> wrong{0};
    } calls{&ctx, expected, std::vector<std::atomic<int>>(size_t(rows) * across)};
    const MotionRowDone done(
        [](void* context, int row, int first, int last) {
            auto* c = static_cast<Calls*>(context);
            const int w = c->ctx->m_blocksAcross;
            for (int col = first; col < last; ++col) {
                const BlockMotionRecord& a = c->ctx->m_pBlocks[col + row * w];
                const BlockMotionRecord& b = c->expected[col + row * w];
                c->handed[col + row * w].fetch_add(1);
                if (a.m_mvX != b.m_mvX || a.m_mvY != b.m_mvY || a.m_bestSad != b.m_bestSad)
                    c->wrong.fetch_add(1);
            }
        },
        &calls);
    onAll([&](int i) {
        pass.SweepRows(i, (backwardFirst >> i) & 1, done);
        for (int k; (k = next.fetch_add(1)) < rows;) {
            const int row = pass.RowInSweepOrder(k);
            if (row < 0 || row >= rows || taken[row].fetch_add(1) != 0) {
                wrong.fetch_add(1);
                continue;
            }
            pass.WaitForRow(row);
            const BlockMotionRecord* a = ctx.m_pBlocks + row * across;
            const BlockMotionRecord* b = expected + row * across;
            for (int c = 0; c < across; ++c)
                if (a[c].m_mvX != b[c].m_mvX || a[c].m_mvY != b[c].m_mvY ||
                    a[c].m_bestSad != b[c].m_bestSad || a[c].m_flags != b[c].m_flags) {
                    wrong.fetch_add(1);
                    break;
                }
        }
    });
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    const bool swept = pass.SweptRegion(&x0, &x1, &y0, &y1);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < across; ++col) {
            const bool inside = swept && row >= y0 && row < y1 && col >= x0 && col < x1;
            if (calls.handed[col + row * across].load() != (inside ? 1 : 0)) {
                wrong.fetch_add(1);
                row = rows;
                break;
            }
        }
    ctx.ProjectField();
    return wrong.load() + calls.wrong.load();
}

bool SameRecords(const BlockMotionRecord* a, const BlockMotionRecord* b, int count) {
    for (int i = 0; i < count; ++i)
        if (a[i].m_flags != b[i].m_flags || a[i].m_mvX != b[i].m_mvX || a[i].m_mvY != b[i].m_mvY ||
            a[i].m_bestSad != b[i].m_bestSad || a[i].m_zeroSad != b[i].m_zeroSad ||
            a[i].m_activity != b[i].m_activity)
            return false;
    return true;
}

}  // namespace

// Real motion over ten pictures, so projected and spatial predictors both
// steer the search, their measures made each of the three ways in turn (the
// records still hold the picture before's when the sweep is to fill them);
// the anchor is also forced to the corners and edges, where the forward and
// backward parts meet differently.
struct ParallelPassCase {
    int w, h, range, border;
};

// The grid in the test's name and in a failure's message.
void PrintTo(const ParallelPassCase& c, std::ostream* os) {
    *os << c.w << "x" << c.h << " range " << c.range << " border " << c.border;
}

// One test per grid, so that each runs on its own.
class ParallelPassEqualsTheSerialPass : public testing::TestWithParam<ParallelPassCase> {};

TEST_P(ParallelPassEqualsTheSerialPass, OnEveryAnchorAndTeam) {
    // Four pictures under the sanitizers, where every team's waits cost a
    // hundred times more: the hand-overs are the same on every picture.
    const size_t pictures = testpic::kSanitized ? 4 : 10;
    const auto clip = testpic::LoadClip("foreman_cif.y4m", static_cast<int>(pictures));
    ASSERT_GE(clip.size(), pictures);
    struct Anchor {
        int x, y;  // -1: chosen by the pass
    };
    const auto [w, h, range, border] = GetParam();
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& f : clip) {
        frames.emplace_back(size_t(w) * h);
        for (int j = 0; j < h; ++j)
            std::copy_n(f.y.data() + size_t(j) * f.width, w, frames.back().data() + j * w);
    }
    MotionSearchContext probe;
    ASSERT_TRUE(probe.Allocate(w, h, range, border));
    const int x0 = border, x1 = probe.m_blocksAcross - border - 1;
    const int y0 = border, y1 = probe.m_blocksDown - border - 1;
    const int xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
    for (Anchor anchor : {Anchor{-1, -1}, Anchor{x0, y0}, Anchor{x1, y1}, Anchor{x0, y1},
                          Anchor{x1, y0}, Anchor{5, y0}, Anchor{x0 + 1, 7}, Anchor{xm, y0 + 1},
                          Anchor{xm, ym}, Anchor{xm, y1 - 1}}) {
        // The serial pass once per anchor: every team is held to the same
        // records, picture by picture.
        struct Expected {
            std::vector<BlockMotionRecord> blocks, prevBlocks;
            int startX, startY;
        };
        std::vector<Expected> expected;
        {
            MotionSearchContext serial;
            ASSERT_TRUE(serial.Allocate(w, h, range, border));
            for (size_t f = 1; f < frames.size(); ++f) {
                serial.m_pReference = frames[f - 1].data();
                serial.m_pCurrent = frames[f].data();
                serial.SelectAnchor();
                if (anchor.x >= 0) {
                    serial.m_startBlockX = anchor.x;
                    serial.m_startBlockY = anchor.y;
                }
                serial.Sweep();
                serial.ProjectField();
                expected.push_back(
                    {{serial.m_pBlocks, serial.m_pBlocks + serial.m_blockCount},
                     {serial.m_pPrevBlocks, serial.m_pPrevBlocks + serial.m_blockCount},
                     serial.m_startBlockX,
                     serial.m_startBlockY});
            }
        }
        // Every thread on the forward part first, every other one on the
        // backward part first, and all on the backward part first (one
        // such thread alone still has to search the forward part); whole
        // rows, and rows in two or three stretches (wider than some rows'
        // parts, so that a stretch can be empty).
        struct Team {
            int n;
            unsigned backwardFirst;
            int stretches;
        };
        for (auto [n, backwardFirst, stretches] :
             {Team{1, 0, 1}, Team{1, 1, 1}, Team{1, 1, 2}, Team{2, 0, 1}, Team{2, 2, 1},
              Team{2, 2, 2}, Team{2, 1, 3}, Team{3, 0, 1}, Team{3, 7, 1}, Team{3, 2, 2},
              Team{5, 0, 2}, Team{5, 0x15, 3}, Team{8, 0, 1}, Team{8, 0xaa, 1}, Team{8, 0xaa, 2}}) {
            SCOPED_TRACE(testing::Message()
                         << w << "x" << h << " range " << range << " border " << border
                         << " anchor " << anchor.x << "," << anchor.y << " threads " << n
                         << " backward-first " << backwardFirst << " stretches " << stretches);
            MotionSearchContext parallel;
            ASSERT_TRUE(parallel.Allocate(w, h, range, border));
            ParallelMotionPass pass(parallel);
            ASSERT_TRUE(pass.Prepare(n, stretches));
            for (size_t f = 1; f < frames.size(); ++f) {
                const Expected& e = expected[f - 1];
                const int count = static_cast<int>(e.blocks.size());
                ASSERT_EQ(RunParallelPass(parallel, pass, n, frames[f - 1].data(), frames[f].data(),
                                          anchor.x, anchor.y, static_cast<Measures>(f % 3),
                                          backwardFirst, e.blocks.data()),
                          0)
                    << "picture " << f;
                ASSERT_EQ(parallel.m_startBlockX, e.startX);
                ASSERT_EQ(parallel.m_startBlockY, e.startY);
                ASSERT_TRUE(SameRecords(parallel.m_pBlocks, e.blocks.data(), count))
                    << "picture " << f;
                ASSERT_TRUE(SameRecords(parallel.m_pPrevBlocks, e.prevBlocks.data(), count))
                    << "picture " << f;
            }
        }
    }
}

// The whole picture, and crops to odd grids (21 x 17 blocks) and to fewer
// rows than threads (3 x 2).
INSTANTIATE_TEST_SUITE_P(MotionSearch, ParallelPassEqualsTheSerialPass,
                         testing::Values(ParallelPassCase{352, 288, 31, 0},
                                         ParallelPassCase{352, 288, 31, 1},
                                         ParallelPassCase{352, 288, 128, 1},
                                         ParallelPassCase{336, 272, 31, 0},
                                         ParallelPassCase{48, 32, 31, 0}),
                         [](const testing::TestParamInfo<ParallelPassCase>& info) {
                             const ParallelPassCase& c = info.param;
                             return std::to_string(c.w) + "x" + std::to_string(c.h) + "_range" +
                                    std::to_string(c.range) + "_border" + std::to_string(c.border);
                         });

TEST(MotionSearch, ParallelPassRefusesWhatItCannotRun) {
    MotionSearchContext ctx;
    ParallelMotionPass unallocated(ctx);
    EXPECT_FALSE(unallocated.Prepare(2));
    ASSERT_TRUE(ctx.Allocate(640, 480, 129, 0));
    ParallelMotionPass wide(ctx);
    EXPECT_FALSE(wide.Prepare(2));
    ASSERT_TRUE(ctx.Allocate(640, 480, 128, 0));
    ParallelMotionPass ok(ctx);
    EXPECT_FALSE(ok.Prepare(0));
    EXPECT_FALSE(ok.Prepare(3, 0));
    EXPECT_TRUE(ok.Prepare(3));
    // Without planes the phases do nothing, and never wait.
    ok.MeasureRows(0, 3);
    ok.ChooseAnchor();
    ok.StartSweep();
    for (int i = 0; i < 3; ++i) ok.SweepRows(i);
    // Sized again for a wider search than it was prepared for, the pass
    // searches nothing rather than mark outside its windows.
    std::vector<uint8_t> plane(640 * 480, 7);
    ctx.m_pReference = ctx.m_pCurrent = plane.data();
    ASSERT_TRUE(ctx.Allocate(640, 480, 200, 0));
    ok.StartSweep();
    ok.SweepRows(0);
    for (int i = 0; i < ctx.m_blockCount; ++i) ASSERT_EQ(ctx.m_pBlocks[i].m_flags, 0);
}

// The search with each form of the measures (the C one tries a step's
// positions in one call, as the AVX2 one does; the SSE2 one tries them one
// by one and may stop a cost after half the block) finds the same field, in
// the serial and in the parallel pass: on the test clip, on the clip with
// noise (costs too high for the early stop, so the descent runs on), and on
// a texture moving further than the diamond reaches (the candidates decide).
TEST(MotionSearch, EveryFormOfTheMeasuresFindsTheSameField) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 6);
    ASSERT_GE(clip.size(), 6u);
    const int w = clip[0].width, h = clip[0].height;
    std::vector<std::vector<uint8_t>> plain, noisy, moving;
    std::mt19937 rng(11);
    const Texture tex(w + 120, h + 120, 5);
    for (size_t n = 0; n < clip.size(); ++n) {
        plain.push_back(clip[n].y);
        noisy.push_back(clip[n].y);
        for (uint8_t& v : noisy.back())
            v = uint8_t(std::clamp(int(v) + int(rng() % 41) - 20, 0, 255));
        moving.push_back(tex.Cut(60 + 9 * int(n) % 50, 60 - 7 * int(n) % 50, w, h));
    }
    std::vector<std::pair<std::string, const MotionKernels*>> forms = {
        {"sse2", &GetMotionKernelsSse2()}};
    if (GetMotionKernelsAvx2()) forms.push_back({"avx2", GetMotionKernelsAvx2()});
    for (const auto* frames : {&plain, &noisy, &moving})
        for (int border : {0, 1}) {
            // The reference form's serial records, picture by picture.
            std::vector<std::vector<BlockMotionRecord>> expected;
            MotionSearchContext serial;
            ASSERT_TRUE(serial.Allocate(w, h, 31, border));
            serial.m_pKernels = &GetMotionKernels(false);
            for (size_t f = 1; f < frames->size(); ++f) {
                RunPass(serial, (*frames)[f - 1].data(), (*frames)[f].data());
                expected.emplace_back(serial.m_pBlocks, serial.m_pBlocks + serial.m_blockCount);
            }
            for (const auto& [name, kernels] : forms) {
                SCOPED_TRACE(testing::Message() << name << " border " << border << " frames "
                                                << (frames == &plain   ? "plain"
                                                    : frames == &noisy ? "noisy"
                                                                       : "moving"));
                MotionSearchContext s, p;
                ASSERT_TRUE(s.Allocate(w, h, 31, border));
                ASSERT_TRUE(p.Allocate(w, h, 31, border));
                s.m_pKernels = p.m_pKernels = kernels;
                ParallelMotionPass pass(p);
                ASSERT_TRUE(pass.Prepare(2, 2));
                for (size_t f = 1; f < frames->size(); ++f) {
                    const std::vector<BlockMotionRecord>& e = expected[f - 1];
                    RunPass(s, (*frames)[f - 1].data(), (*frames)[f].data());
                    ASSERT_TRUE(SameRecords(s.m_pBlocks, e.data(), s.m_blockCount))
                        << "picture " << f;
                    ASSERT_EQ(
                        RunParallelPass(p, pass, 2, (*frames)[f - 1].data(), (*frames)[f].data(),
                                        -1, -1, static_cast<Measures>(f % 3), 2, e.data()),
                        0)
                        << "picture " << f;
                    ASSERT_TRUE(SameRecords(p.m_pBlocks, e.data(), p.m_blockCount))
                        << "picture " << f;
                }
            }
        }
}

namespace {

std::atomic<long long> g_sadsMeasured{0};

void CountedSads(const uint8_t* cur, const uint8_t* const* refs, int n, int stride, int* out) {
    g_sadsMeasured += n;
    GetMotionKernels(true).sads16x16(cur, refs, n, stride, out);
}

// Sweep's order and predictors, but every search marks its positions in the
// visit map of the whole plane (SearchBlock), as the pass was first written.
void PlaneMapSweep(MotionSearchContext& c) {
    for (int i = 0; i < c.m_blockCount; ++i) c.m_pBlocks[i].m_flags = 0;
    const int b = c.m_borderBlocks, across = c.m_blocksAcross, down = c.m_blocksDown;
    auto step = [&](int bx, int by, bool forward) {
        const int index = bx + by * across;
        c.m_pVisitMap[size_t(by) * 16 * c.m_width + bx * 16] = --c.m_visitStamp;
        c.m_candidateCount = c.m_maxCandidate = 0;
        auto take = [&](int j) {
            const BlockMotionRecord& n = c.m_pBlocks[j];
            if (!(n.m_flags & kBlockSearched)) return;
            c.m_candidates[c.m_candidateCount++] = MotionVector{n.m_mvX, n.m_mvY};
            c.m_maxCandidate = std::max(c.m_maxCandidate, std::abs(n.m_mvX) + std::abs(n.m_mvY));
        };
        const int d = forward ? 1 : -1;
        if (forward ? bx > b : bx < across - b - 1) take(index - d);
        if (forward ? by > b : by < down - b - 1) {
            take(index - d * across);
            if (forward ? bx < across - b - 1 : bx > b) take(index - d * across + d);
        }
        const MotionVector mv = c.SearchBlock(bx * 16, by * 16, index);
        BlockMotionRecord& rec = c.m_pBlocks[index];
        rec.m_mvX = mv.x;
        rec.m_mvY = mv.y;
        rec.m_flags |= kBlockSearched;
    };
    const int sx = c.m_startBlockX, sy = c.m_startBlockY;
    for (int by = sy; by < down - b; ++by)
        for (int bx = by == sy ? sx : b; bx < across - b; ++bx) step(bx, by, true);
    for (int by = sy; by >= b; --by)
        for (int bx = by == sy ? sx - 1 : across - b - 1; bx >= b; --bx) step(bx, by, false);
}

}  // namespace

// The sweep keeps its visit marks in a small table of recent positions; a
// mark it loses costs a position a second SAD and must never change a
// vector or a cost. Long descents (large motion, range 128) and far
// predictors are where marks are lost.
TEST(MotionSearch, RecentMarksFindThePlaneMapsFieldWithAboutItsSads) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 5);
    ASSERT_GE(clip.size(), 5u);
    const int w = clip[0].width, h = clip[0].height;
    const Texture tex(w + 260, h + 260, 9);
    std::vector<std::vector<uint8_t>> plain, leaping;
    for (size_t n = 0; n < clip.size(); ++n) {
        plain.push_back(clip[n].y);
        const int k = int(n);
        leaping.push_back(tex.Cut(130 + (k % 2 ? 57 : -41), 130 + (k % 3) * 45 - 45, w, h));
    }
    MotionKernels counted = GetMotionKernels(true);
    counted.sads16x16 = &CountedSads;
    for (const auto* frames : {&plain, &leaping})
        for (auto [range, border] : {std::pair{31, 0}, {128, 1}, {128, 0}}) {
            SCOPED_TRACE(testing::Message() << (frames == &plain ? "clip" : "leaps") << " range "
                                            << range << " border " << border);
            MotionSearchContext recent, plane;
            ASSERT_TRUE(recent.Allocate(w, h, range, border));
            ASSERT_TRUE(plane.Allocate(w, h, range, border));
            recent.m_pKernels = plane.m_pKernels = &counted;
            long long recentSads = 0, planeSads = 0;
            for (size_t f = 1; f < frames->size(); ++f) {
                const uint8_t *ref = (*frames)[f - 1].data(), *cur = (*frames)[f].data();
                g_sadsMeasured = 0;
                RunPass(recent, ref, cur);
                recentSads += g_sadsMeasured.exchange(0);
                plane.m_pReference = ref;
                plane.m_pCurrent = cur;
                plane.SelectAnchor();
                PlaneMapSweep(plane);
                plane.ProjectField();
                planeSads += g_sadsMeasured.exchange(0);
                ASSERT_TRUE(SameRecords(recent.m_pBlocks, plane.m_pBlocks, plane.m_blockCount))
                    << "picture " << f;
            }
            EXPECT_GE(recentSads, planeSads);
            EXPECT_LE(recentSads * 100, planeSads * 101);
        }
}
