// The connecting side: two instances in one process over 127.0.0.1, and hosts that
// answer wrongly or not at all.
#include "LanNetSupport.h"

using namespace lantest;

namespace {

class ConnectTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        alice = makeUser("alice");
        bob = makeUser("bob");
        befriend("alice", "bob");
    }
    LANConnectionManager::HandshakeResult connect(Instance& from, const QString& to, quint16 port)
    {
        std::optional<LANConnectionManager::HandshakeResult> result;
        from.manager->connectToPeer(to, new TcpConnection(QHostAddress::LocalHost, port),
                                    [&](const LANConnectionManager::HandshakeResult& r) { result = r; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 8000));
        return result.value_or(LANConnectionManager::HandshakeResult{});
    }
    TestUser alice, bob;
};

TEST_F(ConnectTest, BothSidesHoldOneEstablishedConnectionAndPingBothWays)
{
    Instance& a = instance(alice);
    Instance& b = instance(bob);
    const auto r = connect(a, "bob", b.server->serverPort());
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(logged("LANConnectionManager: Connected to bob"));
    ASSERT_TRUE(waitUntil([&] { return a.manager->isConnected("bob") && b.manager->isConnected("alice"); }));
    EXPECT_EQ(a.manager->activeConnectionIds(), QStringList{"bob"});
    EXPECT_EQ(b.manager->activeConnectionIds(), QStringList{"alice"});

    EXPECT_TRUE(QCoro::waitFor(a.manager->send(ping("alice", "from alice"), "bob")).ok());
    EXPECT_TRUE(QCoro::waitFor(b.manager->send(ping("bob", "from bob"), "alice")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1 && a.received.size() == 1; }));
    EXPECT_EQ(b.received[0].first.payload.asPingContent()->message, "from alice");
    EXPECT_EQ(a.received[0].first.payload.asPingContent()->message, "from bob");

    // One side leaves: the other sees it at once.
    b.manager->disconnectAll();
    ASSERT_TRUE(waitUntil([&] { return !a.manager->isConnected("bob"); }));
    EXPECT_EQ(a.manager->stateOf("bob"), LANConnectionManager::ConnectionState::disconnected);
}

TEST_F(ConnectTest, SimultaneousConnectionsSettleOnTheOneOpenedByTheSmallerId)
{
    Instance& a = instance(alice);
    Instance& b = instance(bob);
    int doneCount = 0;
    a.manager->connectToPeer("bob", new TcpConnection(QHostAddress::LocalHost, b.server->serverPort()),
                             [&](const auto&) { ++doneCount; });
    b.manager->connectToPeer("alice", new TcpConnection(QHostAddress::LocalHost, a.server->serverPort()),
                             [&](const auto&) { ++doneCount; });
    ASSERT_TRUE(waitUntil([&] { return doneCount == 2; }, 8000));
    ASSERT_TRUE(waitUntil([&] {
        return a.manager->isConnected("bob") && b.manager->isConnected("alice")
            && a.manager->findChildren<NetConnection*>().size() == 1
            && b.manager->findChildren<NetConnection*>().size() == 1;
    }));
    spin(200);
    EXPECT_TRUE(a.manager->isConnected("bob"));
    EXPECT_TRUE(b.manager->isConnected("alice"));
    EXPECT_TRUE(QCoro::waitFor(b.manager->send(ping("bob", "after the race"), "alice")).ok());
    ASSERT_TRUE(waitUntil([&] { return a.received.size() == 1; }));
}

TEST_F(ConnectTest, HostThatCannotProveItIsTheFriendGetsNothing)
{
    // Someone advertising as bob, answering with a key bob never published.
    TestUser fakeBob{"bob", *crypto::Key::generate(crypto::KeyType::Ed25519)};
    Instance& a = instance(alice);
    Instance& impostor = instance(fakeBob);
    const auto r = connect(a, "bob", impostor.server->serverPort());
    EXPECT_FALSE(r.accepted);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), LANConnectionError::Code::handshakeFailed);
    EXPECT_TRUE(logged("LANConnectionManager: Unverified handshake acknowledgement from bob"));
    EXPECT_FALSE(a.manager->isConnected("bob"));
    EXPECT_FALSE(QCoro::waitFor(a.manager->send(ping("alice", "secret"), "bob")).ok());
}

TEST_F(ConnectTest, RefusalAndSilenceEndTheAttempt)
{
    const TestUser carol = makeUser("carol"); // not a friend of bob
    Instance& c = instance(carol);
    Instance& b = instance(bob);
    const auto refused = connect(c, "bob", b.server->serverPort());
    EXPECT_FALSE(refused.accepted);
    EXPECT_FALSE(refused.error);
    EXPECT_TRUE(logged("LANConnectionManager: Handshake rejected - Not a friend"));
    EXPECT_TRUE(c.manager->activeConnectionIds().isEmpty());

    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    Instance& a = instance(alice, 400, false);
    const auto silent = connect(a, "bob", mute.serverPort());
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(silent.error->localizedDescription(), "Handshake timed out");
    EXPECT_TRUE(logged("LANConnectionManager: Handshake timed out for bob"));

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const auto unreachable = connect(a, "bob", port);
    ASSERT_TRUE(unreachable.error);
    EXPECT_EQ(unreachable.error->code(), LANConnectionError::Code::connectionFailed);
    EXPECT_TRUE(a.manager->activeConnectionIds().isEmpty());
}

} // namespace
