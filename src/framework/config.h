// Load-time switches and the tagged debug output.
#pragma once

#include <cstdint>
#include <string>

struct RegistryConfig {
    uint32_t m_dumpInfo;
    uint32_t m_noQualityControl;
    uint32_t m_noCudaCapabilityControl;
    uint32_t m_scanLine;
    uint32_t m_testP2P;
};

// Filled once during static initialisation; read-only afterwards.
extern RegistryConfig g_registryConfig;

// Reads the five values into config (zeros for anything absent).
void LoadRegistryConfig(RegistryConfig* config);

// Formats one message (printf-style wide format), prefixes the tag and writes
// one line to the debug output. Returns the message's length in characters.
// Callers test g_registryConfig.m_dumpInfo first.
int DebugPrint(const wchar_t* format, ...);

// The file name of a path without directory and extension.
std::wstring FileTitleOfPath(const wchar_t* path);
// Drive and directory of a path, with its trailing separator.
std::wstring DirectoryOfPath(const wchar_t* path);
