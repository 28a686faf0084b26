/*
 * Checks the edge smoother in two ways: properties that hold for chosen pictures (what must stay,
 * what must move, which bytes may be written), and byte equality with a slow second
 * implementation, EdgeModel. Most tests draw a picture with Make and pass it to Smoothed, which
 * runs a new smoother in place on a copy, so the source stays available for comparison. Tests
 * about separate destinations, reuse and refused input call SetSize and then Process themselves.
 * Nearly all run with the agreement step both off and on.
 */
#include "kernels/edge_smoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "common/pictures.h"

namespace {

using testpic::Plane;

// Source and destination are the same buffer here, so callers also cover in-place use. Process
// takes height before width, while SetSize takes width first. The checks are EXPECT because
// gtest's ASSERT macros need a function returning void.
Plane Smoothed(const Plane& src, bool agree) {
    Plane out = src;
    CEdgeSmoother s;
    EXPECT_TRUE(s.SetSize(src.width, src.height));
    s.Process(out.data(), out.data(), src.height, src.width, out.stride, out.stride, agree);
    EXPECT_TRUE(out.CanariesIntact());
    return out;
}

// Calls f once per sample, row by row from the top left, so a generator with state such as a
// random engine gives a different picture on each Make.
Plane Make(int w, int h, const std::function<int(int, int)>& f) {
    Plane p(w, h, 5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.at(x, y) = testpic::Clamp255(f(x, y));
    return p;
}

// Flat areas, gentle gradients and straight edges have nothing to smooth.
TEST(EdgeSmoother, StraightEdgesAndFlatAreasStay) {
    // The ramp stays just under the detection limit: columns x - 1 and x + 1 differ by 14, the
    // Sobel weights add up to 4, and 56 squared is 3136 against 3600. The y % 2 term cancels
    // because the rows above and below have equal parity; at a repeated border row it adds only 12
    // squared, giving 3280.
    const struct {
        const char* name;
        std::function<int(int, int)> f;
    } cases[] = {
        {"flat 0", [](int, int) { return 0; }},
        {"flat 255", [](int, int) { return 255; }},
        {"ramp under the threshold", [](int x, int y) { return 20 + 7 * x + 3 * (y % 2); }},
        {"vertical step", [](int x, int) { return x < 21 ? 40 : 200; }},
        {"horizontal step", [](int, int y) { return y < 13 ? 210 : 30; }},
        {"vertical bar", [](int x, int) { return x >= 20 && x < 23 ? 250 : 10; }},
        {"diagonal step", [](int x, int y) { return x > y ? 200 : 40; }},
        {"anti-diagonal step", [](int x, int y) { return x + y > 40 ? 180 : 60; }},
    };
    for (const auto& c : cases)
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (agree ? " agree" : ""));
            Plane src = Make(48, 36, c.f);
            EXPECT_TRUE(testpic::SamePlanes(Smoothed(src, agree), src));
        }
}

// A hard (aliased) rendering of a slanted edge comes closer to the
// anti-aliased one after smoothing (at a contrast whose jags are within the
// 50 levels a sample may move).
TEST(EdgeSmoother, SmoothsStaircaseEdges) {
    // Edge lines through the picture's centre at these angles from the x axis.
    for (double degrees : {8.0, 22.5, 67.5, 82.0, 112.5, 157.5})
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << degrees << " degrees" << (agree ? " agree" : ""));
            const int W = 96, H = 64;
            // (nx, ny) is the unit normal of a line running along (cos a, sin a), so the dot
            // product below is a distance in samples whose sign tells the side.
            const double a = degrees * 3.14159265358979 / 180, nx = -std::sin(a), ny = std::cos(a);
            // Signed distance of a point from the line.
            auto dist = [&](double x, double y) { return (x - W / 2.0) * nx + (y - H / 2.0) * ny; };
            // One test at the sample's centre decides its level. With levels 80 and 170, the mean
            // of two neighbours on opposite sides is 125, a move of 45 and thus within the limit
            // of 50.
            Plane hard =
                Make(W, H, [&](int x, int y) { return dist(x + 0.5, y + 0.5) > 0 ? 170 : 80; });
            // The reference counts how many of 64 evenly spaced points in the sample lie on the
            // bright side: 32 of them give 80 + 45 = 125.
            Plane soft = Make(W, H, [&](int x, int y) {
                int inside = 0;
                for (int sy = 0; sy < 8; ++sy)
                    for (int sx = 0; sx < 8; ++sx)
                        inside += dist(x + (sx + 0.5) / 8, y + (sy + 0.5) / 8) > 0;
                return static_cast<int>(std::lround(80 + 90.0 * inside / 64));
            });
            Plane out = Smoothed(hard, agree);
            // Measures only columns 3 .. W - 4 and rows 4 .. H - 5, the region the smoother
            // writes; untouched borders would dilute the gain.
            auto psnr = [&](const Plane& p) {
                return testpic::Psnr(p.row(4) + 3, p.stride, soft.row(4) + 3, soft.stride, W - 6,
                                     H - 8);
            };
            EXPECT_GT(psnr(out), psnr(hard) + 1.0);
        }
}

// A step along the edge of more than 50 levels is a feature, not a jag.
TEST(EdgeSmoother, LargeStepsAlongTheEdgeStay) {
    // The expected value is the rounded mean of the dented sample and its target, 200, taken from
    // the samples above and below. A dent of 50 gives (150 + 200 + 1) >> 1 = 175; at 51 the move
    // is refused and 149 stays.
    const struct {
        int dent, expected;
    } cases[] = {{50, (150 + 200 + 1) >> 1}, {51, 149}, {20, (180 + 200 + 1) >> 1}};
    for (const auto& c : cases)
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << "dent " << c.dent << (agree ? " agree" : ""));
            Plane src = Make(48, 32, [](int x, int) { return x < 20 ? 0 : 200; });
            // Column 20 is the first bright one, so the dent lies right on the vertical edge and
            // is smoothed along it.
            src.at(20, 15) = static_cast<uint8_t>(200 - c.dent);
            EXPECT_EQ(Smoothed(src, agree).at(20, 15), c.expected);
        }
}

// Only rows 4 .. height - 5 and columns 3 .. (width & ~15) - 4 are written.
TEST(EdgeSmoother, WritesOnlyItsOutputRegion) {
    // cw is 200 rounded down to a multiple of 16; the last 8 columns must stay untouched, as must
    // the 3 columns before them.
    const int W = 200, H = 40, cw = 192;
    Plane src(W, H, 8);
    testpic::FillScene(src, 4);
    Plane inPlace = Smoothed(src, true);
    // Two fill values are needed: a stray write that happens to equal one of them shows up against
    // the other.
    for (uint8_t canary : {uint8_t(0x5A), uint8_t(0xC3)}) {
        Plane dst(W, H, 8, 64, canary);
        for (int y = 0; y < H; ++y) std::memset(dst.row(y), canary, W);
        CEdgeSmoother s;
        ASSERT_TRUE(s.SetSize(W, H));
        // Separate buffers this time. Comparing the inside with inPlace also proves that
        // overwriting the source while working does not change the result.
        s.Process(src.data(), dst.data(), H, W, src.stride, dst.stride, 1);
        ASSERT_TRUE(dst.CanariesIntact(canary));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = y >= 4 && y < H - 4 && x >= 3 && x < cw - 3;
                ASSERT_EQ(dst.at(x, y), inside ? inPlace.at(x, y) : canary) << x << "," << y;
            }
    }
}

// The output depends on the picture only: not on the frames before, nor on
// what the work planes held.
TEST(EdgeSmoother, FreshAndReusedGiveTheSameOutput) {
    auto frames = testpic::LoadClip("foreman_cif.y4m", 30);
    // Must stop the test here, since the lines below index frames[0] and frames[29].
    ASSERT_EQ(frames.size(), 30u);
    const int W = frames[0].width, H = frames[0].height;
    auto luma = [&](int i) {
        Plane p(W, H);
        for (int y = 0; y < H; ++y) std::memcpy(p.row(y), &frames[i].y[y * W], W);
        return p;
    };
    Plane results[2];
    for (bool agree : {false, true}) {
        SCOPED_TRACE(agree ? "agree" : "no agreement");
        CEdgeSmoother reused;
        ASSERT_TRUE(reused.SetSize(W, H));
        // Noise fills the reused smoother's work planes with directions all over the picture, so
        // anything not reset before the next frame has a good chance of showing.
        Plane noise(W, H);
        testpic::FillNoise(noise, 9);
        reused.Process(noise.data(), noise.data(), H, W, noise.stride, noise.stride, agree);
        for (int i : {29}) {
            Plane a = luma(i);
            reused.Process(a.data(), a.data(), H, W, a.stride, a.stride, agree);
            Plane b = luma(i);
            CEdgeSmoother fresh;
            ASSERT_TRUE(fresh.SetSize(W, H));
            fresh.Process(b.data(), b.data(), H, W, b.stride, b.stride, agree);
            EXPECT_TRUE(testpic::SamePlanes(a, b)) << "frame " << i;
            // The final direction maps too: a stale vote near the top or
            // bottom rarely reaches the output but always reaches the map.
            const int A = fresh.m_alignedWidth;
            EXPECT_TRUE(testpic::SamePixels(reused.m_pDirections.data(), A,
                                            fresh.m_pDirections.data(), A, W & ~15, H))
                << "frame " << i;
            // Real footage has edges to work on, and smoothing keeps it close.
            Plane original = luma(i);
            EXPECT_FALSE(testpic::SamePlanes(a, original));
            EXPECT_GT(testpic::Psnr(a.data(), a.stride, original.data(), original.stride, W, H),
                      35.0);
            // Kept per agreement setting, with the bool as index, for the comparison after the
            // loop.
            results[agree] = a;
        }
    }
    // The agreement step has its own say on real footage.
    EXPECT_FALSE(testpic::SamePlanes(results[0], results[1]));
}

// Pictures beyond the size the smoother was given, strides narrower than a
// row and pictures too small for any output leave the plane alone.
TEST(EdgeSmoother, RefusedInputWritesNothing) {
    // The smoother is set up for 64x40. In order: too wide, too tall, source stride one short,
    // destination stride one short, aligned width 0, no rows left between 4 and height - 5, zero
    // width, negative height.
    const struct {
        int width, height, srcStrideCut, dstStrideCut;
    } cases[] = {{65, 40, 0, 0}, {64, 41, 0, 0}, {64, 40, 1, 0}, {64, 40, 0, 1},
                 {15, 40, 0, 0}, {64, 8, 0, 0},  {0, 40, 0, 0},  {64, -1, 0, 0}};
    Plane src(80, 48);
    testpic::FillScene(src, 8);
    CEdgeSmoother s;
    ASSERT_TRUE(s.SetSize(64, 40));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Plane dst(80, 48);
        // The strides come from the case's width, not from the planes, so a cut of 1 makes a
        // stride exactly one byte shorter than the row.
        s.Process(src.data(), dst.data(), c.height, c.width, c.width - c.srcStrideCut,
                  c.width - c.dstStrideCut, 1);
        // Equality with a newly made plane of the same size means that nothing was written.
        EXPECT_TRUE(testpic::SamePlanes(dst, Plane(80, 48)));
    }
    // No expectation follows because the call itself is the test: a null source must not crash.
    s.Process(nullptr, src.data(), 40, 64, src.stride, src.stride, 0);
    EXPECT_FALSE(CEdgeSmoother().SetSize(0, 10));
}

}  // namespace

namespace {

// The smoother's rules written out sample by sample, with no shortcuts:
// direction bins from the Sobel pair, the 3x3 vote, isolation, the
// optional agreement step and the halfway move along the edge.
class EdgeModel {
  public:
    // The steps must run in this order, as each reads the maps left by the one before. m_out
    // starts as a copy of the source, so samples outside the smoothed region compare equal only if
    // the smoother leaves them alone. src is held by reference and must outlive the model.
    EdgeModel(const Plane& src, bool agree)
        : m_w(src.width & ~15), m_h(src.height), m_src(src), m_out(src) {
        const size_t n = size_t(m_w) * m_h;
        m_dir.assign(n, 0);
        m_voted.assign(n, 0);
        m_weight.assign(n, 2);
        Detect();
        if (m_h > 4 && m_w > 15) {
            Vote();
            Isolate();
        }
        if (agree) Agree();
        Smooth();
    }
    // The reference is valid only while the model lives; callers use it within the expression that
    // creates the model.
    const Plane& Output() const { return m_out; }

  private:
    // Turns a quantised gradient into one of eight one-bit bins, 22.5 degrees wide, or 0 for no
    // edge. The pair (255, 255) can't come from a real edge, as it would need both gradients
    // within -2 .. 1. Opposite gradients share an edge line, hence the fold by 180: a vertical
    // step gives 90 or -90, both ending in bin 16.
    static int Bin(int qy, int qx) {
        if (qx == 255 && qy == 255) return 0;
        double t = std::atan2(double(qx - 255), double(qy - 255)) * 180.0 / M_PI;
        if (t < 0) t += 180.0;
        if (t <= 11.25 || t > 168.75) return 1;
        const double bounds[] = {33.75, 56.25, 78.75, 101.25, 123.75, 146.25, 168.75};
        for (int i = 0; i < 7; ++i)
            if (t <= bounds[i]) return 2 << i;
        return 1;
    }
    // Neighbours along a bin's edge: bit 128 up-left .. 1 down-right.
    static int Mask(int bin) {
        switch (bin) {
            case 1:
                return 24;
            case 2:
                return 60;
            case 4:
                return 36;
            case 8:
                return 102;
            case 16:
                return 66;
            case 32:
                return 195;
            case 64:
                return 129;
            case 128:
                return 153;
            default:
                return 0;
        }
    }
    static constexpr int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};  // bits 128 .. 1
    static constexpr int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    // 0 means no direction found or voted, 255 a direction dropped by Isolate or Agree.
    static bool IsBin(int v) { return v != 0 && v != 255; }

    // Repeats the border samples. The clamp is to the aligned width, so columns beyond it never
    // influence detection.
    int Src(int x, int y) const {
        x = std::clamp(x, 0, m_w - 1);
        y = std::clamp(y, 0, m_h - 1);
        return m_src.at(x, y);
    }
    uint8_t& At(std::vector<uint8_t>& v, int x, int y) { return v[size_t(y) * m_w + x]; }
    // Only x needs a check: the row loops that use it keep y - 1 and y + 1 inside the maps.
    bool Inside(int x) const { return x >= 0 && x < m_w; }

    void Detect() {
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x) {
                auto sx = [&](int r) { return Src(x - 1, r) + 2 * Src(x, r) + Src(x + 1, r); };
                auto dx = [&](int r) { return Src(x - 1, r) - Src(x + 1, r); };
                const int gx = dx(y - 1) + 2 * dx(y) + dx(y + 1);
                const int gy = sx(y - 1) - sx(y + 1);
                int qx = 255, qy = 255;
                // The limit is strict: a vertical step of 15 levels gives a gradient of 4 * 15 =
                // 60, exactly 3600, and counts as flat, while 16 levels give an edge.
                if (gx * gx + gy * gy > 3600) {
                    // Gradients lie within -1020 .. 1020, so the offset keeps the shifted value
                    // positive and maps them to 0 .. 510 with 255 for zero.
                    qx = (gx + 1022) >> 2;
                    qy = (gy + 1022) >> 2;
                }
                At(m_dir, x, y) = uint8_t(Bin(qy, qx));
            }
    }
    // Counts the bins in the 3x3 block, the centre included, and writes to m_voted so that later
    // samples still vote on the raw directions in m_dir.
    void Vote() {
        for (int y = 2; y <= m_h - 3; ++y)
            for (int x = 0; x < m_w; ++x) {
                int count[8] = {}, u = 0, k = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!Inside(x + dx)) continue;
                        const int d = At(m_dir, x + dx, y + dy);
                        if (!IsBin(d)) continue;
                        ++u;
                        ++count[__builtin_ctz(d)];
                    }
                int t = 0, o = 0;
                for (int b = 0; b < 8; ++b) {
                    if (count[b]) ++k;
                    // The strict comparison lets the lowest bin win a tie.
                    if (count[b] > t) t = count[b], o = 1 << b;
                }
                const int own = At(m_dir, x, y);
                At(m_weight, x, y) = IsBin(own) && k > 3 ? 0 : 2;
                // More than three different bins mean a corner or clutter, so the direction is
                // dropped. Otherwise the leading bin wins with at least half of the votes: counts
                // 4, 2, 1 replace the sample's own bin (8 >= 7), counts 3, 2, 2 keep it (6 < 7).
                At(m_voted, x, y) = !IsBin(own) || k > 3 ? 0 : (2 * t < u ? own : o);
            }
    }
    // A direction survives only if some neighbour along its own edge also has a voted one. Samples
    // without a vote have an empty mask and so are flagged as well.
    void Isolate() {
        std::vector<uint8_t> isolated(m_dir.size(), 0);
        for (int y = 2; y <= m_h - 3; ++y)
            for (int x = 0; x < m_w; ++x) {
                const int mask = Mask(At(m_voted, x, y));
                bool any = false;
                for (int i = 0; i < 8; ++i)
                    if ((mask & (128 >> i)) && Inside(x + kDx[i]) &&
                        At(m_voted, x + kDx[i], y + kDy[i]) != 0)
                        any = true;
                At(isolated, x, y) = !any;
            }
        for (int y = 2; y <= m_h - 3; ++y)
            for (int x = 0; x < m_w; ++x) {
                // Has to come before m_dir is overwritten below: it still needs the raw direction,
                // to tell a rejected edge (weight 0) from a flat sample (weight stays 2). The
                // weight matters if Agree later gives the sample a direction.
                if (At(isolated, x, y) && At(m_dir, x, y) != 0) At(m_weight, x, y) = 0;
                const int v = At(m_voted, x, y);
                At(m_dir, x, y) = uint8_t(v == 0 || At(isolated, x, y) ? 255 : v);
            }
    }
    void Agree() {
        // Links and agreement are judged on this snapshot; m_dir changes while the loops below
        // run.
        const std::vector<uint8_t> copy = m_dir;
        std::vector<uint8_t> links(m_dir.size(), 0);
        auto c = [&](int x, int y) { return copy[size_t(y) * m_w + x]; };
        // Right, down-left, down, down-right, with their bits and opposites.
        const int nx[4] = {1, -1, 0, 1}, ny[4] = {0, 1, 1, 1};
        const int bit[4] = {8, 4, 2, 1}, opposite[4] = {16, 32, 64, 128};
        for (int y = 0; y <= m_h - 3; ++y)
            for (int x = 0; x < m_w; ++x) {
                const int d = c(x, y);
                // The bin and its two circular neighbours: 1 widens to 1 | 2 | 128 = 131. A
                // dropped sample, 255, has all bits set and so links to any nonzero neighbour.
                const int wide = (d | (d << 1) | (d >> 1) | (d >> 7) | (d << 7)) & 255;
                for (int i = 0; i < 4; ++i) {
                    if (!Inside(x + nx[i]) || !(c(x + nx[i], y + ny[i]) & wide)) continue;
                    At(links, x, y) |= uint8_t(bit[i]);
                    // Each pair is visited once and recorded at both ends, which is why four of
                    // the eight directions are enough. Starting above row 2 gives that row its
                    // upward links.
                    At(links, x + nx[i], y + ny[i]) |= uint8_t(opposite[i]);
                }
            }
        for (int y = 2; y <= m_h - 3; ++y)
            for (int x0 = 0; x0 < m_w; x0 += 16) {
                // Agreement for all 16 samples is settled before any write, and each position is
                // then handled for the whole block. This order decides the result, since a filled
                // sample is no longer 255 and the first writer keeps it.
                bool agrees[16];
                for (int i = 0; i < 16; ++i) {
                    const int mask = Mask(c(x0 + i, y));
                    agrees[i] = (At(links, x0 + i, y) & mask) == mask;
                }
                // Up-left .. down-right, the centre in the middle.
                for (int p = 0; p < 9; ++p) {
                    const int dx = p % 3 - 1, dy = p / 3 - 1;
                    for (int i = 0; i < 16; ++i) {
                        const int x = x0 + i;
                        if (p == 4) {
                            // A direction that isn't linked to every neighbour along its edge is
                            // dropped here, but positions 5 to 8 of an agreeing neighbour can
                            // still fill the sample again.
                            if (!agrees[i]) At(m_dir, x, y) = 255;
                        } else if (agrees[i] && Inside(x + dx) &&
                                   At(m_dir, x + dx, y + dy) == 255) {
                            At(m_dir, x + dx, y + dy) = c(x, y);
                        }
                    }
                }
            }
    }
    // Reads neighbours from m_src and writes to m_out, so a smoothed sample never feeds into the
    // next one.
    void Smooth() {
        if (m_h <= 4) return;
        for (int y = 4; y <= m_h - 5; ++y)
            for (int x = 3; x <= m_w - 4; ++x) {
                const int o = m_src.at(x, y), d = At(m_dir, x, y);
                int t = o;
                if (d != 255) {
                    int sum = 0, n = 0;
                    for (int i = 0; i < 8; ++i)
                        if (Mask(d) & (128 >> i)) sum += m_src.at(x + kDx[i], y + kDy[i]), ++n;
                    if (n == 2) t = (sum + 1) >> 1;
                    if (n == 4) t = (sum + 2) >> 2;
                }
                if (std::abs(o - t) > 50) t = o;
                const int w = At(m_weight, x, y);
                // Weight 2 moves halfway with rounding: o = 170 and t = 125 give (-90 + 680 + 2)
                // >> 2 = 148. Weight 0 returns o unchanged.
                m_out.at(x, y) = uint8_t(std::clamp((w * (t - o) + 4 * o + 2) >> 2, 0, 255));
            }
    }

    int m_w, m_h;
    const Plane& m_src;
    Plane m_out;
    // One byte per sample, m_w per row: the current direction, the vote's result, and the strength
    // of the move (0 or 2).
    std::vector<uint8_t> m_dir, m_voted, m_weight;
};

}  // namespace

// Every byte against the rules written out, on crafted edges (jagged lines,
// crossings where the vote sees many bins, isolated specks, steps beyond 50)
// and on crops of the real clip, with and without the agreement step.
TEST(EdgeSmoother, MatchesTheRulesSampleBySample) {
    std::mt19937 rng(7);
    // Widths 40, 37 and 33 all round down to 32, so these cases also compare the columns that must
    // stay as they were.
    const struct {
        const char* name;
        int w, h;
        std::function<int(int, int)> f;
    } cases[] = {
        {"jagged slant", 48, 32, [](int x, int y) { return x * 2 > y * 3 + (y % 3) ? 170 : 90; }},
        {"crossing lines", 64, 40,
         [](int x, int y) { return (x + y) % 11 < 2 || (x - y + 64) % 13 < 2 ? 200 : 60; }},
        {"specks", 48, 24, [](int x, int y) { return (x * 7 + y * 13) % 29 == 0 ? 240 : 30; }},
        {"big steps along the edge", 40, 20,
         [](int x, int y) { return x < 20 + (y % 2) ? (y % 4 < 2 ? 0 : 255) : 128; }},
        {"checker of edges", 37, 21,
         [](int x, int y) { return ((x / 3) + (y / 2)) % 2 ? 180 : 70; }},
        {"noise", 33, 17, [&](int, int) { return int(rng() % 256); }},
    };
    for (const auto& c : cases)
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (agree ? " agree" : ""));
            // Drawn once and shared by both sides, because the noise case would give another
            // picture on a second call.
            const Plane src = Make(c.w, c.h, c.f);
            EXPECT_TRUE(testpic::SamePlanes(Smoothed(src, agree), EdgeModel(src, agree).Output()));
        }
    // Rectangles of levels 25 apart: corners where four bins meet, and
    // moves of exactly 50 and of more.
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 r(seed);
        Plane src = Make(48, 28, [](int, int) { return 100; });
        for (int n = 0; n < 9; ++n) {
            // Taking the engine's raw output modulo a range gives the same rectangles with every
            // standard library, which the distribution classes don't promise.
            const int x0 = int(r() % 44), y0 = int(r() % 24), level = 25 * int(r() % 11);
            const int x1 = x0 + 1 + int(r() % 12), y1 = y0 + 1 + int(r() % 8);
            // A rectangle may reach past the picture (x0 up to 43 plus 12), so both loops are cut
            // at its size.
            for (int y = y0; y < std::min(y1, 28); ++y)
                for (int x = x0; x < std::min(x1, 48); ++x) src.at(x, y) = uint8_t(level);
        }
        for (bool agree : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rectangles " << seed << (agree ? " agree" : ""));
            EXPECT_TRUE(testpic::SamePlanes(Smoothed(src, agree), EdgeModel(src, agree).Output()));
        }
    }
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    for (bool agree : {false, true}) {
        SCOPED_TRACE(agree ? "clip agree" : "clip");
        // Takes a 160x96 crop whose top left is at column 90, row 60; 352 is the length of a luma
        // row in the clip.
        const Plane src =
            Make(160, 96, [&](int x, int y) { return clip[0].y[(y + 60) * 352 + x + 90]; });
        EXPECT_TRUE(testpic::SamePlanes(Smoothed(src, agree), EdgeModel(src, agree).Output()));
    }
}
