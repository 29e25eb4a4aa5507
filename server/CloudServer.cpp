#include "CloudServer.h"

#include "HttpFront.h"
#include "FrameScan.h"
#include "Mailer.h"

#include "platform/auth/SecureHttp.h"
#include "platform/auth/ZohoCodeExchange.h"
#include "platform/cloud/CloudWire.h"
#include "platform/cloud/SqliteCloudEngine.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kFallbackPumpMs = 500;

// The operations counted by name in the metrics; anything else counts as "unknown".
QString opLabel(const QString& op)
{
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

qint64 realNow()
{
    return serverclock::nowMicros();
}

// "/zohoAuth": the exchange's reply as the HTTP answer.
QCoro::Task<> answerZoho(ZohoCodeExchange* exchange, QByteArray body, HttpFront::Respond respond)
{
    QPointer<ZohoCodeExchange> alive(exchange);
    auto handling = exchange->handle(std::move(body));
    const ZohoCodeExchange::Reply reply = co_await std::move(handling);
    if (alive)
        respond(HttpResponse{reply.status, "application/json", QJsonDocument(reply.body).toJson(QJsonDocument::Compact)});
}

CloudError tooMuch(const QString& what)
{
    return CloudError(CloudError::Code::ResourceExhausted, what);
}


bool wholeId(double v)
{
    return std::floor(v) == v && std::abs(v) < 9e15;
}

} // namespace

CloudServer::CloudServer(ServerConfig config, QObject* parent) : QObject(parent), m_config(std::move(config)) {}

CloudServer::~CloudServer() = default;

quint16 CloudServer::port() const
{
    return m_front ? m_front->port() : 0;
}

bool CloudServer::start(QString* error)
{
    QFile certFile(m_config.certFile), keyFile(m_config.keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the certificate or key file cannot be read");
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        *error = QStringLiteral("the certificate or key is not valid PEM");
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    // Nor checked against any CA: without the system's CAs every connection's TLS context is
    // made in a fraction of the time.
    tls.setCaCertificates({});
    tls.setProtocol(QSsl::TlsV1_2OrLater);

    serverclock::setLocalSkewMicros(m_config.localClockSkewMs * 1000);
    if (!m_pg.connect(m_config.database, error))
        return false;
    m_docs.clockOffsetMicros = m_config.clockOffsetMs * 1000;
    measureClock();
    auto* clockTimer = new QTimer(this);
    connect(clockTimer, &QTimer::timeout, this, &CloudServer::measureClock);
    clockTimer->start(kClockMeasureMs);
    if (!m_config.synchronousCommit)
        m_pg.run("SET synchronous_commit = off");
    if (CloudResult<void> r = m_docs.prepare(); !r) {
        *error = r.error().message();
        return false;
    }
    const bool asyncCommit = !m_config.synchronousCommit;
    const qint64 offset = m_docs.clockOffsetMicros;
    if (!m_pool.start(m_config.database, poolConnections(), [asyncCommit, offset](Pg& pg, PgDocStore& docs) {
            if (asyncCommit)
                pg.run("SET synchronous_commit = off");
            docs.clockOffsetMicros = offset;
        }, error))
        return false;
    if (m_accounts.prepare()) {
        *error = QStringLiteral("the accounts tables cannot be set up");
        return false;
    }
    // Listening first: a commit after the position read below is noticed.
    m_pg.relinked = [this] {
        watchNotices();
        if (m_pg.connected())
            schedulePump(); // what was committed while the link was down
    };
    m_pg.noticed = [this] {
        if (m_noticesScheduled)
            return;
        m_noticesScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_noticesScheduled = false;
            takeNotices();
        });
    };
    if (!m_pg.listen(kChangesChannel) || !m_pg.listen(kSessionsChannel)) {
        *error = QStringLiteral("the database refused to LISTEN");
        return false;
    }
    if (CloudResult<QPair<qint64, qint64>> pos = m_docs.positions())
        m_pumped = m_prunedAt = pos->first;
    watchNotices();
    // Other servers' commits, should a notification be missed.
    auto* fallback = new QTimer(this);
    connect(fallback, &QTimer::timeout, this, &CloudServer::schedulePump);
    fallback->start(kFallbackPumpMs);
    auto* expiry = new QTimer(this);
    connect(expiry, &QTimer::timeout, this, &CloudServer::endExpired);
    expiry->start(1000);

    if (m_config.emulatedProviders || !m_config.zohoClientId.isEmpty()) {
        m_issuer = LocalIssuer::open(m_config.issuerKeyFile);
        if (!m_issuer) {
            *error = QStringLiteral("the issuer's key file cannot be read or made");
            return false;
        }
    }
    const QSslConfiguration outgoing = securehttp::sslConfiguration(m_config.auth.caFile);
    m_keySets = std::make_shared<KeySetFetcher>(outgoing);
    m_mailer = new Mailer(m_config.smtpHost, m_config.smtpPort, m_config.smtpFrom, this);

    m_front = new HttpFront(tls, QStringLiteral("/v%1").arg(kProtocolVersion), this);
    m_front->setMaxMessageBytes(m_config.maxMessageBytes);
    FrontLimits limits;
    limits.maxConnections = m_config.maxConnections;
    limits.maxPerAddress = m_config.maxConnectionsPerAddress;
    limits.frameMs = int(m_config.frameSeconds * 1000);
    m_front->setLimits(limits);
    connect(m_front, &HttpFront::webSocketConnected, this, &CloudServer::onConnected);
    m_front->addRoute(QStringLiteral("/verify"), [this](const HttpRequest& req) {
        const QString token = req.query.queryItemValue(QStringLiteral("token"));
        const HttpResponse invalid{400, "text/plain; charset=utf-8", "This link is not valid (any more).\n"};
        std::optional<Verification> used;
        if (req.method != "GET" || token.isEmpty() || !(used = m_accounts.verify(token)))
            return invalid;
        if (used->kind == QLatin1String(kContactVerification)) {
            // Only while the profile still gives that address.
            CloudResult<CloudDocumentSnapshot> own = m_docs.get(CloudDocumentRef::fromPath(QStringLiteral("users/") + used->uid), nullptr);
            if (!own || own->field<QString>(QStringLiteral("contact_email"), QString()) != used->email)
                return invalid;
            if (recordProvenContact(used->uid, used->email))
                return HttpResponse{503, "text/plain; charset=utf-8", "The address cannot be recorded now. Open the link again later.\n"};
            logLine(QStringLiteral("brelvo-cloud: a contact address was confirmed"));
            return HttpResponse{200, "text/plain; charset=utf-8",
                                "Your contact address is confirmed: friends can now find you by it. You can close this page.\n"};
        }
        // Connected sessions of that account learn their address at once.
        for (auto& [socket, s] : m_sessions)
            if (s->account)
                if (std::optional<Account> a = m_accounts.account(s->account->uid))
                    s->account = *a;
        logLine(QStringLiteral("brelvo-cloud: an e-mail address was verified"));
        return HttpResponse{200, "text/plain; charset=utf-8", "Your e-mail address is verified. You can close this page.\n"};
    });
    if (!m_config.zohoClientId.isEmpty()) {
        ZohoExchangeConfig zoho;
        zoho.clientId = m_config.zohoClientId;
        zoho.clientSecret = m_config.zohoClientSecret;
        zoho.accountsUrlTemplate = m_config.zohoAccountsUrl;
        zoho.ssl = outgoing;
        m_zoho = new ZohoCodeExchange(zoho, [this](const EmulatedAccount& a) { return m_issuer->issueCustomToken(a, serverclock::nowDateTime()); }, this);
        m_front->addAsyncRoute(QStringLiteral("/zohoAuth"), ZohoCodeExchange::kMaxRequestBytes,
                               [this](const HttpRequest& req, HttpFront::Respond respond) {
            if (req.method != "POST")
                return respond(HttpResponse{405, "application/json", R"({"error":"Method not allowed"})"});
            answerZoho(m_zoho, req.body, std::move(respond));
        });
    }
    addServiceRoutes();
    if (!m_front->listen(m_config.listenAddress, m_config.port, error))
        return false;
    logLine(QStringLiteral("brelvo-cloud: listening on %1:%2").arg(m_config.listenAddress).arg(port()));
    return true;
}

void CloudServer::onConnected(QWebSocket* socket)
{
    auto session = std::make_unique<Session>();
    session->socket = socket;
    session->tokens = m_config.burst;
    session->byteTokens = double(m_config.maxMessageBytes);
    session->refilled = std::chrono::steady_clock::now();
    session->peerAddress = socket->peerAddress().toString();
    Session& s = *session;
    m_sessions.emplace(socket, std::move(session));
    s.signInDeadline = new QTimer(socket);
    s.signInDeadline->setSingleShot(true);
    connect(s.signInDeadline, &QTimer::timeout, socket, [socket] {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Not signed in in time"));
    });
    unbind(s);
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
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (auto it = m_sessions.find(socket); it != m_sessions.end())
            unwatchAll(*it->second);
        m_sessions.erase(socket);
        socket->deleteLater();
    });
    send(s, {{QStringLiteral("type"), QStringLiteral("hello")},
             {QStringLiteral("version"), kProtocolVersion},
             {QStringLiteral("limits"), QJsonObject{{QStringLiteral("max_message_bytes"), double(m_config.maxMessageBytes)},
                                                     {QStringLiteral("requests_per_second"), m_config.requestsPerSecond},
                                                     {QStringLiteral("bytes_per_second"), m_config.bytesPerSecond},
                                                     {QStringLiteral("burst"), m_config.burst}}}});
}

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
    const bool tooLarge = bytes > m_config.maxMessageBytes;
    // A frame too large still counts as a request; its bytes are not taken.
    const bool allowed = takeToken(s, tooLarge ? 0 : bytes);
    if (!allowed || tooLarge) {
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
    dispatch(s, id, op.toString(), req);
}

void CloudServer::dispatch(Session& s, const Id& id, const QString& op, const QJsonObject& req)
{
    s.waiting.push_back([this, &s, id, op, req] { perform(s, id, op, req); });
    runWaiting(s);
}

void CloudServer::runWaiting(Session& s)
{
    while (!s.awaiting && !s.waiting.empty()) {
        std::function<void()> next = std::move(s.waiting.front());
        s.waiting.pop_front();
        next();
    }
}

CloudServer::Session* CloudServer::sessionOf(const QPointer<QWebSocket>& socket)
{
    if (!socket)
        return nullptr;
    auto it = m_sessions.find(socket.data());
    return it == m_sessions.end() ? nullptr : it->second.get();
}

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
        unwatch(s, qint64(req.value(QStringLiteral("listener")).toDouble()));
        reply(s, id);
    } else if (op.startsWith(QLatin1String("auth.")))
        opAuth(s, id, op, req);
    else if (op.startsWith(QLatin1String("admin.")))
        opAdmin(s, id, op, req);
    else
        fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}

void CloudServer::send(Session& s, QJsonObject frame)
{
    if (!s.socket)
        return;
    frame.insert(QStringLiteral("server_time"), double(realNow() + m_config.clockOffsetMs * 1000));
    s.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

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

void CloudServer::measureClock()
{
    // The database read its clock somewhere within each round trip, so the offset lies between
    // its reading less the local time at the end and less the time at the start. The shortest
    // of a few round trips bounds it best; the offset in use moves only as far as it must to
    // lie within those bounds, so the clock does not jitter from one measure to the next.
    std::optional<std::pair<qint64, qint64>> bounds;
    for (int i = 0; i < kClockSamples; ++i) {
        const qint64 before = serverclock::localMicros();
        const PgResult r = m_pg.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::int8");
        const qint64 after = serverclock::localMicros();
        if (!r.ok() || r.rows() != 1)
            return; // the last offset stays
        const qint64 db = r.integer(0, 0);
        if (!bounds || after - before < bounds->second - bounds->first)
            bounds = std::pair(db - after, db - before);
    }
    const qint64 previous = serverclock::databaseOffsetMicros();
    const qint64 offset = std::clamp(previous, bounds->first, bounds->second);
    if (std::llabs(offset - previous) >= 1000000)
        logLine(QStringLiteral("brelvo-cloud: this machine's clock is %1 ms off the database's; server times follow the database")
                    .arg(offset / 1000));
    serverclock::setDatabaseOffsetMicros(offset);
}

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
        const std::optional<QByteArray> bytes = QByteArray::fromBase64Encoding(req.value(QStringLiteral("bytes")).toString().toLatin1())
                                                    ? std::optional<QByteArray>(QByteArray::fromBase64(req.value(QStringLiteral("bytes")).toString().toLatin1()))
                                                    : std::nullopt;
        if (!bytes)
            return fail(s, id, cloudwire::malformed(QStringLiteral("bytes")));
        CloudResult<qint64> r = m_docs.putRaw(CloudDocumentRef::fromPath(req.value(QStringLiteral("path")).toString()), *bytes);
        if (!r)
            return fail(s, id, r.error());
        reply(s, id);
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
    fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}
