// Every host operation of the shell against recording stand-ins for the ten
// filter interfaces: which operations each one reaches, with which values,
// in which order, and what it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "kvmirel/IAutoLight.h"
#include "kvmirel/IDenoiser.h"
#include "kvmirel/IFastDenoiser.h"
#include "kvmirel/IKVLX3.h"
#include "kvmirel/IKVLX4.h"
#include "kvmirel/IKVMQ.h"
#include "kvmirel/IMirelProcess.h"
#include "kvmirel/IStabilizer2.h"
#include "kvmirel/ISuperRes.h"
#include "kvmirel/VXShell.h"

namespace {

// One log for all stand-ins: "Target.Operation(args) " per call. An
// operation named in refuse answers 0, every other one 1.
struct Recorder {
    // Entries are appended in call order and each ends with a space, so the expected strings in
    // the table end with a space too, and a call made twice or in another order fails the
    // comparison.
    std::string log;
    // Holds names exactly as they are passed to Rec, such as "Mirel.EnableRVHD", without
    // arguments: a refused operation is refused for any value.
    std::set<std::string> refuse;

    // The fold streams the arguments with a comma before each but the first. The unary plus
    // promotes bool and other small integers to int and leaves a C string printable, so
    // ("Mirel.ConvertOut", "YUY2", 96, true, false) becomes "Mirel.ConvertOut(YUY2,96,1,0) ". With
    // no arguments sep goes unused, hence the attribute.
    template <typename... A>
    int Rec(const char* op, A... args) {
        std::ostringstream s;
        s << op << '(';
        [[maybe_unused]] const char* sep = "";
        ((s << sep << +args, sep = ","), ...);
        s << ") ";
        log += s.str();
        // Decided after the entry is written, so a refused call still appears in the log. That
        // lets a row check that the shell went on to its second target after the first one
        // refused.
        return refuse.count(op) ? 0 : 1;
    }
};

struct Base {
    explicit Base(Recorder* r) : rec(r) {}
    Recorder* rec;
};

class MirelStub : public IMirelProcess, Base {
  public:
    using Base::Base;
    int SetMode(int v) override { return rec->Rec("Mirel.SetMode", v); }
    int SetSDOnly(int v) override { return rec->Rec("Mirel.SetSDOnly", v); }
    int SetFrameRate(int v) override { return rec->Rec("Mirel.SetFrameRate", v); }
    int SetFilm24(int v) override { return rec->Rec("Mirel.SetFilm24", v); }
    int SetPostFlag(int v) override { return rec->Rec("Mirel.SetPostFlag", v); }
    int EnableRVHD(bool v) override { return rec->Rec("Mirel.EnableRVHD", v); }
    int SetOutputSize(int w, int h) override { return rec->Rec("Mirel.SetOutputSize", w, h); }
    int GetOutputSize(int* w, int* h) override {
        *w = 1280, *h = 720;
        return rec->Rec("Mirel.GetOutputSize");
    }
    int SetStrengthA(int v) override { return rec->Rec("Mirel.SetStrengthA", v); }
    // The comma operator stores the answer first and then returns what Rec decides; the other
    // one-line getters work the same way.
    int GetStrengthA(int* out) override { return *out = 11, rec->Rec("Mirel.GetStrengthA"); }
    int SetStrengthB(int v) override { return rec->Rec("Mirel.SetStrengthB", v); }
    int GetStrengthB(int* out) override { return *out = 12, rec->Rec("Mirel.GetStrengthB"); }
    int SetDeinterlaceFlags(int v) override { return rec->Rec("Mirel.SetDeinterlaceFlags", v); }
    int SetDeinterlaceParam(int v) override { return rec->Rec("Mirel.SetDeinterlaceParam", v); }
    int EnablePostFilter(bool v) override { return rec->Rec("Mirel.EnablePostFilter", v); }
    bool IsMotion() override { return rec->Rec("Mirel.IsMotion"); }
    bool IsHD() override { return rec->Rec("Mirel.IsHD"); }
    uint8_t* DeinterlaceFrame(uint8_t*, uint32_t, int, bool, bool) override { return nullptr; }
    int ResetDeinterlacer(bool v) override { return rec->Rec("Mirel.ResetDeinterlacer", v); }
    uint8_t* ConvertIn(uint8_t*, uint32_t, int, bool) override { return nullptr; }
    uint8_t* ConvertOut(uint8_t* data, uint32_t fourcc, int pitch, bool flip, bool dbl) override {
        rec->Rec("Mirel.ConvertOut", fourcc == FOURCC_YUY2 ? "YUY2" : "?", pitch, flip, dbl);
        return data + 1;
    }
    // Moves the pointer on by one record where AlignFrame moves it by two, so the returned address
    // alone tells which of the two operations ran.
    CVideoFrame* WeaveField(CVideoFrame* f, bool parity) override {
        rec->Rec("Mirel.WeaveField", parity);
        return f + 1;
    }
    CVideoFrame* AlignFrame(CVideoFrame* f) override {
        rec->Rec("Mirel.AlignFrame");
        return f + 2;
    }
    uint8_t* DeinterlaceField(uint8_t*, uint32_t, int, bool) override { return nullptr; }
};

class MirelExStub : public IMirelProcessEx, Base {
  public:
    using Base::Base;
    int SetParamPair(int a, int b) override { return rec->Rec("MirelEx.SetParamPair", a, b); }
    int SetFlagA(bool v) override { return rec->Rec("MirelEx.SetFlagA", v); }
    int SetFlagB(bool v) override { return rec->Rec("MirelEx.SetFlagB", v); }
    int SetFlagC(bool v) override { return rec->Rec("MirelEx.SetFlagC", v); }
    int SetFlagD(bool v) override { return rec->Rec("MirelEx.SetFlagD", v); }
    int SetName(const wchar_t* name) override {
        // A wide string would be streamed as an address, which changes from run to run, so the
        // name is compared here and logged as narrow text. Null or any other name gives "?".
        return rec->Rec("MirelEx.SetName", name && std::wstring(name) == L"dump" ? "dump" : "?");
    }
    int SetThreadMode(int v) override { return rec->Rec("MirelEx.SetThreadMode", v); }
};

class StabilizerStub : public IStabilizer2, Base {
  public:
    using Base::Base;
    int GetEnable(bool* out) override { return *out = true, rec->Rec("Stab.GetEnable"); }
    int SetMode(int v) override { return rec->Rec("Stab.SetMode", v); }
    int SetEnable(bool v) override { return rec->Rec("Stab.SetEnable", v); }
    int SetStrength(int v) override { return rec->Rec("Stab.SetStrength", v); }
    int SetParamPair(int a, int b) override { return rec->Rec("Stab.SetParamPair", a, b); }
    int SetFlag(bool v) override { return rec->Rec("Stab.SetFlag", v); }
};

class AutoLightStub : public IAutoLight, Base {
  public:
    using Base::Base;
    int IsEnabled(bool* out) override { return *out = true, rec->Rec("Light.IsEnabled"); }
    int Enable(bool v) override { return rec->Rec("Light.Enable", v); }
    int GetStrength(int* out) override { return *out = 21, rec->Rec("Light.GetStrength"); }
    int SetStrength(int v) override { return rec->Rec("Light.SetStrength", v); }
    int SetGamma(int v) override { return rec->Rec("Light.SetGamma", v); }
    int GetMode(int* out) override { return *out = 1, rec->Rec("Light.GetMode"); }
    int SetMode(int v) override { return rec->Rec("Light.SetMode", v); }
    int GetFastMode(bool* out) override { return *out = true, rec->Rec("Light.GetFastMode"); }
    int SetFastMode(bool v) override { return rec->Rec("Light.SetFastMode", v); }
    bool QualityNotify(bool, int64_t) override { return true; }
    int SetDenoise(bool v) override { return rec->Rec("Light.SetDenoise", v); }
};

class KVLX3Stub : public IKVLX3, Base {
  public:
    using Base::Base;
    int GetEnable(bool* out) override { return *out = true, rec->Rec("KVLX3.GetEnable"); }
    int SetEnable(bool v) override { return rec->Rec("KVLX3.SetEnable", v); }
    int GetStrength(int* out) override { return *out = 31, rec->Rec("KVLX3.GetStrength"); }
    int SetStrength(int v) override { return rec->Rec("KVLX3.SetStrength", v); }
    int ReservedA(bool v) override { return rec->Rec("KVLX3.ReservedA", v); }
    int ReservedB(bool v) override { return rec->Rec("KVLX3.ReservedB", v); }
};

class KVLX4Stub : public IKVLX4, Base {
  public:
    using Base::Base;
    int GetEnable(bool* out) override { return *out = true, rec->Rec("KVLX4.GetEnable"); }
    int SetEnable(bool v) override { return rec->Rec("KVLX4.SetEnable", v); }
    int GetStrength(int* out) override { return *out = 41, rec->Rec("KVLX4.GetStrength"); }
    int SetStrength(int v) override { return rec->Rec("KVLX4.SetStrength", v); }
};

// The denoisers keep the state they were last asked for, as the real ones do.
class DenoiserStub : public IDenoiser, Base {
  public:
    using Base::Base;
    // The state changes only when the call is accepted. After a refused enable GetEnable still
    // answers the old value, which is why the refused rows expect Light.SetDenoise(1) rather than
    // 0.
    int SetEnable(bool v) override {
        const int r = rec->Rec("Dn.SetEnable", v);
        if (r) on = v;
        return r;
    }
    int SetThreadPriority(int v) override { return rec->Rec("Dn.SetThreadPriority", v); }
    int SetStrength(int v) override { return rec->Rec("Dn.SetStrength", v); }
    int SetFlag(bool v) override { return rec->Rec("Dn.SetFlag", v); }
    int SetLumaSigma(float v) override { return rec->Rec("Dn.SetLumaSigma", v); }
    int SetChromaSigma(float v) override { return rec->Rec("Dn.SetChromaSigma", v); }
    int SetMix(int v) override { return rec->Rec("Dn.SetMix", v); }
    // Logs the call, then discards Rec's answer and returns 0 in each case; the three reserved
    // operations below do the same.
    int ReservedA(bool v) override { return rec->Rec("Dn.ReservedA", v), 0; }
    int ReservedB(bool v) override { return rec->Rec("Dn.ReservedB", v), 0; }
    int ReservedC(bool v) override { return rec->Rec("Dn.ReservedC", v), 0; }
    int ReservedD(bool v) override { return rec->Rec("Dn.ReservedD", v), 0; }
    // Not logged: when the shell asks for the state to decide about the light's denoise, the
    // expected logs need no entry for the question.
    bool GetEnable() override { return on; }
    bool on = false;
};

class FastDenoiserStub : public IFastDenoiser, Base {
  public:
    using Base::Base;
    // Follows the same rule as the other denoiser: a refusal leaves the flag as it was.
    int SetEnable(bool v) override {
        const int r = rec->Rec("Fast.SetEnable", v);
        if (r) on = v;
        return r;
    }
    int SetLevel(int v) override { return rec->Rec("Fast.SetLevel", v); }
    bool GetEnable() override { return on; }
    bool on = false;
};

class KVMQStub : public IKVMQ, Base {
  public:
    using Base::Base;
    int UpdateGeometry(int w, int h) override { return rec->Rec("KVMQ.UpdateGeometry", w, h); }
    int SetGeometry(int ax, int ay, int p, int c, int b) override {
        return rec->Rec("KVMQ.SetGeometry", ax, ay, p, c, b);
    }
    // Five different values, one of them negative, so that two outputs exchanged on the way to the
    // host change the packed result of the GetKVMQGeometry row.
    int GetGeometry(int* ax, int* ay, int* p, int* c, int* b) override {
        *ax = 16, *ay = 9, *p = 50, *c = 10, *b = -20;
        return rec->Rec("KVMQ.GetGeometry");
    }
    int SetSourceSize(int w, int h) override { return rec->Rec("KVMQ.SetSourceSize", w, h); }
    int Reserved(int a, int b, int c, int d) override {
        return rec->Rec("KVMQ.Reserved", a, b, c, d);
    }
    int IsNonLinear(bool* out) override { return *out = true, rec->Rec("KVMQ.IsNonLinear"); }
};

class SuperResStub : public ISuperRes, Base {
  public:
    using Base::Base;
    int SetEnable(bool v) override { return rec->Rec("SR.SetEnable", v); }
    int SetOutputSize(int w, int h, int s) override {
        return rec->Rec("SR.SetOutputSize", w, h, s);
    }
    int SetLevel(int v) override { return rec->Rec("SR.SetLevel", v); }
    int SetStrength(int v) override { return rec->Rec("SR.SetStrength", v); }
};

// A real shell whose ten interface pointers are swapped for the stand-ins.
// The shell owns its filters directly, so the swap leaves their lifetime
// alone.
struct StubbedShell {
    Recorder rec;
    MirelStub mirel{&rec};
    MirelExStub mirelEx{&rec};
    StabilizerStub stabilizer{&rec};
    AutoLightStub light{&rec};
    KVLX3Stub kvlx3{&rec};
    KVLX4Stub kvlx4{&rec};
    DenoiserStub denoiser{&rec};
    FastDenoiserStub fast{&rec};
    KVMQStub kvmq{&rec};
    SuperResStub superRes{&rec};
    VXShell* shell;

    StubbedShell() : shell(CreateVXShell(nullptr, nullptr, 1)) { Reset(); }
    ~StubbedShell() { delete shell; }

    // Back to a fresh shell's settings with every stand-in in place.
    void Reset() {
        shell->m_pMirelProcess = &mirel;
        shell->m_pMirelProcessEx = &mirelEx;
        shell->m_pStabilizer2 = &stabilizer;
        shell->m_pAutoLight = &light;
        shell->m_pKVLX3 = &kvlx3;
        shell->m_pKVLX4 = &kvlx4;
        shell->m_pDenoiser = &denoiser;
        shell->m_pFastDenoiser = &fast;
        shell->m_pKVMQ = &kvmq;
        shell->m_pSuperRes = &superRes;
        shell->SetProcessingMode(1);
        shell->SetSourceType(0);
        shell->SetDeinterlaceHint(0);
        denoiser.on = fast.on = false;
        rec.refuse.clear();
        // Comes last, to drop the entries that the setters above have just made.
        rec.log.clear();
    }
};

// One case of the table: how to prepare, what to call, and the answer and log to expect. Adding a
// host operation to the test means adding a row; the loop at the end needs no change.
struct Row {
    const char* name;
    // Shell and stand-in state before the call; its calls are not logged.
    std::function<void(StubbedShell&)> setup;
    // The host call; getters answer what they were given.
    std::function<int(VXShell&)> call;
    // Where an operation also has an output, the lambda packs both into one decimal number: the
    // shell's answer goes in the high digits and the value in the low ones.
    int result;
    const char* log;
    // Null means that nothing is refused. At most one operation can be named per row.
    const char* refuse = nullptr;  // a stand-in operation that answers 0
};

// Sets the two values on which the EnableRVHD and SetFrameRate rows depend. Both calls may log,
// which does no harm in a setup because the loop clears the log after it.
void Mode(StubbedShell& s, int mode, int type = 0) {
    s.shell->SetProcessingMode(mode);
    s.shell->SetSourceType(type);
}

// Runs each row on the same shell and checks two things: the number the host gets back, and the
// exact sequence of operations with their arguments. A wrong target, value or order shows up in
// the log even when the answer is right.
TEST(ShellForwarders, EveryHostOperationReachesItsTargets) {
    const auto none = [](StubbedShell&) {};
    static uint8_t picture[8];
    // Three records, so that the pointers moved on by one and by two both still point into the
    // array.
    static CVideoFrame frames[3];
    static CVideoFrame* const record = frames;
    const std::vector<Row> rows = {
        // Shell state and the main processor.
        {"SetFrameSize", none,
         [](VXShell& s) {
             // Accepted gives 1 * 1000 + 80 = 1080, which proves that the pitch was stored as
             // well. The row after it expects a width of 63 to be refused with 0.
             const int r = s.SetFrameSize(64, 48, 80);
             return r * 1000 + s.m_pitch;
         },
         1080, ""},
        {"SetFrameSize refused", none, [](VXShell& s) { return s.SetFrameSize(63, 48, 80); }, 0,
         ""},
        {"SetProcessingMode", none,
         [](VXShell& s) {
             // 1 * 10 + 3 = 13: the call was accepted and the mode is kept in the shell, besides
             // being passed on to the processor.
             const int r = s.SetProcessingMode(3);
             return r * 10 + s.m_processingMode;
         },
         13, "Mirel.SetMode(3) "},
        {"SetSourceType", none,
         [](VXShell& s) {
             const int r = s.SetSourceType(2);
             return r * 10 + s.m_sourceType;
         },
         12, "Mirel.SetSDOnly(2) "},
        {"SetDeinterlaceHint", none,
         [](VXShell& s) {
             const int r = s.SetDeinterlaceHint(1);
             return r * 10 + s.m_deinterlaceHint;
         },
         11, ""},
        {"SetReservedValue", none, [](VXShell& s) { return s.SetReservedValue(9); }, 1, ""},
        {"EnableRVHD mode 1", [](StubbedShell& s) { Mode(s, 1); },
         [](VXShell& s) { return s.EnableRVHD(true); }, 1,
         "Mirel.EnableRVHD(1) Mirel.SetDeinterlaceParam(0) "},
        {"EnableRVHD mode 2 film source", [](StubbedShell& s) { Mode(s, 2, 3); },
         [](VXShell& s) { return s.EnableRVHD(false); }, 1,
         "Mirel.EnableRVHD(0) Mirel.SetDeinterlaceParam(2) "},
        {"EnableRVHD mode 4 refused", [](StubbedShell& s) { Mode(s, 4); },
         [](VXShell& s) { return s.EnableRVHD(true); }, 0,
         "Mirel.EnableRVHD(1) Mirel.SetDeinterlaceParam(0) ", "Mirel.EnableRVHD"},
        {"EnableRVHD mode 3 is super-resolution", [](StubbedShell& s) { Mode(s, 3, 3); },
         [](VXShell& s) { return s.EnableRVHD(true); }, 1, "SR.SetEnable(1) "},
        {"EnableRVHD mode 0", [](StubbedShell& s) { Mode(s, 0); },
         [](VXShell& s) { return s.EnableRVHD(true); }, 1, ""},
        {"EnableRVHD mode 5", [](StubbedShell& s) { Mode(s, 5); },
         [](VXShell& s) { return s.EnableRVHD(true); }, 1, ""},
        {"SetFrameRate source 0", [](StubbedShell& s) { Mode(s, 1, 0); },
         [](VXShell& s) { return s.SetFrameRate(60); }, 1, "Mirel.SetFrameRate(60) "},
        {"SetFrameRate source 1", [](StubbedShell& s) { Mode(s, 1, 1); },
         [](VXShell& s) { return s.SetFrameRate(50); }, 1, "Mirel.SetFrameRate(50) "},
        {"SetFrameRate source 2 converts nothing", [](StubbedShell& s) { Mode(s, 1, 2); },
         [](VXShell& s) { return s.SetFrameRate(60); }, 1, "Mirel.SetFrameRate(0) "},
        {"SetFrameRate source 3 converts nothing", [](StubbedShell& s) { Mode(s, 1, 3); },
         [](VXShell& s) { return s.SetFrameRate(60); }, 1, "Mirel.SetFrameRate(0) "},
        {"SetOutputSize half", none, [](VXShell& s) { return s.SetOutputSize(1920, 1080, true); },
         1, "Mirel.SetOutputSize(1920,540) SR.SetOutputSize(1920,540,2) "},
        {"SetOutputSize whole", none, [](VXShell& s) { return s.SetOutputSize(1920, 1080, false); },
         1, "Mirel.SetOutputSize(1920,1080) SR.SetOutputSize(1920,1080,2) "},
        {"SetOutputSize refused by the processor", none,
         [](VXShell& s) { return s.SetOutputSize(1920, 1080, false); }, 0,
         "Mirel.SetOutputSize(1920,1080) SR.SetOutputSize(1920,1080,2) ", "Mirel.SetOutputSize"},
        {"SetOutputSize refused by super-resolution", none,
         [](VXShell& s) { return s.SetOutputSize(1920, 1080, false); }, 0,
         "Mirel.SetOutputSize(1920,1080) SR.SetOutputSize(1920,1080,2) ", "SR.SetOutputSize"},
        {"GetOutputSize", none,
         [](VXShell& s) {
             // 1 * 10000000 + 1280 * 1000 + 720 = 11280720. Starting from 0 makes an output that
             // was not written visible. The size comes from the main processor only, although
             // SetOutputSize is expected to reach super-resolution too.
             int w = 0, h = 0;
             const int r = s.GetOutputSize(&w, &h);
             return r * 10000000 + w * 1000 + h;
         },
         11280720, "Mirel.GetOutputSize() "},
        {"SetStrengthA", none, [](VXShell& s) { return s.SetStrengthA(77); }, 1,
         "Mirel.SetStrengthA(77) SR.SetStrength(77) "},
        {"GetStrengthA", none,
         [](VXShell& s) {
             // 1 * 100 + 11 = 111. The setter also reaches super-resolution, but the value is read
             // back from the main processor alone.
             int v = 0;
             const int r = s.GetStrengthA(&v);
             return r * 100 + v;
         },
         111, "Mirel.GetStrengthA() "},
        {"SetStrengthB", none, [](VXShell& s) { return s.SetStrengthB(5); }, 1,
         "Mirel.SetStrengthB(5) "},
        {"GetStrengthB", none,
         [](VXShell& s) {
             int v = 0;
             const int r = s.GetStrengthB(&v);
             return r * 100 + v;
         },
         112, "Mirel.GetStrengthB() "},
        {"SetDeinterlaceFlags", none, [](VXShell& s) { return s.SetDeinterlaceFlags(8); }, 1,
         "Mirel.SetDeinterlaceFlags(8) "},
        {"SetFilm24", none, [](VXShell& s) { return s.SetFilm24(1); }, 1, "Mirel.SetFilm24(1) "},
        {"SetPostFlag", none, [](VXShell& s) { return s.SetPostFlag(2); }, 1,
         "Mirel.SetPostFlag(2) "},
        {"IsHD", none, [](VXShell& s) { return s.IsHD(); }, 1, "Mirel.IsHD() "},
        {"IsMotion", none, [](VXShell& s) { return s.IsMotion(); }, 1, "Mirel.IsMotion() "},
        {"ConvertOutput", [](StubbedShell& s) { s.shell->SetFrameSize(64, 48, 96); },
         [](VXShell& s) {
             return static_cast<int>(s.ConvertOutput(picture, FOURCC_YUY2, true, false) - picture);
         },
         1, "Mirel.ConvertOut(YUY2,96,1,0) "},
        {"AlignOrWeave weave", none,
         [](VXShell& s) { return static_cast<int>(s.AlignOrWeave(record, true, true) - record); },
         1, "Mirel.WeaveField(1) "},
        {"AlignOrWeave align", none,
         [](VXShell& s) { return static_cast<int>(s.AlignOrWeave(record, true, false) - record); },
         2, "Mirel.AlignFrame() "},
        {"SetThreadMode", none, [](VXShell& s) { return s.SetThreadMode(2); }, 1,
         "MirelEx.SetThreadMode(2) "},
        {"SetDumpName", none, [](VXShell& s) { return s.SetDumpName(L"dump"); }, 1,
         "MirelEx.SetName(dump) "},
        {"SetParamPair", none, [](VXShell& s) { return s.SetParamPair(3, 4); }, 1,
         "MirelEx.SetParamPair(3,4) Stab.SetParamPair(3,4) "},
        {"SetMirelFlagA", none, [](VXShell& s) { return s.SetMirelFlagA(true); }, 1,
         "MirelEx.SetFlagA(1) "},
        {"SetMirelFlagB", none, [](VXShell& s) { return s.SetMirelFlagB(true); }, 1,
         "MirelEx.SetFlagB(1) "},
        {"SetMirelFlagC", none, [](VXShell& s) { return s.SetMirelFlagC(true); }, 1,
         "MirelEx.SetFlagC(1) Stab.SetFlag(1) "},
        {"SetMirelFlagD", none, [](VXShell& s) { return s.SetMirelFlagD(false); }, 1,
         "MirelEx.SetFlagD(0) "},

        // Automatic lighting, and its own denoise beside the denoisers.
        {"EnableAutoLight, no denoiser on", none,
         [](VXShell& s) { return s.EnableAutoLight(true); }, 1,
         "Light.SetDenoise(1) Light.Enable(1) "},
        {"EnableAutoLight, fast denoiser on", [](StubbedShell& s) { s.fast.on = true; },
         [](VXShell& s) { return s.EnableAutoLight(true); }, 1,
         "Light.SetDenoise(0) Light.Enable(1) "},
        {"EnableAutoLight, wavelet denoiser on", [](StubbedShell& s) { s.denoiser.on = true; },
         [](VXShell& s) { return s.EnableAutoLight(false); }, 1,
         "Light.SetDenoise(0) Light.Enable(0) "},
        {"EnableAutoLight, no denoiser interfaces",
         [](StubbedShell& s) {
             // Both flags are on before the interfaces are taken away. The expected SetDenoise(1)
             // therefore comes from the missing interfaces and not from denoisers that happen to
             // be off.
             s.denoiser.on = s.fast.on = true;
             s.shell->m_pDenoiser = nullptr;
             s.shell->m_pFastDenoiser = nullptr;
         },
         [](VXShell& s) { return s.EnableAutoLight(true); }, 1,
         "Light.SetDenoise(1) Light.Enable(1) "},
        {"EnableAutoLight refused", none, [](VXShell& s) { return s.EnableAutoLight(true); }, 0,
         "Light.SetDenoise(1) Light.Enable(1) ", "Light.Enable"},
        {"EnableAutoLight without the interface",
         [](StubbedShell& s) { s.shell->m_pAutoLight = nullptr; },
         [](VXShell& s) { return s.EnableAutoLight(true); }, 0, ""},
        {"IsAutoLightEnabled", none,
         [](VXShell& s) {
             bool b = false;
             const int r = s.IsAutoLightEnabled(&b);
             return r * 10 + b;
         },
         11, "Light.IsEnabled() "},
        {"SetAutoLightStrength", none, [](VXShell& s) { return s.SetAutoLightStrength(99); }, 1,
         "Light.SetStrength(99) "},
        {"GetAutoLightStrength", none,
         [](VXShell& s) {
             int v = 0;
             const int r = s.GetAutoLightStrength(&v);
             return r * 100 + v;
         },
         121, "Light.GetStrength() "},
        {"SetAutoLightGamma", none, [](VXShell& s) { return s.SetAutoLightGamma(3); }, 1,
         "Light.SetGamma(3) "},
        {"SetAutoLightMode", none, [](VXShell& s) { return s.SetAutoLightMode(1); }, 1,
         "Light.SetMode(1) "},
        {"GetAutoLightMode", none,
         [](VXShell& s) {
             int v = 0;
             const int r = s.GetAutoLightMode(&v);
             return r * 10 + v;
         },
         11, "Light.GetMode() "},
        {"SetAutoLightFastMode", none, [](VXShell& s) { return s.SetAutoLightFastMode(true); }, 1,
         "Light.SetFastMode(1) "},
        {"GetAutoLightFastMode", none,
         [](VXShell& s) {
             bool b = false;
             const int r = s.GetAutoLightFastMode(&b);
             return r * 10 + b;
         },
         11, "Light.GetFastMode() "},
        {"SetAutoLightDenoise", none, [](VXShell& s) { return s.SetAutoLightDenoise(false); }, 1,
         "Light.SetDenoise(0) "},

        // Denoisers.
        {"EnableDenoiser on", none, [](VXShell& s) { return s.EnableDenoiser(true); }, 1,
         "Dn.SetEnable(1) Light.SetDenoise(0) "},
        {"EnableDenoiser off while the fast one is on",
         [](StubbedShell& s) { s.denoiser.on = s.fast.on = true; },
         [](VXShell& s) { return s.EnableDenoiser(false); }, 1,
         "Dn.SetEnable(0) Light.SetDenoise(1) "},
        {"EnableDenoiser refused", none, [](VXShell& s) { return s.EnableDenoiser(true); }, 0,
         "Dn.SetEnable(1) Light.SetDenoise(1) ", "Dn.SetEnable"},
        {"EnableDenoiser without automatic lighting",
         [](StubbedShell& s) { s.shell->m_pAutoLight = nullptr; },
         [](VXShell& s) { return s.EnableDenoiser(true); }, 1, "Dn.SetEnable(1) "},
        {"IsDenoiserEnabled", [](StubbedShell& s) { s.denoiser.on = true; },
         [](VXShell& s) {
             bool b = false;
             const int r = s.IsDenoiserEnabled(&b);
             return r * 10 + b + s.IsDenoiserEnabled(nullptr) * 100;
         },
         111, ""},
        {"SetDenoiserStrength", none, [](VXShell& s) { return s.SetDenoiserStrength(128); }, 1,
         "Dn.SetStrength(128) "},
        {"SetDenoiserLumaSigma", none, [](VXShell& s) { return s.SetDenoiserLumaSigma(1.5f); }, 1,
         "Dn.SetLumaSigma(1.5) "},
        {"SetDenoiserChromaSigma", none, [](VXShell& s) { return s.SetDenoiserChromaSigma(2.25f); },
         1, "Dn.SetChromaSigma(2.25) "},
        {"SetDenoiserMix", none, [](VXShell& s) { return s.SetDenoiserMix(40); }, 1,
         "Dn.SetMix(40) "},
        {"SetDenoiserFlag", none, [](VXShell& s) { return s.SetDenoiserFlag(true); }, 1,
         "Dn.SetFlag(1) "},
        {"SetDenoiserThreadPriority", none,
         [](VXShell& s) { return s.SetDenoiserThreadPriority(-1); }, 1,
         "Dn.SetThreadPriority(-1) "},
        {"SetDenoiserReserved A to D", none,
         [](VXShell& s) {
             return s.SetDenoiserReservedA(true) + s.SetDenoiserReservedB(false) +
                    s.SetDenoiserReservedC(true) + s.SetDenoiserReservedD(false);
         },
         0, "Dn.ReservedD(1) Dn.ReservedC(0) Dn.ReservedB(1) Dn.ReservedA(0) "},
        {"EnableFastDenoiser on", none, [](VXShell& s) { return s.EnableFastDenoiser(true); }, 1,
         "Fast.SetEnable(1) Light.SetDenoise(0) "},
        {"EnableFastDenoiser off while the wavelet one is on",
         [](StubbedShell& s) { s.denoiser.on = s.fast.on = true; },
         [](VXShell& s) { return s.EnableFastDenoiser(false); }, 1,
         "Fast.SetEnable(0) Light.SetDenoise(1) "},
        {"EnableFastDenoiser refused", none, [](VXShell& s) { return s.EnableFastDenoiser(true); },
         0, "Fast.SetEnable(1) Light.SetDenoise(1) ", "Fast.SetEnable"},
        {"EnableFastDenoiser without automatic lighting",
         [](StubbedShell& s) { s.shell->m_pAutoLight = nullptr; },
         [](VXShell& s) { return s.EnableFastDenoiser(true); }, 1, "Fast.SetEnable(1) "},
        {"SetFastDenoiserLevel", none, [](VXShell& s) { return s.SetFastDenoiserLevel(3); }, 1,
         "Fast.SetLevel(3) "},

        // The main processor's contrast filters.
        {"EnableKVLX", none, [](VXShell& s) { return s.EnableKVLX(true); }, 1,
         "KVLX3.SetEnable(1) KVLX4.SetEnable(1) "},
        {"EnableKVLX refused by the first", none, [](VXShell& s) { return s.EnableKVLX(true); }, 0,
         "KVLX3.SetEnable(1) KVLX4.SetEnable(1) ", "KVLX3.SetEnable"},
        {"IsKVLXEnabled", none,
         [](VXShell& s) {
             // The setter reaches both contrast filters, but the state is expected from KVLX3
             // alone, so KVLX4 must not appear in the log.
             bool b = false;
             const int r = s.IsKVLXEnabled(&b);
             return r * 10 + b;
         },
         11, "KVLX3.GetEnable() "},
        {"SetKVLXStrength", none, [](VXShell& s) { return s.SetKVLXStrength(200); }, 1,
         "KVLX3.SetStrength(200) KVLX4.SetStrength(200) "},
        {"GetKVLXStrength", none,
         [](VXShell& s) {
             int v = 0;
             const int r = s.GetKVLXStrength(&v);
             return r * 100 + v;
         },
         131, "KVLX3.GetStrength() "},
        {"SetKVLXReservedA", none, [](VXShell& s) { return s.SetKVLXReservedA(true); }, 1,
         "KVLX3.ReservedA(1) "},
        {"SetKVLXReservedB", none, [](VXShell& s) { return s.SetKVLXReservedB(false); }, 1,
         "KVLX3.ReservedB(0) "},

        // Aspect stretch.
        {"SetKVMQGeometry", none, [](VXShell& s) { return s.SetKVMQGeometry(16, 9, 50, 10, -20); },
         1, "KVMQ.SetGeometry(16,9,50,10,-20) "},
        {"GetKVMQGeometry", none,
         [](VXShell& s) {
             // The answer and the five outputs are added with different weights: 1 + 160 + 9000 +
             // 500000 + 10000000 - 20 = 10509141. The expected value in the table is spelled out
             // in the same order.
             int v[5] = {};
             const int r = s.GetKVMQGeometry(&v[0], &v[1], &v[2], &v[3], &v[4]);
             return r + v[0] * 10 + v[1] * 1000 + v[2] * 10000 + v[3] * 1000000 + v[4];
         },
         1 + 160 + 9000 + 500000 + 10000000 - 20, "KVMQ.GetGeometry() "},
        {"UpdateKVMQGeometry", none, [](VXShell& s) { return s.UpdateKVMQGeometry(720, 576); }, 1,
         "KVMQ.UpdateGeometry(720,576) "},
        {"SetKVMQSourceSize", none, [](VXShell& s) { return s.SetKVMQSourceSize(1024, -1); }, 1,
         "KVMQ.SetSourceSize(1024,-1) "},
        {"IsKVMQNonLinear", none,
         [](VXShell& s) {
             bool b = false;
             const int r = s.IsKVMQNonLinear(&b);
             return r * 10 + b;
         },
         11, "KVMQ.IsNonLinear() "},
        {"SetKVMQReserved", none, [](VXShell& s) { return s.SetKVMQReserved(1, 2, 3, 4); }, 1,
         "KVMQ.Reserved(1,2,3,4) "},

        // Stabiliser and super-resolution.
        {"EnableStabilizer", none, [](VXShell& s) { return s.EnableStabilizer(true); }, 1,
         "Stab.SetEnable(1) "},
        {"IsStabilizerEnabled", none,
         [](VXShell& s) {
             // Read through the same interface that EnableStabilizer writes to; 11 means accepted
             // and enabled.
             bool b = false;
             const int r = s.IsStabilizerEnabled(&b);
             return r * 10 + b;
         },
         11, "Stab.GetEnable() "},
        {"SetStabilizerMode", none, [](VXShell& s) { return s.SetStabilizerMode(4); }, 1,
         "Stab.SetMode(4) "},
        {"SetStabilizerStrength", none, [](VXShell& s) { return s.SetStabilizerStrength(60); }, 1,
         "Stab.SetStrength(60) "},
        {"SetSuperResLevel", none, [](VXShell& s) { return s.SetSuperResLevel(6); }, 1,
         "SR.SetLevel(6) "},
    };
    // One shell for every row: a shell's construction starts every filter's
    // threads.
    StubbedShell s;
    for (const Row& row : rows) {
        // Adds the row's name to a failure message; without it a mismatch in the shared checks
        // below would not tell which row it belongs to.
        SCOPED_TRACE(row.name);
        // The order of the next steps matters. Reset undoes what the previous row changed, setup
        // may then override it, and the log is cleared so that only the tested call remains in it.
        s.Reset();
        row.setup(s);
        s.rec.log.clear();
        // Armed after the setup, so that the refusal can affect the tested call but not the
        // preparation.
        if (row.refuse) s.rec.refuse.insert(row.refuse);
        // Must run before the log is compared, since this call is what fills it. A failed
        // expectation does not end the loop, so one run reports all mismatching rows.
        EXPECT_EQ(row.call(*s.shell), row.result);
        EXPECT_EQ(s.rec.log, row.log);
    }
}

}  // namespace

namespace {

// Collects the start time of each frame the shell delivers. The vector has no lock of its own: the
// callback fills it while the shell exists, and the test reads it after the shell is deleted.
struct Counter {
    std::vector<int64_t> starts;
    static int Deliver(void* context, CVideoFrame* f) {
        static_cast<Counter*>(context)->starts.push_back(f->m_startTime);
        // Signalled after the start time has been read, since the frame is not touched again once
        // it is released.
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

// The frame-rate setting decides where super-resolved frames go: through
// the main processor (which converts 25 to 60 fps by doubling)
// for source types 0 and 1, straight to the host otherwise.
TEST(ShellForwarders, FrameRateRoutesSuperResolvedFrames) {
    struct Case {
        int sourceType, fps;
        // Bounds on frames delivered per frame submitted. With 50 frames, 1.9 to 2.05 allows 95 to
        // 102 deliveries and 0.9 to 1.0 allows 45 to 50.
        double minRatio, maxRatio;
    };
    // The first four differ only in source type, which is to decide whether the doubling happens.
    // The last repeats type 0 with a rate of 0, which must not convert even on the route through
    // the main processor.
    const Case cases[] = {{0, 60, 1.9, 2.05},
                          {1, 60, 1.9, 2.05},
                          {2, 60, 0.9, 1.0},
                          {3, 60, 0.9, 1.0},
                          {0, 0, 0.9, 1.0}};
    const int w = 64, h = 48, frames = 50;
    // A full luma plane and two quarter-size chroma planes: 64 * 48 * 3 / 2 = 4608 bytes.
    std::vector<uint8_t> picture(size_t(w) * h * 3 / 2);
    // 7 and 251 have no common factor, so any 251 neighbouring bytes take each value from 0 to 250
    // once and the picture is not flat.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 % 251);
    for (const Case& c : cases) {
        SCOPED_TRACE("source type " + std::to_string(c.sourceType) + ", " + std::to_string(c.fps) +
                     " fps");
        // A fresh counter and shell per case, so that no frame or setting carries over. The
        // counter is the callback's context and has to stay valid until the shell is deleted.
        Counter counter;
        VXShell* shell = CreateVXShell(nullptr, nullptr, 2);
        shell->SetCallback0(&counter, &Counter::Deliver);
        ASSERT_EQ(shell->SetFrameSize(w, h, w), 1);
        ASSERT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
        // Set before EnableRVHD, because that call is routed by the current mode: in mode 3 it
        // switches super-resolution on, as the table above checks.
        shell->SetProcessingMode(3);
        // Has to precede SetFrameRate: for types 2 and 3 the shell is expected to hand the
        // processor 0 in place of the rate, judged by the type in force at that moment.
        shell->SetSourceType(c.sourceType);
        ASSERT_EQ(shell->SetSuperResLevel(1), 1);
        ASSERT_EQ(shell->EnableRVHD(true), 1);
        ASSERT_EQ(shell->SetFrameRate(c.fps), 1);
        shell->Start();
        for (int n = 0; n < frames; ++n) {
            // A new record for each frame, while the picture buffer is shared by all of them. The
            // content never changes, so the cases differ in routing and not in what the filters
            // see.
            CVideoFrame record;
            record.m_picture.m_buffer = picture.data();
            record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
            // At 25 frames a second 400000 units per frame make 10000000 units a second, that is
            // 100 ns each. Each stop time equals the next start time, so the stream has no gaps.
            record.m_startTime = n * int64_t{400000};
            record.m_stopTime = (n + 1) * int64_t{400000};
            ASSERT_EQ(shell->ProcessFrameConverted(&record, false), 1);
        }
        // The super-resolution pipeline holds 30 newer frames behind the oldest as look-ahead. Of
        // only 50 frames, a large part could still be queued here, and the count would miss the
        // lower bound if they were not drained first.
        shell->Drain();
        // Deleted before the counter is evaluated, so that no callback adds to the vector while it
        // is being read.
        delete shell;
        const double ratio = double(counter.starts.size()) / frames;
        EXPECT_GE(ratio, c.minRatio);
        EXPECT_LE(ratio, c.maxRatio);
        // Checks that the frames arrive in time order on both routes. Equal neighbouring start
        // times pass; a step backwards fails.
        EXPECT_TRUE(std::is_sorted(counter.starts.begin(), counter.starts.end()));
    }
}

}  // namespace
