#include "platform/cloud/CloudCodec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

#include <cmath>

namespace cloudcodec {
namespace {

constexpr quint64 kTimestampTag = 0x62726c74; // private tag: microseconds since the epoch
constexpr int kMaxDepth = 64;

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
        return !std::isfinite(v.toDouble()) && !(old && *old == v);
    case CloudValue::Type::Array: {
        const CloudArray& a = v.toArray();
        const CloudArray* o = old && old->isArray() ? &old->toArray() : nullptr;
        for (qsizetype i = 0; i < a.size(); ++i)
            if (addsNonFinite(a[i], o && i < o->size() ? &o->at(i) : nullptr))
                return true;
        return false;
    }
    case CloudValue::Type::Map: {
        const CloudMap& m = v.toMap();
        const CloudMap* o = old && old->isMap() ? &old->toMap() : nullptr;
        for (auto it = m.cbegin(); it != m.cend(); ++it) {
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
    return QCborValue(QCborValue::Undefined);
}

std::optional<CloudValue> fromCbor(const QCborValue& c, int depth);

std::optional<CloudMap> mapFromCbor(const QCborMap& m, int depth)
{
    CloudMap out;
    for (auto it = m.cbegin(); it != m.cend(); ++it) {
        if (!it.key().isString() || !isValidCloudFieldName(it.key().toString()))
            continue;
        if (std::optional<CloudValue> v = fromCbor(it.value(), depth + 1))
            out.insert(it.key().toString(), *v);
    }
    return out;
}

std::optional<CloudValue> fromCbor(const QCborValue& c, int depth)
{
    if (depth > kMaxDepth)
        return std::nullopt;
    switch (c.type()) {
    case QCborValue::Null: return CloudValue::null();
    case QCborValue::False: return CloudValue(false);
    case QCborValue::True: return CloudValue(true);
    case QCborValue::Integer: return CloudValue(qint64(c.toInteger()));
    case QCborValue::Double: return CloudValue(c.toDouble());
    case QCborValue::String: return CloudValue(c.toString());
    case QCborValue::Tag:
        if (c.tag() == QCborTag(kTimestampTag) && c.taggedValue().isInteger())
            return CloudValue(CloudTimestamp(c.taggedValue().toInteger()));
        return std::nullopt;
    case QCborValue::Array: {
        CloudArray out;
        const QCborArray a = c.toArray();
        for (const QCborValue& e : a) {
            std::optional<CloudValue> v = fromCbor(e, depth + 1);
            if (!v)
                return std::nullopt; // an array with a bad element is not trusted as a whole
            out << *v;
        }
        return CloudValue(out);
    }
    case QCborValue::Map: {
        std::optional<CloudMap> m = mapFromCbor(c.toMap(), depth);
        if (!m)
            return std::nullopt;
        return CloudValue(*m);
    }
    default: return std::nullopt;
    }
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
    QCborParserError err;
    const QCborValue c = QCborValue::fromCbor(bytes, &err);
    if (err.error != QCborError::NoError || !c.isMap())
        return std::nullopt;
    return mapFromCbor(c.toMap(), 0);
}

} // namespace cloudcodec
