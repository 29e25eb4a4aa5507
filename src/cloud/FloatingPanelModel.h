#pragma once
// What the floating friends panel shows and does: the first five friends of its own friends
// view model, and the one-click quick ping through its own messages view model. Each panel
// makes its own model, so a new panel starts with fresh view models. Main thread only.
#include "model/Friend.h"

#include <QList>
#include <QObject>
#include <QString>

class AuthService;
class FriendsViewModel;
class MessagesViewModel;

class FloatingPanelModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxFriends = 5;
    static inline const QString kQuickPing = QStringLiteral("Hey I am looking for you");

    // Null view models: new ones owned by this model; null auth: the shared service.
    explicit FloatingPanelModel(FriendsViewModel* friends = nullptr, MessagesViewModel* messages = nullptr,
                                AuthService* auth = nullptr, QObject* parent = nullptr);

    FriendsViewModel* friendsVM() const { return m_friends; }
    MessagesViewModel* messagesVM() const { return m_messages; }

    // The friends the panel pages through: the first five, in the view model's order.
    QList<Friend> shownFriends() const;
    static QList<Friend> firstFriends(const QList<Friend>& all);

    // When the panel is shown: the friends listener.
    void start();
    // A click on a friend's bubble: sends the quick ping when someone is signed in. Every
    // click starts its own send.
    void sendQuickPing(const Friend& to);

signals:
    void friendsChanged();

private:
    FriendsViewModel* m_friends;
    MessagesViewModel* m_messages;
    AuthService* m_auth;
};
