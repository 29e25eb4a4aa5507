// A friend that vanishes without a word (no reset, no end of stream): its packets, and ours
// to it, are dropped by a blackhole rule inside the test's own network namespace.
#include "LanNetSupport.h"

#include <QElapsedTimer>

using namespace lantest;

namespace {

const QString kFriendAddress = QStringLiteral("10.77.0.2");

class DeadLinkTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        if (!inPrivateNetworkNamespace())
            GTEST_SKIP() << "needs a network namespace of its own (tests/support/with-avahi)";
        // The friend's address on loopback, with rules that can come before the local table.
        ip({"addr", "replace", kFriendAddress + "/32", "dev", "lo"});
        if (ip({"rule", "add", "pref", "100", "lookup", "local"}))
            ip({"rule", "del", "pref", "0"});
        alice = makeUser("alice");
        bob = makeUser("bob");
        befriend("alice", "bob");
    }
    void TearDown() override
    {
        if (inPrivateNetworkNamespace())
            restore();
        LanFixture::TearDown();
    }
    bool cut() { return ip({"rule", "add", "pref", "10", "to", kFriendAddress, "blackhole"}); }
    void restore() { ip({"rule", "del", "pref", "10"}); }

    bool link(Instance& a, Instance& b)
    {
        std::optional<LANConnectionManager::HandshakeResult> result;
        a.manager->connectToPeer("bob", new TcpConnection(QHostAddress(kFriendAddress), b.server->serverPort(),
                                                          a.identity->tlsConfiguration()),
                                 [&](const LANConnectionManager::HandshakeResult& r) { result = r; });
        return waitUntil([&] { return result.has_value(); }, 8000) && result->accepted
            && waitUntil([&] { return b.manager->isConnected("alice"); });
    }
    TestUser alice, bob;
};

// Both sides find the dead link within 10 seconds: alice with a ping in flight, bob with an
// idle link. The ping sent into the dead link is not reported sent (the sender takes the
// cloud for it); the one sent before, which bob read, is. Afterwards the pair links again.
TEST_F(DeadLinkTest, FoundWithinTenSecondsAndThePingInFlightIsNotReportedSent)
{
    Instance& a = instance(alice);
    Instance& b = instance(bob, 5000, true, QHostAddress(kFriendAddress));
    ASSERT_TRUE(link(a, b)) << log.join('\n').toStdString();
    EXPECT_TRUE(QCoro::waitFor(a.manager->send(ping("alice", "before"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1; }));

    ASSERT_TRUE(cut());
    QElapsedTimer clock;
    clock.start();
    std::optional<LANSendResult> inFlight;
    a.manager->send(ping("alice", "into the void"), "bob").then([&](const LANSendResult& r) { inFlight = r; });
    qint64 aliceFound = -1, bobFound = -1;
    ASSERT_TRUE(waitUntil([&] {
        if (aliceFound < 0 && !a.manager->isConnected("bob"))
            aliceFound = clock.elapsed();
        if (bobFound < 0 && !b.manager->isConnected("alice"))
            bobFound = clock.elapsed();
        return aliceFound >= 0 && bobFound >= 0 && inFlight.has_value();
    }, 12000)) << log.join('\n').toStdString();
    EXPECT_LT(aliceFound, 10000);
    EXPECT_LT(bobFound, 10000);
    EXPECT_FALSE(inFlight->ok());
    EXPECT_EQ(b.received.size(), 1);

    restore();
    ASSERT_TRUE(link(a, b)) << log.join('\n').toStdString();
    EXPECT_TRUE(QCoro::waitFor(a.manager->send(ping("alice", "after"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 2; }));
}

} // namespace
