#pragma once
// Internet date-time texts (RFC 3339) with whole seconds, as the local-network
// messages carry them: "2024-05-01T09:30:00Z" on writing; on reading also a
// numeric offset ("2024-05-01T11:30:00+02:00"), never a fraction of a second.
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>

namespace LANDateTime {

// The UTC text of t with the fraction of a second dropped. No value for an invalid
// date or one outside the years 0 to 9999.
std::optional<QString> format(const QDateTime& t);

// Strict reading: exactly YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM,
// with every field in range, naming an instant of the years 0000 to 9999 in UTC.
// Anything else gives no value. The result is in UTC.
std::optional<QDateTime> parse(QStringView text);

// The same on UTF-8 bytes.
std::optional<QDateTime> parse(const char* data, qsizetype size);

} // namespace LANDateTime
