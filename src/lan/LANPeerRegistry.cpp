/*
 * Keeps a copy of the service manager's discovered peers, records which of them are connected, and
 * derives the friends among them. Manager changes arrive queued, either at updatePeer for one user
 * id or at updatePeers for a whole map. Both go through store(), which keeps a stored entry's
 * connection flag. updateConnectionStatus sets that flag, and a connected entry survives the
 * manager forgetting it. refilterFriends rebuilds friendPeers from the friend ids; changes emit
 * allPeersChanged, and friendPeersChanged where the friends may differ.
 */
#include "lan/LANPeerRegistry.h"

#include "lan/LANServiceManager.h"

LANPeerRegistry::LANPeerRegistry(LANServiceManager* manager, QObject* parent) : QObject(parent), m_manager(manager)
{
    if (!manager)
        return; // peers arrive only through updatePeers()
    // Queued: when updatePeer runs, it reads the manager's map as it is then, so several changes
    // to one id end in that id's latest entry.
    connect(manager, &LANServiceManager::discoveredPeerChanged, this, &LANPeerRegistry::updatePeer,
            Qt::QueuedConnection);
    // All at once only when all went.
    connect(
        manager, &LANServiceManager::discoveredPeersChanged, this,
        [this](const LANPeerMap& peers) {
            // Only an empty map is acted on, because every non-empty emission of the manager also
            // comes with discoveredPeerChanged for the peer involved.
            if (peers.isEmpty())
                QMetaObject::invokeMethod(this, [this] { updatePeers({}); }, Qt::QueuedConnection);
        });
    // The current value first, delivered the same way as every later one.
    QMetaObject::invokeMethod(
        this, [this, peers = manager->discoveredPeers()] { updatePeers(peers); }, Qt::QueuedConnection);
}

namespace {
LANPeerRegistry* g_sharedRegistry = nullptr;
}

LANPeerRegistry* LANPeerRegistry::shared()
{
    // The function-local static is initialized once. The assignment inside that initializer lets
    // existingShared() see the instance without creating it.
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

void LANPeerRegistry::store(const LANPeer& discovered)
{
    // A peer not yet stored is inserted exactly as given.
    auto stored = m_allPeers.find(discovered.id);
    if (stored == m_allPeers.end()) {
        m_allPeers.insert(discovered.id, discovered);
        return;
    }
    LANPeer next = discovered;
    // A stored entry takes the peer's userId as its id.
    next.id = discovered.userId;
    // Discovery always reports false, so the stored flag set by updateConnectionStatus is kept.
    next.isConnected = stored->isConnected;
    *stored = next;
}

void LANPeerRegistry::updatePeer(const QString& userId)
{
    if (!m_manager)
        return;
    const auto it = m_manager->discoveredPeers().constFind(userId);
    if (it != m_manager->discoveredPeers().cend()) {
        LANPeer peer = it.value();
        peer.id = it.key();
        store(peer);
    } else {
        const auto stored = m_allPeers.constFind(userId);
        // An unknown id changes nothing and emits nothing. A connected peer is kept even though
        // its service went away.
        if (stored == m_allPeers.cend() || stored->isConnected)
            return;
        m_allPeers.erase(stored);
    }
    emit allPeersChanged();
    // Only a friend's change can alter friendPeers.
    if (m_friendUserIds.contains(userId))
        refilterFriends();
}

void LANPeerRegistry::updatePeers(const LANPeerMap& discovered)
{
    for (auto it = discovered.cbegin(); it != discovered.cend(); ++it) {
        LANPeer peer = it.value();
        peer.id = it.key();
        store(peer);
    }
    // Entries absent from the new map are dropped unless connected. A connected peer missing from
    // a map of {u2} stays; an unconnected one goes.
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
    // Like store(), the id is reset to the userId.
    next.id = stored->userId;
    next.lastSeen = QDateTime::currentDateTimeUtc();
    next.isConnected = isConnected;
    *stored = next;
    emit allPeersChanged();
    // A friend's entry is replaced directly instead of refiltering the whole list.
    if (m_friendUserIds.contains(peerId)) {
        m_friendPeers.insert(peerId, next);
        emit friendPeersChanged();
    }
}

void LANPeerRegistry::refilterFriends()
{
    // By the friends, each a lookup: strangers' services cost nothing here.
    LANPeerMap friends;
    // Iterates the friend ids, so the cost grows with the friend list, not with all services seen.
    for (const QString& id : m_friendUserIds) {
        const auto it = m_allPeers.constFind(id);
        if (it != m_allPeers.cend())
            friends.insert(it.key(), it.value());
    }
    m_friendPeers = friends;
    emit friendPeersChanged();
}
