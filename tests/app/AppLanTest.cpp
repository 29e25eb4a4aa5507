// Inside a private Avahi: the real program advertises (with the build's version, which its
// command line also tells), holds a local connection with a friend's test client and flashes
// the ping sent over it; a fake logind on the same private system bus puts the machine to
// sleep (the peer is told before the sleep delay is let go) and wakes it (discovery is
// refreshed about 2 s later); quitting tells the peer too.
#include "app/AppPair.h"
#include "app/FakeLogind.h"

namespace {

// The TXT record of a user's service as avahi-browse resolves it.
QString advertisedRecord(const QString& userId)
{
    QProcess p;
    p.start("avahi-browse", {"--resolve", "--terminate", "--parsable", "_talvek._tcp"});
    if (!p.waitForFinished(15000))
        return {};
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        if (line.startsWith("=;") && line.contains("talvek-" + userId))
            return line;
    }
    return {};
}

// The command line tells the build's version, without starting anything.
TEST(AppVersion, CommandLineSaysTheBuildsVersion)
{
    QProcess p;
    p.start(AppProcess::programPath(), {"--version"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), "brelvo " BRELVO_EXPECTED_VERSION "\n");
}

TEST_F(AppPair, LocalConnectionPingSleepWakeAndQuit)
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "fake-logind");
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    FakeLogind logind(bus);
    ASSERT_TRUE(logind.registerOnBus()) << bus.lastError().message().toStdString();

    ann->send("lan on");
    ASSERT_EQ(ann->waitFor("OK"), "OK");
    ann->send("lan-start Ann");
    ASSERT_EQ(ann->waitFor("OK"), "OK");

    ben->writeSettings({"lan_enabled=true"});
    ben->start();
    ASSERT_GE(ben->waitForLine("AppDelegate: LAN services started for user " + benId), 0) << ben->output().toStdString();
    // The program took a delay inhibitor for sleep.
    ASSERT_TRUE(testutil::waitUntil([&] { return logind.inhibitCalls == 1; }, 10000));
    EXPECT_EQ(logind.lastWhat, "sleep");
    EXPECT_EQ(logind.lastMode, "delay");

    // Advertised under the user's id, with "User" for an account without a display name.
    QString record;
    ASSERT_TRUE(testutil::waitUntil([&] { return !(record = advertisedRecord(benId)).isEmpty(); }, 20000));
    EXPECT_TRUE(record.contains("\"userName=User\"")) << record.toStdString();
    // The version is the build's.
    EXPECT_TRUE(record.contains("\"version=" BRELVO_EXPECTED_VERSION "\"")) << record.toStdString();

    ASSERT_EQ(ann->waitFor("CONNECTED " + benId, 30000), "CONNECTED " + benId) << ben->output().toStdString();
    EXPECT_EQ(annSends("Over the wire"), "lan");
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received LAN ping from Ann: Over the wire"), 0)
        << ben->output().toStdString();
    testutil::spin(1500);
    EXPECT_TRUE(screenshots::take("app-lan-flash"));

    // About a megabyte in one frame (the most a frame carries): it flashes, and the next ping
    // over the same connection comes in within seconds.
    QString huge;
    for (int i = 0; i < 115000; ++i)
        huge += QStringLiteral("love you ");
    EXPECT_EQ(annSends(huge.trimmed()), "lan");
    const int bigPing = ben->waitForLine("IncomingMessageListener: Received LAN ping from Ann: love you love");
    ASSERT_GE(bigPing, 0) << ben->output().left(4000).toStdString();
    testutil::spin(1500);
    EXPECT_TRUE(screenshots::take("app-lan-flash-megabyte"));
    EXPECT_GT(screenshots::differingPixels("app-lan-flash-megabyte", "app-lan-flash"), 0);
    EXPECT_EQ(annSends("Still there?"), "lan");
    ASSERT_GE(ben->waitForLine("IncomingMessageListener: Received LAN ping from Ann: Still there?", 10000, bigPing), 0)
        << ben->output().right(4000).toStdString();

    // Sleep: the peer gets the disconnect notice, then the delay is let go.
    const int beforeSleep = ben->lineCount();
    logind.prepareForSleep(true);
    ASSERT_GE(ben->waitForLine("AppDelegate: System going to sleep, disconnecting LAN peers", 10000, beforeSleep), 0);
    ASSERT_TRUE(testutil::waitUntil([&] { return logind.released; }, 10000)) << ben->output().toStdString();
    EXPECT_TRUE(appearInOrder(*ben, {"LANConnectionManager: Disconnected from " + annId, "SleepMonitor: Sleep delay released"},
                              beforeSleep));
    EXPECT_TRUE(testutil::waitUntil([&] { return annLogCount("LANConnectionManager: Disconnected from " + benId) == 1; }));
    ASSERT_EQ(ann->waitFor("DISCONNECTED " + benId, 10000), "DISCONNECTED " + benId);

    // Wake: a new delay for the next sleep, and about 2 s later browsing starts again, which
    // finds Ann and connects once more.
    const int beforeWake = ben->lineCount();
    logind.prepareForSleep(false);
    const int woke = ben->waitForLine("AppDelegate: System woke from sleep, refreshing LAN discovery", 10000, beforeWake);
    ASSERT_GE(woke, 0) << ben->output().toStdString();
    const int browsing = ben->waitForLine("LANServiceManager: Browser ready", 15000, woke);
    ASSERT_GE(browsing, 0) << ben->output().toStdString();
    const qint64 gap = ben->arrival(browsing) - ben->arrival(woke);
    EXPECT_GE(gap, 1900);
    EXPECT_LE(gap, 6000);
    EXPECT_TRUE(testutil::waitUntil([&] { return logind.inhibitCalls == 2 && !logind.released; }));
    ASSERT_EQ(ann->waitFor("CONNECTED " + benId, 30000), "CONNECTED " + benId) << ben->output().toStdString();
    // Whichever side connected, the program holds the established connection too.
    ASSERT_GE(ben->waitForAnyLine({"LANConnectionManager: Connected to " + annId,
                                   "LANConnectionManager: Accepted handshake from " + annId}, 15000, woke), 0)
        << ben->output().toStdString();

    // Quitting: the peer is told before the process ends.
    const int beforeQuit = ben->lineCount();
    ASSERT_TRUE(ben->terminateAndWait()) << ben->output().toStdString();
    EXPECT_TRUE(appearInOrder(*ben, {"AppDelegate: LAN services stopped", "IncomingMessageListener: Stopped listening",
                                     "FocusProtectionManager: Stopping monitoring",
                                     "LANConnectionManager: Disconnected from " + annId},
                              beforeQuit));
    EXPECT_TRUE(testutil::waitUntil([&] { return annLogCount("LANConnectionManager: Disconnected from " + benId) == 2; }))
        << "the peer was not told";
}

} // namespace
