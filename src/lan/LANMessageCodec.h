#pragma once
// The fast JSON form of LANMessage, on RapidJSON: a streaming reader that fills the
// message's fields as it goes (no document tree), and a writer straight to UTF-8.
//
// The reader keeps the QJsonDocument decoder's rules exactly. Text that is not plain
// JSON both parsers read alike (a syntax error, a byte-order mark, a number that overflows
// or underflows a double, nesting deeper than 1024, a NUL byte) is handed to that decoder, which decides it.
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
