#pragma once
// The sign-in and sign-out steps backed by the application's services: presence tracking and
// the incoming-ping listener start after every sign-in and stop at sign-out, and every
// sign-in binds the invitations sent to the user's address; the local-network switch and
// the service manager's advertising state decide whether a sign-in starts the local-network
// services, through the application's own start and stop routines. The embedded default
// keeps no Google client session, so its sign-out has nothing to do.
#include "accounts/SignInHooks.h"

#include <QPointer>

#include <functional>

class IncomingMessageListener;
class PresenceManager;
class LANServiceManager;
class UserPreferences;

class AppSignInHooks : public SignInHooks {
public:
    // The application's local-network routines (empty: nothing to run).
    struct Routines {
        std::function<void()> startLANServices;
        std::function<void()> stopLANServices;
        std::function<void()> withdrawLANKey;
    };

    // Null: IncomingMessageListener::shared(), taken at each call.
    explicit AppSignInHooks(IncomingMessageListener* listener = nullptr);

    // The presence heartbeat (null: PresenceManager::shared(), taken at each call).
    void setPresence(PresenceManager* presence);

    QCoro::Task<> startPresenceTracking() override;
    void stopPresenceTracking() override;
    void setRoutines(Routines routines) { m_routines = std::move(routines); }
    // The switch and the service manager (null: the shared ones, taken at each call).
    void setLocalNetwork(UserPreferences* preferences, LANServiceManager* service);

    QCoro::Task<> startIncomingListener() override;
    void stopIncomingListener() override;
    // A fresh FriendRequestViewModel on the shared store and auth service.
    QCoro::Task<> processPendingInvites() override;

    bool lanEnabled() override;
    bool lanIsAdvertising() override;
    void startLANServices() override;
    void stopLANServices() override;
    void withdrawLANKey() override;

    void signOutGoogleClient() override {}

private:
    IncomingMessageListener* listener() const;
    PresenceManager* presence() const;

    bool m_useShared;
    QPointer<IncomingMessageListener> m_listener;
    bool m_useSharedPresence = true;
    QPointer<PresenceManager> m_presence;
    Routines m_routines;
    bool m_useSharedPreferences = true;
    QPointer<UserPreferences> m_preferences;
    bool m_useSharedService = true;
    QPointer<LANServiceManager> m_service;
};
