// Conversion of the host's pictures into the chain's planar YV12 (Y, then V,
// then U, tightly packed), and of RGB pictures into packed YUY2 on request.
// Colour conversion is BT.601 studio range in 15-bit fixed point; the SSE2
// kernels compute the same integer sums as the scalar ones, so both give the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvmirel/VXTypes.h"
#include "platform/aligned_buffer.h"

// Format codes as hosts pass them: FOURCCs with the first character in the
// lowest byte.
namespace pixfmt {
// The host's format codes, under the converter's short names.
constexpr uint32_t kNV12 = FOURCC_NV12;
constexpr uint32_t kYV12 = FOURCC_YV12;
constexpr uint32_t kIYUV = FOURCC_IYUV;
constexpr uint32_t kYUY2 = FOURCC_YUY2;
constexpr uint32_t kRG32 = FOURCC_RG32;
constexpr uint32_t kRG24 = FOURCC_RG24;
}  // namespace pixfmt

// Row kernels. Widths are even and at least 2; rows do not overlap.
struct PixelConverterKernels {
    // Two RGB rows to two luma rows and one row of each chroma plane
    // (chroma from the 2x2 average).
    void (*rgb32ToPlanar)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                          uint8_t* u, uint8_t* v, int width);
    void (*rgb24ToPlanar)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                          uint8_t* u, uint8_t* v, int width);
    // One RGB row to one packed Y0 U Y1 V row (chroma from the pair average).
    void (*rgb32ToYuy2)(const uint8_t* s, uint8_t* d, int width);
    void (*rgb24ToYuy2)(const uint8_t* s, uint8_t* d, int width);
    // Two YUY2 rows to two luma rows; chroma from the first row only.
    void (*yuy2ToPlanar)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                         uint8_t* v, int width);
    // `pairs` interleaved U, V byte pairs to separate U and V rows.
    void (*splitUV)(const uint8_t* s, uint8_t* u, uint8_t* v, int pairs);
};

const PixelConverterKernels& PixelConverterKernelsC();
const PixelConverterKernels& PixelConverterKernelsSSE2();

// The host's picture as the host describes it. The pitch counts pixels; an
// RGB24 row takes (3 x pitch + 3) rounded down to a multiple of 4 bytes.
struct HostPicture {
    uint8_t* data = nullptr;
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int pitch = 0;
    bool bottomUp = false;  // RGB only: the first row in memory is the bottom one
    size_t bytes = 0;       // size of the host's buffer when known; 0: not known
};

class CPixelConverter {
  public:
    CPixelConverter();
    explicit CPixelConverter(const PixelConverterKernels& kernels);
    CPixelConverter(const CPixelConverter&) = delete;
    CPixelConverter& operator=(const CPixelConverter&) = delete;

    // Sizes the converter for width x height pictures (both even and > 0) and
    // YUY2 output rows of 2 x pitch bytes (pitch >= width). Returns false and
    // leaves the converter empty for any other geometry; raises std::bad_alloc
    // (leaving it as it was) when a buffer cannot be allocated.
    bool Init(int width, int height, int pitch);
    void Free();

    // Conversions to planar YV12 in Buffer(). Each returns Buffer(), or null
    // when the converter is empty, data is null or the pitch is below the
    // width. The source holds m_height rows of m_width pixels.
    uint8_t* FromNV12(const uint8_t* data, int pitch);
    uint8_t* FromYV12(const uint8_t* data, int pitch);             // IYUV source: U plane before V
    uint8_t* FromPlanarHalfPitch(const uint8_t* data, int pitch);  // YV12 source with a pitch
    uint8_t* FromYUY2(const uint8_t* data, int pitch);
    uint8_t* RGB32ToPlanar(const uint8_t* data, int pitch, bool flip);
    uint8_t* RGB24ToPlanar(const uint8_t* data, int pitch, bool flip);

    // Conversions to packed YUY2 in PackedBuffer(), which is kept apart from
    // Buffer() so that a planar result handed down the chain stays valid.
    // With doubleHeight the source and the output have 2 x m_height rows; the
    // buffer grows once (std::bad_alloc on failure) and stays grown until the
    // next Init.
    uint8_t* RGB32ToYUY2(const uint8_t* data, int pitch, bool flip, bool doubleHeight);
    uint8_t* RGB24ToYUY2(const uint8_t* data, int pitch, bool flip, bool doubleHeight);

    // Input conversion chosen by format code: a YV12 picture whose pitch is
    // the width is returned as it is (the chain works on it in place); every
    // other accepted format is converted into Buffer(). Returns null for an
    // unknown code, a size other than the converter's, a pitch below the width
    // or a host buffer smaller than the picture needs.
    uint8_t* ConvertInput(const HostPicture& picture);
    // RGB32/RGB24 to packed YUY2; a YUY2 picture is returned as it is. Other
    // codes give null, as do the geometry faults ConvertInput refuses.
    uint8_t* ConvertOutput(const HostPicture& picture, bool doubleHeight);

    // Bytes a source of the format needs for `rows` rows of `width` pixels at
    // `pitch` (up to the last byte read); 0 for an unknown code or bad sizes.
    static size_t SourceBytes(uint32_t fourcc, int width, int rows, int pitch);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Pitch() const { return m_pitch; }
    size_t Capacity() const { return m_capacity; }
    size_t PackedCapacity() const { return m_packedCapacity; }
    uint8_t* Buffer() { return m_buffer.data(); }
    uint8_t* PackedBuffer() { return m_packed.data(); }

  private:
    bool Ready(const uint8_t* data, int pitch) const;
    uint8_t* ToPlanar(const uint8_t* data, size_t rowBytes, bool flip,
                      void (*rows)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*,
                                   uint8_t*, int));
    uint8_t* ToYuy2(const uint8_t* data, size_t rowBytes, bool flip, bool doubleHeight,
                    void (*row)(const uint8_t*, uint8_t*, int));
    bool Describes(const HostPicture& picture, int rows) const;

    const PixelConverterKernels* m_kernels;
    int m_width = 0;
    int m_height = 0;
    int m_pitch = 0;
    size_t m_capacity = 0;  // bytes of m_buffer: one planar picture
    vxp::AlignedBuffer<uint8_t> m_buffer;
    size_t m_packedCapacity = 0;  // bytes of m_packed: 2 x m_pitch per output row
    vxp::AlignedBuffer<uint8_t> m_packed;
};
