#include "superres/super_res_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/pictures.h"

namespace {

constexpr int kW = 160, kH = 112;  // low resolution; the truth is twice that

// A smooth high-resolution scene: soft gradients, a few edges and some
// texture, sampled at any real position.
double Scene(double u, double v) {
    double s = 110 + 40 * std::sin(u * 0.11) * std::cos(v * 0.07) +
               12 * std::sin(0.6 * u + 0.3 * v) + 10 * std::cos(0.45 * v - 0.2 * u);
    if (std::fmod(std::floor(u / 37) + std::floor(v / 29), 2.0) == 0) s += 35;
    return std::clamp(s, 0.0, 255.0);
}

// A picture of the slot layout (luma, V, U) with the low-resolution luma
// sampled at high-resolution positions (2x + dx, 2y + dy).
std::vector<uint8_t> Frame(int dx, int dy) {
    std::vector<uint8_t> p(kW * kH * 3 / 2, 128);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            p[y * kW + x] = static_cast<uint8_t>(std::lround(Scene(2 * x + dx, 2 * y + dy)));
    return p;
}

std::vector<uint8_t> Truth() {
    std::vector<uint8_t> t(4 * kW * kH);
    for (int y = 0; y < 2 * kH; ++y)
        for (int x = 0; x < 2 * kW; ++x)
            t[y * 2 * kW + x] = static_cast<uint8_t>(std::lround(Scene(x, y)));
    return t;
}

// Cubic (Keys, a = -0.5) upscale with the same alignment: doubled-grid
// sample u lies at low-resolution position u / 2.
std::vector<uint8_t> Cubic(const std::vector<uint8_t>& f) {
    auto k = [](double t) {
        t = std::abs(t);
        if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
        if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
        return 0.0;
    };
    std::vector<uint8_t> out(4 * kW * kH);
    for (int v = 0; v < 2 * kH; ++v)
        for (int u = 0; u < 2 * kW; ++u) {
            const double x = u / 2.0, y = v / 2.0;
            const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
            double s = 0;
            for (int j = -1; j <= 2; ++j)
                for (int i = -1; i <= 2; ++i) {
                    const int xi = std::clamp(x0 + i, 0, kW - 1),
                              yj = std::clamp(y0 + j, 0, kH - 1);
                    s += k(x - (x0 + i)) * k(y - (y0 + j)) * f[yj * kW + xi];
                }
            out[v * 2 * kW + u] = static_cast<uint8_t>(std::clamp(std::lround(s), 0L, 255L));
        }
    return out;
}

struct Sequence {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t*> slots;
    std::vector<std::vector<uint8_t>> historyStore;
    std::vector<const uint8_t*> history;
    // Frames 0 .. n-1 in ring slots 0 .. n-1; history[(k + 1) % n] = frame k's luma.
    explicit Sequence(const std::vector<std::vector<uint8_t>>& f) : frames(f) {
        const int n = static_cast<int>(frames.size());
        for (auto& p : frames) slots.push_back(p.data());
        historyStore.assign(n, std::vector<uint8_t>(kW * kH, 0));
        for (int k = 0; k < n; ++k)
            std::copy(frames[k].begin(), frames[k].begin() + kW * kH,
                      historyStore[(k + 1) % n].begin());
        for (auto& h : historyStore) history.push_back(h.data());
    }
    std::vector<uint8_t> Fuse(CSuperResFusion& f, int frame) {
        std::vector<uint8_t> out(4 * kW * kH);
        const int n = static_cast<int>(frames.size());
        f.ProcessFrame(out.data(), slots.data(), frame, n, history.data(), frame % n, n);
        return out;
    }
};

TEST(SuperResFusion, SizesOnlyAnExactDoubling) {
    CSuperResFusion f(1);
    EXPECT_EQ(f.SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW, 2), 1);
    EXPECT_EQ(f.SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW, 3), 0);
    EXPECT_EQ(f.SetSize(kW, kH, kW, 2 * kW + 2, 2 * kH, 2 * kW + 2, 2), 0);
    EXPECT_EQ(f.SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW - 16, 2), 0);
    EXPECT_EQ(f.SetSize(20, 20, 20, 40, 40, 40, 2), 0);
    // Up to the shell's 8192 a side, in either direction.
    EXPECT_EQ(f.SetSize(8192, 32, 8192, 16384, 64, 16384, 2), 1);
    EXPECT_EQ(f.SetSize(32, 8192, 32, 64, 16384, 64, 2), 1);
    EXPECT_EQ(f.SetSize(8208, 32, 8208, 16416, 64, 16416, 2), 0);
    // Unsized: nothing is written.
    Sequence s({Frame(0, 0), Frame(0, 0), Frame(0, 0)});
    std::vector<uint8_t> out(4 * kW * kH, 7);
    f.ProcessFrame(out.data(), s.slots.data(), 1, 3, s.history.data(), 1, 3);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 7; }));
}

TEST(SuperResFusion, EnvelopeIsTheClippedFiveByFiveExtreme) {
    const struct { int w, h; } sizes[] = {{1, 1}, {2, 3}, {17, 5}, {37, 9}, {64, 20}, {200, 7}};
    for (const auto& z : sizes) {
        testpic::Plane src(z.w, z.h, 3), dst(z.w, z.h, 3), scratch(z.w, z.h, 3);
        testpic::FillNoise(src, z.w * 31 + z.h);
        for (bool maximum : {true, false}) {
            CSuperResFusion::Envelope5x5(src.data(), dst.data(), scratch.data(), z.w, z.h,
                                         src.stride, maximum);
            for (int y = 0; y < z.h; ++y)
                for (int x = 0; x < z.w; ++x) {
                    int want = maximum ? 0 : 255;
                    for (int j = std::max(y - 2, 0); j <= std::min(y + 2, z.h - 1); ++j)
                        for (int i = std::max(x - 2, 0); i <= std::min(x + 2, z.w - 1); ++i)
                            want = maximum ? std::max<int>(want, src.at(i, j))
                                           : std::min<int>(want, src.at(i, j));
                    ASSERT_EQ(dst.at(x, y), want) << z.w << "x" << z.h << " at " << x << "," << y;
                }
            EXPECT_TRUE(dst.CanariesIntact());
        }
    }
}

TEST(SuperResFusion, IdenticalFramesComeBackExactly) {
    const std::vector<uint8_t> p = Frame(0, 0);
    Sequence s(std::vector<std::vector<uint8_t>>(7, p));
    CSuperResFusion f(2);
    ASSERT_EQ(f.SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW, 2), 1);
    f.SetRadius(3);
    const std::vector<uint8_t> out = s.Fuse(f, 3);
    CPolyphaseScaler up;
    up.Configure(kW, kH, kW, kW, 2 * kW, 2 * kH, 2 * kW);
    std::vector<uint8_t> base(4 * kW * kH);
    up.Scale(p.data(), base.data(), 0, 0);
    for (int y = 0; y < 2 * kH; ++y)
        for (int x = 0; x < 2 * kW; ++x) {
            const int want =
                (x % 2 == 0 && y % 2 == 0) ? p[(y / 2) * kW + x / 2] : base[y * 2 * kW + x];
            ASSERT_EQ(out[y * 2 * kW + x], want) << x << "," << y;
        }
    for (int k = 0; k < 6; ++k) EXPECT_FALSE(f.Dropped(k)) << k;
}

TEST(SuperResFusion, BlackHistoryIsDroppedAndTheBaseFillsIn) {
    // Frame 0 right after sizing: its earlier neighbours are black planes.
    Sequence s({Frame(0, 0), Frame(0, 0), Frame(0, 0), Frame(0, 0)});
    for (auto& h : s.historyStore) std::fill(h.begin(), h.end(), 0);
    CSuperResFusion f(1);
    ASSERT_EQ(f.SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW, 2), 1);
    f.SetRadius(1);  // window 3: one frame on each side
    s.Fuse(f, 0);
    EXPECT_TRUE(f.Dropped(0));   // the black frame before
    EXPECT_FALSE(f.Dropped(1));  // the frame after
}

// The accumulation on its own, from hand-made registrations: a 64x64 frame
// of 100, a base checkered 60 / 140 (so the band is 60 .. 140 everywhere)
// and reference planes of 120.
struct Deposits {
    static constexpr int w = 64, h = 64;
    CSuperResFusion f{1};
    std::vector<uint8_t> frame = std::vector<uint8_t>(w * h, 100);
    std::vector<std::vector<uint8_t>> refs;
    std::vector<const uint8_t*> table;
    explicit Deposits(int positions) {
        f.SetSize(w, h, w, 2 * w, 2 * h, 2 * w, 2);
        for (int k = 0; k < positions; ++k) refs.emplace_back(w * h, 120);
        for (auto& r : refs) table.push_back(r.data());
        for (int k = 0; k < positions; ++k)
            for (int i = 0; i < 16; ++i) Block(k, i) = FusionBlockRecord{0, 0, 0, 0, 0, 0, 0, 0, 0};
    }
    FusionBlockRecord& Block(int k, int i) { return f.Reference(k).m_blocks[i]; }
    static uint8_t Base(int x, int y) { return ((x + y) & 1) ? 140 : 60; }
    std::vector<uint8_t> Run() {
        std::vector<uint8_t> out(4 * w * h);
        for (int y = 0; y < 2 * h; ++y)
            for (int x = 0; x < 2 * w; ++x) out[y * 2 * w + x] = Base(x, y);
        f.FuseRegistered(out.data(), frame.data(), table.data(), static_cast<int>(table.size()));
        return out;
    }
    static int At(const std::vector<uint8_t>& o, int x, int y) { return o[y * 2 * w + x]; }
};

TEST(SuperResFusion, FuseEdgeCases) {
    {  // Only the frame: even-even samples are the frame, the others the base.
        Deposits d(0);
        const auto o = d.Run();
        EXPECT_EQ(Deposits::At(o, 10, 20), 100);
        EXPECT_EQ(Deposits::At(o, 11, 20), Deposits::Base(11, 20));
        EXPECT_EQ(Deposits::At(o, 10, 21), Deposits::Base(10, 21));
    }
    {  // The half-pixel SAD limit: 4096 contributes, 4097 does not.
        Deposits d(1);
        d.Block(0, 5) = FusionBlockRecord{0, 0, 0, 1, 0, 4096, 0, 0, 0};
        d.Block(0, 6) = FusionBlockRecord{0, 0, 0, 1, 0, 4097, 0, 0, 0};
        const auto o = d.Run();
        EXPECT_EQ(Deposits::At(o, 2 * 16 + 1, 2 * 16), 120);  // block 5 at (16, 16)
        EXPECT_EQ(Deposits::At(o, 2 * 32 + 1, 2 * 16), Deposits::Base(65, 32));  // block 6
    }
    {  // Vectors far off the picture deposit nothing, however their low
        // bits read: 65537 and -131071 are 1 and 1 in 16 bits.
        Deposits d(1);
        for (int i = 0; i < 16; ++i) d.Block(0, i).m_halfSad = 99999;
        d.Block(0, 5) = FusionBlockRecord{0, 0, 0, 65537, 0, 0, 0, 0, 0};
        d.Block(0, 6) = FusionBlockRecord{0, 0, 0, 0, -131071, 0, 0, 0, 0};
        const auto o = d.Run();
        EXPECT_EQ(Deposits::At(o, 2 * 16 + 1, 2 * 16), Deposits::Base(33, 32));
        EXPECT_EQ(Deposits::At(o, 2 * 32, 2 * 16 + 1), Deposits::Base(64, 33));
    }
    {  // hx = -3 lands on phase 1 two samples left, hx = 3 one sample right.
        Deposits d(1);
        for (int i = 0; i < 16; ++i) d.Block(0, i).m_halfSad = 99999;
        d.Block(0, 5) = FusionBlockRecord{0, 0, 0, -3, 0, 0, 0, 0, 0};
        d.Block(0, 10) = FusionBlockRecord{0, 0, 0, 3, 0, 0, 0, 0, 0};
        const auto o = d.Run();
        EXPECT_EQ(Deposits::At(o, 2 * (16 - 2) + 1, 32), 120);
        EXPECT_EQ(Deposits::At(o, 2 * (16 + 15 - 2) + 1, 32), 120);
        EXPECT_EQ(Deposits::At(o, 2 * (16 + 15) + 1, 32), Deposits::Base(63, 32));
        EXPECT_EQ(Deposits::At(o, 2 * (32 + 1) + 1, 64), 120);  // block 10 at (32, 32)
        EXPECT_EQ(Deposits::At(o, 2 * 32 + 1, 64), Deposits::Base(65, 64));
    }
    {  // A sample counting 128 values takes no more: all 16 blocks of 8
        // positions land on the first block; the very last deposit (block 15,
        // position 7) is the 129th value and is refused.
        Deposits d(8);
        for (int k = 0; k < 8; ++k)
            for (int i = 0; i < 16; ++i)
                d.Block(k, i) =
                    FusionBlockRecord{0, 0, 0, -32 * (i % 4), -32 * (i / 4), 0, 0, 0, 0};
        for (int y = 48; y < 64; ++y)
            for (int x = 48; x < 64; ++x) d.refs[7][y * 64 + x] = 60;
        const auto o = d.Run();
        // 100 + 127 x 120 over 128; had the 60 been taken: 100 + 126 x 120 + 60 over 128.
        EXPECT_EQ(Deposits::At(o, 0, 0), 120);
        EXPECT_EQ((2 * (100 + 126 * 120 + 60) + 128) * 256 >> 16, 119);
    }
    {  // 40% of 16 blocks is 6 (integer): 6 flagged blocks take part, 7 drop the position.
        Deposits d(2);
        for (int i = 0; i < 6; ++i) d.Block(0, i).m_flags = 2;
        for (int i = 0; i < 7; ++i) d.Block(1, i).m_flags = 2;
        d.Block(0, 15).m_halfX = d.Block(1, 15).m_halfX = 1;
        d.refs[1].assign(64 * 64, 80);
        const auto o = d.Run();
        EXPECT_FALSE(d.f.Dropped(0));
        EXPECT_TRUE(d.f.Dropped(1));
        EXPECT_EQ(Deposits::At(o, 2 * 48 + 1, 96), 120);  // only position 0's 120
    }
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Two samples in from every edge: what the edges do is not the point.
    double se = 0;
    int n = 0;
    for (int y = 4; y < 2 * kH - 4; ++y)
        for (int x = 4; x < 2 * kW - 4; ++x) {
            const double d = double(a[y * 2 * kW + x]) - b[y * 2 * kW + x];
            se += d * d;
            ++n;
        }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// ffmpeg's lanczos doubling of the frame (its own pixel-centre alignment),
// or nothing when ffmpeg is missing.
std::vector<uint8_t> FfmpegLanczos(const std::vector<uint8_t>& f) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) return {};
    char dir[] = "/tmp/kvmirel-fusion-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string in = std::string(dir) + "/in.y", out = std::string(dir) + "/out.y";
    FILE* fp = std::fopen(in.c_str(), "wb");
    std::fwrite(f.data(), 1, kW * kH, fp);
    std::fclose(fp);
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt gray -s " +
                            std::to_string(kW) + "x" + std::to_string(kH) + " -i '" + in +
                            "' -vf scale=" + std::to_string(2 * kW) + ":" + std::to_string(2 * kH) +
                            ":flags=lanczos -f rawvideo -pix_fmt gray '" + out + "'";
    std::vector<uint8_t> r(4 * kW * kH);
    bool ok = std::system(cmd.c_str()) == 0;
    if (ok) {
        fp = std::fopen(out.c_str(), "rb");
        ok = fp && std::fread(r.data(), 1, r.size(), fp) == r.size();
        if (fp) std::fclose(fp);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return ok ? r : std::vector<uint8_t>();
}

TEST(SuperResFusion, SubPixelFramesBeatACubicUpscaleAndAnyWorkerCountAgrees) {
    // Frame 2 is fused; its neighbours are sampled half a pixel (one doubled
    // sample) and a whole pixel away.
    const int offsets[5][2] = {{1, 1}, {1, 0}, {0, 0}, {0, 1}, {2, 1}};
    std::vector<std::vector<uint8_t>> frames;
    for (auto& o : offsets) frames.push_back(Frame(o[0], o[1]));
    const std::vector<uint8_t> truth = Truth(), f = frames[2];
    // 1 and 8 workers, and 8 depositing one sample at a time.
    std::vector<uint8_t> outs[3];
    const int workers[3] = {1, 8, 8};
    for (int k = 0; k < 3; ++k) {
        Sequence s(frames);
        CSuperResFusion fusion(workers[k]);
        fusion.SetScalarFuse(k == 2);
        ASSERT_EQ(fusion.SetSize(kW, kH, kW, 2 * kW, 2 * kH, 2 * kW, 2), 1);
        fusion.SetRadius(2);
        outs[k] = s.Fuse(fusion, 2);
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
    const double fused = Psnr(outs[0], truth), cubic = Psnr(Cubic(f), truth);
    const std::vector<uint8_t> lanczos = FfmpegLanczos(f);
    std::printf("fused %.2f dB, cubic %.2f dB, ffmpeg lanczos %s dB (its own alignment)\n", fused,
                cubic, lanczos.empty() ? "n/a" : std::to_string(Psnr(lanczos, truth)).c_str());
    EXPECT_GT(fused, cubic + 1.0);
}

}  // namespace

namespace {

// The carried clip in a 32-slot ring and 32 history planes, fed to the
// fusion as the pipeline does: frame n in slot n mod 32, its luma copied to
// history plane (n + 1) mod 32 after it.
struct ClipStream {
    static constexpr int kRing = 32;
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> slotStore, historyStore;
    std::vector<uint8_t*> slots;
    std::vector<const uint8_t*> history;
    std::vector<testpic::Y4mFrame> clip;
    ClipStream() : clip(testpic::LoadClip("foreman_cif.y4m", 30)) {
        w = clip[0].width;
        h = clip[0].height;
        slotStore.resize(kRing);
        historyStore.assign(kRing, std::vector<uint8_t>(static_cast<size_t>(w) * h, 0));
        for (int i = 0; i < kRing; ++i) {
            Put(i, i % 30);
            slots.push_back(slotStore[i].data());
        }
        for (auto& p : historyStore) history.push_back(p.data());
    }
    // Clip frame c into slot i (luma, then V, then U).
    void Put(int i, int c) {
        const testpic::Y4mFrame& f = clip[c];
        const size_t luma = static_cast<size_t>(w) * h;
        std::vector<uint8_t>& p = slotStore[i];
        p.resize(luma * 3 / 2);
        std::copy(f.y.begin(), f.y.end(), p.begin());
        std::copy(f.v.begin(), f.v.end(), p.begin() + luma);
        std::copy(f.u.begin(), f.u.end(), p.begin() + luma * 5 / 4);
    }
    std::vector<uint8_t> Fuse(CSuperResFusion& f, int n, bool nextReady = false,
                              bool nextNewestPending = false) {
        std::vector<uint8_t> out(static_cast<size_t>(4) * w * h);
        f.ProcessFrame(out.data(), slots.data(), n % kRing, kRing, history.data(), n % kRing, kRing,
                       nextReady, nextNewestPending);
        return out;
    }
    void Advance(int n) {
        std::copy(slotStore[n % kRing].begin(),
                  slotStore[n % kRing].begin() + static_cast<size_t>(w) * h,
                  historyStore[(n + 1) % kRing].begin());
    }
};

}  // namespace

// A fusion that carries block activities from one frame to the next gives
// the bytes of a twin that measures them afresh for every frame, and
// measures only the two references new to their roles once the stream runs:
// on the carried clip, across a jump in the stream, a slot rewritten in place
// and a change of radius.
TEST(SuperResFusion, ReusedActivitiesGiveTheBytesOfMeasuredOnes) {
    ClipStream s;
    for (int radius : {2, 5}) {
        SCOPED_TRACE(radius);
        CSuperResFusion reuse(2), fresh(2);
        for (CSuperResFusion* f : {&reuse, &fresh}) {
            ASSERT_EQ(f->SetSize(s.w, s.h, s.w, 2 * s.w, 2 * s.h, 2 * s.w, 2), 1);
            f->SetRadius(radius);
            f->SetReducerStrength(128);
        }
        const struct {
            int n;            // frame number
            int measured;     // positions measured by the reusing fusion
            int rewriteSlot;  // before the frame, this slot gets another picture
        } steps[] = {
            {0, 2 * radius, -1},
            {1, 2, -1},
            {2, 2, -1},
            {3, 2, -1},
            // A jump of two frames: no position holds last frame's neighbour.
            {5, 2 * radius, -1},
            {6, 2, -1},
            // The slot of frame 8 (position 1 at frame 7) rewritten in place.
            {7, 3, 8},
            {8, 2, -1},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.n);
            if (step.rewriteSlot >= 0) {
                s.Put(step.rewriteSlot, 29 - step.rewriteSlot);
                reuse.PlaneChanged(s.slots[step.rewriteSlot]);
            }
            fresh.DiscardActivities();
            const std::vector<uint8_t> a = s.Fuse(reuse, step.n), b = s.Fuse(fresh, step.n);
            EXPECT_EQ(reuse.ActivitiesMeasured(), step.measured);
            EXPECT_EQ(fresh.ActivitiesMeasured(), 2 * radius);
            EXPECT_TRUE(a == b);
            s.Advance(step.n);
        }
        // A new radius lays the positions out anew.
        reuse.SetRadius(radius + 1);
        fresh.SetRadius(radius + 1);
        EXPECT_TRUE(s.Fuse(reuse, 9) == s.Fuse(fresh, 9));
        EXPECT_EQ(reuse.ActivitiesMeasured(), 2 * (radius + 1));
        for (int i = 0; i < ClipStream::kRing; ++i) s.Put(i, i % 30);
    }
}

// A fusion that registers each next frame while it fuses the current one
// gives the bytes of a twin that registers every frame in its own call:
// when the next call takes that registration, and when something comes
// between (a setter, a flush, a plane it reads rewritten, a call for another
// frame) and it has to be undone. Also when the next frame's newest
// neighbour is left to its own call: that plane is then rewritten in
// between, as a pipeline whose ring holds no more frames does.
class RegisteringAhead : public testing::TestWithParam<bool> {};

TEST_P(RegisteringAhead, GivesTheBytesOfRegisteringInTheFramesOwnCall) {
    const bool newestPending = GetParam();
    ClipStream s;
    const int radius = 3;
    CSuperResFusion ahead(3), plain(3);
    for (CSuperResFusion* f : {&ahead, &plain}) {
        ASSERT_EQ(f->SetSize(s.w, s.h, s.w, 2 * s.w, 2 * s.h, 2 * s.w, 2), 1);
        f->SetRadius(radius);
        f->SetReducerStrength(128);
    }
    enum Between { kNothing, kSetter, kFlush, kReadPlaneRewritten, kOtherPlaneRewritten, kJump };
    const struct {
        int n;
        Between before;  // what happens after the frame before
    } steps[] = {
        {0, kNothing},  {1, kNothing},
        {2, kNothing},  {3, kSetter},
        {4, kNothing},  {5, kFlush},
        {6, kNothing},  {7, kReadPlaneRewritten},
        {8, kNothing},  {9, kOtherPlaneRewritten},
        {10, kNothing}, {12, kJump},
        {13, kNothing},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.n);
        switch (step.before) {
            case kSetter:
                for (CSuperResFusion* f : {&ahead, &plain}) f->SetRadius(radius);
                break;
            case kFlush:
                for (CSuperResFusion* f : {&ahead, &plain}) f->DiscardActivities();
                break;
            case kReadPlaneRewritten:
            case kOtherPlaneRewritten: {
                // The newest neighbour of this frame, or a slot no frame here reads.
                const int slot = step.before == kReadPlaneRewritten ? step.n + radius : 25;
                for (CSuperResFusion* f : {&ahead, &plain}) f->PlaneChanged(s.slots[slot]);
                s.Put(slot, 29 - slot);
                break;
            }
            default:
                break;
        }
        if (newestPending) {
            // This frame's newest neighbour arrives only now.
            const int slot = (step.n + radius) % ClipStream::kRing;
            for (CSuperResFusion* f : {&ahead, &plain}) f->PlaneChanged(s.slots[slot]);
            s.Put(slot, (step.n + radius + 11) % 30);
        }
        // Frame n's luma is the next frame's first reference.
        s.Advance(step.n);
        const std::vector<uint8_t> a = s.Fuse(ahead, step.n, !newestPending, newestPending),
                                   b = s.Fuse(plain, step.n);
        EXPECT_TRUE(a == b);
        EXPECT_EQ(ahead.ActivitiesMeasured(), plain.ActivitiesMeasured());
    }
    ahead.DiscardAhead();
}

INSTANTIATE_TEST_SUITE_P(SuperResFusion, RegisteringAhead, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "NewestLeftToItsCall" : "EveryNeighbourAhead";
                         });
