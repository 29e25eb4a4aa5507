/*
 * Tests LANMessage's JSON writing and reading, LANDateTime's parsing and formatting, and LANPeer's
 * equality and descriptions. Messages are written with encode or toJson and read with decode. The
 * file's comments describe decode as the strict simdjson path and decodeQJson as the QJsonDocument
 * reference it is compared against. The cases cover inputs at the edges of JSON, every Unicode
 * scalar value surviving encode, frame and receive, the exact bytes written for each payload case,
 * defaults for absent or null optional keys, and refusal of any malformed field as a whole
 * message. The helpers utc, parse and withPayload build the inputs.
 */
#include "lan/LANDateTime.h"
#include "lan/LANMessage.h"
#include "lan/LANMessageProtocol.h"
#include "lan/LANPeer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using Payload = LANMessage::MessagePayload;

// Builds a UTC QDateTime. ms defaults to zero, so whole-second times compare equal to parsed ones.
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// QJsonDocument::fromJson gives a null document for invalid input, and its object is then empty,
// so key checks fail rather than crash.
QJsonObject parse(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

// A message around the given payload JSON.
QByteArray withPayload(const QByteArray& payload, const QByteArray& type = "ping",
                       const QByteArray& stamp = "2024-05-01T09:30:00Z")
{
    // The payload is spliced in as raw bytes, so callers can pass malformed or non-object
    // payloads, and the type and stamp can be any text.
    return R"({"type":")" + type + R"(","senderId":"u1","senderName":"Ann","timestamp":")" + stamp
        + R"(","payload":)" + payload + "}";
}

// At the edges of JSON the decoder is strict: what simdjson refuses is refused, though the
// laxer QJsonDocument reference may take it. What the decoder takes, the reference takes
// alike (U+FEFF set aside: it may drop the character). A byte-order mark before the text is
// refused by both; inside a string it is a character like any other.
TEST(LANMessageJson, DecoderIsStrictAtTheEdgesOfJson)
{
    // A minimal valid ping: message and isUrgent are the only payload keys it needs.
    const QByteArray ping = withPayload(R"({"type":"ping","message":"m","isUrgent":true})");
    // rest drops the opening brace so cases can put keys in front. body also drops the closing
    // brace so cases can add keys after.
    const QByteArray rest = ping.mid(1);
    const QByteArray body = rest.left(rest.size() - 1);
    // decodes is what LANMessage::decode must do, and referenceDecodes is what decodeQJson does.
    // The two differ only where the reference is laxer.
    struct Case {
        const char* what;
        QByteArray json;
        bool decodes;
        bool referenceDecodes;
        // The senderName expected after a successful decode; it is Ann unless the case changes it.
        QString name = QStringLiteral("Ann");
    } cases[] = {
        {"plain", ping, true, true},
        {"a repeated key keeps its last value", R"({"senderName":"Bo",)" + body + R"(,"senderName":"Cy"})", true, true, "Cy"},
        {"a repeated payload replaces the first", ping.left(ping.size() - 1) + R"(,"payload":{"type":"bogus"}})", false, false},
        {"unknown keys of any type", R"({"x":[1,{"y":null},2.5],"z":{"type":1},)" + rest, true, true},
        {"an escaped lone surrogate in an unknown key", R"({"x":"\udc00",)" + rest, false, true},
        {"an unpaired high surrogate in an unknown key", R"({"x":"\ud800x",)" + rest, false, true},
        {"an escaped lone surrogate in the name", QByteArray(ping).replace(R"("Ann")", R"("A\udc00")"), false, false},
        {"an escaped pair in the name", QByteArray(ping).replace(R"("Ann")", R"("A\ud83d\ude00")"), true, true,
         QString::fromUtf8("A\xF0\x9F\x98\x80")},
        {"UTF-8 of a surrogate", QByteArray(ping).replace("Ann", "A\xED\xA0\x80"), false, false},
        {"a control character in a string", "{\"x\":\"\x01\"," + rest, false, true},
        {"an invalid escape in the name", QByteArray(ping).replace(R"("Ann")", R"("A\cnn")"), false, true},
        {"an invalid escape with a byte-order mark elsewhere",
         QByteArray(ping).replace(R"("Ann")", R"("A\cnn")").replace(R"("m")", "\"m\xEF\xBB\xBF\""), false, true},
        {"a leading byte-order mark", "\xEF\xBB\xBF" + ping, false, false},
        // QJsonDocument drops the mark, and so reads another key.
        {"a byte-order mark before a key", "{\"\xEF\xBB\xBFtype\"" + rest.mid(rest.indexOf(':')), false, true},
        {"a byte-order mark opening the name", QByteArray(ping).replace("Ann", "\xEF\xBB\xBF" "Ann"), true, true,
         QStringLiteral("\uFEFFAnn")},
        {"a byte-order mark inside the name", QByteArray(ping).replace("Ann", "A\xEF\xBB\xBFnn"), true, true,
         QStringLiteral("A\uFEFFnn")},
        {"an escaped byte-order mark", QByteArray(ping).replace("Ann", "\\uFeFfAnn"), true, true,
         QStringLiteral("\uFEFFAnn")},
        {"the six characters of the escape, escaped", QByteArray(ping).replace("Ann", "\\\\ufeffAnn"), true, true,
         QStringLiteral("\\ufeffAnn")},
        {"a number that overflows", R"({"x":1e400,)" + rest, false, false},
        {"a number that underflows", R"({"x":1e-400,)" + rest, false, false},
        {"a number ending in a point", R"({"x":1.,)" + rest, false, true},
        {"a large integer", R"({"x":123456789012345678901234567890,)" + rest, false, true},
        {"garbage after the object", ping + "x", false, false},
        {"a NUL after the object", ping + QByteArray(1, '\0'), false, false},
        {"an array around the object", "[" + ping + "]", false, false},
        {"nesting of 1024", R"({"x":)" + QByteArray(1022, '[') + QByteArray(1022, ']') + "," + rest, true, true},
        {"nesting of 1025", R"({"x":)" + QByteArray(1024, '[') + QByteArray(1024, ']') + "," + rest, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fast = LANMessage::decode(c.json);
        const auto reference = LANMessage::decodeQJson(c.json.constData(), c.json.size());
        EXPECT_EQ(fast.has_value(), c.decodes);
        EXPECT_EQ(reference.has_value(), c.referenceDecodes);
        if (fast) {
            EXPECT_EQ(fast->senderName, c.name);
        }
        // Names are compared with U+FEFF removed, because the reference may drop that character.
        // The comparison runs only where the strict decoder also succeeded.
        if (reference && c.decodes) {
            EXPECT_EQ(QString(reference->senderName).remove(QChar(0xFEFF)), QString(c.name).remove(QChar(0xFEFF)));
        }
        // What the decoder reads survives a write and a read.
        if (fast) {
            // What decode read is encoded and decoded again, which shows that anything accepted
            // can also be written.
            const auto back = LANMessage::decode(*fast->encode());
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->senderName, fast->senderName);
        }
    }
}

// Whatever the writer makes, the reader reads: every Unicode scalar value (U+FEFF and the
// text "\ufeff" among them) comes back the same in a ping's text, in the names and in the
// ping's id, framed and received as over a connection.
TEST(LANMessageJson, EveryScalarValueRoundTripsThroughTheFrame)
{
    // Starts with texts built around U+FEFF and around its escape spelled out as characters. It
    // then adds every scalar value, split into chunks of at least 100000 UTF-16 code units.
    QList<QString> texts{QStringLiteral("\uFEFF"), QStringLiteral("\uFEFFhi\uFEFF"), QStringLiteral("\\ufeff"),
                         QStringLiteral("\\uFEFF \uFEFF")};
    QString chunk;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogate code points are not scalar values and cannot stand alone in valid UTF-16.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        chunk.append(QString::fromUcs4(&c, 1));
        // A character above U+FFFF adds two code units, so a chunk can reach 100001. The last
        // chunk is flushed at U+10FFFF whatever its size.
        if (chunk.size() >= 100'000 || c == 0x10FFFF) {
            texts.append(chunk);
            chunk.clear();
        }
    }
    // The first n code units, a pair never split.
    const auto head = [](const QString& s, qsizetype n) {
        // If the unit at index n is a low surrogate, cutting at n would leave half a pair, so one
        // unit fewer is kept. For example, with a pair at indexes 7 and 8, head(s, 8) keeps 7
        // units.
        return s.left(n < s.size() && s[n].isLowSurrogate() ? n - 1 : n);
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(head(text, 8).toStdString());
        // Moves the midpoint past a low surrogate for the same reason, so the sender name does not
        // begin with half a pair.
        const qsizetype half = text.size() / 2 + (text[text.size() / 2].isLowSurrogate() ? 1 : 0);
        // senderId, senderName and pingId are cut from the text to at most 50, 50 and 36 units, so
        // every chunk's characters also pass through those fields.
        const LANMessage m(LANMessage::MessageType::ping, head(text, 50), head(text.mid(half), 50),
                           utc(2024, 5, 1, 9, 30, 0),
                           Payload::pingContent(text, false, false, PingEffect::none, head(text, 36)));
        const auto json = m.encode();
        ASSERT_TRUE(json.has_value());
        // The text takes the full path a connection uses: encode, frame, append to a receive
        // buffer, then extract.
        const auto frame = LANMessageProtocol::frame(*json);
        ASSERT_TRUE(frame.ok());
        LANReceiveBuffer buffer;
        buffer.append(*frame);
        const auto received = buffer.extractMessages();
        ASSERT_TRUE(received.ok());
        ASSERT_EQ(received->size(), 1);
        const LANMessage& back = received->first();
        EXPECT_EQ(back.senderId, m.senderId);
        EXPECT_EQ(back.senderName, m.senderName);
        ASSERT_NE(back.payload.asPingContent(), nullptr);
        EXPECT_TRUE(back.payload.asPingContent()->message == text);
        EXPECT_EQ(back.payload.asPingContent()->pingId, head(text, 36));
        EXPECT_EQ(back.encode(), json) << "written again as the same text";
    }
}

TEST(LANMessageJson, WritesEveryPayloadCaseWithItsKeys)
{
    const QDateTime at = utc(2024, 5, 1, 9, 30, 0);
    // Each case pairs a payload with the exact payload object expected. The message type is set
    // separately and need not match the payload's case.
    struct Case {
        LANMessage::MessageType type;
        Payload payload;
        QByteArray expectedPayload;
    } cases[] = {
        {LANMessage::MessageType::ping, Payload::pingContent("Turn around!", true, false, PingEffect::doorKnock),
         R"({"type":"ping","message":"Turn around!","isUrgent":true,"isSilent":false,"effect":"door_knock"})"},
        {LANMessage::MessageType::ping, Payload::pingContent("hi", false, true, PingEffect::none),
         R"({"type":"ping","message":"hi","isUrgent":false,"isSilent":true,"effect":"none"})"},
        // A ping's id is written only when it has one.
        {LANMessage::MessageType::ping, Payload::pingContent("hi", false, false, PingEffect::snow, "p-1"),
         R"({"type":"ping","message":"hi","isUrgent":false,"isSilent":false,"effect":"snow","pingId":"p-1"})"},
        {LANMessage::MessageType::handshake, Payload::handshakeContent("u1"),
         R"({"type":"handshake","firebaseUserId":"u1"})"},
        {LANMessage::MessageType::handshakeAck, Payload::handshakeAckContent(true),
         R"({"type":"handshakeAck","accepted":true})"},
        {LANMessage::MessageType::handshakeAck, Payload::handshakeAckContent(false),
         R"({"type":"handshakeAck","accepted":false})"},
        {LANMessage::MessageType::handshakeAck, Payload::handshakeAckContent(false, QStringLiteral("Not a friend")),
         R"({"type":"handshakeAck","accepted":false,"reason":"Not a friend"})"},
        {LANMessage::MessageType::presence, Payload::presenceContent("away"), R"({"type":"presence","status":"away"})"},
        {LANMessage::MessageType::disconnect, Payload::empty(), R"({"type":"empty"})"},
    };
    for (const Case& c : cases) {
        const LANMessage m(c.type, "u1", "Ann", at, c.payload);
        const auto json = m.encode();
        ASSERT_TRUE(json);
        // Compact output puts the whole message on one line.
        EXPECT_FALSE(json->contains('\n'));
        const QJsonObject o = parse(*json);
        // QJsonObject::keys is sorted, so this checks that exactly these five top-level keys are
        // present, not their order in the text.
        EXPECT_EQ(o.keys(), (QStringList{"payload", "senderId", "senderName", "timestamp", "type"}));
        EXPECT_EQ(o.value("type").toString(), LANMessageTypes::rawValue(c.type));
        EXPECT_EQ(o.value("senderId").toString(), "u1");
        EXPECT_EQ(o.value("senderName").toString(), "Ann");
        EXPECT_EQ(o.value("timestamp").toString(), "2024-05-01T09:30:00Z");
        // Payloads are compared as parsed objects, so the key order in expectedPayload does not
        // matter.
        EXPECT_EQ(o.value("payload").toObject(), parse(c.expectedPayload)) << c.expectedPayload.constData();

        // And it reads back as the same case with the same values.
        const auto back = LANMessage::decode(*json);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, c.type);
        EXPECT_EQ(back->timestamp, at);
        EXPECT_EQ(back->payload.kind(), c.payload.kind());
        // The ping id is checked on its own because an empty id is written by leaving the key out.
        if (const auto* ping = c.payload.asPingContent()) {
            EXPECT_EQ(back->payload.asPingContent()->pingId, ping->pingId);
        }
        // Re-encoding the decoded message gives byte-identical JSON.
        EXPECT_EQ(back->encode(), json);
    }
}

// The writer's bytes are QJsonDocument's of the same object, whatever the texts hold.
TEST(LANMessageJson, WritesTheBytesOfTheJsonObject)
{
    const QDateTime at = utc(2024, 5, 1, 9, 30, 0);
    const LANMessage ping(LANMessage::MessageType::ping, "u1", "Ann", at,
                          Payload::pingContent("Turn around!", true, false, PingEffect::doorKnock, "p-1"));
    // Keys come out sorted at every level, as QJsonDocument's compact output writes them.
    EXPECT_EQ(*ping.encode(), QByteArray(R"({"payload":{"effect":"door_knock","isSilent":false,"isUrgent":true,)"
                                         R"("message":"Turn around!","pingId":"p-1","type":"ping"},"senderId":"u1",)"
                                         R"("senderName":"Ann","timestamp":"2024-05-01T09:30:00Z","type":"ping"})"));

    QString controls;
    // All 128 ASCII characters, including the C0 controls and DEL, so every escape the writer
    // needs appears in the output.
    for (char16_t c = 0; c < 0x80; ++c)
        controls += QChar(c);
    const QString texts[] = {
        QString(),
        controls,
        QStringLiteral("quote \" back\\slash / solidus"),
        QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end"), // two, three and four UTF-8 bytes
        QString::fromUtf8("\xEF\xBF\xBF\xC2\x80\xC2\x9F\xE2\x80\xA8"),      // U+FFFF, C1 controls, line separator
        QString::fromUtf8("\xF0\x9F\x98\x80"),                              // a pair alone
        QStringLiteral("\t\n\r\b\f"),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        // Each text goes into every field a payload can carry. Each payload is then written in
        // both a ping and a disconnect message.
        const Payload payloads[] = {
            Payload::pingContent(text, false, true, PingEffect::snow, text),
            Payload::pingContent(text, true, true, PingEffect::none),
            Payload::handshakeContent(text),
            Payload::handshakeAckContent(false, text),
            Payload::handshakeAckContent(true),
            Payload::presenceContent(text),
            Payload::empty(),
        };
        for (const Payload& p : payloads) {
            for (auto type : {LANMessage::MessageType::ping, LANMessage::MessageType::disconnect}) {
                // senderName differs from senderId by a trailing x.
                const LANMessage m(type, text, text + "x", at, p);
                const auto bytes = m.encode();
                const auto object = m.toJson();
                ASSERT_TRUE(bytes);
                ASSERT_TRUE(object);
                // encode must give exactly QJsonDocument's compact bytes for the object that
                // toJson builds.
                EXPECT_EQ(*bytes, QJsonDocument(*object).toJson(QJsonDocument::Compact));
                const auto back = LANMessage::decode(*bytes);
                ASSERT_TRUE(back);
                EXPECT_EQ(back->senderId, text);
            }
        }
    }
    // What cannot be written is refused alike, whichever text holds it.
    const QString lone(QChar(0xDC00));
    // A lone surrogate has no UTF-8 form, so both encode and toJson fail, whichever string field
    // holds it.
    for (const Payload& p :
         {Payload::pingContent(lone, false, false, PingEffect::none),
          Payload::pingContent("m", false, false, PingEffect::none, lone), Payload::handshakeContent(lone),
          Payload::handshakeAckContent(false, lone), Payload::presenceContent(lone)}) {
        const LANMessage m(LANMessage::MessageType::ping, "u1", "Ann", at, p);
        EXPECT_FALSE(m.encode());
        EXPECT_FALSE(m.toJson());
    }
}

TEST(LANMessageJson, ReadsOptionalKeysAbsentOrNullAsDefaults)
{
    // Every case has message "m" and isUrgent true; only isSilent, effect and pingId vary.
    struct Case {
        QByteArray payload;
        bool silent;
        PingEffect effect;
        QString pingId;
    } cases[] = {
        {R"({"type":"ping","message":"m","isUrgent":true})", false, PingEffect::none, ""},
        {R"({"type":"ping","message":"m","isUrgent":true,"isSilent":null,"effect":null,"pingId":null})", false,
         PingEffect::none, ""},
        {R"({"type":"ping","message":"m","isUrgent":true,"isSilent":true,"effect":"snow","pingId":"a\u00e9"})", true,
         PingEffect::snow, "a\u00e9"},
        {R"({"effect":"handwave","isUrgent":true,"message":"m","type":"ping","extra":[1,2]})", false,
         PingEffect::handwave, ""},
    };
    for (const Case& c : cases) {
        const auto m = LANMessage::decode(withPayload(c.payload));
        ASSERT_TRUE(m) << c.payload.constData();
        const auto* p = m->payload.asPingContent();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->message, "m");
        EXPECT_TRUE(p->isUrgent);
        EXPECT_EQ(p->isSilent, c.silent);
        EXPECT_EQ(p->effect, c.effect);
        EXPECT_EQ(p->pingId, c.pingId);
    }
    // An absent reason and a null reason both leave reason with no value, not an empty string.
    for (const QByteArray& reason : {QByteArray(""), QByteArray(R"(,"reason":null)")}) {
        const auto m = LANMessage::decode(withPayload(R"({"type":"handshakeAck","accepted":false)" + reason + "}",
                                                      "handshakeAck"));
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->payload.asHandshakeAckContent());
        EXPECT_FALSE(m->payload.asHandshakeAckContent()->reason.has_value());
    }
}

TEST(LANMessageJson, RefusesEveryMalformedMessageAsAWhole)
{
    const QByteArray goodPing = R"({"type":"ping","message":"m","isUrgent":true})";
    // Each entry must fail as a whole message. The entries cover a wrong top-level shape, an
    // unknown type, a missing, null or wrongly typed required key at either level, an effect
    // outside the known set (case-sensitive), a lone surrogate, and a timestamp that is not whole
    // seconds with a zone.
    const QByteArray cases[] = {
        "",
        "not json",
        "[]",
        R"("text")",
        withPayload(goodPing).chopped(1), // cut short
        withPayload(goodPing) + "x",      // garbage after the object
        withPayload(goodPing, "shout"),   // unknown message type
        withPayload(R"({"type":"pong"})"),
        withPayload(R"({"message":"m","isUrgent":true})"), // payload without type
        withPayload(R"("ping")"),
        withPayload(R"({"type":"ping","isUrgent":true})"),
        withPayload(R"({"type":"ping","message":null,"isUrgent":true})"),
        withPayload(R"({"type":"ping","message":"m"})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":1})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":"true"})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"isSilent":0})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"effect":"sparkles"})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"effect":"Snow"})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"effect":3})"),
        withPayload(R"({"type":"ping","message":7,"isUrgent":true})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"pingId":12})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"pingId":["p"]})"),
        withPayload(R"({"type":"ping","message":"m","isUrgent":true,"pingId":"\udc00"})"),
        withPayload(R"({"type":"handshake"})", "handshake"),
        withPayload(R"({"type":"handshake","firebaseUserId":null})", "handshake"),
        withPayload(R"({"type":"handshakeAck"})", "handshakeAck"),
        withPayload(R"({"type":"handshakeAck","accepted":true,"reason":5})", "handshakeAck"),
        withPayload(R"({"type":"presence"})", "presence"),
        withPayload(R"({"type":"ping","message":"\ud800","isUrgent":true})"), // lone surrogate
        withPayload(goodPing, "ping", "2024-05-01T09:30:00.500Z"),
        withPayload(goodPing, "ping", "2024-05-01 09:30:00Z"),
        withPayload(goodPing, "ping", "1714555800"),
        R"({"senderId":"u1","senderName":"Ann","timestamp":"2024-05-01T09:30:00Z","payload":{"type":"empty"}})",
        R"({"type":"ping","senderName":"Ann","timestamp":"2024-05-01T09:30:00Z","payload":{"type":"empty"}})",
        R"({"type":"ping","senderId":"u1","timestamp":"2024-05-01T09:30:00Z","payload":{"type":"empty"}})",
        R"({"type":"ping","senderId":"u1","senderName":"Ann","payload":{"type":"empty"}})",
        R"({"type":"ping","senderId":"u1","senderName":"Ann","timestamp":"2024-05-01T09:30:00Z"})",
        R"({"type":"ping","senderId":"u1","senderName":null,"timestamp":"2024-05-01T09:30:00Z","payload":{"type":"empty"}})",
        R"({"type":"ping","senderId":1,"senderName":"Ann","timestamp":"2024-05-01T09:30:00Z","payload":{"type":"empty"}})",
    };
    for (const QByteArray& c : cases)
        EXPECT_FALSE(LANMessage::decode(c).has_value()) << c.constData();

    // The ping with the unknown effect reads once the effect is left out.
    EXPECT_TRUE(LANMessage::decode(withPayload(goodPing)));
}

TEST(LANMessageJson, TypeAndPayloadAreIndependentAndExtraKeysIgnored)
{
    // The message type says ping while the payload is empty. Decode keeps both as given and
    // ignores the extra keys at both levels.
    const auto m = LANMessage::decode(
        R"({"extra":true,"payload":{"type":"empty","message":"ignored"},"timestamp":"2024-05-01T11:30:00+02:00",)"
        R"("senderName":"Ann","senderId":"u1","type":"ping","more":{"a":1}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, LANMessage::MessageType::ping);
    EXPECT_EQ(m->payload.kind(), Payload::Case::empty);
    EXPECT_EQ(m->payload.asPingContent(), nullptr);
    // 11:30 at +02:00 reads as 09:30 UTC.
    EXPECT_EQ(m->timestamp, utc(2024, 5, 1, 9, 30, 0));
}

TEST(LANMessageJson, DropsTheFractionOfASecondOnWriting)
{
    // The 999 milliseconds are cut off, not rounded, so 09:30:07.999 is written as 09:30:07.
    const LANMessage m(LANMessage::MessageType::ping, "u1", "Ann", utc(2024, 5, 1, 9, 30, 7, 999),
                       Payload::pingContent("m", false, false, PingEffect::none));
    const auto json = m.encode();
    ASSERT_TRUE(json);
    EXPECT_EQ(parse(*json).value("timestamp").toString(), "2024-05-01T09:30:07Z");
    EXPECT_EQ(LANMessage::decode(*json)->timestamp, utc(2024, 5, 1, 9, 30, 7));
    // Local time is written in UTC.
    const QDateTime local(QDate(2024, 5, 1), QTime(11, 30, 7), Qt::OffsetFromUTC, 7200);
    EXPECT_EQ(LANDateTime::format(local), "2024-05-01T09:30:07Z");
}

TEST(LANMessageJson, RefusesToWriteWhatCannotBeRead)
{
    const auto ping = Payload::pingContent("m", false, false, PingEffect::none);
    // An invalid QDateTime, a year past four digits and a lone high surrogate in the name each
    // make encode fail.
    EXPECT_FALSE(LANMessage(LANMessage::MessageType::ping, "u1", "Ann", QDateTime(), ping).encode());
    EXPECT_FALSE(LANMessage(LANMessage::MessageType::ping, "u1", "Ann", utc(10000, 1, 1, 0, 0, 0), ping).encode());
    const QString lone(QChar(0xD800));
    EXPECT_FALSE(LANMessage(LANMessage::MessageType::ping, "u1", lone, utc(2024, 1, 1, 0, 0, 0), ping).encode());
}

TEST(LANDateTime, ParsesOnlyWholeSecondInternetDateTimes)
{
    struct Good {
        const char* text;
        QDateTime expected;
    } good[] = {
        {"2024-05-01T09:30:00Z", utc(2024, 5, 1, 9, 30, 0)},
        {"2024-05-01T11:30:00+02:00", utc(2024, 5, 1, 9, 30, 0)},
        {"2024-05-01T00:15:00-01:30", utc(2024, 5, 1, 1, 45, 0)},
        {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
        {"0001-01-01T00:00:00Z", utc(1, 1, 1, 0, 0, 0)},
        {"0001-01-01T00:30:00+00:30", utc(1, 1, 1, 0, 0, 0)},
        {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
        {"1969-12-31T23:59:59Z", utc(1969, 12, 31, 23, 59, 59)},
    };
    // Every parsed time comes back in UTC, whatever offset the text had. For example, 00:15 at
    // -01:30 becomes 01:45 UTC.
    for (const Good& g : good) {
        const auto t = LANDateTime::parse(QString::fromLatin1(g.text));
        ASSERT_TRUE(t) << g.text;
        EXPECT_EQ(*t, g.expected) << g.text;
        EXPECT_EQ(t->timeSpec(), Qt::UTC);
    }
    // These are refused: a missing or lowercase zone, any fraction, a space in place of T, short
    // or extra fields, an offset without a colon or out of range, an impossible date or time, a
    // sign or non-digit in a field, leading space, and an offset that moves the instant before
    // year 1 or past 9999.
    const char* bad[] = {
        "", "2024-05-01T09:30:00", "2024-05-01T09:30:00.5Z", "2024-05-01T09:30:00.000Z", "2024-05-01t09:30:00Z",
        "2024-05-01T09:30:00z", "2024-05-01 09:30:00Z", "2024-05-01T09:30Z", "24-05-01T09:30:00Z",
        "2024-5-01T09:30:00Z", "2024-05-01T09:30:00+0200", "2024-05-01T09:30:00+02", "2024-05-01T09:30:00 Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T09:60:00Z", "2024-05-01T09:30:60Z", "2024-05-01T09:30:00+24:00",
        "2024-05-01T09:30:00+02:60", "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01", "+024-05-01T09:30:00Z", "2024-05-01T09:30:0aZ",
        " 2024-05-01T09:30:00Z",
    };
    for (const char* b : bad)
        EXPECT_FALSE(LANDateTime::parse(QString::fromLatin1(b))) << b;
}

TEST(LANMessageDescription, NamesTypeSenderAndTime)
{
    const LANMessage m(LANMessage::MessageType::handshakeAck, "u1", "Ann", utc(2024, 5, 1, 9, 30, 0),
                       Payload::handshakeAckContent(true));
    // The description uses the sender's name rather than the id, and shows the time as date, time
    // and a +0000 offset.
    EXPECT_EQ(m.debugDescription(), "LANMessage(type: handshakeAck, from: Ann, at: 2024-05-01 09:30:00 +0000)");
}

TEST(LANPeer, EqualAndHashedByUserIdOnly)
{
    LANPeer a{"u1", "u1", "talvek-u1", LANEndpoint::service("talvek-u1", "_talvek._tcp", "local", "eth0"), "1.0",
              QDateTime::currentDateTimeUtc(), false};
    LANPeer b{"x", "u1", "other", LANEndpoint::hostPort(QHostAddress("10.0.0.2"), 4000), "2.0", QDateTime(), true};
    LANPeer c = a;
    c.userId = "u2";
    // a and b share only their second field, u1, yet they compare equal and hash alike. Changing
    // userId alone makes c differ from a.
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_FALSE(a == c);
    EXPECT_EQ(b.debugDescription(), "LANPeer(userId: u1, service: other, connected: true, version: 2.0)");
    // A service endpoint is described as name.type.domain. followed by % and the interface.
    EXPECT_EQ(a.endpoint.description(), "talvek-u1._talvek._tcp.local.%eth0");
    EXPECT_EQ(b.endpoint.description(), "10.0.0.2:4000");
    // An IPv4-mapped IPv6 address is shown as plain IPv4; other IPv6 addresses are put in brackets
    // before the port.
    EXPECT_EQ(LANEndpoint::hostPort(QHostAddress("::ffff:127.0.0.1"), 5).description(), "127.0.0.1:5");
    EXPECT_EQ(LANEndpoint::hostPort(QHostAddress("::1"), 5).description(), "[::1]:5");
}

} // namespace
