/*
 * Converts between QDateTime and RFC 3339 texts in whole seconds, using era-based proleptic
 * Gregorian arithmetic on day counts since 1970-01-01 (400-year eras of 146097 days), with no time
 * zone data involved. parseChars checks the fixed layout, each field's range and the final UTC
 * range before it builds an instant, and both public parse overloads share it. format floors the
 * time to the second and writes the UTC form.
 */
#include "lan/LANDateTime.h"

#include <cstdio>

namespace LANDateTime {

namespace {

constexpr qint64 kSecsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr qint64 kFirstSecond = -62167219200;
constexpr qint64 kLastSecond = 253402300799;

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the previous year and the
    // leap day falls at the end of the counted year.
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year: month index 0 is March, and (153*mp+2)/5 gives the days before
    // that month.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Example: 1970-01-01 gives y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
    // 4*146097 + 135080 - 719468 = 0.
    return era * 146097 + qint64(doe) - 719468;
}

void civilFromDays(qint64 z, qint64& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Removes the extra days of leap years at 4, 100 and 400 years, so even the last day of an era
    // (doe 146096) still gives yoe 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = qint64(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads n decimal digits at p; -1 when any is not a digit.
template <typename Ch>
int digits(const Ch* p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const auto c = p[i];
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + int(c - '0');
    }
    return v;
}

template <typename Ch>
std::optional<QDateTime> parseChars(const Ch* s, qsizetype size)
{
    // YYYY-MM-DDTHH:MM:SS then Z (20 characters) or +HH:MM (25 characters).
    if (size != 20 && size != 25)
        return std::nullopt;
    // The length is checked first, so every fixed index read here and below lies inside the text.
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const int year = digits(s, 4);
    const int month = digits(s + 5, 2);
    const int day = digits(s + 8, 2);
    const int hour = digits(s + 11, 2);
    const int minute = digits(s + 14, 2);
    const int second = digits(s + 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    if (day > daysInMonth(year, month))
        return std::nullopt;
    int offset = 0;
    if (size == 20) {
        if (s[19] != 'Z')
            return std::nullopt;
    } else {
        const auto sign = s[19];
        if ((sign != '+' && sign != '-') || s[22] != ':')
            return std::nullopt;
        const int oh = digits(s + 20, 2);
        const int om = digits(s + 23, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59)
            return std::nullopt;
        // The offset is subtracted below to reach UTC: "2024-05-01T11:30:00+02:00" gives offset
        // 7200 and the instant 09:30:00Z.
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
    // An offset can push an in-range local date out of range: 0000-01-01T00:30:00+01:00 falls
    // before kFirstSecond and is rejected.
    const qint64 secs = daysFromCivil(year, unsigned(month), unsigned(day)) * kSecsPerDay
        + hour * 3600 + minute * 60 + second - offset;
    // Only instants that can be written back: years 0000 to 9999 in UTC.
    if (secs < kFirstSecond || secs > kLastSecond)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

} // namespace

std::optional<QString> format(const QDateTime& t)
{
    if (!t.isValid())
        return std::nullopt;
    const qint64 ms = t.toMSecsSinceEpoch();
    qint64 secs = ms / 1000;
    // Division truncates towards zero, so -1500 ms gives secs -1, which is lowered here to the
    // floor, -2.
    if (ms % 1000 < 0)
        --secs; // drop the fraction towards the earlier second
    qint64 days = secs / kSecsPerDay;
    qint64 rest = secs % kSecsPerDay;
    // For -2 s, days is 0 and rest is -2; these become day -1 and 86398, which is
    // 1969-12-31T23:59:58Z.
    if (rest < 0) {
        rest += kSecsPerDay;
        --days;
    }
    qint64 y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    if (y < 0 || y > 9999)
        return std::nullopt;
    char buf[24];
    const int h = int(rest / 3600), mi = int(rest / 60 % 60), s = int(rest % 60);
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(y), m, d, h, mi, s);
    return QString::fromLatin1(buf, 20);
}

std::optional<QDateTime> parse(QStringView text)
{
    return parseChars(text.utf16(), text.size());
}

std::optional<QDateTime> parse(const char* data, qsizetype size)
{
    // Bytes are read as unsigned, so any byte above 0x7F is greater than '9' and fails the digit
    // and separator checks.
    return parseChars(reinterpret_cast<const unsigned char*>(data), size);
}

} // namespace LANDateTime
