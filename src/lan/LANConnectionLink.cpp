/*
 * Forwards the ping link's calls to a connection manager, held from construction or, for a lazy
 * link, fetched by activate() from the stored factory. While no manager is held, queries answer as
 * if nobody were connected and send fails with notConnected. The receiver is stored so it can be
 * handed to a manager obtained later.
 */
#include "lan/LANConnectionLink.h"

// The direct form starts active, so activate() returns at once and the factory is never used.
LANConnectionLink::LANConnectionLink(LANConnectionManager* manager) : m_active(true), m_manager(manager) {}

LANConnectionLink::LANConnectionLink(std::function<LANConnectionManager*()> manager)
    : m_makeManager(std::move(manager))
{
    // An empty factory falls back to the shared manager, so activate() always has something to
    // call.
    if (!m_makeManager)
        m_makeManager = [] { return LANConnectionManager::shared(); };
}

std::unique_ptr<LANConnectionLink> LANConnectionLink::lazy(std::function<LANConnectionManager*()> manager)
{
    return std::unique_ptr<LANConnectionLink>(new LANConnectionLink(std::move(manager)));
}

void LANConnectionLink::activate()
{
    // Repeated calls return here, so the factory runs at most once per link.
    if (m_active)
        return;
    m_active = true;
    // m_manager is a QPointer: if the manager is later destroyed it reads as null and every call
    // falls back to the not-connected answers.
    m_manager = m_makeManager();
    if (m_manager && m_receiver)
        m_manager->onMessageReceived = m_receiver;
}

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

QCoro::Task<LANSendResult> LANConnectionLink::send(LANMessage message, QString peerId)
{
    if (!m_manager)
        co_return LANSendResult{LANConnectionError(LANConnectionError::Code::notConnected), std::nullopt};
    auto sending = m_manager->send(std::move(message), std::move(peerId));
    co_return co_await std::move(sending);
}

void LANConnectionLink::setOnMessageReceived(Receiver receiver)
{
    // The receiver is stored as well as forwarded, so activate() can pass it to a manager that is
    // only obtained later.
    m_receiver = receiver;
    if (m_manager)
        m_manager->onMessageReceived = std::move(receiver);
}
