#include "stretch/kvmq.h"

#include <cwchar>

CKVMQ::CKVMQ() : VXFilter(L"VXF_KVMQ") {}

CKVMQ::~CKVMQ() = default;

bool CKVMQ::QueryInterface(const wchar_t* name, void** out) {
    if (!out || !name || std::wcscmp(name, L"IKVMQ") != 0) return false;
    *out = static_cast<IKVMQ*>(this);
    return true;
}

int CKVMQ::ProcessFrame(CVideoFrame* frame) { return m_next ? m_next->ProcessFrame(frame) : 0; }
