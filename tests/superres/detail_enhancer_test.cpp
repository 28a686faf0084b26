/*
 * Compares the detail enhancer with a model that runs its stages one by one, and pins the rules
 * around them: iteration count, weight map, tile size and the pictures it leaves alone. Model pads
 * the picture, calls the same stage classes in order and does the final blend itself, so a
 * mismatch points at the order, the parameters, the padding or the blend rather than at a stage's
 * arithmetic. An enhancer needs SetSize before Process, which works in place and returns false
 * when it leaves the picture as it was.
 */
#include "superres/detail_enhancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/pictures.h"

namespace {

// The expected values fit a scale that runs from half of a at b = 0 to the whole of a at b = 128
// and stays there, with a floor of 3. So 20 at 64 gives 20 * 3/4 = 15, and 5 at 0 gives 3.
TEST(DetailEnhancer, ComputeRadius) {
    const struct {
        int a, b, want;
    } cases[] = {{10, 0, 5}, {10, 128, 10}, {10, 255, 10}, {6, 0, 3},
                 {5, 0, 3},  {8, 0, 4},     {20, 64, 15},  {0, 0, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(CDetailEnhancer::ComputeRadius(c.a, c.b), c.want) << c.a << ", " << c.b;
    // Both setters recompute the iteration count from the stored pair. Strength 0 on a new
    // enhancer gives 5, which fits a radius of 10; radius 6 then gives 3, and 6 once the strength
    // is 255.
    CDetailEnhancer e;
    e.SetStrength(0);
    EXPECT_EQ(e.m_deblur.m_iterations, 5);
    e.SetRadius(6);
    EXPECT_EQ(e.m_deblur.m_iterations, 3);
    e.SetStrength(255);
    EXPECT_EQ(e.m_deblur.m_iterations, 6);
}

// The enhancer's road written out with the stages on their own: a mirrored
// work plane, edge smoothing, the weight map, sharpening at
// clamp(s - 128, 0, 48), the deblur, the saved copy, sharpening at 3s / 4 and
// the weighted blend.
std::vector<uint8_t> Model(const testpic::Plane& in, int strength, bool deblur, int radius,
                           float deblurStrength) {
    // Width and height round up to multiples of 16 for the padding, so 75x33 becomes 80x48. The
    // stages below still run over h rows, not ah; only the width they get is the padded one.
    const int w = in.width, h = in.height, aw = (w + 15) & ~15, ah = (h + 15) & ~15;
    const int S = aw + 32, rows = ah + 32;
    // The edge sample is repeated: -1 maps to 0 and n to n - 1. One reflection is enough while the
    // overshoot stays within n; the furthest reach here, row 63 of a 33-row picture, maps to row
    // 2.
    auto mirror = [](int v, int n) { return v < 0 ? -1 - v : (v >= n ? n - 1 - (v - n) : v); };
    std::vector<uint8_t> buf(static_cast<size_t>(S) * rows);
    for (int y = -16; y < ah + 16; ++y)
        for (int x = -16; x < aw + 16; ++x)
            buf[(y + 16) * S + x + 16] = in.at(mirror(x, w), mirror(y, h));
    // Points at the picture's first sample, so the stages can read up to 16 samples before it and
    // find mirrored ones.
    uint8_t* plane = buf.data() + 16 * S + 16;
    CEdgeSmoother smoother;
    smoother.SetSize(aw, h);
    smoother.Process(plane, plane, h, aw, S, S, 1);
    std::vector<uint8_t> weights(static_cast<size_t>(h) * S);
    CTileGridMap tiles;
    // The weights come from the smoothed plane before any sharpening, so this call cannot move
    // below the next stages. Tile size 32 is right because the test's pictures are narrower than
    // 640.
    CDetailEnhancer::BuildWeightMap(tiles, w, h, plane, S, weights.data(), S, 32);
    CSharpener sharpener;
    sharpener.SetSize(aw, h, S);
    sharpener.Apply(plane, std::clamp(strength - 128, 0, 48));
    if (deblur) {
        CIterativeDeblur d;
        d.SetParameters(3, CDetailEnhancer::ComputeRadius(radius, strength), deblurStrength);
        d.Process(plane, plane, aw, h, S, S);
    }
    // The range starts 16 samples into a row, so its end runs into the bottom margin, which buf
    // has. In return saved shares plane's indexing.
    std::vector<uint8_t> saved(plane, plane + static_cast<size_t>(h) * S);
    sharpener.Apply(plane, 3 * strength / 4);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Weight 128 takes the sharpened sample whole and 32 a quarter of the change. With s =
            // 100, p = 110 and weight 32, (10 * 32 + 64) >> 7 = 3 gives 103.
            const int s = saved[y * S + x], p = plane[y * S + x], wt = weights[y * S + x];
            out[y * w + x] =
                static_cast<uint8_t>(std::clamp(s + (((p - s) * wt + 64) >> 7), 0, 255));
        }
    return out;
}

TEST(DetailEnhancer, FollowsItsStagesOnRealPictures) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const struct {
        int w, h, strength;
        bool deblur;
        float deblurStrength;
    } cases[] = {{88, 60, 128, true, 2.0f},   {48, 40, 200, true, 1.5f},
                 {128, 96, 176, false, 2.0f}, {352, 288, 255, true, 2.5f},
                 {100, 70, 0, false, 2.0f},   {75, 33, 150, true, 3.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " strength " << c.strength << " deblur " << c.deblur);
        testpic::Plane in(c.w, c.h, 5);
        // Each case is cut from the bottom left of the 352x288 frame, so its size must not exceed
        // that.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) in.at(x, y) = clip[0].y[(y + 288 - c.h) * 352 + x];
        CDetailEnhancer e;
        // SetSize takes the height before the width.
        e.SetSize(c.h, c.w, in.stride, c.deblurStrength);
        e.SetStrength(c.strength);
        e.m_deblurEnabled = c.deblur;
        // The 10 stands for the enhancer's own radius, which this test never sets; a different
        // default would make the model run another number of deblur iterations.
        const std::vector<uint8_t> want = Model(in, c.strength, c.deblur, 10, c.deblurStrength);
        testpic::Plane out = in;
        ASSERT_TRUE(e.Process(out.data()));
        ASSERT_TRUE(testpic::SamePixels(want.data(), c.w, out.data(), out.stride, c.w, c.h));
        EXPECT_TRUE(out.CanariesIntact());
        // Again on the same enhancer: nothing carries over between pictures.
        testpic::Plane again = in;
        ASSERT_TRUE(e.Process(again.data()));
        ASSERT_TRUE(testpic::SamePlanes(again, out));
    }
}

TEST(DetailEnhancer, WeightsFollowTheEdgeDensity) {
    // No neighbour difference above 2: weight 128 everywhere.
    testpic::Plane flat(96, 64);
    testpic::FillGradient(flat, 1, 2);
    std::vector<uint8_t> map(96 * 64);
    CTileGridMap tiles;
    CDetailEnhancer::BuildWeightMap(tiles, 96, 64, flat.data(), flat.stride, map.data(), 96, 32);
    EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](uint8_t v) { return v == 128; }));

    // Noise on the left half, flat on the right: the noisy tiles get the full
    // weight, the flat ones the base weight, and nothing leaves 32..128.
    testpic::Plane half(256, 64);
    testpic::FillNoise(half, 3);
    for (int y = 0; y < 64; ++y) std::fill(half.row(y) + 128, half.row(y) + 256, uint8_t{90});
    std::vector<uint8_t> m2(256 * 64);
    // tiles still holds the grid of the 96x64 picture, so this also covers a rebuild for another
    // size.
    CDetailEnhancer::BuildWeightMap(tiles, 256, 64, half.data(), half.stride, m2.data(), 256, 32);
    // The two probes are tile centres: column 16, row 16 in the first tile, and column 240, row 48
    // in the last, which spans columns 224 to 255 and rows 32 to 63.
    EXPECT_GE(m2[16 * 256 + 16], 120);
    EXPECT_EQ(m2[48 * 256 + 240], 32);
    EXPECT_TRUE(std::all_of(m2.begin(), m2.end(), [](uint8_t v) { return v >= 32 && v <= 128; }));
    int largest = 0;
    for (int r = 0; r < tiles.m_tilesY; ++r)
        for (int c = 0; c < tiles.m_tilesX; ++c)
            largest = std::max<int>(largest, tiles.Tile(c, r).m_value);
    EXPECT_EQ(largest, 128);
}

TEST(DetailEnhancer, TileSizeFollowsTheWidth) {
    // Height 64 is the least that works for both widths, because at 640 the tile is 64 high and a
    // lower picture would be refused.
    for (int w : {639, 640}) {
        testpic::Plane p(w, 64);
        testpic::FillScene(p, 1);
        CDetailEnhancer e;
        e.SetSize(64, w, p.stride, 2.0f);
        e.SetStrength(128);
        ASSERT_TRUE(e.Process(p.data()));
        EXPECT_EQ(e.m_tileMap->m_tileSize, w < 640 ? 32 : 64);
    }
}

TEST(DetailEnhancer, PicturesSmallerThanATileAndReleasedEnhancersPassThrough) {
    // 640x63 is refused although 63 exceeds 32, since the tile has grown to 64 at that width.
    const struct { int w, h; } sizes[] = {{31, 40}, {40, 31}, {640, 63}, {16, 16}};
    for (const auto& s : sizes) {
        testpic::Plane p(s.w, s.h);
        testpic::FillScene(p, 2);
        const testpic::Plane before = p;
        CDetailEnhancer e;
        e.SetSize(s.h, s.w, p.stride, 2.0f);
        e.SetStrength(200);
        EXPECT_FALSE(e.Process(p.data())) << s.w << "x" << s.h;
        EXPECT_TRUE(testpic::SamePlanes(p, before));
    }
    testpic::Plane p(64, 48);
    testpic::FillScene(p, 4);
    CDetailEnhancer e;
    e.SetSize(48, 64, p.stride, 2.0f);
    e.SetStrength(200);
    EXPECT_TRUE(e.Process(p.data()));
    // Releasing twice is allowed. After it Process refuses until SetSize is called again, while
    // the strength need not be set again for Process to succeed.
    e.ReleaseBuffer();
    e.ReleaseBuffer();
    const testpic::Plane before = p;
    EXPECT_FALSE(e.Process(p.data()));
    EXPECT_TRUE(testpic::SamePlanes(p, before));
    e.SetSize(48, 64, p.stride, 2.0f);
    EXPECT_TRUE(e.Process(p.data()));
    EXPECT_FALSE(e.Process(nullptr));
}

}  // namespace
