#pragma once
// Values stored in cloud documents: typed, so a reader can tell a text from a Boolean
// and a wrong-typed stored field stays visible as what it is.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

// A point in time with microsecond precision (microseconds since the Unix epoch, UTC).
class CloudTimestamp {
public:
    constexpr CloudTimestamp() = default;
    constexpr explicit CloudTimestamp(qint64 microsSinceEpoch) : m_micros(microsSinceEpoch) {}

    static CloudTimestamp fromDateTime(const QDateTime& dt);
    static CloudTimestamp now();

    constexpr qint64 microsSinceEpoch() const { return m_micros; }
    QDateTime toDateTime() const; // millisecond precision, UTC

    friend constexpr bool operator==(CloudTimestamp a, CloudTimestamp b) { return a.m_micros == b.m_micros; }
    friend constexpr auto operator<=>(CloudTimestamp a, CloudTimestamp b) { return a.m_micros <=> b.m_micros; }

private:
    qint64 m_micros = 0;
};

class CloudValue;
using CloudArray = QList<CloudValue>;
using CloudMap = QMap<QString, CloudValue>; // field name -> value

class CloudValue {
public:
    enum class Type {
        Null,
        Boolean,
        Integer,  // whole number, 64 bit
        Double,   // decimal number
        Text,
        Timestamp,
        Array,
        Map,
        ServerTimestamp, // placeholder: the store puts its own clock here when the write lands
    };

    CloudValue(); // the null value
    CloudValue(bool b);
    CloudValue(int i);
    CloudValue(qint64 i);
    CloudValue(double d);
    CloudValue(const QString& s);
    CloudValue(const char* utf8);
    CloudValue(CloudTimestamp t);
    CloudValue(const CloudArray& a);
    CloudValue(const CloudMap& m);
    template<class T>
    CloudValue(T*) = delete; // no accidental pointer -> bool

    static CloudValue null() { return CloudValue(); }
    static CloudValue serverTimestamp();
    static CloudValue fromDateTime(const QDateTime& dt) { return CloudValue(CloudTimestamp::fromDateTime(dt)); }

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isDouble() const { return type() == Type::Double; }
    bool isText() const { return type() == Type::Text; }
    bool isTimestamp() const { return type() == Type::Timestamp; }
    bool isArray() const { return type() == Type::Array; }
    bool isMap() const { return type() == Type::Map; }
    bool isServerTimestamp() const { return type() == Type::ServerTimestamp; }

    // Raw accessors: the value when it has that type, otherwise an empty value of the type.
    bool toBool() const;
    qint64 toInteger() const;
    double toDouble() const;
    QString toText() const;
    CloudTimestamp toTimestamp() const;
    const CloudArray& toArray() const;
    const CloudMap& toMap() const;

    // Type-strict: a text never equals a Boolean, a whole number never equals a decimal.
    // Decimals compare bitwise: a NaN equals the same NaN, 0.0 and -0.0 differ.
    friend bool operator==(const CloudValue& a, const CloudValue& b);

    QString debugString() const;

private:
    struct ServerTime {
        bool operator==(const ServerTime&) const = default;
    };
    std::variant<std::monostate, bool, qint64, double, QString, CloudTimestamp,
                 std::shared_ptr<const CloudArray>, std::shared_ptr<const CloudMap>, ServerTime>
        m_v;
};

// Typed reads with the reader's own default: an absent field, the null value and a value
// of another type all give the default. Every reader of a document goes through these.
//   cloudField<QString>(data, "name", QStringLiteral("Unknown"))
//   cloudField<bool>(data, "is_dnd", false)
//   cloudField<QDateTime>(data, "timestamp", QDateTime::currentDateTimeUtc())
// cloudOptional<T> gives std::nullopt in the same cases (a default of "none").
// Supported T: QString, bool, qint64, double, CloudTimestamp, QDateTime, CloudArray, CloudMap.
template<class T>
std::optional<T> cloudOptional(const CloudMap& data, const QString& field);

template<class T>
T cloudField(const CloudMap& data, const QString& field, const T& fallback)
{
    std::optional<T> v = cloudOptional<T>(data, field);
    return v ? *v : fallback;
}

// A list of maps, or nullopt when the value is not an array or any element is not a map.
std::optional<QList<CloudMap>> cloudMapList(const CloudMap& data, const QString& field);

template<> std::optional<QString> cloudOptional<QString>(const CloudMap&, const QString&);
template<> std::optional<bool> cloudOptional<bool>(const CloudMap&, const QString&);
template<> std::optional<qint64> cloudOptional<qint64>(const CloudMap&, const QString&);
template<> std::optional<double> cloudOptional<double>(const CloudMap&, const QString&);
template<> std::optional<CloudTimestamp> cloudOptional<CloudTimestamp>(const CloudMap&, const QString&);
template<> std::optional<QDateTime> cloudOptional<QDateTime>(const CloudMap&, const QString&);
template<> std::optional<CloudArray> cloudOptional<CloudArray>(const CloudMap&, const QString&);
template<> std::optional<CloudMap> cloudOptional<CloudMap>(const CloudMap&, const QString&);
