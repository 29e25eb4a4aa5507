#pragma once
// "/healthz", "/readyz" and "/metrics" on the server's HTTPS port, for load balancers and
// Prometheus, with the metrics' families described and the gauges read from the sessions and
// listeners.
#include "Metrics.h"
#include "Pg.h"
#include "ServerConfig.h"
#include "ServerListeners.h"
#include "ServerSessions.h"

class HttpFront;

class ServerHealth {
public:
    ServerHealth(const ServerConfig& config, Pg& pg, Metrics& metrics, const ServerSessions& sessions,
                 const ServerListeners& listeners);

    void addRoutes(HttpFront& front);
    // From now on "/readyz" answers 503.
    void beginShutdown() { m_stopping = true; }

private:
    bool ready();

    const ServerConfig& m_config;
    Pg& m_pg;
    Metrics& m_metrics;
    const ServerSessions& m_sessions;
    const ServerListeners& m_listeners;
    bool m_stopping = false;
};
