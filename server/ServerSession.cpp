// The WebSocket sessions of CloudServer: a connection's session and its limits, the frames it
// sends, their dispatch in order of arrival, the replies, and the admin operations.
#include "CloudServer.h"

#include "FrameScan.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudWire.h"
#include "platform/crypto/Crypto.h"

#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace {

// The operations counted by name in the metrics; anything else counts as "unknown".
QString opLabel(const QString& op)
{
    // Only these names become metric labels, so a client's arbitrary op string never adds a label
    // value; an op routed by perform but missing here is counted as "unknown".
    static const QSet<QString> known{
        "get", "query", "set", "update", "add", "delete", "commit", "listen", "unlisten",
        "auth.sign_in", "auth.sign_in_custom", "auth.sign_in_password", "auth.create_account", "auth.refresh",
        "auth.resume", "auth.sign_out", "auth.emulated_token", "auth.update_profile", "auth.confirm_contact",
        "admin.auth", "admin.sign_in_as", "admin.put_raw", "admin.reset"};
    return known.contains(op) ? op : QStringLiteral("unknown");
}

// Measured on the monotonic clock, so a wall-clock step does not skew request durations.
double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

qint64 realNow()
{
    return serverclock::nowMicros();
}

CloudError tooMuch(const QString& what)
{
    return CloudError(CloudError::Code::ResourceExhausted, what);
}

// Accepts whole numbers below 9e15 in magnitude, where every integer is exact as a double, so the
// later qint64 cast keeps the value: 7.0 passes, while 7.5, 1e16, NaN and infinity fail.
bool wholeId(double v)
{
    return std::floor(v) == v && std::abs(v) < 9e15;
}

} // namespace

void CloudServer::onConnected(QWebSocket* socket)
{
    // Both buckets start full (burst requests, maxMessageBytes bytes), so a new connection can
    // send a burst at once.
    auto session = std::make_unique<Session>();
    session->socket = socket;
    session->tokens = m_config.burst;
    session->byteTokens = double(m_config.maxMessageBytes);
    session->refilled = std::chrono::steady_clock::now();
    session->peerAddress = socket->peerAddress().toString();
    // The reference stays valid after the move because the Session lives on the heap behind the
    // unique_ptr.
    Session& s = *session;
    m_sessions.emplace(socket, std::move(session));
    // The timer is a child of the socket and is deleted with it; when it fires, the connection is
    // closed as a policy violation.
    s.signInDeadline = new QTimer(socket);
    s.signInDeadline->setSingleShot(true);
    connect(s.signInDeadline, &QTimer::timeout, socket, [socket] {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Not signed in in time"));
    });
    unbind(s);
    // Each handler looks the session up again, so a frame that arrives after the session was
    // erased is ignored.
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
    // Listeners are dropped before the Session is destroyed, and the socket is only deleted later
    // because this runs inside its own signal.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (auto it = m_sessions.find(socket); it != m_sessions.end())
            unwatchAll(*it->second);
        m_sessions.erase(socket);
        socket->deleteLater();
    });
    // The hello frame tells the client the protocol version and the limits it must pace itself by.
    send(s, {{QStringLiteral("type"), QStringLiteral("hello")},
             {QStringLiteral("version"), kProtocolVersion},
             {QStringLiteral("limits"), QJsonObject{{QStringLiteral("max_message_bytes"), double(m_config.maxMessageBytes)},
                                                     {QStringLiteral("requests_per_second"), m_config.requestsPerSecond},
                                                     {QStringLiteral("bytes_per_second"), m_config.bytesPerSecond},
                                                     {QStringLiteral("burst"), m_config.burst}}}});
}

// Two token buckets, refilled by elapsed time and capped. With requestsPerSecond 10 and burst 20,
// 0.5 tokens become 1.5 after 0.1 s, and taking one leaves 0.5. Neither bucket is charged unless
// both can pay, but the refill time advances even on refusal.
bool CloudServer::takeToken(Session& s, qint64 bytes)
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
    s.tokens = std::min(m_config.burst, s.tokens + seconds * m_config.requestsPerSecond);
    s.byteTokens = std::min(double(m_config.maxMessageBytes), s.byteTokens + seconds * m_config.bytesPerSecond);
    if (s.tokens < 1 || s.byteTokens < double(bytes))
        return false;
    s.tokens -= 1;
    s.byteTokens -= double(bytes);
    return true;
}

void CloudServer::onMessage(Session& s, const QString& text)
{
    // Limits first, before anything is parsed: a refused frame costs a scan for its id.
    const qint64 bytes = framescan::utf8Length(text);
    // A frame larger than maxMessageBytes could never fit the byte bucket, which is capped at that
    // size.
    const bool tooLarge = bytes > m_config.maxMessageBytes;
    // A frame too large still counts as a request; its bytes are not taken.
    const bool allowed = takeToken(s, tooLarge ? 0 : bytes);
    if (!allowed || tooLarge) {
        // The id is scanned from the raw text so the client can match the refusal to its request
        // without the frame being parsed.
        const std::optional<double> peeked = framescan::peekId(text);
        const Id id = peeked && wholeId(*peeked) ? Id(*peeked) : Id(QJsonValue::Null);
        if (!allowed)
            fail(s, id, tooMuch(QStringLiteral("Too many requests: at most %1 a second and %2 bytes a second")
                                    .arg(m_config.requestsPerSecond)
                                    .arg(qint64(m_config.bytesPerSecond))));
        else
            fail(s, id, tooMuch(QStringLiteral("The message is larger than %1 bytes").arg(m_config.maxMessageBytes)));
        return;
    }
    // On a parse error doc.object() is empty, so the id is missing and idOk is false.
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    const QJsonObject req = doc.object();
    const QJsonValue rawId = req.value(QStringLiteral("id"));
    const bool idOk = rawId.isDouble() && wholeId(rawId.toDouble());
    const Id id = idOk ? rawId : QJsonValue(QJsonValue::Null);
    // Recorded before the checks below, so a later fail for this id is still timed and labelled by
    // answered.
    if (idOk)
        s.pending.insert(qint64(rawId.toDouble()), {opLabel(req.value(QStringLiteral("op")).toString()), std::chrono::steady_clock::now()});
    // Nesting that is too deep leaves no parsed id and no pending entry, so the id is scanned from
    // the text and answered counts the reply under op "invalid".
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
    dispatch(s, id, op.toString(), req);
}

// Queuing every request keeps replies in arrival order even when an earlier operation is still
// waiting on asynchronous work.
void CloudServer::dispatch(Session& s, const Id& id, const QString& op, const QJsonObject& req)
{
    s.waiting.push_back([this, &s, id, op, req] { perform(s, id, op, req); });
    runWaiting(s);
}

// Stops as soon as an operation sets s.awaiting; the entry is moved out and popped before it runs,
// so it may queue more work or set awaiting itself.
void CloudServer::runWaiting(Session& s)
{
    while (!s.awaiting && !s.waiting.empty()) {
        std::function<void()> next = std::move(s.waiting.front());
        s.waiting.pop_front();
        next();
    }
}

// A null QPointer means the socket is already destroyed; deferred callbacks use this to learn
// whether their session still exists.
CloudServer::Session* CloudServer::sessionOf(const QPointer<QWebSocket>& socket)
{
    if (!socket)
        return nullptr;
    auto it = m_sessions.find(socket.data());
    return it == m_sessions.end() ? nullptr : it->second.get();
}

// The five write ops share opWrite, which receives the op name; auth. and admin. ops are routed by
// prefix.
void CloudServer::perform(Session& s, const Id& id, const QString& op, const QJsonObject& req)
{
    const bool isWrite = op == QLatin1String("set") || op == QLatin1String("update") || op == QLatin1String("add") ||
                         op == QLatin1String("delete") || op == QLatin1String("commit");
    if (op == QLatin1String("get"))
        opGet(s, id, req);
    else if (op == QLatin1String("query"))
        opQuery(s, id, req);
    else if (isWrite)
        opWrite(s, id, op, req);
    else if (op == QLatin1String("listen"))
        opListen(s, id, req);
    else if (op == QLatin1String("unlisten")) {
        // A missing listener field reads as 0; the reply is ok in every case.
        unwatch(s, qint64(req.value(QStringLiteral("listener")).toDouble()));
        reply(s, id);
    } else if (op.startsWith(QLatin1String("auth.")))
        opAuth(s, id, op, req);
    else if (op.startsWith(QLatin1String("admin.")))
        opAdmin(s, id, op, req);
    else
        fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}

// Frames to a session without a socket are dropped; server_time is in microseconds, shifted by the
// configured offset in milliseconds.
void CloudServer::send(Session& s, QJsonObject frame)
{
    if (!s.socket)
        return;
    frame.insert(QStringLiteral("server_time"), double(realNow() + m_config.clockOffsetMs * 1000));
    s.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

// Each reply updates the request counters; an id that is null, was never recorded, or was already
// answered is counted under op "invalid". Erasing the entry makes a second answer to the same id
// count as invalid.
void CloudServer::answered(Session& s, const Id& id, const QString& result)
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

void CloudServer::reply(Session& s, const Id& id, QJsonObject result)
{
    answered(s, id, QStringLiteral("ok"));
    result.insert(QStringLiteral("id"), id);
    result.insert(QStringLiteral("ok"), true);
    send(s, std::move(result));
}

void CloudServer::fail(Session& s, const Id& id, const CloudError& error)
{
    answered(s, id, CloudError::codeName(error.code()));
    send(s, {{QStringLiteral("id"), id}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), cloudwire::encodeError(error)}});
}

// Returns false only for an expired access token, after the failure has been sent. A signed-out
// non-admin gets an empty CloudUser, and an admin without an account gets no user at all.
bool CloudServer::acting(Session& s, const Id& id, std::optional<CloudUser>& user)
{
    user.reset();
    if (!s.account) {
        if (!s.admin)
            user = CloudUser(); // signed out: the rules refuse everything
        return true;
    }
    if (realNow() > s.accessExpires) {
        fail(s, id, CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has expired. Refresh it.")));
        return false;
    }
    user = CloudUser(s.account->uid, s.account->verifiedEmail(), s.account->displayName);
    return true;
}

// The token is compared in constant time, and an empty configured token makes every admin op fail.
// admin.auth and admin.sign_in_as check the token on each request; the other ops need the admin
// flag that admin.auth set on this session.
void CloudServer::opAdmin(Session& s, const Id& id, const QString& op, const QJsonObject& req)
{
    const QString given = req.value(QStringLiteral("token")).toString();
    const bool tokenOk = !m_config.adminToken.isEmpty() &&
                         crypto::constantTimeEquals(given.toUtf8(), m_config.adminToken.toUtf8());
    if (op == QLatin1String("admin.auth") || op == QLatin1String("admin.sign_in_as")) {
        if (!tokenOk)
            return fail(s, id, cloudrules::permissionDenied());
        if (op == QLatin1String("admin.auth")) {
            s.admin = true;
            trusted(s);
            return reply(s, id);
        }
        const QString uid = req.value(QStringLiteral("uid")).toString();
        if (!isValidCloudId(uid))
            return fail(s, id, cloudwire::malformed(QStringLiteral("uid")));
        AuthResult<Account> a = m_accounts.accountWithUid(uid, req.value(QStringLiteral("email")).toString(),
                                                          req.value(QStringLiteral("display_name")).toString());
        return signedIn(s, id, a);
    }
    if (!s.admin || m_config.adminToken.isEmpty())
        return fail(s, id, cloudrules::permissionDenied());
    if (op == QLatin1String("admin.put_raw")) {
        // The string is decoded once to check it is valid base64, and only then decoded for the
        // bytes; invalid input is refused as malformed.
        const std::optional<QByteArray> bytes = QByteArray::fromBase64Encoding(req.value(QStringLiteral("bytes")).toString().toLatin1())
                                                    ? std::optional<QByteArray>(QByteArray::fromBase64(req.value(QStringLiteral("bytes")).toString().toLatin1()))
                                                    : std::nullopt;
        if (!bytes)
            return fail(s, id, cloudwire::malformed(QStringLiteral("bytes")));
        CloudResult<qint64> r = m_docs.putRaw(CloudDocumentRef::fromPath(req.value(QStringLiteral("path")).toString()), *bytes);
        if (!r)
            return fail(s, id, r.error());
        reply(s, id);
        // The reply goes out first, then the position returned by the write is passed on.
        return written(r.value());
    }
    if (op == QLatin1String("admin.reset")) {
        // Every document goes, each as a logged removal, so live listeners see it.
        const PgResult all = m_pg.exec("SELECT parent, id FROM docs");
        QList<CloudWriteBatch::Write> deletes;
        for (int i = 0; i < all.rows(); ++i) {
            CloudWriteBatch::Write w;
            w.kind = CloudWriteBatch::Write::Kind::Delete;
            w.ref = CloudDocumentRef::fromPath(all.text(i, 0) + QLatin1Char('/') + all.text(i, 1));
            if (w.ref.isValid())
                deletes << w;
        }
        CloudResult<qint64> r = m_docs.write(deletes, nullptr);
        if (!r)
            return fail(s, id, r.error());
        reply(s, id);
        return written(r.value());
    }
    // Reached by any admin. op other than the four handled above, after the admin check has
    // passed.
    fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}
