#pragma once
// A stream connection as the local-network stack uses it: state reports, reads of a
// bounded size, whole-frame sends with a completion, and cancel. NetConnection is the
// interface (tests put a fake in its place); TcpConnection is the one over QTcpSocket.
// Every report and completion arrives queued on the owning thread, never inside the call.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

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
    // Closes the connection after what was sent before; reports cancelled.
    virtual void cancel() = 0;
    // "127.0.0.1:50312", "[fe80::1%eth0]:50312".
    virtual QString remoteDescription() const = 0;

    State state() const { return m_state; }

signals:
    // error is empty except for waiting and failed.
    void stateChanged(NetConnection::State state, const QString& error);

protected:
    void reportState(State state, const QString& error = QString());

private:
    State m_state = State::setup;
};

class TcpConnection final : public NetConnection {
    Q_OBJECT
public:
    // A connection accepted by a server: the socket is taken over (reparented).
    explicit TcpConnection(QTcpSocket* accepted, QObject* parent = nullptr);
    // An outgoing connection, made when started.
    TcpConnection(const QHostAddress& host, quint16 port, QObject* parent = nullptr);
    ~TcpConnection() override;

    void start() override;
    void receive(qsizetype minimum, qsizetype maximum, ReceiveCompletion completion) override;
    void send(const QByteArray& data, SendCompletion completion) override;
    void cancel() override;
    QString remoteDescription() const override;

    // How long cancel() waits for unsent bytes before the connection is dropped.
    static constexpr int closeGraceMs = 2000;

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
    void onReadyRead();
    void onBytesWritten(qint64 n);
    void onError();
    void onDisconnected();
    void deliverRead();
    void failSends(const QString& error);
    void finishCancel();
    void setUpCompletions();
    void runCompletions();

    QTcpSocket* m_socket = nullptr;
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
};
