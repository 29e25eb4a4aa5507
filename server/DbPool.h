#pragma once
// A few database connections, each on its own thread with its own document store. A
// request's statements run there, so the main thread (the WebSockets, the listeners) never
// waits on them, and one slow statement holds up only its own request.
#include "Pg.h"
#include "PgDocStore.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DbPool {
public:
    DbPool() = default;
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    // Opens `connections` links to `dsn`; `setup` prepares each (on this thread).
    bool start(const QString& dsn, int connections, const std::function<void(Pg&, PgDocStore&)>& setup, QString* error);

    // Runs `job` on the next free connection, then `done` with its result on `context`'s thread
    // (not at all once `context` is gone). Jobs start in the order they came.
    template<class R>
    void run(QObject* context, std::function<R(PgDocStore&)> job, std::function<void(R&)> done)
    {
        QPointer<QObject> to(context);
        post([to, job = std::move(job), done = std::move(done)](PgDocStore& docs) {
            auto result = std::make_shared<R>(job(docs));
            if (to)
                QMetaObject::invokeMethod(to.data(), [to, done, result] {
                    if (to)
                        done(*result);
                }, Qt::QueuedConnection);
        });
    }

    int size() const { return int(m_links.size()); }

private:
    struct Link {
        Pg pg;
        std::unique_ptr<PgDocStore> docs;
    };
    void post(std::function<void(PgDocStore&)> task);
    void work(Link& link);

    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(PgDocStore&)>> m_tasks;
    bool m_stopping = false;
};
