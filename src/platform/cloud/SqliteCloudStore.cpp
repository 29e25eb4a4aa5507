#include "platform/cloud/SqliteCloudStore.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudTrace.h"
#include "platform/cloud/SqliteCloudEngine.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <thread>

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

struct ListenerState {
    CloudQuery query;
    QString parent;
    bool initialized = false;
    QList<CloudDocumentSnapshot> docs;   // current result, in query order
    QHash<QString, QByteArray> raw;      // id -> stored bytes, to tell modified from unchanged
};

} // namespace

// Everything the worker thread owns; only enqueue() and stop() are called from elsewhere.
// The thread sleeps in poll() on its wake-up descriptor and the change notices, which keeps
// a notice's way to the listeners short.
class CloudWorker {
public:
    using Deliver = std::function<void(quint64, CloudResult<CloudQuerySnapshot>)>;

    // Work for the worker, run in the order it was queued. Writes that queue up behind each
    // other share one transaction (each still all or nothing), so a burst of adds pays for
    // one commit.
    struct Job {
        std::function<void(CloudWorker&)> run; // everything but writes
        bool isWrite = false;
        QList<CloudWriteBatch::Write> writes;
        CloudUser user;
        bool createOnly = false;
        std::function<void(const CloudResult<void>&)> done;
    };

    // Any thread.
    void enqueue(Job job)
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

    CloudWorker(QString path, Deliver deliver) : m_path(std::move(path)), m_deliver(std::move(deliver))
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }

    ~CloudWorker()
    {
        m_stop = true;
        wake();
        m_thread.join();
        if (m_inotify >= 0)
            ::close(m_inotify);
        if (m_wake >= 0)
            ::close(m_wake);
    }

    SqliteCloudEngine& engine() { return m_engine; }
    const CloudResult<void>& openResult() const { return m_openResult; }

    // A new user changes what each listener may see, not what matches: the current results
    // are checked again in memory, and only a listener the new user may not see ends (with
    // its error). Nothing is read again.
    void setUser(const CloudUser& user)
    {
        if (user == m_user)
            return;
        m_user = user;
        QList<quint64> ended;
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            const ListenerState& l = it.value();
            if (!l.initialized)
                continue; // its first run comes with the next sync
            bool allowed = cloudrules::canQuery(m_user, l.query);
            for (qsizetype i = 0; allowed && i < l.docs.size(); ++i)
                allowed = readable(l, l.docs[i].documentId(), l.docs[i].data());
            if (!allowed)
                ended << it.key();
        }
        for (quint64 id : ended) {
            m_listeners.remove(id);
            m_deliver(id, CloudResult<CloudQuerySnapshot>(cloudrules::permissionDenied()));
        }
        sync();
    }

    void addListener(quint64 id, const CloudQuery& query)
    {
        ListenerState l;
        l.query = query;
        l.parent = query.collection().path();
        m_listeners.insert(id, std::move(l));
        sync();
    }

    void removeListener(quint64 id) { m_listeners.remove(id); }

    // Brings every listener up to date with the database and delivers what changed.
    void sync()
    {
        m_lastCheck = std::chrono::steady_clock::now();
        if (m_listeners.isEmpty() || !m_engine.isOpen())
            return;
        if (!m_engine.beginRead())
            return;
        m_dataVersion = m_engine.dataVersion();
        CloudResult<qint64> latest = m_engine.latestChange();
        if (!latest) {
            m_engine.endRead();
            return;
        }
        bool full = latest.value() < m_seq || !m_anySynced;
        QHash<QString, QSet<QString>> changed; // collection -> ids
        if (!full && latest.value() > m_seq) {
            std::optional<QList<SqliteCloudEngine::Change>> changes = m_engine.changesSince(m_seq, latest.value());
            if (!changes)
                full = true;
            else
                for (const SqliteCloudEngine::Change& c : *changes)
                    changed[c.parent].insert(c.id);
        }
        QList<quint64> ended;
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            ListenerState& l = it.value();
            std::optional<CloudResult<CloudQuerySnapshot>> out;
            if (full || !l.initialized)
                out = rerun(l);
            else if (changed.contains(l.parent))
                out = apply(l, changed.value(l.parent));
            if (!out)
                continue;
            if (!out->ok())
                ended << it.key();
            cloudtrace::mark(cloudtrace::Step::Queued);
            m_deliver(it.key(), std::move(*out));
        }
        for (quint64 id : ended)
            m_listeners.remove(id);
        m_engine.endRead();
        m_seq = latest.value();
        m_anySynced = true;
    }

    CloudUser user() const { return m_user; }

private:
    void wake()
    {
        const quint64 one = 1;
        const ssize_t n = ::write(m_wake, &one, sizeof one);
        (void)n;
    }

    void run()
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

    void drain()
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
                items.append(SqliteCloudEngine::WriteItem{jobs[k].writes, &jobs[k].user, jobs[k].createOnly, {}});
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
    void watch()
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

    void readNotices()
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

    void checkVersion()
    {
        m_lastCheck = std::chrono::steady_clock::now();
        if (m_engine.dataVersion() != m_dataVersion)
            sync();
    }

    // What the listener's user sees of a matching document; nullopt: refused.
    std::optional<CloudMap> shown(const ListenerState& l, const QString& id, const CloudMap& data)
    {
        return cloudrules::queryView(m_user, l.query, id, data, m_engine.reader());
    }

    bool readable(const ListenerState& l, const QString& id, const CloudMap& data)
    {
        return shown(l, id, data).has_value();
    }

    std::optional<CloudResult<CloudQuerySnapshot>> rerun(ListenerState& l)
    {
        using R = CloudResult<CloudQuerySnapshot>;
        if (auto err = l.query.error())
            return R(*err);
        if (!cloudrules::canQuery(m_user, l.query))
            return R(cloudrules::permissionDenied());
        auto rows = m_engine.loadMatching(l.query);
        if (!rows)
            return R(rows.error());
        QHash<QString, QByteArray> nextRaw;
        QList<CloudDocumentSnapshot> docs;
        for (const auto& [id, loaded] : rows.value()) {
            std::optional<CloudMap> view = shown(l, id, loaded.data);
            if (!view)
                return R(cloudrules::permissionDenied());
            CloudDocumentSnapshot snap(l.query.collection().document(id), *view);
            docs << snap;
            nextRaw.insert(id, loaded.raw);
        }
        SqliteCloudEngine::sortForQuery(docs, l.query);
        return finish(l, std::move(docs), std::move(nextRaw), !l.initialized);
    }

    // Applies the changed documents to the current result; cost grows with the changes, not
    // with the size of the result.
    std::optional<CloudResult<CloudQuerySnapshot>> apply(ListenerState& l, const QSet<QString>& ids)
    {
        using R = CloudResult<CloudQuerySnapshot>;
        const auto less = SqliteCloudEngine::queryOrder(l.query);
        QList<CloudDocumentChange> changes;
        for (const QString& id : ids) {
            auto loaded = m_engine.load(l.parent, id);
            if (!loaded)
                return R(loaded.error());
            qsizetype oldIdx = -1;
            for (qsizetype i = 0; l.raw.contains(id) && i < l.docs.size(); ++i) {
                if (l.docs[i].reference().id() == id) {
                    oldIdx = i;
                    break;
                }
            }
            const bool match = loaded->exists && !loaded->damaged && l.query.matches(loaded->data);
            if (match) {
                if (oldIdx >= 0 && l.raw.value(id) == loaded->raw)
                    continue;
                std::optional<CloudMap> view = shown(l, id, loaded->data);
                if (!view)
                    return R(cloudrules::permissionDenied());
                CloudDocumentSnapshot snap(l.query.collection().document(id), *view);
                if (oldIdx >= 0)
                    l.docs.removeAt(oldIdx);
                const auto pos = std::lower_bound(l.docs.begin(), l.docs.end(), snap, less);
                const qsizetype newIdx = pos - l.docs.begin();
                l.docs.insert(newIdx, snap);
                l.raw.insert(id, loaded->raw);
                changes.append(CloudDocumentChange{oldIdx >= 0 ? CloudDocumentChange::Type::Modified : CloudDocumentChange::Type::Added,
                                                   snap, int(oldIdx), int(newIdx)});
            } else if (oldIdx >= 0) {
                CloudDocumentSnapshot gone = l.docs.takeAt(oldIdx);
                l.raw.remove(id);
                changes.append(CloudDocumentChange{CloudDocumentChange::Type::Removed, gone, int(oldIdx), -1});
            }
        }
        if (changes.isEmpty())
            return std::nullopt;
        return R(CloudQuerySnapshot(l.docs, std::move(changes)));
    }

    // Diffs against the previous result; a result that did not change gives an empty change
    // list, which the caller drops (except for the first delivery).
    std::optional<CloudResult<CloudQuerySnapshot>> finish(ListenerState& l, QList<CloudDocumentSnapshot> docs,
                                           QHash<QString, QByteArray> nextRaw, bool first)
    {
        QList<CloudDocumentChange> changes;
        QHash<QString, int> oldIndex;
        for (int i = 0; i < l.docs.size(); ++i)
            oldIndex.insert(l.docs[i].documentId(), i);
        QSet<QString> present;
        bool orderChanged = docs.size() != l.docs.size();
        for (int i = 0; i < docs.size(); ++i) {
            const QString id = docs[i].documentId();
            present.insert(id);
            auto it = oldIndex.constFind(id);
            if (first || it == oldIndex.cend()) {
                changes.append(CloudDocumentChange{CloudDocumentChange::Type::Added, docs[i], -1, i});
                orderChanged = true;
            } else {
                if (l.raw.value(id) != nextRaw.value(id))
                    changes.append(CloudDocumentChange{CloudDocumentChange::Type::Modified, docs[i], it.value(), i});
                if (it.value() != i)
                    orderChanged = true;
            }
        }
        if (!first) {
            for (int i = 0; i < l.docs.size(); ++i)
                if (!present.contains(l.docs[i].documentId()))
                    changes.append(CloudDocumentChange{CloudDocumentChange::Type::Removed, l.docs[i], i, -1});
        }
        const bool deliver = first || !changes.isEmpty() || orderChanged;
        l.docs = docs;
        l.raw = std::move(nextRaw);
        l.initialized = true;
        if (!deliver)
            return std::nullopt;
        return CloudResult<CloudQuerySnapshot>(CloudQuerySnapshot(std::move(docs), std::move(changes)));
    }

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

class SqliteCloudStore::Private {
public:
    struct MainListener {
        CloudQueryCallback callback;
        QPointer<QObject> context;
        bool hasContext = false;
        std::shared_ptr<CloudListenerRegistration::Control> control;
    };

    QString path;
    CloudWorker* worker = nullptr;
    CloudUser user;
    QHash<quint64, MainListener> listeners;
    quint64 nextListener = 1;

    // Runs `job` on the worker and resumes the awaiting coroutine on the store's thread.
    template<class T>
    struct Call {
        SqliteCloudStore* store;
        std::function<T(CloudWorker&)> job;
        std::optional<T> result;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            QPointer<SqliteCloudStore> back(store);
            CloudWorker::Job j;
            j.run = [this, h, back](CloudWorker& w) {
                result.emplace(job(w));
                QMetaObject::invokeMethod(back.data(), [h]() { h.resume(); }, Qt::QueuedConnection);
            };
            store->d->worker->enqueue(std::move(j));
        }
        T await_resume() { return std::move(*result); }
    };

    struct WriteCall {
        SqliteCloudStore* store;
        QList<CloudWriteBatch::Write> writes;
        CloudUser user;
        bool createOnly = false;
        std::optional<CloudResult<void>> result;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            QPointer<SqliteCloudStore> back(store);
            CloudWorker::Job j;
            cloudtrace::mark(cloudtrace::Step::Call);
            j.isWrite = true;
            j.writes = writes;
            j.user = user;
            j.createOnly = createOnly;
            j.done = [this, h, back](const CloudResult<void>& r) {
                result.emplace(r);
                QMetaObject::invokeMethod(back.data(), [h]() { h.resume(); }, Qt::QueuedConnection);
            };
            store->d->worker->enqueue(std::move(j));
        }
        CloudResult<void> await_resume() { return std::move(*result); }
    };

    void post(std::function<void(CloudWorker&)> run)
    {
        CloudWorker::Job j;
        j.run = std::move(run);
        worker->enqueue(std::move(j));
    }

    void deliver(quint64 id, CloudResult<CloudQuerySnapshot> r)
    {
        auto it = listeners.find(id);
        if (it == listeners.end())
            return;
        if (it->hasContext && !it->context) {
            endListener(id, true);
            return;
        }
        CloudQueryCallback cb = it->callback;
        if (!r.ok()) {
            // An error is delivered once; the listener ends with it.
            it->control->active = false;
            it->control->onRemove = nullptr;
            listeners.erase(it);
        }
        cb(r);
    }

    void endListener(quint64 id, bool tellWorker)
    {
        auto it = listeners.find(id);
        if (it == listeners.end())
            return;
        it->control->active = false;
        it->control->onRemove = nullptr;
        listeners.erase(it);
        if (tellWorker)
            post([id](CloudWorker& w) { w.removeListener(id); });
    }
};

SqliteCloudStore::SqliteCloudStore(const QString& databasePath, QObject* parent)
    : CloudStore(parent), d(std::make_unique<Private>())
{
    d->path = databasePath;
    QPointer<SqliteCloudStore> self(this);
    d->worker = new CloudWorker(databasePath, [self](quint64 id, CloudResult<CloudQuerySnapshot> r) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, r = std::move(r)]() mutable {
                if (!self)
                    return;
                cloudtrace::mark(cloudtrace::Step::Delivered);
                self->d->deliver(id, std::move(r));
            },
            Qt::QueuedConnection);
    });
}

SqliteCloudStore::~SqliteCloudStore()
{
    for (auto it = d->listeners.begin(); it != d->listeners.end(); ++it) {
        it->control->active = false;
        it->control->onRemove = nullptr;
    }
    d->listeners.clear();
    delete d->worker; // stops and joins the thread; work still queued is dropped
    d->worker = nullptr;
}

QString SqliteCloudStore::databasePath() const
{
    return d->path;
}

void SqliteCloudStore::setSignedInUser(const CloudUser& user)
{
    d->user = user;
    d->post([user](CloudWorker& w) { w.setUser(user); });
}

CloudUser SqliteCloudStore::signedInUser() const
{
    return d->user;
}

QCoro::Task<CloudResult<CloudDocumentSnapshot>> SqliteCloudStore::getDocument(CloudDocumentRef ref)
{
    const CloudUser user = d->user;
    Private::Call<CloudResult<CloudDocumentSnapshot>> call{
        this, [ref, user](CloudWorker& w) -> CloudResult<CloudDocumentSnapshot> {
            if (!w.openResult().ok() && ref.isValid())
                return w.openResult().error();
            return w.engine().get(ref, &user);
        }, {}};
    co_return co_await call;
}

QCoro::Task<CloudResult<CloudQuerySnapshot>> SqliteCloudStore::getDocuments(CloudQuery query)
{
    const CloudUser user = d->user;
    Private::Call<CloudResult<CloudQuerySnapshot>> call{
        this, [query, user](CloudWorker& w) -> CloudResult<CloudQuerySnapshot> {
            if (!w.openResult().ok() && query.isValid())
                return w.openResult().error();
            CloudResult<QList<CloudDocumentSnapshot>> r = w.engine().query(query, &user);
            if (!r)
                return r.error();
            QList<CloudDocumentChange> changes;
            for (int i = 0; i < r->size(); ++i)
                changes.append(CloudDocumentChange{CloudDocumentChange::Type::Added, r->at(i), -1, i});
            return CloudQuerySnapshot(r.value(), changes);
        }, {}};
    co_return co_await call;
}

QCoro::Task<CloudResult<void>> SqliteCloudStore::setData(CloudDocumentRef ref, CloudMap data, bool merge)
{
    CloudWriteBatch b;
    b.setData(ref, data, merge);
    co_return co_await commit(std::move(b));
}

QCoro::Task<CloudResult<void>> SqliteCloudStore::updateData(CloudDocumentRef ref, CloudMap data)
{
    CloudWriteBatch b;
    b.updateData(ref, data);
    co_return co_await commit(std::move(b));
}

QCoro::Task<CloudResult<CloudDocumentRef>> SqliteCloudStore::addDocument(CloudCollectionRef collection, CloudMap data)
{
    if (!collection.isValid()) {
        // Even an error comes back queued, never inside the call.
        Private::Call<CloudError> call{this, [e = *collection.error()](CloudWorker&) { return e; }, {}};
        co_return co_await call;
    }
    const CloudUser user = d->user;
    for (int attempt = 0;; ++attempt) {
        const CloudDocumentRef ref = collection.document(CloudStore::generateDocumentId());
        Private::WriteCall call{this, {CloudWriteBatch::Write{CloudWriteBatch::Write::Kind::Set, ref, data, false}}, user, true, {}};
        CloudResult<void> r = co_await call;
        // A taken id (practically never) is drawn again.
        if (!r.ok() && r.error().code() == CloudError::Code::AlreadyExists && attempt < 3)
            continue;
        if (!r.ok())
            co_return r.error();
        co_return ref;
    }
}

QCoro::Task<CloudResult<void>> SqliteCloudStore::deleteDocument(CloudDocumentRef ref)
{
    CloudWriteBatch b;
    b.deleteDocument(ref);
    co_return co_await commit(std::move(b));
}

QCoro::Task<CloudResult<void>> SqliteCloudStore::commit(CloudWriteBatch batch)
{
    Private::WriteCall call{this, batch.writes(), d->user, false, {}};
    co_return co_await call;
}

CloudListenerRegistration SqliteCloudStore::addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                                QObject* context)
{
    const quint64 id = d->nextListener++;
    auto control = std::make_shared<CloudListenerRegistration::Control>();
    QPointer<SqliteCloudStore> self(this);
    control->onRemove = [self, id] {
        if (self)
            self->d->endListener(id, true);
    };
    d->listeners.insert(id, Private::MainListener{std::move(callback), context, context != nullptr, control});
    d->post([self, id, query](CloudWorker& w) {
        if (w.openResult().ok()) {
            w.addListener(id, query);
            return;
        }
        // A store that could not open says so once, like any other listener error.
        CloudError e = w.openResult().error();
        QMetaObject::invokeMethod(
            self.data(), [self, id, e] { if (self) self->d->deliver(id, e); }, Qt::QueuedConnection);
    });
    return CloudListenerRegistration(control);
}
