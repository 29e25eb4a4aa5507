// lan_discovery_bench: what strangers' DNS-SD services cost the connecting side, and how
// soon a friend links among them and after a restart during a cloud outage.
//   build/bench/lan_connection/lan_discovery_bench
// 1. A fake DNS-SD table fed one service at a time, as a busy network delivers them: the CPU
//    time per 100 services for tables of 100, 300 and 1,000 strangers (in one run, so load
//    on the machine moves them alike), with the main thread's answer time meanwhile (a
//    zero-delay timer every 20 ms: median and worst wait).
// 2. A friend seen after 1,000 strangers: the time from its sighting to an established link
//    (a real friend on loopback), 5 times.
// 3. A friend's program restarted while every cloud read waits 20 s and fails: the time to
//    relink on the friend data kept in both profiles, 5 times.
#include "RunUntil.h"
#include "lan/FakeDnsSd.h"

#include "lan/LANConnectionManager.h"
#include "lan/LANConnector.h"
#include "lan/LANIdentity.h"
#include "lan/LANKeptFriends.h"
#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using lanbench::runUntil;

// Adopts each accepted descriptor as a QSslSocket rather than a plain QTcpSocket, so the sockets
// handed on to TcpConnection can be switched to TLS.
class TlsServer : public QTcpServer {
protected:
    void incomingConnection(qintptr fd) override
    {
        auto* s = new QSslSocket(this);
        // If the descriptor cannot be adopted, the socket is deleted and no pending connection
        // appears for it.
        if (s->setSocketDescriptor(fd))
            addPendingConnection(s);
        else
            delete s;
    }
};

// The embedded store; while `away`, every read waits 20 s and fails, as an unreachable cloud.
class OutageStore final : public CloudStore {
public:
    // Everything is delegated to the embedded SqliteCloudStore; only the two read methods consult
    // away.
    explicit OutageStore(const QString& path) : inner(path) {}
    void setSignedInUser(const CloudUser& u) override { inner.setSignedInUser(u); }
    CloudUser signedInUser() const override { return inner.signedInUser(); }
    QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) override
    {
        // The choice is made when the call is made. A read started while away still waits and
        // fails even if away is cleared during its wait, and a read started before away is set
        // completes normally.
        if (away)
            return unanswered<CloudDocumentSnapshot>();
        return inner.getDocument(std::move(ref));
    }
    QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) override
    {
        if (away)
            return unanswered<CloudQuerySnapshot>();
        return inner.getDocuments(std::move(query));
    }
    // Writes and snapshot listeners pass straight through even while away, so only reads simulate
    // the outage.
    QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) override
    {
        return inner.setData(std::move(ref), std::move(data), merge);
    }
    QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) override
    {
        return inner.updateData(std::move(ref), std::move(data));
    }
    QCoro::Task<CloudResult<CloudDocumentRef>> addDocument(CloudCollectionRef c, CloudMap data) override
    {
        return inner.addDocument(std::move(c), std::move(data));
    }
    QCoro::Task<CloudResult<void>> deleteDocument(CloudDocumentRef ref) override
    {
        return inner.deleteDocument(std::move(ref));
    }
    QCoro::Task<CloudResult<void>> commit(CloudWriteBatch batch) override { return inner.commit(std::move(batch)); }
    CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                  QObject* context = nullptr) override
    {
        return inner.addSnapshotListener(std::move(query), std::move(callback), context);
    }

    SqliteCloudStore inner;
    bool away = false;

private:
    // The coroutine sleeps on the event loop without blocking it, then returns Unavailable. The
    // caller sees the error only after the full 20 s.
    template <class T>
    static QCoro::Task<CloudResult<T>> unanswered()
    {
        co_await QCoro::sleepFor(std::chrono::seconds(20));
        co_return CloudResult<T>(CloudError(CloudError::Code::Unavailable, "The cloud cannot be reached"));
    }
};

// One user's stack: store, identity, validator, manager, and a TLS server on loopback.
struct Stack {
    // Members are constructed in declaration order: identity uses store, validator uses store and
    // identity, and manager uses validator and identity. Reordering the member declarations would
    // hand them unconstructed objects.
    Stack(const QString& db, const QString& id, const std::optional<LANIdentity::Material>& key, const QString& profile)
        : store(db), kept(profile), identity(&store, key, "bench_" + id), validator(&store, nullptr, &identity),
          manager(nullptr, &validator, nullptr, &identity)
    {
        store.setSignedInUser(CloudUser{id, id + "@example.com"});
        validator.setKeptFriends(&kept);
        manager.currentUserId = id;
        manager.currentUserName = id;
        // Port 0 lets the system pick a free port; callers read the real one from
        // server.serverPort().
        server.listen(QHostAddress::LocalHost, 0);
        const QSslConfiguration tls = identity.tlsConfiguration();
        // tls is captured by value, so each incoming connection gets this user's certificate
        // configuration. The while loop drains every queued connection in one signal.
        QObject::connect(&server, &QTcpServer::newConnection, [this, tls] {
            while (QTcpSocket* s = server.nextPendingConnection())
                manager.handleIncomingConnection(new TcpConnection(s, tls));
        });
    }
    // The destructor body runs before the members are destroyed, so the manager's links are closed
    // while the store, identity and server still exist.
    ~Stack() { manager.disconnectAll(); }
    // Spins the event loop until the handshake callback fires or 10 s pass. If no callback
    // arrives, accepted stays empty and value_or returns false; a refused handshake also returns
    // false.
    bool connect(const QString& to, quint16 port)
    {
        std::optional<bool> accepted;
        manager.connectToPeer(to, new TcpConnection(QHostAddress::LocalHost, port, identity.tlsConfiguration()),
                              [&](const LANConnectionManager::HandshakeResult& r) { accepted = r.accepted; });
        runUntil([&] { return accepted.has_value(); }, 10000, 5);
        return accepted.value_or(false);
    }

    OutageStore store;
    LANKeptFriends kept;
    LANIdentity identity;
    LANTrustValidator validator;
    LANConnectionManager manager;
    TlsServer server;
};

// CPU time of the whole process in milliseconds, so work on other threads counts too. For example,
// 2 s and 500,000 ns give 2000.5.
double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // For even sizes this takes the upper of the two middle values: {1, 2, 3, 4} gives 3. An empty
    // vector gives 0.
    return v.empty() ? 0 : v[v.size() / 2];
}

dnssd::ServiceResult serviceOf(const QString& user, quint16 port)
{
    // The DNS-SD name is the service prefix plus the user id, pointing at loopback and the given
    // port.
    dnssd::ServiceResult r = sighting(LANServiceManager::serviceNamePrefix + user);
    r.address = QHostAddress::LocalHost;
    r.port = port;
    return r;
}

// Alice's connecting side over a fake DNS-SD table.
struct Discovering {
    Discovering(const QString& db, const LANIdentity::Material& key, const QString& profile)
        : store(db), service(&backend, [] {
              LANServiceManager::Options o;
              o.listenAddress = QHostAddress::LocalHost;
              return o;
          }()),
          registry(&service), kept(profile), identity(&store, key, "bench_alice"),
          validator(&store, &registry, &identity), manager(&service, &validator, &registry, &identity),
          connector(&manager, &service, &validator, &identity, LANConnector::Options{0, 2000, 30000})
    {
        store.setSignedInUser(CloudUser{"alice", "alice@example.com"});
        validator.setKeptFriends(&kept);
        manager.currentUserId = "alice";
        manager.currentUserName = "alice";
        // Order matters: the service is started first, then the fake backend's latest registration
        // and browser are told they are ready.
        service.start("alice", "alice");
        validator.startListening();
        backend.lastRegistration()->report(dnssd::State::ready);
        backend.lastBrowser()->report(dnssd::State::ready);
        // Waits until the identity is published and bob is among the friends read from the store,
        // so the later measurements leave startup out. After 10 s it goes on regardless.
        runUntil([&] { return identity.isPublishedFor("alice") && validator.friendUserIds().contains("bob"); }, 10000, 5);
    }
    ~Discovering()
    {
        manager.disconnectAll();
        service.stop();
    }
    // Feeds `count` strangers' services, one per turn of the event loop; the main thread's
    // answer times meanwhile go to `waits`.
    void spam(int from, int count, std::vector<double>* waits)
    {
        // Every 20 ms the probe posts a zero-delay timer and records how long that timer takes to
        // run, which is the main thread's wait. A timer that runs 3.4 ms after being posted
        // records 3.4.
        QElapsedTimer asked;
        bool pending = false;
        QTimer probe;
        probe.setInterval(20);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            // Only one probe is outstanding at a time, so a long stall records one long wait
            // rather than many overlapping ones.
            if (pending)
                return;
            pending = true;
            asked.start();
            QTimer::singleShot(0, [&] {
                pending = false;
                if (waits)
                    waits->push_back(double(asked.nsecsElapsed()) / 1e6);
            });
        });
        probe.start();
        for (int i = from; i < from + count; ++i) {
            backend.lastBrowser()->changes({{dnssd::BrowseChange::Kind::added, serviceOf(QString("stranger-%1").arg(i), 9)}});
            QCoreApplication::processEvents();
        }
        // The discovered count includes services fed earlier, hence the comparison with from +
        // count.
        runUntil([&] { return service.discoveredPeers().size() >= from + count; }, 60000, 5);
        // Lets an outstanding zero-delay timer run, so its wait is recorded while the locals it
        // refers to still exist.
        runUntil([&] { return !pending; }, 1000, 5);
    }

    OutageStore store;
    FakeDnsSd backend;
    LANServiceManager service;
    LANPeerRegistry registry;
    LANKeptFriends kept;
    LANIdentity identity;
    LANTrustValidator validator;
    LANConnectionManager manager;
    LANConnector connector;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString&) {});
    QTemporaryDir dir;
    const QString db = dir.filePath("cloud.sqlite");
    // Both users and their mutual friendship are seeded once; every stack below shares this
    // database file.
    CloudSeeder seeder(db);
    for (const char* u : {"alice", "bob"})
        seeder.setData(CloudStore::document(QString("users/") + u), {{"name", QString(u)}});
    seeder.setData(CloudStore::document("users/alice/friends/bob"), {{"friend_user_id", "bob"}});
    seeder.setData(CloudStore::document("users/bob/friends/alice"), {{"friend_user_id", "alice"}});
    const LANIdentity::Material aliceKey = *LANIdentity::generate();
    const LANIdentity::Material bobKey = *LANIdentity::generate();

    std::printf("Discovery: CPU per 100 strangers' services, fed one at a time\n");
    std::vector<double> allWaits;
    // A fresh Discovering for each size, so the discovered table and the connector's work counters
    // start over.
    for (int size : {100, 300, 1000}) {
        Discovering a(db, aliceKey, dir.filePath("profile-alice"));
        std::vector<double> waits;
        const double before = cpuMs();
        a.spam(0, size, &waits);
        // The figure is scaled to 100 services: 45 ms over 300 services prints 45 × 100 / 300 =
        // 15.
        const double cost = cpuMs() - before;
        std::printf("  %5d services: %7.2f ms CPU per 100 (%lld evaluations, %lld ids looked at); main thread "
                    "answers in %.2f ms median, %.2f ms worst\n",
                    size, cost * 100.0 / size, (long long)a.connector.work().evaluations,
                    (long long)a.connector.work().idsExamined, median(waits),
                    waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()));
    }

    std::printf("A friend seen after 1000 strangers' services: sighting to established link\n");
    std::vector<double> links;
    for (int run = 0; run < 5; ++run) {
        Stack bob(db, "bob", bobKey, dir.filePath("profile-bob"));
        bob.identity.startPublishing("bob");
        runUntil([&] { return bob.identity.isPublishedFor("bob"); }, 10000, 5);
        Discovering a(db, aliceKey, dir.filePath("profile-alice"));
        // No waits are collected; the 1,000 strangers only fill the table before bob's sighting
        // arrives.
        a.spam(0, 1000, nullptr);
        QElapsedTimer t;
        t.start();
        a.backend.lastBrowser()->changes({{dnssd::BrowseChange::Kind::added, serviceOf("bob", bob.server.serverPort())}});
        // Only links made within 20 s are timed; a failure lowers the count printed as "of 5".
        if (runUntil([&] { return a.manager.isConnected("bob"); }, 20000, 1))
            links.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("  median %.1f ms, worst %.1f ms (%zu of 5 linked)\n", median(links),
                links.empty() ? 0.0 : *std::max_element(links.begin(), links.end()), links.size());

    std::printf("Relink after the friend's restart during a cloud outage (reads wait 20 s)\n");
    std::vector<double> relinks;
    {
        Stack alice(db, "alice", aliceKey, dir.filePath("profile-alice"));
        // Alice reads her friend list once, before any outage.
        QCoro::waitFor(alice.validator.refreshFriendList());
        for (int run = 0; run < 5; ++run) {
            {
                Stack bob(db, "bob", bobKey, dir.filePath("profile-bob"));
                // Cleared at the start of each run, so this first connection is made with a
                // reachable store.
                alice.store.away = false;
                QCoro::waitFor(bob.validator.refreshFriendList());
                // Ends the runs early if even a connection without an outage fails.
                if (!alice.connect("bob", bob.server.serverPort()))
                    break;
            }
            // Alice must see the old link gone before the outage begins, or the relink could reuse
            // it.
            runUntil([&] { return !alice.manager.isConnected("bob"); }, 10000, 5);
            // connect gives up after 10 s, while an away read takes 20 s to fail. A relink that
            // succeeds therefore cannot have waited for any cloud read.
            alice.store.away = true;
            // A new stack for bob on the same database and profile; it is destroyed at the end of
            // this run.
            Stack again(db, "bob", bobKey, dir.filePath("profile-bob"));
            again.store.away = true;
            QElapsedTimer t;
            t.start();
            if (alice.connect("bob", again.server.serverPort()))
                relinks.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    std::printf("  median %.1f ms, worst %.1f ms (%zu of 5 relinked)\n", median(relinks),
                relinks.empty() ? 0.0 : *std::max_element(relinks.begin(), relinks.end()), relinks.size());
    return 0;
}
