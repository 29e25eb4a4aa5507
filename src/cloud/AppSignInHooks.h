#pragma once
// The sign-in and sign-out steps backed by the application's services: the incoming-ping
// listener starts after every sign-in and stops at sign-out, and every sign-in binds the
// invitations sent to the user's address. Steps whose services do not
// exist yet keep the do-nothing defaults.
#include "accounts/SignInHooks.h"

#include <QPointer>

class IncomingMessageListener;

class AppSignInHooks : public SignInHooks {
public:
    // Null: IncomingMessageListener::shared(), taken at each call.
    explicit AppSignInHooks(IncomingMessageListener* listener = nullptr);

    QCoro::Task<> startIncomingListener() override;
    void stopIncomingListener() override;
    // A fresh FriendRequestViewModel on the shared store and auth service.
    QCoro::Task<> processPendingInvites() override;

private:
    IncomingMessageListener* listener() const;

    bool m_useShared;
    QPointer<IncomingMessageListener> m_listener;
};
