/*
 * Receives the signed-in user's pings from two channels and passes each one on at most once. Cloud
 * pings come from a snapshot listener on unread incoming-ping documents: a ping is dropped if too
 * old or already seen, otherwise delivered, and in both cases marked read in batches. LAN pings
 * arrive through the local link callback, and the sender's name is read from the users collection
 * using a per-sender cache, a short hold until the first read answers, and retry limits. deliver
 * drops silent pings and pings under the do-not-disturb setting, queues them while focus
 * protection says so, and otherwise shows a flash.
 */
#include "arrival/IncomingMessageListener.h"

#include "arrival/FlashPanelManager.h"
#include "arrival/FocusProtectionManager.h"
#include "arrival/PingQueueManager.h"
#include "lan/LANKeptFriends.h"
#include "lan/LocalPingLink.h"
#include "model/UserPreferences.h"
#include "platform/auth/AuthService.h"
#include "platform/cloud/CloudClock.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/cloud/IncomingPingsCollection.h"
#include "platform/log/Log.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

// The received line, the text cut to its first kLoggedTextChars characters (a pair never
// split), then "…" and its length: a long ping costs the log no more than a short one.
QString receivedLine(const QString& channel, PingRequest ping)
{
    const qsizetype max = IncomingMessageListener::kLoggedTextChars;
    if (ping.message.size() > max) {
        const qsizetype length = ping.message.size();
        // If the character at the limit is a low surrogate, the cut moves back one. Example with
        // limit N: a pair at indexes N-1 and N is dropped whole, and N-1 characters are kept.
        const qsizetype cut = ping.message[max].isLowSurrogate() ? max - 1 : max;
        ping.message = ping.message.left(cut) + QStringLiteral("\u2026 (") + QString::number(length)
            + QStringLiteral(" characters)");
    }
    // The sender name is only shortened with an ellipsis; no length is appended.
    const QString name = ping.senderName.size() > max ? ping.senderName.left(max) + QStringLiteral("\u2026")
                                                      : ping.senderName;
    return QStringLiteral("IncomingMessageListener: Received ") + channel + QStringLiteral(" ping from ") + name
        + QStringLiteral(": ") + ping.logText();
}

void logRepeat(const QString& pingId, const QString& senderId, const QString& channel)
{
    logLine(QStringLiteral("IncomingMessageListener: Ping ") + pingId + QStringLiteral(" from ") + senderId
            + QStringLiteral(" already received, not shown again (") + channel + QLatin1Char(')'));
}

} // namespace

// Each callback reaches a shared service through its shared() accessor on every call. The
// constructor takes any Environment instead.
IncomingMessageListener::Environment IncomingMessageListener::systemEnvironment()
{
    Environment env;
    env.db = CloudStore::shared();
    env.currentUserId = [] { return AuthService::shared()->currentUserId(); };
    env.dndEnabled = [] { return UserPreferences::shared()->dndEnabled(); };
    env.shouldQueue = [] { return FocusProtectionManager::shared()->shouldQueue(); };
    env.enqueue = [](const QueuedPing& ping) { PingQueueManager::shared()->enqueue(ping); };
    env.showFlash = [](const QString& message, const QString& senderName, bool isUrgent, PingEffect effect,
                       std::optional<double> duration) {
        FlashPanelManager::shared()->show(message, senderName, isUrgent, effect, duration);
    };
    env.localLink = [] { return LocalPingLink::shared(); };
    env.kept = LANKeptFriends::shared();
    env.now = [] { return cloudclock::now(); };
    env.prepareFlash = [] { FlashPanelManager::shared()->prepareSoon(); };
    return env;
}

IncomingMessageListener* IncomingMessageListener::shared()
{
    static IncomingMessageListener* listener = new IncomingMessageListener(systemEnvironment());
    return listener;
}

IncomingMessageListener::IncomingMessageListener(Environment env, QObject* parent)
    : QObject(parent), m_env(std::move(env))
{
    // m_clock is the steady base for steadyMs, which spaces name retries and refreshes. now
    // defaults to the cloud clock, so the age check always has a time.
    m_clock.start();
    if (!m_env.now)
        m_env.now = [] { return cloudclock::now(); };
}

IncomingMessageListener::~IncomingMessageListener()
{
    // Clears the link's callback only if listening began, so a link used by nothing else is left
    // alone.
    if (m_listener)
        m_listener->remove();
    if (m_isListening && m_env.localLink)
        if (LocalPingLink* link = m_env.localLink())
            link->setOnMessageReceived({});
}

void IncomingMessageListener::startListening()
{
    const std::optional<QString> userId = m_env.currentUserId ? m_env.currentUserId() : std::nullopt;
    // Without a signed-in user nothing changes, not even a listener that is already running.
    if (!userId || userId->isEmpty()) {
        logLine(QStringLiteral("IncomingMessageListener: No user logged in"));
        return;
    }
    // A restart first tears down the old listeners. Clearing the names and bumping
    // m_namesGeneration makes the previous session's pending name reads and wait timers ignore
    // their results.
    stopListening();
    m_names.clear();
    ++m_namesGeneration;
    if (m_env.kept)
        m_env.kept->setOwner(*userId);
    listen(*userId);
    if (LocalPingLink* link = m_env.localLink ? m_env.localLink() : nullptr) {
        QPointer<IncomingMessageListener> self(this);
        // The QPointer makes a LAN message that arrives after destruction do nothing.
        link->setOnMessageReceived([self](const LANMessage& message, const QString&) {
            if (self)
                self->handleLANMessage(message);
        });
    }
    setListening(true);
    logLine(QStringLiteral("IncomingMessageListener: Started listening for user ") + *userId);
    if (m_env.prepareFlash) {
        // Once per process, a while after start-up, off the path of any flash.
        auto prepare = std::move(m_env.prepareFlash);
        m_env.prepareFlash = {};
        prepare();
    }
}

void IncomingMessageListener::stopListening()
{
    if (m_listener)
        m_listener->remove();
    m_listener.reset();
    if (LocalPingLink* link = m_env.localLink ? m_env.localLink() : nullptr)
        link->setOnMessageReceived({});
    setListening(false);
    logLine(QStringLiteral("IncomingMessageListener: Stopped listening"));
}

void IncomingMessageListener::listen(const QString& userId)
{
    // Only unread documents are watched, and only Added changes are acted on. Marking a document
    // read takes it out of this query.
    const CloudQuery query = IncomingPingsCollection::of(userId).whereEqualTo(IncomingPingsCollection::kRead, false);
    QPointer<IncomingMessageListener> self(this);
    m_listener = m_env.db->addSnapshotListener(
        query,
        [self](const CloudResult<CloudQuerySnapshot>& result) {
            if (!self)
                return;
            if (!result) {
                logLine(QStringLiteral("IncomingMessageListener Firebase error: ")
                        + result.error().localizedDescription());
                return;
            }
            for (const CloudDocumentChange& change : result->documentChanges()) {
                // self is checked again for each change, so handling one change that destroys the
                // listener ends the loop.
                if (!self)
                    return;
                if (change.type == CloudDocumentChange::Type::Added)
                    self->handlePingDocument(change.document);
            }
        },
        this);
}

void IncomingMessageListener::handlePingDocument(const CloudDocumentSnapshot& document)
{
    if (!document.exists())
        return;
    const IncomingPingDocument read = IncomingPingDocument::readByListener(document.data());
    if (read.timestamp) {
        // The age is the cloud clock minus the document's timestamp. Anything older than
        // kMaxAgeMicros is marked read without being shown, and a document with no timestamp is
        // never too old.
        const qint64 age = m_env.now().microsSinceEpoch() - read.timestamp->microsSinceEpoch();
        if (age > kMaxAgeMicros) {
            markAsRead(document.documentId());
            return;
        }
    }
    // The flags as the document has them: an urgent and silent ping stays both.
    const PingRequest ping{read.pingId,   read.message,  read.isUrgent,
                           read.isSilent, PingEffects::fromRawValue(read.effect).value_or(PingEffect::none),
                           read.senderId, read.senderName};
    // firstArrival is shared with the LAN path, so one sender and ping id arriving by both
    // channels is shown once. Repeats are still marked read so they leave the query.
    if (!m_arrived.firstArrival(ping.senderId, ping.pingId)) {
        logRepeat(ping.pingId, ping.senderId, QStringLiteral("Firebase"));
        markAsRead(document.documentId());
        return;
    }
    logLine(receivedLine(QStringLiteral("Firebase"), ping));
    deliver(ping, QueuedPing::PingSource::firebase);
    markAsRead(document.documentId());
}

void IncomingMessageListener::markAsRead(const QString& documentId)
{
    const std::optional<QString> userId = m_env.currentUserId ? m_env.currentUserId() : std::nullopt;
    if (!userId || userId->isEmpty())
        return;
    // A user switch drops the ids queued for the previous user, because they belong to that user's
    // collection.
    if (m_markingFor != *userId) {
        m_toMark.clear();
        m_markingFor = *userId;
    }
    m_toMark.append(documentId);
    // While a drain is running, new ids join its queue instead of starting a second drain.
    if (m_marking)
        return;
    m_marking = true;
    // After this turn of the event loop: a first snapshot's stale pings go together.
    QTimer::singleShot(0, this, [this] { markQueued(); });
}

QCoro::Task<> IncomingMessageListener::markQueued()
{
    QPointer<IncomingMessageListener> self(this);
    while (!m_toMark.isEmpty()) {
        // The collection is looked up on each round, so after a user switch the remaining batches
        // go to the new user.
        const CloudCollectionRef pings = IncomingPingsCollection::of(m_markingFor);
        CloudWriteBatch batch;
        // n ids go out in ceil(n / kMarkBatch) commits, awaited one after another.
        const QStringList ids = m_toMark.mid(0, kMarkBatch);
        m_toMark.remove(0, ids.size());
        for (const QString& id : ids)
            batch.updateData(pings.document(id), CloudMap{{IncomingPingsCollection::kRead, true}});
        auto committing = m_env.db->commit(batch);
        const CloudResult<void> result = co_await std::move(committing);
        if (!self)
            co_return;
        // A failed commit is only logged, and its ids are not queued again.
        if (!result)
            logLine(QStringLiteral("Error marking message as read: ") + result.error().localizedDescription());
    }
    m_marking = false;
}

void IncomingMessageListener::handleLANMessage(const LANMessage& message)
{
    const LANMessage::MessagePayload::PingContent* content = message.payload.asPingContent();
    // Only ping payloads are handled; other LAN messages are ignored here.
    if (!content)
        return;
    const PingRequest ping{content->pingId, content->message, content->isUrgent, content->isSilent,
                           content->effect, message.senderId, message.senderName};
    // Taken when it arrives, so a cloud copy coming while the name is read is known.
    if (!m_arrived.firstArrival(ping.senderId, ping.pingId)) {
        logRepeat(ping.pingId, ping.senderId, QStringLiteral("LAN"));
        return;
    }
    // The name shown is the friend's own, as the friends list has it (their users document);
    // what the frame says stands only for someone whose name is not known at all.
    if (!m_env.db) {
        deliverLAN(ping, ping.senderName);
        return;
    }
    // operator[] creates the cache entry the first time a sender is seen.
    SenderName& entry = m_names[ping.senderId];
    // A friend's name as last read, kept across restarts: it stands while the cloud is away.
    if (entry.name.isEmpty() && m_env.kept)
        entry.name = m_env.kept->name(ping.senderId);
    // refreshName may start a read before the decision below, so a first ping from an unknown
    // sender finds entry.reading set and can wait.
    refreshName(ping.senderId, entry);
    if (!entry.name.isEmpty()) {
        deliverLAN(ping, entry.name);
        return;
    }
    // Not known yet: a first read is under way (or was just answered without a name).
    if (!entry.reading || entry.waitOver || entry.waiting.size() >= kMaxWaitingPings) {
        deliverLAN(ping, ping.senderName);
        return;
    }
    entry.waiting.append(ping);
}

qint64 IncomingMessageListener::steadyMs() const
{
    return m_clock.elapsed();
}

void IncomingMessageListener::refreshName(const QString& senderId, SenderName& entry)
{
    // Only one read runs per sender at a time. A failed read blocks retries for kNameRetryMs, an
    // answered one blocks refreshes for kNameRefreshMs, and -1 in either stamp never blocks.
    if (entry.reading)
        return;
    const qint64 now = steadyMs();
    if (entry.failedAtMs >= 0 && now - entry.failedAtMs < kNameRetryMs)
        return;
    if (entry.answeredAtMs >= 0 && now - entry.answeredAtMs < kNameRefreshMs)
        return;
    entry.reading = true;
    // The wait timer is armed only when no name is known, because with a known name no ping is
    // held.
    if (entry.name.isEmpty()) {
        // A slow cloud does not hold a local ping back for long.
        entry.waitOver = false;
        const quint64 generation = m_namesGeneration;
        QTimer::singleShot(kNameWaitMs, this, [this, senderId, generation] {
            // The generation check discards timers from before a restart, and the reading check
            // skips a timer whose read has already finished.
            if (generation != m_namesGeneration)
                return;
            const auto it = m_names.find(senderId);
            if (it == m_names.end() || !it->reading)
                return;
            it->waitOver = true;
            releaseWaiting(senderId);
        });
    }
    readName(senderId, m_namesGeneration);
}

QCoro::Task<> IncomingMessageListener::readName(QString senderId, quint64 generation)
{
    QPointer<IncomingMessageListener> self(this);
    const CloudDocumentRef ref = userscollection::collection().document(senderId);
    std::optional<QString> name;
    bool answered = false;
    // An invalid reference skips the read and counts as a failure: it sets failedAtMs and releases
    // the waiting pings.
    if (ref.isValid()) {
        auto reading = m_env.db->getDocument(ref);
        const CloudResult<CloudDocumentSnapshot> doc = co_await std::move(reading);
        // Results from before a restart are dropped, so they touch neither the new cache nor its
        // stamps.
        if (!self || generation != m_namesGeneration)
            co_return;
        // A document that does not exist still counts as answered, so the refresh delay applies
        // and no name is set.
        answered = doc.ok();
        if (doc.ok() && doc->exists())
            name = userscollection::UserDocument::read(doc->data()).name;
    }
    const auto it = m_names.find(senderId);
    if (it == m_names.end())
        co_return;
    it->reading = false;
    if (answered) {
        it->answeredAtMs = steadyMs();
        it->failedAtMs = -1;
        // A name once known stays until the document gives another.
        if (name && !name->isEmpty()) {
            it->name = *name;
            if (m_env.kept)
                m_env.kept->setName(senderId, *name);
        }
    } else {
        it->failedAtMs = steadyMs();
    }
    releaseWaiting(senderId);
}

void IncomingMessageListener::releaseWaiting(const QString& senderId)
{
    const auto it = m_names.find(senderId);
    if (it == m_names.end() || it->waiting.isEmpty())
        return;
    // The list is emptied before delivery, so a second release finds nothing and no ping is shown
    // twice.
    const QList<PingRequest> waiting = std::exchange(it->waiting, {});
    const QString known = it->name;
    // Each held ping gets the known name, or its own frame's name if the read gave none.
    for (const PingRequest& ping : waiting)
        deliverLAN(ping, known.isEmpty() ? ping.senderName : known);
}

void IncomingMessageListener::deliverLAN(PingRequest ping, const QString& senderName)
{
    ping.senderName = senderName;
    logLine(receivedLine(QStringLiteral("LAN"), ping));
    deliver(ping, QueuedPing::PingSource::lan);
}

void IncomingMessageListener::deliver(const PingRequest& ping, QueuedPing::PingSource source)
{
    // The order matters: silent pings are dropped even while queueing, and the do-not-disturb
    // setting drops pings rather than queueing them.
    if (ping.isSilent)
        return;
    if (m_env.dndEnabled && m_env.dndEnabled())
        return;
    // Queued pings keep their channel in QueuedPing.
    if (m_env.shouldQueue && m_env.shouldQueue()) {
        if (m_env.enqueue)
            m_env.enqueue(QueuedPing::make(ping, source));
        return;
    }
    ShowFlash show = m_env.showFlash;
    if (!show)
        return;
    // The flash runs on a later event-loop turn with a copy of the callback, so it never runs
    // inside a snapshot or LAN callback. The null duration leaves the length to the flash panel.
    QTimer::singleShot(0, this, [show, ping] {
        show(ping.message, ping.senderName, ping.isUrgent, ping.effect, std::nullopt);
    });
}

void IncomingMessageListener::setListening(bool listening)
{
    if (m_isListening == listening)
        return;
    m_isListening = listening;
    emit isListeningChanged(listening);
}
