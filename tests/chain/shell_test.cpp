// The shell as a host sees it: creation, chain, entries, quality control,
// broadcasts and the geometry it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "kvmirel/IMirelProcess.h"
#include "kvmirel/VXShell.h"
#include "platform/platform.h"

namespace {

// Builds real shells, pushes small pictures through their entry calls and checks what comes back
// through the delivery callback. MakeShell sets the callback, frame size and geometry in that
// order and then starts the chain. Host copies each delivered picture without a lock, and the
// tests read those copies once the entry call or Drain has returned. Where a test needs known
// answers from the main processor, it swaps the shell's interface pointer for a FakeMirel on the
// stack and puts the real one back. Each Host is declared before its shell, so that it outlives
// anything the shell still delivers.
FrameInfo Geometry(int w, int h) { return testpic::HostFrameInfo(w, h, w, h); }

// A copy of one delivery, kept because the record itself is released inside the callback. Rows are
// stored without pitch padding, so a 64 x 48 picture takes 3072 + 768 + 768 = 4608 bytes and
// compares directly with a sent picture whose pitch equals its width.
struct Delivered {
    int64_t start, stop;
    int width, height, pitch, parity;
    std::vector<uint8_t> pixels;  // Y, V, U as delivered
};

// A host: records every delivered frame and releases it.
struct Host {
    std::vector<Delivered> frames;
    // Static because the shell calls it through a plain function pointer; the context is the Host
    // given to SetCallback0.
    static int Deliver(void* context, CVideoFrame* f) {
        auto* host = static_cast<Host*>(context);
        const FrameInfo& h = f->m_info;
        Delivered d{f->m_startTime, f->m_stopTime,   h.m_width, h.m_height,
                    h.m_pitch,      h.m_fieldParity, {}};
        // Steps by the pitch but copies only the width, so padding bytes never take part in a
        // comparison.
        for (int y = 0; y < h.m_height; ++y)
            d.pixels.insert(d.pixels.end(), f->m_picture.m_y + static_cast<size_t>(y) * h.m_pitch,
                            f->m_picture.m_y + static_cast<size_t>(y) * h.m_pitch + h.m_width);
        // V goes before U to match the plane order of the YV12 pictures the tests send. Both
        // chroma planes have half the luma pitch, width and height.
        for (const uint8_t* plane : {f->m_picture.m_v, f->m_picture.m_u})
            for (int y = 0; y < h.m_height / 2; ++y)
                d.pixels.insert(d.pixels.end(), plane + static_cast<size_t>(y) * (h.m_pitch / 2),
                                plane + static_cast<size_t>(y) * (h.m_pitch / 2) + h.m_width / 2);
        host->frames.push_back(std::move(d));
        // Must stay behind the copying: once the event is signalled the record may be used again,
        // and its pixels may change.
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};
using ShellPtr = std::unique_ptr<VXShell, ShellDeleter>;

// In field mode the host size stays that of the whole frame while the broadcast geometry is one
// field: 64 x 96 gives SetFrameSize 96 rows and FrameInfo 48. The checks are EXPECT because a
// gtest ASSERT cannot be used in a function that returns a value.
ShellPtr MakeShell(Host* host, int w, int h, bool fields = false) {
    int result = -1;
    ShellPtr shell(CreateVXShell(nullptr, &result, 2));
    EXPECT_EQ(result, 0);
    shell->SetCallback0(host, &Host::Deliver);
    EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
    EXPECT_EQ(shell->SetFrameInfo(Geometry(w, fields ? h / 2 : h)), 1);
    shell->Start();
    return shell;
}

// A YV12 picture of the test clip (or noise when the clip is missing).
std::vector<uint8_t> ClipPicture(int w, int h, uint32_t seed) {
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    // The bytes depend on the seed alone, so every run sees the same picture, and tests that need
    // distinct frames pass distinct seeds.
    std::mt19937 rng(seed);
    for (auto& b : pic) b = static_cast<uint8_t>(rng());
    return pic;
}

// Checks the chain's links, the lookup by name and the interface pointers of a shell that has been
// given no size, geometry or callback.
TEST(Shell, ConstructionFindsEveryFilterAndInterface) {
    int result = -1;
    ShellPtr shell(CreateVXShell(nullptr, &result, 0));
    EXPECT_EQ(result, 0);
    ShellPtr second(CreateVXShell(nullptr, nullptr, 20));  // a null result word is fine
    EXPECT_EQ(shell->m_processingMode.load(), 1);
    EXPECT_EQ(shell->m_sourceType.load(), 0);

    // The order in which a frame passes the filters, first to last. A filter added, removed or
    // moved in the chain has to be changed here too.
    const wchar_t* chainOrder[] = {L"VXF_DispModeHandler", L"VXF_Stabilizer2", L"VXF_FastDenoiser",
                                   L"VXF_Denoiser",        L"VXF_AutoLight",   L"VXF_KVMQ",
                                   L"VXF_SuperRes",        L"VXF_Mirel"};
    VXFilter* f = shell->m_next;
    for (const wchar_t* name : chainOrder) {
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->m_name, name);
        EXPECT_EQ(f->m_root, shell.get());
        // Checks the back link and the forward link together: the filter's predecessor must point
        // to this very filter.
        EXPECT_EQ(f->m_prev->m_next, f);
        f = f->m_next;
    }
    // The walk has to end exactly after the last name, so an extra filter at the tail fails here.
    EXPECT_EQ(f, nullptr);

    VXFilter* found = nullptr;
    EXPECT_TRUE(shell->FindByName(L"VXShell", &found));
    EXPECT_EQ(found, shell.get());
    EXPECT_TRUE(shell->FindByName(L"VXF_KVMQ", &found));
    // Finds the filter by following the links, so that the FindByName result is compared with
    // something that does not depend on FindByName.
    VXFilter* kvmq = shell->m_next;
    while (kvmq && std::wstring(kvmq->m_name) != L"VXF_KVMQ") kvmq = kvmq->m_next;
    EXPECT_EQ(found, kvmq);
    // Names are matched with their case. The pointer still holds the filter from the lookup
    // before, so the null afterwards shows that a failed search clears it.
    EXPECT_FALSE(shell->FindByName(L"vxf_kvmq", &found));
    EXPECT_EQ(found, nullptr);

    // Each interface the shell holds is the one its filter hands out.
    struct Lookup {
        const wchar_t* filter;
        const wchar_t* iface;
        // The pointer the shell stores for this interface. Null means there is nothing to compare,
        // and then only the filter's own answer is checked.
        void* held;
    } lookups[] = {
        {L"VXF_Mirel", L"IMirelProcess", shell->m_pMirelProcess},
        {L"VXF_Mirel", L"IMirelProcessEx", shell->m_pMirelProcessEx},
        {L"VXF_Stabilizer2", L"IStabilizer2", shell->m_pStabilizer2},
        {L"VXF_AutoLight", L"IAutoLight", shell->m_pAutoLight},
        {L"VXF_Mirel", L"IKVLX3", shell->m_pKVLX3},
        {L"VXF_Mirel", L"IKVLX4", shell->m_pKVLX4},
        {L"VXF_Denoiser", L"IDenoiser", shell->m_pDenoiser},
        {L"VXF_FastDenoiser", L"IFastDenoiser", shell->m_pFastDenoiser},
        {L"VXF_KVMQ", L"IKVMQ", shell->m_pKVMQ},
        {L"VXF_SuperRes", L"ISuperRes", shell->m_pSuperRes},
        {L"VXF_DispModeHandler", L"IDispModeHandler", nullptr},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(::testing::Message() << "interface " << std::wstring(l.iface).size());
        VXFilter* filter = nullptr;
        ASSERT_TRUE(shell->FindByName(l.filter, &filter));
        void* p = nullptr;
        ASSERT_TRUE(filter->QueryInterface(l.iface, &p));
        EXPECT_NE(p, nullptr);
        if (l.held) {
            EXPECT_EQ(p, l.held);
        }
        // A filter refuses a name it does not know, and also a known name when there is nowhere to
        // put the pointer.
        EXPECT_FALSE(filter->QueryInterface(L"INothing", &p));
        EXPECT_FALSE(filter->QueryInterface(l.iface, nullptr));
    }
    void* p = nullptr;
    EXPECT_FALSE(shell->QueryInterface(L"IMirelProcess", &p));  // the shell answers none
    EXPECT_FALSE(shell->FindInterface(L"IKVLX2", &p));
    EXPECT_EQ(p, nullptr);
}

// One record carries all hundred frames, which works only if the shell has finished with it
// whenever an entry call returns.
TEST(Shell, HundredFramesArriveInOrderUnchanged) {
    const int w = 64, h = 48;
    Host host;
    ShellPtr shell = MakeShell(&host, w, h);
    CVideoFrame record;
    // Keeps every picture for the comparison at the end. When the outer vector grows it moves the
    // inner ones, so their pixel addresses stay the same.
    std::vector<std::vector<uint8_t>> sent;
    for (int n = 0; n < 100; ++n) {
        sent.push_back(ClipPicture(w, h, n + 1));
        // Clears the whole picture description, so that nothing left from the previous turn is
        // taken for a part of the new picture.
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = sent.back().data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        record.m_startTime = n * 333667LL;
        record.m_stopTime = (n + 1) * 333667LL;
        EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 1);
        EXPECT_EQ(record.m_source.m_buffer, nullptr);  // the borrow ends with the call
    }
    // Counted before Drain, so with no filter switched on every frame has to be out by the time
    // its own call has returned.
    ASSERT_EQ(host.frames.size(), 100u);
    for (int n = 0; n < 100; ++n) {
        const Delivered& d = host.frames[n];
        EXPECT_EQ(d.start, n * 333667LL);
        EXPECT_EQ(d.stop, (n + 1) * 333667LL);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        ASSERT_EQ(d.pixels, sent[n]) << "frame " << n;
    }
    shell->Drain();
}

// Real pictures instead of noise, at the clip's own size. The times are left alone, as only the
// pixels are compared here.
TEST(Shell, TestClipPassesThroughBitExact) {
    const auto clip = testpic::LoadClip("foreman_cif.y4m", 5);
    const int w = clip[0].width, h = clip[0].height;
    Host host;
    ShellPtr shell = MakeShell(&host, w, h);
    CVideoFrame record;
    std::vector<std::vector<uint8_t>> sent;
    for (const auto& frame : clip) {
        std::vector<uint8_t> pic(frame.y);  // YV12: Y, V, U
        pic.insert(pic.end(), frame.v.begin(), frame.v.end());
        pic.insert(pic.end(), frame.u.begin(), frame.u.end());
        // The copy in the list is the one handed to the shell, so it must be stored before its
        // address is taken.
        sent.push_back(pic);
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = sent.back().data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        shell->ProcessFrameConverted(&record, false);
    }
    ASSERT_EQ(host.frames.size(), clip.size());
    for (size_t n = 0; n < clip.size(); ++n) EXPECT_EQ(host.frames[n].pixels, sent[n]);
}

TEST(Shell, ProcessingModeZeroGreysTheChroma) {
    const int w = 64, h = 32;
    Host host;
    ShellPtr shell = MakeShell(&host, w, h);
    shell->SetProcessingMode(0);
    std::vector<uint8_t> pic = ClipPicture(w, h, 9);
    // Taken before the call, because the shell is given the picture's own buffer and not a copy of
    // it.
    const std::vector<uint8_t> luma(pic.begin(), pic.begin() + w * h);
    CVideoFrame record;
    record.m_picture.m_buffer = pic.data();
    record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
    shell->ProcessFrameConverted(&record, false);
    ASSERT_EQ(host.frames.size(), 1u);
    const std::vector<uint8_t>& out = host.frames[0].pixels;
    EXPECT_TRUE(std::equal(luma.begin(), luma.end(), out.begin()));
    // The first 64 * 32 = 2048 bytes are luma and must be untouched; the 1024 chroma bytes after
    // them must all be 128, the value that carries no colour.
    for (size_t i = luma.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 128) << "chroma byte " << i;
}

// Stands in for the main processor's deinterlacing entry points: fields of
// known content, and a switch that makes a field fail.
class FakeMirel : public IMirelProcess {
  public:
    // One field is half the frame's rows in 4:2:0, so w * h / 2 * 3 / 2 bytes: 64 x 96 gives 4608.
    FakeMirel(int w, int h) : m_w(w), m_h(h), m_field(static_cast<size_t>(w) * h * 3 / 4) {}
    int SetDeinterlaceParam(int v) override {
        params.push_back(v);
        return 1;
    }
    int EnablePostFilter(bool) override { return 1; }
    bool IsHD() override { return hd; }
    // With no picture returned, ProcessFrameDeinterlaced has nothing to send on, which lets a test
    // look at the parameter chosen before this point.
    uint8_t* DeinterlaceFrame(uint8_t*, uint32_t, int, bool, bool) override { return nullptr; }
    int ResetDeinterlacer(bool) override { return 1; }
    uint8_t* ConvertIn(uint8_t* data, uint32_t fourcc, int pitch, bool) override {
        // Hands the data back as it came and notes the call, so that a test can show the
        // conversion was not used.
        converted.push_back(fourcc);
        convertPitch = pitch;
        return data;
    }
    uint8_t* DeinterlaceField(uint8_t*, uint32_t fourcc, int pitch, bool top) override {
        fieldFourcc = fourcc;
        fieldPitch = pitch;
        // Calls are counted only while failSecond is set, because the left side is tested first.
        // The first field then succeeds and the second returns null.
        if (failSecond && ++calls == 2) return nullptr;
        // The fill value tells which field was asked for: 200 for top, 50 for bottom. Both share
        // one buffer, so the second call overwrites the first field's pixels.
        std::memset(m_field.data(), top ? 200 : 50, m_field.size());
        return m_field.data();
    }
    int m_w, m_h;
    std::vector<uint8_t> m_field;
    std::vector<int> params;
    std::vector<uint32_t> converted;
    int convertPitch = 0, fieldPitch = 0, calls = 0;
    uint32_t fieldFourcc = 0;
    bool failSecond = false, hd = false;
};

// The frame's time is cut into two equal halves and the second field starts where the first one
// stops. The first field has the parity the record names, the second the opposite one.
TEST(Shell, FieldPairTimesParitiesAndHeights) {
    struct Case {
        int64_t start, stop;
        int firstParity;
        uint32_t fourcc;
        bool failSecond;
        // The half is rounded towards zero and added twice, so 0..401 gives 0..200 and 200..400,
        // and 500..101 has -399 / 2 = -199, giving 301 and 102. In the widest case the duration is
        // 2^64 - 21, too large for int64_t; its half, 2^63 - 11, still fits and leads from
        // INT64_MIN + 10 to -1.
        int64_t s1, e1, s2, e2;
        int result;
    } cases[] = {
        {0, 401, 1, FOURCC_YV12, false, 0, 200, 200, 400, 1},
        {0, 401, 0, FOURCC_YV12, false, 0, 200, 200, 400, 1},
        {1000, 1000, 1, FOURCC_NV12, false, 1000, 1000, 1000, 1000, 1},
        {500, 101, 1, FOURCC_YV12, false, 500, 301, 301, 102, 1},  // negative duration
        {INT64_MIN + 10, INT64_MAX - 10, 1, FOURCC_YV12, false, INT64_MIN + 10, -1, -1,
         INT64_MAX - 11, 1},
        {0, 400, 1, FOURCC_YV12, true, 0, 200, 0, 0, 0},  // second field fails
    };
    const int w = 64, h = 96;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.start << ".." << c.stop << " parity " << c.firstParity);
        Host host;
        ShellPtr shell = MakeShell(&host, w, h, true);
        FakeMirel fake(w, h);
        fake.failSecond = c.failSecond;
        // The fake is declared after the shell and so is destroyed first. The real pointer has to
        // be back in place before that happens.
        IMirelProcess* real = shell->m_pMirelProcess;
        shell->m_pMirelProcess = &fake;
        std::vector<uint8_t> pic = ClipPicture(w, h, 4);
        CVideoFrame record;
        record.m_picture.m_buffer = pic.data();
        record.m_fourcc = record.m_fourccOriginal = c.fourcc;
        record.m_info.m_firstFieldParity = static_cast<uint8_t>(c.firstParity);
        record.m_startTime = c.start;
        record.m_stopTime = c.stop;
        EXPECT_EQ(shell->ProcessFieldPair(&record), c.result);
        // Restored ahead of the ASSERT lines below, since a failing one leaves the function at
        // once.
        shell->m_pMirelProcess = real;

        // When the second field fails, the first has already been delivered and stays delivered;
        // only the result of 0 reports the failure.
        const size_t expected = c.failSecond ? 1 : 2;
        ASSERT_EQ(host.frames.size(), expected);
        const int parities[2] = {c.firstParity, 1 - c.firstParity};
        const int64_t times[2][2] = {{c.s1, c.e1}, {c.s2, c.e2}};
        for (size_t i = 0; i < expected; ++i) {
            const Delivered& d = host.frames[i];
            EXPECT_EQ(d.start, times[i][0]);
            EXPECT_EQ(d.stop, times[i][1]);
            EXPECT_EQ(d.parity, parities[i]);
            EXPECT_EQ(d.height, h / 2);
            EXPECT_EQ(d.width, w);
            // Reads one luma byte: a field delivered with parity 1 must be the one the fake filled
            // as top.
            EXPECT_EQ(d.pixels[0], parities[i] ? 200 : 50);  // the field asked for
        }
        // Fields come from the host's frame as it is, at the host's pitch.
        EXPECT_TRUE(fake.converted.empty());
        EXPECT_EQ(fake.fieldFourcc, c.fourcc);
        EXPECT_EQ(fake.fieldPitch, w);
    }
}

// A level from 1 to 3 goes up by one, to at most 3, when the measure exceeds the budget, and down
// by one when it is below 55 percent of it. Level 2 goes down to 1 only if allow1 is set, while 3
// goes down to 2 either way.
TEST(Shell, QualityControlLevels) {
    struct Case {
        // The last two rows need arithmetic wider than 32 bits: 55 percent of 2000000000 passes
        // through 110000000000, and the distance between 2000000000 and -2000000000 is 4000000000.
        int level, allow1, measure, budget, expected;
    } cases[] = {
        {2, 0, 40, 100, 2},  // below the threshold 55, level 1 not allowed
        {2, 1, 40, 100, 1},
        {3, 0, 40, 100, 2},
        {1, 1, 40, 100, 1},
        {2, 0, 101, 100, 3},
        {3, 0, 101, 100, 3},
        {1, 0, 101, 100, 2},
        {2, 1, 55, 100, 2},   // at the threshold: no step down
        {2, 1, 100, 100, 2},  // at the budget: no step up
        {0, 0, 101, 100, 0},  // levels outside 1..3 are left alone
        {4, 0, 40, 100, 4},
        {3, 1, 0, 2000000000, 2},  // large budgets do not overflow
        {2, 1, 2000000000, -2000000000, 3},
    };
    Host host;
    ShellPtr shell = MakeShell(&host, 64, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.level << "/" << c.allow1 << "/" << c.measure << "/" << c.budget);
        QualityState q{c.level, c.allow1, c.measure, c.budget};
        EXPECT_TRUE(shell->QualityControl(false, 10000, &q));
        EXPECT_EQ(q.m_level, c.expected);
        // Only the level is written; the caller's measurement must survive the call.
        EXPECT_EQ(q.m_measure, c.measure);
    }
    // A null state is answered with false instead of being read.
    EXPECT_FALSE(shell->QualityControl(false, 0, nullptr));
}

TEST(Shell, SplitModeFollowsProcessingModeAndHD) {
    Host host;
    ShellPtr shell = MakeShell(&host, 64, 32);
    FakeMirel fake(64, 32);
    IMirelProcess* real = shell->m_pMirelProcess;
    shell->m_pMirelProcess = &fake;
    // Runs all twelve pairs of mode and HD answer. Split is expected only for modes 1 and 2, and
    // only while the processor reports HD.
    for (int mode = 0; mode <= 5; ++mode)
        for (bool hd : {false, true}) {
            fake.hd = hd;
            shell->SetProcessingMode(mode);
            // Starts at a value the shell should not give, so a call that writes nothing is
            // noticed.
            int split = -1;
            shell->GetSplitMode(&split);
            EXPECT_EQ(split, (mode == 1 || mode == 2) && hd ? 1 : 0)
                << "mode " << mode << " hd " << hd;
        }
    shell->m_pMirelProcess = real;
    EXPECT_EQ(shell->GetSplitMode(nullptr), 0);
}

// Source type 3 or hint 1 leads to parameter 2. The other rows give 0, among them source type 1
// with hint 2, so a hint that is merely non-zero is not enough.
TEST(Shell, DeinterlacedEntryChoosesItsParameter) {
    struct Case {
        int sourceType, hint, param;
    } cases[] = {{0, 0, 0}, {3, 0, 2}, {0, 1, 2}, {1, 2, 0}};
    for (const Case& c : cases) {
        Host host;
        // Shell and fake are new for each case, so the single logged parameter can only come from
        // this case's call.
        ShellPtr shell = MakeShell(&host, 64, 32);
        FakeMirel fake(64, 32);
        IMirelProcess* real = shell->m_pMirelProcess;
        shell->m_pMirelProcess = &fake;
        shell->SetSourceType(c.sourceType);
        shell->SetDeinterlaceHint(c.hint);
        std::vector<uint8_t> pic = ClipPicture(64, 32, 1);
        CVideoFrame record;
        record.m_picture.m_buffer = pic.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        EXPECT_EQ(shell->ProcessFrameDeinterlaced(&record), 0);  // no picture: ends with 0
        // The record is marked although no picture came out of the deinterlacer, so the mark tells
        // that the entry was taken and not that it succeeded.
        EXPECT_TRUE(record.m_deinterlaced);
        ASSERT_EQ(fake.params.size(), 1u);
        EXPECT_EQ(fake.params[0], c.param);
        EXPECT_TRUE(host.frames.empty());
        shell->m_pMirelProcess = real;
    }
}

TEST(Shell, InconsistentGeometryIsRefused) {
    Host host;
    ShellPtr shell = MakeShell(&host, 64, 48);
    // Starts from a geometry that is accepted and changes it in one respect, so that each refusal
    // can be put down to that change. The lambdas capture nothing, which lets them convert to the
    // plain function pointer.
    auto mutate = [](void (*change)(FrameInfo&)) {
        FrameInfo i = Geometry(64, 48);
        change(i);
        return i;
    };
    // Covers an odd width, sizes too small and too large, a pitch below the width, buffer and
    // padding sizes that do not fit the picture, unusable output sizes, and a FrameInfo that was
    // never filled in.
    const FrameInfo bad[] = {
        mutate([](FrameInfo& i) { i.m_width = 63; }),
        mutate([](FrameInfo& i) { i.m_height = 0; }),
        mutate([](FrameInfo& i) { i = Geometry(30, 48); }),
        mutate([](FrameInfo& i) { i = Geometry(8194, 48); }),
        mutate([](FrameInfo& i) { i.m_pitch = 62; }),
        mutate([](FrameInfo& i) { i.m_bufferWidth = 64 + 16; }),
        mutate([](FrameInfo& i) { i.m_bufferHeight = 40; }),
        mutate([](FrameInfo& i) { i.m_paddedPitch = 64; }),
        mutate([](FrameInfo& i) { i.m_paddedHeight = 48 + 31; }),
        mutate([](FrameInfo& i) { i.m_outputWidth = 0; }),
        mutate([](FrameInfo& i) { i.m_outputHeight = 47; }),
        mutate([](FrameInfo& i) { i.m_outputWidth = -2; }),
        FrameInfo{},
    };
    for (const FrameInfo& i : bad) {
        EXPECT_EQ(shell->SetFrameInfo(i), 0);
        EXPECT_EQ(shell->m_info.m_width, 64);  // the chain keeps its geometry
        VXFilter* mirel = nullptr;
        // The last filter is asked as well as the shell, since a broadcast that stopped half way
        // would leave the chain with two geometries.
        ASSERT_TRUE(shell->FindByName(L"VXF_Mirel", &mirel));
        EXPECT_EQ(mirel->m_info.m_height, 48);
    }
    struct Size {
        int w, h, pitch;
    } badSizes[] = {{63, 48, 64},   {64, 47, 64}, {64, 48, 62}, {16, 48, 16},
                    {64, 9000, 64}, {0, 0, 0},    {-64, 48, 64}};
    // The host size is checked by itself, before any comparison with the chain: odd, too small,
    // too large, zero and negative values are refused, as is a pitch below the width.
    for (const Size& s : badSizes) EXPECT_EQ(shell->SetFrameSize(s.w, s.h, s.pitch), 0);
    EXPECT_EQ(shell->m_width, 64);

    // Frames that do not match the broadcast geometry never enter the chain.
    std::vector<uint8_t> pic = ClipPicture(128, 96, 2);
    CVideoFrame record;
    record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
    EXPECT_EQ(shell->ProcessFrameConverted(nullptr, false), 0);
    EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 0);  // no picture
    record.m_picture.m_buffer = pic.data();
    // Accepted because 128 x 96 is a valid size in itself. The mismatch with the 64 x 48 chain
    // shows only when a frame is pushed, and each entry has to notice it.
    EXPECT_EQ(shell->SetFrameSize(128, 96, 128), 1);  // host size no longer matches the chain
    EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 0);
    EXPECT_EQ(shell->ProcessFieldPair(&record), 0);
    EXPECT_EQ(shell->ProcessFrameDeinterlaced(&record), 0);
    // ProcessFrame takes a record that carries its own size, so here the record, too, is given the
    // size the chain does not have.
    record.SetSize(128, 96, 128);
    EXPECT_EQ(shell->ProcessFrame(&record), 0);
    EXPECT_TRUE(host.frames.empty());
    // Once the sizes agree again the same record goes through.
    EXPECT_EQ(shell->SetFrameSize(64, 48, 64), 1);
    record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
    EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 1);
    EXPECT_EQ(host.frames.size(), 1u);

    // Before any broadcast nothing is accepted.
    int result;
    // This shell gets a host size but no SetFrameInfo, so the very record that was accepted above
    // has no geometry to match and is refused.
    ShellPtr fresh(CreateVXShell(nullptr, &result, 1));
    fresh->SetFrameSize(64, 48, 64);
    EXPECT_EQ(fresh->ProcessFrameConverted(&record, false), 0);
}

// A shell with the delivery callback set and nothing else.
ShellPtr BareShell(Host* host) {
    // Leaves out the sizes, the geometry and Start, because the tests that use it depend on making
    // the set-up calls themselves in a particular order.
    int result = -1;
    ShellPtr shell(CreateVXShell(nullptr, &result, 2));
    shell->SetCallback0(host, &Host::Deliver);
    return shell;
}

std::vector<uint8_t> Noise(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> v(bytes);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The grey of row r of the RGB test pictures.
int RowGrey(int r) { return (3 * r + 10) % 256; }

// An RG32 picture (B, G, R, X) whose row r is grey RowGrey(r), exactly
// w x h pixels so that any read past it is caught.
std::vector<uint8_t> GreyRowsRgb32(int w, int h) {
    // Four bytes a pixel and no padding: 64 x 96 takes 24576 bytes.
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 4);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                pic[(static_cast<size_t>(r) * w + x) * 4 + c] = static_cast<uint8_t>(RowGrey(r));
    return pic;
}

// Every luma byte of a packed YUY2 picture (rows of 2 x w bytes) is the
// studio-range value of its row's grey, within rounding.
void ExpectGreyRowsYuy2(const uint8_t* yuy2, int w, int h) {
    // Null is how ConvertOutput refuses, so it has to be ruled out before any byte is read.
    ASSERT_NE(yuy2, nullptr);
    for (int r = 0; r < h; ++r) {
        // Rows 0 and 1 have greys 10 and 13, which become about 24.6 and 27.2. Neighbouring rows
        // thus lie further apart than the tolerance of 1, and a picture shifted by one row fails.
        const double expected = 16.0 + RowGrey(r) * 219.0 / 255.0;
        for (int x = 0; x < w; ++x)
            ASSERT_NEAR(yuy2[(static_cast<size_t>(r) * w + x) * 2], expected, 1.0)
                << "row " << r << " pixel " << x;
    }
}

// Host call sequences that once read past the host's picture or overflowed
// a strength: each gives the refusal or the right picture. Pictures are
// allocated at their exact size so that the sanitizers see any stray read.
TEST(Shell, HostCallSequencesStayInsideThePicture) {
    // Each case is a lambda without captures, so it can be kept as a function pointer and has to
    // build its own host and shell.
    struct Case {
        const char* name;
        void (*run)();
    } cases[] = {
        {"NV12 field pair in field mode gives the frame's two fields",
         [] {
             const int w = 64, h = 96;
             Host host;
             ShellPtr shell = BareShell(&host);
             ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
             // The chain works on single fields of 48 rows while the host size above stays at the
             // full 96.
             ASSERT_EQ(shell->SetFrameInfo(Geometry(w, h / 2)), 1);
             ASSERT_EQ(shell->SetDeinterlaceFlags(8), 1);
             const size_t luma = static_cast<size_t>(w) * h;
             std::vector<uint8_t> nv12 = Noise(luma * 3 / 2, 21);
             CVideoFrame record;
             record.m_picture.m_buffer = nv12.data();
             record.m_fourcc = record.m_fourccOriginal = FOURCC_NV12;
             record.m_info.m_firstFieldParity = 1;
             record.m_startTime = 0;
             record.m_stopTime = 400000;
             EXPECT_EQ(shell->ProcessFieldPair(&record), 1);
             ASSERT_EQ(host.frames.size(), 2u);
             for (int s = 0; s < 2; ++s) {
                 // Field rows s, s + 2, ...; chroma rows likewise of the
                 // interleaved U, V plane. Delivered as Y, V, U.
                 std::vector<uint8_t> expected;
                 // Field 0 takes rows 0, 2 up to 94 and field 1 takes rows 1, 3 up to 95, which
                 // makes 48 rows each.
                 for (int r = s; r < h; r += 2)
                     expected.insert(expected.end(), &nv12[static_cast<size_t>(r) * w],
                                     &nv12[static_cast<size_t>(r) * w + w]);
                 // NV12 stores U and V in turn, so offset 1 picks V and offset 0 picks U, in the
                 // order Host records them. For field 1 and x = 3, V is read at luma + 64 + 7.
                 for (int plane : {1, 0})
                     for (int r = s; r < h / 2; r += 2)
                         for (int x = 0; x < w / 2; ++x)
                             expected.push_back(
                                 nv12[luma + static_cast<size_t>(r) * w + 2 * x + plane]);
                 const Delivered& d = host.frames[s];
                 EXPECT_EQ(d.parity, 1 - s);
                 EXPECT_EQ(d.height, h / 2);
                 EXPECT_EQ(d.pixels, expected) << "field " << s;
             }
         }},
        {"field mode then the whole-frame entry is refused",
         [] {
             const int w = 64, h = 96;
             Host host;
             ShellPtr shell = BareShell(&host);
             ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
             // Field mode is switched on before a whole-frame geometry is broadcast, a pair of
             // settings the whole-frame entry must not accept.
             ASSERT_EQ(shell->SetDeinterlaceFlags(8), 1);
             ASSERT_EQ(shell->SetFrameInfo(Geometry(w, h)), 1);
             std::vector<uint8_t> pic = Noise(static_cast<size_t>(w) * h * 3 / 2, 22);
             CVideoFrame record;
             record.m_picture.m_buffer = pic.data();
             record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
             EXPECT_EQ(shell->ProcessFrameDeinterlaced(&record), 0);
             EXPECT_TRUE(host.frames.empty());
             // Out of field mode the same frame is deinterlaced.
             ASSERT_EQ(shell->SetDeinterlaceFlags(0), 1);
             // Clears whatever the refused attempt left in the record, so that the second try
             // again starts from the buffer alone.
             record.m_picture = YuvBuffer{};
             record.m_picture.m_buffer = pic.data();
             EXPECT_EQ(shell->ProcessFrameDeinterlaced(&record), 1);
             EXPECT_EQ(host.frames.size(), 1u);
         }},
        {"ConvertOutput after a new SetFrameSize is refused",
         [] {
             Host host;
             ShellPtr shell = BareShell(&host);
             ASSERT_EQ(shell->SetFrameSize(64, 128, 64), 1);
             ASSERT_EQ(shell->SetFrameInfo(Geometry(64, 128)), 1);
             // The new size has 8432 pixels against the chain's 8192, so comparing areas would not
             // reveal the mismatch. Width and height have to agree one by one, as 128 rows of this
             // width would run past the picture.
             ASSERT_EQ(shell->SetFrameSize(136, 62, 136), 1);
             std::vector<uint8_t> small = GreyRowsRgb32(136, 62);
             EXPECT_EQ(shell->ConvertOutput(small.data(), FOURCC_RG32, false, false), nullptr);
             EXPECT_EQ(shell->ConvertOutput(small.data(), FOURCC_RG24, false, false), nullptr);
             // Once the sizes agree again the picture is converted.
             ASSERT_EQ(shell->SetFrameSize(64, 128, 64), 1);
             std::vector<uint8_t> pic = GreyRowsRgb32(64, 128);
             ExpectGreyRowsYuy2(shell->ConvertOutput(pic.data(), FOURCC_RG32, false, false), 64,
                                128);
         }},
        {"ConvertOutput with double height reads the SetFrameSize picture",
         [] {
             const int w = 64, h = 96;
             Host host;
             ShellPtr shell = BareShell(&host);
             ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
             ASSERT_EQ(shell->SetFrameInfo(Geometry(w, h)), 1);
             std::vector<uint8_t> pic = GreyRowsRgb32(w, h);
             // A FrameInfo of the whole picture leaves no second half to read.
             EXPECT_EQ(shell->ConvertOutput(pic.data(), FOURCC_RG32, false, true), nullptr);
             // A FrameInfo of one field: the whole picture, both fields.
             ASSERT_EQ(shell->SetFrameInfo(Geometry(w, h / 2)), 1);
             // The last argument doubles the geometry's height: 48 rows become the 96 of
             // SetFrameSize, and all of them are checked.
             ExpectGreyRowsYuy2(shell->ConvertOutput(pic.data(), FOURCC_RG32, false, true), w, h);
             // Without doubling, the 48 rows no longer agree with the host's 96, so the same
             // picture is refused.
             EXPECT_EQ(shell->ConvertOutput(pic.data(), FOURCC_RG32, false, false), nullptr);
         }},
        {"strengths beyond 0..255 are clamped before the enhancement scales by them",
         [] {
             const int w = 64, h = 48;
             // Runs the same frames in both thread modes, so that the clamped strengths reach the
             // enhancement either way.
             for (const int threadMode : {2, 1}) {
                 Host host;
                 ShellPtr shell = MakeShell(&host, w, h);
                 shell->SetThreadMode(threadMode);
                 ASSERT_EQ(shell->EnableRVHD(true), 1);
                 // A value out of range is not an error: the call returns 1, and only reading the
                 // strength back shows the limit that was applied.
                 EXPECT_EQ(shell->SetStrengthA(1816149422), 1);
                 EXPECT_EQ(shell->SetStrengthB(2000000000), 1);
                 int a = 0, b = 0;
                 shell->GetStrengthA(&a);
                 shell->GetStrengthB(&b);
                 EXPECT_EQ(a, 255);
                 EXPECT_EQ(b, 255);
                 std::vector<std::vector<uint8_t>> pics;
                 for (int n = 0; n < 4; ++n) pics.push_back(ClipPicture(w, h, 30 + n));
                 for (int n = 0; n < 4; ++n) {
                     CVideoFrame record;
                     record.m_picture.m_buffer = pics[n].data();
                     record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
                     record.m_startTime = n * 400000LL;
                     record.m_stopTime = (n + 1) * 400000LL;
                     shell->ProcessFrameConverted(&record, false);
                 }
                 // Comes before the count, so that frames still on their way through the
                 // enhancement are included.
                 shell->Drain();
                 EXPECT_EQ(host.frames.size(), 4u) << "thread mode " << threadMode;
                 EXPECT_EQ(shell->SetStrengthA(-5), 1);
                 shell->GetStrengthA(&a);
                 EXPECT_EQ(a, 0);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failing ASSERT inside a case returns from that lambda only, so the remaining cases
        // still run.
        c.run();
    }
}

// Sees the broadcasts that reach the end of the chain.
class Tail : public VXFilter {
  public:
    // Adds one letter to the log for each broadcast, so a single string comparison shows which
    // calls arrived, how often and in what order.
    Tail() : VXFilter(L"tail") {}
    int ProcessFrame(CVideoFrame*) override { return 0; }
    void Start() override { log += 'S'; }
    void Flush() override { log += 'F'; }
    void ReservedA() override { log += 'a'; }
    void Drain() override { log += 'D'; }
    void ReservedB() override { log += 'b'; }
    void ReservedC() override { log += 'c'; }
    void ReservedD() override { log += 'd'; }
    void ReservedE() override { log += 'e'; }
    int SetFrameInfo(FrameInfo info) override {
        log += 'i';
        // The base class is called as well, so that the geometry ends up in m_info, where the test
        // reads it.
        return VXFilter::SetFrameInfo(info);
    }
    std::string log;
};

TEST(Shell, BroadcastsReachTheWholeChain) {
    Host host;
    ShellPtr shell = MakeShell(&host, 64, 32);
    Tail tail;
    VXFilter* last = nullptr;
    ASSERT_TRUE(shell->FindByName(L"VXF_Mirel", &last));
    // Appended after MakeShell has already called Start, so the log begins empty. Linking must
    // also give the new filter the shell as its root.
    last->SetNext(&tail);
    EXPECT_EQ(tail.m_root, shell.get());
    shell->Start();
    shell->Flush();
    shell->ReservedA();
    shell->Drain();
    shell->ReservedB();
    shell->ReservedC();
    shell->ReservedD();
    shell->ReservedE();
    EXPECT_EQ(shell->SetFrameInfo(Geometry(96, 64)), 1);
    EXPECT_EQ(tail.log, "SFaDbcdei");
    EXPECT_EQ(tail.m_info.m_width, 96);
    // The tail is declared after the shell and is destroyed before it, so the chain must let go of
    // it first.
    last->m_next = nullptr;
}

TEST(Shell, WithoutACallbackDeliveredRecordsAreReleased) {
    int result;
    ShellPtr shell(CreateVXShell(nullptr, &result, 1));
    CVideoFrame record;
    // The wait uses up the signal and does not block. The second wait below can then succeed only
    // if DeliverFrame has signalled the event itself.
    ASSERT_EQ(vxp::WaitForEvent(record.m_hFree, 0), vxp::kWaitObject0);  // take the initial signal
    EXPECT_EQ(shell->DeliverFrame(&record), 0);
    EXPECT_EQ(vxp::WaitForEvent(record.m_hFree, 0), vxp::kWaitObject0);
    EXPECT_EQ(shell->DeliverFrame(nullptr), 0);
}

}  // namespace

namespace {

// The automatic-lighting rows reach the filter: settings read back, and
// once enabled a dark picture comes out brighter.
TEST(Shell, AutoLightForwardersReachTheFilter) {
    const int w = 64, h = 48;
    Host host;
    ShellPtr shell = MakeShell(&host, w, h);
    int v = -1;
    bool b = true;
    EXPECT_EQ(shell->IsAutoLightEnabled(&b), 1);
    EXPECT_FALSE(b);
    // A strength above the range is accepted and limited: 300 reads back as 256. The getter also
    // returns the value, not a status.
    EXPECT_EQ(shell->SetAutoLightStrength(300), 1);
    EXPECT_EQ(shell->GetAutoLightStrength(&v), 256);
    EXPECT_EQ(shell->SetAutoLightMode(1), 1);
    EXPECT_EQ(shell->GetAutoLightMode(&v), 1);
    // Changing the mode must leave the strength as it was.
    EXPECT_EQ(shell->GetAutoLightStrength(&v), 256);
    EXPECT_EQ(shell->SetAutoLightMode(0), 1);
    EXPECT_EQ(shell->SetAutoLightStrength(96), 1);
    EXPECT_EQ(shell->SetAutoLightGamma(3), 1);
    EXPECT_EQ(shell->SetAutoLightFastMode(true), 1);
    EXPECT_EQ(shell->GetAutoLightFastMode(&b), 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(shell->SetAutoLightFastMode(false), 1);
    EXPECT_EQ(shell->SetAutoLightDenoise(false), 1);
    // Switched on only after all settings are made; until then the filter reported itself as off.
    EXPECT_EQ(shell->EnableAutoLight(true), 1);
    EXPECT_EQ(shell->IsAutoLightEnabled(&b), 1);
    EXPECT_TRUE(b);

    // A dark gradient.
    std::vector<uint8_t> pic(size_t(w) * h * 3 / 2, 128);
    // The luma runs from 20 at the top left to 20 + 31 + 11 = 62 at the bottom right, so there is
    // ample room to brighten.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pic[size_t(y) * w + x] = static_cast<uint8_t>(20 + x / 2 + y / 4);
    const std::vector<uint8_t> sent = pic;  // the shell may work in place
    CVideoFrame record;
    record.m_picture = YuvBuffer{};
    record.m_picture.m_buffer = pic.data();
    record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
    ASSERT_EQ(shell->ProcessFrameConverted(&record, false), 1);
    ASSERT_EQ(host.frames.size(), 1u);
    double in = 0, out = 0;
    // Adds up only the first w * h bytes, the luma; the chroma behind them plays no part.
    for (int i = 0; i < w * h; ++i) in += sent[i], out += host.frames[0].pixels[i];
    // Asks for at least five percent more total luma, so that a mere rounding difference does not
    // count as brightening.
    EXPECT_GT(out, in * 1.05);
    shell->Drain();
}

}  // namespace
