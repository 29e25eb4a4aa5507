#pragma once
// Helpers of the server tests: a brelvo-cloud process on its own database of the private
// cluster (tests/support/with-postgres), a client that speaks the raw protocol, and an SMTP
// sink on loopback.
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>

#include <memory>

namespace servertest {

// One server process with a fresh database, its own certificate and configuration.
class ServerProcess {
public:
    // `extra` members are merged into the configuration.
    explicit ServerProcess(QJsonObject extra = {});
    // Another server on the same database as `first`, with its certificate and issuer key.
    ServerProcess(const ServerProcess& first, QJsonObject extra);
    ~ServerProcess();
    // An RSA certificate and key in place of the EC ones, before the first start.
    void useRsaCertificate();

    bool start();
    // Runs the server through this command (e.g. prlimit with its options), which execs it.
    void setCommandPrefix(QStringList prefix) { m_prefix = std::move(prefix); }
    void kill();     // SIGKILL: no goodbye to anyone
    void stop();     // SIGTERM, and waits for the end
    void terminate(); // SIGTERM only
    bool running() const;
    void pause(bool paused); // SIGSTOP / SIGCONT
    bool restart() { kill(); return start(); }
    quint16 port() const { return m_port; }
    QString url() const;
    QString caFile() const { return m_files + QStringLiteral("/cert.pem"); }
    QString adminToken() const { return QStringLiteral("test-admin-token-0123456789"); }
    QString dsn() const { return m_dsn; }
    QString log() const { return m_log; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool ready() const { return m_ready; }

private:
    void makeCertificate(const QStringList& key);

    QTemporaryDir m_dir;
    QString m_files; // certificate, key and issuer key
    QString m_dsn;
    QJsonObject m_extra;
    QStringList m_prefix;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    quint16 m_fixedPort = 0; // the same port after a restart
    QString m_log;
    bool m_ready = false;
};

// A client of the raw protocol: requests with ids, replies matched to them, events kept.
class RawClient {
public:
    explicit RawClient(const ServerProcess& server);
    bool connectNow(int timeoutMs = 5000);
    // Starts connecting without waiting; the hello shows when it is done.
    void open();
    bool isConnected() const;
    void close();

    // Sends one request and waits for its reply (an empty object on time-out).
    QJsonObject call(const QString& op, QJsonObject args = {}, int timeoutMs = 10000);
    // Sends one request without waiting; the id.
    qint64 sendRequest(const QString& op, QJsonObject args = {});
    void sendRaw(const QString& text);
    QJsonObject waitReply(qint64 id, int timeoutMs = 10000);
    std::optional<QJsonObject> replyTo(qint64 id) const;
    // The first frame without id ("hello", a snapshot, a listener error), after `from`.
    QList<QJsonObject> events() const { return m_events; }
    QList<QJsonObject> snapshotsOf(qint64 listener) const;
    QJsonObject hello() const { return m_hello; }

    // Signs in as an exact uid through the administration path (rules still apply).
    bool signInAs(const QString& uid, const QString& email = QString());
    bool admin();

    QList<QJsonObject> allFrames() const { return m_frames; }

private:
    QString m_url;
    QString m_caFile;
    QString m_adminToken;
    std::unique_ptr<QWebSocket> m_socket;
    qint64 m_nextId = 1;
    QHash<qint64, QJsonObject> m_replies;
    QList<QJsonObject> m_events;
    QList<QJsonObject> m_frames;
    QJsonObject m_hello;
};

// An SMTP server that accepts every message and keeps it.
class SmtpSink : public QObject {
public:
    SmtpSink();
    quint16 port() const { return m_server.serverPort(); }
    QStringList messages() const { return m_messages; }
    QStringList recipients() const { return m_recipients; }

private:
    QTcpServer m_server;
    QStringList m_messages;
    QStringList m_recipients;
};

struct HttpAnswer {
    int status = 0;
    QByteArray body;
};
// Sends `head` and then each of `pieces` on its own over TLS, and reads the answer to the end.
HttpAnswer rawHttp(const ServerProcess& server, const QByteArray& head, const QList<QByteArray>& pieces = {});
// The answer on `socket`, a request sent.
HttpAnswer readHttpAnswer(QSslSocket& socket);

// A mailed link as a browser or a mail scanner opens it: the GET of its page.
HttpAnswer getLink(const ServerProcess& server, const QString& mail);
// A mailed link confirmed: its page fetched, and its form's button pressed (the POST); the
// status of the POST's answer (-1: no link in the mail, or no form on the page).
int confirmLink(const ServerProcess& server, const QString& mail);

// Wire helpers.
QJsonObject text(const QString& s);
QJsonObject integer(qint64 n);
QJsonObject boolean(bool b);
QJsonObject serverTime();
QString code(const QJsonObject& reply); // the error code, empty when ok

} // namespace servertest
