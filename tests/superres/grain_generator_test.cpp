/*
 * Pins the film grain to a fixed function of the noise table, the frame count, the strength and
 * the type. Model computes the grain sample by sample from the generator's own table, and the
 * plain and SSE2 kernels both have to match it. The state that links one picture to the next is
 * m_frameCount: it picks where in the table the first row starts and moves on by one, wrapping at
 * the table size, for a picture whose settings call for grain. The tests set it directly to reach
 * a given offset.
 */
#include "superres/grain_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/pictures.h"
#include "kvmirel/CVideoFrame.h"

namespace {

// Each generator builds the same table, which is what lets a later test compare two separate
// instances byte for byte.
TEST(GrainGenerator, TableComesFromTheLinearCongruentialGenerator) {
    CGrainGenerator a;
    const uint8_t first[] = {38, 39, 246, 133, 151, 21, 173, 29};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.m_table[i], first[i]) << i;
    CGrainGenerator b;
    EXPECT_TRUE(std::equal(a.m_table.begin(), a.m_table.end(), b.m_table.begin()));
}

// The grain of one picture written out sample by sample.
void Model(const CGrainGenerator& g, testpic::Plane& p, int count, int strength, int type,
           bool full) {
    int e = std::clamp(strength, 0, 255);
    // Halving comes after the clamp and can reach 0: strength 1 without full gives no grain at
    // all.
    if (!full) e /= 2;
    if (e == 0 || type < 0 || type > 4) return;  // no view has a negative type
    const int N = CGrainGenerator::kTableSize, W = p.width;
    // h is the bit that decides the sign, o masks the amount for samples from 64 up and d the
    // smaller amount below 64. Strength 95 gives k = 1 and 96 gives k = 2, so h = 4, o = 3, d = 1.
    // At 20, k and both masks are 0 and no sample moves.
    const int k = (e + 32) >> 6, h = 1 << k, o = h - 1, d = o >> 1;
    const int x0 = (type == 2 || type == 4) ? W / 2 : 0;
    const int x1 = (type == 1 || type == 3) ? W / 2 : W;
    long long t = 919LL * count % N;
    // A row is read from the table in one piece, so an offset whose row would reach the end moves
    // back by N - W instead of wrapping within the row. The table has 345,600 entries: 345,544 +
    // 720 becomes 664.
    if (t + W >= N) t = t + W - N;
    for (int r = 0; r < p.height; ++r) {
        for (int x = x0; x < x1; ++x) {
            // Sign and amount use different bits of the same table byte. At strength 128 the byte
            // 246 has bit 4 set and 246 & 3 = 2, so a sample of 100 becomes 102; a sample of 40
            // uses 246 & 1 = 0 and stays.
            const int v = g.m_table[t + x], s = p.at(x, r);
            const int w = v & (s < 64 ? d : o);
            p.at(x, r) = static_cast<uint8_t>((v & h) ? std::min(s + w, 255) : std::max(s - w, 0));
        }
        t += W;
        if (t + W >= N) t = t + W - N;
    }
}

TEST(GrainGenerator, ApplyMatchesTheModel) {
    const struct {
        int w, h, strength, type;
        bool full;
        int count;     // frame count before the picture
        bool counted;  // whether the picture advances it
    } cases[] = {
        {64, 8, 128, 0, true, 0, true},      {64, 8, 0, 0, true, 3, false},
        {64, 8, 1, 0, false, 3, false},      {64, 8, 20, 0, true, 3, true},
        {64, 8, 300, 0, true, 3, true},      {64, 8, -5, 0, true, 3, false},
        {64, 8, 128, 5, true, 3, false},     {64, 8, 128, -1, true, 3, false},
        {1920, 4, 255, 2, true, 7, true},    {1366, 5, 224, 2, true, 9, true},
        {90, 6, 96, 1, true, 2, true},       {90, 6, 160, 3, false, 2, true},
        {90, 6, 95, 4, true, 2, true},       {720, 4, 128, 0, true, 376, true},
        {46, 3, 200, 0, true, 345599, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " wide, strength " << c.strength << " type "
                                        << c.type << " full " << c.full << " count " << c.count);
        for (bool simd : {false, true}) {
            // A new generator for each kernel set, because Apply moves the frame count and the
            // second run would start at another offset.
            CGrainGenerator g;
            g.SetKernels(GetGrainKernels(simd));
            g.m_frameCount = c.count;
            testpic::Plane pic(c.w, c.h, 16 - c.w % 16 + 16);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x)  // the dark and bright ends, then a ramp
                    pic.at(x, y) =
                        static_cast<uint8_t>(x < 4 ? (x & 1) * 255 : (x * 7 + y * 3) % 256);
            testpic::Plane want = pic;
            Model(g, want, c.count, c.strength, c.type, c.full);
            g.Apply(pic.data(), c.w, c.h, pic.stride, c.strength, c.type, c.full);
            ASSERT_TRUE(testpic::SamePlanes(pic, want)) << (simd ? "sse2" : "c");
            EXPECT_TRUE(pic.CanariesIntact());
            // Counting depends on the settings, not on changed samples: strength 20 moves nothing
            // yet counts, while strength 0 or type 5 does not. The case at 345,599 wraps to 0.
            EXPECT_EQ(g.m_frameCount,
                      c.counted ? (c.count + 1) % CGrainGenerator::kTableSize : c.count);
        }
    }
}

TEST(GrainGenerator, OffsetsAndSplitHalves) {
    CGrainGenerator g;
    g.m_frameCount = 376;
    EXPECT_EQ(g.FirstRowOffset(720), 664);  // 345,544 + 720 runs past the table
    g.m_frameCount = 2;
    EXPECT_EQ(g.FirstRowOffset(720), 1838);

    // Type 2 on a 1920-wide picture: only the right half changes.
    testpic::Plane pic(1920, 2);
    for (int y = 0; y < 2; ++y) std::fill(pic.row(y), pic.row(y) + 1920, uint8_t{128});
    g.Apply(pic.data(), 1920, 2, pic.stride, 255, 2, true);
    int changedRight = 0;
    for (int x = 0; x < 1920; ++x) {
        if (x < 960) {
            ASSERT_EQ(pic.at(x, 0), 128) << x;
        }
        changedRight += pic.at(x, 0) != 128;
    }
    // Strength 255 masks four bits, so a sample stays only when those bits are all 0. With evenly
    // spread bytes about 900 of the 960 would change, which leaves room below.
    EXPECT_GT(changedRight, 800);
    // At strength 128 with full set samples move by at most 3, below 64 by 1.
    testpic::Plane two(64, 2);
    // 63 and 64 lie on either side of the dark limit, so row 0 takes the small mask and row 1 the
    // large one.
    for (int x = 0; x < 64; ++x) two.at(x, 0) = 63, two.at(x, 1) = 64;
    g.Apply(two.data(), 64, 2, two.stride, 128, 0, true);
    for (int x = 0; x < 64; ++x) {
        EXPECT_LE(std::abs(two.at(x, 0) - 63), 1);
        EXPECT_LE(std::abs(two.at(x, 1) - 64), 3);
    }
}

TEST(GrainGenerator, FrameEntryUsesTheRecordsGeometry) {
    CGrainGenerator a, b;
    // plane is copied before any grain is added. The pitch of 48 leaves four columns beyond the
    // width of 44, and the comparison of whole buffers takes them in.
    std::vector<uint8_t> buffer(48 * 40, 100), plane = buffer;
    CVideoFrame frame;
    frame.m_info.m_width = 44;
    frame.m_info.m_height = 40;
    frame.m_info.m_pitch = 48;
    frame.m_picture.m_y = buffer.data();
    a.Apply(&frame, 128, 0, true);
    b.Apply(plane.data(), 44, 40, 48, 128, 0, true);
    EXPECT_EQ(buffer, plane);
    EXPECT_EQ(a.m_frameCount, 1);
    a.Apply(nullptr, 128, 0, true);  // nothing, no crash
    EXPECT_EQ(a.m_frameCount, 1);
}

}  // namespace
