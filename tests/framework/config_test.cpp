/*
 * Tests the debug-line printer, the settings read from environment variables and the helpers that
 * split a path. DebugPrint formats a message, puts a tag in front, ends it with one line feed and
 * passes it to a sink. Most print tests install a capturing sink for that, and one leaves the
 * default sink in place and redirects stderr to a file. Sink, environment and stderr belong to the
 * whole process, so every test puts back what it changed.
 */
#include "framework/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Captures what reaches the debug-string output.
struct SinkCapture {
    // Each line is copied, since the pointer is only known to hold during the call. The sink keeps
    // the address of this object, so it must stay in place until the destructor removes the sink.
    std::vector<std::wstring> lines;
    SinkCapture() {
        vxp::SetDebugSink(
            [](void* ctx, const wchar_t* line) {
                static_cast<SinkCapture*>(ctx)->lines.push_back(line);
            },
            this);
    }
    ~SinkCapture() { vxp::SetDebugSink(nullptr, nullptr); }
};

const std::wstring kTag = L"[KVMirel3.5][RQ] ";

// Long wide strings are compared without printing them whole.
testing::AssertionResult SameText(const std::wstring& got, const std::wstring& want) {
    // Finds the first differing index, so a failure among thousands of characters can be reported
    // as one number.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "lengths " << got.size() << " and " << want.size() << ", first difference at " << i;
}

TEST(DebugPrint, LinesOfTheSystemsMessages) {
    SinkCapture cap;
    struct Case {
        int returned;
        std::wstring line;
    };
    std::vector<Case> got;
    // The argument is evaluated first, so DebugPrint has delivered its line by the time the last
    // one is read here.
    auto run = [&](int n) { got.push_back({n, cap.lines.empty() ? L"" : cap.lines.back()}); };
    run(DebugPrint(L"CMirelProcess::SetFrameRate(%d)", 60));
    run(DebugPrint(
        L"CMirelProcess::SetFrameInfo Input %dx%d, Output %dx%d, %d thread(s), queuing %d frames",
        352, 288, 704, 576, 3, 4));
    run(DebugPrint(L"[QC] HD:%ls %dx%d Motion:%ls", L"on", 1920, 1080, L"off"));
    run(DebugPrint(L"[QC] Drop output frame for A/V sync, pts = %d ms, delay = %d ms",
                   static_cast<int>(400000000LL / 10000), 3));
    run(DebugPrint(L"MOTION type = %ls, interval = %lld", L"FRCVT_TYPE_1TO2", 400000LL));
    run(DebugPrint(L"already ends\n"));
    run(DebugPrint(L""));
    run(DebugPrint(L"caf\u00e9 \u20ac"));
    // The return value counts the message without tag or added line feed. A feed already in the
    // message is counted, giving 13, and no second one follows. An empty message returns 0 but
    // still prints a tagged line.
    const Case want[] = {
        {31, kTag + L"CMirelProcess::SetFrameRate(60)\n"},
        {88, kTag + L"CMirelProcess::SetFrameInfo Input 352x288, Output 704x576, 3 thread(s), "
                    L"queuing 4 frames\n"},
        {31, kTag + L"[QC] HD:on 1920x1080 Motion:off\n"},
        {65, kTag + L"[QC] Drop output frame for A/V sync, pts = 40000 ms, delay = 3 ms\n"},
        {48, kTag + L"MOTION type = FRCVT_TYPE_1TO2, interval = 400000\n"},
        {13, kTag + L"already ends\n"},
        {0, kTag + L"\n"},
        {6, kTag + L"caf\u00e9 \u20ac\n"},
    };
    ASSERT_EQ(cap.lines.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].line, want[i].line);
        EXPECT_EQ(got[i].returned, want[i].returned);
    }
    // A null format prints nothing at all, unlike the empty one.
    EXPECT_EQ(DebugPrint(nullptr), 0);
    EXPECT_EQ(cap.lines.size(), std::size(want));
}

TEST(DebugPrint, OverLongMessagesAreCutNotDropped) {
    SinkCapture cap;
    // The line holds at most 4095 characters with its line feed.
    const size_t kLineMax = 4095;
    // The tag takes 17 characters and the line feed one, which leaves 4077 for the message.
    const size_t kFits = kLineMax - 1 - kTag.size();
    for (size_t length : {kFits - 1, kFits, kFits + 1, size_t{4095}, size_t{4096}, size_t{5000}}) {
        SCOPED_TRACE(length);
        // A changing digit at every tenth place makes text that was shifted or cut at the wrong
        // end visible; a row of equal letters would hide it.
        std::wstring message(length, L'x');
        for (size_t i = 0; i < length; i += 10)
            message[i] = static_cast<wchar_t>(L'0' + i / 10 % 10);
        int n = DebugPrint(L"%ls", message.c_str());
        // The returned length has a limit of its own: a message of 4078 characters returns 4078
        // although only 4077 reach the line.
        EXPECT_EQ(static_cast<size_t>(n), std::min(length, size_t{4095}));
        ASSERT_FALSE(cap.lines.empty());
        const std::wstring line = cap.lines.back();
        size_t kept = std::min(length, kFits);
        EXPECT_TRUE(SameText(line, kTag + message.substr(0, kept) + L"\n"));
        EXPECT_LE(line.size(), kLineMax);
        // Also as the literal format itself, not only as an argument.
        DebugPrint(message.c_str());
        EXPECT_TRUE(SameText(cap.lines.back(), line));
    }
}

TEST(DebugPrint, DefaultSinkWritesUtf8ToStderr) {
    std::fflush(stderr);
    char path[] = "/tmp/kvmirel_stderr_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Keeps the real stderr so that it can be put back before the first check on the text;
    // otherwise failure output would go into the file.
    int saved = dup(2);
    dup2(fd, 2);
    vxp::OutputDebugString(L"caf\u00e9 \u20ac \U0001F600\n");
    vxp::OutputDebugString(L"no line feed");
    dup2(saved, 2);
    close(saved);
    std::string text(64, '\0');
    // The writes have moved the offset shared by both descriptors to the end, so the read names
    // offset 0 itself.
    ssize_t got = pread(fd, text.data(), text.size(), 0);
    close(fd);
    unlink(path);
    ASSERT_GT(got, 0);
    text.resize(static_cast<size_t>(got));
    // The three non-ASCII characters take two, three and four bytes. The second string gains a
    // line feed, while the first keeps its single one.
    EXPECT_EQ(text, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\nno line feed\n");
}

TEST(RegistryConfig, LoadedFromTheEnvironment) {
    const char* names[] = {"KVMIREL_DUMPINFO", "KVMIREL_NOQUALITYCONTROL",
                           "KVMIREL_NOCUDACAPABILITYCONTROL", "KVMIREL_SCANLINE",
                           "KVMIREL_TESTP2P"};
    for (const char* n : names) unsetenv(n);
    // Starts with nonzero values so that zeros can only come from the load. A variable that is not
    // set must overwrite its field as well.
    RegistryConfig c{1, 2, 3, 4, 5};
    LoadRegistryConfig(&c);
    EXPECT_EQ(c.m_dumpInfo | c.m_noQualityControl | c.m_noCudaCapabilityControl | c.m_scanLine |
                  c.m_testP2P,
              0u);

    setenv("KVMIREL_DUMPINFO", "1", 1);
    // Text that is no number reads as 0, and the 0x prefix below is understood: 0x10 gives 16.
    setenv("KVMIREL_NOQUALITYCONTROL", "garbage", 1);
    setenv("KVMIREL_NOCUDACAPABILITYCONTROL", "0x10", 1);
    setenv("KVMIREL_TESTP2P", "7", 1);
    LoadRegistryConfig(&c);
    EXPECT_EQ(c.m_dumpInfo, 1u);
    EXPECT_EQ(c.m_noQualityControl, 0u);
    EXPECT_EQ(c.m_noCudaCapabilityControl, 16u);
    EXPECT_EQ(c.m_scanLine, 0u);
    EXPECT_EQ(c.m_testP2P, 7u);
    // Cleared again because the variables would otherwise be seen by later tests in the same
    // process.
    for (const char* n : names) unsetenv(n);
    LoadRegistryConfig(nullptr);
}

TEST(Paths, TitleAndDirectory) {
    struct Case {
        const wchar_t* path;
        const wchar_t* directory;
        const wchar_t* title;
    };
    // The directory keeps its last separator, which may be a slash, a backslash or a colon. The
    // title loses only the last extension; a dot at the start of the name, or one inside the
    // directory, does not begin an extension.
    const Case cases[] = {
        {L"C:\\a\\b.c.yuv", L"C:\\a\\", L"b.c"},
        {L"/data/x.yuv", L"/data/", L"x"},
        {L"name", L"", L"name"},
        {L"dir/", L"dir/", L""},
        {L".cfg", L"", L".cfg"},
        {L"/d/.cfg", L"/d/", L".cfg"},
        {L"C:name.txt", L"C:", L"name"},
        {L"a.b/c", L"a.b/", L"c"},
        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<const void*>(c.path));
        EXPECT_EQ(DirectoryOfPath(c.path), c.directory);
        EXPECT_EQ(FileTitleOfPath(c.path), c.title);
    }
    EXPECT_EQ(DirectoryOfPath(nullptr), L"");
    EXPECT_EQ(FileTitleOfPath(nullptr), L"");
    // Long enough to show that no fixed-size path buffer cuts the result; the directory counts its
    // slash, hence 10001.
    std::wstring longPath(10000, L'a');
    longPath += L"/f.yuv";
    EXPECT_EQ(FileTitleOfPath(longPath.c_str()), L"f");
    EXPECT_EQ(DirectoryOfPath(longPath.c_str()).size(), 10001u);
}

}  // namespace
