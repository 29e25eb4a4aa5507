// The accepting side against a scripted TCP client on 127.0.0.1, with the real cloud
// store behind the trust check and the handshake proof.
#include "LanNetSupport.h"

using namespace lantest;

namespace {

class AcceptTest : public LanFixture {
protected:
    void SetUp() override
    {
        LanFixture::SetUp();
        me = makeUser("me");
        ann = makeUser("ann");
        befriend("me", "ann");
    }
    Instance& accepting(int timeoutMs = 5000) { return instance(me, timeoutMs); }

    // A client that has passed the handshake as ann.
    std::unique_ptr<ScriptedClient> established(Instance& i)
    {
        auto c = std::make_unique<ScriptedClient>(i.server->serverPort());
        c->sendJson(signedHandshake(ann, "me"));
        EXPECT_TRUE(c->waitFrames(1));
        EXPECT_TRUE(waitUntil([&] { return i.manager->isConnected("ann"); }));
        return c;
    }

    TestUser me, ann;
};

TEST_F(AcceptTest, AcceptedHandshakeFilesUnderUserAndDeliversItsPings)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort());
    ASSERT_TRUE(waitLogged("LANConnectionManager: Accepting incoming connection"));
    ASSERT_EQ(i.manager->activeConnectionIds().size(), 1);
    const QString temp = i.manager->activeConnectionIds().first();
    EXPECT_EQ(temp.size(), 36);
    EXPECT_EQ(i.manager->stateOf(temp), LANConnectionManager::ConnectionState::handshaking);

    c.sendJson(signedHandshake(ann, "me"));
    ASSERT_TRUE(c.waitFrames(1));
    const QJsonObject ack = c.frames().first();
    EXPECT_EQ(ack["type"].toString(), "handshakeAck");
    EXPECT_EQ(ack["senderId"].toString(), "me");
    EXPECT_TRUE(ack["payload"].toObject()["accepted"].toBool());
    EXPECT_FALSE(ack["payload"].toObject().contains("reason"));
    EXPECT_TRUE(waitLogged("LANConnectionManager: Accepted handshake from ann"));
    EXPECT_EQ(i.manager->activeConnectionIds(), QStringList{"ann"});
    EXPECT_FALSE(i.manager->connectionStates().contains(temp));
    EXPECT_TRUE(i.manager->isConnected("ann"));

    // The acknowledgement proves it comes from "me", bound to this handshake.
    const auto msg = LANMessage::decode(QJsonDocument(ack).toJson());
    ASSERT_TRUE(msg);
    EXPECT_TRUE(ack.contains(HandshakeAuthenticator::signatureKey));

    c.sendJson(jsonOf(ping("ann", "Turn around!")));
    c.sendJson(jsonOf(ping("bob", "not ann")));
    c.sendJson(jsonOf(ping("ann", "second")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() >= 2; }));
    spin(50);
    ASSERT_EQ(i.received.size(), 2);
    EXPECT_EQ(i.received[0].second, "ann");
    EXPECT_EQ(i.received[0].first.payload.asPingContent()->message, "Turn around!");
    EXPECT_EQ(i.received[1].first.payload.asPingContent()->message, "second");
}

TEST_F(AcceptTest, PingInTheHandshakesBatchIsDroppedAndLaterOnesArrive)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort());
    c.write(frameBytes(signedHandshake(ann, "me")) + frameBytes(jsonOf(ping("ann", "too early"))));
    ASSERT_TRUE(waitUntil([&] { return i.manager->isConnected("ann"); }));
    c.sendJson(jsonOf(ping("ann", "in time")));
    ASSERT_TRUE(waitUntil([&] { return !i.received.isEmpty(); }));
    spin(50);
    ASSERT_EQ(i.received.size(), 1);
    EXPECT_EQ(i.received[0].first.payload.asPingContent()->message, "in time");
}

TEST_F(AcceptTest, SilentConnectionIsHeldHandshakingAndItsPingsDropped)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort());
    c.sendJson(jsonOf(ping("ann", "hello")));
    c.sendJson(jsonOf(notice("ann")));
    spin(200);
    EXPECT_TRUE(i.received.isEmpty());
    ASSERT_EQ(i.manager->activeConnectionIds().size(), 1);
    EXPECT_EQ(i.manager->stateOf(i.manager->activeConnectionIds().first()),
              LANConnectionManager::ConnectionState::handshaking);
    EXPECT_FALSE(c.closed);
}

// A stranger speaking exactly the plain protocol, claiming to be a friend.
TEST_F(AcceptTest, UnprovenClaimOfAFriendIsRefusedLikeANonFriend)
{
    const crypto::Key otherKey = *crypto::Key::generate(crypto::KeyType::Ed25519);
    struct Case {
        const char* name;
        QByteArray json;
        QString logLine;
    };
    const QList<Case> cases = {
        {"no proof", jsonOf(handshake("ann", "ann")), "LANTrustValidator: Unverified handshake from ann"},
        {"another key", signedHandshake(ann, "me", {}, &otherKey), "LANTrustValidator: Unverified handshake from ann"},
        {"addressed to someone else", signedHandshake(ann, "carol"), "LANTrustValidator: Unverified handshake from ann"},
        {"stale timestamp", signedHandshake(ann, "me", QDateTime::currentDateTimeUtc().addSecs(-120)),
         "LANTrustValidator: Unverified handshake from ann"},
        {"id mismatch", jsonOf(handshake("ann", "Ann")), "LANTrustValidator: Sender ID mismatch in handshake"},
    };
    Instance& i = accepting();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        ScriptedClient c(i.server->serverPort());
        c.sendJson(k.json);
        c.sendJson(jsonOf(ping("ann", "sneaky")));
        ASSERT_TRUE(c.waitFrames(1));
        const QJsonObject ack = c.frames().first();
        EXPECT_EQ(ack["type"].toString(), "handshakeAck");
        EXPECT_FALSE(ack["payload"].toObject()["accepted"].toBool());
        EXPECT_EQ(ack["payload"].toObject()["reason"].toString(), "Not a friend");
        // The refusal comes before the close.
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(logged(k.logLine));
        EXPECT_TRUE(logged("LANConnectionManager: Rejected handshake from ann"));
        c.sendJson(jsonOf(ping("ann", "after")));
        spin(50);
        EXPECT_FALSE(i.manager->isConnected("ann"));
        EXPECT_TRUE(i.received.isEmpty());
    }
}

TEST_F(AcceptTest, ProvenNonFriendIsRefused)
{
    const TestUser bob = makeUser("bob");
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort());
    c.sendJson(signedHandshake(bob, "me"));
    ASSERT_TRUE(c.waitFrames(1));
    EXPECT_FALSE(c.frames().first()["payload"].toObject()["accepted"].toBool());
    EXPECT_TRUE(logged("LANTrustValidator: Rejected handshake from non-friend bob"));
    EXPECT_TRUE(c.waitClosed());
    // The temporary id keeps its last state.
    ASSERT_EQ(i.manager->connectionStates().size(), 1);
    EXPECT_EQ(i.manager->connectionStates().begin()->state, LANConnectionManager::ConnectionState::handshaking);
    EXPECT_TRUE(i.manager->activeConnectionIds().isEmpty());
}

TEST_F(AcceptTest, ReplayedHandshakeIsRefused)
{
    Instance& i = accepting();
    const QByteArray recorded = signedHandshake(ann, "me");
    ScriptedClient first(i.server->serverPort());
    first.sendJson(recorded);
    ASSERT_TRUE(waitUntil([&] { return i.manager->isConnected("ann"); }));

    ScriptedClient replay(i.server->serverPort());
    replay.sendJson(recorded);
    ASSERT_TRUE(replay.waitFrames(1));
    EXPECT_FALSE(replay.frames().first()["payload"].toObject()["accepted"].toBool());
    EXPECT_TRUE(replay.waitClosed());
    // The genuine connection is untouched.
    EXPECT_TRUE(i.manager->isConnected("ann"));
    EXPECT_FALSE(first.closed);
}

TEST_F(AcceptTest, HandshakeWithoutOwnIdentityGetsNoReply)
{
    Instance& i = accepting();
    i.manager->currentUserName.reset();
    ScriptedClient c(i.server->serverPort());
    c.sendJson(signedHandshake(ann, "me"));
    spin(300);
    EXPECT_TRUE(c.received.isEmpty());
    ASSERT_EQ(i.manager->activeConnectionIds().size(), 1);
    EXPECT_EQ(i.manager->stateOf(i.manager->activeConnectionIds().first()),
              LANConnectionManager::ConnectionState::handshaking);
}

TEST_F(AcceptTest, DisconnectNoticeClosesOnlyItsOwnConnection)
{
    Instance& i = accepting();
    auto c = established(i);
    c->sendJson(jsonOf(notice("bob")));
    spin(100);
    EXPECT_TRUE(i.manager->isConnected("ann"));
    c->sendJson(jsonOf(notice("ann")));
    ASSERT_TRUE(waitLogged("LANConnectionManager: Disconnected from ann"));
    EXPECT_EQ(i.manager->stateOf("ann"), LANConnectionManager::ConnectionState::disconnected);
    EXPECT_FALSE(i.manager->isConnected("ann"));
    EXPECT_TRUE(c->waitClosed());
}

TEST_F(AcceptTest, DisconnectSendsNoticeThenEndsTheStream)
{
    Instance& i = accepting();
    auto c = established(i);
    i.manager->disconnectFrom("ann");
    EXPECT_TRUE(logged("LANConnectionManager: Disconnected from ann"));
    ASSERT_TRUE(c->waitClosed());
    ASSERT_EQ(c->frames().size(), 2);
    EXPECT_EQ(c->frames()[1]["type"].toString(), "disconnect");
    EXPECT_EQ(c->frames()[1]["senderId"].toString(), "me");
    EXPECT_EQ(c->frames()[1]["payload"].toObject()["type"].toString(), "empty");
}

TEST_F(AcceptTest, DisconnectAllClosesTemporaryOnesWithoutNotice)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort());
    ASSERT_TRUE(waitUntil([&] { return i.manager->activeConnectionIds().size() == 1; }));
    const QString temp = i.manager->activeConnectionIds().first();
    i.manager->disconnectAll();
    EXPECT_EQ(i.manager->stateOf(temp), LANConnectionManager::ConnectionState::disconnected);
    ASSERT_TRUE(c.waitClosed());
    EXPECT_TRUE(c.received.isEmpty());
}

TEST_F(AcceptTest, EndOfStreamEndsTheEstablishedStateAndSendsFailOver)
{
    Instance& i = accepting();
    auto c = established(i);
    c->socket.disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return !i.manager->isConnected("ann"); }));
    const LANSendResult r = QCoro::waitFor(i.manager->send(ping("me", "hi"), "ann"));
    ASSERT_TRUE(r.connectionError);
    EXPECT_EQ(r.connectionError->code(), LANConnectionError::Code::notConnected);
}

TEST_F(AcceptTest, SendReachesTheEstablishedPeerAndIsRefusedForOthers)
{
    Instance& i = accepting();
    ScriptedClient silent(i.server->serverPort());
    ASSERT_TRUE(waitUntil([&] { return i.manager->activeConnectionIds().size() == 1; }));
    const QString temp = i.manager->activeConnectionIds().first();
    for (const QString& id : {temp, QStringLiteral("nobody")}) {
        const LANSendResult r = QCoro::waitFor(i.manager->send(ping("me", "x"), id));
        ASSERT_TRUE(r.connectionError);
        EXPECT_EQ(r.connectionError->localizedDescription(), "Not connected to peer");
    }
    EXPECT_TRUE(silent.received.isEmpty());

    auto c = established(i);
    const LANSendResult ok = QCoro::waitFor(i.manager->send(ping("me", "over LAN"), "ann"));
    EXPECT_TRUE(ok.ok()) << ok.description().toStdString();
    ASSERT_TRUE(c->waitFrames(2));
    EXPECT_EQ(c->frames()[1]["payload"].toObject()["message"].toString(), "over LAN");
}

TEST_F(AcceptTest, NewerConnectionReplacesAndClosesTheOlderOne)
{
    Instance& i = accepting();
    auto first = established(i);
    NetConnection* older = i.manager->activeConnection("ann");
    auto second = std::make_unique<ScriptedClient>(i.server->serverPort());
    second->sendJson(signedHandshake(ann, "me"));
    ASSERT_TRUE(waitUntil([&] { return i.manager->activeConnection("ann") && i.manager->activeConnection("ann") != older; }));
    // The replaced one is closed, and its late reports leave the newer one alone.
    ASSERT_TRUE(first->waitClosed());
    spin(200);
    EXPECT_TRUE(i.manager->isConnected("ann"));
    second->sendJson(jsonOf(ping("ann", "via second")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() == 1; }));
}

TEST_F(AcceptTest, GarbageIsLoggedAndHugeFramesClose)
{
    Instance& i = accepting();
    auto c = established(i);
    c->sendJson("{not json");
    ASSERT_TRUE(waitLogged("LANConnectionManager: Error extracting messages - decodingFailed"));
    c->sendJson(jsonOf(ping("ann", "still open")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() == 1; }));

    QByteArray header(4, '\0');
    qToBigEndian<quint32>(1048577, header.data());
    c->write(header + QByteArray(1000, 'x'));
    ASSERT_TRUE(waitLogged("LANConnectionManager: Error extracting messages - frameTooLarge"));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_FALSE(i.manager->isConnected("ann"));
}

TEST_F(AcceptTest, StrangerAnnouncingALargeFrameIsClosedAtOnce)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort());
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(quint32(LANConnectionManager::preHandshakeFrameLimit + 1), header.data());
    c.write(header + QByteArray(100, 'x'));
    ASSERT_TRUE(c.waitClosed());
    EXPECT_TRUE(logged("LANConnectionManager: Error extracting messages - frameTooLarge"));
    EXPECT_TRUE(i.manager->activeConnectionIds().isEmpty());
}

TEST_F(AcceptTest, ManySilentConnectionsAreAllClosedAfterTheHandshakeTimeout)
{
    Instance& i = accepting();
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int n = 0; n < 200; ++n)
        clients.push_back(std::make_unique<ScriptedClient>(i.server->serverPort(), false));
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->connected; }); },
        15000));
    // Each is held until the handshake timeout, then closed.
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->closed; });
        },
        6000))
        << std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->closed; }) << " closed, "
        << i.manager->activeConnectionIds().size() << " held, "
        << log.count("LANConnectionManager: Accepting incoming connection") << " accepted";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) {
        return l.startsWith("LANConnectionManager: Handshake timed out for ");
    }));
    EXPECT_TRUE(i.manager->activeConnectionIds().isEmpty());
    // Nothing of them is kept: their connection objects are gone too.
    EXPECT_TRUE(waitUntil([&] { return i.manager->findChildren<NetConnection*>().isEmpty(); }));
}

} // namespace
