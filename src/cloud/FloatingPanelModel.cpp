/*
 * Backs the floating friends panel by holding a friends view model and a messages view model,
 * building owned ones (parented to this object) when none are passed. The friends view model's
 * change signal is forwarded as this object's own, so the panel can re-read shownFriends(), which
 * keeps at most kMaxFriends entries. Calling start() begins the friends listener. A click on a
 * friend's bubble runs sendQuickPing, which composes a fixed casual ping from the signed-in user
 * and hands it to the messages view model.
 */
#include "cloud/FloatingPanelModel.h"

#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "platform/auth/AuthService.h"

FloatingPanelModel::FloatingPanelModel(FriendsViewModel* friends, MessagesViewModel* messages,
                                       AuthService* auth, QObject* parent)
    : QObject(parent)
    , m_friends(friends ? friends : new FriendsViewModel(nullptr, nullptr, this))
    , m_messages(messages ? messages : new MessagesViewModel(this))
    , m_auth(auth)
{
    connect(m_friends, &FriendsViewModel::friendsChanged, this, &FloatingPanelModel::friendsChanged);
}

QList<Friend> FloatingPanelModel::firstFriends(const QList<Friend>& all)
{
    return all.size() > kMaxFriends ? all.mid(0, kMaxFriends) : all;
}

QList<Friend> FloatingPanelModel::shownFriends() const
{
    return firstFriends(m_friends->friends());
}

void FloatingPanelModel::start()
{
    m_friends->startListening();
}

void FloatingPanelModel::sendQuickPing(const Friend& to)
{
    m_messages->setIsSending(true);
    m_messages->setLastDeliveryMethod(std::nullopt);
    AuthService* auth = m_auth ? m_auth : AuthService::shared();
    const std::optional<User> user = auth ? auth->currentUser() : std::nullopt;
    // With nobody signed in, the sending flag raised above is lowered again so the panel is not
    // left busy; the cleared delivery method stays cleared.
    if (!user) {
        m_messages->setIsSending(false);
        return;
    }
    // The view model reports the outcome (a toast the panel does not show).
    auto sending =
        m_messages->sendMessage(to, PingRequest::compose(kQuickPing, PingUrgencyMode::casual, PingEffect::none, user->uid));
    Q_UNUSED(sending);
}
