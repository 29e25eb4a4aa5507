// The thread of SqliteCloudWorker: its queue and wake-ups, the writes it runs together in one
// transaction, and what wakes the listeners: the change notices it watches and the slow poll
// behind them. The listeners themselves are in SqliteCloudListeners.cpp.
#include "platform/cloud/SqliteCloudWorker.h"

#include "platform/cloud/CloudTrace.h"

#include <QFile>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Without change notices (no inotify) listeners look this often; with them, this is only
// the safety net for a writer that leaves no notice (every commit of ours writes one). It
// is longer than the presence heartbeat's writes, so a program at rest never wakes for it
// alone.
constexpr int kPollWithoutNoticesMs = 500;
constexpr int kPollWithNoticesMs = 10000;
// A due checkpoint waits for this long without work, so it delays no one's write.
constexpr int kIdleBeforeCheckpointMs = 100;

} // namespace

SqliteCloudWorker::SqliteCloudWorker(QString path, Deliver deliver)
    : m_path(std::move(path)), m_deliver(std::move(deliver))
{
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

SqliteCloudWorker::~SqliteCloudWorker()
{
    m_stop = true;
    wake();
    m_thread.join();
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_wake >= 0)
        ::close(m_wake);
}

void SqliteCloudWorker::enqueue(Job job)
{
    bool wasEmpty;
    {
        QMutexLocker lock(&m_mutex);
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(job));
    }
    if (wasEmpty)
        wake();
}

void SqliteCloudWorker::wake()
{
    const quint64 one = 1;
    const ssize_t n = ::write(m_wake, &one, sizeof one);
    (void)n;
}

void SqliteCloudWorker::run()
{
    pthread_setname_np(pthread_self(), "cloud store");
    m_openResult = m_engine.open(m_path);
    if (m_engine.isOpen())
        watch();
    while (!m_stop) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_inotify, POLLIN, 0}};
        const nfds_t n = m_inotify >= 0 ? 2 : 1;
        const int every = m_inotify >= 0 ? kPollWithNoticesMs : kPollWithoutNoticesMs;
        int timeout = m_listeners.isEmpty() ? -1 : every;
        const bool checkpointDue = m_engine.checkpointDue();
        if (checkpointDue)
            timeout = timeout < 0 ? kIdleBeforeCheckpointMs : std::min(timeout, kIdleBeforeCheckpointMs);
        const int r = ::poll(fds, n, timeout);
        if (m_stop)
            break;
        if (r == 0 && checkpointDue)
            m_engine.checkpoint();
        if (r > 0 && (fds[0].revents & POLLIN)) {
            quint64 v;
            while (::read(m_wake, &v, sizeof v) > 0) {
            }
            drain();
        }
        if (r > 0 && n == 2 && (fds[1].revents & POLLIN)) {
            cloudtrace::mark(cloudtrace::Step::Woken);
            readNotices();
        }
        // The fallback: catches a change whose notice never came.
        if (!m_listeners.isEmpty() && std::chrono::steady_clock::now() - m_lastCheck > std::chrono::milliseconds(every))
            checkVersion();
    }
    // A process that ends soon after writing never was idle for long: it copies what it
    // left in the log before it goes (closing is no checkpoint while others have it open).
    if (m_engine.checkpointDue())
        m_engine.checkpoint();
}

void SqliteCloudWorker::drain()
{
    std::deque<Job> jobs;
    {
        QMutexLocker lock(&m_mutex);
        jobs.swap(m_queue);
    }
    for (size_t i = 0; i < jobs.size();) {
        if (!jobs[i].isWrite) {
            jobs[i].run(*this);
            ++i;
            continue;
        }
        cloudtrace::mark(cloudtrace::Step::Taken);
        size_t end = i;
        while (end < jobs.size() && jobs[end].isWrite)
            ++end;
        QList<SqliteCloudEngine::WriteItem> items;
        for (size_t k = i; k < end; ++k)
            items.append(SqliteCloudEngine::WriteItem{
                jobs[k].writes, jobs[k].trusted ? nullptr : &jobs[k].user, jobs[k].createOnly, {}});
        if (m_openResult.ok())
            m_engine.writeGroup(items);
        else
            for (auto& it : items)
                it.result = m_openResult;
        bool anyOk = false;
        for (size_t k = i; k < end; ++k) {
            anyOk = anyOk || items[qsizetype(k - i)].result.ok();
            jobs[k].done(items[qsizetype(k - i)].result);
        }
        if (anyOk)
            sync();
        i = end;
    }
}

// Every commit ends with a write to the notice file; watching that one file (and not
// the database files, which change many times per commit) wakes us once per commit.
void SqliteCloudWorker::watch()
{
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        return;
    const QByteArray file = QFile::encodeName(m_engine.notifyPath());
    if (inotify_add_watch(m_inotify, file.constData(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        ::close(m_inotify);
        m_inotify = -1;
    }
}

void SqliteCloudWorker::readNotices()
{
    alignas(inotify_event) char buf[4096];
    bool gone = false;
    while (true) {
        const ssize_t n = ::read(m_inotify, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            gone = gone || (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
            off += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    if (gone) {
        // Someone removed the notice file: from now on the slow poll does the work.
        ::close(m_inotify);
        m_inotify = -1;
    }
    sync();
}

void SqliteCloudWorker::checkVersion()
{
    m_lastCheck = std::chrono::steady_clock::now();
    if (m_engine.dataVersion() != m_dataVersion)
        sync();
}
