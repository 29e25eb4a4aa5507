// Figures of the embedded cloud store against raw SQLite in the same run:
//  1. cross-process delivery: process A adds a ping, process B's listener receives it,
//     against a raw commit in A plus a read in B woken by a pipe;
//  2. add throughput in one process against raw prepared inserts of the same rows;
//  3. indexed queries at several collection sizes against hand-indexed raw tables (QueryBench).
// "--queries [n,n,...]" runs only the third, at the given sizes.
// A plain program; it prints its figures and the ratios to the floors and ends on its own.
#include "QueryBench.h"

#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/SqliteCloudStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Floor and store take turns, round by round, so a busy machine weighs on both alike.
constexpr int kRounds = 4;
constexpr int kPings = 1000; // per side, over all rounds
constexpr int kAdds = 4000;  // per side and kind, over all rounds
constexpr int kPingsPerRound = kPings / kRounds;
constexpr int kAddsPerRound = kAdds / kRounds;

qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

CloudMap ping(qint64 sentNs)
{
    // bob has no users document, so his pings go out from "Someone".
    return CloudMap{{"message", "Turn around!"}, {"sender_id", "bob"}, {"sender_name", "Someone"},
                    {"timestamp", CloudValue::serverTimestamp()}, {"read", false}, {"is_urgent", false},
                    {"is_silent", false}, {"effect", "none"}, {"sent_ns", sentNs}};
}

struct Stats {
    double p50 = 0, p99 = 0, mean = 0;
};

Stats stats(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    Stats s;
    if (us.empty())
        return s;
    s.p50 = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
    double sum = 0;
    for (double v : us)
        sum += v;
    s.mean = sum / double(us.size());
    return s;
}

sqlite3* openRaw(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    return db;
}

// Floor of delivery: A inserts one row and writes its rowid to a pipe; B, blocked on the
// pipe, reads the row. Latency from before A's insert to after B's read.
std::vector<double> rawDelivery(const std::string& path)
{
    {
        sqlite3* db = openRaw(path);
        sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, sent INTEGER, data BLOB)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    int toB[2], toA[2];
    if (pipe(toB) != 0 || pipe(toA) != 0)
        return {};
    const QByteArray payload = QByteArray(180, 'p'); // about the size of an encoded ping
    const pid_t child = fork();
    if (child == 0) {
        sqlite3* db = openRaw(path);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(sent, data) VALUES(?1, ?2)", -1, &ins, nullptr);
        for (int i = 0; i < kPingsPerRound; ++i) {
            const qint64 t0 = nowNs();
            sqlite3_bind_int64(ins, 1, t0);
            sqlite3_bind_blob(ins, 2, payload.constData(), int(payload.size()), SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
            const qint64 id = sqlite3_last_insert_rowid(db);
            if (write(toB[1], &id, sizeof id) != sizeof id)
                break;
            char ack;
            if (read(toA[0], &ack, 1) != 1)
                break;
        }
        sqlite3_finalize(ins);
        sqlite3_close(db);
        _exit(0);
    }
    sqlite3* db = openRaw(path);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT sent, data FROM t WHERE id=?1", -1, &sel, nullptr);
    std::vector<double> us;
    for (int i = 0; i < kPingsPerRound; ++i) {
        qint64 id = 0;
        if (read(toB[0], &id, sizeof id) != sizeof id)
            break;
        sqlite3_bind_int64(sel, 1, id);
        if (sqlite3_step(sel) == SQLITE_ROW) {
            const qint64 sent = sqlite3_column_int64(sel, 0);
            volatile int n = sqlite3_column_bytes(sel, 1);
            (void)n;
            us.push_back(double(nowNs() - sent) / 1000.0);
        }
        sqlite3_reset(sel);
        if (write(toA[1], "k", 1) != 1)
            break;
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    waitpid(child, nullptr, 0);
    return us;
}

// A: signed in as bob, adds a ping for alice each time B asks for one on stdin.
int storeWriterChild(const QString& path)
{
    SqliteCloudStore store(path);
    store.setSignedInUser(CloudUser{"bob", "bob@example.com"});
    const CloudCollectionRef target = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        auto r = QCoro::waitFor(store.addDocument(target, ping(nowNs())));
        if (!r.ok()) {
            std::fprintf(stderr, "add failed: %s\n", r.error().toString().toUtf8().constData());
            return 1;
        }
    }
    return 0;
}

// B: alice's listener on her unread pings, as the incoming-ping listener attaches it.
std::vector<double> storeDelivery(const QString& path)
{
    {
        CloudSeeder seed(path);
        seed.setData(CloudDocumentRef::fromPath("users/alice/friends/bob"), {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}});
        seed.setData(CloudDocumentRef::fromPath("users/bob/friends/alice"), {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
    }
    SqliteCloudStore store(path);
    store.setSignedInUser(CloudUser{"alice", "alice@example.com"});
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QCoreApplication::applicationFilePath(), {"--store-writer", path});
    writer.waitForStarted();

    std::vector<double> us;
    int received = 0;
    bool first = true;
    QEventLoop loop;
    auto reg = store.addSnapshotListener(
        CloudCollectionRef("users").document("alice").collection("incoming_pings").whereEqualTo("read", false),
        [&](const CloudResult<CloudQuerySnapshot>& r) {
            const qint64 now = nowNs();
            if (!r.ok()) {
                std::fprintf(stderr, "listener error: %s\n", r.error().toString().toUtf8().constData());
                loop.quit();
                return;
            }
            // The first delivery lists what earlier rounds left unread; it is no ping of this round.
            for (const CloudDocumentChange& c : first ? QList<CloudDocumentChange>{} : r.value().documentChanges()) {
                if (c.type != CloudDocumentChange::Type::Added)
                    continue;
                us.push_back(double(now - c.document.field<qint64>("sent_ns", now)) / 1000.0);
                ++received;
            }
            if (received >= kPingsPerRound) {
                loop.quit();
                return;
            }
            if (first || !r.value().documentChanges().isEmpty()) {
                first = false;
                writer.write("next\n");
            }
        });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit); // bound the run
    loop.exec();
    reg.remove();
    writer.write("quit\n");
    writer.closeWriteChannel();
    writer.waitForFinished(10000);
    return us;
}

// Raw prepared inserts of the same rows into a table shaped like the store's.
double rawInsertsPerSecond(const std::string& path)
{
    sqlite3* db = openRaw(path);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS docs(parent TEXT NOT NULL, id TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY(parent, id)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(parent, id, data) VALUES(?1, ?2, ?3)", -1, &ins, nullptr);
    const QByteArray parent = "users/alice/incoming_pings";
    const QByteArray payload(180, 'p');
    const qint64 t0 = nowNs();
    for (int i = 0; i < kAddsPerRound; ++i) {
        const QByteArray id = CloudStore::generateDocumentId().toUtf8();
        sqlite3_bind_text(ins, 1, parent.constData(), int(parent.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(ins, 3, payload.constData(), int(payload.size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    const double secs = double(nowNs() - t0) / 1e9;
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return kAddsPerRound / secs;
}

// add() awaited one after another, as a caller on the main thread does it.
double storeAddsPerSecond(const QString& path, bool pipelined)
{
    {
        CloudSeeder seed(path);
        seed.setData(CloudDocumentRef::fromPath("users/alice/friends/bob"), {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}});
    }
    SqliteCloudStore store(path);
    store.setSignedInUser(CloudUser{"bob", "bob@example.com"});
    const CloudCollectionRef target = CloudCollectionRef("users").document("alice").collection("incoming_pings");
    QCoro::waitFor(store.getDocument(CloudDocumentRef::fromPath("users/bob"))); // opened and warm
    const qint64 t0 = nowNs();
    int failures = 0;
    if (pipelined) {
        int done = 0;
        QEventLoop loop;
        for (int i = 0; i < kAddsPerRound; ++i) {
            store.addDocument(target, ping(i)).then([&](const CloudResult<CloudDocumentRef>& r) {
                failures += r.ok() ? 0 : 1;
                if (++done == kAddsPerRound)
                    loop.quit();
            });
        }
        if (done < kAddsPerRound)
            loop.exec();
    } else {
        // One coroutine awaiting each add in turn, as a caller on the main thread does it.
        auto run = [&]() -> QCoro::Task<int> {
            int failed = 0;
            for (int i = 0; i < kAddsPerRound; ++i) {
                const CloudResult<CloudDocumentRef> r = co_await store.addDocument(target, ping(i));
                failed += r.ok() ? 0 : 1;
            }
            co_return failed;
        };
        failures = QCoro::waitFor(run());
    }
    const double secs = double(nowNs() - t0) / 1e9;
    if (failures)
        std::fprintf(stderr, "%d adds failed\n", failures);
    return kAddsPerRound / secs;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == "--store-writer")
        return storeWriterChild(args.value(2));

    QTemporaryDir dir;
    QList<int> sizes{10000, 100000, 1000000};
    if (args.value(1) == "--queries") {
        if (args.size() > 2) {
            sizes.clear();
            for (const QString& n : args.value(2).split(','))
                sizes << n.toInt();
        }
        return runQueryBench(dir.path(), sizes);
    }
    std::vector<double> floorUs, storeUs;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> f = rawDelivery(QFile::encodeName(dir.filePath("raw.sqlite")).toStdString());
        floorUs.insert(floorUs.end(), f.begin(), f.end());
        const std::vector<double> st = storeDelivery(dir.filePath("store/cloud.sqlite"));
        storeUs.insert(storeUs.end(), st.begin(), st.end());
    }
    const Stats floor = stats(floorUs);
    const Stats store = stats(storeUs);
    std::printf("cross-process delivery, %zu and %zu pings in %d alternating rounds (microseconds)\n", floorUs.size(),
                storeUs.size(), kRounds);
    std::printf("  floor (raw commit in A, read in B woken by a pipe): p50 %8.1f  p99 %8.1f  mean %8.1f\n", floor.p50, floor.p99, floor.mean);
    std::printf("  store (add in A, listener in B):                     p50 %8.1f  p99 %8.1f  mean %8.1f\n", store.p50, store.p99, store.mean);
    std::printf("  ratio to floor: p50 %.2fx  p99 %.2fx   (goal: p99 < 20000 us and < 5x)\n", store.p50 / floor.p50,
                store.p99 / floor.p99);

    std::vector<double> raw, awaited, pipelined;
    for (int round = 0; round < kRounds; ++round) {
        raw.push_back(rawInsertsPerSecond(QFile::encodeName(dir.filePath("rawadd.sqlite")).toStdString()));
        awaited.push_back(storeAddsPerSecond(dir.filePath("add1/cloud.sqlite"), false));
        pipelined.push_back(storeAddsPerSecond(dir.filePath("add2/cloud.sqlite"), true));
    }
    const double r = median(raw), a = median(awaited), p = median(pipelined);
    std::printf("add throughput, %d documents per kind in %d alternating rounds (per second, median of rounds)\n", kAdds, kRounds);
    std::printf("  floor (raw prepared inserts, one transaction each): %10.0f\n", r);
    std::printf("  store add, each awaited:                            %10.0f  ratio %.2f\n", a, a / r);
    std::printf("  store add, all issued at once:                      %10.0f  ratio %.2f   (goal: >= 0.5)\n", p, p / r);
    std::fflush(stdout);
    return runQueryBench(dir.path(), sizes);
}
