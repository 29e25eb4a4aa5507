// The round trip of a ping over an established local connection (send, the other side's
// delivery to onMessageReceived, an answer back the same way) against raw round trips of
// the same frame bytes between the same two ends: over TLS with the same configuration
// (and so the same cipher), and over plain TCP. The three run in alternating blocks in
// one run, so load on the machine moves them alike; the medians of the blocks are
// compared. Prints the ratios at the end; the goal is at most 1.5 times raw TLS.
#include "lan/LANIdentity.h"
#include "lan/LANConnectionManager.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslCipher>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Fifteen measured blocks per path; the count is odd, so the median is one block's own value.
constexpr int kBlocks = 15;
// Round trips per block; each block yields their mean.
constexpr int kPerBlock = 300;

// The raw paths send framed copies of these same pings, so all three carry the same kind of frame.
LANMessage pingOf(const QString& sender)
{
    return LANMessage(LANMessage::MessageType::ping, sender, sender + " name", QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::pingContent(QStringLiteral("Turn around!"), false, false,
                                                              PingEffect::none));
}

// Members are destroyed in reverse order, so the server and manager go before the validator,
// identity and store whose pointers they were given.
struct Side {
    std::unique_ptr<SqliteCloudStore> store;
    std::unique_ptr<LANIdentity> auth;
    std::unique_ptr<LANTrustValidator> validator;
    std::unique_ptr<LANConnectionManager> manager;
    std::unique_ptr<TlsServer> server;
};

struct Pair {
    QTemporaryDir dir;
    Side alice, bob;
    bool ready = false;

    Pair()
    {
        const QString db = dir.filePath("cloud.sqlite");
        // Both directions of the friendship go into the one database file that both stores open in
        // make.
        CloudSeeder seeder(db);
        seeder.setData(CloudStore::document("users/alice/friends/bob"),
                       {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}});
        seeder.setData(CloudStore::document("users/bob/friends/alice"),
                       {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
        make(alice, "alice", db);
        make(bob, "bob", db);
        // One loop serves both waits below; the first ends only when the counter reaches 2, after
        // two keyPublished emissions.
        QEventLoop loop;
        int published = 0;
        for (Side* s : {&alice, &bob}) {
            QObject::connect(s->auth.get(), &LANIdentity::keyPublished, [&] {
                if (++published == 2)
                    loop.quit();
            });
            // currentUserId was assigned in make, so value() has something to return.
            s->auth->startPublishing(s->manager->currentUserId.value());
        }
        loop.exec();
        // Bob's server hands the accepted socket to bob's manager through the handler set up in
        // make; ready stays false unless the handshake result is accepted.
        alice.manager->connectToPeer("bob", new TcpConnection(QHostAddress::LocalHost, bob.server->serverPort(),
                                                              alice.auth->tlsConfiguration()),
                                     [&](const LANConnectionManager::HandshakeResult& r) {
                                         ready = r.accepted;
                                         loop.quit();
                                     });
        loop.exec();
    }

    static void make(Side& s, const QString& id, const QString& db)
    {
        s.store = std::make_unique<SqliteCloudStore>(db);
        s.store->setSignedInUser(CloudUser{id, id + "@example.com"});
        s.auth = std::make_unique<LANIdentity>(s.store.get(), LANIdentity::generate(), "bench_" + id);
        s.validator = std::make_unique<LANTrustValidator>(s.store.get(), nullptr, s.auth.get());
        s.manager = std::make_unique<LANConnectionManager>(nullptr, s.validator.get(), nullptr, s.auth.get());
        s.manager->currentUserId = id;
        s.manager->currentUserName = id + " name";
        s.server = std::make_unique<TlsServer>();
        // Port 0 lets the system pick a free port, which is read back with serverPort when alice
        // connects.
        s.server->listen(QHostAddress::LocalHost, 0);
        LANConnectionManager* m = s.manager.get();
        QTcpServer* server = s.server.get();
        const QSslConfiguration tls = s.auth->tlsConfiguration();
        // Captures the pointers and a copy of the configuration, not the Side. It drains every
        // pending connection because one signal can stand for several.
        QObject::connect(server, &QTcpServer::newConnection, [m, server, tls] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                m->handleIncomingConnection(new TcpConnection(socket, tls));
        });
    }
};

QByteArray framed(const LANMessage& m)
{
    return LANMessageProtocol::frame(m).value();
}

// Reads whole frames off a socket and calls onFrame for each.
void readFrames(QTcpSocket* s, QByteArray& buffer, const std::function<void()>& onFrame)
{
    buffer += s->readAll();
    // Each frame is a 4-byte big-endian length n followed by n bytes. With 10 bytes buffered and n
    // = 6, one frame is removed and onFrame runs. With n = 20, the function returns and keeps the
    // bytes for the next read.
    while (buffer.size() >= 4) {
        const quint32 n = qFromBigEndian<quint32>(buffer.constData());
        if (buffer.size() < qsizetype(4 + n))
            return;
        buffer.remove(0, 4 + n);
        onFrame();
    }
}

// Two sockets of one connection, the far one answering every frame with `answer`.
struct RawPair {
    // Not owned: main keeps the listening server alive for as long as the pair lives.
    QTcpServer* server;
    std::unique_ptr<QTcpSocket> client;
    // The accepted socket; nextPendingConnection gives it the server as its parent.
    QTcpSocket* echo = nullptr;
    QByteArray request, answer, serverBuffer, clientBuffer;
    // Serves the setup wait and then every roundTrip; the client's read handler quits it.
    QEventLoop loop;
    bool ready = false;

    // tls: the two ends' configurations, or null for plain TCP.
    RawPair(QTcpServer* listening, const QSslConfiguration* clientTls, const QSslConfiguration* serverTls)
        : server(listening)
    {
        // Framed once, so every round trip writes the same request and answer bytes.
        request = framed(pingOf("alice"));
        answer = framed(pingOf("bob"));
        server->listen(QHostAddress::LocalHost, 0);
        // Two events end setup: with TLS, both encrypted signals; with plain TCP, the accept and
        // the client's connected signal.
        int encrypted = 0;
        const auto done = [&] {
            if (++encrypted == 2)
                loop.quit();
        };
        QObject::connect(server, &QTcpServer::newConnection, [&] {
            echo = server->nextPendingConnection();
            auto* ssl = qobject_cast<QSslSocket*>(echo);
            // For plain TCP, or for a socket that is not an SSL socket, the accept alone counts.
            if (!serverTls || !ssl) {
                done();
                return;
            }
            ssl->setSslConfiguration(*serverTls);
            // Both certificates are self-signed; the stack pins them by key instead.
            QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->ignoreSslErrors(); });
            QObject::connect(ssl, &QSslSocket::encrypted, done);
            ssl->startServerEncryption();
        });
        if (clientTls) {
            auto* ssl = new QSslSocket;
            client.reset(ssl);
            ssl->setSslConfiguration(*clientTls);
            QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->ignoreSslErrors(); });
            QObject::connect(ssl, &QSslSocket::encrypted, done);
            ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server->serverPort());
        } else {
            client = std::make_unique<QTcpSocket>();
            QObject::connect(client.get(), &QTcpSocket::connected, done);
            client->connectToHost(QHostAddress::LocalHost, server->serverPort());
        }
        // Ends the wait after 10 s if setup stalls; ready is then false.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        // The handlers refer to encrypted and done, which are locals that end with the
        // constructor; removing the handlers keeps any later connection from reaching them.
        QObject::disconnect(server, nullptr, nullptr, nullptr);
        ready = encrypted == 2 && echo;
        if (!ready)
            return;
        // Turns off Nagle's delay so each small frame leaves at once, since latency is what is
        // measured here.
        for (QTcpSocket* s : {client.get(), echo})
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The far end answers each whole request frame; flush pushes the answer out before the
        // handler returns.
        QObject::connect(echo, &QTcpSocket::readyRead, [this] {
            readFrames(echo, serverBuffer, [this] {
                echo->write(answer);
                echo->flush();
            });
        });
        QObject::connect(client.get(), &QTcpSocket::readyRead,
                         [this] { readFrames(client.get(), clientBuffer, [this] { loop.quit(); }); });
    }

    QString cipher() const
    {
        const auto* ssl = qobject_cast<const QSslSocket*>(client.get());
        // Plain TCP has no SSL client and reports none.
        return ssl ? ssl->sessionCipher().name() + " " + ssl->sessionCipher().protocolString() : QStringLiteral("none");
    }

    void roundTrip()
    {
        // Blocks in the nested loop until one whole answer frame has arrived.
        client->write(request);
        client->flush();
        loop.exec();
    }
};

double nsPerRoundTrip(const std::function<void()>& roundTrip)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kPerBlock; ++i)
        roundTrip();
    // The mean per round trip over one block: 300 trips in 45 ms give 150000 ns.
    return double(t.nsecsElapsed()) / kPerBlock;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Works on a copy. An even count averages the two middle values ({1,2,3,4} gives 2.5), and 15
    // blocks give the eighth smallest.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Drops log lines so that their cost stays out of the timings.
    setLogSink([](const QString&) {});

    Pair pair;
    if (!pair.ready) {
        std::fprintf(stderr, "no connection between the two stacks\n");
        return 1;
    }
    QEventLoop stackLoop;
    // bob answers every ping; alice's delivery ends one round trip.
    pair.bob.manager->onMessageReceived = [&](const LANMessage&, const QString& from) {
        // Bob answers through his own stack to the sender, so one round trip passes through both
        // managers twice.
        pair.bob.manager->send(pingOf("bob"), from);
    };
    // Any message that reaches alice ends the wait started in stackRoundTrip.
    pair.alice.manager->onMessageReceived = [&](const LANMessage&, const QString&) { stackLoop.quit(); };
    const auto stackRoundTrip = [&] {
        pair.alice.manager->send(pingOf("alice"), "bob");
        stackLoop.exec();
    };

    const QSslConfiguration aliceTls = pair.alice.auth->tlsConfiguration();
    const QSslConfiguration bobTls = pair.bob.auth->tlsConfiguration();
    TlsServer tlsServer;
    // Alice's configuration goes on the client and bob's on the server, as in the stack
    // connection.
    RawPair tls(&tlsServer, &aliceTls, &bobTls);
    QTcpServer tcpServer;
    // Null configurations select the plain TCP branches on both ends.
    RawPair tcp(&tcpServer, nullptr, nullptr);
    if (!tls.ready || !tcp.ready) {
        std::fprintf(stderr, "no raw connection\n");
        return 1;
    }

    // A block of each to warm up, then the measured blocks.
    nsPerRoundTrip(stackRoundTrip);
    // The warm-up results are discarded.
    nsPerRoundTrip([&] { tls.roundTrip(); });
    nsPerRoundTrip([&] { tcp.roundTrip(); });
    std::vector<double> stackNs, tlsNs, tcpNs;
    // Each block runs the three paths in the same order, so a slow spell tends to fall on all of
    // them.
    for (int b = 0; b < kBlocks; ++b) {
        stackNs.push_back(nsPerRoundTrip(stackRoundTrip));
        tlsNs.push_back(nsPerRoundTrip([&] { tls.roundTrip(); }));
        tcpNs.push_back(nsPerRoundTrip([&] { tcp.roundTrip(); }));
    }
    // Medians in ns, printed divided by 1000 as microseconds.
    const double s = median(stackNs), t = median(tlsNs), p = median(tcpNs);
    std::printf("raw TLS cipher: %s; %d blocks of %d round trips each, alternating\n",
                qPrintable(tls.cipher()), kBlocks, kPerBlock);
    std::printf("median round trip: ping over the stack %.1f us, raw TLS %.1f us, raw TCP %.1f us\n", s / 1000,
                t / 1000, p / 1000);
    // For example, 150000 ns over 120000 ns gives 1.25, within the 1.50 goal.
    std::printf("ping / raw TLS: %.2f (goal <= 1.50); ping / raw TCP: %.2f\n", s / t, s / p);
    return 0;
}
