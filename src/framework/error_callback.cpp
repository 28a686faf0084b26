#include "framework/error_callback.h"

#include "platform/platform.h"

std::atomic<ErrorCallbackFn> g_errorCallback{nullptr};
std::atomic<void*> g_errorContext{nullptr};

void ReportErrorCallback() {
    ErrorCallbackFn fn = g_errorCallback.load(std::memory_order_acquire);
    if (fn) fn(g_errorContext.load(std::memory_order_acquire));
}

namespace {
// An exception escaping a filter thread is reported like any other failure.
struct InstallHook {
    InstallHook() { vxp::SetThreadExceptionHook(&ReportErrorCallback); }
} g_installHook;
}  // namespace
