#pragma once
// The advertising listener: a TCP server on any port (both IP versions) published as
// a DNS-SD service; its sockets are QSslSocket, not yet encrypting. Ready once the service is established on the network.
#include "platform/dnssd/DnsSd.h"
#include "platform/net/TcpConnection.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <memory>
#include <optional>

class QTcpSocket;

class LANListener : public QObject {
    Q_OBJECT
public:
    LANListener(dnssd::Backend* backend, const dnssd::ServiceInfo& service, QObject* parent = nullptr);
    ~LANListener() override;

    // Opens the TCP server; false with a description of the error when it cannot.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    // Publishes the service; states follow.
    void start();
    // Closes the server and withdraws the service; cancelled is reported afterwards.
    void cancel();

    std::optional<quint16> port() const;
    // The instance name in use once published; differs from the requested one after
    // the network made it unique ("talvek-u1 #2").
    QString registeredName() const;

signals:
    void stateChanged(dnssd::State state, const dnssd::Error& error);
    // An accepted connection, owned by this listener until a receiver takes it.
    void newConnection(QTcpSocket* socket);

private:
    dnssd::Backend* m_backend;
    dnssd::ServiceInfo m_service;
    TlsServer m_server; // accepted sockets are QSslSocket, for the TLS handshake
    std::unique_ptr<dnssd::Registration> m_registration;
    bool m_cancelled = false;
};
