// The message decoder against the QJsonDocument decoder: for every text both accept or
// refuse alike, and what they accept is the same message. What the writer makes, both
// read back as the message it was made from.
#include "FuzzCheck.h"

#include <QJsonDocument>
#include <cstdint>

namespace {

bool startsWithMark(const LANMessage& m)
{
    const auto marked = [](const QString& s) { return s.startsWith(QChar(0xFEFF)); };
    const auto* ping = m.payload.asPingContent();
    const auto* hello = m.payload.asHandshakeContent();
    const auto* ack = m.payload.asHandshakeAckContent();
    const auto* presence = m.payload.asPresenceContent();
    return marked(m.senderId) || marked(m.senderName) || (ping && marked(ping->message))
        || (hello && marked(hello->firebaseUserId)) || (ack && ack->reason && marked(*ack->reason))
        || (presence && marked(presence->status));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto fast = LANMessage::decode(text, qsizetype(size));
    const auto reference = LANMessage::decodeQJson(text, qsizetype(size));
    FUZZ_CHECK(fast.has_value() == reference.has_value());
    if (!fast)
        return 0;
    FUZZ_CHECK(sameMessage(*fast, *reference));

    // QJsonDocument drops a byte-order mark at the start of a string it reads unescaped,
    // and writes one unescaped: such a text does not come back from its own writer.
    if (startsWithMark(*fast))
        return 0;
    const auto written = fast->encode();
    FUZZ_CHECK(written.has_value());
    for (const auto& back : {LANMessage::decode(*written), LANMessage::decodeQJson(written->constData(), written->size())}) {
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(sameMessage(*back, *fast));
    }
    // The QJsonDocument writer's text reads the same too.
    const QByteArray qtText = QJsonDocument(*fast->toJson()).toJson(QJsonDocument::Compact);
    const auto fromQt = LANMessage::decode(qtText);
    FUZZ_CHECK(fromQt.has_value() && sameMessage(*fromQt, *fast));
    return 0;
}
