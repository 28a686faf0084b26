/*
 * Links filters into a doubly linked chain and supplies the defaults a filter inherits when it
 * overrides nothing. SetNext hands this filter's root down to everything behind the new link, and
 * FindByName walks the same links forward. Callback slots are atomics, so they can be set while
 * other threads read them; the error callback is the exception, being one pair for the whole
 * process.
 */
#include "kvmirel/VXFilter.h"

#include <cwchar>

#include "framework/error_callback.h"

VXFilter::VXFilter(const wchar_t* name) : m_root(nullptr), m_prev(nullptr), m_next(nullptr) {
    for (int i = 0; i < 4; ++i) {
        m_callbackContext[i].store(nullptr, std::memory_order_relaxed);
        m_callbackFn[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t n = 0;
    // A name is cut to 63 characters and the rest of the array is zeroed, so it is always
    // terminated. FindByName compares with the stored form, so a longer name no longer matches.
    if (name)
        for (; n < 63 && name[n] != L'\0'; ++n) m_name[n] = name[n];
    for (size_t i = n; i < 64; ++i) m_name[i] = L'\0';
}

VXFilter::~VXFilter() = default;

// Returns 0 on success and 1 for a null next, which leaves the existing link in place.
int VXFilter::SetNext(VXFilter* next) {
    if (!next) return 1;
    for (VXFilter* f = next; f; f = f->m_next) {
        f->m_root = m_root;
        if (f->m_next == next) break;  // never loop on a ring linked by mistake
    }
    m_next = next;
    next->m_prev = this;
    return 0;
}

bool VXFilter::FindByName(const wchar_t* name, VXFilter** out) {
    if (!out) return false;
    *out = nullptr;
    if (!name) return false;
    // Starts with this filter and looks only downstream; filters before it are not found.
    for (VXFilter* f = this; f; f = f->m_next) {
        if (std::wcscmp(f->m_name, name) == 0) {
            *out = f;
            return true;
        }
        if (f->m_next == this) break;
    }
    return false;
}

bool VXFilter::QueryInterface(const wchar_t*, void**) { return false; }

int VXFilter::SetFrameInfo(FrameInfo info) {
    m_info = info;
    return 1;
}

void VXFilter::SetCallback0(void* context, FilterCallbackFn fn) {
    // The context is stored before the function, so a thread that sees the new function through an
    // acquire load also sees its context.
    m_callbackContext[0].store(context, std::memory_order_release);
    m_callbackFn[0].store(fn, std::memory_order_release);
}
void VXFilter::SetErrorCallback(void* context, ErrorCallbackFn fn) {
    g_errorContext.store(context, std::memory_order_release);
    g_errorCallback.store(fn, std::memory_order_release);
}
void VXFilter::SetCallback2(void* context, FilterCallbackFn fn) {
    m_callbackContext[2].store(context, std::memory_order_release);
    m_callbackFn[2].store(fn, std::memory_order_release);
}
void VXFilter::SetCallback3(void* context, FilterCallbackFn fn) {
    m_callbackContext[3].store(context, std::memory_order_release);
    m_callbackFn[3].store(fn, std::memory_order_release);
}
void VXFilter::SetCallback1(void* context, FilterCallbackFn fn) {
    m_callbackContext[1].store(context, std::memory_order_release);
    m_callbackFn[1].store(fn, std::memory_order_release);
}

bool VXFilter::QualityNotify(bool, int64_t) { return false; }
void VXFilter::Start() {}
void VXFilter::Flush() {}
void VXFilter::ReservedA() {}
void VXFilter::Drain() {}
void VXFilter::ReservedB() {}
void VXFilter::ReservedC() {}
void VXFilter::ReservedD() {}
void VXFilter::ReservedE() {}

int VXShellBase::GetSplitMode(int* mode) {
    if (mode) *mode = 0;
    return 0;
}
int VXShellBase::DeliverFrame(CVideoFrame*) { return 0; }
