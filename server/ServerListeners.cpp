// The listeners of CloudServer: starting and resuming them, reading the change log after each
// commit (this server's or another's) and delivering each change once.
#include "CloudServer.h"

#include "platform/cloud/CloudWire.h"
#include "platform/log/Log.h"

#include <QJsonArray>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>

namespace {

constexpr int kPumpBatch = 5000;

qint64 realNow()
{
    return serverclock::nowMicros();
}

CloudError tooMuch(const QString& what)
{
    return CloudError(CloudError::Code::ResourceExhausted, what);
}

QJsonObject docJson(const QString& id, const CloudMap& data)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("data"), cloudwire::encodeMap(data)}};
}

} // namespace

void CloudServer::opListen(Session& s, const Id& id, const QJsonObject& req)
{
    std::optional<CloudUser> acting_;
    if (!acting(s, id, acting_))
        return;
    const CloudUser* user = acting_ ? &*acting_ : nullptr;
    const QJsonValue lid = req.value(QStringLiteral("listener"));
    if (!lid.isDouble())
        return fail(s, id, cloudwire::malformed(QStringLiteral("listener")));
    const qint64 listenerId = qint64(lid.toDouble());
    if (!s.listeners.count(listenerId) && qsizetype(s.listeners.size()) >= m_config.maxListeners)
        return fail(s, id, tooMuch(QStringLiteral("At most %1 listeners on one connection").arg(m_config.maxListeners)));
    const QJsonValue resume = req.value(QStringLiteral("resume"));
    if (resume.isObject() && resume.toObject().value(QStringLiteral("ids")).toArray().size() > m_config.maxQueryDocuments)
        return fail(s, id, CloudError(CloudError::Code::InvalidArgument,
                                      QStringLiteral("A resume names at most %1 documents").arg(m_config.maxQueryDocuments)));
    CloudResult<CloudQuery> q = cloudwire::decodeQuery(req.value(QStringLiteral("query")));
    if (!q)
        return fail(s, id, q.error());
    if (user && !cloudrules::canQuery(*user, q.value()))
        return fail(s, id, cloudrules::permissionDenied());
    Listener l;
    l.query = q.value();
    l.parent = q->collection().path();
    const bool resuming = resume.isObject();
    if (resuming) {
        const QJsonObject r = resume.toObject();
        l.position = qint64(r.value(QStringLiteral("position")).toDouble());
        for (const QJsonValue& v : r.value(QStringLiteral("ids")).toArray())
            l.known.insert(v.toString(), QByteArray());
    }
    // On a connection of the pool; the pump waits meanwhile, so the listener, starting from
    // the log's end as its transaction saw it, misses nothing the pump reads later.
    struct Started {
        CloudResult<QJsonArray> changes;
        Listener listener;
    };
    const int maxDocuments = m_config.maxQueryDocuments;
    s.awaiting = true;
    ++m_listensRunning;
    m_pool.run<Started>(this, [l = std::move(l), acting_, resuming, maxDocuments](PgDocStore& docs) mutable {
        Started out{CloudError(CloudError::Code::Unavailable, QString()), {}};
        out.changes = startListener(docs, acting_ ? &*acting_ : nullptr, l, resuming, maxDocuments);
        out.listener = std::move(l);
        return out;
    }, [this, socket = s.socket, id, listenerId, resuming, user = acting_](Started& started) {
        --m_listensRunning;
        if (m_listensRunning == 0 && m_pumpWaiting) {
            m_pumpWaiting = false;
            schedulePump();
        }
        Session* s = sessionOf(socket);
        if (!s)
            return;
        s->awaiting = false;
        if (!started.changes) {
            fail(*s, id, started.changes.error());
        } else if (listenerUser(*s) != user) {
            // Signed out or in as someone else meanwhile: nothing of that view goes on.
            fail(*s, id, cloudrules::permissionDenied());
        } else {
            reply(*s, id);
            Listener& live = watch(*s, listenerId, std::move(started.listener));
            if (!resuming || !started.changes->isEmpty())
                deliver(*s, listenerId, live, started.changes.value());
        }
        runWaiting(*s);
    });
}

CloudResult<QJsonArray> CloudServer::startListener(PgDocStore& docs, const CloudUser* user, Listener& l, bool resuming, int maxDocuments)
{
    Pg& pg = docs.connection();
    // One consistent view of the log's end and the documents.
    pg.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    CloudResult<QPair<qint64, qint64>> pos = docs.positions();
    if (!pos) {
        pg.run("ROLLBACK");
        return pos.error();
    }
    const qint64 latest = pos->first;
    QSet<QString> ids;
    bool full = !resuming;
    if (resuming) {
        CloudResult<std::optional<QSet<QString>>> changed = docs.changedIds(l.parent, l.position, pos.value());
        if (!changed) {
            pg.run("ROLLBACK");
            return changed.error();
        }
        if (changed.value())
            ids = *changed.value();
        else
            full = true;
    }
    QHash<QString, cloudplan::Stored> cache;
    if (full) {
        CloudResult<QSet<QString>> all = allIds(docs, l, maxDocuments, &cache);
        if (!all) {
            pg.run("ROLLBACK");
            return all.error();
        }
        ids = std::move(all.value());
    }
    CloudResult<QJsonArray> changes = evaluate(docs, user, l, ids, cache);
    pg.run("COMMIT");
    l.position = latest;
    return changes;
}

CloudServer::Listener& CloudServer::watch(Session& s, qint64 listenerId, Listener l)
{
    unwatch(s, listenerId); // a listen with an id in use replaces that listener
    m_watching.add(l.parent, s.socket.data(), listenerId);
    return s.listeners.insert_or_assign(listenerId, std::move(l)).first->second;
}

void CloudServer::unwatch(Session& s, qint64 listenerId)
{
    auto it = s.listeners.find(listenerId);
    if (it == s.listeners.end())
        return;
    m_watching.remove(it->second.parent, s.socket.data(), listenerId);
    s.listeners.erase(it);
}

void CloudServer::unwatchAll(Session& s)
{
    for (const auto& [lid, l] : s.listeners)
        m_watching.remove(l.parent, s.socket.data(), lid);
    s.listeners.clear();
}

std::optional<CloudUser> CloudServer::listenerUser(const Session& s)
{
    if (s.account)
        return CloudUser(s.account->uid, s.account->verifiedEmail(), s.account->displayName);
    if (!s.admin)
        return CloudUser(); // signed out: the rules refuse everything
    return std::nullopt;
}

CloudResult<QJsonArray> CloudServer::evaluate(PgDocStore& docs, const CloudUser* user, Listener& l, const QSet<QString>& ids,
                                              QHash<QString, cloudplan::Stored>& cache)
{
    // Applied to the listener only when every document could be read.
    QHash<QString, QByteArray> known = l.known;
    QList<QString> sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    std::optional<cloudrules::Reader> reader;
    QJsonArray out;
    for (const QString& docId : sorted) {
        const QString key = l.parent + QLatin1Char('/') + docId;
        auto c = cache.constFind(key);
        if (c == cache.cend()) {
            CloudResult<cloudplan::Stored> loaded = docs.load(l.parent, docId);
            if (!loaded)
                return loaded.error();
            c = cache.insert(key, loaded.value());
        }
        const cloudplan::Stored& st = c.value();
        const bool match = st.exists && !st.damaged && l.query.matches(st.data);
        auto was = known.find(docId);
        if (match) {
            if (was != known.end() && !was.value().isEmpty() && was.value() == st.raw)
                continue;
            std::optional<CloudMap> view = st.data;
            if (user) {
                if (!reader)
                    reader = docs.reader();
                view = cloudrules::queryView(*user, l.query, docId, st.data, *reader);
            }
            if (!view)
                return cloudrules::permissionDenied();
            QJsonObject change = docJson(docId, *view);
            change.insert(QStringLiteral("type"), was != known.end() ? QStringLiteral("modified") : QStringLiteral("added"));
            out.append(change);
            known.insert(docId, st.raw);
        } else if (was != known.end()) {
            known.erase(was);
            out.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("removed")}, {QStringLiteral("id"), docId}});
        }
    }
    l.known = std::move(known);
    return out;
}

CloudResult<QSet<QString>> CloudServer::allIds(PgDocStore& docs, const Listener& l, int maxDocuments,
                                               QHash<QString, cloudplan::Stored>* cache)
{
    auto rows = docs.loadMatching(l.query, maxDocuments);
    if (!rows)
        return rows.error();
    QSet<QString> ids;
    for (const auto& row : rows.value()) {
        ids.insert(row.first);
        if (cache)
            cache->insert(l.parent + QLatin1Char('/') + row.first, row.second);
    }
    for (auto it = l.known.cbegin(); it != l.known.cend(); ++it) {
        ids.insert(it.key());
        // Held but not among the matches: it matches no more, whatever it holds now.
        const QString key = l.parent + QLatin1Char('/') + it.key();
        if (cache && !cache->contains(key))
            cache->insert(key, cloudplan::Stored{});
    }
    return ids;
}

void CloudServer::deliver(Session& s, qint64 listenerId, Listener& l, const QJsonArray& changes)
{
    m_metrics.add(QStringLiteral("brelvo_snapshots_delivered_total"));
    m_metrics.add(QStringLiteral("brelvo_changes_delivered_total"), QString(), quint64(changes.size()));
    send(s, {{QStringLiteral("type"), QStringLiteral("snapshot")},
             {QStringLiteral("listener"), double(listenerId)},
             {QStringLiteral("position"), double(l.position)},
             {QStringLiteral("changes"), changes}});
}

void CloudServer::endListener(Session& s, qint64 listenerId, const CloudError& error)
{
    unwatch(s, listenerId);
    send(s, {{QStringLiteral("type"), QStringLiteral("listener_error")},
             {QStringLiteral("listener"), double(listenerId)},
             {QStringLiteral("error"), cloudwire::encodeError(error)}});
}

void CloudServer::watchNotices()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_pg.socket() < 0)
        return;
    m_notifier = new QSocketNotifier(m_pg.socket(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CloudServer::takeNotices);
}

void CloudServer::takeNotices()
{
    const QList<PgNotice> notices = m_pg.takeNotifications();
    // A link that broke stays readable: the fallback pump makes a new one, and a new watch.
    if (!m_pg.connected() && m_notifier)
        m_notifier->setEnabled(false);
    bool behind = false;
    for (const PgNotice& n : notices) {
        if (n.channel == QLatin1String(kSessionsChannel)) {
            sessionEnded(n.payload);
            continue;
        }
        bool ok = false;
        const qint64 position = n.payload.toLongLong(&ok);
        behind = behind || !ok || position > m_pumped;
    }
    if (!notices.isEmpty())
        m_metrics.add(QStringLiteral("brelvo_notices_received_total"), QString(), quint64(notices.size()));
    if (behind)
        schedulePump();
}

void CloudServer::schedulePump()
{
    if (m_pumpScheduled)
        return;
    m_pumpScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_pumpScheduled = false;
        pump();
    });
}

bool CloudServer::pumpListener(Session& s, qint64 lid, Listener& l, const ChangeGroup* group, bool full, qint64 last,
                               QHash<QString, cloudplan::Stored>& cache, QList<std::pair<qint64, CloudError>>& errors)
{
    // Where it stands: every change up to m_pumped reached it, or meant nothing to it.
    const qint64 at = std::max(l.position, m_pumped);
    if ((!group && !full) || at >= last)
        return true;
    QSet<QString> ids;
    qint64 newest = 0; // when the newest change it gets was written
    if (full) {
        CloudResult<QSet<QString>> all = allIds(m_docs, l, m_config.maxQueryDocuments, nullptr);
        if (!all)
            return false;
        ids = std::move(all.value());
    } else {
        for (auto it = group->cbegin(); it != group->cend(); ++it)
            if (it.value().first > at) {
                ids.insert(it.key());
                newest = std::max(newest, it.value().second);
            }
    }
    const std::optional<CloudUser> user = listenerUser(s);
    CloudResult<QJsonArray> out = evaluate(m_docs, user ? &*user : nullptr, l, ids, cache);
    if (!out && out.error().code() == CloudError::Code::Unavailable)
        return false; // the database is away: the next pump tries again from here
    if (!out) {
        errors.append({lid, out.error()});
        return true;
    }
    l.position = last;
    if (!out->isEmpty()) {
        deliver(s, lid, l, out.value());
        if (newest > 0)
            m_metrics.observe(QStringLiteral("brelvo_delivery_latency_seconds"), QString(),
                              std::max<qint64>(0, realNow() - newest) / 1e6);
    }
    return true;
}

void CloudServer::pump()
{
    // A listener starting on the pool reads the log's end itself: the pump waits for it.
    if (m_listensRunning > 0) {
        m_pumpWaiting = true;
        return;
    }
    for (;;) {
        CloudResult<QList<PgDocStore::Change>> changes = m_docs.changesAfter(m_pumped, kPumpBatch);
        if (!changes || changes->isEmpty())
            return;
        // When this server fell so far behind that another one trimmed changes it had not read
        // yet, every listener compares its whole result instead.
        bool trimmed = false;
        qint64 oldestKept = 0;
        if (changes->first().position > m_pumped + 1) {
            CloudResult<QPair<qint64, qint64>> pos = m_docs.positions();
            if (!pos)
                return;
            oldestKept = pos->second;
            trimmed = oldestKept > m_pumped + 1;
            if (trimmed)
                logLine(QStringLiteral("brelvo-cloud: changes after %1 were trimmed before this server read them; listeners compare in full").arg(m_pumped));
        }
        m_metrics.add(QStringLiteral("brelvo_changes_read_total"), QString(), quint64(changes->size()));
        // parent -> id -> newest position and when it was written
        QHash<QString, ChangeGroup> byParent;
        qint64 last = m_pumped;
        for (const PgDocStore::Change& c : changes.value()) {
            byParent[c.parent][c.id] = {c.position, c.at};
            last = c.position;
        }
        QHash<QString, cloudplan::Stored> cache;
        // Listeners that end, by connection; ended once every delivery of this batch is out.
        std::map<QWebSocket*, QList<std::pair<qint64, CloudError>>> errors;
        if (trimmed) {
            for (auto& [socket, session] : m_sessions) {
                for (auto& [lid, l] : session->listeners) {
                    auto group = byParent.constFind(l.parent);
                    const bool full = std::max(l.position, m_pumped) + 1 < oldestKept;
                    if (!pumpListener(*session, lid, l, group == byParent.cend() ? nullptr : &group.value(), full, last, cache,
                                      errors[socket]))
                        return;
                }
            }
        } else {
            // Only the listeners of the collections that changed.
            for (auto group = byParent.cbegin(); group != byParent.cend(); ++group) {
                for (const auto& [socket, lid] : m_watching.of(group.key())) {
                    auto s = m_sessions.find(socket);
                    Listener* l = nullptr;
                    if (s != m_sessions.end())
                        if (auto it = s->second->listeners.find(lid); it != s->second->listeners.end() && it->second.parent == group.key())
                            l = &it->second;
                    if (!l) {
                        m_watching.remove(group.key(), socket, lid); // gone without telling: never served again
                        continue;
                    }
                    if (!pumpListener(*s->second, lid, *l, &group.value(), false, last, cache, errors[socket]))
                        return;
                }
            }
        }
        for (const auto& [socket, ended] : errors) {
            auto s = m_sessions.find(socket);
            if (s == m_sessions.end())
                continue;
            for (const auto& [lid, error] : ended)
                endListener(*s->second, lid, error);
        }
        m_pumped = last;
        if (changes->size() < kPumpBatch)
            return;
    }
}
