#pragma once
// A man in the middle for the attack tests: accepts TCP connections, opens one to the
// target for each and forwards bytes both ways, keeping a copy of everything it saw. It
// can also write bytes of its own towards the target.
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

class ByteRelay : public QObject {
public:
    struct Leg {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        QByteArray fromClient;
        QByteArray fromServer;
    };

    explicit ByteRelay(QObject* parent = nullptr) : QObject(parent)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* c = m_server.nextPendingConnection())
                take(c);
        });
    }
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0)
    {
        return m_server.listen(address, port);
    }
    quint16 port() const { return m_server.serverPort(); }
    void setTarget(const QHostAddress& host, quint16 port)
    {
        m_host = host;
        m_port = port;
    }

    // Bytes of our own into the newest leg, towards the target.
    bool inject(const QByteArray& bytes)
    {
        if (m_legs.empty() || !m_legs.back()->server)
            return false;
        m_legs.back()->server->write(bytes);
        return true;
    }
    const std::vector<std::unique_ptr<Leg>>& legs() const { return m_legs; }
    QByteArray seen() const
    {
        QByteArray all;
        for (const auto& l : m_legs)
            all += l->fromClient + l->fromServer;
        return all;
    }

private:
    void take(QTcpSocket* client)
    {
        auto leg = std::make_unique<Leg>();
        Leg* l = leg.get();
        l->client = client;
        client->setParent(this);
        auto* server = new QTcpSocket(this);
        l->server = server;
        connect(client, &QTcpSocket::readyRead, this, [l] {
            const QByteArray b = l->client->readAll();
            l->fromClient += b;
            if (l->server && l->server->state() == QAbstractSocket::ConnectedState)
                l->server->write(b);
        });
        connect(server, &QTcpSocket::readyRead, this, [l] {
            const QByteArray b = l->server->readAll();
            l->fromServer += b;
            if (l->client)
                l->client->write(b);
        });
        connect(client, &QTcpSocket::disconnected, server, [server] { server->disconnectFromHost(); });
        connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(server, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
        // What the client sent before the target answered is held by the socket until then.
        connect(server, &QTcpSocket::connected, this, [l] {
            if (l->client && l->server)
                l->server->write(l->fromClient);
        });
        m_legs.push_back(std::move(leg));
        server->connectToHost(m_host, m_port);
    }

    QTcpServer m_server;
    QHostAddress m_host = QHostAddress::LocalHost;
    quint16 m_port = 0;
    std::vector<std::unique_ptr<Leg>> m_legs;
};
