// Figures of the embedded cloud store against raw SQLite in the same run:
//  1. cross-process delivery: process A adds a ping, process B's listener receives it,
//     against a raw commit in A plus a read in B woken by a pipe;
//  2. add throughput in one process against raw prepared inserts of the same rows;
//  3. indexed queries at several collection sizes against hand-indexed raw tables (QueryBench).
// "--queries [n,n,...]" runs only the third, at the given sizes; "--delivery" only the first,
// with each hop of the store's way traced.
// A plain program; it prints its figures and the ratios to the floors and ends on its own.
#include "QueryBench.h"

#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudTrace.h"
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
#include <array>
#include <atomic>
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
constexpr int kPings = 2000; // per side, over all rounds
constexpr int kAdds = 4000;  // per side and kind, over all rounds
constexpr int kPingsPerRound = kPings / kRounds;
constexpr int kAddsPerRound = kAdds / kRounds;

qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The store's steps as this process passes them (cloudtrace's sink; any thread).
struct Mark {
    int step;
    qint64 ns;
};
constexpr size_t kMarksKept = 1 << 18;
std::array<Mark, kMarksKept> g_marks;
std::atomic<size_t> g_markCount{0};

void recordMark(cloudtrace::Step step, std::int64_t ns)
{
    const size_t i = g_markCount.fetch_add(1, std::memory_order_relaxed);
    if (i < kMarksKept)
        g_marks[i] = Mark{int(step), ns};
}

std::vector<Mark> takeMarks()
{
    const size_t n = std::min(g_markCount.exchange(0), kMarksKept);
    return std::vector<Mark>(g_marks.begin(), g_marks.begin() + qsizetype(n));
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

// A: signed in as bob, adds a ping for alice each time B asks for one on stdin. Its marks
// go to `marksPath` at the end.
int storeWriterChild(const QString& path, const QString& marksPath)
{
    cloudtrace::sink() = recordMark;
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
    const std::vector<Mark> marks = takeMarks();
    QFile out(marksPath);
    if (out.open(QIODevice::WriteOnly))
        out.write(reinterpret_cast<const char*>(marks.data()), qint64(marks.size() * sizeof(Mark)));
    return 0;
}

struct Delivery {
    qint64 sentNs;
    qint64 listenerNs;
};

struct StoreRound {
    std::vector<double> us;
    std::vector<Delivery> pings;
    std::vector<Mark> marks; // both processes'
};

// B: alice's listener on her unread pings, as the incoming-ping listener attaches it.
StoreRound storeDelivery(const QString& path)
{
    {
        CloudSeeder seed(path);
        seed.setData(CloudDocumentRef::fromPath("users/alice/friends/bob"), {{"friend_user_id", "bob"}, {"added_at", CloudValue::serverTimestamp()}});
        seed.setData(CloudDocumentRef::fromPath("users/bob/friends/alice"), {{"friend_user_id", "alice"}, {"added_at", CloudValue::serverTimestamp()}});
    }
    takeMarks();
    cloudtrace::sink() = recordMark;
    SqliteCloudStore store(path);
    store.setSignedInUser(CloudUser{"alice", "alice@example.com"});
    const QString marksPath = path + QStringLiteral(".marks");
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QCoreApplication::applicationFilePath(), {"--store-writer", path, marksPath});
    writer.waitForStarted();

    StoreRound round;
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
                const qint64 sent = c.document.field<qint64>("sent_ns", now);
                round.us.push_back(double(now - sent) / 1000.0);
                round.pings.push_back(Delivery{sent, now});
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
    cloudtrace::sink() = nullptr;
    round.marks = takeMarks();
    QFile in(marksPath);
    if (in.open(QIODevice::ReadOnly)) {
        const QByteArray b = in.readAll();
        const auto* m = reinterpret_cast<const Mark*>(b.constData());
        round.marks.insert(round.marks.end(), m, m + b.size() / qsizetype(sizeof(Mark)));
    }
    return round;
}

// Each ping's way, hop by hop: the first mark of each step after the one before, inside the
// ping's window (its add to its listener). Prints each hop's p50 and p99, and how the
// slowest 1 % of pings spent their time.
void printHops(const std::vector<StoreRound>& rounds)
{
    static const char* kNames[] = {"writer: call -> hand-over to the worker", "writer: worker wakes and takes it",
                                   "writer: write lock held",              "writer: rules, rows, COMMIT",
                                   "writer: change notice goes out",        "reader: worker woken by the notice",
                                   "reader: read, rules, result queued",   "reader: caller's thread runs it",
                                   "reader: listener called"};
    constexpr int kHops = cloudtrace::kSteps + 1;
    std::vector<std::array<double, kHops>> traced;
    std::vector<double> total;
    for (const StoreRound& r : rounds) {
        std::array<std::vector<qint64>, cloudtrace::kSteps> byStep;
        for (const Mark& m : r.marks)
            if (m.step >= 0 && m.step < cloudtrace::kSteps)
                byStep[size_t(m.step)].push_back(m.ns);
        for (auto& v : byStep)
            std::sort(v.begin(), v.end());
        for (const Delivery& d : r.pings) {
            std::array<double, kHops> hop{};
            qint64 at = d.sentNs;
            bool ok = true;
            for (int s = 0; ok && s < cloudtrace::kSteps; ++s) {
                const auto& v = byStep[size_t(s)];
                const auto it = std::lower_bound(v.begin(), v.end(), at);
                ok = it != v.end() && *it <= d.listenerNs;
                if (ok) {
                    hop[size_t(s)] = double(*it - at) / 1000.0;
                    at = *it;
                }
            }
            if (!ok)
                continue;
            hop[kHops - 1] = double(d.listenerNs - at) / 1000.0;
            traced.push_back(hop);
            total.push_back(double(d.listenerNs - d.sentNs) / 1000.0);
        }
    }
    if (traced.empty())
        return;
    std::vector<size_t> order(traced.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total[a] > total[b]; });
    const size_t tail = std::max<size_t>(1, traced.size() / 100);
    std::printf("store delivery hop by hop, %zu traced pings (microseconds; tail: mean over the slowest %zu)\n",
                traced.size(), tail);
    std::printf("  %-42s %8s %8s %8s\n", "step reached", "p50", "p99", "tail");
    double tailTotal = 0;
    for (int h = 0; h < kHops; ++h) {
        std::vector<double> v;
        for (const auto& t : traced)
            v.push_back(t[size_t(h)]);
        double inTail = 0;
        for (size_t i = 0; i < tail; ++i)
            inTail += traced[order[i]][size_t(h)];
        inTail /= double(tail);
        tailTotal += inTail;
        const Stats s = stats(v);
        std::printf("  %-42s %8.1f %8.1f %8.1f\n", kNames[h], s.p50, s.p99, inTail);
    }
    const Stats s = stats(total);
    std::printf("  %-42s %8.1f %8.1f %8.1f\n", "whole way", s.p50, s.p99, tailTotal);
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
        return storeWriterChild(args.value(2), args.value(3));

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
    std::vector<StoreRound> storeRounds;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> f = rawDelivery(QFile::encodeName(dir.filePath("raw.sqlite")).toStdString());
        floorUs.insert(floorUs.end(), f.begin(), f.end());
        storeRounds.push_back(storeDelivery(dir.filePath("store/cloud.sqlite")));
        storeUs.insert(storeUs.end(), storeRounds.back().us.begin(), storeRounds.back().us.end());
    }
    const Stats floor = stats(floorUs);
    const Stats store = stats(storeUs);
    std::printf("cross-process delivery, %zu and %zu pings in %d alternating rounds (microseconds)\n", floorUs.size(),
                storeUs.size(), kRounds);
    std::printf("  floor (raw commit in A, read in B woken by a pipe): p50 %8.1f  p99 %8.1f  mean %8.1f\n", floor.p50, floor.p99, floor.mean);
    std::printf("  store (add in A, listener in B):                     p50 %8.1f  p99 %8.1f  mean %8.1f\n", store.p50, store.p99, store.mean);
    std::printf("  ratio to floor: p50 %.2fx  p99 %.2fx   (goal: p50 at most 3x, p99 at most 5x and < 20000 us)\n", store.p50 / floor.p50,
                store.p99 / floor.p99);
    printHops(storeRounds);
    std::fflush(stdout);
    if (args.value(1) == "--delivery")
        return 0;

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
