/*
 * Crops of a test clip go through the artifact reducer in place, and the tests compare the
 * resulting bytes, the strengths it settled on and its block motion records. The reducer is
 * stateful: SetSize must come before the first picture, and a picture run earlier serves as the
 * temporal reference for the next. Comparisons therefore use a separate reducer for each sequence,
 * and the order of the runs is part of what is tested. The last test measures the effect on real
 * coding artifacts, with ffmpeg as encoder and decoder.
 */
#include "superres/super_res_artifact_reducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/pictures.h"
#include "platform/platform.h"

namespace {

// A 4:2:0 picture: luma with a stride of its own, chroma half of it.
struct Picture {
    int w, h, stride;
    // Declaration order matters here: the constructor sizes these from w, h and stride, and v
    // copies the size of u, so u has to be initialised before it.
    std::vector<uint8_t> y, u, v;
    Picture(int width, int height, int extra = 16)
        : w(width),
          h(height),
          stride(width + extra),
          y(static_cast<size_t>(stride) * height),
          u(static_cast<size_t>(stride / 2) * (height / 2)),
          v(u.size()) {}
    // Filters the planes in place and hands back Process's answer. The last argument goes in as
    // the second strength pair, which the tests expect to have no influence.
    bool Run(CSuperResArtifactReducer& r, ReducerStrengthPair s, bool temporal, bool deblock,
             bool dering, ReducerStrengthPair unused = {0, 0}) {
        return r.Process(y.data(), u.data(), v.data(), s, unused, temporal, deblock, dering);
    }
    // Whole planes are compared, so the padding past the width counts too, not just the visible
    // samples.
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
};

// Cuts a w x h window whose corner is at luma (60 + dx, 40) and chroma (30 + dx / 2, 20). Keep dx
// even, or chroma shifts by half a sample less than luma; dx = 6 moves chroma by 3. Row padding
// stays zero, and the window has to lie inside the clip frame.
Picture FromClip(const testpic::Y4mFrame& f, int w, int h, int dx = 0) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.y[y * p.stride + x] = f.y[(y + 40) * f.width + x + 60 + dx];
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const size_t s = (y + 20) * (f.width / 2) + x + 30 + dx / 2;
            p.u[y * (p.stride / 2) + x] = f.u[s];
            p.v[y * (p.stride / 2) + x] = f.v[s];
        }
    return p;
}

TEST(SuperResArtifactReducer, StrengthsFromSwitchesAndMotion) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const Picture still = FromClip(clip[0], 128, 96);
    const Picture moved = FromClip(clip[0], 128, 96, 6);
    // The switches read temporal, deblock, dering, but the expected values run in the opposite
    // order. A kind that is switched off must report 0. Rows two and three differ only in motion,
    // which doubles the deblocking value from 8 to 16; rows two and four show s2 rising from 96 to
    // 255 taking the temporal strength from 2 to 4.
    const struct {
        bool temporal, deblock, dering;
        ReducerStrengthPair s;
        bool moving;
        int deringQp, deblockQp, temporalStrength;
    } cases[] = {
        {false, false, true, {0, 96}, false, 4, 0, 0},
        {true, true, false, {128, 96}, false, 0, 8, 2},
        {true, true, false, {128, 96}, true, 0, 16, 2},
        {true, true, true, {128, 255}, false, 4, 8, 4},
        {false, true, false, {40, 24}, false, 0, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "switches " << c.temporal << c.deblock << c.dering << " pair " << c.s.s1
                     << "," << c.s.s2 << " moving " << c.moving);
        CSuperResArtifactReducer r;
        r.SetSize(128, 96, still.stride);
        Picture a = still;
        ASSERT_TRUE(a.Run(r, c.s, c.temporal, c.deblock, c.dering));
        // The first run only supplies a previous picture. The strengths are read after this second
        // one, where the motion is either none or the six-pixel shift.
        Picture b = c.moving ? moved : still;
        ASSERT_TRUE(b.Run(r, c.s, c.temporal, c.deblock, c.dering));
        EXPECT_EQ(r.m_deringQp, c.deringQp);
        EXPECT_EQ(r.m_deblockQp, c.deblockQp);
        EXPECT_EQ(r.m_temporalStrength, c.temporalStrength);
    }
}

TEST(SuperResArtifactReducer, OffCallsAndTheUnusedPairChangeNothing) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 3);
    std::vector<Picture> in;
    for (int i = 0; i < 3; ++i) in.push_back(FromClip(clip[i], 96, 64));
    // Reference run: frames 0 and 2.
    CSuperResArtifactReducer ref;
    ref.SetSize(96, 64, in[0].stride);
    Picture r0 = in[0], r2 = in[2];
    ASSERT_TRUE(r0.Run(ref, {128, 255}, true, true, true));
    ASSERT_TRUE(r2.Run(ref, {128, 255}, true, true, true));
    // The same with an s2 <= 0 call between them and another second pair.
    CSuperResArtifactReducer r;
    r.SetSize(96, 64, in[0].stride);
    Picture a0 = in[0], a1 = in[1], a2 = in[2];
    ASSERT_TRUE(a0.Run(r, {128, 255}, true, true, true, {7, -3}));
    // Zero and a negative value both have to refuse the call. Since a refused picture is left as
    // it was, a1 can be used again for the second value.
    for (int s2 : {0, -5}) {
        EXPECT_FALSE(a1.Run(r, {128, s2}, true, true, true));
        EXPECT_TRUE(a1 == in[1]);
    }
    ASSERT_TRUE(a2.Run(r, {128, 255}, true, true, true, {999, 999}));
    EXPECT_TRUE(a0 == r0);
    // Temporal blending makes this depend on the previous picture: it holds only if the refused
    // frame 1 did not replace frame 0 as the reference.
    EXPECT_TRUE(a2 == r2);
}

TEST(SuperResArtifactReducer, PreviousPictureRollsForwardWithBlendingOff) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    const Picture in = FromClip(clip[0], 64, 48);
    CSuperResArtifactReducer r;
    r.SetSize(64, 48, in.stride);
    Picture a = in;
    ASSERT_TRUE(a.Run(r, {128, 255}, false, false, false));
    EXPECT_TRUE(a == in);  // every kind off: the picture passes unchanged
    // Blending against itself changes nothing; against the black start it would.
    ASSERT_TRUE(a.Run(r, {128, 255}, true, false, false));
    EXPECT_TRUE(a == in);
}

TEST(SuperResArtifactReducer, FirstPictureAfterResetMovesAtMostTheTemporalStrength) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 2);
    // Pass 0 uses a newly sized reducer, pass 1 one that has already seen a picture and was then
    // reset; both must behave as if starting from black.
    for (int frame = 0; frame < 2; ++frame) {
        Picture in(128, 96);
        // Near-black texture on the left, where the black start is a good
        // match, the clip on the right, where it is not.
        std::mt19937 rng(frame);
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x)
                in.y[y * in.stride + x] =
                    static_cast<uint8_t>(x < 64 ? rng() % 6 : clip[frame].y[y * 352 + x]);
        // Flat chroma leaves luma as the only plane with content.
        std::fill(in.u.begin(), in.u.end(), uint8_t{128});
        std::fill(in.v.begin(), in.v.end(), uint8_t{128});
        CSuperResArtifactReducer r;
        r.SetSize(128, 96, in.stride);
        if (frame == 1) {  // a picture before the reset must not matter
            Picture other = FromClip(clip[0], 128, 96);
            other.Run(r, {128, 255}, true, false, false);
            r.Reset();
        }
        Picture out = in;
        ASSERT_TRUE(out.Run(r, {128, 255}, true, false, false));
        const int s = r.m_temporalStrength;
        EXPECT_EQ(s, 4);
        int moved = 0;
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x) {
                const int d = in.y[y * in.stride + x] - out.y[y * out.stride + x];
                ASSERT_LE(std::abs(d), s);
                // Counting the changed samples keeps the bound above from passing trivially on a
                // reducer that does nothing.
                moved += d != 0;
            }
        EXPECT_GT(moved, 0);
        // 128 x 96 divides into 8 x 6 blocks of 16 x 16, with the records stored row by row.
        for (int by = 0; by < 6; ++by)
            for (int bx = 0; bx < 8; ++bx) {
                const BlockMotionRecord& rec = r.m_search.m_pBlocks[bx + by * 8];
                // Only blocks that match badly on both measures are checked, and those must come
                // through unblended. With a best SAD of 2000 and a zero SAD of 800 a block is
                // checked; with 1500 and 800 it is skipped.
                if (rec.m_bestSad < 1536 || rec.m_zeroSad < 768) continue;
                for (int y = 16 * by; y < 16 * by + 16; ++y)
                    for (int x = 16 * bx; x < 16 * bx + 16; ++x)
                        ASSERT_EQ(in.y[y * in.stride + x], out.y[y * out.stride + x]);
            }
    }
}

TEST(SuperResArtifactReducer, SameOutputForAnyWorkerCountAndOddSizes) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 4);
    // 128x96 is a whole number of 16x16 blocks. 48x40 ends in half a block row, and 100x70 leaves
    // partial blocks on both sides.
    const struct { int w, h; } sizes[] = {{48, 40}, {128, 96}, {100, 70}};
    for (const auto& s : sizes) {
        std::vector<Picture> outs[3];
        const int counts[3] = {1, 3, 8};
        for (int k = 0; k < 3; ++k) {
            // The override has to be in force while the reducer is constructed, because that is
            // when it takes its worker count. It is lifted straight afterwards so that it does not
            // leak into other tests.
            vxp::SetProcessorCountOverride(counts[k]);
            CSuperResArtifactReducer r;
            vxp::SetProcessorCountOverride(0);
            EXPECT_EQ(r.m_workerCount, counts[k]);
            // The stride has to equal the one Picture picks by default, width plus 16.
            r.SetSize(s.w, s.h, s.w + 16);
            for (int f = 0; f < 4; ++f) {
                Picture p = FromClip(clip[f], s.w, s.h);
                const std::vector<uint8_t> beyond(p.y.begin(), p.y.end());
                ASSERT_TRUE(p.Run(r, {128, 255}, true, true, true));
                // Bytes past the width of each row are the caller's: untouched.
                for (int y = 0; y < s.h; ++y)
                    for (int x = s.w; x < p.stride; ++x)
                        ASSERT_EQ(p.y[y * p.stride + x], beyond[y * p.stride + x]);
                outs[k].push_back(std::move(p));
            }
        }
        // Four consecutive frames are compared, so a difference carried over in the reference
        // picture would show up as well.
        for (int f = 0; f < 4; ++f) {
            EXPECT_TRUE(outs[0][f] == outs[1][f]) << s.w << "x" << s.h << " frame " << f;
            EXPECT_TRUE(outs[0][f] == outs[2][f]) << s.w << "x" << s.h << " frame " << f;
        }
    }
}

TEST(SuperResArtifactReducer, UnusableSizesLeaveItUnsized) {
    CSuperResArtifactReducer r;
    Picture p(64, 48);
    // In turn: too narrow, too low, a stride one byte short of the width, and negative sides.
    for (auto geometry : {std::array<int, 3>{15, 48, 80}, std::array<int, 3>{64, 8, 80},
                          std::array<int, 3>{64, 48, 63}, std::array<int, 3>{-16, -16, 80}}) {
        r.SetSize(geometry[0], geometry[1], geometry[2]);
        EXPECT_FALSE(p.Run(r, {128, 255}, true, true, true));
    }
    // The same object must become usable once it gets a valid size, after four rejected ones.
    r.SetSize(64, 48, p.stride);
    EXPECT_TRUE(p.Run(r, {128, 255}, true, true, true));
    EXPECT_FALSE(r.Process(nullptr, p.u.data(), p.v.data(), {128, 255}, {0, 0}, true, true, true));
}

// Mean absolute step across the 8x8 block edges over the mean step inside
// the blocks: above 1 where the coding left visible edges.
double Blockiness(const Picture& p) {
    // A step belongs to an edge when its second sample starts a block: in a row of 16, x = 8 is
    // the one edge step and the other 14 are inside. The picture border has no neighbour and is
    // left out.
    double edge = 0, inside = 0;
    int ne = 0, ni = 0;
    for (int y = 0; y < p.h; ++y)
        for (int x = 1; x < p.w; ++x) {
            const int d = std::abs(p.y[y * p.stride + x] - p.y[y * p.stride + x - 1]);
            if (x % 8 == 0)
                edge += d, ++ne;
            else
                inside += d, ++ni;
        }
    for (int y = 1; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const int d = std::abs(p.y[y * p.stride + x] - p.y[(y - 1) * p.stride + x]);
            if (y % 8 == 0)
                edge += d, ++ne;
            else
                inside += d, ++ni;
        }
    // Mean steps of 6 on the edges and 4 inside give 1.5. The picture must be over 8 samples in
    // some direction and not flat inside the blocks, or this divides by zero.
    return (edge / ne) / (inside / ni);
}

TEST(SuperResArtifactReducer, ReducesTheBlockinessOfAnFfmpegEncodedClip) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/kvmirel-srreducer-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string out = std::string(dir) + "/coded.y4m";
    const int frames = 10;
    // The first ffmpeg encodes to MPEG-2 with a coarse quantiser, whose 8x8 transform blocks match
    // the grid Blockiness measures; the second decodes the stream to a file. The shell reports the
    // status of the second one only.
    const std::string cmd = "ffmpeg -v error -y -i '" + testpic::MediaPath("foreman_cif.y4m") +
                            "' -frames:v " + std::to_string(frames) +
                            " -c:v mpeg2video -qscale:v 20 -f mpeg2video - 2>/dev/null | ffmpeg -v "
                            "error -y -i - -f yuv4mpegpipe -pix_fmt yuv420p '" +
                            out + "' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    const auto coded = testpic::ReadY4m(out, frames);
    // The directory goes before the assertions, since a failing ASSERT leaves the test at once and
    // would keep it on disk.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    ASSERT_EQ(status, 0);
    ASSERT_EQ(int(coded.size()), frames);
    const auto source = testpic::LoadClip("foreman_cif.y4m", frames);

    CSuperResArtifactReducer r;
    const int w = 352, h = 288;
    r.SetSize(w, h, w);
    double before = 0, after = 0, psnrBefore = 0, psnrAfter = 0;
    for (int f = 0; f < frames; ++f) {
        // No padding here: the decoded planes are tightly packed and replace the vectors whole, so
        // the stride must be the width.
        Picture p(w, h, 0);
        p.y = coded[f].y;
        p.u = coded[f].u;
        p.v = coded[f].v;
        before += Blockiness(p);
        psnrBefore += testpic::Psnr(p.y.data(), w, source[f].y.data(), w, w, h);
        ASSERT_TRUE(p.Run(r, {128, 255}, true, true, false));
        after += Blockiness(p);
        psnrAfter += testpic::Psnr(p.y.data(), w, source[f].y.data(), w, w, h);
    }
    std::printf("blockiness %.3f -> %.3f, luma PSNR %.2f -> %.2f dB (mean of %d frames)\n",
                before / frames, after / frames, psnrBefore / frames, psnrAfter / frames, frames);
    // Both sums cover the same frames, so the ratio is that of the means: 1.50 would have to fall
    // below 1.35.
    EXPECT_LT(after, before * 0.9);
    // Guards against removing edges by plain blurring. These are sums over ten frames, so the 0.5
    // dB allowance amounts to 0.05 dB in the mean.
    EXPECT_GT(psnrAfter, psnrBefore - 0.5);
}

}  // namespace
