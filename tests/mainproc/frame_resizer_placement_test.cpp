// Where the main processor's resize puts a picture: a picture shrunk by area
// averaging and enlarged back through the shell lands on the true picture,
// symmetric pictures stay symmetric at any size, split views show the columns
// of the full views, and the fields of a frame land where the frame does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/frame_geometry.h"
#include "common/pictures.h"
#include "kvmirel/VXShell.h"
#include "mainproc/frame_resizer.h"

namespace {

using testpic::Plane;

constexpr double kPi = 3.14159265358979323846;

// ------------------------------------------------------------ measurement

// Zero-mean normalised cross-correlation of `out` with `truth` moved by
// (dx, dy) whole samples, over the samples `border` in from every edge.
double Correlation(const Plane& out, const Plane& truth, int dx, int dy, int border) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (int y = border; y < out.height - border; ++y)
        for (int x = border; x < out.width - border; ++x) {
            const double a = out.at(x, y), b = truth.at(x - dx, y - dy);
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, n += 1;
        }
    const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return cov / std::sqrt(va * vb);
}

// Where `out` shows `truth`: the peak of their cross-correlation over whole
// shifts of up to 2 samples, refined by a parabola through the peak and its
// two neighbours in each direction. Positive: `out` lies right of (below)
// the truth.
struct Displacement {
    double x, y;
};
Displacement Measure(const Plane& out, const Plane& truth) {
    const int r = 2, border = 8;
    double c[2 * r + 3][2 * r + 3];
    for (int dy = -r - 1; dy <= r + 1; ++dy)
        for (int dx = -r - 1; dx <= r + 1; ++dx)
            c[dy + r + 1][dx + r + 1] = Correlation(out, truth, dx, dy, border);
    int bx = 0, by = 0;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (c[dy + r + 1][dx + r + 1] > c[by + r + 1][bx + r + 1]) bx = dx, by = dy;
    auto vertex = [](double m, double z, double p) {
        const double d = m - 2 * z + p;
        return d < 0 ? 0.5 * (m - p) / d : 0.0;
    };
    const int cx = bx + r + 1, cy = by + r + 1;
    return {bx + vertex(c[cy][cx - 1], c[cy][cx], c[cy][cx + 1]),
            by + vertex(c[cy - 1][cx], c[cy][cx], c[cy + 1][cx])};
}

double Psnr(const Plane& a, const Plane& b) {
    return testpic::Psnr(a.data(), a.stride, b.data(), b.stride, a.width, a.height);
}

// The mean of each 2 x 2 block: what a sensor of half the resolution sees.
Plane AreaHalved(const Plane& p) {
    Plane out(p.width / 2, p.height / 2);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.at(x, y) =
                static_cast<uint8_t>((p.at(2 * x, 2 * y) + p.at(2 * x + 1, 2 * y) +
                                      p.at(2 * x, 2 * y + 1) + p.at(2 * x + 1, 2 * y + 1) + 2) /
                                     4);
    return out;
}

// ---------------------------------------------------------------- content

// A photograph-like texture: waves of every direction and of frequencies
// spread evenly on a log scale up to `fmax` cycles per sample (so that the
// power falls about as 1/f^2, as in photographs), under soft-edged blocks
// standing for objects; defined everywhere, so that a pan moves it by any
// fraction of a sample.
class Texture {
  public:
    Texture(uint32_t seed, double gain, double fmax = 0.3, int blocks = 25) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int k = 0; k < 160; ++k) {
            const double f = 0.004 * std::pow(fmax / 0.004, u(rng));
            const double a = 2 * kPi * u(rng);
            m_waves.push_back({2 * kPi * f * std::cos(a), 2 * kPi * f * std::sin(a),
                               2 * kPi * u(rng), gain * std::pow(f / 0.004, -0.2)});
        }
        for (int k = 0; k < blocks; ++k)
            m_blocks.push_back({u(rng) * 700, u(rng) * 560, 40 + 160 * u(rng), 30 + 120 * u(rng),
                                (u(rng) < 0.5 ? -1 : 1) * (30 + 40 * u(rng)) * gain / 5});
    }
    // A picture of w x h samples whose sample (x, y) shows the texture at
    // ((x + 0.5) step + ox, (y + 0.5) stepY + oy).
    Plane Render(int w, int h, double ox, double oy, int base = 128, double step = 1.0,
                 double stepY = 1.0) const {
        std::vector<double> v(static_cast<size_t>(w) * h, base), px(w), py(h);
        for (int x = 0; x < w; ++x) px[x] = (x + 0.5) * step + ox;
        for (int y = 0; y < h; ++y) py[y] = (y + 0.5) * stepY + oy;
        std::vector<double> cx(w), sx(w), cy(h), sy(h);
        for (const Wave& wv : m_waves) {
            for (int x = 0; x < w; ++x) {
                const double t = wv.kx * px[x] + wv.phase;
                cx[x] = wv.amp * std::cos(t), sx[x] = wv.amp * std::sin(t);
            }
            for (int y = 0; y < h; ++y)
                cy[y] = std::cos(wv.ky * py[y]), sy[y] = std::sin(wv.ky * py[y]);
            for (int y = 0; y < h; ++y) {
                double* row = &v[static_cast<size_t>(y) * w];
                for (int x = 0; x < w; ++x) row[x] += cx[x] * cy[y] - sx[x] * sy[y];
            }
        }
        for (const Block& b : m_blocks) {
            auto edge = [](double p, double lo, double hi) {
                return 0.25 * (1 + std::tanh((p - lo) / 0.6)) * (1 + std::tanh((hi - p) / 0.6));
            };
            std::vector<double> ex(w), ey(h);
            for (int x = 0; x < w; ++x) ex[x] = edge(px[x], b.x, b.x + b.w);
            for (int y = 0; y < h; ++y) ey[y] = edge(py[y], b.y, b.y + b.h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    v[static_cast<size_t>(y) * w + x] += b.level * ex[x] * ey[y];
        }
        Plane p(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p.at(x, y) = testpic::Clamp255(
                    static_cast<int>(std::lround(v[static_cast<size_t>(y) * w + x])));
        return p;
    }

  private:
    struct Wave {
        double kx, ky, phase, amp;
    };
    struct Block {
        double x, y, w, h, level;
    };
    std::vector<Wave> m_waves;
    std::vector<Block> m_blocks;
};

// Frame n of the carried clip, mirrored into a picture of w x h and moved by
// (ox, oy) whole samples: real footage at its own resolution.
Plane MirroredClip(const std::vector<uint8_t>& plane, int pw, int ph, int w, int h, int ox,
                   int oy) {
    auto fold = [](int v, int n) {
        v %= 2 * n;
        if (v < 0) v += 2 * n;
        return v < n ? v : 2 * n - 1 - v;
    };
    Plane p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.at(x, y) = plane[static_cast<size_t>(fold(y + oy, ph)) * pw + fold(x + ox, pw)];
    return p;
}

// ------------------------------------------------------------------ shell

struct Delivered {
    Plane y, u, v;
};

struct Host {
    std::vector<Delivered> frames;
    static int Deliver(void* context, CVideoFrame* f) {
        auto* host = static_cast<Host*>(context);
        const FrameInfo& h = f->m_info;
        Delivered d{Plane(h.m_width, h.m_height), Plane(h.m_width / 2, h.m_height / 2),
                    Plane(h.m_width / 2, h.m_height / 2)};
        for (int r = 0; r < h.m_height; ++r)
            std::memcpy(d.y.row(r), f->m_picture.m_y + static_cast<size_t>(r) * h.m_pitch,
                        h.m_width);
        for (int r = 0; r < h.m_height / 2; ++r) {
            const size_t at = static_cast<size_t>(r) * (h.m_pitch / 2);
            std::memcpy(d.u.row(r), f->m_picture.m_u + at, h.m_width / 2);
            std::memcpy(d.v.row(r), f->m_picture.m_v + at, h.m_width / 2);
        }
        host->frames.push_back(std::move(d));
        VXSetEvent(f->m_hFree);
        return 1;
    }
};

struct ShellDeleter {
    void operator()(VXShell* s) const { delete s; }
};

using Picture = std::array<Plane, 3>;  // Y, U, V

// Pictures of w x h through a shell that delivers them at ow x oh.
std::vector<Delivered> ThroughShell(const std::vector<Picture>& in, int ow, int oh) {
    const int w = in[0][0].width, h = in[0][0].height;
    Host host;
    int result = -1;
    std::unique_ptr<VXShell, ShellDeleter> shell(CreateVXShell(nullptr, &result, 2));
    EXPECT_EQ(result, 0);
    shell->SetCallback0(&host, &Host::Deliver);
    EXPECT_EQ(shell->SetFrameSize(w, h, w), 1);
    EXPECT_EQ(shell->SetFrameInfo(testpic::HostFrameInfo(w, h, w, h)), 1);
    EXPECT_EQ(shell->SetOutputSize(ow, oh, false), 1);
    shell->Start();
    CVideoFrame record;
    for (size_t n = 0; n < in.size(); ++n) {
        std::vector<uint8_t> pic;  // YV12: Y, V, U
        for (int p : {0, 2, 1})
            for (int r = 0; r < in[n][p].height; ++r)
                pic.insert(pic.end(), in[n][p].row(r), in[n][p].row(r) + in[n][p].width);
        record.m_picture = YuvBuffer{};
        record.m_picture.m_buffer = pic.data();
        record.m_fourcc = record.m_fourccOriginal = FOURCC_YV12;
        record.m_startTime = static_cast<int64_t>(n) * 400000;
        record.m_stopTime = static_cast<int64_t>(n + 1) * 400000;
        EXPECT_EQ(shell->ProcessFrameConverted(&record, false), 1);
    }
    shell->Drain();
    return std::move(host.frames);
}

// One job through a resizer of its own: `processed` is the rendered picture,
// `unprocessed` the nearer reference's source picture, both at the input
// size, with the strides the main processor gives them; the job carries the
// field parity. Returns the delivered picture.
Picture Resized(const Picture& processed, const Picture& unprocessed, int ow, int oh, int type,
                int parity = -1) {
    const int w = processed[0].width, h = processed[0].height;
    const int inStride = (w + 15) & ~15, viewStride = inStride + 32;
    auto planar = [&](const Picture& p, int stride) {
        std::vector<uint8_t> bytes(static_cast<size_t>(stride) * h * 3 / 2, 0x5A);
        uint8_t* planes[3] = {bytes.data(), bytes.data() + static_cast<size_t>(stride) * h * 5 / 4,
                              bytes.data() + static_cast<size_t>(stride) * h};
        for (int k = 0; k < 3; ++k) {
            const int st = k ? stride / 2 : stride;
            for (int r = 0; r < p[k].height; ++r)
                std::memcpy(planes[k] + static_cast<size_t>(r) * st, p[k].row(r), p[k].width);
        }
        return bytes;
    };
    std::vector<uint8_t> rendered = planar(processed, inStride);
    std::vector<uint8_t> source = planar(unprocessed, viewStride);
    std::vector<uint8_t> output(static_cast<size_t>(ow) * oh * 3 / 2, 0x5A);
    CVideoFrame job, near, far;
    job.m_picture.m_buffer = job.m_picture.m_baseY = rendered.data();
    job.m_picture.m_baseV = rendered.data() + static_cast<size_t>(inStride) * h;
    job.m_picture.m_baseU = rendered.data() + static_cast<size_t>(inStride) * h * 5 / 4;
    near.m_source.m_buffer = near.m_source.m_y = source.data();
    near.m_source.m_v = source.data() + static_cast<size_t>(viewStride) * h;
    near.m_source.m_u = source.data() + static_cast<size_t>(viewStride) * h * 5 / 4;
    job.m_output.m_buffer = job.m_output.m_y = output.data();
    job.m_output.m_v = output.data() + static_cast<size_t>(ow) * oh;
    job.m_output.m_u = output.data() + static_cast<size_t>(ow) * oh * 5 / 4;
    job.m_pRefA = &near;
    job.m_pRefB = &far;
    job.m_weightA = 1;
    job.m_weightB = 3;
    job.m_info.m_fieldParity = parity;
    CFrameResizer rs;
    EXPECT_TRUE(rs.SetSizes(w, h, inStride, viewStride, ow, oh, ow));
    EXPECT_TRUE(rs.ScaleIn(&job, ArtifactStrength{}, type));
    EXPECT_TRUE(rs.ScaleOut(&job, type, false));
    Picture out = {Plane(ow, oh), Plane(ow / 2, oh / 2), Plane(ow / 2, oh / 2)};
    const uint8_t* planes[3] = {job.m_picture.m_y, job.m_picture.m_u, job.m_picture.m_v};
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < out[k].height; ++r)
            std::memcpy(out[k].row(r), planes[k] + static_cast<size_t>(r) * out[k].width,
                        out[k].width);
    return out;
}

// A picture equal to its own mirror image left to right and top to bottom.
Picture SymmetricPicture(int w, int h, uint32_t seed) {
    Picture p = {Plane(w, h), Plane(w / 2, h / 2), Plane(w / 2, h / 2)};
    for (int k = 0; k < 3; ++k) {
        Plane q(p[k].width, p[k].height);
        testpic::FillScene(q, seed + k, 12);
        for (int y = 0; y < q.height; ++y)
            for (int x = 0; x < q.width; ++x)
                p[k].at(x, y) = q.at(std::min(x, q.width - 1 - x), std::min(y, q.height - 1 - y));
    }
    return p;
}

}  // namespace

// A pan over photograph-like content, seen at 704x576, area-averaged to
// 352x288 and enlarged back by the shell's output size: each plane lands on
// the true frames (no drift up and left) and as close to them as the 4-tap
// filter brings it. The synthetic pan moves by fractions of a sample; the
// carried clip, mirrored out to 704x576, is real footage at its own
// resolution, so less of it survives the halving.
TEST(ResizePlacement, AreaAveragedPanEnlargesOntoTheTruth) {
    const int W = 704, H = 576, frames = 3;
    const auto clip = testpic::LoadClip("foreman_cif.y4m", frames);
    const Texture luma(44, 5.0), chromaU(45, 2.0, 0.15, 8), chromaV(46, 2.0, 0.15, 8);
    struct Case {
        const char* name;
        double minPsnr;
        std::function<Picture(int)> frame;
    } const cases[] = {
        {"textured pan", 34.0,
         [&](int n) {
             const double ox = 1.37 * n, oy = 0.61 * n;
             return Picture{luma.Render(W, H, ox, oy),
                            chromaU.Render(W / 2, H / 2, ox, oy, 120, 2.0, 2.0),
                            chromaV.Render(W / 2, H / 2, ox, oy, 136, 2.0, 2.0)};
         }},
        {"mirrored clip", 32.0,
         [&](int n) {
             return Picture{MirroredClip(clip[n].y, 352, 288, W, H, 3 * n + 40, n + 20),
                            MirroredClip(clip[n].u, 176, 144, W / 2, H / 2, 20, 10),
                            MirroredClip(clip[n].v, 176, 144, W / 2, H / 2, 20, 10)};
         }},
    };
    for (const Case& c : cases) {
        std::vector<Picture> truth, small;
        for (int n = 0; n < frames; ++n) {
            truth.push_back(c.frame(n));
            small.push_back(
                {AreaHalved(truth[n][0]), AreaHalved(truth[n][1]), AreaHalved(truth[n][2])});
        }
        const std::vector<Delivered> out = ThroughShell(small, W, H);
        ASSERT_EQ(out.size(), static_cast<size_t>(frames)) << c.name;
        for (int n = 0; n < frames; ++n) {
            const Plane* planes[3] = {&out[n].y, &out[n].u, &out[n].v};
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(::testing::Message() << c.name << " frame " << n << " plane " << k);
                ASSERT_EQ(planes[k]->width, truth[n][k].width);
                ASSERT_EQ(planes[k]->height, truth[n][k].height);
                const Displacement d = Measure(*planes[k], truth[n][k]);
                const double psnr = Psnr(*planes[k], truth[n][k]);
                if (k == 0) {
                    EXPECT_GE(psnr, c.minPsnr);
                }
                EXPECT_LT(std::fabs(d.x), 0.05) << "off by " << d.x << " columns";
                EXPECT_LT(std::fabs(d.y), 0.05) << "off by " << d.y << " rows";
                std::printf("%s frame %d plane %d: %.2f dB, displacement (%.3f, %.3f)\n", c.name, n,
                            k, psnr, d.x, d.y);
            }
        }
    }
}

// Placement does not depend on the direction or the ratio: a symmetric
// picture stays symmetric in every plane, shrunk or enlarged, through the
// processed route (4-tap luma, bilinear chroma) and the unprocessed one
// (bilinear). Enlarging, the samples outside the source's outermost sample
// centres are extrapolated at the right and bottom but held at the left and
// top, so they are left out.
TEST(ResizePlacement, SymmetricPicturesStaySymmetric) {
    const int sizes[][4] = {{128, 96, 64, 48},    {128, 96, 80, 60},   {120, 90, 64, 34},
                            {64, 48, 128, 96},    {64, 48, 100, 74},   {96, 64, 96, 40},
                            {352, 288, 704, 576}, {352, 288, 176, 144}};
    for (const auto& sz : sizes)
        for (int type : {0, 5}) {
            const Picture in = SymmetricPicture(sz[0], sz[1], 7);
            const Picture out = Resized(in, in, sz[2], sz[3], type);
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(::testing::Message() << sz[0] << "x" << sz[1] << " to " << sz[2] << "x"
                                                  << sz[3] << " type " << type << " plane " << k);
                const Plane& o = out[k];
                const int sw = in[k].width, sh = in[k].height;
                // Output samples whose centre falls inside the span of the
                // source's sample centres.
                auto inside = [](int i, int S, int D) {
                    const double p = (i + 0.5) * S / D - 0.5;
                    return p >= 0 && p <= S - 1;
                };
                int worst = 0;
                for (int y = 0; y < o.height; ++y)
                    for (int x = 0; x < o.width; ++x) {
                        if (!inside(x, sw, o.width) || !inside(y, sh, o.height)) continue;
                        const int v = o.at(x, y);
                        worst = std::max({worst, std::abs(v - o.at(o.width - 1 - x, y)),
                                          std::abs(v - o.at(x, o.height - 1 - y))});
                    }
                EXPECT_LE(worst, 1) << "the picture is no longer its own mirror image";
            }
        }
}

// A split or compare view shows columns of the processed and the unprocessed
// pictures exactly where their full views place them, at the sizes they
// were scaled for.
TEST(ResizePlacement, SplitViewsShowTheColumnsOfTheFullViews) {
    const int sizes[][4] = {{128, 96, 200, 150}, {128, 96, 96, 72}, {100, 60, 100, 40}};
    for (const auto& sz : sizes) {
        Picture processed = {Plane(sz[0], sz[1]), Plane(sz[0] / 2, sz[1] / 2),
                             Plane(sz[0] / 2, sz[1] / 2)};
        Picture unprocessed = processed;
        for (int k = 0; k < 3; ++k) {
            testpic::FillScene(processed[k], 3 + k, 10);
            testpic::FillNoise(unprocessed[k], 9 + k);
        }
        const Picture full = Resized(processed, unprocessed, sz[2], sz[3], 0);
        const Picture source = Resized(processed, unprocessed, sz[2], sz[3], 5);
        for (int type = 1; type <= 4; ++type) {
            const Picture view = Resized(processed, unprocessed, sz[2], sz[3], type);
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(::testing::Message() << sz[0] << "x" << sz[1] << " to " << sz[2] << "x"
                                                  << sz[3] << " type " << type << " plane " << k);
                const int W = view[k].width, half = W / 2, quarter = W / 4;
                for (int y = 0; y < view[k].height; ++y)
                    for (int x = 0; x < W; ++x) {
                        // The picture and its column that this column shows.
                        const bool left = x < half;
                        const bool fromSource = type == 1   ? !left
                                                : type == 2 ? left
                                                            : (type == 3) != left;
                        const int col = type <= 2 ? x : (left ? x + quarter : x - half + quarter);
                        const Plane& want = fromSource ? source[k] : full[k];
                        ASSERT_EQ(view[k].at(x, y), want.at(col, y))
                            << "at (" << x << "," << y << ")";
                    }
            }
        }
    }
}

// The two fields of a frame, resized to an output size, land where the frame
// itself lands and where the true picture lies, in every plane and through
// both routes: a field's rows stand between the other field's rows, half a
// field row apart, and a field row's chroma sits with its own rows.
TEST(ResizePlacement, FieldsLandWhereTheirFrameLands) {
    const int w = 256, h = 192;  // the frame; each field has h / 2 rows
    const Texture texture(21, 5.0, 0.06, 6);
    auto rendered = [&](int pw, int ph, int base) {
        // A w x h frame seen at pw x ph.
        return texture.Render(pw, ph, 0.0, 0.0, base, double(w) / pw, double(h) / ph);
    };
    const Picture frame = {rendered(w, h, 128), rendered(w / 2, h / 2, 110),
                           rendered(w / 2, h / 2, 140)};
    auto field = [&](int parity) {
        Picture f;
        for (int k = 0; k < 3; ++k) {
            const Plane& p = frame[k];
            f[k] = Plane(p.width, p.height / 2);
            for (int r = 0; r < f[k].height; ++r)
                std::memcpy(f[k].row(r), p.row(2 * r + (parity == 1 ? 0 : 1)), p.width);
        }
        return f;
    };
    const int outputs[][2] = {{512, 384}, {256, 192}, {320, 240}, {192, 144}, {128, 96}};
    for (const auto& o : outputs) {
        const Picture truth = {rendered(o[0], o[1], 128), rendered(o[0] / 2, o[1] / 2, 110),
                               rendered(o[0] / 2, o[1] / 2, 140)};
        for (int parity : {-1, 1, 0})
            for (int type : {0, 5}) {
                const Picture in = parity < 0 ? frame : field(parity);
                const Picture out = Resized(in, in, o[0], o[1], type, parity);
                for (int k = 0; k < 3; ++k) {
                    SCOPED_TRACE(::testing::Message()
                                 << "to " << o[0] << "x" << o[1] << " parity " << parity << " type "
                                 << type << " plane " << k);
                    const Displacement d = Measure(out[k], truth[k]);
                    EXPECT_LT(std::fabs(d.x), 0.05) << "off by " << d.x << " columns";
                    EXPECT_LT(std::fabs(d.y), 0.05) << "off by " << d.y << " rows";
                }
            }
    }
}
