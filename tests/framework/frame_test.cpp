// Frame records: events, layouts, edge repetition, margins, copies, pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "common/frame_geometry.h"
#include "framework/frame_pool.h"
#include "framework/frame_storage.h"
#include "kvmirel/CVideoFrame.h"
#include "platform/platform.h"

namespace {

// An output size of 0 stands for no output picture in the layout test below.
FrameInfo Geometry(int w, int h, int outW = 0, int outH = 0) {
    return testpic::HostFrameInfo(w, h, outW, outH);
}

// A host-side YV12 picture (Y, V, U) with its own pitch.
struct HostPicture {
    // The chroma planes use half the luma pitch. At 64x32 with pitch 64, Y takes 2048 bytes, V
    // starts at 2048, U at 2560, and the data ends at 3072.
    int w, h, pitch;
    std::vector<uint8_t> data;
    HostPicture(int w_, int h_, int pitch_, uint32_t seed) : w(w_), h(h_), pitch(pitch_) {
        data.resize(static_cast<size_t>(pitch) * h * 3 / 2);
        // A fixed seed gives the same pixels on each run, so a mismatch can be reproduced.
        std::mt19937 rng(seed);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
    }
    uint8_t* y() { return data.data(); }
    uint8_t* v() { return data.data() + static_cast<size_t>(pitch) * h; }
    uint8_t* u() { return data.data() + static_cast<size_t>(pitch) * h * 5 / 4; }
};

TEST(VideoFrame, FreshRecord) {
    CVideoFrame f;
    EXPECT_EQ(f.m_info.m_fieldParity, -1);
    EXPECT_EQ(f.m_picture.m_buffer, nullptr);
    EXPECT_EQ(f.m_pBlocks, nullptr);
    // A timeout of 0 only polls, but a successful poll of the auto-reset event uses up its signal,
    // so the order of these checks matters.
    EXPECT_EQ(vxp::WaitForEvent(f.m_hReady, 0), vxp::kWaitTimeout);
    EXPECT_EQ(vxp::WaitForEvent(f.m_hFree, 0), vxp::kWaitObject0);  // created signalled
    EXPECT_EQ(vxp::WaitForEvent(f.m_hFree, 0), vxp::kWaitTimeout);  // and auto-reset
    EXPECT_EQ(VXSetEvent(f.m_hFree), 1);
    EXPECT_EQ(vxp::WaitForEvent(f.m_hFree, 0), vxp::kWaitObject0);
}

TEST(VideoFrame, AllocateLayouts) {
    struct Case {
        int w, h, outW, outH;
    } cases[] = {{64, 32, 0, 0}, {100, 50, 200, 100}, {720, 480, 1280, 720}, {34, 34, 34, 34}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const FrameInfo g = Geometry(c.w, c.h, c.outW, c.outH);
        // Sizes of the padded layout, margins included; the chroma planes add half of size again.
        const size_t pp = static_cast<size_t>(g.m_paddedPitch), size = pp * g.m_paddedHeight;
        // One block record for each 16x16 square of the padded area, not just of the visible
        // picture.
        const size_t blocks = static_cast<size_t>(g.m_paddedHeight / 16) * (g.m_paddedPitch / 16);

        CVideoFrame padded;
        padded.m_info = g;
        padded.Allocate(true, false, 16);
        for (const YuvBuffer* b : {&padded.m_picture, &padded.m_reference, &padded.m_source}) {
            ASSERT_NE(b->m_buffer, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b->m_buffer) % 16, 0u);
            EXPECT_EQ(b->m_baseY, b->m_buffer);
            EXPECT_EQ(b->m_baseV, b->m_buffer + size);
            EXPECT_EQ(b->m_baseU, b->m_buffer + size * 5 / 4);
            // The views point past the margins: 16 rows and 16 columns in luma, 8 and 8 in chroma
            // at half the pitch. With a padded pitch of 96, m_y would lie 16 * 96 + 16 = 1552
            // bytes in, and the chroma views 48 * 8 + 8 = 392 bytes into their planes.
            EXPECT_EQ(b->m_y, b->m_baseY + 16 * pp + 16);
            EXPECT_EQ(b->m_v, b->m_baseV + (pp / 2) * 8 + 8);
            EXPECT_EQ(b->m_u, b->m_baseU + (pp / 2) * 8 + 8);
            // The whole picture is writable (ASan checks the extent).
            std::memset(b->m_buffer, 1, size * 3 / 2);
        }
        EXPECT_NE(padded.m_picture.m_buffer, padded.m_reference.m_buffer);
        ASSERT_NE(padded.m_pBlocks, nullptr);
        // Writing the last record checks the extent of the array, and reading the first one checks
        // that it starts out zeroed.
        padded.m_pBlocks[blocks - 1].m_history.m_forwardSad = 1;
        EXPECT_EQ(padded.m_pBlocks[0].m_history.m_forwardSad, 0);

        CVideoFrame plain;
        plain.m_info = g;
        // The unpadded form gets a single picture without margins or reference, plus an output
        // picture when the second argument asks for one.
        plain.Allocate(false, c.outW > 0, 16);
        const size_t plainSize = static_cast<size_t>(g.m_bufferWidth) * g.m_bufferHeight;
        ASSERT_NE(plain.m_picture.m_buffer, nullptr);
        // Plain and output pictures start on a 4096-byte boundary, against 16 bytes for the padded
        // ones.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plain.m_picture.m_buffer) % 4096, 0u);
        EXPECT_EQ(plain.m_picture.m_baseV, plain.m_picture.m_buffer + plainSize);
        EXPECT_EQ(plain.m_picture.m_baseU, plain.m_picture.m_buffer + plainSize * 5 / 4);
        EXPECT_EQ(plain.m_reference.m_buffer, nullptr);
        std::memset(plain.m_picture.m_buffer, 2, plainSize * 3 / 2);
        if (c.outW > 0) {
            // For a 200x100 output o is 20000, so V starts at 20000 and U at 25000. The picture
            // ends at 30000, and the buffer is rounded up to 32768.
            const size_t o = static_cast<size_t>(c.outW) * c.outH;
            ASSERT_NE(plain.m_output.m_buffer, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(plain.m_output.m_buffer) % 4096, 0u);
            EXPECT_EQ(plain.m_output.m_y, plain.m_output.m_buffer);
            EXPECT_EQ(plain.m_output.m_v, plain.m_output.m_buffer + o);
            EXPECT_EQ(plain.m_output.m_u, plain.m_output.m_buffer + o * 5 / 4);
            // Rounded up to a multiple of 32768: the rounded end is writable.
            std::memset(plain.m_output.m_buffer, 3, (o * 3 / 2 + 32767) / 32768 * 32768);
        } else {
            EXPECT_EQ(plain.m_output.m_buffer, nullptr);
        }
    }
}

TEST(VideoFrame, AllocateRefusesWhatItCannotHold) {
    CVideoFrame f;
    // A record without a size is passed over silently, while the contradictory sizes below throw.
    f.m_info = Geometry(0, 32);
    f.Allocate(true, false, 16);  // no size: nothing happens
    EXPECT_EQ(f.m_picture.m_buffer, nullptr);

    f.m_info = Geometry(64, 64);
    f.Allocate(true, false, 16);
    uint8_t* before = f.m_picture.m_buffer;
    ASSERT_NE(before, nullptr);
    // Each entry starts from a valid geometry and breaks one field, so each throw can be traced to
    // one check.
    FrameInfo bad[4] = {Geometry(64, 64), Geometry(64, 64), Geometry(64, 64), Geometry(64, 64)};
    bad[0].m_paddedPitch = bad[0].m_bufferWidth;  // no room for margins
    bad[1].m_bufferHeight = 32;                   // buffer smaller than the picture
    bad[2].m_paddedHeight = -96;
    bad[3].m_paddedPitch = 1 << 30;  // far past any product we accept
    for (const FrameInfo& b : bad) {
        f.m_info = b;
        // The unchanged pointer shows that a refused call replaces nothing: the caller keeps the
        // picture it had.
        EXPECT_THROW(f.Allocate(true, false, 16), std::bad_alloc);
        EXPECT_EQ(f.m_picture.m_buffer, before);  // left as it was
    }
}

TEST(VideoFrame, SetSizePlacesPlainViews) {
    CVideoFrame f;
    f.m_info = Geometry(64, 64);
    f.Allocate(false, false, 16);
    YuvBuffer sourceBefore = f.m_source;
    // A marker address that is only compared and never read through. m_source has no buffer here,
    // so SetSize must not move its views.
    f.m_source.m_y = reinterpret_cast<uint8_t*>(0x1000);  // no buffer: views stay
    sourceBefore.m_y = f.m_source.m_y;
    // The smaller picture is laid out again from the start of the 64x64 buffer: V moves to 48 * 40
    // = 1920 and U to 2400, while the base pointers keep describing the allocation, with V at
    // 4096.
    f.SetSize(48, 40, 48);
    EXPECT_EQ(f.m_info.m_width, 48);
    EXPECT_EQ(f.m_info.m_bufferWidth, 48);
    EXPECT_EQ(f.m_info.m_height, 40);
    EXPECT_EQ(f.m_info.m_bufferHeight, 40);
    EXPECT_EQ(f.m_info.m_pitch, 48);
    EXPECT_EQ(f.m_picture.m_y, f.m_picture.m_buffer);
    EXPECT_EQ(f.m_picture.m_v, f.m_picture.m_buffer + 48 * 40);
    EXPECT_EQ(f.m_picture.m_u, f.m_picture.m_buffer + 48 * 40 * 5 / 4);
    EXPECT_EQ(f.m_picture.m_baseV, f.m_picture.m_buffer + 64 * 64);  // bases untouched
    EXPECT_EQ(f.m_source.m_y, sourceBefore.m_y);

    HostPicture host(64, 32, 64, 1);
    // Once the source has a buffer, the same call places its views as well, here over borrowed
    // memory.
    f.m_source.m_buffer = host.y();
    f.SetSize(64, 32, 64);
    EXPECT_EQ(f.m_source.m_v, host.v());
    EXPECT_EQ(f.m_source.m_u, host.u());
    // host is destroyed before f, so the borrowed pointer is taken out first.
    f.m_source.m_buffer = nullptr;
}

TEST(VideoFrame, CopyPlanesPaddedRepeatsTheLastColumnAndRow) {
    // The cases cover padding on both sides, a picture that fills its buffer but has a wider
    // source pitch, an odd height, and a tiny picture whose chroma is 3x2.
    struct Case {
        int w, h, bw, bh, srcPitch;
    } cases[] = {
        {100, 50, 112, 64, 100}, {112, 64, 112, 64, 128}, {100, 49, 112, 64, 104}, {6, 4, 8, 8, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh);
        CVideoFrame f;
        f.m_info = Geometry(c.bw, c.bh);
        f.Allocate(true, false, 16);
        // The buffer is allocated at its full size first, then the picture is made smaller inside
        // it; the difference is what the copy has to fill.
        f.m_info.m_width = c.w;
        f.m_info.m_height = c.h;
        HostPicture src(c.w, c.h, c.srcPitch, 7);
        f.CopyPlanesPadded(src.y(), src.u(), src.v(), c.srcPitch, f.m_picture.m_y, f.m_picture.m_u,
                           f.m_picture.m_v);
        const int pp = f.m_info.m_paddedPitch;
        // Chroma is checked with halved sizes and pitches. A height of 49 gives 24 chroma rows, so
        // rows 24 to 31 must repeat row 23.
        struct PlaneCheck {
            const uint8_t* src;
            int srcPitch;
            const uint8_t* dst;
            int dstPitch, w, h, bw, bh;
        } planes[] = {
            {src.y(), c.srcPitch, f.m_picture.m_y, pp, c.w, c.h, c.bw, c.bh},
            {src.v(), c.srcPitch / 2, f.m_picture.m_v, pp / 2, c.w / 2, c.h / 2, c.bw / 2,
             c.bh / 2},
            {src.u(), c.srcPitch / 2, f.m_picture.m_u, pp / 2, c.w / 2, c.h / 2, c.bw / 2,
             c.bh / 2},
        };
        for (const PlaneCheck& p : planes)
            for (int y = 0; y < p.bh; ++y)
                for (int x = 0; x < p.bw; ++x) {
                    // The expected pixel comes from clamped source coordinates: in a picture 100
                    // wide, columns 100 to 111 repeat column 99, and the corner beyond both edges
                    // repeats the last pixel of the last row.
                    const int sx = x < p.w ? x : p.w - 1, sy = y < p.h ? y : p.h - 1;
                    ASSERT_EQ(p.dst[static_cast<size_t>(y) * p.dstPitch + x],
                              p.src[static_cast<size_t>(sy) * p.srcPitch + sx])
                        << "at " << x << "," << y;
                }
    }
}

// The input copy in chunks of rows, taken in any order (as a team takes
// them), leaves every byte of the record as the whole copy does.
TEST(VideoFrame, InputPictureChunksGiveTheWholeCopy) {
    struct Case {
        int w, h, bw, bh, srcPitch;
    } cases[] = {{100, 50, 112, 64, 100},
                 {112, 64, 112, 64, 128},
                 {100, 49, 112, 64, 104},
                 {6, 4, 8, 8, 6},
                 {718, 478, 720, 480, 720}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh);
        CVideoFrame whole, chunked;
        for (CVideoFrame* f : {&whole, &chunked}) {
            f->m_info = Geometry(c.bw, c.bh);
            f->Allocate(true, false, 16);
            f->m_info.m_width = c.w;
            f->m_info.m_height = c.h;
        }
        const size_t bytes =
            size_t(whole.m_info.m_paddedPitch) * whole.m_info.m_paddedHeight * 3 / 2;
        // Both records start from the same fill, so bytes that neither copy writes compare equal
        // and a chunk that strays into the margins shows up.
        std::memset(whole.m_picture.m_buffer, 0x5a, bytes);
        std::memset(chunked.m_picture.m_buffer, 0x5a, bytes);
        HostPicture pixels(c.w, c.h, c.srcPitch, 11);
        CVideoFrame src;
        src.m_picture.m_buffer = pixels.data.data();
        // Places the plane views over the borrowed pixels, using the same Y, V, U order as
        // HostPicture.
        src.SetSize(c.w, c.h, c.srcPitch);
        src.m_startTime = 5;
        CopyFrameInput(whole, &src, false);
        // The last argument leaves the pixels to the chunks; the start time is still taken over by
        // this call, as checked below.
        CopyFrameInput(chunked, &src, false, false);
        const int chunks = InputPictureChunks(chunked);
        // A chunk is 16 buffer rows, the last one possibly shorter: 64 rows make 4 chunks, 480
        // make 30, and 8 rows make 1.
        EXPECT_EQ(chunks, (c.bh + 15) / 16);
        // Runs backwards, so a chunk that relied on rows written by the one before it would be
        // caught.
        for (int k = chunks - 1; k >= 0; --k) CopyInputPictureChunk(chunked, &src, k);
        EXPECT_EQ(chunked.m_startTime, 5);
        EXPECT_EQ(std::memcmp(whole.m_picture.m_buffer, chunked.m_picture.m_buffer, bytes), 0);
    }
}

TEST(VideoFrame, ExtendBordersOncePerCopy) {
    const int w = 48, h = 32;
    CVideoFrame f;
    f.m_info = Geometry(w, h);
    f.Allocate(true, false, 16);
    HostPicture src(w, h, w, 3);
    CVideoFrame host;
    host.m_info = Geometry(w, h);
    // The host record has plane views but no buffer, so CopyFrom has to read through the views.
    host.m_picture.m_y = src.y();
    host.m_picture.m_u = src.u();
    host.m_picture.m_v = src.v();
    host.m_startTime = 11;
    host.m_stopTime = 22;
    // The flags are set to the opposite of their expected idle state, so the checks below show
    // that they travel with the copy; the skip flag is left alone and must stay false.
    host.m_noRateConversion = true;
    host.m_deinterlaced = true;
    f.CopyFrom(&host, false);
    EXPECT_EQ(f.m_startTime, 11);
    EXPECT_EQ(f.m_stopTime, 22);
    EXPECT_TRUE(f.m_noRateConversion);
    EXPECT_FALSE(f.m_skipArtifactReduction);
    EXPECT_TRUE(f.m_deinterlaced);
    EXPECT_FALSE(f.m_hasSource);
    const size_t bytes =
        static_cast<size_t>(f.m_info.m_paddedPitch) * f.m_info.m_paddedHeight * 3 / 2;
    // Picture and reference must agree over the whole padded extent, margins included, before the
    // borders are extended.
    EXPECT_EQ(std::memcmp(f.m_picture.m_buffer, f.m_reference.m_buffer, bytes), 0);

    f.ExtendBorders();
    EXPECT_TRUE(f.m_bordersExtended);
    const int pp = f.m_info.m_paddedPitch, ph = f.m_info.m_paddedHeight;
    struct PlaneCheck {
        const uint8_t* base;
        int pitch, rows, margin;
    };
    for (const YuvBuffer* b : {&f.m_picture, &f.m_reference}) {
        const PlaneCheck planes[] = {{b->m_baseY, pp, ph, 16},
                                     {b->m_baseV, pp / 2, ph / 2, 8},
                                     {b->m_baseU, pp / 2, ph / 2, 8}};
        for (const PlaneCheck& p : planes)
            for (int y = 0; y < p.rows; ++y)
                for (int x = 0; x < p.pitch; ++x) {
                    // Clamps each position into the inner picture. In luma, x = 3 maps to 16 and
                    // the last column maps to pitch - 17, so a corner of the margin must repeat
                    // the nearest corner pixel of the picture.
                    const int cx = std::min(std::max(x, p.margin), p.pitch - p.margin - 1);
                    const int cy = std::min(std::max(y, p.margin), p.rows - p.margin - 1);
                    ASSERT_EQ(p.base[static_cast<size_t>(y) * p.pitch + x],
                              p.base[static_cast<size_t>(cy) * p.pitch + cx])
                        << "at " << x << "," << y;
                }
    }
    // Without a CopyFrom in between a second call changes nothing.
    f.m_picture.m_baseY[0] = 0x5A;
    f.ExtendBorders();
    EXPECT_EQ(f.m_picture.m_baseY[0], 0x5A);
    f.CopyFrom(&host, true);  // no source views: nothing to copy, flag still set
    EXPECT_TRUE(f.m_hasSource);
    EXPECT_FALSE(f.m_bordersExtended);
    // The copy cleared m_bordersExtended even though it moved no pixels, so this call rebuilds the
    // margins and the marker gives way to the top-left picture pixel.
    f.ExtendBorders();
    EXPECT_EQ(f.m_picture.m_baseY[0], f.m_picture.m_y[0]);
}

TEST(VideoFrame, BorrowedPicturesAreNeverFreed) {
    // A host record carrying its own picture and a borrowed source view is
    // destroyed without touching either (ASan would report a bad free).
    std::vector<uint8_t> hostPicture(64 * 64 * 3 / 2);
    auto* f = new CVideoFrame;
    // Picture and source share one borrowed array, so freeing either of them would already be an
    // error.
    f->m_picture.m_buffer = hostPicture.data();
    f->m_source.m_buffer = hostPicture.data();
    f->SetSize(64, 64, 64);
    delete f;

    // Allocating after borrowing: the record's own buffers replace the views
    // and only they are freed.
    CVideoFrame g;
    g.m_picture.m_buffer = hostPicture.data();
    g.m_info = Geometry(64, 64);
    g.Allocate(false, false, 16);
    // hostPicture is declared before g and outlives it, so the two buffers can be compared and
    // later released independently.
    EXPECT_NE(g.m_picture.m_buffer, hostPicture.data());
}

TEST(FramePool, PushCopyRecyclesTheOldest) {
    CFramePool pool;
    // A missing source and an empty pool both give null rather than a new record.
    EXPECT_EQ(pool.PushCopy(nullptr, false), nullptr);
    CVideoFrame src;
    EXPECT_EQ(pool.PushCopy(&src, false), nullptr);  // empty pool
    pool.CreateFrames(3);
    ASSERT_EQ(pool.Size(), 3);
    // CreateFrames makes the records but not their pictures, so each one gets its geometry and
    // buffers here.
    for (int i = 0; i < 3; ++i) {
        pool.At(i)->m_info = Geometry(32, 32);
        pool.At(i)->Allocate(true, false, 16);
    }
    EXPECT_EQ(pool.At(3), nullptr);
    EXPECT_EQ(pool.At(-1), nullptr);
    // Remembers the records by address to show that a push rotates them: from A, B, C the oldest,
    // C, is refilled and moves to the front, giving C, A, B.
    CVideoFrame* before[3] = {pool.At(0), pool.At(1), pool.At(2)};
    std::vector<uint8_t> pic(32 * 32 * 3 / 2, 9);
    src.m_info = Geometry(32, 32);
    // Only views are set, in Y, V, U order with V at 1024 and U at 1280; the pixels stay owned by
    // pic.
    src.m_picture.m_y = pic.data();
    src.m_picture.m_v = pic.data() + 32 * 32;
    src.m_picture.m_u = pic.data() + 32 * 32 * 5 / 4;
    src.m_startTime = 5;
    EXPECT_EQ(pool.PushCopy(&src, false), before[2]);
    EXPECT_EQ(pool.At(0), before[2]);
    EXPECT_EQ(pool.At(1), before[0]);
    EXPECT_EQ(pool.At(2), before[1]);
    EXPECT_EQ(pool.At(0)->m_startTime, 5);
    EXPECT_EQ(pool.At(0)->m_picture.m_y[0], 9);
    // A leftover count is planted so that Reset has something to clear along with the records.
    pool.m_pending = 2;
    pool.Reset();
    EXPECT_EQ(pool.Size(), 0);
    EXPECT_EQ(pool.m_pending.load(), 0);
}

}  // namespace
