#pragma once
// The documents and their change log in PostgreSQL. Each group of writes is one transaction.
// It first locks the documents it writes (per-document advisory locks, in one order), so
// writers of one document on several servers take turns; its change-log entries come last,
// under one advisory lock that every writer on every server holds from then to its commit. A
// position is so taken only after every smaller one is committed or rolled back: positions
// are visible in commit order, and whoever has read the log up to N never later finds a
// change at or below N. Listeners that resume from a position, on any server, miss nothing and see
// nothing twice. Each commit NOTIFYs "brelvo_changes" with its position. The access rules are
// the shared ones.
#include "Pg.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudWritePlan.h"

#include <QSet>

class PgDocStore {
public:
    explicit PgDocStore(Pg& pg) : m_pg(pg) {}
    Pg& connection() { return m_pg; }

    // Creates the tables when missing.
    CloudResult<void> prepare();

    // `user` nullptr means trusted: no access rules.
    CloudResult<CloudDocumentSnapshot> get(const CloudDocumentRef& ref, const CloudUser* user);
    // More than `maxDocuments` matches (when above 0): resource-exhausted.
    CloudResult<QList<CloudDocumentSnapshot>> query(const CloudQuery& query, const CloudUser* user, int maxDocuments = 0);
    // One transaction; the commit's position on success.
    CloudResult<qint64> write(const QList<CloudWriteBatch::Write>& writes, const CloudUser* user, bool createOnly = false);
    // Several independent batches in one transaction (one commit to wait for), each all or
    // nothing on its own.
    struct WriteItem {
        QList<CloudWriteBatch::Write> writes;
        std::optional<CloudUser> user; // nullopt: trusted
        bool createOnly = false;
        CloudResult<qint64> result;
        bool failedWithGroup = false; // the database failed it (or its whole group), not its own content
    };
    void writeGroup(QList<WriteItem>& items);
    CloudResult<qint64> putRaw(const CloudDocumentRef& ref, const QByteArray& bytes);

    struct Change {
        qint64 position = 0;
        QString parent;
        QString id;
        qint64 at = 0; // when it was written, microseconds since the epoch
    };
    // Changes after `position`, oldest first, at most `limit`.
    CloudResult<QList<Change>> changesAfter(qint64 position, int limit);
    // The newest position (0 when none) and the oldest one still kept.
    CloudResult<QPair<qint64, qint64>> positions();
    // Ids in `parent` changed after `position` up to the newest of `kept` (as positions() read
    // them in the same transaction); nullopt when the log no longer reaches back that far.
    CloudResult<std::optional<QSet<QString>>> changedIds(const QString& parent, qint64 position, const QPair<qint64, qint64>& kept);
    CloudResult<cloudplan::Stored> load(const QString& parent, const QString& id);
    // Matching documents (unordered, no rules), damaged ones left out.
    // More than `maxMatches` (when above 0): resource-exhausted.
    CloudResult<QList<QPair<QString, cloudplan::Stored>>> loadMatching(const CloudQuery& query, int maxMatches = 0);
    // Trusted reads for the read rules.
    cloudrules::Reader reader();

    // Drops the oldest changes beyond `keep`.
    void prune(qint64 keep);

    // How long the last writeGroup() waited for the writers' lock (with one round trip);
    // negative when it took none.
    double lastLockSeconds = -1;
    // Runs in the write transaction just before COMMIT (tests use it).
    std::function<void()> beforeCommit;
    // Added to the clock that fills server-time placeholders (tests of clients' clock offsets).
    qint64 clockOffsetMicros = 0;

private:
    // Makes every document's index keys anew when the indexed fields changed.
    bool indexKeys();
    // Writes the item's documents; the changes to log (positions not yet known).
    CloudResult<QList<Change>> applyItem(const WriteItem& item, CloudTimestamp serverTime);
    bool lockDocuments(const QList<WriteItem>& items, const QList<qsizetype>& todo);
    // Logs the changes in order and fills in their positions.
    bool logChanges(QList<Change>& changes);
    CloudError dbError(const QString& what, const PgResult& r) const;

    Pg& m_pg;
};
