// The field deinterlacer of the main processor: whole-frame deinterlacing of
// an interlaced host picture into planar YV12, field extraction, and weaving
// of two half-height field frames back into one frame.
//
// It is a plain member of its owner and takes no locks; every call comes from
// the thread that drives the chain. Pictures of a useful size are split over a
// team of its own (the caller and pool threads): the field searches as
// wavefronts, the row kernels as bands of rows. Every byte is the one the
// caller alone would write, for any team size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mainproc/deinterlace_kernels.h"
#include "platform/aligned_buffer.h"

class CWorkerTeam;

// One block vector of the field motion search, (x, y) in pixels.
struct FieldVector {
    int x;
    int y;
};

// The field motion search: one search context shared by both field passes of
// a frame (each pass's projected field predicts the next). The owner plugs in
// the shared block motion search, sized for range 128 and border 0.
class IFieldMotionSearch {
  public:
    virtual ~IFieldMotionSearch() = default;
    // The team a search may split its passes over (null: none), given before
    // Allocate; the results must be those of the search alone.
    virtual void SetTeam(CWorkerTeam* team) { (void)team; }
    // Sizes the search for width x height fields (multiples of 16) and
    // discards its fields; may throw std::bad_alloc.
    virtual void Allocate(int width, int height) = 0;
    // One motion pass (anchor, both sweeps, projection) of the 16x16 blocks of
    // `current` against `reference`; writes (width / 16) x (height / 16)
    // vectors, row by row.
    virtual void Search(const uint8_t* reference, const uint8_t* current, int stride,
                        FieldVector* vectors) = 0;
};

// The strengths given to the field artefact reducers.
struct FieldReducerStrength {
    int sharpness;
    int deblocking;
    int temporal;
    int reserved;
};

// The motion-compensated artefact reducer run on each field when HD
// enhancement and the post filter are both on.
class IFieldReducer {
  public:
    virtual ~IFieldReducer() = default;
    virtual void SetSize(int width, int height) = 0;  // may throw std::bad_alloc
    // Gives up the buffers of the last size: the next SetSize starts afresh.
    virtual void Release() {}
    // Cleans the field in place; chroma stride is half the luma stride.
    virtual void ProcessFrame(uint8_t* y, uint8_t* u, uint8_t* v,
                              const FieldReducerStrength& strength, int stride) = 0;
};

// The shared 16x16 block motion search (range 128, border 0) as the field
// search: installed by default.
std::unique_ptr<IFieldMotionSearch> MakeSharedFieldSearch();
// The shared motion-compensated artefact reducer as a field reducer. It
// starts its own worker pool, so the owner installs it (one per parity).
std::unique_ptr<IFieldReducer> MakeSharedFieldReducer();

// A planar YV12 picture handed to or returned by the weaving operations.
struct DeintPicture {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int width = 0;
    int height = 0;
    int pitch = 0;        // luma row stride in bytes
    int chromaPitch = 0;  // chroma row stride in bytes
};

class CDeinterlacer {
  public:
    static constexpr uint32_t kFourccYUY2 = 0x32595559;  // 'Y','U','Y','2'
    static constexpr uint32_t kFourccYV12 = 0x32315659;  // 'Y','V','1','2'
    static constexpr uint32_t kFourccIYUV = 0x56555949;  // 'I','Y','U','V'
    static constexpr uint32_t kFourccNV12 = 0x3231564E;  // 'N','V','1','2'

    static constexpr int kMaxSize = 8192;

    CDeinterlacer();
    ~CDeinterlacer();
    CDeinterlacer(const CDeinterlacer&) = delete;
    CDeinterlacer& operator=(const CDeinterlacer&) = delete;

    // Collaborators, installed by the owner before SetFrameInfo. The shared
    // motion search is installed at construction; with a null search every
    // block vector counts as (0, 0). Without reducers the fields are not
    // cleaned.
    void SetMotionSearch(std::unique_ptr<IFieldMotionSearch> search);
    void SetFieldReducers(std::unique_ptr<IFieldReducer> top,
                          std::unique_ptr<IFieldReducer> bottom);
    // For tests: the kernel set every pass uses.
    void SetKernels(const DeinterlaceKernels& kernels) { m_kernels = kernels; }

    // width x height is the host picture (one field's height in field mode),
    // outWidth x outHeight the output size (used by weaving only; 0 leaves
    // weaving off). Sizes must be even, up to 8192, the width at least 16 and
    // the height at least 4; false refuses them and leaves the deinterlacer
    // empty. Only the geometry is taken: the buffers and the collaborators'
    // sizes are made by the first picture an entry is given. When that
    // fails the deinterlacer is left empty and every entry returns null.
    bool SetFrameInfo(int width, int height, int outWidth, int outHeight);

    void SetParam0(int mode);  // 0, 1 or 2; anything else counts as 0
    void SetFlags(int flags);  // bit value 8: field mode; clears the history
    void Reset(bool keep);
    void SetStrength(int value);  // deblocking strength, clamped to 0..255
    void SetRVHD(bool on) { m_rvhd = on; }
    void EnablePostFilter(bool on) { m_postFilter = on; }

    // Deinterlaces one interlaced frame (YUY2, YV12, IYUV or NV12; pitch in
    // pixels for YUY2, in bytes otherwise) into the planar YV12 output (Y,
    // then V, then U, tightly packed at the frame's width). Null for an
    // unsupported format, a null picture, or a picture whose size is not the
    // frame size (2 x height in field mode) or whose pitch is below the width;
    // the previous output is then left as it was.
    uint8_t* Process(const uint8_t* data, uint32_t format, int pitch, int width, int height,
                     bool keepTop, bool topFirst);
    // Extracts the top or bottom field of a YV12, IYUV, NV12 or YUY2 frame as a
    // half-height planar YV12 picture (luma, then V, then U, tightly packed).
    // Null on the same refusals as Process.
    uint8_t* ConvertInput(const uint8_t* data, uint32_t format, int pitch, int width, int height,
                          bool top);

    // Weaves two successive field pictures: without field mode returns
    // &field; for the first field of a pair stores it and returns null; for
    // the second returns the woven picture (output width x twice the field
    // height). Only the part of the field inside the woven picture is copied.
    const DeintPicture* WeaveField(const DeintPicture& field, bool topFirst);
    // As WeaveField, but the two fields' chroma are averaged instead of
    // interleaved.
    const DeintPicture* WeaveFieldBlend(const DeintPicture& field, bool topFirst);

    // Geometry and state, for the owner and for tests.
    int Width() const { return m_W; }
    int Height() const { return m_H; }
    bool FieldMode() const { return m_fieldMode; }
    bool HasHistory() const { return m_hasHistory; }
    bool FieldStored() const { return m_fieldStored; }
    int Param() const { return m_param; }
    int MaxMotion() const { return m_maxMotion; }
    int Deblocking() const { return m_strength.deblocking; }
    uint8_t* Output() { return m_output.data(); }
    // The two previous raw static maps (block rows of MapStride bytes).
    const uint8_t* PreviousStaticMap(int i) const { return m_maps.prevRaw[i]; }
    int MapStride() const { return m_M; }
    int BlocksX() const { return m_Bx; }
    int BlocksY() const { return m_By; }

  private:
    struct FieldPicture {
        vxp::AlignedBuffer<uint8_t> storage;
        uint8_t* y = nullptr;  // A x F luma, stride A, with a margin row above and below
        uint8_t* u = nullptr;  // (A/2) x (F/2)
        uint8_t* v = nullptr;
    };
    // Static maps: raw of the current pass, eroded, and the raw maps of the
    // two previous passes.
    struct StaticMaps {
        vxp::AlignedBuffer<uint8_t> storage;
        uint8_t* raw = nullptr;
        uint8_t* eroded = nullptr;
        uint8_t* prevRaw[2] = {nullptr, nullptr};
        uint8_t* erodedSecond = nullptr;  // the second pass's, when both run at once
    };
    enum Field { kCurTop = 0, kCurBottom = 1, kPrevTop = 2, kPrevBottom = 3 };

    void Clear();
    // Makes the buffers and sizes the collaborators for the stored geometry;
    // false (and empty) when that fails.
    bool EnsureBuffers();
    // Sizes the reducers for the current fields when they differ.
    void EnsureReducers();
    void EnsureTeam();
    void LoadWorkPicture(const uint8_t* data, uint32_t format, int pitch);
    void ViewSource(const uint8_t* data, uint32_t format, int pitch);
    void Analyse(bool keepTop, bool topFirst);
    void SplitFields(bool withMotion);
    void SearchFields();
    void FieldMotionMap();

    uint8_t* WorkLuma(int row) { return m_workLuma + static_cast<ptrdiff_t>(row) * m_P; }
    uint8_t* WorkV(int row) { return m_workV + static_cast<ptrdiff_t>(row) * (m_P / 2); }
    uint8_t* WorkU(int row) { return m_workU + static_cast<ptrdiff_t>(row) * (m_P / 2); }
    uint8_t* FieldLine(int field, int line) {
        return m_fields[field].y + static_cast<ptrdiff_t>(line) * m_A;
    }
    uint8_t* OutY() { return m_output.data(); }
    uint8_t* OutV() { return m_output.data() + static_cast<size_t>(m_W) * m_H; }
    uint8_t* OutU() { return OutV() + static_cast<size_t>(m_W / 2) * (m_H / 2); }

    // Interpolation (see the kernels): the static map of one pass, the frame
    // variant, the kept-field variant and their helpers.
    void StaticBlockMap(bool fromTop, bool topFirst);
    // The same into `eroded` instead of the usual map.
    void StaticBlockMap(bool fromTop, bool topFirst, uint8_t* eroded);
    int PrecedingField(bool fromTop, bool topFirst) const;
    uint8_t* InterpolationTarget();
    void InterpolatePass(bool fromTop, int lineField, void (*row)(const DirectionalRowArgs&));
    // One interpolation pass: the field it rebuilds from, the field of the
    // line it mixes with, and its static map.
    struct PassRows {
        bool fromTop;
        int lineField;
        const uint8_t* eroded;
    };
    // The passes in one set of row bands; with `withChroma` the rows of the
    // chroma blend (from the view into the output) come in the same bands.
    void InterpolatePasses(const PassRows* passes, int count,
                           void (*row)(const DirectionalRowArgs&), bool withChroma);
    void ReplaceLastInterpolatedRow(bool keepTop);
    void InterpolateFrame(bool topFirst);
    void InterpolateKeptField(bool keepTop, bool topFirst, int mode, bool history);
    void WeightedDirectionalField(bool keepTop, bool topFirst);
    void CopyStaging();
    void WeaveBorders();
    void KeptFieldBorders(bool keepTop);
    void TemporalSmooth(bool history);
    void TakeOutput();
    void FieldChroma(bool keepTop);
    void FieldChromaRows(int parity, int chromaWidth, int first, int last);
    void BlendOnTeam(uint8_t* dst, const uint8_t* src, int width, int height, int dstStride,
                     int srcStride);
    void HeldBlend(bool keepTop);
    const DeintPicture* Weave(const DeintPicture& field, bool topFirst, bool blendChroma);

    // Runs band(first, last) over contiguous bands of [0, rows) on the team,
    // or once over all rows without one.
    template <class Band>
    void ForRowBands(int rows, Band&& band);

    DeinterlaceKernels m_kernels;
    std::unique_ptr<CWorkerTeam> m_team;
    bool m_teamTried = false;
    bool m_buffersReady = false;
    // The field size the reducers were last given (0 x 0: none since they
    // were released).
    int m_reducerWidth = 0, m_reducerHeight = 0;
    std::unique_ptr<IFieldMotionSearch> m_search;
    std::unique_ptr<IFieldReducer> m_reducerTop, m_reducerBottom;

    int m_param = 0;
    int m_prevParam = 2;
    int m_maxMotion = 0;
    bool m_postFilter = false;
    bool m_prevPostFilter = false;
    FieldReducerStrength m_strength = {128, 96, 96, 0};
    bool m_fieldMode = false;
    bool m_fieldStored = false;
    bool m_hasHistory = false;
    bool m_rvhd = false;
    // The previous fields have held a loaded frame since SetFrameInfo.
    bool m_fieldsLoaded = false;
    // The fields in use have no previous frame to be judged against (the
    // first frame after sizing or a reset): every block counts as moving.
    bool m_unjudged = true;

    // Geometry (0 while empty).
    int m_W = 0, m_H = 0, m_A = 0, m_P = 0, m_F = 0, m_Bx = 0, m_By = 0, m_M = 0;
    int m_Wo = 0, m_Ho2 = 0;

    vxp::AlignedBuffer<uint8_t> m_heldPlanes;  // W x H luma, then V and U of (W/2) x (H/2)
    // The previous output's luma for the smoothing: a whole output-sized
    // buffer, which trades places with m_output when the previous output is
    // the unsmoothed picture last returned (m_previousInOutput).
    vxp::AlignedBuffer<uint8_t> m_previousOutput;
    bool m_previousInOutput = false;
    FieldPicture m_fields[4];
    StaticMaps m_maps;
    vxp::AlignedBuffer<uint8_t> m_staging;  // A x H, only when A != W
    vxp::AlignedBuffer<uint8_t> m_workPicture;
    uint8_t* m_workLuma = nullptr;
    uint8_t* m_workV = nullptr;
    uint8_t* m_workU = nullptr;
    // Where this call's frame rows are read: the working picture, or, for
    // planar pictures when only whole rows are needed, the host's own planes
    // (no copy). Chroma rows are the source chroma rows, one per two frame
    // rows.
    struct FrameView {
        const uint8_t* y = nullptr;
        const uint8_t* u = nullptr;
        const uint8_t* v = nullptr;
        int yStride = 0;
        int chromaStride = 0;
    };
    FrameView m_view;
    vxp::AlignedBuffer<uint8_t> m_output;
    vxp::AlignedBuffer<uint8_t> m_wovenPicture;
    DeintPicture m_woven;
    vxp::AlignedBuffer<uint8_t> m_motionMap;
    vxp::AlignedBuffer<FieldVector> m_fieldVectors[4];
};
