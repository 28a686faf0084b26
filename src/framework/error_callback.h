// The process-wide error callback pair. Any filter's SetErrorCallback writes
// it; the last writer wins. Read from filter threads, hence atomic.
#pragma once

#include <atomic>

#include "kvmirel/VXTypes.h"

extern std::atomic<ErrorCallbackFn> g_errorCallback;
extern std::atomic<void*> g_errorContext;

// Calls the error callback with its context when one is set.
void ReportErrorCallback();
