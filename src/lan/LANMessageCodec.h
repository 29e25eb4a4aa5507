#pragma once
// The fast reader of LANMessage's JSON form, on simdjson.
//
// The reader keeps the QJsonDocument decoder's rules exactly. Text simdjson refuses (bad
// JSON, but also what QJsonDocument lets through: control characters in strings, "1.",
// lone surrogate escapes, nesting of 1024), text holding a byte-order mark (which
// QJsonDocument drops) and messages holding a number that overflows or underflows a double
// are handed to that decoder, which decides them.
#include "lan/LANMessage.h"

#include <QByteArray>
#include <optional>

namespace LANMessageCodec {

// One message from UTF-8 JSON; no value when anything about it is wrong.
std::optional<LANMessage> read(const char* data, qsizetype size);

} // namespace LANMessageCodec
