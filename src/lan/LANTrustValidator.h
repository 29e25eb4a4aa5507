#pragma once
// Decides who may hold an established local connection: a user whose id is in the
// signed-in user's friend list (users/<uid>/friends, field "friend_user_id"), kept current
// by a live listener and re-read when older than cacheTimeout when a handshake needs it.
// With an authenticator, a handshake must also carry a valid proof of its sender.
#include "lan/LANMessage.h"
#include "platform/cloud/CloudStore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class HandshakeAuthenticator;
class LANPeerRegistry;

class LANTrustValidator : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // registry and authenticator may be null; clock gives now (for the cache's age).
    LANTrustValidator(CloudStore* store, LANPeerRegistry* registry, HandshakeAuthenticator* authenticator,
                      Clock clock = {}, QObject* parent = nullptr);
    ~LANTrustValidator() override;

    static LANTrustValidator* shared();

    const QSet<QString>& friendUserIds() const { return m_friendUserIds; }
    std::optional<QDateTime> lastRefresh() const { return m_lastRefresh; }
    bool isListening() const { return m_listenerRegistration.has_value(); }
    double cacheTimeout = 60.0;

    // Listens to the friend list; a listener already held is removed first. Also
    // publishes this instance's handshake key for the signed-in user.
    void startListening();
    // Removes the listener; the set and lastRefresh stay.
    void stopListening();

    QCoro::Task<bool> isFriend(QString userId);
    QCoro::Task<void> refreshFriendList();
    // extras: the handshake's JSON object (its proof keys); ownId: this instance's user.
    QCoro::Task<bool> validateHandshake(LANMessage message, QJsonObject extras = {}, QString ownId = {});

signals:
    void friendUserIdsChanged(const QSet<QString>& ids);

private:
    void apply(const CloudQuerySnapshot& snapshot);
    QDateTime now() const;

    CloudStore* m_store;
    QPointer<LANPeerRegistry> m_registry;
    HandshakeAuthenticator* m_authenticator;
    Clock m_clock;
    QSet<QString> m_friendUserIds;
    std::optional<CloudListenerRegistration> m_listenerRegistration;
    std::optional<QDateTime> m_lastRefresh;
};
