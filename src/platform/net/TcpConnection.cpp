/*
 * Implements the connections and server declared in TcpConnection.h on QSslSocket. start() builds
 * or takes over the socket, setUp wires its signals, and onEncrypted reports ready once the
 * handshake passed, recording the peer key hash. send() writes each frame and records the running
 * byte total at which it ends; onBytesWritten moves the completions that are due into a list that
 * a zero timer runs, and sendAcknowledged then follows the kernel's acknowledged count through
 * ackCounts, polled on a doubling timer. Errors, disconnects, cancel and the destructor fail or
 * finish every pending send, acknowledgement and read, posting the completions so none runs inside
 * the call that ended them.
 */
#include "platform/net/TcpConnection.h"

#include "platform/crypto/Certificate.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// The acknowledgement poll runs 1, 2, 4, 8, 16, 32 ms and then stays at 50 ms.
constexpr int kAckPollMaxMs = 50;

// What an authority would have said about a self-signed certificate: not the question
// here, the peer is judged by its pinned key.
bool isAuthorityError(QSslError::SslError e)
{
    switch (e) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::HostNameMismatch:
    case QSslError::CertificateNotYetValid:
    case QSslError::CertificateExpired:
        return true;
    default:
        return false;
    }
}

// Completions run even when the connection is deleted first: a waiting caller always
// hears the outcome.
void post(std::function<void()> f)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

} // namespace

void NetConnection::reportState(State state, const QString& error)
{
    // m_finalReported is set at call time, while m_state changes only when the queued call runs,
    // so state() lags the last report until then; a second final state is dropped.
    if (state == State::failed || state == State::cancelled) {
        if (m_finalReported)
            return;
        m_finalReported = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this, state, error] {
            m_state = state;
            emit stateChanged(state, error);
        },
        Qt::QueuedConnection);
}

void TlsServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    // A descriptor that cannot be adopted is never queued as a pending connection.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    addPendingConnection(socket);
}

QSslConfiguration TcpConnection::tlsConfiguration(const QByteArray& certificatePem, const QByteArray& privateKeyPem)
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_3OrLater);
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // With no authorities, every peer chain fails the authority checks, which onSslErrors
    // forgives; VerifyPeer still makes the peer present a certificate.
    c.setCaCertificates({});
    c.setLocalCertificate(QSslCertificate(certificatePem, QSsl::Pem));
    c.setPrivateKey(QSslKey(privateKeyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
    c.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    return c;
}

TcpConnection::TcpConnection(QTcpSocket* accepted, const QSslConfiguration& tls, QObject* parent)
    : NetConnection(parent), m_tls(tls)
{
    // Reparenting ties the socket's lifetime to the connection; a plain QTcpSocket is kept in
    // m_accepted only so it can be aborted, and start() reports failed for it.
    accepted->setParent(this);
    m_socket = qobject_cast<QSslSocket*>(accepted);
    if (!m_socket)
        m_accepted = accepted;
    // The peer is captured now for remoteDescription, which needs no live socket.
    m_host = accepted->peerAddress();
    m_port = accepted->peerPort();
    setUpCompletions();
}

TcpConnection::TcpConnection(const QHostAddress& host, quint16 port, const QSslConfiguration& tls, QObject* parent)
    : NetConnection(parent), m_tls(tls), m_host(host), m_port(port), m_outgoing(true)
{
    setUpCompletions();
}

void TcpConnection::setUpCompletions()
{
    m_doneTimer.setSingleShot(true);
    // A zero interval fires on the next turn of the event loop; onBytesWritten starts the timer
    // only when it is not already running.
    m_doneTimer.setInterval(0);
    connect(&m_doneTimer, &QTimer::timeout, this, &TcpConnection::runCompletions);
    m_ackTimer.setSingleShot(true);
    connect(&m_ackTimer, &QTimer::timeout, this, &TcpConnection::pollAcks);
}

void TcpConnection::setLinkOptions()
{
    const qintptr fd = m_socket ? m_socket->socketDescriptor() : -1;
    if (fd < 0)
        return;
    // With these constants: probes after 2 idle seconds, one each second, and the connection
    // dropped once data or probes go unanswered for 5000 ms.
    const int on = 1, idle = keepAliveIdleS, interval = keepAliveIntervalS;
    const unsigned int timeout = userTimeoutMs;
    ::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

std::optional<std::pair<quint64, quint64>> TcpConnection::ackCounts() const
{
    const qintptr fd = m_socket ? m_socket->socketDescriptor() : -1;
    if (fd < 0)
        return std::nullopt;
    tcp_info info {};
    socklen_t length = sizeof info;
    // The length check rejects a tcp_info too short to hold tcpi_bytes_acked.
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked))
        return std::nullopt;
    int queued = 0; // ours, not yet acknowledged (sent or not)
    // SIOCOUTQ gives our bytes the kernel still holds, sent or not, none of them acknowledged.
    if (::ioctl(int(fd), SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    // Example: 1000 bytes acknowledged and 300 held gives (1000, 1300); everything handed to the
    // kernel so far is acknowledged once the first reaches the second.
    return std::make_pair(quint64(info.tcpi_bytes_acked), quint64(info.tcpi_bytes_acked) + quint64(qMax(0, queued)));
}

qint64 TcpConnection::silentForMs() const
{
    const qintptr fd = m_socket ? m_socket->socketDescriptor() : -1;
    if (fd < 0)
        return 0;
    tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    // The smaller of the two is the time since the latest sign of the peer: data 800 ms ago and an
    // acknowledgement 200 ms ago give 200.
    return qMin<qint64>(info.tcpi_last_data_recv, info.tcpi_last_ack_recv);
}

void TcpConnection::sendAcknowledged(const QByteArray& data, SendCompletion completion)
{
    // The send completion may run after this connection is gone or cancelled; then no
    // acknowledgement is awaited and the caller hears an error.
    QPointer<TcpConnection> self(this);
    send(data, [self, completion](const std::optional<QString>& error) {
        if (error || !self || self->m_cancelled || self->m_readError) {
            if (completion)
                completion(error ? error : std::optional<QString>(QStringLiteral("Connection closed")));
            return;
        }
        self->awaitAck(completion);
    });
}

void TcpConnection::awaitAck(SendCompletion completion)
{
    const auto counts = ackCounts();
    if (!counts) {
        if (completion)
            completion(QStringLiteral("Connection closed"));
        return;
    }
    // What TLS still holds of it goes to the kernel after what the kernel holds now.
    const quint64 end = counts->second + quint64(qMax<qint64>(0, m_socket->encryptedBytesToWrite()));
    if (counts->first >= end) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    m_acks.append(PendingAck{end, std::move(completion)});
    // Acknowledgements come within a round trip: looked for soon, then less and less often.
    m_ackPollMs = 1;
    m_ackTimer.start(m_ackPollMs);
}

void TcpConnection::pollAcks()
{
    const auto counts = ackCounts();
    if (!counts) {
        failAcks(QStringLiteral("Connection closed"));
        return;
    }
    // Completions run from the front of the list and stop at the first one still unacknowledged.
    while (!m_acks.isEmpty() && m_acks.first().end <= counts->first) {
        SendCompletion c = std::move(m_acks.first().completion);
        m_acks.removeFirst();
        if (c)
            c(std::nullopt);
    }
    if (m_acks.isEmpty())
        return;
    m_ackPollMs = qMin(kAckPollMaxMs, m_ackPollMs * 2);
    m_ackTimer.start(m_ackPollMs);
}

void TcpConnection::failAcks(const QString& error)
{
    m_ackTimer.stop();
    // A last look first: what the peer acknowledged before the end still counts.
    const auto counts = m_acks.isEmpty() ? std::nullopt : ackCounts();
    // Taken out before any completion is posted, so the list is empty from here on.
    const QList<PendingAck> acks = std::exchange(m_acks, {});
    for (const PendingAck& a : acks) {
        if (!a.completion)
            continue;
        // Acknowledgements that arrived before the failure still complete without error; all
        // completions are posted, never run here.
        if (counts && a.end <= counts->first)
            post([c = a.completion] { c(std::nullopt); });
        else
            post([c = a.completion, error] { c(error); });
    }
}

TcpConnection::~TcpConnection()
{
    if (m_socket) {
        // Detached first, so the abort's signals reach no handler of an object being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    if (m_accepted)
        m_accepted->abort();
    // Sends whose bytes were already written still succeed; they are posted because m_doneTimer
    // dies with the object.
    for (const SendCompletion& c : std::exchange(m_done, {}))
        post([c] { c(std::nullopt); });
    failSends(QStringLiteral("Connection closed"));
}

void TcpConnection::setUp()
{
    // Reads are bounded here too: the stack never asks for more than a frame's worth at a
    // time, so nothing piles up behind it.
    m_socket->setReadBufferSize(256 * 1024);
    // The configuration must be in place before either side of the handshake starts.
    m_socket->setSslConfiguration(m_tls);
    connect(m_socket, &QSslSocket::readyRead, this, &TcpConnection::onReadyRead);
    connect(m_socket, &QSslSocket::bytesWritten, this, &TcpConnection::onBytesWritten);
    connect(m_socket, &QSslSocket::errorOccurred, this, &TcpConnection::onError);
    connect(m_socket, &QSslSocket::disconnected, this, &TcpConnection::onDisconnected);
    connect(m_socket, &QSslSocket::encrypted, this, &TcpConnection::onEncrypted);
    connect(m_socket, &QSslSocket::sslErrors, this, &TcpConnection::onSslErrors);
}

void TcpConnection::start()
{
    // start() takes effect once; after cancel() it does nothing.
    if (m_started || m_cancelled)
        return;
    m_started = true;
    reportState(State::preparing);
    if (!m_outgoing) {
        if (!m_socket) {
            m_readError = QStringLiteral("Not a TLS socket");
            reportState(State::failed, *m_readError);
            return;
        }
        setUp();
        // An accepted peer may have closed before start() ran.
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_readError = QStringLiteral("Connection closed");
            reportState(State::failed, *m_readError);
            return;
        }
        // LowDelayOption sets TCP_NODELAY; the keepalive and timeout options need the connected
        // descriptor.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        setLinkOptions();
        m_socket->startServerEncryption();
        return;
    }
    // The outgoing socket exists only from here, so before start() every socket check fails.
    m_socket = new QSslSocket(this);
    setUp();
    connect(m_socket, &QSslSocket::connected, this, &TcpConnection::onConnected);
    m_socket->connectToHost(m_host, m_port);
}

void TcpConnection::onConnected()
{
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    setLinkOptions();
    m_socket->startClientEncryption();
}

void TcpConnection::onSslErrors(const QList<QSslError>& errors)
{
    for (const QSslError& e : errors) {
        // Any error outside that list leaves the errors unignored, so the socket fails the
        // handshake and onError reports failed.
        if (!isAuthorityError(e.error()))
            return; // the handshake fails
    }
    m_socket->ignoreSslErrors();
}

void TcpConnection::onEncrypted()
{
    if (m_cancelled)
        return;
    m_encrypted = true;
    const QSslCertificate peer = m_socket->peerCertificate();
    if (!peer.isNull())
        m_peerKeyHash = crypto::certificateKeySha256(peer.toDer()).value_or(QByteArray());
    reportState(State::ready);
    // Data that arrived with the handshake could otherwise wait for a readyRead that does not
    // come.
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &TcpConnection::deliverRead, Qt::QueuedConnection);
}

void TcpConnection::receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion)
{
    // A minimum or maximum below 1 counts as 1; a new receive replaces any read still pending.
    m_read = PendingRead{qMax<qsizetype>(1, minimum), qMax<qsizetype>(1, maximum), std::move(completion)};
    // With nothing to hand over yet the next readyRead delivers; otherwise it is posted.
    const bool now = m_readError || m_ended || (m_socket && m_socket->bytesAvailable() > 0);
    if (now)
        QMetaObject::invokeMethod(this, &TcpConnection::deliverRead, Qt::QueuedConnection);
}

void TcpConnection::deliverRead()
{
    // After cancel the pending read was already dropped and never completes.
    if (!m_read || m_cancelled || !m_socket)
        return;
    const qint64 available = m_socket->bytesAvailable();
    // An error is reported ahead of any buffered data.
    if (m_readError) {
        auto read = std::move(*m_read);
        m_read.reset();
        read.completion({}, false, m_readError);
        return;
    }
    // Example with minimum 4: 2 bytes buffered wait for more, unless the peer has ended, when
    // those 2 are handed over; at most maximum bytes are read and the rest stays buffered.
    if (available >= m_read->minimum || (available > 0 && m_ended)) {
        auto read = std::move(*m_read);
        m_read.reset();
        const QByteArray data = m_socket->read(qMin<qint64>(available, read.maximum));
        read.completion(data, false, std::nullopt);
        return;
    }
    // Nothing buffered and the peer ended: the read reports end of stream with no data.
    if (m_ended) {
        auto read = std::move(*m_read);
        m_read.reset();
        read.completion({}, true, std::nullopt);
    }
}

void TcpConnection::onReadyRead()
{
    // Reads are acknowledged as TCP does by itself (with a reply, or after its short delay):
    // a sender awaiting the acknowledgement of a frame the link then loses goes through the
    // cloud as well, and the receiver shows the ping once.
    deliverRead();
}

void TcpConnection::send(const QByteArray& data, SendCompletion completion)
{
    // Sends need the TLS handshake to have passed and the socket still connected.
    const bool open = m_socket && !m_cancelled && m_encrypted && m_socket->state() == QAbstractSocket::ConnectedState;
    if (!open) {
        if (completion)
            post([completion] { completion(QStringLiteral("Socket is not connected")); });
        return;
    }
    // One write per frame; with TCP_NODELAY it leaves at once.
    const qint64 n = m_socket->write(data);
    // A short or failed write fails the frame and records no pending send.
    if (n != data.size()) {
        const QString error = m_socket->errorString();
        if (completion)
            post([completion, error] { completion(error); });
        return;
    }
    // Each send ends at the running total of bytes written: sends of 100 and 50 bytes end at 100
    // and 150, so bytesWritten(120) completes only the first.
    m_queued += n;
    m_sends.append(PendingSend{m_queued, std::move(completion)});
    // flush pushes the frame to the socket now instead of on a later turn of the event loop.
    m_socket->flush();
}

void TcpConnection::onBytesWritten(qint64 n)
{
    m_written += n;
    while (!m_sends.isEmpty() && m_sends.first().end <= m_written) {
        SendCompletion c = std::move(m_sends.first().completion);
        m_sends.removeFirst();
        if (c)
            m_done.append(std::move(c));
    }
    // A zero timer rather than a posted call: no wake-up of the event loop per frame.
    if (!m_done.isEmpty() && !m_doneTimer.isActive())
        m_doneTimer.start();
}

void TcpConnection::runCompletions()
{
    // Taken out first, so a completion that sends again adds to a fresh list.
    const QList<SendCompletion> done = std::exchange(m_done, {});
    for (const SendCompletion& c : done)
        c(std::nullopt);
}


void TcpConnection::failSends(const QString& error)
{
    // Acknowledgement waits are failed before the sends still unwritten.
    failAcks(error);
    const QList<PendingSend> sends = std::exchange(m_sends, {});
    for (const PendingSend& s : sends) {
        if (s.completion)
            post([c = s.completion, error] { c(error); });
    }
}

void TcpConnection::onError()
{
    const auto code = m_socket->error();
    const QString text = m_socket->errorString();
    // A cancelled connection only fails what is pending; finishCancel reports its final state.
    if (m_cancelled) {
        failSends(text);
        return;
    }
    // Before the TLS handshake has passed any error ends the connection.
    if (!m_encrypted && !m_readError) {
        m_readError = text;
        failSends(text);
        reportState(State::failed, text);
        return;
    }
    // Once encrypted, a remote close is end of stream rather than failure, and buffered data is
    // still read out.
    if (code == QAbstractSocket::RemoteHostClosedError) {
        m_ended = true;
        deliverRead();
        return;
    }
    m_readError = text;
    failSends(text);
    deliverRead();
    reportState(State::failed, text);
}

void TcpConnection::onDisconnected()
{
    // On the graceful cancel path the finished disconnect completes the cancel before the grace
    // timer.
    if (m_cancelled) {
        finishCancel();
        return;
    }
    m_ended = true;
    failSends(QStringLiteral("Connection closed"));
    // A close before the handshake passed is a failure, never an end of stream.
    if (!m_encrypted && !m_readError) {
        m_readError = QStringLiteral("Connection closed");
        reportState(State::failed, *m_readError);
        return;
    }
    deliverRead();
}

void TcpConnection::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_read.reset();
    // With bytes still unwritten, the close waits up to closeGraceMs; whichever of onDisconnected
    // and this timer comes first finishes the cancel.
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesToWrite() > 0) {
        // What was sent before goes out first; a peer that never reads is dropped later.
        m_closeTimer = new QTimer(this);
        m_closeTimer->setSingleShot(true);
        connect(m_closeTimer, &QTimer::timeout, this, [this] {
            if (m_socket)
                m_socket->abort();
            finishCancel();
        });
        m_closeTimer->start(closeGraceMs);
        m_socket->disconnectFromHost();
        return;
    }
    if (m_socket) {
        m_socket->disconnectFromHost();
        // disconnectFromHost may close at once when nothing is buffered; otherwise the socket is
        // aborted.
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
    }
    if (m_accepted)
        m_accepted->abort();
    finishCancel();
}

void TcpConnection::finishCancel()
{
    // Reached from the grace timer, onDisconnected and cancel itself; only the first call acts.
    if (m_finished)
        return;
    m_finished = true;
    if (m_closeTimer) {
        m_closeTimer->stop();
        m_closeTimer->deleteLater();
        m_closeTimer = nullptr;
    }
    // Later socket signals no longer reach this connection's handlers.
    if (m_socket)
        m_socket->disconnect(this);
    failSends(QStringLiteral("Connection cancelled"));
    reportState(State::cancelled);
}

QString TcpConnection::remoteDescription() const
{
    // IPv6 is bracketed so the port stays distinct, as in "[fe80::1%eth0]:50312".
    if (m_host.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + m_host.toString() + QStringLiteral("]:") + QString::number(m_port);
    return m_host.toString() + QLatin1Char(':') + QString::number(m_port);
}
