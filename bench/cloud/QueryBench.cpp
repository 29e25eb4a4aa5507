// Indexed queries of the embedded store against the same query on a hand-indexed raw SQLite
// table holding the same rows, at several collection sizes:
//  - the friend-request lookup: "users" where "email" is one address;
//  - the incoming-requests listener's first delivery: "friend_requests" where "to_user_id" is
//    the user and "status" is "pending";
//  - one user's unread pings: their "incoming_pings" where "read" is false.
// The store is measured twice: its query core as its worker runs it (rules included), and
// through the public asynchronous calls (with the hop to the worker and back). The raw side
// reads the rows into the same document maps.
#include "QueryBench.h"

#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudEngine.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QDir>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

// Number of documents per seeder write batch. For example, n = 12000 is committed as batches of
// 5000, 5000 and 2000.
constexpr int kSeedChunk = 5000;
// The requests and pings rows are built so that exactly this many documents match once n is at
// least 10. With 5, the first 10 requests go to "me" and only 5 of those are pending, and rows 0
// to 4 are the only unread pings.
constexpr int kTargetPending = 5; // the matches of the requests and pings queries

// Steady-clock time in microseconds as a double. Only differences between two readings are used,
// never the absolute value.
double nowUs()
{
    using namespace std::chrono;
    return double(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Takes the upper middle element for an even count, so 400 samples give index 200. Returns 0 on
// empty input.
double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median microseconds of `op` over `rounds` runs (after a few warm-up runs).
double timeIt(int rounds, const std::function<int()>& op, int& matches)
{
    // The three warm-up runs are not timed. They still write `matches`, so it holds a count even
    // when `rounds` is 0; after timing it holds the last run's count.
    for (int i = 0; i < 3; ++i)
        matches = op();
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        const double t0 = nowUs();
        matches = op();
        us.push_back(nowUs() - t0);
    }
    return medianOf(us);
}

// One row of a table, in the column order of its raw table.
struct Row {
    // Document id in the store, and the raw table's TEXT primary key.
    QString id;
    // Fields of the document. Only the keys named in the scenario's `columns` reach the raw table.
    CloudMap data;
};

// The raw query must select id first and then the columns in the order of `columns`, because run
// reads result column c + 1 as columns[c]. `rawArgs` are bound to ?1, ?2 and so on in list order.
struct Scenario {
    const char* name;
    CloudCollectionRef collection;
    QStringList columns;            // the raw table's columns after "id", in order
    const char* rawIndex;           // CREATE INDEX of the raw table
    const char* rawQuery;           // SELECT id, columns... WHERE ... with ?1, ?2
    QList<CloudValue> rawArgs;
    CloudQuery query;
    CloudUser reader;
    // Called for i = 0 .. n-1 before the rows are shuffled, so rows chosen by a low i end up
    // scattered across the data.
    std::function<Row(int i, QRandomGenerator& rng)> row;
};

// Prints SQLite's message (or "?" if there is none) and frees it. A failure shows only on stderr
// unless the caller checks the result.
bool exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

// Booleans are bound as 0/1, timestamps as integer microseconds since the epoch, and integers as
// int64. Any other type, Null included, is bound as NULL.
void bindValue(sqlite3_stmt* st, int i, const CloudValue& v)
{
    switch (v.type()) {
    case CloudValue::Type::Text: {
        const QByteArray u = v.toText().toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes. This is needed because `u` is destroyed at
        // the end of this case block, before the statement steps.
        sqlite3_bind_text(st, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
        break;
    }
    case CloudValue::Type::Boolean: sqlite3_bind_int(st, i, v.toBool()); break;
    case CloudValue::Type::Timestamp: sqlite3_bind_int64(st, i, v.toTimestamp().microsSinceEpoch()); break;
    case CloudValue::Type::Integer: sqlite3_bind_int64(st, i, v.toInteger()); break;
    default: sqlite3_bind_null(st, i);
    }
}

// The column read back as the type the document holds.
CloudValue columnValue(sqlite3_stmt* st, int i, const CloudValue& like)
{
    // The column is decoded as the type `like` holds, which is the sample row's value. Every row
    // of a column is therefore read as that one type; a Null sample yields null whatever was
    // stored.
    switch (like.type()) {
    case CloudValue::Type::Boolean: return CloudValue(sqlite3_column_int(st, i) != 0);
    case CloudValue::Type::Timestamp: return CloudValue(CloudTimestamp(sqlite3_column_int64(st, i)));
    case CloudValue::Type::Integer: return CloudValue(qint64(sqlite3_column_int64(st, i)));
    case CloudValue::Type::Null: return CloudValue::null();
    default:
        // A text-typed column can still hold NULL for a row that lacked the field.
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
            return CloudValue::null();
        // The explicit byte length decodes the whole UTF-8 value without relying on a terminator.
        return CloudValue(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i)));
    }
}

// Seed figures are in seconds and query figures in median microseconds. The engine and api match
// counts are -1 when a query returned an error.
struct Figures {
    double seedStoreS = 0, seedRawS = 0;
    double raw = 0, engine = 0, api = 0;
    int rawMatches = 0, engineMatches = 0, apiMatches = 0;
};

// Builds a fresh store and raw database under `dir` with identical rows, then times the raw query,
// the engine core and the public API. If store seeding fails it returns early with all figures
// left at zero.
Figures run(const Scenario& sc, int n, const QString& dir, bool listener)
{
    Figures f;
    QDir().mkpath(dir);
    const QString storePath = dir + "/store.sqlite";
    const QByteArray rawPath = QFile::encodeName(dir + "/raw.sqlite");
    // Removes leftovers first, because the raw CREATE TABLE has no IF NOT EXISTS and would fail on
    // an existing file.
    QFile::remove(storePath);
    QFile::remove(QString::fromLocal8Bit(rawPath));

    // The same rows into both.
    QRandomGenerator rng(42);
    std::vector<Row> rows;
    rows.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        rows.push_back(sc.row(i, rng));
    // Shuffling with the fixed seed 7 spreads the low-i matching rows through the insert order
    // instead of putting them first.
    std::shuffle(rows.begin(), rows.end(), std::mt19937(7)); // the matches lie anywhere

    // The store's seed time covers only the batched seeder commits.
    double t0 = nowUs();
    {
        CloudSeeder seed(storePath);
        const CloudCollectionRef& coll = sc.collection;
        for (int i = 0; i < n; i += kSeedChunk) {
            CloudWriteBatch b;
            for (int k = i; k < std::min(n, i + kSeedChunk); ++k)
                b.setData(coll.document(rows[size_t(k)].id), rows[size_t(k)].data);
            if (auto r = seed.commit(b); !r.ok()) {
                std::fprintf(stderr, "seeding failed: %s\n", qPrintable(r.error().toString()));
                return f;
            }
        }
    }
    f.seedStoreS = (nowUs() - t0) / 1e6;

    // The raw seed time includes creating the table, all inserts in one transaction, and building
    // the index afterwards.
    t0 = nowUs();
    sqlite3* raw = nullptr;
    sqlite3_open(rawPath.constData(), &raw);
    exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    // With the users columns this builds "CREATE TABLE t(id TEXT PRIMARY KEY, email, name,
    // avatar_url, profile_completed) WITHOUT ROWID" and "INSERT INTO t VALUES(?1, ?2, ?3, ?4,
    // ?5)". The columns carry no declared types.
    QString create = "CREATE TABLE t(id TEXT PRIMARY KEY";
    QString insert = "INSERT INTO t VALUES(?1";
    for (int c = 0; c < sc.columns.size(); ++c) {
        create += ", " + sc.columns[c];
        insert += QString(", ?%1").arg(c + 2);
    }
    exec(raw, (create + ") WITHOUT ROWID").toUtf8().constData());
    exec(raw, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(raw, (insert + ")").toUtf8().constData(), -1, &ins, nullptr);
    for (const Row& r : rows) {
        const QByteArray id = r.id.toUtf8();
        sqlite3_bind_text(ins, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        for (int c = 0; c < sc.columns.size(); ++c)
            bindValue(ins, c + 2, r.data.value(sc.columns[c]));
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec(raw, "COMMIT");
    // The index is built after the bulk load, not kept up during it.
    exec(raw, sc.rawIndex);
    f.seedRawS = (nowUs() - t0) / 1e6;

    // Raw: the indexed query, its rows read into document maps.
    const Row& sample = rows.front();
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(raw, sc.rawQuery, -1, &sel, nullptr);
    // The raw side and the engine are timed over 400 runs each. The API loop below runs 400 / 2 +
    // 3 = 203 times and times the last 200.
    const int rounds = 400;
    // Each run converts the rows into the same kind of document maps the store returns, so both
    // sides pay for that conversion.
    f.raw = timeIt(rounds, [&] {
        QList<QPair<QString, CloudMap>> out;
        for (int a = 0; a < sc.rawArgs.size(); ++a)
            bindValue(sel, a + 1, sc.rawArgs[a]);
        while (sqlite3_step(sel) == SQLITE_ROW) {
            CloudMap m;
            for (int c = 0; c < sc.columns.size(); ++c)
                m.insert(sc.columns[c], columnValue(sel, c + 1, sample.data.value(sc.columns[c])));
            // Column 0 is the id, since every raw query selects id first.
            out.append({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0))), m});
        }
        // Resetting lets the same prepared statement run again; the arguments are bound again on
        // the next run.
        sqlite3_reset(sel);
        return int(out.size());
    }, f.rawMatches);
    sqlite3_finalize(sel);
    sqlite3_close(raw);

    // The store's query core, as its worker runs it for the signed-in user.
    {
        // Opens the seeded file directly with no worker thread. The query gets the reader so that
        // rules are checked as for the signed-in user.
        SqliteCloudEngine engine;
        engine.open(storePath);
        f.engine = timeIt(rounds, [&] {
            auto r = engine.query(sc.query, &sc.reader);
            // -1 on error, which then fails the match comparison in runQueryBench.
            return r.ok() ? int(r->size()) : -1;
        }, f.engineMatches);
    }

    // Through the public calls: a one-shot query, or a listener's first delivery.
    SqliteCloudStore store(storePath);
    store.setSignedInUser(sc.reader);
    // Fetching any document first opens the store, so the first timed round does not pay for
    // opening. The document does not need to exist.
    QCoro::waitFor(store.getDocument(CloudDocumentRef::fromPath("users/warm-up"))); // opened
    std::vector<double> us;
    for (int i = 0; i < rounds / 2 + 3; ++i) {
        const double start = nowUs();
        int got = -1;
        if (listener) {
            QEventLoop loop;
            // A new listener is attached each round, and the time runs until its first snapshot.
            // The loop stops on that first callback.
            auto reg = store.addSnapshotListener(sc.query, [&](const CloudResult<CloudQuerySnapshot>& r) {
                got = r.ok() ? int(r->count()) : -1;
                loop.quit();
            });
            // Bounds a round whose listener never fires; in that case `got` stays -1.
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            loop.exec();
            reg.remove();
        } else {
            auto once = [&]() -> QCoro::Task<int> {
                auto asking = store.getDocuments(sc.query);
                const auto r = co_await std::move(asking);
                co_return r.ok() ? int(r->count()) : -1;
            };
            got = QCoro::waitFor(once());
        }
        // The first three iterations are warm-up and are not counted.
        if (i >= 3)
            us.push_back(nowUs() - start);
        // Only the last iteration's count is kept for the comparison.
        f.apiMatches = got;
    }
    f.api = medianOf(us);
    QFile::remove(storePath);
    QFile::remove(QString::fromLocal8Bit(rawPath));
    return f;
}

QList<Scenario> scenarios()
{
    QList<Scenario> out;
    // Base timestamp in microseconds since the epoch. Request and ping rows get t0 + i, so each
    // row's timestamp is distinct.
    const CloudTimestamp t0(1700000000000000LL);

    Scenario users;
    users.name = "friend-request lookup: users where email = one address";
    users.collection = CloudCollectionRef("users");
    users.columns = {"email", "name", "avatar_url", "profile_completed"};
    users.rawIndex = "CREATE INDEX t_email ON t(email)";
    users.rawQuery = "SELECT id, email, name, avatar_url, profile_completed FROM t WHERE email=?1";
    // user777 exists only when n is above 777, so each listed size gives one match.
    users.rawArgs = {CloudValue("user777@example.com")};
    users.query = CloudCollectionRef("users").whereEqualTo("email", "user777@example.com");
    users.reader = CloudUser("reader", "reader@example.com", "Reader");
    users.row = [](int i, QRandomGenerator&) {
        return Row{CloudStore::generateDocumentId(),
                   {{"email", QString("user%1@example.com").arg(i)}, {"name", QString("User %1").arg(i)},
                    {"avatar_url", ""}, {"profile_completed", true}}};
    };
    out << users;

    Scenario req;
    req.name = "incoming-requests listener, first delivery: to_user_id = me and status = pending";
    req.collection = CloudCollectionRef("friend_requests");
    req.columns = {"from_user_id", "from_user_name", "from_user_email", "to_user_id", "to_email", "status", "created_at"};
    req.rawIndex = "CREATE INDEX t_to ON t(to_user_id, status)";
    req.rawQuery = "SELECT id, from_user_id, from_user_name, from_user_email, to_user_id, to_email, status, created_at "
                   "FROM t WHERE to_user_id=?1 AND status=?2";
    req.rawArgs = {CloudValue("me"), CloudValue("pending")};
    req.query = CloudCollectionRef("friend_requests").whereEqualTo("to_user_id", "me").whereEqualTo("status", "pending");
    req.reader = CloudUser("me", "me@example.com", "Me");
    req.row = [t0](int i, QRandomGenerator& rng) {
        static const char* const statuses[] = {"pending", "accepted", "rejected"};
        // The first ones are addressed to "me" (half of them still pending); the rest to
        // one of many other users, in every status.
        const bool mine = i < 2 * kTargetPending;
        // Other recipients are "u" plus a number below 1 + i / 10, so i = 1000 picks from u0 to
        // u100. None of them is "me", which keeps the pending match count at kTargetPending.
        const QString to = mine ? QStringLiteral("me") : QString("u%1").arg(rng.bounded(1 + i / 10));
        const QString status = mine ? (i < kTargetPending ? "pending" : "accepted") : statuses[rng.bounded(3)];
        const QString from = QString("u%1").arg(rng.bounded(100000));
        return Row{CloudStore::generateDocumentId(),
                   {{"from_user_id", from},         {"from_user_name", "Someone"}, {"from_user_email", from + "@example.com"},
                    {"to_user_id", to},             {"to_email", to + "@example.com"}, {"status", status},
                    {"created_at", CloudTimestamp(t0.microsSinceEpoch() + i)}}};
    };
    out << req;

    Scenario pings;
    pings.name = "unread pings: read = false among one user's own";
    pings.collection = CloudCollectionRef("users").document("me").collection("incoming_pings");
    pings.columns = {"message", "sender_id", "sender_name", "timestamp", "read", "is_urgent", "is_silent", "effect"};
    // Since bindValue stores `read` as 0/1, the false argument is bound as 0 and matches the
    // unread rows.
    pings.rawIndex = "CREATE INDEX t_read ON t(read)";
    pings.rawQuery = "SELECT id, message, sender_id, sender_name, timestamp, read, is_urgent, is_silent, effect FROM t WHERE read=?1";
    pings.rawArgs = {CloudValue(false)};
    pings.query = CloudCollectionRef("users").document("me").collection("incoming_pings").whereEqualTo("read", false);
    pings.reader = CloudUser("me", "me@example.com", "Me");
    pings.row = [t0](int i, QRandomGenerator&) {
        return Row{CloudStore::generateDocumentId(),
                   {{"message", "Turn around!"}, {"sender_id", "friend"}, {"sender_name", "Friend"},
                    {"timestamp", CloudTimestamp(t0.microsSinceEpoch() + i)}, {"read", i >= kTargetPending},
                    {"is_urgent", false}, {"is_silent", false}, {"effect", "none"}}};
    };
    out << pings;
    return out;
}

} // namespace

// Runs every scenario at every size and prints one line each. It returns 1 if, for any line, the
// raw, core and api counts were not all equal.
int runQueryBench(const QString& workDir, const QList<int>& sizes)
{
    std::printf("indexed queries against a hand-indexed raw SQLite table of the same rows (median microseconds per query)\n");
    std::printf("  %-9s %8s %8s %8s %7s %8s %7s %9s %9s\n", "documents", "matches", "raw", "core", "ratio", "api", "ratio",
                "seed s", "raw s");
    bool same = true;
    const QList<Scenario> all = scenarios();
    for (qsizetype s = 0; s < all.size(); ++s) {
        std::printf("%s\n", all[s].name);
        for (int n : sizes) {
            // Each scenario and size gets its own directory, for example "q1-10000". Only scenario
            // 1, the requests case, is measured through a listener's first delivery.
            const Figures f = run(all[s], n, workDir + QString("/q%1-%2").arg(s).arg(n), s == 1);
            same = same && f.rawMatches == f.engineMatches && f.engineMatches == f.apiMatches;
            // Both ratios are relative to the raw query's median, so 2.00x means twice the raw
            // time.
            std::printf("  %9d %8d %8.1f %8.1f %6.2fx %8.1f %6.2fx %9.1f %9.1f\n", n, f.engineMatches, f.raw, f.engine,
                        f.engine / f.raw, f.api, f.api / f.raw, f.seedStoreS, f.seedRawS);
            std::fflush(stdout);
        }
    }
    std::printf("  (core: the store's query as its worker runs it, rules included; api: the asynchronous call from the\n"
                "   main thread, hop to the worker and back included; goal: core at most 2x raw and flat over the sizes)\n");
    if (!same)
        std::printf("  MISMATCH: the store and the raw table found different numbers of documents\n");
    std::fflush(stdout);
    return same ? 0 : 1;
}
