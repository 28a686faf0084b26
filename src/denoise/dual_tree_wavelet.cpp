#include "denoise/dual_tree_wavelet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

int16_t Level1AnalysisLow[9];
int16_t Level1AnalysisHigh[7];
int16_t Level1SynthesisLow[7];
int16_t Level1SynthesisHigh[9];

namespace {

// CDF 9/7 biorthogonal filters, the lowpass pair scaled to a DC gain of
// sqrt(2), in Q15.
constexpr float kAnalysisLow[9] = {1240.0f,  -781.0f,  -3625.0f, 12367.0f, 27941.0f,
                                   12367.0f, -3625.0f, -781.0f,  1240.0f};
constexpr float kAnalysisHigh[7] = {2115.0f,   -1333.0f, -13700.0f, 25837.0f,
                                    -13700.0f, -1333.0f, 2115.0f};
constexpr float kSynthesisLow[7] = {-2115.0f, -1333.0f, 13700.0f, 25837.0f,
                                    13700.0f, -1333.0f, -2115.0f};
constexpr float kSynthesisHigh[9] = {1240.0f,   781.0f,   -3625.0f, -12367.0f, 27941.0f,
                                     -12367.0f, -3625.0f, 781.0f,   1240.0f};

template <size_t N>
void RoundTaps(int16_t (&dst)[N], const float (&src)[N]) {
    for (size_t i = 0; i < N; ++i) dst[i] = static_cast<int16_t>(std::nearbyint(src[i]));
}

struct InitLevel1WaveletTaps {
    InitLevel1WaveletTaps() {
        RoundTaps(Level1AnalysisLow, kAnalysisLow);
        RoundTaps(Level1AnalysisHigh, kAnalysisHigh);
        RoundTaps(Level1SynthesisLow, kSynthesisLow);
        RoundTaps(Level1SynthesisHigh, kSynthesisHigh);
    }
} g_initLevel1WaveletTaps;

// Quarter-shift orthonormal lowpass of the coarser levels (8 taps, DC gain
// sqrt(2), group delay about a quarter sample off its centre). Set A uses it
// as it is, set B its time reverse; the highpass of each set is the
// alternating flip of its lowpass, and synthesis is the exact transpose.
constexpr float kQShiftLow[8] = {0.0351638365f, 0.0f,          -0.0883294244f, 0.2338903160f,
                                 0.7602723690f, 0.5875182950f, 0.0f,           -0.1143018360f};

struct QShiftSet {
    float taps[4][8];  // analysis low, analysis high, synthesis low, synthesis high
    int32_t baseOffsets[4];
};

QShiftSet MakeSet(bool reversed, int offset) {
    QShiftSet s{};
    for (int j = 0; j < 8; ++j) s.taps[0][j] = reversed ? kQShiftLow[7 - j] : kQShiftLow[j];
    for (int j = 0; j < 8; ++j) s.taps[1][j] = ((j & 1) ? -1.0f : 1.0f) * s.taps[0][7 - j];
    for (int j = 0; j < 8; ++j) {
        s.taps[2][j] = s.taps[0][j];
        s.taps[3][j] = s.taps[1][j];
    }
    for (auto& o : s.baseOffsets) o = offset;
    return s;
}

const QShiftSet& QShift(int set) {
    // Set B's alignment one sample earlier than set A's: with the reversal
    // this keeps tree B half a sample behind tree A at every coarser level.
    static const QShiftSet sets[2] = {MakeSet(false, 4), MakeSet(true, 3)};
    return sets[set];
}

// Level-1 base offsets (tree A): lowpass outputs at even positions,
// highpass outputs at odd ones; tree B moves both by one position.
constexpr int32_t kLevel1BaseOffsets[4] = {0, 1, 0, 1};

inline int16_t MulHigh(int16_t a, int16_t b) {
    return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16);
}
inline int16_t Add16(int a, int b) { return static_cast<int16_t>(a + b); }
// Doubling the rounded-down half-products and adding 1 stands for the Q15
// product; the bias this leaves is what the + 1 of the store cancels.
inline int16_t Finish16(int16_t acc) { return static_cast<int16_t>(2 * acc + 1); }

// Whole-sample symmetric index into 0..n-1.
inline int Mirror(int i, int n) {
    if (n == 1) return 0;
    for (;;) {
        if (i < 0)
            i = -i;
        else if (i >= n)
            i = 2 * (n - 1) - i;
        else
            return i;
    }
}
inline int Wrap(int i, int n) {
    const int r = i % n;
    return r < 0 ? r + n : r;
}

constexpr int kPad = 16;  // extension room of the line buffers

// Symmetric FIR output at every position of an extended line (line[-4..n+3]
// readable): half = number of taps either side of the centre.
void FixedFilterLine(const int16_t* line, int16_t* out, int n, const int16_t* taps, int half) {
    const int16_t* t = taps + half;  // centre tap
    for (int m = 0; m < n; ++m) {
        int16_t acc = MulHigh(line[m], t[0]);
        for (int k = 1; k <= half; ++k)
            acc = Add16(acc, MulHigh(Add16(line[m - k], line[m + k]), t[k]));
        out[m] = acc;
    }
}

// One output row of a symmetric vertical filter: rows[half] is the centre
// row, rows[half -+ j] the pair at distance j.
template <int Half>
void VerticalTaps(const int16_t* const* rows, int16_t* __restrict out, const int16_t* t, int W) {
    const int16_t* __restrict centre = rows[Half];
    for (int c = 0; c < W; ++c) {
        int16_t acc = MulHigh(centre[c], t[0]);
        for (int j = 1; j <= Half; ++j)
            acc = Add16(acc, MulHigh(Add16(rows[Half - j][c], rows[Half + j][c]), t[j]));
        out[c] = Finish16(acc);
    }
}

void MirrorExtend(int16_t* line, int n, int by) {
    for (int k = 1; k <= by; ++k) {
        line[-k] = line[Mirror(-k, n)];
        line[n - 1 + k] = line[Mirror(n - 1 + k, n)];
    }
}

}  // namespace

void CRowPasses::WaitDone(int end) {
    auto ready = [&] { return m_done.load(std::memory_order_acquire) >= end; };
    if (ready()) return;
    // The last chunk of a pass is short, so a short watch covers the usual
    // wait; a longer one would only keep a paused member from running on a
    // busy machine.
    const int budget = std::min(SpinBudgetMicroseconds(), kWatchMicroseconds);
    if (budget > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(budget);
        do {
            for (int i = 0; i < 32; ++i) {
                if (ready()) return;
                _mm_pause();
            }
        } while (std::chrono::steady_clock::now() < until);
    }
    for (;;) {
        m_waiters.fetch_add(1, std::memory_order_seq_cst);
        const int seen = m_done.load(std::memory_order_seq_cst);
        if (seen < end) vxp::WaitOnWord(&m_done, seen);
        m_waiters.fetch_sub(1, std::memory_order_relaxed);
        if (ready()) return;
    }
}

CDualTreeWavelet::CDualTreeWavelet() : m_kernels(&GetWaveletKernels()) {
    for (int i = 0; i < 4; ++i) {
        m_floatTaps[i] = nullptr;
        m_fixedTaps[i] = nullptr;
        m_lengths[i] = 0;
        m_offsets[i] = 0;
        m_baseOffsets[i] = 0;
    }
    m_symmetric = 0;
}

CDualTreeWavelet::~CDualTreeWavelet() = default;

void CDualTreeWavelet::SetTeam(int member, int members, CRowPasses* passes,
                               WaveletLineBuffers* lines) {
    const bool team = members > 1 && passes;
    m_member = team ? member : 0;
    m_members = team ? members : 1;
    m_passes = team ? passes : nullptr;
    m_tickets = CRowPasses::Tickets();
    m_lines = team ? lines : nullptr;
}

void CDualTreeWavelet::SelectLevel1Filters() {
    m_fixedTaps[0] = Level1AnalysisLow;
    m_fixedTaps[1] = Level1AnalysisHigh;
    m_fixedTaps[2] = Level1SynthesisLow;
    m_fixedTaps[3] = Level1SynthesisHigh;
    m_lengths[0] = 9;
    m_lengths[1] = 7;
    m_lengths[2] = 7;
    m_lengths[3] = 9;
    m_symmetric = 1;
    for (int i = 0; i < 4; ++i) m_offsets[i] = m_baseOffsets[i] = kLevel1BaseOffsets[i];
}

void CDualTreeWavelet::SelectQShiftFilters(FilterSet set) {
    const QShiftSet& s = QShift(set);
    for (int i = 0; i < 4; ++i) {
        m_floatTaps[i] = s.taps[i];
        m_lengths[i] = 8;
        m_offsets[i] = m_baseOffsets[i] = s.baseOffsets[i];
    }
    m_symmetric = 0;
}

void CDualTreeWavelet::SetAnalysisOffsets(int lowAdjust, int highAdjust) {
    m_offsets[0] = m_baseOffsets[0] + lowAdjust;
    m_offsets[1] = m_baseOffsets[1] + highAdjust;
}

void CDualTreeWavelet::SetSynthesisOffsets(int lowAdjust, int highAdjust) {
    m_offsets[2] = m_baseOffsets[2] + lowAdjust;
    m_offsets[3] = m_baseOffsets[3] + highAdjust;
}

bool CDualTreeWavelet::SizeOk(const CWaveletPyramid& p, int levels, int height, int width) {
    if (levels < 1 || levels > 12) return false;
    const int unit = 1 << levels;
    if (height <= 0 || width <= 0 || height % unit || width % unit) return false;
    // The pyramid's own count of 16-bit rows, not tree 0's plane: a member
    // that comes late checks the size while another may be swapping that
    // plane at the end of a pass it skips.
    if (height != p.m_height || width != p.m_width || p.m_fixedRows == 0) return false;
    return true;
}

// ---- level 1 -----------------------------------------------------------------

void CDualTreeWavelet::FixedAnalysis(CWaveletPyramid& p, const CWaveletPlane& src,
                                     CWaveletPlane& first, CWaveletPlane& second) {
    const int H = p.m_height, W = p.m_width, W2 = W / 2;
    const int16_t* lo = m_fixedTaps[0] + 4;  // centre taps
    const int16_t* hi = m_fixedTaps[1] + 3;
    int16_t* line = FixedLines(p) + kPad;
    int16_t* filtered = FixedLines(p) + LineLength(p) + kPad;
    // Vertical offsets are the current ones; the horizontal pass always
    // takes (lowpass + 0, highpass - 1) of the base offsets.
    const int hL = m_baseOffsets[0] + 1, hH = m_baseOffsets[1] - 1;
    const int16_t* rows[9];
    for (int band = 0; band < 2; ++band) {
        const int half = band == 0 ? 4 : 3;
        const int16_t* t = band == 0 ? lo : hi;
        const int offset = m_offsets[band];
        ForRows(H / 2, [&](int k0, int k1) {
            for (int k = k0; k < k1; ++k) {
                const int m = 2 * k + offset;
                for (int j = -half; j <= half; ++j) rows[j + half] = src.FixedRow(Mirror(m + j, H));
                // One row of the vertical analysis, then straight away its
                // horizontal analysis, evaluated at every position: one parity
                // feeds `first`, the other `second`.
                if (half == 4)
                    VerticalTaps<4>(rows, line, t, W);
                else
                    VerticalTaps<3>(rows, line, t, W);
                MirrorExtend(line, W, 4);
                const int r = band * (H / 2) + k;
                int16_t* a = first.FixedRow(r);
                int16_t* b = second.FixedRow(r);
                FixedFilterLine(line, filtered, W, m_fixedTaps[0], 4);
                for (int i = 0; i < W2; ++i) {
                    a[i] = Finish16(filtered[2 * i + hL]);
                    b[i] = Finish16(filtered[2 * i + 1 - hL]);
                }
                FixedFilterLine(line, filtered, W, m_fixedTaps[1], 3);
                for (int i = 0; i < W2; ++i) {
                    a[W2 + i] = Finish16(filtered[2 * i + hH]);
                    b[W2 + i] = Finish16(filtered[2 * i + 1 - hH]);
                }
            }
        });
    }
}

void CDualTreeWavelet::FixedHorizontalSynthesisRow(CWaveletPyramid& p, const int16_t* s,
                                                   int16_t* out, int oL, int oH) {
    const int W = p.m_width, W2 = W / 2;
    int16_t* sl = FixedLines(p) + kPad;
    int16_t* sh = FixedLines(p) + LineLength(p) + kPad;
    const int16_t* g0 = m_fixedTaps[2] + 3;
    const int16_t* g1 = m_fixedTaps[3] + 4;
    // Each band's samples sit at positions 2i + o of the full row; the row
    // is extended symmetrically about its first and last sample, which for
    // a band means the samples at the mirrored positions of its parity.
    auto load = [W, W2](int16_t* d, const int16_t* band, int o) {
        std::memcpy(d, band, static_cast<size_t>(W2) * sizeof(int16_t));
        for (int i = -4; i < 0; ++i) d[i] = band[(Mirror(2 * i + o, W) - o) / 2];
        for (int i = W2; i < W2 + 4; ++i) d[i] = band[(Mirror(2 * i + o, W) - o) / 2];
    };
    load(sl, s, oL);
    load(sh, s + W2, oH);
    m_kernels->horizontalSynthesisRow(sl, sh, out, W2, oL, g0, g1);
}

void CDualTreeWavelet::FixedSynthesis(CWaveletPyramid& p, const CWaveletPlane& src,
                                      CWaveletPlane& sum, int hL, int hH, int vL, int vH,
                                      int step) {
    const int H = p.m_height, W = p.m_width, H2 = H / 2;
    constexpr int kRing = CWaveletPyramid::kSynthesisRing;
    int16_t* ring = SynthesisRows(p);
    const int16_t* g0 = m_fixedTaps[2] + 3;
    const int16_t* g1 = m_fixedTaps[3] + 4;
    // Rows of each band are synthesised horizontally in order, just before
    // the vertical synthesis first reaches them; the rows it reaches for one
    // output row span fewer than kRing band rows.
    // Few and large chunks: each starts its ring anew.
    ForRows(
        H,
        [&](int m0, int m1) {
            // A share below the top starts its ring a few band rows under the first
            // one its window reaches (every row is a pure function of its band row,
            // so where the ring starts changes no sample).
            const int first = m0 >= 16 ? (m0 - 16) / 2 : -1;
            int done[2] = {first, first};
            auto bandRow = [&](int q, int band) -> const int16_t* {
                const int offset = band == 0 ? vL : vH;
                q = Mirror(q, H);
                if (((q - offset) & 1) != 0) return nullptr;
                const int row = (q - offset) / 2;
                int16_t* slot = ring + static_cast<size_t>(band * kRing + row % kRing) * W;
                while (done[band] < row) {
                    const int next = ++done[band];
                    FixedHorizontalSynthesisRow(
                        p, src.FixedRow(band * H2 + next),
                        ring + static_cast<size_t>(band * kRing + next % kRing) * W, hL, hH);
                }
                return slot;
            };
            // The zero rows of the upsampled bands add nothing (their high halves
            // are 0), so only the rows a band has are visited.
            auto gather = [&](WaveletSynthesisTaps& taps, int m, int half, const int16_t* t,
                              int band) {
                // Reach the farthest row first so that every row of the window is
                // in the ring before any is read.
                bandRow(m + half, band);
                bandRow(m + half - 1, band);
                taps.centre = bandRow(m, band);
                taps.count = 0;
                for (int j = 0; j <= half; ++j) taps.taps[j] = t[j];
                for (int j = 1; j <= half; ++j) {
                    const int16_t* a = bandRow(m - j, band);
                    if (!a) continue;
                    taps.pairs[taps.count][0] = a;
                    taps.pairs[taps.count][1] = bandRow(m + j, band);
                    taps.distances[taps.count] = static_cast<int16_t>(j);
                    ++taps.count;
                }
            };
            // The four reconstructions are summed in 16 bits in any order (the sum
            // wraps the same way) and averaged with the last one.
            WaveletSynthesisTaps low{}, high{};
            for (int m = m0; m < m1; ++m) {
                gather(low, m, 3, g0, 0);
                gather(high, m, 4, g1, 1);
                m_kernels->verticalSynthesisRow(low, high, sum.FixedRow(m), W, step);
            }
        },
        2);
}

// ---- coarser levels ----------------------------------------------------------

void CDualTreeWavelet::FloatHorizontalAnalysis(CWaveletPyramid& p, CWaveletPlane& tree, int h,
                                               int w, int scratch) {
    // The periodic extension is split into its even and odd samples, so
    // that every tap reads consecutive floats.
    float* even = FloatLines(p) + kPad / 2;
    float* odd = FloatLines(p) + LineLength(p) + kPad / 2;
    const float* h0 = m_floatTaps[0];
    const float* h1 = m_floatTaps[1];
    const int oL = m_offsets[0], oH = m_offsets[1], w2 = w / 2;
    ForRows(h, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* s = tree.FloatRow(r);
            // Taken modulo the length, so regions narrower than the filter wrap
            // correctly: even[i] = x[2i], odd[i] = x[2i + 1].
            for (int i = 0; i < w2; ++i) {
                even[i] = s[2 * i];
                odd[i] = s[2 * i + 1];
            }
            for (int i = -kPad / 2; i < 0; ++i) {
                even[i] = s[Wrap(2 * i, w)];
                odd[i] = s[Wrap(2 * i + 1, w)];
            }
            for (int i = w2; i < w2 + kPad / 2; ++i) {
                even[i] = s[Wrap(2 * i, w)];
                odd[i] = s[Wrap(2 * i + 1, w)];
            }
            float* lo = p.ScratchFloatRow(scratch, r);
            m_kernels->floatAnalysisRow(even, odd, lo, lo + w2, w2, h0, h1, oL, oH);
        }
    });
}

void CDualTreeWavelet::FloatVerticalAnalysis(CWaveletPyramid& p, CWaveletPlane& tree, int h, int w,
                                             int scratch) {
    const float* h0 = m_floatTaps[0];
    const float* h1 = m_floatTaps[1];
    const int oL = m_offsets[0], oH = m_offsets[1], h2 = h / 2;
    for (int band = 0; band < 2; ++band) {
        const float* t = band == 0 ? h0 : h1;
        const int offset = band == 0 ? oL : oH;
        ForRows(h2, [&](int k0, int k1) {
            const float* rows[8];
            for (int k = k0; k < k1; ++k) {
                for (int j = 0; j < 8; ++j)
                    rows[j] = p.ScratchFloatRow(scratch, Wrap(2 * k + offset - j, h));
                float* out = tree.FloatRow(band * h2 + k);
                for (int c = 0; c < w; ++c) {
                    float acc = 0.0f;
                    for (int j = 0; j < 8; ++j) acc += t[j] * rows[j][c];
                    out[c] = acc;
                }
            }
        });
    }
}

void CDualTreeWavelet::FloatHorizontalSynthesis(CWaveletPyramid& p, CWaveletPlane& tree, int h,
                                                int w, int scratch) {
    // The transpose of the analysis: every tap scatters into the even or odd
    // samples of an extended line, which is then folded back periodically.
    float* even = FloatLines(p) + kPad / 2;
    float* odd = FloatLines(p) + LineLength(p) + kPad / 2;
    const float* g0 = m_floatTaps[2];
    const float* g1 = m_floatTaps[3];
    const int oL = m_offsets[2], oH = m_offsets[3], w2 = w / 2;
    ForRows(h, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* lo = tree.FloatRow(r);
            m_kernels->floatSynthesisLine(lo, lo + w2, even, odd, w2, g0, g1, oL, oH);
            float* out = p.ScratchFloatRow(scratch, r);
            for (int i = 0; i < w2; ++i) {
                out[2 * i] = even[i];
                out[2 * i + 1] = odd[i];
            }
            for (int i = -kPad / 2; i < 0; ++i) {
                out[Wrap(2 * i, w)] += even[i];
                out[Wrap(2 * i + 1, w)] += odd[i];
            }
            for (int i = w2; i < w2 + kPad / 2; ++i) {
                out[Wrap(2 * i, w)] += even[i];
                out[Wrap(2 * i + 1, w)] += odd[i];
            }
        }
    });
}

void CDualTreeWavelet::FloatVerticalSynthesis(CWaveletPyramid& p, CWaveletPlane& tree, int h, int w,
                                              int scratch) {
    const float* g0 = m_floatTaps[2];
    const float* g1 = m_floatTaps[3];
    const int oL = m_offsets[2], oH = m_offsets[3], h2 = h / 2;
    // Gathered instead of scattered: each output row takes the products
    // every tap j of the band rows k scatters to it (row 2k + o - j, taken
    // periodically), in the order the scatter over k and then j would add
    // them. Only rows near the edges can receive wrapped products; with
    // 8 taps and h > 8 a row receives at most 16, and at most 64 for h <= 8.
    constexpr int kMaxTerms = 64;
    ForRows(h, [&](int r0, int r1) {
        const float* rows[kMaxTerms];
        float taps[kMaxTerms];
        for (int r = r0; r < r1; ++r) {
            int n = 0;
            auto visit = [&](int k0, int k1) {
                for (int k = std::max(k0, 0); k <= std::min(k1, h2 - 1); ++k)
                    for (int j = 0; j < 8 && n + 2 <= kMaxTerms; ++j) {
                        if (Wrap(2 * k + oL - j, h) == r) {
                            rows[n] = p.ScratchFloatRow(scratch, k);
                            taps[n++] = g0[j];
                        }
                        if (Wrap(2 * k + oH - j, h) == r) {
                            rows[n] = p.ScratchFloatRow(scratch, h2 + k);
                            taps[n++] = g1[j];
                        }
                    }
            };
            if (h < 16) {
                visit(0, h2 - 1);
            } else {
                // Row r is reached from 2k + o - j = r + m h (m = -1, 0, 1), so
                // from a few k around (r + m h) / 2. Each window is widened past
                // its contributors and starts after the previous one ends, so
                // that every k is visited once and in increasing order.
                int next = 0;
                for (int m = -1; m <= 1; ++m) {
                    const int q = r + m * h;
                    const int k0 = std::max((q - 12) >> 1, next),
                              k1 = std::min((q + 10) >> 1, h2 - 1);
                    if (k1 < k0) continue;
                    visit(k0, k1);
                    next = k1 + 1;
                }
            }
            m_kernels->floatSumRow(rows, taps, n, tree.FloatRow(r), w);
        }
    });
}

// ---- whole transform -----------------------------------------------------------

template <class Levels>
void CDualTreeWavelet::CoarseTrees(CWaveletPyramid& p, Levels&& levels) {
    if (m_members == 1 || !p.HasTreeScratch()) {
        for (int t = 0; t < 4; ++t) levels(t, 0);
        return;
    }
    // Each tree through its own scratch plane, alone: its passes are then
    // one member's own and cost no waits. Trees run alone in whole rounds of
    // the members; what is left over (one tree for three members) is shared
    // by rows, so that no member does two trees while the others wait.
    const int members = m_members;
    const int alone = members <= 4 ? 4 / members * members : 4;
    ForRows(alone, [&](int first, int last) {
        m_members = 1;
        for (int t = first; t < last; ++t) levels(t, t);
        m_members = members;
    });
    for (int t = alone; t < 4; ++t) levels(t, t);
}

namespace {

// Tree i's horizontal and vertical sets: tree B of a direction uses set B.
inline CDualTreeWavelet::FilterSet HorizontalSet(int tree) {
    return tree < 2 ? CDualTreeWavelet::kSetB : CDualTreeWavelet::kSetA;
}
inline CDualTreeWavelet::FilterSet VerticalSet(int tree) {
    return (tree & 1) == 0 ? CDualTreeWavelet::kSetB : CDualTreeWavelet::kSetA;
}

}  // namespace

bool CDualTreeWavelet::Forward(CWaveletPyramid& p, int levels, int height, int width) {
    if (!SizeOk(p, levels, height, width)) return false;
    const int H = height, W = width;
    SelectLevel1Filters();
    // Vertical tree A first, read straight from the input in plane 0, into
    // planes 1 (horizontal B) and 3 (horizontal A); then vertical tree B into
    // planes 0 and 2. This gives what a copy of the input into plane 1 would,
    // without the copy.
    SetAnalysisOffsets(0, 0);
    FixedAnalysis(p, *p.m_input, p.m_trees[1], p.m_trees[3]);
    // Tree B's horizontal-B half goes to the scratch plane while the input
    // is still being read, and the two planes trade places afterwards.
    SetAnalysisOffsets(1, -1);
    FixedAnalysis(p, *p.m_input, p.m_scratch, p.m_trees[2]);
    // The low/low quadrant's rows are the ones this member's share of the
    // analysis wrote (band 0 row k is row k), so they go to float at once;
    // tree 0's still sit in the scratch plane.
    ForRows(H / 2, [&](int r0, int r1) {
        const int w2 = W / 2;
        CWaveletPlane* planes[4] = {&p.m_scratch, &p.m_trees[1], &p.m_trees[2], &p.m_trees[3]};
        for (CWaveletPlane* t : planes)
            for (int r = r0; r < r1; ++r) {
                const int16_t* s = t->FixedRow(r);
                float* d = t->FloatRow(r);
                for (int c = 0; c < w2; ++c) d[c] = s[c] * (1.0f / 16.0f);
            }
    });
    Meet([&] { std::swap(p.m_trees[0], p.m_scratch); });
    const int Hf = p.m_floatHeight, Wf = p.m_floatWidth;
    CoarseTrees(p, [&](int t, int scratch) {
        for (int l = 2; l <= levels; ++l) {
            const int h = Hf >> (l - 2), w = Wf >> (l - 2);
            SelectQShiftFilters(HorizontalSet(t));
            FloatHorizontalAnalysis(p, p.m_trees[t], h, w, scratch);
            SelectQShiftFilters(VerticalSet(t));
            FloatVerticalAnalysis(p, p.m_trees[t], h, w, scratch);
        }
    });
    // Sums and differences of the trees.
    ForRows(Hf, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            float* f[4];
            for (int t = 0; t < 4; ++t) f[t] = p.m_trees[t].FloatRow(r);
            for (int c = 0; c < Wf; ++c) {
                const float a0 = f[0][c], a1 = f[1][c], a2 = f[2][c], a3 = f[3][c];
                f[0][c] = a0 + a3;
                f[3][c] = a0 - a3;
                f[1][c] = a1 + a2;
                f[2][c] = a1 - a2;
            }
        }
    });
    ForRows(H, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            int16_t* q[4];
            for (int t = 0; t < 4; ++t) q[t] = p.m_trees[t].FixedRow(r);
            const int c0 = r < H / 2 ? W / 2 : 0;  // the low/low quadrant went to float
            for (int c = c0; c < W; ++c) {
                const int16_t a0 = q[0][c], a1 = q[1][c], a2 = q[2][c], a3 = q[3][c];
                q[0][c] = Add16(a0, a3);
                q[3][c] = Add16(a0, -a3);
                q[1][c] = Add16(a1, a2);
                q[2][c] = Add16(a1, -a2);
            }
        }
    });
    return true;
}

bool CDualTreeWavelet::Inverse(CWaveletPyramid& p, int levels, int height, int width) {
    if (!SizeOk(p, levels, height, width)) return false;
    const int H = height, W = width;
    const int Hf = p.m_floatHeight, Wf = p.m_floatWidth;
    ForRows(Hf, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            float* f[4];
            for (int t = 0; t < 4; ++t) f[t] = p.m_trees[t].FloatRow(r);
            for (int c = 0; c < Wf; ++c) {
                const float s03 = f[0][c], d03 = f[3][c], s12 = f[1][c], d12 = f[2][c];
                f[0][c] = (s03 + d03) * 0.5f;
                f[3][c] = (s03 - d03) * 0.5f;
                f[1][c] = (s12 + d12) * 0.5f;
                f[2][c] = (s12 - d12) * 0.5f;
            }
        }
    });
    ForRows(H, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            int16_t* q[4];
            for (int t = 0; t < 4; ++t) q[t] = p.m_trees[t].FixedRow(r);
            const int c0 = r < H / 2 ? W / 2 : 0;
            for (int c = c0; c < W; ++c) {
                const int16_t s03 = q[0][c], d03 = q[3][c], s12 = q[1][c], d12 = q[2][c];
                const int16_t a0 = static_cast<int16_t>((s03 + d03) >> 1);
                const int16_t a1 = static_cast<int16_t>((s12 + d12) >> 1);
                q[0][c] = a0;
                q[3][c] = Add16(a0, -d03);
                q[1][c] = a1;
                q[2][c] = Add16(a1, -d12);
            }
        }
    });
    CoarseTrees(p, [&](int t, int scratch) {
        for (int l = levels; l >= 2; --l) {
            const int h = Hf >> (l - 2), w = Wf >> (l - 2);
            SelectQShiftFilters(HorizontalSet(t));
            FloatHorizontalSynthesis(p, p.m_trees[t], h, w, scratch);
            SelectQShiftFilters(VerticalSet(t));
            FloatVerticalSynthesis(p, p.m_trees[t], h, w, scratch);
        }
    });
    ForRows(H / 2, [&](int r0, int r1) { p.ToFixed(*m_kernels, r0, r1); });
    SelectLevel1Filters();
    // Each tree: horizontal synthesis with the offsets of its horizontal
    // tree (B: adjustment (+1, -1), A: none), then vertical synthesis with
    // those of its vertical tree, summed into the scratch plane; tree 0 last,
    // which averages, and the scratch plane then becomes the output plane.
    const int order[4] = {1, 2, 3, 0};
    for (int i = 0; i < 4; ++i) {
        const int t = order[i];
        const int hAdjust = t < 2 ? 1 : 0, vAdjust = (t & 1) == 0 ? 1 : 0;
        FixedSynthesis(p, p.m_trees[t], p.m_scratch, m_baseOffsets[2] + hAdjust,
                       m_baseOffsets[3] - hAdjust, m_baseOffsets[2] + vAdjust,
                       m_baseOffsets[3] - vAdjust, i == 0 ? 0 : (i == 3 ? 2 : 1));
    }
    Meet([&] { std::swap(p.m_trees[0], p.m_scratch); });
    return true;
}
