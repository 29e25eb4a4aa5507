#include "platform/cloud/SqliteCloudIndex.h"

#include <QHash>

#include <sqlite3.h>

namespace {

// What the application filters and orders on, by collection. A collection under a user
// document is named with "*" in place of the user id.
const QHash<QString, QStringList>& indexedFields()
{
    static const QHash<QString, QStringList> table{
        {QStringLiteral("users"), {QStringLiteral("email"), QStringLiteral("contact_email")}},
        {QStringLiteral("users/*/friends"), {QStringLiteral("friend_user_id")}},
        {QStringLiteral("users/*/incoming_pings"), {QStringLiteral("read"), QStringLiteral("timestamp")}},
        {QStringLiteral("friend_requests"),
         {QStringLiteral("from_user_id"), QStringLiteral("to_user_id"), QStringLiteral("to_email"), QStringLiteral("status")}},
    };
    return table;
}

void bindText(sqlite3_stmt* st, int i, const QString& s)
{
    const QByteArray u = s.toUtf8();
    sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt* st, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
}

} // namespace

const char* SqliteCloudIndex::schema()
{
    // The value keeps its kind (CloudValue::Type) beside it, so a text never meets a number.
    return "CREATE TABLE IF NOT EXISTS idx("
           " parent TEXT NOT NULL,"
           " field TEXT NOT NULL,"
           " kind INTEGER NOT NULL,"
           " value NOT NULL,"
           " id TEXT NOT NULL,"
           " PRIMARY KEY(parent, field, kind, value, id)) WITHOUT ROWID;";
}

const QStringList& SqliteCloudIndex::fieldsOf(const QString& parent)
{
    static const QStringList none;
    const QHash<QString, QStringList>& table = indexedFields();
    auto it = table.constFind(parent);
    if (it != table.cend())
        return it.value();
    QStringList seg = parent.split(QLatin1Char('/'));
    if (seg.size() == 3) {
        seg[1] = QStringLiteral("*");
        it = table.constFind(seg.join(QLatin1Char('/')));
        if (it != table.cend())
            return it.value();
    }
    return none;
}

std::optional<SqliteCloudIndex::Entry> SqliteCloudIndex::entryOf(const QString& field, const CloudValue& v)
{
    Entry e{field, int(v.type()), {}, 0};
    switch (v.type()) {
    case CloudValue::Type::Text: e.text = v.toText(); return e;
    case CloudValue::Type::Boolean: e.number = v.toBool() ? 1 : 0; return e;
    case CloudValue::Type::Integer: e.number = v.toInteger(); return e;
    case CloudValue::Type::Timestamp: e.number = v.toTimestamp().microsSinceEpoch(); return e;
    default: return std::nullopt; // never matched by a filter
    }
}

QList<SqliteCloudIndex::Entry> SqliteCloudIndex::entriesOf(const QString& parent, const std::optional<CloudMap>& data)
{
    QList<Entry> out;
    if (!data)
        return out;
    for (const QString& f : fieldsOf(parent)) {
        auto it = data->constFind(f);
        if (it == data->cend())
            continue;
        if (std::optional<Entry> e = entryOf(f, it.value()))
            out << *e;
    }
    return out;
}

void SqliteCloudIndex::bindValue(sqlite3_stmt* st, int column, const Entry& e)
{
    if (e.kind == int(CloudValue::Type::Text))
        bindText(st, column, e.text);
    else
        sqlite3_bind_int64(st, column, e.number);
}

bool SqliteCloudIndex::update(const QString& parent, const QString& id, const std::optional<CloudMap>& before,
                              const std::optional<CloudMap>& after)
{
    if (fieldsOf(parent).isEmpty())
        return true;
    const QList<Entry> old = entriesOf(parent, before);
    const QList<Entry> now = entriesOf(parent, after);
    auto step = [&](const char* sql, const Entry& e) {
        sqlite3_stmt* st = m_prepare(sql);
        if (!st)
            return false;
        bindText(st, 1, parent);
        bindText(st, 2, e.field);
        sqlite3_bind_int(st, 3, e.kind);
        bindValue(st, 4, e);
        bindText(st, 5, id);
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
        return ok;
    };
    for (const Entry& e : old)
        if (!now.contains(e) && !step("DELETE FROM idx WHERE parent=?1 AND field=?2 AND kind=?3 AND value=?4 AND id=?5", e))
            return false;
    for (const Entry& e : now)
        if (!old.contains(e) && !step("INSERT OR IGNORE INTO idx(parent, field, kind, value, id) VALUES(?1, ?2, ?3, ?4, ?5)", e))
            return false;
    return true;
}

std::optional<QString> SqliteCloudIndex::seek(const QString& parent, const Entry& e, const QString& from, bool after,
                                              bool& failed)
{
    sqlite3_stmt* st = m_prepare(after ? "SELECT id FROM idx WHERE parent=?1 AND field=?2 AND kind=?3 AND value=?4 AND id>?5 "
                                         "ORDER BY id LIMIT 1"
                                       : "SELECT id FROM idx WHERE parent=?1 AND field=?2 AND kind=?3 AND value=?4 AND id>=?5 "
                                         "ORDER BY id LIMIT 1");
    if (!st) {
        failed = true;
        return std::nullopt;
    }
    bindText(st, 1, parent);
    bindText(st, 2, e.field);
    sqlite3_bind_int(st, 3, e.kind);
    bindValue(st, 4, e);
    bindText(st, 5, from);
    const int rc = sqlite3_step(st);
    std::optional<QString> out;
    if (rc == SQLITE_ROW)
        out = columnText(st, 0);
    else if (rc != SQLITE_DONE)
        failed = true;
    sqlite3_reset(st);
    return out;
}

std::optional<QStringList> SqliteCloudIndex::candidates(const CloudQuery& query, bool& failed)
{
    const QString parent = query.collection().path();
    const QStringList& fields = fieldsOf(parent);
    QList<Entry> equal;
    const CloudQuery::Filter* range = nullptr;
    for (const CloudQuery::Filter& f : query.filters()) {
        if (!fields.contains(f.field))
            continue;
        if (f.op == CloudQuery::Filter::Op::GreaterOrEqual) {
            if (!range)
                range = &f;
        } else if (std::optional<Entry> e = entryOf(f.field, f.value)) {
            equal << *e;
        }
    }
    QStringList ids;
    if (!equal.isEmpty()) {
        // Leapfrog over the filters' id lists (each sorted by id): every step seeks one list
        // to the current candidate, so the work follows the shortest list.
        std::optional<QString> cand = seek(parent, equal[0], QString(), false, failed);
        qsizetype agreed = 1;
        qsizetype i = 1 % equal.size();
        while (cand && !failed) {
            if (agreed == equal.size()) {
                ids << *cand;
                cand = seek(parent, equal[i], *cand, true, failed);
                agreed = 1;
            } else {
                std::optional<QString> next = seek(parent, equal[i], *cand, false, failed);
                if (!next)
                    break;
                if (*next == *cand) {
                    ++agreed;
                } else {
                    cand = next;
                    agreed = 1;
                }
            }
            i = (i + 1) % equal.size();
        }
        return ids;
    }
    if (range) {
        sqlite3_stmt* st = m_prepare("SELECT id FROM idx WHERE parent=?1 AND field=?2 AND kind=?3 AND value>=?4");
        const std::optional<Entry> from = entryOf(range->field, range->value);
        if (!st || !from) {
            failed = true;
            return ids;
        }
        bindText(st, 1, parent);
        bindText(st, 2, from->field);
        sqlite3_bind_int(st, 3, from->kind);
        bindValue(st, 4, *from);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            ids << columnText(st, 0);
        failed = rc != SQLITE_DONE;
        sqlite3_reset(st);
        return ids;
    }
    return std::nullopt;
}
