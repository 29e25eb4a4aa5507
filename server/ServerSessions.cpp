/*
 * Keeps a session for each WebSocket connection, indexed by socket and by account uid, and moves
 * each text frame from the limit check and parsing into a queue that runs one request at a time in
 * arrival order. An operation that must wait asynchronously sets awaiting, which holds the queue
 * until release resumes it. Replies and failures both pass through answered, which records metrics
 * for the request id noted on arrival, and then through send, which stamps a server time that
 * never decreases. trust and distrust move a connection between the signed-out and trusted message
 * sizes and start or stop its sign-in deadline.
 */
#include "ServerSessions.h"

#include "FrameScan.h"
#include "ServerClock.h"

#include "platform/cloud/CloudWire.h"

#include <QJsonDocument>
#include <QSet>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace {

// The operations counted by name in the metrics; anything else counts as "unknown".
QString opLabel(const QString& op)
{
    // Only these names become metric labels, so a client's arbitrary op string never adds a label
    // value.
    static const QSet<QString> known{
        "get", "query", "set", "update", "add", "delete", "commit", "listen", "unlisten",
        "auth.sign_in", "auth.sign_in_custom", "auth.sign_in_password", "auth.create_account", "auth.refresh",
        "auth.resume", "auth.sign_out", "auth.emulated_token", "auth.update_profile", "auth.confirm_contact",
        "admin.auth", "admin.sign_in_as", "admin.put_raw", "admin.reset"};
    return known.contains(op) ? op : QStringLiteral("unknown");
}

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Whole numbers below 9e15 are exact as doubles and survive the qint64 cast: 12.0 passes, while
// 12.5, 1e16 and NaN fail.
bool wholeId(double v)
{
    return std::floor(v) == v && std::abs(v) < 9e15;
}

} // namespace

ServerSessions::ServerSessions(const ServerConfig& config, const ServerLimits& limits, Metrics& metrics, QObject* parent)
    : QObject(parent), m_config(config), m_limits(limits), m_metrics(metrics)
{
}

void ServerSessions::onConnected(QWebSocket* socket)
{
    auto session = std::make_unique<ServerSession>();
    session->socket = socket;
    session->bucket = m_limits.bucket();
    // The client's address, as the front door found it (through a trusted proxy: the one it named).
    const QString client = socket->property("brelvo_client").toString();
    session->peerAddress = client.isEmpty() ? socket->peerAddress().toString() : client;
    ServerSession& s = *session;
    m_sessions.emplace(socket, std::move(session));
    s.signInDeadline = new QTimer(socket);
    s.signInDeadline->setSingleShot(true);
    connect(s.signInDeadline, &QTimer::timeout, socket, [socket] {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Not signed in in time"));
    });
    // A new connection starts with the signed-out message size and a running sign-in deadline.
    distrust(s);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        auto it = m_sessions.find(socket);
        if (it != m_sessions.end())
            onMessage(*it->second, text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray&) {
        auto it = m_sessions.find(socket);
        if (it != m_sessions.end())
            fail(*it->second, QJsonValue::Null, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Binary frames are not part of the protocol")));
    });
    // closing lets the owner drop its references to the session, and clearing the account removes
    // it from m_byAccount, both before the erase destroys it.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (auto it = m_sessions.find(socket); it != m_sessions.end()) {
            if (closing)
                closing(*it->second);
            setAccount(*it->second, std::nullopt);
        }
        m_sessions.erase(socket);
        socket->deleteLater();
    });
    send(s, {{QStringLiteral("type"), QStringLiteral("hello")},
             {QStringLiteral("version"), kProtocolVersion},
             {QStringLiteral("limits"), m_limits.hello()}});
}

void ServerSessions::onMessage(ServerSession& s, const QString& text)
{
    // Limits first, before anything is parsed: a refused frame costs a scan for its id.
    if (const std::optional<CloudError> refused = m_limits.admitFrame(s.bucket, text)) {
        const std::optional<double> peeked = framescan::peekId(text);
        fail(s, peeked && wholeId(*peeked) ? Id(*peeked) : Id(QJsonValue::Null), *refused);
        return;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    const QJsonObject req = doc.object();
    const QJsonValue rawId = req.value(QStringLiteral("id"));
    const bool idOk = rawId.isDouble() && wholeId(rawId.toDouble());
    const Id id = idOk ? rawId : QJsonValue(QJsonValue::Null);
    if (idOk)
        s.pending.insert(qint64(rawId.toDouble()), {opLabel(req.value(QStringLiteral("op")).toString()), std::chrono::steady_clock::now()});
    if (err.error == QJsonParseError::DeepNesting) {
        const std::optional<double> peeked = framescan::peekId(text);
        fail(s, peeked && wholeId(*peeked) ? Id(*peeked) : Id(QJsonValue::Null),
             cloudwire::malformed(QStringLiteral("a value is nested too deeply")));
        return;
    }
    if (!doc.isObject() || !idOk) {
        fail(s, id, cloudwire::malformed(QStringLiteral("a frame must be a JSON object with a whole-number id")));
        return;
    }
    const QJsonValue op = req.value(QStringLiteral("op"));
    if (!op.isString()) {
        fail(s, id, cloudwire::malformed(QStringLiteral("no op")));
        return;
    }
    // Behind the connection's earlier requests.
    s.waiting.push_back([this, &s, id, name = op.toString(), req] { perform(s, id, name, req); });
    runWaiting(s);
}

// Must be called when an operation that set awaiting finishes; otherwise the connection's later
// requests stay queued.
void ServerSessions::release(ServerSession& s)
{
    s.awaiting = false;
    runWaiting(s);
}

void ServerSessions::runWaiting(ServerSession& s)
{
    while (!s.awaiting && !s.waiting.empty()) {
        std::function<void()> next = std::move(s.waiting.front());
        s.waiting.pop_front();
        next();
    }
}

ServerSession* ServerSessions::sessionOf(const QPointer<QWebSocket>& socket)
{
    if (!socket)
        return nullptr;
    return find(socket.data());
}

ServerSession* ServerSessions::find(QWebSocket* key)
{
    auto it = m_sessions.find(key);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

void ServerSessions::send(ServerSession& s, QJsonObject frame)
{
    if (!s.socket)
        return;
    // A backward clock step cannot lower server_time: if the last stamp was 1000 and now reads
    // 990, frames keep 1000.
    s.lastServerTime = std::max(s.lastServerTime, serverclock::nowMicros() + m_config.clockOffsetMs * 1000);
    frame.insert(QStringLiteral("server_time"), double(s.lastServerTime));
    s.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

// The old uid entry is removed before the account changes, so m_byAccount holds each session at
// most once and only under its current uid.
void ServerSessions::setAccount(ServerSession& s, std::optional<Account> account)
{
    if (s.account)
        m_byAccount.remove(s.account->uid, &s);
    s.account = std::move(account);
    if (s.account)
        m_byAccount.insert(s.account->uid, &s);
}

// Ids that are null, never recorded, or already answered are counted under op "invalid"; erasing
// the entry makes a repeat answer count that way too.
void ServerSessions::answered(ServerSession& s, const Id& id, const QString& result)
{
    const auto p = id.isDouble() ? s.pending.constFind(qint64(id.toDouble())) : s.pending.cend();
    if (p == s.pending.cend()) {
        m_metrics.add(QStringLiteral("brelvo_requests_total"), QStringLiteral("op=\"invalid\",result=\"%1\"").arg(result));
        return;
    }
    m_metrics.add(QStringLiteral("brelvo_requests_total"), QStringLiteral("op=\"%1\",result=\"%2\"").arg(p->first, result));
    m_metrics.observe(QStringLiteral("brelvo_request_duration_seconds"), QStringLiteral("op=\"%1\"").arg(p->first), secondsSince(p->second));
    s.pending.erase(p);
}

void ServerSessions::reply(ServerSession& s, const Id& id, QJsonObject result)
{
    answered(s, id, QStringLiteral("ok"));
    result.insert(QStringLiteral("id"), id);
    result.insert(QStringLiteral("ok"), true);
    send(s, std::move(result));
}

void ServerSessions::fail(ServerSession& s, const Id& id, const CloudError& error)
{
    answered(s, id, CloudError::codeName(error.code()));
    send(s, {{QStringLiteral("id"), id}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), cloudwire::encodeError(error)}});
}

// Returns false only when the access token has expired, after the failure has been sent; an admin
// without an account acts with no user.
bool ServerSessions::acting(ServerSession& s, const Id& id, std::optional<CloudUser>& user)
{
    user.reset();
    if (!s.account) {
        if (!s.admin)
            user = CloudUser(); // signed out: the rules refuse everything
        return true;
    }
    if (serverclock::nowMicros() > s.accessExpires) {
        fail(s, id, CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has expired. Refresh it.")));
        return false;
    }
    user = CloudUser(s.account->uid, s.account->verifiedEmail(), s.account->displayName);
    return true;
}

// Stops the sign-in deadline and raises both socket limits to the trusted size.
void ServerSessions::trust(ServerSession& s)
{
    if (s.signInDeadline)
        s.signInDeadline->stop();
    if (s.socket) {
        s.socket->setMaxAllowedIncomingMessageSize(quint64(m_limits.trustedMessageBytes()));
        s.socket->setMaxAllowedIncomingFrameSize(quint64(m_limits.trustedMessageBytes()));
    }
}

// Admin sessions keep their limits and get no deadline; any other session drops back to the
// signed-out size and restarts its deadline from signInMs.
void ServerSessions::distrust(ServerSession& s)
{
    if (s.admin)
        return;
    if (s.socket) {
        s.socket->setMaxAllowedIncomingMessageSize(quint64(ServerLimits::kSignedOutMessageBytes));
        s.socket->setMaxAllowedIncomingFrameSize(quint64(ServerLimits::kSignedOutMessageBytes));
    }
    if (s.signInDeadline)
        s.signInDeadline->start(m_limits.signInMs());
}
