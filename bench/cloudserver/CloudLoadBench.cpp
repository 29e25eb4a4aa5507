// The load test of several brelvo-cloud instances on one PostgreSQL, run by
// bench/cloudserver/run-load (inside tests/support/with-cloud-server with several instances).
// It seeds the database with SQL (the clients' accounts and, beside them, many other users
// with their friends and friend requests between them), starts load-generator processes (this program with
// "--worker") that hold the simulated clients, kills one instance with SIGKILL part-way,
// samples the CPU and memory of every instance and of PostgreSQL from /proc, and prints
// write latency, cross-instance delivery, failover and loss figures.
//
//   --clients N (5000)  --seconds S (120)  --kill-at K (60; 0: kill nothing)
//   --kill-instance I (1)  --workers W (one per 1,250 clients)
//   --users U (1,000,000; the clients among them) with 5 friends documents each
//   --requests R (2,000,000) friend requests between users that are not clients
//   --short: 500 clients, 30 s, kill at 15 s, 20,000 users, 40,000 requests
//   --attack: beside the clients, an attacker process (see LoadAttack.h) against the first
//   instance; the figures end with one "figures:" line (p99s and the instances' peak memory)
#include "BenchSupport.h"
#include "LoadAttack.h"
#include "LoadReport.h"
#include "LoadSeed.h"
#include "LoadWorker.h"
#include "ServerMetrics.h"

#include "platform/cloud/CloudWire.h"
#include "platform/remote/CloudConnection.h"

#include "support/StdinLines.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <memory>

#include <signal.h>
#include <unistd.h>

using benchsupport::nowNs;
using benchsupport::waitFor;

namespace {

// Default load-generator size. parse divides the clients by it, rounding up, so 5000 clients give
// 4 workers and 500 give 1.
constexpr int kClientsPerWorker = 1250;

// Holds the coordinator's settings and, for a process started with --worker, the slice of clients
// it owns (first, count) and the file it writes its records to (out).
struct Options {
    int clients = 5000;
    int seconds = 120;
    int killAt = 60;
    int killInstance = 1;
    int workers = 0;
    // The database beside the clients' own documents (seeded with SQL).
    qint64 users = 1000000;
    int friendsPerUser = 5;
    qint64 requests = 2000000;
    bool attack = false;
    // Worker mode.
    bool worker = false;
    bool attacker = false;
    int first = 0;
    int count = 0;
    QString out;
};

// --short is applied before the loop wherever it appears, so any explicit flag overrides its
// values. The loop starts at 1 to skip the program name. Unknown arguments are ignored. A flag
// that takes a value but comes last reads an empty string, which converts to 0.
Options parse(const QStringList& args)
{
    Options o;
    if (args.contains(QStringLiteral("--short"))) {
        o.clients = 500;
        o.seconds = 30;
        o.killAt = 15;
        o.users = 20000;
        o.requests = 40000;
    }
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString next = args.value(i + 1);
        if (a == "--worker")
            o.worker = true;
        else if (a == "--attacker")
            o.attacker = true;
        else if (a == "--attack")
            o.attack = true;
        else if (a == "--clients")
            o.clients = next.toInt();
        else if (a == "--seconds")
            o.seconds = next.toInt();
        else if (a == "--kill-at")
            o.killAt = next.toInt();
        else if (a == "--kill-instance")
            o.killInstance = next.toInt();
        else if (a == "--users")
            o.users = next.toLongLong();
        else if (a == "--requests")
            o.requests = next.toLongLong();
        else if (a == "--workers")
            o.workers = next.toInt();
        else if (a == "--first")
            o.first = next.toInt();
        else if (a == "--count")
            o.count = next.toInt();
        else if (a == "--out")
            o.out = next;
    }
    // The clients are among the users, so the user count is raised to at least the client count.
    // For example, --clients 500 --users 100 gives 500 users. With no other users, each client
    // keeps just its two ring friends.
    o.users = std::max<qint64>(o.users, o.clients);
    if (o.users == o.clients)
        o.friendsPerUser = 2; // the ring only
    // Rounds up so no client is left without a worker, with at least one worker. For example, 5000
    // clients give (5000+1249)/1250 = 4, and 1300 give 2.
    if (o.workers <= 0)
        o.workers = std::max(1, (o.clients + kClientsPerWorker - 1) / kClientsPerWorker);
    return o;
}

// Reads a space-separated list from `many`, or else the single value of `one`, or nothing. For
// example, BRELVO_CLOUD_URLS="a b" gives [a, b] whatever `one` holds.
QStringList envList(const char* many, const char* one)
{
    QStringList out = QString::fromLocal8Bit(qgetenv(many)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (out.isEmpty() && !qgetenv(one).isEmpty())
        out << QString::fromLocal8Bit(qgetenv(one));
    return out;
}

// Used by both the coordinator and the workers. first and count are 0 in the coordinator, since
// only workers get --first and --count.
LoadPlan planFromEnvironment(const Options& o)
{
    LoadPlan plan;
    plan.urls = envList("BRELVO_CLOUD_URLS", "BRELVO_CLOUD_URL");
    plan.caFile = QString::fromLocal8Bit(qgetenv("BRELVO_CLOUD_CA_FILE"));
    plan.adminToken = QString::fromLocal8Bit(qgetenv("BRELVO_CLOUD_ADMIN_TOKEN"));
    plan.totalClients = o.clients;
    plan.first = o.first;
    plan.count = o.count;
    return plan;
}

// CPU seconds and proportional memory of a set of processes at one moment.
struct Sample {
    // Read with nowNs, so usage can divide CPU time by the wall time between two samples. Both
    // hashes are keyed by pid.
    qint64 at = 0;
    QHash<qint64, double> cpu;
    QHash<qint64, qint64> pssKib;
};

// A pid with no /proc entry is left out rather than recorded as 0, so a killed instance is absent
// from later samples. usage relies on that to drop it.
Sample sample(const QList<qint64>& pids)
{
    Sample s;
    s.at = nowNs();
    for (qint64 pid : pids) {
        if (!QFile::exists(QStringLiteral("/proc/%1").arg(pid)))
            continue;
        s.cpu.insert(pid, benchsupport::cpuSeconds(pid));
        s.pssKib.insert(pid, benchsupport::pssKib(pid));
    }
    return s;
}

// The postmaster and every process it started.
QList<qint64> postgresPids()
{
    // The first line of postmaster.pid is the postmaster's pid. If the file cannot be read, the
    // list is empty and PostgreSQL's figures come out as zero.
    QFile f(QString::fromLocal8Bit(qgetenv("BRELVO_PG_SOCKET_DIR")) + QStringLiteral("/data/postmaster.pid"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const qint64 postmaster = f.readLine().trimmed().toLongLong();
    QList<qint64> out{postmaster};
    // Keeps only the postmaster's direct children (its backends and auxiliary processes), found by
    // their parent pid.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        // The command name in parentheses may contain spaces, so the fields are split after the
        // last ')'. Field 0 is then the state and field 1 the parent pid.
        if (s.mid(s.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == postmaster)
            out << pid;
    }
    return out;
}

struct Usage {
    // A figure of 250 means two and a half cores busy.
    double cpuPercent = 0; // of one core
    qint64 pssKib = 0;
};

// Over processes present in both samples (a killed one drops out).
Usage usage(const Sample& a, const Sample& b)
{
    Usage u;
    // Walks the later sample and skips pids the earlier one lacks. A process started after `a` or
    // gone before `b` therefore adds neither CPU nor memory.
    for (auto it = b.cpu.cbegin(); it != b.cpu.cend(); ++it) {
        if (!a.cpu.contains(it.key()))
            continue;
        u.cpuPercent += it.value() - a.cpu.value(it.key());
        // Memory is the later sample's PSS, not a difference.
        u.pssKib += b.pssKib.value(it.key());
    }
    // CPU seconds over wall seconds. For example, 3 CPU seconds across 2 s of wall time gives
    // 150%.
    u.cpuPercent = 100.0 * u.cpuPercent / (double(b.at - a.at) / 1e9);
    return u;
}

// The part of a sample for some of its processes.
Sample only(const Sample& s, const QList<qint64>& pids)
{
    Sample out;
    // Keeps the timestamp, so usage over the subset divides by the same interval as the full
    // sample.
    out.at = s.at;
    for (qint64 pid : pids) {
        if (s.cpu.contains(pid)) {
            out.cpu.insert(pid, s.cpu.value(pid));
            out.pssKib.insert(pid, s.pssKib.value(pid));
        }
    }
    return out;
}

// Sums the PSS of every process present in the sample, which gives the idle baseline of all
// instances together.
qint64 pssTotal(const Sample& s)
{
    qint64 kib = 0;
    for (qint64 v : s.pssKib)
        kib += v;
    return kib;
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Keeps the 1-, 5- and 15-minute averages. It is an empty string when /proc/loadavg cannot be
    // read.
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The worker's side of the coordinator's line protocol. It connects its clients and prints "ready"
// (or "failed ..."), waits for "go <t0> <end>" on stdin, runs the load, writes its records to
// --out and prints "done".
int runWorker(const Options& o)
{
    LoadWorker worker(planFromEnvironment(o));
    qint64 t0 = 0, end = 0;
    StdinLines input;
    input.onLine = [&](const QString& line) {
        const QStringList f = line.split(QLatin1Char(' '));
        // t0 becomes non-zero only here, and that is what ends the wait below. Both times are
        // CLOCK_MONOTONIC nanoseconds chosen by the coordinator.
        if (f.value(0) == QLatin1String("go")) {
            t0 = f.value(1).toLongLong();
            end = f.value(2).toLongLong();
        }
    };
    // The coordinator is gone: nobody will read the records.
    input.onEnd = [] { ::_exit(1); };
    QString error;
    if (!worker.connectAll(&error)) {
        std::printf("failed %s\n", qPrintable(error));
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // The wait is ten minutes. A worker that never gets "go" returns without printing "done".
    if (!waitFor([&] { return t0 > 0; }, 600000))
        return 1;
    worker.run(t0, end);
    QFile out(o.out);
    // A short or failed write returns 1 without "done". The coordinator then reports that a load
    // generator did not finish, and that worker's records are missing or cut short.
    if (!out.open(QIODevice::WriteOnly) || out.write(worker.records()) != worker.records().size())
        return 1;
    out.close();
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

// The attacker process: prepares, says "ready", attacks on "go", prints its counts on "stop".
int runAttacker()
{
    AttackPlan plan;
    plan.url = envList("BRELVO_CLOUD_URLS", "BRELVO_CLOUD_URL").value(0);
    plan.caFile = QString::fromLocal8Bit(qgetenv("BRELVO_CLOUD_CA_FILE"));
    plan.adminToken = QString::fromLocal8Bit(qgetenv("BRELVO_CLOUD_ADMIN_TOKEN"));
    // To tell the parts' costs apart: fewer holders, or a smaller flood.
    bool set = false;
    // An override is applied only when the variable is set to a number, so an explicit 0 is
    // honoured.
    if (const int holders = qEnvironmentVariableIntValue("BRELVO_ATTACK_HOLDERS", &set); set)
        plan.holders = holders;
    if (const int flood = qEnvironmentVariableIntValue("BRELVO_ATTACK_FLOOD_PER_SECOND", &set); set)
        plan.floodPerSecond = flood;
    LoadAttack attack(plan);
    bool stopped = false;
    StdinLines input;
    // "go" starts the attack at once. "stop" only ends the wait below, and the attack is stopped
    // after it.
    input.onLine = [&](const QString& line) {
        if (line == QLatin1String("go"))
            attack.start();
        else if (line == QLatin1String("stop"))
            stopped = true;
    };
    input.onEnd = [] { ::_exit(1); };
    QString error;
    if (!attack.prepare(&error)) {
        std::printf("failed %s\n", qPrintable(error));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Sorted after the run, so the median is element size/2 and the least is the front.
    std::vector<int> open; // idle connections open, once a second
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { open.push_back(attack.idleOpen()); });
    sampler.start(1000);
    // Waits up to one hour. The coordinator normally sends "stop" when the load's end time is
    // reached.
    benchsupport::waitFor([&] { return stopped; }, 3600 * 1000);
    attack.stop();
    const AttackCounts& c = attack.counts();
    std::sort(open.begin(), open.end());
    // These lines go to stdout. The coordinator gathers every line that is neither "ready" nor
    // "failed" and prints them after its own figures.
    std::printf("attack: idle connections open: median %d, least %d of %d (opened %lld times, closed by the server %lld "
                "times)\n", open.empty() ? 0 : open[open.size() / 2], open.empty() ? 0 : open.front(), plan.idleConnections,
                (long long)c.idleOpened, (long long)c.idleClosed);
    std::printf("attack: %lld handshakes abandoned, %lld requests of %lld bytes sent (%lld written, %lld refused for a limit)\n",
                (long long)c.abandoned,
                (long long)c.bigSent, (long long)c.bigBytes, (long long)c.bigAccepted, (long long)c.bigRefused);
    std::printf("attack: the client ignoring its byte rate had %.1f MiB taken by TCP in %.0f s (%.2f MiB/s); holders of "
                "unfinished frames opened %lld times, closed by the server %lld times; %lld ClientHellos replayed from %d "
                "addresses\n",
                double(c.ignorerBytes) / (1 << 20), c.ignorerSeconds,
                c.ignorerSeconds > 0 ? double(c.ignorerBytes) / (1 << 20) / c.ignorerSeconds : 0.0, (long long)c.holdersOpened,
                (long long)c.holdersClosed, (long long)c.flooded, plan.floodAddresses);
    std::vector<double> connects = c.connectMs;
    std::sort(connects.begin(), connects.end());
    // connect_max_ms is -1 when no normal connect happened, which tells "never connected" apart
    // from a fast one.
    std::printf("attack: a normal client connected %zu times, after p50 %.0f ms, at most %.0f ms; connect_max_ms=%.1f\n",
                connects.size(), connects.empty() ? 0.0 : connects[connects.size() / 2], connects.empty() ? 0.0 : connects.back(),
                connects.empty() ? -1.0 : connects.back());
    std::fflush(stdout);
    return 0;
}

// `idle` null: memory as it is (PostgreSQL's is mostly its fixed shared buffers).
void printUsage(const char* what, const Usage& u, const Usage* idle, int clients)
{
    // Scales figures to 1,000 clients. For example, 5000 clients give per = 5, so 150% CPU reads
    // as 30% per 1,000.
    const double per = double(clients) / 1000.0;
    if (!idle) {
        std::printf("  %-34s CPU %6.1f%% of one core (%5.1f%% per 1,000 clients); memory (PSS) %7.1f MiB\n", what, u.cpuPercent,
                    u.cpuPercent / per, double(u.pssKib) / 1024.0);
        return;
    }
    // "Above idle" subtracts the baseline taken after seeding and before any client connected. For
    // example, 900 MiB now against 400 MiB idle at 5000 clients shows 500 MiB, or 100 MiB per
    // 1,000.
    std::printf("  %-34s CPU %6.1f%% of one core (%5.1f%% per 1,000 clients); memory (PSS) %7.1f MiB, "
                "%6.1f MiB above idle (%5.1f MiB per 1,000 clients)\n",
                what, u.cpuPercent, u.cpuPercent / per, double(u.pssKib) / 1024.0, double(u.pssKib - idle->pssKib) / 1024.0,
                double(u.pssKib - idle->pssKib) / 1024.0 / per);
}

// What the database's sessions wait for, and the end of each instance's log: for an instance that
// stopped answering.
void printStuck()
{
    // Runs psql against the benchmark's DSN and lists client backends other than psql's own, with
    // how long each has been in a transaction. It waits at most 10 s for the output.
    std::printf("the instances did not answer; their database sessions:\n");
    QProcess psql;
    psql.setProcessChannelMode(QProcess::MergedChannels);
    psql.start(QStringLiteral("/usr/lib/postgresql/15/bin/psql"),
               {QString::fromLocal8Bit(qgetenv("BRELVO_PG_DSN")), "-X", "-c",
                "SELECT pid, state, wait_event_type, wait_event, now() - xact_start AS in_transaction, left(query, 70) AS query "
                "FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()"});
    psql.waitForFinished(10000);
    std::printf("%s", psql.readAll().constData());
    for (const QString& log : envList("BRELVO_CLOUD_LOGS", "BRELVO_CLOUD_LOG")) {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        std::printf("last lines of %s:\n", qPrintable(log));
        // Prints at most the last six pieces of each log. When the log ends with a newline, the
        // last of them is empty.
        for (qsizetype i = std::max<qsizetype>(0, lines.size() - 6); i < lines.size(); ++i)
            std::printf("  %s\n", lines[i].constData());
    }
}

void printServerSide(const char* when, const ServerHistograms& h)
{
    // A negative quantile is shown as "-". Otherwise seconds become milliseconds with four
    // significant digits.
    auto ms = [](double seconds) { return seconds < 0 ? QStringLiteral("-") : QString::number(seconds * 1000.0, 'g', 4); };
    const QString set = QStringLiteral("brelvo_request_duration_seconds{op=\"set\"}");
    const QString add = QStringLiteral("brelvo_request_duration_seconds{op=\"add\"}");
    const QString delivery = QStringLiteral("brelvo_delivery_latency_seconds");
    const QString lock = QStringLiteral("brelvo_write_lock_wait_seconds");
    std::printf("  %-28s set p50 <= %s ms, p99 <= %s ms (%llu); add p50 <= %s, p99 <= %s ms (%llu); "
                "commit to snapshot sent p50 <= %s, p99 <= %s ms (%llu); ordering lock wait p50 <= %s, p99 <= %s ms (%llu groups)\n",
                when, qPrintable(ms(h.quantile(set, 0.5))), qPrintable(ms(h.quantile(set, 0.99))), (unsigned long long)h.count(set),
                qPrintable(ms(h.quantile(add, 0.5))), qPrintable(ms(h.quantile(add, 0.99))), (unsigned long long)h.count(add),
                qPrintable(ms(h.quantile(delivery, 0.5))), qPrintable(ms(h.quantile(delivery, 0.99))),
                (unsigned long long)h.count(delivery), qPrintable(ms(h.quantile(lock, 0.5))), qPrintable(ms(h.quantile(lock, 0.99))),
                (unsigned long long)h.count(lock));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows while it runs, also into a file
    const Options o = parse(app.arguments());
    // A child process is this same binary. Its mode flag sends it to its own function before any
    // coordinator checks.
    if (o.worker)
        return runWorker(o);
    if (o.attacker)
        return runAttacker();

    LoadPlan plan = planFromEnvironment(o);
    const QList<qint64> instancePids = [] {
        QList<qint64> pids;
        for (const QString& p : envList("BRELVO_CLOUD_PIDS", "BRELVO_CLOUD_PID"))
            pids << p.toLongLong();
        return pids;
    }();
    // Needs at least one URL, the admin token and exactly one pid per URL, because instance i's
    // pid is matched to URL i.
    if (plan.urls.isEmpty() || plan.adminToken.isEmpty() || instancePids.size() != plan.urls.size()) {
        std::fprintf(stderr, "run inside tests/support/with-cloud-server (bench/cloudserver/run-load does)\n");
        return 2;
    }
    // --kill-at 0 passes and means no kill. A kill at or after the end is rejected, as is an index
    // outside the instances.
    if (o.clients < 3 || o.seconds <= 0 || o.killAt >= o.seconds || o.killInstance < 0 || o.killInstance >= plan.urls.size()) {
        std::fprintf(stderr, "at least 3 clients, --kill-at below --seconds, --kill-instance an index of the instances\n");
        return 2;
    }
    // presenceNs and pingNs are nanoseconds, so integer division by 10^9 prints whole seconds.
    std::printf("load: %d clients in %d load-generator processes, %lld instances on one PostgreSQL (fsync %s), presence every "
                "%lld s, a ping every %lld s, %d s%s\n",
                o.clients, o.workers, (long long)plan.urls.size(), qgetenv("BRELVO_PG_FSYNC") == "on" ? "on" : "off",
                plan.presenceNs / 1'000'000'000, plan.pingNs / 1'000'000'000, o.seconds,
                o.killAt > 0 ? qPrintable(QStringLiteral(", instance %1 killed (SIGKILL) at %2 s").arg(o.killInstance).arg(o.killAt)) : "");
    std::printf("machine: %d cores, load average %s before the start\n", int(sysconf(_SC_NPROCESSORS_ONLN)), qPrintable(loadAverage()));
    std::fflush(stdout);

    Pg pg;
    QString seedError;
    if (!pg.connect(QString::fromLocal8Bit(qgetenv("BRELVO_PG_DSN")), &seedError) ||
        !loadseed::seedAll(pg, loadseed::Shape{o.clients, o.users, o.friendsPerUser}, o.requests, &seedError)) {
        std::fprintf(stderr, "seeding failed: %s\n", qPrintable(seedError));
        return 1;
    }
    // Taken after seeding and before any client connects. It is the "idle" memory that later
    // figures are measured against.
    const Sample idleServers = sample(instancePids);

    // Holds each worker's record file, named worker-<w>.txt. The directory is removed when main
    // returns.
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> workers;
    // Updated only by the output handlers below, which run inside waitFor's event processing.
    int ready = 0, done = 0, failed = 0;
    // The clients' own log lines, counted with their numbers (ports, ids) as N.
    QHash<QString, int> clientLog;
    // Digits become N, so lines that differ only in ports or ids are counted as one.
    static const QRegularExpression number(QStringLiteral("\\d+"));
    // Clients per worker, rounded up. For example, 5001 clients over 4 workers give 1251 each, and
    // the last worker gets 5001-3753 = 1248.
    const int perWorker = (o.clients + o.workers - 1) / o.workers;
    for (int w = 0; w < o.workers; ++w) {
        const int first = w * perWorker, count = std::min(perWorker, o.clients - first);
        // More workers than clients leaves later slices empty. For example, 3 clients with 5
        // workers give 1 per worker, and the fourth stops the loop.
        if (count <= 0)
            break;
        auto p = std::make_unique<QProcess>();
        // Worker stderr goes straight to this process's stderr, while stdout is read line by line
        // for the protocol.
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcess* raw = p.get();
        // The raw pointer is captured because the unique_ptr is moved into the vector. Using it as
        // the connection's context object disconnects the handler when the process object is
        // destroyed.
        QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [&, raw] {
            while (raw->canReadLine()) {
                const QByteArray line = raw->readLine().trimmed();
                if (line == "ready")
                    ++ready;
                else if (line == "done")
                    ++done;
                else if (line.startsWith("failed")) {
                    ++failed;
                    std::fprintf(stderr, "a load generator %s\n", line.constData());
                } else {
                    ++clientLog[QString::fromUtf8(line).replace(number, QStringLiteral("N"))];
                }
            }
        });
        // Passes the total client count as well as the slice, so each worker's plan knows the
        // whole population its clients belong to.
        p->start(QCoreApplication::applicationFilePath(),
                 {"--worker", "--clients", QString::number(o.clients), "--first", QString::number(first), "--count",
                  QString::number(count), "--out", dir.filePath(QStringLiteral("worker-%1.txt").arg(w))});
        workers.push_back(std::move(p));
    }
    // May be fewer than o.workers when slices ran out, so all later counts compare against this
    // number.
    const int started = int(workers.size());
    const qint64 connecting = nowNs();
    // Waits up to 15 minutes until every started worker has answered. A single failure aborts the
    // run after printing the database sessions and log tails.
    if (!waitFor([&] { return ready + failed == started; }, 900000) || failed > 0) {
        std::fprintf(stderr, "not every client connected\n");
        printStuck();
        return 1;
    }
    std::printf("connected: %d clients signed in and listening after %.1f s\n", o.clients, double(nowNs() - connecting) / 1e9);

    // The instances' resident memory, at its highest while the test runs.
    qint64 peakRssKib = 0;
    QTimer rssTimer;
    // Sums VmRSS over the instances every 250 ms and keeps the highest sum. A killed instance
    // reads 0 afterwards.
    QObject::connect(&rssTimer, &QTimer::timeout, [&] {
        qint64 kib = 0;
        for (qint64 pid : instancePids)
            kib += benchsupport::rssKib(pid);
        peakRssKib = std::max(peakRssKib, kib);
    });
    rssTimer.start(250);
    // Declared outside the if so the process object lives for the whole run. It is told to stop
    // after the load's end.
    QProcess attacker;
    QByteArray attackReport;
    if (o.attack) {
        attacker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bool attackReady = false, attackFailed = false;
        QObject::connect(&attacker, &QProcess::readyReadStandardOutput, &attacker, [&] {
            while (attacker.canReadLine()) {
                const QByteArray line = attacker.readLine().trimmed();
                if (line == "ready")
                    attackReady = true;
                else if (line.startsWith("failed"))
                    attackFailed = true, std::fprintf(stderr, "the attacker %s\n", line.constData());
                else
                    attackReport += line + '\n';
            }
        });
        attacker.start(QCoreApplication::applicationFilePath(), {"--attacker"});
        if (!waitFor([&] { return attackReady || attackFailed; }, 180000) || attackFailed) {
            std::fprintf(stderr, "the attacker did not get ready\n");
            return 1;
        }
        std::printf("attack ready: 1000 idle connections opening; 100 abandoned handshakes a second, the largest "
                    "requests as fast as allowed, a client ignoring its byte rate, 40 holders of unfinished frames and a "
                    "handshake flood from 40 addresses start with the load\n");
        // Sent before the load's start time is chosen, so the attack is already running when the
        // clients begin.
        attacker.write("go\n");
    }

    const qint64 second = 1'000'000'000LL;
    // The start lies one second ahead, so every worker has read its "go" line before it. Every
    // process reads the same CLOCK_MONOTONIC, so the value means the same instant in all of them.
    const qint64 t0 = nowNs() + second;
    const qint64 end = t0 + o.seconds * second;
    const qint64 kill = o.killAt > 0 ? t0 + o.killAt * second : 0;
    for (auto& p : workers)
        p->write(QStringLiteral("go %1 %2\n").arg(t0).arg(end).toUtf8());
    // The start samples are taken at t0, so CPU deltas cover the loaded period only.
    waitFor([&] { return nowNs() >= t0; }, 5000);
    // Listed after the clients have connected, so the backends serving their sessions are
    // included.
    const QList<qint64> pgPids = postgresPids();
    QList<qint64> workerPids;
    for (const auto& p : workers)
        workerPids << p->processId();
    const Sample startServers = sample(instancePids), startPg = sample(pgPids), startWorkers = sample(workerPids);
    // The first instance's main thread, which serves every established session.
    const double mainCpuAtStart = benchsupport::cpuSeconds(instancePids.value(0), instancePids.value(0));
    const QString loadAtStart = loadAverage();
    Sample preKillServers, preKillPg, afterServers, afterPg;
    QList<QByteArray> preKillMetrics; // the servers' own histograms, per instance
    QString loadAtKill;
    if (kill > 0) {
        // Samples and scrapes half a second before the kill, while the victim still runs, so the
        // steady-state window ends before the failover.
        waitFor([&] { return nowNs() >= kill - second / 2; }, o.seconds * 1000);
        preKillServers = sample(instancePids);
        preKillPg = sample(pgPids);
        for (const QString& url : plan.urls)
            preKillMetrics << fetchMetrics(url, plan.caFile);
        waitFor([&] { return nowNs() >= kill; }, 2000);
        ::kill(pid_t(instancePids[o.killInstance]), SIGKILL);
        loadAtKill = loadAverage();
        // The survivors' figures once the moved clients have settled.
        waitFor([&] { return nowNs() >= kill + (end - kill) / 3; }, o.seconds * 1000);
        afterServers = sample(instancePids);
        // Listed again because the moved clients' sessions may run in new backends.
        afterPg = sample(postgresPids());
    }
    waitFor([&] { return nowNs() >= end; }, o.seconds * 1000 + 1000);
    if (o.attack) {
        attacker.write("stop\n");
        // Waits up to 20 s for the attacker's report. Closing its stdin then makes it take its
        // _exit path.
        waitFor([&] { return !attackReport.isEmpty(); }, 20000);
        attacker.closeWriteChannel();
        attacker.waitForFinished(10000);
    }
    rssTimer.stop();
    const Sample endServers = sample(instancePids), endPg = sample(postgresPids()), endWorkers = sample(workerPids);
    // The main thread's CPU over the same interval the instances' start and end samples span.
    const double mainCpuPercent = 100.0 * (benchsupport::cpuSeconds(instancePids.value(0), instancePids.value(0)) - mainCpuAtStart) /
                                  (double(endServers.at - startServers.at) / 1e9);
    ServerHistograms beforeKill, survivorsBefore, atEnd;
    // An empty scrape counts as failed. One failure anywhere leaves out the figures that need it.
    bool scrapeFailed = preKillMetrics.contains(QByteArray());
    for (qsizetype i = 0; i < plan.urls.size(); ++i) {
        if (kill > 0) {
            beforeKill.add(preKillMetrics.value(i));
            // The continue also skips the end scrape, so atEnd, like survivorsBefore, holds only
            // the surviving instances.
            if (i == o.killInstance)
                continue;
            survivorsBefore.add(preKillMetrics.value(i));
        }
        const QByteArray text = fetchMetrics(plan.urls[i], plan.caFile);
        scrapeFailed = scrapeFailed || text.isEmpty();
        atEnd.add(text);
    }
    const QString loadAtEnd = loadAverage();
    // Waits up to 2 minutes for "done" from every started worker. Records are read whatever the
    // outcome.
    if (!waitFor([&] { return done == started; }, 120000))
        std::fprintf(stderr, "a load generator did not finish\n");
    for (auto& p : workers)
        p->waitForFinished(5000);

    LoadReport report;
    // A worker whose file cannot be opened adds nothing to the report.
    for (int w = 0; w < started; ++w) {
        QFile f(dir.filePath(QStringLiteral("worker-%1.txt").arg(w)));
        if (f.open(QIODevice::ReadOnly))
            report.add(f.readAll());
    }
    // Every acknowledged presence write must be in the database.
    if (std::optional<QHash<int, qint64>> stored = loadseed::storedPresence(pg, o.clients, &seedError))
        report.setStoredPresence(std::move(*stored));
    else
        std::fprintf(stderr, "reading the users documents failed: %s\n", qPrintable(seedError));
    // kill is 0 when no instance was killed.
    const LoadCounts counts = report.print(LoadTimeline{t0, kill, end});

    std::printf("inside the servers (their /metrics histograms; a figure is the upper bound of its bucket):\n");
    if (scrapeFailed)
        std::printf("  (an instance's /metrics could not be read in time; its figures are left out)\n");
    if (kill > 0) {
        if (!preKillMetrics.contains(QByteArray()))
            printServerSide("before the kill", beforeKill);
        if (!scrapeFailed)
            printServerSide("after the kill (survivors)", atEnd.since(survivorsBefore));
    } else if (!scrapeFailed) {
        printServerSide("whole run", atEnd);
    }
    if (!clientLog.isEmpty()) {
        std::printf("client log lines (numbers as N):\n");
        QList<QPair<int, QString>> lines;
        for (auto it = clientLog.cbegin(); it != clientLog.cend(); ++it)
            lines.append({it.value(), it.key()});
        // Sorted by count, highest first. At most 12 lines are shown.
        std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (qsizetype i = 0; i < std::min<qsizetype>(12, lines.size()); ++i)
            std::printf("  %7d  %s\n", lines[i].first, qPrintable(lines[i].second));
    }
    std::printf("server and database use (from /proc; PSS counts shared pages once):\n");
    // The idle baseline has only memory. Its CPU is 0, and printUsage reads only its PSS.
    const Usage idle{0, pssTotal(idleServers)};
    // With a kill, the steady-state window ends at the pre-kill sample, so failover work is
    // reported separately.
    const Sample& steadyEnd = kill > 0 ? preKillServers : endServers;
    const Sample& steadyEndPg = kill > 0 ? preKillPg : endPg;
    const QString steady = kill > 0 ? QStringLiteral(", before the kill") : QString();
    printUsage(qPrintable(QStringLiteral("%1 instances%2").arg(plan.urls.size()).arg(steady)), usage(startServers, steadyEnd), &idle,
               o.clients);
    printUsage(qPrintable(QStringLiteral("PostgreSQL") + steady), usage(startPg, steadyEndPg), nullptr, o.clients);
    if (kill > 0) {
        // The idle figure of the survivors alone.
        const Usage idleSurvivors{0, idle.pssKib - idleServers.pssKib.value(instancePids[o.killInstance])};
        printUsage(qPrintable(QStringLiteral("%1 instances, after the failover").arg(plan.urls.size() - 1)), usage(afterServers, endServers),
                   &idleSurvivors, o.clients);
        printUsage("PostgreSQL, after the failover", usage(afterPg, endPg), nullptr, o.clients);
    }
    for (qsizetype i = 0; i < instancePids.size(); ++i) {
        const QList<qint64> one{instancePids[i]};
        const Usage before = usage(only(startServers, one), only(steadyEnd, one));
        std::printf("    instance %lld: CPU %5.1f%%, PSS %6.1f MiB%s", (long long)i, before.cpuPercent, double(before.pssKib) / 1024.0,
                    kill > 0 ? " before the kill" : "");
        // The killed instance has no figures after the failover. Its pid is missing from both
        // later samples.
        if (kill > 0 && i != o.killInstance) {
            const Usage after = usage(only(afterServers, one), only(endServers, one));
            std::printf("; CPU %5.1f%%, PSS %6.1f MiB after the failover", after.cpuPercent, double(after.pssKib) / 1024.0);
        }
        std::printf("\n");
    }
    const Usage generators = usage(startWorkers, endWorkers);
    std::printf("  load generators (%lld processes)      CPU %6.1f%% of one core; memory (PSS) %7.1f MiB\n", (long long)workerPids.size(),
                generators.cpuPercent, double(generators.pssKib) / 1024.0);
    std::printf("load average (1, 5, 15 min): %s at the start, %s at the kill, %s at the end\n", qPrintable(loadAtStart),
                qPrintable(loadAtKill.isEmpty() ? QStringLiteral("-") : loadAtKill), qPrintable(loadAtEnd));
    if (!attackReport.isEmpty())
        std::printf("%s", attackReport.constData());
    std::printf("figures: write_p50_ms=%.2f write_p99_ms=%.2f write_max_ms=%.2f delivery_p50_ms=%.2f delivery_p99_ms=%.2f "
                "delivery_max_ms=%.2f main_cpu_percent=%.1f peak_rss_mib=%.1f load=%s\n",
                counts.writeP50Ms, counts.writeP99Ms, counts.writeMaxMs, counts.deliveryP50Ms, counts.deliveryP99Ms,
                counts.deliveryMaxMs, mainCpuPercent, double(peakRssKib) / 1024.0, qPrintable(loadAtEnd.section(QLatin1Char(' '), 0, 0)));
    // A negative lostPresence means the presence writes were not checked, and that does not count
    // as a loss.
    const bool clean = counts.lostPings == 0 && counts.doubledDeliveries == 0 && counts.lostPresence <= 0;
    std::printf("result: %s%s\n", clean ? "no acknowledged write lost, no delivery doubled" : "LOSS OR DOUBLES (see above)",
                counts.lostPresence < 0 ? " (presence writes not checked)" : "");
    // 0 when nothing was lost or doubled, 3 otherwise. Setup failures return 1 and bad arguments
    // or environment return 2 earlier.
    return clean ? 0 : 3;
}
