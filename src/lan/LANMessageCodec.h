#pragma once
// The one reader of LANMessage's JSON form, on simdjson: strict. Text simdjson refuses is
// refused (bad JSON, and what QJsonDocument would let through: control characters in
// strings, invalid escapes, "1.", lone surrogate escapes, nesting of 1024), and so is a
// message holding a number that overflows or underflows a double, and a text that opens with
// a byte-order mark. Inside strings every Unicode scalar value is read as it stands, U+FEFF
// included: whatever the writer makes reads back the same.
#include "lan/LANMessage.h"

#include <QByteArray>
#include <optional>

namespace LANMessageCodec {

// One message from UTF-8 JSON; no value when anything about it is wrong.
std::optional<LANMessage> read(const char* data, qsizetype size);
// Whether the text opens with a byte-order mark (its UTF-8 bytes, before any JSON).
bool opensWithByteOrderMark(const char* data, qsizetype size);

} // namespace LANMessageCodec
