#include "arrival/IncomingMessageListener.h"

#include "arrival/FlashPanelManager.h"
#include "arrival/FocusProtectionManager.h"
#include "arrival/PingQueueManager.h"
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

QString receivedLine(const QString& channel, const PingRequest& ping)
{
    return QStringLiteral("IncomingMessageListener: Received ") + channel + QStringLiteral(" ping from ")
        + ping.senderName + QStringLiteral(": ") + ping.logText();
}

void logRepeat(const QString& pingId, const QString& senderId, const QString& channel)
{
    logLine(QStringLiteral("IncomingMessageListener: Ping ") + pingId + QStringLiteral(" from ") + senderId
            + QStringLiteral(" already received, not shown again (") + channel + QLatin1Char(')'));
}

QCoro::Task<> markDocumentRead(CloudStore* db, CloudDocumentRef ref)
{
    auto update = db->updateData(std::move(ref), CloudMap{{IncomingPingsCollection::kRead, true}});
    const CloudResult<void> result = co_await std::move(update);
    if (!result)
        logLine(QStringLiteral("Error marking message as read: ") + result.error().localizedDescription());
}

} // namespace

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
    if (!m_env.now)
        m_env.now = [] { return cloudclock::now(); };
}

IncomingMessageListener::~IncomingMessageListener()
{
    if (m_listener)
        m_listener->remove();
    if (m_isListening && m_env.localLink)
        if (LocalPingLink* link = m_env.localLink())
            link->setOnMessageReceived({});
}

void IncomingMessageListener::startListening()
{
    const std::optional<QString> userId = m_env.currentUserId ? m_env.currentUserId() : std::nullopt;
    if (!userId || userId->isEmpty()) {
        logLine(QStringLiteral("IncomingMessageListener: No user logged in"));
        return;
    }
    stopListening();
    m_friendNames.clear();
    listen(*userId);
    if (LocalPingLink* link = m_env.localLink ? m_env.localLink() : nullptr) {
        QPointer<IncomingMessageListener> self(this);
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
    markDocumentRead(m_env.db, IncomingPingsCollection::of(*userId).document(documentId));
}

void IncomingMessageListener::handleLANMessage(const LANMessage& message)
{
    const LANMessage::MessagePayload::PingContent* content = message.payload.asPingContent();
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
    // what the frame says stands only for someone not known there.
    const auto known = m_friendNames.constFind(ping.senderId);
    if (known != m_friendNames.constEnd()) {
        deliverLAN(ping, *known);
        lookUpName(ping.senderId, std::nullopt);
        return;
    }
    if (!m_env.db) {
        deliverLAN(ping, ping.senderName);
        return;
    }
    lookUpName(ping.senderId, ping);
}

QCoro::Task<> IncomingMessageListener::lookUpName(QString senderId, std::optional<PingRequest> then)
{
    QPointer<IncomingMessageListener> self(this);
    // A slow cloud does not hold a local ping back for long.
    auto delivered = std::make_shared<bool>(false);
    if (then) {
        QTimer::singleShot(kNameWaitMs, this, [this, delivered, then] {
            if (!*delivered) {
                *delivered = true;
                deliverLAN(*then, then->senderName);
            }
        });
    }
    const CloudDocumentRef ref = userscollection::collection().document(senderId);
    std::optional<QString> name;
    if (ref.isValid()) {
        auto reading = m_env.db->getDocument(ref);
        const CloudResult<CloudDocumentSnapshot> doc = co_await std::move(reading);
        if (!self)
            co_return;
        if (doc.ok() && doc->exists())
            name = userscollection::UserDocument::read(doc->data()).name;
    }
    if (name && !name->isEmpty())
        m_friendNames.insert(senderId, *name);
    if (then && !*delivered) {
        *delivered = true;
        deliverLAN(*then, name && !name->isEmpty() ? *name : then->senderName);
    }
}

void IncomingMessageListener::deliverLAN(PingRequest ping, const QString& senderName)
{
    ping.senderName = senderName;
    logLine(receivedLine(QStringLiteral("LAN"), ping));
    deliver(ping, QueuedPing::PingSource::lan);
}

void IncomingMessageListener::deliver(const PingRequest& ping, QueuedPing::PingSource source)
{
    if (ping.isSilent)
        return;
    if (m_env.dndEnabled && m_env.dndEnabled())
        return;
    if (m_env.shouldQueue && m_env.shouldQueue()) {
        if (m_env.enqueue)
            m_env.enqueue(QueuedPing::make(ping, source));
        return;
    }
    ShowFlash show = m_env.showFlash;
    if (!show)
        return;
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
