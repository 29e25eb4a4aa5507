#pragma once
// The fast JSON form of LANMessage: read with simdjson, written with RapidJSON's writer
// straight from QString's UTF-16 to UTF-8.
//
// The reader keeps the QJsonDocument decoder's rules exactly. Text simdjson refuses (bad
// JSON, but also what QJsonDocument lets through: a byte-order mark, control characters
// in strings, "1.", lone surrogate escapes, nesting of 1024) and messages holding a number
// that overflows or underflows a double are handed to that decoder, which decides them.
#include "lan/LANMessage.h"

#include <QByteArray>
#include <optional>

namespace LANMessageCodec {

// One message from UTF-8 JSON; no value when anything about it is wrong.
std::optional<LANMessage> read(const char* data, qsizetype size);

// Appends the compact JSON of m to out after `headerRoom` bytes left for the caller
// (a frame's length). False, with out unchanged, when the message cannot be written:
// an invalid timestamp, one outside the years 0 to 9999, or text that is not valid Unicode.
bool write(const LANMessage& m, QByteArray& out, qsizetype headerRoom = 0);

} // namespace LANMessageCodec
