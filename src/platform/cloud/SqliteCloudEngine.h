#pragma once
// The synchronous core of the embedded store: one SQLite connection, the schema, reads,
// write transactions with the access rules, and the change log listeners follow. Used on the
// store's worker thread and by the trusted seeder; never by two threads at once.
#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudStore.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class SqliteCloudIndex;

struct sqlite3;
struct sqlite3_stmt;

class SqliteCloudEngine {
public:
    SqliteCloudEngine();
    ~SqliteCloudEngine();
    SqliteCloudEngine(const SqliteCloudEngine&) = delete;
    SqliteCloudEngine& operator=(const SqliteCloudEngine&) = delete;

    // Creates the folder (0700) and file (0600) when needed and sets the connection up.
    CloudResult<void> open(const QString& path);
    bool isOpen() const { return m_db != nullptr; }
    QString path() const { return m_path; }
    // The file other processes touch after each commit; watching it wakes listeners.
    QString notifyPath() const { return m_path + QStringLiteral("-notify"); }

    // `user` nullptr means trusted: no access rules.
    CloudResult<CloudDocumentSnapshot> get(const CloudDocumentRef& ref, const CloudUser* user);
    CloudResult<QList<CloudDocumentSnapshot>> query(const CloudQuery& query, const CloudUser* user);
    // One write transaction for all of `writes`. With createOnly an existing document is an
    // AlreadyExists error (adds use it).
    CloudResult<void> write(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user, bool createOnly = false);
    // Several independent batches in one transaction, each all or nothing on its own.
    struct WriteItem {
        QList<CloudWriteBatch::Write> writes;
        const CloudUser* user = nullptr;
        bool createOnly = false;
        CloudResult<void> result;
    };
    void writeGroup(QList<WriteItem>& items);
    CloudResult<void> putRaw(const CloudDocumentRef& ref, const QByteArray& bytes);

    // Change tracking. `latestChange` is the newest change number (0 when none).
    // changesSince gives (collection path, document id) of every change after `seq`, or
    // nullopt when some of those changes are no longer kept.
    struct Change {
        QString parent;
        QString id;
    };
    CloudResult<qint64> latestChange();
    std::optional<QList<Change>> changesSince(qint64 seq, qint64 latest);
    // The stored document, nullopt when missing, or an empty optional map when damaged.
    struct Loaded {
        bool exists = false;
        bool damaged = false;
        CloudMap data;
        QByteArray raw;
    };
    CloudResult<Loaded> load(const QString& parent, const QString& id);
    CloudResult<QList<QPair<QString, Loaded>>> loadCollection(const QString& parent);
    // The readable documents that match `query` (unordered, rules not applied), found through
    // the field indexes when the query filters on an indexed field.
    CloudResult<QList<QPair<QString, Loaded>>> loadMatching(const CloudQuery& query);
    // Trusted reads for the read rules that look at other documents.
    cloudrules::Reader reader();
    // PRAGMA data_version: changes when another connection committed.
    qint64 dataVersion();

    // The log is copied into the database by checkpoint(), never inside a commit: the worker
    // runs it when checkpointDue() and it is idle, and a write that finds four times the due
    // size not yet copied runs it itself after its change notice. With `startOver` a
    // complete checkpoint is followed by a write that starts the log over.
    bool checkpointDue() const;
    void checkpoint(bool startOver = true);

    // Read transactions around several reads (listener syncs), so they see one state.
    bool beginRead();
    void endRead();

    // Orders documents the way a query asks (by id when it asks for no order).
    static std::function<bool(const CloudDocumentSnapshot&, const CloudDocumentSnapshot&)> queryOrder(const CloudQuery& query);
    static void sortForQuery(QList<CloudDocumentSnapshot>& docs, const CloudQuery& query);

    // Runs inside every write transaction just before COMMIT (tests use it to die there).
    static std::function<void()>& beforeCommitHook();

private:
    static int busyWait(void* self, int tries);
    static int walCommitted(void* self, sqlite3* db, const char* name, int pages);
    sqlite3_stmt* prepare(const char* sql);
    CloudError sqlError(const char* what) const;
    bool exec(const char* sql);
    int run(const char* sql); // a cached statement; SQLITE_OK when it ran
    bool beginImmediate();
    bool buildIndexes();
    void touchNotify(qint64 seq);
    std::optional<CloudError> precheck(const WriteItem& item) const;
    CloudResult<void> applyItem(const WriteItem& item, CloudTimestamp serverTime, qint64& seq);

    sqlite3* m_db = nullptr;
    QString m_path;
    int m_notifyFd = -1;
    int m_walPages = 0;  // the log's length after our last commit
    int m_walCopied = 0; // of which a checkpoint of ours copied this many
    bool m_restartDue = false;
    int m_restartTries = 0;
    std::chrono::steady_clock::time_point m_busySince;
    QHash<QByteArray, sqlite3_stmt*> m_statements;
    std::unique_ptr<SqliteCloudIndex> m_index;
};
