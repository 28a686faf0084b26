/*
 * Computes lookup tables from closed formulas and smooths single pixels with weights looked up by
 * value. Each table function fills a function-local static on its first call, which C++
 * initialises once even when threads race for it, and later calls return the same pointer. The
 * two-dimensional tables are allocated with new and kept for the rest of the process. The
 * edge-aware class fills its weights in the constructor and needs SetStride before FilterPixel.
 */
#include "light/auto_light_tables.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kvlx {

namespace {

constexpr double kPi = 3.14159265358979323846;

template <typename T, size_t R, size_t C>
struct Table {
    T rows[R][C];
};

}  // namespace

const uint8_t* SqrtTable() {
    static const std::array<uint8_t, 65536> table = [] {
        std::array<uint8_t, 65536> t{};
        t[0] = 1;
        // Entry 0 stays 1, so no entry is zero. The largest root is 255, as 256 x 256 is already
        // 65536.
        for (int n = 1; n < 65536; ++n) {
            int r = static_cast<int>(std::sqrt(static_cast<double>(n)));
            // Exact integer root whatever the library's rounding.
            while (r * r > n) --r;
            while ((r + 1) * (r + 1) <= n) ++r;
            t[n] = static_cast<uint8_t>(r);
        }
        return t;
    }();
    return table.data();
}

const float (*TileDarknessA())[256] {
    static const auto* table = [] {
        auto* t = new Table<float, 256, 256>;
        for (int m = 0; m < 256; ++m)
            for (int r = 0; r < 256; ++r)
                t->rows[m][r] = static_cast<float>(0.5 + 0.5 * std::tanh(kPi * (r - m) / 15.0));
        return t;
    }();
    return table->rows;
}

const float (*TileDarknessB())[256] {
    static const auto* table = [] {
        auto* t = new Table<float, 256, 256>;
        // Row 0 would divide by zero, so the copy below fills it. The steepness depends on m: at m
        // = 128 a reference of 192 gives tanh(pi) and an entry of about 0.998.
        for (int m = 1; m < 256; ++m)
            for (int r = 0; r < 256; ++r)
                t->rows[m][r] = static_cast<float>(0.5 + 0.5 * std::tanh(2.0 * kPi * (r - m) / m));
        std::copy_n(t->rows[1], 256, t->rows[0]);
        return t;
    }();
    return table->rows;
}

const float (*BinWeightTable())[512] {
    static const auto* table = [] {
        auto* t = new Table<float, 257, 512>;
        for (int l = 0; l < 512; ++l)
            t->rows[0][l] = static_cast<float>(0.5 - 0.5 * std::tanh(kPi * (l - 256) / 20.0));
        // Row r divides by r - 1, so row 1 has no value of its own and is copied from row 2.
        for (int r = 2; r <= 256; ++r)
            for (int l = 0; l < 512; ++l)
                t->rows[r][l] =
                    static_cast<float>(0.5 - 0.5 * std::tanh(2.0 * kPi * (l - 256) / (r - 1)));
        std::copy_n(t->rows[2], 512, t->rows[1]);
        return t;
    }();
    return table->rows;
}

const int16_t (*GainIndexTable())[256] {
    static const auto* table = [] {
        auto* t = new Table<int16_t, 256, 256>;
        for (int a = 0; a < 256; ++a) {
            // Levels above 128 fold back to 256 - a, and c stays at least 1 because it is a
            // divisor below. A runs from 0.5 at c = 1 through 0.96 at 24 to 1.06 from 34 on. For a
            // = 50 and b = 100 the entry is trunc(100 x 1.06 / 50 x 64) = 135.
            const int c = a == 0 ? 1 : (a <= 128 ? a : std::max(256 - a, 1));
            const double A = 0.96 + std::min(std::max(0.01 * (c - 24), 0.0), 0.1) +
                             std::min(0.02 * (c - 24), 0.0);
            for (int b = 0; b < 256; ++b) {
                const int f = b <= 128 ? b : 256 - b;
                t->rows[a][b] = static_cast<int16_t>(
                    f > c ? std::min(255, static_cast<int>(f * A / c * 64.0)) : 64);
            }
        }
        return t;
    }();
    return table->rows;
}

const uint8_t (*NearGreyTable())[256] {
    static const auto* table = [] {
        auto* t = new Table<uint8_t, 5, 256>;
        for (int v = 0; v < 5; ++v)
            for (int x = 0; x < 256; ++x)
                t->rows[v][x] =
                    static_cast<uint8_t>(static_cast<int>((x - 128) * (0.25 + 0.15 * v) + 128));
        return t;
    }();
    return table->rows;
}

const uint8_t* BrightenTable() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(256.0 * std::pow(i / 256.0, 0.4));
        return t;
    }();
    return table.data();
}

}  // namespace kvlx

// Both parameters must be non-zero, as their squares are divisors.
CEdgeAwareTable::CEdgeAwareTable(const Params& p) {
    const int64_t x = (int64_t(1) << 20) / (int64_t(p.range) * p.range);
    const int64_t s0 = (int64_t(1) << 20) / (int64_t(p.spatial) * p.spatial);
    for (int k = 0; k < 8; ++k) m_spatial[k] = static_cast<int32_t>(k & 1 ? 2 * s0 : s0);
    for (int c = 0; c < 256; ++c)
        for (int kind = 0; kind < 2; ++kind)
            for (int h = 0; h <= 128; ++h) {
                const int64_t d = c - 2 * h;
                // With range and spatial both 16, an east neighbour of equal value gives q = 4 and
                // a weight capped at 255, while one 16 levels away gives q = 1028 and 127.
                const int64_t q = ((kind ? 2 * s0 : s0) + x * d * d) >> 10;
                const int64_t w = (int64_t(1) << 27) / (q * q + 1);
                m_weights[c][kind][h] = static_cast<uint8_t>(std::min<int64_t>(w, 255));
            }
}

void CEdgeAwareTable::SetStride(ptrdiff_t s) {
    // The odd entries are the diagonals. FilterPixel picks the weight kind by k & 1, so this order
    // has to stay.
    const ptrdiff_t o[8] = {1, 1 - s, -s, -s - 1, -1, s - 1, s, s + 1};
    std::copy(o, o + 8, m_offsets);
}

uint8_t CEdgeAwareTable::FilterPixel(const uint8_t* p) const {
    const int c = *p;
    // The centre's own weight of 16 keeps the divisor above zero even when all neighbours weigh 0.
    int sum = 16 * c, wsum = 16;
    for (int k = 0; k < 8; ++k) {
        const int n = p[m_offsets[k]];
        const int w = m_weights[c][k & 1][(n + 1) >> 1];
        sum += n * w;
        wsum += w;
    }
    if (sum <= 4096) return static_cast<uint8_t>(sum / wsum);
    // The quotient of the rounded sum by the quarter weight, computed here
    // rather than looked up: its rows and columns pass any fixed table.
    const int v = ((sum + 512) >> 10) * 1024 / (4 * ((wsum + 1) >> 2));
    // Rounding can carry the quotient past 255: a sum of 4335 over a weight of 17 becomes 4096 /
    // 16 = 256.
    return static_cast<uint8_t>(std::min(v, 255));
}
