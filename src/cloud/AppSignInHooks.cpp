#include "cloud/AppSignInHooks.h"

#include "arrival/IncomingMessageListener.h"
#include "cloud/FriendRequestViewModel.h"

AppSignInHooks::AppSignInHooks(IncomingMessageListener* listener) : m_useShared(!listener), m_listener(listener) {}

IncomingMessageListener* AppSignInHooks::listener() const
{
    return m_useShared ? IncomingMessageListener::shared() : m_listener.data();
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
