#pragma once
// A friend's presence as the friends list shows it, from the friend's user document as it
// was read: a last ping 120 s or more old at that moment means the friend's program stopped
// writing, so the friend is offline whatever the status says. Otherwise the status text
// decides when it is "online", "away" or "offline"; without one the last ping's age does
// (under 10 s online, under 120 s away, a future one online).
#include "cloud/PresenceManager.h"
#include "model/Friend.h"

#include <QDateTime>

namespace FriendPresence {

constexpr qint64 kOnlineAgeMs = 10'000;
constexpr qint64 kOfflineAgeMs = 120'000;

// `now` stands in for a friend that carries no read time (the current time when invalid).
PresenceManager::UserStatus status(const Friend& f, const QDateTime& now = {});

// "Online", "Away", "Offline".
QString text(PresenceManager::UserStatus status);

} // namespace FriendPresence
