#pragma once
// The TLS front door: accepts connections, reads the HTTP request head, and either hands a
// WebSocket upgrade on the protocol's path to the WebSocket server or answers a plain request
// from the route table.
#include <QByteArray>
#include <QHostAddress>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrlQuery>

#include <QTcpServer>
#include <QTimer>

#include "BufferBudget.h"

#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>

class QSslSocket;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

struct HttpRequest {
    QString client; // the client's address (through a trusted proxy: the one it names)
    QByteArray method;
    QString path;
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names lowercased
    QByteArray body;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
};

// Hands every accepted descriptor to `accepted`; nothing waits in Qt's pending queue.
class DescriptorServer : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    std::function<void(qintptr)> accepted;

protected:
    void incomingConnection(qintptr descriptor) override { accepted(descriptor); }
};

// Limits of the front door. "Client" is a client address counted by ServerLimits::clientKey.
struct FrontLimits {
    int maxConnections = 20000;    // open connections of any kind (also capped by the descriptor limit)
    int maxPerAddress = 200;       // from one client; 0: no cap
    int handshakeMs = 10000;       // the TLS handshake and the request head
    int frameMs = 30000;           // a WebSocket frame or fragmented message begun and not finished
    double handshakesPerSecond = 250; // begun, taking the clients in turn (a tenth of a second's at once)
    qsizetype maxHandshakesWaiting = 0; // all together; 0: no cap
    qsizetype maxHandshakesWaitingPerClient = 0;
    qint64 maxBufferedBytes = 0;   // in unfinished frames and messages, all together; 0: no cap
    qint64 maxBufferedBytesPerClient = 0;
    double bytesPerSecond = 0;     // read from one connection at most (0: not paced), after a burst of
    qint64 byteBurst = 0;
    // Proxies whose connections name the client, in a PROXY protocol v2 header or else in the
    // request's X-Forwarded-For: addresses or subnets ("10.0.0.0/8").
    QStringList trustedProxies;
};

class HttpFront : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Answers later, through `respond`, at most once; a closed connection drops the answer.
    using Respond = std::function<void(HttpResponse)>;
    using AsyncHandler = std::function<void(const HttpRequest&, Respond respond)>;
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr int kListenBacklog = 4096;

    HttpFront(QSslConfiguration tls, QString webSocketPath, QObject* parent = nullptr);
    ~HttpFront() override;

    // A plain HTTP route by exact path.
    void addRoute(const QString& path, Handler handler);
    // A route that may take a body of up to `maxBodyBytes` (larger: 413) and answers when
    // it is ready.
    void addAsyncRoute(const QString& path, qsizetype maxBodyBytes, AsyncHandler handler);
    bool listen(const QString& address, quint16 port, QString* error);
    quint16 port() const;
    void setMaxMessageBytes(qint64 bytes);
    void setLimits(const FrontLimits& limits);

signals:
    void webSocketConnected(QWebSocket* socket);

private:
    void onAccepted(qintptr descriptor);
    // A connection from a trusted proxy: its PROXY header names the client.
    void awaitProxyHeader(qintptr descriptor, const QHostAddress& proxy);
    // The TLS socket of a connection from `client`; `forwarded`: from a trusted proxy whose
    // request head names the client.
    void setUp(qintptr descriptor, const QString& client, bool forwarded = false);
    // Counts the connection for its client; false when that is over the cap.
    bool countClient(QTcpSocket* socket, const QString& address);
    bool fromTrustedProxy(const QHostAddress& peer) const;
    void released();
    // Whether one more connection fits; pauses accepting when it does not.
    bool roomForOne();
    void beginHandshake(QSslSocket* socket);
    void startHandshakes();
    void onEncrypted(QTcpSocket* socket);
    void readHead(QTcpSocket* socket);
    void readBody(QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, const HttpRequest& request);
    // Closes the connection once the answer is out, or `lingerMs` later.
    void answer(QTcpSocket* socket, const HttpResponse& response, int lingerMs = 0);

    QSslConfiguration m_tls;
    QString m_wsPath;
    DescriptorServer* m_server = nullptr;
    FrontLimits m_limits;
    int m_open = 0;
    int m_descriptorRoom = 0; // connections the descriptor limit leaves room for
    bool m_paused = false;
    QHash<QString, int> m_perAddress;
    // Complete first records waiting their turn, by client, the clients taken in turn.
    QHash<QString, std::deque<QPointer<QSslSocket>>> m_handshakeQueue;
    std::deque<QString> m_handshakeTurn;
    qsizetype m_handshakesWaiting = 0;
    QTimer m_handshakeTimer;
    double m_handshakeTokens = 0;
    std::chrono::steady_clock::time_point m_handshakeRefill;
    QHash<QString, QTcpSocket*> m_upgrading; // "address/port" -> socket handed to the WebSocket server
    QWebSocketServer* m_ws = nullptr;
    struct Route {
        AsyncHandler handler;
        qsizetype maxBodyBytes = 0;
    };
    QMap<QString, Route> m_routes;
    QHash<QTcpSocket*, std::pair<HttpRequest, qsizetype>> m_reading; // request, body length
    qint64 m_maxMessageBytes = 0;
    BufferBudget m_budget;
};
