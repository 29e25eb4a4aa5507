/*
 * Gives each connection test a private cloud database plus the stacks that talk over it.
 * ProbeStore wraps a SqliteCloudStore on the fixture's database file, counting reads and listener
 * requests and injecting refused writes, lost listeners and slow or unanswered reads. LanFixture
 * seeds that file through a CloudSeeder, and instance() builds one user's store, LANIdentity,
 * LANTrustValidator and LANConnectionManager on the fixture's movable clock, optionally with a TLS
 * server feeding the manager. ScriptedClient writes length-prefixed JSON to that server and parses
 * replies in the same layout. Log lines land in the fixture's log list, which waitLogged polls.
 */
#pragma once
// Shared pieces of the connection tests: a private cloud database with users, friends and
// published key hashes, a listening manager on 127.0.0.1, and a scripted client that runs
// TLS under a given identity (or none), writes raw frames and reads what comes back.
#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANKeptFriends.h"
#include "lan/LANMessage.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/crypto/Certificate.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"
#include "support/TestUtil.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>
#include <memory>

namespace lantest {

using testutil::spin;
using testutil::waitUntil;

// True inside a network namespace of the test's own (tests/support/with-avahi), where it
// may change addresses and routing rules.
inline bool inPrivateNetworkNamespace()
{
    // An unset or empty variable means the wrapper is not in use, so the interface check is
    // skipped.
    if (qEnvironmentVariableIsEmpty("WITH_AVAHI_HOST_NAME"))
        return false;
    // Loopback and nothing else: not the machine's own network.
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // An empty interface list is treated as not private, because all_of alone would return true
    // for an empty range.
    return !all.isEmpty() && std::all_of(all.begin(), all.end(), [](const QNetworkInterface& i) {
        return i.type() == QNetworkInterface::Loopback;
    });
}

// Runs ip with args; true when it succeeded.
inline bool ip(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    // A start failure, a timeout after 5 seconds, a crash or a nonzero exit code all give false.
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The prefix is the payload size as a 4-byte big-endian number, not counting itself: a 10-byte
// JSON text becomes 00 00 00 0A followed by those 10 bytes.
inline QByteArray frameBytes(const QByteArray& json)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(json.size()), out.data());
    return out + json;
}

// Extras are inserted after the message's own fields, so a key present in both takes the extra's
// value.
inline QByteArray jsonOf(const LANMessage& m, const QJsonObject& extras = {})
{
    QJsonObject o = *m.toJson();
    for (auto it = extras.begin(); it != extras.end(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Sender and claimed id are separate so a test can build a handshake whose payload names someone
// else; the timestamp is wall-clock time, not the fixture's clock.
inline LANMessage handshake(const QString& sender, const QString& claimed)
{
    return LANMessage(LANMessage::MessageType::handshake, sender, sender + " name", QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::handshakeContent(claimed));
}

inline QByteArray handshakeJson(const QString& sender) { return jsonOf(handshake(sender, sender)); }

using Identity = std::optional<LANIdentity::Material>;

// This is the value the trust validator compares with the key hash a friend published, and the one
// publishKey stores.
inline QByteArray keyHashOf(const LANIdentity::Material& m) { return *crypto::certificateKeySha256(m.certificatePem); }

inline LANMessage ping(const QString& sender, const QString& text)
{
    return LANMessage(LANMessage::MessageType::ping, sender, sender + " name", QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::pingContent(text, false, false, PingEffect::none));
}

inline LANMessage notice(const QString& sender)
{
    return LANMessage(LANMessage::MessageType::disconnect, sender, sender + " name", QDateTime::currentDateTimeUtc(),
                      LANMessage::MessagePayload::empty());
}

// A peer process stand-in speaking raw frames, inside TLS under `as` (it takes any
// server key), or in the clear without an identity.
class ScriptedClient {
public:
    // With an identity, TLS starts only after the TCP connect; without one the socket stays plain.
    // When wait is set, the constructor blocks up to 5 seconds until encrypted (or connected) or
    // closed, and does not report which happened.
    ScriptedClient(quint16 port, const Identity& as, bool wait = true)
    {
        if (as)
            socket.setSslConfiguration(TcpConnection::tlsConfiguration(as->certificatePem, as->privateKeyPem));
        // Ignoring every SSL error lets the client accept any server certificate.
        QObject::connect(&socket, &QSslSocket::sslErrors, [this] { socket.ignoreSslErrors(); });
        // All bytes are kept from the start, and frames() parses the whole buffer again on each
        // call.
        QObject::connect(&socket, &QSslSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QSslSocket::disconnected, [this] { closed = true; });
        QObject::connect(&socket, &QSslSocket::encrypted, [this] { encrypted = true; });
        // The TLS flag is captured by value because the constructor's identity reference may be
        // gone when connected fires.
        QObject::connect(&socket, &QSslSocket::connected, [this, tls = as.has_value()] {
            connected = true;
            if (tls)
                socket.startClientEncryption();
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (wait)
            waitUntil([&] { return as ? encrypted || closed : connected || closed; }, 5000);
    }
    void write(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    void sendJson(const QByteArray& json) { write(frameBytes(json)); }
    // Complete frames received so far, as JSON objects.
    QList<QJsonObject> frames() const
    {
        QList<QJsonObject> out;
        qsizetype at = 0;
        // A frame is taken only when its 4-byte header and full payload are present: with a header
        // saying 10, 14 buffered bytes give one frame, 12 give none and the loop stops.
        while (received.size() - at >= 4) {
            const quint32 n = qFromBigEndian<quint32>(received.constData() + at);
            if (received.size() - at - 4 < qsizetype(n))
                break;
            // A payload that is not a JSON object yields an empty object rather than being
            // skipped.
            out.append(QJsonDocument::fromJson(received.mid(at + 4, n)).object());
            at += 4 + n;
        }
        return out;
    }
    // Counts every frame since the connection opened, not only new ones.
    bool waitFrames(int n, int ms = 5000)
    {
        return waitUntil([&] { return frames().size() >= n; }, ms);
    }
    bool waitClosed(int ms = 5000) { return waitUntil([&] { return closed; }, ms); }

    QSslSocket socket;
    QByteArray received;
    bool closed = false;
    bool connected = false;
    bool encrypted = false;
};

// The real store behind a probe: counts reads, and fails the next failWrites writes.
class ProbeStore final : public CloudStore {
public:
    explicit ProbeStore(const QString& path) : inner(path) {}
    void setSignedInUser(const CloudUser& u) override { inner.setSignedInUser(u); }
    CloudUser signedInUser() const override { return inner.signedInUser(); }
    // The read is counted before the unreachable or delayed paths, so a read that never gets an
    // answer still shows in reads.
    QCoro::Task<CloudResult<CloudDocumentSnapshot>> getDocument(CloudDocumentRef ref) override
    {
        ++reads;
        if (unreachable)
            return unanswered<CloudDocumentSnapshot>();
        if (readDelayMs > 0)
            return delayedRead(std::move(ref), readDelayMs);
        return inner.getDocument(std::move(ref));
    }
    QCoro::Task<CloudResult<CloudQuerySnapshot>> getDocuments(CloudQuery query) override
    {
        ++reads;
        if (unreachable)
            return unanswered<CloudQuerySnapshot>();
        return inner.getDocuments(std::move(query));
    }
    // Only setData and updateData use failWrites; adds, deletes and batch commits always go to the
    // inner store.
    QCoro::Task<CloudResult<void>> setData(CloudDocumentRef ref, CloudMap data, bool merge) override
    {
        if (failWrites > 0) {
            --failWrites;
            return refused();
        }
        return inner.setData(std::move(ref), std::move(data), merge);
    }
    QCoro::Task<CloudResult<void>> updateData(CloudDocumentRef ref, CloudMap data) override
    {
        if (failWrites > 0) {
            --failWrites;
            return refused();
        }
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
    // Every request is timestamped, failing ones included; the callback is shared so both the
    // inner listener and a later breakListeners timer can invoke it.
    CloudListenerRegistration addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                  QObject* context = nullptr) override
    {
        listens.append(QDateTime::currentMSecsSinceEpoch());
        auto deliver = std::make_shared<CloudQueryCallback>(std::move(callback));
        // The error arrives from a zero-delay timer, and only if the registration's control is
        // still active then, so a caller that removes it first sees nothing.
        if (failListens > 0) {
            // A store that cannot serve the listener ends it with an error at once.
            --failListens;
            auto control = std::make_shared<CloudListenerRegistration::Control>();
            // With a context object as receiver, Qt drops the timer if that object is destroyed
            // before it fires.
            QTimer::singleShot(0, context ? context : &inner, [control, deliver] {
                if (!control->active)
                    return;
                control->active = false;
                (*deliver)(listenerError());
            });
            return CloudListenerRegistration(control);
        }
        // Only listeners that really attached are kept in live; failed ones never reach
        // breakListeners.
        CloudListenerRegistration r = inner.addSnapshotListener(
            std::move(query), [deliver](const CloudResult<CloudQuerySnapshot>& s) { (*deliver)(s); }, context);
        live.append({r, deliver, context});
        return r;
    }
    // Ends every live listener with an error, as a store does when it loses them.
    void breakListeners()
    {
        for (auto& l : live) {
            // Registrations already removed by their owner are skipped and get no error.
            if (!l.registration.isActive())
                continue;
            // The inner registration is removed first so no further snapshots arrive, and the
            // error is posted through a timer so the callback never runs inside breakListeners.
            l.registration.remove();
            QTimer::singleShot(0, l.context ? l.context.data() : static_cast<QObject*>(&inner),
                               [deliver = l.deliver] { (*deliver)(listenerError()); });
        }
        // Each listener can be broken once; a replacement requested afterwards is appended again
        // by addSnapshotListener.
        live.clear();
    }
    static CloudError listenerError() { return CloudError(CloudError::Code::Unavailable, "The listener was lost"); }

    SqliteCloudStore inner;
    int reads = 0;
    int failWrites = 0;
    int failListens = 0;              // the next ones end with an error at once
    QList<qint64> listens;            // when each listener was asked for (ms since the epoch)
    struct Live {
        CloudListenerRegistration registration;
        std::shared_ptr<CloudQueryCallback> deliver;
        QPointer<QObject> context;
    };
    QList<Live> live;
    // Document reads (key checks) answer this much later.
    int readDelayMs = 0;
    // The cloud cannot be reached: every read waits unreachableMs, then fails.
    bool unreachable = false;
    // Default wait of 20 seconds before an unreachable read fails.
    int unreachableMs = 20000;

private:
    template <class T>
    QCoro::Task<CloudResult<T>> unanswered()
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(unreachableMs));
        co_return CloudResult<T>(CloudError(CloudError::Code::Unavailable, "The cloud cannot be reached"));
    }
    QCoro::Task<CloudResult<CloudDocumentSnapshot>> delayedRead(CloudDocumentRef ref, int ms)
    {
        // The QPointer notices if the store is destroyed during the sleep, and the read then fails
        // instead of touching inner.
        QPointer<ProbeStore> self(this);
        co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
        if (!self)
            co_return CloudResult<CloudDocumentSnapshot>(CloudError(CloudError::Code::Unavailable, "The store is gone"));
        auto reading = inner.getDocument(std::move(ref));
        co_return co_await std::move(reading);
    }
    static QCoro::Task<CloudResult<void>> refused()
    {
        // The error result is ready at once; nothing is awaited.
        co_return CloudResult<void>(CloudError(CloudError::Code::Unavailable, "The store is unreachable"));
    }
};

// A user with an identity whose key hash is published in the cloud (or not).
struct TestUser {
    QString id;
    LANIdentity::Material identity;
    Identity tls() const { return identity; }
};

class LanFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every log line from the code under test is appended to log until TearDown clears the
        // sink.
        setLogSink([this](const QString& l) { log << l; });
        dbPath = dir.filePath("cloud/cloud.sqlite");
        seeder = std::make_unique<CloudSeeder>(dbPath);
        // now() is clockBase plus clockOffsetSecs, so setting the offset to 61 puts the clock 61
        // seconds after SetUp.
        clockOffsetSecs = 0;
        clockBase = QDateTime::currentDateTimeUtc();
    }
    void TearDown() override
    {
        // Managers go first because they hold raw pointers to validators and identities, which in
        // turn use the stores.
        managers.clear();
        validators.clear();
        auths.clear();
        stores.clear();
        servers.clear();
        kept.clear();
        // Gives timers and deferred deletions queued by the destroyed objects a chance to run
        // while their log lines are still captured.
        spin(20);
        setLogSink({});
    }

    // A clock that moves only when the test moves it.
    QDateTime now() const { return clockBase.addSecs(clockOffsetSecs); }

    // The user document is merged with a name; with publish set, the identity's key hash is also
    // stored under the "seeded" slot.
    TestUser makeUser(const QString& id, bool publish = true)
    {
        TestUser u{id, *LANIdentity::generate()};
        seeder->setData(CloudStore::document("users/" + id), {{"name", id}}, true);
        if (publish)
            publishKey(u);
        return u;
    }
    void publishKey(const TestUser& u, const QString& slot = "seeded")
    {
        // The keys field maps slot name to the hash text, and merging keeps the user's other
        // fields.
        CloudMap keys{{slot, LANIdentity::hashText(keyHashOf(u.identity))}};
        ASSERT_TRUE(seeder->setData(CloudStore::document("users/" + u.id), {{LANIdentity::keysField, keys}}, true)
                        .ok());
    }
    // Friendship is written in both directions, each document carrying the friend's id and a
    // server timestamp.
    void befriend(const QString& a, const QString& b)
    {
        seeder->setData(CloudStore::document("users/" + a + "/friends/" + b),
                        {{"friend_user_id", b}, {"added_at", CloudValue::serverTimestamp()}});
        seeder->setData(CloudStore::document("users/" + b + "/friends/" + a),
                        {{"friend_user_id", a}, {"added_at", CloudValue::serverTimestamp()}});
    }

    // One instance of the stack for user u: store, identity, validator, manager.
    struct Instance {
        ProbeStore* store;
        LANIdentity* identity;
        LANTrustValidator* validator;
        LANConnectionManager* manager;
        QTcpServer* server;
        QList<QPair<LANMessage, QString>> received;
    };

    Instance& instance(const TestUser& u, int handshakeTimeoutMs = 5000, bool listen = true,
                       const QHostAddress& listenAt = QHostAddress::LocalHost, int keyRecheckMs = 15000,
                       const QString& keptDir = {})
    {
        // Each instance gets its own ProbeStore over the shared database file, so one instance's
        // writes are visible to the others and to the seeder.
        auto store = std::make_unique<ProbeStore>(dbPath);
        store->setSignedInUser(CloudUser{u.id, u.id + "@example.com"});
        auto clock = [this] { return now(); };
        auto auth = std::make_unique<LANIdentity>(store.get(), u.identity, "slot_" + u.id);
        auto validator = std::make_unique<LANTrustValidator>(store.get(), nullptr, auth.get(), clock);
        // Kept friends are attached only when a directory is given; otherwise the validator has
        // none.
        if (!keptDir.isEmpty()) {
            kept.push_back(std::make_unique<LANKeptFriends>(keptDir));
            validator->setKeptFriends(kept.back().get());
        }
        LANConnectionManager::Options o;
        o.handshakeTimeoutMs = handshakeTimeoutMs;
        o.keyRecheckMs = keyRecheckMs;
        auto manager = std::make_unique<LANConnectionManager>(nullptr, validator.get(), nullptr, auth.get(), o);
        manager->currentUserId = u.id;
        manager->currentUserName = u.id + " name";
        // server stays null unless listen is set.
        auto inst = std::make_unique<Instance>(Instance{store.get(), auth.get(), validator.get(), manager.get(),
                                                         nullptr, {}});
        Instance* raw = inst.get();
        // The Instance is heap-owned by instances, so the captured raw pointer stays valid while
        // the fixture lives.
        manager->onMessageReceived = [raw](const LANMessage& m, const QString& id) { raw->received.append({m, id}); };
        if (listen) {
            // Port 0 lets the system pick a free port, read back through serverPort(); the large
            // queue and backlog leave room for tests that open many connections at once.
            auto server = std::make_unique<TlsServer>();
            server->setMaxPendingConnections(1000);
            server->setListenBacklogSize(1024);
            EXPECT_TRUE(server->listen(listenAt, 0));
            LANConnectionManager* mp = manager.get();
            QTcpServer* sp = server.get();
            // The TLS configuration is copied once here and reused for every accepted socket.
            const QSslConfiguration tls = auth->tlsConfiguration();
            QObject::connect(sp, &QTcpServer::newConnection, [mp, sp, tls] {
                // Drains every pending socket, since one signal may stand for several connections.
                while (QTcpSocket* s = sp->nextPendingConnection())
                    mp->handleIncomingConnection(new TcpConnection(s, tls));
            });
            raw->server = sp;
            servers.push_back(std::move(server));
        }
        stores.push_back(std::move(store));
        auths.push_back(std::move(auth));
        validators.push_back(std::move(validator));
        managers.push_back(std::move(manager));
        instances.push_back(std::move(inst));
        return *raw;
    }

    // Matches a whole logged line exactly, not a substring.
    bool logged(const QString& line) const { return log.contains(line); }
    bool waitLogged(const QString& line, int ms = 5000)
    {
        return waitUntil([&] { return logged(line); }, ms);
    }

    QTemporaryDir dir;
    QString dbPath;
    std::unique_ptr<CloudSeeder> seeder;
    qint64 clockOffsetSecs = 0;
    QDateTime clockBase;
    QStringList log;
    std::vector<std::unique_ptr<Instance>> instances;
    std::vector<std::unique_ptr<LANConnectionManager>> managers;
    std::vector<std::unique_ptr<LANTrustValidator>> validators;
    std::vector<std::unique_ptr<LANIdentity>> auths;
    std::vector<std::unique_ptr<ProbeStore>> stores;
    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<std::unique_ptr<LANKeptFriends>> kept;
};

} // namespace lantest
