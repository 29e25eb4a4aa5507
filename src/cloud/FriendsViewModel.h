#pragma once
// The signed-in user's friends, kept in step with their friends entries: every change of
// the entries starts a pass that reads each friend's user document in order and publishes
// the whole list at its end. Only the newest pass publishes, so a slow older one never
// brings back a removed friend. Each owner makes its own instance. Main thread only.
#include "cloud/SignedInListener.h"
#include "model/Friend.h"
#include "platform/cloud/CloudStore.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class AuthService;

class FriendsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Friend> friends READ friends NOTIFY friendsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)

public:
    // Null: the shared store and auth service.
    explicit FriendsViewModel(CloudStore* db = nullptr, AuthService* auth = nullptr, QObject* parent = nullptr);
    ~FriendsViewModel() override;

    const QList<Friend>& friends() const { return m_friends; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    bool isListening() const { return m_listener.isActive(); }

    // A friend from the friend's user document and the entry's friend id, read at `readAt`
    // (now when invalid).
    static Friend makeFriend(const CloudDocumentSnapshot& userDocument, const QString& friendUserId,
                             const QDateTime& readAt = {});
    // The friends whose name contains `search` as typed, ignoring case; all of them, in
    // order, when the trimmed search is empty.
    static QList<Friend> filteredFriends(const QList<Friend>& friends, const QString& search);

    // Listens to the user's friends entries (a listener held before is removed first).
    virtual void startListening();
    virtual void stopListening();
    // One pass over the entries of one snapshot.
    virtual QCoro::Task<> fetchFriendDetails(QList<CloudDocumentSnapshot> entries);
    // Ends the friendship in both directions at once.
    virtual QCoro::Task<> removeFriend(Friend friendToRemove);

signals:
    void friendsChanged();
    void isLoadingChanged();
    void errorMessageChanged();

private:
    void setIsLoading(bool loading);
    void setErrorMessage(const QString& text);

    QList<Friend> m_friends;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    CloudStore* m_db;
    AuthService* m_auth;
    SignedInListener m_listener;
    quint64 m_latestPass = 0;
};
