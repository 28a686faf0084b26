// Chain links, name lookup, the enable protocol and its failure pattern.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "framework/error_callback.h"
#include "framework/filter_enable.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/VXFilter.h"

namespace {

class Passer : public VXFilter {
  public:
    explicit Passer(const wchar_t* name) : VXFilter(name) {}
    int ProcessFrame(CVideoFrame* f) override { return m_next ? m_next->ProcessFrame(f) : 7; }
};

TEST(FilterChain, SetNextGivesTheRootToTheWholeTail) {
    Passer root(L"root"), a(L"a"), b(L"b"), c(L"c");
    // A tail linked before it meets the root still gets the root.
    b.SetNext(&c);
    a.SetNext(&b);
    EXPECT_EQ(c.m_root, nullptr);  // a's root was null: null roots in the tail
    root.m_root = reinterpret_cast<VXShellBase*>(&root);
    EXPECT_EQ(root.SetNext(&a), 0);
    for (VXFilter* f :
         {static_cast<VXFilter*>(&a), static_cast<VXFilter*>(&b), static_cast<VXFilter*>(&c)})
        EXPECT_EQ(f->m_root, root.m_root);
    EXPECT_EQ(root.m_next, &a);
    EXPECT_EQ(a.m_prev, &root);
    EXPECT_EQ(c.m_prev, &b);
    EXPECT_EQ(root.SetNext(nullptr), 1);
    EXPECT_EQ(root.m_next, &a);  // unchanged
}

TEST(FilterChain, FindByNameIsExactAndClearsOnMiss) {
    Passer head(L"VXShell"), k(L"VXF_KVMQ"), m(L"VXF_Mirel");
    head.SetNext(&k);
    k.SetNext(&m);
    struct Case {
        const wchar_t* name;
        VXFilter* expected;
    } cases[] = {
        {L"VXShell", &head},   {L"VXF_KVMQ", &k}, {L"VXF_Mirel", &m}, {L"vxf_kvmq", nullptr},
        {L"VXF_KVM", nullptr}, {L"", nullptr},    {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        VXFilter* out = &head;  // must be cleared on a miss
        EXPECT_EQ(head.FindByName(c.name, &out), c.expected != nullptr);
        EXPECT_EQ(out, c.expected);
    }
    EXPECT_FALSE(head.FindByName(L"VXShell", nullptr));
    // Asked from the middle, the search runs forwards only.
    VXFilter* out = nullptr;
    EXPECT_FALSE(k.FindByName(L"VXShell", &out));
}

TEST(FilterBase, DefaultsNameAndErrorCallback) {
    const std::wstring longName(100, L'x');
    Passer f(longName.c_str());
    EXPECT_EQ(std::wstring(f.m_name), std::wstring(63, L'x'));
    EXPECT_EQ(f.m_info.m_fieldParity, -1);
    EXPECT_EQ(f.m_info.m_width, 0);
    void* iface = &f;
    EXPECT_FALSE(f.QueryInterface(L"Anything", &iface));
    EXPECT_EQ(iface, &f);  // the base leaves the target alone
    EXPECT_FALSE(f.QualityNotify(true, 100));
    FrameInfo info;
    info.m_width = 64;
    EXPECT_EQ(f.SetFrameInfo(info), 1);
    EXPECT_EQ(f.m_info.m_width, 64);

    // Any filter's setter overwrites the process-wide pair; the last wins.
    Passer g(L"g");
    int a = 0, b = 0;
    auto bump = [](void* c) { ++*static_cast<int*>(c); };
    f.SetErrorCallback(&a, bump);
    g.SetErrorCallback(&b, bump);
    ReportErrorCallback();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    g.SetErrorCallback(nullptr, nullptr);
}

// An enable-switched filter that records what the protocol does to it.
class Probe : public VXEnableFilter {
  public:
    Probe() : VXEnableFilter(L"probe") {}
    int ProcessFrame(CVideoFrame* frame) override {
        int r;
        if (PassThrough(frame, &r)) {
            log += 'p';
            return r;
        }
        log += 'W';  // worked on the frame
        return Forward(frame);
    }
    void Flush() override { log += 'F'; }
    void Drain() override { log += 'D'; }
    std::string log;
    int sized = 0;
    bool failSize = false, failStart = false;

  protected:
    void SizeFor(const FrameInfo&) override {
        if (failSize) throw std::bad_alloc();
        ++sized;
        log += 'z';
    }
    void StartBody() override {
        log += IsEnabled() ? 'S' : 's';
        if (failStart && IsEnabled()) throw std::bad_alloc();
    }
};

FrameInfo Sized(int w, int h) {
    FrameInfo i;
    i.m_width = w;
    i.m_height = h;
    i.m_pitch = w;
    return i;
}

// Steps: 'i' = SetFrameInfo 64x64, '0' = SetFrameInfo of size 0, '+'/'-' =
// SetEnable(true/false), 'f' = one frame.
struct ProtocolCase {
    const char* name;
    const char* steps;
    const char* log;      // what the filter saw
    const char* results;  // SetEnable/SetFrameInfo results in order
};

TEST(EnableProtocol, Table) {
    const ProtocolCase cases[] = {
        // Before the first enable, sizes are only remembered.
        {"sizing waits for the first enable", "i+f", "zFSW", "11"},
        // First enable with no size yet succeeds; the next broadcast sizes.
        {"first enable with zero size", "0+if", "zFSW", "111"},
        {"on then off before a frame: no restart", "i+-f", "zp", "111"},
        // Switching off drains (what the filter holds goes on); only switching on
        // flushes.
        {"one restart per change", "i+fff-ff", "zFSWWWDspp", "111"},
        // Switching off keeps the sizes: a second enable does not size again.
        {"re-enable does not resize", "i+f-f+f", "zFSWDspFSW", "1111"},
        {"broadcast while open resizes", "i+fi", "zFSWz", "111"},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        std::string results;
        for (const char* s = c.steps; *s; ++s) {
            switch (*s) {
                case 'i':
                    results += char('0' + p.SetFrameInfo(Sized(64, 64)));
                    break;
                case '0':
                    results += char('0' + p.SetFrameInfo(FrameInfo{}));
                    break;
                case '+':
                    results += char('0' + p.SetEnable(true));
                    break;
                case '-':
                    results += char('0' + p.SetEnable(false));
                    break;
                case 'f':
                    p.ProcessFrame(nullptr);
                    break;
            }
        }
        EXPECT_EQ(p.log, c.log);
        EXPECT_EQ(results, c.results);
    }
}

struct ErrorCount {
    int calls = 0;
    static void Hit(void* c) { ++static_cast<ErrorCount*>(c)->calls; }
};

TEST(EnableProtocol, AllocationFailureInStartSwitchesTheFilterOff) {
    Probe p;
    ErrorCount errors;
    p.SetErrorCallback(&errors, &ErrorCount::Hit);
    p.SetFrameInfo(Sized(64, 64));
    ASSERT_EQ(p.SetEnable(true), 1);
    p.failStart = true;
    p.ProcessFrame(nullptr);  // Start fails: this frame goes past untouched
    EXPECT_EQ(errors.calls, 1);
    EXPECT_FALSE(p.IsEnableRequested());
    p.ProcessFrame(nullptr);  // one more Drain/Start pair, then off
    p.ProcessFrame(nullptr);
    EXPECT_EQ(p.log, "zFSpDspp");
    EXPECT_EQ(errors.calls, 1);
    p.SetErrorCallback(nullptr, nullptr);
}

TEST(EnableProtocol, AllocationFailureWhileSizingLetsALaterEnableSizeAgain) {
    Probe p;
    ErrorCount errors;
    p.SetErrorCallback(&errors, &ErrorCount::Hit);
    p.SetFrameInfo(Sized(64, 64));
    p.failSize = true;
    EXPECT_EQ(p.SetEnable(true), 0);  // first enable fails to size: stays off
    EXPECT_EQ(errors.calls, 1);
    EXPECT_FALSE(p.IsEnableRequested());
    EXPECT_FALSE(p.m_opened.load());
    p.failSize = false;
    EXPECT_EQ(p.SetEnable(true), 1);
    EXPECT_EQ(p.sized, 1);

    // A failing broadcast on an enabled filter: 0, reported, off at the next
    // frame, and the next enable sizes again.
    p.ProcessFrame(nullptr);
    p.failSize = true;
    EXPECT_EQ(p.SetFrameInfo(Sized(128, 64)), 0);
    EXPECT_EQ(errors.calls, 2);
    p.ProcessFrame(nullptr);
    p.failSize = false;
    EXPECT_EQ(p.SetEnable(true), 1);
    EXPECT_EQ(p.sized, 2);
    EXPECT_EQ(p.m_info.m_width, 128);
    p.SetErrorCallback(nullptr, nullptr);
}

}  // namespace
