// lan_dead_link_bench: how long a link to a friend that vanishes without a word takes to be
// found dead, on both sides, over 10 cuts; and whether any ping reported sent was lost.
// Runs only inside a network namespace of its own (tests/support/with-avahi), where it puts
// the friend's address on loopback and cuts it with a blackhole rule:
//   tests/support/with-avahi build/bench/lan_connection/lan_dead_link_bench
// Each cut: alice sends a ping just before it and one just after it, bob none (his side of
// the link is idle). A ping counts as lost when its send reported success and bob never read
// it; a failed send is one the sender would have taken through the cloud.
#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/crypto/Certificate.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>

namespace {

const QString kAddress = QStringLiteral("10.77.0.2");

bool runUntil(const std::function<bool()>& done, int ms);

// Runs ip while the event loop goes on (both sides keep reading and acknowledging).
bool ip(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    return runUntil([&] { return p.state() == QProcess::NotRunning; }, 5000) && p.exitCode() == 0;
}

// Loopback and nothing else: not the machine's own network.
bool privateNamespace()
{
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    return !qEnvironmentVariableIsEmpty("WITH_AVAHI_HOST_NAME") && !all.isEmpty()
        && std::all_of(all.begin(), all.end(),
                       [](const QNetworkInterface& i) { return i.type() == QNetworkInterface::Loopback; });
}

bool runUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

struct Side {
    Side(const QString& db, const QString& id, const LANIdentity::Material& key)
        : store(db), identity(&store, key, QStringLiteral("bench_") + id),
          validator(&store, nullptr, &identity), manager(nullptr, &validator, nullptr, &identity)
    {
        store.setSignedInUser(CloudUser{id, id + QStringLiteral("@example.com")});
        manager.currentUserId = id;
        manager.currentUserName = id;
    }
    SqliteCloudStore store;
    LANIdentity identity;
    LANTrustValidator validator;
    LANConnectionManager manager;
};

LANMessage pingFrom(const QString& id, const QString& text)
{
    return LANMessage(LANMessage::MessageType::ping, id, id, QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::pingContent(text, false, false, PingEffect::none));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString&) {});
    if (!privateNamespace()) {
        std::fprintf(stderr, "lan_dead_link_bench: run it inside tests/support/with-avahi\n");
        return 64;
    }
    ip({"addr", "replace", kAddress + "/32", "dev", "lo"});
    if (ip({"rule", "add", "pref", "100", "lookup", "local"}))
        ip({"rule", "del", "pref", "0"});

    QTemporaryDir dir;
    const QString db = dir.filePath("cloud.sqlite");
    const auto aliceKey = LANIdentity::generate(), bobKey = LANIdentity::generate();
    {
        CloudSeeder seed(db);
        for (const auto& [id, key] : {std::pair{QStringLiteral("alice"), *aliceKey}, std::pair{QStringLiteral("bob"), *bobKey}}) {
            seed.setData(CloudStore::document("users/" + id),
                         {{QStringLiteral("name"), id},
                          {LANIdentity::keysField,
                           CloudMap{{QStringLiteral("k"), LANIdentity::hashText(*crypto::certificateKeySha256(key.certificatePem))}}}});
        }
        seed.setData(CloudStore::document("users/alice/friends/bob"), {{QStringLiteral("friend_user_id"), QStringLiteral("bob")}});
        seed.setData(CloudStore::document("users/bob/friends/alice"), {{QStringLiteral("friend_user_id"), QStringLiteral("alice")}});
    }
    Side alice(db, QStringLiteral("alice"), *aliceKey);
    Side bob(db, QStringLiteral("bob"), *bobKey);
    QSet<QString> read;
    bob.manager.onMessageReceived = [&](const LANMessage& m, const QString&) { read.insert(m.payload.asPingContent()->message); };
    TlsServer server;
    server.listen(QHostAddress(kAddress), 0);
    const QSslConfiguration tls = bob.identity.tlsConfiguration();
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection())
            bob.manager.handleIncomingConnection(new TcpConnection(s, tls));
    });

    QList<qint64> aliceMs, bobMs;
    QHash<QString, bool> sent; // ping text -> reported sent
    for (int cut = 0; cut < 10; ++cut) {
        ip({"rule", "del", "pref", "10"});
        bool done = false, accepted = false;
        alice.manager.connectToPeer(QStringLiteral("bob"),
                                    new TcpConnection(QHostAddress(kAddress), server.serverPort(),
                                                      alice.identity.tlsConfiguration()),
                                    [&](const LANConnectionManager::HandshakeResult& r) {
                                        done = true;
                                        accepted = r.accepted;
                                    });
        if (!runUntil([&] { return done && bob.manager.isConnected(QStringLiteral("alice")); }, 10000) || !accepted) {
            std::fprintf(stderr, "lan_dead_link_bench: no link for cut %d\n", cut + 1);
            return 1;
        }
        // Idle a while, as a link mostly is, then a ping, then the cut and a ping into it.
        runUntil([] { return false; }, 1500 + 300 * cut);
        int results = 0;
        for (const QString& when : {QStringLiteral("before"), QStringLiteral("after")}) {
            if (when == QStringLiteral("after"))
                ip({"rule", "add", "pref", "10", "to", kAddress, "blackhole"});
            const QString text = when + QString::number(cut);
            alice.manager.send(pingFrom(QStringLiteral("alice"), text), QStringLiteral("bob"))
                .then([&, text](const LANSendResult& r) {
                    ++results;
                    sent.insert(text, r.ok());
                });
        }
        QElapsedTimer clock;
        clock.start();
        qint64 a = -1, b = -1;
        runUntil([&] {
            if (a < 0 && !alice.manager.isConnected(QStringLiteral("bob")))
                a = clock.elapsed();
            if (b < 0 && !bob.manager.isConnected(QStringLiteral("alice")))
                b = clock.elapsed();
            return a >= 0 && b >= 0 && results == 2;
        }, 30000);
        aliceMs << a;
        bobMs << b;
        std::printf("cut %2d: alice %5lld ms, bob %5lld ms\n", cut + 1, a, b);
        std::fflush(stdout);
    }
    ip({"rule", "del", "pref", "10"});
    const auto report = [](const char* who, QList<qint64> ms) {
        std::sort(ms.begin(), ms.end());
        std::printf("%s: median %lld ms, worst %lld ms\n", who, (ms[4] + ms[5]) / 2, ms.last());
    };
    report("alice (ping in flight)", aliceMs);
    report("bob (idle link)", bobMs);
    int ok = 0, lost = 0, twice = 0;
    for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
        ok += it.value();
        lost += it.value() && !read.contains(it.key());
        twice += !it.value() && read.contains(it.key());
    }
    std::printf("pings %lld: reported sent %d, to the cloud %lld; lost %d; read by bob and also sent to the cloud %d\n",
                qlonglong(sent.size()), ok, qlonglong(sent.size() - ok), lost, twice);
    return 0;
}
