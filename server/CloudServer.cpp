// The assembly of CloudServer: TLS, the database with its pool and clock, the timers, and the
// HTTP front with its routes ("/verify", "/zohoAuth"; the service routes are in ServerHealth.cpp).
#include "CloudServer.h"

#include "HttpFront.h"
#include "Mailer.h"

#include "platform/auth/SecureHttp.h"
#include "platform/auth/ZohoCodeExchange.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kFallbackPumpMs = 500;

// "/zohoAuth": the exchange's reply as the HTTP answer.
QCoro::Task<> answerZoho(ZohoCodeExchange* exchange, QByteArray body, HttpFront::Respond respond)
{
    QPointer<ZohoCodeExchange> alive(exchange);
    auto handling = exchange->handle(std::move(body));
    const ZohoCodeExchange::Reply reply = co_await std::move(handling);
    if (alive)
        respond(HttpResponse{reply.status, "application/json", QJsonDocument(reply.body).toJson(QJsonDocument::Compact)});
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
