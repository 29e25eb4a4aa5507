#pragma once
// The server: composes the parts of brelvo-cloud and routes each request to its part. The
// parts own their state: `ServerSessions` (connections, their order of requests, replies),
// `ServerLimits` (sizes, rate buckets, bounds), `ServerStore` (reads, group commits, the log's
// trim), `ServerListeners` (listeners, the change pump, the database's notices), `ServerAuth`
// (sign-in, sessions, the profile), `MailLinks` (mailed proofs of addresses), `DbClock` (the
// one clock) and `ServerHealth` (health, readiness, metrics). Stateless between restarts:
// everything that must last lives in the database.
#include "DbClock.h"
#include "DbPool.h"
#include "MailLinks.h"
#include "Metrics.h"
#include "Pg.h"
#include "PgAccounts.h"
#include "PgDocStore.h"
#include "ServerAuth.h"
#include "ServerConfig.h"
#include "ServerHealth.h"
#include "ServerLimits.h"
#include "ServerListeners.h"
#include "ServerSessions.h"
#include "ServerStore.h"

#include <QObject>

class HttpFront;

class CloudServer : public QObject {
    Q_OBJECT
public:
    explicit CloudServer(ServerConfig config, QObject* parent = nullptr);
    ~CloudServer() override;

    bool start(QString* error);
    quint16 port() const;
    HttpFront* front() const { return m_front; }
    // From now on "/readyz" answers 503, so a load balancer sends new clients elsewhere;
    // everything else goes on until the process quits.
    void beginShutdown() { m_health.beginShutdown(); }

private:
    using Id = ServerSessions::Id;

    // Routes one request, in its connection's order, to the part that serves it.
    void perform(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req);
    void opAdmin(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req);

    ServerConfig m_config;
    Pg m_pg;
    PgDocStore m_docs{m_pg};
    PgAccounts m_accounts{m_pg};
    Metrics m_metrics;
    ServerLimits m_limits{m_config};
    DbClock m_clock{m_pg, m_config.clockMeasureSeconds};
    ServerSessions m_sessions{m_config, m_limits, m_metrics};
    ServerListeners m_listeners{m_config, m_limits, m_pg, m_docs, m_pool, m_sessions, m_metrics};
    ServerStore m_store{m_config, m_pool, m_sessions, m_listeners, m_metrics};
    MailLinks m_mail{m_config, m_accounts};
    ServerAuth m_auth{m_config, m_pg, m_docs, m_accounts, m_sessions, m_listeners, m_store, m_mail};
    ServerHealth m_health{m_config, m_pg, m_metrics, m_sessions, m_listeners};
    HttpFront* m_front = nullptr;
    // Declared last: its threads stop before anything else goes.
    DbPool m_pool;
};
