// A ping from a friend reaches the real program through the embedded cloud and flashes on
// its screen.
#include "app/AppPair.h"

namespace {

TEST_F(AppPair, ACloudPingFromAFriendFlashesOnTheScreen)
{
    ben->writeSettings({"lan_enabled=false"});
    ben->start();
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Started listening for user " + benId), 0)
        << ben->output().toStdString();
    ASSERT_GE(ben->waitForLine("BrelvoApp: Ready"), 0);
    testutil::spin(500);
    ASSERT_TRUE(screenshots::take("app-ping-before"));

    EXPECT_EQ(annSends("Knock knock"), "firebase");
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Knock knock"), 0)
        << ben->output().toStdString();
    testutil::spin(1500); // the flash fades in
    ASSERT_TRUE(screenshots::take("app-ping-flash"));
    // The flash covers a good part of the screen (1280x800).
    EXPECT_GT(screenshots::differingPixels("app-ping-before", "app-ping-flash"), 1280 * 800 / 20);
    EXPECT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
}

} // namespace
