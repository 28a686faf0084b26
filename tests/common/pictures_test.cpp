/*
 * Checks that the clip reader and the plane guard do what other tests rely on.
 */
#include "common/pictures.h"

TEST(TestPictures, ReadsTheTestClip) {
    auto frames = testpic::LoadClip("foreman_cif.y4m", 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].width, 352);
    EXPECT_EQ(frames[0].height, 288);
}

TEST(TestPictures, CanariesCatchAStrayWrite) {
    testpic::Plane p(33, 7, 3);
    EXPECT_TRUE(p.CanariesIntact());
    // Column 33 is the first of three padding bytes after the 33 pixels.
    p.row(2)[33] = 0;
    EXPECT_FALSE(p.CanariesIntact());
}
