#include "PgDocStore.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/SqliteCloudEngine.h"

#include <chrono>

namespace {

// Serialises writers across every server on the database, so positions follow commit order.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(720523)";
constexpr const char* kBeginLocked = "BEGIN; SELECT pg_advisory_xact_lock(720523)";

// Servers starting together on one database make the tables one at a time. `at` is when the
// change was written (microseconds since the epoch, the database's clock).
const char* kSchema =
    "BEGIN; SELECT pg_advisory_xact_lock(720524);"
    "CREATE TABLE IF NOT EXISTS docs(parent text NOT NULL, id text NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY(parent, id));"
    "CREATE TABLE IF NOT EXISTS changes(position bigserial PRIMARY KEY, parent text NOT NULL, id text NOT NULL);"
    "ALTER TABLE changes ADD COLUMN IF NOT EXISTS at int8 NOT NULL"
    " DEFAULT (extract(epoch FROM clock_timestamp()) * 1000000)::int8;"
    "CREATE INDEX IF NOT EXISTS changes_parent ON changes(parent, position);"
    "COMMIT";

// Tells every server listening on the database that the log now reaches `position`; sent with
// the commit, so it arrives only once the change is visible.
QByteArray notifyAndCommit(qint64 position)
{
    return "NOTIFY brelvo_changes, '" + QByteArray::number(position) + "'; COMMIT";
}

} // namespace

CloudError PgDocStore::dbError(const QString& what, const PgResult& r) const
{
    Q_UNUSED(r);
    return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not %1").arg(what));
}

CloudResult<void> PgDocStore::prepare()
{
    QString error;
    if (!m_pg.script(kSchema, &error)) {
        m_pg.run("ROLLBACK");
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not be set up: ") + error);
    }
    return {};
}

CloudResult<cloudplan::Stored> PgDocStore::load(const QString& parent, const QString& id)
{
    const PgResult r = m_pg.exec("SELECT data FROM docs WHERE parent=$1 AND id=$2", {PgParam::text(parent), PgParam::text(id)});
    if (!r.ok())
        return dbError(QStringLiteral("read a document"), r);
    cloudplan::Stored out;
    if (r.rows() == 0)
        return out;
    out.exists = true;
    out.raw = r.bytes(0, 0);
    if (std::optional<CloudMap> m = cloudcodec::decode(out.raw))
        out.data = std::move(*m);
    else
        out.damaged = true;
    return out;
}

CloudResult<QList<QPair<QString, cloudplan::Stored>>> PgDocStore::loadMatching(const CloudQuery& q)
{
    const PgResult r = m_pg.exec("SELECT id, data FROM docs WHERE parent=$1", {PgParam::text(q.collection().path())});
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
    }
    return out;
}

cloudrules::Reader PgDocStore::reader()
{
    // A read that fails counts as nothing found: the rule then refuses.
    cloudrules::Loader load = [this](const QString& path) -> std::optional<CloudMap> {
        const CloudDocumentRef ref = CloudDocumentRef::fromPath(path);
        if (!ref.isValid())
            return std::nullopt;
        CloudResult<cloudplan::Stored> s = this->load(cloudplan::parentOf(ref.segments()), ref.id());
        if (!s || !s->exists || s->damaged)
            return std::nullopt;
        return s->data;
    };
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
    if (s->damaged)
        return CloudError(CloudError::Code::DataLoss, QStringLiteral("The stored document is damaged"));
    std::optional<CloudMap> data;
    if (s->exists)
        data = s->data;
    if (user && !cloudrules::canRead(*user, ref.segments(), data, reader()))
        return cloudrules::permissionDenied();
    return CloudDocumentSnapshot(ref, data);
}

CloudResult<QList<CloudDocumentSnapshot>> PgDocStore::query(const CloudQuery& q, const CloudUser* user)
{
    if (auto err = q.error())
        return *err;
    if (user && !cloudrules::canQuery(*user, q))
        return cloudrules::permissionDenied();
    auto rows = loadMatching(q);
    if (!rows)
        return rows.error();
    const cloudrules::Reader rulesReader = reader();
    QList<CloudDocumentSnapshot> out;
    for (const auto& [id, s] : rows.value()) {
        std::optional<CloudMap> shown = s.data;
        if (user)
            shown = cloudrules::queryView(*user, q, id, s.data, rulesReader);
        if (!shown)
            return cloudrules::permissionDenied();
        out.append(CloudDocumentSnapshot(q.collection().document(id), *shown));
    }
    SqliteCloudEngine::sortForQuery(out, q);
    return out;
}

CloudResult<qint64> PgDocStore::write(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user, bool createOnly)
{
    QList<WriteItem> items{WriteItem{writes, user ? std::optional<CloudUser>(*user) : std::nullopt, createOnly, {}}};
    writeGroup(items);
    return items[0].result;
}

CloudResult<qint64> PgDocStore::applyItem(const WriteItem& item, CloudTimestamp serverTime)
{
    const cloudplan::Fetch fetch = [this](const QString& parent, const QString& id) { return load(parent, id); };
    CloudResult<QList<cloudplan::Step>> steps =
        cloudplan::plan(item.writes, item.user ? &*item.user : nullptr, item.createOnly, serverTime, fetch);
    if (!steps)
        return steps.error();
    qint64 position = 0;
    for (const cloudplan::Step& s : steps.value()) {
        // The document and its change-log entry in one statement.
        const PgResult r = s.after ? m_pg.exec("WITH w AS (INSERT INTO docs(parent, id, data) VALUES($1, $2, $3) "
                                               "ON CONFLICT(parent, id) DO UPDATE SET data=excluded.data) "
                                               "INSERT INTO changes(parent, id) VALUES($1, $2) RETURNING position",
                                               {PgParam::text(s.parent), PgParam::text(s.id), PgParam::bytes(s.blob)})
                                   : m_pg.exec("WITH w AS (DELETE FROM docs WHERE parent=$1 AND id=$2) "
                                               "INSERT INTO changes(parent, id) VALUES($1, $2) RETURNING position",
                                               {PgParam::text(s.parent), PgParam::text(s.id)});
        if (!r.ok() || r.rows() != 1)
            return dbError(QStringLiteral("write"), r);
        position = r.integer(0, 0);
    }
    return position;
}

void PgDocStore::writeGroup(QList<WriteItem>& items)
{
    lastLockSeconds = -1;
    QList<qsizetype> todo;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const WriteItem& it = items[i];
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
        for (qsizetype i : todo)
            items[i].result = e;
    };
    const auto asked = std::chrono::steady_clock::now();
    const bool locked = m_pg.script(kBeginLocked);
    lastLockSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (!locked)
        return failAll(CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not start a write")));
    // Server time is taken once the lock is held, so it orders like the commits.
    const CloudTimestamp serverTime(CloudTimestamp::now().microsSinceEpoch() + clockOffsetMicros);
    // Each batch of several in its own savepoint: a refused one leaves the others standing.
    const bool savepoints = todo.size() > 1;
    qint64 last = 0;
    for (qsizetype i : todo) {
        if (savepoints && !m_pg.run("SAVEPOINT item"))
            return failAll(CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not write")));
        items[i].result = applyItem(items[i], serverTime);
        if (items[i].result.ok())
            last = std::max(last, items[i].result.value());
        else if (savepoints)
            m_pg.run("ROLLBACK TO SAVEPOINT item");
        if (savepoints)
            m_pg.run("RELEASE SAVEPOINT item");
    }
    if (last == 0) {
        m_pg.run("ROLLBACK");
        return;
    }
    if (beforeCommit)
        beforeCommit();
    if (!m_pg.script(notifyAndCommit(last).constData()))
        failAll(CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not commit")));
}

CloudResult<qint64> PgDocStore::putRaw(const CloudDocumentRef& ref, const QByteArray& bytes)
{
    if (!ref.isValid())
        return *ref.error();
    const QString parent = cloudplan::parentOf(ref.segments());
    if (!m_pg.run("BEGIN") || !m_pg.run(kLock) ||
        !m_pg.exec("INSERT INTO docs(parent, id, data) VALUES($1, $2, $3) ON CONFLICT(parent, id) DO UPDATE SET data=excluded.data",
                   {PgParam::text(parent), PgParam::text(ref.id()), PgParam::bytes(bytes)})
             .ok()) {
        m_pg.run("ROLLBACK");
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not write"));
    }
    const PgResult r = m_pg.exec("INSERT INTO changes(parent, id) VALUES($1, $2) RETURNING position",
                                 {PgParam::text(parent), PgParam::text(ref.id())});
    if (!r.ok() || r.rows() != 1 || !m_pg.script(notifyAndCommit(r.integer(0, 0)).constData())) {
        m_pg.run("ROLLBACK");
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not write"));
    }
    return r.integer(0, 0);
}

CloudResult<QList<PgDocStore::Change>> PgDocStore::changesAfter(qint64 position, int limit)
{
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
    const PgResult r = m_pg.exec("SELECT coalesce(max(position), 0)::int8, coalesce(min(position), 1)::int8 FROM changes");
    if (!r.ok() || r.rows() != 1)
        return dbError(QStringLiteral("read changes"), r);
    return QPair<qint64, qint64>(r.integer(0, 0), r.integer(0, 1));
}

CloudResult<std::optional<QSet<QString>>> PgDocStore::changedIds(const QString& parent, qint64 position, qint64 latest)
{
    CloudResult<QPair<qint64, qint64>> pos = positions();
    if (!pos)
        return pos.error();
    // The log must still hold the change right after `position`.
    if (position > pos->first || (position + 1 < pos->second && pos->first > 0))
        return std::optional<QSet<QString>>();
    const PgResult r = m_pg.exec("SELECT DISTINCT id FROM changes WHERE parent=$1 AND position > $2 AND position <= $3",
                                 {PgParam::text(parent), PgParam::integer(position), PgParam::integer(latest)});
    if (!r.ok())
        return dbError(QStringLiteral("read changes"), r);
    QSet<QString> ids;
    for (int i = 0; i < r.rows(); ++i)
        ids.insert(r.text(i, 0));
    return std::optional<QSet<QString>>(std::move(ids));
}

void PgDocStore::prune(qint64 keep)
{
    m_pg.exec("DELETE FROM changes WHERE position <= (SELECT max(position) FROM changes) - $1", {PgParam::integer(keep)});
}
