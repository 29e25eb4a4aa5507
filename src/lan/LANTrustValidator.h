#pragma once
// Decides who may hold an established local connection: a user whose id is in the
// signed-in user's friend list (users/<uid>/friends, field "friend_user_id"), kept current
// by a live listener; without one it is re-read when older than cacheTimeout when a
// handshake needs it. With an identity, the TLS peer of a handshake must also hold a key
// its claimed user published. The set drives the connection manager: whoever leaves it is
// disconnected (friendUserIdsChanged). A listener that ends with an error is attached
// again after a pause that doubles up to maxRestartDelayMs; the error is logged once per
// outage, and meanwhile handshakes are judged as without a listener.
//
// With kept friends, every list the cloud shows is kept in the profile; at a start the kept
// list stands until the cloud shows one, and while the cloud gives no answer to a handshake's
// read (no connection, or none within noAnswerMs) the kept list decides at once. A refusal
// is no list: nobody passes by it.
#include "lan/LANMessage.h"
#include "platform/cloud/CloudStore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LANIdentity;
class LANKeptFriends;
class LANPeerRegistry;

class LANTrustValidator : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // registry and identity may be null; clock gives now (for the cache's age).
    LANTrustValidator(CloudStore* store, LANPeerRegistry* registry, LANIdentity* identity, Clock clock = {},
                      QObject* parent = nullptr);
    ~LANTrustValidator() override;

    static LANTrustValidator* shared();

    const QSet<QString>& friendUserIds() const { return m_friendUserIds; }
    std::optional<QDateTime> lastRefresh() const { return m_lastRefresh; }
    bool isListening() const { return m_listenerRegistration.has_value(); }
    double cacheTimeout = 60.0;
    // The pause before the first restart of a failed listener, doubling up to the maximum.
    int restartDelayMs = 1000;
    int maxRestartDelayMs = 60000;
    // How long a handshake's read of the friend list waits for the cloud when a kept list
    // can decide instead.
    int noAnswerMs = 1000;

    // Keeps what the cloud shows of the friends, and lets the identity keep their keys.
    void setKeptFriends(LANKeptFriends* kept);

    // Listens to the friend list; a listener already held is removed first. Also
    // publishes this profile's key for the signed-in user (retried until it is stored).
    void startListening();
    // Removes the listener and forgets the set and lastRefresh (the next check reads the
    // list of whoever is signed in then); the publication stops.
    void stopListening();

    // While the listener runs and has delivered, the set answers without a read.
    QCoro::Task<bool> isFriend(QString userId);
    QCoro::Task<void> refreshFriendList();
    // peerKeyHash: SHA-256 of the TLS peer's public key; checked against the sender's
    // published keys (with an identity) after the cheaper checks passed.
    QCoro::Task<bool> validateHandshake(LANMessage message, QByteArray peerKeyHash = {});

signals:
    void friendUserIdsChanged(const QSet<QString>& ids);

private:
    void attach(const QString& uid);
    void handleListenerError(const CloudError& error);
    void restartListener();
    void apply(const CloudQuerySnapshot& snapshot);
    void useKeptList();
    // Reads the list: true when the cloud answered, false when it refused, no value when it
    // gave no answer (within noAnswerMs when `bounded`).
    QCoro::Task<std::optional<bool>> readFriendList(bool bounded);
    // The kept friends, for the signed-in user; null without any.
    LANKeptFriends* kept();
    QDateTime now() const;

    CloudStore* m_store;
    QPointer<LANPeerRegistry> m_registry;
    QPointer<LANIdentity> m_identity;
    LANKeptFriends* m_kept = nullptr; // not owned; outlives this
    Clock m_clock;
    QSet<QString> m_friendUserIds;
    std::optional<CloudListenerRegistration> m_listenerRegistration;
    std::optional<QDateTime> m_lastRefresh;
    // The user whose list the listener follows while it should run (also while it waits
    // for a restart); empty once stopped.
    QString m_listeningUid;
    QTimer m_restart;
    int m_nextRestartMs = 0;
    bool m_errorLogged = false;
};
