#include "HttpFront.h"

#include "MaskGuard.h"
#include "ServerLimits.h"

#include "platform/log/Log.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <cmath>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kLingerMs = 1000;
// Descriptors kept for the database link, files and outgoing requests.
constexpr int kDescriptorReserve = 64;
constexpr int kAcceptRetryMs = 250;
// A TLS record: type, version, length, then at most 16 KiB and a little.
constexpr int kRecordHeaderBytes = 5;
constexpr int kMaxRecordBytes = 18432;
constexpr char kHandshakeRecord = 0x16;
// The PROXY protocol v2: its signature, then version and command, family, and the length of
// the addresses that follow.
constexpr char kProxySignature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr int kProxyHeadBytes = 16;
constexpr int kMaxProxyBytes = 1024;

struct ProxyHeader {
    qsizetype bytes = 0; // of the header; 0: not all there yet; -1: not a PROXY v2 header
    QHostAddress client;
    bool absent = false; // a TLS record instead: the proxy names the client in X-Forwarded-For
};

// A PROXY protocol v2 header at the start of `in`; LOCAL (the proxy's own checks) and unknown
// families keep the proxy's address.
ProxyHeader parseProxyHeader(const QByteArray& in, const QHostAddress& proxy)
{
    const QByteArray signature(kProxySignature, 12);
    if (!in.isEmpty() && in[0] == kHandshakeRecord)
        return {0, proxy, true};
    if (!signature.startsWith(in.left(12)))
        return {-1, {}};
    if (in.size() < kProxyHeadBytes)
        return {};
    const int versionCommand = uchar(in[12]);
    const int family = uchar(in[13]) >> 4;
    const qsizetype length = (uchar(in[14]) << 8) | uchar(in[15]);
    if ((versionCommand >> 4) != 2 || kProxyHeadBytes + length > kMaxProxyBytes)
        return {-1, {}};
    if (in.size() < kProxyHeadBytes + length)
        return {};
    const QByteArray addresses = in.mid(kProxyHeadBytes, length);
    ProxyHeader h{kProxyHeadBytes + length, proxy};
    if ((versionCommand & 0x0f) == 1 && family == 1 && addresses.size() >= 12) {
        quint32 v4 = 0;
        for (int i = 0; i < 4; ++i)
            v4 = (v4 << 8) | uchar(addresses[i]);
        h.client = QHostAddress(v4);
    } else if ((versionCommand & 0x0f) == 1 && family == 2 && addresses.size() >= 36) {
        h.client = QHostAddress(reinterpret_cast<const quint8*>(addresses.constData()));
    }
    return h;
}

double handshakeBurst(double perSecond)
{
    return std::max(1.0, std::floor(perSecond / 10));
}

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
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
    m_server = new DescriptorServer(this);
    m_server->accepted = [this](qintptr descriptor) { onAccepted(descriptor); };
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &HttpFront::startHandshakes);
    m_handshakeRefill = std::chrono::steady_clock::now();
    m_handshakeTokens = handshakeBurst(m_limits.handshakesPerSecond);
    rlimit files{};
    m_descriptorRoom = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? std::max<int>(16, int(std::min<rlim_t>(files.rlim_cur, 1 << 30)) - kDescriptorReserve)
                           : 1 << 30;
    // Out of descriptors (or memory) for a moment: Qt stops accepting; try again shortly.
    connect(m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        if (!m_paused)
            logLine(QStringLiteral("brelvo-cloud: cannot accept connections (%1); pausing").arg(m_server->errorString()));
        m_paused = true;
        m_server->pauseAccepting();
        QTimer::singleShot(kAcceptRetryMs, this, [this] {
            if (m_paused && m_open < std::min(m_limits.maxConnections, m_descriptorRoom)) {
                m_paused = false;
                m_server->resumeAccepting();
            }
        });
    });
    // TLS is done by the socket; the WebSocket server only speaks the upgrade and the frames.
    m_ws = new QWebSocketServer(QStringLiteral("brelvo-cloud"), QWebSocketServer::NonSecureMode, this);
    // Every upgrade is taken at once (below); the connection caps are ours.
    m_ws->setMaxPendingConnections(1 << 30);
    connect(m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* s = m_ws->nextPendingConnection()) {
            if (m_maxMessageBytes > 0) {
                s->setMaxAllowedIncomingMessageSize(quint64(m_maxMessageBytes) * 4);
                s->setMaxAllowedIncomingFrameSize(quint64(m_maxMessageBytes) * 4);
            }
            const QString key = s->peerAddress().toString() + QLatin1Char('/') + QString::number(s->peerPort());
            QTcpSocket* raw = m_upgrading.take(key);
            if (raw)
                s->setProperty("brelvo_client", raw->property("brelvo_client"));
            // The connection's place is freed when the WebSocket goes.
            if (raw && raw->parent() != s)
                connect(s, &QObject::destroyed, raw, &QObject::deleteLater);
            MaskGuard* guard = raw ? MaskGuard::of(raw) : nullptr;
            if (!guard) {
                s->abort();
                s->deleteLater();
                continue;
            }
            if (guard->attach(s))
                emit webSocketConnected(s);
        }
    });
}

HttpFront::~HttpFront() = default;

void HttpFront::setLimits(const FrontLimits& limits)
{
    m_limits = limits;
    m_handshakeTokens = handshakeBurst(m_limits.handshakesPerSecond);
    m_budget.setLimits(limits.maxBufferedBytes, limits.maxBufferedBytesPerClient);
}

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
    if (!m_server->listen(QHostAddress(address), port)) {
        if (error)
            *error = m_server->errorString();
        return false;
    }
    return true;
}

bool HttpFront::roomForOne()
{
    const int cap = std::min(m_limits.maxConnections, m_descriptorRoom);
    if (m_open < cap)
        return true;
    if (!m_paused) {
        logLine(QStringLiteral("brelvo-cloud: %1 connections open; accepting again once one closes").arg(m_open));
        m_paused = true;
        m_server->pauseAccepting();
    }
    return false;
}

void HttpFront::released()
{
    --m_open;
    if (m_paused && m_open < std::min(m_limits.maxConnections, m_descriptorRoom)) {
        m_paused = false;
        m_server->resumeAccepting();
    }
}

void HttpFront::onAccepted(qintptr descriptor)
{
    if (!roomForOne()) {
        ::close(int(descriptor));
        return;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const QHostAddress address = ::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0
                                     ? QHostAddress(reinterpret_cast<const sockaddr*>(&peer))
                                     : QHostAddress();
    if (fromTrustedProxy(address))
        awaitProxyHeader(descriptor, address);
    else
        setUp(descriptor, address.toString());
}

void HttpFront::awaitProxyHeader(qintptr descriptor, const QHostAddress& proxy)
{
    // Read off the descriptor itself, exactly the header: the TLS socket then starts at the
    // client's first record. The connection holds its place meanwhile.
    ++m_open;
    roomForOne();
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    auto* deadline = new QTimer(notifier);
    deadline->setSingleShot(true);
    auto finish = [this, notifier, deadline, descriptor, proxy](const std::optional<QString>& client, bool forwarded = false) {
        deadline->stop();
        notifier->setEnabled(false);
        notifier->deleteLater();
        released();
        if (forwarded)
            setUp(descriptor, proxy.toString(), true);
        else if (client)
            setUp(descriptor, *client);
        else
            ::close(int(descriptor));
    };
    connect(deadline, &QTimer::timeout, notifier, [finish] { finish(std::nullopt); });
    connect(notifier, &QSocketNotifier::activated, deadline, [descriptor, proxy, finish] {
        char bytes[kMaxProxyBytes];
        const ssize_t n = ::recv(int(descriptor), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0)
            return finish(std::nullopt);
        const ProxyHeader header = parseProxyHeader(QByteArray::fromRawData(bytes, qsizetype(n)), proxy);
        if (header.absent)
            return finish(std::nullopt, true);
        if (header.bytes == 0)
            return; // not all there yet
        if (header.bytes < 0) {
            logLine(QStringLiteral("brelvo-cloud: a connection from a trusted proxy did not start with a PROXY header; it is closed"));
            return finish(std::nullopt);
        }
        if (::recv(int(descriptor), bytes, size_t(header.bytes), MSG_DONTWAIT) != header.bytes)
            return finish(std::nullopt);
        finish(header.client.toString());
    });
    deadline->start(m_limits.handshakeMs);
}

void HttpFront::setUp(qintptr descriptor, const QString& client, bool forwarded)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    if (!roomForOne()) {
        socket->abort();
        delete socket;
        return;
    }
    ++m_open;
    // A child, not a connection of the socket's own: the WebSocket server drops those.
    auto* place = new QObject(socket);
    connect(place, &QObject::destroyed, this, [this] { released(); });
    roomForOne(); // pauses at the cap
    if (forwarded) {
        // Counted once the request head names the client.
        socket->setProperty("brelvo_client", client);
        socket->setProperty("brelvo_key", ServerLimits::clientKey(client));
        socket->setProperty("brelvo_forwarded", true);
    } else if (!countClient(socket, client)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setSslConfiguration(m_tls);
    // Whatever ends the handshake early frees the connection's place at once. The guard's
    // connections go with it once the handshake is done.
    auto* handshake = new QTimer(socket);
    handshake->setSingleShot(true);
    connect(handshake, &QTimer::timeout, socket, [socket] { socket->abort(); socket->deleteLater(); });
    connect(socket, &QAbstractSocket::disconnected, handshake, [socket] { socket->deleteLater(); });
    connect(socket, &QAbstractSocket::errorOccurred, handshake, [socket](QAbstractSocket::SocketError) {
        socket->abort();
        socket->deleteLater();
    });
    connect(socket, &QSslSocket::encrypted, handshake, [this, socket, handshake] {
        delete handshake;
        onEncrypted(socket);
    });
    // The handshake (and the TLS context it makes, the costly part) starts once the client's
    // first record is all there: a connection dropped before that costs next to nothing.
    connect(socket, &QIODevice::readyRead, handshake, [this, socket] {
        if (socket->mode() != QSslSocket::UnencryptedMode || socket->property("brelvo_queued").toBool())
            return;
        const QByteArray head = socket->peek(kRecordHeaderBytes);
        if (head.size() < kRecordHeaderBytes)
            return;
        const qint64 record = kRecordHeaderBytes + ((qint64(uchar(head[3])) << 8) | uchar(head[4]));
        if (head[0] != kHandshakeRecord || record > kRecordHeaderBytes + kMaxRecordBytes) {
            socket->abort(); // not TLS
            socket->deleteLater();
            return;
        }
        if (socket->bytesAvailable() >= record)
            beginHandshake(socket);
    });
    handshake->start(m_limits.handshakeMs);
}

bool HttpFront::countClient(QTcpSocket* socket, const QString& address)
{
    const QString key = ServerLimits::clientKey(address);
    if (m_limits.maxPerAddress > 0 && m_perAddress.value(key) >= m_limits.maxPerAddress)
        return false;
    ++m_perAddress[key];
    socket->setProperty("brelvo_client", address);
    socket->setProperty("brelvo_key", key);
    auto* counted = new QObject(socket);
    connect(counted, &QObject::destroyed, this, [this, key] {
        auto it = m_perAddress.find(key);
        if (it != m_perAddress.end() && --it.value() <= 0)
            m_perAddress.erase(it);
    });
    return true;
}

bool HttpFront::fromTrustedProxy(const QHostAddress& peer) const
{
    for (const QString& proxy : m_limits.trustedProxies) {
        const std::pair<QHostAddress, int> subnet = QHostAddress::parseSubnet(proxy);
        if (subnet.first.isNull() ? QHostAddress(proxy).isEqual(peer, QHostAddress::TolerantConversion)
                                  : peer.isInSubnet(subnet))
            return true;
    }
    return false;
}

quint16 HttpFront::port() const
{
    return m_server->serverPort();
}

void HttpFront::beginHandshake(QSslSocket* socket)
{
    // A crowd of handshakes (each makes a TLS context and does the key exchange on this one
    // thread) is spread out, so the connections already open keep being served meanwhile; and
    // the clients take turns, so a crowd from some addresses delays only them. A client is in
    // the turns exactly while it has an entry in the queue.
    const QString key = socket->property("brelvo_key").toString();
    auto queue = m_handshakeQueue.find(key);
    if (queue == m_handshakeQueue.end()) {
        queue = m_handshakeQueue.insert(key, {});
        m_handshakeTurn.push_back(key);
    }
    // Waiting handshakes: a share for each client (not for a proxy's own connections), past
    // which its newest is dropped; and a budget for all, past which the newest of the client
    // with the most waiting is.
    const bool proxy = socket->property("brelvo_forwarded").toBool();
    if (!proxy && m_limits.maxHandshakesWaitingPerClient > 0 && qsizetype(queue->size()) >= m_limits.maxHandshakesWaitingPerClient) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (m_limits.maxHandshakesWaiting > 0 && m_handshakesWaiting >= m_limits.maxHandshakesWaiting) {
        auto greediest = queue;
        for (auto it = m_handshakeQueue.begin(); it != m_handshakeQueue.end(); ++it)
            if (it->size() > greediest->size())
                greediest = it;
        if (greediest == queue || greediest->empty()) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        QPointer<QSslSocket> newest = greediest->back();
        greediest->pop_back();
        --m_handshakesWaiting;
        if (newest) {
            newest->abort();
            newest->deleteLater();
        }
    }
    socket->setProperty("brelvo_queued", true);
    queue->emplace_back(socket);
    ++m_handshakesWaiting;
    connect(socket, &QObject::destroyed, this, [this, key] {
        auto q = m_handshakeQueue.find(key);
        if (q == m_handshakeQueue.end())
            return;
        const size_t before = q->size();
        std::erase_if(*q, [](const QPointer<QSslSocket>& p) { return p.isNull(); });
        m_handshakesWaiting -= qsizetype(before - q->size());
    });
    startHandshakes();
}

namespace {

// Whether the client closed the connection already (all it sent was read).
bool peerGone(QSslSocket* socket)
{
    char c = 0;
    const ssize_t n = ::recv(int(socket->socketDescriptor()), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

void HttpFront::startHandshakes()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_handshakeRefill).count();
    m_handshakeRefill = now;
    m_handshakeTokens = std::min(handshakeBurst(m_limits.handshakesPerSecond),
                                 m_handshakeTokens + seconds * m_limits.handshakesPerSecond);
    while (!m_handshakeTurn.empty() && m_handshakeTokens >= 1) {
        const QString key = m_handshakeTurn.front();
        m_handshakeTurn.pop_front();
        auto queue = m_handshakeQueue.find(key);
        if (queue == m_handshakeQueue.end())
            continue;
        QPointer<QSslSocket> socket;
        while (!socket && !queue->empty()) {
            socket = queue->front();
            queue->pop_front();
            --m_handshakesWaiting;
            // Dropped while it waited: no TLS work for it.
            if (socket && (socket->state() != QAbstractSocket::ConnectedState || peerGone(socket))) {
                socket->abort();
                socket->deleteLater();
                socket = nullptr;
            }
        }
        if (queue->empty())
            m_handshakeQueue.erase(queue);
        else
            m_handshakeTurn.push_back(key);
        if (!socket)
            continue;
        m_handshakeTokens -= 1;
        socket->startServerEncryption();
    }
    if (!m_handshakeTurn.empty() && !m_handshakeTimer.isActive())
        m_handshakeTimer.start(int(std::ceil(1000.0 / m_limits.handshakesPerSecond)));
}

void HttpFront::onEncrypted(QTcpSocket* socket)
{
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // small frames go out at once
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); socket->deleteLater(); });
    timer->start(m_limits.handshakeMs);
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
    std::optional<HttpRequest> req = parseHead(seen.left(end));
    if (req && socket->property("brelvo_forwarded").toBool()) {
        // From a trusted proxy that ends TLS itself: the last address it added is the client.
        const QByteArray forwarded = req->headers.value("x-forwarded-for").split(',').last().trimmed();
        const QHostAddress named(QString::fromLatin1(forwarded));
        const QString client = named.isNull() ? socket->property("brelvo_client").toString() : named.toString();
        socket->setProperty("brelvo_forwarded", false);
        if (!countClient(socket, client)) {
            answer(socket, HttpResponse{503, "text/plain; charset=utf-8", "Too many connections from one address\n"});
            return;
        }
    }
    if (req)
        req->client = socket->property("brelvo_client").toString();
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
        const QString key = socket->peerAddress().toString() + QLatin1Char('/') + QString::number(socket->peerPort());
        m_upgrading.insert(key, socket);
        auto* upgrade = new QTimer(socket);
        upgrade->setSingleShot(true);
        connect(upgrade, &QObject::destroyed, this, [this, key, socket] {
            if (m_upgrading.value(key) == socket)
                m_upgrading.remove(key);
        });
        // An upgrade the WebSocket server did not finish in time: the connection goes.
        connect(upgrade, &QTimer::timeout, this, [this, key, socket] {
            if (m_upgrading.value(key) == socket) {
                socket->abort();
                socket->deleteLater();
            }
        });
        upgrade->start(m_limits.handshakeMs);
        // Before the WebSocket server's handlers: it sees every frame header first, and keeps
        // the connection's deadlines, buffer budget and byte rate.
        GuardLimits guard;
        guard.frameMs = m_limits.frameMs;
        guard.bytesPerSecond = m_limits.bytesPerSecond;
        guard.byteBurst = m_limits.byteBurst;
        guard.budget = &m_budget;
        guard.client = socket->property("brelvo_key").toString();
        new MaskGuard(socket, end + 4, guard);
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
        t->start(m_limits.handshakeMs);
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
