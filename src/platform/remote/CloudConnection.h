#pragma once
// The one WebSocket-over-TLS connection to a brelvo-cloud server that the remote store and
// the remote auth service share. It owns the socket, the request ids, the choice of server
// (several URLs, or a name with several addresses, tried in turn), reconnection with
// backoff, the session binding after every connect, the server's limits and the clock
// offset learned from the server's times.
//
// The rule it keeps: nothing but the session binder is sent before the connection is bound
// again after a (re)connect, so every request and every resumed listener runs as the
// session's account, on whichever server it reached.
#include "platform/cloud/CloudStore.h"
#include "platform/remote/CloudEndpoints.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <optional>

class QWebSocket;

struct CloudServerSettings {
    QUrl url;       // wss://host:port/v1, tried first
    QString caFile; // PEM certificates trusted besides the system's; empty: the system's only
    QList<QUrl> moreUrls = {}; // servers of the same cloud, tried in turn after `url`

    QList<QUrl> urls() const { return QList<QUrl>{url} + moreUrls; }
};

// The answer to one request: the reply frame, or the error (the server's, or Unavailable
// when the connection could not carry it).
struct CloudReply {
    bool ok = false;
    QJsonObject frame;
    CloudError error{CloudError::Code::Unavailable, QStringLiteral("The cloud server cannot be reached.")};
};

class CloudConnection : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Connecting, Binding, Ready };
    // Binding: sent while the connection binds its session; Ready: sent once it is bound.
    enum class Phase { Binding, Ready };

    explicit CloudConnection(CloudServerSettings settings, QObject* parent = nullptr);
    ~CloudConnection() override;

    // Starts connecting (also done by the first request): one round over the servers'
    // addresses, each tried until one answers; when none does, the next round follows after
    // a backoff. A URL that is not wss:// is left out; with none left, every request fails.
    void start();
    State state() const { return m_state; }
    bool isReady() const { return m_state == State::Ready; }
    const CloudServerSettings& settings() const { return m_settings; }

    // One request. Replies come queued, never inside the call. A request that waits for the
    // connection longer than the wait limit, or that was on the wire when it dropped, fails
    // Unavailable (reads are sent again after a reconnect instead: a write may have landed).
    QCoro::Task<CloudReply> request(QString op, QJsonObject args, Phase phase = Phase::Ready);
    // The same without waiting for the answer.
    void send(QString op, QJsonObject args, Phase phase = Phase::Ready);

    // Run after every connect, before anything else is sent: binds the session (or not).
    void setBinder(std::function<QCoro::Task<>()> binder) { m_binder = std::move(binder); }

    // The account the connection is bound to; the store acts for it.
    const CloudUser& sessionUser() const { return m_sessionUser; }
    void setSessionUser(const CloudUser& user);

    // Microseconds to add to the local clock for the server's (also published in cloudclock).
    qint64 clockOffsetMicros() const { return m_offset; }
    qint64 maxMessageBytes() const { return m_maxMessageBytes; }

    // Connects anew (and binds, and the listeners resume), as after a lost connection.
    void reconnect();
    // Drops the socket as a network outage would (tests).
    void dropForTest();
    // How long a request waits for a bound connection.
    void setWaitLimit(int ms) { m_waitLimitMs = ms; }
    // How long one address may take from the connect to the server's hello.
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    // How long a ping may go unanswered (nothing at all heard) before the server counts as gone.
    void setPongDeadline(int ms) { m_pongDeadlineMs = ms; }
    // How host names are looked up (tests put their own addresses here).
    void setResolver(CloudEndpoints::Resolver resolver) { m_endpoints.setResolver(std::move(resolver)); }
    // The address the connection is on (or trying); none while idle.
    std::optional<CloudEndpoint> endpoint() const { return m_state == State::Idle ? std::nullopt : m_current; }

signals:
    void ready();       // bound after a (re)connect: listeners resume now
    void connectionLost();
    void sessionUserChanged();
    void event(const QJsonObject& frame); // snapshot and listener_error events

private:
    struct Pending {
        qint64 id = 0;
        QString op;
        QJsonObject args;
        Phase phase = Phase::Ready;
        std::function<void(const CloudReply&)> done;
        QElapsedTimer queuedAt;
        QElapsedTimer sentAt;
    };

    void submit(Pending p);
    void pump();
    void write(Pending& p, const QByteArray& bytes);
    // Whether the buckets hold a frame of `bytes` now (and take it); else when they will, in ms.
    bool takeTokens(qint64 bytes, qint64* waitMs);
    void tryNext();
    void open(const CloudEndpoint& endpoint);
    void dropSocket();
    void abortSocket();
    void keepAlive();
    void onConnected();
    void onDisconnected();
    void onText(const QString& text);
    void handleHello(const QJsonObject& hello);
    void noteServerTime(const QJsonObject& frame, qint64 roundTripMicros);
    void scheduleReconnect();
    void expireWaiting();
    void finish(Pending p, const CloudReply& reply);
    QCoro::Task<> bind();

    CloudServerSettings m_settings;
    CloudEndpoints m_endpoints;
    QSslConfiguration m_ssl;
    std::optional<CloudEndpoint> m_current;
    QWebSocket* m_socket = nullptr; // a fresh one for every address tried
    State m_state = State::Idle;
    bool m_usable = true; // false for a URL that is not wss://
    qint64 m_nextId = 1;
    std::deque<Pending> m_waiting;   // not yet sent
    QHash<qint64, Pending> m_onWire; // sent, waiting for the reply
    std::function<QCoro::Task<>()> m_binder;
    CloudUser m_sessionUser;
    qint64 m_offset = 0;
    bool m_offsetKnown = false;
    qint64 m_maxMessageBytes = 2 * 1024 * 1024;
    int m_failures = 0;
    int m_waitLimitMs = 20000;
    int m_connectTimeoutMs = 10000;
    int m_pongDeadlineMs = 10000;
    QTimer m_reconnect;
    QTimer m_expiry;
    QTimer m_connectTimer;
    QTimer m_keepAlive;
    QElapsedTimer m_lastHeard;
    QElapsedTimer m_pingSent; // valid while a ping waits for its pong
    // The server's buckets for this connection (its rate of requests and of bytes, each with its
    // burst), kept here too from the hello on: a burst of the client's own requests waits its
    // turn in the queue instead of meeting the server's refusal.
    double m_requestsPerSecond = 100;
    double m_burst = 400;
    double m_bytesPerSecond = 1 << 20;
    double m_tokens = 0;
    double m_byteTokens = 0;
    QElapsedTimer m_refilled;
    QTimer m_pace;
    quint64 m_generation = 0; // bumps at every connect, so an old binder's end is ignored
};
