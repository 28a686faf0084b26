#include "light/auto_light.h"

#include <cwchar>

CAutoLight::CAutoLight() : VXFilter(L"VXF_AutoLight") {}

CAutoLight::~CAutoLight() = default;

bool CAutoLight::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IAutoLight") != 0) return false;
    *out = static_cast<IAutoLight*>(this);
    return true;
}

int CAutoLight::ProcessFrame(CVideoFrame* frame) {
    return m_next ? m_next->ProcessFrame(frame) : 0;
}

bool CAutoLight::QualityNotify(bool, int64_t) { return true; }
