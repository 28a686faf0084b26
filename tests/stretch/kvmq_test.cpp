// The aspect stretch as a filter: its geometry, its pictures against an
// independent double-precision model (and ffmpeg's geq rendering of the same
// mapping), the frames it leaves alone, and its locking.
#include "stretch/kvmq.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "stretch/stretch_kernels.h"
#include "stretch/stretch_map.h"

namespace {

// Fill value for bytes no picture owns. CanariesIntact looks for a change from it, so a stray
// write shows up unless it happens to write 0xA5 itself.
constexpr uint8_t kCanary = 0xA5;
// Guard bytes on each side of the picture, so an overrun of up to 64 bytes past either end lands
// in storage the test owns and can inspect.
constexpr size_t kGuard = 64;

// A YV12 record over a picture of its own pitch, with canaries around the
// picture and in the bytes between width and pitch.
struct Frame {
    // The pitch is the luma pitch in bytes. The chroma accessors use half of it, so tests pass
    // even pitches, such as 152 for a width of 150.
    int w, h, pitch;
    // The record's plane pointers point into this vector, so it must not be resized or reassigned
    // after the constructor has set them.
    std::vector<uint8_t> storage;
    CVideoFrame record;

    // A rowPitch of 0 means rows are packed, with the pitch equal to the width.
    Frame(int width, int height, int rowPitch = 0)
        : w(width), h(height), pitch(rowPitch ? rowPitch : width) {
        // Luma takes pitch * h bytes and the two chroma planes a quarter of that each. A 352x288
        // picture at pitch 400 needs 115200 * 3 / 2 = 172800 bytes plus 128 guard bytes.
        storage.assign(kGuard * 2 + static_cast<size_t>(pitch) * h * 3 / 2, kCanary);
        record.m_info = testpic::HostFrameInfo(w, h, w, h);
        record.m_info.m_pitch = pitch;
        record.m_info.m_bufferWidth = w;
        record.m_info.m_bufferHeight = h;
        uint8_t* base = storage.data() + kGuard;
        const size_t luma = static_cast<size_t>(pitch) * h;
        YuvBuffer& p = record.m_picture;
        p.m_buffer = p.m_baseY = p.m_y = base;
        // YV12 stores V before U: V starts right after the luma and U a quarter of the luma size
        // later, hence the factor 5/4.
        p.m_baseV = p.m_v = base + luma;
        p.m_baseU = p.m_u = base + luma * 5 / 4;
        // Only visible luma is cleared. Padding must keep the canary, and the chroma samples keep
        // it too until a test fills them.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) Y(x, y) = 0;
    }
    uint8_t& Y(int x, int y) { return record.m_picture.m_y[static_cast<size_t>(y) * pitch + x]; }
    uint8_t& U(int x, int y) {
        return record.m_picture.m_u[static_cast<size_t>(y) * (pitch / 2) + x];
    }
    uint8_t& V(int x, int y) {
        return record.m_picture.m_v[static_cast<size_t>(y) * (pitch / 2) + x];
    }
    // Every byte outside the three pictures still holds the canary.
    bool CanariesIntact() {
        // Marks the visible samples of the three planes, then checks the rest: both guards and the
        // padding at the end of luma and chroma rows. The stretch may change samples inside the
        // planes freely.
        std::vector<bool> inside(storage.size(), false);
        const uint8_t* base = storage.data();
        auto mark = [&](const uint8_t* plane, int pw, int ph, int pp) {
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    inside[static_cast<size_t>(plane - base) + static_cast<size_t>(y) * pp + x] =
                        true;
        };
        mark(record.m_picture.m_y, w, h, pitch);
        mark(record.m_picture.m_u, w / 2, h / 2, pitch / 2);
        mark(record.m_picture.m_v, w / 2, h / 2, pitch / 2);
        for (size_t i = 0; i < storage.size(); ++i)
            if (!inside[i] && storage[i] != kCanary) return false;
        return true;
    }
};

// Luma of the carried clip (or a scene) with smooth chroma.
void FillFrom(Frame& f, const testpic::Y4mFrame* clip, uint32_t seed) {
    // The scene is built even when a clip is given, but its pixels are then not used. The same
    // seed and size give the same input, which lets two filters be compared on equal frames.
    testpic::Plane scene(f.w, f.h);
    testpic::FillScene(scene, seed, 3);
    // Clip rows are packed at the clip's own width, so the clip must be at least as large as the
    // frame. The tests use it at 352x288.
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x)
            f.Y(x, y) = clip ? clip->y[static_cast<size_t>(y) * clip->width + x] : scene.at(x, y);
    for (int y = 0; y < f.h / 2; ++y)
        for (int x = 0; x < f.w / 2; ++x) {
            // Without a clip, chroma is a gentle ramp. At 720x540, U runs from 90 to 90 + 29 + 19
            // = 138, and V stays between 146 and 184, so the byte casts lose nothing.
            f.U(x, y) = clip ? clip->u[static_cast<size_t>(y) * (clip->width / 2) + x]
                             : static_cast<uint8_t>(90 + (x * 60) / f.w + (y * 40) / f.h);
            f.V(x, y) = clip ? clip->v[static_cast<size_t>(y) * (clip->width / 2) + x]
                             : static_cast<uint8_t>(170 - (x * 50) / f.w + (y * 30) / f.h);
        }
}

// Copies pixels (not the record) so that a picture can be compared later.
std::vector<uint8_t> Pixels(Frame& f) {
    // Luma comes first, then U and V in alternation, with padding left out, so frames of different
    // pitch can be compared. Captured::Deliver builds its vector in the same order.
    std::vector<uint8_t> out;
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) out.push_back(f.Y(x, y));
    for (int y = 0; y < f.h / 2; ++y)
        for (int x = 0; x < f.w / 2; ++x) out.push_back(f.U(x, y)), out.push_back(f.V(x, y));
    return out;
}

// The end of the chain: counts what reaches it.
class Tail : public VXFilter {
  public:
    // The filter under test calls this one through SetNext, so the tests can see whether a frame
    // was passed on, how often, and as which record.
    Tail() : VXFilter(L"Tail") {}
    int ProcessFrame(CVideoFrame* frame) override {
        ++frames;
        last = frame;
        // An arbitrary value that is easy to recognise: a test that gets 7 back from the filter
        // knows the tail's result was handed through.
        return 7;
    }
    int frames = 0;
    CVideoFrame* last = nullptr;
};

// A filter wired to a Tail and already told its frame size, so that Set can apply a geometry at
// once. The filter keeps a pointer to the tail, so the two live together here.
struct Stretcher {
    CKVMQ kvmq;
    Tail tail;
    Stretcher(int w, int h) {
        kvmq.SetNext(&tail);
        kvmq.SetFrameInfo(testpic::HostFrameInfo(w, h, w, h));
    }
    // SetGeometry stores the request and UpdateGeometry puts it into effect, so both are needed in
    // this order. A failed ASSERT leaves only this function, and the calling test carries on.
    void Set(int ax, int ay, int percent, int crop, int balance, int srcW, int srcH) {
        ASSERT_EQ(kvmq.SetGeometry(ax, ay, percent, crop, balance), 1);
        ASSERT_EQ(kvmq.UpdateGeometry(srcW, srcH), 1);
    }
    // Stretches the frame in place, so a test that needs the source picture must copy it before
    // this call.
    int Run(Frame& f) { return kvmq.ProcessFrame(&f.record); }
};

// ---- geometry ------------------------------------------------------------------

TEST(Kvmq, GeometryTable) {
    struct Case {
        int w, h, ax, ay, percent, crop, balance;
        // The four values are margins cut from each side, not corner coordinates. For 720x540 to
        // 16:9, 405 rows would suffice, so 135 are in excess: 67 a side, rounded down to 64, or
        // 132 when balance puts them on one side.
        vxp::Rect rect;
        // The target aspect over the source aspect, times the share of rows kept. Cropping 64 + 64
        // of 540 rows leaves 412, so 4/3 becomes about 1.017. Cropping columns leaves the ratio
        // alone, as the 0.75 rows show.
        double ratio;
    } cases[] = {
        {720, 540, 16, 9, 100, 0, 0, {0, 0, 0, 0}, 4.0 / 3},
        {720, 540, 16, 9, 100, 100, 0, {0, 64, 0, 64}, 412.0 / 540 * 4 / 3},
        {720, 540, 16, 9, 100, 100, 100, {0, 0, 0, 132}, 408.0 / 540 * 4 / 3},
        {720, 540, 16, 9, 100, 100, -100, {0, 132, 0, 0}, 408.0 / 540 * 4 / 3},
        {720, 540, 16, 9, 50, 50, 0, {0, 32, 0, 32}, 476.0 / 540 * 4 / 3},
        {1920, 1080, 4, 3, 100, 100, 0, {240, 0, 240, 0}, 0.75},
        {1920, 1080, 4, 3, 100, 0, 0, {0, 0, 0, 0}, 0.75},
        {1920, 1080, 4, 3, 100, 100, 100, {0, 0, 480, 0}, 0.75},
        {1920, 1080, 16, 9, 100, 100, 0, {0, 0, 0, 0}, 1.0},
        // 2.35:1: 262 rows of excess, 131 a side, 128 after rounding.
        {1920, 1080, 235, 100, 100, 100, 0, {0, 128, 0, 128}, 824.0 / 1080 * 253800 / 192000},
        // A slope beyond 2 is limited to 2.
        {720, 540, 4, 1, 100, 0, 0, {0, 0, 0, 0}, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.ax << ":" << c.ay << " "
                                        << c.percent << "/" << c.crop << "/" << c.balance);
        Stretcher s(c.w, c.h);
        s.Set(c.ax, c.ay, c.percent, c.crop, c.balance, c.w, c.h);
        const vxp::Rect r = s.kvmq.CropRect();
        EXPECT_EQ(r.left, c.rect.left);
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.right, c.rect.right);
        EXPECT_EQ(r.bottom, c.rect.bottom);
        EXPECT_NEAR(s.kvmq.CentreRatio(), c.ratio, 1e-9);
        bool on = false;
        EXPECT_EQ(s.kvmq.IsNonLinear(&on), 1);
        // The flag tells that a geometry is in effect, not that it changes the picture: it is also
        // on for 1920x1080 to 16:9, where the crop is zero and the ratio is 1.
        EXPECT_TRUE(on);
    }
}

TEST(Kvmq, SettersClampAndTakeEffectAtTheNextUpdate) {
    Stretcher s(720, 540);
    int v[5];
    // Percent, crop and balance are limited to 100 rather than refused, and the call still reports
    // success.
    EXPECT_EQ(s.kvmq.SetGeometry(16, 9, 300, 500, 300), 1);
    EXPECT_EQ(s.kvmq.GetGeometry(&v[0], &v[1], &v[2], &v[3], &v[4]), 1);
    EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{16, 9, 100, 100, 100}));
    // A null output pointer makes the whole call fail with 0.
    EXPECT_EQ(s.kvmq.GetGeometry(&v[0], nullptr, &v[2], &v[3], &v[4]), 0);
    bool on = true;
    EXPECT_EQ(s.kvmq.IsNonLinear(nullptr), 0);
    s.kvmq.IsNonLinear(&on);
    EXPECT_FALSE(on) << "not before UpdateGeometry";
    EXPECT_EQ(s.kvmq.UpdateGeometry(720, 540), 1);
    s.kvmq.IsNonLinear(&on);
    EXPECT_TRUE(on);
    // The limited balance of 100 has reached the crop: the 135 excess rows all go to the bottom
    // and round down to 132.
    EXPECT_EQ(s.kvmq.CropRect().bottom, 132);

    // Percent 0: aspect 0:0 at once, off after the update.
    s.kvmq.SetGeometry(16, 9, 0, 100, 0);
    s.kvmq.GetGeometry(&v[0], &v[1], &v[2], &v[3], &v[4]);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);
    // Switching off waits for UpdateGeometry just as switching on does, although GetGeometry
    // already reports the new values.
    s.kvmq.IsNonLinear(&on);
    EXPECT_TRUE(on);
    s.kvmq.UpdateGeometry(720, 540);
    s.kvmq.IsNonLinear(&on);
    EXPECT_FALSE(on);
    EXPECT_EQ(s.kvmq.CropRect().top + s.kvmq.CropRect().bottom, 0);

    // A source size with a zero width has no aspect and is refused.
    EXPECT_EQ(s.kvmq.UpdateGeometry(0, 540), 0);
    EXPECT_EQ(s.kvmq.Reserved(1, 2, 3, 4), 1);
}

TEST(Kvmq, ForcedSourceSizeReplacesTheUpdateSize) {
    Stretcher s(720, 540);
    s.kvmq.SetGeometry(16, 9, 100, 100, 0);
    // A 720x540 picture of a 16:9 source: nothing to adapt.
    EXPECT_EQ(s.kvmq.SetSourceSize(960, 540), 1);
    // The forced 960x540 wins over the 720x540 given here. It is exactly 16:9, so there is nothing
    // to crop and the centre ratio is 1.
    s.kvmq.UpdateGeometry(720, 540);
    EXPECT_EQ(s.kvmq.CropRect().top, 0);
    EXPECT_DOUBLE_EQ(s.kvmq.CentreRatio(), 1.0);
    // Each value on its own: only the width forced.
    EXPECT_EQ(s.kvmq.SetSourceSize(960, -1), 1);
    // The forced width joins the height given here. 960:1080 is half as wide as 16:9, so there are
    // excess rows to crop.
    s.kvmq.UpdateGeometry(720, 1080);  // 960x1080: narrower than 16:9
    EXPECT_GT(s.kvmq.CropRect().top, 0);
    EXPECT_EQ(s.kvmq.SetSourceSize(-1, -1), 1);
    // With both values at -1 nothing is forced any more, and the usual 64 rows for a 4:3 source
    // return.
    s.kvmq.UpdateGeometry(720, 540);
    EXPECT_EQ(s.kvmq.CropRect().top, 64);
    // Only -1 stands for "not forced"; zero and -2 are refused with 0.
    EXPECT_EQ(s.kvmq.SetSourceSize(0, 540), 0);
    EXPECT_EQ(s.kvmq.SetSourceSize(720, -2), 0);
}

TEST(Kvmq, GeometryWaitsForASizeAndFollowsSizeChanges) {
    CKVMQ k;
    Tail tail;
    k.SetNext(&tail);
    k.SetGeometry(16, 9, 100, 100, 0);
    // Accepted although the filter has no frame size yet. The request is kept, and the crop stays
    // zero until SetFrameInfo brings a size.
    EXPECT_EQ(k.UpdateGeometry(720, 540), 1);
    EXPECT_EQ(k.SetFrameInfo(FrameInfo{}), 1);  // no size known yet
    EXPECT_EQ(k.CropRect().top, 0);
    k.SetFrameInfo(testpic::HostFrameInfo(720, 540, 720, 540));
    // The crop appears without a second UpdateGeometry call, because SetFrameInfo applies the
    // pending geometry itself.
    EXPECT_EQ(k.CropRect().top, 64);
    EXPECT_NEAR(k.CentreRatio(), 412.0 / 540 * 4 / 3, 1e-9);
    // Twice the rows: 270 rows of excess, 135 a side, 132 after rounding.
    k.SetFrameInfo(testpic::HostFrameInfo(720, 1080, 720, 1080));
    // The source aspect is still the 720x540 one, while the crop is counted in rows of the frame:
    // a quarter of 1080 is 270.
    EXPECT_EQ(k.CropRect().top, 132);
    EXPECT_EQ(k.CropRect().bottom, 132);
}

// ---- pictures --------------------------------------------------------------------

double Bilinear(const uint8_t* p, int pitch, int w, int h, double x, double y) {
    // Positions outside the plane take the nearest edge sample.
    x = std::clamp(x, 0.0, w - 1.0);
    y = std::clamp(y, 0.0, h - 1.0);
    // Stopping at w - 2 and h - 2 keeps the right and lower neighbours inside the plane. At x = w
    // - 1 this gives x0 = w - 2 and fx = 1, which is exactly the last column. The plane must be at
    // least 2x2.
    const int x0 = std::min(static_cast<int>(x), w - 2), y0 = std::min(static_cast<int>(y), h - 2);
    const double fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) { return double(p[static_cast<size_t>(yy) * pitch + xx]); };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// Mean and largest absolute difference in levels. The worst value is raised in place by
// CompareWithModel, so each comparison needs a fresh object.
struct Deviation {
    double mean = 0;
    int worst = 0;
};

// The stretched luma against the closed-form mapping sampled bilinearly from
// the source luma (and the same for chroma at the chroma positions).
void CompareWithModel(const std::vector<uint8_t>& srcY, const std::vector<uint8_t>& srcC,
                      Frame& out, const vxp::Rect& c, double ratio, int percent, Deviation* luma,
                      Deviation* chroma) {
    // The source region that is spread over the W x H output. srcY and srcC are packed copies
    // without padding, and srcC holds the whole U plane followed by the whole V plane.
    const int W = out.w, H = out.h, sw = W - c.left - c.right, sh = H - c.top - c.bottom;
    // Horizontal position within the region, kept between 0 and sw - 1 so that the model does not
    // read cropped columns.
    auto xs = [&](int X) {
        return std::clamp(kvmq::HorizontalPosition(X, sw, W, ratio, percent), 0.0, sw - 1.0);
    };
    double sum = 0;
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            // Only the horizontal mapping bends; rows are spaced evenly from the first to the last
            // of the region. With 64 rows cropped at each end of 540, output row 539 reads source
            // row 64 + 411 = 475.
            const double m =
                Bilinear(srcY.data(), W, W, H, c.left + xs(X), c.top + Y * (sh - 1.0) / (H - 1.0));
            const double d = std::fabs(out.Y(X, Y) - m);
            sum += d;
            luma->worst = std::max(luma->worst, static_cast<int>(std::lround(d)));
        }
    luma->mean = sum / (double(W) * H);
    sum = 0;
    const int cw = W / 2, ch = H / 2;
    for (int k = 0; k < ch; ++k)
        for (int j = 0; j < cw; ++j) {
            // Chroma sample j of row k takes luma output column 2j, row 2k.
            const double y = c.top / 2 + (2 * k) * (sh - 1.0) / (H - 1.0) / 2;
            // The position is found in luma units and then halved, so colour follows the same
            // curve as brightness.
            const double x = c.left / 2 + xs(2 * j) / 2;
            const double mu = Bilinear(srcC.data(), cw, cw, ch, x, y);
            const double mv = Bilinear(srcC.data() + cw * ch, cw, cw, ch, x, y);
            // The larger of the U and V errors counts for the position, so an error in one plane
            // is not averaged away by the other.
            const double d = std::max(std::fabs(out.U(j, k) - mu), std::fabs(out.V(j, k) - mv));
            sum += d;
            chroma->worst = std::max(chroma->worst, static_cast<int>(std::lround(d)));
        }
    chroma->mean = sum / (double(cw) * ch);
}

// With clip set, w and h must fit inside the loaded clip, because FillFrom reads it from the top
// left without scaling. The percent is also handed to the model.
struct PictureCase {
    const char* name;
    int w, h, pitch;
    bool clip;
    int ax, ay, percent, crop, balance;
};

TEST(Kvmq, PicturesFollowTheClosedFormMapping) {
    // Two frames are loaded and the second one, clip[1], is used below.
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 2);
    const PictureCase cases[] = {
        // 352 = 22 x 16 and a 16-multiple region: the packed chroma rule.
        {"clip to 16:9, crop 50", 352, 288, 352, true, 16, 9, 100, 50, 0},
        {"clip to 16:9, crop 100, balance 60", 352, 288, 352, true, 16, 9, 70, 100, 60},
        {"clip to 2:1 (horizontal crop)", 352, 288, 400, true, 1, 2, 100, 100, -30},
        // Not a multiple of 16 and a pitch beyond the width: the generic rule.
        {"854x480 to 4:3, crop 100", 854, 480, 880, false, 4, 3, 100, 100, 0},
        {"720x540 to 16:9", 720, 540, 720, false, 16, 9, 100, 0, 0},
        {"odd-multiple 150x100 to 16:9", 150, 100, 152, false, 16, 9, 100, 100, 0},
    };
    for (const PictureCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        Stretcher s(pc.w, pc.h);
        s.Set(pc.ax, pc.ay, pc.percent, pc.crop, pc.balance, pc.w, pc.h);
        Frame f(pc.w, pc.h, pc.pitch);
        FillFrom(f, pc.clip ? &clip[1] : nullptr, 11);
        // The stretch overwrites its input, so the source is copied first: luma into y, then all
        // of U and all of V into c, as CompareWithModel expects.
        std::vector<uint8_t> y, c;
        for (int r = 0; r < f.h; ++r)
            for (int x = 0; x < f.w; ++x) y.push_back(f.Y(x, r));
        for (int r = 0; r < f.h / 2; ++r)
            for (int x = 0; x < f.w / 2; ++x) c.push_back(f.U(x, r));
        for (int r = 0; r < f.h / 2; ++r)
            for (int x = 0; x < f.w / 2; ++x) c.push_back(f.V(x, r));
        EXPECT_EQ(s.Run(f), 7);
        EXPECT_EQ(s.tail.frames, 1);
        // The tail must get the very same record, not a copy.
        EXPECT_EQ(s.tail.last, &f.record);
        EXPECT_TRUE(f.CanariesIntact());
        Deviation luma, chroma;
        CompareWithModel(y, c, f, s.kvmq.CropRect(), s.kvmq.CentreRatio(), pc.percent, &luma,
                         &chroma);
        // Two 7-bit interpolations that truncate: under a level on average,
        // at most a few levels at hard edges.
        EXPECT_LT(luma.mean, 1.0);
        EXPECT_LE(luma.worst, 3);
        EXPECT_LT(chroma.mean, 1.5);
        EXPECT_LE(chroma.worst, 12);
        std::printf("  %s: luma mean %.3f worst %d, chroma mean %.3f worst %d\n", pc.name,
                    luma.mean, luma.worst, chroma.mean, chroma.worst);
    }
}

TEST(Kvmq, ReferenceKernelsGiveTheSamePicture) {
    kvmq::StretchKernels reference;
    // Plain C kernels, put into one of the two filters so that its output can be held against that
    // of the filter's default kernels.
    kvmq::InitStretchKernelsC(&reference);
    // 352 is a multiple of 16, while 854 = 53 * 16 + 6 leaves a remainder at the end of each row,
    // so both kinds of row are covered.
    for (const int w : {352, 854}) {
        const int h = w == 352 ? 288 : 480;
        Stretcher fast(w, h), slow(w, h);
        fast.Set(16, 9, 80, 60, 20, w, h);
        slow.Set(16, 9, 80, 60, 20, w, h);
        slow.kvmq.SetKernels(reference);
        Frame a(w, h), b(w, h);
        FillFrom(a, nullptr, 5);
        FillFrom(b, nullptr, 5);
        fast.Run(a);
        slow.Run(b);
        // The results must match byte for byte, with no tolerance: the choice of kernels must not
        // show in the picture.
        EXPECT_EQ(Pixels(a), Pixels(b)) << w << "x" << h;
    }
}

TEST(Kvmq, MirroredPictureStaysMirroredAtBalanceZero) {
    for (const auto& g : {std::vector<int>{16, 9, 50, 0, 0}, std::vector<int>{16, 9, 100, 100, 0},
                          std::vector<int>{4, 3, 100, 100, 0}}) {
        // The 4:3 target gets a 16:9 frame and the 16:9 targets a 4:3 frame, so columns are
        // cropped in one case and rows in another.
        const int w = g[0] == 4 ? 1280 : 720, h = g[0] == 4 ? 720 : 540;
        Stretcher s(w, h);
        s.Set(g[0], g[1], g[2], g[3], g[4], w, h);
        Frame f(w, h);
        FillFrom(f, nullptr, 3);
        // Reflects the left half onto the right: at width 720, column 360 copies 359 and column
        // 719 copies 0. Chroma is reflected below about its own middle, w / 4.
        for (int y = 0; y < h; ++y)
            for (int x = w / 2; x < w; ++x) f.Y(x, y) = f.Y(w - 1 - x, y);
        for (int y = 0; y < h / 2; ++y)
            for (int x = w / 4; x < w / 2; ++x) {
                f.U(x, y) = f.U(w / 2 - 1 - x, y);
                f.V(x, y) = f.V(w / 2 - 1 - x, y);
            }
        s.Run(f);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w / 2; ++x)
                worst = std::max(worst, std::abs(f.Y(x, y) - f.Y(w - 1 - x, y)));
        // With balance 0 both halves follow mirrored positions, so they may differ by rounding
        // only; two levels are allowed.
        EXPECT_LE(worst, 2) << g[0] << ":" << g[1] << " " << g[2] << "/" << g[3];
    }
}

TEST(Kvmq, FramesItCannotStretchPassUnchanged) {
    struct Case {
        const char* name;
        int w, h;
        int ax, ay, percent, crop;
        int frameW, frameH;  // the record's size
    } cases[] = {
        {"percent 0", 720, 540, 16, 9, 0, 100, 720, 540},
        {"a frame of another size", 720, 540, 16, 9, 100, 100, 720, 270},
        {"wider than 4096", 4100, 32, 16, 9, 100, 0, 4100, 32},
        // 1:65536 crops all but two columns: too few to stretch.
        {"a region under four columns", 34, 40, 1, 65536, 100, 100, 34, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stretcher s(c.w, c.h);
        s.Set(c.ax, c.ay, c.percent, c.crop, 0, c.w, c.h);
        Frame f(c.frameW, c.frameH);
        FillFrom(f, nullptr, 9);
        const std::vector<uint8_t> before = Pixels(f);
        // The return value of 7 shows that the frame was still passed on: failing to stretch must
        // not drop a frame from the chain.
        EXPECT_EQ(s.Run(f), 7);
        EXPECT_EQ(s.tail.frames, 1);
        EXPECT_EQ(Pixels(f), before);
        EXPECT_TRUE(f.CanariesIntact());
    }
    // No picture at all, and no frame.
    Stretcher s(720, 540);
    s.Set(16, 9, 100, 100, 0, 720, 540);
    CVideoFrame empty;
    empty.m_info = testpic::HostFrameInfo(720, 540, 720, 540);
    empty.m_picture = YuvBuffer{};
    // A record without picture memory matches the configured size, yet it must be forwarded
    // without its planes being touched.
    EXPECT_EQ(s.kvmq.ProcessFrame(&empty), 7);
    // A null frame gives 0 instead of the tail's 7.
    EXPECT_EQ(s.kvmq.ProcessFrame(nullptr), 0);
}

TEST(Kvmq, FailedAllocationPassesFramesUntilASizeSucceeds) {
    Stretcher s(352, 288);
    s.Set(16, 9, 100, 100, 0, 352, 288);
    FrameInfo huge = testpic::HostFrameInfo(352, 296, 352, 296);
    // 2^30 columns by 296 rows is about 318 billion luma bytes, so the allocation inside
    // SetFrameInfo throws.
    huge.m_bufferWidth = 1 << 30;  // a picture no allocator gives
    EXPECT_THROW(s.kvmq.SetFrameInfo(huge), std::bad_alloc);
    // The frame has the size whose setup failed. It must pass unchanged, without using buffers
    // left from the earlier 352x288 setup.
    Frame f(352, 296);
    FillFrom(f, nullptr, 4);
    const std::vector<uint8_t> before = Pixels(f);
    s.Run(f);
    EXPECT_EQ(Pixels(f), before);
    EXPECT_EQ(s.tail.frames, 1);
    // A retry sizes it, and the geometry waits for the new size.
    EXPECT_EQ(s.kvmq.SetFrameInfo(testpic::HostFrameInfo(352, 296, 352, 296)), 1);
    s.Run(f);
    // The picture is now stretched although UpdateGeometry was not called again, so the geometry
    // outlived the failed resize.
    EXPECT_NE(Pixels(f), before);
    EXPECT_TRUE(f.CanariesIntact());
}

// The host retunes the geometry and the sizes while another thread stretches.
TEST(Kvmq, SettersRaceNoStretch) {
    CKVMQ k;
    Tail tail;
    k.SetNext(&tail);
    k.SetFrameInfo(testpic::HostFrameInfo(352, 288, 352, 288));
    k.SetGeometry(16, 9, 100, 100, 0);
    k.UpdateGeometry(352, 288);
    std::atomic<bool> stop{false};
    std::atomic<int> stretched{0};
    std::thread worker([&] {
        // The pitch of 368 leaves 16 canary bytes after each luma row, so a stretch run with
        // mismatched sizes would be likely to show. The same frame is stretched over and over; its
        // content does not matter here.
        Frame f(352, 288, 368);
        FillFrom(f, nullptr, 1);
        while (!stop.load()) {
            k.ProcessFrame(&f.record);
            ++stretched;
        }
        EXPECT_TRUE(f.CanariesIntact());
    });
    const int sizes[][2] = {{352, 288}, {176, 144}, {352, 288}};
    // At least 300 rounds, and more until the worker has finished 20 frames, so that the setters
    // overlap with real stretching even if the thread starts late.
    for (int i = 0; i < 300 || stretched.load() < 20; ++i) {
        // The steps keep the values within range while changing them together: aspect 4 to 16 by 3
        // to 9, percent and crop 0 to 100, balance -100 to 100. Percent 0 comes up every 101
        // rounds and switches the stretch off for a moment.
        k.SetGeometry(4 + i % 13, 3 + i % 7, i % 101, (i * 7) % 101, (i * 13) % 201 - 100);
        k.SetSourceSize(i % 5 == 0 ? 480 : -1, -1);
        k.UpdateGeometry(352, 288);
        // Size changes are rarer than geometry changes, so frames get through between them. In 300
        // rounds the index runs twice through 0, 1, 2.
        if (i % 50 == 0)
            k.SetFrameInfo(
                testpic::HostFrameInfo(sizes[i / 50 % 3][0], sizes[i / 50 % 3][1], 352, 288));
        bool on;
        k.IsNonLinear(&on);
    }
    stop = true;
    worker.join();
    // Every processed frame reached the tail exactly once. The tail's count is a plain int, which
    // is fine because only the worker changes it and it is read after the join.
    EXPECT_EQ(tail.frames, stretched.load());
}

// ---- through the shell -----------------------------------------------------------

struct Captured {
    std::vector<uint8_t> pixels;
    int frames = 0;
    // Static because the shell takes a plain function and a context pointer, which here carries
    // the Captured object.
    static int Deliver(void* context, CVideoFrame* f) {
        Captured* c = static_cast<Captured*>(context);
        const FrameInfo& h = f->m_info;
        // Only the newest frame is kept; the counter tells how many have arrived.
        c->pixels.clear();
        for (int y = 0; y < h.m_height; ++y)
            for (int x = 0; x < h.m_width; ++x)
                c->pixels.push_back(f->m_picture.m_y[static_cast<size_t>(y) * h.m_pitch + x]);
        for (int y = 0; y < h.m_height / 2; ++y)
            for (int x = 0; x < h.m_width / 2; ++x) {
                c->pixels.push_back(f->m_picture.m_u[static_cast<size_t>(y) * (h.m_pitch / 2) + x]);
                c->pixels.push_back(f->m_picture.m_v[static_cast<size_t>(y) * (h.m_pitch / 2) + x]);
            }
        ++c->frames;
        // Signalled after the pixels are copied, so the later comparison does not depend on what
        // becomes of the picture afterwards.
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

TEST(Kvmq, ShellForwardsTheGeometryAndStretchesFrames) {
    const int w = 352, h = 288;
    int result = -1;
    std::unique_ptr<VXShell> shell(CreateVXShell(nullptr, &result, 1));
    Captured got;
    shell->SetCallback0(&got, &Captured::Deliver);
    ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
    ASSERT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
    EXPECT_EQ(shell->SetKVMQGeometry(16, 9, 100, 100, 0), 1);
    int v[5] = {};
    EXPECT_EQ(shell->GetKVMQGeometry(&v[0], &v[1], &v[2], &v[3], &v[4]), 1);
    EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{16, 9, 100, 100, 0}));
    bool on = true;
    EXPECT_EQ(shell->IsKVMQNonLinear(&on), 1);
    // The shell keeps the filter's two-step rule: the geometry set above is not in effect until
    // UpdateKVMQGeometry.
    EXPECT_FALSE(on);
    EXPECT_EQ(shell->SetKVMQSourceSize(-1, -1), 1);
    EXPECT_EQ(shell->SetKVMQReserved(1, 2, 3, 4), 1);
    EXPECT_EQ(shell->UpdateKVMQGeometry(w, h), 1);
    shell->IsKVMQNonLinear(&on);
    EXPECT_TRUE(on);
    shell->Start();

    // The same picture through a filter of its own.
    Stretcher alone(w, h);
    alone.Set(16, 9, 100, 100, 0, w, h);
    Frame expected(w, h);
    FillFrom(expected, nullptr, 17);
    // A packed YV12 picture for the shell. With 101376 luma bytes, V starts at 101376 and U at
    // 126720, and the total is 152064 bytes.
    std::vector<uint8_t> host(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) host[static_cast<size_t>(y) * w + x] = expected.Y(x, y);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            host[static_cast<size_t>(w) * h + static_cast<size_t>(y) * (w / 2) + x] =
                expected.V(x, y);
            host[static_cast<size_t>(w) * h * 5 / 4 + static_cast<size_t>(y) * (w / 2) + x] =
                expected.U(x, y);
        }
    // Must come after the copy into host, since it overwrites the frame that served as the source
    // for both paths.
    alone.Run(expected);

    CVideoFrame record;
    record.m_info = testpic::HostFrameInfo(w, h, w, h);
    record.m_picture = YuvBuffer{};
    // The record gives just the start of the packed buffer and the format below; its plane
    // pointers are left as YuvBuffer{} sets them.
    record.m_picture.m_buffer = host.data();
    record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
    record.m_startTime = 0;
    record.m_stopTime = 400000;
    ASSERT_NE(shell->ProcessFrameConverted(&record, false), 0);
    // Waits for the shell to finish with the frame before got is read.
    shell->Drain();
    ASSERT_EQ(got.frames, 1);
    // Stretching through the shell must give the same bytes as the filter used directly, chroma
    // included.
    EXPECT_EQ(got.pixels, Pixels(expected));
}

// ---- against ffmpeg ------------------------------------------------------------

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

struct TempDir {
    std::string path;
    // mkdtemp replaces the X characters in place, so the array must be writable. On failure path
    // stays empty, which the test checks.
    TempDir() {
        char tmpl[] = "/tmp/kvmirel-kvmq-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        // The empty check keeps the command from running when no directory was made.
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

// ffmpeg's geq samples the source bilinearly at the closed-form position of
// every output pixel; the stretch's luma must land within a level of it.
TEST(Kvmq, LumaMatchesFfmpegGeqRendering) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        int ax, ay, percent, crop, balance;
    } cases[] = {{16, 9, 100, 0, 0}, {16, 9, 100, 100, 0}, {16, 9, 60, 50, 40}};
    const int W = 720, H = 540;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ax << ":" << c.ay << " " << c.percent << "/" << c.crop
                                        << "/" << c.balance);
        Stretcher s(W, H);
        s.Set(c.ax, c.ay, c.percent, c.crop, c.balance, W, H);
        Frame f(W, H);
        FillFrom(f, nullptr, 21);
        const std::string in = dir.path + "/in.gray", out = dir.path + "/out.gray";
        {
            std::FILE* fp = std::fopen(in.c_str(), "wb");
            ASSERT_TRUE(fp);
            // Written row by row before the stretch, so ffmpeg gets the same source picture as the
            // filter. The file is closed before ffmpeg opens it.
            for (int y = 0; y < H; ++y) std::fwrite(&f.Y(0, y), 1, W, fp);
            std::fclose(fp);
        }
        s.Run(f);
        const vxp::Rect r = s.kvmq.CropRect();
        const int sw = W - r.left - r.right, sh = H - r.top - r.bottom;
        // Centres of the source region and of the output. With 720 columns and no side crop both
        // are 359.5.
        const double b = (sw - 1) / 2.0, cc = (W - 1) / 2.0;
        const double d = kvmq::CentreSlope(sw, W, s.kvmq.CentreRatio(), c.percent);
        // The linear part, slope d, falls short of the region's edge by e, and a quadratic term
        // makes it up. At X = 0 that term is e * cc * (cc + 1) / k = e, so the position is b - d *
        // cc - e = 0. At X = W - 1 it is 2 * b = sw - 1.
        const double e = b - d * cc, k = (cc + 1) * cc;
        char xs[512], ys[128];
        // The two branches are mirror images about cc, and clip keeps the result inside the region
        // before r.left is added outside it. Seventeen significant digits carry a double through
        // text without loss.
        std::snprintf(xs, sizeof xs,
                      "%d+clip(if(lt(X,%.17g),%.17g-%.17g*(%.17g-X)-%.17g*(%.17g-X)*(%.17g-X+1)/"
                      "%.17g,%.17g+%.17g*(X-%.17g)+%.17g*(X-%.17g)*(X-%.17g+1)/%.17g),0,%d)",
                      r.left, cc, b, d, cc, e, cc, cc, k, b, d, cc, e, cc, cc, k, sw - 1);
        std::snprintf(ys, sizeof ys, "%d+Y*%.17g", r.top, (sh - 1.0) / (H - 1.0));
        // The single quotes keep the commas inside the expression from being read as filter
        // separators, and the double quotes keep the shell from interpreting the parentheses.
        const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt gray -s " +
                                std::to_string(W) + "x" + std::to_string(H) + " -i " + in +
                                " -vf \"geq=lum='lum(" + xs + "," + ys +
                                ")':interpolation=bilinear\" -f rawvideo -pix_fmt gray " + out;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<uint8_t> ref(static_cast<size_t>(W) * H);
        std::FILE* fp = std::fopen(out.c_str(), "rb");
        ASSERT_TRUE(fp);
        ASSERT_EQ(std::fread(ref.data(), 1, ref.size(), fp), ref.size());
        std::fclose(fp);
        double sum = 0;
        int worst = 0;
        size_t within1 = 0, counted = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // geq clamps its bilinear position to w - 2 and h - 2: there it
                // samples the column or row before the edge.
                const double sx =
                    r.left +
                    std::clamp(kvmq::HorizontalPosition(x, sw, W, s.kvmq.CentreRatio(), c.percent),
                               0.0, sw - 1.0);
                const double sy = r.top + y * (sh - 1.0) / (H - 1.0);
                // With no crop, output column 719 maps to 719 and row 539 to 539, past the limits
                // of 718 and 538. With 64 rows cropped at each end the last row maps to 475, so no
                // row is skipped.
                if (sx > W - 2 || sy > H - 2) continue;
                ++counted;
                const int dd = std::abs(f.Y(x, y) - ref[static_cast<size_t>(y) * W + x]);
                sum += dd;
                worst = std::max(worst, dd);
                // The comparison adds 1 or 0, which counts the pixels at most one level away.
                within1 += dd <= 1;
            }
        const double mean = sum / counted, share = double(within1) / counted;
        std::printf("  geq (crop %d/%d/%d/%d): mean %.3f, worst %d, %.2f%% within one level\n",
                    r.left, r.top, r.right, r.bottom, mean, worst, 100 * share);
        // The mean catches a small shift over the whole picture, the share catches errors spread
        // over many pixels, and the worst value catches a single bad one.
        EXPECT_LT(mean, 0.5);
        EXPECT_GT(share, 0.99);
        EXPECT_LE(worst, 2);
    }
}

}  // namespace
