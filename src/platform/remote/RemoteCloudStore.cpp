/*
 * Serves cloud documents over the CloudConnection: each read or write is one request, and a local
 * refusal is delivered after a zero-length sleep, so it never arrives inside the call. Snapshot
 * listeners are kept in m_listeners by id. listen() sends one "listen" request per ready period,
 * and applySnapshot() folds the server's "snapshot" events into each listener's sorted document
 * list before calling back. Each `ready`, or a change of session user, runs resumeAll(). It bumps
 * m_readyCount so every listener is sent again, with its position and the ids it holds. end()
 * reports an error and drops a listener; remove() drops it quietly and tells the server.
 */
#include "platform/remote/RemoteCloudStore.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudWire.h"
#include "platform/cloud/SqliteCloudEngine.h"
#include "platform/log/Log.h"
#include "platform/remote/CloudConnection.h"

#include <QJsonArray>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>

namespace {

// The first retry delay after a rate refusal. It doubles with each refusal, up to
// kMaxListenRetryMs.
constexpr int kListenRetryMs = 1000;
constexpr int kMaxListenRetryMs = 60000;

// The server's request rate, which passes: not a limit the request itself hits.
bool isRateLimit(const CloudError& e)
{
    // Both the code and the message prefix must match. Any other ResourceExhausted refusal ends
    // the listener.
    return e.code() == CloudError::Code::ResourceExhausted && e.message().startsWith(QLatin1String("Too many requests"));
}

// Lets a result that is known at once still arrive after the call has returned.
QCoro::Task<> later()
{
    // A zero-millisecond timer, so the coroutine goes on from the event loop.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QList<CloudDocumentChange> allAdded(const QList<CloudDocumentSnapshot>& docs)
{
    QList<CloudDocumentChange> changes;
    for (int i = 0; i < docs.size(); ++i)
        changes.append(CloudDocumentChange{CloudDocumentChange::Type::Added, docs[i], -1, i});
    return changes;
}

CloudError malformedReply()
{
    return CloudError(CloudError::Code::Internal, QStringLiteral("The cloud server sent a malformed reply."));
}

} // namespace

RemoteCloudStore::RemoteCloudStore(CloudConnection* connection, QObject* parent)
    : CloudStore(parent)
    , m_connection(connection)
{
    // Every `ready` resends all listeners.
    connect(connection, &CloudConnection::ready, this, &RemoteCloudStore::resumeAll);
    connect(connection, &CloudConnection::event, this, &RemoteCloudStore::onEvent);
    connect(connection, &CloudConnection::sessionUserChanged, this, [this] {
        // Listeners started for another account are checked again, as the new one.
        if (m_connection && m_connection->isReady() && m_connection->sessionUser().uid != m_listeningAs)
            resumeAll();
    });
    // Started after the signals are connected, so the first `ready` is not missed.
    m_connection->start();
}

RemoteCloudStore::~RemoteCloudStore()
{
    // Registrations may outlive the store; once marked inactive, none of them delivers anything.
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it)
        it->control->active = false;
}

void RemoteCloudStore::setSignedInUser(const CloudUser& user)
{
    // On sign-out, m_cleared makes refusal() reject every call. Listeners are ended with
    // permission denied only on the first such call. The ids are copied because end() erases
    // entries.
    if (!user.isSignedIn()) {
        const bool was = !m_cleared;
        m_cleared = true;
        if (was) {
            const QList<quint64> ids = m_listeners.keys();
            for (quint64 id : ids)
                end(id, cloudrules::permissionDenied());
        }
        return;
    }
    // Only the connection's own session user is accepted. Otherwise m_cleared is left as it was.
    if (!m_connection || user.uid != m_connection->sessionUser().uid) {
        logLine(QStringLiteral("RemoteCloudStore: Refusing a user other than the session's"));
        return;
    }
    m_cleared = false;
}

CloudUser RemoteCloudStore::signedInUser() const
{
    if (m_cleared || !m_connection)
        return CloudUser{};
    // The user always comes from the connection; this store only records whether it was cleared.
    return m_connection->sessionUser();
}

std::optional<CloudError> RemoteCloudStore::refusal() const
{
    // No connection is reported before sign-in is checked.
    if (!m_connection)
        return CloudError(CloudError::Code::Unavailable, QStringLiteral("The cloud server cannot be reached."));
    if (!signedInUser().isSignedIn())
        return cloudrules::permissionDenied();
    return std::nullopt;
}

QCoro::Task<CloudResult<CloudDocumentSnapshot>> RemoteCloudStore::getDocument(CloudDocumentRef ref)
{
    // An invalid reference reports its own error before the sign-in check.
    std::optional<CloudError> refused = ref.isValid() ? refusal() : ref.error();
    if (refused) {
        co_await later();
        co_return *refused;
    }
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("get"), QJsonObject{{QStringLiteral("path"), ref.path()}});
    CloudReply r = co_await std::move(asking);
    if (!r.ok)
        co_return r.error;
    // A missing "exists" reads as false, which gives a snapshot with no data.
    if (!r.frame.value(QStringLiteral("exists")).toBool())
        co_return CloudDocumentSnapshot(ref, std::nullopt);
    std::optional<CloudMap> data = cloudwire::decodeMap(r.frame.value(QStringLiteral("data")));
    if (!data)
        co_return malformedReply();
    co_return CloudDocumentSnapshot(ref, std::move(data));
}

QCoro::Task<CloudResult<CloudQuerySnapshot>> RemoteCloudStore::getDocuments(CloudQuery query)
{
    std::optional<CloudError> refused = query.isValid() ? refusal() : query.error();
    if (refused) {
        co_await later();
        co_return *refused;
    }
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("query"), QJsonObject{{QStringLiteral("query"), cloudwire::encodeQuery(query)}});
    CloudReply r = co_await std::move(asking);
    if (!r.ok)
        co_return r.error;
    QList<CloudDocumentSnapshot> docs;
    // Documents keep the server's order. One malformed entry fails the whole query.
    for (const QJsonValue& v : r.frame.value(QStringLiteral("documents")).toArray()) {
        const QJsonObject o = v.toObject();
        const CloudDocumentRef ref = query.collection().document(o.value(QStringLiteral("id")).toString());
        std::optional<CloudMap> data = cloudwire::decodeMap(o.value(QStringLiteral("data")));
        if (!ref.isValid() || !data)
            co_return malformedReply();
        docs.append(CloudDocumentSnapshot(ref, std::move(data)));
    }
    QList<CloudDocumentChange> changes = allAdded(docs);
    co_return CloudQuerySnapshot(std::move(docs), std::move(changes));
}

QCoro::Task<CloudResult<void>> RemoteCloudStore::write(QString op, QJsonObject args)
{
    // Shared by set, update, delete and commit. The callers check the references first, so a bad
    // reference is reported before a refusal.
    if (std::optional<CloudError> refused = refusal()) {
        co_await later();
        co_return *refused;
    }
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(std::move(op), std::move(args));
    CloudReply r = co_await std::move(asking);
    if (!r.ok)
        co_return r.error;
    co_return CloudResult<void>();
}

QCoro::Task<CloudResult<void>> RemoteCloudStore::setData(CloudDocumentRef ref, CloudMap data, bool merge)
{
    if (!ref.isValid()) {
        co_await later();
        co_return *ref.error();
    }
    auto writing = write(QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), ref.path()},
                                                           {QStringLiteral("data"), cloudwire::encodeMap(data)},
                                                           {QStringLiteral("merge"), merge}});
    CloudResult<void> r = co_await std::move(writing);
    co_return r;
}

QCoro::Task<CloudResult<void>> RemoteCloudStore::updateData(CloudDocumentRef ref, CloudMap data)
{
    if (!ref.isValid()) {
        co_await later();
        co_return *ref.error();
    }
    auto writing = write(QStringLiteral("update"), QJsonObject{{QStringLiteral("path"), ref.path()},
                                                              {QStringLiteral("data"), cloudwire::encodeMap(data)}});
    CloudResult<void> r = co_await std::move(writing);
    co_return r;
}

QCoro::Task<CloudResult<CloudDocumentRef>> RemoteCloudStore::addDocument(CloudCollectionRef collection, CloudMap data)
{
    std::optional<CloudError> refused = collection.isValid() ? refusal() : collection.error();
    if (refused) {
        co_await later();
        co_return *refused;
    }
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("add"), QJsonObject{{QStringLiteral("collection"), collection.path()},
                                                                        {QStringLiteral("data"), cloudwire::encodeMap(data)}});
    CloudReply r = co_await std::move(asking);
    if (!r.ok)
        co_return r.error;
    const CloudDocumentRef ref = CloudDocumentRef::fromPath(r.frame.value(QStringLiteral("path")).toString());
    if (!ref.isValid())
        co_return malformedReply();
    co_return ref;
}

QCoro::Task<CloudResult<void>> RemoteCloudStore::deleteDocument(CloudDocumentRef ref)
{
    if (!ref.isValid()) {
        co_await later();
        co_return *ref.error();
    }
    auto writing = write(QStringLiteral("delete"), QJsonObject{{QStringLiteral("path"), ref.path()}});
    CloudResult<void> r = co_await std::move(writing);
    co_return r;
}

QCoro::Task<CloudResult<void>> RemoteCloudStore::commit(CloudWriteBatch batch)
{
    // Every write's reference is checked before emptiness. An empty batch then succeeds with no
    // request and no sign-in check.
    for (const CloudWriteBatch::Write& w : batch.writes()) {
        if (!w.ref.isValid()) {
            co_await later();
            co_return *w.ref.error();
        }
    }
    if (batch.isEmpty()) {
        co_await later();
        co_return CloudResult<void>();
    }
    auto writing = write(QStringLiteral("commit"), QJsonObject{{QStringLiteral("writes"), cloudwire::encodeWrites(batch.writes())}});
    CloudResult<void> r = co_await std::move(writing);
    co_return r;
}

CloudListenerRegistration RemoteCloudStore::addSnapshotListener(CloudQuery query, CloudQueryCallback callback, QObject* context)
{
    // Ids count up from m_nextListener and are not reused by this store.
    const quint64 id = m_nextListener++;
    auto control = std::make_shared<CloudListenerRegistration::Control>();
    QPointer<RemoteCloudStore> self(this);
    control->onRemove = [self, id] {
        if (self)
            self->remove(id);
    };
    Listener l;
    l.query = std::move(query);
    l.callback = std::move(callback);
    l.context = context;
    // Records whether a context was given, so a destroyed context (a null QPointer) can be told
    // apart from none.
    l.hasContext = context != nullptr;
    l.control = control;
    m_listeners.insert(id, std::move(l));
    if (context) {
        connect(context, &QObject::destroyed, this, [self, id] {
            if (self)
                self->remove(id);
        });
    }
    // Never inside the call: the first answer (or error) comes from the event loop.
    QMetaObject::invokeMethod(this, [self, id] {
        if (self)
            self->listen(id);
    }, Qt::QueuedConnection);
    return CloudListenerRegistration(control);
}

QCoro::Task<> RemoteCloudStore::listen(quint64 id, bool again)
{
    auto it = m_listeners.find(id);
    if (it == m_listeners.end())
        co_return;
    // A query error or a refusal ends the listener through its callback.
    if (auto err = it->query.error()) {
        end(id, *err);
        co_return;
    }
    if (auto refused = refusal()) {
        end(id, *refused);
        co_return;
    }
    // While the connection is down nothing is sent; the next `ready` resumes every listener.
    if (!m_connection->isReady()) {
        // Gets the connection going; its `ready` then runs resumeAll(), which sends this listener.
        m_connection->start();
        co_return;
    }
    // sentIn keeps one send per ready period. For example, the queued first listen() and a
    // resumeAll() in the same period send only once. `again` skips this check for rate retries.
    if (it->sentIn == m_readyCount && !again)
        co_return;
    it->sentIn = m_readyCount;
    // Marks the newest request; a reply to an older attempt is dropped below.
    const quint64 attempt = m_nextAttempt++;
    it->attempt = attempt;
    QJsonObject args{{QStringLiteral("listener"), qint64(id)}, {QStringLiteral("query"), cloudwire::encodeQuery(it->query)}};
    // Only after a first snapshot: the position and the held ids let the server resume.
    if (it->delivered) {
        QJsonArray ids;
        for (auto d = it->data.constBegin(); d != it->data.constEnd(); ++d)
            ids.append(d.key());
        args.insert(QStringLiteral("resume"), QJsonObject{{QStringLiteral("position"), it->position}, {QStringLiteral("ids"), ids}});
    }
    QPointer<RemoteCloudStore> self(this);
    QPointer<CloudConnection> connection = m_connection;
    auto asking = connection->request(QStringLiteral("listen"), args);
    CloudReply r = co_await std::move(asking);
    if (!self)
        co_return;
    auto now = self->m_listeners.find(id);
    if (now == self->m_listeners.end()) {
        // The listener was removed while the request was out. If the server accepted it, it is
        // told to stop.
        if (r.ok && connection)
            connection->send(QStringLiteral("unlisten"), QJsonObject{{QStringLiteral("listener"), qint64(id)}});
        co_return;
    }
    if (now->attempt != attempt)
        co_return;
    if (r.ok) {
        now->rateRefusals = 0;
        co_return;
    }
    // An outage is no answer: the listener resumes after the reconnect.
    if (r.frame.isEmpty() && r.error.code() != CloudError::Code::ResourceExhausted)
        co_return;
    const QString what = now->query.collection().path();
    // The server's request rate: asked again after a pause, not ended.
    if (isRateLimit(r.error)) {
        // Delay = 1000 ms shifted by min(refusals, 6), capped at 60000. So 0 refusals give 1 s, 1
        // gives 2 s, 3 give 8 s, and 6 or more give 64 s, cut to 60 s.
        const int delay = qMin(kMaxListenRetryMs, kListenRetryMs << qMin(now->rateRefusals, 6));
        ++now->rateRefusals;
        logLine(QStringLiteral("RemoteCloudStore: Listener on ") + what + QStringLiteral(" refused (")
                + r.error.toString() + QStringLiteral("); asking again in ") + QString::number(delay / 1000)
                + QStringLiteral(" s"));
        QTimer::singleShot(delay, self, [self, id] {
            if (self)
                self->listen(id, true);
        });
        co_return;
    }
    logLine(QStringLiteral("RemoteCloudStore: Listener on ") + what + QStringLiteral(" refused (")
            + r.error.toString() + QStringLiteral("); not asked again"));
    // Any other refusal ends the listener for good, through its callback.
    self->end(id, r.error);
}

void RemoteCloudStore::resumeAll()
{
    if (!m_connection)
        return;
    // For another account, each listener is first unlistened, as it was registered for the
    // previous user.
    const bool otherAccount = m_connection->sessionUser().uid != m_listeningAs;
    m_listeningAs = m_connection->sessionUser().uid;
    // Raising the count lets listen() send every listener again, even one already sent in this
    // period.
    ++m_readyCount; // a new connection or account: every listener goes out once more
    const QList<quint64> ids = m_listeners.keys();
    for (quint64 id : ids) {
        if (otherAccount)
            m_connection->send(QStringLiteral("unlisten"), QJsonObject{{QStringLiteral("listener"), qint64(id)}});
        listen(id);
    }
}

void RemoteCloudStore::onEvent(const QJsonObject& frame)
{
    const QString type = frame.value(QStringLiteral("type")).toString();
    // A missing listener id reads as 0; ids this store does not hold are ignored.
    const quint64 id = quint64(frame.value(QStringLiteral("listener")).toInteger(0));
    if (!m_listeners.contains(id))
        return;
    if (type == QLatin1String("snapshot"))
        applySnapshot(id, frame);
    else if (type == QLatin1String("listener_error")) {
        const CloudError error = cloudwire::decodeError(frame.value(QStringLiteral("error")));
        // The access token ran out before it was refreshed: a new connection binds with a
        // fresh one, and the listener resumes there.
        if (error.code() == CloudError::Code::Unauthenticated && error.message().contains(QLatin1String("has expired")) && m_connection) {
            m_connection->reconnect();
            return;
        }
        end(id, error);
    }
}

void RemoteCloudStore::applySnapshot(quint64 id, const QJsonObject& frame)
{
    // The id is known to exist, because onEvent() checked it.
    Listener& l = m_listeners[id];
    // The context is gone but the destroyed signal has not yet removed the listener.
    if (l.hasContext && !l.context) {
        remove(id);
        return;
    }
    // A missing position reads as -1; the stored position only ever rises.
    const qint64 position = frame.value(QStringLiteral("position")).toInteger(-1);
    const auto less = SqliteCloudEngine::queryOrder(l.query);
    QList<CloudDocumentChange> changes;
    for (const QJsonValue& v : frame.value(QStringLiteral("changes")).toArray()) {
        const QJsonObject c = v.toObject();
        const QString docId = c.value(QStringLiteral("id")).toString();
        const QString kind = c.value(QStringLiteral("type")).toString();
        qsizetype oldIdx = -1;
        // The data map answers membership; the index needs a scan of the sorted list.
        if (l.data.contains(docId)) {
            for (qsizetype i = 0; i < l.docs.size(); ++i) {
                if (l.docs[i].documentId() == docId) {
                    oldIdx = i;
                    break;
                }
            }
        }
        if (kind == QLatin1String("removed")) {
            // Removal of a document the listener does not hold is skipped.
            if (oldIdx < 0)
                continue;
            CloudDocumentSnapshot gone = l.docs.takeAt(oldIdx);
            l.data.remove(docId);
            changes.append(CloudDocumentChange{CloudDocumentChange::Type::Removed, gone, int(oldIdx), -1});
            continue;
        }
        std::optional<CloudMap> data = cloudwire::decodeMap(c.value(QStringLiteral("data")));
        const CloudDocumentRef ref = l.query.collection().document(docId);
        if (!data || !ref.isValid()) {
            logLine(QStringLiteral("RemoteCloudStore: Ignoring a malformed change from the server"));
            continue;
        }
        // Data equal to what is held yields no change.
        if (oldIdx >= 0 && l.data.value(docId) == *data)
            continue;
        CloudDocumentSnapshot snap(ref, *data);
        if (oldIdx >= 0)
            l.docs.removeAt(oldIdx);
        // Example: with docs [a, b, c], b changes so that it sorts last. oldIdx is 1, removal
        // leaves [a, c], lower_bound gives 2, so newIdx is 2.
        const auto pos = std::lower_bound(l.docs.begin(), l.docs.end(), snap, less);
        const qsizetype newIdx = pos - l.docs.begin();
        l.docs.insert(newIdx, snap);
        l.data.insert(docId, *data);
        changes.append(CloudDocumentChange{oldIdx >= 0 ? CloudDocumentChange::Type::Modified : CloudDocumentChange::Type::Added,
                                           snap, int(oldIdx), int(newIdx)});
    }
    if (position > l.position)
        l.position = position;
    const bool first = !l.delivered;
    // The first delivery always calls back, even when empty, and reports the whole list as Added.
    if (!first && changes.isEmpty())
        return;
    l.delivered = true;
    if (first)
        changes = allAdded(l.docs);
    // The callback may add or remove listeners: nothing of `l` is used after it.
    const CloudQueryCallback callback = l.callback;
    const std::shared_ptr<CloudListenerRegistration::Control> control = l.control;
    const CloudQuerySnapshot snapshot(l.docs, std::move(changes));
    if (control->active)
        callback(snapshot);
}

void RemoteCloudStore::end(quint64 id, const CloudError& error)
{
    auto it = m_listeners.find(id);
    if (it == m_listeners.end())
        return;
    // The listener is moved out and erased before the callback, so the callback may add or remove
    // listeners. It is called only if still active and its context, if any, still lives.
    Listener l = std::move(it.value());
    m_listeners.erase(it);
    const bool wanted = l.control->active && (!l.hasContext || l.context);
    l.control->active = false;
    // Clearing onRemove makes a later remove through the registration do nothing.
    l.control->onRemove = nullptr;
    if (wanted)
        l.callback(error);
}

void RemoteCloudStore::remove(quint64 id)
{
    auto it = m_listeners.find(id);
    if (it == m_listeners.end())
        return;
    it->control->active = false;
    m_listeners.erase(it);
    // No callback is made here. unlisten is sent only when ready; the entry is already erased, so
    // resumeAll() will not send it again.
    if (m_connection && m_connection->isReady())
        m_connection->send(QStringLiteral("unlisten"), QJsonObject{{QStringLiteral("listener"), qint64(id)}});
}
