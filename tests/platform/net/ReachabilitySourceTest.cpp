/*
 * Tests two pieces behind network reachability. UpdateCoalescer folds many poke() calls into one
 * later callback, and cancel() drops a pending one. NetlinkReachabilitySource answers readPath()
 * at once, but start() reports the current path only later, through pathChanged.
 */
#include "platform/net/NetlinkReachabilitySource.h"
#include "platform/net/UpdateCoalescer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

TEST(UpdateCoalescer, FoldsABurstIntoOneCall)
{
    int fired = 0;
    UpdateCoalescer c(20, [&] { ++fired; });
    for (int i = 0; i < 200; ++i)
        c.poke();
    EXPECT_EQ(fired, 0) << "never synchronously inside poke()";
    ASSERT_TRUE(testutil::waitUntil([&] { return fired > 0; }));
    // Spinning on after the first call shows that the burst of 200 pokes left no second call
    // pending.
    testutil::spin(60);
    EXPECT_EQ(fired, 1);

    c.poke();
    c.poke();
    ASSERT_TRUE(testutil::waitUntil([&] { return fired == 2; }));

    c.poke();
    // A poke followed by cancel() never fires, so the count stays at 2.
    c.cancel();
    testutil::spin(60);
    EXPECT_EQ(fired, 2);
}

// Reads this machine's tables (nothing is changed): a path comes, from the event loop.
TEST(NetlinkReachabilitySource, ReportsTheCurrentPathAfterStart)
{
    NetlinkReachabilitySource source;
    QList<NetworkPath> paths;
    QObject::connect(&source, &ReachabilitySource::pathChanged, [&](const NetworkPath& p) { paths << p; });
    const auto direct = source.readPath();
    ASSERT_TRUE(direct.has_value());
    source.start();
    EXPECT_TRUE(paths.isEmpty());
    ASSERT_TRUE(testutil::waitUntil([&] { return !paths.isEmpty(); }));
    // A path is satisfied exactly when it lists at least one interface, and loopback is never
    // among them.
    EXPECT_EQ(paths.first().satisfied, !paths.first().interfaces.isEmpty());
    for (const auto& i : paths.first().interfaces)
        EXPECT_NE(i.name, "lo");
    source.stop();
    // A second stop() must be harmless.
    source.stop();
}
