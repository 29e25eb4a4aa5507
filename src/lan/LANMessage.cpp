/*
 * Converts LANMessage to and from its JSON form. toJson() builds a QJsonObject, and encode()
 * writes the same compact text directly through JsonText, with keys in sorted order and no white
 * space. decode() hands the bytes to LANMessageCodec, while fromJson() and decodeQJson() read a
 * QJsonObject through Members and readPayload. Both readers refuse wrong types and invalid
 * Unicode, and ignore keys they do not know. The type tables are indexed by the enums' order, so
 * the enums and the tables must change together.
 */
#include "lan/LANMessage.h"

#include "lan/LANDateTime.h"
#include "lan/LANMessageCodec.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace {

// Indexed by int(MessageType); the order must match the enum.
const char* const kMessageTypes[] = {"ping", "handshake", "handshakeAck", "presence", "disconnect"};
// The payload's own "type", one per payload case, in case order.
const char* const kPayloadTypes[] = {"ping", "handshake", "handshakeAck", "presence", "empty"};

using Payload = LANMessage::MessagePayload;

// False for a lone surrogate; such text is neither written nor accepted.
bool validText(const QString& s) { return QStringView(s).isValidUtf16(); }

// The keys this reader knows, top level and payload. Each object is read in one pass
// over its members (cheaper than a lookup per key); other keys are ignored.
enum Key { kType, kSenderId, kSenderName, kTimestamp, kPayload, kMessage, kIsUrgent, kIsSilent, kEffect,
           kFirebaseUserId, kAccepted, kReason, kStatus, kPingId, kKeyCount };

// Top level searches only type through payload; the payload level searches message through pingId
// plus "type". For example, "status" at top level gives -1, so it is ignored there.
int keyIndex(const QString& k, bool topLevel)
{
    static const QLatin1StringView names[kKeyCount] = {
        QLatin1StringView("type"), QLatin1StringView("senderId"), QLatin1StringView("senderName"),
        QLatin1StringView("timestamp"), QLatin1StringView("payload"), QLatin1StringView("message"),
        QLatin1StringView("isUrgent"), QLatin1StringView("isSilent"), QLatin1StringView("effect"),
        QLatin1StringView("firebaseUserId"), QLatin1StringView("accepted"), QLatin1StringView("reason"),
        QLatin1StringView("status"), QLatin1StringView("pingId")};
    const int from = topLevel ? kType : kMessage, to = topLevel ? kPayload : kPingId;
    if (!topLevel && k == names[kType])
        return kType;
    for (int i = from; i <= to; ++i) {
        // Comparing sizes first rejects most keys without comparing characters.
        if (k.size() == names[i].size() && k == names[i])
            return i;
    }
    return -1;
}

// found[k] holds the iterator to key k's member, or end when the key is absent. The iterators
// point into the object, so the object must outlive Members.
struct Members {
    explicit Members(const QJsonObject& o, bool topLevel) : end(o.constEnd())
    {
        for (auto& it : found)
            it = end;
        for (auto it = o.constBegin(); it != end; ++it) {
            const int i = keyIndex(it.key(), topLevel);
            if (i >= 0)
                found[i] = it;
        }
    }
    // Absent keys report Undefined, so one type check covers both absence and a wrong type.
    QJsonValue::Type type(Key k) const { return found[k] == end ? QJsonValue::Undefined : found[k].value().type(); }
    bool absentOrNull(Key k) const
    {
        const auto t = type(k);
        return t == QJsonValue::Undefined || t == QJsonValue::Null;
    }
    // A required string; false when absent, null, of another type or not valid Unicode.
    bool string(Key k, QString& out) const
    {
        if (type(k) != QJsonValue::String)
            return false;
        out = found[k].value().toString();
        return validText(out);
    }
    bool boolean(Key k, bool& out) const
    {
        // Only a JSON boolean counts; a number such as 1 is refused.
        if (type(k) != QJsonValue::Bool)
            return false;
        out = found[k].value().toBool();
        return true;
    }
    // Optional keys: absent or null leave out unchanged and succeed.
    bool optionalBool(Key k, bool& out) const { return absentOrNull(k) || boolean(k, out); }
    bool optionalString(Key k, std::optional<QString>& out) const
    {
        // out stays nullopt when the key is absent or null.
        if (absentOrNull(k))
            return true;
        QString s;
        if (!string(k, s))
            return false;
        out = s;
        return true;
    }
    // Dereferences found[k], so it is only valid once type(k) has been checked as Object.
    QJsonObject object(Key k) const { return found[k].value().toObject(); }

    QJsonObject::const_iterator end;
    QJsonObject::const_iterator found[kKeyCount];
};

// Dispatches on the payload's "type". Each case requires its own keys and refuses wrong types;
// keys of other cases are ignored. An unknown type gives no payload.
std::optional<Payload> readPayload(const QJsonObject& object)
{
    const Members p(object, false);
    QString type;
    if (!p.string(kType, type))
        return std::nullopt;
    if (type == QLatin1StringView("ping")) {
        QString message;
        bool isUrgent = false, isSilent = false;
        std::optional<QString> effectText, pingId;
        // message and isUrgent are required; isSilent defaults to false, and effect and pingId may
        // be absent or null.
        if (!p.string(kMessage, message) || !p.boolean(kIsUrgent, isUrgent) || !p.optionalBool(kIsSilent, isSilent)
            || !p.optionalString(kEffect, effectText) || !p.optionalString(kPingId, pingId))
            return std::nullopt;
        PingEffect effect = PingEffect::none;
        if (effectText) {
            // An unknown effect name refuses the whole message instead of falling back to none.
            const auto known = PingEffects::fromRawValue(*effectText);
            if (!known)
                return std::nullopt;
            effect = *known;
        }
        // An absent pingId becomes empty, which is what the writers leave out, so a round trip
        // keeps it.
        return Payload::pingContent(message, isUrgent, isSilent, effect, pingId.value_or(QString()));
    }
    if (type == QLatin1StringView("handshake")) {
        QString id;
        if (!p.string(kFirebaseUserId, id))
            return std::nullopt;
        return Payload::handshakeContent(id);
    }
    if (type == QLatin1StringView("handshakeAck")) {
        bool accepted = false;
        std::optional<QString> reason;
        if (!p.boolean(kAccepted, accepted) || !p.optionalString(kReason, reason))
            return std::nullopt;
        return Payload::handshakeAckContent(accepted, reason);
    }
    if (type == QLatin1StringView("presence")) {
        QString status;
        if (!p.string(kStatus, status))
            return std::nullopt;
        return Payload::presenceContent(status);
    }
    if (type == QLatin1StringView("empty"))
        return Payload::empty();
    return std::nullopt;
}

// Compact JSON text of nested objects, escaped as QJsonDocument escapes: '"', '\\' and
// the control characters, the rest as UTF-8.
class JsonText {
public:
    // Opens the outer object; finish() closes it, and must be called once.
    explicit JsonText(qsizetype reserve)
    {
        m_out.reserve(reserve);
        m_out += '{';
    }
    JsonText& key(const char* name)
    {
        // A comma goes before every key except the first in an object. After open("payload") the
        // last byte is '{', so "effect" gets none; after close() it is '}', so "senderId" gets
        // one.
        if (m_out.back() != '{')
            m_out += ',';
        latin1(name);
        m_out += ':';
        return *this;
    }
    void open(const char* name)
    {
        key(name);
        m_out += '{';
    }
    void close() { m_out += '}'; }
    void boolean(bool b) { m_out += b ? "true" : "false"; }
    // A name or value known to need no escape.
    void latin1(const char* text)
    {
        m_out += '"';
        m_out += text;
        m_out += '"';
    }
    void string(QStringView s)
    {
        m_out += '"';
        const QChar* begin = s.data();
        const QChar* end = begin + s.size();
        const QChar* run = begin; // start of the characters not yet written
        for (const QChar* p = begin; p != end; ++p) {
            const char16_t u = p->unicode();
            // Non-ASCII characters stay in the pending run and are written as UTF-8 by flush().
            if (u >= 0x80) {
                // Written with the rest of its run below.
                continue;
            }
            // Printable ASCII other than the quote and the backslash needs no escape and also
            // stays in the run.
            if (u >= 0x20 && u != '"' && u != '\\')
                continue;
            // Writes everything before this character, then skips past it, since it is written
            // escaped below.
            flush(run, p);
            run = p + 1;
            m_out += '\\';
            switch (u) {
            case '"': m_out += '"'; break;
            case '\\': m_out += '\\'; break;
            case '\b': m_out += 'b'; break;
            case '\f': m_out += 'f'; break;
            case '\n': m_out += 'n'; break;
            case '\r': m_out += 'r'; break;
            case '\t': m_out += 't'; break;
            default: {
                static const char hex[] = "0123456789abcdef";
                m_out += "u00";
                m_out += hex[u >> 4];
                m_out += hex[u & 0xF];
            }
            }
        }
        // Writes whatever run is left after the last escaped character.
        flush(run, end);
        m_out += '"';
    }
    QByteArray finish()
    {
        m_out += '}';
        // Moving out leaves m_out empty, so the writer is spent afterwards.
        return std::move(m_out);
    }

private:
    // Characters [from, to): ASCII copied, anything else as UTF-8.
    void flush(const QChar* from, const QChar* to)
    {
        const QChar* p = from;
        while (p != to) {
            const QChar* ascii = p;
            // Alternates ASCII runs, copied byte by byte, with non-ASCII runs converted together.
            // Because both halves of a surrogate pair are at least 0x80, they stay in one run and
            // become a single UTF-8 code point.
            while (p != to && p->unicode() < 0x80)
                ++p;
            for (const QChar* q = ascii; q != p; ++q)
                m_out += char(q->unicode());
            const QChar* wide = p;
            while (p != to && p->unicode() >= 0x80)
                ++p;
            if (wide != p)
                m_out += QStringView(wide, p).toUtf8();
        }
    }

    QByteArray m_out;
};

} // namespace

Payload Payload::pingContent(const QString& message, bool isUrgent, bool isSilent, PingEffect effect,
                             const QString& pingId)
{
    // The variant alternative chosen here fixes kind(), whose index follows the Case order.
    return Payload(Value(PingContent{message, isUrgent, isSilent, effect, pingId}));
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
    // Any timestamp that cannot be formatted, or invalid sender text, refuses the whole message.
    const auto stamp = LANDateTime::format(timestamp);
    if (!stamp || !validText(senderId) || !validText(senderName))
        return std::nullopt;
    QJsonObject p;
    // The payload type text comes from kind() as an index into kPayloadTypes.
    p.insert(QLatin1StringView("type"), QLatin1StringView(kPayloadTypes[int(payload.kind())]));
    if (const auto* c = payload.asPingContent()) {
        if (!validText(c->message))
            return std::nullopt;
        p.insert(QLatin1StringView("message"), c->message);
        p.insert(QLatin1StringView("isUrgent"), c->isUrgent);
        p.insert(QLatin1StringView("isSilent"), c->isSilent);
        // effect is always written, including none.
        p.insert(QLatin1StringView("effect"), PingEffects::rawValue(c->effect));
        // An empty pingId is left out, and the readers turn its absence back into an empty string.
        if (!c->pingId.isEmpty()) {
            if (!validText(c->pingId))
                return std::nullopt;
            p.insert(QLatin1StringView("pingId"), c->pingId);
        }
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
    // QJsonObject keeps its keys sorted, which is the order encode() reproduces.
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
    // Written directly, byte for byte as QJsonDocument writes toJson()'s object: keys in
    // sorted order, no white space.
    const auto stamp = LANDateTime::format(timestamp);
    if (!stamp || !validText(senderId) || !validText(senderName))
        return std::nullopt;
    // The reserve covers the sender texts plus 160 bytes for the fixed keys and short values;
    // longer texts simply grow the buffer.
    JsonText out(senderId.size() + senderName.size() + 160);
    // "payload" sorts before "senderId", so it is written first. Inside it the keys go effect,
    // isSilent, isUrgent, message, pingId, then type.
    out.open("payload");
    if (const auto* c = payload.asPingContent()) {
        // An empty pingId is valid text, so the check passes when pingId will be left out.
        if (!validText(c->message) || !validText(c->pingId))
            return std::nullopt;
        out.key("effect").string(PingEffects::rawValue(c->effect));
        out.key("isSilent").boolean(c->isSilent);
        out.key("isUrgent").boolean(c->isUrgent);
        out.key("message").string(c->message);
        if (!c->pingId.isEmpty())
            out.key("pingId").string(c->pingId);
    } else if (const auto* c = payload.asHandshakeContent()) {
        if (!validText(c->firebaseUserId))
            return std::nullopt;
        out.key("firebaseUserId").string(c->firebaseUserId);
    } else if (const auto* c = payload.asHandshakeAckContent()) {
        if (c->reason && !validText(*c->reason))
            return std::nullopt;
        out.key("accepted").boolean(c->accepted);
        if (c->reason)
            out.key("reason").string(*c->reason);
    } else if (const auto* c = payload.asPresenceContent()) {
        if (!validText(c->status))
            return std::nullopt;
        out.key("status").string(c->status);
    }
    // "type" sorts after every other key, both inside the payload and at top level, so it is
    // written last in each.
    out.key("type").latin1(kPayloadTypes[int(payload.kind())]);
    out.close();
    out.key("senderId").string(senderId);
    out.key("senderName").string(senderName);
    out.key("timestamp").string(*stamp);
    // Message type names need no escaping, so they go through latin1().
    out.key("type").latin1(kMessageTypes[int(type)]);
    return out.finish();
}

std::optional<LANMessage> LANMessage::fromJson(const QJsonObject& o)
{
    // Members found in the object are checked in order, and the first failure refuses the message.
    const Members top(o, true);
    LANMessage m;
    QString type, stamp;
    if (!top.string(kType, type))
        return std::nullopt;
    const auto t = LANMessageTypes::fromRawValue(type);
    if (!t)
        return std::nullopt;
    m.type = *t;
    if (!top.string(kSenderId, m.senderId) || !top.string(kSenderName, m.senderName)
        || !top.string(kTimestamp, stamp))
        return std::nullopt;
    const auto when = LANDateTime::parse(stamp);
    if (!when)
        return std::nullopt;
    m.timestamp = *when;
    // A payload that is null, an array or any other non-object is refused.
    if (top.type(kPayload) != QJsonValue::Object)
        return std::nullopt;
    auto payload = readPayload(top.object(kPayload));
    if (!payload)
        return std::nullopt;
    m.payload = std::move(*payload);
    return m;
}

std::optional<LANMessage> LANMessage::decode(const QByteArray& json)
{
    // Reads through LANMessageCodec, not through fromJson().
    return LANMessageCodec::read(json.constData(), json.size());
}

std::optional<LANMessage> LANMessage::decode(const char* data, qsizetype size)
{
    return LANMessageCodec::read(data, size);
}

std::optional<LANMessage> LANMessage::decodeQJson(const char* data, qsizetype size)
{
    // A mark before the text is refused, as by the decoder. (QJsonDocument may drop U+FEFF
    // inside strings: the fuzzer compares its texts with that character set aside.)
    if (LANMessageCodec::opensWithByteOrderMark(data, size))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(data, size), &error);
    // A valid document whose root is not an object, such as an array, is refused.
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
    // 5 is the size of kMessageTypes. The match is exact and case-sensitive, so "Ping" gives no
    // value.
    for (int i = 0; i < 5; ++i) {
        if (raw == QLatin1StringView(kMessageTypes[i]))
            return LANMessage::MessageType(i);
    }
    return std::nullopt;
}

} // namespace LANMessageTypes
