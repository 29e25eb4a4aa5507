#include "platform/cloud/SqliteCloudEngine.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudTrace.h"
#include "platform/cloud/CloudWritePlan.h"
#include "platform/cloud/SqliteCloudIndex.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cloudplan::parentOf;

// How many changes the log keeps for listeners that fall behind (they re-read in full).
constexpr qint64 kChangesKept = 20000;
// A write keeps trying for this long while other processes hold the database.
constexpr int kBusyGiveUpMs = 60000;
// A COMMIT that stays busy (each try waits out the busy timeout) is given up after this long.
constexpr int kCommitGiveUpMs = 10000;
// How long one statement waits for another connection's lock before it reports busy.
constexpr int kBusyTimeoutMs = 2000;
// The log is copied into the database once it holds this many pages, when the worker is
// idle; past four times as many, right after the commit that grew it.
constexpr int kCheckpointPages = 1000;
constexpr int kCheckpointForcedPages = 4 * kCheckpointPages;

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS docs("
    " parent TEXT NOT NULL,"
    " id TEXT NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(parent, id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS changes("
    " seq INTEGER PRIMARY KEY,"
    " parent TEXT NOT NULL,"
    " id TEXT NOT NULL);";

void bindText(sqlite3_stmt* st, int i, const QString& s)
{
    const QByteArray u = s.toUtf8();
    sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt* st, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
}

QByteArray columnBlob(sqlite3_stmt* st, int i)
{
    return QByteArray(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i));
}

bool isBusy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

int typeRank(const CloudValue& v)
{
    switch (v.type()) {
    case CloudValue::Type::Null: return 0;
    case CloudValue::Type::Boolean: return 1;
    case CloudValue::Type::Integer:
    case CloudValue::Type::Double: return 2;
    case CloudValue::Type::Timestamp:
    case CloudValue::Type::ServerTimestamp: return 3;
    case CloudValue::Type::Text: return 4;
    case CloudValue::Type::Array: return 5;
    case CloudValue::Type::Map: return 6;
    }
    return 7;
}

// <0, 0, >0 like strcmp.
int compareValues(const CloudValue& a, const CloudValue& b)
{
    const int ra = typeRank(a), rb = typeRank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (a.type()) {
    case CloudValue::Type::Boolean: return int(a.toBool()) - int(b.toBool());
    case CloudValue::Type::Integer:
    case CloudValue::Type::Double: {
        if (a.isInteger() && b.isInteger())
            return a.toInteger() < b.toInteger() ? -1 : (a.toInteger() > b.toInteger() ? 1 : 0);
        const double x = a.isInteger() ? double(a.toInteger()) : a.toDouble();
        const double y = b.isInteger() ? double(b.toInteger()) : b.toDouble();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case CloudValue::Type::Timestamp: {
        const qint64 x = a.toTimestamp().microsSinceEpoch(), y = b.toTimestamp().microsSinceEpoch();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case CloudValue::Type::Text: return a.toText().compare(b.toText());
    default: return 0;
    }
}

} // namespace

std::function<void()>& SqliteCloudEngine::beforeCommitHook()
{
    static std::function<void()> hook;
    return hook;
}

SqliteCloudEngine::SqliteCloudEngine()
    : m_index(std::make_unique<SqliteCloudIndex>([this](const char* sql) { return prepare(sql); }))
{
}

SqliteCloudEngine::~SqliteCloudEngine()
{
    for (sqlite3_stmt* st : std::as_const(m_statements))
        sqlite3_finalize(st);
    if (m_db)
        sqlite3_close(m_db);
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
}

CloudError SqliteCloudEngine::sqlError(const char* what) const
{
    const QString detail = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("no database");
    return CloudError(CloudError::Code::Unavailable,
                      QStringLiteral("The cloud database could not %1 (%2)").arg(QString::fromUtf8(what), detail));
}

CloudResult<void> SqliteCloudEngine::open(const QString& path)
{
    m_path = path;
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    const QByteArray dirBytes = QFile::encodeName(dir);
    if (!QDir(dir).exists()) {
        if (!QDir().mkpath(dir))
            return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database folder could not be created"));
        ::chmod(dirBytes.constData(), 0700);
    }
    const QByteArray fileBytes = QFile::encodeName(info.absoluteFilePath());
    // Create a new file ourselves so it starts private (SQLite gives -wal and -shm the same
    // mode). An existing file is never opened and closed here: closing any descriptor of it
    // would drop the locks other connections of this process hold on it.
    struct stat st {};
    if (::stat(fileBytes.constData(), &st) != 0) {
        const int fd = ::open(fileBytes.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST)
            return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database file could not be created"));
    } else if ((st.st_mode & 0077) != 0) {
        ::chmod(fileBytes.constData(), 0600);
    }

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(fileBytes.constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        if (db)
            sqlite3_close(db);
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud database could not be opened"));
    }
    m_db = db;
    sqlite3_busy_handler(m_db, &SqliteCloudEngine::busyWait, this);
    // Checkpoints are run by us, never inside a commit: see checkpoint().
    sqlite3_wal_hook(m_db, &SqliteCloudEngine::walCommitted, this);
    sqlite3_extended_result_codes(m_db, 1);

    const QByteArray notify = QFile::encodeName(notifyPath());
    m_notifyFd = ::open(notify.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

    // Switching to WAL needs a moment without other writers; retry while busy.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A larger page cache keeps the indexes of a big file in memory (16 MiB at most).
        if (exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") && exec("PRAGMA cache_size=-16384")) {
            if (beginImmediate()) {
                const bool ok = exec(kSchema) && exec(SqliteCloudIndex::schema()) && buildIndexes();
                if (ok && exec("COMMIT"))
                    break;
                exec("ROLLBACK");
                if (!ok && !isBusy(sqlite3_errcode(m_db))) {
                    CloudError e = sqlError("be set up");
                    sqlite3_close(m_db);
                    m_db = nullptr;
                    return e;
                }
            }
        }
        const int code = sqlite3_errcode(m_db);
        if (!isBusy(code) || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kBusyGiveUpMs)) {
            CloudError e = sqlError("be opened");
            sqlite3_close(m_db);
            m_db = nullptr;
            return e;
        }
        QThread::msleep(5);
    }
    return {};
}

int SqliteCloudEngine::busyWait(void* self, int tries)
{
    // SQLite's own wait sleeps whole milliseconds (1, 2, 5, 10...), many times longer than
    // another connection usually holds the lock; this one starts at 20 us and doubles up to 1 ms.
    auto* e = static_cast<SqliteCloudEngine*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0)
        e->m_busySince = now;
    if (now - e->m_busySince > std::chrono::milliseconds(kBusyTimeoutMs))
        return 0;
    ::usleep(useconds_t(std::min(20 << std::min(tries, 6), 1000)));
    return 1;
}

int SqliteCloudEngine::walCommitted(void* self, sqlite3*, const char*, int pages)
{
    auto* e = static_cast<SqliteCloudEngine*>(self);
    if (pages < e->m_walCopied)
        e->m_walCopied = 0; // the log started again from its top
    e->m_walPages = pages;
    return SQLITE_OK;
}

bool SqliteCloudEngine::checkpointDue() const
{
    return m_walPages - m_walCopied >= kCheckpointPages || m_restartDue;
}

// A checkpoint syncs the log and then the database file (milliseconds each on a real disk),
// and the first commit after a complete one starts the log again from its top and syncs its
// header. SQLite's automatic checkpoint does the first inside a commit, before the change
// notice goes out, and again at every commit while a reader keeps the log from starting
// over. Here the worker runs it when idle, then starts the log over with a write that
// changes nothing, so no caller's write waits for the disk.
void SqliteCloudEngine::checkpoint(bool startOver)
{
    if (!m_db)
        return;
    if (m_walPages - m_walCopied > 0) {
        int logPages = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied) != SQLITE_OK)
            return; // another connection is at it
        m_walPages = qMax(logPages, 0);
        m_walCopied = qMax(copied, 0);
        m_restartDue = logPages > 0 && copied == logPages;
        m_restartTries = 0;
    }
    if (!m_restartDue || !startOver)
        return;
    if (run("BEGIN IMMEDIATE") != SQLITE_OK)
        return;
    sqlite3_stmt* v = prepare("PRAGMA user_version");
    const int version = v && sqlite3_step(v) == SQLITE_ROW ? sqlite3_column_int(v, 0) : -1;
    if (v)
        sqlite3_reset(v);
    const QByteArray same = "PRAGMA user_version=" + QByteArray::number(version);
    if (version < 0 || !exec(same.constData()) || run("COMMIT") != SQLITE_OK) {
        run("ROLLBACK");
        m_restartDue = false;
        return;
    }
    // A reader still on the old log keeps it from starting over; a few later tries, then the
    // next ordinary commit does it.
    m_restartDue = m_walCopied > 0 && ++m_restartTries < 3;
}

sqlite3_stmt* SqliteCloudEngine::prepare(const char* sql)
{
    const QByteArray key = QByteArray::fromRawData(sql, int(qstrlen(sql)));
    auto it = m_statements.find(key);
    if (it != m_statements.end()) {
        sqlite3_reset(it.value());
        sqlite3_clear_bindings(it.value());
        return it.value();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        return nullptr;
    m_statements.insert(QByteArray(sql), st);
    return st;
}

bool SqliteCloudEngine::exec(const char* sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int SqliteCloudEngine::run(const char* sql)
{
    sqlite3_stmt* st = prepare(sql);
    if (!st)
        return sqlite3_errcode(m_db);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

bool SqliteCloudEngine::beginImmediate()
{
    // The busy timeout waits inside SQLite; past it we keep trying, since a busy database is
    // never a failure the caller should see.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int rc = run("BEGIN IMMEDIATE");
        if (rc == SQLITE_OK)
            return true;
        if (!isBusy(rc) || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kBusyGiveUpMs))
            return false;
        QThread::usleep(200);
    }
}

bool SqliteCloudEngine::beginRead()
{
    return m_db && run("BEGIN") == SQLITE_OK;
}

void SqliteCloudEngine::endRead()
{
    if (m_db && !sqlite3_get_autocommit(m_db))
        run("COMMIT");
}

void SqliteCloudEngine::touchNotify(qint64 seq)
{
    if (m_notifyFd >= 0) {
        cloudtrace::mark(cloudtrace::Step::Noticed);
        const ssize_t n = ::pwrite(m_notifyFd, &seq, sizeof seq, 0);
        (void)n;
    }
}

qint64 SqliteCloudEngine::dataVersion()
{
    if (!m_db)
        return -1;
    sqlite3_stmt* st = prepare("PRAGMA data_version");
    if (!st || sqlite3_step(st) != SQLITE_ROW)
        return -1;
    const qint64 v = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return v;
}

CloudResult<SqliteCloudEngine::Loaded> SqliteCloudEngine::load(const QString& parent, const QString& id)
{
    sqlite3_stmt* st = prepare("SELECT data FROM docs WHERE parent=?1 AND id=?2");
    if (!st)
        return sqlError("read a document");
    bindText(st, 1, parent);
    bindText(st, 2, id);
    Loaded out;
    int rc;
    const auto start = std::chrono::steady_clock::now();
    while (isBusy(rc = sqlite3_step(st)) && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBusyGiveUpMs)) {
        sqlite3_reset(st);
        QThread::usleep(200);
    }
    if (rc == SQLITE_ROW) {
        out.exists = true;
        out.raw = columnBlob(st, 0);
        if (std::optional<CloudMap> m = cloudcodec::decode(out.raw))
            out.data = std::move(*m);
        else
            out.damaged = true;
    } else if (rc != SQLITE_DONE) {
        sqlite3_reset(st);
        return sqlError("read a document");
    }
    sqlite3_reset(st);
    return out;
}

CloudResult<QList<QPair<QString, SqliteCloudEngine::Loaded>>> SqliteCloudEngine::loadCollection(const QString& parent)
{
    sqlite3_stmt* st = prepare("SELECT id, data FROM docs WHERE parent=?1 ORDER BY id");
    if (!st)
        return sqlError("read a collection");
    bindText(st, 1, parent);
    QList<QPair<QString, Loaded>> out;
    int rc;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            Loaded l;
            l.exists = true;
            l.raw = columnBlob(st, 1);
            if (std::optional<CloudMap> m = cloudcodec::decode(l.raw))
                l.data = std::move(*m);
            else
                l.damaged = true;
            out.append({columnText(st, 0), std::move(l)});
            continue;
        }
        if (isBusy(rc) && out.isEmpty() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBusyGiveUpMs)) {
            sqlite3_reset(st);
            QThread::usleep(200);
            continue;
        }
        break;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE)
        return sqlError("read a collection");
    return out;
}

bool SqliteCloudEngine::buildIndexes()
{
    // A file written before (or under other indexed fields) is indexed once, here.
    sqlite3_stmt* v = prepare("PRAGMA user_version");
    if (!v || sqlite3_step(v) != SQLITE_ROW)
        return false;
    const int version = sqlite3_column_int(v, 0);
    sqlite3_reset(v);
    if (version == SqliteCloudIndex::kVersion)
        return true;
    if (!exec("DELETE FROM idx"))
        return false;
    sqlite3_stmt* all = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT parent, id, data FROM docs", -1, &all, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    int rc;
    while (ok && (rc = sqlite3_step(all)) == SQLITE_ROW) {
        const QString parent = columnText(all, 0);
        if (!SqliteCloudIndex::isIndexed(parent))
            continue;
        ok = m_index->update(parent, columnText(all, 1), std::nullopt, cloudcodec::decode(columnBlob(all, 2)));
    }
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(all);
    const QByteArray set = "PRAGMA user_version=" + QByteArray::number(SqliteCloudIndex::kVersion);
    return ok && exec(set.constData());
}

CloudResult<QList<QPair<QString, SqliteCloudEngine::Loaded>>> SqliteCloudEngine::loadMatching(const CloudQuery& q)
{
    bool failed = false;
    std::optional<QList<QPair<QString, QByteArray>>> found = m_index->candidates(q, failed);
    if (failed)
        return sqlError("read an index");
    QList<QPair<QString, Loaded>> out;
    if (!found) {
        CloudResult<QList<QPair<QString, Loaded>>> rows = loadCollection(q.collection().path());
        if (!rows)
            return rows.error();
        for (auto& row : rows.value())
            if (!row.second.damaged && q.matches(row.second.data))
                out.append(std::move(row));
        return out;
    }
    for (auto& [id, raw] : *found) {
        std::optional<CloudMap> data = cloudcodec::decode(raw);
        if (!data || !q.matches(*data))
            continue;
        Loaded l;
        l.exists = true;
        l.data = std::move(*data);
        l.raw = std::move(raw);
        out.append({id, std::move(l)});
    }
    return out;
}

CloudResult<CloudDocumentSnapshot> SqliteCloudEngine::get(const CloudDocumentRef& ref, const CloudUser* user)
{
    if (!ref.isValid())
        return *ref.error();
    if (!m_db)
        return sqlError("be opened");
    const QStringList seg = ref.segments();
    CloudResult<Loaded> l = load(parentOf(seg), ref.id());
    if (!l)
        return l.error();
    if (l->damaged)
        return CloudError(CloudError::Code::DataLoss, QStringLiteral("The stored document is damaged"));
    std::optional<CloudMap> data;
    if (l->exists)
        data = l->data;
    if (user && !cloudrules::canRead(*user, seg, data, reader()))
        return cloudrules::permissionDenied();
    return CloudDocumentSnapshot(ref, data);
}

cloudrules::Reader SqliteCloudEngine::reader()
{
    // A read that fails counts as nothing found: the rule then refuses.
    cloudrules::Loader load = [this](const QString& path) -> std::optional<CloudMap> {
        const CloudDocumentRef ref = CloudDocumentRef::fromPath(path);
        if (!ref.isValid())
            return std::nullopt;
        CloudResult<Loaded> l = this->load(parentOf(ref.segments()), ref.id());
        if (!l || !l->exists || l->damaged)
            return std::nullopt;
        return l->data;
    };
    cloudrules::Finder find = [this](const CloudQuery& q) {
        QList<CloudMap> out;
        if (CloudResult<QList<QPair<QString, Loaded>>> rows = loadMatching(q))
            for (const auto& row : rows.value())
                out.append(row.second.data);
        return out;
    };
    return {std::move(load), std::move(find)};
}

std::function<bool(const CloudDocumentSnapshot&, const CloudDocumentSnapshot&)> SqliteCloudEngine::queryOrder(const CloudQuery& query)
{
    if (!query.orderField()) {
        return [](const CloudDocumentSnapshot& a, const CloudDocumentSnapshot& b) {
            return a.reference().id() < b.reference().id();
        };
    }
    const QString f = *query.orderField();
    return [f](const CloudDocumentSnapshot& a, const CloudDocumentSnapshot& b) {
        const int c = compareValues(a.data().value(f), b.data().value(f));
        if (c != 0)
            return c > 0;
        return a.reference().id() > b.reference().id();
    };
}

void SqliteCloudEngine::sortForQuery(QList<CloudDocumentSnapshot>& docs, const CloudQuery& query)
{
    // Always sorted here, so listeners and one-shot reads agree on the order of ids.
    std::sort(docs.begin(), docs.end(), queryOrder(query));
}

CloudResult<QList<CloudDocumentSnapshot>> SqliteCloudEngine::query(const CloudQuery& q, const CloudUser* user)
{
    if (auto err = q.error())
        return *err;
    if (!m_db)
        return sqlError("be opened");
    const QStringList coll = q.collection().segments();
    if (user && !cloudrules::canQuery(*user, q))
        return cloudrules::permissionDenied();
    CloudResult<QList<QPair<QString, Loaded>>> rows = loadMatching(q);
    if (!rows)
        return rows.error();
    QList<CloudDocumentSnapshot> out;
    const cloudrules::Reader rulesReader = reader();
    for (const auto& [id, l] : rows.value()) {
        std::optional<CloudMap> shown = l.data;
        if (user)
            shown = cloudrules::queryView(*user, q, id, l.data, rulesReader);
        if (!shown)
            return cloudrules::permissionDenied();
        out.append(CloudDocumentSnapshot(q.collection().document(id), *shown));
    }
    sortForQuery(out, q);
    return out;
}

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

CloudResult<qint64> SqliteCloudEngine::latestChange()
{
    if (!m_db)
        return sqlError("be opened");
    sqlite3_stmt* st = prepare("SELECT max(seq) FROM changes");
    if (!st)
        return sqlError("read changes");
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(st);
        return sqlError("read changes");
    }
    const qint64 v = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return v;
}

std::optional<QList<SqliteCloudEngine::Change>> SqliteCloudEngine::changesSince(qint64 seq, qint64 latest)
{
    sqlite3_stmt* st = prepare("SELECT seq, parent, id FROM changes WHERE seq > ?1 AND seq <= ?2 ORDER BY seq");
    if (!st)
        return std::nullopt;
    sqlite3_bind_int64(st, 1, seq);
    sqlite3_bind_int64(st, 2, latest);
    QList<Change> out;
    qint64 expect = seq + 1;
    bool gap = false;
    while (sqlite3_step(st) == SQLITE_ROW) {
        if (sqlite3_column_int64(st, 0) != expect)
            gap = true;
        ++expect;
        out.append(Change{columnText(st, 1), columnText(st, 2)});
    }
    sqlite3_reset(st);
    if (gap || expect != latest + 1)
        return std::nullopt;
    return out;
}
