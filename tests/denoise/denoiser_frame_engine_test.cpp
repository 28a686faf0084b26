/*
 * Runs the denoiser's frame engine on its own thread and checks which frames come out, when, in
 * what order and with what header. A test opens the engine at a size, pushes pictures into ring
 * slots and reads what the callback stored in a RecordingSink. A frame leaves only once two later
 * ones are queued, so n pushes yield n - 2 outputs until StopDrain delivers the rest; the expected
 * counts follow from this. Other tests cover flushing, stopping, resizing and refused sizes, and
 * the last one measures the gain in picture quality on a noisy clip.
 */
#include "denoise/denoiser_frame_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "denoise/denoise_pictures.h"
#include "common/sanitized.h"

namespace {

using dnpic::Yv12;

// Records every frame the engine sends on: its input header and output.
struct RecordingSink {
    // The output is a copy, so it can be examined after the engine has moved on to other frames.
    struct Frame {
        int64_t start;
        FrameSlotHeader header;
        std::vector<uint8_t> output;
    };
    // Guards frames against concurrent callbacks. The tests read frames without it, so they do so
    // only when too few frames are queued for another to leave, or after a drain.
    std::mutex lock;
    std::vector<Frame> frames;
    std::atomic<int> count{0};

    static void Callback(void* context, uint8_t* slot, uint8_t* output, int pictureSize,
                         int64_t start, int64_t stop) {
        auto* self = static_cast<RecordingSink*>(context);
        // Push stamps each frame with start and start + 1, so any other stop time means the pair
        // was mixed up on the way.
        EXPECT_EQ(stop, start + 1);
        std::lock_guard<std::mutex> g(self->lock);
        // The slot header lies directly behind the input picture, where Push stored it.
        self->frames.push_back(Frame{start, LoadSlotHeader(slot + pictureSize),
                                     std::vector<uint8_t>(output, output + pictureSize)});
        // Raised only after the frame is stored, so a test that sees count reach n finds n entries
        // in frames.
        self->count.fetch_add(1);
    }
    // Waits up to 10 s for n frames in all.
    bool WaitFor(int n) {
        for (int i = 0; i < 10000 && count.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count.load() >= n;
    }
    // The engine had time to act and still has sent no more than n.
    bool StaysAt(int n) {
        // The test is for equality, so it also fails when fewer than n frames have come; callers
        // expecting some first use WaitFor.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return count.load() == n;
    }
};

struct DenoiserFrameEngineTest : ::testing::Test {
    CDenoiserFrameEngine engine;
    RecordingSink sink;
    std::vector<uint8_t> noiseMap;
    TemporalStatsRecord stats;

    void Open(int w, int h) {
        // One byte per luma pixel of the size raised to multiples of 16. The vector belongs to the
        // fixture, while the engine is handed a bare pointer to it.
        noiseMap.assign(static_cast<size_t>((w + 15) & ~15) * ((h + 15) & ~15), 0);
        ASSERT_EQ(engine.SetSize(w, h, noiseMap.data(), &stats), 1);
        // Set before the thread starts, so no frame can leave while there is no sink.
        engine.SetOutputCallback(&RecordingSink::Callback, &sink);
        ASSERT_EQ(engine.StartThread(), 1);
    }
    // Returns false when the engine offers no slot, as it does when no thread runs. The picture is
    // copied as one packed block, so its width and height must be multiples of 16; otherwise the
    // engine's rows would be longer than the picture's.
    bool Push(const Yv12& picture, int64_t start) {
        int count = 0, index = 0;
        uint8_t* slot = engine.AcquireInput(&count, &index);
        if (!slot) return false;
        std::memcpy(slot, picture.y(), picture.Size());
        StoreSlotHeader(slot + engine.m_pictureSize, ProducerSlotHeader(start, start + 1));
        return engine.CommitInput(1);
    }
};

TEST_F(DenoiserFrameEngineTest, LatencyOrderNumberingAndCutFlags) {
    Open(64, 48);
    // Ten flat frames, a scene cut between the sixth and the seventh.
    auto frame = [](int i) { return Yv12(64, 48, i < 6 ? 100 : 200); };
    ASSERT_TRUE(Push(frame(0), 0));
    ASSERT_TRUE(Push(frame(1), 1));
    EXPECT_TRUE(sink.StaysAt(0));  // nothing leaves before a third frame is queued
    ASSERT_TRUE(Push(frame(2), 2));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.frames[0].start, 0);
    for (int i = 3; i < 10; ++i) ASSERT_TRUE(Push(frame(i), i));
    ASSERT_TRUE(sink.WaitFor(8));
    EXPECT_TRUE(sink.StaysAt(8));      // two frames wait for later ones
    EXPECT_EQ(engine.StopDrain(), 1);  // ... and a drain delivers both
    // The loop below indexes ten entries, so a shortfall has to end the test here.
    ASSERT_EQ(sink.count.load(), 10);
    EXPECT_EQ(engine.m_hThread, nullptr);
    EXPECT_EQ(engine.AcquireInput(), nullptr);

    // Numbered when it becomes the third queued frame: the first three carry 0.
    // The first three are compared with the zero-filled history: a cut.
    const int sequence[10] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
    // The level jumps from 100 to 200 at frame 6. That frame carries m_flagA, for a cut before it,
    // and frame 5 carries m_flagB, for a cut after it.
    const int cutBefore[10] = {1, 1, 1, 0, 0, 0, 1, 0, 0, 0};
    const int cutAfter[10] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) {
        const auto& f = sink.frames[i];
        EXPECT_EQ(f.start, i);
        EXPECT_EQ(f.header.m_sequence, sequence[i]) << "frame " << i;
        EXPECT_EQ(f.header.m_processed, 1);
        EXPECT_EQ(f.header.m_flagA, cutBefore[i]) << "frame " << i;
        EXPECT_EQ(f.header.m_flagB, cutAfter[i]) << "frame " << i;
        // Nothing is averaged across the cut (nor with the black history).
        const Yv12 in = frame(i);
        // Comparing 72 rows of 64 bytes covers the luma and both chroma planes, 4608 bytes in one
        // block.
        EXPECT_TRUE(testpic::SamePixels(f.output.data(), 64, in.y(), 64, 64, 48 * 3 / 2))
            << "frame " << i;
    }
}

TEST_F(DenoiserFrameEngineTest, FlushDiscardsQueuedFramesAndRestartsTheNumbering) {
    Open(64, 48);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Push(Yv12(64, 48, 90), i));
    ASSERT_TRUE(sink.WaitFor(3));
    engine.Flush();  // two frames queued
    EXPECT_TRUE(sink.StaysAt(3));
    EXPECT_EQ(engine.m_ringQueue.Count(), 0);

    // Four frames bring two more outputs, five in all. Starts from 10 on tell them apart from the
    // flushed frames 3 and 4.
    for (int i = 10; i < 14; ++i) ASSERT_TRUE(Push(Yv12(64, 48, 90), i));
    ASSERT_TRUE(sink.WaitFor(5));
    EXPECT_TRUE(sink.StaysAt(5));
    EXPECT_EQ(sink.frames[3].start, 10);
    EXPECT_EQ(sink.frames[4].start, 11);
    // Both are among the first three after the flush and so carry 0 again; had the numbering gone
    // on, they would carry later numbers.
    EXPECT_EQ(sink.frames[3].header.m_sequence, 0);
    EXPECT_EQ(sink.frames[4].header.m_sequence, 0);

    engine.Flush();
    engine.Flush();  // nothing queued: harmless
    // The two frames still queued were flushed, so the drain finds nothing to deliver and the
    // count stays at 5.
    EXPECT_EQ(engine.StopDrain(), 1);
    EXPECT_EQ(sink.count.load(), 5);
}

TEST_F(DenoiserFrameEngineTest, StopNowDiscardsQueuedFrames) {
    Open(64, 48);
    ASSERT_TRUE(Push(Yv12(64, 48, 90), 0));
    // Two frames are one short of what an output needs, so both are still queued when StopNow
    // discards them.
    ASSERT_TRUE(Push(Yv12(64, 48, 90), 1));
    EXPECT_EQ(engine.StopNow(), 1);
    EXPECT_EQ(sink.count.load(), 0);
    EXPECT_FALSE(Push(Yv12(64, 48, 90), 2));
    // A restarted thread starts from an empty ring.
    ASSERT_EQ(engine.StartThread(), 1);
    // Three pushes release exactly one frame. Had frames 0 and 1 survived the stop, frame 0 would
    // come out first.
    for (int i = 3; i < 6; ++i) ASSERT_TRUE(Push(Yv12(64, 48, 90), i));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.frames[0].start, 3);
}

TEST_F(DenoiserFrameEngineTest, SizingAndRefusals) {
    EXPECT_EQ(engine.AcquireInput(), nullptr);  // no thread
    EXPECT_EQ(engine.SetSize(0, 48, nullptr, nullptr), 0);
    EXPECT_EQ(engine.SetSize(64, 0, nullptr, nullptr), 0);
    EXPECT_EQ(engine.SetSize(-16, 48, nullptr, nullptr), 0);
    EXPECT_EQ(engine.SetSize(9000, 48, nullptr, nullptr), 0);
    // 70 x 50 is raised to 80 x 64, so the header offset, which is also the picture size, is 80 *
    // 64 * 3 / 2 = 7680 bytes.
    ASSERT_EQ(engine.SetSize(70, 50, nullptr, nullptr), 1);
    int pitch = 0, height = 0, header = 0;
    engine.GetOutputBuffers(&pitch, &height, &header);
    EXPECT_EQ(pitch, 80);
    EXPECT_EQ(height, 64);
    EXPECT_EQ(header, 80 * 64 * 3 / 2);
    EXPECT_EQ(engine.SourceOffset() % 16, 0);
    EXPECT_LE(static_cast<size_t>(engine.SourceOffset() + header), engine.m_ringQueue.m_itemSize);
    // A ring item has room for two pictures and 32 bytes more: 2 * 7680 + 32 = 15392.
    EXPECT_EQ(engine.m_ringQueue.m_itemSize, static_cast<size_t>(2 * header + 32));
    // A refused size keeps the one the engine had.
    EXPECT_EQ(engine.SetSize(0, 0, nullptr, nullptr), 0);
    engine.GetOutputBuffers(&pitch, &height, &header);
    EXPECT_EQ(pitch, 80);
    engine.Release();
    // Released: a thread runs but no frame is taken until the next sizing.
    ASSERT_EQ(engine.StartThread(), 1);
    EXPECT_EQ(engine.AcquireInput(), nullptr);
    ASSERT_EQ(engine.SetSize(64, 48, nullptr, nullptr), 1);
    EXPECT_NE(engine.AcquireInput(), nullptr);
}

TEST_F(DenoiserFrameEngineTest, ResizingWhileRunning) {
    Open(64, 48);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Push(Yv12(64, 48, 90), i));
    ASSERT_TRUE(sink.WaitFor(2));
    // The queued frames of the old size are flushed; the new size works at once.
    noiseMap.assign(96 * 80, 0);
    ASSERT_EQ(engine.SetSize(96, 80, noiseMap.data(), &stats), 1);
    // Two old frames went out before the resize and two were still queued. Three new ones release
    // one, so the third output must be frame 10 and not frame 2.
    for (int i = 10; i < 13; ++i) ASSERT_TRUE(Push(Yv12(96, 80, 90), i));
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_EQ(sink.frames[2].start, 10);
    EXPECT_EQ(sink.frames[2].output.size(), 96u * 80 * 3 / 2);
}

TEST_F(DenoiserFrameEngineTest, FlushesFromAnotherThreadLoseOnlyQueuedFrames) {
    Open(64, 48);
    std::atomic<bool> done{false};
    std::thread controller([&] {
        while (!done.load()) {
            engine.Flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    int accepted = 0;
    // A push may be refused while the other thread flushes, so only accepted frames are counted.
    for (int i = 0; i < 300; ++i) accepted += Push(Yv12(64, 48, 60 + i % 50), i) ? 1 : 0;
    // The controller is joined before the drain, so no flush can run during it and discard the
    // frames it should deliver.
    done.store(true);
    controller.join();
    EXPECT_EQ(engine.StopDrain(), 1);
    // Every frame sent on was accepted once, in order.
    ASSERT_LE(sink.count.load(), accepted);
    for (size_t i = 1; i < sink.frames.size(); ++i)
        ASSERT_LT(sink.frames[i - 1].start, sink.frames[i].start);
    // With no output at all the two checks above would pass without testing anything.
    EXPECT_GT(sink.count.load(), 0);
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Needs at least one frame, since the header takes its size from the first, and all frames must
// share that size.
void WriteY4m(const std::string& path, const std::vector<Yv12>& frames) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << frames[0].w << " H" << frames[0].h << " F25:1 Ip A1:1 C420jpeg\n";
    for (const Yv12& f : frames) {
        out << "FRAME\n";
        // Y4M stores U before V, but Yv12 holds V first. At 352 x 288 the luma takes 101376 bytes,
        // so V starts there and U at 126720, each 25344 bytes long.
        const size_t l = f.LumaSize();
        out.write(reinterpret_cast<const char*>(f.y()), l);
        out.write(reinterpret_cast<const char*>(f.y() + l * 5 / 4), l / 4);  // U
        out.write(reinterpret_cast<const char*>(f.y() + l), l / 4);          // V
    }
}

TEST_F(DenoiserFrameEngineTest, StaticNoisyClipGainsOverTheNoisyInput) {
    if (testpic::kSanitized) GTEST_SKIP() << "quality figures come from the release build";
    auto clip = testpic::LoadClip("foreman_cif.y4m", 1);
    ASSERT_EQ(clip.size(), 1u);
    const Yv12 clean = dnpic::FromClip(clip[0]);
    const int w = clean.w, h = clean.h, n = 30;
    std::vector<Yv12> noisy;
    // Each frame gets its own seed. The picture is the same throughout, so averaging over time can
    // remove only noise that differs from frame to frame.
    for (int i = 0; i < n; ++i) noisy.push_back(dnpic::Noisy(clean, 10.0, 100 + i));

    Open(w, h);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Push(noisy[i], i));
    engine.StopDrain();
    ASSERT_EQ(sink.count.load(), n);

    // Noise of sigma 10 has a mean square error near 100, so the noisy input should measure about
    // 10 * log10(65025 / 100) = 28.1 dB, apart from rounding and clipping.
    double in = 0, out = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(sink.frames[i].start, i);
        in += dnpic::LumaPsnr(noisy[i].y(), clean.y(), w, h);
        out += dnpic::LumaPsnr(sink.frames[i].output.data(), clean.y(), w, h);
    }
    in /= n;
    out /= n;
    std::printf(
        "static sigma-10 clip, mean Y-PSNR: noisy %.2f dB, temporal filter %.2f dB (%+.2f)\n", in,
        out, out - in);
    // At the default strength of 16 a plain thresholded mean of five
    // samples gains about 2 dB at this noise level.
    EXPECT_GT(out - in, 1.5);

    // The gain has been checked by now. What follows only prints a figure for comparison, so the
    // test still passes without ffmpeg.
    if (!HaveFfmpeg()) {
        std::printf("ffmpeg not installed: no tmix figure\n");
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kvmirel-dnengine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string src = std::string(dir) + "/noisy.y4m", dst = std::string(dir) + "/tmix.y4m";
    WriteY4m(src, noisy);
    const std::string cmd = "ffmpeg -v error -y -i '" + src +
                            "' -vf tmix=frames=5 -f yuv4mpegpipe -pix_fmt yuv420p '" + dst + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto mixed = testpic::ReadY4m(dst, n);
    // Both files must go first, as rmdir removes only an empty directory.
    std::remove(src.c_str());
    std::remove(dst.c_str());
    rmdir(dir);
    // ReadY4m returns fewer frames on an error, and the loop below would then read past the end.
    ASSERT_EQ(static_cast<int>(mixed.size()), n);
    double tmix = 0;
    for (int i = 0; i < n; ++i) tmix += dnpic::LumaPsnr(mixed[i].y.data(), clean.y(), w, h);
    tmix /= n;
    std::printf("same frames through ffmpeg tmix=frames=5: %.2f dB (%+.2f)\n", tmix, tmix - in);
}

}  // namespace
