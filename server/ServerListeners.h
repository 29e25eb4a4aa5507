#pragma once
// The listeners of brelvo-cloud: every live listener of every connection, by connection and by
// the collection it watches (`ListenerMap`), starting and resuming them on the pool, and the
// pump that reads the change log after each commit (this server's or another's, as the
// database's notices tell) and delivers each change once. Also the database's notices of
// ended sessions, handed on.
#include "DbPool.h"
#include "ListenerMap.h"
#include "Metrics.h"
#include "Pg.h"
#include "PgDocStore.h"
#include "ServerConfig.h"
#include "ServerLimits.h"
#include "ServerSessions.h"

#include <QHash>
#include <QJsonArray>
#include <QObject>

#include <map>
#include <optional>

class QSocketNotifier;

class ServerListeners : public QObject {
public:
    static constexpr const char* kChangesChannel = "brelvo_changes";
    // Carries the key of a session that ended, so every server unbinds its connections.
    static constexpr const char* kSessionsChannel = "brelvo_sessions";
    using Id = ServerSessions::Id;

    ServerListeners(const ServerConfig& config, const ServerLimits& limits, Pg& pg, PgDocStore& docs, DbPool& pool,
                    ServerSessions& sessions, Metrics& metrics, QObject* parent = nullptr);

    // Called with the key of a session that ended on any server.
    std::function<void(const QString& key)> sessionEnded;

    // LISTENs, and pumps from the log's end on: false when the database refuses.
    bool start(QString* error);
    // The change-log position the listeners have reached.
    qint64 pumped() const { return m_pumped; }
    size_t count() const;

    void opListen(ServerSession& s, const Id& id, const QJsonObject& req);
    // A session's listeners change only through these, which keep m_watching in step.
    void unwatch(ServerSession& s, qint64 listenerId);
    void unwatchAll(ServerSession& s);
    // Each of the session's listeners ends with `error`, the client told.
    void endAll(ServerSession& s, const CloudError& error);
    // Reads the log soon (once, however often asked).
    void schedulePump();

private:
    struct Listener {
        CloudQuery query;
        QString parent;
        qint64 position = 0; // of its last snapshot, or where it started (the pumped position may be past it)
        QHash<QString, QByteArray> known; // id -> stored form last sent (empty: not known)
    };
    using Listeners = std::map<qint64, Listener>;

    // Every document the listener may now match: the current result and what it holds. With
    // `cache`, what was read goes there (for this listener's query only).
    static CloudResult<QSet<QString>> allIds(PgDocStore& docs, const Listener& l, int maxDocuments,
                                             QHash<QString, cloudplan::Stored>* cache);
    // Applies the state of `ids` to the listener; the changes to send, or an error that ends it.
    static CloudResult<QJsonArray> evaluate(PgDocStore& docs, const CloudUser* user, Listener& l, const QSet<QString>& ids,
                                            QHash<QString, cloudplan::Stored>& cache);
    // A new or resumed listener's first changes, in one read-only transaction; its position
    // becomes the log's end as that saw it.
    static CloudResult<QJsonArray> startListener(PgDocStore& docs, const CloudUser* user, Listener& l, bool resuming,
                                                 int maxDocuments);
    // Whom a session's listeners read for (nullopt: a trusted admin connection).
    static std::optional<CloudUser> listenerUser(const ServerSession& s);
    Listener& watch(ServerSession& s, qint64 listenerId, Listener l);
    void deliver(ServerSession& s, qint64 listenerId, Listener& l, const QJsonArray& changes);
    void endListener(ServerSession& s, qint64 listenerId, const CloudError& error);
    // Listeners of connections whose access token has expired end.
    void endExpired();

    void watchNotices();
    void takeNotices();
    void pump();
    // Brings one listener up to `last` with the changes of its collection (`group`: id ->
    // newest position and when it was written), or in full. False when the database is away.
    using ChangeGroup = QHash<QString, QPair<qint64, qint64>>;
    bool pumpListener(ServerSession& s, qint64 listenerId, Listener& l, const ChangeGroup* group, bool full, qint64 last,
                      QHash<QString, cloudplan::Stored>& cache, QList<std::pair<qint64, CloudError>>& errors);

    const ServerConfig& m_config;
    const ServerLimits& m_limits;
    Pg& m_pg;
    PgDocStore& m_docs;
    DbPool& m_pool;
    ServerSessions& m_sessions;
    Metrics& m_metrics;
    // Every live listener by its connection, and by the collection it watches.
    std::map<QWebSocket*, Listeners> m_listeners;
    ListenerMap<QWebSocket*> m_watching;
    QSocketNotifier* m_notifier = nullptr;
    qint64 m_pumped = 0;
    bool m_pumpScheduled = false;
    bool m_noticesScheduled = false;
    int m_listensRunning = 0;
    bool m_pumpWaiting = false; // a pump came while listeners were starting
};
