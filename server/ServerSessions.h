#pragma once
// The WebSocket sessions of brelvo-cloud: one per client connection, with who it is signed in
// as (written by `ServerAuth`), its rate bucket (`ServerLimits`) and its requests. A
// connection's requests run in the order they came: one on the database at a time, the later
// ones waiting. Every frame to a client goes out through `send`, every answer through `reply`
// or `fail`, so each request is counted once.
#include "Metrics.h"
#include "PgAccounts.h"
#include "ServerConfig.h"
#include "ServerLimits.h"

#include "platform/cloud/CloudStore.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTimer;
class QWebSocket;

struct ServerSession {
    QPointer<QWebSocket> socket;
    QString peerAddress;
    QTimer* signInDeadline = nullptr; // runs while the connection is neither signed in nor trusted
    ServerLimits::Bucket bucket;
    // Who it is: written by ServerAuth (and the admin sign-in).
    std::optional<Account> account;
    QString accessToken;
    qint64 accessExpires = 0;
    QString sessionKey; // of the bound session
    bool admin = false;
    qint64 lastServerTime = 0; // the latest server_time sent to it: none goes back
    // Requests without their reply yet: id -> operation and when it came.
    QHash<qint64, QPair<QString, std::chrono::steady_clock::time_point>> pending;
    // One request on the database at a time (awaiting), the later ones waiting.
    std::deque<std::function<void()>> waiting;
    bool awaiting = false;
};

class ServerSessions : public QObject {
public:
    static constexpr int kProtocolVersion = 1;
    using Id = QJsonValue; // a request's id, or null
    using Perform = std::function<void(ServerSession&, const Id&, const QString& op, const QJsonObject& req)>;

    ServerSessions(const ServerConfig& config, const ServerLimits& limits, Metrics& metrics, QObject* parent = nullptr);

    // Called with each well-formed request, in its connection's order.
    Perform perform;
    // Called as a connection closes, before its session goes.
    std::function<void(ServerSession&)> closing;

    void onConnected(QWebSocket* socket);

    // The session of a socket, when both are still there.
    ServerSession* sessionOf(const QPointer<QWebSocket>& socket);
    ServerSession* find(QWebSocket* key);
    size_t size() const { return m_sessions.size(); }
    // In connection order.
    template<class F>
    void forEach(F f)
    {
        for (auto& [socket, s] : m_sessions)
            f(*s);
    }
    // The sessions signed in as the account `uid`, by the index.
    template <class F>
    void forAccount(const QString& uid, F f)
    {
        const QList<ServerSession*> of = m_byAccount.values(uid);
        for (ServerSession* s : of)
            f(*s);
    }
    // Who the session is signed in as (nullopt: nobody); every change of `account` goes here.
    void setAccount(ServerSession& s, std::optional<Account> account);

    // The request holds the connection's later ones until `release`.
    void hold(ServerSession& s) { s.awaiting = true; }
    // Starts the waiting requests until one goes to the database.
    void release(ServerSession& s);

    void send(ServerSession& s, QJsonObject frame);
    void reply(ServerSession& s, const Id& id, QJsonObject result = {});
    void fail(ServerSession& s, const Id& id, const CloudError& error);
    // Counts the reply to `id` under its operation and `result`.
    void answered(ServerSession& s, const Id& id, const QString& result);

    // The user the rules check (nullopt: a trusted admin connection); false, with the error
    // sent, when the session may not act now.
    bool acting(ServerSession& s, const Id& id, std::optional<CloudUser>& user);

    // Signed in or trusted: full-size frames, no deadline to sign in.
    void trust(ServerSession& s);
    // Signed out (not an admin connection): small frames, the deadline to sign in runs.
    void distrust(ServerSession& s);

private:
    void onMessage(ServerSession& s, const QString& text);
    void runWaiting(ServerSession& s);

    const ServerConfig& m_config;
    const ServerLimits& m_limits;
    Metrics& m_metrics;
    std::map<QWebSocket*, std::unique_ptr<ServerSession>> m_sessions;
    QMultiHash<QString, ServerSession*> m_byAccount; // uid -> its signed-in sessions
};
