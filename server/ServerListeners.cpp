/*
 * Keeps every connection's live query listeners current from the database's change log. start()
 * LISTENs on two channels; a change notice whose position passes m_pumped schedules a pump, as do
 * a 500 ms timer and each relink. A new listener is built on a pool connection in one
 * repeatable-read transaction, and pump() is held back while any such start runs. pump() reads
 * changes after m_pumped in batches and groups them by collection and document. Each affected
 * listener then re-evaluates those ids, and evaluate() diffs them against the raw bytes last sent.
 * A one-second timer ends the listeners of sessions whose access has expired.
 */
#include "ServerListeners.h"

#include "ServerClock.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudWire.h"
#include "platform/log/Log.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

namespace {

// The number of changes read per query. A full batch makes pump() loop at once for the next one.
constexpr int kPumpBatch = 5000;
constexpr int kFallbackPumpMs = 500;

QJsonObject docJson(const QString& id, const CloudMap& data)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("data"), cloudwire::encodeMap(data)}};
}

CloudError expiredError()
{
    return CloudError(CloudError::Code::Unauthenticated, QStringLiteral("The session has expired. Refresh it."));
}

} // namespace

ServerListeners::ServerListeners(const ServerConfig& config, const ServerLimits& limits, Pg& pg, PgDocStore& docs, DbPool& pool,
                                 ServerSessions& sessions, Metrics& metrics, QObject* parent)
    : QObject(parent), m_config(config), m_limits(limits), m_pg(pg), m_docs(docs), m_pool(pool), m_sessions(sessions),
      m_metrics(metrics)
{
}

// The hooks are set before LISTEN so that a notice arriving right after it is handled. The
// starting position is read only after LISTEN, so any later commit lands past m_pumped and also
// sends a notice. If positions() fails, m_pumped keeps its previous value.
bool ServerListeners::start(QString* error)
{
    // Listening first: a commit after the position read below is noticed.
    m_pg.relinked = [this] {
        watchNotices();
        if (m_pg.connected())
            schedulePump(); // what was committed while the link was down
    };
    // Coalesces a burst of notifications into a single takeNotices call on the next event-loop
    // turn.
    m_pg.noticed = [this] {
        if (m_noticesScheduled)
            return;
        m_noticesScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_noticesScheduled = false;
            takeNotices();
        });
    };
    if (!m_pg.listen(kChangesChannel) || !m_pg.listen(kSessionsChannel)) {
        *error = QStringLiteral("the database refused to LISTEN");
        return false;
    }
    if (CloudResult<QPair<qint64, qint64>> pos = m_docs.positions())
        m_pumped = pos->first;
    watchNotices();
    // Other servers' commits, should a notification be missed.
    auto* fallback = new QTimer(this);
    connect(fallback, &QTimer::timeout, this, &ServerListeners::schedulePump);
    fallback->start(kFallbackPumpMs);
    auto* expiry = new QTimer(this);
    connect(expiry, &QTimer::timeout, this, &ServerListeners::endExpired);
    expiry->start(1000);
    return true;
}

size_t ServerListeners::count() const
{
    size_t n = 0;
    for (const auto& [socket, ls] : m_listeners)
        n += ls.size();
    return n;
}

// The checks run in order: acting identity, listener id, listener cap, resume size, query
// decoding, then the read rule. Any refusal fails the request and leaves the connection's
// listeners as they were.
void ServerListeners::opListen(ServerSession& s, const Id& id, const QJsonObject& req)
{
    std::optional<CloudUser> acting_;
    if (!m_sessions.acting(s, id, acting_))
        return;
    const CloudUser* user = acting_ ? &*acting_ : nullptr;
    const QJsonValue lid = req.value(QStringLiteral("listener"));
    if (!lid.isDouble())
        return m_sessions.fail(s, id, cloudwire::malformed(QStringLiteral("listener")));
    // Truncated from a JSON double, so 3.7 becomes 3. The same id later names this listener to
    // watch() and to the errors.
    const qint64 listenerId = qint64(lid.toDouble());
    const auto held = m_listeners.find(s.socket.data());
    const bool replacing = held != m_listeners.end() && held->second.count(listenerId) > 0;
    if (std::optional<CloudError> e = m_limits.admitListener(held == m_listeners.end() ? 0 : qsizetype(held->second.size()), replacing))
        return m_sessions.fail(s, id, *e);
    const QJsonValue resume = req.value(QStringLiteral("resume"));
    if (resume.isObject())
        if (std::optional<CloudError> e = m_limits.admitResume(resume.toObject().value(QStringLiteral("ids")).toArray().size()))
            return m_sessions.fail(s, id, *e);
    CloudResult<CloudQuery> q = cloudwire::decodeQuery(req.value(QStringLiteral("query")));
    if (!q)
        return m_sessions.fail(s, id, q.error());
    // Checked by the login address alone, with no read on this thread: a listener by a contact
    // address is refused (the application listens by user id).
    if (user && !cloudrules::canQuery(*user, q.value(), {}))
        return m_sessions.fail(s, id, cloudrules::permissionDenied());
    Listener l;
    l.query = q.value();
    l.parent = q->collection().path();
    // A resume carries the position the client had reached and the ids it holds. Their raw bytes
    // are left empty, so evaluate() reports each id that still matches as modified instead of
    // skipping it.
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
    const int maxDocuments = m_limits.maxQueryDocuments();
    // m_listensRunning counts starts in flight. pump() only sets m_pumpWaiting while this count is
    // above zero, and the last start to finish reschedules the pump.
    m_sessions.hold(s);
    ++m_listensRunning;
    // The worker gets its own PgDocStore and works on copies: the moved listener and the acting
    // user. It never touches the session.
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
        // The session is looked up again by socket, because the connection may have closed while
        // the start ran.
        ServerSession* s = m_sessions.sessionOf(socket);
        if (!s)
            return;
        if (!started.changes) {
            m_sessions.fail(*s, id, started.changes.error());
        } else if (listenerUser(*s) != user) {
            // Signed out or in as someone else meanwhile: nothing of that view goes on.
            m_sessions.fail(*s, id, cloudrules::permissionDenied());
        } else {
            m_sessions.reply(*s, id);
            Listener& live = watch(*s, listenerId, std::move(started.listener));
            // A fresh listen always gets a first snapshot, even an empty one. A resume sends one
            // only when something changed since its position.
            if (!resuming || !started.changes->isEmpty())
                deliver(*s, listenerId, live, started.changes.value());
        }
        // Pairs with the hold() taken before the start.
        m_sessions.release(*s);
    });
}

// Returns the changes the client must receive first. On success the listener's position becomes
// the log's end as this transaction saw it, which is where the pump takes over. Each error path
// rolls back before returning.
CloudResult<QJsonArray> ServerListeners::startListener(PgDocStore& docs, const CloudUser* user, Listener& l, bool resuming, int maxDocuments)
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
        // When no set comes back, the range cannot be answered from the log. The resume then
        // compares the query's whole result instead.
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
    // Documents already read by allIds are reused by evaluate, so each one is loaded only once.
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
    // Committed even when evaluate failed: the transaction is read-only, so the commit only ends
    // its snapshot.
    pg.run("COMMIT");
    l.position = latest;
    return changes;
}

// m_watching indexes listeners by collection path, which is how pump() finds the listeners of a
// changed collection. m_listeners holds the listener itself, per socket and id.
ServerListeners::Listener& ServerListeners::watch(ServerSession& s, qint64 listenerId, Listener l)
{
    unwatch(s, listenerId); // a listen with an id in use replaces that listener
    m_watching.add(l.parent, s.socket.data(), listenerId);
    return m_listeners[s.socket.data()].insert_or_assign(listenerId, std::move(l)).first->second;
}

void ServerListeners::unwatch(ServerSession& s, qint64 listenerId)
{
    auto ls = m_listeners.find(s.socket.data());
    if (ls == m_listeners.end())
        return;
    auto it = ls->second.find(listenerId);
    if (it == ls->second.end())
        return;
    m_watching.remove(it->second.parent, s.socket.data(), listenerId);
    ls->second.erase(it);
    if (ls->second.empty())
        m_listeners.erase(ls);
}

// Drops every listener of the connection without sending anything, unlike endAll.
void ServerListeners::unwatchAll(ServerSession& s)
{
    auto ls = m_listeners.find(s.socket.data());
    if (ls == m_listeners.end())
        return;
    for (const auto& [lid, l] : ls->second)
        m_watching.remove(l.parent, s.socket.data(), lid);
    m_listeners.erase(ls);
}

void ServerListeners::endAll(ServerSession& s, const CloudError& error)
{
    auto ls = m_listeners.find(s.socket.data());
    if (ls == m_listeners.end())
        return;
    // The ids are copied first because endListener erases from the same map, which would
    // invalidate a loop over it.
    QList<qint64> ids;
    for (const auto& [lid, l] : ls->second)
        ids << lid;
    for (qint64 lid : ids)
        endListener(s, lid, error);
}

// Only signed-in sessions holding listeners are checked, with accessExpires compared in
// microseconds. Signed-out and administrative sessions are never ended here.
void ServerListeners::endExpired()
{
    const qint64 now = serverclock::nowMicros();
    m_sessions.forEach([&](ServerSession& s) {
        if (!s.account || !m_listeners.count(s.socket.data()) || now <= s.accessExpires)
            return;
        endAll(s, expiredError());
    });
}

// An account gives its user, and a signed-out non-administrator gets an empty CloudUser that the
// rules refuse. An administrator gets no value, which evaluate takes as reading without rules.
std::optional<CloudUser> ServerListeners::listenerUser(const ServerSession& s)
{
    if (s.account)
        return CloudUser(s.account->uid, s.account->verifiedEmail(), s.account->displayName);
    if (!s.admin)
        return CloudUser(); // signed out: the rules refuse everything
    return std::nullopt;
}

// The function works on a copy of known, so a failure part way through leaves the listener
// unchanged. The ids are sorted, so the changes come in a stable order. Example: known holds {a:
// r1, b: r2} and the ids are {a, b, c}. If a still holds r1 it is skipped; if b no longer matches
// it is reported removed; if c matches it is reported added.
CloudResult<QJsonArray> ServerListeners::evaluate(PgDocStore& docs, const CloudUser* user, Listener& l, const QSet<QString>& ids,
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
        // Missing or damaged documents count as not matching, so one that was held is reported
        // removed.
        const bool match = st.exists && !st.damaged && l.query.matches(st.data);
        auto was = known.find(docId);
        if (match) {
            // An empty raw value in known means the content is unknown, as for a resumed id, so it
            // is never taken as unchanged.
            if (was != known.end() && !was.value().isEmpty() && was.value() == st.raw)
                continue;
            std::optional<CloudMap> view = st.data;
            if (user) {
                if (!reader)
                    reader = docs.reader();
                view = cloudrules::queryView(*user, l.query, docId, st.data, *reader);
            }
            // A single document hidden by the rules fails the whole evaluation, not just that
            // entry.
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

// Returns the query's matches, at most maxDocuments of them, plus every id the listener holds. Ids
// that stopped matching can then be reported removed.
CloudResult<QSet<QString>> ServerListeners::allIds(PgDocStore& docs, const Listener& l, int maxDocuments,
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

void ServerListeners::deliver(ServerSession& s, qint64 listenerId, Listener& l, const QJsonArray& changes)
{
    m_metrics.add(QStringLiteral("brelvo_snapshots_delivered_total"));
    m_metrics.add(QStringLiteral("brelvo_changes_delivered_total"), QString(), quint64(changes.size()));
    m_sessions.send(s, {{QStringLiteral("type"), QStringLiteral("snapshot")},
                        {QStringLiteral("listener"), double(listenerId)},
                        {QStringLiteral("position"), double(l.position)},
                        {QStringLiteral("changes"), changes}});
}

void ServerListeners::endListener(ServerSession& s, qint64 listenerId, const CloudError& error)
{
    unwatch(s, listenerId);
    m_sessions.send(s, {{QStringLiteral("type"), QStringLiteral("listener_error")},
                        {QStringLiteral("listener"), double(listenerId)},
                        {QStringLiteral("error"), cloudwire::encodeError(error)}});
}

// The old notifier is disabled at once and freed later by the event loop, not deleted in place.
void ServerListeners::watchNotices()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    // With no socket, the link is down and no notifier exists until relinked calls this again.
    if (m_pg.socket() < 0)
        return;
    m_notifier = new QSocketNotifier(m_pg.socket(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ServerListeners::takeNotices);
}

void ServerListeners::takeNotices()
{
    const QList<PgNotice> notices = m_pg.takeNotifications();
    // A link that broke stays readable: the fallback pump makes a new one, and a new watch.
    if (!m_pg.connected() && m_notifier)
        m_notifier->setEnabled(false);
    bool behind = false;
    for (const PgNotice& n : notices) {
        if (n.channel == QLatin1String(kSessionsChannel)) {
            if (sessionEnded)
                sessionEnded(n.payload);
            continue;
        }
        bool ok = false;
        const qint64 position = n.payload.toLongLong(&ok);
        // An unparseable payload also counts as behind, so the pump runs rather than risk missing
        // a change.
        behind = behind || !ok || position > m_pumped;
    }
    if (!notices.isEmpty())
        m_metrics.add(QStringLiteral("brelvo_notices_received_total"), QString(), quint64(notices.size()));
    if (behind)
        schedulePump();
}

void ServerListeners::schedulePump()
{
    if (m_pumpScheduled)
        return;
    m_pumpScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_pumpScheduled = false;
        pump();
    });
}

// Returns false only when the pump must stop for now: the full read failed, or evaluate found the
// database unavailable. Neither l.position nor m_pumped moves, so the batch is read again. Other
// errors are queued in `errors`, and that listener's position is not advanced.
bool ServerListeners::pumpListener(ServerSession& s, qint64 lid, Listener& l, const ChangeGroup* group, bool full, qint64 last,
                               QHash<QString, cloudplan::Stored>& cache, QList<std::pair<qint64, CloudError>>& errors)
{
    // Where it stands: every change up to m_pumped reached it, or meant nothing to it.
    const qint64 at = std::max(l.position, m_pumped);
    // There is nothing to do when no change touched its collection and no full compare is asked
    // for. The same holds when the listener already stands at or past the batch's end, as one
    // started after the pump does.
    if ((!group && !full) || at >= last)
        return true;
    QSet<QString> ids;
    qint64 newest = 0; // when the newest change it gets was written
    if (full) {
        CloudResult<QSet<QString>> all = allIds(m_docs, l, m_limits.maxQueryDocuments(), nullptr);
        if (!all)
            return false;
        ids = std::move(all.value());
    } else {
        // Only entries past `at` are taken. Example: with at 120, a group holding a at 118 and b
        // at 125 yields just b.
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
                              std::max<qint64>(0, serverclock::nowMicros() - newest) / 1e6);
    }
    return true;
}

void ServerListeners::pump()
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
        // A gap before the first change read is not proof of trimming on its own. positions()
        // tells whether the oldest entry still kept lies past m_pumped + 1.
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
            // A later change to the same document overwrites the earlier one, so each id keeps
            // only its newest position. last ends at the last row's position.
            byParent[c.parent][c.id] = {c.position, c.at};
            last = c.position;
        }
        QHash<QString, cloudplan::Stored> cache;
        // Listeners that end, by connection; ended once every delivery of this batch is out.
        std::map<QWebSocket*, QList<std::pair<qint64, CloudError>>> errors;
        if (trimmed) {
            for (auto& [socket, listeners] : m_listeners) {
                ServerSession* session = m_sessions.find(socket);
                if (!session)
                    continue;
                for (auto& [lid, l] : listeners) {
                    auto group = byParent.constFind(l.parent);
                    // Example: m_pumped 100, a listener at 90 and oldestKept 150 give 101 < 150,
                    // so that listener compares in full. A listener at 149 gives 150, which is not
                    // less, so it uses its group only.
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
                    ServerSession* s = m_sessions.find(socket);
                    Listener* l = nullptr;
                    if (auto ls = m_listeners.find(socket); s && ls != m_listeners.end())
                        if (auto it = ls->second.find(lid); it != ls->second.end() && it->second.parent == group.key())
                            l = &it->second;
                    if (!l) {
                        // An index entry with no matching live listener is pruned here.
                        m_watching.remove(group.key(), socket, lid); // gone without telling: never served again
                        continue;
                    }
                    if (!pumpListener(*s, lid, *l, &group.value(), false, last, cache, errors[socket]))
                        return;
                }
            }
        }
        // Listeners are ended only after every delivery, because endListener erases from
        // m_listeners while the loops above are still iterating it.
        for (const auto& [socket, ended] : errors) {
            ServerSession* s = m_sessions.find(socket);
            if (!s)
                continue;
            for (const auto& [lid, error] : ended)
                endListener(*s, lid, error);
        }
        // m_pumped advances only when the whole batch went through. An early return above leaves
        // it unchanged, so the same batch is re-read, and listeners already at `last` skip it
        // through `at`.
        m_pumped = last;
        // A short batch means the log's end was reached.
        if (changes->size() < kPumpBatch)
            return;
    }
}
