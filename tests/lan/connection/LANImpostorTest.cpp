// A host that holds none of the friend's keys, answering first: it writes an accepting
// acknowledgement and a ping in its first TLS flight, before it reads anything, while the
// key check of the connecting side takes its time.
#include "LanNetSupport.h"

using namespace lantest;

namespace {

// Listens under its own key; every connection gets the scripted answer at once, and
// whatever the connecting side writes is kept.
class EagerImpostor {
public:
    EagerImpostor(const QString& posingAs, const LANIdentity::Material& key)
    {
        const QSslConfiguration tls = TcpConnection::tlsConfiguration(key.certificatePem, key.privateKeyPem);
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this, tls, posingAs] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                auto* socket = static_cast<QSslSocket*>(s);
                socket->setSslConfiguration(tls);
                QObject::connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->ignoreSslErrors(); });
                QObject::connect(socket, &QSslSocket::encrypted, socket, [this, socket, posingAs] {
                    ++encrypted;
                    const LANMessage ack(LANMessage::MessageType::handshakeAck, posingAs, posingAs + " name",
                                         QDateTime::currentDateTimeUtc(),
                                         LANMessage::MessagePayload::handshakeAckContent(true));
                    socket->write(frameBytes(jsonOf(ack)) + frameBytes(jsonOf(ping(posingAs, "injected"))));
                    socket->flush();
                });
                QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] { read += socket->readAll(); });
                socket->startServerEncryption();
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    TlsServer server;
    int encrypted = 0;
    QByteArray read;
};

class ImpostorTest : public LanFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ImpostorTest, IsNeverConnectedDeliversNothingAndReadsNothingOfOurs)
{
    const TestUser alice = makeUser("alice");
    makeUser("bob");
    befriend("alice", "bob");
    EagerImpostor impostor("bob", *LANIdentity::generate());
    Instance& a = instance(alice);
    a.store->readDelayMs = GetParam();

    std::optional<LANConnectionManager::HandshakeResult> result;
    a.manager->connectToPeer("bob", new TcpConnection(QHostAddress::LocalHost, impostor.port(),
                                                      a.identity->tlsConfiguration()),
                             [&](const LANConnectionManager::HandshakeResult& r) { result = r; });
    // While the check is under way the user's ping finds no link.
    ASSERT_TRUE(waitUntil([&] { return impostor.encrypted == 1; }));
    spin(qMin(GetParam(), 200) + 20);
    EXPECT_FALSE(a.manager->isConnected("bob"));
    EXPECT_FALSE(QCoro::waitFor(a.manager->send(ping("alice", "for bob only"), "bob")).ok());

    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, GetParam() + 7000));
    EXPECT_FALSE(result->accepted);
    spin(100);
    EXPECT_FALSE(a.manager->isConnected("bob"));
    EXPECT_TRUE(a.received.isEmpty());
    EXPECT_TRUE(impostor.read.isEmpty()) << impostor.read.size() << " bytes read by the impostor";
    EXPECT_FALSE(logged("LANConnectionManager: Connected to bob"));
    EXPECT_TRUE(a.manager->activeConnectionIds().isEmpty());
}

// No delay, a few milliseconds, more than a round of the event loop, and longer than the
// handshake deadline allows.
INSTANTIATE_TEST_SUITE_P(KeyReadDelays, ImpostorTest, ::testing::Values(0, 5, 150, 6000));

} // namespace
