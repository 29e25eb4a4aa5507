#pragma once
// Shared pieces of the connection tests: a private cloud database with users, friends and
// published handshake keys, a listening manager on 127.0.0.1, and a scripted client that
// writes raw frames and reads what comes back.
#include "lan/HandshakeProof.h"
#include "lan/LANConnectionManager.h"
#include "lan/LANMessage.h"
#include "lan/LANTrustValidator.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"
#include "platform/crypto/Key.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"
#include "support/TestUtil.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <memory>

namespace lantest {

using testutil::spin;
using testutil::waitUntil;

inline QByteArray frameBytes(const QByteArray& json)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(json.size()), out.data());
    return out + json;
}

inline QByteArray jsonOf(const LANMessage& m, const QJsonObject& extras = {})
{
    QJsonObject o = *m.toJson();
    for (auto it = extras.begin(); it != extras.end(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline LANMessage handshake(const QString& sender, const QString& claimed, QDateTime at = {})
{
    if (!at.isValid())
        at = QDateTime::currentDateTimeUtc();
    return LANMessage(LANMessage::MessageType::handshake, sender, sender + " name", at,
                      LANMessage::MessagePayload::handshakeContent(claimed));
}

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

// A peer process stand-in speaking raw frames.
class ScriptedClient {
public:
    explicit ScriptedClient(quint16 port, bool waitConnected = true)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::connected, [this] { connected = true; });
        if (waitConnected)
            socket.waitForConnected(5000);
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
        while (received.size() - at >= 4) {
            const quint32 n = qFromBigEndian<quint32>(received.constData() + at);
            if (received.size() - at - 4 < qsizetype(n))
                break;
            out.append(QJsonDocument::fromJson(received.mid(at + 4, n)).object());
            at += 4 + n;
        }
        return out;
    }
    bool waitFrames(int n, int ms = 5000)
    {
        return waitUntil([&] { return frames().size() >= n; }, ms);
    }
    bool waitClosed(int ms = 5000) { return waitUntil([&] { return closed; }, ms); }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    bool connected = false;
};

// A user with a key published in the cloud (or not).
struct TestUser {
    QString id;
    crypto::Key key;
};

class LanFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setLogSink([this](const QString& l) { log << l; });
        dbPath = dir.filePath("cloud/cloud.sqlite");
        seeder = std::make_unique<CloudSeeder>(dbPath);
        clockOffsetSecs = 0;
        clockBase = QDateTime::currentDateTimeUtc();
    }
    void TearDown() override
    {
        managers.clear();
        validators.clear();
        auths.clear();
        stores.clear();
        servers.clear();
        spin(20);
        setLogSink({});
    }

    // A clock that moves only when the test moves it.
    QDateTime now() const { return clockBase.addSecs(clockOffsetSecs); }

    TestUser makeUser(const QString& id, bool publish = true)
    {
        TestUser u{id, *crypto::Key::generate(crypto::KeyType::Ed25519)};
        seeder->setData(CloudStore::document("users/" + id), {{"name", id}}, true);
        if (publish)
            publishKey(u);
        return u;
    }
    void publishKey(const TestUser& u)
    {
        CloudMap keys{{HandshakeAuthenticator::keyIdOf(u.key), HandshakeAuthenticator::publicKeyTextOf(u.key)}};
        ASSERT_TRUE(seeder->setData(CloudStore::document("users/" + u.id),
                                    {{HandshakeAuthenticator::keysField, keys}}, true).ok());
    }
    void befriend(const QString& a, const QString& b)
    {
        seeder->setData(CloudStore::document("users/" + a + "/friends/" + b),
                        {{"friend_user_id", b}, {"added_at", CloudValue::serverTimestamp()}});
        seeder->setData(CloudStore::document("users/" + b + "/friends/" + a),
                        {{"friend_user_id", a}, {"added_at", CloudValue::serverTimestamp()}});
    }

    // One instance of the stack for user u: store, authenticator, validator, manager.
    struct Instance {
        SqliteCloudStore* store;
        HandshakeAuthenticator* auth;
        LANTrustValidator* validator;
        LANConnectionManager* manager;
        QTcpServer* server;
        QList<QPair<LANMessage, QString>> received;
    };

    Instance& instance(const TestUser& u, int handshakeTimeoutMs = 5000, bool listen = true)
    {
        auto store = std::make_unique<SqliteCloudStore>(dbPath);
        store->setSignedInUser(CloudUser{u.id, u.id + "@example.com"});
        auto clock = [this] { return now(); };
        auto auth = std::make_unique<HandshakeAuthenticator>(store.get(), u.key, clock);
        auto validator = std::make_unique<LANTrustValidator>(store.get(), nullptr, auth.get(), clock);
        LANConnectionManager::Options o;
        o.handshakeTimeoutMs = handshakeTimeoutMs;
        auto manager = std::make_unique<LANConnectionManager>(nullptr, validator.get(), nullptr, auth.get(), o);
        manager->currentUserId = u.id;
        manager->currentUserName = u.id + " name";
        auto inst = std::make_unique<Instance>(Instance{store.get(), auth.get(), validator.get(), manager.get(),
                                                         nullptr, {}});
        Instance* raw = inst.get();
        manager->onMessageReceived = [raw](const LANMessage& m, const QString& id) { raw->received.append({m, id}); };
        if (listen) {
            auto server = std::make_unique<QTcpServer>();
            server->setMaxPendingConnections(1000);
            server->setListenBacklogSize(1024);
            EXPECT_TRUE(server->listen(QHostAddress::LocalHost, 0));
            LANConnectionManager* mp = manager.get();
            QTcpServer* sp = server.get();
            QObject::connect(sp, &QTcpServer::newConnection, [mp, sp] {
                while (QTcpSocket* s = sp->nextPendingConnection())
                    mp->handleIncomingConnection(new TcpConnection(s));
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

    // A signed handshake of u addressed to receiver.
    QByteArray signedHandshake(const TestUser& u, const QString& receiver, QDateTime at = {}, const crypto::Key* signWith = nullptr)
    {
        HandshakeAuthenticator signer(nullptr, signWith ? *signWith : u.key);
        const LANMessage m = handshake(u.id, u.id, at);
        return jsonOf(m, *signer.signHandshake(m, receiver));
    }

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
    std::vector<std::unique_ptr<HandshakeAuthenticator>> auths;
    std::vector<std::unique_ptr<SqliteCloudStore>> stores;
    std::vector<std::unique_ptr<QTcpServer>> servers;
};

} // namespace lantest
