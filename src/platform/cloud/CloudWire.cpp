/*
 * Converts CloudValue trees, queries, write lists and errors to and from JSON for the networked
 * store. Each value becomes a one-member object whose key names its type. Whole numbers and
 * timestamps travel as canonical decimal strings, and decimals travel as 16 lowercase hex digits
 * of their bits, so no precision passes through JSON numbers. Decoding is strict and recursive:
 * decodeValue and decodeMap call each other, and one malformed element anywhere makes the whole
 * value, map, query or write list fail. Query and write decoding report failures as
 * InvalidArgument errors built by malformed().
 */
#include "platform/cloud/CloudWire.h"

#include <bit>
#include <cstring>

namespace cloudwire {
namespace {

// Type names used as the single key of each encoded value; encodeValue and decodeValue must agree
// on every one of them.
const QString kNull = QStringLiteral("null");
const QString kBool = QStringLiteral("bool");
const QString kInt = QStringLiteral("int");
const QString kDouble = QStringLiteral("double");
const QString kText = QStringLiteral("text");
const QString kTimestamp = QStringLiteral("timestamp");
const QString kArray = QStringLiteral("array");
const QString kMap = QStringLiteral("map");
const QString kServerTime = QStringLiteral("server_timestamp");

// Parses a decimal string into a 64-bit number, accepting only the exact spelling QString::number
// would give: "007", "+7" and " 7" are refused because they read back as 7, which prints as "7".
std::optional<qint64> decimal(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    const QString s = v.toString();
    // Twenty characters is the longest 64-bit value, "-9223372036854775808", so longer strings are
    // refused before parsing.
    if (s.isEmpty() || s.size() > 20)
        return std::nullopt;
    bool ok = false;
    const qint64 n = s.toLongLong(&ok, 10);
    if (!ok || QString::number(n) != s)
        return std::nullopt; // one spelling per number
    return n;
}

// Writes the IEEE bits of the decimal as 16 lowercase, zero-padded hex digits, so NaN payloads and
// the sign of zero survive: 0.0 gives "0000000000000000" and -0.0 gives "8000000000000000".
QString hexBits(double d)
{
    const quint64 bits = std::bit_cast<quint64>(d);
    return QStringLiteral("%1").arg(bits, 16, 16, QLatin1Char('0'));
}

std::optional<double> fromHexBits(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    const QString s = v.toString();
    if (s.size() != 16)
        return std::nullopt;
    // Only lowercase digits are accepted, matching hexBits, so each bit pattern has exactly one
    // spelling and an upper-case form is refused.
    for (QChar c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return std::nullopt;
    bool ok = false;
    const quint64 bits = s.toULongLong(&ok, 16);
    if (!ok)
        return std::nullopt;
    return std::bit_cast<double>(bits);
}

} // namespace

// Prefixes the name of what failed, giving for example "Malformed request: write path".
CloudError malformed(const QString& what)
{
    return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Malformed request: ") + what);
}

QJsonObject encodeValue(const CloudValue& v)
{
    switch (v.type()) {
    case CloudValue::Type::Null: return {{kNull, QJsonValue::Null}};
    case CloudValue::Type::Boolean: return {{kBool, v.toBool()}};
    case CloudValue::Type::Integer: return {{kInt, QString::number(v.toInteger())}};
    case CloudValue::Type::Double: return {{kDouble, hexBits(v.toDouble())}};
    case CloudValue::Type::Text: return {{kText, v.toText()}};
    case CloudValue::Type::Timestamp: return {{kTimestamp, QString::number(v.toTimestamp().microsSinceEpoch())}};
    // Arrays encode element by element through this same function.
    case CloudValue::Type::Array: {
        QJsonArray a;
        for (const CloudValue& e : v.toArray())
            a.append(encodeValue(e));
        return {{kArray, a}};
    }
    // Maps go through encodeMap, which calls back into encodeValue for each field.
    case CloudValue::Type::Map: return {{kMap, encodeMap(v.toMap())}};
    case CloudValue::Type::ServerTimestamp: return {{kServerTime, true}};
    }
    // Reached only for a type value outside the enum, which then encodes as null.
    return {{kNull, QJsonValue::Null}};
}

std::optional<CloudValue> decodeValue(const QJsonValue& json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject o = json.toObject();
    // Exactly one member is required: an empty object or one with two type keys is refused, so no
    // encoded value has two readings.
    if (o.size() != 1)
        return std::nullopt;
    const QString type = o.begin().key();
    const QJsonValue v = o.begin().value();
    // Each branch checks the JSON kind of its payload, so a known key with a wrong payload, such
    // as {"bool": 1}, gives nullopt.
    if (type == kNull)
        return v.isNull() ? std::optional<CloudValue>(CloudValue()) : std::nullopt;
    if (type == kBool)
        return v.isBool() ? std::optional<CloudValue>(CloudValue(v.toBool())) : std::nullopt;
    if (type == kInt) {
        const std::optional<qint64> n = decimal(v);
        return n ? std::optional<CloudValue>(CloudValue(*n)) : std::nullopt;
    }
    if (type == kDouble) {
        const std::optional<double> d = fromHexBits(v);
        return d ? std::optional<CloudValue>(CloudValue(*d)) : std::nullopt;
    }
    if (type == kText)
        return v.isString() ? std::optional<CloudValue>(CloudValue(v.toString())) : std::nullopt;
    if (type == kTimestamp) {
        const std::optional<qint64> n = decimal(v);
        return n ? std::optional<CloudValue>(CloudValue(CloudTimestamp(*n))) : std::nullopt;
    }
    if (type == kArray) {
        if (!v.isArray())
            return std::nullopt;
        CloudArray out;
        for (const QJsonValue& e : v.toArray()) {
            std::optional<CloudValue> d = decodeValue(e);
            // One bad element rejects the whole array rather than being dropped.
            if (!d)
                return std::nullopt;
            out.append(std::move(*d));
        }
        return CloudValue(out);
    }
    if (type == kMap) {
        std::optional<CloudMap> m = decodeMap(v);
        return m ? std::optional<CloudValue>(CloudValue(*m)) : std::nullopt;
    }
    // The placeholder payload must be exactly true; false or any other value is refused.
    if (type == kServerTime)
        return v == QJsonValue(true) ? std::optional<CloudValue>(CloudValue::serverTimestamp()) : std::nullopt;
    // An unknown type name is refused.
    return std::nullopt;
}

QJsonObject encodeMap(const CloudMap& data)
{
    // An empty map encodes as {}, which decodeMap reads back as an empty map.
    QJsonObject o;
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        o.insert(it.key(), encodeValue(it.value()));
    return o;
}

std::optional<CloudMap> decodeMap(const QJsonValue& json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject o = json.toObject();
    CloudMap out;
    for (auto it = o.begin(); it != o.end(); ++it) {
        std::optional<CloudValue> v = decodeValue(it.value());
        // Any malformed field value fails the whole map, so a partly read document never reaches a
        // caller.
        if (!v)
            return std::nullopt;
        out.insert(it.key(), std::move(*v));
    }
    return out;
}

QJsonObject encodeQuery(const CloudQuery& query)
{
    QJsonObject o{{QStringLiteral("collection"), query.collection().path()}};
    QJsonArray filters;
    // Equal encodes as "==" and every other op as ">="; decodeQuery accepts only these two
    // spellings.
    for (const CloudQuery::Filter& f : query.filters())
        filters.append(QJsonObject{{QStringLiteral("field"), f.field},
                                   {QStringLiteral("op"), f.op == CloudQuery::Filter::Op::Equal ? QStringLiteral("==")
                                                                                                  : QStringLiteral(">=")},
                                   {QStringLiteral("value"), encodeValue(f.value)}});
    if (!filters.isEmpty())
        o.insert(QStringLiteral("filters"), filters);
    // The order field, when set, goes under "order_desc", and decodeQuery turns it back into
    // orderByDescending.
    if (query.orderField())
        o.insert(QStringLiteral("order_desc"), *query.orderField());
    return o;
}

namespace {

// A collection path "a/b/c" as a reference (odd number of valid segments).
CloudCollectionRef collectionFromPath(const QString& path)
{
    // "users" gives the users collection and "users/u1/friends" gives users, document u1,
    // collection friends; "users/u1" has an even count and gives a default-constructed reference,
    // left to the caller's isValid check.
    const QStringList s = path.split(QLatin1Char('/'));
    if (s.size() % 2 != 1)
        return {};
    CloudCollectionRef c(s[0]);
    for (qsizetype i = 1; i + 1 < s.size(); i += 2)
        c = c.document(s[i]).collection(s[i + 1]);
    return c;
}

} // namespace

CloudResult<CloudQuery> decodeQuery(const QJsonValue& json)
{
    if (!json.isObject())
        return malformed(QStringLiteral("query"));
    const QJsonObject o = json.toObject();
    const QJsonValue coll = o.value(QStringLiteral("collection"));
    if (!coll.isString())
        return malformed(QStringLiteral("query collection"));
    const CloudCollectionRef ref = collectionFromPath(coll.toString());
    if (!ref.isValid())
        return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Invalid collection reference"));
    CloudQuery q(ref);
    const QJsonValue filters = o.value(QStringLiteral("filters"));
    // An absent filters member means no filters: toArray on an undefined value is empty, so the
    // loop below does nothing.
    if (!filters.isUndefined() && !filters.isArray())
        return malformed(QStringLiteral("query filters"));
    for (const QJsonValue& fv : filters.toArray()) {
        // A non-object entry reads as an empty object and then fails the field check as malformed.
        const QJsonObject f = fv.toObject();
        const QJsonValue field = f.value(QStringLiteral("field"));
        const QString op = f.value(QStringLiteral("op")).toString();
        const std::optional<CloudValue> value = decodeValue(f.value(QStringLiteral("value")));
        if (!field.isString() || !value || (op != QLatin1String("==") && op != QLatin1String(">=")))
            return malformed(QStringLiteral("query filter"));
        // Filters are applied in their JSON order, each on the query built so far.
        q = op == QLatin1String("==") ? q.whereEqualTo(field.toString(), *value)
                                      : q.whereGreaterThanOrEqualTo(field.toString(), *value);
    }
    const QJsonValue order = o.value(QStringLiteral("order_desc"));
    if (!order.isUndefined()) {
        if (!order.isString())
            return malformed(QStringLiteral("query order"));
        q = q.orderByDescending(order.toString());
    }
    // An error recorded by the query's builder methods is returned in place of the query.
    if (std::optional<CloudError> err = q.error())
        return *err;
    return q;
}

QJsonArray encodeWrites(const QList<CloudWriteBatch::Write>& writes)
{
    using Kind = CloudWriteBatch::Write::Kind;
    QJsonArray out;
    for (const CloudWriteBatch::Write& w : writes) {
        // Every write carries its path and kind; only set carries merge, and delete carries no
        // data.
        QJsonObject o{{QStringLiteral("path"), w.ref.path()}};
        switch (w.kind) {
        case Kind::Set:
            o.insert(QStringLiteral("kind"), QStringLiteral("set"));
            o.insert(QStringLiteral("data"), encodeMap(w.data));
            o.insert(QStringLiteral("merge"), w.merge);
            break;
        case Kind::Update:
            o.insert(QStringLiteral("kind"), QStringLiteral("update"));
            o.insert(QStringLiteral("data"), encodeMap(w.data));
            break;
        case Kind::Delete: o.insert(QStringLiteral("kind"), QStringLiteral("delete")); break;
        }
        out.append(o);
    }
    return out;
}

CloudResult<QList<CloudWriteBatch::Write>> decodeWrites(const QJsonValue& json)
{
    using Kind = CloudWriteBatch::Write::Kind;
    if (!json.isArray())
        return malformed(QStringLiteral("writes"));
    QList<CloudWriteBatch::Write> out;
    for (const QJsonValue& v : json.toArray()) {
        const QJsonObject o = v.toObject();
        const QJsonValue path = o.value(QStringLiteral("path"));
        if (!path.isString())
            return malformed(QStringLiteral("write path"));
        CloudWriteBatch::Write w;
        // An invalid path is not refused here; cloudplan::precheck reports it later through the
        // reference's own error.
        w.ref = CloudDocumentRef::fromPath(path.toString());
        const QString kind = o.value(QStringLiteral("kind")).toString();
        if (kind == QLatin1String("delete")) {
            w.kind = Kind::Delete;
        } else if (kind == QLatin1String("set") || kind == QLatin1String("update")) {
            w.kind = kind == QLatin1String("set") ? Kind::Set : Kind::Update;
            std::optional<CloudMap> data = decodeMap(o.value(QStringLiteral("data")));
            if (!data)
                return malformed(QStringLiteral("write data"));
            w.data = std::move(*data);
            const QJsonValue merge = o.value(QStringLiteral("merge"));
            // merge may be absent or a Boolean; on an update it is accepted but ignored, since
            // only a set keeps merge true.
            if (!merge.isUndefined() && !merge.isBool())
                return malformed(QStringLiteral("write merge"));
            w.merge = w.kind == Kind::Set && merge.toBool();
        } else {
            // Any other kind, or a missing one, is malformed.
            return malformed(QStringLiteral("write kind"));
        }
        out.append(std::move(w));
    }
    return out;
}

QJsonObject encodeError(const CloudError& error)
{
    return {{QStringLiteral("code"), CloudError::codeName(error.code())}, {QStringLiteral("message"), error.message()}};
}

CloudError decodeError(const QJsonValue& json)
{
    // Never fails: a non-object or an unknown code name becomes Internal, with whatever message
    // text is present.
    const QJsonObject o = json.toObject();
    const std::optional<CloudError::Code> code = CloudError::codeFromName(o.value(QStringLiteral("code")).toString());
    return CloudError(code.value_or(CloudError::Code::Internal), o.value(QStringLiteral("message")).toString());
}

} // namespace cloudwire
