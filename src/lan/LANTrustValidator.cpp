/*
 * Keeps the signed-in user's set of friend ids current and judges incoming handshakes against it.
 * startListening attaches a snapshot listener on the friends collection, and each delivery goes
 * through apply, which stores the set, stamps lastRefresh, updates the kept friends and the
 * registry, and emits friendUserIdsChanged. A listener error removes the registration and arms the
 * single-shot restart timer with a doubling pause. restartListener reattaches only for the same
 * user while they are still signed in. Without a delivering listener, isFriend re-reads a stale
 * list and falls back to the kept list when the cloud gives no answer; validateHandshake then asks
 * the identity for key proof.
 */
#include "lan/LANTrustValidator.h"

#include "lan/LANCloudAnswer.h"
#include "lan/LANIdentity.h"
#include "lan/LANKeptFriends.h"
#include "lan/LANPeerRegistry.h"
#include "platform/cloud/FriendsCollection.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/log/Log.h"

namespace {

const QString kLog = QStringLiteral("LANTrustValidator: ");

// Both the live listener and the one-off read use this same collection reference under the user's
// document.
CloudCollectionRef friendsOf(const QString& uid)
{
    return CloudStore::document(userscollection::path(uid)).collection(friendscollection::kCollection);
}

} // namespace

LANTrustValidator::LANTrustValidator(CloudStore* store, LANPeerRegistry* registry, LANIdentity* identity,
                                     Clock clock, QObject* parent)
    : QObject(parent), m_store(store), m_registry(registry), m_identity(identity),
      m_clock(std::move(clock))
{
    // Single-shot, so each error arms exactly one restart; handleListenerError chooses each pause.
    m_restart.setSingleShot(true);
    connect(&m_restart, &QTimer::timeout, this, &LANTrustValidator::restartListener);
}

LANTrustValidator::~LANTrustValidator()
{
    // Removing the registration stops further snapshot callbacks after this object is gone.
    if (m_listenerRegistration)
        m_listenerRegistration->remove();
}

LANTrustValidator* LANTrustValidator::shared()
{
    // Built once, on the first call, from the other shared instances; the kept friends are set
    // before anyone can start listening.
    static LANTrustValidator* instance = [] {
        auto* v = new LANTrustValidator(CloudStore::shared(), LANPeerRegistry::shared(), LANIdentity::shared());
        v->setKeptFriends(LANKeptFriends::shared());
        return v;
    }();
    return instance;
}

void LANTrustValidator::setKeptFriends(LANKeptFriends* kept)
{
    m_kept = kept;
    // The identity gets the same kept store so it can keep friends' keys too.
    if (m_identity)
        m_identity->setKeptFriends(kept);
}

LANKeptFriends* LANTrustValidator::kept()
{
    if (!m_kept)
        return nullptr;
    // Points the kept list at whoever is signed in on every access, so a change of user is
    // followed without a separate hook.
    m_kept->setOwner(m_store->signedInUser().uid);
    return m_kept;
}

QDateTime LANTrustValidator::now() const
{
    // An injected clock lets a caller fix the cache's age; otherwise it uses UTC now.
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

void LANTrustValidator::startListening()
{
    const QString uid = m_store->signedInUser().uid;
    // The early return leaves any listener that is already running untouched.
    if (uid.isEmpty()) {
        logLine(kLog + QStringLiteral("Not logged in"));
        return;
    }
    // One listener at a time: a second start does not leave the first one running.
    stopListening();
    m_listeningUid = uid;
    // Each start resets the backoff to the first pause and allows the next outage to be logged
    // again.
    m_nextRestartMs = restartDelayMs;
    m_errorLogged = false;
    // stopListening has just cleared lastRefresh, so a non-empty kept list is installed at once
    // and stands until the first delivery replaces it.
    useKeptList();
    attach(uid);
    if (m_identity)
        m_identity->startPublishing(uid);
}

void LANTrustValidator::attach(const QString& uid)
{
    // The callback can fire after destruction; the guard turns late deliveries into no-ops.
    QPointer<LANTrustValidator> self(this);
    m_listenerRegistration = m_store->addSnapshotListener(
        friendsOf(uid),
        [self](const CloudResult<CloudQuerySnapshot>& r) {
            if (!self)
                return;
            if (!r.ok()) {
                self->handleListenerError(r.error());
                return;
            }
            // Delivering again: the next outage starts from the first pause and is logged.
            self->m_nextRestartMs = self->restartDelayMs;
            self->m_errorLogged = false;
            self->apply(r.value());
            logLine(kLog + QStringLiteral("Updated friends list (") + QString::number(self->m_friendUserIds.size())
                    + QStringLiteral(" friends)"));
        },
        this);
}

void LANTrustValidator::handleListenerError(const CloudError& error)
{
    if (!m_errorLogged) {
        m_errorLogged = true;
        logLine(kLog + QStringLiteral("Error listening for friends - ") + error.toString());
    }
    // The listener has ended: until it is back, the set ages like one without a listener.
    if (m_listenerRegistration) {
        m_listenerRegistration->remove();
        m_listenerRegistration.reset();
    }
    // After stopListening the uid is empty, so no restart is scheduled.
    if (m_listeningUid.isEmpty())
        return;
    m_restart.start(m_nextRestartMs);
    // The current pause is used now and doubled for the next one. With 1000 and 60000, the pauses
    // run 1000, 2000, 4000 … 32000, then 60000 instead of 64000. qMax(…,1) keeps a zero pause from
    // staying zero (0 becomes 2). The cap is never below restartDelayMs.
    m_nextRestartMs = qMin(qMax(m_nextRestartMs, 1) * 2, qMax(maxRestartDelayMs, restartDelayMs));
}

void LANTrustValidator::restartListener()
{
    // Only for the user it was started for, while still signed in.
    if (m_listeningUid.isEmpty() || m_listenerRegistration || m_store->signedInUser().uid != m_listeningUid)
        return;
    attach(m_listeningUid);
}

void LANTrustValidator::stopListening()
{
    // Stopping the timer keeps a pending restart from firing after the stop.
    m_restart.stop();
    m_listeningUid.clear();
    if (m_listenerRegistration) {
        m_listenerRegistration->remove();
        m_listenerRegistration.reset();
    }
    if (m_identity)
        m_identity->stopPublishing();
    // Whoever signs in next is judged by their own friend list, read afresh.
    m_lastRefresh.reset();
    // Emits only when the set actually shrinks to empty, not when it was already empty.
    if (!m_friendUserIds.isEmpty()) {
        m_friendUserIds.clear();
        emit friendUserIdsChanged(m_friendUserIds);
    }
}

void LANTrustValidator::useKeptList()
{
    LANKeptFriends* k = kept();
    // The kept list is skipped once a cloud list has arrived, or when it is empty. lastRefresh
    // stays unset here, so the kept set never counts as fresh.
    if (!k || m_lastRefresh || k->friendIds().isEmpty())
        return;
    // Until the cloud shows the list (it may be unreachable), the kept one stands.
    m_friendUserIds = k->friendIds();
    if (m_registry)
        m_registry->setFriendUserIds(m_friendUserIds);
    logLine(kLog + QStringLiteral("Using the kept friends list (") + QString::number(m_friendUserIds.size())
            + QStringLiteral(" friends)"));
    emit friendUserIdsChanged(m_friendUserIds);
}

void LANTrustValidator::apply(const CloudQuerySnapshot& snapshot)
{
    QSet<QString> ids;
    for (const CloudDocumentSnapshot& d : snapshot.documents()) {
        // Documents without a readable friend_user_id are skipped, and duplicate ids collapse in
        // the set.
        if (const auto id = friendscollection::FriendEntry::read(d.data()).friendUserId)
            ids.insert(*id);
    }
    if (LANKeptFriends* k = kept())
        k->setFriends(ids);
    m_friendUserIds = ids;
    // lastRefresh is stamped only from cloud data, never from the kept list.
    m_lastRefresh = now();
    if (m_registry)
        m_registry->setFriendUserIds(ids);
    emit friendUserIdsChanged(ids);
}

QCoro::Task<void> LANTrustValidator::refreshFriendList()
{
    // The outcome (answered, refused or no answer) is discarded, and the read is unbounded.
    QCoro::Task<std::optional<bool>> reading = readFriendList(false);
    co_await reading;
}

QCoro::Task<std::optional<bool>> LANTrustValidator::readFriendList(bool bounded)
{
    const QString uid = m_store->signedInUser().uid;
    if (uid.isEmpty()) {
        logLine(kLog + QStringLiteral("Not logged in"));
        co_return std::nullopt;
    }
    QPointer<LANTrustValidator> self(this);
    QCoro::Task<std::optional<CloudResult<CloudQuerySnapshot>>> reading =
        lancloud::answerWithin(m_store->getDocuments(CloudQuery(friendsOf(uid))), bounded ? noAnswerMs : -1);
    const std::optional<CloudResult<CloudQuerySnapshot>> r = co_await reading;
    // A validator destroyed while waiting reports a refusal, so no fallback runs.
    if (!self)
        co_return false;
    if (!r) {
        logLine(kLog + QStringLiteral("No answer to the friend list in time"));
        co_return std::nullopt;
    }
    if (!r->ok()) {
        logLine(kLog + QStringLiteral("Error refreshing friend list - ") + r->error().toString());
        // Unavailable counts as no answer so the kept list may decide. Any other error is a
        // refusal and denies.
        if (r->error().code() == CloudError::Code::Unavailable)
            co_return std::nullopt;
        co_return false;
    }
    apply(r->value());
    co_return true;
}

QCoro::Task<bool> LANTrustValidator::isFriend(QString userId)
{
    // A running listener keeps the set current: nobody's handshake costs a read then.
    const bool live = isListening() && m_lastRefresh;
    // With cacheTimeout 60.0 the limit is 60000 ms: a list read 59 s ago is used, while one read
    // 61 s ago is re-read. A listener that has not delivered yet does not count as live.
    const bool fresh = live || (m_lastRefresh && m_lastRefresh->msecsTo(now()) <= qint64(cacheTimeout * 1000.0));
    if (!fresh) {
        QPointer<LANTrustValidator> self(this);
        // A kept friend is not held past noAnswerMs by a cloud slow to answer.
        LANKeptFriends* k = kept();
        // Only a kept friend's read is bounded by noAnswerMs; for anyone else the kept list could
        // not pass them anyway.
        const bool keptFriend = k && k->isFriend(userId);
        QCoro::Task<std::optional<bool>> refreshing = readFriendList(keptFriend);
        const std::optional<bool> answered = co_await refreshing;
        if (!self)
            co_return false;
        // Without a kept list, no answer falls through to the set as it stands.
        if (!answered) {
            // No answer: the kept list decides (and stands as the set until the cloud shows one).
            k = kept();
            if (k) {
                useKeptList();
                co_return k->isFriend(userId);
            }
        } else if (!*answered) {
            co_return false;
        }
    }
    // After a successful read, apply has already replaced the set.
    co_return m_friendUserIds.contains(userId);
}

QCoro::Task<bool> LANTrustValidator::validateHandshake(LANMessage message, QByteArray peerKeyHash)
{
    const auto* content = message.payload.asHandshakeContent();
    if (!content) {
        logLine(kLog + QStringLiteral("Invalid handshake payload"));
        co_return false;
    }
    // The claimed user id must match the message's sender id.
    if (content->firebaseUserId != message.senderId) {
        logLine(kLog + QStringLiteral("Sender ID mismatch in handshake"));
        co_return false;
    }
    const QString id = content->firebaseUserId;
    QPointer<LANTrustValidator> self(this);
    QCoro::Task<bool> checking = isFriend(id);
    const bool isFriendId = co_await checking;
    if (!self)
        co_return false;
    if (!isFriendId) {
        logLine(kLog + QStringLiteral("Rejected handshake from non-friend ") + id);
        co_return false;
    }
    // Without an identity, being a friend alone admits the peer.
    if (m_identity) {
        // Only a friend's claim is worth a read: the TLS peer must hold a key that friend published.
        QCoro::Task<bool> verifying = m_identity->isPublishedKey(id, peerKeyHash);
        const bool proven = co_await verifying;
        if (!self)
            co_return false;
        if (!proven) {
            logLine(kLog + QStringLiteral("Unverified handshake from ") + id);
            co_return false;
        }
    }
    co_return true;
}
