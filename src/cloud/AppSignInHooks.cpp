#include "cloud/AppSignInHooks.h"

#include "arrival/IncomingMessageListener.h"
#include "cloud/FriendRequestViewModel.h"
#include "cloud/PresenceManager.h"

AppSignInHooks::AppSignInHooks(IncomingMessageListener* listener) : m_useShared(!listener), m_listener(listener) {}

void AppSignInHooks::setPresence(PresenceManager* presence)
{
    m_useSharedPresence = !presence;
    m_presence = presence;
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
    co_await std::move(binding);
}
