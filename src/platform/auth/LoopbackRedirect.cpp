#include "platform/auth/LoopbackRedirect.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {
constexpr int kIdleMs = 30000;
}

LoopbackRedirect::LoopbackRedirect(Handler handler, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    // Sockets are parented to this object and deleted when they disconnect. They are aborted after
    // 30 seconds whether or not they were answered, so a silent browser cannot hold one open.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            s->setParent(this);
            connect(s, &QTcpSocket::readyRead, this, [this, s] { readFrom(s); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            QTimer::singleShot(kIdleMs, s, [s] { s->abort(); });
        }
    });
}

bool LoopbackRedirect::listen()
{
    // Port 0 lets the system pick a free port; a second call keeps the port already bound.
    return m_server.isListening() || m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackRedirect::redirectUri() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()));
}

void LoopbackRedirect::answer(QTcpSocket* socket, int status, const QByteArray& text)
{
    const QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Brelvo</title></head>"
                            "<body style=\"font-family:sans-serif;margin:3em\"><p>" + text + "</p></body></html>";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Bad Request")
                  + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

void LoopbackRedirect::readFrom(QTcpSocket* socket)
{
    if (socket->property("answered").toBool())
        return;
    // A partial head is kept in a socket property between readyRead calls. The size check runs
    // before the completeness check, so a head that never ends is refused once it passes 16 KiB.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    if (head.size() > kMaxRequestBytes) {
        socket->setProperty("answered", true);
        answer(socket, 400, "This request is too large.");
        return;
    }
    const qsizetype lineEnd = head.indexOf("\r\n");
    if (lineEnd < 0 || !head.contains("\r\n\r\n")) {
        socket->setProperty("head", head);
        return;
    }
    socket->setProperty("answered", true);
    const QList<QByteArray> parts = head.left(lineEnd).split(' ');
    // The request line must be exactly three space-separated parts, as in "GET /?code=a&state=b
    // HTTP/1.1"; that target is appended to the loopback address and port.
    if (parts.size() != 3 || parts[0] != "GET" || !parts[1].startsWith('/') || !parts[2].startsWith("HTTP/1.")) {
        answer(socket, 400, "This request is not understood.");
        return;
    }
    const QUrl url = QUrl(redirectUri().toString(QUrl::RemovePath) + QString::fromLatin1(parts[1]), QUrl::StrictMode);
    // The handler may destroy this redirect, and the sockets it parents along with it; the guard
    // detects this, and nothing more is written.
    QPointer<QTcpSocket> guard(socket);
    const bool taken = url.isValid() && m_handler && m_handler(url);
    if (!guard)
        return;
    if (taken)
        answer(socket, 200, "You are signed in to Brelvo. You can close this window.");
    else
        answer(socket, 400, "This sign-in link is not the one Brelvo is waiting for.");
}
