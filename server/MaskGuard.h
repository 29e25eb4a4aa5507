#pragma once
// Reads the header of every frame a client sends before the WebSocket layer does, and closes
// the connection (1002) on an unmasked one: a client must mask all its frames, and Qt's
// WebSocket layer takes unmasked ones too.
//
// It peeks at the socket's buffer, never reads. The WebSocket layer reads that buffer in its
// own readyRead handler (a direct connection, made at the upgrade), header parts as soon as they
// are there and a payload once all of it is. So what it read is known exactly: the guard looks
// in a handler connected before the upgrade (bytes added since it last looked), in one connected
// after the WebSocket layer's (bytes read by it), and at each data frame the WebSocket layer
// finishes (it stands at the next header then). A header far behind a data frame still to be
// read is checked at that frame, so no payload is copied.
//
// Knowing where each frame begins and ends, it also keeps the connection's budgets: a frame and a
// fragmented message must be finished within `frameMs` of their first byte (1008 otherwise; time
// the server holds back reading for the byte rate does not count against it), the
// bytes they hold count in the server's `BufferBudget` (over it: 1009), and the connection is
// read no faster than its byte rate: over it, the socket's read buffer is capped at what it holds,
// so nothing more is read and TCP slows the sender alone.
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <optional>

class BufferBudget;
class QTcpSocket;
class QWebSocket;

struct GuardLimits {
    int frameMs = 30000;
    double bytesPerSecond = 0; // 0: not paced
    qint64 byteBurst = 0;
    BufferBudget* budget = nullptr;
    QString client; // ServerLimits::clientKey of the peer
};

class MaskGuard : public QObject {
    Q_OBJECT
public:
    // Before the socket is handed to the WebSocket server; `headBytes`: the request head at
    // the start of its buffer, which the WebSocket server reads whole.
    MaskGuard(QTcpSocket* socket, qint64 headBytes, GuardLimits limits);
    ~MaskGuard() override;
    static MaskGuard* of(QTcpSocket* socket);
    // The WebSocket made of the socket. False when the connection is refused already (before
    // the upgrade was done): it is being closed and goes once it is.
    bool attach(QWebSocket* ws);

private:
    // Bytes arrived; the WebSocket layer has not read them yet.
    void arrived();
    // The WebSocket layer read some.
    void taken();
    // Checks the headers within reach.
    void scan();
    void refuse();
    // The buffer no longer matches what was seen: nothing more is read from this connection.
    void lost();
    void scanHeaders();
    // A header was read: the frame at `at` (absolute) of `length` payload bytes.
    void framed(qint64 at, int headerBytes, quint64 length);
    void settleFragment();
    // The deadline of the oldest unfinished frame or message, and the bytes held.
    void account(bool holding);
    // Nothing more is read; the connection is closed with `code`.
    void drop(int code, const QString& reason, const QString& logText);
    // The byte rate: `bytes` more read, then the read buffer's cap.
    void pace(qint64 bytes);
    void refill();

    QTcpSocket* m_socket;
    QWebSocket* m_ws = nullptr;
    qint64 m_avail = 0;     // bytes in the buffer when last seen
    qint64 m_next = 0;      // offset in the buffer of the next header to check (past the end while its payload comes)
    qint64 m_headBytes = 0; // the request head, while the WebSocket server has not read it
    std::array<unsigned char, 14> m_header{};
    int m_have = 0;         // bytes of the header at m_next seen (the WebSocket layer may have read them)
    bool m_afterData = false; // the frame before m_next carries data (the WebSocket layer signals its end)
    int m_inHandler = 0;    // between the handlers before and after the WebSocket layer's
    bool m_done = false;    // refused or lost: everything arriving is dropped
    bool m_refused = false;

    using Clock = std::chrono::steady_clock;
    GuardLimits m_limits;
    qint64 m_base = 0;      // bytes read from the buffer so far: absolute position = m_base + offset
    qint64 m_seenEnd = 0;   // absolute end of the bytes seen
    qint64 m_headerAt = -1; // absolute start of the last frame whose header was read
    qint64 m_openAt = -1;   // absolute start of the unfinished frame
    Clock::time_point m_openSince;
    bool m_inMessage = false; // a fragmented message begun and not finished
    Clock::time_point m_messageSince;
    qint64 m_messageBytes = 0; // its fragments' payload so far
    qint64 m_fragmentEnd = -1; // absolute end of its last fragment seen, while not all there
    qint64 m_fragmentBytes = 0;
    bool m_finalFragment = false;
    std::optional<Clock::time_point> m_deadlineSince;
    QTimer m_deadline;
    double m_tokens = 0; // bytes the rate allows now
    Clock::time_point m_refilled;
    QTimer m_resume;
};
