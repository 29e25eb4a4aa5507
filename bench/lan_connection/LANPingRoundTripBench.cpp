// The round trip of a ping over an established loopback connection (send, the other
// side's delivery, an answer back) against a raw TCP round trip of the same frame bytes,
// in the same run. Prints the ratio at the end.
#include "QuietBench.h"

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
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

double g_stackNs = 0;
double g_rawNs = 0;

LANMessage pingOf(const QString& sender)
{
    return LANMessage(LANMessage::MessageType::ping, sender, sender + " name", QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::pingContent(QStringLiteral("Turn around!"), false, false,
                                                              PingEffect::none));
}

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
        CloudSeeder seeder(db);
        seeder.setData(CloudStore::document("users/alice/friends/bob"),
                       {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}});
        seeder.setData(CloudStore::document("users/bob/friends/alice"),
                       {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
        make(alice, "alice", db);
        make(bob, "bob", db);
        QEventLoop loop;
        int published = 0;
        for (Side* s : {&alice, &bob}) {
            QObject::connect(s->auth.get(), &LANIdentity::keyPublished, [&] {
                if (++published == 2)
                    loop.quit();
            });
            s->auth->startPublishing(s->manager->currentUserId.value());
        }
        loop.exec();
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
        s.server->listen(QHostAddress::LocalHost, 0);
        LANConnectionManager* m = s.manager.get();
        QTcpServer* server = s.server.get();
        const QSslConfiguration tls = s.auth->tlsConfiguration();
        QObject::connect(server, &QTcpServer::newConnection, [m, server, tls] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                m->handleIncomingConnection(new TcpConnection(socket, tls));
        });
    }
};

void BM_PingRoundTripOverStack(benchmark::State& state)
{
    Pair pair;
    if (!pair.ready) {
        state.SkipWithError("no connection");
        return;
    }
    QEventLoop loop;
    // bob answers every ping; alice's delivery ends one round trip.
    pair.bob.manager->onMessageReceived = [&](const LANMessage&, const QString& from) {
        pair.bob.manager->send(pingOf("bob"), from);
    };
    pair.alice.manager->onMessageReceived = [&](const LANMessage&, const QString&) { loop.quit(); };
    QElapsedTimer timer;
    qint64 n = 0;
    timer.start();
    for (auto _ : state) {
        pair.alice.manager->send(pingOf("alice"), "bob");
        loop.exec();
        ++n;
    }
    g_stackNs = double(timer.nsecsElapsed()) / double(n);
}

QByteArray framed(const LANMessage& m)
{
    return LANMessageProtocol::frame(m).value();
}

// Reads whole frames off a socket and calls onFrame for each.
void readFrames(QTcpSocket* s, QByteArray& buffer, const std::function<void(const QByteArray&)>& onFrame)
{
    buffer += s->readAll();
    while (buffer.size() >= 4) {
        const quint32 n = qFromBigEndian<quint32>(buffer.constData());
        if (buffer.size() < qsizetype(4 + n))
            return;
        const QByteArray frame = buffer.mid(0, 4 + n);
        buffer.remove(0, 4 + n);
        onFrame(frame);
    }
}

void BM_RawTcpRoundTrip(benchmark::State& state)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    client.waitForConnected(5000);
    server.waitForNewConnection(5000);
    QTcpSocket* echo = server.nextPendingConnection();
    for (QTcpSocket* s : {&client, echo})
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray request = framed(pingOf("alice"));
    const QByteArray answer = framed(pingOf("bob"));
    QByteArray serverBuffer, clientBuffer;
    QEventLoop loop;
    QObject::connect(echo, &QTcpSocket::readyRead, [&] {
        readFrames(echo, serverBuffer, [&](const QByteArray&) {
            echo->write(answer);
            echo->flush();
        });
    });
    QObject::connect(&client, &QTcpSocket::readyRead,
                     [&] { readFrames(&client, clientBuffer, [&](const QByteArray&) { loop.quit(); }); });
    QElapsedTimer timer;
    qint64 n = 0;
    timer.start();
    for (auto _ : state) {
        client.write(request);
        client.flush();
        loop.exec();
        ++n;
    }
    g_rawNs = double(timer.nsecsElapsed()) / double(n);
}

BENCHMARK(BM_RawTcpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PingRoundTripOverStack)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RawTcpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PingRoundTripOverStack)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    runQuietBenchmarks(argc, argv);
    if (g_rawNs > 0 && g_stackNs > 0)
        std::printf("ping round trip: stack %.1f us, raw TCP %.1f us, ratio %.2f (goal <= 1.50)\n", g_stackNs / 1000.0,
                    g_rawNs / 1000.0, g_stackNs / g_rawNs);
    return 0;
}
