// The connecting side: two instances in one process over 127.0.0.1, and hosts that
// answer wrongly or not at all.
#include "LanNetSupport.h"

#include "../FakeDnsSd.h"
#include "lan/LANConnector.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"

#include <QElapsedTimer>
#include <QRegularExpression>

using namespace lantest;

namespace {

// Runs two users who are friends of each other, each with a real TCP and TLS listener on the
// loopback address.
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
        // The optional tells "callback not yet run" apart from a result whose fields are all
        // false.
        std::optional<LANConnectionManager::HandshakeResult> result;
        from.manager->connectToPeer(to, new TcpConnection(QHostAddress::LocalHost, port,
                                                          from.identity->tlsConfiguration()),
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
    EXPECT_TRUE(r.accepted) << log.join("\n").toStdString();
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(logged("LANConnectionManager: Connected to bob"));
    // Both ends must consider the link established, not only the side that started the handshake.
    ASSERT_TRUE(waitUntil([&] { return a.manager->isConnected("bob") && b.manager->isConnected("alice"); }));
    EXPECT_EQ(a.manager->activeConnectionIds(), QStringList{"bob"});
    EXPECT_EQ(b.manager->activeConnectionIds(), QStringList{"alice"});

    // QCoro::waitFor drives the event loop until the send coroutine finishes. Both directions must
    // succeed on the one connection.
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

// Both sides dial at once. Each completion callback runs exactly once, whatever the outcome.
TEST_F(ConnectTest, SimultaneousConnectionsSettleOnTheOneOpenedByTheSmallerId)
{
    Instance& a = instance(alice);
    Instance& b = instance(bob);
    int doneCount = 0;
    a.manager->connectToPeer("bob", new TcpConnection(QHostAddress::LocalHost, b.server->serverPort(),
                                                      a.identity->tlsConfiguration()),
                             [&](const auto&) { ++doneCount; });
    b.manager->connectToPeer("alice", new TcpConnection(QHostAddress::LocalHost, a.server->serverPort(),
                                                        b.identity->tlsConfiguration()),
                             [&](const auto&) { ++doneCount; });
    ASSERT_TRUE(waitUntil([&] { return doneCount == 2; }, 8000));
    // Settling means each manager is left with a single NetConnection child while both still count
    // as connected.
    ASSERT_TRUE(waitUntil([&] {
        return a.manager->isConnected("bob") && b.manager->isConnected("alice")
            && a.manager->findChildren<NetConnection*>().size() == 1
            && b.manager->findChildren<NetConnection*>().size() == 1;
    }));
    // The losing connection closes after the race; the pause shows that closing it does not take
    // down the surviving link.
    spin(200);
    EXPECT_TRUE(a.manager->isConnected("bob"));
    EXPECT_TRUE(b.manager->isConnected("alice"));
    EXPECT_TRUE(QCoro::waitFor(b.manager->send(ping("bob", "after the race"), "alice")).ok());
    ASSERT_TRUE(waitUntil([&] { return a.received.size() == 1; }));
}

// A second connection of the pair, opened by the larger id once the pair holds one, loses
// the tie-break on both sides and is closed under its temporary id.
TEST_F(ConnectTest, TieBreakLoserIsClosedUnderItsTemporaryId)
{
    Instance& a = instance(alice);
    Instance& b = instance(bob);
    ASSERT_TRUE(connect(a, "bob", b.server->serverPort()).accepted);
    ASSERT_TRUE(waitUntil([&] { return b.manager->isConnected("alice"); }));
    // The pointer is kept so the test can check that the second connection did not replace the
    // established one.
    NetConnection* kept = a.manager->activeConnection("bob");
    log.clear();
    connect(b, "alice", a.server->serverPort());
    ASSERT_TRUE(waitUntil([&] {
        return a.manager->findChildren<NetConnection*>().size() == 1 && b.manager->findChildren<NetConnection*>().size() == 1;
    }));
    EXPECT_EQ(a.manager->activeConnection("bob"), kept);
    EXPECT_TRUE(a.manager->isConnected("bob"));
    EXPECT_TRUE(b.manager->isConnected("alice"));
    // The cancel log must name a 36-character id of uppercase hex digits and dashes, never a user
    // id. A user id in that line would mean the loser was closed under the established link's
    // name.
    const QRegularExpression temporary("^LANConnectionManager: Connection cancelled for [0-9A-F-]{36}$");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& l) { return temporary.match(l).hasMatch(); }))
        << log.join('\n').toStdString();
    EXPECT_FALSE(logged("LANConnectionManager: Connection cancelled for alice"));
    EXPECT_FALSE(logged("LANConnectionManager: Connection cancelled for bob"));
    // Only the friend's entry remains in the state table, with no leftover entry for the temporary
    // id.
    EXPECT_TRUE(a.manager->connectionStates().keys() == QStringList{"bob"});
    EXPECT_TRUE(b.manager->connectionStates().keys() == QStringList{"alice"});
}

TEST_F(ConnectTest, HostThatCannotProveItIsTheFriendGetsNothing)
{
    // Someone advertising as bob, answering with a key bob never published.
    TestUser fakeBob{"bob", *LANIdentity::generate()};
    Instance& a = instance(alice);
    Instance& impostor = instance(fakeBob);
    const auto r = connect(a, "bob", impostor.server->serverPort());
    EXPECT_FALSE(r.accepted);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), LANConnectionError::Code::handshakeFailed);
    // Alice rejects the key before sending her handshake, so the impostor never logs an accepted
    // handshake from her.
    EXPECT_TRUE(logged("LANConnectionManager: Unverified key of bob"));
    // Not even the handshake reached it.
    EXPECT_FALSE(logged("LANConnectionManager: Accepted handshake from alice"));
    EXPECT_FALSE(a.manager->isConnected("bob"));
    EXPECT_TRUE(a.manager->connectionStates().isEmpty());
    // With no link to Bob, a send to him fails instead of being queued or sent to the impostor.
    EXPECT_FALSE(QCoro::waitFor(a.manager->send(ping("alice", "secret"), "bob")).ok());
}

TEST_F(ConnectTest, RefusalAndSilenceEndTheAttempt)
{
    const TestUser carol = makeUser("carol"); // not a friend of bob
    // Her own friends list names bob (his does not name her): she may read his published key,
    // so the handshake reaches bob, who refuses it.
    seeder->setData(CloudStore::document("users/carol/friends/bob"), {{"friend_user_id", "bob"}});
    Instance& c = instance(carol);
    Instance& b = instance(bob);
    const auto refused = connect(c, "bob", b.server->serverPort());
    EXPECT_FALSE(refused.accepted);
    // A refusal by the peer is a completed handshake with accepted false, not an error.
    EXPECT_FALSE(refused.error);
    EXPECT_TRUE(logged("LANConnectionManager: Handshake rejected - Not a friend"));
    EXPECT_TRUE(c.manager->activeConnectionIds().isEmpty());

    // This server accepts TCP connections but never reads or answers, so the attempt can only end
    // by the handshake timeout.
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    Instance& a = instance(alice, 400, false);
    const auto silent = connect(a, "bob", mute.serverPort());
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(silent.error->localizedDescription(), "Handshake timed out");
    EXPECT_TRUE(logged("LANConnectionManager: Handshake timed out for bob"));

    // The port was bound and then released, so nothing listens there and the connection fails
    // outright instead of timing out.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const auto unreachable = connect(a, "bob", port);
    ASSERT_TRUE(unreachable.error);
    EXPECT_EQ(unreachable.error->code(), LANConnectionError::Code::connectionFailed);
    EXPECT_TRUE(a.manager->activeConnectionIds().isEmpty());
}

// Builds a fully resolved IPv4 sighting on the loopback interface, named "talvek-" plus the id and
// carrying that id and version 1.0 in TXT. For example, sighting("bob #2", 4000) is named
// "talvek-bob #2" with userId "bob #2".
dnssd::ServiceResult sighting(const QString& userId, quint16 port)
{
    dnssd::ServiceResult r;
    r.name = "talvek-" + userId;
    r.type = "_talvek._tcp";
    r.domain = "local";
    r.interfaceIndex = 1;
    r.interfaceName = "lo";
    r.protocol = dnssd::Protocol::ipv4;
    r.txt = dnssd::TxtRecord{{"userId", userId.toUtf8()}, {"version", "1.0"}};
    r.address = QHostAddress::LocalHost;
    r.port = port;
    return r;
}

// Alice's whole stack over a fake DNS-SD, connecting by herself to what she discovers.
struct DiscoveringStack {
    // Members are initialised in declaration order: store, backend, service, registry, identity,
    // validator, manager, connector. Each one receives only members already built. The identity
    // retries publication after 50 ms, and the connector's first retry comes after 100 ms.
    DiscoveringStack(const QString& dbPath, const TestUser& alice, int failWrites = 0)
        : store(dbPath), service(&backend, [] {
              LANServiceManager::Options so;
              so.listenAddress = QHostAddress::LocalHost;
              return so;
          }()),
          registry(&service), identity(&store, alice.identity, "slot_alice", LANIdentity::Options{50, 200}),
          validator(&store, &registry, &identity), manager(&service, &validator, &registry, &identity),
          connector(&manager, &service, &validator, &identity, LANConnector::Options{0, 100, 400})
    {
        store.setSignedInUser(CloudUser{"alice", "alice@example.com"});
        // failWrites is handed to the store as is;
        // KeyPublicationFailingAtStartSucceedsLaterAndThenFriendsConnect passes 2 to make the
        // first key publication fail and be retried.
        store.failWrites = failWrites;
        manager.currentUserId = "alice";
        manager.currentUserName = "Alice";
        service.start("alice", "Alice");
        validator.startListening();
        // The fake backend reports nothing by itself. Marking the registration and the browser
        // ready puts the service into advertising and browsing.
        backend.lastRegistration()->report(dnssd::State::ready);
        backend.lastBrowser()->report(dnssd::State::ready);
    }
    // Closes links and stops the service while every member still exists; members are destroyed in
    // reverse order after this body.
    ~DiscoveringStack()
    {
        manager.disconnectAll();
        service.stop();
    }
    void see(const QString& user, quint16 port, dnssd::BrowseChange::Kind kind = dnssd::BrowseChange::Kind::added)
    {
        backend.lastBrowser()->changes({{kind, sighting(user, port)}});
    }

    ProbeStore store;
    FakeDnsSd backend;
    LANServiceManager service;
    LANPeerRegistry registry;
    LANIdentity identity;
    LANTrustValidator validator;
    LANConnectionManager manager;
    LANConnector connector;
};

// Discovery drives the connecting side: friends only, once per sighting, again after
// they were gone and came back.
TEST_F(ConnectTest, DiscoveredFriendIsConnectedAndConnectedAgainWhenRediscovered)
{
    const TestUser carol = makeUser("carol");
    Instance& b = instance(bob);
    Instance& c = instance(carol);

    DiscoveringStack a(dbPath, alice);
    LANConnectionManager& manager = a.manager;
    LANServiceManager& service = a.service;
    LANPeerRegistry& registry = a.registry;
    FakeDnsSd& backend = a.backend;
    // Sightings are delivered only after Bob is known as a friend and Alice's key is out, so the
    // first attempt can succeed.
    ASSERT_TRUE(waitUntil([&] { return a.validator.friendUserIds().contains("bob") && a.identity.isPublishedFor("alice"); }));

    using Kind = dnssd::BrowseChange::Kind;
    // One batch with a friend and a non-friend: Bob is connected, while Carol is never dialled.
    backend.lastBrowser()->changes({{Kind::added, sighting("bob", b.server->serverPort())},
                                    {Kind::added, sighting("carol", c.server->serverPort())}});
    ASSERT_TRUE(waitUntil([&] { return manager.isConnected("bob") && b.manager->isConnected("alice"); }));
    EXPECT_TRUE(waitUntil([&] { return registry.friendPeers().value("bob").isConnected; }));
    spin(200);
    EXPECT_FALSE(logged("LANConnectionManager: Connecting to carol at 127.0.0.1:" + QString::number(c.server->serverPort())));
    EXPECT_TRUE(c.manager->activeConnectionIds().isEmpty());

    // The connection is killed while both stay discovered: it is made again on the retry
    // schedule (first retry after 100 ms here).
    const QString connecting = "LANConnectionManager: Connecting to bob at 127.0.0.1:" + QString::number(b.server->serverPort());
    // The connecting line is counted so a reconnection can be told apart from the first attempt:
    // one now, two after the cancel.
    ASSERT_EQ(log.count(connecting), 1);
    // Bob drops the link while both stay discovered; only the retry schedule can bring it back.
    b.manager->activeConnection("alice")->cancel();
    ASSERT_TRUE(waitUntil([&] { return !manager.isConnected("bob"); }));
    ASSERT_TRUE(waitUntil([&] { return manager.isConnected("bob") && b.manager->isConnected("alice"); }, 3000));
    EXPECT_EQ(log.count(connecting), 2);
    EXPECT_TRUE(QCoro::waitFor(manager.send(ping("alice", "back"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1; }));
    b.received.clear();

    // Gone and found again: connected again.
    backend.lastBrowser()->changes({{Kind::removed, sighting("bob", b.server->serverPort())}});
    ASSERT_TRUE(waitUntil([&] { return !service.discoveredPeers().contains("bob"); }));
    backend.lastBrowser()->changes({{Kind::added, sighting("bob", b.server->serverPort())}});
    ASSERT_TRUE(waitUntil([&] { return manager.isConnected("bob") && b.manager->isConnected("alice"); }));
    EXPECT_TRUE(QCoro::waitFor(manager.send(ping("alice", "again"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1; }));
}

// Someone took bob's service name first (and the renamed one after it): every service
// claiming bob is tried in the order it was seen, until one proves bob's key.
TEST_F(ConnectTest, SquattedNamesDelayTheLinkButCannotPreventIt)
{
    const TestUser fakeBob{"bob", *LANIdentity::generate()};
    Instance& squatter = instance(fakeBob);
    Instance& second = instance(fakeBob);
    Instance& b = instance(bob);
    DiscoveringStack a(dbPath, alice);
    ASSERT_TRUE(waitUntil([&] { return a.validator.friendUserIds().contains("bob") && a.identity.isPublishedFor("alice"); }));
    using Kind = dnssd::BrowseChange::Kind;
    // The two impostors are seen before the real Bob. All three names are treated as claims on
    // Bob's id.
    a.backend.lastBrowser()->changes({{Kind::added, sighting("bob", squatter.server->serverPort())},
                                      {Kind::added, sighting("bob #2", second.server->serverPort())},
                                      {Kind::added, sighting("bob #3", b.server->serverPort())}});
    ASSERT_TRUE(waitUntil([&] { return a.manager.isConnected("bob") && b.manager->isConnected("alice"); }, 8000))
        << log.join('\n').toStdString();
    // Each impostor fails key verification once before the real Bob's service is tried.
    EXPECT_EQ(log.count("LANConnectionManager: Unverified key of bob"), 2);
    const auto at = [&](const Instance& i) {
        return log.indexOf("LANConnectionManager: Connecting to bob at 127.0.0.1:" + QString::number(i.server->serverPort()));
    };
    EXPECT_LT(at(squatter), at(second));
    EXPECT_LT(at(second), at(b));
    EXPECT_TRUE(squatter.manager->activeConnectionIds().isEmpty());
    EXPECT_TRUE(QCoro::waitFor(a.manager.send(ping("alice", "found you"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1; }));
}

// Services of strangers (anyone on the network may advertise any number) cost discovery a
// lookup each: the work grows with the sightings, linearly, and a friend seen among 1,000 of
// them is attempted after a bounded number of evaluations.
TEST_F(ConnectTest, StrangersServicesCostALookupEachAndDoNotDelayAFriend)
{
    Instance& b = instance(bob);
    DiscoveringStack a(dbPath, alice);
    ASSERT_TRUE(waitUntil([&] { return a.validator.friendUserIds().contains("bob") && a.identity.isPublishedFor("alice"); }));
    using Kind = dnssd::BrowseChange::Kind;
    // Adds strangers whose ids do not match a friend, pausing every tenth so sightings arrive in
    // separate evaluations. It waits until the total discovered reaches `to`, which counts earlier
    // calls too, since the strangers stay discovered.
    const auto spam = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            a.backend.lastBrowser()->changes({{Kind::added, sighting(QString("stranger-%1").arg(i), 9)}});
            if (i % 10 == 0)
                spin(1); // arriving over time, each sighting its own evaluation
        }
        return waitUntil([&] { return a.service.discoveredPeers().size() == to; }, 20000);
    };
    ASSERT_TRUE(spam(0, 100));
    const LANConnector::Work at100 = a.connector.work();
    ASSERT_TRUE(spam(100, 1000));
    const LANConnector::Work at1000 = a.connector.work();
    // Each sighting costs at most a few looks (one friend here), the tenfold table about tenfold.
    EXPECT_LE(at1000.idsExamined, 3 * 1000);
    // Growth from 100 to 1000 sightings stays within tenfold of the first figure, floored at 10.
    // For example, 150 at 100 allows at most 1500 more.
    EXPECT_LE(at1000.idsExamined - at100.idsExamined, 10 * qMax<qint64>(at100.idsExamined, 10));

    const qint64 before = a.connector.work().evaluations;
    a.see("bob", b.server->serverPort());
    ASSERT_TRUE(waitLogged("LANConnectionManager: Connecting to bob at 127.0.0.1:" + QString::number(b.server->serverPort())));
    // Bob's single sighting among 1000 strangers must reach a connection attempt within three
    // evaluations.
    EXPECT_LE(a.connector.work().evaluations - before, 3);
    ASSERT_TRUE(waitUntil([&] { return a.manager.isConnected("bob") && b.manager->isConnected("alice"); }));
    EXPECT_TRUE(a.manager.connectionStates().keys() == QStringList{"bob"}) << "no stranger is ever attempted";
}

// Twenty silent squatters on bob's name (they take the connection and never answer) ahead of
// bob himself: the services are tried side by side, so the pair links within one handshake
// deadline; after a loss, the address where bob's key was proven is tried first.
TEST_F(ConnectTest, SilentSquattersCostAtMostOneHandshakeDeadline)
{
    Instance& b = instance(bob);
    std::vector<std::unique_ptr<QTcpServer>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(silent.back()->listen(QHostAddress::LocalHost, 0));
    }
    DiscoveringStack a(dbPath, alice);
    ASSERT_TRUE(waitUntil([&] { return a.validator.friendUserIds().contains("bob") && a.identity.isPublishedFor("alice"); }));
    using Kind = dnssd::BrowseChange::Kind;
    QList<dnssd::BrowseChange> changes;
    for (int i = 0; i < 20; ++i)
        changes.append({Kind::added, sighting(i == 0 ? QString("bob") : QString("bob #%1").arg(i + 1), silent[i]->serverPort())});
    changes.append({Kind::added, sighting("bob #21", b.server->serverPort())});
    QElapsedTimer took;
    took.start();
    a.backend.lastBrowser()->changes(changes);
    ASSERT_TRUE(waitUntil([&] { return a.manager.isConnected("bob") && b.manager->isConnected("alice"); }, 8000))
        << log.join('\n').toStdString();
    // handshakeTimeout is in seconds, so it is scaled to milliseconds to compare with the elapsed
    // time.
    EXPECT_LT(took.elapsed(), a.manager.handshakeTimeout() * 1000) << "within one handshake deadline";
    EXPECT_TRUE(QCoro::waitFor(a.manager.send(ping("alice", "past the squatters"), "bob")).ok());

    // The log is cleared so the first connecting line after the cancel is the first address tried
    // on reconnection. That must be the address where Bob's key was proven.
    log.clear();
    b.manager->activeConnection("alice")->cancel();
    ASSERT_TRUE(waitUntil([&] { return !a.manager.isConnected("bob"); }));
    ASSERT_TRUE(waitUntil([&] { return a.manager.isConnected("bob") && b.manager->isConnected("alice"); }, 8000));
    const auto first = std::find_if(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith("LANConnectionManager: Connecting to bob at ");
    });
    ASSERT_NE(first, log.end());
    EXPECT_EQ(*first, "LANConnectionManager: Connecting to bob at 127.0.0.1:" + QString::number(b.server->serverPort()));
}

// A key publication that fails at start is retried; once it is stored, local delivery works.
TEST_F(ConnectTest, KeyPublicationFailingAtStartSucceedsLaterAndThenFriendsConnect)
{
    Instance& b = instance(bob);
    DiscoveringStack a(dbPath, alice, 2);
    a.see("bob", b.server->serverPort());
    // The retry interval matches the 50 passed in the identity options of DiscoveringStack.
    ASSERT_TRUE(waitLogged("LANIdentity: Retrying key publication in 50 ms"));
    // Nothing is opened before the key is out: bob could not check it.
    EXPECT_FALSE(a.manager.isConnecting("bob"));
    ASSERT_TRUE(waitUntil([&] { return a.identity.isPublishedFor("alice"); }));
    ASSERT_TRUE(waitUntil([&] { return a.manager.isConnected("bob") && b.manager->isConnected("alice"); }));
    EXPECT_TRUE(QCoro::waitFor(a.manager.send(ping("alice", "local at last"), "bob")).ok());
    ASSERT_TRUE(waitUntil([&] { return b.received.size() == 1; }));
    EXPECT_EQ(b.received[0].first.payload.asPingContent()->message, "local at last");
}

} // namespace
