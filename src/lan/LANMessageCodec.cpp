#include "lan/LANMessageCodec.h"

#include "lan/LANDateTime.h"
#include "lan/RapidJson.h"

#include <array>
#include <cmath>
#include <limits>
#include <cstring>

namespace {

using Payload = LANMessage::MessagePayload;
using Ch = char16_t;

// The JSON texts of the message and payload types, in case order.
constexpr std::array<std::u16string_view, 5> kMessageTypes = {u"ping", u"handshake", u"handshakeAck", u"presence",
                                                              u"disconnect"};
constexpr std::array<std::u16string_view, 5> kPayloadTypes = {u"ping", u"handshake", u"handshakeAck", u"presence",
                                                              u"empty"};

// The keys read, top level then payload; other keys are ignored.
enum Key { kType, kSenderId, kSenderName, kTimestamp, kPayload, kMessage, kIsUrgent, kIsSilent, kEffect,
           kFirebaseUserId, kAccepted, kReason, kStatus, kKeyCount };
constexpr std::array<std::u16string_view, kKeyCount> kKeys = {
    u"type", u"senderId", u"senderName", u"timestamp", u"payload", u"message", u"isUrgent", u"isSilent",
    u"effect", u"firebaseUserId", u"accepted", u"reason", u"status"};
// The payload's "type" is kept apart from the message's.
constexpr int kPayloadType = kKeyCount;
constexpr int kSlotCount = kKeyCount + 1;

int topKey(std::u16string_view k)
{
    for (int i = kType; i <= kPayload; ++i)
        if (k == kKeys[i])
            return i;
    return -1;
}

int payloadKey(std::u16string_view k)
{
    if (k == kKeys[kType])
        return kPayloadType;
    for (int i = kMessage; i <= kStatus; ++i)
        if (k == kKeys[i])
            return i;
    return -1;
}

template <size_t N>
int indexIn(const std::array<std::u16string_view, N>& names, std::u16string_view s)
{
    for (size_t i = 0; i < N; ++i)
        if (s == names[i])
            return int(i);
    return -1;
}

// The QJsonDocument parser's own nesting limit.
constexpr int kMaxDepth = 1024;

// The last value seen under each key read (a repeated key keeps its last value, as a
// QJsonObject does). Strings that name a case are looked up at once, as the reader's
// text lives only during its call.
struct Slot {
    enum Kind : quint8 { absent, null, string, boolean, object, other } kind = absent;
    bool flag = false;  // a boolean's value
    int index = -1;     // a type's or effect's case, or -1
    QString text;
    std::optional<QDateTime> time;
};

class Handler {
public:
    using Ch = ::Ch;

    bool Null() { return value(Slot::null); }
    bool Bool(bool b)
    {
        if (Slot* s = target()) {
            s->kind = Slot::boolean;
            s->flag = b;
        }
        return true;
    }
    bool Int(int) { return value(Slot::other); }
    bool Uint(unsigned) { return value(Slot::other); }
    bool Int64(int64_t) { return value(Slot::other); }
    bool Uint64(uint64_t) { return value(Slot::other); }
    bool Double(double d)
    {
        // Where a double overflows or underflows, the two parsers round apart.
        if (!std::isfinite(d) || std::fabs(d) < std::numeric_limits<double>::min())
            return unsure();
        return value(Slot::other);
    }
    // Numbers come as text only when asked for, which this reader is not.
    bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return unsure(); }
    bool String(const Ch* str, rapidjson::SizeType len, bool)
    {
        Slot* s = target();
        if (!s)
            return true;
        s->kind = Slot::string;
        const std::u16string_view v(str, len);
        switch (m_key) {
        case kType: s->index = indexIn(kMessageTypes, v); break;
        case kPayloadType: s->index = indexIn(kPayloadTypes, v); break;
        case kEffect: {
            const auto e = PingEffects::fromRawValue(QString(reinterpret_cast<const QChar*>(str), qsizetype(len)));
            s->index = e ? int(*e) : -1;
            break;
        }
        case kTimestamp: s->time = LANDateTime::parse(QStringView(str, qsizetype(len))); break;
        default: s->text = QString(reinterpret_cast<const QChar*>(str), qsizetype(len)); break;
        }
        return true;
    }
    bool StartObject()
    {
        if (m_depth == 1 && m_key == kPayload) {
            // A repeated "payload" replaces the earlier one whole.
            for (int i = kMessage; i < kSlotCount; ++i)
                seen[i] = Slot();
            seen[kPayload].kind = Slot::object;
            m_inPayload = true;
        } else {
            value(Slot::object);
        }
        return enter();
    }
    bool Key(const Ch* str, rapidjson::SizeType len, bool)
    {
        const std::u16string_view k(str, len);
        if (m_depth == 1)
            m_key = topKey(k);
        else if (m_depth == 2 && m_inPayload)
            m_key = payloadKey(k);
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        --m_depth;
        if (m_depth == 1)
            m_inPayload = false;
        if (m_depth == 0)
            m_rootIsObject = true;
        m_key = -1;
        return true;
    }
    bool StartArray()
    {
        value(Slot::other);
        return enter();
    }
    bool EndArray(rapidjson::SizeType)
    {
        --m_depth;
        m_key = -1;
        return true;
    }

    Slot seen[kSlotCount];
    bool unsureText = false;
    bool rootIsObject() const { return m_rootIsObject; }

private:
    // The slot a value at this point fills, or null when it is not one the message reads.
    Slot* target()
    {
        if (m_key < 0)
            return nullptr;
        if (m_depth == 1 || (m_depth == 2 && m_inPayload))
            return &seen[m_key];
        return nullptr;
    }
    bool value(Slot::Kind kind)
    {
        if (Slot* s = target())
            s->kind = kind;
        return true;
    }
    bool enter()
    {
        if (++m_depth > kMaxDepth)
            return unsure();
        m_key = -1;
        return true;
    }
    bool unsure()
    {
        unsureText = true;
        return false;
    }

    int m_depth = 0;
    int m_key = -1;
    bool m_inPayload = false;
    bool m_rootIsObject = false;
};

bool validText(const QString& s) { return QStringView(s).isValidUtf16(); }

std::optional<Payload> payloadOf(const Slot* s)
{
    const auto str = [&](int k) { return s[k].kind == Slot::string && validText(s[k].text); };
    const auto optional = [&](int k, Slot::Kind kind) {
        return s[k].kind == Slot::absent || s[k].kind == Slot::null || s[k].kind == kind;
    };
    if (s[kPayloadType].kind != Slot::string)
        return std::nullopt;
    switch (s[kPayloadType].index) {
    case int(Payload::Case::pingContent): {
        if (!str(kMessage) || s[kIsUrgent].kind != Slot::boolean || !optional(kIsSilent, Slot::boolean)
            || !optional(kEffect, Slot::string))
            return std::nullopt;
        PingEffect effect = PingEffect::none;
        if (s[kEffect].kind == Slot::string) {
            if (s[kEffect].index < 0)
                return std::nullopt;
            effect = PingEffect(s[kEffect].index);
        }
        return Payload::pingContent(s[kMessage].text, s[kIsUrgent].flag,
                                    s[kIsSilent].kind == Slot::boolean && s[kIsSilent].flag, effect);
    }
    case int(Payload::Case::handshakeContent):
        if (!str(kFirebaseUserId))
            return std::nullopt;
        return Payload::handshakeContent(s[kFirebaseUserId].text);
    case int(Payload::Case::handshakeAckContent): {
        if (s[kAccepted].kind != Slot::boolean || !optional(kReason, Slot::string))
            return std::nullopt;
        std::optional<QString> reason;
        if (s[kReason].kind == Slot::string) {
            if (!validText(s[kReason].text))
                return std::nullopt;
            reason = s[kReason].text;
        }
        return Payload::handshakeAckContent(s[kAccepted].flag, reason);
    }
    case int(Payload::Case::presenceContent):
        if (!str(kStatus))
            return std::nullopt;
        return Payload::presenceContent(s[kStatus].text);
    case int(Payload::Case::empty): return Payload::empty();
    }
    return std::nullopt;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF16<Ch>, rapidjson::UTF8<>>;

void key(Writer& w, std::u16string_view k) { w.Key(k.data(), rapidjson::SizeType(k.size())); }
void text(Writer& w, const QString& s) { w.String(reinterpret_cast<const Ch*>(s.utf16()), rapidjson::SizeType(s.size())); }
void text(Writer& w, std::u16string_view s) { w.String(s.data(), rapidjson::SizeType(s.size())); }

} // namespace

namespace LANMessageCodec {

std::optional<LANMessage> read(const char* data, qsizetype size)
{
    Handler h;
    rapidjson::MemoryStream in(data, size_t(size)); // reads the bytes where they lie
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF16<Ch>> reader;
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult parsed = reader.Parse<flags>(in, h);
    // A NUL byte ends RapidJSON's input: one before the end is the other parser's to judge.
    if (parsed.IsError() || h.unsureText || in.Tell() != size_t(size))
        return LANMessage::decodeQJson(data, size);
    if (!h.rootIsObject())
        return std::nullopt;

    const Slot* s = h.seen;
    const auto str = [&](int k) { return s[k].kind == Slot::string && validText(s[k].text); };
    if (s[kType].kind != Slot::string || s[kType].index < 0 || !str(kSenderId) || !str(kSenderName)
        || s[kTimestamp].kind != Slot::string || !s[kTimestamp].time || s[kPayload].kind != Slot::object)
        return std::nullopt;
    auto payload = payloadOf(s);
    if (!payload)
        return std::nullopt;
    LANMessage m;
    m.type = LANMessage::MessageType(s[kType].index);
    m.senderId = s[kSenderId].text;
    m.senderName = s[kSenderName].text;
    m.timestamp = *s[kTimestamp].time;
    m.payload = std::move(*payload);
    return m;
}

bool write(const LANMessage& m, QByteArray& out, qsizetype headerRoom)
{
    const auto stamp = LANDateTime::format(m.timestamp);
    if (!stamp || !validText(m.senderId) || !validText(m.senderName))
        return false;
    const Payload& p = m.payload;
    for (const QString* t : {p.asPingContent() ? &p.asPingContent()->message : nullptr,
                             p.asHandshakeContent() ? &p.asHandshakeContent()->firebaseUserId : nullptr,
                             p.asHandshakeAckContent() && p.asHandshakeAckContent()->reason
                                 ? &*p.asHandshakeAckContent()->reason
                                 : nullptr,
                             p.asPresenceContent() ? &p.asPresenceContent()->status : nullptr})
        if (t && !validText(*t))
            return false;

    rapidjson::StringBuffer buffer;
    for (qsizetype i = 0; i < headerRoom; ++i)
        buffer.Put('\0');
    Writer w(buffer);
    w.StartObject();
    key(w, kKeys[kType]);
    text(w, kMessageTypes[size_t(m.type)]);
    key(w, kKeys[kSenderId]);
    text(w, m.senderId);
    key(w, kKeys[kSenderName]);
    text(w, m.senderName);
    key(w, kKeys[kTimestamp]);
    text(w, *stamp);
    key(w, kKeys[kPayload]);
    w.StartObject();
    key(w, kKeys[kType]);
    text(w, kPayloadTypes[size_t(p.kind())]);
    if (const auto* c = p.asPingContent()) {
        key(w, kKeys[kMessage]);
        text(w, c->message);
        key(w, kKeys[kIsUrgent]);
        w.Bool(c->isUrgent);
        key(w, kKeys[kIsSilent]);
        w.Bool(c->isSilent);
        key(w, kKeys[kEffect]);
        text(w, PingEffects::rawValue(c->effect));
    } else if (const auto* c = p.asHandshakeContent()) {
        key(w, kKeys[kFirebaseUserId]);
        text(w, c->firebaseUserId);
    } else if (const auto* c = p.asHandshakeAckContent()) {
        key(w, kKeys[kAccepted]);
        w.Bool(c->accepted);
        if (c->reason) {
            key(w, kKeys[kReason]);
            text(w, *c->reason);
        }
    } else if (const auto* c = p.asPresenceContent()) {
        key(w, kKeys[kStatus]);
        text(w, c->status);
    }
    w.EndObject();
    w.EndObject();
    out.append(buffer.GetString(), qsizetype(buffer.GetSize()));
    return true;
}

} // namespace LANMessageCodec
