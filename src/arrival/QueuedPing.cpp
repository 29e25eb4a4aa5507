/*
 * Builds, names and serializes queued pings. make stamps each record with a fresh random UUID and
 * the current UTC time. toJson writes every field. fromJson requires all seven keys, then checks
 * that the id parses as a UUID and that the source is a known name, failing with a message
 * otherwise.
 */
#include "arrival/QueuedPing.h"

#include "model/JsonFields.h"

QueuedPing QueuedPing::make(const QString& message, const QString& senderName, const QString& senderId,
                            bool isUrgent, PingSource source)
{
    QueuedPing p;
    p.id = QUuid::createUuid();
    p.message = message;
    p.senderName = senderName;
    p.senderId = senderId;
    p.isUrgent = isUrgent;
    p.timestamp = QDateTime::currentDateTimeUtc();
    p.source = source;
    return p;
}

QueuedPing QueuedPing::make(const PingRequest& ping, PingSource source)
{
    return make(ping.message, ping.senderName, ping.senderId, ping.isUrgent, source);
}

QString QueuedPing::rawValue(PingSource source)
{
    // Any source other than lan is written as "firebase". These two names match
    // sourceFromRawValue, so toJson output reads back.
    return source == PingSource::lan ? QStringLiteral("lan") : QStringLiteral("firebase");
}

std::optional<QueuedPing::PingSource> QueuedPing::sourceFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("firebase"))
        return PingSource::firebase;
    if (raw == QLatin1String("lan"))
        return PingSource::lan;
    return std::nullopt;
}

QJsonObject QueuedPing::toJson() const
{
    // The id is written without braces in upper case, a form QUuid::fromString parses back.
    return QJsonObject{
        {QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("message"), message},
        {QStringLiteral("senderName"), senderName},
        {QStringLiteral("senderId"), senderId},
        {QStringLiteral("isUrgent"), isUrgent},
        {QStringLiteral("timestamp"), jsonfields::date(timestamp)},
        {QStringLiteral("source"), rawValue(source)},
    };
}

Decoded<QueuedPing> QueuedPing::fromJson(const QJsonValue& json)
{
    if (!json.isObject())
        return Decoded<QueuedPing>::failure(QStringLiteral("QueuedPing: expected an object"));
    JsonReader r(json.toObject());
    QueuedPing p;
    const QString idText = r.requiredString("id");
    p.message = r.requiredString("message");
    p.senderName = r.requiredString("senderName");
    p.senderId = r.requiredString("senderId");
    p.isUrgent = r.requiredBool("isUrgent");
    p.timestamp = r.requiredDate("timestamp");
    const QString sourceText = r.requiredString("source");
    // One check after all the reads covers every required key, so no field is used from a partly
    // read object.
    if (!r.ok())
        return Decoded<QueuedPing>::failure(QStringLiteral("QueuedPing: ") + r.error());
    p.id = QUuid::fromString(idText);
    // fromString gives a null UUID for text it cannot parse.
    if (p.id.isNull())
        return Decoded<QueuedPing>::failure(QStringLiteral("QueuedPing: \"id\" is not a UUID"));
    const auto source = sourceFromRawValue(sourceText);
    if (!source)
        return Decoded<QueuedPing>::failure(QStringLiteral("QueuedPing: unknown \"source\" ") + sourceText);
    p.source = *source;
    return Decoded<QueuedPing>::success(p);
}
