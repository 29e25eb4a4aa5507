// The listeners of SqliteCloudWorker: each brought up to date after a commit, from the change
// log where it can and by reading its query again where it cannot, its result diffed against
// the last one, and a change of user checked against what each already shows.
#include "platform/cloud/SqliteCloudWorker.h"

#include "platform/cloud/CloudRules.h"
#include "platform/cloud/CloudTrace.h"

#include <algorithm>

// Ends each listener the new user may not keep. The query as a whole must still be allowed, and
// every document the listener currently shows must still pass the read rules for that user. Each
// listener that fails gets one permission error. The rest are brought up to date by the sync that
// follows.
void SqliteCloudWorker::setUser(const CloudUser& user)
{
    if (user == m_user)
        return;
    m_user = user;
    QList<quint64> ended;
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        const ListenerState& l = it.value();
        if (!l.initialized)
            continue; // its first run comes with the next sync
        bool allowed = cloudrules::canQuery(m_user, l.query, m_engine.reader().load);
        for (qsizetype i = 0; allowed && i < l.docs.size(); ++i)
            allowed = readable(l, l.docs[i].documentId(), l.docs[i].data());
        if (!allowed)
            ended << it.key();
    }
    // Listeners are removed after the loop, because removing from the hash while iterating it
    // would invalidate the iterator.
    for (quint64 id : ended) {
        m_listeners.remove(id);
        m_deliver(id, CloudResult<CloudQuerySnapshot>(cloudrules::permissionDenied()));
    }
    // This runs even when no listener ended, so listeners that are not yet initialized get their
    // first result under the new user.
    sync();
}

void SqliteCloudWorker::addListener(quint64 id, const CloudQuery& query)
{
    ListenerState l;
    l.query = query;
    l.parent = query.collection().path();
    // A new listener starts uninitialized, so the sync below runs its query in full and delivers
    // its first result.
    m_listeners.insert(id, std::move(l));
    sync();
}

void SqliteCloudWorker::sync()
{
    // This is stamped before any early return, so a sync that had nothing to do still counts as a
    // check.
    m_lastCheck = std::chrono::steady_clock::now();
    if (m_listeners.isEmpty() || !m_engine.isOpen())
        return;
    // The change log and the documents are read inside one read transaction. If it cannot begin,
    // m_seq stays where it is and the next sync covers the same changes.
    if (!m_engine.beginRead())
        return;
    m_dataVersion = m_engine.dataVersion();
    CloudResult<qint64> latest = m_engine.latestChange();
    if (!latest) {
        m_engine.endRead();
        return;
    }
    // When the newest sequence is below the last one seen, the log cannot be followed. The first
    // sync has nothing to follow from. Both cases run every query again; for example, m_seq 40
    // with latest 12 gives a full rerun.
    bool full = latest.value() < m_seq || !m_anySynced;
    QHash<QString, QSet<QString>> changed; // collection -> ids
    // With latest equal to m_seq, nothing changed, and only uninitialized listeners run below.
    if (!full && latest.value() > m_seq) {
        std::optional<QList<SqliteCloudEngine::Change>> changes = m_engine.changesSince(m_seq, latest.value());
        // A stretch of the log that is missing or has holes falls back to rerunning every query.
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
        // nullopt means there is nothing to deliver: either the listener's collection saw no
        // change, or the diff came out empty.
        if (!out)
            continue;
        // An error is still delivered once, and then the listener is dropped.
        if (!out->ok())
            ended << it.key();
        cloudtrace::mark(cloudtrace::Step::Queued);
        m_deliver(it.key(), std::move(*out));
    }
    for (quint64 id : ended)
        m_listeners.remove(id);
    m_engine.endRead();
    // m_seq advances even past listeners that errored, since those have been removed.
    m_seq = latest.value();
    m_anySynced = true;
}

// What the listener's user sees of a matching document; nullopt: refused.
std::optional<CloudMap> SqliteCloudWorker::shown(const ListenerState& l, const QString& id, const CloudMap& data)
{
    return cloudrules::queryView(m_user, l.query, id, data, m_engine.reader());
}

bool SqliteCloudWorker::readable(const ListenerState& l, const QString& id, const CloudMap& data)
{
    return shown(l, id, data).has_value();
}

std::optional<CloudResult<CloudQuerySnapshot>> SqliteCloudWorker::rerun(ListenerState& l)
{
    using R = CloudResult<CloudQuerySnapshot>;
    // Checks come in order: the query's own error, then the rule on the query as a whole, then the
    // rule on each document. Any refused document ends the listener instead of being left out.
    if (auto err = l.query.error())
        return R(*err);
    if (!cloudrules::canQuery(m_user, l.query, m_engine.reader().load))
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
    // The full result is diffed against the previous one. For a listener not yet initialized,
    // everything counts as added and the result goes out even when empty.
    return finish(l, std::move(docs), std::move(nextRaw), !l.initialized);
}

// Applies the changed documents to the current result; cost grows with the changes, not
// with the size of the result.
std::optional<CloudResult<CloudQuerySnapshot>> SqliteCloudWorker::apply(ListenerState& l, const QSet<QString>& ids)
{
    using R = CloudResult<CloudQuerySnapshot>;
    // This is the same order that sortForQuery uses, so the binary search below finds the place
    // that the already sorted result expects.
    const auto less = SqliteCloudEngine::queryOrder(l.query);
    QList<CloudDocumentChange> changes;
    for (const QString& id : ids) {
        auto loaded = m_engine.load(l.parent, id);
        if (!loaded)
            return R(loaded.error());
        qsizetype oldIdx = -1;
        // The scan runs only when the id is in the raw map, that is, currently shown; otherwise
        // oldIdx stays -1.
        for (qsizetype i = 0; l.raw.contains(id) && i < l.docs.size(); ++i) {
            if (l.docs[i].reference().id() == id) {
                oldIdx = i;
                break;
            }
        }
        // A deleted or damaged document counts as not matching, so it leaves the result.
        const bool match = loaded->exists && !loaded->damaged && l.query.matches(loaded->data);
        if (match) {
            // If the stored bytes match what is already shown, there is nothing to report.
            if (oldIdx >= 0 && l.raw.value(id) == loaded->raw)
                continue;
            std::optional<CloudMap> view = shown(l, id, loaded->data);
            if (!view)
                return R(cloudrules::permissionDenied());
            CloudDocumentSnapshot snap(l.query.collection().document(id), *view);
            // The old entry comes out before the search, so newIdx is a position in the list
            // without it. Example: in [a, b, c], b moving last gives oldIdx 1, then [a, c], then
            // newIdx 2.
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
    // No changed id touched this listener's result.
    if (changes.isEmpty())
        return std::nullopt;
    return R(CloudQuerySnapshot(l.docs, std::move(changes)));
}

// Diffs against the previous result; a result that did not change gives an empty change
// list, which the caller drops (except for the first delivery).
std::optional<CloudResult<CloudQuerySnapshot>> SqliteCloudWorker::finish(ListenerState& l, QList<CloudDocumentSnapshot> docs,
                                                                         QHash<QString, QByteArray> nextRaw, bool first)
{
    QList<CloudDocumentChange> changes;
    // Maps each previously shown id to its old position.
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
            // Modified is decided by the stored bytes, not by the view the user is shown.
            if (l.raw.value(id) != nextRaw.value(id))
                changes.append(CloudDocumentChange{CloudDocumentChange::Type::Modified, docs[i], it.value(), i});
            // A moved id alone makes the result go out, even with an empty change list. Example:
            // [a, b] becoming [b, a] with the same bytes.
            if (it.value() != i)
                orderChanged = true;
        }
    }
    // On the first delivery the old list is not diffed, so no Removed entries are made.
    if (!first) {
        for (int i = 0; i < l.docs.size(); ++i)
            if (!present.contains(l.docs[i].documentId()))
                changes.append(CloudDocumentChange{CloudDocumentChange::Type::Removed, l.docs[i], i, -1});
    }
    const bool deliver = first || !changes.isEmpty() || orderChanged;
    // State is replaced whether or not anything is delivered, so the next diff starts from this
    // result.
    l.docs = docs;
    l.raw = std::move(nextRaw);
    l.initialized = true;
    if (!deliver)
        return std::nullopt;
    return CloudResult<CloudQuerySnapshot>(CloudQuerySnapshot(std::move(docs), std::move(changes)));
}
