#include "light/auto_light_curve.h"

#include <gtest/gtest.h>

#include <vector>

#include "light/auto_light_tables.h"

namespace {

TEST(AutoLightTables, SqrtTableTruncatesWithOneAtZero) {
    const uint8_t* t = kvlx::SqrtTable();
    for (auto [n, want] : {std::pair{0, 1},
                           {1, 1},
                           {3, 1},
                           {4, 2},
                           {15, 3},
                           {16, 4},
                           {32768, 181},
                           {65024, 254},
                           {65025, 255},
                           {65535, 255}})
        EXPECT_EQ(t[n], want) << n;
}

// Tight planes of a w16 x h16 working picture with one luma level and one
// chroma offset throughout; the factor follows the median chroma radius.
TEST(AutoLightCurve, MeasureSaturationFollowsTheMedianRadius) {
    const int W = 64, H = 48;
    struct Case {
        int luma, du, dv;
        float want;
    } cases[] = {
        {128, 0, 0, 0.275f},                      // grey: the radius table gives 1 at 0
        {128, 8, 0, 0.1f},                        // (12 - 8) / 40
        {128, -6, 8, 0.05f},                      // radius 10
        {128, 12, 0, 0.0f},                       // from 12 up nothing
        {128, 60, 60, 0.0f}, {10, 0, 0, 0.0f},    // luma outside 20..230: nothing counted
        {240, 0, 0, 0.0f},   {20, 0, 0, 0.275f},  // the limits themselves count
        {230, 0, 0, 0.275f},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> y(W * H, static_cast<uint8_t>(c.luma));
        std::vector<uint8_t> u(W * H / 4, static_cast<uint8_t>(128 + c.du));
        std::vector<uint8_t> v(W * H / 4, static_cast<uint8_t>(128 + c.dv));
        EXPECT_FLOAT_EQ(kvlx::MeasureSaturation(y.data(), u.data(), v.data(), W, H), c.want)
            << c.luma << " " << c.du << " " << c.dv;
    }

    // Only every 16th chroma sample counts, paired with luma at four times
    // its index; the median decides: 3 of 5 counted samples grey.
    std::vector<uint8_t> y(W * H, 0), u(W * H / 4, 128 + 40), v(W * H / 4, 128);
    for (int j = 0; j < 5; ++j) y[4 * 16 * j] = 100;
    for (int j = 0; j < 3; ++j) u[16 * j] = 128;
    for (int j = 0; j < 3; ++j) u[16 * j + 1] = 200;  // not sampled
    EXPECT_FLOAT_EQ(kvlx::MeasureSaturation(y.data(), u.data(), v.data(), W, H), 0.275f);
    u[32] = 168;  // now 2 of 5
    EXPECT_FLOAT_EQ(kvlx::MeasureSaturation(y.data(), u.data(), v.data(), W, H), 0.0f);
}

}  // namespace
