/*
 * Implements JsonReader. Every typed read goes through take, which finds the key and treats a null
 * or undefined value as absent, and then checks the type and converts. A failed read records an
 * error only when none is held yet and returns a neutral value (empty, zero, false or no value),
 * and every later read returns at once. Callers can therefore make a whole run of reads and check
 * ok() once at the end. The jsonfields helpers write the forms these reads accept.
 */
#include "model/JsonFields.h"

#include <climits>
#include <cmath>

bool JsonReader::take(const char* key, bool required, QJsonValue* out)
{
    // Once an error is held, every later read is skipped without looking at the object.
    if (!ok())
        return false;
    const auto it = m_object.constFind(QLatin1String(key));
    // Null counts as missing here, so a required key set to null fails with "is missing".
    if (it == m_object.constEnd() || it->isNull() || it->isUndefined()) {
        if (required)
            fail(key, "is missing");
        return false;
    }
    *out = *it;
    return true;
}

void JsonReader::fail(const char* key, const char* what)
{
    // Keeps only the first message: a missing "name" followed by a bad "user_id" still reports the
    // name.
    if (ok())
        m_error = QStringLiteral("\"%1\" %2").arg(QLatin1String(key), QLatin1String(what));
}

QString JsonReader::requiredString(const char* key)
{
    QJsonValue v;
    if (!take(key, true, &v))
        return {};
    if (!v.isString()) {
        fail(key, "is not a text");
        return {};
    }
    return v.toString();
}

bool JsonReader::requiredBool(const char* key)
{
    QJsonValue v;
    if (!take(key, true, &v))
        return false;
    if (!v.isBool()) {
        fail(key, "is not a Boolean");
        return false;
    }
    return v.toBool();
}

static std::optional<QDateTime> parseDate(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    // Any text Qt cannot parse as an ISO 8601 date gives an invalid QDateTime, which is reported
    // as no value.
    QDateTime d = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!d.isValid())
        return std::nullopt;
    return d;
}

QDateTime JsonReader::requiredDate(const char* key)
{
    QJsonValue v;
    if (!take(key, true, &v))
        return {};
    auto d = parseDate(v);
    if (!d) {
        fail(key, "is not an ISO 8601 date");
        return {};
    }
    return *d;
}

static std::optional<qint64> integral(const QJsonValue& v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Rejects NaN, infinities, fractions such as 2.5 and magnitudes past 9.2e18, which could
    // overflow qint64; 3.0 passes as 3.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18)
        return std::nullopt;
    // toInteger keeps the exact value of integers beyond 2^53.
    return v.toInteger(qint64(d));
}

int JsonReader::requiredInt(const char* key)
{
    QJsonValue v;
    if (!take(key, true, &v))
        return 0;
    auto n = integral(v);
    // Narrowed to int only after the range check: 3000000000 fits qint64 but fails here.
    if (!n || *n < INT_MIN || *n > INT_MAX) {
        fail(key, "is not an integer in range");
        return 0;
    }
    return int(*n);
}

quint64 JsonReader::requiredUnsigned(const char* key, quint64 max)
{
    QJsonValue v;
    if (!take(key, true, &v))
        return 0;
    auto n = integral(v);
    // Negative values fail before the cast to quint64, which would wrap them to huge numbers; max
    // bounds the rest, so 65536 fails against a max of 0xFFFF.
    if (!n || *n < 0 || quint64(*n) > max) {
        fail(key, "is not an unsigned integer in range");
        return 0;
    }
    return quint64(*n);
}

std::optional<QString> JsonReader::optionalString(const char* key)
{
    QJsonValue v;
    if (!take(key, false, &v))
        return std::nullopt;
    if (!v.isString()) {
        fail(key, "is not a text");
        return std::nullopt;
    }
    return v.toString();
}

std::optional<QDateTime> JsonReader::optionalDate(const char* key)
{
    QJsonValue v;
    if (!take(key, false, &v))
        return std::nullopt;
    auto d = parseDate(v);
    if (!d)
        fail(key, "is not an ISO 8601 date");
    return d;
}

std::optional<bool> JsonReader::optionalBool(const char* key)
{
    QJsonValue v;
    if (!take(key, false, &v))
        return std::nullopt;
    if (!v.isBool()) {
        fail(key, "is not a Boolean");
        return std::nullopt;
    }
    return v.toBool();
}

void JsonReader::requirePresent(const char* key)
{
    // Unlike take, contains counts a key with a null value as present.
    if (ok() && !m_object.contains(QLatin1String(key)))
        fail(key, "is missing");
}

namespace jsonfields {

QJsonValue date(const QDateTime& d)
{
    // Converted to UTC first, so every written date carries the same zone whatever the zone of the
    // input.
    return d.toUTC().toString(Qt::ISODateWithMs);
}

QJsonValue optionalDate(const std::optional<QDateTime>& d)
{
    return d ? date(*d) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalString(const std::optional<QString>& s)
{
    return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null);
}

} // namespace jsonfields
