// The shift-and-zoom row kernels: every SIMD form against the C reference on
// random rows of every short width and real widths, from inputs that end
// where the kernel may stop reading, into outputs with guard bytes.
#include "stabilize/stabilizer_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "checkasm/checkasm.h"

namespace {

std::vector<int> Widths() {
    std::vector<int> w;
    for (int n = 1; n <= 70; ++n) w.push_back(n);
    for (int n : {683, 1366, 1920}) w.push_back(n);
    return w;
}

TEST(Checkasm, StabilizerKernels) {
    const StabilizerKernels& c = GetStabilizerKernels(false);
    const StabilizerKernels& simd = GetStabilizerKernels(true);
    for (int n : Widths()) {
        std::mt19937 rng(checkasm::Seed("stabilizer", n));
        auto any = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // gatherRow: a zoom of a row of n * 9 / 10 + 2 samples with weights
        // from slight extrapolation to the far sample.
        const int span = std::max(2, n * 9 / 10 + 2);
        std::vector<uint8_t> src(span);
        for (auto& v : src) v = static_cast<uint8_t>(any(0, 1) ? any(0, 255) : any(0, 1) * 255);
        std::vector<int32_t> pos(n);
        std::vector<int16_t> w(2 * n);
        for (int i = 0; i < n; ++i) {
            pos[i] = std::min(span - 2, i * (span - 1) / std::max(1, n));
            const int w1 = any(-4096, 16384);
            w[2 * i] = static_cast<int16_t>(16384 - w1);
            w[2 * i + 1] = static_cast<int16_t>(w1);
        }
        std::vector<int16_t> a(n + 8, 0x5a5a), b(n + 8, 0x5a5a);
        c.gatherRow(src.data(), pos.data(), w.data(), a.data(), n);
        simd.gatherRow(src.data(), pos.data(), w.data(), b.data(), n);
        ASSERT_EQ(a, b) << "gatherRow width " << n;

        // blendRows over rows such a gather makes.
        std::vector<int16_t> r0(n), r1(n);
        for (int j = 0; j < n; ++j) {
            r0[j] = static_cast<int16_t>(any(-1200, 17500));
            r1[j] = static_cast<int16_t>(any(-1200, 17500));
        }
        const int w1 = any(-4096, 16384);
        std::vector<uint8_t> da(n + checkasm::kGuardBytes, checkasm::kCanary), db = da;
        c.blendRows(r0.data(), r1.data(), 16384 - w1, w1, da.data(), n);
        simd.blendRows(r0.data(), r1.data(), 16384 - w1, w1, db.data(), n);
        ASSERT_EQ(da, db) << "blendRows width " << n;
        for (int g = 0; g < checkasm::kGuardBytes; ++g) ASSERT_EQ(db[n + g], checkasm::kCanary);
    }
}

}  // namespace
