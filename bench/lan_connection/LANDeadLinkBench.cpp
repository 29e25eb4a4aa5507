// lan_dead_link_bench: how long a link to a friend that vanishes without a word takes to be
// found dead, on both sides, over 10 cuts; and whether any ping reported sent was lost.
// Runs only inside a network namespace of its own (tests/support/with-avahi), where it puts
// the friend's address on loopback and cuts it with a blackhole rule:
//   tests/support/with-avahi build/bench/lan_connection/lan_dead_link_bench [--short]
// Each cut: alice sends a ping just before it and one just after it, bob none (his side of
// the link is idle). Then 5 cuts of bob's replies alone, each after one ping of alice's,
// which bob reads but cannot acknowledge. The pings take the whole road: alice's messages view model sends each
// over the link, or through the cloud when that fails; bob's incoming-ping listener shows
// what arrives by either road. A ping counts as lost when its send reported success and bob
// never saw it, as shown twice when two flashes came of it.
#include "RunUntil.h"

#include "arrival/IncomingMessageListener.h"
#include "cloud/MessagesViewModel.h"
#include "lan/LANConnectionLink.h"
#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANTrustValidator.h"
#include "model/UserPreferences.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/crypto/Certificate.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"
#include "services/ToastManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <memory>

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
    return lanbench::runUntil(done, ms, 5);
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

// One ping's send: its own view model, so its outcome is its own.
struct Send {
    Send(CloudStore* db, UserPreferences* prefs, LocalPingLink* link)
        : model(MessagesViewModel::Environment{db, prefs, &toasts, link})
    {
    }
    ToastManager toasts;
    MessagesViewModel model;
    bool done = false;
    bool sent = false; // the toast said so when the send ended (it goes away after 1.5 s)
    bool reportedSent() const { return toasts.currentToast() && toasts.currentToast()->message == "Pinged!"; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString&) {});
    // --short: one cut of each kind, the road checked end to end (its figures mean little).
    const bool brief = app.arguments().contains(QStringLiteral("--short"));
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
    TlsServer server;
    server.listen(QHostAddress(kAddress), 0);
    const QSslConfiguration tls = bob.identity.tlsConfiguration();
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection())
            bob.manager.handleIncomingConnection(new TcpConnection(s, tls));
    });

    // Alice's road out and bob's road in.
    LANConnectionLink aliceLink(&alice.manager), bobLink(&bob.manager);
    UserPreferences prefs(dir.filePath("settings.ini"));
    Friend toBob;
    toBob.name = toBob.userId = QStringLiteral("bob");
    QHash<QString, int> shown, overLink; // ping text -> flashes; -> arrivals over the link
    int repeats = 0;
    setLogSink([&](const QString& line) {
        static const QString lan = QStringLiteral("IncomingMessageListener: Received LAN ping from alice: ");
        if (line.startsWith(lan))
            ++overLink[line.mid(lan.size()).section(QLatin1Char(' '), 0, 0)];
        else if (line.contains(QStringLiteral(" already received, not shown again")))
            ++repeats;
    });
    IncomingMessageListener::Environment env;
    env.db = &bob.store;
    env.currentUserId = [] { return std::optional<QString>(QStringLiteral("bob")); };
    env.dndEnabled = [] { return false; };
    env.shouldQueue = [] { return false; };
    env.showFlash = [&](const QString& m, const QString&, bool, PingEffect, std::optional<double>) { ++shown[m]; };
    env.localLink = [&]() -> LocalPingLink* { return &bobLink; };
    IncomingMessageListener listener(env);
    listener.startListening();
    std::vector<std::unique_ptr<Send>> sends;
    QHash<QString, Send*> sendOf; // ping text -> its send

    QList<qint64> aliceMs, bobMs;
    // Then kReplyCuts more in which only bob's replies are lost: alice's ping is read, its
    // acknowledgement never comes back, and it goes through the cloud as well.
    const int kCuts = brief ? 1 : 10, kReplyCuts = brief ? 1 : 5;
    for (int cut = 0; cut < kCuts + kReplyCuts; ++cut) {
        const bool repliesOnly = cut >= kCuts;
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
        runUntil([] { return false; }, repliesOnly ? 500 : 1500 + 300 * cut);
        int results = 0;
        QStringList pings{QStringLiteral("before"), QStringLiteral("after")};
        if (repliesOnly) {
            ip({"rule", "add", "pref", "10", "to", kAddress, "sport", QString::number(server.serverPort()), "blackhole"});
            pings = {QStringLiteral("unacknowledged")};
        }
        for (const QString& when : pings) {
            if (when == QStringLiteral("after"))
                ip({"rule", "add", "pref", "10", "to", kAddress, "blackhole"});
            const QString text = when + QString::number(cut);
            sends.push_back(std::make_unique<Send>(&alice.store, &prefs, &aliceLink));
            Send* send = sends.back().get();
            sendOf.insert(text, send);
            send->model.sendMessage(toBob, text, false, false, PingEffect::none, QStringLiteral("alice"))
                .then([&results, send] {
                    ++results;
                    send->done = true;
                    send->sent = send->reportedSent();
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
            return a >= 0 && b >= 0 && results == pings.size();
        }, 30000);
        if (a < 0 || b < 0 || results != pings.size()) {
            std::fprintf(stderr, "lan_dead_link_bench: cut %d was not found on both sides in 30 s\n", cut + 1);
            return 1;
        }
        if (!repliesOnly) {
            aliceMs << a;
            bobMs << b;
        }
        std::printf("cut %2d%s: alice %5lld ms, bob %5lld ms\n", cut + 1, repliesOnly ? " (replies only)" : "", a, b);
        std::fflush(stdout);
    }
    ip({"rule", "del", "pref", "10"});
    // The cloud copies of the last cut may still be on their way.
    runUntil([&] {
        for (auto it = sendOf.cbegin(); it != sendOf.cend(); ++it)
            if (it.value()->sent && !shown.contains(it.key()))
                return false;
        return true;
    }, 15000);
    runUntil([] { return false; }, 1000);
    listener.stopListening();
    setLogSink([](const QString&) {});
    const auto report = [](const char* who, QList<qint64> ms) {
        std::sort(ms.begin(), ms.end());
        const qsizetype n = ms.size();
        std::printf("%s: median %lld ms, worst %lld ms\n", who, (ms[(n - 1) / 2] + ms[n / 2]) / 2, ms.last());
    };
    std::printf("the %d full cuts:\n", kCuts);
    report("alice (ping in flight)", aliceMs);
    report("bob (idle link)", bobMs);
    int ok = 0, cloud = 0, lost = 0, once = 0, twice = 0, bothRoads = 0;
    for (auto it = sendOf.cbegin(); it != sendOf.cend(); ++it) {
        const bool sent = it.value()->sent;
        const bool viaCloud = it.value()->model.lastDeliveryMethod() == MessageDeliveryMethod::firebase;
        ok += sent;
        cloud += sent && viaCloud;
        lost += sent && !shown.contains(it.key());
        once += shown.value(it.key()) == 1;
        twice += shown.value(it.key()) > 1;
        bothRoads += viaCloud && overLink.contains(it.key());
    }
    std::printf("pings %lld: reported sent %d (through the cloud %d); shown once %d; lost %d; shown twice %d\n",
                qlonglong(sendOf.size()), ok, cloud, once, lost, twice);
    std::printf("read over the link and also sent through the cloud: %d (recognised as repeats: %d)\n", bothRoads,
                repeats);
    return 0;
}
