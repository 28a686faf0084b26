// Every SIMD kernel against its C reference, through one machinery: the same
// random inputs, odd widths and real picture widths, unaligned rows, exact
// input ends and guarded outputs. A family's own tests check what its
// kernels compute; this one holds the fast forms to the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checkasm/checkasm.h"
#include "kernels/artifact_reducer.h"
#include "kernels/motion_search.h"
#include "kernels/polyphase_scaler.h"
#include "kernels/scratch_blur.h"
#include "kernels/sharpener.h"
#include "kernels/strong_deblock.h"
#include "light/kvlx3.h"
#include "mainproc/analyzer_kernels.h"
#include "mainproc/content_analyzer.h"
#include "mainproc/deinterlace_kernels.h"
#include "mainproc/detail_smoother.h"
#include "mainproc/interp_kernels.h"
#include "mainproc/linear_blend.h"
#include "mainproc/pixel_converter.h"
#include "platform/platform.h"

namespace {

using checkasm::Content;
using checkasm::ForEachCase;
using checkasm::Geometry;
using checkasm::In;
using checkasm::Misalign;
using checkasm::Out;
using checkasm::Pair;
using checkasm::Plane;
using checkasm::Rng;
using checkasm::Same;
using checkasm::Widths;

using Bytes = Plane<uint8_t>;
using Words = Plane<int16_t>;

// An input row of w samples in lo..hi.
template <class T = uint8_t>
Plane<T> InputRow(int w, Content c, Rng& rng, int lo = 0, int hi = 255, int k = 0) {
    // The row is made as large as w and no larger, and k only feeds the start offset. A test that
    // needs several rows of one width passes 0, 1, 2 and so on, so that its inputs do not all ask
    // for the same alignment.
    Plane<T> p(In(w, 1, Misalign<T>(w + k)));
    p.Fill(rng, c, lo, hi);
    return p;
}

// An input block of w x rows samples at a row stride of `stride` elements,
// ending `tail` elements after the last row's width.
Bytes InputBlock(int w, int rows, int stride, int tail, Content c, Rng& rng, int k = 0) {
    // The gap after each row is stride - w, so the stride must be at least w. With a tail of 0 the
    // last row has no gap behind it, and with -1 it even lacks its last column. A 17 x 16 block
    // with tail -1 thus ends at column 15 of row 15, while rows 0 to 14 hold column 16.
    Bytes p(Geometry{.width = w,
                     .rows = rows,
                     .after = stride - w,
                     .tail = tail,
                     .guarded = false,
                     .misalign = Misalign<uint8_t>(stride + k)});
    p.Fill(rng, c, 0, 255);
    return p;
}

// Short small-block cases: strides from the block width up, odd ones, every
// alignment.
std::vector<int> BlockStrides(int minimum) {
    // The steps (k * 7) % 23 run 0, 7, 14, 21, 5, 12, 19, 3, 10, 17, 1, 8, all different because 7
    // and 23 share no factor. From a minimum of 16 this gives 16, 23, 30, 37, 21 and so on,
    // followed by 1920 as a picture-sized stride. Some tests use the values as a plain case number
    // instead of a stride.
    std::vector<int> s;
    for (int k = 0; k < 12; ++k) s.push_back(minimum + (k * 7) % 23);
    s.push_back(1920);
    return s;
}

// ---- motion search -------------------------------------------------------

// The SSE2 and AVX2 tables, each against the C reference (the AVX2 one only
// on a CPU that runs it).
void CheckMotionKernels(const std::string& form, const MotionKernels& S) {
    // The reference table is fetched once and both forms then read the very same input blocks, so
    // a difference in a result can only come from the kernel. These kernels return numbers or fill
    // small arrays, which is why the checks compare values and need no output planes.
    const MotionKernels& C = GetMotionKernels(false);
    ForEachCase(form + " sad16x16", BlockStrides(16), [&](int stride, Content c, Rng& rng) {
        const Bytes a = InputBlock(16, 16, stride, 0, c, rng);
        // The extra 3 shifts the argument of the misalignment, so the two blocks of a comparison
        // need not start at the same offset, although they must share one stride.
        const Bytes b = InputBlock(16, 16, stride, 0, c, rng, 3);
        ASSERT_EQ(C.sad16x16(a.Row(), b.Row(), stride), S.sad16x16(a.Row(), b.Row(), stride));
    });
    // Up to eight positions of a 24 x 24 area, its bottom-right one (the
    // area's last byte) among them, against one block.
    ForEachCase(form + " sads16x16", BlockStrides(24), [&](int stride, Content c, Rng& rng) {
        const Bytes cur = InputBlock(16, 16, stride, 0, c, rng);
        const Bytes area = InputBlock(24, 24, stride, 0, c, rng, 5);
        // Each count from 1 to 8 gets its own run, so full batches and leftovers are both reached.
        // Offsets go from 0 to 8 in each direction because 8 + 16 = 24 is the side of the area.
        // The last position always takes the corner, whatever n is, so the end of the area is
        // touched in every round.
        for (int n = 1; n <= 8; ++n) {
            const uint8_t* refs[8];
            for (int i = 0; i < n; ++i)
                refs[i] = i == n - 1 ? area.Row(8) + 8 : area.Row(rng.Int(0, 8)) + rng.Int(0, 8);
            // Only the first n entries are compared. The rest of both arrays is never set here and
            // must not be looked at.
            int want[8], got[8];
            C.sads16x16(cur.Row(), refs, n, stride, want);
            S.sads16x16(cur.Row(), refs, n, stride, got);
            for (int i = 0; i < n; ++i) ASSERT_EQ(want[i], got[i]) << "position " << i << " of " << n;
        }
    });
    // The activity reads column n on all rows but the last.
    ForEachCase(form + " activity16", BlockStrides(17), [&](int stride, Content c, Rng& rng) {
        // Column 16 exists for rows 0 to 14 only. The tail of -1 takes it away from row 15, so a
        // vector load that covers 17 columns there would run past the end of the input.
        const Bytes p = InputBlock(17, 16, stride, -1, c, rng);
        ASSERT_EQ(C.activity16(p.Row(), stride), S.activity16(p.Row(), stride));
    });
    ForEachCase(form + " activity8", BlockStrides(9), [&](int stride, Content c, Rng& rng) {
        const Bytes p = InputBlock(9, 8, stride, -1, c, rng);
        ASSERT_EQ(C.activity8(p.Row(), stride), S.activity8(p.Row(), stride));
    });
    // The general form takes its size as an argument, so sizes 2 to 17 include 8 and 16, which
    // also have kernels of their own, and one size beyond them. Two strides per size are used, the
    // tightest possible (n + 1) and one with a gap of five.
    for (int n = 2; n <= 17; ++n)
        ForEachCase(form + " activity n " + std::to_string(n), {n + 1, n + 6},
                    [&](int stride, Content c, Rng& rng) {
                        const Bytes p = InputBlock(n + 1, n, stride, -1, c, rng);
                        ASSERT_EQ(C.activity(p.Row(), stride, n), S.activity(p.Row(), stride, n));
                    });
}

TEST(Checkasm, MotionKernels) {
    CheckMotionKernels("sse2", GetMotionKernelsSse2());
    // A failed ASSERT leaves only the function or lambda it stands in, not the test that called
    // it. Without this line the AVX2 table would still be run after the SSE2 one had already
    // failed.
    if (::testing::Test::HasFatalFailure()) return;
    // The AVX2 getter returns a pointer that is null when the table is not available, so it must
    // be tested before it is dereferenced. The SSE2 comparison has already run by the time the
    // test is marked as skipped.
    if (!GetMotionKernelsAvx2()) GTEST_SKIP() << "no AVX2";
    CheckMotionKernels("avx2", *GetMotionKernelsAvx2());
}

TEST(Checkasm, MotionKernelsBestForm) {
    const MotionKernels* avx2 = GetMotionKernelsAvx2();
    // The table must be offered exactly when the processor reports AVX2: a table on a processor
    // without it fails here, and so does a missing table on one that has it.
    EXPECT_EQ(avx2 != nullptr, vxp::CpuHasAvx2());
    // Addresses are compared, not contents. The selector has to hand out the AVX2 table itself, or
    // the SSE2 one where there is no AVX2, so the kernels compared in the previous test are the
    // ones other callers get.
    EXPECT_EQ(&GetMotionKernels(true), avx2 ? avx2 : &GetMotionKernelsSse2());
}

// ---- separable blurs -----------------------------------------------------

TEST(Checkasm, BlurKernels) {
    const BlurKernels& C = GetBlurKernels(false);
    const BlurKernels& S = GetBlurKernels(true);
    // Each blur kernel takes the box or binomial choice as a run-time flag, so both settings have
    // to be run through every function, and the kind goes into the case name to tell them apart.
    for (bool box : {false, true}) {
        const std::string kind = box ? " box" : " binomial";
        ForEachCase("horizontal3" + kind, Widths(), [&](int w, Content c, Rng& rng) {
            const Bytes src = InputRow(w, c, rng);
            // The horizontal pass writes 16-bit samples that are not scaled back to bytes, so its
            // output plane is int16_t. The vertical pass takes such rows and returns bytes.
            Pair<int16_t> out(Out(w, 1, Misalign<int16_t>(w)));
            C.horizontal3(src.Row(), out.ref.Row(), w, box);
            S.horizontal3(src.Row(), out.simd.Row(), w, box);
            ASSERT_TRUE(Same(out));
        });
        ForEachCase("horizontal5" + kind, Widths(), [&](int w, Content c, Rng& rng) {
            const Bytes src = InputRow(w, c, rng);
            Pair<int16_t> out(Out(w, 1, Misalign<int16_t>(w)));
            C.horizontal5(src.Row(), out.ref.Row(), w, box);
            S.horizontal5(src.Row(), out.simd.Row(), w, box);
            ASSERT_TRUE(Same(out));
        });
        // Vertical inputs span what the horizontal pass can produce.
        for (int taps : {3, 5}) {
            // The top value is 255 times the sum of the weights: 3 x 255 = 765 and 5 x 255 = 1275
            // for the boxes, 4 x 255 = 1020 and 16 x 255 = 4080 for the binomials. Larger inputs
            // could never come from the horizontal pass and might make the two forms differ where
            // no picture would.
            const int top = taps == 3 ? (box ? 3 : 4) * 255 : (box ? 5 : 16) * 255;
            ForEachCase("vertical" + std::to_string(taps) + kind, Widths(),
                        [&](int w, Content c, Rng& rng) {
                            std::vector<Words> rows;
                            for (int k = 0; k < taps; ++k)
                                rows.push_back(InputRow<int16_t>(w, c, rng, 0, top, k));
                            const int16_t* r[5];
                            // Pointers are taken in a second loop, after the last push_back,
                            // because the vector may move its planes while it grows. With three
                            // taps only r[0] to r[2] are set, so a three-tap kernel must not touch
                            // the other two.
                            for (int k = 0; k < taps; ++k) r[k] = rows[k].Row();
                            Pair<uint8_t> dst(Out(w, 1, Misalign<uint8_t>(w)));
                            (taps == 3 ? C.vertical3 : C.vertical5)(r, dst.ref.Row(), w, box);
                            (taps == 3 ? S.vertical3 : S.vertical5)(r, dst.simd.Row(), w, box);
                            ASSERT_TRUE(Same(dst));
                        });
        }
    }
}

// ---- sharpener -------------------------------------------------------------

TEST(Checkasm, SharpenerKernels) {
    // The fast table is whichever one the library picks for this processor, so unlike the motion
    // test this one does not run every vector form on a machine that has several.
    const SharpenerKernels& C = SharpenerKernelsC();
    const SharpenerKernels& S = SharpenerKernelsBest();
    ForEachCase("blurRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes y = InputRow(w, c, rng);
        Pair<int16_t> b(Out(w, 1, Misalign<int16_t>(w)));
        C.blurRow(y.Row(), b.ref.Row(), w);
        S.blurRow(y.Row(), b.simd.Row(), w);
        ASSERT_TRUE(Same(b));
    });
    ForEachCase("sumRows", Widths(), [&](int w, Content c, Rng& rng) {
        // The inputs stop at 1020, which is 4 x 255, since these rows stand for blurred picture
        // rows and not for arbitrary 16-bit data. The indices 0 to 2 vary the alignment of the
        // three rows.
        const Words a = InputRow<int16_t>(w, c, rng, 0, 1020, 0);
        const Words m = InputRow<int16_t>(w, c, rng, 0, 1020, 1);
        const Words b = InputRow<int16_t>(w, c, rng, 0, 1020, 2);
        Pair<int16_t> v(Out(w, 1, Misalign<int16_t>(w + 3)));
        C.sumRows(a.Row(), m.Row(), b.Row(), v.ref.Row(), w);
        S.sumRows(a.Row(), m.Row(), b.Row(), v.simd.Row(), w);
        ASSERT_TRUE(Same(v));
    });
    // The blurred rows come from five picture rows, as the sharpener makes
    // them; the middle row is sharpened in place.
    ForEachCase("sharpenRow", Widths(), [&](int w, Content c, Rng& rng) {
        Bytes pic(In(w, 5, Misalign<uint8_t>(w)));
        pic.Fill(rng, c, 0, 255);
        std::vector<Words> b, v;
        for (int k = 0; k < 5; ++k) {
            b.emplace_back(In(w));
            // Both the blurred rows and the sums below come from the C kernels alone. The two
            // sharpening forms therefore start from identical inputs, and a difference in blurRow
            // or sumRows cannot show up here as one in sharpenRow.
            C.blurRow(pic.Row(k), b[k].Row(), w);
        }
        for (int k = 0; k < 3; ++k) {
            v.emplace_back(In(w, 1, Misalign<int16_t>(w + k)));
            // Each sum covers three neighbouring blurred rows: v[0] rows 0 to 2, v[1] rows 1 to 3,
            // v[2] rows 2 to 4. So v[1] is centred on picture row 2, the one sharpened, with v[0]
            // and v[2] for the lines above and below it.
            C.sumRows(b[k].Row(), b[k + 1].Row(), b[k + 2].Row(), v[k].Row(), w);
        }
        // The list holds both ends of the tested range, 1 and 127, a middle value and one random
        // value from 2 to 126, drawn once per case before the loop starts.
        for (int scale : {1, 32, 127, rng.Int(2, 126)}) {
            Pair<uint8_t> y(Out(w, 1, Misalign<uint8_t>(w + 1)),
                            [&](int x, int) { return pic.At(x, 2); });
            C.sharpenRow(y.ref.Row(), v[0].Row(), v[1].Row(), v[2].Row(), w, scale);
            S.sharpenRow(y.simd.Row(), v[0].Row(), v[1].Row(), v[2].Row(), w, scale);
            ASSERT_TRUE(Same(y)) << "scale " << scale;
            // The kernels write over their input, so the level-keeping form needs a new pair that
            // starts from the untouched picture row again. Reusing y would feed it samples that
            // were already sharpened.
            Pair<uint8_t> k(Out(w, 1, Misalign<uint8_t>(w + 1)),
                            [&](int x, int) { return pic.At(x, 2); });
            C.sharpenRowKeepingLevel(k.ref.Row(), v[0].Row(), v[1].Row(), v[2].Row(), w, scale);
            S.sharpenRowKeepingLevel(k.simd.Row(), v[0].Row(), v[1].Row(), v[2].Row(), w, scale);
            ASSERT_TRUE(Same(k)) << "level keeping, scale " << scale;
        }
    });
}

// ---- artefact reducer ------------------------------------------------------

// Picture samples near (x, y) of a blocky picture with gentle slopes, where
// the block-edge filters and the blends find their cases.
int EdgeSample(Rng& rng, Content c, int x, int y, int level) {
    // Noise and extremes pass straight through the general generator and keep the full 0 to 255
    // range. All other contents get the block pattern below.
    if (c == Content::kNoise || c == Content::kExtremes)
        return checkasm::ContentValue(c, rng, x, y, 0, 255, level);
    const int step = c == Content::kBlocky ? 8 : 24;
    // Multiplying the block number scatters it, the shift keeps the top six bits, and % 9 leaves 0
    // to 8. With level 0, block (0, 0) gives 0 and its right neighbour, number 31, gives 10 % 9 =
    // 1, so at step 24 the bases are 100 and 106. Steps reach 16 at step 8 and 48 at step 24. The
    // slope adds at most 2 across a block, and the jitter 1 either way.
    const uint32_t block = static_cast<uint32_t>((x / 8) * 31 + (y / 8) * 17 + level);
    return std::clamp(100 + static_cast<int>((block * 2654435761u >> 26) % 9) * step / 4 +
                          (x % 8) / 3 + rng.Int(-1, 1),
                      0, 255);
}

// One body serves the SSE2 and the AVX2 table. The edge filters, the dering filter and the blends
// work in place, so each comparison starts both forms from equal copies and then compares the
// whole planes, including samples that should have stayed as they were.
void CheckReducerKernels(const ReducerKernels& S) {
    const ReducerKernels& C = ReducerKernelsC();
    int edgeChanges = 0;
    auto edgePicture = [&](int w, int rows, Content c, Rng& rng) {
        // The level is drawn once per picture and shifts every block number alike, so the pattern
        // differs between pictures but is consistent within one.
        const int level = rng.Int(0, 1000);
        return Pair<uint8_t>(Out(w, rows, Misalign<uint8_t>(w)),
                             [&](int x, int y) { return EdgeSample(rng, c, x, y, level); });
    };
    auto countChange = [&](const Bytes& before, const Bytes& after) {
        // The counter goes up when the reference filter altered the picture at all. It is shared
        // by the four edge tests and checked once after them.
        edgeChanges += !Same(before, after);
    };
    ForEachCase("verticalEdge4", BlockStrides(8), [&](int k, Content c, Rng& rng) {
        Pair<uint8_t> p = edgePicture(8, 4, c, rng);
        const Bytes start(p.ref);
        // Here k is no stride but a source of qp values. From a minimum of 8 it gives 8, 15, 22,
        // 29 and other values below 32, which pass unchanged, while 1920 % 32 adds the case of qp
        // 0.
        const int qp = k % 32;
        // The pointer names the first column to the right of the edge, so the filter has four
        // columns on either side in this 8-wide picture. A copy of the start was taken before,
        // since the call overwrites it.
        C.verticalEdge4(p.ref.Row() + 4, p.ref.StrideBytes(), qp);
        S.verticalEdge4(p.simd.Row() + 4, p.simd.StrideBytes(), qp);
        ASSERT_TRUE(Same(p)) << "qp " << qp;
        countChange(start, p.ref);
    });
    ForEachCase("horizontalEdge4", BlockStrides(4), [&](int k, Content c, Rng& rng) {
        Pair<uint8_t> p = edgePicture(4, 8, c, rng);
        const Bytes start(p.ref);
        const int qp = k % 32;
        // Row 4 is the first line below the edge. The picture holds four lines above and four from
        // there on, so the filter may reach at most that far each way.
        C.horizontalEdge4(p.ref.Row(4), p.ref.StrideBytes(), qp);
        S.horizontalEdge4(p.simd.Row(4), p.simd.StrideBytes(), qp);
        ASSERT_TRUE(Same(p)) << "qp " << qp;
        countChange(start, p.ref);
    });
    ForEachCase("horizontalEdgeRow", Widths(4, 4), [&](int w, Content c, Rng& rng) {
        // Each qp gets a newly drawn picture, because the filter has changed the previous one. The
        // fixed values cover both ends, 0 and 31, and the random one falls between them.
        for (int qp : {0, 1, 8, 31, rng.Int(2, 30)}) {
            Pair<uint8_t> p = edgePicture(w, 8, c, rng);
            const Bytes start(p.ref);
            C.horizontalEdgeRow(p.ref.Row(4), p.ref.StrideBytes(), w, qp);
            S.horizontalEdgeRow(p.simd.Row(4), p.simd.StrideBytes(), w, qp);
            ASSERT_TRUE(Same(p)) << "qp " << qp;
            countChange(start, p.ref);
        }
    });
    ForEachCase("verticalEdgeRows", Widths(4, 4), [&](int w, Content c, Rng& rng) {
        for (int qp : {0, 1, 8, 31, rng.Int(2, 30)}) {
            Pair<uint8_t> p = edgePicture(w, 4, c, rng);
            const Bytes start(p.ref);
            // Unlike the single-edge form, this call gets the start of the rows and the whole
            // width, and finds the edges along the row itself. Only four lines are given, so it
            // must not touch a fifth.
            C.verticalEdgeRows(p.ref.Row(), p.ref.StrideBytes(), w, qp);
            S.verticalEdgeRows(p.simd.Row(), p.simd.StrideBytes(), w, qp);
            ASSERT_TRUE(Same(p)) << "qp " << qp;
            countChange(start, p.ref);
        }
    });
    // If every picture were left alone by the filters, all comparisons above would pass without
    // testing any filtering. This demands that the reference changed at least one of them.
    EXPECT_GT(edgeChanges, 0) << "no input reached the edge filters";

    ForEachCase("blockRange8x8", BlockStrides(8), [&](int stride, Content c, Rng& rng) {
        const Bytes p = InputBlock(8, 8, stride, 0, c, rng);
        // Index 0 holds the reference's results and index 1 those of the fast form. Both outputs
        // are checked, so a kernel that gets only one of the two right still fails.
        int r[2], m[2];
        C.blockRange8x8(p.Row(), stride, &r[0], &m[0]);
        S.blockRange8x8(p.Row(), stride, &r[1], &m[1]);
        ASSERT_EQ(r[0], r[1]);
        ASSERT_EQ(m[0], m[1]);
    });
    ForEachCase("blockRanges16x16", BlockStrides(16), [&](int stride, Content c, Rng& rng) {
        const Bytes p = InputBlock(16, 16, stride, 0, c, rng);
        // One call on a 16 x 16 block returns four results of each kind, compared entry by entry
        // so that the order of the blocks has to match too.
        int r[2][4], m[2][4];
        C.blockRanges16x16(p.Row(), stride, r[0], m[0]);
        S.blockRanges16x16(p.Row(), stride, r[1], m[1]);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(r[0][k], r[1][k]) << "block " << k;
            ASSERT_EQ(m[0][k], m[1][k]) << "block " << k;
        }
    });

    // Every block position of small planes: the border samples are repeated
    // at the plane's edges, read directly inside.
    const int planes[][2] = {{8, 8}, {16, 8}, {24, 16}, {40, 24}};
    // In the 8 x 8 plane the single block touches all four borders. Only the 40 x 24 plane, with 5
    // x 3 blocks, has blocks with neighbours on every side: those at x = 8, 16 and 24 with y = 8.
    for (const auto& size : planes)
        ForEachCase(
            "dering8x8 " + std::to_string(size[1]) + " rows", {size[0]},
            [&](int w, Content c, Rng& rng) {
                const int h = size[1];
                const int level = rng.Int(0, 1000);
                for (int y = 0; y < h; y += 8)
                    for (int x = 0; x < w; x += 8) {
                        // The plane is rebuilt for every block position, because the filter writes
                        // in place and an earlier block's output would otherwise become the next
                        // one's border.
                        Pair<uint8_t> p(Out(w, h, Misalign<uint8_t>(x + y)), [&](int i, int j) {
                            return EdgeSample(rng, c, i, j, level);
                        });
                        // Half of the thresholds are random and may lie far outside the block's
                        // samples. The other half equal the block's own top left sample, which
                        // puts the threshold inside its range, where samples fall on both sides.
                        // It must be read before the filter runs.
                        const int thr = rng.Chance(50) ? rng.Int(0, 255) : p.ref.At(x, y);
                        // Four in five values stay between 1 and 16, and the rest go up to 300 to
                        // reach whatever limits the kernels apply to large strengths.
                        const int qp = rng.Chance(80) ? rng.Int(1, 16) : rng.Int(17, 300);
                        C.dering8x8(&p.ref.At(x, y), p.ref.StrideBytes(), thr, qp, w, h, x, y);
                        S.dering8x8(&p.simd.At(x, y), p.simd.StrideBytes(), thr, qp, w, h, x, y);
                        ASSERT_TRUE(Same(p))
                            << "block " << x << "," << y << " thr " << thr << " qp " << qp;
                    }
            });

    // Blends: the previous picture differs by amounts on both sides of every
    // threshold.
    auto previous = [](Rng& rng, int v) {
        // Differences of 0 to 8 come up 40% of the time, 9 to 33 in 60% of the rest (36%), and 80
        // in the remaining 24%. The sign is random, and the clamp can shrink a difference: a
        // sample of 10 less 80 becomes 0, which leaves 10.
        const int d = rng.Chance(40) ? rng.Int(0, 8) : rng.Chance(60) ? rng.Int(9, 33) : 80;
        return std::clamp(v + (rng.Chance(50) ? d : -d), 0, 255);
    };
    // Pairs each reference with its fast form and block size, so that one loop body can test all
    // four blends. The two members must come from the same field of the two tables.
    struct Block {
        const char* name;
        void (*c)(uint8_t*, const uint8_t*, int, int);
        void (*s)(uint8_t*, const uint8_t*, int, int);
        int n;
    } blocks[] = {{"blendStrong16x16", C.blendStrong16x16, S.blendStrong16x16, 16},
                  {"blendStrong8x8", C.blendStrong8x8, S.blendStrong8x8, 8},
                  {"blendWeak16x16", C.blendWeak16x16, S.blendWeak16x16, 16},
                  {"blendWeak8x8", C.blendWeak8x8, S.blendWeak8x8, 8}};
    for (const Block& b : blocks)
        ForEachCase(b.name, BlockStrides(1), [&](int k, Content c, Rng& rng) {
            Pair<uint8_t> cur(Out(b.n, b.n, Misalign<uint8_t>(k)));
            cur.ref.Fill(rng, c, 0, 255);
            // Only the reference plane is filled from the generator. The other copies it sample by
            // sample, because a second Fill would draw new random numbers and the two forms would
            // start from different pictures.
            cur.simd.Set([&](int x, int y) { return cur.ref.At(x, y); });
            // The reference block at the same stride, ending with its last row.
            Bytes ref(Geometry{.width = b.n,
                               .rows = b.n,
                               .after = cur.ref.Stride() - b.n,
                               .tail = 0,
                               .guarded = false,
                               .misalign = Misalign<uint8_t>(k + 1)});
            // The setter also visits the gap between rows, where x is b.n or more. Those samples
            // get random values instead of neighbours of the current picture, and there is no
            // current sample to derive them from.
            ref.Set([&](int x, int y) {
                return x < b.n ? previous(rng, cur.ref.At(x, y)) : rng.Int(0, 255);
            });
            // The strength 255 is used whenever k is a multiple of 3, as with 15, 6, 18, 9 and
            // 1920. The other cases draw 1 to 64.
            const int s = k % 3 == 0 ? 255 : rng.Int(1, 64);
            b.c(cur.ref.Row(), ref.Row(), cur.ref.StrideBytes(), s);
            b.s(cur.simd.Row(), ref.Row(), cur.simd.StrideBytes(), s);
            ASSERT_TRUE(Same(cur)) << "s " << s;
        });
    // The row blends take a width in the last argument, where the block blends above take the
    // strength, and their third argument is the strength instead of a stride. The signatures are
    // alike, so the compiler would not notice a mix-up.
    struct Row {
        const char* name;
        void (*c)(uint8_t*, const uint8_t*, int, int);
        void (*s)(uint8_t*, const uint8_t*, int, int);
    } rows[] = {{"blendNoMotionLuma", C.blendNoMotionLuma, S.blendNoMotionLuma},
                {"blendNoMotionChroma", C.blendNoMotionChroma, S.blendNoMotionChroma}};
    for (const Row& r : rows)
        ForEachCase(r.name, Widths(), [&](int w, Content c, Rng& rng) {
            const Bytes cur = InputRow(w, c, rng);
            Bytes prev(In(w, 1, Misalign<uint8_t>(w + 7)));
            prev.Set([&](int x, int) { return previous(rng, cur.Row()[x]); });
            for (int s : {1, 4, 20, 255, rng.Int(2, 60)}) {
                // The output starts as a copy of the current row for every strength, since the
                // blend reads and overwrites it. The previous row is only read and stays the same
                // for all strengths of a case.
                Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w)),
                                  [&](int x, int) { return cur.Row()[x]; });
                r.c(out.ref.Row(), prev.Row(), s, w);
                r.s(out.simd.Row(), prev.Row(), s, w);
                ASSERT_TRUE(Same(out)) << "s " << s;
            }
        });
}

TEST(Checkasm, ReducerKernels) { CheckReducerKernels(ReducerKernelsSse2()); }

TEST(Checkasm, ReducerKernelsAvx2) {
    // A null table means there is nothing to compare on this processor, so the test is skipped
    // before the pointer is dereferenced.
    if (!ReducerKernelsAvx2()) GTEST_SKIP() << "the processor does not run AVX2";
    CheckReducerKernels(*ReducerKernelsAvx2());
}

// ---- strong deblocker --------------------------------------------------------

// The vector pass against the one-line-at-a-time reference, with and
// without a motion field, on and off the 8x8 grid.
TEST(Checkasm, StrongDeblocker) {
    ForEachCase("strong deblock", Widths(), [&](int w, Content c, Rng& rng) {
        const int h = w > 70 ? 16 : 24;
        const int level = rng.Int(0, 1000);
        // One record is kept per whole 16 x 16 block. A 40 x 24 picture has 2 x 1 records, which
        // leaves its last 8 columns and 8 rows without one, and a width below 16 gives an empty
        // field.
        std::vector<BlockMotionRecord> field(static_cast<size_t>(w / 16) * (h / 16));
        for (auto& r : field) r = BlockMotionRecord{0, rng.Int(-10, 10), rng.Int(-4, 4), 0, 0, 0};
        // The motion field counts only on the grid at (0, 0).
        const int cases[][3] = {{0, 0, 0}, {0, 0, 1}, {4, 4, 0}, {3, 5, 0}};
        for (const auto& off : cases) {
            const bool motion = off[2] != 0;
            // Noise is divided by 8 and lifted by 100, so 0 to 255 becomes 100 to 131. Full-range
            // noise would have jumps too large for a filter that looks for mild steps. The other
            // contents are used as generated.
            Pair<uint8_t> p(Out(w, h, Misalign<uint8_t>(w)), [&](int x, int y) {
                return EdgeSample(rng, c, x, y, level) / (c == Content::kNoise ? 8 : 1) +
                       (c == Content::kNoise ? 100 : 0);
            });
            CStrongDeblocker d;
            // The size and stride are set before either pass runs. Both passes use the same object
            // and one stride, so the two planes of the pair must be laid out alike.
            ASSERT_TRUE(d.SetSize(w, h, p.ref.Stride()));
            // An empty field is passed as null, the same as having no motion at all, so for widths
            // under 16 the motion case repeats the plain one.
            const BlockMotionRecord* m = motion && !field.empty() ? field.data() : nullptr;
            d.ProcessReference(p.ref.Row(), m, off[0], off[1]);
            d.Process(p.simd.Row(), m, off[0], off[1]);
            ASSERT_TRUE(Same(p)) << "offset " << off[0] << "," << off[1] << " motion " << motion;
        }
    });
}

// ---- polyphase scaler --------------------------------------------------------

TEST(Checkasm, PolyphaseScaler) {
    // Each output width from a smaller and from a larger source, with the
    // whole picture (type 0 and the unprocessed picture's 5), the split
    // halves (1, 2) and the moved centre (3, 4).
    ForEachCase("scaler", Widths(), [&](int w, Content c, Rng& rng) {
        // Every filter, type and size for each width: two contents are enough.
        if (c != Content::kNoise && c != Content::kSmooth) return;
        // Each entry is source width, source height, output width and output height. For w = 100
        // they are 53 x 9 to 100 x 7 and 137 x 5 to 100 x 11, so the picture grows in one
        // direction while it shrinks in the other. The floor of 4 keeps the source from becoming
        // too narrow at tiny widths.
        const int sizes[][4] = {{std::max(4, w / 2 + 3), 9, w, 7}, {w + w / 3 + 4, 5, w, 11}};
        for (const auto& s : sizes) {
            Bytes src(Geometry{.width = s[0],
                               .rows = s[1],
                               .after = 3,
                               .tail = 0,
                               .guarded = false,
                               .misalign = Misalign<uint8_t>(w)});
            src.Fill(rng, c, 0, 255);
            // The scaler wants the output stride when it is configured, before any output exists.
            // A throwaway plane of the same size supplies it, which relies on the stride being the
            // same whatever the misalignment of the real planes below.
            const int dstStride = Plane<uint8_t>(Out(s[2], s[3])).Stride();
            CPolyphaseScaler scaler[2];
            for (int k = 0; k < 2; ++k) {
                // The first scaler runs the reference kernels and the second the fast ones.
                // Everything else about their set-up is identical, and the choice is made before
                // Configure.
                scaler[k].UseReferenceKernels(k == 0);
                ASSERT_TRUE(scaler[k].Configure(s[0], s[1], src.Stride(), src.Stride(), s[2], s[3],
                                                dstStride));
            }
            // The processed picture's filters take types 0 to 4, the
            // unprocessed picture's bilinear 1 to 5.
            for (int op = 0; op < 4; ++op)
                for (int type : op < 3 ? std::vector<int>{0, 1, 3} : std::vector<int>{2, 4, 5}) {
                    Pair<uint8_t> dst(Out(s[2], s[3], Misalign<uint8_t>(w + 1)));
                    Bytes* out[2] = {&dst.ref, &dst.simd};
                    for (int k = 0; k < 2; ++k) {
                        uint8_t* d = out[k]->Row();
                        // Operations 0 to 2 run with types 0, 1 and 3, and the bilinear one with
                        // 2, 4 and 5. That makes 12 runs for each pair of sizes, each into a new
                        // pair of outputs.
                        if (op == 0) scaler[k].Scale8Tap(src.Row(), d, type);
                        if (op == 1) scaler[k].Scale(src.Row(), d, 0, type);
                        if (op == 2) scaler[k].Scale(src.Row(), d, 1, type);
                        if (op == 3) scaler[k].ScaleBilinear(src.Row(), d, type);
                    }
                    ASSERT_TRUE(Same(dst)) << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3]
                                           << " operation " << op << " type " << type;
                }
        }
    });
}

// ---- deinterlacer --------------------------------------------------------------

TEST(Checkasm, DeinterlaceKernels) {
    DeinterlaceKernels C, S;
    InitDeinterlaceKernelsC(&C);
    InitDeinterlaceKernelsC(&S);
    // The order matters: S is first filled with the C functions and then overlaid. An entry that
    // the SSE2 set-up does not replace stays a valid C function, while the opposite order would
    // wipe out the fast ones.
    InitDeinterlaceKernelsSSE2(&S);
    ForEachCase("blendRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = InputRow(w, c, rng, 0, 255, 0), m = InputRow(w, c, rng, 0, 255, 1),
                    b = InputRow(w, c, rng, 0, 255, 2);
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 3)));
        C.blendRow(out.ref.Row(), a.Row(), m.Row(), b.Row(), w);
        S.blendRow(out.simd.Row(), a.Row(), m.Row(), b.Row(), w);
        ASSERT_TRUE(Same(out));
    });
    ForEachCase("motionRow", Widths(), [&](int w, Content c, Rng& rng) {
        // The four rows get the indices 0 to 3 for their alignment, and their pointers are taken
        // only once all of them are in the vector.
        std::vector<Bytes> in;
        for (int k = 0; k < 4; ++k) in.push_back(InputRow(w, c, rng, 0, 255, k));
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 5)));
        C.motionRow(out.ref.Row(), in[0].Row(), in[1].Row(), in[2].Row(), in[3].Row(), w);
        S.motionRow(out.simd.Row(), in[0].Row(), in[1].Row(), in[2].Row(), in[3].Row(), w);
        ASSERT_TRUE(Same(out));
    });
    // The three directional filters share one argument structure, so a table of name, reference
    // and fast form lets a single body test them on the same kinds of input.
    struct Directional {
        const char* name;
        void (*c)(const DirectionalRowArgs&);
        void (*s)(const DirectionalRowArgs&);
    } directional[] = {{"frameRow", C.frameRow, S.frameRow},
                       {"fieldRow", C.fieldRow, S.fieldRow},
                       {"weightedRow", C.weightedRow, S.weightedRow}};
    for (const Directional& d : directional)
        ForEachCase(d.name, Widths(), [&](int w, Content c, Rng& rng) {
            // The field lines are read two samples to each side.
            Bytes lines[2] = {Bytes(Geometry{.width = w,
                                             .before = 2,
                                             .after = 2,
                                             .guarded = false,
                                             .misalign = Misalign<uint8_t>(w)}),
                              Bytes(Geometry{.width = w,
                                             .before = 2,
                                             .after = 2,
                                             .guarded = false,
                                             .misalign = Misalign<uint8_t>(w + 1)})};
            lines[0].Fill(rng, c, 0, 255);
            lines[1].Fill(rng, c, 0, 255);
            const Bytes line = InputRow(w, c, rng, 0, 255, 2);
            // Motion mostly around the mixing thresholds, some of it large.
            Bytes motion(In(w, 1, Misalign<uint8_t>(w + 3)));
            // Four in five motion values lie between 0 and 12, where small differences decide how
            // the kernels mix. Purely random bytes would fall there only about one time in twenty.
            motion.Set([&](int, int) { return rng.Chance(80) ? rng.Int(0, 12) : rng.Int(0, 255); });
            // One flag byte covers 16 samples, rounded up so that a partial group at the end has
            // its own: 17 samples need two. The flags are only ever 0 or 255.
            Bytes still(In((w + 15) / 16, 1, Misalign<uint8_t>(w + 4)));
            still.Set([&](int, int) { return rng.Chance(50) ? 255 : 0; });
            Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 5)));
            d.c({out.ref.Row(), lines[0].Row(), lines[1].Row(), line.Row(), motion.Row(),
                 still.Row(), w});
            d.s({out.simd.Row(), lines[0].Row(), lines[1].Row(), line.Row(), motion.Row(),
                 still.Row(), w});
            ASSERT_TRUE(Same(out));
        });
    ForEachCase("temporalRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = InputRow(w, c, rng, 0, 255, 0);
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w)), [&](int x, int) { return a.Row()[x]; });
        // The previous row is a pair as well, because it is compared after the call along with the
        // output. A fast form that returned the right picture but left a different history would
        // otherwise go unnoticed until the next frame.
        Pair<uint8_t> prev(Out(w, 1, Misalign<uint8_t>(w + 1)), [&](int x, int) {
            return std::clamp(a.Row()[x] + rng.Int(-12, 12), 0, 255);
        });
        C.temporalRow(out.ref.Row(), prev.ref.Row(), w);
        S.temporalRow(out.simd.Row(), prev.simd.Row(), w);
        ASSERT_TRUE(Same(out));
        ASSERT_TRUE(Same(prev));
    });
}

// ---- frame interpolator ------------------------------------------------------

TEST(Checkasm, InterpKernels) {
    const InterpKernels& C = GetInterpKernels(false);
    const InterpKernels& S = GetInterpKernels(true);
    for (int n : {16, 8, 4, 2, 1}) {
        // The kernels sit in an array by block size, and this maps a size such as 16 to its slot.
        // Both tables are read with the same index.
        const int i = QuarterPelIndex(n);
        ForEachCase("quarterPel " + std::to_string(n), BlockStrides(n + 1),
                    [&](int stride, Content c, Rng& rng) {
                        for (int fy = 0; fy < 4; ++fy)
                            for (int fx = 0; fx < 4; ++fx) {
                                // A zero fraction reads no tap in its direction.
                                const int w = n + (fx ? 1 : 0), rows = n + (fy ? 1 : 0);
                                // The block is as large as the fractions require: for n = 16, a
                                // horizontal fraction alone gives 17 x 16 and no fraction at all
                                // 16 x 16. The strides start at n + 1 so that the wider form
                                // always fits.
                                const Bytes src = InputBlock(w, rows, stride, 0, c, rng, fx);
                                Pair<uint8_t> dst(Out(n, n, Misalign<uint8_t>(stride + fy)));
                                C.quarterPel[i](src.Row(), stride, dst.ref.Row(), dst.ref.Stride(),
                                                fx, fy);
                                S.quarterPel[i](src.Row(), stride, dst.simd.Row(),
                                                dst.simd.Stride(), fx, fy);
                                ASSERT_TRUE(Same(dst)) << "fx " << fx << " fy " << fy;
                            }
                    });
    }
    // The three sizes differ only in the function and in n, which sets both the block to build and
    // the smallest stride.
    struct Sad {
        const char* name;
        int (*c)(const uint8_t*, const uint8_t*, ptrdiff_t);
        int (*s)(const uint8_t*, const uint8_t*, ptrdiff_t);
        int n;
    } sads[] = {{"sad8x8", C.sad8x8, S.sad8x8, 8},
                {"sad4x4", C.sad4x4, S.sad4x4, 4},
                {"sad2x2", C.sad2x2, S.sad2x2, 2}};
    for (const Sad& s : sads)
        ForEachCase(s.name, BlockStrides(s.n), [&](int stride, Content c, Rng& rng) {
            const Bytes a = InputBlock(s.n, s.n, stride, 0, c, rng);
            const Bytes b = InputBlock(s.n, s.n, stride, 0, c, rng, 5);
            ASSERT_EQ(s.c(a.Row(), b.Row(), stride), s.s(a.Row(), b.Row(), stride));
        });
    ForEachCase("interp blendRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = InputRow(w, c, rng, 0, 255, 0), b = InputRow(w, c, rng, 0, 255, 1);
        // The weights run from 0 to 32768, which is 2 to the 15th, so both pure ends and the exact
        // half are included. The top value is one more than a signed 16-bit number can hold, and
        // 32767 is the largest that still fits.
        for (int weight : {0, 1, 16384, 32767, 32768, rng.Int(2, 32766)}) {
            Pair<uint8_t> d(Out(w, 1, Misalign<uint8_t>(w + 2)));
            C.blendRow(a.Row(), b.Row(), d.ref.Row(), w, weight);
            S.blendRow(a.Row(), b.Row(), d.simd.Row(), w, weight);
            ASSERT_TRUE(Same(d)) << "weight " << weight;
        }
    });
    ForEachCase("fadeRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes r = InputRow(w, c, rng, 0, 255, 0), nearby = InputRow(w, c, rng, 0, 255, 1);
        for (int level : {1, 2, 3}) {
            // Each level starts from the same row again, since the fade overwrites its first
            // argument. The level also varies the alignment of the output.
            Pair<uint8_t> d(Out(w, 1, Misalign<uint8_t>(w + level)),
                            [&](int x, int) { return r.Row()[x]; });
            C.fadeRow(d.ref.Row(), nearby.Row(), w, level);
            S.fadeRow(d.simd.Row(), nearby.Row(), w, level);
            ASSERT_TRUE(Same(d)) << "level " << level;
        }
    });
}

// ---- cross-fade of the frame-rate conversion ------------------------------------

TEST(Checkasm, LinearBlendKernels) {
    const BlendKernels& C = BlendKernelsC();
    const BlendKernels& S = BlendKernelsSse2();
    ForEachCase("linear blendRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = InputRow(w, c, rng, 0, 255, 0), b = InputRow(w, c, rng, 0, 255, 1);
        // The same weights as for the interpolator's blend are used here, but on the separate
        // table of the frame-rate conversion. Each must match its own reference; nothing here
        // compares the two blends with each other.
        for (int weight : {0, 1, 16384, 32767, 32768, rng.Int(2, 32766)}) {
            Pair<uint8_t> d(Out(w, 1, Misalign<uint8_t>(w + 2)));
            C.blendRow(a.Row(), b.Row(), d.ref.Row(), w, weight);
            S.blendRow(a.Row(), b.Row(), d.simd.Row(), w, weight);
            ASSERT_TRUE(Same(d)) << "weight " << weight;
        }
    });
}

// ---- pixel converter -------------------------------------------------------

TEST(Checkasm, PixelConverterKernels) {
    const PixelConverterKernels& C = PixelConverterKernelsC();
    const PixelConverterKernels& S = PixelConverterKernelsSSE2();
    for (int bpp : {4, 3}) {
        const std::string rgb = bpp == 4 ? "rgb32" : "rgb24";
        ForEachCase(rgb + "ToPlanar", Widths(2, 2), [&](int w, Content c, Rng& rng) {
            // Two source rows go in together, because two luma rows share one row of u and v. The
            // chroma rows are w / 2 samples wide, which is why the widths for this test start at
            // 2.
            const Bytes s0 = InputRow(bpp * w, c, rng, 0, 255, 0);
            const Bytes s1 = InputRow(bpp * w, c, rng, 0, 255, 1);
            Pair<uint8_t> y0(Out(w, 1, Misalign<uint8_t>(w))),
                y1(Out(w, 1, Misalign<uint8_t>(w + 1)));
            Pair<uint8_t> u(Out(w / 2, 1, Misalign<uint8_t>(w + 2))),
                v(Out(w / 2, 1, Misalign<uint8_t>(w + 3)));
            (bpp == 4 ? C.rgb32ToPlanar : C.rgb24ToPlanar)(
                s0.Row(), s1.Row(), y0.ref.Row(), y1.ref.Row(), u.ref.Row(), v.ref.Row(), w);
            (bpp == 4 ? S.rgb32ToPlanar : S.rgb24ToPlanar)(
                s0.Row(), s1.Row(), y0.simd.Row(), y1.simd.Row(), u.simd.Row(), v.simd.Row(), w);
            // The four planes are compared one by one, so the first failing check tells which
            // output went wrong.
            ASSERT_TRUE(Same(y0));
            ASSERT_TRUE(Same(y1));
            ASSERT_TRUE(Same(u));
            ASSERT_TRUE(Same(v));
        });
        ForEachCase(rgb + "ToYuy2", Widths(2, 2), [&](int w, Content c, Rng& rng) {
            const Bytes s = InputRow(bpp * w, c, rng);
            // YUY2 takes two bytes per pixel, since each pair of pixels shares one U and one V, so
            // the output row is 2 * w bytes whatever the source format.
            Pair<uint8_t> d(Out(2 * w, 1, Misalign<uint8_t>(w + 1)));
            (bpp == 4 ? C.rgb32ToYuy2 : C.rgb24ToYuy2)(s.Row(), d.ref.Row(), w);
            (bpp == 4 ? S.rgb32ToYuy2 : S.rgb24ToYuy2)(s.Row(), d.simd.Row(), w);
            ASSERT_TRUE(Same(d));
        });
    }
    ForEachCase("yuy2ToPlanar", Widths(2, 2), [&](int w, Content c, Rng& rng) {
        const Bytes s0 = InputRow(2 * w, c, rng, 0, 255, 0);
        const Bytes s1 = InputRow(2 * w, c, rng, 0, 255, 1);
        Pair<uint8_t> y0(Out(w, 1, Misalign<uint8_t>(w))), y1(Out(w, 1, Misalign<uint8_t>(w + 1)));
        Pair<uint8_t> u(Out(w / 2, 1, Misalign<uint8_t>(w + 2))),
            v(Out(w / 2, 1, Misalign<uint8_t>(w + 3)));
        C.yuy2ToPlanar(s0.Row(), s1.Row(), y0.ref.Row(), y1.ref.Row(), u.ref.Row(), v.ref.Row(), w);
        S.yuy2ToPlanar(s0.Row(), s1.Row(), y0.simd.Row(), y1.simd.Row(), u.simd.Row(), v.simd.Row(),
                       w);
        ASSERT_TRUE(Same(y0));
        ASSERT_TRUE(Same(y1));
        ASSERT_TRUE(Same(u));
        ASSERT_TRUE(Same(v));
    });
    ForEachCase("splitUV", Widths(), [&](int pairs, Content c, Rng& rng) {
        // The count is in pairs, so the input holds twice as many bytes as either output. An odd
        // count is fine here because no sample is shared between pairs.
        const Bytes s = InputRow(2 * pairs, c, rng);
        Pair<uint8_t> u(Out(pairs, 1, Misalign<uint8_t>(pairs))),
            v(Out(pairs, 1, Misalign<uint8_t>(pairs + 1)));
        C.splitUV(s.Row(), u.ref.Row(), v.ref.Row(), pairs);
        S.splitUV(s.Row(), u.simd.Row(), v.simd.Row(), pairs);
        ASSERT_TRUE(Same(u));
        ASSERT_TRUE(Same(v));
    });
}

// ---- contrast filter ---------------------------------------------------------

TEST(Checkasm, Kvlx3Kernels) {
    const kvlx::Kvlx3Kernels& C = kvlx::Kvlx3KernelsC();
    const kvlx::Kvlx3Kernels& S = kvlx::Kvlx3KernelsSse2();
    // Samples inside and around the skin box as often as elsewhere.
    auto skinish = [](Rng& rng, int lo, int hi) {
        // Half of the samples span the whole byte range, and the others run from 8 below lo to 8
        // above hi. For 64 to 126 that is 56 to 134, so both sides of each limit come up often.
        // Callers must keep the widened range within 0 to 255.
        return rng.Chance(50) ? rng.Int(0, 255) : rng.Int(lo - 8, hi + 8);
    };
    ForEachCase("skinMaskRow", Widths(), [&](int cw, Content c, Rng& rng) {
        // The width counts chroma samples. The luma row and both mask rows are twice as long, so
        // one call turns one row of u and v into two rows of mask.
        Bytes y(In(2 * cw, 1, Misalign<uint8_t>(cw))), u(In(cw, 1, Misalign<uint8_t>(cw + 1))),
            v(In(cw, 1, Misalign<uint8_t>(cw + 2)));
        if (c == Content::kNoise) {
            y.Set([&](int, int) { return skinish(rng, 54, 240); });
            u.Set([&](int, int) { return skinish(rng, 64, 126); });
            v.Set([&](int, int) { return skinish(rng, 134, 196); });
        } else {
            y.Fill(rng, c, 0, 255);
            u.Fill(rng, c, 0, 255);
            v.Fill(rng, c, 0, 255);
        }
        Pair<uint8_t> m0(Out(2 * cw, 1, Misalign<uint8_t>(cw + 3))),
            m1(Out(2 * cw, 1, Misalign<uint8_t>(cw + 4)));
        C.skinMaskRow(y.Row(), u.Row(), v.Row(), cw, m0.ref.Row(), m1.ref.Row());
        S.skinMaskRow(y.Row(), u.Row(), v.Row(), cw, m0.simd.Row(), m1.simd.Row());
        ASSERT_TRUE(Same(m0));
        ASSERT_TRUE(Same(m1));
    });
    ForEachCase("lumaDeltaRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes y = InputRow(w, c, rng);
        // The table has one entry per byte value and is always noise, whatever the content of the
        // case. A smooth or flat table could hide a lookup that used the wrong index.
        const Bytes lut = InputRow(256, Content::kNoise, rng);
        Pair<int16_t> d(Out(w, 1, Misalign<int16_t>(w)));
        C.lumaDeltaRow(y.Row(), lut.Row(), d.ref.Row(), w);
        S.lumaDeltaRow(y.Row(), lut.Row(), d.simd.Row(), w);
        ASSERT_TRUE(Same(d));
    });
    // Deltas as the tables give them: a table value minus the sample.
    ForEachCase("applyLumaRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes y = InputRow(w, c, rng);
        Words d(In(w, 1, Misalign<int16_t>(w)));
        // The delta is a table value less the sample, so adding all of it lands within 0 to 255.
        // For a sample of 200 it lies between -200 and 55. Arbitrary deltas could overflow in ways
        // that the real tables never cause.
        d.Set([&](int x, int) { return rng.Int(0, 255) - y.Row()[x]; });
        Bytes mask(In(w, 1, Misalign<uint8_t>(w + 1)));
        mask.Set([&](int, int) { return skinish(rng, 100, 140); });
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 2)),
                          [&](int x, int) { return y.Row()[x]; });
        C.applyLumaRow(out.ref.Row(), d.Row(), mask.Row(), w);
        S.applyLumaRow(out.simd.Row(), d.Row(), mask.Row(), w);
        ASSERT_TRUE(Same(out));
    });
    // The large tables are built once, from a generator with a seed of its own, and shared by all
    // the cases below. They must outlive the calls that read them, so they belong to the test and
    // not to the lambdas.
    Rng tables(checkasm::Seed("kvlx3 tables", 0));
    const Bytes lumaOut = InputRow(kvlx::kSkinWeights * 256, Content::kNoise, tables, 0, 255, 1);
    ForEachCase("mapLumaRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes y = InputRow(w, c, rng);
        Bytes mask(In(w, 1, Misalign<uint8_t>(w + 1)));
        mask.Set([&](int, int) { return skinish(rng, 104, 136); });
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 2)),
                          [&](int x, int) { return y.Row()[x]; });
        C.mapLumaRow(out.ref.Row(), mask.Row(), lumaOut.Row(), w);
        S.mapLumaRow(out.simd.Row(), mask.Row(), lumaOut.Row(), w);
        ASSERT_TRUE(Same(out));
    });
    // There are 65536 entries, one for each combination of two byte values. They are 16 bits wide
    // and drawn over the full range, so each entry has room for a new pair of bytes.
    const Plane<uint16_t> chromaTable =
        InputRow<uint16_t>(65536, Content::kNoise, tables, 0, 65535, 2);
    ForEachCase("chromaRow", Widths(), [&](int cw, Content c, Rng& rng) {
        const Bytes u = InputRow(cw, c, rng, 0, 255, 0), v = InputRow(cw, c, rng, 0, 255, 1);
        Bytes mask(In(2 * cw, 1, Misalign<uint8_t>(cw + 1)));
        mask.Set([&](int, int) { return skinish(rng, 100, 140); });
        // Both chroma rows are read and overwritten by the same call, so each has its own pair
        // starting from the input row, and both are compared.
        Pair<uint8_t> ou(Out(cw, 1, Misalign<uint8_t>(cw + 2)),
                         [&](int x, int) { return u.Row()[x]; }),
            ov(Out(cw, 1, Misalign<uint8_t>(cw + 3)), [&](int x, int) { return v.Row()[x]; });
        C.chromaRow(ou.ref.Row(), ov.ref.Row(), chromaTable.Row(), mask.Row(), cw);
        S.chromaRow(ou.simd.Row(), ov.simd.Row(), chromaTable.Row(), mask.Row(), cw);
        ASSERT_TRUE(Same(ou));
        ASSERT_TRUE(Same(ov));
    });
}

// ---- content analyser and detail smoother ------------------------------------------

// Block activities of `count` 8x8 blocks: eight rows, column 8 count read on
// all rows but the last; outputs `step` apart, the ones between untouched.
template <class Fn>
void CheckActivityRow(const std::string& name, Fn c, Fn s) {
    // Counts from 1 to 20 reach every small remainder that a vector loop may leave over. The
    // counts 85 and 240 stand for long rows of 680 and 1920 samples.
    std::vector<int> counts;
    for (int k = 1; k <= 20; ++k) counts.push_back(k);
    counts.push_back(85);
    counts.push_back(240);
    ForEachCase(name, counts, [&](int count, Content content, Rng& rng) {
        const int w = 8 * count + 1;
        // Three blocks give a width of 25 and a stride of 28. The tail of -1 ends the last row at
        // column 23, so only the seven rows above it hold column 24.
        const Bytes p = InputBlock(w, 8, w + count % 5, -1, content, rng);
        for (int step : {1, 3}) {
            // With step 3 the results go to slots 0, 3, 6 and so on. The whole row of count * step
            // entries is compared, so a write into the slots between, or after the last result,
            // shows up as a difference.
            Pair<int32_t> out(Out(count * step, 1, Misalign<int32_t>(count + step)));
            c(p.Row(), p.StrideBytes(), count, out.ref.Row(), step);
            s(p.Row(), p.StrideBytes(), count, out.simd.Row(), step);
            ASSERT_TRUE(Same(out)) << "step " << step;
        }
    });
}

TEST(Checkasm, AnalyzerKernels) {
    const AnalyzerKernels& C = AnalyzerKernelsC();
    const AnalyzerKernels& S = AnalyzerKernelsBest();
    // Two rows of `count` blocks that end where the kernel may stop reading.
    ForEachCase("stepsAbove", Widths(), [&](int count, Content c, Rng& rng) {
        // The gap between the two rows changes with the count, from 0 to 6 bytes, so the rows are
        // not always back to back. The lower row is passed first and the one above it second.
        const Bytes rows = InputBlock(8 * count, 2, 8 * count + count % 7, 0, c, rng);
        Pair<uint8_t> out(Out(count, 1, Misalign<uint8_t>(count + 1)));
        C.stepsAbove(rows.Row(1), rows.Row(0), out.ref.Row(), count);
        S.stepsAbove(rows.Row(1), rows.Row(0), out.simd.Row(), count);
        ASSERT_TRUE(Same(out));
    });
    // Eight rows of `count` blocks; the steps left of blocks 1 .. count - 1.
    ForEachCase("stepsLeft", Widths(), [&](int count, Content c, Rng& rng) {
        const Bytes p = InputBlock(8 * count, 8, 8 * count + count % 5, 0, c, rng);
        Pair<uint8_t> out(Out(count, 1, Misalign<uint8_t>(count + 2)));
        C.stepsLeft(p.Row(), p.StrideBytes(), out.ref.Row(), count);
        S.stepsLeft(p.Row(), p.StrideBytes(), out.simd.Row(), count);
        // Block 0 has no left neighbour, yet its entry is compared as well, so both forms have to
        // treat that entry in the same way.
        ASSERT_TRUE(Same(out));
    });
    CheckActivityRow("analyzer activityRow", C.activityRow, S.activityRow);
    // The free functions are tested directly, next to the table entry above, so the SSE2 form is
    // covered even where the table holds another one.
    CheckActivityRow("BlockActivityRow", &BlockActivityRowC, &BlockActivityRowSse2);
}

TEST(Checkasm, DetailSmootherKernels) {
    const DetailSmootherKernels& C = DetailSmootherKernelsC();
    const DetailSmootherKernels& S = DetailSmootherKernelsBest();
    ForEachCase("sigmaRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes a = InputRow(w, c, rng, 0, 255, 0), b = InputRow(w, c, rng, 0, 255, 1),
                    d = InputRow(w, c, rng, 0, 255, 2);
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 3)));
        C.sigmaRow(a.Row(), b.Row(), d.Row(), out.ref.Row(), w);
        S.sigmaRow(a.Row(), b.Row(), d.Row(), out.simd.Row(), w);
        ASSERT_TRUE(Same(out));
    });
    ForEachCase("smoother blendRow", Widths(), [&](int w, Content c, Rng& rng) {
        const Bytes s = InputRow(w, c, rng, 0, 255, 0);
        // The mask stays within 0 to 16, unlike the picture rows beside it. The blend takes it as
        // a weight, and the output row already holds the other picture, so it is both read and
        // written.
        const Bytes m = InputRow(w, c, rng, 0, 16, 1);
        const Bytes o = InputRow(w, c, rng, 0, 255, 2);
        Pair<uint8_t> out(Out(w, 1, Misalign<uint8_t>(w + 3)),
                          [&](int x, int) { return o.Row()[x]; });
        C.blendRow(s.Row(), m.Row(), out.ref.Row(), w);
        S.blendRow(s.Row(), m.Row(), out.simd.Row(), w);
        ASSERT_TRUE(Same(out));
    });
    // The smoother's own table entry goes through the same check as the analyser's, including the
    // spaced outputs and the missing last column.
    CheckActivityRow("smoother activityRow", C.activityRow, S.activityRow);
}

}  // namespace
