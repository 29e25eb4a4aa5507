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
    // When the user document was read (local clock); not part of the JSON form. Presence
    // measures the age of lastPing at this moment.
    std::optional<QDateTime> readAt;

    // "id" (text or null), "name", "avatar_url" when present, "user_id", "last_seen",
    // "status" and "last_ping" when present, "is_dnd", "is_online".
    QJsonObject toJson() const;
    // "name" and "user_id" are required; "id" and the dates and texts are optional;
    // "is_dnd" and "is_online" default to false.
    static Decoded<Friend> fromJson(const QJsonValue& json);

    friend bool operator==(const Friend&, const Friend&) = default;
};

size_t qHash(const Friend& f, size_t seed = 0);

Q_DECLARE_METATYPE(Friend)
