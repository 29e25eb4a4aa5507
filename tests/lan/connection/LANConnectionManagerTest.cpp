// The accepting side against a scripted TLS client on 127.0.0.1, with the real cloud
// store behind the trust check and the published keys.
#include "ByteRelay.h"
#include "LanNetSupport.h"

using namespace lantest;

namespace {

// Fixture for the accepting side: "me" owns the instance under test and "ann" is its friend, so
// ann's handshakes can be accepted. Users made inside single tests, such as bob or stranger, are
// not friends unless the test befriends them.
class AcceptTest : public LanFixture {
protected:
    void SetUp() override
    {
        // The base fixture's setup runs first, so the users and the friendship below are created
        // on it.
        LanFixture::SetUp();
        me = makeUser("me");
        ann = makeUser("ann");
        // Only me and ann are made friends here; cat is befriended only inside its own test.
        befriend("me", "ann");
    }
    // timeoutMs is passed on to instance(). The many-silent-connections test waits 6000 ms for its
    // closes, just past this default of 5000.
    Instance& accepting(int timeoutMs = 5000) { return instance(me, timeoutMs); }

    // A client that has passed the handshake as ann.
    std::unique_ptr<ScriptedClient> established(Instance& i)
    {
        // Connects with ann's own key, so the TLS peer matches the key ann published.
        auto c = std::make_unique<ScriptedClient>(i.server->serverPort(), ann.tls());
        c->sendJson(handshakeJson("ann"));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(c->waitFrames(1));
        // Waits for the manager's state as well as the client's ack, so callers can send or
        // disconnect as soon as this returns.
        EXPECT_TRUE(waitUntil([&] { return i.manager->isConnected("ann"); }));
        return c;
    }

    TestUser me, ann;
};

TEST_F(AcceptTest, AcceptedHandshakeFilesUnderUserAndDeliversItsPings)
{
    // Each test below gets its accepting instance first and then connects clients to its server
    // port.
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort(), ann.tls());
    // Accepting is asynchronous, so the log line is awaited before the connection list is read.
    ASSERT_TRUE(waitLogged("LANConnectionManager: Accepting incoming connection"));
    ASSERT_EQ(i.manager->activeConnectionIds().size(), 1);
    const QString temp = i.manager->activeConnectionIds().first();
    // Before the handshake, the connection is filed under a 36-character temporary id rather than
    // a user id.
    EXPECT_EQ(temp.size(), 36);
    EXPECT_EQ(i.manager->stateOf(temp), LANConnectionManager::ConnectionState::handshaking);

    EXPECT_TRUE(c.encrypted);
    c.sendJson(handshakeJson("ann"));
    ASSERT_TRUE(c.waitFrames(1));
    const QJsonObject ack = c.frames().first();
    EXPECT_EQ(ack["type"].toString(), "handshakeAck");
    EXPECT_EQ(ack["senderId"].toString(), "me");
    EXPECT_TRUE(ack["payload"].toObject()["accepted"].toBool());
    EXPECT_FALSE(ack["payload"].toObject().contains("reason"));
    EXPECT_TRUE(waitLogged("LANConnectionManager: Accepted handshake from ann"));
    // Once accepted, the temporary id is replaced by the user id "ann", and its state entry is
    // removed as well.
    EXPECT_EQ(i.manager->activeConnectionIds(), QStringList{"ann"});
    EXPECT_FALSE(i.manager->connectionStates().contains(temp));
    EXPECT_TRUE(i.manager->isConnected("ann"));

    // The frames carry exactly the message's own keys.
    EXPECT_EQ(ack.keys(), (QStringList{"payload", "senderId", "senderName", "timestamp", "type"}));

    c.sendJson(jsonOf(ping("ann", "Turn around!")));
    // A ping whose sender is "bob", arriving over ann's connection, must not be delivered. Only
    // the first and third pings count.
    c.sendJson(jsonOf(ping("bob", "not ann")));
    c.sendJson(jsonOf(ping("ann", "second")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() >= 2; }));
    // After two deliveries, a short spin gives a stray third one time to show up before the exact
    // count is checked.
    spin(50);
    ASSERT_EQ(i.received.size(), 2);
    EXPECT_EQ(i.received[0].second, "ann");
    EXPECT_EQ(i.received[0].first.payload.asPingContent()->message, "Turn around!");
    EXPECT_EQ(i.received[1].first.payload.asPingContent()->message, "second");
}

TEST_F(AcceptTest, PingInTheHandshakesBatchIsDroppedAndLaterOnesArrive)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort(), ann.tls());
    // The handshake and a ping go out in a single write, so the server reads both in one batch.
    // The ping arrives before the connection is established and is dropped.
    c.write(frameBytes(handshakeJson("ann")) + frameBytes(jsonOf(ping("ann", "too early"))));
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
    ScriptedClient c(i.server->serverPort(), ann.tls());
    // With no handshake, neither the ping nor the disconnect notice has any effect.
    c.sendJson(jsonOf(ping("ann", "hello")));
    c.sendJson(jsonOf(notice("ann")));
    // 200 ms is well below the default handshake timeout of 5000 ms, so the connection should
    // still be held open.
    spin(200);
    EXPECT_TRUE(i.received.isEmpty());
    ASSERT_EQ(i.manager->activeConnectionIds().size(), 1);
    EXPECT_EQ(i.manager->stateOf(i.manager->activeConnectionIds().first()),
              LANConnectionManager::ConnectionState::handshaking);
    EXPECT_FALSE(c.closed);
}

// Claims whose TLS peer does not hold a key the claimed friend published, or that
// contradict themselves, are refused like a non-friend's.
TEST_F(AcceptTest, ClaimOfAFriendWithoutTheirKeyIsRefusedLikeANonFriend)
{
    // cat is a real friend with its own published key, used to claim to be ann.
    const TestUser cat = makeUser("cat");
    befriend("me", "cat");
    struct Case {
        const char* name;
        Identity as;
        QByteArray json;
        QString logLine;
    };
    // Three ways to fail: a key no friend published, a friend's key used under another friend's
    // id, and a handshake whose own fields disagree. Each one logs its own validator line but gets
    // the same "Not a friend" reply.
    const QList<Case> cases = {
        {"a stranger's key", LANIdentity::generate(), handshakeJson("ann"),
         "LANTrustValidator: Unverified handshake from ann"},
        {"one friend's key claiming another friend", cat.tls(), handshakeJson("ann"),
         "LANTrustValidator: Unverified handshake from ann"},
        {"id mismatch", ann.tls(), jsonOf(handshake("ann", "Ann")), "LANTrustValidator: Sender ID mismatch in handshake"},
    };
    Instance& i = accepting();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The log is cleared for each case, so logged() only matches lines from that case.
        log.clear();
        ScriptedClient c(i.server->serverPort(), k.as);
        ASSERT_TRUE(c.encrypted);
        c.sendJson(k.json);
        // Sent right behind the claim, to show that nothing from a refused connection is
        // delivered.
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
        // Written after the close, this ping must not revive anything; the spin gives it time to
        // do harm if it could.
        c.sendJson(jsonOf(ping("ann", "after")));
        spin(50);
        EXPECT_FALSE(i.manager->isConnected("ann"));
        EXPECT_TRUE(i.received.isEmpty());
    }
}

// Nothing is spoken outside mutual TLS: a client in the clear or without a certificate
// never reaches the handshake and is closed.
TEST_F(AcceptTest, ClientsWithoutMutualTlsGetNothing)
{
    Instance& i = accepting();
    // An empty Identity with the default flag connects without TLS, so the JSON below reaches the
    // server in the clear.
    ScriptedClient plain(i.server->serverPort(), Identity{});
    ASSERT_TRUE(plain.connected);
    plain.sendJson(handshakeJson("ann"));
    ASSERT_TRUE(plain.waitClosed());

    // With the flag false, the client sets its own TLS configuration with no certificate and
    // starts encryption itself once TCP is up. The server must close it for lacking a client
    // certificate.
    ScriptedClient anonymous(i.server->serverPort(), Identity{}, false);
    anonymous.socket.setSslConfiguration([] {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setProtocol(QSsl::TlsV1_3OrLater);
        return c;
    }());
    QObject::connect(&anonymous.socket, &QSslSocket::connected, [&] { anonymous.socket.startClientEncryption(); });
    ASSERT_TRUE(anonymous.waitClosed());
    // This handshake goes to a socket that is already closed. The spin lets any late effect appear
    // before the checks.
    anonymous.sendJson(handshakeJson("ann"));
    spin(100);

    EXPECT_TRUE(plain.frames().isEmpty());
    EXPECT_TRUE(anonymous.frames().isEmpty());
    EXPECT_FALSE(logged("LANConnectionManager: Accepted handshake from ann"));
    EXPECT_FALSE(i.manager->isConnected("ann"));
    // Removing closed connections is asynchronous, so the empty list is awaited rather than read
    // at once.
    EXPECT_TRUE(waitUntil([&] { return i.manager->activeConnectionIds().isEmpty(); }));
    EXPECT_TRUE(i.manager->connectionStates().isEmpty());
}

TEST_F(AcceptTest, ProvenNonFriendIsRefused)
{
    // bob has his own published key, so the trust check proves who he is and then refuses him as a
    // non-friend.
    const TestUser bob = makeUser("bob");
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort(), bob.tls());
    c.sendJson(handshakeJson("bob"));
    ASSERT_TRUE(c.waitFrames(1));
    EXPECT_FALSE(c.frames().first()["payload"].toObject()["accepted"].toBool());
    EXPECT_TRUE(logged("LANTrustValidator: Rejected handshake from non-friend bob"));
    EXPECT_TRUE(c.waitClosed());
    // The temporary id goes with its connection.
    EXPECT_TRUE(waitUntil([&] { return i.manager->connectionStates().isEmpty(); }));
    EXPECT_TRUE(i.manager->activeConnectionIds().isEmpty());
}

TEST_F(AcceptTest, HandshakeWithoutOwnIdentityGetsNoReply)
{
    Instance& i = accepting();
    // With the manager's own name cleared, a valid handshake from a friend gets no reply at all.
    // The connection stays handshaking instead of being accepted or refused.
    i.manager->currentUserName.reset();
    ScriptedClient c(i.server->serverPort(), ann.tls());
    c.sendJson(handshakeJson("ann"));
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
    // A notice naming bob over ann's connection is ignored. Only a notice naming the connection's
    // own user closes it.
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
    // Checked without waiting, so the log line is written during disconnectFrom itself.
    EXPECT_TRUE(logged("LANConnectionManager: Disconnected from ann"));
    ASSERT_TRUE(c->waitClosed());
    // Frame 0 is the handshake ack from established(); frame 1 is the disconnect notice, which has
    // an empty payload.
    ASSERT_EQ(c->frames().size(), 2);
    EXPECT_EQ(c->frames()[1]["type"].toString(), "disconnect");
    EXPECT_EQ(c->frames()[1]["senderId"].toString(), "me");
    EXPECT_EQ(c->frames()[1]["payload"].toObject()["type"].toString(), "empty");
}

TEST_F(AcceptTest, DisconnectAllClosesTemporaryOnesWithoutNotice)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort(), ann.tls());
    ASSERT_TRUE(waitUntil([&] { return i.manager->activeConnectionIds().size() == 1; }));
    const QString temp = i.manager->activeConnectionIds().first();
    // The connection is still under its temporary id. disconnectAll drops its state entry
    // entirely, so stateOf returns no value, and it closes the socket without sending any notice.
    i.manager->disconnectAll();
    EXPECT_FALSE(i.manager->stateOf(temp));
    ASSERT_TRUE(c.waitClosed());
    EXPECT_TRUE(c.received.isEmpty());
}

TEST_F(AcceptTest, EndOfStreamEndsTheEstablishedStateAndSendsFailOver)
{
    Instance& i = accepting();
    auto c = established(i);
    // The client ends its stream; the manager must notice this on its own and drop the established
    // state.
    c->socket.disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return !i.manager->isConnected("ann"); }));
    // A send after the peer is gone fails with notConnected instead of being written to a closed
    // socket.
    const LANSendResult r = QCoro::waitFor(i.manager->send(ping("me", "hi"), "ann"));
    ASSERT_TRUE(r.connectionError);
    EXPECT_EQ(r.connectionError->code(), LANConnectionError::Code::notConnected);
}

TEST_F(AcceptTest, SendReachesTheEstablishedPeerAndIsRefusedForOthers)
{
    Instance& i = accepting();
    ScriptedClient silent(i.server->serverPort(), ann.tls());
    ASSERT_TRUE(waitUntil([&] { return i.manager->activeConnectionIds().size() == 1; }));
    const QString temp = i.manager->activeConnectionIds().first();
    // A temporary id cannot be sent to, just like an id that was never known. Both get the same
    // error text.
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
    // Index 1, because frame 0 is the handshake ack.
    EXPECT_EQ(c->frames()[1]["payload"].toObject()["message"].toString(), "over LAN");
}

TEST_F(AcceptTest, NewerConnectionReplacesAndClosesTheOlderOne)
{
    Instance& i = accepting();
    auto first = established(i);
    // The older connection's pointer is kept so the replacement can be recognised by identity.
    NetConnection* older = i.manager->activeConnection("ann");
    auto second = std::make_unique<ScriptedClient>(i.server->serverPort(), ann.tls());
    second->sendJson(handshakeJson("ann"));
    ASSERT_TRUE(waitUntil([&] { return i.manager->activeConnection("ann") && i.manager->activeConnection("ann") != older; }));
    // The replaced one is closed, and its late reports leave the newer one alone.
    ASSERT_TRUE(first->waitClosed());
    // The replaced connection's close events arrive late. After them, ann must still be connected
    // through the newer one.
    spin(200);
    EXPECT_TRUE(i.manager->isConnected("ann"));
    second->sendJson(jsonOf(ping("ann", "via second")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() == 1; }));
}

TEST_F(AcceptTest, GarbageIsLoggedAndHugeFramesClose)
{
    Instance& i = accepting();
    auto c = established(i);
    // Malformed JSON is logged but the connection stays open, as the next ping proves.
    c->sendJson("{not json");
    ASSERT_TRUE(waitLogged("LANConnectionManager: Error extracting messages - decodingFailed"));
    c->sendJson(jsonOf(ping("ann", "still open")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() == 1; }));

    QByteArray header(4, '\0');
    qToBigEndian<quint32>(1048577, header.data());
    // The 4-byte big-endian header announces 1048577 bytes but only 1000 follow. The frame is
    // refused from its header alone, and the connection is closed.
    c->write(header + QByteArray(1000, 'x'));
    ASSERT_TRUE(waitLogged("LANConnectionManager: Error extracting messages - frameTooLarge"));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_FALSE(i.manager->isConnected("ann"));
}

TEST_F(AcceptTest, StrangerAnnouncingALargeFrameIsClosedAtOnce)
{
    Instance& i = accepting();
    ScriptedClient c(i.server->serverPort(), ann.tls());
    QByteArray header(4, '\0');
    // Before the handshake a lower limit applies: one byte over preHandshakeFrameLimit closes the
    // connection, with only 100 bytes of body ever sent.
    qToBigEndian<quint32>(quint32(LANConnectionManager::preHandshakeFrameLimit + 1), header.data());
    c.write(header + QByteArray(100, 'x'));
    ASSERT_TRUE(c.waitClosed());
    EXPECT_TRUE(logged("LANConnectionManager: Error extracting messages - frameTooLarge"));
    EXPECT_TRUE(i.manager->activeConnectionIds().isEmpty());
}

TEST_F(AcceptTest, ManySilentConnectionsAreAllClosedAfterTheHandshakeTimeout)
{
    // 200 raw clients that never send a byte. Connecting them all may take up to 15000 ms.
    Instance& i = accepting();
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int n = 0; n < 200; ++n)
        clients.push_back(std::make_unique<ScriptedClient>(i.server->serverPort(), Identity{}, false));
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->connected; }); },
        15000));
    // Each is held until the handshake timeout, then closed.
    EXPECT_TRUE(waitUntil(
        [&] {
            // The 6000 ms window covers the 5000 ms default handshake timeout. On failure, the
            // message reports how many were closed, held and accepted.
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

TEST_F(AcceptTest, UnfriendingEndsTheConnectionAndNothingMoreFromThemIsDelivered)
{
    Instance& i = accepting();
    // The validator follows the friend list in the cloud only once listening has started, so ann's
    // presence in it is awaited first.
    i.validator->startListening();
    ASSERT_TRUE(waitUntil([&] { return i.validator->friendUserIds().contains("ann"); }));
    auto c = established(i);
    c->sendJson(jsonOf(ping("ann", "while friends")));
    ASSERT_TRUE(waitUntil([&] { return i.received.size() == 1; }));

    // The friendship is deleted straight from the cloud store. The manager must react to the live
    // friend list, which can take up to 10000 ms.
    ASSERT_TRUE(seeder->deleteDocument(CloudStore::document("users/me/friends/ann")).ok());
    ASSERT_TRUE(waitLogged("LANConnectionManager: No longer a friend: ann", 10000));
    EXPECT_FALSE(i.manager->isConnected("ann"));
    EXPECT_EQ(i.manager->stateOf("ann"), LANConnectionManager::ConnectionState::disconnected);
    // A ping after unfriending is not delivered, and the connection is closed.
    c->sendJson(jsonOf(ping("ann", "after unfriending")));
    ASSERT_TRUE(c->waitClosed());
    const LANSendResult out = QCoro::waitFor(i.manager->send(ping("me", "to a former friend"), "ann"));
    ASSERT_TRUE(out.connectionError);
    EXPECT_EQ(out.connectionError->code(), LANConnectionError::Code::notConnected);

    // Coming back with the same key is a non-friend's handshake now.
    ScriptedClient again(i.server->serverPort(), ann.tls());
    // The same key that was accepted before is now refused by the validator, and the ping sent
    // behind it is dropped.
    again.sendJson(handshakeJson("ann"));
    again.sendJson(jsonOf(ping("ann", "let me in")));
    ASSERT_TRUE(again.waitFrames(1));
    EXPECT_FALSE(again.frames().first()["payload"].toObject()["accepted"].toBool());
    EXPECT_TRUE(logged("LANTrustValidator: Rejected handshake from non-friend ann"));
    spin(100);
    // Only the ping sent while the two were friends was ever delivered.
    ASSERT_EQ(i.received.size(), 1);
    EXPECT_EQ(i.received[0].first.payload.asPingContent()->message, "while friends");
}

// Connections from a stranger, short ones by the thousand and some full handshakes,
// leave no state, connection or pending handshake behind, and cost no cloud read while
// the friend list is live.
TEST_F(AcceptTest, TenThousandShortStrangerConnectionsLeaveNothingBehind)
{
    // stranger publishes a key but is nobody's friend.
    const TestUser stranger = makeUser("stranger");
    Instance& i = accepting();
    i.validator->startListening();
    // Waits for the live friend list and the published own key, so that later refusals need no
    // cloud read.
    ASSERT_TRUE(waitUntil([&] { return i.validator->friendUserIds().contains("ann") && i.identity->isPublishedFor("me"); }));
    // Cloud reads are counted from here, to prove that strangers cost none.
    const int readsBefore = i.store->reads;

    // 20 full handshakes from the stranger, each of them refused and then closed.
    for (int n = 0; n < 20; ++n) {
        ScriptedClient c(i.server->serverPort(), stranger.tls());
        c.sendJson(handshakeJson("stranger"));
        ASSERT_TRUE(c.waitClosed());
    }
    // 10000 raw TCP connections in batches of 250. Each batch connects fully and is then aborted
    // without sending a byte.
    constexpr int total = 10000, batch = 250;
    for (int done = 0; done < total; done += batch) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int n = 0; n < batch; ++n) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, i.server->serverPort());
        }
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        }, 10000)) << "at " << done;
        for (auto& s : sockets)
            s->abort();
    }
    // Everything must be gone: held ids, state entries and connection objects. The diagnostic
    // message reports what is left.
    EXPECT_TRUE(waitUntil([&] {
        return i.manager->activeConnectionIds().isEmpty() && i.manager->connectionStates().isEmpty()
            && i.manager->findChildren<NetConnection*>().isEmpty();
    }, 20000)) << i.manager->activeConnectionIds().size() << " held, " << i.manager->connectionStates().size()
               << " states, " << i.manager->findChildren<NetConnection*>().size() << " connections";
    EXPECT_EQ(i.store->reads, readsBefore);
    // Exactly 20 refusals, so none of the aborted raw connections ever reached the trust check.
    EXPECT_EQ(log.count("LANTrustValidator: Rejected handshake from non-friend stranger"), 20);

    // The friend still gets in.
    auto c = established(i);
    EXPECT_TRUE(i.manager->isConnected("ann"));
}

// A genuine session recorded on the wire and played again, to this instance and to a
// second instance of the same user, gets no acknowledgement and delivers nothing.
TEST_F(AcceptTest, RecordedSessionReplayedDeliversNothing)
{
    Instance& i = accepting();
    // A second instance for the same user id "me", with a freshly generated key published under
    // another machine name.
    const TestUser meElsewhere{"me", *LANIdentity::generate()};
    publishKey(meElsewhere, "other_machine");
    Instance& second = instance(meElsewhere);

    // The relay sits between ann's client and the server and records the bytes flowing each way.
    ByteRelay tap;
    ASSERT_TRUE(tap.listen());
    tap.setTarget(QHostAddress::LocalHost, i.server->serverPort());
    {
        ScriptedClient c(tap.port(), ann.tls());
        ASSERT_TRUE(c.encrypted);
        c.sendJson(handshakeJson("ann"));
        ASSERT_TRUE(c.waitFrames(1));
        c.sendJson(jsonOf(ping("ann", "recorded ping")));
        ASSERT_TRUE(waitUntil([&] { return i.received.size() == 1; }));
        c.socket.disconnectFromHost();
        ASSERT_TRUE(waitUntil([&] { return !i.manager->isConnected("ann"); }));
    }
    ASSERT_EQ(tap.legs().size(), 1u);
    // Only the client-to-server bytes of the one recorded session are replayed.
    const QByteArray recorded = tap.legs().front()->fromClient;
    // Only TLS records went over the wire.
    EXPECT_FALSE(tap.seen().contains("recorded ping"));
    EXPECT_FALSE(tap.seen().contains("handshake"));

    for (Instance* target : {&i, &second}) {
        // Each target gets the recorded bytes on a new plain connection. The result of waitClosed
        // is not asserted; the test only checks that no handshakeAck came back.
        ScriptedClient replay(target->server->serverPort(), Identity{});
        ASSERT_TRUE(replay.connected);
        replay.write(recorded);
        replay.waitClosed();
        EXPECT_FALSE(replay.received.contains("handshakeAck"));
    }
    spin(100);
    // Only the genuine session's ping was delivered, and nothing reached the second instance.
    EXPECT_EQ(i.received.size(), 1);
    EXPECT_TRUE(second.received.isEmpty());
    EXPECT_FALSE(second.manager->isConnected("ann"));
    // Exactly one accepted handshake: the genuine one recorded through the relay.
    EXPECT_EQ(log.count("LANConnectionManager: Accepted handshake from ann"), 1);
}

} // namespace
