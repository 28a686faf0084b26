// The host-facing shell: the one object a host holds. It owns the chain of
// filters behind it and is reached entirely through its virtual operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "kvmirel/CVideoFrame.h"
#include "kvmirel/FrameInfo.h"
#include "kvmirel/VXFilter.h"
#include "kvmirel/VXTypes.h"

class CDispModeHandler;
class CStabilizer2;
class CDenoiser;
class CFastDenoiser;
class CSuperRes;
class CAutoLight;
class CKVMQ;
class CMirelProcess;
class IMirelProcess;
class IMirelProcessEx;
class IStabilizer2;
class IAutoLight;
class IKVLX3;
class IKVLX4;
class IDenoiser;
class IFastDenoiser;
class IKVMQ;
class ISuperRes;

// Held by the host and updated in place by QualityControl.
struct QualityState {
    int32_t m_level;        // 1 to 3
    int32_t m_allowLevel1;  // non-zero allows level 1
    int32_t m_measure;      // the host's measured value
    int32_t m_budget;       // what the measure is compared with
};

// Host contract:
// - Set the geometry with SetFrameSize and broadcast a consistent FrameInfo
//   (see FrameInfo.h) before feeding frames; frames that do not match it are
//   refused (0). In the field-pair entry the FrameInfo describes one field
//   (half the SetFrameSize height).
// - A host record points m_picture.m_buffer at a whole picture of the
//   SetFrameSize geometry (for planar formats pitch * height * 3 / 2 bytes).
//   The entries repoint the record at the library's pictures and rewrite its
//   header and times; the record never frees them. In processing mode 0 the
//   chroma of a planar YV12 picture whose pitch equals its width is set to
//   128 in the host's own buffer.
// - Set the callbacks before frames flow. The delivery callback may run on
//   library threads, several at once; it must not call back into the shell.
//   It signals m_hFree (VXSetEvent) of every record once it is done with it.
// - Delete the shell with delete; it stops every thread first.
class KVMIREL_API VXShell : public VXShellBase {
  public:
    VXShell(void* ignored, int workerCount);
    ~VXShell() override;

    // Refuses (0, nothing broadcast, geometry kept) an inconsistent FrameInfo.
    int SetFrameInfo(FrameInfo info) override;
    // Runs the chain on a record whose picture is already planar YV12 of the
    // broadcast size (pitch = width).
    int ProcessFrame(CVideoFrame* frame) override;
    // The main processor's and automatic lighting's answers, both asked.
    bool QualityNotify(bool kind, int64_t late) override;
    // Passed on to every filter in chain order.
    void Start() override;
    void Flush() override;
    void ReservedA() override;
    void Drain() override;
    void ReservedB() override;
    void ReservedC() override;
    void ReservedD() override;
    void ReservedE() override;

    int GetSplitMode(int* mode) override;
    // Calls the host's delivery callback (pair 0); with none set the record
    // is released at once.
    int DeliverFrame(CVideoFrame* frame) override;

    // ---- host operations ----
    // Converts the picture to planar YV12 and runs the chain.
    virtual int ProcessFrameConverted(CVideoFrame* frame, bool flip);
    // Deinterlaces the whole frame first; 0 when no picture results.
    virtual int ProcessFrameDeinterlaced(CVideoFrame* frame);
    // Sends the two fields as half-height frames of half the duration each,
    // the first-field parity first.
    virtual int ProcessFieldPair(CVideoFrame* frame);
    // Steps the host's quality level and reports the lateness (100 ns
    // units) to the filters; false for a null state.
    virtual bool QualityControl(bool kind, int64_t late, QualityState* state);
    // The geometry of the host's pictures: width and height even, 32..8192,
    // pitch >= width. Refused (0) otherwise, keeping the old values.
    virtual int SetFrameSize(int width, int height, int pitch);
    virtual int SetProcessingMode(int mode);
    virtual int SetSourceType(int type);
    virtual int SetDeinterlaceHint(int hint);
    virtual int SetReservedValue(int value);

    // ---- main processor and its contrast filters ----
    // Processing modes 1, 2 and 4: the processor's HD enhancement (with the
    // deinterlacer's film parameter for source type 3); other modes: none.
    virtual int EnableRVHD(bool on);
    // Source types 0 and 1 convert to fps; other types convert nothing.
    virtual int SetFrameRate(int fps);
    // half: the output is h / 2 rows high; given to the main processor and
    // to super-resolution. 0 when either refused it.
    virtual int SetOutputSize(int w, int h, bool half);
    virtual int GetOutputSize(int* width, int* height);
    virtual int SetStrengthA(int value);
    virtual int GetStrengthA(int* out);
    virtual int SetStrengthB(int value);
    virtual int GetStrengthB(int* out);
    virtual int SetDeinterlaceFlags(int flags);
    virtual int SetFilm24(int value);
    virtual int SetPostFlag(int value);
    virtual bool IsHD();
    virtual bool IsMotion();
    // An RGB picture of the SetFrameSize geometry as packed YUY2 of the same
    // size. The broadcast FrameInfo has that size, or with doubleHeight half
    // its height (one field of the picture); otherwise the picture is
    // refused (null). Other formats are returned as they are.
    virtual uint8_t* ConvertOutput(uint8_t* picture, uint32_t fourcc, bool flip, bool doubleHeight);
    // weave: the woven frame once both fields arrived (else null); otherwise
    // the record with a pitch that is a multiple of 16.
    virtual CVideoFrame* AlignOrWeave(CVideoFrame* frame, bool parity, bool weave);
    virtual int SetThreadMode(int mode);
    virtual int SetDumpName(const wchar_t* path);
    virtual int SetParamPair(int a, int b);
    virtual int SetMirelFlagA(bool value);
    virtual int SetMirelFlagB(bool value);
    virtual int SetMirelFlagC(bool value);
    virtual int SetMirelFlagD(bool value);

    // ---- automatic lighting ----
    // Sets the filter's own temporal denoise (on only while no denoiser is
    // on), then switches it; 0 when its first sizing failed.
    virtual int EnableAutoLight(bool on);
    virtual int IsAutoLightEnabled(bool* out);
    virtual int SetAutoLightStrength(int strength);
    virtual int GetAutoLightStrength(int* out);
    virtual int SetAutoLightGamma(int gamma);
    virtual int SetAutoLightMode(int mode);
    virtual int GetAutoLightMode(int* out);
    virtual int SetAutoLightFastMode(bool on);
    virtual int GetAutoLightFastMode(bool* out);
    virtual int SetAutoLightDenoise(bool on);
    // Both contrast filters of the main processor.
    virtual int EnableKVLX(bool on);
    virtual int IsKVLXEnabled(bool* out);
    virtual int SetKVLXStrength(int strength);
    virtual int GetKVLXStrength(int* out);
    virtual int SetKVLXReservedA(bool value);
    virtual int SetKVLXReservedB(bool value);

    // ---- wavelet denoiser ----
    // Switches the wavelet denoiser, then automatic lighting's own denoise
    // to the opposite; 0 when the denoiser refused.
    virtual int EnableDenoiser(bool on);
    // *out (when not null) and the result: whether it is asked to be on.
    virtual int IsDenoiserEnabled(bool* out);
    virtual int SetDenoiserStrength(int strength);
    virtual int SetDenoiserLumaSigma(float sigma);
    virtual int SetDenoiserChromaSigma(float sigma);
    virtual int SetDenoiserMix(int mix);
    virtual int SetDenoiserFlag(bool value);
    virtual int SetDenoiserThreadPriority(int priority);
    // Accepted; no effect (each returns 0).
    virtual int SetDenoiserReservedA(bool value);
    virtual int SetDenoiserReservedB(bool value);
    virtual int SetDenoiserReservedC(bool value);
    virtual int SetDenoiserReservedD(bool value);

    // ---- aspect stretch ----
    // Target aspect, non-linear percent (0: off), crop percent and balance;
    // taken at the next UpdateKVMQGeometry.
    virtual int SetKVMQGeometry(int aspectX, int aspectY, int percent, int cropPercent,
                                int balance);
    virtual int GetKVMQGeometry(int* aspectX, int* aspectY, int* percent, int* cropPercent,
                                int* balance);
    // The source's proportions (width x height); the crop follows the
    // chain's picture size.
    virtual int UpdateKVMQGeometry(int width, int height);
    // Replaces the size given to UpdateKVMQGeometry; -1 clears.
    virtual int SetKVMQSourceSize(int width, int height);
    virtual int IsKVMQNonLinear(bool* out);
    virtual int SetKVMQReserved(int a, int b, int c, int d);

    // ---- fast denoiser ----
    // Switches the fast denoiser on or off from the next frame, then
    // automatic lighting's own denoise to the opposite; the first switch on
    // sizes it for the broadcast geometry (0 when that fails).
    virtual int EnableFastDenoiser(bool on);
    // Spatial level 0 (temporal blend only) to 4 (strongest).
    virtual int SetFastDenoiserLevel(int level);

    // ---- stabiliser ----
    // Switched at the next frame; 0 when the first enable cannot size it.
    virtual int EnableStabilizer(bool on);
    virtual int IsStabilizerEnabled(bool* out);
    // 0 none, 4 rotation and translation, other values translation only.
    virtual int SetStabilizerMode(int mode);
    // 0..100 (clamped): the crop margin; applies at the next Start.
    virtual int SetStabilizerStrength(int strength);

    // ---- super-resolution ----
    // Level 1..8 (more frames fused as it rises); on in processing mode 3
    // through EnableRVHD.
    virtual int SetSuperResLevel(int level);

    // Asks each filter from m_next on for the interface; *out null when none
    // answers.
    bool FindInterface(const wchar_t* name, void** out);

    CDispModeHandler* m_dispMode;
    CStabilizer2* m_stabilizer;
    CDenoiser* m_denoiser;
    CFastDenoiser* m_fastDenoiser;
    CSuperRes* m_superRes;
    CAutoLight* m_autoLight;
    CKVMQ* m_kvmq;
    CMirelProcess* m_mirel;
    IMirelProcess* m_pMirelProcess;
    IMirelProcessEx* m_pMirelProcessEx;
    IStabilizer2* m_pStabilizer2;
    IAutoLight* m_pAutoLight;
    IKVLX3* m_pKVLX3;
    IKVLX4* m_pKVLX4;
    IDenoiser* m_pDenoiser;
    IFastDenoiser* m_pFastDenoiser;
    IKVMQ* m_pKVMQ;
    ISuperRes* m_pSuperRes;
    std::atomic<int32_t> m_sourceType;
    std::atomic<int32_t> m_processingMode;  // read by GetSplitMode on filter threads
    int32_t m_deinterlaceHint;
    int32_t m_width;
    int32_t m_height;
    int32_t m_pitch;
    // A FrameInfo broadcast has completed for the geometry in m_info.
    bool m_chainSized;

  private:
    struct BorrowedPictures;
    // A delivered record whose picture is one of the shell's own (a field, a
    // deinterlaced or converted frame) goes to the host as a copy.
    CVideoFrame* CopyIfBorrowed(CVideoFrame* frame);
    // Runs the chain on frame, whose picture is lent by the shell.
    int ProcessLent(CVideoFrame* frame);
    BorrowedPictures* m_borrowed;

    bool EntryAccepts(const CVideoFrame* frame, int heightDivisor) const;
    bool EntryAccepts(const uint8_t* picture, int heightDivisor) const;
    void DestroyFilters();
};

extern "C" {
// Creates the shell. ignored is accepted and not used; *result (when not
// null) receives 0; workerCount sizes the worker teams that take one (0 or
// less: the processor count; at most 8). Throws std::bad_alloc.
KVMIREL_API VXShell* CreateVXShell(void* ignored, int* result, int workerCount);
}
