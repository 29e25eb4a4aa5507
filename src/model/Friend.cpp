/*
 * Converts a Friend to and from its snake_case JSON object, and hashes it over every field.
 */
#include "model/Friend.h"

#include "model/JsonFields.h"

QJsonObject Friend::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), jsonfields::optionalString(id));
    o.insert(QStringLiteral("name"), name);
    // Absent optional fields are left out of the object; id goes through
    // jsonfields::optionalString instead.
    if (avatarURL)
        o.insert(QStringLiteral("avatar_url"), *avatarURL);
    o.insert(QStringLiteral("user_id"), userId);
    if (lastSeen)
        o.insert(QStringLiteral("last_seen"), jsonfields::date(*lastSeen));
    if (status)
        o.insert(QStringLiteral("status"), *status);
    if (lastPing)
        o.insert(QStringLiteral("last_ping"), jsonfields::date(*lastPing));
    o.insert(QStringLiteral("is_dnd"), isDND);
    o.insert(QStringLiteral("is_online"), isOnline);
    return o;
}

Decoded<Friend> Friend::fromJson(const QJsonValue& json)
{
    // Anything but an object fails before any field is read.
    if (!json.isObject())
        return Decoded<Friend>::failure(QStringLiteral("friend is not a JSON object"));
    JsonReader in(json.toObject());
    Friend f;
    f.id = in.optionalString("id");
    f.name = in.requiredString("name");
    f.avatarURL = in.optionalString("avatar_url");
    f.userId = in.requiredString("user_id");
    f.lastSeen = in.optionalDate("last_seen");
    f.status = in.optionalString("status");
    f.lastPing = in.optionalDate("last_ping");
    // Missing flags decode as false; toJson always writes both.
    f.isDND = in.optionalBool("is_dnd").value_or(false);
    f.isOnline = in.optionalBool("is_online").value_or(false);
    // Any error the reader recorded during the reads above fails the whole decode with its
    // message; no partial Friend is returned.
    if (!in.ok())
        return Decoded<Friend>::failure(in.error());
    return Decoded<Friend>::success(f);
}

size_t qHash(const Friend& f, size_t seed)
{
    // Fields are folded in order, optionals through qHashOptional, so Friends with equal fields
    // hash alike.
    seed = qHashOptional(seed, f.id);
    seed = qHashMulti(seed, f.name);
    seed = qHashOptional(seed, f.avatarURL);
    seed = qHashMulti(seed, f.userId);
    seed = qHashOptional(seed, f.lastSeen);
    seed = qHashOptional(seed, f.status);
    seed = qHashOptional(seed, f.lastPing);
    return qHashMulti(seed, f.isDND, f.isOnline);
}
