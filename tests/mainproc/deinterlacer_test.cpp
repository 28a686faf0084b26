/*
 * Feeds CDeinterlacer pictures whose even and odd rows come from two moments, and checks what it
 * returns against known pixels or a progressive truth. Scenes are built or loaded as Picture,
 * combined by Interlace, laid out in a host format by Pack and handed over by Feed, while Planes
 * and Blend121 locate and predict the result. Most expectations depend on history, so the order of
 * calls matters: geometry comes first, then a first frame with nothing before it, then the frames
 * that are judged. TestSearch and CountingReducer stand in for the deinterlacer's collaborators
 * and record or fail on demand. The weaving tests instead drive field mode, where two successive
 * fields are joined into one frame.
 */
#include "mainproc/deinterlacer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/pictures.h"
#include "platform/platform.h"

namespace {

using testpic::Plane;

// A small exhaustive block search standing in for the shared motion search:
// zero vector unless another position within +-2 has a strictly lower SAD.
class TestSearch : public IFieldMotionSearch {
  public:
    // Search trusts the size from the last successful Allocate, so both stay 0, and no block is
    // searched, until that call has been made.
    int m_width = 0, m_height = 0;
    bool m_failNext = false;
    void Allocate(int width, int height) override {
        // The flag is cleared before the throw, so one request fails once and the next Allocate
        // succeeds. The retry test depends on this, and the old size stays in place because the
        // throw comes before the assignments.
        if (m_failNext) {
            m_failNext = false;
            throw std::bad_alloc();
        }
        m_width = width;
        m_height = height;
    }
    void Search(const uint8_t* ref, const uint8_t* cur, int stride, FieldVector* out) override {
        // Only whole 16x16 blocks are searched: a width of 40 gives bx = 2 and leaves the last 8
        // columns without a vector. The results are packed bx to a row.
        const int bx = m_width / 16, by = m_height / 16, r = 2;
        for (int y = 0; y < by; ++y)
            for (int x = 0; x < bx; ++x) {
                // Reads the reference without a bounds check, so a displacement must be range
                // checked before the call. The first call with (0, 0) needs no check because the
                // block itself lies inside the picture.
                auto sad = [&](int dx, int dy) {
                    int s = 0;
                    for (int j = 0; j < 16; ++j)
                        for (int i = 0; i < 16; ++i)
                            s += std::abs(cur[(y * 16 + j) * stride + x * 16 + i] -
                                          ref[(y * 16 + j + dy) * stride + x * 16 + i + dx]);
                    return s;
                };
                FieldVector best{0, 0};
                // Starting from the zero vector and replacing it only on a strictly lower sum
                // makes ties resolve to no motion. An unchanged block scores 0 here, which nothing
                // can beat, so static content gets a zero vector even where the scene is flat or
                // repeats.
                int bestSad = sad(0, 0);
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) {
                        // The whole displaced block must stay inside. At width 64 the last block
                        // starts at 48, so dx = 1 would end at 48 + 16 + 1 = 65 and is skipped,
                        // while dx = -2 is allowed.
                        if (x * 16 + dx < 0 || y * 16 + dy < 0 || x * 16 + 16 + dx > m_width ||
                            y * 16 + 16 + dy > m_height)
                            continue;
                        const int s = sad(dx, dy);
                        if (s < bestSad) {
                            bestSad = s;
                            best = {dx, dy};
                        }
                    }
                out[y * bx + x] = best;
            }
    }
};

class CountingReducer : public IFieldReducer {
  public:
    // The deblocking value starts at -1, outside the 0 to 255 range the deinterlacer clamps its
    // strength to, so a reducer that was never run can be told from one run with strength 0.
    int m_calls = 0, m_stride = 0, m_deblocking = -1, m_width = 0, m_height = 0;
    void SetSize(int w, int h) override {
        m_width = w;
        m_height = h;
    }
    // Leaves the pixels as they are and only records the call, so the reducer tests see whether
    // and how it is driven without any change to the picture.
    void ProcessFrame(uint8_t*, uint8_t*, uint8_t*, const FieldReducerStrength& s,
                      int stride) override {
        ++m_calls;
        m_stride = stride;
        m_deblocking = s.deblocking;
    }
};

// A 4:2:0 picture with its planes.
struct Picture {
    // Chroma is half size in both directions with the division rounding down, so the tests stay
    // with even widths and heights to keep a chroma sample for each pixel.
    Plane y, u, v;
    Picture(int w, int h) : y(w, h), u(w / 2, h / 2), v(w / 2, h / 2) {}
};

// A progressive scene moving `speed` pixels to the right per field time.
Picture SceneAt(int w, int h, int t, int speed = 3) {
    // The scene is 64 columns wider than the picture so that it can slide. Column 0 reads scene
    // column 64 - t * speed: 64 at time 0 and 61 at time 1 with the default speed, which moves the
    // content right by 3. The product t * speed must stay within 0 to 64, or the left edge would
    // read before the row.
    Plane base(w + 64, h);
    testpic::FillScene(base, 11, 0);
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.y.at(x, y) = base.at(std::min(x + 32 - t * speed + 32, w + 63), y);
    // The chroma gradients do not depend on t, so pictures from different times share the same
    // colour and only luma moves.
    testpic::FillGradient(p.u, 1, 2, 60);
    testpic::FillGradient(p.v, 2, 1, 90);
    return p;
}

// Even rows from `top`, odd rows from `bottom`; chroma from `top`.
Picture Interlace(const Picture& top, const Picture& bottom) {
    // Both inputs must have the same size, since the result takes its dimensions from the top
    // picture and reads the bottom one by the same row numbers.
    Picture f(top.y.width, top.y.height);
    for (int y = 0; y < f.y.height; ++y)
        std::memcpy(f.y.row(y), (y & 1 ? bottom : top).y.row(y), f.y.width);
    f.u = top.u;
    f.v = top.v;
    return f;
}

// Host buffers in each format, at a pitch (bytes; pixels for YUY2).
std::vector<uint8_t> Pack(const Picture& p, uint32_t format, int pitch) {
    // The 0x33 fill stays in the padding beyond the picture width. If a reader used padding as
    // pixels, the output would change with the pitch, which the format comparison would show.
    const int w = p.y.width, h = p.y.height, cw = w / 2;
    std::vector<uint8_t> b;
    if (format == CDeinterlacer::kFourccYUY2) {
        b.assign(static_cast<size_t>(pitch) * 2 * h, 0x33);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < cw; ++x) {
                // Two pixels share four bytes in the order Y, U, Y, V. Chroma row y / 2 is written
                // on both rows of a pair, so picture rows 4 and 5 both carry chroma row 2; the
                // field extraction test relies on this.
                uint8_t* g = &b[static_cast<size_t>(y) * pitch * 2 + 4 * x];
                g[0] = p.y.at(2 * x, y);
                g[1] = p.u.at(x, y / 2);
                g[2] = p.y.at(2 * x + 1, y);
                g[3] = p.v.at(x, y / 2);
            }
        return b;
    }
    // Chroma adds half of the luma size. In NV12 it is h / 2 rows at the full pitch, with U and V
    // alternating; in the planar formats it is two planes at half the pitch.
    const size_t luma = static_cast<size_t>(pitch) * h;
    b.assign(luma * 3 / 2, 0x33);
    for (int y = 0; y < h; ++y) std::memcpy(&b[static_cast<size_t>(y) * pitch], p.y.row(y), w);
    if (format == CDeinterlacer::kFourccNV12) {
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < cw; ++x) {
                b[luma + static_cast<size_t>(y) * pitch + 2 * x] = p.u.at(x, y);
                b[luma + static_cast<size_t>(y) * pitch + 2 * x + 1] = p.v.at(x, y);
            }
        return b;
    }
    // YV12 stores V before U, and any other format that gets this far is laid out with U first.
    // With pitch 84 and height 32 the luma takes 2688 bytes and the first chroma plane 42 * 16 =
    // 672, so the second starts at 3360, which is luma * 5 / 4. This holds because pitch and
    // height are even.
    const bool yv12 = format == CDeinterlacer::kFourccYV12;
    const Plane& first = yv12 ? p.v : p.u;
    const Plane& second = yv12 ? p.u : p.v;
    for (int y = 0; y < h / 2; ++y) {
        std::memcpy(&b[luma + static_cast<size_t>(y) * (pitch / 2)], first.row(y), cw);
        std::memcpy(&b[luma * 5 / 4 + static_cast<size_t>(y) * (pitch / 2)], second.row(y), cw);
    }
    return b;
}

struct Output {
    const uint8_t *y, *v, *u;
};
// The output has no padding and puts V before U, whatever the input format was. The pointers look
// into the deinterlacer's buffer, so a later call that writes new output changes what they show.
Output Planes(const uint8_t* out, int w, int h) {
    return {out, out + static_cast<size_t>(w) * h, out + static_cast<size_t>(w) * h * 5 / 4};
}

uint8_t* Feed(CDeinterlacer& d, const Picture& p, uint32_t format = CDeinterlacer::kFourccYV12,
              int pitchExtra = 0, bool keepTop = true, bool topFirst = true) {
    // The extra pitch counts bytes for the planar formats and pixels for YUY2, as Pack does. The
    // packed buffer is freed on return, so the pointer handed back has to lie in the
    // deinterlacer's own storage, and nothing it remembers may still point at the input.
    const int pitch = p.y.width + pitchExtra;
    std::vector<uint8_t> b = Pack(p, format, pitch);
    return d.Process(b.data(), format, pitch, p.y.width, p.y.height, keepTop, topFirst);
}

// Halves round up: Avg(1, 2) is 2.
int Avg(int a, int b) { return (a + b + 1) >> 1; }

// [1 2 1] through rounded averages, the edge rows using themselves.
std::vector<uint8_t> Blend121(const uint8_t* src, int w, int h, int stride) {
    // The two neighbours are averaged first and the centre second, rounding up each time. With
    // neighbours 0 and 1 around a 0 this gives Avg(0, 1) = 1 and then Avg(1, 0) = 1, where a
    // single truncating (0 + 2 * 0 + 1) / 4 would give 0. Tests that compare bytes need exactly
    // this order.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int up = src[(y > 0 ? y - 1 : y) * stride + x];
            const int dn = src[(y + 1 < h ? y + 1 : y) * stride + x];
            out[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>(Avg(Avg(up, dn), src[y * stride + x]));
        }
    return out;
}

// Mean absolute second difference down the columns: combing raises it.
double Combing(const uint8_t* y, int w, int h) {
    // An even ramp of 10, 20, 30 adds nothing, while alternating rows of 10, 20, 10 add 20 at the
    // middle row. The first and last rows have no two neighbours, hence the division by h - 2,
    // which needs a height above 2.
    double s = 0;
    for (int r = 1; r + 1 < h; ++r)
        for (int x = 0; x < w; ++x)
            s += std::abs(2 * y[r * w + x] - y[(r - 1) * w + x] - y[(r + 1) * w + x]);
    return s / (double(w) * (h - 2));
}

// With the shared motion search it is constructed with, or the small one.
std::unique_ptr<CDeinterlacer> Make(int w, int h, bool testSearch = false) {
    // The search is set before the geometry so that the first picture already uses it. EXPECT is
    // used because ASSERT can only return from a void function.
    auto d = std::make_unique<CDeinterlacer>();
    if (testSearch) d->SetMotionSearch(std::make_unique<TestSearch>());
    EXPECT_TRUE(d->SetFrameInfo(w, h, w, h));
    return d;
}

TEST(Deinterlacer, StaticFrameIsRebuiltBitExactly) {
    // The cases cover widths that are not multiples of 16 and a 40x6 picture whose fields have
    // just 3 rows, fewer than one block. That small one runs with the test search.
    struct Case {
        int w, h, pitchExtra;
        uint32_t format;
    } cases[] = {
        {720, 576, 0, CDeinterlacer::kFourccYV12}, {854, 96, 26, CDeinterlacer::kFourccYV12},
        {1366, 64, 0, CDeinterlacer::kFourccNV12}, {40, 6, 8, CDeinterlacer::kFourccYUY2},
        {368, 290, 0, CDeinterlacer::kFourccIYUV},
    };
    for (const Case& c : cases) {
        auto d = Make(c.w, c.h, c.w < 100);
        // The two fields come from different times, so the picture is combed wherever the scene
        // has edges. Repeated unchanged it is still static, and a correct result keeps those edges
        // as they are instead of smoothing them away.
        const Picture p = Interlace(SceneAt(c.w, c.h, 0), SceneAt(c.w, c.h, 1));
        // The first frame has nothing to be judged static against.
        for (int frame = 0; frame < 3; ++frame) {
            const uint8_t* out = Feed(*d, p, c.format, c.pitchExtra);
            ASSERT_NE(out, nullptr);
            const Output o = Planes(out, c.w, c.h);
            // Luma is left unchecked on the first frame, while the chroma checks below hold from
            // the start because the expected chroma depends on the current picture alone.
            if (frame > 0) {
                ASSERT_TRUE(testpic::SamePixels(o.y, c.w, p.y.data(), p.y.stride, c.w, c.h))
                    << c.w << "x" << c.h << " frame " << frame;
            }
            // Chroma: each source chroma row, smoothed vertically.
            EXPECT_EQ(std::vector<uint8_t>(o.u, o.u + c.w / 2 * (c.h / 2)),
                      Blend121(p.u.data(), c.w / 2, c.h / 2, p.u.stride));
            EXPECT_EQ(std::vector<uint8_t>(o.v, o.v + c.w / 2 * (c.h / 2)),
                      Blend121(p.v.data(), c.w / 2, c.h / 2, p.v.stride));
        }
    }
}

// Two fields of a moving scene: the top field at time 2k, the bottom at 2k + 1.
// Against the progressive truth at the top field's time, deinterlacing beats
// weaving clearly and removes most of the combing.
TEST(Deinterlacer, MovingContentLosesItsCombing) {
    const int w = 352, h = 288;
    struct Path {
        const char* name;
        bool postFilter;
        int mode;
    } paths[] = {{"frame variant", false, 0}, {"kept field", true, 0}, {"weighted", true, 1}};
    for (const Path& path : paths) {
        auto d = Make(w, h);
        d->SetParam0(path.mode);
        d->EnablePostFilter(path.postFilter);
        double ours = 0, weave = 0, combOurs = 0, combWeave = 0, combTruth = 0;
        const int frames = 3;
        for (int k = 0; k < frames; ++k) {
            // Frame k shows its top field at time 2k and its bottom field one step later, 3 pixels
            // further right. Feed keeps the top field by default, so the picture at 2k is the
            // right truth for the output.
            const Picture truth = SceneAt(w, h, 2 * k);
            const Picture in = Interlace(truth, SceneAt(w, h, 2 * k + 1));
            const uint8_t* out = Feed(*d, in);
            ASSERT_NE(out, nullptr);
            if (k == 0) continue;  // the first frame has no history: woven
            ours += testpic::Psnr(out, w, truth.y.data(), truth.y.stride, w, h);
            weave += testpic::Psnr(in.y.data(), in.y.stride, truth.y.data(), truth.y.stride, w, h);
            combOurs += Combing(out, w, h);
            combWeave += Combing(in.y.data(), w, h);
            combTruth += Combing(truth.y.data(), w, h);
        }
        std::printf("%-14s Y-PSNR %.2f dB (weave %.2f), combing %.2f (weave %.2f, truth %.2f)\n",
                    path.name, ours / (frames - 1), weave / (frames - 1), combOurs / (frames - 1),
                    combWeave / (frames - 1), combTruth / (frames - 1));
        // Both sides are sums over the two scored frames, so the margin of 2 dB per frame is
        // multiplied by frames - 1 as well.
        EXPECT_GT(ours, weave + 2.0 * (frames - 1)) << path.name;
        // The scene has vertical detail of its own, which Combing also counts. Taking the truth's
        // value off both sides leaves only what interlacing added, and less than half of that may
        // remain.
        EXPECT_LT(combOurs - combTruth, 0.5 * (combWeave - combTruth)) << path.name;
    }
}

// Without a previous frame every block counts as moving: the first frame
// (and the first after a reset) loses its combing on both paths, for both
// pictures of a frame when each field is kept in turn.
TEST(Deinterlacer, FirstFrameIsRebuiltNotWoven) {
    const int w = 352, h = 288;
    const Picture truth = SceneAt(w, h, 0);
    const Picture in = Interlace(truth, SceneAt(w, h, 1));
    const double weave =
        testpic::Psnr(in.y.data(), in.y.stride, truth.y.data(), truth.y.stride, w, h);
    for (const bool postFilter : {false, true}) {
        auto d = Make(w, h);
        d->EnablePostFilter(postFilter);
        // The second run shows that history is really dropped: the frames fed before the reset
        // come from times 8 to 11, far from the picture that follows.
        for (int run = 0; run < 2; ++run) {
            if (run == 1) {
                // Two frames of history, then a reset.
                ASSERT_NE(Feed(*d, Interlace(SceneAt(w, h, 8), SceneAt(w, h, 9))), nullptr);
                ASSERT_NE(Feed(*d, Interlace(SceneAt(w, h, 10), SceneAt(w, h, 11))), nullptr);
                d->Reset(false);
            }
            for (const bool keepTop : {true, false}) {
                // The bottom field is requested only with the post filter on; the other path is
                // measured for the top field alone.
                if (!postFilter && !keepTop) continue;
                const uint8_t* out = Feed(*d, in, CDeinterlacer::kFourccYV12, 0, keepTop, true);
                ASSERT_NE(out, nullptr);
                // One branch is a temporary, so the conditional yields a temporary either way, and
                // binding it to a const reference keeps it alive for the comparisons below. The
                // bottom field was sampled at time 1, so that is its truth.
                const Picture& shown = keepTop ? truth : SceneAt(w, h, 1);
                SCOPED_TRACE(::testing::Message() << "post filter " << postFilter << " run " << run
                                                  << " keep top " << keepTop);
                EXPECT_GT(testpic::Psnr(out, w, shown.y.data(), shown.y.stride, w, h), weave + 2.0);
                // The truth's own combing sets the level, and the output may exceed it by at most
                // 1.0 per pixel on average. PSNR alone could improve while visible line patterns
                // remain.
                EXPECT_LT(Combing(out, w, h), Combing(truth.y.data(), w, h) + 1.0);
            }
        }
    }
}

TEST(Deinterlacer, RealFootageImprovesOnWeave) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 8);
    ASSERT_EQ(clip.size(), 8u);
    const int w = clip[0].width, h = clip[0].height;
    auto d = Make(w, h);
    double ours = 0, weave = 0;
    for (int k = 0; k < 4; ++k) {
        // Consecutive clip pictures become the two fields of one frame, so eight pictures make
        // four frames. Only luma is copied and only luma is scored.
        Picture top(w, h), bottom(w, h);
        for (int y = 0; y < h; ++y) {
            std::memcpy(top.y.row(y), &clip[2 * k].y[static_cast<size_t>(y) * w], w);
            std::memcpy(bottom.y.row(y), &clip[2 * k + 1].y[static_cast<size_t>(y) * w], w);
        }
        const Picture in = Interlace(top, bottom);
        const uint8_t* out = Feed(*d, in);
        ASSERT_NE(out, nullptr);
        // The first frame has been fed, which gives the next one its history, but it stays out of
        // the sums. That leaves three scored frames, matching the division by 3 in the printout.
        if (k == 0) continue;
        ours += testpic::Psnr(out, w, top.y.data(), top.y.stride, w, h);
        weave += testpic::Psnr(in.y.data(), in.y.stride, top.y.data(), top.y.stride, w, h);
    }
    std::printf("foreman fields: Y-PSNR %.2f dB, weave %.2f dB\n", ours / 3, weave / 3);
    EXPECT_GT(ours, weave);
}

TEST(Deinterlacer, EveryFormatGivesTheSamePicture) {
    const int w = 64, h = 32;
    const Picture p = Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1));
    std::vector<uint8_t> reference;
    struct Case {
        uint32_t format;
        int pitchExtra;
    } cases[] = {{CDeinterlacer::kFourccYV12, 0},  {CDeinterlacer::kFourccYV12, 20},
                 {CDeinterlacer::kFourccIYUV, 0},  {CDeinterlacer::kFourccIYUV, 34},
                 {CDeinterlacer::kFourccNV12, 16}, {CDeinterlacer::kFourccYUY2, 0},
                 {CDeinterlacer::kFourccYUY2, 10}};
    for (const Case& c : cases) {
        // A fresh deinterlacer per case keeps an earlier frame from influencing the result, so
        // differences can come only from how the format or pitch was read.
        auto d = Make(w, h);
        const uint8_t* out = Feed(*d, p, c.format, c.pitchExtra);
        ASSERT_NE(out, nullptr);
        std::vector<uint8_t> got(out, out + w * h * 3 / 2);
        // The first case, unpadded YV12, becomes the reference. All three planes are compared, so
        // swapped U and V or a wrong chroma offset would show as well as a luma error.
        if (reference.empty())
            reference = got;
        else
            EXPECT_EQ(got, reference)
                << "format " << std::hex << c.format << " pitch +" << std::dec << c.pitchExtra;
    }
}

TEST(Deinterlacer, RefusesWhatItCannotRead) {
    const int w = 64, h = 32;
    auto d = Make(w, h);
    const Picture p = Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1));
    ASSERT_NE(Feed(*d, p), nullptr);
    // A copy is needed because Output() refers to live storage. Comparing it after all the refused
    // calls proves that a refusal happens before anything is written.
    const std::vector<uint8_t> before(d->Output(), d->Output() + w * h * 3 / 2);
    std::vector<uint8_t> b = Pack(p, CDeinterlacer::kFourccYV12, w);
    // Each case changes one argument from a call that would be accepted, so a refusal can be
    // traced to that argument. Process and ConvertInput must both refuse it.
    struct Case {
        const char* what;
        const uint8_t* data;
        uint32_t format;
        int pitch, width, height;
    } cases[] = {
        {"unsupported format", b.data(), 0x32334752 /* RG32 */, w, w, h},
        {"null picture", nullptr, CDeinterlacer::kFourccYV12, w, w, h},
        {"pitch below width", b.data(), CDeinterlacer::kFourccYV12, w - 2, w, h},
        {"smaller picture", b.data(), CDeinterlacer::kFourccYV12, w, w - 16, h},
        {"other height", b.data(), CDeinterlacer::kFourccYV12, w, w, h - 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d->Process(c.data, c.format, c.pitch, c.width, c.height, true, true), nullptr)
            << c.what;
        EXPECT_EQ(d->ConvertInput(c.data, c.format, c.pitch, c.width, c.height, true), nullptr)
            << c.what;
    }
    EXPECT_EQ(std::vector<uint8_t>(d->Output(), d->Output() + w * h * 3 / 2), before);

    CDeinterlacer empty;
    EXPECT_EQ(empty.Process(b.data(), CDeinterlacer::kFourccYV12, w, w, h, true, true), nullptr);
    // The first four rows have an input size that is refused, the last two a valid input with an
    // output width that is negative or odd.
    struct Geometry {
        int w, h, ow, oh;
    } bad[] = {{15, 32, 16, 32},   {64, 3, 64, 4},   {66, 0, 66, 2},
               {8194, 32, 64, 32}, {64, 32, -2, 32}, {64, 32, 63, 32}};
    for (const Geometry& g : bad) {
        // A good geometry is set again before each bad one. Without it, Width() would still be 0
        // from the previous refusal and the check would prove nothing.
        ASSERT_TRUE(d->SetFrameInfo(w, h, w, h));
        EXPECT_FALSE(d->SetFrameInfo(g.w, g.h, g.ow, g.oh)) << g.w << "x" << g.h;
        EXPECT_EQ(d->Width(), 0) << "a refused geometry leaves nothing to drive";
        EXPECT_EQ(d->Process(b.data(), CDeinterlacer::kFourccYV12, w, w, h, true, true), nullptr);
    }
    // No output size yet: deinterlacing works, weaving stays off.
    ASSERT_TRUE(d->SetFrameInfo(w, h, 0, 0));
    EXPECT_NE(d->Process(b.data(), CDeinterlacer::kFourccYV12, w, w, h, true, true), nullptr);
}

TEST(Deinterlacer, VerticalBlendModeIsTheRoundedOneTwoOneFilter) {
    for (int w : {64, 854}) {
        const int h = 22;
        auto d = Make(w, h);
        d->SetParam0(2);
        Picture p(w, h);
        // In noise neighbouring rows differ nearly everywhere, so a wrong row, a missed edge case
        // or another rounding order changes the bytes. Width 854 leaves 6 pixels beyond the last
        // group of 16 in each row.
        testpic::FillNoise(p.y, 5);
        testpic::FillNoise(p.u, 6);
        testpic::FillNoise(p.v, 7);
        const uint8_t* out = Feed(*d, p, CDeinterlacer::kFourccYV12, 6);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out, out + w * h), Blend121(p.y.data(), w, h, p.y.stride))
            << w;
    }
}

TEST(Deinterlacer, FieldsExtractAndWeaveBack) {
    const int w = 96, h = 36;  // h / 2 = 18 field rows, 9 field chroma rows
    Picture p(w, h);
    testpic::FillScene(p.y, 3);
    testpic::FillNoise(p.u, 4);
    testpic::FillNoise(p.v, 5);
    struct Case {
        uint32_t format;
        int pitchExtra;
    } cases[] = {{CDeinterlacer::kFourccYV12, 0},
                 {CDeinterlacer::kFourccYV12, 32},
                 {CDeinterlacer::kFourccIYUV, 18},
                 {CDeinterlacer::kFourccNV12, 6},
                 {CDeinterlacer::kFourccYUY2, 4}};
    for (const Case& c : cases) {
        CDeinterlacer d;
        // Field mode has to be on before the geometry is set, because it decides how the height is
        // read: the 18 passed here is a field height and gives a frame height of 36.
        d.SetFlags(8);
        ASSERT_TRUE(d.SetFrameInfo(w, h / 2, w, h / 2));
        ASSERT_EQ(d.Height(), h);
        const int pitch = w + c.pitchExtra;
        const std::vector<uint8_t> b = Pack(p, c.format, pitch);
        const DeintPicture* woven = nullptr;
        // The top field goes first. Field row i is picture row 2 * i + 1 - top, which is 0, 2, 4
        // for the top field and 1, 3, 5 for the bottom one.
        for (int top = 1; top >= 0; --top) {
            uint8_t* out = d.ConvertInput(b.data(), c.format, pitch, w, h, top != 0);
            ASSERT_NE(out, nullptr);
            // A field has 96 * 18 = 1728 luma bytes followed by two chroma planes of 48 * 9 = 432,
            // so V starts at 1728 and U at 2160.
            const Output o{out, out + w * h / 2, out + w * h / 2 + w / 2 * (h / 4)};
            for (int i = 0; i < h / 2; ++i)
                ASSERT_EQ(0, std::memcmp(o.y + i * w, p.y.row(2 * i + 1 - top), w))
                    << "luma row " << i;
            // For i = 1, planar input gives chroma row 2 for the top field and 3 for the bottom.
            // YUY2 gives 4 / 2 = 2 and 5 / 2 = 2, the same row for both, because Pack repeats each
            // chroma row on two picture rows.
            for (int i = 0; i < h / 4; ++i) {
                // Planar: every second chroma row; packed: the chroma of the
                // first row of each pair of field rows.
                const int src = c.format == CDeinterlacer::kFourccYUY2 ? (4 * i + 1 - top) / 2
                                                                       : 2 * i + 1 - top;
                ASSERT_EQ(0, std::memcmp(o.u + i * (w / 2), p.u.row(src), w / 2)) << "U row " << i;
                ASSERT_EQ(0, std::memcmp(o.v + i * (w / 2), p.v.row(src), w / 2)) << "V row " << i;
            }
            // This describes the extracted field without owning or copying pixels. It goes out of
            // scope at the end of the pass, so a stored first field cannot depend on the
            // descriptor itself.
            DeintPicture field;
            field.y = out;
            field.v = out + w * h / 2;
            field.u = field.v + w / 2 * (h / 4);
            field.width = w;
            field.height = h / 2;
            field.pitch = w;
            field.chromaPitch = w / 2;
            woven = d.WeaveField(field, true);
            EXPECT_EQ(woven == nullptr, top == 1) << "the first field is stored";
        }
        ASSERT_NE(woven, nullptr);
        EXPECT_EQ(woven->width, w);
        EXPECT_EQ(woven->height, h);
        EXPECT_TRUE(testpic::SamePixels(woven->y, woven->pitch, p.y.data(), p.y.stride, w, h));
        // With YUY2 both fields carry the even chroma rows, so the woven picture holds each of
        // them twice and cannot equal the source.
        if (c.format != CDeinterlacer::kFourccYUY2) {
            // 9 chroma rows per field: the woven picture holds 18 of the 18.
            EXPECT_TRUE(testpic::SamePixels(woven->u, woven->chromaPitch, p.u.data(), p.u.stride,
                                            w / 2, h / 2));
            EXPECT_TRUE(testpic::SamePixels(woven->v, woven->chromaPitch, p.v.data(), p.v.stride,
                                            w / 2, h / 2));
        }
    }
}

TEST(Deinterlacer, WeavingFollowsFieldModeAndTheFieldsOwnSize) {
    const int w = 64, h = 32;
    Picture field(w, h / 2), small(w / 2, h / 4);
    testpic::FillNoise(field.y, 1);
    testpic::FillNoise(field.u, 2);
    testpic::FillNoise(field.v, 3);
    testpic::FillNoise(small.y, 4);
    // Gives a view of the picture's planes with no ownership, so the picture must outlive each use
    // of the view.
    auto desc = [](Picture& p) {
        DeintPicture d;
        d.y = p.y.data();
        d.u = p.u.data();
        d.v = p.v.data();
        d.width = p.y.width;
        d.height = p.y.height;
        d.pitch = p.y.stride;
        d.chromaPitch = p.u.stride;
        return d;
    };
    CDeinterlacer d;
    ASSERT_TRUE(d.SetFrameInfo(w, h, w, h));
    const DeintPicture in = desc(field);
    // The returned pointer is the address of the argument itself, so it is valid only as long as
    // the caller's descriptor. That is why a named variable is passed here and not a temporary.
    EXPECT_EQ(d.WeaveField(in, true), &in) << "without field mode the input comes back";

    d.SetFlags(8);
    ASSERT_TRUE(d.SetFrameInfo(w, h / 2, w, h / 2));
    // A field smaller than the configured one is copied at its own size.
    EXPECT_EQ(d.WeaveField(desc(small), true), nullptr);
    EXPECT_TRUE(d.FieldStored());
    // The second field completes the frame and empties the store, so calls must come in pairs: a
    // null result means one field is waiting, and the next call weaves with it.
    const DeintPicture* woven = d.WeaveField(in, true);
    ASSERT_NE(woven, nullptr);
    EXPECT_FALSE(d.FieldStored());
    // The small field covers 8 rows of 32 pixels, so only the left half of woven rows 0, 2 and so
    // on up to 14 can be compared with it.
    for (int i = 0; i < h / 4; ++i)
        ASSERT_EQ(0, std::memcmp(woven->y + 2 * i * w, small.y.row(i), w / 2));
    for (int i = 0; i < h / 2; ++i)
        ASSERT_EQ(0, std::memcmp(woven->y + (2 * i + 1) * w, field.y.row(i), w));
    // With topFirst false the first field lands on the odd rows.
    EXPECT_EQ(d.WeaveField(in, false), nullptr);
    woven = d.WeaveField(desc(small), false);
    ASSERT_NE(woven, nullptr);
    // The argument order is swapped from the previous pair: the full field was stored first and
    // lands on row 1, and the small one takes row 0.
    EXPECT_EQ(0, std::memcmp(woven->y + w, field.y.row(0), w));
    EXPECT_EQ(0, std::memcmp(woven->y, small.y.row(0), w / 2));

    // The blend averages the chroma of both fields into every woven row.
    Picture other(w, h / 2);
    testpic::FillNoise(other.u, 9);
    testpic::FillNoise(other.v, 10);
    EXPECT_EQ(d.WeaveFieldBlend(in, true), nullptr);
    woven = d.WeaveFieldBlend(desc(other), true);
    ASSERT_NE(woven, nullptr);
    // A field has half as many chroma rows as the woven frame, so each is used twice: woven rows 0
    // and 1 both hold the average of row 0 of the two fields. Luma is not checked here.
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            ASSERT_EQ(woven->u[r * (w / 2) + x], Avg(field.u.at(x, r / 2), other.u.at(x, r / 2)));
            ASSERT_EQ(woven->v[r * (w / 2) + x], Avg(field.v.at(x, r / 2), other.v.at(x, r / 2)));
        }
}

TEST(Deinterlacer, SettingsAreClampedAndResetClearsHistory) {
    CDeinterlacer d;
    // A mode outside 0 to 2 falls back to 0 and is not moved to the nearest limit, so 3 becomes 0
    // and not 2.
    const int modes[][2] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 0}, {99, 0}};
    for (auto [in, out] : modes) {
        d.SetParam0(in);
        EXPECT_EQ(d.Param(), out) << in;
    }
    // Strength, unlike the mode, is limited to the nearest end of its range: 300 becomes 255 and
    // -5 becomes 0.
    const int strengths[][2] = {{-5, 0}, {96, 96}, {300, 255}};
    for (auto [in, out] : strengths) {
        d.SetStrength(in);
        EXPECT_EQ(d.Deblocking(), out) << in;
    }

    const int w = 64, h = 64;
    d.SetMotionSearch(std::make_unique<TestSearch>());
    d.SetParam0(0);
    ASSERT_TRUE(d.SetFrameInfo(w, h, w, h));
    // A moving picture makes the previous static maps moving somewhere.
    ASSERT_NE(Feed(d, Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1))), nullptr);
    ASSERT_NE(Feed(d, Interlace(SceneAt(w, h, 2), SceneAt(w, h, 3))), nullptr);
    // A map row can be longer than the number of blocks in it, so rows are stepped by MapStride()
    // and only the first BlocksX() entries are read. The value 255 marks a block as static.
    auto allStatic = [&](int i) {
        for (int by = 0; by < d.BlocksY(); ++by)
            for (int bx = 0; bx < d.BlocksX(); ++bx)
                if (d.PreviousStaticMap(i)[by * d.MapStride() + bx] != 255) return false;
        return true;
    };
    // The maps must hold some movement before the reset, otherwise finding them all static
    // afterwards would not show that the reset did anything.
    ASSERT_FALSE(allStatic(0) && allStatic(1));
    EXPECT_TRUE(d.HasHistory());
    // Reset(true) leaves the history standing and Reset(false) drops it, so they are tried in this
    // order on the same history.
    d.Reset(true);
    EXPECT_TRUE(d.HasHistory());
    d.Reset(false);
    EXPECT_FALSE(d.HasHistory());
    EXPECT_TRUE(allStatic(0) && allStatic(1));

    // History is built up again first, so that its absence after SetFlags(8) can be blamed on the
    // switch to field mode and not on the earlier reset.
    ASSERT_NE(Feed(d, Interlace(SceneAt(w, h, 4), SceneAt(w, h, 5))), nullptr);
    d.SetFlags(8);
    EXPECT_TRUE(d.FieldMode());
    EXPECT_FALSE(d.HasHistory());
    ASSERT_TRUE(d.SetFrameInfo(w, h / 2, w, h / 2));
    EXPECT_EQ(d.Height(), h) << "field mode works on frames of twice the height";
    d.SetFlags(0);
    EXPECT_FALSE(d.FieldMode());
}

// What the kept-field path makes of a static picture: the picture itself,
// but the rows and columns at the borders of the rebuilt field come from the
// kept field alone (the mean of the kept lines around them, or the one kept
// line at the picture's top or bottom).
std::vector<uint8_t> StaticKeptFieldPicture(const Plane& p, bool keepTop) {
    const int w = p.width, h = p.height;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; ++r) std::memcpy(&out[static_cast<size_t>(r) * w], p.row(r), w);
    for (int r = keepTop ? 1 : 0; r < h; r += 2) {
        // At the picture's edge the missing neighbour is replaced by the one that exists, so both
        // are the same row and the average returns it unchanged. With height 40 and the top field
        // kept, row 39 uses row 38 twice. Row 1 also counts as border but averages rows 0 and 2.
        const int up = r > 0 ? r - 1 : r + 1, down = r + 1 < h ? r + 1 : r - 1;
        for (int x = 0; x < w; ++x)
            if (r < 2 || r >= h - 2 || x < 2 || x >= w - 2)
                out[static_cast<size_t>(r) * w + x] =
                    static_cast<uint8_t>(Avg(p.at(x, up), p.at(x, down)));
    }
    return out;
}

TEST(Deinterlacer, KeptFieldPathRebuildsStaticFramesExactly) {
    const int w = 80, h = 40;
    const Picture p = Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1));
    for (int mode : {0, 1})
        for (bool top : {true, false}) {
            auto d = Make(w, h);
            d->SetParam0(mode);
            d->EnablePostFilter(true);
            const std::vector<uint8_t> expected = StaticKeptFieldPicture(p.y, top);
            // The first frame has nothing to be judged static against; the
            // second is smoothed toward it.
            for (int frame = 0; frame < 4; ++frame) {
                // The same flag is passed for the field to keep and for the field order, so the
                // kept field is the earlier one in both halves of the test.
                const uint8_t* out = Feed(*d, p, CDeinterlacer::kFourccYV12, 0, top, top);
                ASSERT_NE(out, nullptr);
                // Luma is compared from the third frame on, once the smoothing of the second has
                // settled. The chroma check below applies to all four frames.
                if (frame > 1) {
                    ASSERT_TRUE(testpic::SamePixels(out, w, expected.data(), w, w, h))
                        << "mode " << mode << " top " << top << " frame " << frame;
                }
                // Chroma: the kept field's working rows, i.e. the source rows.
                const Output o = Planes(out, w, h);
                // This path returns the chroma unchanged, whereas the path without the post filter
                // smooths it with Blend121.
                EXPECT_TRUE(testpic::SamePixels(o.u, w / 2, p.u.data(), p.u.stride, w / 2, h / 2));
            }
        }
}

TEST(Deinterlacer, HeldBlendRefreshesOnlyTheKeptField) {
    const int w = 48, h = 20;
    auto d = Make(w, h);
    d->SetParam0(2);
    d->EnablePostFilter(true);
    Picture a(w, h), b(w, h);
    testpic::FillNoise(a.y, 1);
    testpic::FillNoise(b.y, 2);
    ASSERT_NE(Feed(*d, a), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(d->Output(), d->Output() + w * h),
              Blend121(a.y.data(), w, h, a.y.stride))
        << "the first call refreshes both fields";
    // The top field is kept by default, so this call replaces the even rows with b and leaves the
    // odd rows holding a. Output row 1 is then Avg(Avg(b0, b2), a1), which is what blending the
    // interlaced mixture of b and a predicts.
    ASSERT_NE(Feed(*d, b), nullptr);
    const Picture mixed = Interlace(b, a);
    EXPECT_EQ(std::vector<uint8_t>(d->Output(), d->Output() + w * h),
              Blend121(mixed.y.data(), w, h, mixed.y.stride));
}

TEST(Deinterlacer, ReducersRunOnlyWithHdAndPostFilter) {
    const int w = 72, h = 40;
    CDeinterlacer d;
    // The plain pointers are taken before ownership moves into the deinterlacer. They stay valid
    // because it keeps the reducers for the rest of the test.
    auto top = std::make_unique<CountingReducer>(), bottom = std::make_unique<CountingReducer>();
    CountingReducer *t = top.get(), *b = bottom.get();
    d.SetFieldReducers(std::move(top), std::move(bottom));
    ASSERT_TRUE(d.SetFrameInfo(w, h, w, h));
    d.SetStrength(200);
    const Picture p = Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1));
    // The combination that runs the reducers comes last. Once they have been sized they keep that
    // width, so an earlier place would break the check that the width is still 0 in the cases
    // without calls.
    struct Case {
        bool rvhd, post;
        int calls;
    } cases[] = {{false, false, 0}, {true, false, 0}, {false, true, 0}, {true, true, 1}};
    for (const Case& c : cases) {
        d.SetRVHD(c.rvhd);
        d.EnablePostFilter(c.post);
        const int before = t->m_calls;
        ASSERT_NE(Feed(d, p), nullptr);
        EXPECT_EQ(t->m_calls - before, c.calls);
        EXPECT_EQ(b->m_calls, t->m_calls);
        // Sized by the first frame they clean, not before.
        EXPECT_EQ(t->m_width, c.calls ? w : 0);
    }
    // The width is passed as it is, 72, while the stride is rounded up to a multiple of 16, giving
    // 80. The field height of 20 is rounded to 32 in the same way.
    EXPECT_EQ(b->m_width, w);
    EXPECT_EQ(t->m_height, 32) << "field height rounded up to 16";
    EXPECT_EQ(t->m_stride, 80);
    EXPECT_EQ(t->m_deblocking, 200);
}

TEST(Deinterlacer, FailedSizingLeavesItEmptyAndRetryWorks) {
    const int w = 64, h = 32;
    CDeinterlacer d;
    auto search = std::make_unique<TestSearch>();
    // Kept so that the test can arm a failure after the deinterlacer has taken ownership of the
    // search.
    TestSearch* s = search.get();
    d.SetMotionSearch(std::move(search));
    ASSERT_TRUE(d.SetFrameInfo(w, h, w, h));
    const Picture p = Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1));
    ASSERT_NE(Feed(d, p), nullptr);
    // The buffers are made by the first picture of a geometry, so that is
    // where a failure shows.
    s->m_failNext = true;
    // Setting the new geometry succeeds although an allocation failure is waiting. Doubling the
    // width makes the existing buffers unusable, so the next picture has to allocate and meets it.
    ASSERT_TRUE(d.SetFrameInfo(2 * w, h, 2 * w, h));
    const Picture wide = Interlace(SceneAt(2 * w, h, 0), SceneAt(2 * w, h, 1));
    EXPECT_EQ(Feed(d, wide), nullptr);
    // A failed allocation leaves no geometry at all. The old size is not restored, so the next
    // call with the smaller picture, which worked before, is refused as well.
    EXPECT_EQ(d.Width(), 0);
    EXPECT_EQ(Feed(d, p), nullptr);
    const DeintPicture none;
    // Weaving must cope with the empty state too. Field mode is switched off again before the
    // retry, otherwise the height given there would be taken as a field height.
    d.SetFlags(8);
    EXPECT_EQ(d.WeaveField(none, true), nullptr);
    d.SetFlags(0);
    ASSERT_TRUE(d.SetFrameInfo(w, h, w, h));
    EXPECT_NE(Feed(d, p), nullptr);
}

// Sizes whose rows or fields are not multiples of 16, through every output
// path: under AddressSanitizer this catches any read or write outside.
TEST(Deinterlacer, OddSizesStayInsideTheirBuffers) {
    // The fields have 240, 273, 2 and 5 rows, so they include an odd count and heights far below
    // one block.
    struct Size {
        int w, h;
    } sizes[] = {{854, 480}, {1366, 546}, {16, 4}, {18, 10}};  // 546: H / 2 below F
    struct Path {
        int mode;
        bool post;
    } paths[] = {{0, false}, {2, false}, {0, true}, {1, true}, {2, true}};
    for (const Size& s : sizes) {
        auto d = Make(s.w, s.h);
        const Picture frames[2] = {Interlace(SceneAt(s.w, s.h, 0), SceneAt(s.w, s.h, 1)),
                                   Interlace(SceneAt(s.w, s.h, 2), SceneAt(s.w, s.h, 3))};
        // One deinterlacer goes through all the paths, so each also starts with the history and
        // buffers left by the one before. The shared search is removed after the first path, and
        // the later ones have to work without it.
        for (const Path& path : paths) {
            d->SetParam0(path.mode);
            d->EnablePostFilter(path.post);
            // The first frame keeps the top field and the second the bottom one, so both row
            // offsets are exercised, the second with a previous frame behind it. The two extra
            // bytes of pitch separate the row step from the width.
            for (int k = 0; k < 2; ++k)
                ASSERT_NE(Feed(*d, frames[k], CDeinterlacer::kFourccYV12, 2, k == 0, true), nullptr)
                    << s.w << "x" << s.h;
            // The shared search reads the fields once; the other paths only
            // need the kernels.
            d->SetMotionSearch(nullptr);
        }
    }
}

// Planar pictures are read where they lie; a host that hands back our own
// output as the next picture still gets what a copy of it would give.
TEST(Deinterlacer, OwnOutputAsInputGivesWhatACopyGives) {
    const int w = 64, h = 48;
    for (int mode : {0, 2}) {
        // Both instances see the same first picture and so hold the same history. The only
        // difference left is whether the second input overlaps the output buffer.
        auto a = Make(w, h), b = Make(w, h);
        a->SetParam0(mode);
        b->SetParam0(mode);
        const Picture p = Interlace(SceneAt(w, h, 0), SceneAt(w, h, 1));
        uint8_t* out = Feed(*a, p);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(Feed(*b, p), nullptr);
        const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
        // The copy has to be made before the next call on a, which overwrites the bytes at out.
        // The output has no padding and V before U, so it can be passed straight back as YV12 with
        // pitch w.
        const std::vector<uint8_t> copy(out, out + bytes);
        ASSERT_NE(a->Process(out, CDeinterlacer::kFourccYV12, w, w, h, true, true), nullptr);
        const uint8_t* expected =
            b->Process(copy.data(), CDeinterlacer::kFourccYV12, w, w, h, true, true);
        ASSERT_NE(expected, nullptr);
        // By now out holds the second result, since the same buffer is reused. In blend mode,
        // writing row 0 before it has been read for row 1 would mix filtered pixels into the
        // filter and show here.
        EXPECT_EQ(std::vector<uint8_t>(out, out + bytes),
                  std::vector<uint8_t>(expected, expected + bytes))
            << "mode " << mode;
    }
}

// ------------------------------------------------------------ against a progressive truth

// A progressive 50 fps clip and the 25 fps interlaced clip made from it: frame
// k takes its even rows from picture 2k (the first, top field) and its odd
// rows from picture 2k + 1, and the chroma of picture 2k.
struct InterlacedClip {
    // The name is only pointed to, so it must outlive the clip, as string literals do. The first
    // field of interlaced[k] corresponds to progressive[2 * k].
    const char* name;
    int w, h;
    std::vector<Picture> progressive;
    std::vector<Picture> interlaced;
};

InterlacedClip Interlaced(const char* name, std::vector<Picture> progressive) {
    InterlacedClip c{name, progressive[0].y.width, progressive[0].y.height, {}, {}};
    // Pictures are taken in pairs, and an unpaired last one is left out: five pictures give two
    // frames. At least one picture is needed, because the size is read from the first.
    for (size_t k = 0; k + 1 < progressive.size(); k += 2)
        c.interlaced.push_back(Interlace(progressive[k], progressive[k + 1]));
    // The move comes last because the size and the interlaced frames are read from the same
    // vector.
    c.progressive = std::move(progressive);
    return c;
}

// Real motion: the test footage's consecutive pictures taken as 50 fps.
InterlacedClip ForemanClip(int frames) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", frames);
    std::vector<Picture> p;
    for (const testpic::Y4mFrame& f : clip) {
        Picture pic(f.width, f.height);
        for (int y = 0; y < f.height; ++y)
            std::memcpy(pic.y.row(y), &f.y[static_cast<size_t>(y) * f.width], f.width);
        for (int y = 0; y < f.height / 2; ++y) {
            std::memcpy(pic.u.row(y), &f.u[static_cast<size_t>(y) * (f.width / 2)], f.width / 2);
            std::memcpy(pic.v.row(y), &f.v[static_cast<size_t>(y) * (f.width / 2)], f.width / 2);
        }
        p.push_back(std::move(pic));
    }
    return Interlaced("foreman", std::move(p));
}

// Synthetic motion in both directions: a scene panning 2 right and 1 down per
// picture, crossed by a bright disc moving 5 left and 3 down.
InterlacedClip PanningClip(int w, int h, int frames) {
    // The margin leaves room for the whole pan. With 16 pictures, column 0 reads scene column 32
    // at time 0 and column 2 at time 15, so no index goes negative, and the largest one is w - 1 +
    // 32.
    Plane base(w + 2 * frames + 8, h + frames + 8);
    testpic::FillScene(base, 23, 2);
    std::vector<Picture> p;
    for (int t = 0; t < frames; ++t) {
        Picture pic(w, h);
        const int cx = w - 60 - 5 * t, cy = 40 + 3 * t, r = h / 6;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The disc's shading of 200 to 215 depends on the screen position and not on the
                // disc's centre, so its outline moves while the pattern inside stays put. It makes
                // a search that follows one motion for the whole picture insufficient.
                const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r;
                pic.y.at(x, y) = disc ? static_cast<uint8_t>(200 + ((x + y) & 15))
                                      : base.at(x + 2 * frames - 2 * t, y + frames - t);
            }
        testpic::FillGradient(pic.u, 1, 2, 60 + t);
        testpic::FillGradient(pic.v, 2, 1, 90);
        p.push_back(std::move(pic));
    }
    return Interlaced("panning", std::move(p));
}

// Runs ffmpeg's `filter` over the clip (as raw yuv420p) and returns its luma
// pictures, or nothing when ffmpeg is missing or fails.
std::vector<std::vector<uint8_t>> FfmpegLuma(const InterlacedClip& c, const std::string& filter) {
    const char* dir = std::getenv("TMPDIR");
    // The process id and clip name keep test processes that run at the same time from sharing
    // files. Successive filters on one clip reuse the names, which works because both files are
    // removed before returning.
    const std::string stem = std::string(dir && *dir ? dir : "/tmp") + "/kvmirel_deint_" +
                             std::to_string(getpid()) + "_" + c.name;
    const std::string in = stem + "_in.yuv", out = stem + "_out.yuv";
    std::vector<std::vector<uint8_t>> luma;
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return luma;
    // Rows are written at the plane width and not its stride, in the order Y, U, V that yuv420p
    // expects, so the raw file has no padding.
    for (const Picture& p : c.interlaced)
        for (const Plane* plane : {&p.y, &p.u, &p.v})
            for (int y = 0; y < plane->height; ++y) std::fwrite(plane->row(y), 1, plane->width, f);
    std::fclose(f);
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo "
        "-pix_fmt yuv420p -s " +
        std::to_string(c.w) + "x" + std::to_string(c.h) + " -r 25 -i '" + in + "' -vf " + filter +
        " -f rawvideo -pix_fmt yuv420p '" + out + "' >/dev/null 2>&1";
    // The output is opened only if the command succeeded. A failed run or open leaves the result
    // empty, and both files are still removed below.
    if (std::system(cmd.c_str()) == 0 && (f = std::fopen(out.c_str(), "rb"))) {
        const size_t frameBytes = static_cast<size_t>(c.w) * c.h * 3 / 2;
        std::vector<uint8_t> frame(frameBytes);
        // Only complete frames are accepted, so a truncated tail ends the loop and is dropped. The
        // caller notices through the frame count.
        while (std::fread(frame.data(), 1, frameBytes, f) == frameBytes)
            luma.emplace_back(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(c.w) * c.h);
        std::fclose(f);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return luma;
}

// Y-PSNR against the progressive picture at the first field's time, averaged
// over every frame but the first (which has no history for any method), for
// ours, plain weaving, and ffmpeg's yadif and bwdif (frame per frame, top
// field first) when ffmpeg is installed. Ours must beat weaving.
TEST(Deinterlacer, BeatsWeaveAgainstTheProgressiveOriginal) {
    const bool ffmpeg = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    // Twenty and sixteen pictures give ten and eight interlaced frames, above the minimum of four
    // checked below, which also keeps the n - 1 in the mean above zero.
    InterlacedClip clips[] = {ForemanClip(20), PanningClip(720, 576, 16)};
    std::printf("Y-PSNR (dB) against the progressive original at the first field's time:\n");
    std::printf("  %-16s %7s %7s %7s %7s\n", "clip", "ours", "weave", "yadif", "bwdif");
    for (const InterlacedClip& c : clips) {
        ASSERT_GE(c.interlaced.size(), 4u) << c.name;
        const int n = static_cast<int>(c.interlaced.size());
        auto d = Make(c.w, c.h);
        std::vector<std::vector<uint8_t>> ours;
        for (const Picture& in : c.interlaced) {
            const uint8_t* out = Feed(*d, in);
            ASSERT_NE(out, nullptr) << c.name;
            ours.emplace_back(out, out + static_cast<ptrdiff_t>(c.w) * c.h);
        }
        // Takes a function that returns the luma of frame k, so all the methods are scored over
        // the same frames and against the same truth, progressive[2 * k].
        auto mean = [&](auto lumaOf, int stride) {
            double sum = 0;
            for (int k = 1; k < n; ++k) {
                const Plane& truth = c.progressive[2 * k].y;
                sum += testpic::Psnr(lumaOf(k), stride, truth.data(), truth.stride, c.w, c.h);
            }
            return sum / (n - 1);
        };
        // The returned function holds a reference to the list of frames, so the list must outlive
        // it. It is used here only with named vectors that live through the call.
        auto packed = [](const std::vector<std::vector<uint8_t>>& frames) {
            return [&frames](int k) { return frames[k].data(); };
        };
        const double oursDb = mean(packed(ours), c.w);
        const double weaveDb =
            mean([&](int k) { return c.interlaced[k].y.data(); }, c.interlaced[0].y.stride);
        std::string row;
        char cell[16];
        for (const char* filter :
             {"yadif=mode=send_frame:parity=tff", "bwdif=mode=send_frame:parity=tff"}) {
            const std::vector<std::vector<uint8_t>> theirs =
                ffmpeg ? FfmpegLuma(c, filter) : std::vector<std::vector<uint8_t>>();
            // A result with any other number of frames cannot be matched to the truth and is shown
            // as a dash. These figures are only printed: the test passes or fails on the
            // comparison with weaving.
            if (static_cast<int>(theirs.size()) == n)
                std::snprintf(cell, sizeof cell, " %7.2f", mean(packed(theirs), c.w));
            else
                std::snprintf(cell, sizeof cell, " %7s", "-");
            row += cell;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%s %dx%d", c.name, c.w, c.h);
        std::printf("  %-16s %7.2f %7.2f%s\n", name, oursDb, weaveDb, row.c_str());
        EXPECT_GT(oursDb, weaveDb) << c.name;
    }
    if (!ffmpeg) std::printf("  (ffmpeg not found: yadif and bwdif not measured)\n");
}

}  // namespace

namespace {

// Every output of a run of interlaced clip frames (fields from neighbouring
// clip frames) through one configuration, with `processors` as the count the
// deinterlacer sizes its team by.
struct TeamCase {
    int width;  // a crop of the clip; not a multiple of 16 takes the staging rows
    uint32_t format;
    bool postFilter;
    int param;
};
std::vector<std::vector<uint8_t>> OutputsWith(int processors, const TeamCase& c) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 14);
    const int w = c.width, h = clip[0].height, cw = clip[0].width;
    // The override surrounds only the construction, where the processor count takes effect, and is
    // put back to 0 at once so that other objects and tests do not inherit it.
    vxp::SetProcessorCountOverride(processors);
    auto d = std::make_unique<CDeinterlacer>();
    vxp::SetProcessorCountOverride(0);
    EXPECT_TRUE(d->SetFrameInfo(w, h, w, h));
    d->SetParam0(c.param);
    d->EnablePostFilter(c.postFilter);
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < 6; ++k) {
        // The copies step through the clip by its full width cw but take only w pixels, which
        // crops on the right: a width of 344 leaves 8 pixels beyond the last whole block.
        Picture top(w, h), bottom(w, h);
        for (int y = 0; y < h; ++y) {
            std::memcpy(top.y.row(y), &clip[2 * k].y[size_t(y) * cw], w);
            std::memcpy(bottom.y.row(y), &clip[2 * k + 1].y[size_t(y) * cw], w);
        }
        for (int y = 0; y < h / 2; ++y) {
            std::memcpy(top.u.row(y), &clip[2 * k].u[size_t(y) * (cw / 2)], w / 2);
            std::memcpy(top.v.row(y), &clip[2 * k].v[size_t(y) * (cw / 2)], w / 2);
        }
        const Picture in = Interlace(top, bottom);
        // Both fields of each frame in turn, as the double-rate route keeps them.
        for (bool keepTop : {true, false}) {
            const uint8_t* o = Feed(*d, in, c.format, 0, keepTop, true);
            EXPECT_NE(o, nullptr);
            // Returning early gives a list shorter than the expected 12, which the caller's size
            // check turns into a failure before any outputs are compared.
            if (!o) return out;
            out.emplace_back(o, o + size_t(w) * h * 3 / 2);
        }
    }
    return out;
}

}  // namespace

// The team (field searches as wavefronts, row kernels in bands) writes the
// bytes the caller alone writes, for every path and team size.
TEST(Deinterlacer, TeamSizeNeverChangesTheOutput) {
    const TeamCase cases[] = {
        {352, CDeinterlacer::kFourccYV12, false, 0}, {352, CDeinterlacer::kFourccYV12, false, 1},
        {344, CDeinterlacer::kFourccYV12, false, 2}, {352, CDeinterlacer::kFourccYV12, true, 0},
        {344, CDeinterlacer::kFourccYUY2, true, 1},  {352, CDeinterlacer::kFourccNV12, true, 2},
        {344, CDeinterlacer::kFourccIYUV, true, 0},
    };
    for (const TeamCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " format " << c.format << " post "
                                        << c.postFilter << " param " << c.param);
        // Six frames with two kept fields each make 12 outputs. The run with one processor is the
        // reference, and since every output also feeds later history, a single differing byte
        // could spread to the frames after it.
        const auto alone = OutputsWith(1, c);
        ASSERT_EQ(alone.size(), 12u);
        for (int processors : {2, 3, 8}) {
            SCOPED_TRACE(processors);
            const auto team = OutputsWith(processors, c);
            ASSERT_EQ(team.size(), alone.size());
            // The counts were found equal above, so both lists can be indexed together. Comparing
            // output by output reports the first one that differs.
            for (size_t j = 0; j < alone.size(); ++j) ASSERT_EQ(team[j], alone[j]) << j;
        }
    }
}
