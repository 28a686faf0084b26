#include "superres/super_res.h"

#include <cwchar>

CSuperRes::CSuperRes(int /*workerCount*/) : VXFilter(L"VXF_SuperRes") {}

CSuperRes::~CSuperRes() = default;

bool CSuperRes::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"ISuperRes") != 0) return false;
    *out = static_cast<ISuperRes*>(this);
    return true;
}

int CSuperRes::ProcessFrame(CVideoFrame* frame) { return m_next ? m_next->ProcessFrame(frame) : 0; }
