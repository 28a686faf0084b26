// Basic types shared by the library and its hosts.
#pragma once

#include <cstdint>

#if defined(KVMIREL_BUILDING)
#define KVMIREL_API __attribute__((visibility("default")))
#else
#define KVMIREL_API
#endif

// An auto-reset event. The library creates and owns every event; a host only
// ever signals the m_hFree event of a record it was given.
struct VXEventObject;
typedef VXEventObject* VXEVENT;

extern "C" {
// Signals an event (sets it; one waiter consumes it). Returns 1, or 0 for null.
KVMIREL_API int VXSetEvent(VXEVENT event);
}

class CVideoFrame;

// A host callback: context, frame; the result is the callback's own.
typedef int (*FilterCallbackFn)(void* context, CVideoFrame* frame);
// The process-wide error callback: context only.
typedef void (*ErrorCallbackFn)(void* context);

// Picture format codes of CVideoFrame::m_fourcc (little-endian FOURCCs).
constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t FOURCC_NV12 = MakeFourcc('N', 'V', '1', '2');
constexpr uint32_t FOURCC_YV12 = MakeFourcc('Y', 'V', '1', '2');
constexpr uint32_t FOURCC_IYUV = MakeFourcc('I', 'Y', 'U', 'V');
constexpr uint32_t FOURCC_YUY2 = MakeFourcc('Y', 'U', 'Y', '2');
constexpr uint32_t FOURCC_RG32 = MakeFourcc('R', 'G', '3', '2');
constexpr uint32_t FOURCC_RG24 = MakeFourcc('R', 'G', '2', '4');
