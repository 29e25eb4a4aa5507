// The real program at rest, signed in with the local network on (inside a private Avahi, on
// the test's X server with a tray host): it starts no other program, and it wakes only for
// its own timers (presence and focus protection every 5 s, the passive-activity poll every
// 30 s), not for timers of its own making that run faster.
#include "app/AppProcess.h"
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

namespace {

QByteArray readProc(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The program's child processes now.
QStringList children(qint64 pid)
{
    QStringList out;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QByteArray& child : readProc(base + "/" + task + "/children").split(' ')) {
            if (!child.trimmed().isEmpty())
                out << QString::fromLatin1(child.trimmed()) + " ("
                        + QString::fromLatin1(readProc("/proc/" + child.trimmed() + "/comm").trimmed()) + ")";
        }
    }
    return out;
}

// Context switches of each thread of the program so far (each is a wake-up), by thread
// ("id name").
QMap<QString, qint64> wakeUps(qint64 pid)
{
    QMap<QString, qint64> out;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString name = task + " " + QString::fromUtf8(readProc(base + "/" + task + "/comm").trimmed());
        for (const QByteArray& line : readProc(base + "/" + task + "/status").split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                out[name] += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return out;
}

// Wake-ups close together: one timer's firing and what it set off.
struct Burst {
    qint64 at = 0;        // ms into the window
    QStringList threads;  // the threads that woke
};

constexpr int kSampleMs = 20;
// Wake-ups closer together than this belong to one firing (one tick's work, its replies).
constexpr qint64 kBurstGapMs = 400;

TEST(AppIdle, StartsNoProgramAndWakesOnlyForItsOwnTimers)
{
    ASSERT_FALSE(qEnvironmentVariable("WITH_AVAHI_DAEMON_PID").isEmpty()) << "needs with-avahi";
    QTemporaryDir root;
    QDir().mkpath(root.path() + "/data/brelvo");
    QString uid;
    {
        RoadProcess road(ROAD_PROFILE, root.path(), "idle");
        ASSERT_FALSE(road.waitFor("READY").isEmpty());
        road.send("signup idle@example.com correct-horse-battery");
        uid = road.waitFor("UID ", 30000).mid(4);
    }
    ASSERT_FALSE(uid.isEmpty());
    CloudSeeder seeder(root.path() + "/data/brelvo/cloud.sqlite");
    ASSERT_TRUE(seeder.setData(CloudStore::collection("users").document(uid),
                               {{"name", "Idle"}, {"email", "idle@example.com"}, {"profile_completed", true}}).ok());

    AppProcess app(root.path(), "idle");
    app.writeSettings({"lan_enabled=true"});
    app.start();
    ASSERT_TRUE(app.process().waitForStarted(10000));
    const qint64 pid = app.process().processId();

    // From the start on, no child at any sample.
    QStringList seen;
    const auto watchChildren = [&] {
        for (const QString& c : children(pid))
            if (!seen.contains(c))
                seen << c;
    };
    QElapsedTimer clock;
    clock.start();
    while (app.indexOf("AppDelegate: LAN services started for user " + uid) < 0 && clock.elapsed() < 30000) {
        watchChildren();
        app.waitForLine("AppDelegate: LAN services started", kSampleMs);
    }
    ASSERT_GE(app.indexOf("AppDelegate: LAN services started for user " + uid), 0) << app.output().toStdString();

    // Settled once the first checks have run; then the times at which the program woke.
    const qint64 settleUntil = clock.elapsed() + 3000;
    while (clock.elapsed() < settleUntil) {
        watchChildren();
        QThread::msleep(kSampleMs);
    }
    constexpr qint64 kWindowMs = 20000;
    QList<Burst> bursts;
    QMap<QString, qint64> last = wakeUps(pid);
    qint64 lastWake = -kBurstGapMs - 1;
    const qint64 start = clock.elapsed();
    while (clock.elapsed() - start < kWindowMs) {
        QThread::msleep(kSampleMs);
        watchChildren();
        const QMap<QString, qint64> now = wakeUps(pid);
        const qint64 at = clock.elapsed() - start;
        QStringList woke;
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (it.value() != last.value(it.key()))
                woke << it.key();
        last = now;
        if (woke.isEmpty())
            continue;
        if (at - lastWake > kBurstGapMs)
            bursts.append(Burst{at, {}});
        for (const QString& t : woke)
            if (!bursts.last().threads.contains(t))
                bursts.last().threads << t;
        lastWake = at;
    }
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.output().toStdString();
    EXPECT_EQ(seen, QStringList{});

    // Presence and focus protection every 5 s (4 firings each in 20 s when their timers do
    // not fire together), the passive poll every 30 s (once), one more at the window's edge.
    QStringList times;
    bool mainThreadEachTime = true;
    const QString mainThread = QString::number(pid) + " ";
    for (const Burst& b : bursts) {
        times << QString::number(b.at) + " (" + b.threads.join(", ") + ")";
        // Those timers run on the main thread: a thread that woke without it keeps a timer
        // of its own.
        mainThreadEachTime = mainThreadEachTime
            && std::any_of(b.threads.cbegin(), b.threads.cend(), [&](const QString& t) { return t.startsWith(mainThread); });
    }
    EXPECT_LE(bursts.size(), 10) << "woke at (ms): " << times.join("; ").toStdString();
    EXPECT_TRUE(mainThreadEachTime) << "woke at (ms): " << times.join("; ").toStdString();
    EXPECT_TRUE(app.terminateAndWait());
}

} // namespace
