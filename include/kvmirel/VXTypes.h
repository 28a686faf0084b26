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
