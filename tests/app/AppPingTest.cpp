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

namespace {

// A friend's message of about a megabyte (the most the cloud takes in one document), in both
// flash styles: it flashes, and the program keeps up: a ping right after it is received and
// flashed at once.
TEST_F(AppPair, AMegabyteMessageFlashesAndFreezesNothing)
{
    QString huge;
    for (int i = 0; i < 110000; ++i)
        huge += QStringLiteral("love you ");
    huge = huge.trimmed();
    for (const char* style : {"siri", "classic"}) {
        SCOPED_TRACE(style);
        ben = std::make_unique<AppProcess>(root.path(), "ben");
        ben->writeSettings({"lan_enabled=false", QStringLiteral("flash_style=%1").arg(style)});
        ben->start();
        ASSERT_GE(ben->waitForLine("IncomingMessageListener: Started listening for user " + benId), 0)
            << ben->output().toStdString();
        ASSERT_GE(ben->waitForLine("BrelvoApp: Ready"), 0);
        testutil::spin(500);
        const QString shot = QStringLiteral("app-ping-megabyte-%1").arg(style);
        ASSERT_TRUE(screenshots::take(shot + "-before"));

        EXPECT_EQ(annSends(huge), "firebase");
        const int received = ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: love you love");
        ASSERT_GE(received, 0) << ben->output().left(4000).toStdString();
        testutil::spin(1500);
        ASSERT_TRUE(screenshots::take(shot));
        EXPECT_GT(screenshots::differingPixels(shot + "-before", shot), 1280 * 800 / 20);

        // The next ping goes through the same main thread: it comes in within seconds, and
        // the program quits when asked.
        EXPECT_EQ(annSends("Still there?"), "firebase");
        ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received Firebase ping from Ann: Still there?", 10000,
                                   received), 0);
        EXPECT_TRUE(ben->terminateAndWait(10000));
    }
}

} // namespace
