#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests (https when given a TLS configuration):
// each path answers with a handler's raw bytes (status line, headers, body), or holds the
// connection open without answering.
// Every request is recorded. Connections are kept alive between answers that carry a
// length; an answer without one, or with "Connection: close" (redirects), closes it.
#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>

class LocalHttpServer : public QObject {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names lowercased
        QByteArray body;
    };
    // Empty answer: hold the connection open and never answer.
    using Handler = std::function<QByteArray(const Request&)>;

    explicit LocalHttpServer(const QSslConfiguration* tls = nullptr)
        : m_tls(tls != nullptr)
    {
        if (tls) {
            auto* server = new QSslServer(this);
            server->setSslConfiguration(*tls);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        m_server->listen(QHostAddress::LocalHost, 0);
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = m_server->nextPendingConnection()) {
                m_sockets << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { readFrom(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    ~LocalHttpServer() override
    {
        for (const QPointer<QTcpSocket>& s : m_sockets)
            if (s)
                s->abort();
    }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
                        .arg(m_server->serverPort())
                        .arg(path));
    }
    void route(const QByteArray& path, Handler handler) { m_routes.insert(path, std::move(handler)); }
    // A route that answers later, through `respond` (one request per connection).
    using Respond = std::function<void(const QByteArray&)>;
    using AsyncHandler = std::function<void(const Request&, Respond respond)>;
    void routeAsync(const QByteArray& path, AsyncHandler handler) { m_asyncRoutes.insert(path, std::move(handler)); }
    const QList<Request>& requests() const { return m_requests; }

    static QByteArray response(int status, const QByteArray& body, const QByteArray& contentType = "application/octet-stream",
                               const QList<QByteArray>& extraHeaders = {})
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType +
                         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const QByteArray& h : extraHeaders)
            out += h + "\r\n";
        return out + "\r\n" + body;
    }
    static QByteArray json(int status, const QJsonObject& object)
    {
        return response(status, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json");
    }
    static QByteArray redirect(const QUrl& to)
    {
        return response(302, QByteArray(), "text/plain", {"Location: " + to.toEncoded(), "Connection: close"});
    }

private:
    void readFrom(QTcpSocket* s)
    {
        QByteArray& buffer = m_buffers[s];
        buffer += s->readAll();
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request r;
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            r.method = first.value(0);
            r.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            const qsizetype length = r.headers.value("content-length", "0").toLongLong();
            if (buffer.size() < end + 4 + length)
                return;
            r.body = buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            m_requests << r;
            const QByteArray path = r.path.split('?').value(0);
            if (const auto later = m_asyncRoutes.constFind(path); later != m_asyncRoutes.constEnd()) {
                QPointer<QTcpSocket> socket(s);
                later.value()(r, [socket](const QByteArray& answer) {
                    if (socket) {
                        socket->write(answer);
                        socket->disconnectFromHost();
                    }
                });
                return;
            }
            const auto it = m_routes.constFind(path);
            const QByteArray answer = it != m_routes.constEnd() ? it.value()(r) : response(404, "not found", "text/plain");
            if (answer.isEmpty())
                return; // held open
            s->write(answer);
            const QByteArray head = answer.left(answer.indexOf("\r\n\r\n") + 2).toLower();
            if (!head.contains("\r\ncontent-length:") || head.contains("\r\nconnection: close\r\n")) {
                s->disconnectFromHost();
                return;
            }
        }
    }

    bool m_tls;
    QTcpServer* m_server;
    QHash<QByteArray, Handler> m_routes;
    QHash<QByteArray, AsyncHandler> m_asyncRoutes;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_sockets;
    QList<Request> m_requests;
};
