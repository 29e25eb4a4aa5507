/*
 * Keeps documents and their change log in PostgreSQL through the shared Pg connection. Reads
 * (load, loadMatching, get, query) fetch rows, decode them with cloudcodec and apply the shared
 * access rules through reader(). Writes go through writeGroup, one transaction per group: it locks
 * the touched documents, plans and applies each batch, takes the writers' lock, logs the changes
 * to learn their positions, and commits with a NOTIFY of the last position. prepare() must run
 * first, because it creates the tables and rebuilds the index keys. changesAfter, positions,
 * changedIds and prune read and trim the log.
 */
#include "PgDocStore.h"

#include "PgDocIndex.h"
#include "ServerClock.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/SqliteCloudEngine.h"
#include "platform/cloud/SqliteCloudIndex.h"

#include <chrono>

namespace {

// Taken by every writer on every server of the database just before its change-log entries and
// held to its commit, so positions are handed out in commit order.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(720523)";

// A document's key among the per-document locks (FNV-1a of its path).
qint32 documentKey(const QString& path)
{
    // Hashes the UTF-8 bytes of the path one at a time (XOR, then multiply) with unsigned 32-bit
    // wraparound. The result is reinterpreted as signed so that it fits the int4 array that
    // lockDocuments builds. Two paths can share a key; their writers then take turns even though
    // they did not need to.
    quint32 h = 2166136261u;
    for (char c : path.toUtf8()) {
        h ^= quint8(c);
        h *= 16777619u;
    }
    return qint32(h);
}

// `at` is when the change was written (microseconds since the epoch, the database's clock).
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS docs(parent text NOT NULL, id text NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY(parent, id));"
    "CREATE TABLE IF NOT EXISTS changes(position bigserial PRIMARY KEY, parent text NOT NULL, id text NOT NULL);"
    "ALTER TABLE changes ADD COLUMN IF NOT EXISTS at int8 NOT NULL"
    " DEFAULT (extract(epoch FROM clock_timestamp()) * 1000000)::int8;"
    "CREATE INDEX IF NOT EXISTS changes_parent ON changes(parent, position);"
    "CREATE TABLE IF NOT EXISTS meta(name text PRIMARY KEY, value int8 NOT NULL);";

// The "keys" of every document are made anew when the indexed fields changed (or were never
// kept): one server at a time, in one transaction.
constexpr const char* kKeysVersion = "docs_keys";

// A document as written: its stored form and its index keys.
constexpr const char* kUpsert = "INSERT INTO docs(parent, id, data, keys) VALUES($1, $2, $3, $4::jsonb) "
                                "ON CONFLICT(parent, id) DO UPDATE SET data=excluded.data, keys=excluded.keys";

// When keysOf has nothing to index (nullopt), PgParam::none() is passed. Otherwise the JSON text
// is passed as-is, and the caller's statement casts it to jsonb.
PgParam keysParam(const QString& parent, const std::optional<CloudMap>& data)
{
    const std::optional<QByteArray> k = pgindex::keysOf(parent, data);
    return k ? PgParam{*k, false, false} : PgParam::none();
}

// Tells every server listening on the database that the log now reaches `position`; sent with
// the commit, so it arrives only once the change is visible.
QByteArray notifyAndCommit(qint64 position)
{
    // The position goes in as quoted decimal text. For example, 42 gives "NOTIFY brelvo_changes,
    // '42'; COMMIT". Both statements run as one script, so listeners are notified only if the
    // commit goes through.
    return "NOTIFY brelvo_changes, '" + QByteArray::number(position) + "'; COMMIT";
}

} // namespace

CloudError PgDocStore::dbError(const QString& what, const PgResult& r) const
{
    // The result is not inspected: every database failure becomes Unavailable, with a fixed
    // message built around `what`.
    Q_UNUSED(r);
    return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not %1").arg(what));
}

CloudResult<void> PgDocStore::prepare()
{
    QString error;
    // The store's tables and the index column and indexes are created in one schema call.
    // indexKeys runs only after both exist, because it writes the keys column.
    const QByteArray ddl = QByteArray(kSchema) + pgindex::schema();
    if (!m_pg.schema(ddl.constData(), &error))
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not be set up: ") + error);
    if (!indexKeys())
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database's documents could not be indexed"));
    return {};
}

bool PgDocStore::indexKeys()
{
    const PgParam name = PgParam::text(QString::fromLatin1(kKeysVersion));
    auto fail = [this] {
        m_pg.run("ROLLBACK");
        return false;
    };
    // This lock is separate from the writers' lock. Servers starting at the same time therefore
    // rebuild one at a time: the others wait here and then find the version that the first one
    // stored.
    if (!m_pg.run("BEGIN") || !m_pg.run("SELECT pg_advisory_xact_lock(720524)"))
        return fail();
    const PgResult v = m_pg.exec("SELECT value FROM meta WHERE name=$1", {name});
    if (!v.ok())
        return fail();
    // If the stored version matches, there is nothing to do. A missing row (a fresh database) or a
    // different version leads to a full rebuild.
    if (v.rows() == 1 && v.integer(0, 0) == SqliteCloudIndex::kVersion)
        return m_pg.run("COMMIT");
    // Through the documents in key order, a batch at a time.
    QString parent, id;
    for (;;) {
        // Pages by key: each batch starts after the last (parent, id) seen, beginning from two
        // empty texts. With 4,500 documents, the queries return 2000, 2000 and 500 rows, and the
        // short last batch ends the loop.
        const PgResult r = m_pg.exec("SELECT parent, id, data FROM docs WHERE (parent, id) > ($1, $2) ORDER BY parent, id LIMIT 2000",
                                     {PgParam::text(parent), PgParam::text(id)});
        if (!r.ok())
            return fail();
        for (int i = 0; i < r.rows(); ++i) {
            parent = r.text(i, 0);
            id = r.text(i, 1);
            // parent and id are advanced before this skip, so paging moves past documents of
            // collections with no indexed fields. Those documents' keys are left unchanged.
            if (!SqliteCloudIndex::isIndexed(parent))
                continue;
            // A blob that cloudcodec cannot decode reaches keysOf as nullopt data.
            if (!m_pg.exec("UPDATE docs SET keys=$3::jsonb WHERE parent=$1 AND id=$2",
                           {PgParam::text(parent), PgParam::text(id), keysParam(parent, cloudcodec::decode(r.bytes(i, 2)))})
                     .ok())
                return fail();
        }
        if (r.rows() < 2000)
            break;
    }
    // The version is stored in the same transaction as the keys. A failure anywhere rolls back
    // both, and the next prepare() rebuilds again.
    if (!m_pg.exec("INSERT INTO meta(name, value) VALUES($1, $2) ON CONFLICT(name) DO UPDATE SET value=excluded.value",
                   {name, PgParam::integer(SqliteCloudIndex::kVersion)})
             .ok())
        return fail();
    return m_pg.run("COMMIT");
}

CloudResult<cloudplan::Stored> PgDocStore::load(const QString& parent, const QString& id)
{
    const PgResult r = m_pg.exec(pgindex::kLoadSql, {PgParam::text(parent), PgParam::text(id)});
    if (!r.ok())
        return dbError(QStringLiteral("read a document"), r);
    cloudplan::Stored out;
    // A missing document is not an error: `exists` stays false and the result carries no data.
    if (r.rows() == 0)
        return out;
    out.exists = true;
    out.raw = r.bytes(0, 0);
    // Bytes that cannot be decoded mark the document damaged, while raw still holds them for the
    // caller.
    if (std::optional<CloudMap> m = cloudcodec::decode(out.raw))
        out.data = std::move(*m);
    else
        out.damaged = true;
    return out;
}

CloudResult<QList<QPair<QString, cloudplan::Stored>>> PgDocStore::loadMatching(const CloudQuery& q, int maxMatches)
{
    // candidates may return more rows than match. Every decoded document is checked again with
    // q.matches, and rows that cannot be decoded are dropped without an error.
    const pgindex::Select select = pgindex::candidates(q);
    const PgResult r = m_pg.exec(select.sql.constData(), select.params);
    if (!r.ok())
        return dbError(QStringLiteral("read a collection"), r);
    QList<QPair<QString, cloudplan::Stored>> out;
    for (int i = 0; i < r.rows(); ++i) {
        cloudplan::Stored s;
        s.exists = true;
        s.raw = r.bytes(i, 1);
        std::optional<CloudMap> m = cloudcodec::decode(s.raw);
        if (!m || !q.matches(*m))
            continue;
        s.data = std::move(*m);
        out.append({r.text(i, 0), std::move(s)});
        // The check comes after the append, so the error fires on match number maxMatches+1. With
        // maxMatches 100, 100 matches pass and a 101st fails the whole read. A value of 0 or below
        // means no limit.
        if (maxMatches > 0 && out.size() > maxMatches)
            return CloudError(CloudError::Code::ResourceExhausted,
                              QStringLiteral("The query matches more than %1 documents; narrow it").arg(maxMatches));
    }
    return out;
}

cloudrules::Reader PgDocStore::reader()
{
    // A read that fails counts as nothing found: the rule then refuses.
    cloudrules::Loader load = [this](const QString& path) -> std::optional<CloudMap> {
        // A path that does not name a valid document is treated as not found.
        const CloudDocumentRef ref = CloudDocumentRef::fromPath(path);
        if (!ref.isValid())
            return std::nullopt;
        CloudResult<cloudplan::Stored> s = this->load(cloudplan::parentOf(ref.segments()), ref.id());
        if (!s || !s->exists || s->damaged)
            return std::nullopt;
        return s->data;
    };
    // Runs with no match limit. A failed read gives an empty list rather than an error, so a rule
    // that searches simply finds nothing.
    cloudrules::Finder find = [this](const CloudQuery& q) {
        QList<CloudMap> out;
        if (auto rows = loadMatching(q))
            for (const auto& row : rows.value())
                out.append(row.second.data);
        return out;
    };
    return {std::move(load), std::move(find)};
}

CloudResult<CloudDocumentSnapshot> PgDocStore::get(const CloudDocumentRef& ref, const CloudUser* user)
{
    if (!ref.isValid())
        return *ref.error();
    CloudResult<cloudplan::Stored> s = load(cloudplan::parentOf(ref.segments()), ref.id());
    if (!s)
        return s.error();
    // A damaged document is refused as DataLoss before the rules are asked.
    if (s->damaged)
        return CloudError(CloudError::Code::DataLoss, QStringLiteral("The stored document is damaged"));
    std::optional<CloudMap> data;
    // For a missing document, data stays empty. The rules still judge the read, and the snapshot
    // then carries no data.
    if (s->exists)
        data = s->data;
    if (user && !cloudrules::canRead(*user, ref.segments(), data, reader()))
        return cloudrules::permissionDenied();
    return CloudDocumentSnapshot(ref, data);
}

CloudResult<QList<CloudDocumentSnapshot>> PgDocStore::query(const CloudQuery& q, const CloudUser* user, int maxDocuments)
{
    if (auto err = q.error())
        return *err;
    // The rules judge the query itself before any row is read, using trusted point reads for their
    // lookups.
    if (user && !cloudrules::canQuery(*user, q, reader().load))
        return cloudrules::permissionDenied();
    // The limit counts matches before the per-document rules apply, so refused documents count
    // toward it too.
    auto rows = loadMatching(q, maxDocuments);
    if (!rows)
        return rows.error();
    const cloudrules::Reader rulesReader = reader();
    QList<CloudDocumentSnapshot> out;
    for (const auto& [id, s] : rows.value()) {
        std::optional<CloudMap> shown = s.data;
        // Each document is shown through queryView. One refused document refuses the whole query
        // rather than being left out.
        if (user)
            shown = cloudrules::queryView(*user, q, id, s.data, rulesReader);
        if (!shown)
            return cloudrules::permissionDenied();
        out.append(CloudDocumentSnapshot(q.collection().document(id), *shown));
    }
    // loadMatching returns rows unordered, so the query's order is applied here.
    SqliteCloudEngine::sortForQuery(out, q);
    return out;
}

CloudResult<qint64> PgDocStore::write(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user, bool createOnly)
{
    // A single batch is sent as a group of one. Its result is the one writeGroup stores in
    // items[0].
    QList<WriteItem> items{WriteItem{writes, user ? std::optional<CloudUser>(*user) : std::nullopt, createOnly, {}, false}};
    writeGroup(items);
    return items[0].result;
}

CloudResult<QList<PgDocStore::Change>> PgDocStore::applyItem(const WriteItem& item, CloudTimestamp serverTime)
{
    // plan reads the current state through load inside the write transaction, after lockDocuments.
    // Other writers of the same documents therefore cannot change them before this commit.
    const cloudplan::Fetch fetch = [this](const QString& parent, const QString& id) { return load(parent, id); };
    CloudResult<QList<cloudplan::Step>> steps =
        cloudplan::plan(item.writes, item.user ? &*item.user : nullptr, item.createOnly, serverTime, fetch);
    if (!steps)
        return steps.error();
    QList<Change> changed;
    for (const cloudplan::Step& s : steps.value()) {
        // A step with `after` data is upserted with its blob and freshly derived keys; a step
        // without it deletes the row.
        const PgResult r = s.after ? m_pg.exec(kUpsert, {PgParam::text(s.parent), PgParam::text(s.id), PgParam::bytes(s.blob),
                                                         keysParam(s.parent, s.after)})
                                   : m_pg.exec("DELETE FROM docs WHERE parent=$1 AND id=$2", {PgParam::text(s.parent), PgParam::text(s.id)});
        if (!r.ok())
            return dbError(QStringLiteral("write"), r);
        // The position and time stay 0 here; logChanges fills in the position once the writers'
        // lock is held.
        changed.append(Change{0, s.parent, s.id, 0});
    }
    return changed;
}

bool PgDocStore::lockDocuments(const QList<WriteItem>& items, const QList<qsizetype>& todo)
{
    // Collects one key for each written document path, across every item still to do.
    QList<qint32> keys;
    for (qsizetype i : todo)
        for (const CloudWriteBatch::Write& w : items[i].writes)
            keys << documentKey(cloudplan::parentOf(w.ref.segments()) + QLatin1Char('/') + w.ref.id());
    // Sorting and removing duplicates makes every transaction request its locks in ascending key
    // order, which keeps writers of overlapping documents from deadlocking.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    QByteArray array = "{";
    for (qint32 k : std::as_const(keys))
        array += QByteArray::number(k) + ',';
    // Replaces the trailing comma: keys {5, -3} sort to "{-3,5," and become "{-3,5}". With no
    // keys, the '{' itself gets replaced, so the literal is reset to "{}" below.
    array.back() = '}';
    if (keys.isEmpty())
        array = "{}";
    // count() makes the statement take a lock for every array element in one round trip. The locks
    // are transaction-scoped and are released at commit or rollback.
    return m_pg.exec("SELECT count(pg_advisory_xact_lock(720525, k)) FROM unnest($1::int4[]) WITH ORDINALITY AS t(k, n)",
                     {PgParam{array, false, false}})
        .ok();
}

bool PgDocStore::logChanges(QList<Change>& changes)
{
    // A few thousand rows a statement, in order: the sequence hands out positions row by row.
    constexpr qsizetype kRows = 2000;
    // With 4,500 changes this makes three statements of 2000, 2000 and 500 rows, each with two
    // parameters per row.
    for (qsizetype from = 0; from < changes.size(); from += kRows) {
        const qsizetype n = std::min(kRows, changes.size() - from);
        QByteArray sql = "INSERT INTO changes(parent, id) VALUES ";
        QList<PgParam> params;
        for (qsizetype i = 0; i < n; ++i) {
            // Placeholders are numbered within each statement: row 0 gets ($1,$2), row 1 gets
            // ,($3,$4), and so on.
            sql += (i ? ",($" : "($") + QByteArray::number(2 * i + 1) + ",$" + QByteArray::number(2 * i + 2) + ')';
            params << PgParam::text(changes[from + i].parent) << PgParam::text(changes[from + i].id);
        }
        sql += " RETURNING position";
        const PgResult r = m_pg.exec(sql.constData(), params);
        // Any row count other than n counts as failure, and the whole group fails.
        if (!r.ok() || r.rows() != n)
            return false;
        QList<qint64> positions;
        for (int i = 0; i < r.rows(); ++i)
            positions << r.integer(i, 0);
        // RETURNING's row order is not relied on. The sorted positions are handed out in change
        // order, so the smallest goes to the first change.
        std::sort(positions.begin(), positions.end());
        for (qsizetype i = 0; i < n; ++i)
            changes[from + i].position = positions[i];
    }
    return true;
}

void PgDocStore::writeGroup(QList<WriteItem>& items)
{
    // Reset first, so a group that never reaches the writers' lock reports a negative value.
    lastLockSeconds = -1;
    QList<qsizetype> todo;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const WriteItem& it = items[i];
        // Items refused before planning, or with no writes, never enter the transaction. An empty
        // batch succeeds with position 0.
        if (std::optional<CloudError> err = cloudplan::precheck(it.writes, it.user ? &*it.user : nullptr))
            items[i].result = *err;
        else if (it.writes.isEmpty())
            items[i].result = qint64(0);
        else
            todo << i;
    }
    if (todo.isEmpty())
        return;
    auto failAll = [&](const CloudError& e) {
        m_pg.run("ROLLBACK");
        for (qsizetype i : todo) {
            items[i].result = e;
            items[i].failedWithGroup = true;
        }
    };
    const CloudError cannotWrite(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not write"));
    // Writers of the same document on any server take turns from here to their commit, so none
    // plans from a state another is about to replace. One order for all: no deadlocks.
    if (!m_pg.run("BEGIN") || !lockDocuments(items, todo))
        return failAll(CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not start a write")));
    // Read once the documents are locked: the writes of one document get growing times.
    const CloudTimestamp serverTime(serverclock::nowMicros() + clockOffsetMicros);
    // Each batch of several in its own savepoint: a refused one leaves the others standing.
    const bool savepoints = todo.size() > 1;
    QList<Change> changes;
    QList<QPair<qsizetype, qsizetype>> lastChangeOf; // item, index of its last change
    for (qsizetype i : todo) {
        if (savepoints && !m_pg.run("SAVEPOINT item"))
            return failAll(cannotWrite);
        CloudResult<QList<Change>> done = applyItem(items[i], serverTime);
        if (done) {
            changes += done.value();
            // Records the index of this item's last change; that change's position becomes the
            // item's result.
            lastChangeOf.append({i, changes.size() - 1});
        } else {
            items[i].result = done.error();
            // The database failing it (out of locks beside the other writes, say) is not the
            // request's own fault: it is tried again on its own.
            items[i].failedWithGroup = done.error().code() == CloudError::Code::Unavailable;
            if (savepoints)
                m_pg.run("ROLLBACK TO SAVEPOINT item");
        }
        if (savepoints)
            m_pg.run("RELEASE SAVEPOINT item");
    }
    // Every item was refused, so there is nothing to log or notify.
    if (changes.isEmpty()) {
        m_pg.run("ROLLBACK");
        return;
    }
    // Positions come last, under the one lock all servers' writers share, held to the commit.
    const auto asked = std::chrono::steady_clock::now();
    const bool locked = m_pg.run(kLock);
    // Measured from before the request, so the figure includes one round trip even when the lock
    // is free.
    lastLockSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (!locked || !logChanges(changes))
        return failAll(cannotWrite);
    // For example, if item A wrote two documents and item B one, the positions are 10, 11 and 12;
    // A gets 11 and B gets 12.
    for (const auto& [item, last] : std::as_const(lastChangeOf))
        items[item].result = changes[last].position;
    if (beforeCommit)
        beforeCommit();
    // The notice carries the highest position of the group, which is the last one logged.
    if (!m_pg.script(notifyAndCommit(changes.last().position).constData()))
        failAll(CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not commit")));
}

CloudResult<qint64> PgDocStore::putRaw(const CloudDocumentRef& ref, const QByteArray& bytes)
{
    if (!ref.isValid())
        return *ref.error();
    const QString parent = cloudplan::parentOf(ref.segments());
    // Raw writes skip the per-document locks and planning. The bytes are stored as given, with
    // keys derived from decoding them, under the writers' lock taken before the upsert.
    if (!m_pg.run("BEGIN") || !m_pg.run(kLock) ||
        !m_pg.exec(kUpsert, {PgParam::text(parent), PgParam::text(ref.id()), PgParam::bytes(bytes),
                             keysParam(parent, cloudcodec::decode(bytes))})
             .ok()) {
        m_pg.run("ROLLBACK");
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not write"));
    }
    // Each raw write logs exactly one change and returns its position.
    const PgResult r = m_pg.exec("INSERT INTO changes(parent, id) VALUES($1, $2) RETURNING position",
                                 {PgParam::text(parent), PgParam::text(ref.id())});
    // If the insert or the NOTIFY-and-commit script fails, the transaction is rolled back and the
    // write reports Unavailable.
    if (!r.ok() || r.rows() != 1 || !m_pg.script(notifyAndCommit(r.integer(0, 0)).constData())) {
        m_pg.run("ROLLBACK");
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not write"));
    }
    return r.integer(0, 0);
}

CloudResult<QList<PgDocStore::Change>> PgDocStore::changesAfter(qint64 position, int limit)
{
    // Returns only positions strictly greater than the given one, oldest first.
    const PgResult r = m_pg.exec("SELECT position, parent, id, at FROM changes WHERE position > $1 ORDER BY position LIMIT $2",
                                 {PgParam::integer(position), PgParam::integer(limit)});
    if (!r.ok())
        return dbError(QStringLiteral("read changes"), r);
    QList<Change> out;
    for (int i = 0; i < r.rows(); ++i)
        out.append(Change{r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3)});
    return out;
}

CloudResult<QPair<qint64, qint64>> PgDocStore::positions()
{
    // An empty log gives (0, 1): the oldest kept position is then one past the newest.
    const PgResult r = m_pg.exec("SELECT coalesce(max(position), 0)::int8, coalesce(min(position), 1)::int8 FROM changes");
    if (!r.ok() || r.rows() != 1)
        return dbError(QStringLiteral("read changes"), r);
    return QPair<qint64, qint64>(r.integer(0, 0), r.integer(0, 1));
}

CloudResult<std::optional<QSet<QString>>> PgDocStore::changedIds(const QString& parent, qint64 position,
                                                                 const QPair<qint64, qint64>& kept)
{
    // The log must still hold the change right after `position`.
    if (position > kept.first || (position + 1 < kept.second && kept.first > 0))
        return std::optional<QSet<QString>>();
    const PgResult r = m_pg.exec("SELECT DISTINCT id FROM changes WHERE parent=$1 AND position > $2 AND position <= $3",
                                 {PgParam::text(parent), PgParam::integer(position), PgParam::integer(kept.first)});
    if (!r.ok())
        return dbError(QStringLiteral("read changes"), r);
    QSet<QString> ids;
    for (int i = 0; i < r.rows(); ++i)
        ids.insert(r.text(i, 0));
    return std::optional<QSet<QString>>(std::move(ids));
}

void PgDocStore::prune(qint64 keep)
{
    // With keep 1000 and newest position 5000, this deletes positions up to 4000. On an empty
    // table max() is NULL and nothing is deleted. Failure is ignored.
    m_pg.exec("DELETE FROM changes WHERE position <= (SELECT max(position) FROM changes) - $1", {PgParam::integer(keep)});
}
