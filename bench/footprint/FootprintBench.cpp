// The idle cost of the real program against a bare Qt tray program, in one run. The real
// program runs signed in (a profile made by road_profile on a private embedded cloud)
// with the local network on; both start on the same X server with a tray host, and after
// each shows its tray item both stay idle for 60 s side by side. Counted over every
// process of each (the program and every child it started): resident and proportional
// memory at the end, CPU time and context switches (wake-ups) over the 60 s, and the time
// from the start to the tray item on the screen.
#include "cloud/RoadProcess.h"
#include "platform/cloud/CloudSeeder.h"
#include "platform/cloud/CloudStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// --short: 5 s idle and one start-up run of each, to see the whole benchmark run.
int g_idleSeconds = 60;
// The number of start-up runs of each program; --short sets it to 1.
int g_startRuns = 8;

// Empty when the file cannot be opened, as happens for /proc entries of a process that has exited.
QString readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The process and all its descendants, from /proc.
QList<qint64> processTree(qint64 root)
{
    // Breadth first: every pid appended is visited in its turn, and the children of each of its
    // threads are read, so grandchildren are found too. A process that has gone leaves an empty
    // list.
    QList<qint64> out{root};
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QString base = QStringLiteral("/proc/%1/task").arg(out[i]);
        for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString& child : readFile(base + "/" + task + "/children").split(' ', Qt::SkipEmptyParts))
                out.append(child.toLongLong());
    }
    return out;
}

qint64 statusField(const QString& status, const QString& name)
{
    // The field must start a line, and its first run of digits is returned. "Rss:   1234 kB" gives
    // 1234; a missing field gives 0.
    const QRegularExpression re("^" + name + ":\\s+(\\d+)", QRegularExpression::MultilineOption);
    return re.match(status).captured(1).toLongLong();
}

struct Sample {
    double cpuSeconds = 0;
    qint64 switches = 0; // voluntary and involuntary, over every thread
    qint64 rssKb = 0;
    qint64 pssKb = 0;
    int processes = 0;
    QMap<QString, qint64> threadSwitches; // "process/thread" names
    QStringList processNames;
};

Sample sample(qint64 root)
{
    Sample s;
    // Clock ticks per second, used to turn utime and stime ticks into seconds.
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (qint64 pid : processTree(root)) {
        const QString stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // Skips processes that exited after the tree was read.
        if (stat.isEmpty())
            continue;
        ++s.processes;
        const QString name = readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
        s.processNames.append(QStringLiteral("%1 (%2 KiB)").arg(name).arg(
            statusField(readFile(QStringLiteral("/proc/%1/smaps_rollup").arg(pid)), "Rss")));
        // Fields after the command's closing parenthesis: utime and stime are 14 and 15.
        const QStringList f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // Counting from just after ") ", the state field (field 3) is index 0, so fields 14 and 15
        // sit at indexes 11 and 12.
        s.cpuSeconds += (f.value(11).toDouble() + f.value(12).toDouble()) / tick;
        const QString base = QStringLiteral("/proc/%1/task").arg(pid);
        // Sums each thread's switches. The key joins the process and thread names, so threads with
        // the same names add together.
        for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString status = readFile(base + "/" + task + "/status");
            const qint64 n = statusField(status, "voluntary_ctxt_switches")
                + statusField(status, "nonvoluntary_ctxt_switches");
            s.switches += n;
            s.threadSwitches[name + "/" + readFile(base + "/" + task + "/comm").trimmed()] += n;
        }
        const QString rollup = readFile(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        s.rssKb += statusField(rollup, "Rss");
        s.pssKb += statusField(rollup, "Pss");
    }
    return s;
}

// A visible window of the class no larger than a tray item.
// The mappings of a process holding the most resident memory, largest first.
QStringList largestMappings(qint64 pid, int count)
{
    // A mapping header sets the current name: the file's last path component, or "[anonymous]".
    // Each Rss line that follows adds to that name, so all mappings of one file are summed.
    QMap<QString, qint64> rss;
    QString current;
    static const QRegularExpression header(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
    for (const QString& line : readFile(QStringLiteral("/proc/%1/smaps").arg(pid)).split('\n')) {
        const auto m = header.match(line);
        if (m.hasMatch())
            current = m.captured(1).isEmpty() ? QStringLiteral("[anonymous]") : m.captured(1).section('/', -1);
        else if (line.startsWith("Rss:"))
            rss[current] += statusField(line, "Rss");
    }
    QList<std::pair<qint64, QString>> sorted;
    for (auto it = rss.cbegin(); it != rss.cend(); ++it)
        sorted.append({it.value(), it.key()});
    // Sorted by size in KiB, largest first, with name breaking ties.
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    QStringList out;
    for (qsizetype i = 0; i < qMin<qsizetype>(count, sorted.size()); ++i)
        out.append(QStringLiteral("%1 %2 KiB").arg(sorted[i].second).arg(sorted[i].first));
    return out;
}

// The threads that woke most over the idle time, most first.
QStringList busiestThreads(const Sample& before, const Sample& after, int count)
{
    QList<std::pair<qint64, QString>> sorted;
    for (auto it = after.threadSwitches.cbegin(); it != after.threadSwitches.cend(); ++it)
        sorted.append({it.value() - before.threadSwitches.value(it.key()), it.key()});
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    QStringList out;
    for (qsizetype i = 0; i < qMin<qsizetype>(count, sorted.size()); ++i)
        out.append(QStringLiteral("%1 %2").arg(sorted[i].second).arg(sorted[i].first));
    return out;
}

// Lists visible windows of the class with xdotool and accepts the first one no larger than 64 x 64
// pixels. Returns false when xdotool finds none or prints no geometry.
bool hasTrayItem(const QString& windowClass)
{
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--class", windowClass});
    search.waitForFinished(5000);
    static const QRegularExpression size(R"(Geometry: (\d+)x(\d+))");
    for (const QString& id : QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QProcess geometry;
        geometry.start("xdotool", {"getwindowgeometry", id});
        geometry.waitForFinished(5000);
        const auto m = size.match(QString::fromUtf8(geometry.readAllStandardOutput()));
        if (m.hasMatch() && m.captured(1).toInt() <= 64 && m.captured(2).toInt() <= 64)
            return true;
    }
    return false;
}

// Milliseconds from the start to the tray item, or -1.
qint64 startToTray(QProcess& p, const QString& program, const QString& windowClass)
{
    QElapsedTimer t;
    t.start();
    p.start(program, {});
    // Checks every 5 ms, plus the time xdotool takes, for up to 30 s. It returns -1 early if the
    // program exits.
    while (t.elapsed() < 30000 && p.state() != QProcess::NotRunning) {
        if (hasTrayItem(windowClass))
            return t.elapsed();
        QThread::msleep(5);
    }
    return -1;
}

bool fail(const char* what)
{
    std::fprintf(stderr, "footprint_bench: %s\n", what);
    return false;
}

// Waits for READY, then sends the sign-up command. The reply's text after "UID " is the uid; it is
// empty if either wait fails.
QString signUp(RoadProcess& p, const QString& email)
{
    if (p.waitFor("READY").isEmpty())
        return {};
    p.send("signup " + email + " correct-horse-battery");
    return p.waitFor("UID ", 30000).mid(4);
}

struct Profile {
    QProcessEnvironment env; // the program's
    QString uid;             // empty when it could not be made
};

// A signed-in profile with the local network on under root.
Profile makeProfile(const QString& root)
{
    QDir().mkpath(root + "/data/brelvo");
    QString id;
    {
        // The braces end the RoadProcess before the store is seeded.
        RoadProcess account(ROAD_PROFILE, root, "ben");
        id = signUp(account, "ben@example.com");
    }
    if (id.isEmpty()) {
        fail("sign-up failed");
        return {};
    }
    CloudSeeder seeder(root + "/data/brelvo/cloud.sqlite");
    // Writes the user's document with a name, the address and profile_completed set.
    if (!seeder.setData(CloudStore::collection("users").document(id),
                        {{"name", "Ben"}, {"email", "ben@example.com"}, {"profile_completed", true}}).ok()) {
        fail("no profile");
        return {};
    }
    const QString config = root + "/config-ben";
    QDir().mkpath(config + "/brelvo");
    QFile ini(config + "/brelvo/brelvo.ini");
    // A settings file whose only value turns the local network on.
    if (!ini.open(QIODevice::WriteOnly) || ini.write("[General]\nlan_enabled=true\n") < 0) {
        fail("no settings");
        return {};
    }
    // The system environment, with the config, data and cloud database paths pointed under root.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_DATA_HOME", root + "/data");
    env.insert("BRELVO_CLOUD_DATABASE", root + "/data/brelvo/cloud.sqlite");
    return {env, id};
}

// Start-up to the tray item, alternating the two programs: the medians in ms, or -1.
std::pair<qint64, qint64> startupMedians(const QProcessEnvironment& env, int runs)
{
    QList<qint64> app, bare;
    for (int i = 0; i < runs; ++i) {
        // The bare program starts first, then the real one. Alternating them within each run
        // exposes both to the same drift in the machine.
        for (bool isApp : {false, true}) {
            QProcess p;
            if (isApp) {
                p.setProcessEnvironment(env);
                p.setStandardOutputFile(QProcess::nullDevice());
            }
            const qint64 ms = startToTray(p, isApp ? BRELVO_PROGRAM : TRAY_PROGRAM,
                                          isApp ? "brelvo" : "footprint_tray");
            // Each program is stopped before the next one starts, and killed if it is still
            // running after 10 s.
            p.terminate();
            if (!p.waitForFinished(10000))
                p.kill();
            p.waitForFinished(1000);
            // Any run without a tray item abandons both medians.
            if (ms < 0)
                return {-1, -1};
            (isApp ? app : bare).append(ms);
        }
    }
    std::sort(app.begin(), app.end());
    std::sort(bare.begin(), bare.end());
    const auto joined = [](const QList<qint64>& v) {
        QStringList l;
        for (qint64 ms : v)
            l << QString::number(ms);
        return l.join(' ');
    };
    std::printf("start-up runs (ms, sorted): brelvo %s; bare %s\n", qPrintable(joined(app)), qPrintable(joined(bare)));
    // The mean of the two middle values in integer ms. For 8 runs it is (v[3] + v[4]) / 2; for a
    // single run it is that run.
    const auto median = [](const QList<qint64>& v) { return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2; };
    return {median(app), median(bare)};
}

bool run(const QStringList& args)
{
    // --profile DIR: only makes the signed-in profile under DIR and prints its environment
    // (for running the program under a profiler by hand).
    if (args.size() == 2 && args[0] == QLatin1String("--profile")) {
        const Profile profile = makeProfile(args[1]);
        if (profile.uid.isEmpty())
            return false;
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "BRELVO_CLOUD_DATABASE"})
            std::printf("export %s=%s\n", name, qPrintable(profile.env.value(name)));
        std::printf("# uid %s\n", qPrintable(profile.uid));
        return true;
    }
    if (args.contains(QLatin1String("--short"))) {
        g_idleSeconds = 5;
        g_startRuns = 1;
    }
    // Only a warning; the benchmark still runs.
    if (qEnvironmentVariable("WITH_X11_TRAY") != QLatin1String("1") || qEnvironmentVariableIsEmpty("WITH_AVAHI_DAEMON_PID"))
        std::fprintf(stderr, "footprint_bench: run under with-avahi and with-x11 with WITH_X11_TRAY=1\n");
    QTemporaryDir root;
    const Profile profile = makeProfile(root.path());
    if (profile.uid.isEmpty())
        return false;
    const QProcessEnvironment& env = profile.env;
    const QString& id = profile.uid;
    // These runs are over and their processes stopped before the pair measured below starts.
    const auto [appMedian, bareMedian] = startupMedians(env, g_startRuns);
    if (appMedian < 0)
        return fail("a start-up run showed no tray item");

    QProcess bare;
    bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The measured pair: the bare program starts first, and both keep running through the idle
    // time.
    const qint64 bareStart = startToTray(bare, TRAY_PROGRAM, "footprint_tray");
    if (bareStart < 0)
        return fail("the bare program shows no tray item");

    QProcess app;
    app.setProcessEnvironment(env);
    app.setStandardOutputFile(root.path() + "/brelvo.log");
    app.setProcessChannelMode(QProcess::MergedChannels);
    const qint64 appStart = startToTray(app, BRELVO_PROGRAM, "brelvo");
    if (appStart < 0)
        return fail("the program shows no tray item");
    // Signed in with the local network on before the idle minute starts.
    QElapsedTimer wait;
    wait.start();
    // Polls the log every 50 ms for up to 30 s for the line naming this uid.
    while (!readFile(root.path() + "/brelvo.log").contains("AppDelegate: LAN services started for user " + id)) {
        if (wait.elapsed() > 30000)
            return fail("the local network did not start");
        QThread::msleep(50);
    }

    // Both programs are sampled before and after the idle time, the bare one first each time.
    const Sample bare0 = sample(bare.processId()), app0 = sample(app.processId());
    QThread::sleep(g_idleSeconds);
    const Sample bare1 = sample(bare.processId()), app1 = sample(app.processId());
    // Mappings are read from the root process only, not from its children.
    const QStringList appMappings = largestMappings(app.processId(), 8);
    const QStringList bareMappings = largestMappings(bare.processId(), 4);
    const QString log = readFile(root.path() + "/brelvo.log");
    app.terminate();
    bare.terminate();
    app.waitForFinished(10000);
    bare.waitForFinished(10000);

    // Scales the wake-up counts to a minute; with --short (5 s) the factor is 12. CPU time is not
    // scaled.
    const double perMinute = 60.0 / g_idleSeconds;
    const double bareCpu = bare1.cpuSeconds - bare0.cpuSeconds, appCpu = app1.cpuSeconds - app0.cpuSeconds;
    const double bareWake = double(bare1.switches - bare0.switches) * perMinute;
    const double appWake = double(app1.switches - app0.switches) * perMinute;
    std::printf("idle %d s; processes: brelvo %d (with its children), bare tray %d\n", g_idleSeconds, app1.processes,
                bare1.processes);
    std::printf("resident: brelvo %lld KiB, bare %lld KiB, ratio %.2f (goal <= 1.50)\n", app1.rssKb, bare1.rssKb,
                double(app1.rssKb) / double(bare1.rssKb));
    std::printf("proportional: brelvo %lld KiB, bare %lld KiB, ratio %.2f\n", app1.pssKb, bare1.pssKb,
                double(app1.pssKb) / double(bare1.pssKb));
    std::printf("CPU time over the idle minute: brelvo %.2f s, bare %.2f s, difference %.2f s\n", appCpu, bareCpu,
                appCpu - bareCpu);
    std::printf("wake-ups per minute: brelvo %.0f, bare %.0f (the program's own timers: presence and focus "
                "every 5 s, passive poll every 30 s: 26)\n", appWake, bareWake);
    std::printf("start-up to the tray item, median of %d runs each: brelvo %lld ms, bare %lld ms, ratio %.2f "
                "(goal <= 2.00; this run's own: brelvo %lld ms, bare %lld ms)\n", g_startRuns, appMedian, bareMedian,
                double(appMedian) / double(qMax<qint64>(1, bareMedian)), appStart, bareStart);
    std::printf("brelvo's processes (resident): %s\n", qPrintable(app1.processNames.join(", ")));
    std::printf("brelvo's largest resident mappings: %s\n", qPrintable(appMappings.join(", ")));
    std::printf("bare's largest resident mappings: %s\n", qPrintable(bareMappings.join(", ")));
    std::printf("brelvo's threads by wake-ups over the idle time: %s\n",
                qPrintable(busiestThreads(app0, app1, 8).join(", ")));
    if (!log.contains("LANServiceManager"))
        std::printf("note: the program logged nothing of the local network\n");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The arguments after the program name.
    return run(app.arguments().mid(1)) ? 0 : 1;
}
