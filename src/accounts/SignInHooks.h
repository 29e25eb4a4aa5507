#pragma once
// The steps of other subsystems that a sign-in ends with and a sign-out runs: presence, the
// incoming-ping listener, pending invitations, the local-network services and the Google
// sign-in client. Every default does nothing, so the accounts work (and test) alone; the
// application installs an implementation that calls the real services.
#include <qcoro/qcorotask.h>

class SignInHooks {
public:
    virtual ~SignInHooks() = default;

    // PresenceManager: start tracking; stop tracking (which writes the user offline).
    virtual QCoro::Task<> startPresenceTracking() { co_return; }
    virtual void stopPresenceTracking() {}

    // IncomingMessageListener: start and stop listening for the signed-in user.
    virtual QCoro::Task<> startIncomingListener() { co_return; }
    virtual void stopIncomingListener() {}

    // A new FriendRequestViewModel's processPendingInvites(), awaited.
    virtual QCoro::Task<> processPendingInvites() { co_return; }

    // The local-network switch, whether the service manager is advertising, and the
    // application's start and stop routines of the local-network services.
    virtual bool lanEnabled() { return false; }
    virtual bool lanIsAdvertising() { return false; }
    virtual void startLANServices() {}
    virtual void stopLANServices() {}
    // Takes the signed-in user's local-network key out of their document; run at sign-out
    // while the user is still signed in.
    virtual void withdrawLANKey() {}

    // The Google sign-in client's own sign-out.
    virtual void signOutGoogleClient() {}
};
