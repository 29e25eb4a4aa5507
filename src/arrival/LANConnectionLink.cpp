/*
 * Adapts the LocalPingLink interface onto a connection manager held through a QPointer. Each call
 * forwards to the manager. Once the manager is gone, the link answers as if no peer were connected
 * and no user known.
 */
#include "arrival/LANConnectionLink.h"

#include "lan/LANConnectionManager.h"

LANConnectionLink::LANConnectionLink(LANConnectionManager* manager) : m_manager(manager) {}

bool LANConnectionLink::isConnected(const QString& peerId) const
{
    return m_manager && m_manager->isConnected(peerId);
}

std::optional<QString> LANConnectionLink::currentUserId() const
{
    return m_manager ? m_manager->currentUserId : std::nullopt;
}

std::optional<QString> LANConnectionLink::currentUserName() const
{
    return m_manager ? m_manager->currentUserName : std::nullopt;
}

QCoro::Task<std::optional<QString>> LANConnectionLink::send(LANMessage message, QString peerId)
{
    // With no manager, send still completes, giving the description of a notConnected error; an
    // empty optional means the message went out.
    if (!m_manager)
        co_return LANConnectionError(LANConnectionError::Code::notConnected).localizedDescription();
    auto sending = m_manager->send(std::move(message), std::move(peerId));
    const LANSendResult result = co_await std::move(sending);
    if (result.ok())
        co_return std::nullopt;
    co_return result.description();
}

void LANConnectionLink::setOnMessageReceived(Receiver receiver)
{
    // Without a manager the receiver is dropped and never installed.
    if (m_manager)
        m_manager->onMessageReceived = std::move(receiver);
}
