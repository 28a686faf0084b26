#include "mainproc/deinterlace_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/pictures.h"

namespace {

DeinterlaceKernels CKernels() {
    DeinterlaceKernels k;
    InitDeinterlaceKernelsC(&k);
    return k;
}

DeinterlaceKernels SimdKernels() {
    DeinterlaceKernels k;
    InitDeinterlaceKernelsC(&k);
    InitDeinterlaceKernelsSSE2(&k);
    return k;
}

int Avg(int a, int b) { return (a + b + 1) >> 1; }

// A row with two readable bytes on each side, as the directional kernels need.
struct PaddedRow {
    std::vector<uint8_t> bytes;
    explicit PaddedRow(int width) : bytes(width + 4 + 16, 0) {}
    uint8_t* at() { return bytes.data() + 2; }
};

// Runs one directional kernel on a single sample whose 5-tap windows are given.
int OneSample(void (*kernel)(const DirectionalRowArgs&), const int (&u)[5], const int (&l)[5],
              int line, int motion, bool isStatic) {
    uint8_t ub[5], lb[5], out = 0;
    for (int i = 0; i < 5; ++i) {
        ub[i] = static_cast<uint8_t>(u[i]);
        lb[i] = static_cast<uint8_t>(l[i]);
    }
    const uint8_t w = static_cast<uint8_t>(line), m = static_cast<uint8_t>(motion);
    const uint8_t st = isStatic ? 255 : 0;
    DirectionalRowArgs a{&out, ub + 2, lb + 2, &w, &m, &st, 1};
    kernel(a);
    return out;
}

// The spatial value alone: a moving block with motion >= 4 passes it through
// the field mix unchanged.
int Spatial(const int (&u)[5], const int (&l)[5]) {
    return OneSample(CKernels().fieldRow, u, l, 0, 255, false);
}

TEST(DeinterlaceKernels, DirectionCascade) {
    // Windows are U[x-2..x+2] and L[x-2..x+2]; direction k pairs U[x+k] with
    // L[x-k]. In each case the vertical pair is 60/150: D0 = 90, V0 = 105, so a
    // direction must have |Vk - 105| < 45 to be taken.
    struct Case {
        const char* what;
        int u[5], l[5];
        int expected;
    } cases[] = {
        {"flat field keeps the vertical average",
         {100, 100, 100, 100, 100},
         {100, 100, 100, 100, 100},
         100},
        {"plain vertical pair", {0, 0, 60, 0, 0}, {255, 255, 150, 255, 255}, 105},
        // -1 pairs U[x-1]=100 with L[x+1]=100; opposite side min(D+1, D+2)=200: c=7.
        {"confident direction -1 gives its own average",
         {0, 100, 60, 0, 255},
         {0, 200, 150, 100, 255},
         100},
        // Same, opposite side D+1 = 30: c = 0, so avg(S, avg(B, S)).
        {"unconfident direction -1",
         {0, 100, 60, 170, 255},
         {0, 200, 150, 100, 255},
         Avg(105, Avg(100, 105))},
        // m_opp 43: c = 3, so avg(B, S).
        {"confidence 3", {0, 100, 60, 157, 255}, {0, 200, 150, 100, 255}, Avg(100, 105)},
        // m_opp 45: c = 5, so avg(B, avg(B, S)).
        {"confidence 5", {0, 100, 60, 155, 255}, {0, 200, 150, 100, 255}, Avg(100, Avg(100, 105))},
        // The -1 pair has zero difference but averages 200: never taken.
        {"far average is never taken", {0, 200, 60, 0, 255}, {0, 200, 150, 200, 255}, 105},
        // -2 (U[x-2]=110, L[x+2]=110) is taken first; -1 has a larger difference
        // than the best so far and is skipped although it beats D0.
        {"-2 wins over a weaker -1", {110, 90, 60, 0, 0}, {255, 200, 150, 120, 110}, 110},
        // -1 (D 0, V 100) replaces a -2 taken before it (D 10, V 110).
        {"-1 beats an earlier -2", {115, 100, 60, 0, 0}, {255, 200, 150, 100, 105}, 100},
    };
    for (const Case& c : cases) EXPECT_EQ(Spatial(c.u, c.l), c.expected) << c.what;
}

TEST(DeinterlaceKernels, MotionMix) {
    // Flat lines make the spatial value 200; the mixing line is 100.
    const int u[5] = {200, 200, 200, 200, 200};
    const int s = 200, w = 100;
    struct Case {
        int motion;
        bool isStatic;
        int frame, field;
    } cases[] = {
        {0, true, w, w},
        {3, true, w, w},
        {5, true, Avg((s * 2 + w * 6) >> 3, w), (s * 2 + w * 6) >> 3},
        {11, true, (s + w + 1) >> 1, s},
        {200, true, (s + w + 1) >> 1, s},
        {0, false, Avg(w, Avg(w, s)), Avg(w, s)},
        {3, false, Avg(w, Avg(w, s)), Avg(w, s)},
        {4, false, Avg(w, s), s},
    };
    const DeinterlaceKernels k = CKernels();
    for (const Case& c : cases) {
        EXPECT_EQ(OneSample(k.frameRow, u, u, w, c.motion, c.isStatic), c.frame)
            << "frame, m=" << c.motion << " static=" << c.isStatic;
        EXPECT_EQ(OneSample(k.fieldRow, u, u, w, c.motion, c.isStatic), c.field)
            << "field, m=" << c.motion << " static=" << c.isStatic;
        // The weighted variant mixes with the same rule.
        EXPECT_EQ(OneSample(k.weightedRow, u, u, w, c.motion, c.isStatic), c.field)
            << "weighted, m=" << c.motion << " static=" << c.isStatic;
    }
}

TEST(DeinterlaceKernels, WeightedDirection) {
    // Vertical cost 10 * 90 = 900; direction -1 with D = 0 costs 33 and its
    // confidence is min(max(200 - 0 - 40, 0), 8) = 8: pure directional.
    const int u[5] = {0, 100, 60, 0, 255}, l[5] = {0, 200, 150, 100, 255};
    EXPECT_EQ(OneSample(CKernels().weightedRow, u, l, 0, 255, false), 100);
    // Opposite side 45: c = 5, (105 * 3 + 100 * 5) >> 3.
    const int u2[5] = {0, 100, 60, 155, 255};
    EXPECT_EQ(OneSample(CKernels().weightedRow, u2, l, 0, 255, false), (105 * 3 + 100 * 5) >> 3);
    // Flat: nothing beats the vertical cost 0.
    const int f[5] = {77, 77, 77, 77, 77};
    EXPECT_EQ(OneSample(CKernels().weightedRow, f, f, 0, 255, false), 77);
}

TEST(DeinterlaceKernels, TemporalSmoothThresholds) {
    struct Case {
        int c, p, expected;
    } cases[] = {
        {100, 100, 100},
        {100, 118, Avg(100, Avg(100, 118))},  // |c - p| = 18: full smoothing
        {100, 82, Avg(100, Avg(100, 82))},
        {100, 134, 100},  // 34 and beyond: left alone
        {100, 255, 100},
        {100, 0, 100},
        // Between: weight 16 - (|c - p| - 18), arithmetic shift toward minus.
        {100, 126, 100 + (((Avg(100, Avg(100, 126)) - 100) * 8) >> 4)},
        {100, 74, 100 + (((Avg(100, Avg(100, 74)) - 100) * 8) >> 4)},
    };
    const DeinterlaceKernels k = CKernels();
    for (const Case& c : cases) {
        uint8_t out = static_cast<uint8_t>(c.c), prev = static_cast<uint8_t>(c.p);
        k.temporalRow(&out, &prev, 1);
        EXPECT_EQ(out, c.expected) << c.c << " vs " << c.p;
        EXPECT_EQ(prev, c.c) << "the unsmoothed value becomes the history";
    }
}

TEST(DeinterlaceKernels, VerticalBlendMatchesFormulaAndStaysInside) {
    const DeinterlaceKernels kernels[] = {CKernels(), SimdKernels()};
    for (int width : {1, 7, 16, 23, 427, 683}) {
        for (int height : {1, 2, 5}) {
            testpic::Plane src(width, height, 5);
            testpic::FillNoise(src, width * 31 + height);
            for (const DeinterlaceKernels& k : kernels) {
                testpic::Plane dst(width, height);
                VerticalBlend(k, dst.data(), src.data(), width, height, dst.stride, src.stride);
                ASSERT_TRUE(dst.CanariesIntact()) << width << "x" << height;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        const int up = src.at(x, y > 0 ? y - 1 : y);
                        const int dn = src.at(x, y + 1 < height ? y + 1 : y);
                        ASSERT_EQ(dst.at(x, y), Avg(Avg(up, dn), src.at(x, y)))
                            << "(" << x << "," << y << ") of " << width << "x" << height;
                    }
            }
        }
    }
}

// Every SSE2 kernel gives the reference's bytes: random pictures with
// low-contrast and high-contrast rows, random motion around the thresholds,
// random block decisions, widths with and without tails.
TEST(DeinterlaceKernels, SimdMatchesReference) {
    const DeinterlaceKernels ref = CKernels(), simd = SimdKernels();
    std::mt19937 rng(7);
    for (int width : {1, 5, 15, 16, 17, 31, 48, 63, 100, 427, 854}) {
        for (int trial = 0; trial < 6; ++trial) {
            const int spread = trial % 3 == 0 ? 255 : (trial % 3 == 1 ? 60 : 12);
            std::uniform_int_distribution<int> base(0, 255 - spread), var(0, spread),
                motion(0, trial < 3 ? 14 : 255), flag(0, 1);
            const int b = base(rng);
            PaddedRow u(width), l(width);
            std::vector<uint8_t> line(width + 16), m(width + 16), st(width / 16 + 2);
            for (auto& v : u.bytes) v = static_cast<uint8_t>(b + var(rng));
            for (auto& v : l.bytes) v = static_cast<uint8_t>(b + var(rng));
            for (auto& v : line) v = static_cast<uint8_t>(b + var(rng));
            for (auto& v : m) v = static_cast<uint8_t>(motion(rng));
            for (auto& v : st) v = flag(rng) ? 255 : 0;
            auto run = [&](void (*kernel)(const DirectionalRowArgs&)) {
                std::vector<uint8_t> out(width + 16, 0xA5);
                kernel({out.data(), u.at(), l.at(), line.data(), m.data(), st.data(), width});
                return out;
            };
            EXPECT_EQ(run(ref.frameRow), run(simd.frameRow)) << "frame, width " << width;
            EXPECT_EQ(run(ref.fieldRow), run(simd.fieldRow)) << "field, width " << width;
            EXPECT_EQ(run(ref.weightedRow), run(simd.weightedRow)) << "weighted, width " << width;

            std::vector<uint8_t> o1(u.bytes.begin(), u.bytes.begin() + width),
                p1(line.begin(), line.begin() + width);
            std::vector<uint8_t> o2 = o1, p2 = p1;
            ref.temporalRow(o1.data(), p1.data(), width);
            simd.temporalRow(o2.data(), p2.data(), width);
            EXPECT_EQ(o1, o2) << "temporal, width " << width;
            EXPECT_EQ(p1, p2) << "temporal history, width " << width;

            std::vector<uint8_t> m1(width), m2(width), b1(width), b2(width);
            ref.motionRow(m1.data(), u.at(), l.at(), line.data(), m.data(), width);
            simd.motionRow(m2.data(), u.at(), l.at(), line.data(), m.data(), width);
            EXPECT_EQ(m1, m2) << "motion, width " << width;
            ref.blendRow(b1.data(), u.at(), l.at(), line.data(), width);
            simd.blendRow(b2.data(), u.at(), l.at(), line.data(), width);
            EXPECT_EQ(b1, b2) << "blend, width " << width;
        }
    }
}

// The SSE2 row kernels decide per 16-sample block (a static block whose
// motion never exceeds 3 keeps its line without interpolating) and find the
// direction by minima, where equal differences must resolve as the cascade
// does. Each block here gets its own motion pattern (all at most 3, all but
// one at most 3, all at least 11, around 4, anything) and its own
// static decision; the lines are real footage, near-flat rows full of equal
// differences, and hard random edges.
TEST(DeinterlaceKernels, SimdMatchesReferenceBlockByBlock) {
    const DeinterlaceKernels ref = CKernels(), simd = SimdKernels();
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 2);
    ASSERT_EQ(clip.size(), 2u);
    const int fw = clip[0].width, fh = clip[0].height;
    std::mt19937 rng(11);
    for (int width : {16, 33, 64, 200, 352}) {
        for (int trial = 0; trial < 24; ++trial) {
            PaddedRow u(width), l(width);
            std::vector<uint8_t> line(width + 16), m(width + 16), st(width / 16 + 2);
            const int kind = trial % 3;
            const int row = static_cast<int>(rng() % (fh - 3)) + 1;
            for (int x = 0; x < width + 4 + 16; ++x) {
                const int fx = std::min(x, fw - 1);
                if (kind == 0) {  // footage: lines two apart, the own line between
                    u.bytes[x] = clip[0].y[static_cast<size_t>(row - 1) * fw + fx];
                    l.bytes[x] = clip[0].y[static_cast<size_t>(row + 1) * fw + fx];
                } else if (kind == 1) {  // near flat: many equal differences
                    u.bytes[x] = static_cast<uint8_t>(100 + rng() % 3);
                    l.bytes[x] = static_cast<uint8_t>(100 + rng() % 4);
                } else {  // hard edges
                    u.bytes[x] = static_cast<uint8_t>(rng() & 1 ? 250 : rng() % 256);
                    l.bytes[x] = static_cast<uint8_t>(rng() & 1 ? 5 : rng() % 256);
                }
            }
            for (int x = 0; x < width + 16; ++x)
                line[x] = kind == 0 ? clip[1].y[static_cast<size_t>(row) * fw + std::min(x, fw - 1)]
                                    : static_cast<uint8_t>(rng() % 256);
            for (size_t b = 0; b < st.size(); ++b) {
                st[b] = rng() % 3 ? 255 : 0;
                const int pattern = static_cast<int>(rng() % 5);
                const size_t odd = 16 * b + rng() % 16;  // the one moving sample of pattern 1
                for (size_t x = 16 * b; x < std::min(m.size(), 16 * b + 16); ++x) {
                    const int r = static_cast<int>(rng() % 256);
                    m[x] = static_cast<uint8_t>(pattern == 0   ? r % 4
                                                : pattern == 1 ? (x == odd ? 4 + r % 16 : r % 4)
                                                : pattern == 2 ? 11 + r % 245
                                                : pattern == 3 ? 2 + r % 5
                                                               : r);
                }
            }
            auto run = [&](void (*kernel)(const DirectionalRowArgs&)) {
                std::vector<uint8_t> out(width + 16, 0xA5);
                kernel({out.data(), u.at(), l.at(), line.data(), m.data(), st.data(), width});
                return out;
            };
            EXPECT_EQ(run(ref.frameRow), run(simd.frameRow)) << "frame, width " << width;
            EXPECT_EQ(run(ref.fieldRow), run(simd.fieldRow)) << "field, width " << width;
            EXPECT_EQ(run(ref.weightedRow), run(simd.weightedRow)) << "weighted, width " << width;
        }
    }
}

TEST(DeinterlaceKernels, MotionRowIsLargerFieldDifference) {
    const uint8_t ct[] = {10, 200, 0, 255}, pt[] = {20, 100, 0, 0}, cb[] = {0, 0, 50, 0},
                  pb[] = {30, 0, 10, 255};
    uint8_t m[4];
    CKernels().motionRow(m, ct, pt, cb, pb, 4);
    EXPECT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{30, 100, 40, 255}));
}

TEST(DeinterlaceKernels, StaticMapWholeMapRules) {
    // A grid of 61 x 2 blocks (stride 64) with `moving` blocks carrying a vector.
    struct Case {
        int blocksX, blocksY, moving;
        const char* expect;  // "static", "moving" or "mixed"
    } cases[] = {
        {61, 2, 0, "static"},   {61, 2, 2, "static"},    // 120 >= 60 * 2
        {61, 2, 3, "mixed"},                             // 119 < 180
        {61, 2, 119, "mixed"},  {61, 2, 120, "moving"},  // 120 >= 60 * 2
        {61, 2, 122, "moving"}, {0, 0, 0, "moving"},     // an empty grid ends all moving
    };
    for (const Case& c : cases) {
        const int n = c.blocksX * c.blocksY, stride = 64;
        std::vector<int> a(2 * n + 2, 0), b(2 * n + 2, 0);
        for (int i = 0; i < c.moving; ++i) (i % 2 ? a : b)[2 * ((i * 37) % n) + 1] = -3;
        std::vector<uint8_t> raw(stride * (c.blocksY + 1), 77);
        BuildRawStaticMap(raw.data(), stride, a.data(), b.data(), c.blocksX, c.blocksY);
        int still = 0;
        for (int by = 0; by < c.blocksY; ++by)
            for (int bx = 0; bx < c.blocksX; ++bx) still += raw[by * stride + bx] == 255;
        const std::string e = c.expect;
        if (e == "static") {
            EXPECT_EQ(still, n) << c.moving;
        }
        if (e == "moving") {
            EXPECT_EQ(still, 0) << c.moving;
        }
        if (e == "mixed") {
            EXPECT_EQ(still, n - c.moving) << c.moving;
        }
    }
}

TEST(DeinterlaceKernels, ErosionNeedsNeighboursAndHistory) {
    const int bx = 5, by = 4, stride = 8;
    auto map = [&](std::initializer_list<std::pair<int, int>> moving) {
        std::vector<uint8_t> m(stride * by, 255);
        for (auto [x, y] : moving) m[y * stride + x] = 0;
        return m;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> raw, prev1, prev2;
        std::vector<std::pair<int, int>> movingOut;
    } cases[] = {
        {"all static", map({}), map({}), map({}), {}},
        {"a moving block spreads to its cross inside",
         map({{2, 1}}),
         map({}),
         map({}),
         {{2, 1}, {1, 1}, {3, 1}, {2, 2}}},
        {"moving in the previous pass", map({}), map({{2, 2}}), map({}), {{2, 2}}},
        {"moving two passes ago", map({}), map({}), map({{1, 2}}), {{1, 2}}},
        // The outer ring copies the raw map: history and neighbours do not count.
        {"outer ring is the raw map", map({{0, 0}}), map({{4, 3}}), map({{0, 3}}), {{0, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> eroded(stride * by, 77);
        ErodeStaticMap(eroded.data(), c.raw.data(), c.prev1.data(), c.prev2.data(), stride, bx, by);
        std::vector<uint8_t> want(stride * by, 255);
        for (auto [x, y] : c.movingOut) want[y * stride + x] = 0;
        for (int y = 0; y < by; ++y)
            for (int x = 0; x < bx; ++x)
                EXPECT_EQ(eroded[y * stride + x], want[y * stride + x])
                    << c.what << " at " << x << "," << y;
    }
}

}  // namespace
