#include "arrival/IncomingMessageListener.h"

#include "arrival/FlashPanelManager.h"
#include "arrival/FocusProtectionManager.h"
#include "arrival/LocalPingLink.h"
#include "arrival/PingQueueManager.h"
#include "model/UserPreferences.h"
#include "platform/auth/AuthService.h"
#include "platform/cloud/CloudClock.h"
#include "platform/log/Log.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

QString flag(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

QString receivedLine(const QString& channel, const QString& senderName, const QString& message, bool isUrgent,
                     bool isSilent, PingEffect effect)
{
    return QStringLiteral("IncomingMessageListener: Received ") + channel + QStringLiteral(" ping from ")
        + senderName + QStringLiteral(": ") + message + QStringLiteral(" (urgent: ") + flag(isUrgent)
        + QStringLiteral(", silent: ") + flag(isSilent) + QStringLiteral(", effect: ")
        + PingEffects::caseName(effect) + QLatin1Char(')');
}

void logRepeat(const QString& pingId, const QString& senderId, const QString& channel)
{
    logLine(QStringLiteral("IncomingMessageListener: Ping ") + pingId + QStringLiteral(" from ") + senderId
            + QStringLiteral(" already received, not shown again (") + channel + QLatin1Char(')'));
}

QCoro::Task<> markDocumentRead(CloudStore* db, CloudDocumentRef ref)
{
    auto update = db->updateData(std::move(ref), CloudMap{{QStringLiteral("read"), true}});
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
    const CloudQuery query = CloudStore::collection(QStringLiteral("users"))
                                 .document(userId)
                                 .collection(QStringLiteral("incoming_pings"))
                                 .whereEqualTo(QStringLiteral("read"), false);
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
    const CloudMap& data = document.data();
    const QString message = cloudField<QString>(data, QStringLiteral("message"), QStringLiteral("Ping!"));
    const QString senderName = cloudField<QString>(data, QStringLiteral("sender_name"), QStringLiteral("Someone"));
    const std::optional<CloudTimestamp> timestamp = cloudOptional<CloudTimestamp>(data, QStringLiteral("timestamp"));
    const bool isUrgent = cloudField<bool>(data, QStringLiteral("is_urgent"), false);
    const bool isSilent = cloudField<bool>(data, QStringLiteral("is_silent"), false);
    const PingEffect effect =
        PingEffects::fromRawValue(cloudField<QString>(data, QStringLiteral("effect"), QStringLiteral("none")))
            .value_or(PingEffect::none);

    if (timestamp) {
        const qint64 age = m_env.now().microsSinceEpoch() - timestamp->microsSinceEpoch();
        if (age > kMaxAgeMicros) {
            markAsRead(document.documentId());
            return;
        }
    }

    const QString senderId = cloudField<QString>(data, QStringLiteral("sender_id"), QString());
    const QString pingId = cloudField<QString>(data, QStringLiteral("ping_id"), QString());
    if (!m_arrived.firstArrival(senderId, pingId)) {
        logRepeat(pingId, senderId, QStringLiteral("Firebase"));
        markAsRead(document.documentId());
        return;
    }
    logLine(receivedLine(QStringLiteral("Firebase"), senderName, message, isUrgent, isSilent, effect));
    deliver(message, senderName, senderId, isUrgent, isSilent, effect, QueuedPing::PingSource::firebase);
    markAsRead(document.documentId());
}

void IncomingMessageListener::markAsRead(const QString& documentId)
{
    const std::optional<QString> userId = m_env.currentUserId ? m_env.currentUserId() : std::nullopt;
    if (!userId || userId->isEmpty())
        return;
    const CloudDocumentRef ref = CloudStore::collection(QStringLiteral("users"))
                                     .document(*userId)
                                     .collection(QStringLiteral("incoming_pings"))
                                     .document(documentId);
    markDocumentRead(m_env.db, ref);
}

void IncomingMessageListener::handleLANMessage(const LANMessage& message)
{
    const LANMessage::MessagePayload::PingContent* ping = message.payload.asPingContent();
    if (!ping)
        return;
    // Taken when it arrives, so a cloud copy coming while the name is read is known.
    if (!m_arrived.firstArrival(message.senderId, ping->pingId)) {
        logRepeat(ping->pingId, message.senderId, QStringLiteral("LAN"));
        return;
    }
    // The name shown is the friend's own, as the friends list has it (their users document);
    // what the frame says stands only for someone not known there.
    const auto known = m_friendNames.constFind(message.senderId);
    if (known != m_friendNames.constEnd()) {
        deliverLAN(message, *known);
        lookUpName(message.senderId, std::nullopt);
        return;
    }
    if (!m_env.db) {
        deliverLAN(message, message.senderName);
        return;
    }
    lookUpName(message.senderId, message);
}

QCoro::Task<> IncomingMessageListener::lookUpName(QString senderId, std::optional<LANMessage> then)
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
    const CloudDocumentRef ref = CloudStore::collection(QStringLiteral("users")).document(senderId);
    std::optional<QString> name;
    if (ref.isValid()) {
        auto reading = m_env.db->getDocument(ref);
        const CloudResult<CloudDocumentSnapshot> doc = co_await std::move(reading);
        if (!self)
            co_return;
        if (doc.ok() && doc->exists())
            name = doc->optionalField<QString>(QStringLiteral("name"));
    }
    if (name && !name->isEmpty())
        m_friendNames.insert(senderId, *name);
    if (then && !*delivered) {
        *delivered = true;
        deliverLAN(*then, name && !name->isEmpty() ? *name : then->senderName);
    }
}

void IncomingMessageListener::deliverLAN(const LANMessage& message, const QString& senderName)
{
    const LANMessage::MessagePayload::PingContent* ping = message.payload.asPingContent();
    logLine(receivedLine(QStringLiteral("LAN"), senderName, ping->message, ping->isUrgent, ping->isSilent,
                         ping->effect));
    deliver(ping->message, senderName, message.senderId, ping->isUrgent, ping->isSilent, ping->effect,
            QueuedPing::PingSource::lan);
}

void IncomingMessageListener::deliver(const QString& message, const QString& senderName, const QString& senderId,
                                      bool isUrgent, bool isSilent, PingEffect effect, QueuedPing::PingSource source)
{
    if (isSilent)
        return;
    if (m_env.dndEnabled && m_env.dndEnabled())
        return;
    if (m_env.shouldQueue && m_env.shouldQueue()) {
        if (m_env.enqueue)
            m_env.enqueue(QueuedPing::make(message, senderName, senderId, isUrgent, source));
        return;
    }
    ShowFlash show = m_env.showFlash;
    if (!show)
        return;
    QTimer::singleShot(0, this, [show, message, senderName, isUrgent, effect] {
        show(message, senderName, isUrgent, effect, std::nullopt);
    });
}

void IncomingMessageListener::setListening(bool listening)
{
    if (m_isListening == listening)
        return;
    m_isListening = listening;
    emit isListeningChanged(listening);
}
