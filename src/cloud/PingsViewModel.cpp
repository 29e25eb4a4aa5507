/*
 * Keeps the list of today's incoming pings for the signed-in user. A SignedInListener feeds three
 * callbacks: setIsLoading, setErrorMessage and showPings. Its query is built from the user's uid
 * when listening starts. Each snapshot replaces m_pings wholesale. deletePing and clearAllPings
 * only write to the store; neither edits m_pings, so the list changes only when the listener
 * delivers the next snapshot.
 */
#include "cloud/PingsViewModel.h"

#include "platform/auth/AuthService.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/cloud/IncomingPingsCollection.h"

#include <QPointer>

#include <algorithm>

PingsViewModel::PingsViewModel(QObject* parent) : PingsViewModel(Environment{}, parent) {}

// The callbacks capture this; the destructor stops the listener so none can run afterwards.
PingsViewModel::PingsViewModel(Environment env, QObject* parent)
    : QObject(parent),
      m_env(std::move(env)),
      m_listener({[this](bool loading) { setIsLoading(loading); },
                  [this](const QString& text) { setErrorMessage(text); },
                  [this](const QList<CloudDocumentSnapshot>& documents) { showPings(documents); }})
{
    if (!m_env.db)
        m_env.db = CloudStore::shared();
    if (!m_env.auth)
        m_env.auth = AuthService::shared();
    // now can be injected, which fixes "today" and the fallback timestamp to a chosen moment.
    if (!m_env.now)
        m_env.now = [] { return QDateTime::currentDateTime(); };
}

PingsViewModel::~PingsViewModel()
{
    stopListening();
}

void PingsViewModel::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void PingsViewModel::setErrorMessage(const QString& text)
{
    // Emits even when the text is unchanged, so repeating the same error still notifies.
    m_errorMessage = text;
    emit errorMessageChanged();
}

QDateTime PingsViewModel::startOfToday() const
{
    // Example: at 14:30 local time this gives 00:00 of the same local day.
    return m_env.now().toLocalTime().date().startOfDay();
}

Ping PingsViewModel::makePing(const CloudDocumentSnapshot& document, const QDateTime& now)
{
    const IncomingPingDocument read = IncomingPingDocument::readByPingsList(document.data());
    Ping p;
    p.id = document.documentId();
    p.message = read.message;
    p.senderId = read.senderId;
    p.senderName = read.senderName;
    // A document without a timestamp takes the caller's now, so it sorts as the newest.
    p.timestamp = read.timestamp ? read.timestamp->toDateTime() : now;
    p.read = read.read;
    p.isUrgent = read.isUrgent;
    return p;
}

QList<Ping> PingsViewModel::todayPings() const
{
    // The listener's lower bound is fixed when listening starts, so this filter is applied again
    // here. After midnight, yesterday's pings drop out of the result even though the snapshot
    // still holds them.
    const QDateTime start = startOfToday();
    QList<Ping> today;
    for (const Ping& p : m_pings)
        if (p.timestamp >= start)
            today.append(p);
    // Newest first; the sort is stable, so pings with equal timestamps keep the snapshot's order.
    std::stable_sort(today.begin(), today.end(), [](const Ping& a, const Ping& b) { return a.timestamp > b.timestamp; });
    return today;
}

void PingsViewModel::startListening()
{
    m_listener.start(
        m_env.db, m_env.auth,
        [this](const QString& uid) {
            const CloudTimestamp start = CloudTimestamp::fromDateTime(startOfToday()); // fixed for this listener
            return IncomingPingsCollection::of(uid)
                .whereGreaterThanOrEqualTo(IncomingPingsCollection::kTimestamp, start)
                .orderByDescending(IncomingPingsCollection::kTimestamp);
        },
        this);
}

void PingsViewModel::showPings(const QList<CloudDocumentSnapshot>& documents)
{
    // One now is shared by every document of the snapshot, so all missing timestamps get the same
    // value.
    const QDateTime now = m_env.now();
    QList<Ping> list;
    for (const CloudDocumentSnapshot& doc : documents)
        list.append(makePing(doc, now));
    m_pings = list;
    emit pingsChanged();
}

void PingsViewModel::stopListening()
{
    m_listener.stop();
}

QCoro::Task<> PingsViewModel::deletePing(Ping ping)
{
    const std::optional<User> user = m_env.auth->currentUser();
    // Without a signed-in user or a document id there is no path to delete, so only the error is
    // set.
    if (!user || !ping.id) {
        setErrorMessage(QStringLiteral("Invalid ping"));
        co_return;
    }
    QPointer<PingsViewModel> self(this);
    auto deleting = m_env.db->deleteDocument(IncomingPingsCollection::of(user->uid).document(*ping.id));
    const CloudResult<void> deleted = co_await std::move(deleting);
    // A failure is reported only while the object still exists.
    if (self && !deleted)
        setErrorMessage(QStringLiteral("Failed to delete ping: ") + deleted.error().localizedDescription());
}

QCoro::Task<> PingsViewModel::clearAllPings()
{
    const std::optional<User> user = m_env.auth->currentUser();
    if (!user) {
        setErrorMessage(QStringLiteral("Not logged in"));
        co_return;
    }
    setIsLoading(true);
    const CloudCollectionRef pings = IncomingPingsCollection::of(user->uid);
    QStringList ids;
    // Only today's pings that have an id are cleared, based on the list from the last snapshot.
    for (const Ping& p : todayPings())
        if (p.id)
            ids.append(*p.id);
    QPointer<PingsViewModel> self(this);
    // In batches the store takes (at most kClearBatch writes each); what a batch deleted stays
    // deleted when a later one fails.
    for (qsizetype done = 0; done < ids.size();) {
        CloudWriteBatch batch;
        // Example with a batch size of 500: 1200 ids go as batches of 500, 500 and 200.
        const qsizetype end = qMin(ids.size(), done + kClearBatch);
        for (qsizetype i = done; i < end; ++i)
            batch.deleteDocument(pings.document(ids[i]));
        auto committing = m_env.db->commit(batch);
        const CloudResult<void> committed = co_await std::move(committing);
        // If the object is gone, nothing more is committed and no state is touched.
        if (!self)
            co_return;
        if (!committed) {
            setIsLoading(false);
            // left counts the failed batch and all later ones. Example: 1200 ids with the second
            // batch of 500 failing leaves 700.
            const qsizetype left = ids.size() - done;
            setErrorMessage(QStringLiteral("Failed to clear pings: ") + committed.error().localizedDescription()
                            + QStringLiteral(" (") + QString::number(left)
                            + (left == 1 ? QStringLiteral(" ping left)") : QStringLiteral(" pings left)")));
            co_return;
        }
        done = end;
    }
    setIsLoading(false);
}
