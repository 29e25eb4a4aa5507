#include "HttpFront.h"

#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

constexpr int kHeadTimeoutMs = 10000;
constexpr int kLingerMs = 1000;

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::optional<HttpRequest> parseHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1."))
        return std::nullopt;
    HttpRequest r;
    r.method = first[0];
    const QUrl url(QString::fromLatin1("http://x") + QString::fromLatin1(first[1]));
    if (!url.isValid() || !first[1].startsWith('/'))
        return std::nullopt;
    r.path = url.path();
    r.query = QUrlQuery(url);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            r.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return r;
}

} // namespace

HttpFront::HttpFront(QSslConfiguration tls, QString webSocketPath, QObject* parent)
    : QObject(parent), m_tls(std::move(tls)), m_wsPath(std::move(webSocketPath))
{
    m_server = new QSslServer(this);
    m_server->setSslConfiguration(m_tls);
    m_server->setHandshakeTimeout(kHeadTimeoutMs);
    // TLS is done by the socket; the WebSocket server only speaks the upgrade and the frames.
    m_ws = new QWebSocketServer(QStringLiteral("brelvo-cloud"), QWebSocketServer::NonSecureMode, this);
    connect(m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* s = m_ws->nextPendingConnection()) {
            if (m_maxMessageBytes > 0) {
                s->setMaxAllowedIncomingMessageSize(quint64(m_maxMessageBytes) * 4);
                s->setMaxAllowedIncomingFrameSize(quint64(m_maxMessageBytes) * 4);
            }
            emit webSocketConnected(s);
        }
    });
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* s = m_server->nextPendingConnection())
            onEncrypted(s);
    });
    connect(m_server, &QSslServer::errorOccurred, this, [](QSslSocket* s, QAbstractSocket::SocketError) {
        s->deleteLater();
    });
}

HttpFront::~HttpFront() = default;

void HttpFront::setMaxMessageBytes(qint64 bytes)
{
    m_maxMessageBytes = bytes;
}

void HttpFront::addRoute(const QString& path, Handler handler)
{
    addAsyncRoute(path, 0, [handler = std::move(handler)](const HttpRequest& request, Respond respond) {
        respond(handler(request));
    });
}

void HttpFront::addAsyncRoute(const QString& path, qsizetype maxBodyBytes, AsyncHandler handler)
{
    m_routes.insert(path, Route{std::move(handler), maxBodyBytes});
}

bool HttpFront::listen(const QString& address, quint16 port, QString* error)
{
    // Room for the clients of a server that just went away, arriving all at once (the kernel
    // caps it at net.core.somaxconn).
    m_server->setListenBacklogSize(kListenBacklog);
    // Connections still in their TLS handshake count as pending (30 by default): past that the
    // server stops accepting, and a crowd of reconnecting clients waits out its connect timeout.
    m_server->setMaxPendingConnections(kListenBacklog);
    if (!m_server->listen(QHostAddress(address), port)) {
        if (error)
            *error = m_server->errorString();
        return false;
    }
    return true;
}

quint16 HttpFront::port() const
{
    return m_server->serverPort();
}

void HttpFront::onEncrypted(QTcpSocket* socket)
{
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // small frames go out at once
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); socket->deleteLater(); });
    timer->start(kHeadTimeoutMs);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] { m_reading.remove(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (m_reading.contains(socket))
            readBody(socket);
        else
            readHead(socket);
    });
    readHead(socket);
}

void HttpFront::readHead(QTcpSocket* socket)
{
    if (socket->property("brelvo_routed").toBool())
        return;
    // Peek only: an upgrade's head is read again by the WebSocket server.
    const QByteArray seen = socket->peek(kMaxHeadBytes + 4);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() > kMaxHeadBytes)
            answer(socket, HttpResponse{431, "text/plain; charset=utf-8", "Request head too large\n"});
        return;
    }
    socket->setProperty("brelvo_routed", true);
    for (QTimer* t : socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        t->stop();
    const std::optional<HttpRequest> req = parseHead(seen.left(end));
    if (!req) {
        answer(socket, HttpResponse{400, "text/plain; charset=utf-8", "Bad request\n"});
        return;
    }
    if (req->headers.value("upgrade").toLower() == "websocket") {
        if (req->path != m_wsPath) {
            answer(socket, HttpResponse{404, "text/plain; charset=utf-8", "Unknown protocol version\n"});
            return;
        }
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
        m_ws->handleConnection(socket);
        // The head is already buffered: let the WebSocket server see it.
        QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
        return;
    }
    socket->read(end + 4);
    auto route = m_routes.constFind(req->path);
    if (route == m_routes.cend()) {
        answer(socket, HttpResponse{404, "text/plain; charset=utf-8", "Not found\n"});
        return;
    }
    if (req->headers.contains("transfer-encoding")) {
        answer(socket, HttpResponse{400, "text/plain; charset=utf-8", "A request body needs a Content-Length\n"});
        return;
    }
    qsizetype length = 0;
    if (req->headers.contains("content-length")) {
        const QByteArray value = req->headers.value("content-length");
        bool ok = value.size() <= 18 && !value.isEmpty();
        for (char c : value)
            ok = ok && c >= '0' && c <= '9';
        if (!ok) {
            answer(socket, HttpResponse{400, "text/plain; charset=utf-8", "Bad Content-Length\n"});
            return;
        }
        length = value.toLongLong();
    }
    if (length > route->maxBodyBytes) {
        // The client may still be sending the body: the answer gets a moment to reach it
        // before the connection closes, the rest of the body is dropped unread.
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
        socket->skip(socket->bytesAvailable());
        answer(socket, HttpResponse{413, "text/plain; charset=utf-8", "Request body too large\n"}, kLingerMs);
        return;
    }
    if (length == 0) {
        dispatch(socket, *req);
        return;
    }
    // The body gets the same time as the head had.
    for (QTimer* t : socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        t->start(kHeadTimeoutMs);
    m_reading.insert(socket, {*req, length});
    readBody(socket);
}

void HttpFront::readBody(QTcpSocket* socket)
{
    auto it = m_reading.find(socket);
    if (it == m_reading.end())
        return;
    HttpRequest& req = it->first;
    const qsizetype missing = it->second - req.body.size();
    req.body += socket->read(missing);
    if (req.body.size() < it->second)
        return;
    for (QTimer* t : socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        t->stop();
    const HttpRequest complete = std::move(req);
    m_reading.erase(it);
    dispatch(socket, complete);
}

void HttpFront::dispatch(QTcpSocket* socket, const HttpRequest& request)
{
    auto route = m_routes.constFind(request.path);
    if (route == m_routes.cend())
        return;
    QPointer<QTcpSocket> target(socket);
    auto answered = std::make_shared<bool>(false);
    QPointer<HttpFront> self(this);
    route->handler(request, [self, target, answered](HttpResponse response) {
        if (*answered || !self || !target || target->state() != QAbstractSocket::ConnectedState)
            return;
        *answered = true;
        self->answer(target, response);
    });
}

void HttpFront::answer(QTcpSocket* socket, const HttpResponse& response, int lingerMs)
{
    socket->setProperty("brelvo_routed", true);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    if (lingerMs <= 0) {
        socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(lingerMs, socket, [socket] { socket->disconnectFromHost(); });
}
