/*
 * Checks that a 1000-byte buffer requested at 64-byte alignment reports its size, is aligned and
 * starts zeroed.
 */
#include <gtest/gtest.h>

#include "platform/aligned_buffer.h"

TEST(AlignedBuffer, AllocatesAlignedZeroedStorage) {
    vxp::AlignedBuffer<uint8_t> b;
    b.Allocate(1000, 64);
    ASSERT_EQ(b.size(), 1000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], 0);
}
