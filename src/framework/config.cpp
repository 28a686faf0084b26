/*
 * Reads the load-time switches from the registry, writes tagged debug lines and splits paths. The
 * global's initialiser runs LoadRegistryConfig once, and the rest of the program then reads the
 * result without a lock. DebugPrint formats into one stack buffer and assembles the tagged line in
 * a second. Both path helpers cut at the character LastSeparator finds, so title and directory
 * agree on where the name begins.
 */
#include "framework/config.h"

#include <cstdarg>
#include <cwchar>

#include "platform/platform.h"

RegistryConfig g_registryConfig = [] {
    RegistryConfig c;
    LoadRegistryConfig(&c);
    return c;
}();

void LoadRegistryConfig(RegistryConfig* config) {
    if (!config) return;
    *config = RegistryConfig{0, 0, 0, 0, 0};
    vxp::QueryRegistryDword("DumpInfo", &config->m_dumpInfo);
    vxp::QueryRegistryDword("NoQualityControl", &config->m_noQualityControl);
    vxp::QueryRegistryDword("NoCudaCapabilityControl", &config->m_noCudaCapabilityControl);
    vxp::QueryRegistryDword("ScanLine", &config->m_scanLine);
    vxp::QueryRegistryDword("TestP2P", &config->m_testP2P);
}

int DebugPrint(const wchar_t* format, ...) {
    if (!format) return 0;
    constexpr size_t kChars = 4096;
    // Zeroed: on a cut or a bad conversion glibc leaves the rest of the buffer
    // as it was and may not terminate it.
    wchar_t message[kChars] = {};
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(message, kChars, format, args);
    va_end(args);
    if (n < 0) {
        // Too long (or a bad conversion): keep what fitted.
        message[kChars - 1] = L'\0';
        n = static_cast<int>(std::wcslen(message));
    }
    // Tag, space, message, cut so that the line feed and the terminator
    // always fit.
    static constexpr wchar_t kTag[] = L"[KVMirel3.5][RQ] ";
    constexpr size_t kTagChars = sizeof(kTag) / sizeof(kTag[0]) - 1;
    wchar_t line[kChars];
    std::wmemcpy(line, kTag, kTagChars);
    size_t length = static_cast<size_t>(n);
    // The tag takes 17 characters, so at most 4096 - 2 - 17 = 4077 message characters are copied.
    // A full line then has its line feed at index 4094 and its terminator at 4095, the last
    // element.
    if (length > kChars - 2 - kTagChars) length = kChars - 2 - kTagChars;
    std::wmemcpy(line + kTagChars, message, length);
    size_t m = kTagChars + length;
    // A message that brings its own line feed gets no second one. An empty message is fine too,
    // because line[m - 1] is then the tag's final space.
    if (line[m - 1] != L'\n') line[m++] = L'\n';
    line[m] = L'\0';
    vxp::OutputDebugString(line);
    return n;
}

namespace {
size_t LastSeparator(const std::wstring& p) {
    size_t a = p.find_last_of(L"/\\");
    size_t colon = p.find_last_of(L':');
    // npos is the largest size_t, so both misses must be handled before the positions are
    // compared.
    if (a == std::wstring::npos) return colon;
    if (colon == std::wstring::npos) return a;
    return a > colon ? a : colon;
}
}  // namespace

std::wstring FileTitleOfPath(const wchar_t* path) {
    if (!path) return std::wstring();
    std::wstring p(path);
    size_t sep = LastSeparator(p);
    std::wstring name = sep == std::wstring::npos ? p : p.substr(sep + 1);
    size_t dot = name.find_last_of(L'.');
    // Only the last extension goes, so "a.tar.gz" gives "a.tar". A name whose only dot comes
    // first, such as ".cfg", stays whole.
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return name;
}

std::wstring DirectoryOfPath(const wchar_t* path) {
    if (!path) return std::wstring();
    std::wstring p(path);
    size_t sep = LastSeparator(p);
    if (sep == std::wstring::npos) return std::wstring();
    return p.substr(0, sep + 1);
}
