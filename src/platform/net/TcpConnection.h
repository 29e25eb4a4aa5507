#pragma once
// A stream connection as the local-network stack uses it: state reports, reads of a
// bounded size, whole-frame sends with a completion, and cancel. NetConnection is the
// interface (tests put a fake in its place); TcpConnection is mutual TLS 1.3 over TCP
// (QSslSocket), ready only once both sides presented a certificate. Certificates are
// self-signed and never judged by an authority: the caller pins the peer by the SHA-256
// of its certificate's public key (peerKeyHash). Every report and completion arrives
// queued on the owning thread, never inside the call; a connection reports one final
// state (failed or cancelled) at most.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <optional>

class QSslError;
class QSslSocket;
class QTcpSocket;

class NetConnection : public QObject {
    Q_OBJECT
public:
    enum class State { setup, preparing, ready, waiting, failed, cancelled };

    // Bytes read (possibly none), whether the peer ended its stream, and the error of a
    // failed read.
    using ReceiveCompletion = std::function<void(const QByteArray& data, bool endOfStream,
                                                 const std::optional<QString>& error)>;
    // No value once the bytes are handed to the system, or the error.
    using SendCompletion = std::function<void(const std::optional<QString>& error)>;

    using QObject::QObject;

    virtual void start() = 0;
    // One read of at least minimum and at most maximum bytes; one read at a time.
    virtual void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) = 0;
    // Sends data as one piece; the completion may be empty.
    virtual void send(const QByteArray& data, SendCompletion completion) = 0;
    // Sends like send(), but completes only once the peer's TCP has acknowledged every byte of
    // it (from then on the peer could have read it), or with an error when the connection
    // fails or closes first.
    virtual void sendAcknowledged(const QByteArray& data, SendCompletion completion)
    {
        send(data, std::move(completion));
    }
    // How long the peer has been silent: neither data nor an acknowledgement of ours (kept
    // coming by keepalive probes on an idle link); 0 when not known.
    virtual qint64 silentForMs() const { return 0; }
    // Closes the connection after what was sent before; reports cancelled.
    virtual void cancel() = 0;
    // "127.0.0.1:50312", "[fe80::1%eth0]:50312".
    virtual QString remoteDescription() const = 0;
    // SHA-256 of the peer certificate's SubjectPublicKeyInfo once ready; empty before, or
    // when the connection has no peer certificate.
    virtual QByteArray peerKeyHash() const = 0;

    State state() const { return m_state; }

signals:
    // error is empty except for waiting and failed.
    void stateChanged(NetConnection::State state, const QString& error);

protected:
    void reportState(State state, const QString& error = QString());

private:
    State m_state = State::setup;
    bool m_finalReported = false;
};

// A TCP server whose accepted sockets are QSslSocket, not yet encrypting: TcpConnection
// takes them over and runs the server side of the handshake.
class TlsServer : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override;
};

class TcpConnection final : public NetConnection {
    Q_OBJECT
public:
    // This side's certificate and key, TLS 1.3 only, a certificate asked of the peer.
    static QSslConfiguration tlsConfiguration(const QByteArray& certificatePem, const QByteArray& privateKeyPem);

    // A connection accepted by a TlsServer: the socket is taken over (reparented). A socket
    // that is not a QSslSocket reports failed when started.
    TcpConnection(QTcpSocket* accepted, const QSslConfiguration& tls, QObject* parent = nullptr);
    // An outgoing connection, made when started.
    TcpConnection(const QHostAddress& host, quint16 port, const QSslConfiguration& tls, QObject* parent = nullptr);
    ~TcpConnection() override;

    void start() override;
    void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) override;
    void send(const QByteArray& data, SendCompletion completion) override;
    void cancel() override;
    QString remoteDescription() const override;
    QByteArray peerKeyHash() const override { return m_peerKeyHash; }

    // How long cancel() waits for unsent bytes before the connection is dropped.
    static constexpr int closeGraceMs = 2000;
    // A peer gone without a word (no reset, no FIN) is given up this long after it last
    // answered: keepalive probes after keepAliveIdleS idle seconds, every
    // keepAliveIntervalS, and unacknowledged data, all end at userTimeoutMs.
    static constexpr int keepAliveIdleS = 2;
    static constexpr int keepAliveIntervalS = 1;
    static constexpr int userTimeoutMs = 5000;

    void sendAcknowledged(const QByteArray& data, SendCompletion completion) override;
    qint64 silentForMs() const override;

private:
    struct PendingSend {
        qint64 end; // total byte count at which this send is written
        SendCompletion completion;
    };
    struct PendingRead {
        qsizetype minimum;
        qsizetype maximum;
        ReceiveCompletion completion;
    };

    void setUp();
    void onConnected();
    void onEncrypted();
    void onSslErrors(const QList<QSslError>& errors);
    void onReadyRead();
    void onBytesWritten(qint64 n);
    void onError();
    void onDisconnected();
    void deliverRead();
    void failSends(const QString& error);
    void finishCancel();
    void setUpCompletions();
    void runCompletions();
    void setLinkOptions();
    // The kernel's count of our bytes the peer acknowledged, and of those it holds (sent or
    // not); none once the socket is gone.
    std::optional<std::pair<quint64, quint64>> ackCounts() const;
    void awaitAck(SendCompletion completion);
    void pollAcks();
    void failAcks(const QString& error);

    QSslSocket* m_socket = nullptr;
    QTcpSocket* m_accepted = nullptr; // an accepted socket that was not a QSslSocket
    QSslConfiguration m_tls;
    QByteArray m_peerKeyHash;
    bool m_encrypted = false;
    QHostAddress m_host;
    quint16 m_port = 0;
    bool m_outgoing = false;
    bool m_started = false;
    bool m_cancelled = false;
    bool m_finished = false;
    bool m_ended = false; // the peer closed its side
    std::optional<QString> m_readError;
    std::optional<PendingRead> m_read;
    QList<PendingSend> m_sends;
    qint64 m_queued = 0;
    qint64 m_written = 0;
    QTimer* m_closeTimer = nullptr;
    // Sends written, their completions due on the next turn of the event loop.
    QList<SendCompletion> m_done;
    QTimer m_doneTimer;
    // Sends waiting for the peer's acknowledgement, by the kernel's byte count that ends them.
    struct PendingAck {
        quint64 end;
        SendCompletion completion;
    };
    QList<PendingAck> m_acks;
    QTimer m_ackTimer;
    int m_ackPollMs = 1;
};
