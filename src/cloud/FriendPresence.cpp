/*
 * Works out a friend's presence in three steps: first the age of the last ping, measured to the
 * time the document was read (else `now`, else the cloud clock); then the stored status text; then
 * that age alone. It also maps each status to its display text.
 */
#include "cloud/FriendPresence.h"

#include "platform/cloud/CloudClock.h"

namespace FriendPresence {

PresenceManager::UserStatus status(const Friend& f, const QDateTime& now)
{
    using S = PresenceManager::UserStatus;
    std::optional<qint64> ageMs;
    if (f.lastPing && f.lastPing->isValid()) {
        const QDateTime at = f.readAt && f.readAt->isValid() ? *f.readAt
                             : now.isValid()                 ? now
                                                             : cloudclock::nowDateTime();
        ageMs = f.lastPing->msecsTo(at);
    }
    // Example: a ping at 0 ms read at 130 000 ms is 130 000 old, which is at least 120 000, so the
    // friend is offline even when the status says online.
    if (ageMs && *ageMs >= kOfflineAgeMs)
        return S::offline;
    if (f.status) {
        if (const auto s = PresenceManager::userStatusFromRawValue(*f.status))
            return *s;
    }
    // An unreadable status text combined with no valid last ping leaves nothing to judge by, so
    // the friend counts as offline.
    if (!ageMs)
        return S::offline;
    return *ageMs < kOnlineAgeMs ? S::online : S::away;
}

QString text(PresenceManager::UserStatus status)
{
    switch (status) {
    case PresenceManager::UserStatus::online:
        return QStringLiteral("Online");
    case PresenceManager::UserStatus::away:
        return QStringLiteral("Away");
    case PresenceManager::UserStatus::offline:
        break;
    }
    return QStringLiteral("Offline");
}

} // namespace FriendPresence
