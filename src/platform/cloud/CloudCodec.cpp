/*
 * Prepares and serializes cloud documents as CBOR. validate refuses any unresolved server
 * timestamp, so resolveServerTimestamps has to run before it, and checkFinite compares a write
 * with the stored document. decode reads bytes back into a CloudMap, keeping what it understands
 * and dropping the rest. Timestamps travel as a private CBOR tag around an integer of
 * microseconds, and both validation and decoding stop at a nesting depth of 64.
 */
#include "platform/cloud/CloudCodec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborValue>

#include <cmath>
#include <limits>

namespace cloudcodec {
namespace {

constexpr quint64 kTimestampTag = 0x62726c74; // private tag: microseconds since the epoch
constexpr int kMaxDepth = 64;

// Rebuilds the value with every ServerTimestamp, at any depth of arrays and maps, replaced by the
// one server time; all other values are returned as they are.
CloudValue resolveValue(const CloudValue& v, CloudTimestamp t)
{
    switch (v.type()) {
    case CloudValue::Type::ServerTimestamp: return CloudValue(t);
    case CloudValue::Type::Array: {
        CloudArray out;
        for (const CloudValue& e : v.toArray())
            out << resolveValue(e, t);
        return CloudValue(out);
    }
    case CloudValue::Type::Map: return CloudValue(resolveServerTimestamps(v.toMap(), t));
    default: return v;
    }
}

std::optional<CloudError> validateValue(const CloudValue& v, int depth)
{
    // The top map is depth 0, so a value at depth 65 is refused; readValue drops values beyond the
    // same depth.
    if (depth > kMaxDepth)
        return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Value nested too deeply"));
    switch (v.type()) {
    case CloudValue::Type::ServerTimestamp:
        return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Server timestamp not resolved"));
    case CloudValue::Type::Array:
        for (const CloudValue& e : v.toArray())
            if (auto err = validateValue(e, depth + 1))
                return err;
        return std::nullopt;
    case CloudValue::Type::Map: {
        const CloudMap& m = v.toMap();
        // Field names are checked in nested maps too, not only at the top.
        for (auto it = m.cbegin(); it != m.cend(); ++it) {
            if (!isValidCloudFieldName(it.key()))
                return CloudError(CloudError::Code::InvalidArgument,
                                  QStringLiteral("Invalid field name: use letters, digits and underscores"));
            if (auto err = validateValue(it.value(), depth + 1))
                return err;
        }
        return std::nullopt;
    }
    case CloudValue::Type::Text:
        // Unpaired surrogates would not survive the round trip through UTF-8.
        if (QString::fromUtf8(v.toText().toUtf8()) != v.toText())
            return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("Text is not valid Unicode"));
        return std::nullopt;
    default: return std::nullopt;
    }
}

// Whether `v` holds a non-finite number that `old` (the value at the same place before the
// write) does not hold bitwise the same.
bool addsNonFinite(const CloudValue& v, const CloudValue* old)
{
    switch (v.type()) {
    case CloudValue::Type::Double:
        // A NaN or infinity already stored unchanged at the same place is let through, so updating
        // other fields of such a document does not fail. Before {a: NaN}, an after of {a: NaN, b:
        // 1} passes, while {b: Inf} is refused.
        return !std::isfinite(v.toDouble()) && !(old && *old == v);
    case CloudValue::Type::Array: {
        const CloudArray& a = v.toArray();
        const CloudArray* o = old && old->isArray() ? &old->toArray() : nullptr;
        // Arrays are compared position by position; an element beyond the old array's length
        // counts as new.
        for (qsizetype i = 0; i < a.size(); ++i)
            if (addsNonFinite(a[i], o && i < o->size() ? &o->at(i) : nullptr))
                return true;
        return false;
    }
    case CloudValue::Type::Map: {
        const CloudMap& m = v.toMap();
        const CloudMap* o = old && old->isMap() ? &old->toMap() : nullptr;
        for (auto it = m.cbegin(); it != m.cend(); ++it) {
            // A key absent from the old map counts as new.
            auto prev = o ? o->constFind(it.key()) : CloudMap::const_iterator();
            if (addsNonFinite(it.value(), o && prev != o->cend() ? &prev.value() : nullptr))
                return true;
        }
        return false;
    }
    default: return false;
    }
}

QCborValue toCbor(const CloudValue& v)
{
    switch (v.type()) {
    case CloudValue::Type::Null: return QCborValue(nullptr);
    case CloudValue::Type::Boolean: return QCborValue(v.toBool());
    case CloudValue::Type::Integer: return QCborValue(v.toInteger());
    case CloudValue::Type::Double: return QCborValue(v.toDouble());
    case CloudValue::Type::Text: return QCborValue(v.toText());
    case CloudValue::Type::Timestamp:
        return QCborValue(QCborTag(kTimestampTag), QCborValue(v.toTimestamp().microsSinceEpoch()));
    case CloudValue::Type::Array: {
        QCborArray a;
        for (const CloudValue& e : v.toArray())
            a.append(toCbor(e));
        return a;
    }
    case CloudValue::Type::Map: {
        QCborMap m;
        const CloudMap& src = v.toMap();
        for (auto it = src.cbegin(); it != src.cend(); ++it)
            m.insert(it.key(), toCbor(it.value()));
        return m;
    }
    case CloudValue::Type::ServerTimestamp: break;
    }
    // An unresolved ServerTimestamp, which validate refuses, would be written as CBOR undefined,
    // and decode keeps no value for it.
    return QCborValue(QCborValue::Undefined);
}

// Decoding reads the stream straight into our values (no intermediate tree).
std::optional<CloudValue> readValue(QCborStreamReader& r, int depth);

std::optional<QString> readText(QCborStreamReader& r)
{
    QString out;
    auto chunk = r.readString();
    // A string may arrive in chunks. They are joined until the end or an error, and an error
    // discards the whole text.
    while (chunk.status == QCborStreamReader::Ok) {
        out += chunk.data;
        chunk = r.readString();
    }
    if (chunk.status == QCborStreamReader::Error)
        return std::nullopt;
    return out;
}

std::optional<CloudMap> readMap(QCborStreamReader& r, int depth)
{
    CloudMap out;
    if (!r.enterContainer())
        return std::nullopt;
    while (r.lastError() == QCborError::NoError && r.hasNext()) {
        std::optional<QString> key;
        // A non-string key is skipped, then its value is read and dropped, so the stream stays
        // aligned.
        if (r.isString())
            key = readText(r);
        else
            r.next();
        std::optional<CloudValue> v = readValue(r, depth + 1);
        // A bad value or an invalid field name drops only that entry; the map itself is kept.
        if (key && v && isValidCloudFieldName(*key))
            out.insert(*key, *v);
    }
    // A stream error fails the whole map, and the container is then not left.
    if (r.lastError() != QCborError::NoError)
        return std::nullopt;
    r.leaveContainer();
    return out;
}

// One value; nullopt (with the value skipped) when it is of no kind we keep.
std::optional<CloudValue> readValue(QCborStreamReader& r, int depth)
{
    if (depth > kMaxDepth) {
        r.next();
        return std::nullopt;
    }
    std::optional<CloudValue> out;
    switch (r.type()) {
    case QCborStreamReader::UnsignedInteger: {
        const quint64 u = r.toUnsignedInteger();
        // Unsigned values above the qint64 range become doubles and lose precision: 2^64 - 1 reads
        // as about 1.8e19.
        out = u <= quint64(std::numeric_limits<qint64>::max()) ? CloudValue(qint64(u)) : CloudValue(double(u));
        r.next();
        break;
    }
    case QCborStreamReader::NegativeInteger: {
        const quint64 n = quint64(r.toNegativeInteger()); // the value is -n
        // Up to n = 2^63 the negation fits, since -2^63 is qint64's lowest value; larger
        // magnitudes become doubles.
        out = n <= quint64(std::numeric_limits<qint64>::max()) + 1 ? CloudValue(qint64(0 - n)) : CloudValue(-double(n));
        r.next();
        break;
    }
    case QCborStreamReader::String:
        if (std::optional<QString> t = readText(r))
            out = CloudValue(*t);
        break;
    case QCborStreamReader::Array: {
        CloudArray a;
        bool whole = r.enterContainer();
        while (whole && r.lastError() == QCborError::NoError && r.hasNext()) {
            std::optional<CloudValue> v = readValue(r, depth + 1);
            if (v)
                a << *v;
            else
                whole = false; // an array with a bad element is not trusted as a whole
        }
        while (r.lastError() == QCborError::NoError && r.hasNext())
            r.next();
        if (r.lastError() == QCborError::NoError)
            r.leaveContainer();
        if (whole)
            out = CloudValue(a);
        break;
    }
    case QCborStreamReader::Map:
        if (std::optional<CloudMap> m = readMap(r, depth))
            out = CloudValue(*m);
        break;
    case QCborStreamReader::Tag: {
        const QCborTag tag = r.toTag();
        r.next();
        // Only the private tag around an integer becomes a timestamp, and an unsigned one beyond
        // qint64 reads as a double and is dropped. Any other tag skips its content and gives no
        // value.
        if (tag == QCborTag(kTimestampTag) && r.isInteger()) {
            std::optional<CloudValue> v = readValue(r, depth + 1);
            if (v && v->isInteger())
                out = CloudValue(CloudTimestamp(v->toInteger()));
        } else {
            r.next();
        }
        break;
    }
    case QCborStreamReader::SimpleType:
        // Undefined and other simple values are skipped and give no value.
        if (r.isFalse() || r.isTrue())
            out = CloudValue(r.isTrue());
        else if (r.isNull())
            out = CloudValue::null();
        r.next();
        break;
    case QCborStreamReader::Float16:
        out = CloudValue(double(r.toFloat16()));
        r.next();
        break;
    case QCborStreamReader::Float:
        out = CloudValue(double(r.toFloat()));
        r.next();
        break;
    case QCborStreamReader::Double:
        out = CloudValue(r.toDouble());
        r.next();
        break;
    // Byte strings and any other kind are skipped.
    default:
        r.next();
        break;
    }
    return out;
}

} // namespace

CloudMap resolveServerTimestamps(const CloudMap& data, CloudTimestamp serverTime)
{
    CloudMap out;
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        out.insert(it.key(), resolveValue(it.value(), serverTime));
    return out;
}

std::optional<CloudError> validate(const CloudMap& data)
{
    return validateValue(CloudValue(data), 0);
}

std::optional<CloudError> checkFinite(const CloudMap& after, const std::optional<CloudMap>& before)
{
    const CloudValue old = before ? CloudValue(*before) : CloudValue();
    if (addsNonFinite(CloudValue(after), before ? &old : nullptr))
        return CloudError(CloudError::Code::InvalidArgument, QStringLiteral("A number must be finite (not NaN or infinite)"));
    return std::nullopt;
}

QByteArray encode(const CloudMap& data)
{
    return toCbor(CloudValue(data)).toCbor();
}

std::optional<CloudMap> decode(const QByteArray& bytes)
{
    QCborStreamReader r(bytes);
    // The top level must be a map; anything else, or any stream error, gives no document rather
    // than a partial one.
    if (!r.isMap())
        return std::nullopt;
    std::optional<CloudMap> m = readMap(r, 0);
    if (!m || r.lastError() != QCborError::NoError)
        return std::nullopt;
    return m;
}

} // namespace cloudcodec
