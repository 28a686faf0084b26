// CStabilizer2: camera-shake removal. While enabled every picture is copied
// into a slot of the engine's ring and the call returns; the engine thread
// measures, smooths and re-renders it and hands it back through
// OnEngineOutput, which copies it into one of this filter's own records and
// sends that on down the chain, 30 pictures later. A record that reached the
// host is reused only once the host has released it: the engine thread waits
// for it (giving up only for a flush or a stop). While off (or while the engine
// is not accepting: not started, or drained) frames pass through untouched.
//
// Threads: ProcessFrame and the VXFilter operations run on the chain's
// (host's) thread; OnEngineOutput and everything after it in the chain on
// the engine thread; both pass frames on under the forwarding lock, which
// the shell holds while it reconfigures the filters behind this one. The
// IStabilizer2 operations take m_lock. m_records is used by the engine
// thread only, and rebuilt only after the engine thread has been ended.
#pragma once

#include <atomic>

#include "framework/filter_enable.h"
#include "framework/host_records.h"
#include "framework/worker_thread.h"
#include "kvmirel/CVideoFrame.h"
#include "kvmirel/IStabilizer2.h"
#include "platform/aligned_buffer.h"
#include "stabilize/stabilizer_engine.h"

class CStabilizer2 : public VXEnableFilter, public IStabilizer2 {
  public:
    CStabilizer2();
    ~CStabilizer2() override;

    // IStabilizer2
    int GetEnable(bool* out) override;
    int SetMode(int mode) override;
    int SetEnable(bool on) override;
    int SetStrength(int strength) override;
    int SetParamPair(int a, int b) override;
    int SetFlag(bool value) override;

    // VXFilter
    bool QueryInterface(const wchar_t* name, void** out) override;
    int ProcessFrame(CVideoFrame* frame) override;
    void Flush() override;
    void Drain() override;

    // The engine's output callback (engine thread).
    static int OnEngineOutput(void* context, const uint8_t* unprocessed, const uint8_t* rendered,
                              int infoOffset, int64_t startTime, int64_t stopTime);

    CStabilizerEngine m_engine;
    CCriticalSection m_lock;
    // Output records: one for the engine thread plus two the host may hold.
    static constexpr int kOutputRecords = 3;
    CHostRecordPool m_records;
    int32_t m_mode;
    int32_t m_strength;
    int32_t m_width, m_height;
    int32_t m_slotPitch, m_slotHeight;
    int32_t m_slotInfoOffset;
    int32_t m_aspectX, m_aspectY;

  protected:
    void SizeFor(const FrameInfo& info) override;
    void StartBody() override;

  private:
    // A Start that could not run the engine: reported once, and the filter
    // switches itself off at the next frame.
    void FailStart();
    // The record's picture into slot picture dst; false when the record has
    // no picture of this filter's geometry.
    bool CopyIn(const CVideoFrame* frame, uint8_t* dst) const;

    // The settings the engine was last sized with.
    int32_t m_engineWidth, m_engineHeight, m_engineStrength;
    // The geometry changed while enabled: the engine is started again with
    // it at the next frame.
    std::atomic<bool> m_restartPending;
};
