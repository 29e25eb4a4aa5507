#include "lan/LANMessageCodec.h"

#include "lan/LANDateTime.h"
#include <simdjson.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <cstring>

namespace {

using Payload = LANMessage::MessagePayload;

// The JSON texts of the message and payload types, in case order.
constexpr std::array<std::string_view, 5> kMessageTypes = {"ping", "handshake", "handshakeAck", "presence",
                                                           "disconnect"};
constexpr std::array<std::string_view, 5> kPayloadTypes = {"ping", "handshake", "handshakeAck", "presence", "empty"};

// The keys read, top level then payload; other keys are ignored.
enum Key { kType, kSenderId, kSenderName, kTimestamp, kPayload, kMessage, kIsUrgent, kIsSilent, kEffect,
           kFirebaseUserId, kAccepted, kReason, kStatus, kPingId, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {
    "type", "senderId", "senderName", "timestamp", "payload", "message", "isUrgent", "isSilent",
    "effect", "firebaseUserId", "accepted", "reason", "status", "pingId"};
// The payload's "type" is kept apart from the message's.
constexpr int kPayloadType = kKeyCount;
constexpr int kSlotCount = kKeyCount + 1;

int topKey(std::string_view k)
{
    for (int i = kType; i <= kPayload; ++i)
        if (k == kKeys[i])
            return i;
    return -1;
}

int payloadKey(std::string_view k)
{
    if (k == kKeys[kType])
        return kPayloadType;
    for (int i = kMessage; i <= kPingId; ++i)
        if (k == kKeys[i])
            return i;
    return -1;
}

template <size_t N>
int indexIn(const std::array<std::string_view, N>& names, std::string_view s)
{
    for (size_t i = 0; i < N; ++i)
        if (s == names[i])
            return int(i);
    return -1;
}

// The effects' JSON texts, in the order of PingEffects::allCases().
const std::vector<std::string>& effectNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (PingEffect e : PingEffects::allCases())
            n.push_back(PingEffects::rawValue(e).toStdString());
        return n;
    }();
    return names;
}

std::optional<PingEffect> effectOf(std::string_view v)
{
    const std::vector<std::string>& names = effectNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == v)
            return PingEffects::allCases()[qsizetype(i)];
    return std::nullopt;
}

// simdjson has checked the text is UTF-8; what its strings hold beyond that can only come
// from an escaped lone surrogate, which it writes as ED A0..BF.
bool hasSurrogate(std::string_view v)
{
    for (const char* p = v.data(), *end = p + v.size();
         (p = static_cast<const char*>(std::memchr(p, 0xED, size_t(end - p)))) && p + 1 < end; ++p)
        if (static_cast<unsigned char>(p[1]) >= 0xA0)
            return true;
    return false;
}

// Whether a number literal of the (valid JSON) text underflows a double (its digits are not
// all zero, yet it reads as zero), read as QJsonDocument reads numbers. Strings are skipped.
bool hasUnderflow(const char* data, qsizetype size)
{
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (*p == '"') {
            for (++p; p < end && *p != '"'; ++p) {
                if (*p == '\\')
                    ++p;
            }
            ++p;
            continue;
        }
        if (*p != '-' && !(*p >= '0' && *p <= '9')) {
            ++p;
            continue;
        }
        const char* start = p;
        bool exponent = false;
        for (; p < end && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E');
             ++p)
            exponent = exponent || *p == 'e' || *p == 'E';
        bool ok = true;
        if (exponent)
            QByteArray::fromRawData(start, qsizetype(p - start)).toDouble(&ok);
        if (!ok)
            return true;
    }
    return false;
}

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// A number that may have underflowed: simdjson reads one as zero, as it reads a zero. (One
// that overflows simdjson refuses.)
bool hasEdgeNumber(Element e)
{
    switch (e.type()) {
    case Type::DOUBLE: return double(e) == 0.0;
    case Type::ARRAY:
        for (const Element v : simdjson::dom::array(e))
            if (hasEdgeNumber(v))
                return true;
        return false;
    case Type::OBJECT:
        for (const simdjson::dom::key_value_pair m : simdjson::dom::object(e))
            if (hasEdgeNumber(m.value))
                return true;
        return false;
    default: return false;
    }
}

// The last value under each key read: a repeated key keeps its last value, as a
// QJsonObject does.
struct Slots {
    std::optional<Element> at[kSlotCount];
    bool edgeNumber = false;

    // Also notes whether any value besides the last "payload" holds a number at the edges
    // of a double (see hasEdgeNumber), walking only what the message does not read itself.
    void fill(simdjson::dom::object o, int (*keyOf)(std::string_view), bool topLevel)
    {
        std::optional<Element> payload;
        for (const simdjson::dom::key_value_pair member : o) {
            const int k = keyOf(member.key);
            if (k >= 0)
                at[k] = member.value;
            if (topLevel && k == kPayload && member.value.type() == Type::OBJECT) {
                if (payload)
                    edgeNumber = edgeNumber || hasEdgeNumber(*payload);
                payload = member.value;
            } else if (member.value.type() != Type::STRING) {
                edgeNumber = edgeNumber || hasEdgeNumber(member.value);
            }
        }
        if (payload && at[kPayload] && at[kPayload]->type() != Type::OBJECT)
            edgeNumber = edgeNumber || hasEdgeNumber(*payload);
    }
    Type type(int k) const { return at[k] ? at[k]->type() : Type::NULL_VALUE; }
    bool absentOrNull(int k) const { return !at[k] || at[k]->type() == Type::NULL_VALUE; }
    std::string_view view(int k) const { return std::string_view(*at[k]); }
    bool isString(int k) const { return at[k] && at[k]->type() == Type::STRING; }
    bool isBool(int k) const { return at[k] && at[k]->type() == Type::BOOL; }
    bool flag(int k) const { return bool(*at[k]); }
    // A string read into the message. A lone surrogate escape reaches here as bytes that
    // are not UTF-8; the message rules refuse it.
    bool text(int k, QString& out) const
    {
        if (!isString(k))
            return false;
        const std::string_view v = view(k);
        if (hasSurrogate(v))
            return false;
        // QString::fromUtf8 drops a U+FEFF that opens the text: it is kept.
        const bool mark = v.size() >= 3 && std::memcmp(v.data(), "\xEF\xBB\xBF", 3) == 0;
        out = QString::fromUtf8(v.data() + (mark ? 3 : 0), qsizetype(v.size()) - (mark ? 3 : 0));
        if (mark)
            out.prepend(QChar(0xFEFF));
        return true;
    }
};

std::optional<Payload> payloadOf(const Slots& s)
{
    if (!s.isString(kPayloadType))
        return std::nullopt;
    switch (indexIn(kPayloadTypes, s.view(kPayloadType))) {
    case int(Payload::Case::pingContent): {
        QString message, pingId;
        if (!s.text(kMessage, message) || !s.isBool(kIsUrgent) || !(s.absentOrNull(kIsSilent) || s.isBool(kIsSilent))
            || !(s.absentOrNull(kEffect) || s.isString(kEffect)) || !(s.absentOrNull(kPingId) || s.text(kPingId, pingId)))
            return std::nullopt;
        PingEffect effect = PingEffect::none;
        if (s.isString(kEffect)) {
            const auto e = effectOf(s.view(kEffect));
            if (!e)
                return std::nullopt;
            effect = *e;
        }
        return Payload::pingContent(message, s.flag(kIsUrgent), s.isBool(kIsSilent) && s.flag(kIsSilent), effect,
                                    pingId);
    }
    case int(Payload::Case::handshakeContent): {
        QString id;
        if (!s.text(kFirebaseUserId, id))
            return std::nullopt;
        return Payload::handshakeContent(id);
    }
    case int(Payload::Case::handshakeAckContent): {
        if (!s.isBool(kAccepted) || !(s.absentOrNull(kReason) || s.isString(kReason)))
            return std::nullopt;
        std::optional<QString> reason;
        if (s.isString(kReason)) {
            QString r;
            if (!s.text(kReason, r))
                return std::nullopt;
            reason = r;
        }
        return Payload::handshakeAckContent(s.flag(kAccepted), reason);
    }
    case int(Payload::Case::presenceContent): {
        QString status;
        if (!s.text(kStatus, status))
            return std::nullopt;
        return Payload::presenceContent(status);
    }
    case int(Payload::Case::empty): return Payload::empty();
    }
    return std::nullopt;
}

} // namespace

namespace LANMessageCodec {

bool opensWithByteOrderMark(const char* data, qsizetype size)
{
    return size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0;
}

std::optional<LANMessage> read(const char* data, qsizetype size)
{
    // One parser for the thread, so its buffers are made once.
    thread_local simdjson::dom::parser parser;
    // What simdjson refuses is refused: there is no second, laxer reader. A mark before the
    // text is no part of any message (the writer never makes one).
    if (opensWithByteOrderMark(data, size))
        return std::nullopt;
    Element root;
    if (parser.parse(data, size_t(size)).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    if (root.type() != Type::OBJECT)
        return std::nullopt;

    Slots top;
    top.fill(simdjson::dom::object(root), topKey, true);
    LANMessage m;
    QString stamp;
    const int type = top.isString(kType) ? indexIn(kMessageTypes, top.view(kType)) : -1;
    if (type < 0 || !top.text(kSenderId, m.senderId) || !top.text(kSenderName, m.senderName)
        || !top.isString(kTimestamp) || top.type(kPayload) != Type::OBJECT)
        return std::nullopt;
    const std::string_view when = top.view(kTimestamp);
    const auto time = LANDateTime::parse(when.data(), qsizetype(when.size()));
    if (!time)
        return std::nullopt;
    Slots inner;
    inner.fill(simdjson::dom::object(*top.at[kPayload]), payloadKey, false);
    auto payload = payloadOf(inner);
    if (!payload)
        return std::nullopt;
    // A number too small for a double is refused, as QJsonDocument refuses it.
    if ((top.edgeNumber || inner.edgeNumber) && hasUnderflow(data, size))
        return std::nullopt;
    m.type = LANMessage::MessageType(type);
    m.timestamp = *time;
    m.payload = std::move(*payload);
    return m;
}

} // namespace LANMessageCodec
