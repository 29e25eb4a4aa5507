#include "ServerStore.h"

#include "platform/cloud/CloudWire.h"

#include <QJsonArray>
#include <QTimer>
#include <QWebSocket>

namespace {

// Group commits on the pool at once. A group's statements run one after the other on its
// connection, so one group at a time fell behind at 20,000 clients; commits still pass the
// ordering lock one by one. Several never wait in a cycle: each locks its documents in one
// order and takes the ordering lock last. One connection stays for reads.
constexpr int kGroupsAtOnce = ServerStore::kPoolConnections - 1;

// A write whose texts hold this many characters or more is committed in a group of its own, on
// a connection of its own: the small writes of everyone else never wait for its planning, its
// transfer and its commit.
constexpr qint64 kLargeWriteChars = 64 * 1024;

qint64 roughSize(const CloudValue& v)
{
    qint64 n = 8;
    if (v.isText())
        n += v.toText().size();
    else if (v.isArray())
        for (const CloudValue& e : v.toArray())
            n += roughSize(e);
    else if (v.isMap())
        for (auto it = v.toMap().cbegin(); it != v.toMap().cend(); ++it)
            n += it.key().size() + roughSize(it.value());
    return n;
}

bool isLarge(const PgDocStore::WriteItem& item)
{
    qint64 n = 0;
    for (const CloudWriteBatch::Write& w : item.writes) {
        n += roughSize(CloudValue(w.data));
        if (n >= kLargeWriteChars)
            return true;
    }
    return false;
}

QJsonObject docJson(const QString& id, const CloudMap& data)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("data"), cloudwire::encodeMap(data)}};
}

} // namespace

ServerStore::ServerStore(const ServerConfig& config, DbPool& pool, ServerSessions& sessions, ServerListeners& listeners,
                         Metrics& metrics, QObject* parent)
    : QObject(parent), m_config(config), m_pool(pool), m_sessions(sessions), m_listeners(listeners), m_metrics(metrics)
{
}

template<class R>
void ServerStore::runRead(ServerSession& s, const Id& id, std::function<CloudResult<R>(PgDocStore&)> read,
                          std::function<QJsonObject(const R&)> answer)
{
    m_sessions.hold(s);
    m_pool.run<CloudResult<R>>(this, std::move(read), [this, socket = s.socket, id, answer = std::move(answer)](CloudResult<R>& r) {
        ServerSession* s = m_sessions.sessionOf(socket);
        if (!s)
            return;
        if (!r)
            m_sessions.fail(*s, id, r.error());
        else
            m_sessions.reply(*s, id, answer(r.value()));
        m_sessions.release(*s);
    });
}

void ServerStore::opGet(ServerSession& s, const Id& id, const QJsonObject& req)
{
    std::optional<CloudUser> acting_;
    if (!m_sessions.acting(s, id, acting_))
        return;
    const CloudDocumentRef ref = CloudDocumentRef::fromPath(req.value(QStringLiteral("path")).toString());
    runRead<CloudDocumentSnapshot>(s, id, [ref, acting_](PgDocStore& docs) {
        return docs.get(ref, acting_ ? &*acting_ : nullptr);
    }, [](const CloudDocumentSnapshot& doc) {
        QJsonObject out{{QStringLiteral("exists"), doc.exists()}};
        if (doc.exists())
            out.insert(QStringLiteral("data"), cloudwire::encodeMap(doc.data()));
        return out;
    });
}

void ServerStore::opQuery(ServerSession& s, const Id& id, const QJsonObject& req)
{
    std::optional<CloudUser> acting_;
    if (!m_sessions.acting(s, id, acting_))
        return;
    CloudResult<CloudQuery> q = cloudwire::decodeQuery(req.value(QStringLiteral("query")));
    if (!q)
        return m_sessions.fail(s, id, q.error());
    runRead<QList<CloudDocumentSnapshot>>(s, id, [query = q.value(), acting_, max = m_config.maxQueryDocuments](PgDocStore& docs) {
        return docs.query(query, acting_ ? &*acting_ : nullptr, max);
    }, [](const QList<CloudDocumentSnapshot>& found) {
        QJsonArray docs;
        for (const CloudDocumentSnapshot& d : found)
            docs.append(docJson(d.documentId(), d.data()));
        return QJsonObject{{QStringLiteral("documents"), docs}};
    });
}

void ServerStore::opWrite(ServerSession& s, const Id& id, const QString& op, const QJsonObject& req)
{
    std::optional<CloudUser> acting_;
    if (!m_sessions.acting(s, id, acting_))
        return;
    const CloudUser* user = acting_ ? &*acting_ : nullptr;
    using Kind = CloudWriteBatch::Write::Kind;
    QList<CloudWriteBatch::Write> writes;
    QJsonObject out;
    bool createOnly = false;
    if (op == QLatin1String("commit")) {
        // Refused before anything is decoded or runs.
        if (std::optional<CloudError> e = ServerLimits::admitCommit(req.value(QStringLiteral("writes")).toArray().size()))
            return m_sessions.fail(s, id, *e);
        CloudResult<QList<CloudWriteBatch::Write>> w = cloudwire::decodeWrites(req.value(QStringLiteral("writes")));
        if (!w)
            return m_sessions.fail(s, id, w.error());
        writes = w.value();
    } else {
        CloudWriteBatch::Write w;
        if (op == QLatin1String("add")) {
            CloudResult<CloudQuery> coll = cloudwire::decodeQuery(QJsonObject{{QStringLiteral("collection"), req.value(QStringLiteral("collection"))}});
            if (!coll)
                return m_sessions.fail(s, id, coll.error());
            w.ref = coll->collection().document(CloudStore::generateDocumentId());
            createOnly = true;
            out.insert(QStringLiteral("path"), w.ref.path());
        } else {
            w.ref = CloudDocumentRef::fromPath(req.value(QStringLiteral("path")).toString());
        }
        w.kind = op == QLatin1String("delete") ? Kind::Delete : op == QLatin1String("update") ? Kind::Update : Kind::Set;
        w.merge = op == QLatin1String("set") && req.value(QStringLiteral("merge")).toBool();
        if (w.kind != Kind::Delete) {
            std::optional<CloudMap> data = cloudwire::decodeMap(req.value(QStringLiteral("data")));
            if (!data)
                return m_sessions.fail(s, id, cloudwire::malformed(QStringLiteral("data")));
            w.data = std::move(*data);
        }
        writes << w;
    }
    m_sessions.hold(s); // until its group is committed
    queueWrite(QueuedWrite{s.socket, id, out, PgDocStore::WriteItem{writes, user ? std::optional<CloudUser>(*user) : std::nullopt, createOnly, {}, false}});
}

void ServerStore::queueWrite(QueuedWrite write)
{
    m_writeQueue.append(std::move(write));
    if (m_writeQueue.size() == 1)
        QTimer::singleShot(0, this, [this] { flushWrites(); });
}

void ServerStore::flushWrites()
{
    // A few groups on the pool at a time; what comes meanwhile makes the next one. Requests of a
    // group that failed as a whole (nothing of it stands) are tried again each on its own, with
    // nothing else on the database, so one that the database cannot take fails alone.
    if (m_groupsRunning >= kGroupsAtOnce)
        return;
    const bool alone = !m_retryQueue.isEmpty();
    if (alone && m_groupsRunning > 0)
        return;
    if (alone)
        return runGroup(std::exchange(m_retryQueue, {}), true);
    // Large writes each in a group of their own, as there is room; the rest together, first.
    QList<QueuedWrite> small, large;
    for (QueuedWrite& q : std::exchange(m_writeQueue, {}))
        (isLarge(q.item) ? large : small).append(std::move(q));
    if (!small.isEmpty())
        runGroup(std::move(small), false);
    for (QueuedWrite& q : large) {
        if (m_groupsRunning < kGroupsAtOnce)
            runGroup({std::move(q)}, false);
        else
            m_writeQueue.append(std::move(q)); // the next flush, when a group is done
    }
}

void ServerStore::runGroup(QList<QueuedWrite> queued, bool alone)
{
    if (queued.isEmpty())
        return;
    QList<PgDocStore::WriteItem> items;
    for (const QueuedWrite& q : queued)
        items.append(q.item);
    struct Group {
        QList<PgDocStore::WriteItem> items;
        double lockSeconds = -1;
    };
    const int weight = alone ? kGroupsAtOnce : 1;
    m_groupsRunning += weight;
    m_pool.run<Group>(this, [items = std::move(items), alone](PgDocStore& docs) mutable {
        Group out;
        if (alone) {
            for (PgDocStore::WriteItem& item : items) {
                QList<PgDocStore::WriteItem> one{item};
                docs.writeGroup(one);
                item = one.first();
            }
        } else {
            docs.writeGroup(items);
            out.lockSeconds = docs.lastLockSeconds;
        }
        out.items = std::move(items);
        return out;
    }, [this, queued, weight, alone](Group& done) {
        m_groupsRunning -= weight;
        if (done.lockSeconds >= 0)
            m_metrics.observe(QStringLiteral("brelvo_write_lock_wait_seconds"), QString(), done.lockSeconds);
        qint64 last = 0;
        for (const PgDocStore::WriteItem& item : std::as_const(done.items))
            if (item.result)
                last = std::max(last, item.result.value());
        written(last);
        for (qsizetype i = 0; i < queued.size(); ++i) {
            // Also a group of one: other groups on the database at the same time may have
            // been what it could not get past (the lock table is shared).
            if (!alone && done.items[i].failedWithGroup) {
                QueuedWrite again = queued[i];
                again.item.failedWithGroup = false;
                m_retryQueue.append(std::move(again));
                continue;
            }
            ServerSession* s = m_sessions.sessionOf(queued[i].socket);
            if (!s)
                continue; // gone: the write stands or not, as the database says
            if (done.items[i].result)
                m_sessions.reply(*s, queued[i].id, queued[i].reply);
            else
                m_sessions.fail(*s, queued[i].id, done.items[i].result.error());
            m_sessions.release(*s);
        }
        flushWrites();
    });
}

void ServerStore::written(qint64 position)
{
    if (position <= 0)
        return;
    // The log is trimmed back to what it keeps each time it grew by a tenth of that.
    if (position - m_prunedAt >= std::max<qint64>(100, m_config.changesKept / 10)) {
        m_prunedAt = position;
        m_pool.run<bool>(this, [keep = m_config.changesKept](PgDocStore& docs) {
            docs.prune(keep);
            return true;
        }, [](bool&) {});
    }
    m_listeners.schedulePump();
}

