// A friend that vanishes without a word (no reset, no end of stream): its packets, and ours
// to it, are dropped by a blackhole rule inside the test's own network namespace.
#include "LanNetSupport.h"

#include "arrival/IncomingMessageListener.h"
#include "cloud/MessagesViewModel.h"
#include "lan/LANConnectionLink.h"
#include "model/UserPreferences.h"
#include "services/ToastManager.h"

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
    // Only what the friend sends from `port` is lost: our bytes still reach it.
    bool cutReplies(quint16 port)
    {
        return ip({"rule", "add", "pref", "10", "to", kFriendAddress, "sport", QString::number(port), "blackhole"});
    }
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

// The whole ping road over a link whose replies are lost: bob reads alice's ping and
// shows it, but his acknowledgement never comes back, so alice's send fails and the ping
// goes through the cloud as well. Both copies carry one id: bob shows the ping once, and
// the cloud copy is marked read.
TEST_F(DeadLinkTest, APingReadButNotAcknowledgedIsShownOnce)
{
    Instance& a = instance(alice);
    Instance& b = instance(bob, 5000, true, QHostAddress(kFriendAddress));
    ASSERT_TRUE(link(a, b)) << log.join('\n').toStdString();

    LANConnectionLink aliceLink(a.manager), bobLink(b.manager);
    UserPreferences prefs(dir.filePath("alice-settings.ini"));
    ToastManager toasts;
    MessagesViewModel sender(MessagesViewModel::Environment{a.store, &prefs, &toasts, &aliceLink});
    QStringList shown;
    IncomingMessageListener::Environment env;
    env.db = b.store;
    env.currentUserId = [] { return std::optional<QString>(QStringLiteral("bob")); };
    env.dndEnabled = [] { return false; };
    env.shouldQueue = [] { return false; };
    env.showFlash = [&](const QString& m, const QString&, bool, PingEffect, std::optional<double>) { shown << m; };
    env.localLink = [&]() -> LocalPingLink* { return &bobLink; };
    IncomingMessageListener receiver(env);
    receiver.startListening();

    ASSERT_TRUE(cutReplies(b.server->serverPort()));
    Friend to;
    to.name = QStringLiteral("bob");
    to.userId = QStringLiteral("bob");
    bool done = false;
    sender.sendMessage(to, "read, not acknowledged", false, false, PingEffect::none, "alice").then([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 1; }, 5000)) << log.join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return done; }, 15000)) << log.join('\n').toStdString();
    EXPECT_EQ(sender.lastDeliveryMethod(), MessageDeliveryMethod::firebase);
    EXPECT_TRUE(logged("LAN send failed, falling back to Firebase"));
    EXPECT_EQ(toasts.currentToast() ? toasts.currentToast()->message : QString(), "Pinged!");

    const CloudCollectionRef pings = CloudStore::collection("users").document("bob").collection("incoming_pings");
    std::optional<CloudDocumentSnapshot> copy;
    ASSERT_TRUE(waitUntil([&] {
        auto r = seeder->getDocuments(pings);
        if (r.ok() && r->documents().size() == 1)
            copy = r->documents().first();
        return copy && cloudField<bool>(copy->data(), "read", false);
    }, 15000)) << log.join('\n').toStdString();
    const QString pingId = cloudField<QString>(copy->data(), "ping_id", QString());
    EXPECT_EQ(pingId.size(), 36);
    EXPECT_TRUE(logged("IncomingMessageListener: Ping " + pingId + " from alice already received, not shown again "
                       "(Firebase)")) << log.join('\n').toStdString();
    spin(500);
    EXPECT_EQ(shown, QStringList{"read, not acknowledged"});
    receiver.stopListening();
}

} // namespace
