// What the kernels' AVX2 forms share. The library is built for baseline
// x86-64: every function that touches a 256-bit register carries
// KVMIREL_AVX2 itself (helpers included; lambdas do not inherit it), and a
// form is only handed out where vxp::CpuHasAvx2() says the processor runs it.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define KVMIREL_AVX2 __attribute__((target("avx2")))

// Sixteen bytes from a in the low 128-bit half, sixteen from b in the high
// one: the very bytes two SSE2 loads read.
KVMIREL_AVX2 __attribute__((always_inline)) inline __m256i LoadTwo16(const uint8_t* a,
                                                                   const uint8_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}
