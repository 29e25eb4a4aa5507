// Two profiles of two friends on one embedded cloud database, each a running road.
#include "cloud/RoadPair.h"

namespace {

TEST_F(RoadEndToEnd, APingThroughTheCloudFlashesOnTheFriendsScreen)
{
    EXPECT_EQ(annSends("Turn around!", true), "firebase");
    EXPECT_EQ(benFlash(), (QStringList{"1", "none", "Ann", "Turn around!"}));
    EXPECT_EQ(annSends("Quick sync?"), "firebase");
    EXPECT_EQ(benFlash(), (QStringList{"0", "none", "Ann", "Quick sync?"}));
}

TEST_F(RoadEndToEnd, PingsHeldDuringDoNotDisturbAreShownWhenItEnds)
{
    stageDoNotDisturb(true);
    ben->send("check");
    ASSERT_EQ(ben->waitFor("CHECKED "), "CHECKED 1");
    EXPECT_EQ(annSends("Come to my desk"), "firebase");
    EXPECT_TRUE(ben->collect("FLASH ", 1500).isEmpty());
    stageDoNotDisturb(false);
    ben->send("check");
    ASSERT_EQ(ben->waitFor("CHECKED "), "CHECKED 0");
    EXPECT_EQ(benFlash(), (QStringList{"0", "none", "Ann", "Come to my desk"}));

    stageDoNotDisturb(true);
    ben->send("check");
    ASSERT_EQ(ben->waitFor("CHECKED "), "CHECKED 1");
    for (const char* text : {"one", "two", "three"})
        EXPECT_EQ(annSends(text), "firebase");
    EXPECT_TRUE(ben->collect("FLASH ", 1500).isEmpty());
    stageDoNotDisturb(false);
    // The manager's own periodic check notices the file is gone.
    EXPECT_EQ(benFlash(15000), (QStringList{"0", "none", "Ann", "3 pings while you were away"}));
}

} // namespace
