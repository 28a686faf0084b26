#include "light/auto_light_kernels.h"

#include <emmintrin.h>

#include <cstring>

namespace kvlx {

namespace {

inline int BlendPixel(const uint8_t* T, int tilesX, const int16_t* w) {
    int sum = 0;
    for (int ty = 0; ty < 4; ++ty) {
        const uint8_t* t = T + ty * tilesX;
        sum +=
            t[0] * w[4 * ty] + t[1] * w[4 * ty + 1] + t[2] * w[4 * ty + 2] + t[3] * w[4 * ty + 3];
    }
    return sum >> 16;
}

void BlendRowC(const uint8_t* in, uint8_t* out, int count, int pixelStep, const uint8_t* luts,
               size_t tiles, int tilesX, const int16_t* weights) {
    for (int x = 0; x < count; x += pixelStep)
        out[x] = static_cast<uint8_t>(BlendPixel(luts + in[x] * tiles, tilesX, weights + 16 * x));
}

// The four tile rows of one value as 16 bytes, ty major.
inline __m128i Gather(const uint8_t* T, int tilesX) {
    uint32_t r[4];
    for (int ty = 0; ty < 4; ++ty) std::memcpy(&r[ty], T + ty * tilesX, 4);
    return _mm_setr_epi32(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]),
                          static_cast<int>(r[3]));
}

// Four partial sums of one pixel.
inline __m128i Partial(const uint8_t* T, int tilesX, const int16_t* w) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = Gather(T, tilesX);
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8));
    return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w0),
                         _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w1));
}

void BlendRowSse2(const uint8_t* in, uint8_t* out, int count, int pixelStep, const uint8_t* luts,
                  size_t tiles, int tilesX, const int16_t* weights) {
    int x = 0;
    // Two pixels share the horizontal sums.
    for (; x + pixelStep < count; x += 2 * pixelStep) {
        const int x1 = x + pixelStep;
        const __m128i a = Partial(luts + in[x] * tiles, tilesX, weights + 16 * x);
        const __m128i b = Partial(luts + in[x1] * tiles, tilesX, weights + 16 * x1);
        __m128i t = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
        t = _mm_srai_epi32(t, 16);
        out[x] = static_cast<uint8_t>(_mm_cvtsi128_si32(t));
        out[x1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1)));
    }
    if (x < count)
        out[x] = static_cast<uint8_t>(BlendPixel(luts + in[x] * tiles, tilesX, weights + 16 * x));
}

const AutoLightKernels kKernelsC = {BlendRowC};
const AutoLightKernels kKernelsSse2 = {BlendRowSse2};

}  // namespace

const AutoLightKernels& AutoLightKernelsC() { return kKernelsC; }
const AutoLightKernels& AutoLightKernelsSse2() { return kKernelsSse2; }
// SSE2 is part of x86-64.
const AutoLightKernels& AutoLightKernelsBest() { return kKernelsSse2; }

}  // namespace kvlx
