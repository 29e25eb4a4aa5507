/*
 * Forwards each LocalPingLink call to a LANConnectionLink that exists only after activate().
 * Before that, isConnected is false, the user id and name are empty, and send answers with the
 * not-connected error text. The receiver is stored whenever it is set, and it reaches the link
 * whether it was set before or after activation.
 */
#include "app/LazyLANLink.h"

#include "arrival/LANConnectionLink.h"
#include "lan/LANConnectionManager.h"

LazyLANLink::LazyLANLink(std::function<LANConnectionManager*()> manager) : m_makeManager(std::move(manager))
{
    // An empty factory falls back to the shared manager, so activate() can call m_makeManager
    // unchecked.
    if (!m_makeManager)
        m_makeManager = [] { return LANConnectionManager::shared(); };
}

LazyLANLink::~LazyLANLink() = default;

void LazyLANLink::activate()
{
    // Repeated activate() calls keep the first link and manager.
    if (m_link)
        return;
    m_manager = m_makeManager();
    m_link = std::make_unique<LANConnectionLink>(m_manager);
    if (m_receiver)
        m_link->setOnMessageReceived(m_receiver);
}

bool LazyLANLink::isConnected(const QString& peerId) const
{
    return m_link && m_link->isConnected(peerId);
}

std::optional<QString> LazyLANLink::currentUserId() const
{
    return m_link ? m_link->currentUserId() : std::nullopt;
}

std::optional<QString> LazyLANLink::currentUserName() const
{
    return m_link ? m_link->currentUserName() : std::nullopt;
}

QCoro::Task<std::optional<QString>> LazyLANLink::send(LANMessage message, QString peerId)
{
    if (!m_link)
        co_return LANConnectionError(LANConnectionError::Code::notConnected).localizedDescription();
    auto sending = m_link->send(std::move(message), std::move(peerId));
    co_return co_await std::move(sending);
}

void LazyLANLink::setOnMessageReceived(Receiver receiver)
{
    m_receiver = receiver;
    if (m_link)
        m_link->setOnMessageReceived(std::move(receiver));
}
