#pragma once
// Small helpers the cloud server's benchmarks share: one clock for every process of the
// machine, percentiles, waiting on the event loop, and a process's CPU and memory from /proc.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace benchsupport {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of one machine.
inline qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Stats {
    double p50 = 0, p99 = 0, mean = 0, max = 0;
    size_t n = 0;
};

inline Stats stats(std::vector<double> values)
{
    Stats s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.n = values.size();
    s.p50 = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, size_t(double(values.size()) * 0.99))];
    s.max = values.back();
    for (double v : values)
        s.mean += v;
    s.mean /= double(values.size());
    return s;
}

// Runs the event loop until `done` holds or the time is up; whether it holds. Sleeps between
// events (a timer wakes it to look again), so waiting processes leave the cores to the servers.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QTimer wake;
    wake.start(5);
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// utime + stime of a process (or, with `thread`, of one of its threads), in seconds (0 when it
// is gone).
inline double cpuSeconds(qint64 pid, qint64 thread = 0)
{
    QFile f(thread > 0 ? QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(thread) : QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// One "Key:   123 kB" line of a /proc file, in KiB (0 when missing).
inline qint64 procKib(const QString& path, const char* key)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

inline qint64 statusKib(qint64 pid, const char* key)
{
    return procKib(QStringLiteral("/proc/%1/status").arg(pid), key);
}

// The proportional set size: shared pages (PostgreSQL's shared buffers) counted once overall.
inline qint64 pssKib(qint64 pid)
{
    return procKib(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss:");
}

// Resident memory (VmRSS) in KiB; 0 when the process is gone.
inline qint64 rssKib(qint64 pid)
{
    return procKib(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:");
}

} // namespace benchsupport
