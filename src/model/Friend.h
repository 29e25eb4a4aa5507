#pragma once
// A friend as listed in the panels. Identified by the id of the friend's user document.
#include "model/Decoded.h"
#include "model/HashSupport.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <optional>

struct Friend {
    std::optional<QString> id;
    QString name;
    std::optional<QString> avatarURL;
    QString userId;
    std::optional<QDateTime> lastSeen;
    std::optional<QString> status; // "online", "away" or "offline"
    std::optional<QDateTime> lastPing;
    bool isDND = false;
    bool isOnline = false;
    // When the user document was read (local clock). Presence measures the age of lastPing
    // at this moment. Not part of the JSON form, of equality or of the hash: a friend read
    // twice is the same friend.
    std::optional<QDateTime> readAt;

    // "id" (text or null), "name", "avatar_url" when present, "user_id", "last_seen",
    // "status" and "last_ping" when present, "is_dnd", "is_online".
    QJsonObject toJson() const;
    // "name" and "user_id" are required; "id" and the dates and texts are optional;
    // "is_dnd" and "is_online" default to false.
    static Decoded<Friend> fromJson(const QJsonValue& json);

    // Every field but readAt, in declaration order.
    friend bool operator==(const Friend& a, const Friend& b)
    {
        return a.id == b.id && a.name == b.name && a.avatarURL == b.avatarURL && a.userId == b.userId &&
               a.lastSeen == b.lastSeen && a.status == b.status && a.lastPing == b.lastPing && a.isDND == b.isDND &&
               a.isOnline == b.isOnline;
    }
};

size_t qHash(const Friend& f, size_t seed = 0);

Q_DECLARE_METATYPE(Friend)
