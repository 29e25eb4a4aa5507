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
#include <QObject>

#include <array>

class QTcpSocket;
class QWebSocket;

class MaskGuard : public QObject {
    Q_OBJECT
public:
    // Before the socket is handed to the WebSocket server; `headBytes`: the request head at
    // the start of its buffer, which the WebSocket server reads whole.
    MaskGuard(QTcpSocket* socket, qint64 headBytes);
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
};
