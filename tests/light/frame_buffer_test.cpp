#include "light/frame_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Planes and strides as reported, and CopyTo rows of the smaller of the
// luma destination stride and the plane's width; null planes are skipped.
TEST(FrameBuffer, PlanesAndCopy) {
    CFrameBufferYUV420 owned(8, 4);
    for (int i = 0; i < 32; ++i) owned.Y()[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i) owned.U()[i] = static_cast<uint8_t>(100 + i), owned.V()[i] = 200;
    uint8_t* planes[4];
    int strides[4];
    owned.GetPlanes(planes, strides);
    EXPECT_EQ(planes[0], owned.Y());
    EXPECT_EQ(planes[1], owned.U());
    EXPECT_EQ(planes[2], owned.V());
    EXPECT_EQ(planes[3], nullptr);
    EXPECT_EQ(strides[0], 8);
    EXPECT_EQ(strides[1], 4);
    EXPECT_EQ(strides[3], 0);

    // Destination rows of 6 luma bytes: luma rows are cut to 6, chroma
    // rows keep their 4.
    std::vector<uint8_t> y(6 * 4, 0xEE), u(6 * 2, 0xEE);
    uint8_t* dst[3] = {y.data(), u.data(), nullptr};
    const int dstStrides[3] = {6, 6, 6};
    owned.CopyTo(dst, dstStrides);
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(y[r * 6 + x], r * 8 + x);
    for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(u[r * 6 + x], 100 + r * 4 + x);
        EXPECT_EQ(u[r * 6 + 4], 0xEE);
    }

    CFrameView view(owned.Y(), owned.U(), owned.V(), 6, 4, 8);
    view.GetPlanes(planes, strides);
    EXPECT_EQ(strides[0], 8);
    EXPECT_EQ(strides[2], 4);
    std::vector<uint8_t> y2(16 * 4, 0xEE);
    uint8_t* dst2[3] = {y2.data(), nullptr, nullptr};
    const int dstStrides2[3] = {16, 8, 8};
    view.CopyTo(dst2, dstStrides2);
    EXPECT_EQ(y2[16 + 5], 13);
    EXPECT_EQ(y2[16 + 6], 0xEE);  // the view's width, not the stride
}

}  // namespace
