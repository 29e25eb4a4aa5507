/*
 * Keeps a secondary index table beside the documents for the collections and field sets listed in
 * indexedKeys, and answers equality and greater-or-equal filters from it. Each row holds the
 * collection path, the field, the value's kind, the value and the document id. A single field gets
 * one row per document, and a field set gets one composite row whose value joins each field's kind
 * and value. update compares a document's rows before and after a write and changes only those
 * that differ, while candidates turns a query's filters into index lists to walk and returns the
 * matching ids with their stored bytes. Statements come from the prepare callback given at
 * construction.
 */
#include "platform/cloud/SqliteCloudIndex.h"

#include "platform/cloud/FriendRequestsCollection.h"
#include "platform/cloud/FriendsCollection.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/cloud/IncomingPingsCollection.h"

#include <QHash>

#include <algorithm>

#include <sqlite3.h>

namespace {

// What the application filters and orders on, by collection: single fields, and the sets of
// fields its queries filter on together (one row answers such a query directly). A
// collection under a user document is named with "*" in place of the user id.
const QHash<QString, QList<QStringList>>& indexedKeys()
{
    // Built once, on first use; "*" is a literal path segment that keysOf substitutes, not a
    // pattern. A field set such as {status, to} lets a query filtering on both read a single
    // composite row.
    static const QHash<QString, QList<QStringList>> table = [] {
        namespace users = userscollection;
        namespace friends = friendscollection;
        namespace requests = friendrequestscollection;
        const QString underUser = users::kCollection + QStringLiteral("/*/");
        const QString& from = requests::fields::fromUserId;
        const QString& to = requests::fields::toUserId;
        const QString& toEmail = requests::fields::toEmail;
        const QString& status = requests::fields::status;
        return QHash<QString, QList<QStringList>>{
            {users::kCollection, {{users::fields::email}, {users::fields::verifiedContactEmail}}},
            {underUser + friends::kCollection, {{friends::fields::friendUserId}}},
            {underUser + IncomingPingsCollection::kName,
             {{IncomingPingsCollection::kRead}, {IncomingPingsCollection::kTimestamp}}},
            {requests::kCollection,
             {{from}, {to}, {toEmail}, {status}, {status, to}, {from, status, to}, {from, status, toEmail}}},
        };
    }();
    return table;
}

// The kind of a row that stands for several fields at once.
constexpr int kCompositeKind = 100;

// SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `u` is destroyed when this
// returns.
void bindText(sqlite3_stmt* st, int i, const QString& s)
{
    const QByteArray u = s.toUtf8();
    sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt* st, int i)
{
    // The length comes from sqlite3_column_bytes, so the text is read by its byte count rather
    // than up to a terminator.
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
}

} // namespace

// Because the kind is part of the key, a boolean true (stored as 1) and the integer 1 are separate
// rows, and a lookup binds the kind as well as the value.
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

const QList<QStringList>& SqliteCloudIndex::keysOf(const QString& parent)
{
    static const QList<QStringList> none;
    const QHash<QString, QList<QStringList>>& table = indexedKeys();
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

// Each distinct key appears once even when two collections share it, sorted so that the order does
// not depend on hash iteration.
QList<QStringList> SqliteCloudIndex::allKeys()
{
    QList<QStringList> out;
    for (const QList<QStringList>& keys : indexedKeys())
        for (const QStringList& key : keys)
            if (!out.contains(key))
                out << key;
    std::sort(out.begin(), out.end());
    return out;
}

bool SqliteCloudIndex::isIndexed(const QString& parent)
{
    return !keysOf(parent).isEmpty();
}

// Only text, boolean, integer and timestamp values get a row: booleans become 0 or 1, and
// timestamps become microseconds since the epoch, so a timestamp range compares as integers. An
// equality filter holding any other type is left out of the walk in candidates.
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

// A row for several fields: their values, each with its kind, in the key's field order.
std::optional<SqliteCloudIndex::Entry> SqliteCloudIndex::compositeOf(const QStringList& key, const CloudMap& values)
{
    // Field "a,b" with a text "x" and an integer 7 gives the text "<text kind>:x", 0x1f, "<integer
    // kind>:7", 0x1f. The kind prefix keeps the text "7" and the integer 7 apart. If any field is
    // missing or unindexable, there is no row at all.
    Entry out{key.join(QLatin1Char(',')), kCompositeKind, {}, 0};
    for (const QString& f : key) {
        auto it = values.constFind(f);
        if (it == values.cend())
            return std::nullopt;
        const std::optional<Entry> e = entryOf(f, it.value());
        if (!e)
            return std::nullopt;
        out.text += QString::number(e->kind) + QLatin1Char(':') +
                    (e->kind == int(CloudValue::Type::Text) ? e->text : QString::number(e->number)) + QChar(0x1f);
    }
    return out;
}

// A missing map (before a create, or after a delete) gives no rows, so update then inserts every
// row or deletes every row.
QList<SqliteCloudIndex::Entry> SqliteCloudIndex::entriesOf(const QString& parent, const std::optional<CloudMap>& data)
{
    QList<Entry> out;
    if (!data)
        return out;
    for (const QStringList& key : keysOf(parent)) {
        if (key.size() > 1) {
            if (std::optional<Entry> e = compositeOf(key, *data))
                out << *e;
            continue;
        }
        auto it = data->constFind(key[0]);
        if (it == data->cend())
            continue;
        if (std::optional<Entry> e = entryOf(key[0], it.value()))
            out << *e;
    }
    return out;
}

void SqliteCloudIndex::bindValue(sqlite3_stmt* st, int column, const Entry& e)
{
    // Composite rows are stored as text, like text values.
    if (e.kind == int(CloudValue::Type::Text) || e.kind == kCompositeKind)
        bindText(st, column, e.text);
    else
        sqlite3_bind_int64(st, column, e.number);
}

// A write that leaves every indexed field unchanged runs no statement. Changing status from "a" to
// "b" deletes the single status row and each composite row containing it, then inserts their new
// forms.
bool SqliteCloudIndex::update(const QString& parent, const QString& id, const std::optional<CloudMap>& before,
                              const std::optional<CloudMap>& after)
{
    if (!isIndexed(parent))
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
    // The first failing statement returns false; rows already changed by earlier statements are
    // left as they are.
    for (const Entry& e : old)
        if (!now.contains(e) && !step("DELETE FROM idx WHERE parent=?1 AND field=?2 AND kind=?3 AND value=?4 AND id=?5", e))
            return false;
    // INSERT OR IGNORE makes a row that is already present, under the same primary key, no error.
    for (const Entry& e : now)
        if (!old.contains(e) && !step("INSERT OR IGNORE INTO idx(parent, field, kind, value, id) VALUES(?1, ?2, ?3, ?4, ?5)", e))
            return false;
    return true;
}

// Returns the smallest id in one index list at or past `from`, or strictly past it when `after` is
// set, which is how the walk moves on from a recorded id. None with `failed` still false means the
// list has no more ids. The two SQL texts are cached as separate statements.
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

// None means the index cannot narrow the query: the collection is not indexed, or there is no
// usable filter. Returned rows satisfy only the walked equalities, or the range when there are
// none; other filters are not checked here. An error sets `failed` and gives an empty list.
std::optional<QList<QPair<QString, QByteArray>>> SqliteCloudIndex::candidates(const CloudQuery& query, bool& failed)
{
    using Rows = QList<QPair<QString, QByteArray>>;
    const QString parent = query.collection().path();
    const QList<QStringList>& keys = keysOf(parent);
    if (keys.isEmpty())
        return std::nullopt;
    CloudMap equalValues;
    const CloudQuery::Filter* range = nullptr;
    for (const CloudQuery::Filter& f : query.filters()) {
        // Only the first greater-or-equal filter on a field with its own single-field key becomes
        // the range; every other filter whose value can be indexed is taken as an equality.
        if (f.op == CloudQuery::Filter::Op::GreaterOrEqual) {
            if (!range && keys.contains(QStringList{f.field}))
                range = &f;
        } else if (entryOf(f.field, f.value)) {
            // For example, status=="a" together with status=="b" gives an empty list at once,
            // while the same value repeated is kept once.
            if (equalValues.contains(f.field) && !(equalValues.value(f.field) == f.value))
                return Rows{}; // one field, two values: nothing matches
            equalValues.insert(f.field, f.value);
        }
    }
    // The rows to walk: the key covering most equality filters, then single fields for the rest.
    QList<Entry> walk;
    QStringList covered;
    // A key is taken when it is longer than the one taken so far and every one of its fields has
    // an equality, so the longest fully covered key wins, the first one among equal lengths. With
    // equalities on from, status and to, {status, to} is taken and then replaced by {from, status,
    // to}.
    for (const QStringList& key : keys) {
        bool inside = key.size() > covered.size();
        for (const QString& f : key)
            inside = inside && equalValues.contains(f);
        if (inside)
            covered = key;
    }
    // Both dereferences hold: every covered field is in equalValues, and every value there has
    // already passed entryOf.
    if (!covered.isEmpty())
        walk << (covered.size() > 1 ? *compositeOf(covered, equalValues) : *entryOf(covered[0], equalValues.value(covered[0])));
    // An equality on a field outside the covering key adds its own list only when that field has a
    // single-field key.
    for (auto it = equalValues.cbegin(); it != equalValues.cend(); ++it)
        if (!covered.contains(it.key()) && keys.contains(QStringList{it.key()}))
            walk << *entryOf(it.key(), it.value());

    // Once any collect hits an error, `failed` stays set.
    auto collect = [&](sqlite3_stmt* st) {
        Rows rows;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            rows.append({columnText(st, 0), QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1))});
        failed = failed || rc != SQLITE_DONE;
        sqlite3_reset(st);
        return rows;
    };
    auto bindEntry = [&](sqlite3_stmt* st, const Entry& e) {
        bindText(st, 1, parent);
        bindText(st, 2, e.field);
        sqlite3_bind_int(st, 3, e.kind);
        bindValue(st, 4, e);
    };
    // With one list, it is joined with docs directly; CROSS JOIN keeps idx as SQLite's outer loop,
    // so each index row drives a primary-key lookup in docs.
    if (walk.size() == 1) {
        sqlite3_stmt* st = m_prepare("SELECT d.id, d.data FROM idx i CROSS JOIN docs d ON d.parent=i.parent AND d.id=i.id "
                                     "WHERE i.parent=?1 AND i.field=?2 AND i.kind=?3 AND i.value=?4");
        if (!st) {
            failed = true;
            return Rows{};
        }
        bindEntry(st, walk[0]);
        return collect(st);
    }
    if (walk.isEmpty()) {
        // With no usable equality, the range is the only way in; without a range, the index cannot
        // help.
        if (!range)
            return std::nullopt;
        sqlite3_stmt* st = m_prepare("SELECT d.id, d.data FROM idx i CROSS JOIN docs d ON d.parent=i.parent AND d.id=i.id "
                                     "WHERE i.parent=?1 AND i.field=?2 AND i.kind=?3 AND i.value>=?4");
        // A range value of a type entryOf cannot index is reported as a failure. Otherwise only
        // rows of that value's kind are compared.
        const std::optional<Entry> from = entryOf(range->field, range->value);
        if (!st || !from) {
            failed = true;
            return Rows{};
        }
        bindEntry(st, *from);
        return collect(st);
    }
    // Leapfrog over the id lists (each sorted by id): every step seeks one list to the current
    // candidate, so the work follows the shortest list. Several statements: one read
    // transaction around them, so they see one state.
    sqlite3_stmt* load = m_prepare("SELECT id, data FROM docs WHERE parent=?1 AND id=?2");
    sqlite3_stmt* begin = m_prepare("BEGIN");
    sqlite3_stmt* end = m_prepare("COMMIT");
    if (!load || !begin || !end) {
        failed = true;
        return Rows{};
    }
    // Autocommit means no transaction is open, so this function opens its own read transaction and
    // ends it afterwards; inside a caller's transaction, it reads within that one.
    const bool own = sqlite3_get_autocommit(sqlite3_db_handle(load));
    if (own) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
    }
    QStringList ids;
    // The walk starts from the empty text, the smallest id, on the first list. `agreed` counts the
    // lists that have confirmed cand, and `i` is the next list to ask.
    std::optional<QString> cand = seek(parent, walk[0], QString(), false, failed);
    qsizetype agreed = 1;
    qsizetype i = 1;
    while (cand && !failed) {
        // For example, A={a,c,d} and B={c,d,e}: cand starts as a, and B gives c. A confirms c, so
        // c is recorded, and B past c gives d. A confirms d, so d is recorded, and B past d gives
        // e. A has nothing at or past e, so the walk ends with the ids c and d.
        if (agreed == walk.size()) {
            ids << *cand;
            cand = seek(parent, walk[i], *cand, true, failed);
            agreed = 1;
        } else {
            std::optional<QString> next = seek(parent, walk[i], *cand, false, failed);
            // A list with nothing at or past cand ends the walk, since no later id can be in every
            // list.
            if (!next)
                break;
            if (*next == *cand) {
                ++agreed;
            } else {
                // A larger id replaces cand, and the list that gave it counts as its first
                // agreement.
                cand = next;
                agreed = 1;
            }
        }
        i = (i + 1) % walk.size();
    }
    Rows rows;
    // The ids arrive in ascending order; an id with no document row adds nothing.
    for (const QString& id : std::as_const(ids)) {
        bindText(load, 1, parent);
        bindText(load, 2, id);
        rows += collect(load);
    }
    if (own) {
        sqlite3_step(end);
        sqlite3_reset(end);
    }
    return rows;
}
