#include "denoise/denoiser.h"

#include <cwchar>

CDenoiser::CDenoiser(int /*workerCount*/) : VXFilter(L"VXF_Denoiser") {}

CDenoiser::~CDenoiser() = default;

bool CDenoiser::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IDenoiser") != 0) return false;
    *out = static_cast<IDenoiser*>(this);
    return true;
}

int CDenoiser::ProcessFrame(CVideoFrame* frame) { return m_next ? m_next->ProcessFrame(frame) : 0; }
