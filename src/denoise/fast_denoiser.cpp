#include "denoise/fast_denoiser.h"

#include <cwchar>

CFastDenoiser::CFastDenoiser() : VXFilter(L"VXF_FastDenoiser") {}

CFastDenoiser::~CFastDenoiser() = default;

bool CFastDenoiser::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IFastDenoiser") != 0) return false;
    *out = static_cast<IFastDenoiser*>(this);
    return true;
}

int CFastDenoiser::ProcessFrame(CVideoFrame* frame) {
    return m_next ? m_next->ProcessFrame(frame) : 0;
}
