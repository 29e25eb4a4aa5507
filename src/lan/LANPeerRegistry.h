#pragma once
// The local network as the user interface sees it: every discovered peer, kept while
// connected, and those of them that are friends.
#include "lan/LANPeer.h"

#include <QObject>
#include <QPointer>
#include <QSet>

class LANServiceManager;

class LANPeerRegistry : public QObject {
    Q_OBJECT
public:
    // Mirrors manager's discoveredPeers from now on, starting with its current value.
    // Updates arrive queued on this object's thread, one entry at a time (a stranger's
    // service costs one entry, not a pass over all). Without a manager, peers arrive only
    // through updatePeers().
    explicit LANPeerRegistry(LANServiceManager* manager, QObject* parent = nullptr);

    // The one instance of the application, over LANServiceManager::shared().
    static LANPeerRegistry* shared();
    // That instance when something has made it, else null; never makes it.
    static LANPeerRegistry* existingShared();

    const LANPeerMap& allPeers() const { return m_allPeers; }
    const LANPeerMap& friendPeers() const { return m_friendPeers; }
    const QSet<QString>& friendUserIds() const { return m_friendUserIds; }

    // The friend list, assigned whole whenever it arrives; friendPeers follows at once.
    void setFriendUserIds(const QSet<QString>& ids);

    // From the connection manager: true when a peer's handshake is accepted (the peer's
    // user id), false when a connection goes (the connection's id). Ids that were never
    // discovered change nothing.
    void updateConnectionStatus(const QString& peerId, bool isConnected);

    // A new value of the discovered peers.
    void updatePeers(const LANPeerMap& discovered);

signals:
    void allPeersChanged();
    void friendPeersChanged();

private:
    void refilterFriends();
    // Takes the manager's current entry for userId (gone: forgotten unless connected).
    void updatePeer(const QString& userId);
    void store(const LANPeer& discovered);

    QPointer<LANServiceManager> m_manager;
    LANPeerMap m_allPeers;
    LANPeerMap m_friendPeers;
    QSet<QString> m_friendUserIds;
};
