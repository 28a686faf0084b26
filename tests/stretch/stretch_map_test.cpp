// The stretch's step tables decoded against the closed forms they encode.
#include "stretch/stretch_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Holds one source position per table entry; a fraction belongs to its own entry and is not
// carried into the next sum.
struct Decoded {
    std::vector<double> position;  // integer part from the increments, plus the fraction
    std::vector<int> integer;
};

// Sums the increments of a step table and adds each entry's fraction.
Decoded Decode(const uint16_t* table, int n) {
    Decoded d;
    int whole = 0;
    for (int i = 0; i < n; ++i) {
        // The high byte is the step from the entry before, so the sum has to start at entry 0 and
        // skip none. The low seven bits are a fraction in 1/128 and bit 7 is masked off: an entry
        // of 0x0140 adds 1 to whole and sits 64/128 = 0.5 past it.
        whole += table[i] >> 8;
        d.integer.push_back(whole);
        d.position.push_back(whole + (table[i] & 127) / 128.0);
    }
    return d;
}

TEST(StretchMap, VerticalTableIsTheLinearMapping) {
    // 3840 rows: i * 256 * (a - 1) overflows 32 bits there.
    const int cases[][2] = {{540, 540},   {412, 540},   {4, 4},      {5, 1080},
                            {3840, 3840}, {3000, 3840}, {4096, 4096}};
    for (const auto& c : cases) {
        // n has to be at least 2, since the closed form divides by n - 1.
        const int a = c[0], n = c[1];
        std::vector<uint16_t> t(n);
        kvmq::BuildVerticalTable(t.data(), a, n);
        const Decoded d = Decode(t.data(), n);
        for (int i = 0; i < n; ++i) {
            // m is the source row with eight fraction bits, of which the table keeps the upper
            // seven. For 412->540 at row 1, 256 * 411 / 539 = 195, so the integer part is 0 and
            // the fraction 195 >> 1 = 97.
            const int64_t m = int64_t{i} * 256 * (a - 1) / (n - 1);
            ASSERT_EQ(d.integer[i], m >> 8) << a << "->" << n << " row " << i;
            ASSERT_EQ(t[i] & 127, (m >> 1) & 127) << a << "->" << n << " row " << i;
        }
        // At i = n - 1 the division is exact, so the last output row lands on the last source row.
        EXPECT_EQ(d.integer[n - 1], a - 1);
    }
}

TEST(StretchMap, HorizontalTableFollowsTheClosedForm) {
    const int sizes[][2] = {{720, 720}, {1440, 1920}, {1920, 1920}, {350, 352},
                            {4, 4},     {17, 64},     {4096, 4096}, {854, 854}};
    for (const auto& s : sizes)
        for (double ratio : {0.0, 0.5, 0.75, 1.0, 4.0 / 3.0, 2.0})
            for (int percent : {1, 50, 100}) {
                const int a = s[0], n = s[1];
                std::vector<uint16_t> t(n), pos(n);
                kvmq::BuildHorizontalTable(t.data(), pos.data(), a, n, ratio, percent);
                const Decoded d = Decode(t.data(), n);
                SCOPED_TRACE(testing::Message()
                             << a << "->" << n << " ratio " << ratio << " percent " << percent);
                ASSERT_EQ(pos[0], 0);
                ASSERT_EQ(pos[n - 1], a - 1);
                double worst = 0;
                for (int i = 0; i < n; ++i) {
                    // pos holds absolute source columns while t holds only steps, so one wrong
                    // step would shift the sum for the columns after it.
                    ASSERT_EQ(d.integer[i], pos[i]) << "column " << i;
                    // The lowest fraction bit is set in each entry, so a decoded fraction is at
                    // least 1/128.
                    ASSERT_EQ(t[i] & 1, 1) << "column " << i;
                    if (i > 0) {
                        ASSERT_GE(d.position[i], d.position[i - 1]) << "column " << i;
                    }
                    // An entry on the last source column still carries the forced bit, which is
                    // why the limit is 1/128 above a - 1.
                    ASSERT_LE(d.position[i], a - 1 + 1.0 / 128) << "column " << i;
                    const double x =
                        std::clamp(kvmq::HorizontalPosition(i, a, n, ratio, percent), 0.0, a - 1.0);
                    // 7-bit fraction, truncation and the forced bit: under 2/128.
                    worst = std::max(worst, std::fabs(d.position[i] - x));
                }
                EXPECT_LT(worst, 2.0 / 128) << "worst deviation";
            }
}

TEST(StretchMap, HorizontalMappingHasTheCentreSlope) {
    // 720 -> 720 at ratio 4/3: centre compressed, edges stretched.
    const int a = 720, n = 720;
    // c is 359.5, so c - 0.5 and c + 0.5 are the whole columns 359 and 360 and the cast to int in
    // x loses nothing.
    const double c = (n - 1) / 2.0;
    const double slope = kvmq::CentreSlope(a, n, 4.0 / 3.0, 100);
    EXPECT_DOUBLE_EQ(slope, 4.0 / 3.0);
    auto x = [&](double i) {
        return kvmq::HorizontalPosition(static_cast<int>(i), a, n, 4.0 / 3, 100);
    };
    EXPECT_DOUBLE_EQ(x(0), 0.0);
    EXPECT_NEAR(x(n - 1), a - 1, 1e-9);
    // Central difference over the two columns around the centre.
    EXPECT_NEAR(x(c + 0.5) - x(c - 0.5), slope, 0.01);
    // Edges: slope 2 b / c - d = 2 - 4/3.
    EXPECT_NEAR(x(n - 1) - x(n - 2), 2.0 - 4.0 / 3.0, 0.01);
    // Percent 100 at the linear slope is the linear mapping.
    for (int i = 0; i < n; i += 37)
        EXPECT_NEAR(kvmq::HorizontalPosition(i, 500, n, 499.0 / 719.0, 100), i * 499.0 / 719.0,
                    1e-9);
}

TEST(StretchMap, SettingsAreClampedToTheirRanges) {
    const kvmq::Settings s = kvmq::ClampSettings(-3, 1 << 30, 300, 500, -300);
    EXPECT_EQ(s.aspectX, 1);
    EXPECT_EQ(s.aspectY, 65536);
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(s.cropPercent, 100);
    EXPECT_EQ(s.balance, -100);
    // Percent -5 ends at 0, and both aspect values come back as 0 although 16 and 9 lie inside the
    // range the first case shows.
    const kvmq::Settings off = kvmq::ClampSettings(16, 9, -5, 50, 0);
    EXPECT_EQ(off.percent, 0);
    EXPECT_EQ(off.aspectX, 0);
    EXPECT_EQ(off.aspectY, 0);
}

}  // namespace
