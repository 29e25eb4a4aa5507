#include "MaskGuard.h"

#include "platform/log/Log.h"

#include <QTcpSocket>
#include <QTimer>
#include <QVarLengthArray>
#include <QWebSocket>

#include <algorithm>
#include <cstring>

namespace {

// A header this far into the buffer, behind a data frame, is checked once the WebSocket layer
// has read that frame (it is at the start of the buffer then).
constexpr qint64 kReach = 4096;
constexpr qint64 kMaxHeaderBytes = 14;
// Beyond any frame the WebSocket layer takes: it closes the connection on reading the length.
constexpr quint64 kFarLength = quint64(1) << 62;

const QString kMaskReason = QStringLiteral("Frames from a client must be masked");

} // namespace

MaskGuard::MaskGuard(QTcpSocket* socket, qint64 headBytes)
    : QObject(socket), m_socket(socket), m_avail(socket->bytesAvailable()), m_next(headBytes), m_headBytes(headBytes)
{
    connect(socket, &QIODevice::readyRead, this, &MaskGuard::arrived);
}

MaskGuard* MaskGuard::of(QTcpSocket* socket)
{
    return socket->findChild<MaskGuard*>(QString(), Qt::FindDirectChildrenOnly);
}

bool MaskGuard::attach(QWebSocket* ws)
{
    m_ws = ws;
    // After the WebSocket layer's own handler, made at the upgrade.
    connect(m_socket, &QIODevice::readyRead, this, [this] {
        m_inHandler = std::max(0, m_inHandler - 1);
        taken();
    });
    connect(ws, &QWebSocket::textFrameReceived, this, &MaskGuard::taken);
    connect(ws, &QWebSocket::binaryFrameReceived, this, &MaskGuard::taken);
    // The WebSocket server read the head, and perhaps frames that came with it.
    taken();
    if (!m_done)
        return true;
    // Goes once the close frame is out.
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        if (m_refused)
            ws->close(QWebSocketProtocol::CloseCodeProtocolError, kMaskReason);
        else
            ws->abort();
    }
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        ws->deleteLater();
    return false;
}

void MaskGuard::arrived()
{
    if (m_done || !m_socket->isOpen()) {
        m_done = true;
        if (m_headBytes == 0 && m_socket->isOpen() && m_socket->bytesAvailable() > 0)
            m_socket->skip(m_socket->bytesAvailable());
        return;
    }
    if (m_inHandler > 0)
        return lost(); // from within the WebSocket layer's handler: what it read by now is not known
    const qint64 now = m_socket->bytesAvailable();
    if (now < m_avail) {
        // Between handlers only the WebSocket server reads: the head, then it hands the socket
        // on and signals what came after the head.
        if (m_headBytes == 0 || m_avail - now != m_headBytes)
            return lost();
        m_next -= m_headBytes;
        m_headBytes = 0;
    }
    m_avail = now;
    if (m_ws)
        ++m_inHandler;
    scan();
}

void MaskGuard::taken()
{
    if (m_done || !m_socket->isOpen()) {
        m_done = true;
        return;
    }
    const qint64 now = m_socket->bytesAvailable();
    const qint64 read = m_avail - now;
    if (read < 0)
        return lost(); // bytes arrived unseen
    m_avail = now;
    m_next -= read;
    m_headBytes = std::max<qint64>(0, m_headBytes - read);
    if (m_next + m_have < 0)
        return lost(); // the WebSocket layer read a header not checked
    scan();
}

void MaskGuard::scan()
{
    if (m_headBytes > 0)
        return;
    QVarLengthArray<char, 1024> seen; // the start of the buffer, peeked
    while (!m_done) {
        const qint64 from = m_next + m_have;
        if (from >= m_avail)
            return;
        if (m_ws && m_afterData && m_next >= kReach)
            return;
        const qint64 to = std::min(m_avail, m_next + kMaxHeaderBytes);
        if (to > seen.size()) {
            // All within reach at once; past it only for a run of control frames, or before the
            // frames can be followed (the WebSocket layer reads those without signalling).
            const qint64 size = std::min(m_avail, std::max({to, kReach + kMaxHeaderBytes, 2 * qint64(seen.size())}));
            seen.resize(size);
            if (m_socket->peek(seen.data(), size) != size)
                return lost();
        }
        std::memcpy(m_header.data() + m_have, seen.constData() + from, size_t(to - from));
        m_have = int(to - m_next);
        if (m_have < 2)
            return;
        if (!(m_header[1] & 0x80))
            return refuse();
        const int code = m_header[1] & 0x7f;
        const int headerBytes = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + 4;
        if (m_have < headerBytes)
            return;
        quint64 length = quint64(code);
        if (code >= 126) {
            length = 0;
            for (size_t i = 2; i < size_t(headerBytes - 4); ++i)
                length = (length << 8) | m_header[i];
        }
        m_next += headerBytes + qint64(std::min(length, kFarLength));
        m_have = 0;
        m_afterData = !(m_header[0] & 0x08);
    }
}

void MaskGuard::refuse()
{
    m_done = true;
    m_refused = true;
    logLine(QStringLiteral("brelvo-cloud: a client sent an unmasked frame; its connection is closed (1002)"));
    // None of it reaches the WebSocket layer.
    m_socket->skip(m_socket->bytesAvailable());
    m_avail = 0;
    if (m_ws)
        m_ws->close(QWebSocketProtocol::CloseCodeProtocolError, kMaskReason);
    // Otherwise closed once the WebSocket is handed over (attach).
}

void MaskGuard::lost()
{
    m_done = true;
    if (m_headBytes == 0 && m_socket->isOpen())
        m_socket->skip(m_socket->bytesAvailable());
    // Not from within the WebSocket layer's handlers; and a connection it closes meanwhile (it
    // reads the socket once more while closing) just ends.
    QTimer::singleShot(0, this, [this] {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        logLine(QStringLiteral("brelvo-cloud: a connection's frames could not be followed; it is closed"));
        m_socket->abort();
    });
}
