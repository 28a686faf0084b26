/*
 * Adds pseudo-random grain to luma rows, taking the bytes from a table that the constructor fills
 * once. Apply turns the strength into bit masks and the display type into a column range, then
 * hands each row to the selected kernel with its place in the table. Consecutive rows continue
 * through the table, and m_frameCount shifts the starting point from picture to picture, so equal
 * counts and sizes give equal grain.
 */
#include "superres/grain_generator.h"

#include <emmintrin.h>

#include <algorithm>

#include "kvmirel/CVideoFrame.h"

namespace {

void ApplyRowC(uint8_t* y, const uint8_t* table, int count, int sign, int full, int dark) {
    for (int x = 0; x < count; ++x) {
        const int v = table[x], p = y[x];
        const int w = v & (p < 64 ? dark : full);
        y[x] = static_cast<uint8_t>((v & sign) ? std::min(p + w, 255) : std::max(p - w, 0));
    }
}

// Samples up to the first 16-byte boundary of the picture row and after the
// last one take the scalar path; the span between reads the picture aligned.
void ApplyRowSse2(uint8_t* y, const uint8_t* table, int count, int sign, int full, int dark) {
    // The outer mask turns a distance of 16 into 0 for a row that is already aligned; the table
    // offset is arbitrary, hence its unaligned loads.
    int head = static_cast<int>((16 - (reinterpret_cast<uintptr_t>(y) & 15)) & 15);
    head = std::min(head, count);
    ApplyRowC(y, table, head, sign, full, dark);
    const __m128i signV = _mm_set1_epi8(static_cast<char>(sign));
    const __m128i fullV = _mm_set1_epi8(static_cast<char>(full));
    const __m128i darkV = _mm_set1_epi8(static_cast<char>(dark));
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    // SSE2 compares bytes only as signed. Flipping the top bit keeps the order: 63 becomes -65 and
    // 64 becomes -64, so only the former is below this limit.
    const __m128i below64 = _mm_set1_epi8(static_cast<char>(64 ^ 0x80));
    int x = head;
    for (; x + 16 <= count; x += 16) {
        __m128i* py = reinterpret_cast<__m128i*>(y + x);
        const __m128i p = _mm_load_si128(py);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + x));
        // p < 64 as a signed compare on the flipped bytes.
        const __m128i dark64 = _mm_cmplt_epi8(_mm_xor_si128(p, flip), below64);
        const __m128i mask =
            _mm_or_si128(_mm_and_si128(dark64, darkV), _mm_andnot_si128(dark64, fullV));
        const __m128i w = _mm_and_si128(v, mask);
        // Comparing with signV works as a test for nonzero because sign is a single bit.
        const __m128i up = _mm_cmpeq_epi8(_mm_and_si128(v, signV), signV);
        const __m128i added = _mm_adds_epu8(p, w), taken = _mm_subs_epu8(p, w);
        _mm_store_si128(py, _mm_or_si128(_mm_and_si128(up, added), _mm_andnot_si128(up, taken)));
    }
    ApplyRowC(y + x, table + x, count - x, sign, full, dark);
}

const GrainKernels kGrainC = {ApplyRowC};
const GrainKernels kGrainSse2 = {ApplyRowSse2};

}  // namespace

const GrainKernels& GetGrainKernels(bool simd) { return simd ? kGrainSse2 : kGrainC; }

CGrainGenerator::CGrainGenerator() : m_kernels(&kGrainSse2) {
    m_table.Allocate(kTableSize, 16, false);
    uint32_t state = 0;
    for (int i = 0; i < kTableSize; ++i) {
        state = state * 214013u + 2531011u;
        // The cast keeps bits 16 to 23 of the state; the first state, 2531011, gives 38.
        m_table[i] = static_cast<uint8_t>((state >> 16) & 0x7FFF);
    }
}

int CGrainGenerator::FirstRowOffset(int width) const {
    int64_t t = (int64_t{919} * m_frameCount) % kTableSize;
    // After the wrap t is below width, so with width at most half the table the row still fits.
    // Count 376 gives 345544, which at width 720 becomes 664.
    if (t + width >= kTableSize) t = t + width - kTableSize;
    return static_cast<int>(t);
}

void CGrainGenerator::Apply(CVideoFrame* frame, int strength, int displayType, bool full) {
    if (!frame) return;
    Apply(frame->m_picture.m_y, frame->m_info.m_width, frame->m_info.m_height,
          frame->m_info.m_pitch, strength, displayType, full);
}

void CGrainGenerator::Apply(uint8_t* y, int width, int height, int pitch, int strength,
                            int displayType, bool full) {
    int e = std::clamp(strength, 0, 255);
    if (!full) e /= 2;
    // Returning here or at the checks below leaves m_frameCount as it was, so skipped pictures do
    // not advance the grain.
    if (e == 0) return;
    if (displayType < 0 || displayType > 4) return;
    // Rows read width consecutive table bytes; past half the table they
    // would run off its end.
    if (!y || width <= 0 || height < 0 || pitch < width || width > kTableSize / 2) return;
    // Strength 128 gives k = 2: sign 4, full mask 3, dark mask 1, so samples move by at most 3, or
    // 1 below 64. When e is under 32, both masks are 0 and no sample changes, yet the count
    // advances.
    const int k = (e + 32) >> 6;
    const int sign = 1 << k, fullMask = sign - 1, darkMask = fullMask >> 1;
    int x0 = 0, x1 = width;
    if (displayType == 1 || displayType == 3) x1 = width / 2;
    if (displayType == 2 || displayType == 4) x0 = width / 2;
    int64_t t = FirstRowOffset(width);
    for (int r = 0; r < height; ++r) {
        // Adding x0 to the table position as well gives a half view the same grain in its columns
        // as a full one.
        m_kernels->applyRow(y + static_cast<size_t>(r) * pitch + x0, m_table.data() + t + x0,
                            x1 - x0, sign, fullMask, darkMask);
        t += width;
        if (t + width >= kTableSize) t = t + width - kTableSize;
    }
    // Kept within the table's period of offsets, so the count never wraps
    // negative on a long stream; the offsets it gives are unchanged.
    m_frameCount = static_cast<int32_t>((int64_t{m_frameCount} + 1) % kTableSize);
}
