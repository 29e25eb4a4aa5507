// The writes of SqliteCloudEngine: one write transaction for every batch queued together,
// each batch planned under the access rules and stored with its index rows and change log
// entries, and the trusted seeder's raw put.
#include "platform/cloud/SqliteCloudEngine.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/CloudTrace.h"
#include "platform/cloud/CloudWritePlan.h"
#include "platform/cloud/SqliteCloudIndex.h"
#include "platform/cloud/SqliteCloudSql.h"

#include <QThread>

#include <sqlite3.h>

#include <chrono>

namespace {

using cloudplan::parentOf;
using cloudsql::bindText;
using cloudsql::isBusy;
using cloudsql::kCheckpointForcedPages;

// How many changes the log keeps for listeners that fall behind (they re-read in full).
constexpr qint64 kChangesKept = 20000;

// A COMMIT that stays busy (each try waits out the busy timeout) is given up after this long.
constexpr int kCommitGiveUpMs = 10000;

} // namespace

CloudResult<void> SqliteCloudEngine::write(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user,
                                           bool createOnly)
{
    QList<WriteItem> items{WriteItem{writes, user, createOnly, {}}};
    writeGroup(items);
    return items[0].result;
}

std::optional<CloudError> SqliteCloudEngine::precheck(const WriteItem& item) const
{
    if (std::optional<CloudError> err = cloudplan::precheck(item.writes, item.user))
        return err;
    if (!m_db)
        return sqlError("be opened");
    return std::nullopt;
}

void SqliteCloudEngine::writeGroup(QList<WriteItem>& items)
{
    // Everything that can be checked without the database first.
    QList<qsizetype> todo;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (std::optional<CloudError> err = precheck(items[i]))
            items[i].result = *err;
        else if (items[i].writes.isEmpty())
            items[i].result = {};
        else
            todo << i;
    }
    if (todo.isEmpty())
        return;
    if (!beginImmediate()) {
        for (qsizetype i : todo)
            items[i].result = sqlError("start a write");
        return;
    }
    cloudtrace::mark(cloudtrace::Step::Locked);
    // Server time is taken once the write lock is held, so it orders like the commits.
    const CloudTimestamp serverTime = CloudTimestamp::now();
    qint64 seq = 0;
    bool any = false;
    // Each batch of several in its own savepoint: a refused one leaves the others standing.
    const bool savepoints = todo.size() > 1;
    for (qsizetype i : todo) {
        if (savepoints)
            run("SAVEPOINT item");
        items[i].result = applyItem(items[i], serverTime, seq);
        if (items[i].result.ok())
            any = true;
        else if (savepoints)
            run("ROLLBACK TO item");
        if (savepoints)
            run("RELEASE item");
    }
    if (!any) {
        run("ROLLBACK");
        return;
    }
    // The change log keeps its tail; trimmed now and then rather than on every write.
    if (seq % 256 < qint64(todo.size()) || seq % 256 == 0) {
        if (sqlite3_stmt* prune = prepare("DELETE FROM changes WHERE seq <= ?1")) {
            sqlite3_bind_int64(prune, 1, seq - kChangesKept);
            sqlite3_step(prune);
            sqlite3_reset(prune);
        }
    }
    if (const auto& hook = beforeCommitHook())
        hook();
    int rc;
    const auto start = std::chrono::steady_clock::now();
    while (isBusy(rc = run("COMMIT")) && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kCommitGiveUpMs))
        QThread::usleep(200);
    if (rc != SQLITE_OK) {
        const CloudError e = sqlError("commit");
        run("ROLLBACK");
        for (qsizetype i : todo)
            items[i].result = e;
        return;
    }
    cloudtrace::mark(cloudtrace::Step::Committed);
    touchNotify(seq);
    // A writer that is never idle (a long burst, the seeder) still keeps the log bounded.
    // It leaves starting the log over to the idle worker: a reader is likely on it now.
    if (m_walPages - m_walCopied >= kCheckpointForcedPages)
        checkpoint(false);
}

CloudResult<void> SqliteCloudEngine::applyItem(const WriteItem& item, CloudTimestamp serverTime, qint64& seq)
{
    auto fail = [](CloudError e) -> CloudResult<void> { return e; };
    const cloudplan::Fetch fetch = [this](const QString& parent, const QString& id) -> CloudResult<cloudplan::Stored> {
        CloudResult<Loaded> l = load(parent, id);
        if (!l)
            return l.error();
        return cloudplan::Stored{l->exists, l->damaged, std::move(l->data), std::move(l->raw)};
    };
    CloudResult<QList<cloudplan::Step>> steps = cloudplan::plan(item.writes, item.user, item.createOnly, serverTime, fetch);
    if (!steps)
        return fail(steps.error());

    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_stmt* log = nullptr;
    for (const cloudplan::Step& s : steps.value()) {
        if (s.after) {
            upsert = prepare("INSERT INTO docs(parent, id, data) VALUES(?1, ?2, ?3) "
                             "ON CONFLICT(parent, id) DO UPDATE SET data=excluded.data");
            if (!upsert)
                return fail(sqlError("write"));
            bindText(upsert, 1, s.parent);
            bindText(upsert, 2, s.id);
            sqlite3_bind_blob(upsert, 3, s.blob.constData(), int(s.blob.size()), SQLITE_STATIC);
            if (sqlite3_step(upsert) != SQLITE_DONE)
                return fail(sqlError("write"));
            sqlite3_reset(upsert);
        } else {
            del = prepare("DELETE FROM docs WHERE parent=?1 AND id=?2");
            if (!del)
                return fail(sqlError("delete"));
            bindText(del, 1, s.parent);
            bindText(del, 2, s.id);
            if (sqlite3_step(del) != SQLITE_DONE)
                return fail(sqlError("delete"));
            sqlite3_reset(del);
        }
        if (!m_index->update(s.parent, s.id, s.before, s.after))
            return fail(sqlError("write an index"));
        log = prepare("INSERT INTO changes(parent, id) VALUES(?1, ?2)");
        if (!log)
            return fail(sqlError("write"));
        bindText(log, 1, s.parent);
        bindText(log, 2, s.id);
        if (sqlite3_step(log) != SQLITE_DONE)
            return fail(sqlError("write"));
        sqlite3_reset(log);
        seq = sqlite3_last_insert_rowid(m_db);
    }
    return {};
}

CloudResult<void> SqliteCloudEngine::putRaw(const CloudDocumentRef& ref, const QByteArray& bytes)
{
    if (!ref.isValid())
        return *ref.error();
    if (!m_db)
        return sqlError("be opened");
    if (!beginImmediate())
        return sqlError("start a write");
    CloudResult<Loaded> old = load(parentOf(ref.segments()), ref.id());
    const bool indexed = old && m_index->update(parentOf(ref.segments()), ref.id(),
                                                 old->exists && !old->damaged ? std::optional<CloudMap>(old->data) : std::nullopt,
                                                 cloudcodec::decode(bytes));
    sqlite3_stmt* st = prepare("INSERT INTO docs(parent, id, data) VALUES(?1, ?2, ?3) "
                               "ON CONFLICT(parent, id) DO UPDATE SET data=excluded.data");
    bindText(st, 1, parentOf(ref.segments()));
    bindText(st, 2, ref.id());
    sqlite3_bind_blob(st, 3, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    sqlite3_stmt* log = prepare("INSERT INTO changes(parent, id) VALUES(?1, ?2)");
    bindText(log, 1, parentOf(ref.segments()));
    bindText(log, 2, ref.id());
    const bool logged = sqlite3_step(log) == SQLITE_DONE;
    sqlite3_reset(log);
    if (!indexed || !ok || !logged || !exec("COMMIT")) {
        exec("ROLLBACK");
        return sqlError("write");
    }
    touchNotify(sqlite3_last_insert_rowid(m_db));
    return {};
}
