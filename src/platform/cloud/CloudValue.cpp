/*
 * Holds one store value as a tagged variant and reads it back by kind without ever converting
 * between kinds. Each toX accessor returns its kind's zero value, or a shared empty array or map,
 * when the value holds something else, and the isX/toX pairs drive the typed field reads at the
 * end, which give nullopt for a missing field or one of another kind. Arrays and maps are held
 * through shared pointers to const, so copying a value shares them rather than duplicating them.
 * Timestamps count microseconds since the epoch.
 */
#include "platform/cloud/CloudValue.h"

#include <QStringList>
#include <QTimeZone>

#include <chrono>
#include <cstring>

CloudTimestamp CloudTimestamp::fromDateTime(const QDateTime& dt)
{
    // Milliseconds times 1000 gives microseconds; the source has no finer precision.
    return CloudTimestamp(dt.toMSecsSinceEpoch() * 1000);
}

CloudTimestamp CloudTimestamp::now()
{
    using namespace std::chrono;
    // Taken from the system clock, not a monotonic one.
    return CloudTimestamp(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

QDateTime CloudTimestamp::toDateTime() const
{
    // Floor division so times before the epoch round down like positive ones.
    qint64 ms = m_micros / 1000;
    // Division truncates toward zero, so -1500 µs gives -1 with remainder -500; stepping down
    // yields -2 ms, the floor of -1.5.
    if (m_micros % 1000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
}

namespace {
const CloudArray& emptyArray()
{
    // Function-local statics give toArray and toMap a reference that outlives the call when the
    // value is of another kind.
    static const CloudArray a;
    return a;
}
const CloudMap& emptyMap()
{
    static const CloudMap m;
    return m;
}
} // namespace

CloudValue::CloudValue() = default;
CloudValue::CloudValue(bool b) : m_v(b) {}
// int widens to qint64, so both constructors make the same Integer kind and compare equal.
CloudValue::CloudValue(int i) : m_v(qint64(i)) {}
CloudValue::CloudValue(qint64 i) : m_v(i) {}
CloudValue::CloudValue(double d) : m_v(d) {}
CloudValue::CloudValue(const QString& s) : m_v(s) {}
// A char pointer is read as UTF-8 text, which keeps a string literal from converting to bool.
CloudValue::CloudValue(const char* utf8) : m_v(QString::fromUtf8(utf8)) {}
CloudValue::CloudValue(CloudTimestamp t) : m_v(t) {}
// The array is copied once into a shared immutable block; later copies of the CloudValue share it.
CloudValue::CloudValue(const CloudArray& a) : m_v(std::make_shared<const CloudArray>(a)) {}
CloudValue::CloudValue(const CloudMap& m) : m_v(std::make_shared<const CloudMap>(m)) {}

CloudValue CloudValue::serverTimestamp()
{
    CloudValue v;
    // A marker with no payload, distinct from every stored kind.
    v.m_v = ServerTime{};
    return v;
}

CloudValue::Type CloudValue::type() const
{
    // The indexes follow the order of the variant's alternatives; anything past the map index
    // reads as ServerTimestamp.
    switch (m_v.index()) {
    case 0: return Type::Null;
    case 1: return Type::Boolean;
    case 2: return Type::Integer;
    case 3: return Type::Double;
    case 4: return Type::Text;
    case 5: return Type::Timestamp;
    case 6: return Type::Array;
    case 7: return Type::Map;
    default: return Type::ServerTimestamp;
    }
}

bool CloudValue::toBool() const
{
    const bool* b = std::get_if<bool>(&m_v);
    return b ? *b : false;
}

qint64 CloudValue::toInteger() const
{
    // Nothing is converted: a Double 2.5 or a text "3" reads as 0 here.
    const qint64* i = std::get_if<qint64>(&m_v);
    return i ? *i : 0;
}

double CloudValue::toDouble() const
{
    const double* d = std::get_if<double>(&m_v);
    return d ? *d : 0.0;
}

QString CloudValue::toText() const
{
    const QString* s = std::get_if<QString>(&m_v);
    return s ? *s : QString();
}

CloudTimestamp CloudValue::toTimestamp() const
{
    const CloudTimestamp* t = std::get_if<CloudTimestamp>(&m_v);
    return t ? *t : CloudTimestamp();
}

const CloudArray& CloudValue::toArray() const
{
    const auto* a = std::get_if<std::shared_ptr<const CloudArray>>(&m_v);
    return a ? **a : emptyArray();
}

const CloudMap& CloudValue::toMap() const
{
    const auto* m = std::get_if<std::shared_ptr<const CloudMap>>(&m_v);
    return m ? **m : emptyMap();
}

bool operator==(const CloudValue& a, const CloudValue& b)
{
    // Different kinds are never equal, so Integer 1 and Double 1.0 differ.
    if (a.m_v.index() != b.m_v.index())
        return false;
    switch (a.type()) {
    // Arrays and maps compare by content, not by which shared block holds them.
    case CloudValue::Type::Array: return a.toArray() == b.toArray();
    case CloudValue::Type::Map: return a.toMap() == b.toMap();
    case CloudValue::Type::Double: {
        // Bitwise, so a stored NaN equals itself and an unchanged document reads as unchanged.
        const double x = a.toDouble(), y = b.toDouble();
        // This also makes 0.0 and -0.0 unequal.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a.m_v == b.m_v;
    }
}

QString CloudValue::debugString() const
{
    switch (type()) {
    case Type::Null: return QStringLiteral("null");
    case Type::Boolean: return toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Integer: return QString::number(toInteger());
    // Seventeen significant digits print any double so that it reads back to the same value.
    case Type::Double: return QString::number(toDouble(), 'g', 17);
    case Type::Text: return QLatin1Char('"') + toText() + QLatin1Char('"');
    // Shown through toDateTime at millisecond precision, so the last three digits of the
    // microseconds are dropped.
    case Type::Timestamp: return QStringLiteral("timestamp(") + toTimestamp().toDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(')');
    case Type::ServerTimestamp: return QStringLiteral("serverTimestamp()");
    case Type::Array: {
        QStringList parts;
        for (const CloudValue& v : toArray())
            parts << v.debugString();
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Type::Map: {
        QStringList parts;
        const CloudMap& m = toMap();
        // Entries are printed in the map's own iteration order.
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            parts << it.key() + QStringLiteral(": ") + it.value().debugString();
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    }
    return QString();
}

// Typed reads ---------------------------------------------------------------------------

namespace {
const CloudValue* lookup(const CloudMap& data, const QString& field)
{
    auto it = data.constFind(field);
    // The pointer points into the map, so it is valid only while data is alive and unchanged.
    return it == data.cend() ? nullptr : &it.value();
}

// The field's value read by to, when isKind says it is of that kind.
template<class T, class Is, class To>
std::optional<T> typedField(const CloudMap& data, const QString& field, Is isKind, To to)
{
    const CloudValue* v = lookup(data, field);
    // The kind test and the read are member-function pointers called on the found value; a missing
    // field and a field of another kind both give nullopt.
    if (!v || !(v->*isKind)())
        return std::nullopt;
    return (v->*to)();
}
} // namespace

template<>
std::optional<QString> cloudOptional<QString>(const CloudMap& data, const QString& field)
{
    return typedField<QString>(data, field, &CloudValue::isText, &CloudValue::toText);
}

template<>
std::optional<bool> cloudOptional<bool>(const CloudMap& data, const QString& field)
{
    return typedField<bool>(data, field, &CloudValue::isBool, &CloudValue::toBool);
}

template<>
std::optional<qint64> cloudOptional<qint64>(const CloudMap& data, const QString& field)
{
    return typedField<qint64>(data, field, &CloudValue::isInteger, &CloudValue::toInteger);
}

template<>
std::optional<double> cloudOptional<double>(const CloudMap& data, const QString& field)
{
    return typedField<double>(data, field, &CloudValue::isDouble, &CloudValue::toDouble);
}

template<>
std::optional<CloudTimestamp> cloudOptional<CloudTimestamp>(const CloudMap& data, const QString& field)
{
    return typedField<CloudTimestamp>(data, field, &CloudValue::isTimestamp, &CloudValue::toTimestamp);
}

template<>
std::optional<QDateTime> cloudOptional<QDateTime>(const CloudMap& data, const QString& field)
{
    std::optional<CloudTimestamp> t = cloudOptional<CloudTimestamp>(data, field);
    if (!t)
        return std::nullopt;
    return t->toDateTime();
}

template<>
std::optional<CloudArray> cloudOptional<CloudArray>(const CloudMap& data, const QString& field)
{
    return typedField<CloudArray>(data, field, &CloudValue::isArray, &CloudValue::toArray);
}

template<>
std::optional<CloudMap> cloudOptional<CloudMap>(const CloudMap& data, const QString& field)
{
    return typedField<CloudMap>(data, field, &CloudValue::isMap, &CloudValue::toMap);
}

std::optional<QList<CloudMap>> cloudMapList(const CloudMap& data, const QString& field)
{
    const CloudValue* v = lookup(data, field);
    if (!v || !v->isArray())
        return std::nullopt;
    QList<CloudMap> out;
    for (const CloudValue& e : v->toArray()) {
        // One element that is not a map makes the whole field unreadable, not just that element;
        // an empty array gives an empty list, not nullopt.
        if (!e.isMap())
            return std::nullopt;
        out << e.toMap();
    }
    return out;
}
