#pragma once
// The sign-in and sign-out steps backed by the application's services: presence tracking and
// the incoming-ping listener start after every sign-in and stop at sign-out, and every
// sign-in binds the invitations sent to the user's address. Steps whose services do not
// exist yet keep the do-nothing defaults.
#include "accounts/SignInHooks.h"

#include <QPointer>

class IncomingMessageListener;
class PresenceManager;

class AppSignInHooks : public SignInHooks {
public:
    // Null: IncomingMessageListener::shared(), taken at each call.
    explicit AppSignInHooks(IncomingMessageListener* listener = nullptr);

    // The presence heartbeat (null: PresenceManager::shared(), taken at each call).
    void setPresence(PresenceManager* presence);

    QCoro::Task<> startPresenceTracking() override;
    void stopPresenceTracking() override;
    QCoro::Task<> startIncomingListener() override;
    void stopIncomingListener() override;
    // A fresh FriendRequestViewModel on the shared store and auth service.
    QCoro::Task<> processPendingInvites() override;

private:
    IncomingMessageListener* listener() const;
    PresenceManager* presence() const;

    bool m_useShared;
    QPointer<IncomingMessageListener> m_listener;
    bool m_useSharedPresence = true;
    QPointer<PresenceManager> m_presence;
};
