// The super-resolution pipeline on its own: the 31-frame hold, the order
// and times of what leaves, and the fused doubled luma of a sub-pixel pan
// against the true picture and against a plain 4-tap upscale of each frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/pictures.h"
#include "kernels/polyphase_scaler.h"
#include "superres/super_res_pipeline.h"
#include "superres/super_res_test_hooks.h"

namespace {

// A soft scene with edges and some texture, at any real position.
double Scene(double u, double v) {
    double s = 110 + 40 * std::sin(u * 0.11) * std::cos(v * 0.07) +
               12 * std::sin(0.6 * u + 0.3 * v) + 10 * std::cos(0.45 * v - 0.2 * u);
    if (std::fmod(std::floor(u / 37) + std::floor(v / 29), 2.0) == 0) s += 35;
    return std::clamp(s, 0.0, 255.0);
}

struct Pan {
    int w, h;  // the low-resolution size; the truth is twice that
    double Ox(int k) const { return 20 + 1.5 * k; }
    double Oy(int k) const { return 20 + 0.75 * k; }
    // Low-resolution frame k: the scene sampled at every other position.
    uint8_t Low(int k, int x, int y) const {
        return static_cast<uint8_t>(std::lround(Scene(2 * x + Ox(k), 2 * y + Oy(k))));
    }
    // The true picture at doubled-grid sample (x, y): low-resolution sample
    // X sits at 2X.
    double Truth(int k, int x, int y) const { return Scene(x + Ox(k), y + Oy(k)); }
};

struct Capture {
    std::mutex lock;
    std::vector<int64_t> starts;
    std::vector<std::vector<uint8_t>> lumas;
    int stride = 0, rows = 0;
    static void Out(void* context, PlaneSet** planes, const uint8_t*, int, int64_t start, int64_t) {
        Capture* c = static_cast<Capture*>(context);
        std::lock_guard<std::mutex> g(c->lock);
        c->starts.push_back(start);
        const auto& l = (*planes)->m_luma2x;
        c->lumas.emplace_back(l.data(), l.data() + static_cast<size_t>(c->stride) * c->rows);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return starts.size();
    }
};

void FeedFrame(CSuperResPipeline& p, const Pan& pan, int k) {
    int count = 1, index = 0;
    uint8_t* slot = p.AcquireInput(&count, &index);
    ASSERT_NE(slot, nullptr);
    const int aw = p.m_alignedWidth, ah = p.m_alignedHeight;
    const size_t luma = static_cast<size_t>(aw) * ah;
    for (int y = 0; y < pan.h; ++y)
        for (int x = 0; x < pan.w; ++x) slot[static_cast<size_t>(y) * aw + x] = pan.Low(k, x, y);
    std::memset(slot + luma, 128, luma / 2);
    std::memcpy(slot + p.SourceOffset(), slot, luma * 3 / 2);
    StoreSlotHeader(slot + p.m_pictureSize, ProducerSlotHeader(k * 10, k * 10 + 10));
    p.CommitInput(1);
}

// Takes a slot and fills it with the centre of a frame of the carried clip
// (w x h from (left, top)), its source copy and times k * 10.
void FillClipSlot(CSuperResPipeline& p, const testpic::Y4mFrame& f, int k, int w, int h, int left,
                  int top) {
    int count = 1, index = 0;
    uint8_t* slot = p.AcquireInput(&count, &index);
    ASSERT_NE(slot, nullptr);
    const int aw = p.m_alignedWidth, ah = p.m_alignedHeight, cw = f.width;
    const size_t luma = static_cast<size_t>(aw) * ah;
    for (int y = 0; y < h; ++y)
        std::memcpy(slot + static_cast<size_t>(y) * aw,
                    &f.y[static_cast<size_t>(y + top) * cw + left], w);
    for (int y = 0; y < h / 2; ++y) {
        const size_t at = static_cast<size_t>(y + top / 2) * (cw / 2) + left / 2;
        std::memcpy(slot + luma + static_cast<size_t>(y) * aw / 2, &f.v[at], w / 2);
        std::memcpy(slot + luma * 5 / 4 + static_cast<size_t>(y) * aw / 2, &f.u[at], w / 2);
    }
    std::memcpy(slot + p.SourceOffset(), slot, luma * 3 / 2);
    StoreSlotHeader(slot + p.m_pictureSize, ProducerSlotHeader(k * 10, k * 10 + 10));
}

// Keeps the engine from numbering until a drain has been asked for (at
// most ten seconds, so that a fault cannot hang the suite).
void HoldUntilDrainAsked(void* ran, const CEngineThread& engine) {
    static_cast<std::atomic<bool>*>(ran)->store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.m_command.load() != CEngineThread::kCommandDrain &&
           engine.m_phase.load() != CEngineThread::kPhaseDraining &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double Psnr(const std::vector<double>& err) {
    double s = 0;
    for (double e : err) s += e;
    return 10 * std::log10(255.0 * 255.0 * err.size() / std::max(s, 1e-9));
}

}  // namespace

TEST(SuperResPipeline, HoldsThirtyFramesAndFusesAPanBetterThanUpscaling) {
    const Pan pan{96, 64};
    CSuperResPipeline p(2);
    p.SetScale(2);
    ASSERT_EQ(p.SetSize(pan.w, pan.h), 1);
    p.Fusion().SetRadius(6);
    Capture cap;
    cap.stride = p.m_scaledAlignedWidth;
    cap.rows = p.m_scaledAlignedHeight;
    p.SetOutputCallback(&Capture::Out, &cap);
    ASSERT_EQ(p.StartThread(), 1);
    const int frames = 40;
    for (int k = 0; k < 30; ++k) FeedFrame(p, pan, k);
    // Nothing can leave before the 31st frame.
    EXPECT_EQ(cap.Count(), 0u);
    for (int k = 30; k < frames; ++k) FeedFrame(p, pan, k);
    EXPECT_EQ(p.StopDrain(), 1);
    p.WaitOutputIdle();
    ASSERT_EQ(cap.starts.size(), static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k) EXPECT_EQ(cap.starts[k], k * 10);

    // Frames with neighbours on both sides: fused against a 4-tap upscale
    // of the same frame, both scored against the truth.
    CPolyphaseScaler up;
    std::vector<uint8_t> low(static_cast<size_t>(pan.w) * pan.h), base(cap.lumas[0].size());
    ASSERT_TRUE(up.Configure(pan.w, pan.h, pan.w, pan.w, 2 * pan.w, 2 * pan.h, cap.stride));
    std::vector<double> fusedErr, baseErr;
    for (int k = 8; k < 32; ++k) {
        for (int y = 0; y < pan.h; ++y)
            for (int x = 0; x < pan.w; ++x)
                low[static_cast<size_t>(y) * pan.w + x] = pan.Low(k, x, y);
        up.Scale(low.data(), base.data(), 0, 0);
        // Away from the borders, where no neighbour covers the picture.
        for (int y = 24; y < 2 * pan.h - 24; ++y)
            for (int x = 24; x < 2 * pan.w - 24; ++x) {
                const double t = pan.Truth(k, x, y);
                const size_t i = static_cast<size_t>(y) * cap.stride + x;
                fusedErr.push_back((cap.lumas[k][i] - t) * (cap.lumas[k][i] - t));
                baseErr.push_back((base[i] - t) * (base[i] - t));
            }
    }
    const double fused = Psnr(fusedErr), upscaled = Psnr(baseErr);
    std::printf("fused luma %.2f dB, 4-tap upscale %.2f dB\n", fused, upscaled);
    EXPECT_GT(fused, upscaled + 1.0);
}

// The fused doubled luma of the carried clip's centre (played forward, then
// back again, so that the look-ahead runs full and then drains) at the radii
// of levels 1, 6 and 7, reduced to one FNV-1a hash per radius over the
// pictures. The values were taken before the fusion reused the activity of
// references it had already measured: the reuse leaves every byte as it was.
TEST(SuperResPipeline, FusedCarriedClipKeepsItsBytes) {
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 30);
    const int w = 176, h = 144, left = 88, top = 72, frames = 36;
    const struct {
        int radius;
        uint64_t hash;
    } cases[] = {
        {1, 0xed91689d5f601d1cull}, {6, 0x4a9e4b0b95a6d6c2ull}, {15, 0x88a7d0d810d7a93eull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        CSuperResPipeline p(3);
        p.SetScale(2);
        ASSERT_EQ(p.SetSize(w, h), 1);
        p.Fusion().SetRadius(c.radius);
        p.Fusion().SetReducerStrength(128);
        Capture cap;
        cap.stride = p.m_scaledAlignedWidth;
        cap.rows = p.m_scaledAlignedHeight;
        p.SetOutputCallback(&Capture::Out, &cap);
        ASSERT_EQ(p.StartThread(), 1);
        for (int k = 0; k < frames; ++k) {
            ASSERT_NO_FATAL_FAILURE(FillClipSlot(p, clip[k < 30 ? k : 58 - k], k, w, h, left, top));
            p.CommitInput(1);
        }
        ASSERT_EQ(p.StopDrain(), 1);
        p.WaitOutputIdle();
        ASSERT_EQ(cap.lumas.size(), static_cast<size_t>(frames));
        // The last frame measured only its two new neighbours.
        EXPECT_EQ(p.Fusion().ActivitiesMeasured(), 2);
        uint64_t hash = 14695981039346656037ull;
        for (const auto& l : cap.lumas)
            for (int y = 0; y < 2 * h; ++y)
                for (int x = 0; x < 2 * w; ++x) {
                    hash ^= l[static_cast<size_t>(y) * cap.stride + x];
                    hash *= 1099511628211ull;
                }
        EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
    }
}

// A drain sends the queued frames on as they would have left had it come
// later. Streams around the look-ahead's length are drained once while the
// engine has yet to number any frame since the last one came (it is held
// until the drain is asked for) and once after it has done all it can
// without more input: the pictures are the same.
TEST(SuperResPipeline, DrainedPicturesDoNotDependOnWhenTheDrainComes) {
    static const auto clip = testpic::LoadClip("foreman_cif.y4m", 30);
    const int w = 96, h = 64, left = 128, top = 112;
    for (int frames = 29; frames <= 33; ++frames) {
        SCOPED_TRACE(frames);
        std::vector<std::vector<uint8_t>> pictures[2];
        for (const bool late : {false, true}) {
            SCOPED_TRACE(late ? "drained once the engine is idle" : "drained at once");
            CSuperResPipeline p(2);
            p.SetScale(2);
            ASSERT_EQ(p.SetSize(w, h), 1);
            p.Fusion().SetRadius(3);
            p.Fusion().SetReducerStrength(128);
            Capture cap;
            cap.stride = p.m_scaledAlignedWidth;
            cap.rows = p.m_scaledAlignedHeight;
            p.SetOutputCallback(&Capture::Out, &cap);
            ASSERT_EQ(p.StartThread(), 1);
            std::atomic<bool> held{false};
            for (int k = 0; k < frames; ++k) {
                FillClipSlot(p, clip[k < 30 ? k : 58 - k], k, w, h, left, top);
                if (k == frames - 1 && !late)
                    super_res_test_hooks::OnceBeforeNextNumbering(&HoldUntilDrainAsked, &held);
                p.CommitInput(1);
            }
            // Idle: every frame that can leave without more input has left.
            const size_t due = static_cast<size_t>(std::max(0, frames - 30));
            for (int i = 0; late && i < 10000 && cap.Count() < due; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(p.StopDrain(), 1);
            p.WaitOutputIdle();
            super_res_test_hooks::OnceBeforeNextNumbering(nullptr, nullptr);
            EXPECT_EQ(held.load(), !late);
            ASSERT_EQ(cap.lumas.size(), static_cast<size_t>(frames));
            for (int k = 0; k < frames; ++k) EXPECT_EQ(cap.starts[k], k * 10);
            for (const auto& l : cap.lumas) {
                std::vector<uint8_t> picture;
                for (int y = 0; y < 2 * h; ++y)
                    picture.insert(picture.end(), l.begin() + static_cast<size_t>(y) * cap.stride,
                                   l.begin() + static_cast<size_t>(y) * cap.stride + 2 * w);
                pictures[late].push_back(std::move(picture));
            }
        }
        std::vector<int> differing;
        for (int k = 0; k < frames; ++k)
            if (pictures[0][k] != pictures[1][k]) differing.push_back(k);
        EXPECT_TRUE(differing.empty())
            << differing.size() << " frames differ, the first " << differing.front();
    }
}
