// cloud_query_bench: the application's queries and the access rules' lookups, run through the
// server's document store on PostgreSQL (inside tests/support/with-postgres), first on a
// database holding only a thousand accounts' own documents, then as friend requests between
// other users grow to 2,000,000, and last with 1,000,000 users and 5,000,000 friends
// documents beside them. Prints each one's p50 and p99 per step and its growth over the
// first step. Not part of the test suite.
//
//   --reps N (200)  --requests "10000 100000 1000000 2000000"  --users N (1000000)
#include "BenchSupport.h"
#include "LoadSeed.h"
#include "LoadWorker.h"

#include "Pg.h"
#include "PgDocStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

// Measures the latency of a fixed set of queries and single-document reads through PgDocStore as
// the database grows. It first seeds a thousand clients' documents, their pings and one pending
// request. It then times every probe at each step: once with nothing more, then after each
// cumulative request count in --requests, and last after bulk-seeding the remaining users with
// their friends. Each probe both times and checks its answer, so a wrong result stops the run with
// status 1. Per-step figures accumulate in stepNames and figures and are printed as one table at
// the end.
constexpr int kClients = 1000;

// A named timed action; measure calls run reps + 20 times per step and treats a false return as a
// wrong answer that ends the run.
struct Probe {
    const char* what;
    std::function<bool()> run; // one run; false when it failed or gave the wrong answer
};

// Returns the first three space-separated fields of /proc/loadavg, the 1, 5 and 15 minute load
// averages, or an empty string when the file cannot be opened, so the figures can be read against
// how busy the machine was.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Line-buffers stdout so each progress line appears as soon as it is printed, even when the
    // output is piped, during a run that can spend long in seeding.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int reps = 200;
    QList<qint64> steps{10000, 100000, 1000000, 2000000};
    qint64 allUsers = 1000000;
    const QStringList args = app.arguments();
    // Only flag-value pairs are read: i + 1 < size ignores a trailing flag with no value, and
    // words that match no flag are skipped one at a time.
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--reps")
            reps = args[i + 1].toInt();
        else if (args[i] == "--users")
            allUsers = args[i + 1].toLongLong();
        else if (args[i] == "--requests") {
            // --requests replaces the default steps; the values are cumulative totals, seeded in
            // the order given.
            steps.clear();
            for (const QString& n : args[i + 1].split(QLatin1Char(' '), Qt::SkipEmptyParts))
                steps << n.toLongLong();
        }
    }
    Pg pg;
    QString error;
    // Missing or unusable connection settings end with status 2, distinct from the status 1 of
    // every later failure.
    if (qEnvironmentVariableIsEmpty("BRELVO_PG_DSN") || !pg.connect(qEnvironmentVariable("BRELVO_PG_DSN"), &error)) {
        std::fprintf(stderr, "run inside tests/support/with-postgres: %s\n", qPrintable(error));
        return 2;
    }
    PgDocStore docs(pg);
    if (!docs.prepare() || !loadseed::prepare(pg, &error)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    // The clients' own documents: users, ring friends, a day of pings for some, a pending
    // request between two of them.
    loadseed::Shape own{kClients, kClients, 2};
    if (!loadseed::users(pg, own, 0, kClients, &error)) {
        std::fprintf(stderr, "seeding failed: %s\n", qPrintable(error));
        return 1;
    }
    const CloudCollectionRef users = CloudStore::collection(QStringLiteral("users"));
    const CloudCollectionRef requests = CloudStore::collection(QStringLiteral("friend_requests"));
    const qint64 now = CloudTimestamp::now().microsSinceEpoch();
    QList<CloudWriteBatch::Write> writes;
    // Gives users 0 to 19 thirty pings each, from the next user, one hour apart going back from
    // now, with even p marked read: for user 1 that is 15 unread pings and 24 within the last 23.5
    // hours, the counts the first two probes expect.
    for (int u = 0; u < 20; ++u)
        for (int p = 0; p < 30; ++p)
            writes.append({CloudWriteBatch::Write::Kind::Set, users.document(loadUid(u)).collection("incoming_pings").document(QStringLiteral("p%1").arg(p)),
                           {{"sender_id", loadUid(u + 1)}, {"sender_name", loadName(u + 1)}, {"message", QStringLiteral("Ping!")},
                            {"read", p % 2 == 0}, {"timestamp", CloudTimestamp(now - qint64(p) * 3'600'000'000LL)}}, false});
    // One pending request from user 5 to user 1, which both the pending-requests probe and the
    // rule probe for a requester's users document rely on.
    writes.append({CloudWriteBatch::Write::Kind::Set, requests.document("mine"),
                   {{"from_user_id", loadUid(5)}, {"from_user_name", loadName(5)}, {"from_user_email", loadEmail(5)},
                    {"to_user_id", loadUid(1)}, {"to_email", loadEmail(1)}, {"status", QStringLiteral("pending")},
                    {"created_at", CloudTimestamp(now)}}, false});
    // ANALYZE refreshes PostgreSQL's planner statistics so the probes are planned against the rows
    // just written; it is repeated after every later seeding step.
    if (!docs.write(writes, nullptr) || !pg.run("ANALYZE docs")) {
        std::fprintf(stderr, "seeding the pings failed\n");
        return 1;
    }

    // Every probe runs as user 1, so the store applies that user's access rules to each query and
    // read.
    const CloudUser me(loadUid(1), loadEmail(1), loadName(1));
    const CloudValue pending(QStringLiteral("pending"));
    const CloudDocumentRef mine = users.document(me.uid);
    // Runs the query as me with a limit of 5000 and passes when it succeeds and, unless want is
    // negative, returns exactly want documents.
    auto count = [&](const CloudQuery& q, qsizetype want) {
        CloudResult<QList<CloudDocumentSnapshot>> r = docs.query(q, &me, 5000);
        return r && (want < 0 || r->size() == want);
    };
    // Passes on a successful read when want is true; when want is false, only a failure coded
    // PermissionDenied passes, so any other error still counts as a wrong answer.
    auto readable = [&](const QString& uid, bool want) {
        CloudResult<CloudDocumentSnapshot> r = docs.get(users.document(uid), &me);
        return want ? bool(r) : (!r && r.error().code() == CloudError::Code::PermissionDenied);
    };
    const QList<Probe> probes{
        {"unread pings (listener)", [&] { return count(mine.collection("incoming_pings").whereEqualTo("read", false), 15); }},
        {"today's pings (listener)", [&] {
             // 84,600 s is 23.5 hours: pings 0 to 23 hours old qualify, hence 24, and the
             // descending order on timestamp keeps the sort in what is timed.
             return count(mine.collection("incoming_pings").whereGreaterThanOrEqualTo("timestamp", CloudTimestamp(now - 84'600'000'000LL))
                              .orderByDescending("timestamp"), 24);
         }},
        {"friends (listener)", [&] { return count(CloudQuery(mine.collection("friends")), 2); }},
        {"pending requests to me (listener)", [&] { return count(requests.whereEqualTo("to_user_id", me.uid).whereEqualTo("status", pending), 1); }},
        {"a pending request already sent", [&] {
             // No request from user 1 to user 9 is seeded, so this times a lookup that finds
             // nothing.
             return count(requests.whereEqualTo("from_user_id", me.uid).whereEqualTo("to_user_id", loadUid(9)).whereEqualTo("status", pending), 0);
         }},
        {"a friend already", [&] { return count(mine.collection("friends").whereEqualTo("friend_user_id", loadUid(2)), 1); }},
        {"a user by address", [&] { return count(users.whereEqualTo("email", loadEmail(700)), 1); }},
        {"rule: a friend's users document", [&] { return readable(loadUid(2), true); }},
        {"rule: a pending requester's users doc", [&] { return readable(loadUid(5), true); }},
        {"rule: a stranger's users document", [&] { return readable(loadUid(600), false); }},
    };
    struct Figure {
        double p50 = 0, p99 = 0;
    };
    QList<QString> stepNames;
    QList<QList<Figure>> figures; // step -> probe
    // Times each probe reps + 20 times and drops the first 20 as warm-up, storing p50 and p99 in
    // microseconds; a row is appended only when every probe passed, so figures stays aligned with
    // stepNames.
    auto measure = [&](const QString& name) {
        QList<Figure> row;
        for (const Probe& p : probes) {
            std::vector<double> us;
            for (int i = 0; i < reps + 20; ++i) {
                const qint64 t = benchsupport::nowNs();
                if (!p.run()) {
                    std::fprintf(stderr, "%s: wrong answer at %s\n", p.what, qPrintable(name));
                    return false;
                }
                if (i >= 20)
                    us.push_back(double(benchsupport::nowNs() - t) / 1000.0);
            }
            const benchsupport::Stats s = benchsupport::stats(us);
            row.append({s.p50, s.p99});
        }
        stepNames << name;
        figures << row;
        std::printf("measured: %s (load average %s)\n", qPrintable(name), qPrintable(loadAverage()));
        return true;
    };
    std::printf("cloud_query_bench: %d runs of each query per step; load average %s at the start (%d cores)\n", reps,
                qPrintable(loadAverage()), int(sysconf(_SC_NPROCESSORS_ONLN)));
    // Baseline step with only the clients' own documents, the step that the last column of the
    // table divides by.
    if (!measure(QStringLiteral("%1 users, no other requests").arg(kClients)))
        return 1;
    loadseed::Shape shape{kClients, allUsers, 5};
    qint64 seeded = 0;
    // seeded holds the previous cumulative total, so each step adds only n - seeded requests; with
    // the defaults the second step adds 90,000 to reach 100,000.
    for (qint64 n : steps) {
        QElapsedTimer t;
        t.start();
        if (!loadseed::requests(pg, shape, seeded, n, &error) || !pg.run("ANALYZE docs")) {
            std::fprintf(stderr, "seeding requests failed: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("seeded %lld friend requests in %.1f s\n", (long long)(n - seeded), double(t.elapsed()) / 1000.0);
        seeded = n;
        if (!measure(QStringLiteral("%1 requests").arg(n)))
            return 1;
    }
    {
        QElapsedTimer t;
        t.start();
        // Field indexes are dropped before the bulk seeding of users kClients up to allUsers, and
        // finish runs last; a failure in any of the three ends with status 1.
        if (!loadseed::dropFieldIndexes(pg, &error) || !loadseed::users(pg, shape, kClients, allUsers, &error) ||
            !loadseed::finish(pg, &error)) {
            std::fprintf(stderr, "seeding users failed: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("seeded %lld users with their friends in %.1f s\n", (long long)(allUsers - kClients), double(t.elapsed()) / 1000.0);
        // Compares a sample of the seeded documents with the form the server itself writes, so the
        // last step does not time documents the server would never produce.
        const QString bad = loadseed::check(pg, 2000);
        if (!bad.isEmpty()) {
            std::fprintf(stderr, "the seeded documents are not as the server writes them: %s\n", qPrintable(bad));
            return 1;
        }
        // Counts the documents by parent path to label the last step with what the table really
        // holds rather than the requested sizes.
        const PgResult c = pg.exec("SELECT count(*) FILTER (WHERE parent = 'users'), count(*) FILTER (WHERE parent LIKE 'users/%/friends'),"
                                   " count(*) FILTER (WHERE parent = 'friend_requests') FROM docs");
        if (!measure(QStringLiteral("%1 users, %2 friends, %3 requests").arg(c.integer(0, 0)).arg(c.integer(0, 1)).arg(c.integer(0, 2))))
            return 1;
    }
    // Table header: one column per step, then the ratio of the last step's figures to the first
    // step's.
    std::printf("\n%-40s", "query (p50 / p99 in ms)");
    for (qsizetype s = 0; s < stepNames.size(); ++s)
        std::printf(" | step %lld", (long long)s);
    std::printf(" | last / first (p50, p99)\n");
    for (qsizetype p = 0; p < probes.size(); ++p) {
        std::printf("%-40s", probes[p].what);
        for (qsizetype s = 0; s < stepNames.size(); ++s)
            std::printf(" | %.3f / %.3f", figures[s][p].p50 / 1000.0, figures[s][p].p99 / 1000.0);
        std::printf(" | %.2f, %.2f\n", figures.last()[p].p50 / figures.first()[p].p50, figures.last()[p].p99 / figures.first()[p].p99);
    }
    for (qsizetype s = 0; s < stepNames.size(); ++s)
        std::printf("step %lld: %s\n", (long long)s, qPrintable(stepNames[s]));
    return 0;
}
