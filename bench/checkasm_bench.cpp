// Every kernel of every family, C reference against the SIMD form, on
// 1920-wide rows (block kernels: the blocks across 1920 columns). Names are
// Checkasm/<family>.<kernel>/c and .../simd; items are pixels. The in-place
// filters that would run out of work restart from the same picture on every
// iteration (the copy is timed in both forms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

namespace {

// Lists kernel cases and registers a C and a SIMD benchmark for each during static initialisation.
// When a benchmark runs, its maker picks the kernel table, fills buffers from fixed seeds and
// returns a closure; the timed loop then does nothing but call that closure. Both forms of a case
// get identical starting data because the seeds do not depend on the flag. The pixel count stored
// with a case must match what one closure call covers, or the reported rate is wrong.
constexpr int kW = 1920;

// Random rows with margins on both sides for the kernels that read around
// their samples; `At(y)` is column 0 of row y.
template <class T>
struct Rows {
    static constexpr int kMargin = 32;
    // Every element is filled, margins and the spare rows included, so reads around the picture
    // see valid data. Passing lo = hi = 0 gives a zeroed output buffer.
    Rows(int width, int rows, int lo, int hi, uint32_t seed)
        : stride(width + 2 * kMargin), data(static_cast<size_t>(stride) * (rows + 2)) {
        std::mt19937 g(seed);
        std::uniform_int_distribution<int> d(lo, hi);
        for (T& v : data) v = static_cast<T>(d(g));
    }
    // Accepts y from -1 to the row count inclusive, as one spare row lies above and one below. For
    // 1920 bytes the stride is 1984, so At(0) is 1984 + 32 = 2016 elements into data.
    T* At(int y = 0) { return data.data() + static_cast<size_t>(y + 1) * stride + kMargin; }
    // Must stay declared before data: members are initialised in declaration order, and the size
    // of data is computed from this one.
    int stride;
    std::vector<T> data;
};
using B = Rows<uint8_t>;
using W = Rows<int16_t>;

// A picture-like strip for the filters that look for flat areas and edges.
B Picture(int width, int rows, uint32_t seed) {
    // The random fill of 0..3 serves as grain: the loop below reads each sample back and adds the
    // pattern to it.
    B p(width, rows, 0, 3, seed);
    // At x = 17, y = 9 the level is (2 + 1) % 5 = 3, giving 96 + 27 + 1 = 124 plus grain. In the
    // left margin the division and remainder go negative, down to 96 - 36 = 60 at x = -32; the
    // highest value is 96 + 36 + 7 + 3 = 142, so the cast to a byte loses nothing.
    for (int y = -1; y <= rows; ++y)
        for (int x = -B::kMargin; x < width + B::kMargin; ++x)
            p.At(y)[x] =
                static_cast<uint8_t>(96 + ((x / 8 + y / 8) % 5) * 9 + (x % 8) + p.At(y)[x]);
    return p;
}

// A kernel's one-iteration call for the reference (false) or SIMD (true)
// table; buffers live in the closure.
using Maker = std::function<std::function<void()>(bool simd)>;

struct Entry {
    std::string name;
    // Credit for one closure call, multiplied by the iteration count when the rate is reported.
    int64_t pixels;
    Maker make;
};

// The makers run long after this function has returned, so they must capture by value; the small
// table-picking lambdas below are copied into them for that reason. Only add itself, used while
// the list is being built, may hold a reference to e.
std::vector<Entry> Entries() {
    std::vector<Entry> e;
    auto add = [&](std::string name, int64_t pixels, Maker m) {
        e.push_back({std::move(name), pixels, std::move(m)});
    };

    // ---- motion search: a 16-row strip of blocks
    add("motion.sad16x16", kW * 16, [](bool simd) {
        // Shared pointers let the closure be copied cheaply into a std::function, and let its
        // const call operator still write to the buffers. The two seeds differ so that the blocks
        // do not match.
        auto a = std::make_shared<B>(kW, 16, 0, 255, 1), b = std::make_shared<B>(kW, 16, 0, 255, 2);
        const auto f = GetMotionKernels(simd).sad16x16;
        return [=] {
            int s = 0;
            // 120 blocks per call. Even a difference of 255 in all 1920 x 16 samples adds up to
            // 7,833,600, which fits an int. Handing the sum to DoNotOptimize keeps the compiler
            // from dropping the calls.
            for (int x = 0; x < kW; x += 16) s += f(a->At() + x, b->At() + x, a->stride);
            benchmark::DoNotOptimize(s);
        };
    });
    add("motion.activity16", kW * 16, [](bool simd) {
        auto a = std::make_shared<B>(kW, 16, 0, 255, 3);
        const auto f = GetMotionKernels(simd).activity16;
        return [=] {
            int s = 0;
            for (int x = 0; x < kW; x += 16) s += f(a->At() + x, a->stride);
            benchmark::DoNotOptimize(s);
        };
    });
    add("motion.activity8", kW * 8, [](bool simd) {
        auto a = std::make_shared<B>(kW, 8, 0, 255, 4);
        const auto f = GetMotionKernels(simd).activity8;
        return [=] {
            int s = 0;
            // Blocks of 8 make 240 calls per iteration, so call overhead counts for more here than
            // with the 16-wide form.
            for (int x = 0; x < kW; x += 8) s += f(a->At() + x, a->stride);
            benchmark::DoNotOptimize(s);
        };
    });

    // ---- blurs
    add("blur.horizontal3", kW, [](bool simd) {
        auto s = std::make_shared<B>(kW, 1, 0, 255, 5);
        auto o = std::make_shared<W>(kW, 1, 0, 0, 0);
        const auto f = GetBlurKernels(simd).horizontal3;
        return [=] { f(s->At(), o->At(), kW, false); };
    });
    add("blur.horizontal5", kW, [](bool simd) {
        auto s = std::make_shared<B>(kW, 1, 0, 255, 6);
        auto o = std::make_shared<W>(kW, 1, 0, 0, 0);
        const auto f = GetBlurKernels(simd).horizontal5;
        return [=] { f(s->At(), o->At(), kW, false); };
    });
    add("blur.vertical3", kW, [](bool simd) {
        auto r = std::make_shared<W>(kW, 3, 0, 1020, 7);
        auto o = std::make_shared<B>(kW, 1, 0, 0, 0);
        const auto f = GetBlurKernels(simd).vertical3;
        return [=] {
            // This pointer table is rebuilt inside the timed call, a cost that is small beside
            // 1920 samples and equal for both forms.
            const int16_t* rows[3] = {r->At(0), r->At(1), r->At(2)};
            f(rows, o->At(), kW, false);
        };
    });
    add("blur.vertical5", kW, [](bool simd) {
        auto r = std::make_shared<W>(kW, 5, 0, 4080, 8);
        auto o = std::make_shared<B>(kW, 1, 0, 0, 0);
        const auto f = GetBlurKernels(simd).vertical5;
        return [=] {
            const int16_t* rows[5] = {r->At(0), r->At(1), r->At(2), r->At(3), r->At(4)};
            f(rows, o->At(), kW, false);
        };
    });

    // ---- sharpener
    auto sharpener = [](bool simd) { return simd ? SharpenerKernelsBest() : SharpenerKernelsC(); };
    add("sharpener.blurRow", kW, [=](bool simd) {
        auto y = std::make_shared<B>(kW, 1, 0, 255, 9);
        auto b = std::make_shared<W>(kW, 1, 0, 0, 0);
        const auto f = sharpener(simd).blurRow;
        return [=] { f(y->At(), b->At(), kW); };
    });
    add("sharpener.sumRows", kW, [=](bool simd) {
        auto r = std::make_shared<W>(kW, 4, 0, 1020, 10);
        const auto f = sharpener(simd).sumRows;
        return [=] { f(r->At(0), r->At(1), r->At(2), r->At(3), kW); };
    });
    add("sharpener.sharpenRow", kW, [=](bool simd) {
        // The row is not restored between iterations: anything the kernel writes to it is the
        // input of the next call.
        auto y = std::make_shared<B>(Picture(kW, 1, 11));
        auto v = std::make_shared<W>(kW, 3, 1500, 2500, 12);
        const auto f = sharpener(simd).sharpenRow;
        return [=] { f(y->At(), v->At(0), v->At(1), v->At(2), kW, 32); };
    });

    // ---- artefact reducer
    auto reducer = [](bool simd) { return simd ? ReducerKernelsBest() : ReducerKernelsC(); };
    add("reducer.dering8x8", kW * 8, [=](bool simd) {
        // The working copy is constructed from start in the same declaration; this is valid
        // because declarators are initialised from left to right.
        auto start = std::make_shared<B>(Picture(kW, 24, 13)), p = std::make_shared<B>(*start);
        const auto f = reducer(simd).dering8x8;
        return [=] {
            // Assigning a vector of equal size reuses the storage, so nothing is allocated and the
            // addresses stay put. The copy takes in margins and spare rows: 26 x 1984 = 51,584
            // bytes for the 15,360 pixels credited.
            p->data = start->data;
            // The blocks sit in the middle 8 of 24 rows, leaving 8 picture rows above and below.
            // The pointer and the trailing coordinates x, 8 name the same block and must change
            // together.
            for (int x = 0; x < kW; x += 8) f(p->At(8) + x, p->stride, 110, 4, kW, 24, x, 8);
        };
    });
    struct Blend {
        const char* name;
        int n;
        // A pointer to a data member that is itself a function pointer, so one maker can pick any
        // of the four kernels from whichever table the flag selects. All four must share this
        // signature.
        void (*ReducerKernels::*member)(uint8_t*, const uint8_t*, int, int);
    };
    // The list lives only as long as the loop. Capturing b by value copies the whole struct into
    // the maker, and its name points to a string literal, so nothing dangles when the maker runs
    // later.
    for (const Blend& b : {Blend{"reducer.blendStrong16x16", 16, &ReducerKernels::blendStrong16x16},
                           Blend{"reducer.blendStrong8x8", 8, &ReducerKernels::blendStrong8x8},
                           Blend{"reducer.blendWeak16x16", 16, &ReducerKernels::blendWeak16x16},
                           Blend{"reducer.blendWeak8x8", 8, &ReducerKernels::blendWeak8x8}})
        add(b.name, int64_t(kW) * b.n, [=](bool simd) {
            auto cur = std::make_shared<B>(Picture(kW, b.n, 14));
            auto ref = std::make_shared<B>(Picture(kW, b.n, 15));
            const auto f = reducer(simd).*b.member;
            const int n = b.n;
            return [=] {
                // The block size is also the step: 120 calls for 16, 240 for 8, covering the full
                // width either way.
                for (int x = 0; x < kW; x += n) f(cur->At() + x, ref->At() + x, cur->stride, 8);
            };
        });
    for (bool luma : {true, false})
        add(luma ? "reducer.blendNoMotionLuma" : "reducer.blendNoMotionChroma", kW, [=](bool simd) {
            auto cur = std::make_shared<B>(Picture(kW, 1, 16));
            auto prev = std::make_shared<B>(Picture(kW, 1, 17));
            // The choice between the two kernels is made once here, outside the timed call; the
            // conditional needs both to have the same type.
            const auto f =
                luma ? reducer(simd).blendNoMotionLuma : reducer(simd).blendNoMotionChroma;
            return [=] { f(cur->At(), prev->At(), 8, kW); };
        });
    add("reducer.horizontalEdgeRow", kW * 8, [=](bool simd) {
        auto start = std::make_shared<B>(Picture(kW, 8, 18)), p = std::make_shared<B>(*start);
        const auto f = reducer(simd).horizontalEdgeRow;
        return [=] {
            p->data = start->data;
            // Row 4 is the middle of the strip, with four rows on each side. The pattern level
            // changes only every 8 rows, so the two sides of this edge differ by the 0..3 grain
            // alone.
            f(p->At(4), p->stride, kW, 16);
        };
    });
    add("reducer.verticalEdgeRows", kW * 4, [=](bool simd) {
        // Before grain, most 8-column boundaries step up by 2, as from 103 at column 7 to 105 at
        // column 8. Where the level wraps the step is large: 139 at column 39 falls to 96 at
        // column 40.
        auto start = std::make_shared<B>(Picture(kW, 4, 19)), p = std::make_shared<B>(*start);
        const auto f = reducer(simd).verticalEdgeRows;
        return [=] {
            p->data = start->data;
            f(p->At(), p->stride, kW, 16);
        };
    });
    add("reducer.blockRange8x8", kW * 8, [=](bool simd) {
        auto p = std::make_shared<B>(kW, 8, 0, 255, 20);
        const auto f = reducer(simd).blockRange8x8;
        return [=] {
            // The kernel returns its two results through pointers; adding both to the sum keeps
            // them in use.
            int r = 0, m = 0, s = 0;
            for (int x = 0; x < kW; x += 8) {
                f(p->At() + x, p->stride, &r, &m);
                s += r + m;
            }
            benchmark::DoNotOptimize(s);
        };
    });

    // ---- strong deblocker: a 1920x32 strip, the vector pass against the
    // line-at-a-time reference
    add("strongDeblock.process", kW * 32, [](bool simd) {
        auto start = std::make_shared<B>(Picture(kW, 32, 21)), p = std::make_shared<B>(*start);
        // Here the flag selects a method of one class rather than a kernel table, so it is tested
        // on each call. The object is sized once, outside the timing, with the stride of the
        // working strip.
        auto d = std::make_shared<CStrongDeblocker>();
        d->SetSize(kW, 32, p->stride);
        return [=] {
            p->data = start->data;
            if (simd)
                d->Process(p->At(), nullptr, 0, 0);
            else
                d->ProcessReference(p->At(), nullptr, 0, 0);
        };
    });

    // ---- scaler: 1280x16 to 1920x24, each filter
    for (int op = 0; op < 4; ++op) {
        // Indexed by op, in the same order as the tests in the closure below; a new filter needs
        // an entry in both and a higher loop limit.
        static const char* const kOps[] = {"scaler.eightTap", "scaler.fourTap", "scaler.bilinear",
                                           "scaler.viewBilinear"};
        add(kOps[op], kW * 24, [=](bool simd) {
            auto src = std::make_shared<B>(Picture(1280, 16, 22));
            auto dst = std::make_shared<B>(kW, 24, 0, 0, 0);
            auto s = std::make_shared<CPolyphaseScaler>();
            // Kernel choice and Configure happen in the maker, so whatever they set up is not
            // timed. The same source and destination strides must be used here and in the buffers.
            s->UseReferenceKernels(!simd);
            s->Configure(1280, 16, src->stride, src->stride, kW, 24, dst->stride);
            return [=] {
                // Exactly one of the four tests holds for a given op. The second and third call
                // the same method and differ only in its third argument: 0 for the four-tap case,
                // 1 for the bilinear one.
                if (op == 0) s->Scale8Tap(src->At(), dst->At(), 0);
                if (op == 1) s->Scale(src->At(), dst->At(), 0, 0);
                if (op == 2) s->Scale(src->At(), dst->At(), 1, 0);
                if (op == 3) s->ScaleBilinear(src->At(), dst->At(), 5);
            };
        });
    }

    // ---- deinterlacer
    auto deint = [](bool simd) {
        DeinterlaceKernels k;
        // The C table is filled in first, so an entry that the SSE2 initialiser leaves alone still
        // points to a working kernel instead of being uninitialised.
        InitDeinterlaceKernelsC(&k);
        if (simd) InitDeinterlaceKernelsSSE2(&k);
        return k;
    };
    add("deinterlace.blendRow", kW, [=](bool simd) {
        auto r = std::make_shared<B>(kW, 4, 0, 255, 23);
        const auto f = deint(simd).blendRow;
        // The four rows are separate lines of one buffer, 1984 bytes apart, so a 1920-byte pass
        // over one does not overlap another.
        return [=] { f(r->At(3), r->At(0), r->At(1), r->At(2), kW); };
    });
    add("deinterlace.motionRow", kW, [=](bool simd) {
        auto r = std::make_shared<B>(kW, 5, 0, 255, 24);
        const auto f = deint(simd).motionRow;
        return [=] { f(r->At(4), r->At(0), r->At(1), r->At(2), r->At(3), kW); };
    });
    for (int v = 0; v < 3; ++v) {
        static const char* const kNames[] = {"deinterlace.frameRow", "deinterlace.fieldRow",
                                             "deinterlace.weightedRow"};
        add(kNames[v], kW, [=](bool simd) {
            auto lines = std::make_shared<B>(Picture(kW, 3, 25));
            auto motion = std::make_shared<B>(kW, 1, 0, 12, 26);
            // One byte per 16 pixels, 120 in all, drawn as 0 or 1 so that both kinds of group
            // occur along the row.
            auto still = std::make_shared<B>(kW / 16, 1, 0, 1, 27);
            auto out = std::make_shared<B>(kW, 1, 0, 0, 0);
            const DeinterlaceKernels k = deint(simd);
            const auto f = v == 0 ? k.frameRow : v == 1 ? k.fieldRow : k.weightedRow;
            return [=] {
                // The argument struct is filled by position: output, the line above, the line
                // below, then the line between them. That is why the rows go in as 0, 2, 1.
                f({out->At(), lines->At(0), lines->At(2), lines->At(1), motion->At(), still->At(),
                   kW});
            };
        });
    }
    add("deinterlace.temporalRow", kW, [=](bool simd) {
        auto r = std::make_shared<B>(Picture(kW, 2, 28));
        const auto f = deint(simd).temporalRow;
        return [=] { f(r->At(0), r->At(1), kW); };
    });

    // ---- frame interpolator
    auto interp = [](bool simd) { return GetInterpKernels(simd); };
    for (int n : {16, 8, 4}) {
        add("interp.quarterPel" + std::to_string(n), int64_t(kW) * n, [=](bool simd) {
            // One column and one row beyond the block strip are part of the source, for samples to
            // the right of and below a block. The extra column makes the stride 1921 + 64 = 1985,
            // so the alignment of the source shifts by a byte from row to row.
            auto src = std::make_shared<B>(kW + 1, n + 1, 0, 255, 29);
            auto dst = std::make_shared<B>(kW, n, 0, 0, 0);
            // The slot for a block size comes from QuarterPelIndex rather than from n, because the
            // table is not indexed by the size itself.
            const auto f = interp(simd).quarterPel[QuarterPelIndex(n)];
            return [=] {
                for (int x = 0; x < kW; x += n)
                    f(src->At() + x, src->stride, dst->At() + x, dst->stride, 1, 3);
            };
        });
    }
    struct Sad {
        const char* name;
        int n;
        // The same member-pointer scheme as for the reducer blends, with a result and a ptrdiff_t
        // stride.
        int (*InterpKernels::*member)(const uint8_t*, const uint8_t*, ptrdiff_t);
    };
    for (const Sad& s : {Sad{"interp.sad8x8", 8, &InterpKernels::sad8x8},
                         Sad{"interp.sad4x4", 4, &InterpKernels::sad4x4},
                         Sad{"interp.sad2x2", 2, &InterpKernels::sad2x2}})
        add(s.name, int64_t(kW) * s.n, [=](bool simd) {
            auto a = std::make_shared<B>(kW, s.n, 0, 255, 30);
            auto b = std::make_shared<B>(kW, s.n, 0, 255, 31);
            const auto f = interp(simd).*s.member;
            const int n = s.n;
            return [=] {
                int sum = 0;
                // At size 2 this is 960 calls for 3840 pixels, so that case measures the call
                // overhead as much as the arithmetic.
                for (int x = 0; x < kW; x += n) sum += f(a->At() + x, b->At() + x, a->stride);
                benchmark::DoNotOptimize(sum);
            };
        });
    add("interp.blendRow", kW, [=](bool simd) {
        auto r = std::make_shared<B>(kW, 3, 0, 255, 32);
        const auto f = interp(simd).blendRow;
        return [=] { f(r->At(0), r->At(1), r->At(2), kW, 12345); };
    });
    add("interp.fadeRow", kW, [=](bool simd) {
        auto r = std::make_shared<B>(kW, 2, 0, 255, 33);
        const auto f = interp(simd).fadeRow;
        return [=] { f(r->At(0), r->At(1), kW, 3); };
    });
    add("linearBlend.blendRow", kW, [](bool simd) {
        auto r = std::make_shared<B>(kW, 3, 0, 255, 34);
        // The function pointer is copied out of the table, so the closure does not depend on the
        // table object itself.
        const auto f = (simd ? BlendKernelsSse2() : BlendKernelsC()).blendRow;
        // Same width, value range and last argument as interp.blendRow above, so the two figures
        // can be set side by side.
        return [=] { f(r->At(0), r->At(1), r->At(2), kW, 12345); };
    });

    // ---- pixel converter
    auto conv = [](bool simd) {
        return simd ? PixelConverterKernelsSSE2() : PixelConverterKernelsC();
    };
    // Capturing bpp by value lets one pair of makers serve both layouts; it fixes the source row
    // length, 7680 or 5760 bytes, and the kernel.
    for (int bpp : {4, 3}) {
        const std::string rgb = bpp == 4 ? "converter.rgb32" : "converter.rgb24";
        // Two source rows go into each call, hence twice the width in pixels whatever the bytes
        // per pixel.
        add(rgb + "ToPlanar", kW * 2, [=](bool simd) {
            auto s = std::make_shared<B>(bpp * kW, 2, 0, 255, 35);
            auto y = std::make_shared<B>(kW, 4, 0, 0, 0);
            // The lambda returns its table by value; binding it to a const reference keeps that
            // temporary alive until the maker ends, by which time f has been copied out.
            const auto& k = conv(simd);
            const auto f = bpp == 4 ? k.rgb32ToPlanar : k.rgb24ToPlanar;
            return [=] { f(s->At(0), s->At(1), y->At(0), y->At(1), y->At(2), y->At(3), kW); };
        });
        add(rgb + "ToYuy2", kW, [=](bool simd) {
            auto s = std::make_shared<B>(bpp * kW, 1, 0, 255, 36);
            // YUY2 packs a pixel into two bytes, so the output row is 3840 bytes wide.
            auto d = std::make_shared<B>(2 * kW, 1, 0, 0, 0);
            const auto& k = conv(simd);
            const auto f = bpp == 4 ? k.rgb32ToYuy2 : k.rgb24ToYuy2;
            return [=] { f(s->At(), d->At(), kW); };
        });
    }
    add("converter.yuy2ToPlanar", kW * 2, [=](bool simd) {
        auto s = std::make_shared<B>(2 * kW, 2, 0, 255, 37);
        auto y = std::make_shared<B>(kW, 4, 0, 0, 0);
        const auto f = conv(simd).yuy2ToPlanar;
        return [=] { f(s->At(0), s->At(1), y->At(0), y->At(1), y->At(2), y->At(3), kW); };
    });
    add("converter.splitUV", kW, [=](bool simd) {
        auto s = std::make_shared<B>(kW, 1, 0, 255, 38);
        auto o = std::make_shared<B>(kW / 2, 2, 0, 0, 0);
        const auto f = conv(simd).splitUV;
        // The count is in pairs: 960 of them use up the 1920 source bytes and fill 960 bytes in
        // each output row.
        return [=] { f(s->At(), o->At(0), o->At(1), kW / 2); };
    });

    // ---- contrast filter (chroma rows: 960 samples under 1920 luma)
    auto kvlx3 = [](bool simd) { return simd ? kvlx::Kvlx3KernelsSse2() : kvlx::Kvlx3KernelsC(); };
    add("kvlx3.skinMaskRow", kW, [=](bool simd) {
        auto y = std::make_shared<B>(kW, 1, 40, 220, 39);
        auto c = std::make_shared<B>(kW / 2, 2, 60, 200, 40);
        auto m = std::make_shared<B>(kW, 2, 0, 0, 0);
        const auto f = kvlx3(simd).skinMaskRow;
        return [=] { f(y->At(), c->At(0), c->At(1), kW / 2, m->At(0), m->At(1)); };
    });
    add("kvlx3.lumaDeltaRow", kW, [=](bool simd) {
        auto y = std::make_shared<B>(kW, 1, 0, 255, 41);
        // A 256-entry table stored as one row; At() is entry 0, so a luma byte can index it
        // directly.
        auto lut = std::make_shared<B>(256, 1, 0, 255, 42);
        auto d = std::make_shared<W>(kW, 1, 0, 0, 0);
        const auto f = kvlx3(simd).lumaDeltaRow;
        return [=] { f(y->At(), lut->At(), d->At(), kW); };
    });
    add("kvlx3.applyLumaRow", kW, [=](bool simd) {
        auto y = std::make_shared<B>(kW, 2, 0, 255, 45);
        // Deltas of both signs: added to luma of 0..255 they span -20..275, past both ends of a
        // byte.
        auto d = std::make_shared<W>(kW, 1, -20, 20, 46);
        const auto f = kvlx3(simd).applyLumaRow;
        return [=] { f(y->At(0), d->At(), y->At(1), kW); };
    });
    // Masks around the skin box's edge, so every weight row is read.
    add("kvlx3.mapLumaRow", kW, [=](bool simd) {
        auto y = std::make_shared<B>(kW, 1, 0, 255, 45);
        auto m = std::make_shared<B>(kW, 1, 96, 144, 46);
        // The weight rows lie end to end, 256 entries each, in a single long row without margins
        // between them, so the table can be addressed as one flat array.
        auto t = std::make_shared<B>(kvlx::kSkinWeights * 256, 1, 0, 255, 43);
        const auto f = kvlx3(simd).mapLumaRow;
        return [=] { f(y->At(), m->At(), t->At(), kW); };
    });
    add("kvlx3.chromaRow", kW, [=](bool simd) {
        auto c = std::make_shared<B>(kW / 2, 2, 0, 255, 47);
        auto m = std::make_shared<B>(kW, 1, 96, 144, 48);
        // 65536 entries of 16 bits are 128 KiB of data, so the cost of reaching them in the cache
        // is part of the time in both forms.
        auto t = std::make_shared<Rows<uint16_t>>(65536, 1, 0, 65535, 44);
        const auto f = kvlx3(simd).chromaRow;
        return [=] { f(c->At(0), c->At(1), t->At(), m->At(), kW / 2); };
    });

    // ---- content analyser and detail smoother
    auto analyzer = [](bool simd) { return simd ? AnalyzerKernelsBest() : AnalyzerKernelsC(); };
    add("analyzer.stepsAbove", kW, [=](bool simd) {
        auto r = std::make_shared<B>(kW, 2, 0, 255, 49);
        auto o = std::make_shared<B>(kW / 8, 1, 0, 0, 0);
        const auto f = analyzer(simd).stepsAbove;
        // The current row is passed first and the row above it second. The count is in 8-column
        // groups, 240, and sizes the output as well.
        return [=] { f(r->At(1), r->At(0), o->At(), kW / 8); };
    });
    add("analyzer.stepsLeft", kW * 8, [=](bool simd) {
        auto p = std::make_shared<B>(kW, 8, 0, 255, 50);
        auto o = std::make_shared<B>(kW / 8, 1, 0, 0, 0);
        const auto f = analyzer(simd).stepsLeft;
        // The first block starts at column 0; what lies to its left is the margin, which is
        // allocated and filled with random samples.
        return [=] { f(p->At(), p->stride, o->At(), kW / 8); };
    });
    add("analyzer.activityRow", kW * 8, [=](bool simd) {
        // One column wider than the 240 blocks, for a neighbour to the right of the last one.
        auto p = std::make_shared<B>(kW + 1, 8, 0, 255, 51);
        // A plain vector without margins: the kernel must write no more than the 240 values asked
        // for.
        auto o = std::make_shared<std::vector<int32_t>>(kW / 8);
        const auto f = analyzer(simd).activityRow;
        return [=] { f(p->At(), p->stride, kW / 8, o->data(), 1); };
    });
    auto smoother = [](bool simd) {
        return simd ? DetailSmootherKernelsBest() : DetailSmootherKernelsC();
    };
    add("smoother.sigmaRow", kW, [=](bool simd) {
        auto r = std::make_shared<B>(Picture(kW, 4, 52));
        const auto f = smoother(simd).sigmaRow;
        return [=] { f(r->At(0), r->At(1), r->At(2), r->At(3), kW); };
    });
    add("smoother.blendRow", kW, [=](bool simd) {
        auto s = std::make_shared<B>(kW, 2, 0, 255, 53);
        // Both ends are included, so the mask takes 17 different values.
        auto m = std::make_shared<B>(kW, 1, 0, 16, 54);
        const auto f = smoother(simd).blendRow;
        return [=] { f(s->At(0), m->At(), s->At(1), kW); };
    });
    return e;
}

// Initialising this constant is what registers the benchmarks, before main starts; the value
// itself carries no information.
const bool kRegistered = [] {
    for (const Entry& entry : Entries())
        for (bool simd : {false, true}) {
            const std::string name = "Checkasm/" + entry.name + (simd ? "/simd" : "/c");
            // The entry is copied into the callback because the list is destroyed when the loop
            // ends, while the callback runs later.
            benchmark::RegisterBenchmark(name.c_str(), [entry, simd](benchmark::State& state) {
                // The library may enter this callback several times with growing iteration counts.
                // Each entry builds new buffers from the same seeds, before timing starts, so no
                // run inherits data altered by an earlier one.
                const std::function<void()> run = entry.make(simd);
                // Each iteration pays for one indirect call through std::function. It is the same
                // for both forms, but it narrows the measured ratio a little for the kernels that
                // handle a single row.
                for (auto _ : state) run();
                state.SetItemsProcessed(state.iterations() * entry.pixels);
            })->MinTime(0.05);
        }
    return true;
}();

}  // namespace
