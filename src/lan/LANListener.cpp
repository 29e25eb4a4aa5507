/*
 * Wraps a TLS-capable TCP server and a DNS-SD registration. listen() opens the server, start()
 * registers the service under the port the server actually holds, and cancel() shuts both down and
 * makes sure cancelled is reported exactly once. Accepted sockets are handed on through
 * newConnection until cancel(), after which they are aborted.
 */
#include "lan/LANListener.h"

#include <QTcpSocket>

LANListener::LANListener(dnssd::Backend* backend, const dnssd::ServiceInfo& service, QObject* parent)
    : QObject(parent), m_backend(backend), m_service(service)
{
    // One newConnection signal may stand for several waiting sockets, so the loop drains them all.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            if (m_cancelled) {
                s->abort();
                s->deleteLater();
                continue;
            }
            emit newConnection(s);
        }
    });
}

LANListener::~LANListener() = default;

bool LANListener::listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (m_server.listen(address, port))
        return true;
    if (error)
        *error = m_server.errorString();
    return false;
}

void LANListener::start()
{
    if (m_registration || m_cancelled)
        return;
    dnssd::ServiceInfo info = m_service;
    // The port comes from the open server, so a port of 0 given to listen() is published as the
    // port actually chosen; start() therefore belongs after a successful listen().
    info.port = m_server.serverPort();
    m_registration = m_backend->createRegistration(info);
    connect(m_registration.get(), &dnssd::Registration::stateChanged, this, &LANListener::stateChanged);
    m_registration->start();
}

void LANListener::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_server.close();
    if (m_registration) {
        m_registration->cancel(); // reports cancelled
    } else {
        // With no registration nothing else would report cancelled, so it is emitted here, queued
        // so that receivers see it only after cancel() returns.
        QMetaObject::invokeMethod(this, [this] { emit stateChanged(dnssd::State::cancelled, {}); },
                                  Qt::QueuedConnection);
    }
}

std::optional<quint16> LANListener::port() const
{
    // A server that is not listening reports port 0, which is treated as no port.
    if (!m_server.isListening() || m_server.serverPort() == 0)
        return std::nullopt;
    return m_server.serverPort();
}

QString LANListener::registeredName() const
{
    return m_registration ? m_registration->registeredName() : QString();
}
