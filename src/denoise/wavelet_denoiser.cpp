/*
 * Denoises a frame with luma and half-size chroma planes in place: each plane is loaded into a
 * padded wavelet pyramid, transformed, thinned out coefficient by coefficient, transformed back
 * and stored, and the luma is deringed at the end. SetSize must come first, as it allocates the
 * pyramids and per-member row buffers that Process uses. The row steps run through ForRows of a
 * transform, so the same code serves one caller or a team sharing the rows. Luma thresholds can
 * grow with an optional noise map, while chroma uses one threshold per plane.
 */
#include "denoise/wavelet_denoiser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "kernels/artifact_reducer.h"
#include "kernels/motion_search.h"

// Stays all zero until the first CWaveletDenoiser is constructed, so it must not be read before
// that.
uint16_t ReciprocalTable[65536];

namespace {

void BuildReciprocalTable() {
    // 65536 / 1 does not fit 16 bits, so entry 1 is capped at 65535, and entry 0 gets the same
    // value in place of a division by zero. From 2 on the quotients fit: 32768, 21845, 16384.
    ReciprocalTable[0] = ReciprocalTable[1] = 65535;
    for (int i = 2; i < 65536; ++i)
        ReciprocalTable[i] =
            static_cast<uint16_t>(std::nearbyint(65536.0f / static_cast<float>(i)));
}

// Whole units of a level-1 part (4 fraction bits), limited so that the
// squared magnitude of a pair fits 16 bits.
inline int WholeUnits(int16_t v) { return std::min(std::abs(v >> 4), 127); }

// Index into 0..n-1 of a plane mirrored about its edges with the edge
// sample repeated, folded again where the padding is wider than the plane.
inline int Fold(int i, int n) {
    // For n = 4 the indices 4, 5, 6, 7 give 3, 2, 1, 0, then 8 starts again at 0, and -1 gives 0.
    // The correction after the remainder is needed because % keeps the sign of a negative i.
    const int period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - 1 - i;
}

// Thresholds compared with 16-bit magnitudes, in 32 bits so that large
// sigmas cannot wrap them; the conversion is kept in range.
inline int32_t IntPart(float v) {
    // Written as a negated comparison because every comparison with NaN is false; converting NaN
    // or a value outside the int range would be undefined.
    if (!(v < 1.0e9f)) return 1000000000;  // also a NaN sigma
    return v > 0.0f ? static_cast<int32_t>(v) : 0;
}

}  // namespace

CWaveletDenoiser::CWaveletDenoiser() {
    // Built once: a second denoiser must not rewrite the table while the
    // first one's workers read it.
    static std::once_flag once;
    std::call_once(once, BuildReciprocalTable);
}

CWaveletDenoiser::~CWaveletDenoiser() = default;

// Rounds up to a multiple of 2^levels, so that each level can halve the size without a remainder,
// and then to at least 36. With 4 levels a size of 20 becomes 32 and then 48.
int CWaveletDenoiser::PaddedSize(int size, int levels) {
    const int unit = 1 << levels;
    int padded = (size + unit - 1) / unit * unit;
    while (padded < 36) padded += unit;
    return padded;
}

void CWaveletDenoiser::SetSize(FrameInfo info) { SetSize(info.m_bufferWidth, info.m_bufferHeight); }

void CWaveletDenoiser::SetSize(int width, int height) { SetSize(width, height, 1); }

void CWaveletDenoiser::SetSize(int width, int height, int members) {
    // Both sizes must be even because the chroma planes are half as wide and high. Unusable
    // arguments raise the same exception as a failed allocation, so callers have one failure to
    // handle.
    if (width < 2 || height < 2 || (width | height) & 1 || width > 16384 || height > 16384 ||
        members < 1)
        throw std::bad_alloc();
    const int pw = PaddedSize(width, m_levels), ph = PaddedSize(height, m_levels);
    const int cw = PaddedSize(width / 2, m_levels), ch = PaddedSize(height / 2, m_levels);
    // Everything is allocated into locals and only then moved into the members. If an allocation
    // throws, the denoiser keeps its former size and buffers and can still be used.
    CWaveletPyramid luma, chroma, chroma2;
    luma.SetSize(ph, pw, false);
    chroma.SetSize(ch, cw, false);
    if (ChromaTasks(members) > 1) chroma2.SetSize(ch, cw, false);
    vxp::AlignedBuffer<int32_t> noiseTerms(static_cast<size_t>(pw) / 2);
    vxp::AlignedBuffer<float> levelTerms(static_cast<size_t>(pw) / 4);
    // The other members' own rows: line buffers wide enough for the luma
    // (the chroma pyramid is narrower) and one row of thresholds each.
    std::unique_ptr<Member[]> others;
    if (members > 1) {
        luma.SizeTreeScratch();
        chroma.SizeTreeScratch();
        // One fewer than the number of members, because member 0 works with the denoiser's own
        // transform and term buffers.
        others.reset(new Member[members - 1]);
        for (int i = 0; i < members - 1; ++i) {
            others[i].m_lines.SetSize(std::max(pw, cw));
            others[i].m_noiseTerms.Allocate(static_cast<size_t>(pw) / 2);
            others[i].m_levelTerms.Allocate(static_cast<size_t>(pw) / 4);
        }
    }
    m_noiseTerms = std::move(noiseTerms);
    m_levelTerms = std::move(levelTerms);
    m_members = std::move(others);
    m_memberCount = members;
    m_lumaPyramid.Swap(luma);
    m_chromaPyramid.Swap(chroma);
    m_chromaPyramid2.Swap(chroma2);
    m_width = width;
    m_height = height;
    // The luma rows lie directly behind one another, and the chroma stride is taken as half of
    // this throughout.
    m_stride = width;
    m_paddedWidth = pw;
    m_paddedHeight = ph;
    m_chromaPaddedWidth = cw;
    m_chromaPaddedHeight = ch;
}

// Puts the denoiser's own transform back to a team of one, so that its row passes cover all rows
// without waiting for others.
CWaveletDenoiser::Part CWaveletDenoiser::Alone() {
    m_transform.SetTeam(0, 1, nullptr, nullptr);
    return Part{&m_transform, m_noiseTerms.data(), m_levelTerms.data()};
}

int CWaveletDenoiser::NoiseAt(int row, int col) const {
    if (!m_noiseMap) return 0;
    // Pyramid positions in the padding lie beyond the frame, so they take the noise of the nearest
    // edge pixel.
    row = std::clamp(row, 0, m_height - 1);
    col = std::clamp(col, 0, m_width - 1);
    return m_noiseMap[static_cast<size_t>(row) * m_stride + col];
}

void CWaveletDenoiser::Process(const WaveletFramePlanes& frame, const uint8_t* noiseMap) {
    Process(frame, noiseMap, nullptr);
}

void CWaveletDenoiser::Process(const WaveletFramePlanes& frame, const uint8_t* noiseMap,
                               CWorkerTeam* team) {
    if (m_width == 0 || !frame.y || !frame.u || !frame.v) return;
    m_noiseMap = noiseMap;
    // Capped by the member count given to SetSize, as only that many sets of buffers exist. A
    // larger team leaves its extra members idle.
    const int members = team ? std::min(team->Members(), static_cast<int>(m_memberCount)) : 1;
    if (members <= 1) {
        Part part = Alone();
        RunMember(frame, part, true);
    } else {
        // The pass state and the task counter are shared by all members, so both have to be reset
        // before any of them starts.
        m_passes.Reset();
        m_chromaTaken.store(0, std::memory_order_relaxed);
        struct Pass {
            CWaveletDenoiser* self;
            const WaveletFramePlanes* frame;
            int members;
            int chromaTasks;
        } pass{this, &frame, members, ChromaTasks(members)};
        // The context is a local struct, so this relies on Run returning only when every member
        // has finished.
        team->Run(
            [](void* context, int member, int) {
                const Pass* p = static_cast<const Pass*>(context);
                if (member >= p->members) return;
                CWaveletDenoiser* d = p->self;
                Part part{&d->m_transform, d->m_noiseTerms.data(), d->m_levelTerms.data()};
                // Member 0 keeps the pyramids' own line buffers.
                WaveletLineBuffers* lines = nullptr;
                if (member > 0) {
                    Member& m = d->m_members[member - 1];
                    // Each member's transform takes the kernels of the main one, so a row is
                    // computed alike whoever gets it.
                    m.m_transform.SetKernels(d->m_transform.Kernels());
                    part = Part{&m.m_transform, m.m_noiseTerms.data(), m.m_levelTerms.data()};
                    lines = &m.m_lines;
                }
                // The first members to come take the chroma tasks, each alone
                // through its pyramid's own line buffers (nobody else touches
                // that pyramid), and then join the luma's passes where they
                // have got to.
                for (;;) {
                    // The atomic increment hands each task number to exactly one member. Relaxed
                    // order is enough here, since only the number itself is exchanged.
                    const int task = d->m_chromaTaken.fetch_add(1, std::memory_order_relaxed);
                    if (task >= p->chromaTasks) break;
                    part.transform->SetTeam(0, 1, nullptr, nullptr);
                    // With a single task both chroma planes go one after the other through one
                    // pyramid. With two tasks they may run at the same moment, which is why the
                    // second plane then has a pyramid of its own.
                    if (p->chromaTasks == 1) {
                        d->DenoiseChromaPlane(p->frame->u, part, d->m_chromaPyramid);
                        d->DenoiseChromaPlane(p->frame->v, part, d->m_chromaPyramid);
                    } else if (task == 0) {
                        d->DenoiseChromaPlane(p->frame->u, part, d->m_chromaPyramid);
                    } else {
                        d->DenoiseChromaPlane(p->frame->v, part, d->m_chromaPyramid2);
                    }
                }
                // From here on all members go through the same sequence of passes in RunMember.
                // The chroma joins that sequence only when there were no separate chroma tasks.
                part.transform->SetTeam(member, p->members, &d->m_passes, lines);
                d->RunMember(*p->frame, part, p->chromaTasks == 0);
            },
            &pass);
        // Methods such as ThresholdChroma and MagnitudeMaps use this transform directly, so it
        // must not stay bound to the team.
        m_transform.SetTeam(0, 1, nullptr, nullptr);
    }
    m_deringQp = 8;
    // The deringing of a block reads the blocks before it as they are once
    // deringed, so it stays one pass in raster order.
    DeringLuma(frame.y);
}

void CWaveletDenoiser::RunMember(const WaveletFramePlanes& frame, Part& part, bool chroma) {
    CDualTreeWavelet& t = *part.transform;
    const bool preFilter = m_preFilter && frame.savedLuma && frame.residual;
    // The copy must be complete before the pre-filter runs, since that reads the untouched pixels
    // from savedLuma while it overwrites the plane.
    if (frame.savedLuma)
        t.ForRows(m_height, [&](int first, int last) {
            std::memcpy(frame.savedLuma + static_cast<size_t>(first) * m_stride,
                        frame.y + static_cast<size_t>(first) * m_stride,
                        static_cast<size_t>(last - first) * m_stride);
        });
    if (preFilter)
        t.ForRows(m_height, [&](int first, int last) {
            PreFilterRows(frame.y, frame.savedLuma, frame.residual, first, last);
        });
    if (chroma) {
        DenoiseChromaPlane(frame.u, part, m_chromaPyramid);
        DenoiseChromaPlane(frame.v, part, m_chromaPyramid);
    }
    DenoiseLuma(frame.y, part);
}

void CWaveletDenoiser::PreFilter(uint8_t* luma, const uint8_t* src, int16_t* residual) const {
    PreFilterRows(luma, src, residual, 0, m_height);
}

// Filters rows first..last-1 with a 3x3 kernel and records what was removed. src must be a
// different buffer from luma, or the filter would read neighbours it has already changed. The
// one-pixel border is left unfiltered and its residual is set to 0.
void CWaveletDenoiser::PreFilterRows(uint8_t* luma, const uint8_t* src, int16_t* residual,
                                     int first, int last) const {
    const int w = m_width, h = m_height, s = m_stride;
    const bool plain = m_lumaSigma < 5.0f;
    if (first == 0) std::memset(residual, 0, static_cast<size_t>(s) * sizeof(int16_t));
    if (last == h)
        std::memset(residual + static_cast<size_t>(h - 1) * s, 0,
                    static_cast<size_t>(s) * sizeof(int16_t));
    for (int y = std::max(first, 1); y < std::min(last, h - 1); ++y) {
        const uint8_t* n = src + static_cast<size_t>(y - 1) * s;
        const uint8_t* c = n + s;
        const uint8_t* so = c + s;
        uint8_t* out = luma + static_cast<size_t>(y) * s;
        int16_t* res = residual + static_cast<size_t>(y) * s;
        res[0] = 0;
        res[w - 1] = 0;
        for (int x = 1; x < w - 1; ++x) {
            // The weights add up to 32 + 4 * 6 + 4 * 2 = 64, so a flat area keeps its value. A
            // lone 164 among pixels of 100 becomes 132.
            const int f = (32 * c[x] + 6 * (n[x] + so[x] + c[x - 1] + c[x + 1]) +
                           2 * (n[x - 1] + n[x + 1] + so[x - 1] + so[x + 1])) >>
                          6;
            const int filtered = std::min(f, 255);
            const int d = c[x] - filtered;
            out[x] = static_cast<uint8_t>(filtered);
            // From a luma sigma of 5 on, the residual is stored enlarged by a sixteenth: a
            // difference of 32 is kept as 34.
            res[x] = static_cast<int16_t>(plain ? d : (17 * d) >> 4);
        }
    }
}

void CWaveletDenoiser::LoadPlane(CWaveletPyramid& p, const uint8_t* src, int width, int height,
                                 int stride) const {
    LoadRows(p, src, width, height, stride, 0, p.m_height);
}

// Fills pyramid rows with pixels times 16, that is with 4 fraction bits, so 255 becomes 4080. Rows
// and columns beyond the plane mirror it, which avoids an artificial edge at the padding.
void CWaveletDenoiser::LoadRows(CWaveletPyramid& p, const uint8_t* src, int width, int height,
                                int stride, int first, int last) const {
    const int pw = p.m_width;
    for (int r = first; r < last; ++r) {
        const uint8_t* s = src + static_cast<size_t>(Fold(r, height)) * stride;
        int16_t* d = p.m_input->FixedRow(r);
        for (int c = 0; c < width; ++c) d[c] = static_cast<int16_t>(s[c] * 16);
        for (int c = width; c < pw; ++c) d[c] = static_cast<int16_t>(s[Fold(c, width)] * 16);
    }
}

// Writes only the real width, and callers pass only real rows, so the padding is dropped here.
void CWaveletDenoiser::StoreRows(const CWaveletPyramid& p, uint8_t* dst, int width, int stride,
                                 int first, int last) const {
    for (int r = first; r < last; ++r) {
        const int16_t* s = p.m_output->FixedRow(r);
        uint8_t* d = dst + static_cast<size_t>(r) * stride;
        // The + 1 cancels the downward bias of the fixed-point filters.
        for (int c = 0; c < width; ++c)
            d[c] = static_cast<uint8_t>(std::clamp((s[c] >> 4) + 1, 0, 255));
    }
}

void CWaveletDenoiser::ThresholdChroma(CWaveletPyramid& p, int re, int im) const {
    ThresholdChromaRows(p, re, im, m_transform);
}

// Treats the trees re and im as the two parts of one coefficient. The threshold is a power, 2
// sigma squared: about 200 for a sigma of 10.
void CWaveletDenoiser::ThresholdChromaRows(CWaveletPyramid& p, int re, int im,
                                           const CDualTreeWavelet& t) const {
    const float root = 1.4142135f * m_chromaSigma;
    const float T = root * root;
    const int32_t fixedT = IntPart(T);
    CWaveletPlane& a = p.m_trees[re];
    CWaveletPlane& b = p.m_trees[im];
    const WaveletKernels& k = t.Kernels();
    t.ForRows(p.m_floatHeight, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            k.thresholdFloatRow(a.FloatRow(r), b.FloatRow(r), p.m_floatWidth, T);
    });
    const int H = p.m_height, W = p.m_width;
    t.ForRows(H, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            // In the upper half only the right part of a fixed-point row is processed: its
            // top-left quadrant is carried on by the float planes, which the pass above has
            // covered.
            const int c0 = r < H / 2 ? W / 2 : 0;
            k.thresholdFixedRow(a.FixedRow(r) + c0, b.FixedRow(r) + c0, W - c0, fixedT);
        }
    });
}

// Overwrites the plane with its denoised form. The thresholds must lie between Forward and
// Inverse, and p is busy until the rows are stored, so two planes can share a pyramid only one
// after the other.
void CWaveletDenoiser::DenoiseChromaPlane(uint8_t* plane, Part& part, CWaveletPyramid& p) {
    CDualTreeWavelet& t = *part.transform;
    const int w = m_width / 2, h = m_height / 2;
    t.ForRows(p.m_height, [&](int r0, int r1) { LoadRows(p, plane, w, h, m_stride / 2, r0, r1); });
    t.Forward(p, m_levels, p.m_height, p.m_width);
    ThresholdChromaRows(p, 0, 2, t);
    ThresholdChromaRows(p, 1, 3, t);
    t.Inverse(p, m_levels, p.m_height, p.m_width);
    t.ForRows(h, [&](int r0, int r1) { StoreRows(p, plane, w, m_stride / 2, r0, r1); });
}

void CWaveletDenoiser::MagnitudeMaps(CWaveletPyramid& p, int re, int im) const {
    MagnitudeMapRows(p, re, im, m_transform);
}

// Writes the squared magnitudes of a tree pair into the pyramid's scratch plane, where the shrink
// steps read them. The coefficients change during shrinking but the maps do not, so a finer level
// never alters what a coarser one sees. There is one scratch plane, so a pair must be fully shrunk
// before the next is mapped.
void CWaveletDenoiser::MagnitudeMapRows(CWaveletPyramid& p, int re, int im,
                                        const CDualTreeWavelet& t) const {
    const CWaveletPlane& a = p.m_trees[re];
    const CWaveletPlane& b = p.m_trees[im];
    CWaveletPlane& m = p.m_scratch;
    t.ForRows(p.m_floatHeight, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* x = a.FloatRow(r);
            const float* y = b.FloatRow(r);
            float* d = m.FloatRow(r);
            for (int c = 0; c < p.m_floatWidth; ++c) d[c] = x[c] * x[c] + y[c] * y[c];
        }
    });
    const int H = p.m_height, W = p.m_width;
    t.ForRows(H, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const int16_t* x = a.FixedRow(r);
            const int16_t* y = b.FixedRow(r);
            int16_t* d = m.FixedRow(r);
            for (int c = r < H / 2 ? W / 2 : 0; c < W; ++c) {
                const int mx = WholeUnits(x[c]), my = WholeUnits(y[c]);
                d[c] = static_cast<int16_t>(mx * mx + my * my);  // at most 32258
            }
        }
    });
}

void CWaveletDenoiser::ShrinkFirstLevel(CWaveletPyramid& p, int re, int im, float noisePower) {
    ShrinkFirstLevelRows(p, re, im, noisePower, m_transform, m_noiseTerms.data());
}

// Shrinks the three level-1 quadrants from their own magnitudes and those of the next coarser
// level. thr is overwritten for every row, so each team member has to pass its own buffer.
void CWaveletDenoiser::ShrinkFirstLevelRows(CWaveletPyramid& p, int re, int im, float noisePower,
                                            const CDualTreeWavelet& t, int32_t* thr) const {
    CWaveletPlane& a = p.m_trees[re];
    CWaveletPlane& b = p.m_trees[im];
    const CWaveletPlane& maps = p.m_scratch;
    const int H2 = p.m_height / 2, W2 = p.m_width / 2;
    const int32_t power = IntPart(noisePower);
    const WaveletKernels& k = t.Kernels();
    t.ForRows(H2, [&](int r0, int r1) {
        for (int rr = r0; rr < r1; ++rr) {
            // Thresholds of the row, shared by the three quadrants: the noise map
            // at row 2 rr, column 2 c, taken from inside the map.
            if (m_noiseMap) {
                // Padded rows can lie below the map, so they use its last row.
                const uint8_t* noise =
                    m_noiseMap + static_cast<size_t>(std::min(2 * rr, m_height - 1)) * m_stride;
                const int inside = std::min(W2, (m_width + 1) / 2);  // 2c <= width - 1
                for (int c = 0; c < inside; ++c) {
                    const int n = noise[2 * c];
                    // Own and mapped noise add up as powers: a sigma of 7 gives 196, and a map
                    // value of 5 adds 100, so the threshold is 296.
                    thr[c] = power + 4 * n * n;
                }
                const int n = noise[m_width - 1];
                for (int c = inside; c < W2; ++c) thr[c] = power + 4 * n * n;
            } else {
                for (int c = 0; c < W2; ++c) thr[c] = power;
            }
            // Quadrants top-right, bottom-left, bottom-right.
            const int corners[3][2] = {{0, W2}, {H2, 0}, {H2, W2}};
            for (const auto& q : corners) {
                const int r = q[0] + rr, c0 = q[1];
                // Halving row and column finds the parent in the same quadrant one level up. With
                // H2 = 64 and rr = 10, row 74 has its parent at row 37, which is row 5 of the
                // lower half of the float plane.
                k.shrinkFirstLevelRow(a.FixedRow(r) + c0, b.FixedRow(r) + c0, maps.FixedRow(r) + c0,
                                      maps.FloatRow(r / 2) + c0 / 2, thr, W2);
            }
        }
    });
}

void CWaveletDenoiser::ShrinkLevel(CWaveletPyramid& p, int re, int im, int level,
                                   float noisePower) const {
    ShrinkLevelRows(p, re, im, level, noisePower, m_transform, m_levelTerms.data());
}

// Same scheme as the first level, for the float levels that still have a coarser parent. t is
// per-member scratch and needs w2 entries; level 2 is the widest user.
void CWaveletDenoiser::ShrinkLevelRows(CWaveletPyramid& p, int re, int im, int level,
                                       float noisePower, const CDualTreeWavelet& tr,
                                       float* t) const {
    CWaveletPlane& a = p.m_trees[re];
    CWaveletPlane& b = p.m_trees[im];
    const CWaveletPlane& maps = p.m_scratch;
    // Each level halves the quadrant size, starting at level 2 with half the float plane.
    const int h2 = (p.m_floatHeight >> (level - 2)) / 2, w2 = (p.m_floatWidth >> (level - 2)) / 2;
    const int step = 1 << level;
    const WaveletKernels& k = tr.Kernels();
    tr.ForRows(h2, [&](int r0, int r1) {
        for (int rr = r0; rr < r1; ++rr) {
            // Noise powers of the row, shared by the three quadrants.
            for (int c = 0; c < w2; ++c) {
                // One coefficient stands for a step of 2^level pixels, and the start column moves
                // with the level: at level 2, c = 3 reads column 4 + 12 = 16. NoiseAt handles
                // columns beyond the frame.
                const int n = NoiseAt(rr * step, 4 * (level - 1) + c * step);
                t[c] = noisePower + static_cast<float>(4 * n * n);
            }
            // Quadrants top-right, bottom-left, bottom-right; w2 is even at every
            // level but the coarsest, so a quadrant's parents start at c0 / 2.
            const int corners[3][2] = {{0, w2}, {h2, 0}, {h2, w2}};
            for (const auto& q : corners) {
                const int r = q[0] + rr, c0 = q[1];
                k.shrinkLevelRow(a.FloatRow(r) + c0, b.FloatRow(r) + c0, maps.FloatRow(r) + c0,
                                 maps.FloatRow(r / 2) + c0 / 2, t, w2);
            }
        }
    });
}

void CWaveletDenoiser::ShrinkCoarsestLevel(CWaveletPyramid& p, int re, int im,
                                           float noisePower) const {
    ShrinkCoarsestLevelRows(p, re, im, noisePower, m_transform);
}

// The coarsest level has no parent, so a pair is simply zeroed where its magnitude is below the
// limit. The noise map plays no part here.
void CWaveletDenoiser::ShrinkCoarsestLevelRows(CWaveletPyramid& p, int re, int im, float noisePower,
                                               const CDualTreeWavelet& t) const {
    CWaveletPlane& a = p.m_trees[re];
    CWaveletPlane& b = p.m_trees[im];
    const CWaveletPlane& maps = p.m_scratch;
    const int h2 = (p.m_floatHeight >> (m_levels - 2)) / 2;
    const int w2 = (p.m_floatWidth >> (m_levels - 2)) / 2;
    // The power is 4 sigma squared, so the cap takes hold above a sigma of 24: larger settings
    // remove no more at this level.
    const float limit = std::min(noisePower, 2304.0f);
    t.ForRows(2 * h2, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            float* x = a.FloatRow(r);
            float* y = b.FloatRow(r);
            const float* mag = maps.FloatRow(r);
            // Skips the top-left quadrant, so the remaining coarse picture passes unchanged.
            for (int c = r < h2 ? w2 : 0; c < 2 * w2; ++c)
                if (mag[c] < limit) x[c] = y[c] = 0.0f;
        }
    });
}

void CWaveletDenoiser::ShrinkLuma(int re, int im) {
    Part part = Alone();
    ShrinkLuma(re, im, part);
}

void CWaveletDenoiser::ShrinkLuma(int re, int im, Part& part) {
    CDualTreeWavelet& t = *part.transform;
    CWaveletPyramid& p = m_lumaPyramid;
    const float power = 4.0f * m_lumaSigma * m_lumaSigma;
    // The maps have to exist before any shrink step, as each of them reads this plane.
    MagnitudeMapRows(p, re, im, t);
    if (m_levels > 1) {
        ShrinkFirstLevelRows(p, re, im, power, t, part.noiseTerms);
        // With 4 levels this covers 2 and 3, between the first and the coarsest; with 2 levels it
        // does nothing.
        for (int l = 2; l <= m_levels - 1; ++l)
            ShrinkLevelRows(p, re, im, l, power, t, part.levelTerms);
        ShrinkCoarsestLevelRows(p, re, im, power, t);
    }
}

void CWaveletDenoiser::DenoiseLuma(uint8_t* luma, Part& part) {
    CDualTreeWavelet& t = *part.transform;
    CWaveletPyramid& p = m_lumaPyramid;
    t.ForRows(p.m_height,
              [&](int r0, int r1) { LoadRows(p, luma, m_width, m_height, m_stride, r0, r1); });
    t.Forward(p, m_levels, p.m_height, p.m_width);
    // Both pairs are shrunk in turn because they share the magnitude maps of the pyramid.
    ShrinkLuma(0, 2, part);
    ShrinkLuma(1, 3, part);
    t.Inverse(p, m_levels, p.m_height, p.m_width);
    t.ForRows(m_height, [&](int r0, int r1) { StoreRows(p, luma, m_width, m_stride, r0, r1); });
}

void CWaveletDenoiser::DeringLuma(uint8_t* luma) const {
    const ReducerKernels& k = ReducerKernelsBest();
    int (*activity8)(const uint8_t*, int) = GetMotionKernels(true).activity8;
    const int W = m_width, H = m_height, S = m_stride;
    static const int kOffX[4] = {0, 8, 0, 8}, kOffY[4] = {0, 0, 8, 8};
    for (int by = 0; by < H; by += 16)
        for (int bx = 0; bx < W; bx += 16) {
            // Blocks of a partial macroblock that do not lie wholly inside the
            // plane are left out.
            bool inside[4];
            int range[4] = {0, 0, 0, 0}, mid[4] = {0, 0, 0, 0}, kmax = -1;
            // All blocks are measured before any is changed, so the thresholds of a macroblock do
            // not depend on its own deringing.
            for (int b = 0; b < 4; ++b) {
                const int x = bx + kOffX[b], y = by + kOffY[b];
                inside[b] = x + 8 <= W && y + 8 <= H;
                if (!inside[b]) continue;
                k.blockRange8x8(luma + static_cast<size_t>(y) * S + x, S, &range[b], &mid[b]);
                if (kmax < 0 || range[b] > range[kmax]) kmax = b;
            }
            // Covers two cases: no block lies inside the plane, or even the strongest range is too
            // small to show ringing worth treating.
            if (kmax < 0 || range[kmax] < 16) continue;
            const int maxRange = range[kmax];
            for (int b = 0; b < 4; ++b) {
                if (!inside[b]) continue;
                const int x = bx + kOffX[b], y = by + kOffY[b];
                // A flat block next to a strong edge borrows that edge's middle value. With ranges
                // 80, 20, 40, 10, the second and fourth blocks use the first one's, while the
                // third keeps its own.
                const int thr = maxRange >= 64 && range[b] < 32 ? mid[kmax] : mid[b];
                uint8_t* p = luma + static_cast<size_t>(y) * S + x;
                if (activity8(p, S) > 384) k.dering8x8(p, S, thr, m_deringQp, W, H, x, y);
            }
        }
}
