#include "MaskGuard.h"

#include "BufferBudget.h"

#include "platform/log/Log.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QVarLengthArray>
#include <QWebSocket>

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A header this far into the buffer, behind a data frame, is checked once the WebSocket layer
// has read that frame (it is at the start of the buffer then).
constexpr qint64 kReach = 4096;
constexpr qint64 kMaxHeaderBytes = 14;
// Beyond any frame the WebSocket layer takes: it closes the connection on reading the length.
constexpr quint64 kFarLength = quint64(1) << 62;

const QString kMaskReason = QStringLiteral("Frames from a client must be masked");
// A refused connection's close frame gets this long to go out.
constexpr int kLingerMs = 1000;
// Paced, reading starts again once the rate allows this much (or the whole burst, when smaller).
constexpr double kResumeBytes = 64 * 1024;
constexpr int kResumeGraceMs = 1000;

} // namespace

MaskGuard::MaskGuard(QTcpSocket* socket, qint64 headBytes, GuardLimits limits)
    : QObject(socket), m_socket(socket), m_avail(socket->bytesAvailable()), m_next(headBytes), m_headBytes(headBytes),
      m_limits(std::move(limits))
{
    m_seenEnd = m_avail;
    m_tokens = double(m_limits.byteBurst);
    m_refilled = Clock::now();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        // A frame not read because the connection sent faster than its rate: the wait is the
        // server's, the frame gets the time until reading goes on. (A fragmented message does
        // not: fragments keep it open however fast they come.)
        if (m_resume.isActive() && !m_inMessage)
            return m_deadline.start(m_resume.remainingTime() + kResumeGraceMs);
        drop(1008, QStringLiteral("A frame was not finished in time"),
             QStringLiteral("brelvo-cloud: a frame was not finished in time; its connection is closed (1008)"));
    });
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, [this] {
        if (m_done)
            return;
        pace(0);
        // Bytes already in the socket's raw buffer wait for a nudge to be decrypted.
        if (qobject_cast<QSslSocket*>(m_socket))
            QMetaObject::invokeMethod(m_socket, "_q_flushReadBuffer", Qt::QueuedConnection);
    });
    connect(socket, &QIODevice::readyRead, this, &MaskGuard::arrived);
}

MaskGuard::~MaskGuard()
{
    if (m_limits.budget)
        m_limits.budget->drop(this);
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
        m_base += m_headBytes;
        m_headBytes = 0;
    }
    m_avail = now;
    if (m_ws)
        ++m_inHandler;
    const qint64 arrivedBytes = m_base + m_avail - m_seenEnd;
    m_seenEnd = m_base + m_avail;
    scan();
    if (!m_done)
        pace(arrivedBytes);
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
    m_base += read;
    m_headBytes = std::max<qint64>(0, m_headBytes - read);
    if (m_next + m_have < 0)
        return lost(); // the WebSocket layer read a header not checked
    scan();
    if (!m_done) {
        // After the WebSocket layer's turn what is left is unfinished.
        account(true);
        pace(0);
    }
}

void MaskGuard::scan()
{
    scanHeaders();
    if (!m_done)
        account(false);
}

void MaskGuard::scanHeaders()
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
        framed(m_base + m_next, headerBytes, length);
        m_next += headerBytes + qint64(std::min(length, kFarLength));
        m_have = 0;
        m_afterData = !(m_header[0] & 0x08);
    }
}

void MaskGuard::framed(qint64 at, int headerBytes, quint64 length)
{
    settleFragment(); // all of the previous frame is there
    m_headerAt = at;
    const int opcode = m_header[0] & 0x0f;
    const bool final = m_header[0] & 0x80;
    if (opcode >= 0x8)
        return; // control frames come between fragments
    if (opcode != 0 && !final) {
        m_inMessage = true;
        m_messageSince = m_openAt == at ? m_openSince : Clock::now();
        m_messageBytes = 0;
    }
    if (!m_inMessage)
        return;
    const qint64 bytes = qint64(std::min(length, kFarLength));
    m_fragmentEnd = at + headerBytes + bytes;
    m_fragmentBytes = bytes;
    m_finalFragment = final;
}

void MaskGuard::settleFragment()
{
    if (m_fragmentEnd < 0 || m_base + m_avail < m_fragmentEnd)
        return;
    m_fragmentEnd = -1;
    if (m_finalFragment) {
        m_inMessage = false;
        m_messageBytes = 0;
    } else {
        m_messageBytes += m_fragmentBytes;
    }
}

void MaskGuard::account(bool holding)
{
    settleFragment();
    const qint64 end = m_base + m_avail;
    const qint64 next = m_base + m_next;
    // Bytes past the next header: a frame begun there. Short of it: the frame of the last header.
    const qint64 open = end > next ? next : end < next ? m_headerAt : -1;
    if (open != m_openAt) {
        m_openAt = open;
        m_openSince = Clock::now();
    }
    std::optional<Clock::time_point> since;
    if (m_openAt >= 0)
        since = m_openSince;
    if (m_inMessage && (!since || m_messageSince < *since))
        since = m_messageSince;
    if (!since) {
        m_deadline.stop();
        m_deadlineSince.reset();
    } else if (since != m_deadlineSince) {
        m_deadlineSince = since;
        const auto left = std::chrono::milliseconds(m_limits.frameMs) -
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *since);
        m_deadline.start(int(std::max<qint64>(0, left.count())));
    }
    if (holding && m_limits.budget) {
        QPointer<MaskGuard> self(this);
        // The bytes still encrypted count too: they are the same frame, not yet decrypted.
        auto* tls = qobject_cast<QSslSocket*>(m_socket);
        const qint64 encrypted = tls ? tls->encryptedBytesAvailable() : 0;
        m_limits.budget->hold(this, m_limits.client, m_avail + encrypted + m_messageBytes, [self] {
            if (self)
                self->drop(1009, QStringLiteral("Too much held in unfinished frames"),
                           QStringLiteral("brelvo-cloud: a connection's unfinished frames went over the buffer budget; it is closed (1009)"));
        });
    }
}

void MaskGuard::refill()
{
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - m_refilled).count();
    m_refilled = now;
    m_tokens = std::min(double(m_limits.byteBurst), m_tokens + seconds * m_limits.bytesPerSecond);
}

void MaskGuard::pace(qint64 bytes)
{
    if (m_limits.bytesPerSecond <= 0 || m_done)
        return;
    refill();
    m_tokens -= double(bytes);
    const double resumeAt = std::min(kResumeBytes, double(m_limits.byteBurst));
    if (m_tokens < resumeAt) {
        // Nothing more is read until the rate allows `resumeAt` again (0 would mean no cap).
        m_socket->setReadBufferSize(std::max<qint64>(1, m_avail));
        if (!m_resume.isActive())
            m_resume.start(int(std::ceil((resumeAt - m_tokens) * 1000 / m_limits.bytesPerSecond)));
        return;
    }
    m_resume.stop();
    m_socket->setReadBufferSize(m_avail + qint64(m_tokens));
}

void MaskGuard::drop(int code, const QString& reason, const QString& logText)
{
    if (m_done)
        return;
    m_done = true;
    m_deadline.stop();
    m_resume.stop();
    if (m_limits.budget)
        m_limits.budget->drop(this);
    logLine(logText);
    if (m_headBytes == 0 && m_socket->isOpen())
        m_socket->skip(m_socket->bytesAvailable());
    m_avail = 0;
    // Nothing more is read while it closes.
    m_socket->setReadBufferSize(1);
    // Not from within the WebSocket layer's handlers (nor another connection's).
    QTimer::singleShot(0, this, [this, code, reason] {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (m_ws)
            m_ws->close(QWebSocketProtocol::CloseCode(code), reason);
        QTimer::singleShot(kLingerMs, m_socket, [socket = m_socket] { socket->abort(); });
    });
}

void MaskGuard::refuse()
{
    m_done = true;
    m_deadline.stop();
    m_resume.stop();
    if (m_limits.budget)
        m_limits.budget->drop(this);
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
    m_deadline.stop();
    m_resume.stop();
    if (m_limits.budget)
        m_limits.budget->drop(this);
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
