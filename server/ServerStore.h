#pragma once
// The store operations of brelvo-cloud: reads and queries on the pool of database connections,
// and the write path: writes gathered into group commits there (large ones each on its own,
// those of a group that failed as a whole tried again one by one), and the trim of the change
// log as it grows. Every commit's position comes through `written`, which wakes the pump.
#include "DbPool.h"
#include "Metrics.h"
#include "PgDocStore.h"
#include "ServerConfig.h"
#include "ServerListeners.h"
#include "ServerSessions.h"

#include <QObject>

class ServerStore : public QObject {
public:
    using Id = ServerSessions::Id;
    // The database connections requests run on (besides the one the listeners and sign-ins use).
    static constexpr int kPoolConnections = 4;

    ServerStore(const ServerConfig& config, DbPool& pool, ServerSessions& sessions, ServerListeners& listeners,
                Metrics& metrics, QObject* parent = nullptr);

    // The change log was last trimmed at `position` (or it is there now, at the start).
    void trimmedAt(qint64 position) { m_prunedAt = position; }

    void opGet(ServerSession& s, const Id& id, const QJsonObject& req);
    void opQuery(ServerSession& s, const Id& id, const QJsonObject& req);
    void opWrite(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req);
    // A commit up to `position` stands: the log is trimmed as it grows, the pump woken.
    void written(qint64 position);

private:
    // Writes wait here for the next group commit: one transaction for all that came meanwhile.
    struct QueuedWrite {
        QPointer<QWebSocket> socket;
        Id id;
        QJsonObject reply;
        PgDocStore::WriteItem item;
    };
    // Runs a read on the pool and answers the session with `answer` of its result (or the
    // error); the session's next request waits until then.
    template<class R>
    void runRead(ServerSession& s, const Id& id, std::function<CloudResult<R>(PgDocStore&)> read,
                 std::function<QJsonObject(const R&)> answer);
    void queueWrite(QueuedWrite write);
    void flushWrites();
    void runGroup(QList<QueuedWrite> queued, bool alone);

    const ServerConfig& m_config;
    DbPool& m_pool;
    ServerSessions& m_sessions;
    ServerListeners& m_listeners;
    Metrics& m_metrics;
    QList<QueuedWrite> m_writeQueue;
    QList<QueuedWrite> m_retryQueue; // of groups that failed as a whole: each on its own
    int m_groupsRunning = 0; // group commits on the pool
    qint64 m_prunedAt = 0; // the newest position at the last trim of the log
};
