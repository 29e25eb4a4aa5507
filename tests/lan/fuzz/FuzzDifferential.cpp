// The message decoder against the QJsonDocument decoder: every message the decoder reads,
// the QJsonDocument one reads the same (it is laxer: it also takes some text simdjson
// refuses, which the decoder refuses), U+FEFF set aside on its side, since it may drop the
// character. What the writer makes, the decoder reads back as exactly the message it was
// made from, and writes again as the same text; the reference reads it the same, U+FEFF
// set aside.
#include "FuzzCheck.h"

#include <QJsonDocument>
#include <simdjson.h>

#include <cstdint>

namespace {

bool simdjsonRefuses(const char* text, size_t size)
{
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(text, size).get(root) != simdjson::SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto fast = LANMessage::decode(text, qsizetype(size));
    const auto reference = LANMessage::decodeQJson(text, qsizetype(size));
    // The decoder refuses only what the reference refuses, or what simdjson refuses (or a
    // number the two parsers round apart, which the reference refuses). A text holding U+FEFF
    // the reference may read as another (without the character, a key among them).
    FUZZ_CHECK(fast.has_value() || !reference.has_value() || simdjsonRefuses(text, size)
               || holdsByteOrderMark(text, size));
    if (!fast)
        return 0;
    FUZZ_CHECK(reference.has_value() || holdsByteOrderMark(text, size));
    FUZZ_CHECK(!reference || sameMessageBesideByteOrderMarks(*fast, *reference));

    const auto written = fast->encode();
    FUZZ_CHECK(written.has_value());
    const auto back = LANMessage::decode(*written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sameMessage(*back, *fast));
    FUZZ_CHECK(back->encode() == written);
    const auto backReference = LANMessage::decodeQJson(written->constData(), written->size());
    FUZZ_CHECK(backReference.has_value());
    FUZZ_CHECK(sameMessageBesideByteOrderMarks(*backReference, *fast));
    // The QJsonDocument writer's text reads the same too.
    const QByteArray qtText = QJsonDocument(*fast->toJson()).toJson(QJsonDocument::Compact);
    const auto fromQt = LANMessage::decode(qtText);
    FUZZ_CHECK(fromQt.has_value() && sameMessage(*fromQt, *fast));
    return 0;
}
