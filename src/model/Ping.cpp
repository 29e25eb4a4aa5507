/*
 * Converts a listed ping to and from its JSON object; decoding reads every key in order through
 * one reader and reports the first problem it meets.
 */
#include "model/Ping.h"

#include "model/JsonFields.h"

QJsonObject Ping::toJson() const
{
    QJsonObject o;
    // An absent id is written as null, so the key is always present, as fromJson requires.
    o.insert(QStringLiteral("id"), jsonfields::optionalString(id));
    o.insert(QStringLiteral("message"), message);
    o.insert(QStringLiteral("sender_id"), senderId);
    o.insert(QStringLiteral("sender_name"), senderName);
    o.insert(QStringLiteral("timestamp"), jsonfields::date(timestamp));
    o.insert(QStringLiteral("read"), read);
    o.insert(QStringLiteral("is_urgent"), isUrgent);
    return o;
}

Decoded<Ping> Ping::fromJson(const QJsonValue& json)
{
    if (!json.isObject())
        return Decoded<Ping>::failure(QStringLiteral("ping is not a JSON object"));
    JsonReader in(json.toObject());
    Ping p;
    // The id key must exist even when its value is null.
    in.requirePresent("id");
    p.id = in.optionalString("id");
    p.message = in.requiredString("message");
    p.senderId = in.requiredString("sender_id");
    p.senderName = in.requiredString("sender_name");
    p.timestamp = in.requiredDate("timestamp");
    p.read = in.requiredBool("read");
    p.isUrgent = in.requiredBool("is_urgent");
    if (!in.ok())
        return Decoded<Ping>::failure(in.error());
    return Decoded<Ping>::success(p);
}

size_t qHash(const Ping& p, size_t seed)
{
    // Whether the id is present is hashed as well, matching the defaulted equality.
    seed = qHashOptional(seed, p.id);
    return qHashMulti(seed, p.message, p.senderId, p.senderName, p.timestamp, p.read, p.isUrgent);
}
