// SqliteCloudStore on the thread that created it: every call handed to the worker
// (SqliteCloudWorker) and resumed queued on this thread, and listener results delivered here
// to the callbacks.
#include "platform/cloud/SqliteCloudStore.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudTrace.h"
#include "platform/cloud/SqliteCloudWorker.h"
#include "platform/cloud/UsersCollection.h"

#include <QPointer>

#include <coroutine>

// Store-thread state: the signed-in user, the listeners by id, and the awaiters that carry each
// call to the worker and back.
class SqliteCloudStore::Private {
public:
    struct MainListener {
        CloudQueryCallback callback;
        // hasContext tells a listener created without a context from one whose context was
        // destroyed, since the QPointer reads null in both cases.
        QPointer<QObject> context;
        bool hasContext = false;
        // Shared with the CloudListenerRegistration handed to the caller.
        std::shared_ptr<CloudListenerRegistration::Control> control;
    };

    QString path;
    SqliteCloudWorker* worker = nullptr;
    CloudUser user;
    QHash<quint64, MainListener> listeners;
    // Listener ids start at 1 and are handed out only on this thread.
    quint64 nextListener = 1;

    // Runs `job` on the worker and resumes the awaiting coroutine on the store's thread.
    template<class T>
    struct Call {
        SqliteCloudStore* store;
        std::function<T(SqliteCloudWorker&)> job;
        std::optional<T> result;

        // The awaiter is never ready: the job always goes through the worker's queue, so the
        // result arrives only after the caller has suspended.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            QPointer<SqliteCloudStore> back(store);
            SqliteCloudWorker::Job j;
            // This runs on the worker's thread. The result lands in this awaiter, which lives in
            // the suspended coroutine's frame, and the resume is queued to the store's thread.
            j.run = [this, h, back](SqliteCloudWorker& w) {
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
        // This is the last aggregate field, set only by proveContactAddress, and it is passed to
        // the worker as the job's trusted flag.
        bool trusted = false;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            QPointer<SqliteCloudStore> back(store);
            SqliteCloudWorker::Job j;
            cloudtrace::mark(cloudtrace::Step::Call);
            j.isWrite = true;
            j.writes = writes;
            j.user = user;
            j.trusted = trusted;
            j.createOnly = createOnly;
            // As with Call, the result is kept in the awaiter and the resume is queued to the
            // store's thread.
            j.done = [this, h, back](const CloudResult<void>& r) {
                result.emplace(r);
                QMetaObject::invokeMethod(back.data(), [h]() { h.resume(); }, Qt::QueuedConnection);
            };
            store->d->worker->enqueue(std::move(j));
        }
        CloudResult<void> await_resume() { return std::move(*result); }
    };

    void post(std::function<void(SqliteCloudWorker&)> run)
    {
        SqliteCloudWorker::Job j;
        j.run = std::move(run);
        worker->enqueue(std::move(j));
    }

    // Results for an id that is no longer listed are dropped, including those still queued when
    // the listener ended.
    void deliver(quint64 id, CloudResult<CloudQuerySnapshot> r)
    {
        auto it = listeners.find(id);
        if (it == listeners.end())
            return;
        // When the context object has been destroyed, the listener ends without a callback and the
        // worker is told to drop it.
        if (it->hasContext && !it->context) {
            endListener(id, true);
            return;
        }
        // The callback is copied first because an error erases the entry before the callback is
        // called.
        CloudQueryCallback cb = it->callback;
        if (!r.ok()) {
            // An error is delivered once; the listener ends with it.
            it->control->active = false;
            it->control->onRemove = nullptr;
            // The entry is erased before the callback runs. The worker is not told, because it has
            // already dropped a listener that errored or never added it.
            listeners.erase(it);
        }
        cb(r);
    }

    // Marks the registration inactive and clears its onRemove so it no longer reaches into this
    // store. tellWorker also queues the worker-side removal.
    void endListener(quint64 id, bool tellWorker)
    {
        auto it = listeners.find(id);
        if (it == listeners.end())
            return;
        it->control->active = false;
        it->control->onRemove = nullptr;
        listeners.erase(it);
        if (tellWorker)
            post([id](SqliteCloudWorker& w) { w.removeListener(id); });
    }
};

SqliteCloudStore::SqliteCloudStore(const QString& databasePath, QObject* parent)
    : CloudStore(parent), d(std::make_unique<Private>())
{
    d->path = databasePath;
    QPointer<SqliteCloudStore> self(this);
    // This callback runs on the worker thread. It queues each result to this thread, where the
    // QPointer shows whether the store has already been deleted.
    d->worker = new SqliteCloudWorker(databasePath, [self](quint64 id, CloudResult<CloudQuerySnapshot> r) {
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
    // Registrations can outlive the store, so each one is marked inactive and loses its onRemove
    // before the listeners are cleared.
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
    // d->user changes at once, so every later call captures the new user. The worker's switch is
    // queued behind jobs already posted.
    d->user = user;
    d->post([user](SqliteCloudWorker& w) { w.setUser(user); });
}

CloudUser SqliteCloudStore::signedInUser() const
{
    return d->user;
}

QCoro::Task<CloudResult<CloudDocumentSnapshot>> SqliteCloudStore::getDocument(CloudDocumentRef ref)
{
    const CloudUser user = d->user;
    Private::Call<CloudResult<CloudDocumentSnapshot>> call{
        this, [ref, user](SqliteCloudWorker& w) -> CloudResult<CloudDocumentSnapshot> {
            // A store that failed to open reports that error, except for an invalid ref, whose own
            // error comes back from get.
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
        this, [query, user](SqliteCloudWorker& w) -> CloudResult<CloudQuerySnapshot> {
            if (!w.openResult().ok() && query.isValid())
                return w.openResult().error();
            CloudResult<QList<CloudDocumentSnapshot>> r = w.engine().query(query, &user);
            if (!r)
                return r.error();
            QList<CloudDocumentChange> changes;
            // A one-shot query reports every document as added at its index, with -1 as the old
            // index.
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
        Private::Call<CloudError> call{this, [e = *collection.error()](SqliteCloudWorker&) { return e; }, {}};
        co_return co_await call;
    }
    const CloudUser user = d->user;
    // Each attempt draws a new id and writes it create-only (the true after user), so a taken id
    // fails with AlreadyExists instead of overwriting. Attempts 0 to 2 retry, so at most four ids
    // are tried.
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
    // The write is neither create-only nor trusted, and carries the user signed in at the time of
    // the call.
    Private::WriteCall call{this, batch.writes(), d->user, false, {}};
    co_return co_await call;
}

QCoro::Task<CloudResult<std::optional<QString>>> SqliteCloudStore::proveContactAddress()
{
    const CloudUser user = d->user;
    if (!user.isSignedIn())
        co_return cloudrules::permissionDenied();
    const CloudDocumentRef own = userscollection::document(user.uid);
    // The profile is read under the user's own rules, like any getDocument.
    auto reading = getDocument(own);
    const CloudResult<CloudDocumentSnapshot> read = co_await std::move(reading);
    if (!read)
        co_return read.error();
    const userscollection::UserDocument profile = userscollection::UserDocument::read(read->data());
    const QString contact = profile.profileContactEmail();
    // With no contact address the result is empty, not an error.
    if (contact.isEmpty())
        co_return std::optional<QString>();
    // The write happens only when the verified field differs. It is a merge Set of that one field,
    // with trusted set by the last initializer.
    if (profile.verifiedContactEmail != contact) {
        const CloudMap proven{{userscollection::fields::verifiedContactEmail, contact}};
        Private::WriteCall call{this, {CloudWriteBatch::Write{CloudWriteBatch::Write::Kind::Set, own, proven, true}},
                                user, false, {}, true};
        const CloudResult<void> written = co_await call;
        if (!written)
            co_return written.error();
    }
    co_return std::optional<QString>(contact);
}

void SqliteCloudStore::setDataUnawaited(CloudDocumentRef ref, CloudMap data, bool merge,
                                        std::function<void(const CloudError&)> failed)
{
    CloudWriteBatch b;
    b.setData(ref, data, merge);
    // This is the same write as commit would send, but it goes to the worker without an awaiter.
    SqliteCloudWorker::Job j;
    j.isWrite = true;
    j.writes = b.writes();
    j.user = d->user;
    // Nothing comes back to this thread unless the write failed.
    QPointer<SqliteCloudStore> back(this);
    // This runs on the worker. A failure is queued back to this thread, and dropped if no callback
    // was given or the store is gone.
    j.done = [back, failed = std::move(failed)](const CloudResult<void>& r) {
        if (r.ok() || !failed)
            return;
        QMetaObject::invokeMethod(
            back.data(), [back, failed, error = r.error()] {
                if (back)
                    failed(error);
            },
            Qt::QueuedConnection);
    };
    d->worker->enqueue(std::move(j));
}

CloudListenerRegistration SqliteCloudStore::addSnapshotListener(CloudQuery query, CloudQueryCallback callback,
                                                                QObject* context)
{
    // The listener is registered on this thread before the worker learns of it, so a result posted
    // back finds it unless it has already ended.
    const quint64 id = d->nextListener++;
    auto control = std::make_shared<CloudListenerRegistration::Control>();
    QPointer<SqliteCloudStore> self(this);
    // Removing the registration ends the listener here and queues its removal on the worker. Once
    // the store is gone, it does nothing.
    control->onRemove = [self, id] {
        if (self)
            self->d->endListener(id, true);
    };
    d->listeners.insert(id, Private::MainListener{std::move(callback), context, context != nullptr, control});
    d->post([self, id, query](SqliteCloudWorker& w) {
        // The listener is added only when the store opened. Otherwise the open error goes through
        // deliver, which ends the listener after that one call.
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
