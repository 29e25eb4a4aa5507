/*
 * Implements the sign-in hooks by forwarding each step to a listener, presence manager,
 * preferences and service manager. Each of these is either injected or, when null was passed,
 * looked up through its shared instance at each call. An injected object is held by QPointer, so
 * once it is destroyed the pointer reads null and the hook does nothing. The local-network start,
 * stop and key withdrawal run the stored routines only when they are set.
 */
#include "cloud/AppSignInHooks.h"

#include "arrival/IncomingMessageListener.h"
#include "cloud/FriendRequestViewModel.h"
#include "cloud/PresenceManager.h"
#include "lan/LANServiceManager.h"
#include "model/UserPreferences.h"

// A null listener selects the shared instance; a non-null one is used only while it lives.
AppSignInHooks::AppSignInHooks(IncomingMessageListener* listener) : m_useShared(!listener), m_listener(listener) {}

void AppSignInHooks::setPresence(PresenceManager* presence)
{
    m_useSharedPresence = !presence;
    m_presence = presence;
}

void AppSignInHooks::setLocalNetwork(UserPreferences* preferences, LANServiceManager* service)
{
    m_useSharedPreferences = !preferences;
    m_preferences = preferences;
    m_useSharedService = !service;
    m_service = service;
}

IncomingMessageListener* AppSignInHooks::listener() const
{
    return m_useShared ? IncomingMessageListener::shared() : m_listener.data();
}

PresenceManager* AppSignInHooks::presence() const
{
    return m_useSharedPresence ? PresenceManager::shared() : m_presence.data();
}

QCoro::Task<> AppSignInHooks::startPresenceTracking()
{
    if (PresenceManager* p = presence())
        p->startTracking();
    // Starting is synchronous, so the task completes as soon as tracking has been started.
    co_return;
}

void AppSignInHooks::stopPresenceTracking()
{
    if (PresenceManager* p = presence())
        p->stopTracking();
}

QCoro::Task<> AppSignInHooks::startIncomingListener()
{
    if (IncomingMessageListener* l = listener())
        l->startListening();
    co_return;
}

void AppSignInHooks::stopIncomingListener()
{
    if (IncomingMessageListener* l = listener())
        l->stopListening();
}

QCoro::Task<> AppSignInHooks::processPendingInvites()
{
    FriendRequestViewModel requests;
    auto binding = requests.processPendingInvites();
    // The view model is a local, so it lives until the invite processing it started has finished.
    co_await std::move(binding);
}

bool AppSignInHooks::lanEnabled()
{
    // Missing preferences count as local network disabled.
    UserPreferences* p = m_useSharedPreferences ? UserPreferences::shared() : m_preferences.data();
    return p && p->lanEnabled();
}

bool AppSignInHooks::lanIsAdvertising()
{
    LANServiceManager* s = m_useSharedService ? LANServiceManager::shared() : m_service.data();
    return s && s->isAdvertising();
}

void AppSignInHooks::startLANServices()
{
    if (m_routines.startLANServices)
        m_routines.startLANServices();
}

void AppSignInHooks::stopLANServices()
{
    if (m_routines.stopLANServices)
        m_routines.stopLANServices();
}

void AppSignInHooks::withdrawLANKey()
{
    if (m_routines.withdrawLANKey)
        m_routines.withdrawLANKey();
}
