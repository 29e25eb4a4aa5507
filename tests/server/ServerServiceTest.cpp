// The server's service endpoints: "/healthz", "/readyz" following the database and a
// shutdown, and "/metrics" in the Prometheus text format counting what happened.
#include "ServerTestSupport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMap>
#include <QRegularExpression>

#include <libpq-fe.h>

#include <cmath>
#include <memory>

using namespace servertest;

namespace {

HttpAnswer get(const ServerProcess& server, const QByteArray& path, const QByteArray& extraHeaders = {})
{
    return rawHttp(server, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n");
}

// Runs `sql` on the cluster's maintenance link (not the server's database).
bool admin(const QString& sql)
{
    PGconn* c = PQconnectdb(qgetenv("BRELVO_PG_DSN").constData());
    PGresult* r = PQexec(c, sql.toUtf8().constData());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    PQfinish(c);
    return ok;
}

QString databaseOf(const ServerProcess& server)
{
    return QRegularExpression(QStringLiteral("dbname=(\\S+)")).match(server.dsn()).captured(1);
}

// The exposition text read strictly: every sample belongs to a family declared by a TYPE line
// before it, names and labels are well formed, histogram buckets grow and end at the count.
struct Exposition {
    QMap<QString, double> samples; // "name{labels}" -> value
    QStringList problems;

    explicit Exposition(const QByteArray& text)
    {
        static const QRegularExpression sample(QStringLiteral(
            R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*\})? ([^ ]+)$)"));
        static const QRegularExpression type(QStringLiteral(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)"));
        QMap<QString, QString> types;
        QMap<QString, double> lastBucket; // histogram series (without le) -> last cumulative count
        if (!text.endsWith('\n'))
            problems << "no final newline";
        for (const QByteArray& raw : text.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (line.isEmpty())
                continue;
            if (line.startsWith("# TYPE")) {
                const QRegularExpressionMatch m = type.match(line);
                if (!m.hasMatch())
                    problems << "bad TYPE line: " + line;
                else
                    types.insert(m.captured(1), m.captured(2));
                continue;
            }
            if (line.startsWith("# HELP ") || line.startsWith("#"))
                continue;
            const QRegularExpressionMatch m = sample.match(line);
            if (!m.hasMatch()) {
                problems << "bad sample: " + line;
                continue;
            }
            const QString name = m.captured(1);
            const QString value = m.captured(3);
            bool ok = false;
            const double v = value == "+Inf" ? INFINITY : value.toDouble(&ok);
            if (!ok && value != "+Inf")
                problems << "bad value: " + line;
            QString family = name;
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (!types.contains(name) && name.endsWith(suffix) && types.value(name.chopped(int(strlen(suffix)))) == "histogram")
                    family = name.chopped(int(strlen(suffix)));
            if (!types.contains(family))
                problems << "no TYPE before: " + line;
            if (types.value(family) == "counter" && (v < 0 || std::floor(v) != v))
                problems << "a counter that is not a whole count: " + line;
            QString labels = m.captured(2);
            if (name.endsWith("_bucket") && family != name) {
                static const QRegularExpression le(QStringLiteral(R"(,?le="([^"]*)\")"));
                const QString series = family + QString(labels).remove(le).replace("{}", "");
                if (v < lastBucket.value(series))
                    problems << "buckets shrink: " + line;
                lastBucket[series] = v;
            }
            if (name.endsWith("_count") && family != name) {
                const QString series = family + labels;
                if (lastBucket.value(series, -1) != v)
                    problems << "the +Inf bucket is not the count: " + line;
            }
            samples.insert(name + labels, v);
        }
    }
    double operator[](const QString& key) const { return samples.value(key, -1); }
};

class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN"))
            GTEST_SKIP() << "needs tests/support/with-postgres";
    }
};

TEST_F(Service, ReadinessFollowsTheDatabaseAndTheShutdownWhileHealthStaysUp)
{
    ServerProcess a({{"shutdown_delay_ms", 3000}});
    ASSERT_TRUE(a.start()) << a.log().toStdString();
    ServerProcess b(a, {});
    ASSERT_TRUE(b.start()) << b.log().toStdString();
    EXPECT_EQ(get(a, "/healthz").status, 200);
    EXPECT_EQ(get(a, "/readyz").status, 200);
    RawClient alice(a);
    ASSERT_TRUE(alice.connectNow() && alice.signInAs("alice"));
    ASSERT_EQ(code(alice.call("listen", {{"listener", 1}, {"query", QJsonObject{{"collection", "users/alice/incoming_pings"}}}})), "");

    // The database refuses the server's links: not ready, still alive.
    const QString db = databaseOf(a);
    ASSERT_TRUE(admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false"));
    ASSERT_TRUE(admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'"));
    EXPECT_TRUE(testutil::waitUntil([&] { return get(a, "/readyz").status == 503; }, 5000));
    EXPECT_EQ(get(a, "/healthz").status, 200);

    // Back: ready again, on a new link that listens, so B's writes reach A's listener by notice.
    ASSERT_TRUE(admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true"));
    EXPECT_TRUE(testutil::waitUntil([&] { return get(a, "/readyz").status == 200; }, 5000))
        << get(a, "/readyz").body.toStdString() << a.log().toStdString();
    const double noticed = Exposition(get(a, "/metrics").body)["brelvo_notices_received_total"];
    RawClient writer(b);
    ASSERT_TRUE(writer.connectNow() && writer.admin());
    testutil::waitUntil([&] { return b.ready() && get(b, "/readyz").status == 200; }, 5000);
    ASSERT_EQ(code(writer.call("set", {{"path", "users/alice/incoming_pings/p1"}, {"data", QJsonObject{{"read", boolean(false)}}}})), "");
    EXPECT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 2; }, 5000));
    EXPECT_TRUE(testutil::waitUntil([&] {
        return Exposition(get(a, "/metrics").body)["brelvo_notices_received_total"] > noticed;
    }, 5000));

    // SIGTERM: not ready at once, alive and serving until the delay is over.
    QElapsedTimer since;
    since.start();
    a.terminate();
    EXPECT_TRUE(testutil::waitUntil([&] { return get(a, "/readyz").status == 503; }, 2000));
    const HttpAnswer stopping = get(a, "/readyz");
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(stopping.body, "stopping\n");
    EXPECT_EQ(get(a, "/healthz").status, 200);
    EXPECT_TRUE(alice.isConnected());
    EXPECT_TRUE(testutil::waitUntil([&] { return !a.running(); }, 10000));
    EXPECT_GE(since.elapsed(), 2500);
}

TEST_F(Service, MetricsAreInTheTextFormatAndCountWhatHappened)
{
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    RawClient admin(server), alice(server), stranger(server);
    ASSERT_TRUE(admin.connectNow() && alice.connectNow() && stranger.connectNow());
    ASSERT_TRUE(admin.admin() && alice.signInAs("alice"));
    ASSERT_EQ(code(alice.call("listen", {{"listener", 1}, {"query", QJsonObject{{"collection", "users/alice/incoming_pings"}}}})), "");
    ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == 1; }));
    for (int i = 0; i < 3; ++i) { // one snapshot each
        ASSERT_EQ(code(admin.call("set", {{"path", QString("users/alice/incoming_pings/p%1").arg(i)}, {"data", QJsonObject{{"read", boolean(false)}}}})), "");
        ASSERT_TRUE(testutil::waitUntil([&] { return alice.snapshotsOf(1).size() == i + 2; }));
    }
    EXPECT_EQ(code(stranger.call("get", {{"path", "users/alice"}})), "permission-denied");
    EXPECT_EQ(code(stranger.call("no.such.op")), "invalid-argument");
    stranger.sendRaw("not json");
    testutil::waitUntil([&] { return stranger.allFrames().size() == 4; }); // hello and three answers

    const HttpAnswer answer = get(server, "/metrics");
    ASSERT_EQ(answer.status, 200);
    const Exposition m(answer.body);
    EXPECT_TRUE(m.problems.isEmpty()) << m.problems.join("\n").toStdString() << "\n" << answer.body.toStdString();
    struct Case {
        const char* key;
        double value;
    };
    for (const Case& c : {
             Case{R"(brelvo_requests_total{op="set",result="ok"})", 3},
             Case{R"(brelvo_requests_total{op="admin.auth",result="ok"})", 1},
             Case{R"(brelvo_requests_total{op="admin.sign_in_as",result="ok"})", 1},
             Case{R"(brelvo_requests_total{op="listen",result="ok"})", 1},
             Case{R"(brelvo_requests_total{op="get",result="permission-denied"})", 1},
             Case{R"(brelvo_requests_total{op="unknown",result="invalid-argument"})", 1},
             Case{R"(brelvo_requests_total{op="invalid",result="invalid-argument"})", 1},
             Case{R"(brelvo_request_duration_seconds_count{op="set"})", 3},
             Case{R"(brelvo_request_duration_seconds_bucket{op="set",le="+Inf"})", 3},
             Case{"brelvo_connections", 3},
             Case{"brelvo_listeners", 1},
             Case{"brelvo_snapshots_delivered_total", 4},
             Case{"brelvo_changes_delivered_total", 3},
             Case{"brelvo_delivery_latency_seconds_count", 3},
         })
        EXPECT_EQ(m[c.key], c.value) << c.key;
    EXPECT_GE(m["brelvo_notices_received_total"], 1);
    EXPECT_GE(m["brelvo_changes_read_total"], 3);
    EXPECT_GT(m["brelvo_change_position"], 0);
    // No request text reaches a label.
    EXPECT_FALSE(answer.body.contains("no.such.op"));

    // Closed connections and their listeners leave the gauges.
    alice.close();
    stranger.close();
    EXPECT_TRUE(testutil::waitUntil([&] {
        const Exposition after(get(server, "/metrics").body);
        return after["brelvo_connections"] == 1 && after["brelvo_listeners"] == 0;
    }));
}

TEST_F(Service, AMetricsTokenGuardsOnlyTheMetrics)
{
    ServerProcess server({{"metrics_token", "metrics-token-0123456789"}});
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    struct Case {
        const char* name;
        QByteArray headers;
        int status;
    };
    for (const Case& c : {
             Case{"none", "", 401},
             Case{"wrong", "Authorization: Bearer metrics-token-0123456788\r\n", 401},
             Case{"not bearer", "Authorization: Basic metrics-token-0123456789\r\n", 401},
             Case{"right", "Authorization: Bearer metrics-token-0123456789\r\n", 200},
         })
        EXPECT_EQ(get(server, "/metrics", c.headers).status, c.status) << c.name;
    EXPECT_EQ(get(server, "/healthz").status, 200);
    EXPECT_EQ(get(server, "/readyz").status, 200);
    // A token too short to be one keeps the server from starting.
    ServerProcess weak({{"metrics_token", "short"}});
    EXPECT_FALSE(weak.start());
    EXPECT_TRUE(weak.log().contains("metrics_token")) << weak.log().toStdString();
}

} // namespace
