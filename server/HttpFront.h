#pragma once
// The TLS front door: accepts connections, reads the HTTP request head, and either hands a
// WebSocket upgrade on the protocol's path to the WebSocket server or answers a plain request
// from the route table.
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrlQuery>

#include <functional>

class QSslServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

struct HttpRequest {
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

signals:
    void webSocketConnected(QWebSocket* socket);

private:
    void onEncrypted(QTcpSocket* socket);
    void readHead(QTcpSocket* socket);
    void readBody(QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, const HttpRequest& request);
    // Closes the connection once the answer is out, or `lingerMs` later.
    void answer(QTcpSocket* socket, const HttpResponse& response, int lingerMs = 0);

    QSslConfiguration m_tls;
    QString m_wsPath;
    QSslServer* m_server = nullptr;
    QWebSocketServer* m_ws = nullptr;
    struct Route {
        AsyncHandler handler;
        qsizetype maxBodyBytes = 0;
    };
    QMap<QString, Route> m_routes;
    QHash<QTcpSocket*, std::pair<HttpRequest, qsizetype>> m_reading; // request, body length
    qint64 m_maxMessageBytes = 0;
};
