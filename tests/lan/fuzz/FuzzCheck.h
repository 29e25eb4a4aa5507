#pragma once
// Shared by the fuzz targets: a failed check aborts with a message, so libFuzzer keeps
// the input and the corpus replay test fails on it.
#include "lan/LANMessage.h"

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                   \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

inline bool sameMessage(const LANMessage& a, const LANMessage& b)
{
    if (a.type != b.type || a.senderId != b.senderId || a.senderName != b.senderName || a.timestamp != b.timestamp
        || a.payload.kind() != b.payload.kind())
        return false;
    using P = LANMessage::MessagePayload;
    if (const P::PingContent* x = a.payload.asPingContent()) {
        const P::PingContent* y = b.payload.asPingContent();
        return x->message == y->message && x->isUrgent == y->isUrgent && x->isSilent == y->isSilent
            && x->effect == y->effect && x->pingId == y->pingId;
    }
    if (const auto* x = a.payload.asHandshakeContent())
        return x->firebaseUserId == b.payload.asHandshakeContent()->firebaseUserId;
    if (const auto* x = a.payload.asHandshakeAckContent()) {
        const auto* y = b.payload.asHandshakeAckContent();
        return x->accepted == y->accepted && x->reason == y->reason;
    }
    if (const auto* x = a.payload.asPresenceContent())
        return x->status == b.payload.asPresenceContent()->status;
    return true;
}

// Whether the text holds U+FEFF, as UTF-8 bytes or as an escape (any case).
inline bool holdsByteOrderMark(const char* data, size_t size)
{
    const QByteArray text = QByteArray::fromRawData(data, qsizetype(size));
    return text.contains("\xEF\xBB\xBF") || text.toLower().contains("\\ufeff");
}

// The message with every U+FEFF taken out of its texts: QJsonDocument, the differential
// fuzzer's reference, may drop the character, so texts are compared with it set aside there.
inline LANMessage withoutByteOrderMarks(LANMessage m)
{
    const auto strip = [](QString s) { return s.remove(QChar(0xFEFF)); };
    using P = LANMessage::MessagePayload;
    m.senderId = strip(m.senderId);
    m.senderName = strip(m.senderName);
    if (const P::PingContent* c = m.payload.asPingContent())
        m.payload = P::pingContent(strip(c->message), c->isUrgent, c->isSilent, c->effect, strip(c->pingId));
    else if (const auto* c = m.payload.asHandshakeContent())
        m.payload = P::handshakeContent(strip(c->firebaseUserId));
    else if (const auto* c = m.payload.asHandshakeAckContent())
        m.payload = P::handshakeAckContent(c->accepted, c->reason ? std::optional<QString>(strip(*c->reason)) : std::nullopt);
    else if (const auto* c = m.payload.asPresenceContent())
        m.payload = P::presenceContent(strip(c->status));
    return m;
}

inline bool sameMessageBesideByteOrderMarks(const LANMessage& a, const LANMessage& b)
{
    return sameMessage(withoutByteOrderMarks(a), withoutByteOrderMarks(b));
}
