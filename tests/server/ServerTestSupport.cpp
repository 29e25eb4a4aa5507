/*
 * Starts the server binary as a child process on a throwaway database and a self-signed
 * certificate, and reaches it from the test through three channels: RawClient's WebSocket frames,
 * one-shot HTTP requests over TLS, and an SMTP sink that collects outgoing mail. A ServerProcess
 * makes its certificate when constructed, writes config.json on each start() and learns its port
 * by scanning the merged output for the listening line; later starts reuse that port. RawClient
 * and rawHttp both take that certificate as their only CA and take the URL or port from the
 * ServerProcess, so a client built before a successful start() holds port 0. The helpers at the
 * end build the small JSON values that requests carry and read error codes out of replies.
 */
#include "ServerTestSupport.h"

#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>
#include <QUuid>

#include <libpq-fe.h>

#include <csignal>

namespace servertest {

namespace {

// The BRELVO_CLOUD_SERVER environment variable, when set and non-empty, overrides the binary under
// the build directory.
QString serverBinary()
{
    const QByteArray env = qgetenv("BRELVO_CLOUD_SERVER");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return testutil::buildDir() + QStringLiteral("/server/brelvo-cloud");
}

// A fresh database in the private cluster for one server.
QString freshDatabase()
{
    const QByteArray base = qgetenv("BRELVO_PG_DSN");
    // Without BRELVO_PG_DSN, or on any failure below, the result is empty and the server is
    // configured with an empty database setting.
    if (base.isEmpty())
        return {};
    // Id128 yields the UUID as bare hex digits with no braces or dashes, so the name can go
    // unquoted into CREATE DATABASE.
    const QString name = QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128);
    PGconn* c = PQconnectdb(base.constData());
    if (PQstatus(c) != CONNECTION_OK) {
        PQfinish(c);
        return {};
    }
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).toUtf8().constData());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    if (!ok)
        return {};
    QString dsn = QString::fromLocal8Bit(base);
    // Only the dbname= value is swapped, so host, port, user and the other parameters of the base
    // DSN carry over to the new database.
    dsn.replace(QRegularExpression(QStringLiteral("dbname=\\S+")), QStringLiteral("dbname=") + name);
    return dsn;
}

} // namespace

// Shares the first server's certificate directory and database but gets its own temporary
// directory for config.json; no certificate is made here.
ServerProcess::ServerProcess(const ServerProcess& first, QJsonObject extra)
    : m_files(first.m_files), m_dsn(first.m_dsn), m_extra(std::move(extra))
{
}

// m_files points into m_dir, which is declared and so constructed first; the default key is EC on
// the prime256v1 curve.
ServerProcess::ServerProcess(QJsonObject extra) : m_files(m_dir.path()), m_dsn(freshDatabase()), m_extra(std::move(extra))
{
    makeCertificate(QStringList{"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
}

// Overwrites key.pem and cert.pem, so it has to run before start() for the server's configuration
// to point at the RSA pair.
void ServerProcess::useRsaCertificate()
{
    makeCertificate(QStringList{"rsa:2048"});
}

void ServerProcess::makeCertificate(const QStringList& key)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.start(QStringLiteral("openssl"),
                  QStringList{"req", "-x509", "-newkey"} + key +
                      QStringList{"-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", m_files + "/key.pem", "-out",
                                  m_files + "/cert.pem"});
    // Closing stdin keeps openssl from waiting for input; the wait is capped at 20 seconds.
    openssl.closeWriteChannel();
    openssl.waitForFinished(20000);
}

ServerProcess::~ServerProcess()
{
    kill();
}

QString ServerProcess::url() const
{
    return QStringLiteral("wss://127.0.0.1:%1/v1").arg(m_port);
}

bool ServerProcess::start()
{
    m_ready = false;
    // Defaults go in first and m_extra is inserted over them, so an extra key replaces the default
    // of the same name; port is 0 until one start succeeds, and the remembered port after that.
    QJsonObject c{{"listen", "127.0.0.1"},
                  {"port", int(m_fixedPort)},
                  {"cert_file", m_files + "/cert.pem"},
                  {"key_file", m_files + "/key.pem"},
                  {"database", m_dsn},
                  {"public_url", "https://127.0.0.1:1"},
                  {"emulated_providers", true},
                  {"issuer_key_file", m_files + "/issuer.key"},
                  {"admin_token", adminToken()},
                  {"password_iterations", 1000}};
    for (auto it = m_extra.begin(); it != m_extra.end(); ++it)
        c.insert(it.key(), it.value());
    QFile f(m_dir.filePath("config.json"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(QJsonDocument(c).toJson());
    f.close();
    // A fresh QProcess on each start; the readyRead handler appends merged stdout and stderr to
    // m_log, which keeps output of earlier failed attempts until kill() or stop() clears it.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(m_process.get(), &QProcess::readyRead, m_process.get(), [this] {
        m_log += QString::fromUtf8(m_process->readAll());
    });
    const QStringList args{"--config", m_dir.filePath("config.json")};
    // With a prefix such as {"prlimit", "--nofile=64"} the command becomes prlimit --nofile=64
    // <server binary> --config <dir>/config.json.
    if (m_prefix.isEmpty())
        m_process->start(serverBinary(), args);
    else
        m_process->start(m_prefix.first(), m_prefix.mid(1) + QStringList{serverBinary()} + args);
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    // Waits up to 15 seconds for the listening line or for the process to exit, whichever comes
    // first.
    testutil::waitUntil([&] {
        return listening.match(m_log).hasMatch() || m_process->state() == QProcess::NotRunning;
    }, 15000);
    // Drains output that arrived after the last readyRead, so a line printed just before exit is
    // still matched.
    m_log += QString::fromUtf8(m_process->readAll());
    const QRegularExpressionMatch m = listening.match(m_log);
    if (!m.hasMatch()) {
        m_log += QStringLiteral("\n(the server did not start: %1, exit %2)").arg(m_process->errorString()).arg(m_process->exitCode());
        return false;
    }
    m_port = quint16(m.captured(1).toUInt());
    m_fixedPort = m_port;
    m_ready = true;
    return true;
}

// Kills at once with SIGKILL and discards both the process and its log, so a test must read log()
// before calling this; restart() goes through here and so starts from an empty log.
void ServerProcess::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process->processId()), SIGKILL);
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    m_log.clear();
}

void ServerProcess::stop()
{
    if (!m_process)
        return;
    // Gives the server 5 seconds to exit after SIGTERM before forcing SIGKILL, then waits again
    // for the kill to take effect.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            ::kill(pid_t(m_process->processId()), SIGKILL);
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    m_log.clear();
}

// Only sends SIGTERM and keeps the process object and log, so the test can follow the shutdown
// through running() and log().
void ServerProcess::terminate()
{
    if (m_process && m_process->state() != QProcess::NotRunning)
        ::kill(pid_t(m_process->processId()), SIGTERM);
}

bool ServerProcess::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

// A stopped process still counts as running, so pause(false) reaches it through the same check.
void ServerProcess::pause(bool paused)
{
    if (running())
        ::kill(pid_t(m_process->processId()), paused ? SIGSTOP : SIGCONT);
}

// Copies the URL, CA path and admin token at construction, so the port is the one the server had
// at that moment.
RawClient::RawClient(const ServerProcess& server)
    : m_url(server.url()), m_caFile(server.caFile()), m_adminToken(server.adminToken())
{
}

// True only once a hello frame has arrived; a refused connection leaves the hello empty and runs
// into the time-out.
bool RawClient::connectNow(int timeoutMs)
{
    open();
    return testutil::waitUntil([&] { return !m_hello.isEmpty(); }, timeoutMs);
}

void RawClient::open()
{
    // Each open replaces the socket but keeps the replies, events and frames of earlier
    // connections, and ids keep counting from m_nextId; only the hello is reset.
    m_socket = std::make_unique<QWebSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(m_caFile));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(tls);
    m_hello = {};
    // Every frame goes to m_frames; one with a non-null id becomes the reply to that id, replacing
    // any earlier one, a hello without an id becomes m_hello, and everything else, including text
    // that parses to an empty object, is an event.
    QObject::connect(m_socket.get(), &QWebSocket::textMessageReceived, m_socket.get(), [this](const QString& t) {
        const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
        m_frames << o;
        if (o.contains(QStringLiteral("id")) && !o.value(QStringLiteral("id")).isNull())
            m_replies.insert(qint64(o.value(QStringLiteral("id")).toDouble()), o);
        else if (o.value(QStringLiteral("type")) == QLatin1String("hello"))
            m_hello = o;
        else
            m_events << o;
    });
    m_socket->open(QUrl(m_url));
}

bool RawClient::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawClient::close()
{
    if (m_socket) {
        m_socket->close();
        // Waits up to 2 seconds for the socket to reach the unconnected state.
        testutil::waitUntil([&] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, 2000);
    }
}

qint64 RawClient::sendRequest(const QString& op, QJsonObject args)
{
    const qint64 id = m_nextId++;
    args.insert(QStringLiteral("id"), double(id));
    args.insert(QStringLiteral("op"), op);
    sendRaw(QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)));
    return id;
}

// Does nothing before open(), so a request sent then gets no reply and waitReply returns an empty
// object.
void RawClient::sendRaw(const QString& text)
{
    if (m_socket)
        m_socket->sendTextMessage(text);
}

std::optional<QJsonObject> RawClient::replyTo(qint64 id) const
{
    auto it = m_replies.constFind(id);
    if (it == m_replies.cend())
        return std::nullopt;
    return it.value();
}

QJsonObject RawClient::waitReply(qint64 id, int timeoutMs)
{
    // Returns early when the connection is gone; QHash::value then yields an empty object when no
    // reply came, which code() reports as "<no reply>".
    testutil::waitUntil([&] { return m_replies.contains(id) || !isConnected(); }, timeoutMs);
    return m_replies.value(id);
}

QJsonObject RawClient::call(const QString& op, QJsonObject args, int timeoutMs)
{
    return waitReply(sendRequest(op, std::move(args)), timeoutMs);
}

// Scans the events in arrival order for snapshot frames whose listener equals the given id.
QList<QJsonObject> RawClient::snapshotsOf(qint64 listener) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& e : m_events)
        if (e.value(QStringLiteral("type")) == QLatin1String("snapshot") && qint64(e.value(QStringLiteral("listener")).toDouble()) == listener)
            out << e;
    return out;
}

bool RawClient::signInAs(const QString& uid, const QString& email)
{
    const QJsonObject r = call(QStringLiteral("admin.sign_in_as"),
                               {{"token", m_adminToken}, {"uid", uid}, {"email", email.isEmpty() ? uid + "@example.com" : email}, {"display_name", uid}});
    return r.value(QStringLiteral("ok")).toBool();
}

bool RawClient::admin()
{
    return call(QStringLiteral("admin.auth"), {{"token", m_adminToken}}).value(QStringLiteral("ok")).toBool();
}

SmtpSink::SmtpSink()
{
    // Port 0 lets the system pick a free loopback port, which port() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            // Each connection has its own DATA flag and partial-line buffer, held in shared
            // pointers because the readyRead lambda captures by value and must see its own updates
            // from one call to the next.
            auto data = std::make_shared<bool>(false);
            auto buffer = std::make_shared<QByteArray>();
            s->write("220 sink ready\r\n");
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, data, buffer] {
                *buffer += s->readAll();
                qsizetype nl;
                // Handles each complete line and leaves a trailing partial line in the buffer for
                // the next read.
                while ((nl = buffer->indexOf('\n')) >= 0) {
                    const QByteArray line = buffer->left(nl + 1);
                    buffer->remove(0, nl + 1);
                    if (*data) {
                        // A lone dot ends the message; every other line is kept as received, with
                        // its CRLF.
                        if (line == ".\r\n") {
                            *data = false;
                            s->write("250 queued\r\n");
                        } else {
                            m_messages.last() += QString::fromUtf8(line);
                        }
                        continue;
                    }
                    const QByteArray cmd = line.trimmed().toUpper();
                    if (cmd.startsWith("RCPT TO:"))
                        m_recipients << QString::fromUtf8(line.trimmed().mid(8)).remove('<').remove('>');
                    if (cmd == "DATA") {
                        *data = true;
                        m_messages << QString();
                        s->write("354 go on\r\n");
                    } else if (cmd == "QUIT") {
                        s->write("221 bye\r\n");
                        s->disconnectFromHost();
                    } else if (cmd.startsWith("EHLO")) {
                        s->write("250-sink\r\n250 8BITMIME\r\n");
                    } else {
                        s->write("250 ok\r\n");
                    }
                }
            });
        }
    });
}

HttpAnswer rawHttp(const ServerProcess& server, const QByteArray& head, const QList<QByteArray>& pieces)
{
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(server.caFile()));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(tls);
    // Connects to the address but verifies the certificate against the name localhost, which it
    // carries; a handshake that fails within 5 seconds gives status 0 and an empty body.
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("localhost"));
    if (!socket.waitForEncrypted(5000))
        return {};
    socket.write(head);
    for (const QByteArray& piece : pieces) {
        socket.flush();
        // A predicate that is never true makes this a 50 ms wait, so each piece goes out in its
        // own write after a gap.
        testutil::waitUntil([] { return false; }, 50);
        socket.write(piece);
    }
    return readHttpAnswer(socket);
}

HttpAnswer readHttpAnswer(QSslSocket& socket)
{
    QByteArray in;
    // To the end of the connection or of the announced body, whichever comes first.
    auto complete = [&] {
        const qsizetype end = in.indexOf("\r\n\r\n");
        const qsizetype at = in.toLower().indexOf("content-length:");
        if (end < 0 || at < 0 || at > end)
            return false;
        return in.size() - end - 4 >= in.mid(at + 15, in.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
    };
    // Without a length the loop runs until the peer closes or 40 seconds pass.
    testutil::waitUntil([&] {
        in += socket.readAll();
        return complete() || socket.state() == QAbstractSocket::UnconnectedState;
    }, 40000);
    in += socket.readAll();
    const qsizetype end = in.indexOf("\r\n\r\n");
    // The status is the second space-separated word of the first line, 200 from "HTTP/1.1 200 OK",
    // and no reply at all gives 0; the body is taken raw, with no chunked decoding.
    const QList<QByteArray> first = in.left(in.indexOf("\r\n")).split(' ');
    return HttpAnswer{first.value(1).toInt(), end < 0 ? QByteArray() : in.mid(end + 4)};
}

namespace {

std::optional<QString> linkIn(const QString& mail)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("https://\\S+(/verify\\?token=[A-Za-z0-9_-]+)")).match(mail);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1);
}

} // namespace

HttpAnswer getLink(const ServerProcess& server, const QString& mail)
{
    const std::optional<QString> link = linkIn(mail);
    if (!link)
        return {};
    return rawHttp(server, "GET " + link->toLatin1() + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

int confirmLink(const ServerProcess& server, const QString& mail)
{
    const HttpAnswer page = getLink(server, mail);
    // The page must carry exactly this form markup; its action and hidden token are replayed as a
    // form POST whose Content-Length matches the percent-encoded body.
    const QRegularExpressionMatch form =
        QRegularExpression(
            QStringLiteral(
                "<form method=\"post\" action=\"([^\"]+)\"><input type=\"hidden\" name=\"token\" value=\"([^\"]+)\">"))
            .match(QString::fromUtf8(page.body));
    if (page.status != 200 || !form.hasMatch())
        return -1;
    const QByteArray body = "token=" + QUrl::toPercentEncoding(form.captured(2));
    return rawHttp(server, "POST " + form.captured(1).toLatin1()
                               + " HTTP/1.1\r\nHost: localhost\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                               + QByteArray::number(body.size()) + "\r\n\r\n" + body)
        .status;
}

QJsonObject text(const QString& s)
{
    return {{"text", s}};
}

QJsonObject integer(qint64 n)
{
    // The number goes out as a decimal string, which keeps every digit of a 64-bit value that a
    // JSON double would round above 2^53.
    return {{"int", QString::number(n)}};
}

QJsonObject boolean(bool b)
{
    return {{"bool", b}};
}

QJsonObject serverTime()
{
    return {{"server_timestamp", true}};
}

// Empty for an ok reply, "<no reply>" for the empty object left by a time-out or a lost
// connection, otherwise the reply's error.code.
QString code(const QJsonObject& reply)
{
    if (reply.value(QStringLiteral("ok")).toBool())
        return {};
    if (reply.isEmpty())
        return QStringLiteral("<no reply>");
    return reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}

} // namespace servertest
