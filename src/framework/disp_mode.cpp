/*
 * A pass-through link of the filter chain: each frame goes unchanged to the next filter, whose
 * result is returned, or 0 at the chain's end.
 */
#include "framework/disp_mode.h"

#include <cwchar>

CDispModeHandler::CDispModeHandler() : VXFilter(L"VXF_DispModeHandler") {}

CDispModeHandler::~CDispModeHandler() = default;

bool CDispModeHandler::QueryInterface(const wchar_t* name, void** out) {
    // On a mismatch *out keeps its old value.
    if (!out || !name || std::wcscmp(name, L"IDispModeHandler") != 0) return false;
    *out = static_cast<IDispModeHandler*>(this);
    return true;
}

// Nothing here depends on the geometry.
int CDispModeHandler::SetFrameInfo(FrameInfo) { return 1; }

int CDispModeHandler::ProcessFrame(CVideoFrame* frame) {
    return m_next ? m_next->ProcessFrame(frame) : 0;
}
