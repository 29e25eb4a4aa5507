#include "lan/LANPeerRegistry.h"

#include "lan/LANServiceManager.h"

LANPeerRegistry::LANPeerRegistry(LANServiceManager* manager, QObject* parent) : QObject(parent)
{
    if (!manager)
        return; // peers arrive only through updatePeers()
    connect(manager, &LANServiceManager::discoveredPeersChanged, this, &LANPeerRegistry::updatePeers,
            Qt::QueuedConnection);
    // The current value first, delivered the same way as every later one.
    QMetaObject::invokeMethod(
        this, [this, peers = manager->discoveredPeers()] { updatePeers(peers); }, Qt::QueuedConnection);
}

namespace {
LANPeerRegistry* g_sharedRegistry = nullptr;
}

LANPeerRegistry* LANPeerRegistry::shared()
{
    static LANPeerRegistry* instance = g_sharedRegistry = new LANPeerRegistry(LANServiceManager::shared());
    return instance;
}

LANPeerRegistry* LANPeerRegistry::existingShared()
{
    return g_sharedRegistry;
}

void LANPeerRegistry::setFriendUserIds(const QSet<QString>& ids)
{
    m_friendUserIds = ids;
    refilterFriends();
}

void LANPeerRegistry::updatePeers(const LANPeerMap& discovered)
{
    for (auto it = discovered.cbegin(); it != discovered.cend(); ++it) {
        auto stored = m_allPeers.find(it.key());
        if (stored == m_allPeers.end()) {
            m_allPeers.insert(it.key(), it.value());
            continue;
        }
        LANPeer next = it.value();
        next.id = it.value().userId;
        next.isConnected = stored->isConnected;
        *stored = next;
    }
    for (auto it = m_allPeers.begin(); it != m_allPeers.end();) {
        if (!discovered.contains(it.key()) && !it->isConnected)
            it = m_allPeers.erase(it);
        else
            ++it;
    }
    emit allPeersChanged();
    refilterFriends();
}

void LANPeerRegistry::updateConnectionStatus(const QString& peerId, bool isConnected)
{
    auto stored = m_allPeers.find(peerId);
    if (stored == m_allPeers.end())
        return;
    LANPeer next = *stored;
    next.id = stored->userId;
    next.lastSeen = QDateTime::currentDateTimeUtc();
    next.isConnected = isConnected;
    *stored = next;
    emit allPeersChanged();
    if (m_friendUserIds.contains(peerId)) {
        m_friendPeers.insert(peerId, next);
        emit friendPeersChanged();
    }
}

void LANPeerRegistry::refilterFriends()
{
    // By the friends, each a lookup: strangers' services cost nothing here.
    LANPeerMap friends;
    for (const QString& id : m_friendUserIds) {
        const auto it = m_allPeers.constFind(id);
        if (it != m_allPeers.cend())
            friends.insert(it.key(), it.value());
    }
    m_friendPeers = friends;
    emit friendPeersChanged();
}
