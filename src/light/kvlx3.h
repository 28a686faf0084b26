// Skin-protected contrast and saturation: a temporally smoothed tone curve
// from the active area's histogram and a radial chroma gamma around grey,
// applied as per-pixel deltas that are weakened in highlights and on skin.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>

#include "kvmirel/IKVLX3.h"
#include "kvmirel/VXFilter.h"
#include "framework/worker_thread.h"
#include "light/luma_histogram.h"
#include "platform/aligned_buffer.h"

namespace kvlx {

// The per-row pixel kernels. A table so that the C reference and the SSE2
// versions can be run side by side on the same input.
struct Kvlx3Kernels {
    // One chroma row of cw samples (luma row 2i, its U and V rows) gives the
    // skin weights of the 2 x cw luma pixels above it, written to both
    // mask rows.
    void (*skinMaskRow)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int cw,
                        uint8_t* mask0, uint8_t* mask1);
    // d[x] = lut[y[x]] - y[x]. Builds the deltas of the frame's luma table.
    void (*lumaDeltaRow)(const uint8_t* y, const uint8_t* lut, int16_t* d, int w);
    // The weakened luma deltas added to y in place. Builds the frame's
    // output table (one row per skin weight).
    void (*applyLumaRow)(uint8_t* y, const int16_t* d, const uint8_t* mask, int w);
    // y[x] = table[SkinWeight(mask[x]) * 256 + y[x]] in place, through the
    // 33 x 256 output table that applyLumaRow built for the frame.
    void (*mapLumaRow)(uint8_t* y, const uint8_t* mask, const uint8_t* table, int w);
    // One chroma row pair moved towards its table values in place, weakened
    // on skin. table is 256 x 256 [U][V], each entry U' | V' << 8; mask is
    // the luma mask row above the chroma row: sample j uses byte 2j.
    void (*chromaRow)(uint8_t* u, uint8_t* v, const uint16_t* table, const uint8_t* mask, int cw);
};

// Rows of the luma output table: one per skin weight 0..32.
constexpr int kSkinWeights = 33;

const Kvlx3Kernels& Kvlx3KernelsC();
const Kvlx3Kernels& Kvlx3KernelsSse2();
// The fastest the CPU has.
const Kvlx3Kernels& Kvlx3KernelsBest();

// Skin weight of a mask byte: 0 well inside the skin box, 32 away from it.
inline int SkinWeight(int mask) { return Clamp(136 - mask, 0, 32); }

// Spends the curve's slope budget on the levels low..high of a histogram
// of n samples, the most populated first: a level takes 0.3 more slope at a
// time (its weight halved each time) up to the cap; a level holding more
// than n/32 samples is set to slope 1 at once and lowers the cap by `step`
// (to no less than 1.6). Once every weight is under 1 the rest is spread
// over all 256 slopes. `cap` carries the lowered cap out.
void WaterFill(const int32_t* counts, int n, int low, int high, float budget, float* slopes,
               float* cap, float step);

// Gamma of the chroma tables for a strength 0..255 (1 to 1.45 to 1.75).
float ChromaGamma(int strength);

// The filter's state and per-frame work on three planes, without the
// filter plumbing. Process runs on its caller, one frame at a time; a large
// picture's pass runs on a team as well (the caller is member 0), whose go
// and done events order the pass against the frames before and after it.
// Within the pass the caller alone writes the state and the luma tables,
// and hands the tables over through m_tablesReady.
class Kvlx3Core {
  public:
    Kvlx3Core();
    ~Kvlx3Core();
    Kvlx3Core(const Kvlx3Core&) = delete;
    Kvlx3Core& operator=(const Kvlx3Core&) = delete;

    // Enhances a 4:2:0 picture in place (chroma planes half size, half
    // pitch). strength 1..255. Returns false and leaves the picture and the
    // state untouched when the geometry is unusable (width outside
    // 1..pitch, active area under 4 x 4 samples) or the work planes cannot
    // be allocated.
    bool Process(uint8_t* y, uint8_t* u, uint8_t* v, int width, int height, int pitch,
                 int strength);

    void SetKernels(const Kvlx3Kernels& k) { m_kernels = &k; }
    // At most `members` threads (the caller included) share a large
    // picture's rows from the next one on, for a caller whose other threads
    // keep processors busy meanwhile; 0: one per processor. Bytes do not
    // depend on it. A team of another size replaces the old one then.
    void SetTeamLimit(int members) { m_teamLimit = members; }

    // State, for the owner's diagnostics and for tests.
    int Level() const { return m_level; }
    const uint8_t* Lut() const { return m_lut; }
    const float* Curve() const { return m_curve; }
    const float* Smoothed() const { return m_smoothed; }
    const float* Slopes() const { return m_shape.slopes; }
    float Cap() const { return m_cap; }
    int PrevMean() const { return m_prevMean; }
    int Low() const { return m_shape.low; }
    int High() const { return m_shape.high; }
    const vxp::Rect& ActiveRect() const { return m_rect; }
    const LumaHistogram& Histogram() const { return m_histogram; }
    uint8_t TableU(int u, int v) const { return m_tableUV[u * 256 + v] & 0xFF; }
    uint8_t TableV(int u, int v) const { return m_tableUV[u * 256 + v] >> 8; }
    float TableGamma() const { return m_tableGamma; }
    const uint8_t* Mask() const { return m_mask.data(); }

    // The chroma tables for a strength; rebuilt only when its gamma changed.
    void BuildChromaTables(int strength);

  private:
    struct Frame {
        uint8_t *y, *u, *v;
        int strength;
    };
    // From the histogram and the bright count of the frame.
    void BuildLumaTable(int64_t bright, int strength);
    void BuildToneCurve(int n);
    // The output table of the luma lookup, from m_lut.
    void BuildLumaOut();
    // One pass over the frame, on the team for large pictures.
    void RunFrame(const Frame& f);
    // What team member `member` does in the pass: every member first takes
    // bands of the luma statistics as they come, and member 0 (the caller)
    // sums them in band order and builds the luma tables; every member then
    // takes chunks of rows as they come. Chroma rows need only the chroma
    // tables, so a chunk taken before the luma tables are ready gets its
    // mask and chroma at once and its luma once they are.
    void FramePass(const Frame& f, int member);
    // The skin masks and chroma of chroma rows [first, last) (and the mask
    // of a last luma row without chroma when `last` is the final one).
    void MaskAndChromaRows(const Frame& f, int first, int last);
    // The luma rows under chroma rows [first, last), and the last one
    // without chroma when `last` is the final one.
    void LumaRows(const Frame& f, int first, int last);

    // The threads that share the rows of large pictures, started on the
    // first one. Each chunk's work stands alone, and every row is measured
    // (its skin mask, the luma statistics) before any of it is written, so
    // any split gives the same bytes. The chroma tables are built before
    // the pass.
    std::unique_ptr<CWorkerTeam> m_team;
    int m_teamLimit = 0;
    int m_teamAsked = 0;                  // the members m_team was made for
    static constexpr int kChunkRows = 4;  // chroma rows a member takes at a time
    std::atomic<int> m_nextChunk{0};
    CProgressWord m_tablesReady;
    // The statistics of bands of luma rows, counted apart.
    static constexpr int kStatBands = 16;
    struct StatBand {
        int32_t counts[256];
        int64_t bright;
    };
    StatBand m_bands[kStatBands];
    std::atomic<int> m_nextBand{0};
    CProgressWord m_bandsDone;

    int32_t m_level = 0;
    float m_curve[256];
    float m_cap = 3.1f;
    int32_t m_prevMean = INT_MAX;
    int32_t m_width = 0, m_height = 0, m_pitch = 0;
    vxp::Rect m_rect{0, 0, 0, 0};
    LumaHistogram m_histogram;
    uint8_t m_lut[256];
    // Both new chroma values of a (U, V) pair in one entry, so a sample pair
    // costs one lookup.
    alignas(16) uint16_t m_tableUV[256 * 256];
    alignas(16) uint8_t m_lumaOut[kSkinWeights * 256];
    float m_smoothed[256];
    CurveShape<float> m_shape;  // the two power curves, limits and slopes
    float m_tableGamma = 0.0f;  // 0: no tables built yet
    vxp::AlignedBuffer<uint8_t> m_mask;
    const Kvlx3Kernels* m_kernels;
};

}  // namespace kvlx

// "VXF_KVLX3": embedded by its owners, who call ProcessFrame directly and
// answer "IKVLX3" for it. ProcessFrame never passes the frame on.
class CKVLX3 : public VXFilter, public IKVLX3 {
  public:
    CKVLX3();
    ~CKVLX3() override;

    bool QueryInterface(const wchar_t* name, void** out) override;
    // Enhances the frame's picture in place, with the sizes and pitch of
    // its header (chroma: half size, half pitch). 1 when the picture was
    // enhanced; 0 when it was left as it is (switched off, strength 0, no
    // frame or picture, width outside 1..pitch, an active area under 4 x 4
    // samples, or no memory for the work planes).
    int ProcessFrame(CVideoFrame* frame) override;
    // ProcessFrame with the switch and strength its owner took earlier, for
    // a frame it filters after the host may have changed them.
    int ProcessFrameAs(CVideoFrame* frame, bool enabled, int strength);

    // IKVLX3, in slot order. Changes take effect with the next frame.
    virtual int GetEnable(bool* out);
    virtual int SetEnable(bool on);
    virtual int GetStrength(int* out);
    // Clamps to 0..255; returns 1.
    virtual int SetStrength(int strength);
    // Accepted; no effect.
    virtual int ReservedA(bool value);
    virtual int ReservedB(bool value);
    using VXFilter::ReservedA;
    using VXFilter::ReservedB;

    const kvlx::Kvlx3Core& Core() const { return m_core; }
    kvlx::Kvlx3Core& Core() { return m_core; }

  private:
    // Written by the host's thread while a frame may be in flight; each
    // frame reads them once.
    std::atomic<bool> m_enabled{false};
    std::atomic<int> m_strength{128};
    kvlx::Kvlx3Core m_core;
};
