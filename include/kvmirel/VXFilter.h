// The base of the shell and of every filter of the chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <cwchar>

#include "kvmirel/FrameInfo.h"
#include "kvmirel/VXTypes.h"

class CVideoFrame;
class VXShellBase;

// Filters are linked into a singly walked chain with a back link. Every
// filter reaches the chain's root (the shell) through m_root for the root
// operations GetSplitMode and DeliverFrame. A host reaches a filter only
// through its virtual operations. The polymorphic public classes keep
// default visibility so that a host's type checks (RTTI, sanitizers) see
// the same type information as the library.
class KVMIREL_API VXFilter {
  public:
    // name: at most 63 wide characters (longer names are cut).
    explicit VXFilter(const wchar_t* name);
    // 1: the deleting destructor. A filter stops its own threads in its own
    // destructor.
    virtual ~VXFilter();
    VXFilter(const VXFilter&) = delete;
    VXFilter& operator=(const VXFilter&) = delete;

    // 2: links next behind this filter and gives it and its whole tail this
    // filter's root. 0 when linked, 1 for a null next.
    virtual int SetNext(VXFilter* next) final;
    // 3: this filter or the first following one whose name matches exactly
    // (case-sensitive). *out is cleared first; false for null arguments.
    virtual bool FindByName(const wchar_t* name, VXFilter** out) final;
    // 4: the filter's interface of that exact name; the base answers false.
    virtual bool QueryInterface(const wchar_t* name, void** out);
    // 5: the base stores info in m_info and returns 1.
    virtual int SetFrameInfo(FrameInfo info);
    // 6: works on the frame and passes it (or a record of its own) on. No
    // filter frees a record it was given or keeps its pointer afterwards.
    virtual int ProcessFrame(CVideoFrame* frame) = 0;
    // 7-11: callback pairs; only the shell's pair 0 is ever called (the host's
    // delivery callback). The error callback pair is process-wide.
    virtual void SetCallback0(void* context, FilterCallbackFn fn);
    virtual void SetErrorCallback(void* context, ErrorCallbackFn fn);
    virtual void SetCallback2(void* context, FilterCallbackFn fn);
    virtual void SetCallback3(void* context, FilterCallbackFn fn);
    virtual void SetCallback1(void* context, FilterCallbackFn fn);
    // 12: lateness of the output in 100 ns units; the base answers false.
    virtual bool QualityNotify(bool kind, int64_t late);
    // 13-20: lifecycle; the base does nothing.
    virtual void Start();
    virtual void Flush();
    virtual void ReservedA();
    virtual void Drain();
    virtual void ReservedB();
    virtual void ReservedC();
    virtual void ReservedD();
    virtual void ReservedE();

    const wchar_t* Name() const { return m_name; }

    VXShellBase* m_root;
    VXFilter* m_prev;
    VXFilter* m_next;
    // Read on filter threads while the host may set them: set them before
    // frames flow.
    std::atomic<void*> m_callbackContext[4];
    std::atomic<FilterCallbackFn> m_callbackFn[4];
    wchar_t m_name[64];
    FrameInfo m_info;
};

// The chain's root: the operations every filter reaches through m_root.
class KVMIREL_API VXShellBase : public VXFilter {
  public:
    explicit VXShellBase(const wchar_t* name) : VXFilter(name) {}
    // Writes 1 when filters should keep an unprocessed copy of the picture
    // for a split view, else 0. The result carries nothing.
    virtual int GetSplitMode(int* mode);
    // Hands a finished frame to the host; the base does nothing.
    virtual int DeliverFrame(CVideoFrame* frame);
};
