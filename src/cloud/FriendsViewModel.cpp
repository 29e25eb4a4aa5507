/*
 * Keeps the signed-in user's friend list. A listener on the user's friends collection delivers
 * entry snapshots. Each snapshot starts a pass that reads every friend's user document in turn and
 * builds Friend values stamped with their read time. Only the newest pass publishes its list.
 * Removal deletes the friendship in both directions, and the list then changes only through a
 * later listener pass.
 */
#include "cloud/FriendsViewModel.h"

#include "platform/auth/AuthService.h"
#include "platform/cloud/CloudClock.h"
#include "platform/cloud/FriendsCollection.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/log/Log.h"

#include <QPointer>

// Null store or auth means the shared ones; the listener's snapshots feed fetchFriendDetails.
FriendsViewModel::FriendsViewModel(CloudStore* db, AuthService* auth, QObject* parent)
    : QObject(parent),
      m_db(db ? db : CloudStore::shared()),
      m_auth(auth ? auth : AuthService::shared()),
      m_listener({[this](bool loading) { setIsLoading(loading); },
                  [this](const QString& text) { setErrorMessage(text); },
                  [this](const QList<CloudDocumentSnapshot>& entries) { fetchFriendDetails(entries); }})
{
}

FriendsViewModel::~FriendsViewModel()
{
    stopListening();
}

void FriendsViewModel::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void FriendsViewModel::setErrorMessage(const QString& text)
{
    m_errorMessage = text;
    emit errorMessageChanged();
}

Friend FriendsViewModel::makeFriend(const CloudDocumentSnapshot& userDocument, const QString& friendUserId,
                                    const QDateTime& readAt)
{
    const userscollection::UserDocument u = userscollection::UserDocument::read(userDocument.data());
    Friend f;
    f.id = userDocument.documentId();
    f.name = u.friendName();
    f.avatarURL = u.avatarUrl;
    f.userId = friendUserId;
    f.lastSeen = u.lastSeen;
    f.status = u.status;
    f.lastPing = u.lastPing;
    f.isDND = u.friendIsDnd();
    f.isOnline = u.friendIsOnline();
    // The read time stamped here is what FriendPresence measures ping age against, so presence
    // reflects when the document was read, not when it is drawn.
    f.readAt = readAt.isValid() ? readAt : cloudclock::nowDateTime();
    return f;
}

QList<Friend> FriendsViewModel::filteredFriends(const QList<Friend>& friends, const QString& search)
{
    // Only the emptiness check trims: a search of " ann" still needs the leading space in the name
    // to match, matched case-insensitively.
    if (search.trimmed().isEmpty())
        return friends;
    QList<Friend> out;
    for (const Friend& f : friends) {
        if (!f.name.isEmpty() && f.name.contains(search, Qt::CaseInsensitive))
            out.append(f);
    }
    return out;
}

void FriendsViewModel::startListening()
{
    m_listener.start(
        m_db, m_auth,
        [](const QString& uid) { return friendscollection::collection(uid); }, this);
}

void FriendsViewModel::stopListening()
{
    m_listener.stop();
}

QCoro::Task<> FriendsViewModel::fetchFriendDetails(QList<CloudDocumentSnapshot> entries)
{
    // Example: pass 1 is still awaiting reads when a snapshot starts pass 2; when pass 1 ends,
    // m_latestPass is 2, so pass 1's list is dropped.
    const quint64 pass = ++m_latestPass;
    QPointer<FriendsViewModel> self(this);
    CloudStore* db = m_db;
    QList<Friend> list;
    for (const CloudDocumentSnapshot& entry : entries) {
        const std::optional<QString> friendUserId = friendscollection::FriendEntry::read(entry.data()).friendUserId;
        if (!friendUserId)
            continue;
        auto reading = db->getDocument(userscollection::document(*friendUserId));
        const CloudResult<CloudDocumentSnapshot> user = co_await std::move(reading);
        if (!self)
            co_return;
        // A friend whose read fails is logged and left out of this pass's list rather than failing
        // the whole pass.
        if (!user) {
            logLine(QStringLiteral("Error fetching friend details: ") + user.error().toString());
            continue;
        }
        // Entries pointing at a user document that does not exist are dropped silently.
        if (!user->exists())
            continue;
        list.append(makeFriend(user.value(), *friendUserId));
    }
    if (pass != m_latestPass)
        co_return; // a newer snapshot's pass publishes instead
    m_friends = list;
    emit friendsChanged();
}

QCoro::Task<> FriendsViewModel::removeFriend(Friend friendToRemove)
{
    const std::optional<User> user = m_auth->currentUser();
    if (!user) {
        setErrorMessage(QStringLiteral("Not logged in"));
        co_return;
    }
    // Both users' entries are deleted in one batch, so the friendship cannot be left in one
    // direction only.
    CloudWriteBatch batch;
    batch.deleteDocument(friendscollection::document(user->uid, friendToRemove.userId))
        .deleteDocument(friendscollection::document(friendToRemove.userId, user->uid));
    QPointer<FriendsViewModel> self(this);
    auto committing = m_db->commit(batch);
    const CloudResult<void> committed = co_await std::move(committing);
    // Success changes nothing here; the list shrinks only when the listener's next snapshot is
    // fetched and published.
    if (self && !committed)
        setErrorMessage(QStringLiteral("Failed to remove friend: ") + committed.error().localizedDescription());
}
