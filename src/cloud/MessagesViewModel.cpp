#include "cloud/MessagesViewModel.h"

#include "arrival/LocalPingLink.h"
#include "model/UserPreferences.h"
#include "platform/log/Log.h"
#include "services/ToastManager.h"

#include <QDateTime>
#include <QPointer>
#include <QUuid>

namespace {

QString flag(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

QString sentLine(const QString& channel, const Friend& to, const QString& message, bool isUrgent, bool isSilent,
                 PingEffect effect)
{
    return QStringLiteral("Message sent via ") + channel + QStringLiteral(" to ") + to.name + QStringLiteral(": ")
        + message + QStringLiteral(" (urgent: ") + flag(isUrgent) + QStringLiteral(", silent: ") + flag(isSilent)
        + QStringLiteral(", effect: ") + PingEffects::caseName(effect) + QLatin1Char(')');
}

// The cloud path: the sender's name from its users document, then the ping document.
QCoro::Task<bool> addCloudPing(CloudStore* db, QString message, Friend to, bool isUrgent, bool isSilent,
                               PingEffect effect, QString senderId, QString pingId)
{
    const CloudCollectionRef users = CloudStore::collection(QStringLiteral("users"));
    auto reading = db->getDocument(users.document(senderId));
    const CloudResult<CloudDocumentSnapshot> sender = co_await std::move(reading);
    if (!sender) {
        logLine(QStringLiteral("Firebase send error: ") + sender.error().localizedDescription());
        co_return false;
    }
    const QString senderName = sender->field<QString>(QStringLiteral("name"), QStringLiteral("Someone"));

    CloudMap data{
        {QStringLiteral("message"), message},
        {QStringLiteral("sender_id"), senderId},
        {QStringLiteral("sender_name"), senderName},
        {QStringLiteral("timestamp"), CloudValue::serverTimestamp()},
        {QStringLiteral("read"), false},
        {QStringLiteral("is_urgent"), isUrgent},
        {QStringLiteral("is_silent"), isSilent},
        {QStringLiteral("effect"), PingEffects::rawValue(effect)},
    };
    if (!pingId.isEmpty())
        data.insert(QStringLiteral("ping_id"), pingId);
    auto adding = db->addDocument(users.document(to.userId).collection(QStringLiteral("incoming_pings")), data);
    const CloudResult<CloudDocumentRef> added = co_await std::move(adding);
    if (!added) {
        logLine(QStringLiteral("Firebase send error: ") + added.error().localizedDescription());
        co_return false;
    }
    logLine(sentLine(QStringLiteral("Firebase"), to, message, isUrgent, isSilent, effect));
    co_return true;
}

void reportSendResult(ToastManager* toasts, bool success, const Friend& to)
{
    if (success) {
        toasts->show(QStringLiteral("Pinged!"), QStringLiteral("checkmark.circle.fill"), 1.5);
        return;
    }
    logLine(QStringLiteral("Failed to send message to ") + to.name);
    toasts->show(QStringLiteral("Failed to send"), QStringLiteral("exclamationmark.triangle.fill"), 3.0);
}

} // namespace

const QList<PredefinedMessage>& MessagesViewModel::defaultPredefinedMessages()
{
    static const QList<PredefinedMessage> messages = {
        {QStringLiteral("1"), QStringLiteral("Turn around!"), 0},
        {QStringLiteral("2"), QStringLiteral("Come to my desk"), 1},
        {QStringLiteral("3"), QStringLiteral("Need you urgently!"), 2},
        {QStringLiteral("4"), QStringLiteral("Quick sync?"), 3},
        {QStringLiteral("5"), QStringLiteral("Check your messages"), 4},
        {QStringLiteral("6"), QStringLiteral("Meeting starting!"), 5},
        {QStringLiteral("7"), QStringLiteral("Let's grab coffee"), 6},
    };
    return messages;
}

MessagesViewModel::MessagesViewModel(QObject* parent) : MessagesViewModel(Environment{}, parent) {}

MessagesViewModel::MessagesViewModel(Environment env, QObject* parent)
    : QObject(parent), m_predefinedMessages(defaultPredefinedMessages()), m_env(env)
{
    if (!m_env.db)
        m_env.db = CloudStore::shared();
    if (!m_env.preferences)
        m_env.preferences = UserPreferences::shared();
    if (!m_env.toasts)
        m_env.toasts = ToastManager::shared();
}

void MessagesViewModel::setIsSending(bool sending)
{
    if (m_isSending == sending)
        return;
    m_isSending = sending;
    emit isSendingChanged();
}

void MessagesViewModel::setLastDeliveryMethod(std::optional<MessageDeliveryMethod> method)
{
    if (m_lastDeliveryMethod == method)
        return;
    m_lastDeliveryMethod = method;
    emit lastDeliveryMethodChanged();
}

LocalPingLink* MessagesViewModel::link() const
{
    return m_env.localLink ? m_env.localLink : LocalPingLink::shared();
}

QCoro::Task<> MessagesViewModel::sendMessage(Friend to, QString message, bool isUrgent, bool isSilent,
                                             PingEffect effect, QString senderId)
{
    const bool lanEnabled = m_env.preferences->lanEnabled();
    const QString priority = m_env.preferences->lanPriorityRawValue();

    bool tryLocal = false;
    bool ask = false;
    if (lanEnabled && priority != QLatin1String("firebase")) {
        ask = priority == QLatin1String("ask");
        LocalPingLink* local = link();
        tryLocal = local && local->isConnected(to.userId);
    }

    // The owner may go while a send is under way: the send still runs to its end (the cloud
    // fallback included) on copies of the collaborators, and this object is left alone.
    const Environment env = m_env;
    QPointer<MessagesViewModel> self(this);
    // One id on both roads: a ping the friend read over a link that then failed, and that
    // goes through the cloud as well, is shown to them once.
    const QString pingId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool success = false;
    if (tryLocal) {
        auto viaLocal = sendViaLAN(message, to, isUrgent, isSilent, effect, pingId);
        success = co_await std::move(viaLocal);
        if (!success && !ask)
            logLine(QStringLiteral("LAN send failed, falling back to Firebase"));
    }
    if (!success) {
        if (self) {
            auto viaCloud = sendViaFirebase(message, to, isUrgent, isSilent, effect, senderId, pingId);
            success = co_await std::move(viaCloud);
        } else {
            auto viaCloud = addCloudPing(env.db, message, to, isUrgent, isSilent, effect, senderId, pingId);
            success = co_await std::move(viaCloud);
        }
    }
    if (self)
        self->handleSendResult(success, to);
    else
        reportSendResult(env.toasts, success, to);
}

QCoro::Task<bool> MessagesViewModel::sendViaLAN(QString message, Friend to, bool isUrgent, bool isSilent,
                                                PingEffect effect, QString pingId)
{
    LocalPingLink* local = link();
    const std::optional<QString> userId = local ? local->currentUserId() : std::nullopt;
    const std::optional<QString> userName = local ? local->currentUserName() : std::nullopt;
    if (!local || !userId || !userName) {
        logLine(QStringLiteral("LAN send error: Not connected to peer"));
        co_return false;
    }
    LANMessage lanMessage(LANMessage::MessageType::ping, *userId, *userName, QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent(message, isUrgent, isSilent, effect, pingId));
    QPointer<MessagesViewModel> self(this);
    auto sending = local->send(std::move(lanMessage), to.userId);
    const std::optional<QString> error = co_await std::move(sending);
    if (error) {
        logLine(QStringLiteral("LAN send error: ") + *error);
        co_return false;
    }
    if (self)
        self->setLastDeliveryMethod(MessageDeliveryMethod::lan);
    logLine(sentLine(QStringLiteral("LAN"), to, message, isUrgent, isSilent, effect));
    co_return true;
}

QCoro::Task<bool> MessagesViewModel::sendViaFirebase(QString message, Friend to, bool isUrgent, bool isSilent,
                                                     PingEffect effect, QString senderId, QString pingId)
{
    // A send under way finishes even when the owner goes; only this object is left alone.
    QPointer<MessagesViewModel> self(this);
    auto adding = addCloudPing(m_env.db, message, to, isUrgent, isSilent, effect, senderId, pingId);
    const bool added = co_await std::move(adding);
    if (added && self)
        self->setLastDeliveryMethod(MessageDeliveryMethod::firebase);
    co_return added;
}

void MessagesViewModel::handleSendResult(bool success, const Friend& to)
{
    setIsSending(false);
    reportSendResult(m_env.toasts, success, to);
}
