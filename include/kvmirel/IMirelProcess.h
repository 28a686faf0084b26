// The main frame processor's interfaces. A host finds them with
// QueryInterface(L"IMirelProcess", ...) and (L"IMirelProcessEx", ...).
#pragma once

#include <cstdint>

class CVideoFrame;

// Settings take effect with the next frame. Setters return 1 (0 for a
// refused value or a failed re-sizing). Picture data arguments and results
// point at a whole 4:2:0 or packed picture; a null result means the picture
// could not be produced. The operations that have a plain answer here
// answer as an absent processor would; the processor overrides all of them.
class IMirelProcess {
  public:
    // Processing mode 1..4: 2 selects the double-precision contrast filter,
    // 3 the conversion-only frame path, 4 couples strength A and HD
    // enhancement to the skin-protected contrast filter.
    virtual int SetMode(int) { return 0; }
    // Non-zero: HD enhancement only for pictures of at most 720 x 576.
    virtual int SetSDOnly(int) { return 0; }
    // Target frame rate in frames per second; 0 converts nothing.
    virtual int SetFrameRate(int) { return 0; }
    // Only 1 switches the 24 fps film rule (and below the divider) on.
    virtual int SetFilm24(int) { return 0; }
    virtual int SetPostFlag(int) { return 0; }
    virtual int EnableRVHD(bool) { return 0; }
    // Re-sizes the processor for the output size (even, > 0).
    virtual int SetOutputSize(int, int) { return 0; }
    virtual int GetOutputSize(int*, int*) { return 0; }
    virtual int SetStrengthA(int) { return 0; }
    virtual int GetStrengthA(int*) { return 0; }
    virtual int SetStrengthB(int) { return 0; }
    virtual int GetStrengthB(int*) { return 0; }
    virtual int SetDeinterlaceFlags(int) { return 0; }
    virtual int SetDeinterlaceParam(int value) = 0;
    virtual int EnablePostFilter(bool on) = 0;
    // Frame-rate conversion is on.
    virtual bool IsMotion() { return false; }
    // HD enhancement is in force.
    virtual bool IsHD() = 0;
    // A progressive planar YV12 picture of the frame, or null. The picture
    // has the input size; in field mode, where the input size is one
    // field's, it is refused (null).
    virtual uint8_t* DeinterlaceFrame(uint8_t* data, uint32_t fourcc, int pitch, bool keepTop,
                                      bool topFirst) = 0;
    virtual int ResetDeinterlacer(bool keep) = 0;
    // The picture as planar YV12 of the input size (the input itself when
    // it already is), or null for a format that cannot be converted.
    virtual uint8_t* ConvertIn(uint8_t* data, uint32_t fourcc, int pitch, bool flip) = 0;
    // An RGB picture of the input size as packed YUY2 (other formats: the
    // data itself); with double, the picture and the result have twice the
    // input height's rows (the input size is then one field's).
    virtual uint8_t* ConvertOut(uint8_t*, uint32_t, int, bool, bool) { return nullptr; }
    // Two successive field records woven into one frame: null for the first
    // field of a pair, the woven frame for the second.
    virtual CVideoFrame* WeaveFieldBlend(CVideoFrame*, bool) { return nullptr; }
    virtual CVideoFrame* WeaveField(CVideoFrame*, bool) { return nullptr; }
    // The record itself when its pitch is a multiple of 16, else a repacked
    // copy owned by the processor (valid until the next call); null for a
    // record that does not describe a picture.
    virtual CVideoFrame* AlignFrame(CVideoFrame*) { return nullptr; }
    // One field (top: rows 0, 2, 4, ...) of a frame of both fields as a
    // planar YV12 picture of the input size, or null. The input size is one
    // field's; without field mode the frame is refused (null).
    virtual uint8_t* DeinterlaceField(uint8_t* data, uint32_t fourcc, int pitch, bool top) = 0;

  protected:
    ~IMirelProcess() = default;
};

class IMirelProcessEx {
  public:
    // Deleting through this interface deletes the whole processor; the shell
    // owns it, so a host never does.
    virtual ~IMirelProcessEx() = default;
    // Accepted; no effect.
    virtual int SetParamPair(int, int) { return 1; }
    virtual int SetFlagA(bool) { return 1; }
    virtual int SetFlagB(bool) { return 1; }
    virtual int SetFlagC(bool) { return 1; }
    virtual int SetFlagD(bool) { return 1; }
    virtual int SetName(const wchar_t*) { return 1; }
    // 1: the single-processor enhancement, 2: the multi-processor one,
    // anything else: as the processor topology says.
    virtual int SetThreadMode(int) { return 0; }
};
