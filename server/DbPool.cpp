/*
 * Runs queued tasks on a set of database links, one thread per link. start opens and sets up every
 * link before any thread starts, so a failed connection returns false with no thread running. post
 * appends to one shared queue under the mutex and wakes a worker, which takes the oldest task and
 * runs it on its own link's document store. The destructor sets the stop flag and drops tasks not
 * yet taken, so only tasks already running finish before the joins.
 */
#include "DbPool.h"

DbPool::~DbPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_tasks.clear();
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

bool DbPool::start(const QString& dsn, int connections, const std::function<void(Pg&, PgDocStore&)>& setup, QString* error)
{
    for (int i = 0; i < connections; ++i) {
        auto link = std::make_unique<Link>();
        if (!link->pg.connect(dsn, error))
            return false;
        link->docs = std::make_unique<PgDocStore>(link->pg);
        setup(link->pg, *link->docs);
        m_links.push_back(std::move(link));
    }
    for (auto& link : m_links)
        m_threads.emplace_back([this, l = link.get()] { work(*l); });
    return true;
}

void DbPool::post(std::function<void(PgDocStore&)> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void DbPool::work(Link& link)
{
    for (;;) {
        std::function<void(PgDocStore&)> task;
        {
            std::unique_lock lock(m_mutex);
            // The predicate guards against spurious wakeups; once stopping is set a worker returns
            // even if tasks remain.
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping)
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task(*link.docs);
    }
}
