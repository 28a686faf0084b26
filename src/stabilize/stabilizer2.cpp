#include "stabilize/stabilizer2.h"

#include <cwchar>

CStabilizer2::CStabilizer2() : VXFilter(L"VXF_Stabilizer2") {}

CStabilizer2::~CStabilizer2() = default;

bool CStabilizer2::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IStabilizer2") != 0) return false;
    *out = static_cast<IStabilizer2*>(this);
    return true;
}

int CStabilizer2::ProcessFrame(CVideoFrame* frame) {
    return m_next ? m_next->ProcessFrame(frame) : 0;
}
