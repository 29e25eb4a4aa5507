#pragma once
// The redirect target of an installed application's sign-in: a one-flow HTTP listener on
// 127.0.0.1 at a free port. Each GET's target is handed to the handler as a full URL; the
// browser is told whether it was taken. Anything else is refused; nothing is read past a
// small header limit.
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QTcpSocket;

class LoopbackRedirect : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxRequestBytes = 16 * 1024;
    // True when the callback was the one the flow waited for.
    using Handler = std::function<bool(const QUrl&)>;

    explicit LoopbackRedirect(Handler handler, QObject* parent = nullptr);

    bool listen();
    // "http://127.0.0.1:<port>/"
    QUrl redirectUri() const;

private:
    void readFrom(QTcpSocket* socket);
    static void answer(QTcpSocket* socket, int status, const QByteArray& text);

    Handler m_handler;
    QTcpServer m_server;
};
