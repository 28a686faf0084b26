// Split and compare views of frames that super-resolution delivers straight
// to the host: through the shell (a host that turns HD enhancement on in
// processing mode 1 while super-resolution delivers gets a split view), and
// every display type from a root that asks for it, at equal and other sizes
// and on both paths. The part of the view that shows the unprocessed
// picture must be the picture the host gave, copied or scaled bilinearly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/pictures.h"
#include "kernels/polyphase_scaler.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"
#include "superres/super_res.h"

namespace {

// A picture as the tests keep it: three planes without padding.
struct Yuv {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    Yuv() = default;
    Yuv(int width, int height) : w(width), h(height) {
        y.assign(static_cast<size_t>(w) * h, 0);
        u.assign(static_cast<size_t>(w / 2) * (h / 2), 0);
        v = u;
    }
    std::vector<uint8_t>& Plane(int c) { return c == 0 ? y : (c == 1 ? u : v); }
    int Width(int c) const { return c ? w / 2 : w; }
    int Height(int c) const { return c ? h / 2 : h; }
    uint8_t& At(int c, int x, int yy) { return Plane(c)[static_cast<size_t>(yy) * Width(c) + x]; }
};

// Frame k of the carried clip, cut or repeated to w x h.
Yuv ClipFrame(int w, int h, int k) {
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 8);
    const testpic::Y4mFrame& f = clip[static_cast<size_t>(k) % clip.size()];
    Yuv p(w, h);
    for (int c = 0; c < 3; ++c) {
        const std::vector<uint8_t>& src = c == 0 ? f.y : (c == 1 ? f.u : f.v);
        const int sw = c ? f.width / 2 : f.width, sh = c ? f.height / 2 : f.height;
        for (int y = 0; y < p.Height(c); ++y)
            for (int x = 0; x < p.Width(c); ++x)
                p.At(c, x, y) = src[static_cast<size_t>(y % sh) * sw + x % sw];
    }
    return p;
}

Yuv Capture(const CVideoFrame* f) {
    Yuv p(f->m_info.m_width, f->m_info.m_height);
    const int pitch = f->m_info.m_pitch;
    const uint8_t* planes[3] = {f->m_picture.m_y, f->m_picture.m_u, f->m_picture.m_v};
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < p.Height(c); ++y)
            std::memcpy(&p.At(c, 0, y),
                        planes[c] + static_cast<size_t>(y) * (c ? pitch / 2 : pitch), p.Width(c));
    return p;
}

struct Deliveries {
    std::mutex lock;
    std::vector<Yuv> frames;
    void Take(CVideoFrame* f) {
        {
            std::lock_guard<std::mutex> g(lock);
            frames.push_back(Capture(f));
        }
        VXSetEvent(f->m_hFree);
    }
};

// The root of a chain of one super-resolution filter, answering every
// request for the split mode with its own display type.
class SplitRoot : public VXShellBase {
  public:
    explicit SplitRoot(int type) : VXShellBase(L"SplitRoot"), m_type(type) { m_root = this; }
    int ProcessFrame(CVideoFrame* frame) override {
        return m_next ? m_next->ProcessFrame(frame) : 0;
    }
    int GetSplitMode(int* mode) override {
        if (mode) *mode = m_type;
        return 0;
    }
    int DeliverFrame(CVideoFrame* frame) override {
        m_out.Take(frame);
        return 1;
    }
    int m_type;
    Deliveries m_out;
};

// The unprocessed picture at the output size, as the view's bilinear
// scaling of it makes it (whole picture, centre-aligned).
Yuv Bilinear(Yuv& in, int outW, int outH) {
    Yuv out(outW, outH);
    for (int c = 0; c < 3; ++c) {
        CPolyphaseScaler s;
        s.ConfigureCentred(in.Width(c), in.Height(c), in.Width(c), in.Width(c), out.Width(c),
                           out.Height(c), out.Width(c));
        s.ScaleBilinear(in.Plane(c).data(), out.Plane(c).data(), 5);
    }
    return out;
}

// Checks the luma columns of `view` that a display type gives the
// unprocessed picture: view column x shows column x - shift of `shown`.
::testing::AssertionResult ShowsUnprocessed(Yuv& view, Yuv& shown, int type) {
    const int W = view.w;
    int x0 = 0, x1 = W, shift = 0;
    if (type == 1) x0 = W / 2 + 1;  // the divider is W/2 - 1 and W/2
    if (type == 2) x1 = W / 2 - 1;
    if (type == 3) x0 = W / 2, shift = W / 4;
    if (type == 4) x1 = W / 2, shift = -(W / 4);
    for (int y = 0; y < view.h; ++y)
        for (int x = x0; x < x1; ++x)
            if (view.At(0, x, y) != shown.At(0, x - shift, y))
                return ::testing::AssertionFailure()
                       << "luma (" << x << ", " << y << ") is " << int(view.At(0, x, y))
                       << ", the unprocessed picture's " << int(shown.At(0, x - shift, y));
    // The divider's column on the unprocessed side has no grain.
    if (type == 1 || type == 2)
        for (int y = 0; y < view.h; ++y)
            if (view.At(0, type == 1 ? W / 2 : W / 2 - 1, y) != 255)
                return ::testing::AssertionFailure() << "no divider on row " << y;
    return ::testing::AssertionSuccess();
}

}  // namespace

// Every display type, at the input size, enlarged and reduced, on the
// look-ahead path and on the direct path of large pictures.
TEST(SuperResSplit, EveryDisplayTypeShowsTheUnprocessedPicture) {
    const struct {
        int type, w, h, outW, outH;
    } cases[] = {
        {1, 96, 64, 96, 64},  {2, 96, 64, 96, 64},     {3, 96, 64, 96, 64},
        {4, 96, 64, 96, 64},  {5, 96, 64, 96, 64},     {1, 96, 64, 160, 96},
        {3, 96, 64, 160, 96}, {5, 96, 64, 160, 96},    {2, 128, 96, 96, 64},
        {4, 128, 96, 96, 64}, {1, 736, 576, 736, 576}, {5, 736, 576, 640, 480},
    };
    const int frames = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.w << "x" << c.h << " to "
                                        << c.outW << "x" << c.outH);
        vxp::SetProcessorCountOverride(2);
        SplitRoot root(c.type);
        auto sr = std::make_unique<CSuperRes>(2);
        root.SetNext(sr.get());
        FrameInfo info;
        info.m_width = info.m_pitch = c.w;
        info.m_height = c.h;
        info.m_bufferWidth = (c.w + 15) & ~15;
        info.m_bufferHeight = (c.h + 15) & ~15;
        info.m_paddedPitch = info.m_bufferWidth + 32;
        info.m_paddedHeight = info.m_bufferHeight + 32;
        info.m_outputWidth = c.outW;
        info.m_outputHeight = c.outH;
        ASSERT_EQ(sr->SetFrameInfo(info), 1);
        ASSERT_EQ(sr->SetOutputSize(c.outW, c.outH, 2), 1);
        ASSERT_EQ(sr->SetEnable(true), 1);
        sr->SetLevel(1);
        sr->Start();
        std::vector<Yuv> inputs;
        for (int k = 0; k < frames; ++k) {
            inputs.push_back(ClipFrame(c.w, c.h, k));
            Yuv& p = inputs.back();
            CVideoFrame f;
            f.m_info = info;
            f.m_picture.m_y = p.y.data();
            f.m_picture.m_u = p.u.data();
            f.m_picture.m_v = p.v.data();
            f.m_startTime = k;
            f.m_stopTime = k + 1;
            sr->ProcessFrame(&f);
        }
        sr->Drain();
        EXPECT_EQ(sr->Direct(), c.w * c.h > 720 * 576);
        sr.reset();
        vxp::SetProcessorCountOverride(0);
        std::lock_guard<std::mutex> g(root.m_out.lock);
        ASSERT_EQ(root.m_out.frames.size(), static_cast<size_t>(frames));
        for (int k = 0; k < frames; ++k) {
            SCOPED_TRACE(k);
            Yuv& view = root.m_out.frames[k];
            ASSERT_EQ(view.w, c.outW);
            Yuv shown =
                c.outW == c.w && c.outH == c.h ? inputs[k] : Bilinear(inputs[k], c.outW, c.outH);
            EXPECT_TRUE(ShowsUnprocessed(view, shown, c.type));
            // The unprocessed picture alone: chroma too, and no grain.
            if (c.type == 5) {
                EXPECT_TRUE(view.y == shown.y);
                EXPECT_TRUE(view.u == shown.u);
                EXPECT_TRUE(view.v == shown.v);
            } else {
                EXPECT_FALSE(view.y == shown.y) << "the processed part is there too";
            }
        }
    }
}

// A host running super-resolution (processing mode 3) that switches to
// mode 1 and turns HD enhancement on asks for a split view: the frames that
// super-resolution delivers show the host's picture on the right, beside
// the processed one with its grain on the left.
TEST(SuperResSplit, HostSwitchingToASplitViewSeesItsPictureOnTheRight) {
    const int w = 96, h = 64, frames = 4;
    vxp::SetProcessorCountOverride(2);
    struct ShellDeleter {
        void operator()(VXShell* s) const { delete s; }
    };
    int result = -1;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 2));
    Deliveries out;
    shell->SetCallback0(&out, [](void* context, CVideoFrame* f) {
        static_cast<Deliveries*>(context)->Take(f);
        return 1;
    });
    ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
    shell->SetProcessingMode(3);
    FrameInfo info;
    info.m_width = info.m_pitch = info.m_bufferWidth = info.m_outputWidth = w;
    info.m_height = info.m_bufferHeight = info.m_outputHeight = h;
    info.m_paddedPitch = w + 32;
    info.m_paddedHeight = h + 32;
    ASSERT_EQ(shell->SetFrameInfo(info), 1);
    shell->SetSuperResLevel(1);
    ASSERT_EQ(shell->EnableRVHD(true), 1);  // super-resolution
    shell->SetProcessingMode(1);
    ASSERT_EQ(shell->EnableRVHD(true), 1);  // HD enhancement
    int mode = 0;
    shell->GetSplitMode(&mode);
    ASSERT_EQ(mode, 1);
    shell->Start();
    std::vector<Yuv> inputs;
    std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3 / 2);
    for (int k = 0; k < frames; ++k) {
        inputs.push_back(ClipFrame(w, h, k));
        // YV12: Y, V, U.
        std::memcpy(picture.data(), inputs[k].y.data(), inputs[k].y.size());
        std::memcpy(picture.data() + inputs[k].y.size(), inputs[k].v.data(), inputs[k].v.size());
        std::memcpy(picture.data() + inputs[k].y.size() * 5 / 4, inputs[k].u.data(),
                    inputs[k].u.size());
        CVideoFrame f;
        f.m_picture.m_buffer = picture.data();
        f.m_fourcc = f.m_fourccOriginal = FOURCC_YV12;
        f.m_startTime = k * 400000;
        f.m_stopTime = (k + 1) * 400000;
        shell->ProcessFrameConverted(&f, false);
    }
    shell->Drain();
    ASSERT_TRUE(shell->m_superRes->Enabled());
    shell.reset();
    vxp::SetProcessorCountOverride(0);
    std::lock_guard<std::mutex> g(out.lock);
    ASSERT_EQ(out.frames.size(), static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k) {
        SCOPED_TRACE(k);
        Yuv& view = out.frames[k];
        EXPECT_TRUE(ShowsUnprocessed(view, inputs[k], 1));
        for (int c = 1; c < 3; ++c)
            for (int y = 0; y < h / 2; ++y)
                for (int x = w / 4; x < w / 2; ++x)
                    ASSERT_EQ(view.At(c, x, y), inputs[k].At(c, x, y))
                        << c << ": " << x << "," << y;
        // The left half is the processed picture.
        int differ = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w / 2 - 1; ++x) differ += view.At(0, x, y) != inputs[k].At(0, x, y);
        EXPECT_GT(differ, w * h / 8);
    }
}
