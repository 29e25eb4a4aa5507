/*
 * Serves the three HTTP probes and sets up the metric families they expose. addRoutes describes
 * the counter and histogram families and seeds four counters at zero. It also registers gauges
 * whose lambdas read the sessions and listeners held by reference, then installs the routes on the
 * front. Readiness combines the flag that beginShutdown sets with a LISTEN check on the shared
 * database link. A server that is stopping, or whose link cannot confirm its LISTEN, therefore
 * answers 503 to "/readyz".
 */
#include "ServerHealth.h"

#include "HttpFront.h"

#include "platform/crypto/Crypto.h"

#include <QHostAddress>

ServerHealth::ServerHealth(const ServerConfig& config, Pg& pg, Metrics& metrics, const ServerSessions& sessions,
                           const ServerListeners& listeners)
    : m_config(config), m_pg(pg), m_metrics(metrics), m_sessions(sessions), m_listeners(listeners)
{
}

// Returns false once beginShutdown has run, without touching the database. Otherwise it returns
// Pg::listening on the changes channel. A link that answers queries but no longer LISTENs
// therefore also counts as not ready.
bool ServerHealth::ready()
{
    // One round trip: the database answers, and this link still LISTENs (a new link after a
    // reset LISTENs again before it is used).
    return !m_stopping && m_pg.listening(ServerListeners::kChangesChannel);
}

void ServerHealth::addRoutes(HttpFront& front)
{
    // These calls only name the families and give their help text. The counters receive their
    // first values separately below, and the histograms receive theirs when something is observed.
    m_metrics.describe(QStringLiteral("brelvo_requests_total"), QStringLiteral("counter"),
                       QStringLiteral("Requests answered, by operation and result (ok or the error code)."));
    m_metrics.describe(QStringLiteral("brelvo_request_duration_seconds"), QStringLiteral("histogram"),
                       QStringLiteral("From a request's arrival to its reply, by operation."));
    m_metrics.describe(QStringLiteral("brelvo_notices_received_total"), QStringLiteral("counter"),
                       QStringLiteral("Change notices received from the database (this and other servers' commits)."));
    m_metrics.describe(QStringLiteral("brelvo_changes_read_total"), QStringLiteral("counter"),
                       QStringLiteral("Change-log entries read for this server's listeners."));
    m_metrics.describe(QStringLiteral("brelvo_snapshots_delivered_total"), QStringLiteral("counter"),
                       QStringLiteral("Snapshot events sent to listeners."));
    m_metrics.describe(QStringLiteral("brelvo_changes_delivered_total"), QStringLiteral("counter"),
                       QStringLiteral("Document changes sent to listeners in snapshots."));
    m_metrics.describe(QStringLiteral("brelvo_delivery_latency_seconds"), QStringLiteral("histogram"),
                       QStringLiteral("From a change's write in the database to its snapshot leaving this server."));
    m_metrics.describe(QStringLiteral("brelvo_write_lock_wait_seconds"), QStringLiteral("histogram"),
                       QStringLiteral("Per commit group, the wait for the lock that keeps change positions in commit order across servers."));
    // Present from the start, so a scrape never misses a family.
    m_metrics.add(QStringLiteral("brelvo_notices_received_total"), QString(), 0);
    m_metrics.add(QStringLiteral("brelvo_changes_read_total"), QString(), 0);
    m_metrics.add(QStringLiteral("brelvo_snapshots_delivered_total"), QString(), 0);
    m_metrics.add(QStringLiteral("brelvo_changes_delivered_total"), QString(), 0);
    // Each lambda captures this, so this object must outlive every later call the Metrics makes to
    // them. Each call reads the current count rather than a stored copy.
    m_metrics.gauge(QStringLiteral("brelvo_connections"), QStringLiteral("Open WebSocket connections."),
                    [this] { return double(m_sessions.size()); });
    m_metrics.gauge(QStringLiteral("brelvo_listeners"), QStringLiteral("Live listeners on this server."),
                    [this] { return double(m_listeners.count()); });
    m_metrics.gauge(QStringLiteral("brelvo_change_position"), QStringLiteral("The change-log position this server's listeners have reached."),
                    [this] { return double(m_listeners.pumped()); });

    // Liveness only: the answer is 200 whenever the HTTP front can answer, whatever the state of
    // the database.
    front.addRoute(QStringLiteral("/healthz"), [](const HttpRequest&) {
        return HttpResponse{200, "text/plain; charset=utf-8", "ok\n"};
    });
    front.addRoute(QStringLiteral("/readyz"), [this](const HttpRequest&) {
        // The stopping check comes first so the reply gives the real reason. ready() would refuse
        // as well, but its text would blame the database.
        if (m_stopping)
            return HttpResponse{503, "text/plain; charset=utf-8", "stopping\n"};
        if (!ready())
            return HttpResponse{503, "text/plain; charset=utf-8", "the database cannot be reached\n"};
        return HttpResponse{200, "text/plain; charset=utf-8", "ready\n"};
    });
    front.addRoute(QStringLiteral("/metrics"), [this](const HttpRequest& req) {
        // With no metrics_token, only loopback clients are answered and everyone else gets 403.
        // With a token, every caller, loopback included, must present it.
        if (m_config.metricsToken.isEmpty() && !QHostAddress(req.client).isLoopback())
            return HttpResponse{403, "text/plain; charset=utf-8", "Set metrics_token to read the metrics from elsewhere.\n"};
        // The header must equal "Bearer " followed by the token exactly. The comparison runs in
        // constant time, so the reply time does not depend on how many leading bytes matched.
        if (!m_config.metricsToken.isEmpty() &&
            !crypto::constantTimeEquals(req.headers.value("authorization"), "Bearer " + m_config.metricsToken.toUtf8()))
            return HttpResponse{401, "text/plain; charset=utf-8", "A bearer token is needed.\n"};
        return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", m_metrics.text()};
    });
}
