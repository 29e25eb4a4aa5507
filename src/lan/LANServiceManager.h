#pragma once
// Makes this instance visible on the local network as a DNS-SD service, accepts TCP
// connections on it, and finds the other running instances.
#include "lan/LANPeer.h"
#include "platform/dnssd/DnsSd.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class LANListener;
class QTcpSocket;

class LANServiceManager : public QObject {
    Q_OBJECT
public:
    static inline const QString serviceType = QStringLiteral("_talvek._tcp");
    static inline const QString serviceNamePrefix = QStringLiteral("talvek-");
    static constexpr int retryDelayMs = 5000;
    static constexpr int refreshDelayMs = 500;

    struct Options {
        // Where the TCP server listens; any port of every address by default.
        QHostAddress listenAddress = QHostAddress::Any;
        quint16 listenPort = 0;
        int retryDelayMs = LANServiceManager::retryDelayMs;
        int refreshDelayMs = LANServiceManager::refreshDelayMs;
    };

    explicit LANServiceManager(dnssd::Backend* backend, QObject* parent = nullptr);
    LANServiceManager(dnssd::Backend* backend, const Options& options, QObject* parent = nullptr);
    ~LANServiceManager() override;

    // The one instance of the application, over Avahi.
    static LANServiceManager* shared();
    // That instance when something has made it, else null; never makes it (so never starts
    // the Avahi client).
    static LANServiceManager* existingShared();

    bool isAdvertising() const { return m_isAdvertising; }
    bool isBrowsing() const { return m_isBrowsing; }
    // The other instances seen, keyed by the user id taken from their service name.
    const LANPeerMap& discoveredPeers() const { return m_discoveredPeers; }
    std::optional<quint16> listenerPort() const { return m_listenerPort; }
    // The local discovery service (the Avahi daemon) cannot be reached: why this instance is
    // not discoverable. Set when the listener or browser waits for it, cleared once either
    // is ready and by stop().
    bool isDiscoveryServiceDown() const { return m_discoveryServiceDown; }
    std::optional<QString> currentUserId() const { return m_currentUserId; }
    std::optional<QString> currentUserName() const { return m_currentUserName; }

    // Called for every accepted connection with the socket and a placeholder peer
    // (id, user id and service name "unknown", the remote endpoint, this instance's
    // version). The socket is a QSslSocket whose TLS handshake has not started. The
    // receiver owns it from then on (it has no parent). Without a receiver the connection
    // is closed.
    using ConnectionHandler = std::function<void(QTcpSocket* socket, const LANPeer& placeholder)>;
    ConnectionHandler onConnectionAccepted;

    void start(const QString& userId, const QString& userName);
    void stop();
    void refresh();

    // Where the services claiming a user were resolved: every current sighting's address and
    // port, of "talvek-<id>" and of its renamed forms ("talvek-<id> #2"), in the order the
    // services were first seen.
    QList<QPair<QHostAddress, quint16>> resolvedAddresses(const QString& userId) const;
    // Whether a current service claims the user (a lookup: a stranger's service costs no scan).
    bool isClaimed(const QString& userId) const { return m_claims.contains(userId); }
    // The user a discovered id claims to be: the id without a rename suffix (" #2").
    static QString claimedUserId(const QString& userId);

    // The application's version (which the program sets to the build's; the build's when
    // none is set), or "1.0" when there is none.
    static QString appVersion();
    // The user id in a service instance name: the name without its "talvek-" prefix.
    static QString userIdFromServiceName(const QString& name);

signals:
    void isAdvertisingChanged(bool advertising);
    void isBrowsingChanged(bool browsing);
    void discoveredPeersChanged(const LANPeerMap& peers);
    // One entry of discoveredPeers was stored, changed or removed (also emitted with
    // discoveredPeersChanged, which follows every change; all entries went when the map is empty).
    void discoveredPeerChanged(const QString& userId);
    void listenerPortChanged();
    void discoveryServiceDownChanged(bool down);
    // A sighting of another user's service was added or changed (also when the stored
    // peer stays the same).
    void peerSighted(const QString& userId);

private:
    void startAdvertising(const QString& userId, const QString& userName);
    void handleListenerState(LANListener* from, dnssd::State state, const dnssd::Error& error);
    void handleNewConnection(QTcpSocket* socket);
    void stopAdvertising();
    void startBrowsing();
    void handleBrowserState(dnssd::Browser* from, dnssd::State state, const dnssd::Error& error);
    void handleBrowseResultsChanged(const QList<dnssd::BrowseChange>& changes);
    void handlePeerFound(const dnssd::ServiceResult& result, bool changed);
    void handlePeerRemoved(const dnssd::ServiceResult& result);
    void stopBrowsing();

    bool isOwnService(const dnssd::ServiceResult& result) const;
    void setAdvertising(bool on);
    void setBrowsing(bool on);
    void setListenerPort(std::optional<quint16> port);
    void setDiscoveryServiceDown(bool down);
    void setDiscoveredPeers(const LANPeerMap& peers);
    void forgetPeers();

    dnssd::Backend* m_backend;
    Options m_options;
    bool m_isAdvertising = false;
    bool m_isBrowsing = false;
    bool m_discoveryServiceDown = false;
    LANPeerMap m_discoveredPeers;
    std::optional<quint16> m_listenerPort;
    LANListener* m_listener = nullptr;
    dnssd::Browser* m_browser = nullptr;
    std::optional<QString> m_currentUserId;
    std::optional<QString> m_currentUserName;
    // Every current sighting of each service (per interface and protocol), by name.
    QHash<QString, QList<dnssd::ServiceResult>> m_sightings;
    QHash<QString, quint64> m_firstSeen; // when each of those was first seen, as a count
    quint64 m_seenCount = 0;
    // The services claiming each user, by key, in the order they were first seen.
    QHash<QString, QList<QString>> m_claims;
};
