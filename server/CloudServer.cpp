// The assembly of CloudServer: TLS, the database with its pool and clock, the parts and their
// timers, the HTTP front with its routes, and the routing of each request to its part.
#include "CloudServer.h"

#include "HttpFront.h"
#include "ServerClock.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudWire.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QWebSocket>

namespace {

// TLS 1.3's suites (all with forward secrecy and AEAD), and of TLS 1.2's those with an ECDHE key
// exchange and an AEAD cipher, for EC and RSA certificates alike.
QList<QSslCipher> allowedCiphers()
{
    QList<QSslCipher> out;
    for (const QSslCipher& c : QSslConfiguration::supportedCiphers()) {
        const QString name = c.name();
        const bool tls13 = name.startsWith(QLatin1String("TLS_"));
        const bool aead = name.contains(QLatin1String("-GCM-")) || name.endsWith(QLatin1String("CHACHA20-POLY1305"));
        // A TLS 1.3 suite passes on its name alone. A TLS 1.2 suite needs both the ECDHE prefix
        // and an AEAD cipher: "ECDHE-RSA-AES128-GCM-SHA256" passes, "ECDHE-RSA-AES128-SHA" has no
        // AEAD and fails, and "DHE-RSA-AES128-GCM-SHA256" lacks the prefix and fails.
        if (tls13 || (name.startsWith(QLatin1String("ECDHE-")) && aead))
            out << c;
    }
    return out;
}

} // namespace

CloudServer::CloudServer(ServerConfig config, QObject* parent) : QObject(parent), m_config(std::move(config))
{
    // These hooks are set before start, so no session can reach perform or close before the parts
    // they call into exist. A closing session drops its listeners, and the end of a listener
    // session is passed on to auth.
    m_sessions.perform = [this](ServerSession& s, const Id& id, const QString& op, const QJsonObject& req) {
        perform(s, id, op, req);
    };
    m_sessions.closing = [this](ServerSession& s) { m_listeners.unwatchAll(s); };
    m_listeners.sessionEnded = [this](const QString& key) { m_auth.sessionEnded(key); };
}

CloudServer::~CloudServer() = default;

quint16 CloudServer::port() const
{
    // Before start creates the front, and if start failed before it, there is no port, so the
    // answer is 0.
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
    // QSslKey must be told the algorithm, so an EC key is tried first and then RSA; a key of the
    // other kind yields a null key.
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
    tls.setCiphers(allowedCiphers());

    // The config gives milliseconds while serverclock takes microseconds. The skew is set before
    // the database clock is first measured.
    serverclock::setLocalSkewMicros(m_config.localClockSkewMs * 1000);
    if (!m_pg.connect(m_config.database, error))
        return false;
    m_docs.clockOffsetMicros = m_config.clockOffsetMs * 1000;
    // follow measures once now, through the link just connected, and then again on a timer.
    m_clock.follow();
    if (!m_config.synchronousCommit)
        m_pg.run("SET synchronous_commit = off");
    // Any failure in prepare stops start with that error's message.
    if (CloudResult<void> r = m_docs.prepare(); !r) {
        *error = r.error().message();
        return false;
    }
    const bool asyncCommit = !m_config.synchronousCommit;
    const qint64 offset = m_docs.clockOffsetMicros;
    // Every pool connection gets the same commit setting and clock offset as the main link, so
    // writes made through any link are treated alike. The two values are captured as copies.
    if (!m_pool.start(m_config.database, ServerStore::kPoolConnections, [asyncCommit, offset](Pg& pg, PgDocStore& docs) {
            if (asyncCommit)
                pg.run("SET synchronous_commit = off");
            docs.clockOffsetMicros = offset;
        }, error))
        return false;
    if (m_accounts.prepare()) {
        *error = QStringLiteral("the accounts tables cannot be set up");
        return false;
    }
    if (!m_listeners.start(error))
        return false;
    m_store.trimmedAt(m_listeners.pumped());

    if (!m_auth.start(error))
        return false;

    // The WebSocket path is "/v" followed by the protocol version; HttpFront answers an upgrade to
    // any other path with 404.
    m_front = new HttpFront(tls, QStringLiteral("/v%1").arg(ServerSessions::kProtocolVersion), this);
    m_front->setMaxMessageBytes(m_limits.maxMessageBytes());
    m_front->setLimits(m_limits.front());
    // The limits, the WebSocket hook and the routes are all in place before listen, so the first
    // connection already sees them.
    connect(m_front, &HttpFront::webSocketConnected, &m_sessions, &ServerSessions::onConnected);
    m_auth.addRoutes(*m_front);
    m_health.addRoutes(*m_front);
    if (!m_front->listen(m_config.listenAddress, m_config.port, error))
        return false;
    logLine(QStringLiteral("brelvo-cloud: listening on %1:%2").arg(m_config.listenAddress).arg(port()));
    return true;
}

void CloudServer::perform(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req)
{
    // All five write operations go to one entry point, which is given the op name.
    const bool isWrite = op == QLatin1String("set") || op == QLatin1String("update") || op == QLatin1String("add") ||
                         op == QLatin1String("delete") || op == QLatin1String("commit");
    if (op == QLatin1String("get"))
        m_store.opGet(s, id, req);
    else if (op == QLatin1String("query"))
        m_store.opQuery(s, id, req);
    else if (isWrite)
        m_store.opWrite(s, id, op, req);
    else if (op == QLatin1String("listen"))
        m_listeners.opListen(s, id, req);
    else if (op == QLatin1String("unlisten")) {
        // A JSON number arrives as a double and is truncated to qint64; a missing "listener" gives
        // 0. The reply is sent whether or not anything was being watched.
        m_listeners.unwatch(s, qint64(req.value(QStringLiteral("listener")).toDouble()));
        m_sessions.reply(s, id);
    } else if (op.startsWith(QLatin1String("auth.")))
        m_auth.opAuth(s, id, op, req);
    else if (op.startsWith(QLatin1String("admin.")))
        opAdmin(s, id, op, req);
    else
        m_sessions.fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}

void CloudServer::opAdmin(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req)
{
    // With no admin token configured, tokenOk stays false and every admin op is refused. The
    // comparison takes the same time wherever the strings differ.
    const QString given = req.value(QStringLiteral("token")).toString();
    const bool tokenOk = !m_config.adminToken.isEmpty() &&
                         crypto::constantTimeEquals(given.toUtf8(), m_config.adminToken.toUtf8());
    // These two ops carry the token in the request itself. Every other admin op needs a session
    // that admin.auth already marked.
    if (op == QLatin1String("admin.auth") || op == QLatin1String("admin.sign_in_as")) {
        if (!tokenOk)
            return m_sessions.fail(s, id, cloudrules::permissionDenied());
        if (op == QLatin1String("admin.auth")) {
            s.admin = true;
            m_sessions.trust(s);
            return m_sessions.reply(s, id);
        }
        const QString uid = req.value(QStringLiteral("uid")).toString();
        if (!isValidCloudId(uid))
            return m_sessions.fail(s, id, cloudwire::malformed(QStringLiteral("uid")));
        // The account for that uid, together with the given email and display name, goes to auth's
        // signedIn, which answers the request.
        AuthResult<Account> a = m_accounts.accountWithUid(uid, req.value(QStringLiteral("email")).toString(),
                                                          req.value(QStringLiteral("display_name")).toString());
        return m_auth.signedIn(s, id, a);
    }
    if (!s.admin || m_config.adminToken.isEmpty())
        return m_sessions.fail(s, id, cloudrules::permissionDenied());
    if (op == QLatin1String("admin.put_raw")) {
        // The bytes field is decoded once to check the result and again to take the bytes; a
        // decode reported as failed ends in a malformed "bytes" error.
        const std::optional<QByteArray> bytes = QByteArray::fromBase64Encoding(req.value(QStringLiteral("bytes")).toString().toLatin1())
                                                    ? std::optional<QByteArray>(QByteArray::fromBase64(req.value(QStringLiteral("bytes")).toString().toLatin1()))
                                                    : std::nullopt;
        if (!bytes)
            return m_sessions.fail(s, id, cloudwire::malformed(QStringLiteral("bytes")));
        CloudResult<qint64> r = m_docs.putRaw(CloudDocumentRef::fromPath(req.value(QStringLiteral("path")).toString()), *bytes);
        if (!r)
            return m_sessions.fail(s, id, r.error());
        // The client is answered first, and then the value putRaw returned is passed to the
        // store's written.
        m_sessions.reply(s, id);
        return m_store.written(r.value());
    }
    if (op == QLatin1String("admin.step_clock")) {
        // As if this machine's clock were set off the right time by `ms` from now on.
        serverclock::setLocalSkewMicros(m_config.localClockSkewMs * 1000
                                        + qint64(req.value(QStringLiteral("ms")).toDouble()) * 1000);
        return m_sessions.reply(s, id);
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
        // All removals go in one write; with no documents the list is empty.
        CloudResult<qint64> r = m_docs.write(deletes, nullptr);
        if (!r)
            return m_sessions.fail(s, id, r.error());
        m_sessions.reply(s, id);
        return m_store.written(r.value());
    }
    // The op began with "admin." but matched none of the names above.
    m_sessions.fail(s, id, CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Unknown operation: ") + op.left(64)));
}
