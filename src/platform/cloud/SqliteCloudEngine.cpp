// The connection of SqliteCloudEngine: opening the file with its schema and indexes, the
// statement cache, transactions and the waits on a busy database, checkpoints of the log and
// the change notice. Reads and writes of documents are in SqliteCloudReads.cpp and
// SqliteCloudWrites.cpp.
#include "platform/cloud/SqliteCloudEngine.h"

#include "platform/cloud/CloudCodec.h"
#include "platform/cloud/CloudTrace.h"
#include "platform/cloud/SqliteCloudIndex.h"
#include "platform/cloud/SqliteCloudSql.h"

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

using cloudsql::columnBlob;
using cloudsql::columnText;
using cloudsql::isBusy;
using cloudsql::kBusyGiveUpMs;
using cloudsql::kCheckpointPages;

// How long one statement waits for another connection's lock before it reports busy.
constexpr int kBusyTimeoutMs = 2000;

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
