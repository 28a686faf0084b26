#include "mainproc/deinterlacer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "framework/worker_thread.h"
#include "kernels/artifact_reducer.h"
#include "kernels/motion_search.h"
#include "platform/platform.h"

namespace {

class SharedFieldSearch : public IFieldMotionSearch {
  public:
    void SetTeam(CWorkerTeam* team) override {
        m_team = team;
        PrepareTeam();
    }
    void Allocate(int width, int height) override {
        m_parallel = false;
        if (!m_context.Allocate(width, height, 128, 0)) throw std::bad_alloc();
        PrepareTeam();
    }
    void Search(const uint8_t* reference, const uint8_t* current, int stride,
                FieldVector* vectors) override {
        const int count = m_context.m_blockCount;
        if (!m_context.m_allocated || stride != m_context.m_width) {
            for (int i = 0; i < count; ++i) vectors[i] = FieldVector{0, 0};
            return;
        }
        m_context.m_pReference = reference;
        m_context.m_pCurrent = current;
        if (m_parallel) {
            m_team->Run(&Measure, this);
            m_pass.ChooseAnchor();
            m_pass.StartSweep();
            m_team->Run(&Sweep, this);
        } else {
            m_context.SelectAnchor();
            m_context.Sweep();
        }
        m_context.ProjectField();
        for (int i = 0; i < count; ++i)
            vectors[i] = {m_context.m_pBlocks[i].m_mvX, m_context.m_pBlocks[i].m_mvY};
    }

  private:
    void PrepareTeam() {
        m_parallel = false;
        if (m_team && m_team->Members() > 1 && m_context.m_allocated)
            m_parallel = m_pass.Prepare(m_team->Members());
    }
    static void Measure(void* self, int member, int members) {
        static_cast<SharedFieldSearch*>(self)->m_pass.MeasureRows(member, members);
    }
    static void Sweep(void* self, int member, int /*members*/) {
        static_cast<SharedFieldSearch*>(self)->m_pass.SweepRows(member);
    }

    MotionSearchContext m_context;
    ParallelMotionPass m_pass{m_context};
    CWorkerTeam* m_team = nullptr;
    bool m_parallel = false;
};

class SharedFieldReducer : public IFieldReducer {
  public:
    void SetSize(int width, int height) override {
        if (!m_reducer.SetSize(width, height)) throw std::bad_alloc();
    }
    void Release() override { m_reducer.SetSize(0, 0); }
    void ProcessFrame(uint8_t* y, uint8_t* u, uint8_t* v, const FieldReducerStrength& s,
                      int stride) override {
        m_reducer.ProcessFrame(
            y, u, v, ArtifactStrength{s.sharpness, s.deblocking, s.temporal, s.reserved}, stride);
    }

  private:
    CMotionArtifactReducer m_reducer;
};

inline int Align16(int v) { return (v + 15) & ~15; }
inline bool EvenIn(int v, int lo, int hi) { return v >= lo && v <= hi && (v & 1) == 0; }

// Pictures below this many pixels are done on the caller alone: a hand-over
// to the team costs more than their rows.
constexpr int64_t kTeamMinPixels = 64 * 1024;
constexpr int kMaxTeam = 8;

// Margins around each field's luma: one row above and below (the first and
// last line pair of a pass reach one line outside the field) and 16 bytes
// before and after (the direction taps reach two pixels past the row ends).
constexpr int kFieldPad = 16;

}  // namespace

std::unique_ptr<IFieldMotionSearch> MakeSharedFieldSearch() {
    return std::make_unique<SharedFieldSearch>();
}

std::unique_ptr<IFieldReducer> MakeSharedFieldReducer() {
    return std::make_unique<SharedFieldReducer>();
}

CDeinterlacer::CDeinterlacer()
    : m_kernels(GetDeinterlaceKernels()), m_search(MakeSharedFieldSearch()) {}

CDeinterlacer::~CDeinterlacer() {
    // The search may hold the team; it goes first.
    m_search.reset();
}

template <class Band>
void CDeinterlacer::ForRowBands(int rows, Band&& band) {
    if (!m_team || rows < 2 * m_team->Members()) {
        band(0, rows);
        return;
    }
    m_team->RunRowBands(rows, band);
}

void CDeinterlacer::SetMotionSearch(std::unique_ptr<IFieldMotionSearch> search) {
    m_search = std::move(search);
    // Sized with the buffers, which prepares it for the team.
    if (m_search && m_team) m_search->SetTeam(m_team.get());
}

void CDeinterlacer::SetFieldReducers(std::unique_ptr<IFieldReducer> top,
                                     std::unique_ptr<IFieldReducer> bottom) {
    m_reducerTop = std::move(top);
    m_reducerBottom = std::move(bottom);
}

void CDeinterlacer::Clear() {
    m_W = m_H = m_A = m_P = m_F = m_Bx = m_By = m_M = m_Wo = m_Ho2 = 0;
    m_heldPlanes.Release();
    m_previousOutput.Release();
    for (FieldPicture& f : m_fields) f = FieldPicture();
    m_maps = StaticMaps();
    m_staging.Release();
    m_workPicture.Release();
    m_workLuma = m_workV = m_workU = nullptr;
    m_output.Release();
    m_wovenPicture.Release();
    m_woven = DeintPicture();
    m_motionMap.Release();
    for (auto& v : m_fieldVectors) v.Release();
    m_fieldStored = m_hasHistory = m_fieldsLoaded = m_previousInOutput = false;
    m_buffersReady = false;
}

bool CDeinterlacer::SetFrameInfo(int width, int height, int outWidth, int outHeight) {
    // A refused size leaves nothing an old geometry could be driven with.
    Clear();
    if (!EvenIn(width, 16, kMaxSize) || !EvenIn(height, 4, kMaxSize) ||
        !EvenIn(outWidth, 0, kMaxSize) || !EvenIn(outHeight, 0, kMaxSize))
        return false;
    // Only the geometry is taken here: the buffers, the field search and the
    // field reducers are made by the first picture that needs them, so a
    // processor whose input is never deinterlaced pays nothing for them.
    m_W = width;
    m_H = m_fieldMode ? 2 * height : height;
    m_A = Align16(m_W);
    m_P = m_A + 32;
    m_F = Align16(m_H / 2);
    m_Bx = m_A / 16;
    m_By = m_F / 16;
    m_M = Align16(m_Bx);
    m_Wo = outWidth;
    m_Ho2 = m_fieldMode ? 2 * outHeight : outHeight;
    m_unjudged = true;
    // The reducers clean fields only with the HD post-filter on: they are
    // sized by the first frame that wants them. A new field size lets go of
    // the old one's buffers, so they start afresh as a resize would.
    if (m_W != m_reducerWidth || m_F != m_reducerHeight) {
        for (IFieldReducer* r : {m_reducerTop.get(), m_reducerBottom.get()})
            if (r) r->Release();
        m_reducerWidth = m_reducerHeight = 0;
    }
    // A larger picture may now want the team a smaller one went without.
    if (!m_team) m_teamTried = false;
    return true;
}

void CDeinterlacer::EnsureReducers() {
    if (m_reducerWidth == m_W && m_reducerHeight == m_F) return;
    if (m_reducerTop) m_reducerTop->SetSize(m_W, m_F);
    if (m_reducerBottom) m_reducerBottom->SetSize(m_W, m_F);
    m_reducerWidth = m_W;
    m_reducerHeight = m_F;
}

bool CDeinterlacer::EnsureBuffers() {
    if (m_buffersReady) return true;
    if (m_W == 0) return false;
    const int W = m_W, H = m_H, A = m_A, P = m_P, F = m_F, Bx = m_Bx, By = m_By, M = m_M;
    const size_t WH = static_cast<size_t>(W) * H, AF = static_cast<size_t>(A) * F;
    try {
        // Zeroed, so no history is ever uninitialised.
        vxp::AlignedBuffer<uint8_t> held(WH * 3 / 2, 16), prevOut(WH * 3 / 2, 16), staging, work,
            output, woven, motion(AF, 16);
        if (A != W) staging.Allocate(static_cast<size_t>(A) * H, 16);
        work.Allocate(static_cast<size_t>(H + 8) * P * 2, 16);
        // An output a field was already extracted into stays: the field may
        // be woven next.
        if (m_output.size() != WH * 3 / 2) output.Allocate(WH * 3 / 2, 16);
        woven.Allocate(static_cast<size_t>(m_Wo) * m_Ho2 * 3 / 2, 16);
        FieldPicture fields[4];
        const size_t lumaBytes = static_cast<size_t>(F + 2) * A + 2 * kFieldPad;
        const size_t chromaBytes = static_cast<size_t>(A / 2) * (F / 2);
        for (FieldPicture& f : fields) {
            f.storage.Allocate(lumaBytes + 2 * chromaBytes, 16);
            f.y = f.storage.data() + kFieldPad + A;
            f.u = f.storage.data() + lumaBytes;
            f.v = f.u + chromaBytes;
        }
        StaticMaps maps;
        const size_t mapBytes = static_cast<size_t>(M) * By;
        maps.storage.Allocate(5 * mapBytes, 16);
        maps.storage.Fill(255);
        maps.raw = maps.storage.data();
        maps.eroded = maps.raw + mapBytes;
        maps.prevRaw[0] = maps.eroded + mapBytes;
        maps.prevRaw[1] = maps.prevRaw[0] + mapBytes;
        maps.erodedSecond = maps.prevRaw[1] + mapBytes;
        vxp::AlignedBuffer<FieldVector> vectors[4];
        for (auto& v : vectors) v.Allocate(static_cast<size_t>(Bx) * By, 16);

        if (m_search) {
            m_search->SetTeam(m_team.get());
            m_search->Allocate(A, F);
        }

        m_heldPlanes = std::move(held);
        m_previousOutput = std::move(prevOut);
        for (int i = 0; i < 4; ++i) {
            m_fields[i] = std::move(fields[i]);
            m_fieldVectors[i] = std::move(vectors[i]);
        }
        m_maps = std::move(maps);
        m_staging = std::move(staging);
        m_workPicture = std::move(work);
        if (!output.empty()) m_output = std::move(output);
        m_wovenPicture = std::move(woven);
        m_motionMap = std::move(motion);
    } catch (const std::bad_alloc&) {
        // Nothing of this geometry can be trusted any more: the deinterlacer
        // stays empty and refuses every picture until it is sized again.
        Clear();
        return false;
    }
    m_workLuma = m_workPicture.data() + 4 * P + 16;
    m_workV = m_workPicture.data() + static_cast<size_t>(H + 8) * P + 4 * (P / 2) + 8;
    m_workU = m_workV + static_cast<size_t>(H + 8) * (P / 2);
    m_buffersReady = true;
    return true;
}

void CDeinterlacer::SetParam0(int mode) { m_param = (mode == 1 || mode == 2) ? mode : 0; }

void CDeinterlacer::SetFlags(int flags) {
    m_fieldMode = (flags & 8) != 0;
    Reset(false);
}

void CDeinterlacer::Reset(bool keep) {
    m_hasHistory = keep;
    if (!keep) m_unjudged = true;
    if (!keep && m_maps.prevRaw[0]) {
        const size_t mapBytes = static_cast<size_t>(m_M) * m_By;
        std::memset(m_maps.prevRaw[0], 255, mapBytes);
        std::memset(m_maps.prevRaw[1], 255, mapBytes);
    }
}

void CDeinterlacer::SetStrength(int value) { m_strength.deblocking = std::clamp(value, 0, 255); }

// ------------------------------------------------------------------ loading

void CDeinterlacer::LoadWorkPicture(const uint8_t* data, uint32_t format, int pitch) {
    const int W = m_W, H = m_H, cw = W / 2;
    const ptrdiff_t lumaSize = static_cast<ptrdiff_t>(pitch) * H;
    if (format == kFourccYUY2) {
        for (int r = 0; r < H; ++r) {
            const uint8_t* s = data + static_cast<ptrdiff_t>(r) * pitch * 2;
            uint8_t *y = WorkLuma(r), *u = WorkU(r), *v = WorkV(r);
            for (int x = 0; x < cw; ++x) {
                y[2 * x] = s[4 * x];
                y[2 * x + 1] = s[4 * x + 2];
                u[x] = s[4 * x + 1];
                v[x] = s[4 * x + 3];
            }
        }
        return;
    }
    for (int r = 0; r < H; ++r)
        std::memcpy(WorkLuma(r), data + static_cast<ptrdiff_t>(r) * pitch, W);
    if (format == kFourccNV12) {
        for (int j = 0; j < H / 2; ++j) {
            const uint8_t* s = data + lumaSize + static_cast<ptrdiff_t>(j) * pitch;
            uint8_t *u = WorkU(2 * j), *v = WorkV(2 * j);
            for (int x = 0; x < cw; ++x) {
                u[x] = s[2 * x];
                v[x] = s[2 * x + 1];
            }
            std::memcpy(WorkU(2 * j + 1), u, cw);
            std::memcpy(WorkV(2 * j + 1), v, cw);
        }
        return;
    }
    // Planar: the chroma planes follow the luma at the picture's own pitch.
    const uint8_t* first = data + lumaSize;
    const uint8_t* second = data + lumaSize * 5 / 4;
    const uint8_t* srcV = format == kFourccYV12 ? first : second;
    const uint8_t* srcU = format == kFourccYV12 ? second : first;
    const int cp = pitch / 2;
    for (int j = 0; j < H / 2; ++j) {
        const uint8_t* sv = srcV + static_cast<ptrdiff_t>(j) * cp;
        const uint8_t* su = srcU + static_cast<ptrdiff_t>(j) * cp;
        std::memcpy(WorkV(2 * j), sv, cw);
        std::memcpy(WorkV(2 * j + 1), sv, cw);
        std::memcpy(WorkU(2 * j), su, cw);
        std::memcpy(WorkU(2 * j + 1), su, cw);
    }
}

// Deinterlacing outside the held blend reads the luma only as whole field
// rows and the chroma only one row per source row: for planar pictures those
// are the host's rows as they are, so nothing is copied.
void CDeinterlacer::ViewSource(const uint8_t* data, uint32_t format, int pitch) {
    const ptrdiff_t lumaSize = static_cast<ptrdiff_t>(pitch) * m_H;
    const uint8_t* first = data + lumaSize;
    const uint8_t* second = data + lumaSize * 5 / 4;
    m_view.y = data;
    m_view.yStride = pitch;
    m_view.v = format == kFourccYV12 ? first : second;
    m_view.u = format == kFourccYV12 ? second : first;
    m_view.chromaStride = pitch / 2;
}

uint8_t* CDeinterlacer::Process(const uint8_t* data, uint32_t format, int pitch, int width,
                                int height, bool keepTop, bool topFirst) {
    if (!data || m_W == 0 || width != m_W || height != m_H || pitch < m_W) return nullptr;
    if (format != kFourccYUY2 && format != kFourccYV12 && format != kFourccIYUV &&
        format != kFourccNV12)
        return nullptr;
    EnsureTeam();
    if (!EnsureBuffers()) return nullptr;
    if (m_rvhd && m_postFilter && (m_reducerTop || m_reducerBottom)) {
        try {
            EnsureReducers();
        } catch (const std::bad_alloc&) {
            Clear();
            return nullptr;
        }
    }
    TakeOutput();
    // A picture that is (or overlaps) our own output is copied first, as the
    // output is written while the picture is read.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = begin + static_cast<size_t>(pitch) * m_H * 3 / 2;
    const uintptr_t outBegin = reinterpret_cast<uintptr_t>(m_output.data());
    const bool overlapsOutput = begin < outBegin + m_output.size() && outBegin < end;
    // The held blend of the post-filter path reads the working picture's own
    // rows; every other path only whole field rows and one row per source
    // chroma row.
    const bool rowsOnly = !m_postFilter || m_param != 2;
    if (rowsOnly && !overlapsOutput && (format == kFourccYV12 || format == kFourccIYUV)) {
        ViewSource(data, format, pitch);
    } else {
        LoadWorkPicture(data, format, pitch);
        m_view.y = WorkLuma(0);
        m_view.yStride = m_P;
        m_view.u = WorkU(0);
        m_view.v = WorkV(0);
        m_view.chromaStride = m_P;  // every second working row
    }
    Analyse(keepTop, topFirst);
    return OutY();
}

// Made on the first deinterlaced picture, not at sizing: a processor that
// never deinterlaces keeps no threads for it.
void CDeinterlacer::EnsureTeam() {
    if (m_teamTried) return;
    m_teamTried = true;
    if (static_cast<int64_t>(m_W) * m_H < kTeamMinPixels) return;
    const int helpers = std::clamp(vxp::GetProcessorCount(), 1, kMaxTeam) - 1;
    if (helpers < 1) return;
    try {
        m_team = std::make_unique<CWorkerTeam>(helpers);
        if (m_search) m_search->SetTeam(m_team.get());
    } catch (const std::bad_alloc&) {
        // Without a team the caller does every row and search.
        if (m_search) m_search->SetTeam(nullptr);
        m_team.reset();
    }
}

// ------------------------------------------------------------------ analysis

// With `withMotion` the field motion map row of each field line is made as
// soon as both current lines are written, while they are still in cache.
void CDeinterlacer::SplitFields(bool withMotion) {
    const int half = m_H / 2;
    auto motionRow = [&](int j) {
        m_kernels.motionRow(m_motionMap.data() + static_cast<size_t>(j) * m_A,
                            FieldLine(kCurTop, j), FieldLine(kPrevTop, j), FieldLine(kCurBottom, j),
                            FieldLine(kPrevBottom, j), m_A);
    };
    ForRowBands(half, [&](int first, int last) {
        for (int j = first; j < last; ++j) {
            for (int f = 0; f < 2; ++f) {
                uint8_t* dst = FieldLine(f == 0 ? kCurTop : kCurBottom, j);
                std::memcpy(dst, m_view.y + static_cast<ptrdiff_t>(2 * j + f) * m_view.yStride,
                            m_W);
                // The block search and the last block column see the edge
                // pixel repeated, not stale bytes.
                std::memset(dst + m_W, dst[m_W - 1], m_A - m_W);
            }
            if (withMotion) motionRow(j);
        }
    });
    for (int j = half; j < m_F; ++j) {
        for (int f = 0; f < 2; ++f)
            std::memcpy(FieldLine(f == 0 ? kCurTop : kCurBottom, j),
                        FieldLine(f == 0 ? kCurTop : kCurBottom, half - 1), m_A);
        if (withMotion) motionRow(j);
    }
}

void CDeinterlacer::SearchFields() {
    const size_t count = static_cast<size_t>(m_Bx) * m_By;
    if (!m_search) {
        std::memset(m_fieldVectors[kCurTop].data(), 0, count * sizeof(FieldVector));
        std::memset(m_fieldVectors[kCurBottom].data(), 0, count * sizeof(FieldVector));
        return;
    }
    m_search->Search(m_fields[kPrevTop].y, m_fields[kCurTop].y, m_A,
                     m_fieldVectors[kCurTop].data());
    m_search->Search(m_fields[kPrevBottom].y, m_fields[kCurBottom].y, m_A,
                     m_fieldVectors[kCurBottom].data());
}

void CDeinterlacer::FieldMotionMap() {
    ForRowBands(m_F, [&](int first, int last) {
        for (int j = first; j < last; ++j)
            m_kernels.motionRow(m_motionMap.data() + static_cast<size_t>(j) * m_A,
                                FieldLine(kCurTop, j), FieldLine(kPrevTop, j),
                                FieldLine(kCurBottom, j), FieldLine(kPrevBottom, j), m_A);
    });
}

void CDeinterlacer::Analyse(bool keepTop, bool topFirst) {
    if (keepTop == topFirst) {
        std::swap(m_fields[kCurTop], m_fields[kPrevTop]);
        std::swap(m_fields[kCurBottom], m_fields[kPrevBottom]);
        m_fieldVectors[kCurTop].swap(m_fieldVectors[kPrevTop]);
        m_fieldVectors[kCurBottom].swap(m_fieldVectors[kPrevBottom]);
        const bool analyse = m_param == 0 || m_param == 1;
        const bool reduce = m_rvhd && m_postFilter && (m_reducerTop || m_reducerBottom);
        // The motion map can come with the split only when the previous fields
        // are final and the reducers will not change the current ones.
        const bool motionWithSplit = analyse && m_fieldsLoaded && !reduce;
        SplitFields(motionWithSplit);
        if (reduce) {
            if (m_reducerTop)
                m_reducerTop->ProcessFrame(m_fields[kCurTop].y, m_fields[kCurTop].u,
                                           m_fields[kCurTop].v, m_strength, m_A);
            if (m_reducerBottom)
                m_reducerBottom->ProcessFrame(m_fields[kCurBottom].y, m_fields[kCurBottom].u,
                                              m_fields[kCurBottom].v, m_strength, m_A);
        }
        // No frame has been loaded since the buffers were made: the first
        // frame is its own history, so it is judged unmoved.
        if (!m_fieldsLoaded) {
            for (int f = 0; f < 2; ++f)
                std::memcpy(m_fields[f + 2].storage.data(), m_fields[f].storage.data(),
                            m_fields[f].storage.size());
            m_fieldsLoaded = true;
        }
        if (analyse) {
            SearchFields();
            if (!motionWithSplit) FieldMotionMap();
            if (m_postFilter) {
                int most = 0;
                for (int f = 0; f < 2; ++f)
                    for (const FieldVector& v : m_fieldVectors[f])
                        most = std::max(most, std::max(std::abs(v.x), std::abs(v.y)));
                m_maxMotion = most;
            }
        }
        // Without a previous frame nothing is known about motion: every
        // block of this frame counts as moving, at the largest motion, so no
        // part of a moving first frame is woven.
        m_unjudged = !m_hasHistory;
        if (m_unjudged && analyse) m_motionMap.Fill(255);
        if (!m_hasHistory) {
            const size_t bytes = m_fieldVectors[kCurTop].size() * sizeof(FieldVector);
            std::memcpy(m_fieldVectors[kPrevTop].data(), m_fieldVectors[kCurTop].data(), bytes);
            std::memcpy(m_fieldVectors[kPrevBottom].data(), m_fieldVectors[kCurBottom].data(),
                        bytes);
        }
    }

    const int cw = m_W / 2, ch = m_H / 2;
    if (!m_postFilter) {
        // One chroma row per source chroma row.
        if (m_param == 2) {
            BlendOnTeam(OutY(), m_view.y, m_W, m_H, m_W, m_view.yStride);
            BlendOnTeam(OutU(), m_view.u, cw, ch, cw, m_view.chromaStride);
            BlendOnTeam(OutV(), m_view.v, cw, ch, cw, m_view.chromaStride);
        } else {
            InterpolateFrame(topFirst);
        }
    } else if (m_param == 2) {
        HeldBlend(keepTop);
    } else {
        InterpolateKeptField(keepTop, topFirst, m_param, m_hasHistory);
    }
    m_hasHistory = true;
    m_prevParam = m_param;
    m_prevPostFilter = m_postFilter;
}

// ------------------------------------------------------------------ interpolation

void CDeinterlacer::StaticBlockMap(bool fromTop, bool topFirst) {
    StaticBlockMap(fromTop, topFirst, m_maps.eroded);
}

void CDeinterlacer::StaticBlockMap(bool fromTop, bool topFirst, uint8_t* eroded) {
    int a, b;
    if (fromTop) {
        a = kCurTop;
        b = topFirst ? kPrevBottom : kCurBottom;
    } else {
        a = topFirst ? kCurTop : kPrevTop;
        b = kCurBottom;
    }
    BuildRawStaticMap(m_maps.raw, m_M, &m_fieldVectors[a].data()->x, &m_fieldVectors[b].data()->x,
                      m_Bx, m_By);
    ErodeStaticMap(eroded, m_maps.raw, m_maps.prevRaw[0], m_maps.prevRaw[1], m_M, m_Bx, m_By);
    // The map history still advances as usual; only this frame's decisions
    // are overruled.
    if (m_unjudged) std::memset(eroded, 0, static_cast<size_t>(m_M) * m_By);
    uint8_t* oldest = m_maps.prevRaw[1];
    m_maps.prevRaw[1] = m_maps.prevRaw[0];
    m_maps.prevRaw[0] = m_maps.raw;
    m_maps.raw = oldest;
}

int CDeinterlacer::PrecedingField(bool fromTop, bool topFirst) const {
    if (fromTop) return topFirst ? kPrevBottom : kCurBottom;
    return topFirst ? kCurTop : kPrevTop;
}

uint8_t* CDeinterlacer::InterpolationTarget() { return m_A == m_W ? OutY() : m_staging.data(); }

// Writes the rows of the parity opposite to the interpolating field: odd rows
// between top lines j and j + 1, or even rows between bottom lines j - 1 and j.
void CDeinterlacer::InterpolatePass(bool fromTop, int lineField,
                                    void (*row)(const DirectionalRowArgs&)) {
    const PassRows pass{fromTop, lineField, m_maps.eroded};
    InterpolatePasses(&pass, 1, row, false);
}

void CDeinterlacer::InterpolatePasses(const PassRows* passes, int count,
                                      void (*row)(const DirectionalRowArgs&), bool withChroma) {
    uint8_t* target = InterpolationTarget();
    const int cw = m_W / 2, ch = m_H / 2;
    ForRowBands(m_H / 2, [&](int first, int last) {
        // The chroma blend has as many rows as a pass (H / 2) and shares
        // nothing with it: it rides along rather than taking a hand-over of
        // its own.
        if (withChroma) {
            VerticalBlendRows(m_kernels, OutU(), m_view.u, cw, ch, cw, m_view.chromaStride, first,
                              last);
            VerticalBlendRows(m_kernels, OutV(), m_view.v, cw, ch, cw, m_view.chromaStride, first,
                              last);
        }
        for (int k = 0; k < count; ++k) {
            const PassRows& p = passes[k];
            const int src = p.fromTop ? kCurTop : kCurBottom;
            for (int j = first; j < last; ++j) {
                DirectionalRowArgs a;
                const int r = p.fromTop ? 2 * j + 1 : 2 * j;
                a.out = target + static_cast<size_t>(r) * m_A;
                a.upper = FieldLine(src, p.fromTop ? j : j - 1);
                a.lower = FieldLine(src, p.fromTop ? j + 1 : j);
                a.line = FieldLine(p.lineField, j);
                a.motion = m_motionMap.data() + static_cast<size_t>(j) * m_A;
                a.staticRow = p.eroded + static_cast<size_t>(j >> 4) * m_M;
                a.width = m_A;
                row(a);
            }
        }
    });
}

void CDeinterlacer::InterpolateFrame(bool topFirst) {
    // The two passes rebuild the rows of opposite parities from field lines
    // only, so they share one set of row bands (with the chroma), each with
    // its own static map.
    PassRows passes[2];
    for (int pass = 0; pass < 2; ++pass) {
        const bool fromTop = pass == 0 ? topFirst : !topFirst;
        uint8_t* eroded = pass == 0 ? m_maps.eroded : m_maps.erodedSecond;
        StaticBlockMap(fromTop, topFirst, eroded);
        // Each row mixes with its own field's line.
        passes[pass] = PassRows{fromTop, fromTop ? kCurBottom : kCurTop, eroded};
    }
    InterpolatePasses(passes, 2, m_kernels.frameRow, true);
    CopyStaging();
    WeaveBorders();
}

void CDeinterlacer::ReplaceLastInterpolatedRow(bool keepTop) {
    uint8_t* target = InterpolationTarget();
    if (keepTop)
        std::memcpy(target + static_cast<size_t>(m_H - 1) * m_A,
                    target + static_cast<size_t>(m_H - 2) * m_A, m_A);
    else
        std::memcpy(target, target + m_A, m_A);
}

void CDeinterlacer::InterpolateKeptField(bool keepTop, bool topFirst, int mode, bool history) {
    uint8_t* target = InterpolationTarget();
    const int kept = keepTop ? kCurTop : kCurBottom;
    ForRowBands(m_H / 2, [&](int first, int last) {
        for (int j = first; j < last; ++j)
            std::memcpy(target + static_cast<size_t>(2 * j + (keepTop ? 0 : 1)) * m_A,
                        FieldLine(kept, j), m_A);
    });
    if (mode == 1) {
        WeightedDirectionalField(keepTop, topFirst);
    } else {
        StaticBlockMap(keepTop, topFirst);
        InterpolatePass(keepTop, PrecedingField(keepTop, topFirst), m_kernels.fieldRow);
        ReplaceLastInterpolatedRow(keepTop);
    }
    CopyStaging();
    KeptFieldBorders(keepTop);
    TemporalSmooth(history);
    FieldChroma(keepTop);
}

void CDeinterlacer::WeightedDirectionalField(bool keepTop, bool topFirst) {
    // The spatial choice and the mix with the preceding field run fused; the
    // row replacement after them gives the same picture, and WeaveBorders
    // rewrites that row anyway.
    StaticBlockMap(keepTop, topFirst);
    InterpolatePass(keepTop, PrecedingField(keepTop, topFirst), m_kernels.weightedRow);
    ReplaceLastInterpolatedRow(keepTop);
}

void CDeinterlacer::CopyStaging() {
    if (m_A == m_W) return;
    ForRowBands(m_H, [&](int first, int last) {
        for (int r = first; r < last; ++r)
            std::memcpy(OutY() + static_cast<size_t>(r) * m_W,
                        m_staging.data() + static_cast<size_t>(r) * m_A, m_W);
    });
}

void CDeinterlacer::WeaveBorders() {
    const int W = m_W, H = m_H, last = H / 2 - 1;
    uint8_t* out = OutY();
    std::memcpy(out, FieldLine(kCurTop, 0), W);
    std::memcpy(out + W, FieldLine(kCurBottom, 0), W);
    std::memcpy(out + static_cast<size_t>(H - 2) * W, FieldLine(kCurTop, last), W);
    std::memcpy(out + static_cast<size_t>(H - 1) * W, FieldLine(kCurBottom, last), W);
    if (H < 5) return;
    for (int r = 2; r <= H - 3; ++r) {
        const uint8_t* own = FieldLine((r & 1) ? kCurBottom : kCurTop, r / 2);
        uint8_t* o = out + static_cast<size_t>(r) * W;
        o[0] = own[0];
        o[1] = own[1];
        o[W - 2] = own[W - 2];
        o[W - 1] = own[W - 1];
    }
}

// The rows and columns the direction kernels cannot rebuild (they rest on
// lines or pixels outside the field) come from the kept field alone: the
// average of the kept lines above and below, or the one kept line at the top
// or bottom of the picture. The field being replaced belongs to another
// moment, so nothing of it may show at the borders.
void CDeinterlacer::KeptFieldBorders(bool keepTop) {
    const int W = m_W, H = m_H, lines = H / 2;
    const int kept = keepTop ? kCurTop : kCurBottom;
    uint8_t* out = OutY();
    for (int j = 0; j < lines; ++j) {
        // Rebuilt row r lies between kept lines `above` and `above + 1`.
        const int r = keepTop ? 2 * j + 1 : 2 * j;
        const int above = keepTop ? j : j - 1;
        const uint8_t* up = above >= 0 ? FieldLine(kept, above) : nullptr;
        const uint8_t* lo = above + 1 < lines ? FieldLine(kept, above + 1) : nullptr;
        if (!up) up = lo;
        if (!lo) lo = up;
        uint8_t* o = out + static_cast<size_t>(r) * W;
        auto fill = [&](int x) { o[x] = static_cast<uint8_t>((up[x] + lo[x] + 1) >> 1); };
        if (j == 0 || j == lines - 1) {
            for (int x = 0; x < W; ++x) fill(x);
        } else {
            fill(0);
            fill(1);
            fill(W - 2);
            fill(W - 1);
        }
    }
}

// An unsmoothed output is the next call's previous output as it stands: the
// next call writes into the other buffer instead of copying this one.
void CDeinterlacer::TakeOutput() {
    if (!m_previousInOutput) return;
    m_output.swap(m_previousOutput);
    m_previousInOutput = false;
}

void CDeinterlacer::TemporalSmooth(bool history) {
    if (m_prevPostFilter && m_prevParam != 2 && m_maxMotion <= 10 && history)
        ForRowBands(m_H, [&](int first, int last) {
            const size_t at = static_cast<size_t>(first) * m_W;
            m_kernels.temporalRow(OutY() + at, m_previousOutput.data() + at, (last - first) * m_W);
        });
    else
        m_previousInOutput = true;
}

void CDeinterlacer::FieldChroma(bool keepTop) {
    const int cw = m_W / 2, s = keepTop ? 0 : 1;
    ForRowBands(m_H / 2, [&](int first, int last) { FieldChromaRows(s, cw, first, last); });
}

void CDeinterlacer::FieldChromaRows(int s, int cw, int first, int last) {
    for (int j = first; j < last; ++j) {
        // A working chroma row pair holds one source row twice, except for
        // YUY2, whose rows each have their own; the host's planar rows are
        // read where they are.
        const bool working = m_view.u == WorkU(0);
        const uint8_t* u =
            working ? WorkU(2 * j + s) : m_view.u + static_cast<ptrdiff_t>(j) * m_view.chromaStride;
        const uint8_t* v =
            working ? WorkV(2 * j + s) : m_view.v + static_cast<ptrdiff_t>(j) * m_view.chromaStride;
        std::memcpy(OutU() + static_cast<size_t>(j) * cw, u, cw);
        std::memcpy(OutV() + static_cast<size_t>(j) * cw, v, cw);
    }
}

void CDeinterlacer::HeldBlend(bool keepTop) {
    const int W = m_W, H = m_H, cw = W / 2, ch = H / 2;
    uint8_t* heldY = m_heldPlanes.data();
    uint8_t* heldV = heldY + static_cast<size_t>(W) * H;
    uint8_t* heldU = heldV + static_cast<size_t>(cw) * ch;
    // In a run of held calls only the kept field is refreshed.
    const bool run = m_prevParam == 2 && m_prevPostFilter && m_hasHistory;
    for (int parity = 0; parity < 2; ++parity) {
        if (run && (parity == 0 ? !keepTop : keepTop)) continue;
        for (int r = parity; r < H; r += 2)
            std::memcpy(heldY + static_cast<size_t>(r) * W, WorkLuma(r), W);
        for (int j = parity; j < ch; j += 2) {
            std::memcpy(heldV + static_cast<size_t>(j) * cw, WorkV(2 * j), cw);
            std::memcpy(heldU + static_cast<size_t>(j) * cw, WorkU(2 * j), cw);
        }
    }
    BlendOnTeam(OutY(), heldY, W, H, W, W);
    BlendOnTeam(OutU(), heldU, cw, ch, cw, cw);
    BlendOnTeam(OutV(), heldV, cw, ch, cw, cw);
}

void CDeinterlacer::BlendOnTeam(uint8_t* dst, const uint8_t* src, int width, int height,
                                int dstStride, int srcStride) {
    ForRowBands(height, [&](int first, int last) {
        VerticalBlendRows(m_kernels, dst, src, width, height, dstStride, srcStride, first, last);
    });
}

// ------------------------------------------------------------------ fields

uint8_t* CDeinterlacer::ConvertInput(const uint8_t* data, uint32_t format, int pitch, int width,
                                     int height, bool top) {
    if (!data || m_W == 0 || width != m_W || height != m_H || pitch < m_W) return nullptr;
    if (format != kFourccYUY2 && format != kFourccYV12 && format != kFourccIYUV &&
        format != kFourccNV12)
        return nullptr;
    // A field needs only the output picture, not the deinterlacing buffers.
    if (!m_buffersReady && m_output.empty()) {
        try {
            m_output.Allocate(static_cast<size_t>(m_W) * m_H * 3 / 2, 16);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    TakeOutput();
    const int W = m_W, H = m_H, cw = W / 2, s = top ? 0 : 1;
    const int rows = H / 2, chromaRows = H / 4;
    uint8_t* outY = OutY();
    uint8_t* outV = outY + static_cast<size_t>(W) * rows;
    uint8_t* outU = outV + static_cast<size_t>(cw) * chromaRows;
    if (format == kFourccYUY2) {
        const ptrdiff_t stride = static_cast<ptrdiff_t>(pitch) * 2;
        for (int i = 0; i < rows; ++i) {
            const uint8_t* src = data + (2 * i + s) * stride;
            uint8_t* y = outY + static_cast<size_t>(i) * W;
            for (int x = 0; x < W; ++x) y[x] = src[2 * x];
            if ((i & 1) == 0 && i / 2 < chromaRows) {
                uint8_t* u = outU + static_cast<size_t>(i / 2) * cw;
                uint8_t* v = outV + static_cast<size_t>(i / 2) * cw;
                for (int x = 0; x < cw; ++x) {
                    u[x] = src[4 * x + 1];
                    v[x] = src[4 * x + 3];
                }
            }
        }
        return outY;
    }
    for (int i = 0; i < rows; ++i)
        std::memcpy(outY + static_cast<size_t>(i) * W,
                    data + static_cast<ptrdiff_t>(2 * i + s) * pitch, W);
    const ptrdiff_t lumaSize = static_cast<ptrdiff_t>(pitch) * H;
    if (format == kFourccNV12) {
        // The interleaved U, V rows follow the luma at the picture's pitch.
        for (int i = 0; i < chromaRows; ++i) {
            const uint8_t* src = data + lumaSize + (2 * i + s) * static_cast<ptrdiff_t>(pitch);
            uint8_t* u = outU + static_cast<size_t>(i) * cw;
            uint8_t* v = outV + static_cast<size_t>(i) * cw;
            for (int x = 0; x < cw; ++x) {
                u[x] = src[2 * x];
                v[x] = src[2 * x + 1];
            }
        }
        return outY;
    }
    const uint8_t* first = data + lumaSize;
    const uint8_t* second = data + lumaSize * 5 / 4;
    const uint8_t* srcV = format == kFourccYV12 ? first : second;
    const uint8_t* srcU = format == kFourccYV12 ? second : first;
    const ptrdiff_t cp = pitch / 2;
    for (int i = 0; i < chromaRows; ++i) {
        std::memcpy(outV + static_cast<size_t>(i) * cw, srcV + (2 * i + s) * cp, cw);
        std::memcpy(outU + static_cast<size_t>(i) * cw, srcU + (2 * i + s) * cp, cw);
    }
    return outY;
}

const DeintPicture* CDeinterlacer::Weave(const DeintPicture& field, bool topFirst,
                                         bool blendChroma) {
    if (!m_fieldMode) return &field;
    if (m_W == 0 || m_Wo == 0 || m_Ho2 == 0 || !field.y || !field.u || !field.v ||
        field.width <= 0 || field.height <= 0 || field.pitch < field.width ||
        field.chromaPitch < field.width / 2)
        return nullptr;
    if (!EnsureBuffers()) return nullptr;
    const int Wo = m_Wo, cwo = Wo / 2;
    uint8_t* y = m_wovenPicture.data();
    uint8_t* v = y + static_cast<size_t>(Wo) * m_Ho2;
    uint8_t* u = v + static_cast<size_t>(cwo) * (m_Ho2 / 2);
    const int off = (m_fieldStored != topFirst) ? 0 : 1;
    // Only the part of the field that fits the woven picture is copied.
    const int cols = std::min(field.width, Wo), rows = std::min(field.height, m_Ho2 / 2);
    for (int i = 0; i < rows; ++i)
        std::memcpy(y + static_cast<size_t>(2 * i + off) * Wo,
                    field.y + static_cast<ptrdiff_t>(i) * field.pitch, cols);
    const int ccols = cols / 2, crows = std::min(field.height / 2, m_Ho2 / 4);
    for (int i = 0; i < crows; ++i) {
        const uint8_t* fu = field.u + static_cast<ptrdiff_t>(i) * field.chromaPitch;
        const uint8_t* fv = field.v + static_cast<ptrdiff_t>(i) * field.chromaPitch;
        if (!blendChroma) {
            std::memcpy(u + static_cast<size_t>(2 * i + off) * cwo, fu, ccols);
            std::memcpy(v + static_cast<size_t>(2 * i + off) * cwo, fv, ccols);
            continue;
        }
        // Each field's chroma row stands for both woven rows it spans.
        for (int k = 0; k < 2; ++k) {
            uint8_t* du = u + static_cast<size_t>(2 * i + k) * cwo;
            uint8_t* dv = v + static_cast<size_t>(2 * i + k) * cwo;
            if (!m_fieldStored) {
                std::memcpy(du, fu, ccols);
                std::memcpy(dv, fv, ccols);
            } else {
                for (int x = 0; x < ccols; ++x) {
                    du[x] = static_cast<uint8_t>((du[x] + fu[x] + 1) >> 1);
                    dv[x] = static_cast<uint8_t>((dv[x] + fv[x] + 1) >> 1);
                }
            }
        }
    }
    if (!m_fieldStored) {
        m_fieldStored = true;
        return nullptr;
    }
    m_fieldStored = false;
    m_woven.y = y;
    m_woven.u = u;
    m_woven.v = v;
    m_woven.width = Wo;
    m_woven.height = m_Ho2;
    m_woven.pitch = Wo;
    m_woven.chromaPitch = cwo;
    return &m_woven;
}

const DeintPicture* CDeinterlacer::WeaveField(const DeintPicture& field, bool topFirst) {
    return Weave(field, topFirst, false);
}

const DeintPicture* CDeinterlacer::WeaveFieldBlend(const DeintPicture& field, bool topFirst) {
    return Weave(field, topFirst, true);
}
