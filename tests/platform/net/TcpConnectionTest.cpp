// The TLS connection over loopback: mutual certificates, the peer's key hash, frames both
// ways, refusal of a peer without a certificate, and one final state per connection.
#include "platform/crypto/Certificate.h"
#include "platform/crypto/Key.h"
#include "platform/net/TcpConnection.h"
#include "support/TestUtil.h"

#include <QSslSocket>
#include <gtest/gtest.h>

#include <memory>

using testutil::spin;
using testutil::waitUntil;

namespace {

// A PEM certificate and key. hash() dereferences the optional result, so it assumes the
// certificate parses.
struct Identity {
    QByteArray cert, key;
    QSslConfiguration tls() const { return TcpConnection::tlsConfiguration(cert, key); }
    QByteArray hash() const { return *crypto::certificateKeySha256(cert); }
};

// Each call makes a fresh P-256 key and a self-signed certificate, so the server and client in a
// test have different key hashes.
Identity makeIdentity()
{
    const auto key = crypto::Key::generate(crypto::KeyType::EcP256);
    return Identity{*crypto::selfSignedCertificatePem(*key, "test", 30), key->privatePem()};
}

// Every state a connection reported, in order.
struct StateLog {
    // Appends each reported state and ignores the accompanying text.
    explicit StateLog(NetConnection* c)
    {
        QObject::connect(c, &NetConnection::stateChanged, [this](NetConnection::State s, const QString&) { states << s; });
    }
    bool has(NetConnection::State s) const { return states.contains(s); }
    // A connection should report exactly one of failed or cancelled, so tests expect 1 here.
    int finals() const
    {
        return states.count(NetConnection::State::failed) + states.count(NetConnection::State::cancelled);
    }
    QList<NetConnection::State> states;
};

class TcpConnectionTest : public ::testing::Test {
protected:
    // Listens on a free loopback port. The loop drains every pending socket, since one
    // newConnection signal may stand for several. Each socket is wrapped with the server identity,
    // logged, then started.
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                accepted.push_back(std::make_unique<TcpConnection>(s, serverId.tls()));
                acceptedLogs.push_back(std::make_unique<StateLog>(accepted.back().get()));
                accepted.back()->start();
            }
        });
    }
    Identity serverId = makeIdentity(), clientId = makeIdentity();
    TlsServer server;
    // acceptedLogs[i] records the states of accepted[i].
    std::vector<std::unique_ptr<TcpConnection>> accepted;
    std::vector<std::unique_ptr<StateLog>> acceptedLogs;
};

TEST_F(TcpConnectionTest, BothSidesPresentCertificatesAndSeeEachOthersKey)
{
    TcpConnection client(QHostAddress::LocalHost, server.serverPort(), clientId.tls());
    StateLog log(&client);
    client.start();
    // The client being ready does not prove the server side finished, so both sides are awaited.
    ASSERT_TRUE(waitUntil([&] { return log.has(NetConnection::State::ready) && !accepted.empty()
                                       && acceptedLogs[0]->has(NetConnection::State::ready); }));
    EXPECT_EQ(client.peerKeyHash(), serverId.hash());
    EXPECT_EQ(accepted[0]->peerKeyHash(), clientId.hash());

    std::optional<QByteArray> got;
    accepted[0]->receive(1, 1024, [&](const QByteArray& d, bool, const std::optional<QString>&) { got = d; });
    bool sent = false;
    client.send("frame", [&](const std::optional<QString>& e) { sent = !e; });
    ASSERT_TRUE(waitUntil([&] { return got && sent; }));
    EXPECT_EQ(*got, "frame");

    // After cancelled, spinning on shows that no failed state follows from the closing socket.
    client.cancel();
    ASSERT_TRUE(waitUntil([&] { return log.has(NetConnection::State::cancelled); }));
    spin(100);
    EXPECT_EQ(log.finals(), 1);
}

TEST_F(TcpConnectionTest, PeerWithoutCertificateOrTlsFailsAndNothingIsReady)
{
    // A TLS client that presents no certificate.
    QSslSocket anonymous;
    // Uses default settings with no local certificate. Ignoring sslErrors keeps the client from
    // rejecting the self-signed server, so any failure comes from the server's demand for a client
    // certificate.
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_3OrLater);
    anonymous.setSslConfiguration(c);
    QObject::connect(&anonymous, &QSslSocket::sslErrors, [&] { anonymous.ignoreSslErrors(); });
    anonymous.connectToHostEncrypted("127.0.0.1", server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return !accepted.empty() && acceptedLogs[0]->has(NetConnection::State::failed); }));
    EXPECT_FALSE(acceptedLogs[0]->has(NetConnection::State::ready));
    EXPECT_TRUE(accepted[0]->peerKeyHash().isEmpty());

    // A client in the clear.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(plain.waitForConnected(5000));
    // Bytes that are no TLS handshake, so the accepted side must fail.
    plain.write(QByteArray("\x00\x00\x00\x02{}", 6));
    ASSERT_TRUE(waitUntil([&] { return accepted.size() == 2 && acceptedLogs[1]->has(NetConnection::State::failed); }));
    EXPECT_FALSE(acceptedLogs[1]->has(NetConnection::State::ready));

    // Sends on a connection that never became ready fail.
    std::optional<QString> error;
    // value_or turns success (nullopt) into "none", so the check below tells an error from
    // success.
    accepted[1]->send("x", [&](const std::optional<QString>& e) { error = e.value_or("none"); });
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
    EXPECT_NE(*error, "none");
}

// A failed connection that is cancelled afterwards, and one cancelled while it connects,
// each report a single final state.
TEST_F(TcpConnectionTest, OneFinalStatePerConnection)
{
    // Listening and then closing yields a port where nothing listens, so the connect is refused.
    TlsServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    TcpConnection refused(QHostAddress::LocalHost, port, clientId.tls());
    StateLog refusedLog(&refused);
    refused.start();
    ASSERT_TRUE(waitUntil([&] { return refusedLog.has(NetConnection::State::failed); }));
    // A cancel after failure must not add a second final state.
    refused.cancel();
    spin(100);
    EXPECT_EQ(refusedLog.finals(), 1);
    EXPECT_FALSE(refusedLog.has(NetConnection::State::cancelled));

    TcpConnection early(QHostAddress::LocalHost, server.serverPort(), clientId.tls());
    StateLog earlyLog(&early);
    early.start();
    // Cancels before the connection can complete. The longer spin gives any late ready or failed
    // state time to show.
    early.cancel();
    spin(300);
    EXPECT_EQ(earlyLog.finals(), 1);
    EXPECT_TRUE(earlyLog.has(NetConnection::State::cancelled));
    EXPECT_FALSE(earlyLog.has(NetConnection::State::ready));
}

} // namespace
