// Figures of brelvo-cloud, run inside tests/support/with-postgres (BRELVO_PG_FSYNC=on for
// realistic commits):
//  1. cross-client listener delivery on loopback: client B writes a ping, client A's listener
//     receives it, against the embedded store (two stores on one file) in the same run;
//  2. load: N simulated clients (default 1,000), each writing its presence every 5 s for
//     S seconds (default 60) against one server, with the write latency and the server's CPU
//     and memory;
//  3. positions in commit order: W writers (default 8) writing back to back for T seconds
//     (default 10) through one server, then spread over two servers on one database, with the
//     servers' own figures of the wait for the lock that orders commits across servers.
// "--clients N", "--seconds S", "--pings N", "--writers W" and "--order-seconds T" shrink it; "--async-commit" runs the server with
// synchronous_commit off (the embedded store's durability: no fsync per commit). A plain program; it starts its own
// server, prints its figures and ends on its own, with status 1 when a section could not run. The shortest run:
// "--pings 4 --clients 50 --seconds 5 --writers 2 --order-seconds 1".
#include "BenchSupport.h"
#include "ServerMetrics.h"

#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudWire.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Benchmarks a brelvo-cloud server process by starting it against a fresh PostgreSQL database and
// driving it over TLS WebSockets. Server creates the database, a self-signed certificate and a
// JSON configuration, launches the binary and reads the chosen port from its log; Client speaks
// the JSON protocol, matching replies to requests by id and passing listener snapshots to one
// callback. main runs the delivery comparison against the embedded SQLite store, then the presence
// load, then the commit-ordering runs on fresh servers. A section that cannot run calls failed,
// which sets g_failed so the program ends with status 1.
const QString kAdminToken = QStringLiteral("bench-admin-token-0123456789");

using benchsupport::nowNs;
using benchsupport::Stats;
using benchsupport::stats;
using benchsupport::waitFor;

// The server process with its own database, certificate and configuration.
class Server {
public:
    // `sameDatabase`: another server whose database this one shares.
    bool start(bool synchronousCommit, const Server* sameDatabase = nullptr)
    {
        // The base DSN comes from the environment that the with-postgres wrapper sets; without it
        // no section can run.
        const QByteArray base = qgetenv("BRELVO_PG_DSN");
        if (base.isEmpty()) {
            std::fprintf(stderr, "run inside tests/support/with-postgres\n");
            return false;
        }
        // A server given sameDatabase reuses that server's DSN, so both commit into one database;
        // otherwise a fresh database named bench_ plus a random UUID keeps this server's data
        // apart from any other.
        QString dsn = sameDatabase ? sameDatabase->m_dsn : QString();
        if (dsn.isEmpty()) {
            const QString db = QStringLiteral("bench_") + QUuid::createUuid().toString(QUuid::Id128);
            PGconn* c = PQconnectdb(base.constData());
            PQclear(PQexec(c, ("CREATE DATABASE " + db).toUtf8().constData()));
            PQfinish(c);
            dsn = QString::fromLocal8Bit(base);
            // Points the base DSN at the new database by replacing its dbname= setting.
            dsn.replace(QRegularExpression(QStringLiteral("dbname=\\S+")), QStringLiteral("dbname=") + db);
        }
        m_dsn = dsn;
        QProcess::execute(QStringLiteral("openssl"),
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                           "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", m_dir.filePath("key.pem"),
                           "-out", m_dir.filePath("cert.pem")});
        // Port 0 lets the server pick a free port, which is read back from its log below.
        const QJsonObject config{{"listen", "127.0.0.1"}, {"port", 0}, {"cert_file", m_dir.filePath("cert.pem")},
                                 {"key_file", m_dir.filePath("key.pem")}, {"database", dsn}, {"admin_token", kAdminToken},
                                 {"synchronous_commit", synchronousCommit},
                                 // Every simulated client comes from loopback: no cap per address.
                                 {"limits", QJsonObject{{"max_message_bytes", 1 << 20}, {"requests_per_second", 100000}, {"burst", 100000},
                                                        {"max_connections_per_address", 0}}}};
        QFile f(m_dir.filePath("config.json"));
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(config).toJson());
        f.close();
        // BRELVO_CLOUD_SERVER overrides the binary; otherwise it is looked up relative to this
        // program's directory.
        QString binary = QString::fromLocal8Bit(qgetenv("BRELVO_CLOUD_SERVER"));
        if (binary.isEmpty())
            binary = QCoreApplication::applicationDirPath() + QStringLiteral("/../../server/brelvo-cloud");
        // Merged channels put the server's stderr into the same stream that readAll returns, so
        // the listening line is found wherever it is printed.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(binary, {"--config", m_dir.filePath("config.json")});
        static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QString log;
        // Polls the accumulated output for up to 15 s, stopping early if the process exits, so a
        // crash at start is reported with its log rather than as a timeout alone.
        waitFor([&] {
            log += QString::fromUtf8(m_process.readAll());
            return listening.match(log).hasMatch() || m_process.state() == QProcess::NotRunning;
        }, 15000);
        const QRegularExpressionMatch m = listening.match(log);
        if (!m.hasMatch()) {
            std::fprintf(stderr, "the server did not start: %s\n", qPrintable(log));
            return false;
        }
        m_port = quint16(m.captured(1).toUInt());
        return true;
    }
    // Asks the server to stop and waits up to 5 s; the temporary directory with its certificate
    // and config goes with the object.
    ~Server()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QString url() const { return QStringLiteral("wss://127.0.0.1:%1/v1").arg(m_port); }
    QString caFile() const { return m_dir.filePath(QStringLiteral("cert.pem")); }
    qint64 pid() const { return m_process.processId(); }

    // utime + stime in seconds, and a line of /proc/PID/status in KiB.
    double cpuSeconds() const { return benchsupport::cpuSeconds(pid()); }
    qint64 statusKib(const char* key) const { return benchsupport::statusKib(pid(), key); }

    // The server's "/metrics" text (empty when it cannot be read).
    QByteArray metrics() const { return fetchMetrics(url(), caFile()); }

private:
    // Holds cert.pem, key.pem and config.json for as long as the Server lives.
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    // Set by start; a server started with sameDatabase copies it from the other server.
    QString m_dsn;
};

// One protocol client; replies go to per-id callbacks, snapshots to one callback.
class Client {
public:
    // Trusts only the server's own certificate for TLS; the socket is opened later by open, so the
    // handler below is in place before any message arrives.
    Client(const Server& server) : m_url(server.url())
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(server.caFile()));
        m_socket.setSslConfiguration(tls);
        // Dispatches each incoming message: hello marks the connection ready, snapshot goes to
        // onSnapshot, and anything else is taken as a reply whose id selects the pending callback;
        // replies with an unknown id are dropped.
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString& t) {
            const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
            if (o.value("type") == QLatin1String("hello")) {
                m_ready = true;
                return;
            }
            if (o.value("type") == QLatin1String("snapshot")) {
                if (onSnapshot)
                    onSnapshot(o);
                return;
            }
            auto it = m_pending.find(qint64(o.value("id").toDouble()));
            if (it != m_pending.end()) {
                // The entry is moved out and erased before the callback runs, so a callback that
                // sends the next request, as ordering's does, adds to the map without disturbing
                // the entry being run.
                auto done = std::move(it->second);
                m_pending.erase(it);
                done(o);
            }
        });
    }
    void open() { m_socket.open(QUrl(m_url)); }
    bool ready() const { return m_ready; }
    // Ids count up from 1 per client and are sent as JSON numbers; the callback is stored before
    // sending so a fast reply always finds it.
    void request(const QString& op, QJsonObject args, std::function<void(const QJsonObject&)> done)
    {
        const qint64 id = m_next++;
        args.insert("id", double(id));
        args.insert("op", op);
        m_pending.emplace(id, std::move(done));
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)));
    }
    // Blocking form of request: waits up to 20 s and returns the reply, or an empty object when
    // none came.
    QJsonObject call(const QString& op, QJsonObject args)
    {
        QJsonObject out;
        bool got = false;
        request(op, std::move(args), [&](const QJsonObject& r) { out = r; got = true; });
        waitFor([&] { return got; }, 20000);
        return out;
    }
    std::function<void(const QJsonObject&)> onSnapshot;

private:
    QString m_url;
    QWebSocket m_socket;
    bool m_ready = false;
    qint64 m_next = 1;
    // Callbacks keyed by request id, each removed when its reply arrives.
    std::map<qint64, std::function<void(const QJsonObject&)>> m_pending;
};

// A ping as encoded for the wire; sent_ns carries the sender's clock in the document, and
// timestamp asks the server to fill in its own time.
QJsonObject wirePing(qint64 sent)
{
    return cloudwire::encodeMap(CloudMap{{"message", "Turn around!"}, {"sender_id", "bob"}, {"sender_name", "Someone"},
                                         {"timestamp", CloudValue::serverTimestamp()}, {"read", false}, {"sent_ns", sent}});
}

// A section that cannot run sets this; the program then ends with status 1.
bool g_failed = false;

// Reports what failed and returns false so callers can write return failed(...).
bool failed(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    g_failed = true;
    return false;
}

// Times bob's ping until alice's listener reports it, one ping at a time: each send waits up to 5
// s for the added count to grow, and a timeout ends the run with the samples taken so far.
Stats serverDelivery(const Server& server, int pings)
{
    Client alice(server), bob(server), admin(server);
    for (Client* c : {&alice, &bob, &admin})
        c->open();
    if (!waitFor([&] { return alice.ready() && bob.ready() && admin.ready(); }, 10000)) {
        failed("the delivery clients did not connect");
        return {};
    }
    // The admin client writes mutual friends documents for alice and bob, the same documents
    // embeddedDelivery seeds, before the two clients sign in as those users.
    admin.call("admin.auth", {{"token", kAdminToken}});
    for (auto [a, b] : {std::pair{"alice", "bob"}, std::pair{"bob", "alice"}})
        admin.call("set", {{"path", QString("users/%1/friends/%2").arg(a, b)},
                           {"data", cloudwire::encodeMap({{"friend_user_id", b}, {"added_at", CloudValue::serverTimestamp()}})}});
    alice.call("admin.sign_in_as", {{"token", kAdminToken}, {"uid", "alice"}, {"email", "alice@example.com"}, {"display_name", ""}});
    bob.call("admin.sign_in_as", {{"token", kAdminToken}, {"uid", "bob"}, {"email", "bob@example.com"}, {"display_name", ""}});
    std::vector<double> us;
    qint64 received = 0;
    int seen = 0;
    // Records the time of the latest added change and counts them; received is the arrival time
    // set against each ping's send time.
    alice.onSnapshot = [&](const QJsonObject& s) {
        for (const QJsonValue& c : s.value("changes").toArray()) {
            if (c.toObject().value("type") != QLatin1String("added"))
                continue;
            received = nowNs();
            ++seen;
        }
    };
    alice.call("listen", {{"listener", 1}, {"query", QJsonObject{{"collection", "users/alice/incoming_pings"}}}});
    waitFor([&] { return seen == 0; }, 100);
    for (int i = 0; i < pings; ++i) {
        const int before = seen;
        const qint64 sent = nowNs();
        // bob's reply is ignored: the figure is the time until alice's snapshot, not until bob's
        // write is acknowledged.
        bob.request("add", {{"collection", "users/alice/incoming_pings"}, {"data", wirePing(sent)}}, [](const QJsonObject&) {});
        if (!waitFor([&] { return seen > before; }, 5000)) {
            failed("a ping was not delivered");
            break;
        }
        // Sample in microseconds from bob's send to alice's receipt, e.g. 1,250,000 ns gives
        // 1250.0.
        us.push_back(double(received - sent) / 1000.0);
    }
    return stats(us);
}

// The same measurement against two SqliteCloudStore instances on one file in a fresh temporary
// directory, so each call starts from an empty inbox.
Stats embeddedDelivery(int pings)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cloud.sqlite");
    {
        CloudSeeder seeder(path);
        seeder.setData(CloudDocumentRef::fromPath("users/alice/friends/bob"), {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}});
        seeder.setData(CloudDocumentRef::fromPath("users/bob/friends/alice"), {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
    }
    SqliteCloudStore alice(path), bob(path);
    alice.setSignedInUser(CloudUser("alice", "alice@example.com"));
    bob.setSignedInUser(CloudUser("bob", "bob@example.com"));
    std::vector<double> us;
    qint64 received = 0;
    int seen = 0;
    auto reg = alice.addSnapshotListener(CloudCollectionRef("users").document("alice").collection("incoming_pings"),
                                         [&](const CloudResult<CloudQuerySnapshot>& r) {
                                             if (!r)
                                                 return;
                                             for (const CloudDocumentChange& c : r->documentChanges())
                                                 if (c.type == CloudDocumentChange::Type::Added) {
                                                     received = nowNs();
                                                     ++seen;
                                                 }
                                         });
    // With an always-false condition this is a plain 200 ms wait, giving the listener time to
    // deliver its first snapshot before timing starts.
    waitFor([] { return false; }, 200);
    const CloudCollectionRef inbox = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    for (int i = 0; i < pings; ++i) {
        const int before = seen;
        const qint64 sent = nowNs();
        CloudMap p{{"message", "Turn around!"}, {"sender_id", "bob"}, {"sender_name", "Someone"},
                   {"timestamp", CloudValue::serverTimestamp()}, {"read", false}, {"sent_ns", sent}};
        auto adding = bob.addDocument(inbox, p);
        Q_UNUSED(adding);
        if (!waitFor([&] { return seen > before; }, 5000)) {
            failed("an embedded ping was not delivered");
            break;
        }
        us.push_back(double(received - sent) / 1000.0);
    }
    reg.remove();
    return stats(us);
}

// Connects clients in waves and signs each in as its own user. Every client then merge-writes its
// presence once per 5 s for the given seconds, and the section prints latency, failures and the
// server's CPU and memory.
bool load(const Server& server, int clients, int seconds)
{
    std::vector<std::unique_ptr<Client>> all;
    // In waves of 50, as a population of clients does not all connect in the same instant.
    bool connected = true;
    // Each wave of up to 50 must be fully ready within 30 s; a wave that misses stops further
    // connecting and fails the section.
    for (int i = 0; i < clients && connected; i += 50) {
        const size_t first = all.size();
        for (int j = i; j < std::min(clients, i + 50); ++j) {
            all.push_back(std::make_unique<Client>(server));
            all.back()->open();
        }
        connected = waitFor([&] { return std::all_of(all.begin() + qsizetype(first), all.end(), [](const auto& c) { return c->ready(); }); }, 30000);
    }
    int signedIn = 0;
    if (!connected)
        return failed("not every client connected");
    // Sign-ins are sent all at once and counted as replies arrive; user ids are zero-padded to
    // five digits, e.g. load00042, the same ids the presence paths use.
    for (int i = 0; i < clients; ++i)
        all[i]->request("admin.sign_in_as", {{"token", kAdminToken}, {"uid", QString("load%1").arg(i, 5, 10, QChar('0'))},
                                             {"email", QString("load%1@example.com").arg(i)}, {"display_name", ""}},
                        [&](const QJsonObject& r) { signedIn += r.value("ok").toBool() ? 1 : 0; });
    if (!waitFor([&] { return signedIn == clients; }, 60000))
        return failed("not every client signed in");
    // CPU and RSS are read from the server's /proc entries after sign-in, so the figures cover the
    // timed load alone.
    const double cpu0 = server.cpuSeconds();
    const qint64 rss0 = server.statusKib("VmRSS:");
    std::vector<double> us;
    int failures = 0, outstanding = 0;
    const qint64 start = nowNs();
    const qint64 period = 5'000'000'000LL;
    const qint64 end = start + qint64(seconds) * 1'000'000'000LL;
    std::vector<qint64> due(clients);
    // Offsets each client's first write evenly over one period: with 1,000 clients, client i
    // starts at i * 5 ms.
    for (int i = 0; i < clients; ++i)
        due[i] = start + period * i / clients; // spread over the period
    // The 2 ms timer wakes processEvents at least that often, so due writes go out within about 2
    // ms of their time.
    QTimer wake; // sleeps between events instead of spinning a core beside the server
    wake.start(2);
    while (nowNs() < end) {
        const qint64 now = nowNs();
        for (int i = 0; i < clients; ++i) {
            if (due[i] > now)
                continue;
            // The next due time advances by whole periods from the schedule, not from when the
            // write went out, so a late turn does not shift a client's later writes.
            due[i] += period;
            const qint64 sent = nowNs();
            ++outstanding;
            all[i]->request("set", {{"path", QString("users/load%1").arg(i, 5, 10, QChar('0'))},
                                    {"data", cloudwire::encodeMap({{"status", "online"}, {"is_dnd", false}, {"last_ping", CloudValue::serverTimestamp()}})},
                                    {"merge", true}},
                            [&, sent](const QJsonObject& r) {
                                --outstanding;
                                if (!r.value("ok").toBool())
                                    ++failures;
                                us.push_back(double(nowNs() - sent) / 1000.0);
                            });
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // After the deadline, replies still in flight get up to 20 s; any left are printed as
    // unanswered.
    waitFor([&] { return outstanding == 0; }, 20000);
    const double elapsed = double(nowNs() - start) / 1e9;
    const double cpu = server.cpuSeconds() - cpu0;
    const Stats s = stats(us);
    std::printf("load: %d clients, presence every 5 s for %d s: %zu writes (%d failed, %d unanswered)\n", clients, seconds, s.n,
                failures, outstanding);
    std::printf("  write latency (microseconds): p50 %8.1f  p99 %8.1f  mean %8.1f   (goal: p99 <= 20000)\n", s.p50, s.p99, s.mean);
    // CPU is shown as a percentage of one core, CPU seconds over wall seconds, e.g. 3 s over 60 s
    // is 5.0%; VmHWM is the process's peak RSS.
    std::printf("  server CPU: %.1f%% of one core; memory: RSS %lld KiB at start of load, %lld KiB at end, peak %lld KiB\n",
                100.0 * cpu / elapsed, (long long)rss0, (long long)server.statusKib("VmRSS:"), (long long)server.statusKib("VmHWM:"));
    return true;
}

// `writers` clients spread over `servers`, each writing its own document back to back (the
// next write once the last is answered) for `seconds`.
bool ordering(const std::vector<const Server*>& servers, int writers, int seconds)
{
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < writers; ++i) {
        // Writers are dealt round-robin: with 8 writers over two servers, even ones go to the
        // first and odd ones to the second.
        all.push_back(std::make_unique<Client>(*servers[size_t(i) % servers.size()]));
        all.back()->open();
    }
    if (!waitFor([&] { return std::all_of(all.begin(), all.end(), [](const auto& c) { return c->ready(); }); }, 20000))
        return failed("not every writer connected");
    // Every writer authenticates as admin before writing under order/.
    for (auto& c : all)
        c->call("admin.auth", {{"token", kAdminToken}});
    const QString lockWait = QStringLiteral("brelvo_write_lock_wait_seconds");
    // Metrics are read from each server before the run so since() can subtract them and report
    // only this run's histograms.
    std::vector<ServerHistograms> before(servers.size());
    for (size_t i = 0; i < servers.size(); ++i)
        before[i].add(servers[i]->metrics());
    std::vector<double> us;
    int failures = 0, outstanding = 0;
    const qint64 end = nowNs() + qint64(seconds) * 1'000'000'000LL;
    // Each writer keeps exactly one write in flight: its reply callback records the latency and
    // sends the next write, until end has passed.
    std::function<void(int)> next = [&](int i) {
        if (nowNs() >= end)
            return;
        const qint64 sent = nowNs();
        ++outstanding;
        all[size_t(i)]->request("set", {{"path", QString("order/w%1").arg(i)},
                                        {"data", cloudwire::encodeMap({{"n", sent}, {"at", CloudValue::serverTimestamp()}})}},
                                [&, i, sent](const QJsonObject& r) {
                                    --outstanding;
                                    if (!r.value("ok").toBool())
                                        ++failures;
                                    us.push_back(double(nowNs() - sent) / 1000.0);
                                    next(i);
                                });
    };
    const qint64 start = nowNs();
    for (int i = 0; i < writers; ++i)
        next(i);
    // Waits past the deadline for the last replies, with 20 s to spare.
    waitFor([&] { return nowNs() >= end && outstanding == 0; }, (seconds + 20) * 1000);
    const double elapsed = double(nowNs() - start) / 1e9;
    const Stats st = stats(us);
    // Throughput is replies over wall time, e.g. 40,000 replies in 10 s is 4000 writes/s.
    std::printf("  %zu server(s), %d writers: %8.0f writes/s (%d failed); latency us p50 %8.1f  p99 %8.1f\n", servers.size(), writers,
                double(st.n) / elapsed, failures, st.p50, st.p99);
    for (size_t i = 0; i < servers.size(); ++i) {
        ServerHistograms after;
        after.add(servers[i]->metrics());
        const ServerHistograms run = after.since(before[i]);
        // The lock wait histogram is in seconds: its mean is printed in microseconds and its 0.99
        // quantile bound in milliseconds.
        std::printf("    server %zu: %6llu commit groups, lock wait (with its round trip) mean %7.1f us, p99 <= %g ms\n", i + 1,
                    (unsigned long long)run.count(lockWait), run.mean(lockWait) * 1e6, run.quantile(lockWait, 0.99) * 1e3);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int clients = 1000, seconds = 60, pings = 500, writers = 8, orderSeconds = 10;
    // --async-commit is matched anywhere in the arguments; every server started below uses the
    // same commit mode.
    bool synchronousCommit = !app.arguments().contains(QStringLiteral("--async-commit"));
    const QStringList args = app.arguments();
    // Only flag-value pairs are read; a trailing flag without a value is ignored.
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--clients")
            clients = args[i + 1].toInt();
        else if (args[i] == "--seconds")
            seconds = args[i + 1].toInt();
        else if (args[i] == "--pings")
            pings = args[i + 1].toInt();
        else if (args[i] == "--writers")
            writers = args[i + 1].toInt();
        else if (args[i] == "--order-seconds")
            orderSeconds = args[i + 1].toInt();
    }
    Server server;
    if (!server.start(synchronousCommit))
        return 1;
    std::printf("server commits: %s\n", synchronousCommit ? "synchronous (each reply after the WAL reached the disk)"
                                                          : "asynchronous (synchronous_commit off, like the embedded store's WAL mode)");
    // Alternate halves so a busy machine weighs on both alike.
    const Stats embedded1 = embeddedDelivery(pings / 2);
    const Stats remote1 = serverDelivery(server, pings / 2);
    const Stats embedded2 = embeddedDelivery(pings / 2);
    const Stats remote2 = serverDelivery(server, pings / 2);
    // Combines two halves: p50 and mean averaged, p99 and max the worse of the two, counts summed;
    // with the default 500 pings each half has 250.
    auto merge = [](const Stats& a, const Stats& b) {
        return Stats{(a.p50 + b.p50) / 2, std::max(a.p99, b.p99), (a.mean + b.mean) / 2, std::max(a.max, b.max), a.n + b.n};
    };
    const Stats e = merge(embedded1, embedded2), r = merge(remote1, remote2);
    std::printf("cross-client listener delivery, %zu and %zu pings (microseconds; p50 the mean of two halves, p99 the worse)\n", e.n, r.n);
    std::printf("  embedded (two stores on one file):  p50 %8.1f  p99 %8.1f  mean %8.1f\n", e.p50, e.p99, e.mean);
    std::printf("  server (two clients over wss):      p50 %8.1f  p99 %8.1f  mean %8.1f\n", r.p50, r.p99, r.mean);
    std::printf("  ratio server/embedded: p50 %.2fx  p99 %.2fx; p99 difference %+.1f us   (goal: <= +3000 us)\n", r.p50 / e.p50,
                r.p99 / e.p99, r.p99 - e.p99);
    std::fflush(stdout);
    // A zero client count or duration skips the load section.
    if (clients > 0 && seconds > 0)
        load(server, clients, seconds);
    if (writers > 0 && orderSeconds > 0) {
        std::printf("positions in commit order: writers back to back for %d s, one database\n", orderSeconds);
        // Three fresh servers: one with its own database, and a and b sharing a's, so the second
        // run orders commits across two servers on one database; the first server keeps running
        // meanwhile.
        Server one, a, b;
        if (!one.start(synchronousCommit) || !a.start(synchronousCommit) || !b.start(synchronousCommit, &a))
            return 1;
        ordering({&one}, writers, orderSeconds);
        ordering({&a, &b}, writers, orderSeconds);
    }
    // Status 1 when any section called failed, even though later sections still ran.
    return g_failed ? 1 : 0;
}
