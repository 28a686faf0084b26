// Where the tests that run the kvmirel host as a program find it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testpic {

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host built next to this test binary, else the release tree's.
inline std::string HostBinary() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        if (FileExists(dir + "/kvmirel")) return dir + "/kvmirel";
    }
    const std::string release = std::string(KVMIREL_SOURCE_DIR) + "/build/release/kvmirel";
    return FileExists(release) ? release : std::string();
}

}  // namespace testpic
