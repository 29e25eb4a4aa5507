#include "lan/LANMessage.h"

#include "lan/LANDateTime.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace {

const char* const kMessageTypes[] = {"ping", "handshake", "handshakeAck", "presence", "disconnect"};
// The payload's own "type", one per payload case, in case order.
const char* const kPayloadTypes[] = {"ping", "handshake", "handshakeAck", "presence", "empty"};

using Payload = LANMessage::MessagePayload;

bool validText(const QString& s) { return QStringView(s).isValidUtf16(); }

// Reads a required string; false when absent, null, of another type or not valid Unicode.
bool readString(const QJsonObject& o, QLatin1StringView key, QString& out)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return false;
    out = v.toString();
    return validText(out);
}

bool readBool(const QJsonObject& o, QLatin1StringView key, bool& out)
{
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        return false;
    out = v.toBool();
    return true;
}

// An optional key: absent or null leaves out unchanged and succeeds.
bool readOptionalBool(const QJsonObject& o, QLatin1StringView key, bool& out)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return true;
    return readBool(o, key, out);
}

std::optional<Payload> readPayload(const QJsonObject& p)
{
    QString type;
    if (!readString(p, QLatin1StringView("type"), type))
        return std::nullopt;
    if (type == QLatin1StringView("ping")) {
        QString message;
        bool isUrgent = false, isSilent = false;
        if (!readString(p, QLatin1StringView("message"), message)
            || !readBool(p, QLatin1StringView("isUrgent"), isUrgent)
            || !readOptionalBool(p, QLatin1StringView("isSilent"), isSilent))
            return std::nullopt;
        PingEffect effect = PingEffect::none;
        const QJsonValue e = p.value(QLatin1StringView("effect"));
        if (!e.isUndefined() && !e.isNull()) {
            if (!e.isString())
                return std::nullopt;
            const auto known = PingEffects::fromRawValue(e.toString());
            if (!known)
                return std::nullopt;
            effect = *known;
        }
        return Payload::pingContent(message, isUrgent, isSilent, effect);
    }
    if (type == QLatin1StringView("handshake")) {
        QString id;
        if (!readString(p, QLatin1StringView("firebaseUserId"), id))
            return std::nullopt;
        return Payload::handshakeContent(id);
    }
    if (type == QLatin1StringView("handshakeAck")) {
        bool accepted = false;
        if (!readBool(p, QLatin1StringView("accepted"), accepted))
            return std::nullopt;
        std::optional<QString> reason;
        const QJsonValue r = p.value(QLatin1StringView("reason"));
        if (!r.isUndefined() && !r.isNull()) {
            QString text;
            if (!readString(p, QLatin1StringView("reason"), text))
                return std::nullopt;
            reason = text;
        }
        return Payload::handshakeAckContent(accepted, reason);
    }
    if (type == QLatin1StringView("presence")) {
        QString status;
        if (!readString(p, QLatin1StringView("status"), status))
            return std::nullopt;
        return Payload::presenceContent(status);
    }
    if (type == QLatin1StringView("empty"))
        return Payload::empty();
    return std::nullopt;
}

} // namespace

Payload Payload::pingContent(const QString& message, bool isUrgent, bool isSilent, PingEffect effect)
{
    return Payload(Value(PingContent{message, isUrgent, isSilent, effect}));
}

Payload Payload::handshakeContent(const QString& firebaseUserId)
{
    return Payload(Value(HandshakeContent{firebaseUserId}));
}

Payload Payload::handshakeAckContent(bool accepted, const std::optional<QString>& reason)
{
    return Payload(Value(HandshakeAckContent{accepted, reason}));
}

Payload Payload::presenceContent(const QString& status)
{
    return Payload(Value(PresenceContent{status}));
}

LANMessage::LANMessage(MessageType type, const QString& senderId, const QString& senderName,
                       const QDateTime& timestamp, const MessagePayload& payload)
    : type(type), senderId(senderId), senderName(senderName), timestamp(timestamp), payload(payload)
{
}

std::optional<QJsonObject> LANMessage::toJson() const
{
    const auto stamp = LANDateTime::format(timestamp);
    if (!stamp || !validText(senderId) || !validText(senderName))
        return std::nullopt;
    QJsonObject p;
    p.insert(QLatin1StringView("type"), QLatin1StringView(kPayloadTypes[int(payload.kind())]));
    if (const auto* c = payload.asPingContent()) {
        if (!validText(c->message))
            return std::nullopt;
        p.insert(QLatin1StringView("message"), c->message);
        p.insert(QLatin1StringView("isUrgent"), c->isUrgent);
        p.insert(QLatin1StringView("isSilent"), c->isSilent);
        p.insert(QLatin1StringView("effect"), PingEffects::rawValue(c->effect));
    } else if (const auto* c = payload.asHandshakeContent()) {
        if (!validText(c->firebaseUserId))
            return std::nullopt;
        p.insert(QLatin1StringView("firebaseUserId"), c->firebaseUserId);
    } else if (const auto* c = payload.asHandshakeAckContent()) {
        p.insert(QLatin1StringView("accepted"), c->accepted);
        if (c->reason) {
            if (!validText(*c->reason))
                return std::nullopt;
            p.insert(QLatin1StringView("reason"), *c->reason);
        }
    } else if (const auto* c = payload.asPresenceContent()) {
        if (!validText(c->status))
            return std::nullopt;
        p.insert(QLatin1StringView("status"), c->status);
    }
    QJsonObject o;
    o.insert(QLatin1StringView("type"), LANMessageTypes::rawValue(type));
    o.insert(QLatin1StringView("senderId"), senderId);
    o.insert(QLatin1StringView("senderName"), senderName);
    o.insert(QLatin1StringView("timestamp"), *stamp);
    o.insert(QLatin1StringView("payload"), p);
    return o;
}

std::optional<QByteArray> LANMessage::encode() const
{
    const auto o = toJson();
    if (!o)
        return std::nullopt;
    return QJsonDocument(*o).toJson(QJsonDocument::Compact);
}

std::optional<LANMessage> LANMessage::fromJson(const QJsonObject& o)
{
    LANMessage m;
    QString type, stamp;
    if (!readString(o, QLatin1StringView("type"), type))
        return std::nullopt;
    const auto t = LANMessageTypes::fromRawValue(type);
    if (!t)
        return std::nullopt;
    m.type = *t;
    if (!readString(o, QLatin1StringView("senderId"), m.senderId)
        || !readString(o, QLatin1StringView("senderName"), m.senderName)
        || !readString(o, QLatin1StringView("timestamp"), stamp))
        return std::nullopt;
    const auto when = LANDateTime::parse(stamp);
    if (!when)
        return std::nullopt;
    m.timestamp = *when;
    const QJsonValue p = o.value(QLatin1StringView("payload"));
    if (!p.isObject())
        return std::nullopt;
    auto payload = readPayload(p.toObject());
    if (!payload)
        return std::nullopt;
    m.payload = std::move(*payload);
    return m;
}

std::optional<LANMessage> LANMessage::decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}

QString LANMessage::debugDescription() const
{
    // The platform's standard date description: "2024-05-01 09:30:00 +0000".
    const QString at = timestamp.isValid()
        ? timestamp.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000")
        : QStringLiteral("(invalid date)");
    return QStringLiteral("LANMessage(type: ") + LANMessageTypes::rawValue(type) + QStringLiteral(", from: ")
        + senderName + QStringLiteral(", at: ") + at + QStringLiteral(")");
}

namespace LANMessageTypes {

QString rawValue(LANMessage::MessageType type)
{
    return QString::fromLatin1(kMessageTypes[int(type)]);
}

std::optional<LANMessage::MessageType> fromRawValue(const QString& raw)
{
    for (int i = 0; i < 5; ++i) {
        if (raw == QLatin1StringView(kMessageTypes[i]))
            return LANMessage::MessageType(i);
    }
    return std::nullopt;
}

} // namespace LANMessageTypes
