#pragma once
// The worker thread of SqliteCloudStore: it owns the engine (one SQLite connection), runs the
// store's work in the order it was queued and keeps the listeners' results up to date.
// Internal to the embedded store.
#include "platform/cloud/CloudStore.h"
#include "platform/cloud/SqliteCloudEngine.h"

#include <QHash>
#include <QMutex>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

// Everything the worker thread owns; only enqueue() and stop() are called from elsewhere.
// The thread sleeps in poll() on its wake-up descriptor and the change notices, which keeps
// a notice's way to the listeners short.
class SqliteCloudWorker {
public:
    using Deliver = std::function<void(quint64, CloudResult<CloudQuerySnapshot>)>;

    // Work for the worker, run in the order it was queued. Writes that queue up behind each
    // other share one transaction (each still all or nothing), so a burst of adds pays for
    // one commit.
    struct Job {
        std::function<void(SqliteCloudWorker&)> run; // everything but writes
        bool isWrite = false;
        QList<CloudWriteBatch::Write> writes;
        CloudUser user;
        bool trusted = false; // written past the access rules (the store's own writes)
        bool createOnly = false;
        std::function<void(const CloudResult<void>&)> done;
    };

    // Any thread.
    void enqueue(Job job);

    SqliteCloudWorker(QString path, Deliver deliver);
    ~SqliteCloudWorker();

    SqliteCloudEngine& engine() { return m_engine; }
    const CloudResult<void>& openResult() const { return m_openResult; }

    // A new user changes what each listener may see, not what matches: the current results
    // are checked again in memory, and only a listener the new user may not see ends (with
    // its error). Nothing is read again.
    void setUser(const CloudUser& user);

    void addListener(quint64 id, const CloudQuery& query);
    void removeListener(quint64 id) { m_listeners.remove(id); }

    // Brings every listener up to date with the database and delivers what changed.
    void sync();

    CloudUser user() const { return m_user; }

private:
    struct ListenerState {
        CloudQuery query;
        QString parent;
        bool initialized = false;
        QList<CloudDocumentSnapshot> docs;   // current result, in query order
        QHash<QString, QByteArray> raw;      // id -> stored bytes, to tell modified from unchanged
    };

    void wake();
    void run();
    void drain();
    void watch();
    void readNotices();
    void checkVersion();

    std::optional<CloudMap> shown(const ListenerState& l, const QString& id, const CloudMap& data);
    bool readable(const ListenerState& l, const QString& id, const CloudMap& data);
    std::optional<CloudResult<CloudQuerySnapshot>> rerun(ListenerState& l);
    std::optional<CloudResult<CloudQuerySnapshot>> apply(ListenerState& l, const QSet<QString>& ids);
    std::optional<CloudResult<CloudQuerySnapshot>> finish(ListenerState& l, QList<CloudDocumentSnapshot> docs,
                                                          QHash<QString, QByteArray> nextRaw, bool first);

    QString m_path;
    SqliteCloudEngine m_engine;
    CloudResult<void> m_openResult;
    Deliver m_deliver;
    CloudUser m_user;
    QHash<quint64, ListenerState> m_listeners;
    qint64 m_seq = 0;
    bool m_anySynced = false;
    qint64 m_dataVersion = -1;
    int m_inotify = -1;
    int m_wake = -1;
    std::chrono::steady_clock::time_point m_lastCheck;
    QMutex m_mutex;
    std::deque<Job> m_queue;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
