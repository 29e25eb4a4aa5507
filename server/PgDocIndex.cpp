#include "PgDocIndex.h"

#include "platform/cloud/SqliteCloudIndex.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace pgindex {
namespace {

// The indexed expression of a field: its key as text in byte order.
QByteArray expr(const QString& field)
{
    // Field names come from the fixed table of indexed fields only (letters, digits, '_').
    return "((keys->>'" + field.toLatin1() + "') COLLATE \"C\")";
}

QString sortable(qint64 n)
{
    return QStringLiteral("%1").arg(quint64(n) ^ (quint64(1) << 63), 16, 16, QLatin1Char('0'));
}

// The key of one value; nullopt for kinds no filter of an index meets.
std::optional<QString> keyOf(const CloudValue& v)
{
    switch (v.type()) {
    case CloudValue::Type::Text: {
        // JSONB holds no U+0000. Two texts that differ only there share a key: both become
        // candidates, and the query's own check tells them apart.
        QString t = v.toText();
        t.replace(QChar(0), QChar(0xfffd));
        return QLatin1Char('s') + t;
    }
    case CloudValue::Type::Boolean: return QString::fromLatin1(v.toBool() ? "b1" : "b0");
    case CloudValue::Type::Integer: return QLatin1Char('i') + sortable(v.toInteger());
    case CloudValue::Type::Timestamp: return QLatin1Char('t') + sortable(v.toTimestamp().microsSinceEpoch());
    default: return std::nullopt;
    }
}

bool indexedField(const QList<QStringList>& keys, const QString& field)
{
    for (const QStringList& key : keys)
        if (key.contains(field))
            return true;
    return false;
}

} // namespace

QByteArray schema()
{
    // The index of a field no longer indexed goes (lookups by contact address use the proven one).
    QByteArray ddl = "ALTER TABLE docs ADD COLUMN IF NOT EXISTS keys jsonb; DROP INDEX IF EXISTS docs_k_contact_email;";
    for (const QStringList& key : SqliteCloudIndex::allKeys()) {
        QByteArray columns = "parent";
        for (const QString& f : key)
            columns += ", " + expr(f);
        ddl += "CREATE INDEX IF NOT EXISTS docs_k_" + key.join(QLatin1Char('_')).toLatin1() + " ON docs(" + columns + ") WHERE " +
               expr(key.first()) + " IS NOT NULL;";
    }
    return ddl;
}

std::optional<QByteArray> keysOf(const QString& parent, const std::optional<CloudMap>& data)
{
    if (!data)
        return std::nullopt;
    const QList<QStringList>& keys = SqliteCloudIndex::keysOf(parent);
    QJsonObject out;
    for (const QStringList& key : keys) {
        for (const QString& f : key) {
            if (out.contains(f))
                continue;
            auto it = data->constFind(f);
            if (it == data->cend())
                continue;
            if (std::optional<QString> k = keyOf(it.value()))
                out.insert(f, *k);
        }
    }
    if (out.isEmpty())
        return std::nullopt;
    return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

Select candidates(const CloudQuery& q)
{
    Select s{"SELECT id, data FROM docs WHERE parent=$1", {PgParam::text(q.collection().path())}};
    const QList<QStringList>& keys = SqliteCloudIndex::keysOf(q.collection().path());
    auto param = [&](const QString& value) {
        s.params << PgParam::text(value);
        return "$" + QByteArray::number(s.params.size());
    };
    for (const CloudQuery::Filter& f : q.filters()) {
        if (!indexedField(keys, f.field))
            continue;
        const std::optional<QString> k = keyOf(f.value);
        if (!k)
            continue;
        if (f.op == CloudQuery::Filter::Op::Equal) {
            s.sql += " AND " + expr(f.field) + " = " + param(*k);
        } else if (f.value.isTimestamp()) {
            // Timestamps from the value on, and nothing of another kind.
            s.sql += " AND " + expr(f.field) + " >= " + param(*k);
            s.sql += " AND " + expr(f.field) + " < " + param(QStringLiteral("u"));
        }
    }
    return s;
}

} // namespace pgindex
