/*
 * Sends one ping to one friend, either over the local link or through the cloud store, and shows
 * the outcome as a toast. sendMessage reads the LAN settings and tries sendViaLAN when the friend
 * has a connection. If that fails or is skipped, it falls back to sendViaFirebase, or to
 * addCloudPing on copied collaborators when this object has gone meanwhile. It then reports
 * through handleSendResult or reportSendResult. Both roads carry the same PingRequest, and each
 * emits pingHandedOver when its write leaves this object. The loose-form overloads only pack their
 * arguments into a PingRequest and forward.
 */
#include "cloud/MessagesViewModel.h"

#include "lan/LocalPingLink.h"
#include "model/UserPreferences.h"
#include "platform/cloud/UsersCollection.h"
#include "platform/cloud/IncomingPingsCollection.h"
#include "platform/log/Log.h"
#include "services/ToastManager.h"

#include <QDateTime>
#include <QPointer>

#include <functional>

namespace {

// Builds the success log line; channel is "LAN" or "Firebase", followed by the friend's name and
// the ping's own log text.
QString sentLine(const QString& channel, const Friend& to, const PingRequest& ping)
{
    return QStringLiteral("Message sent via ") + channel + QStringLiteral(" to ") + to.name + QStringLiteral(": ")
        + ping.logText();
}

// The cloud path: the sender's name from its users document, then the ping document.
// `handedOver` runs once the add is with the store.
QCoro::Task<bool> addCloudPing(CloudStore* db, PingRequest ping, Friend to, std::function<void()> handedOver = {})
{
    // The sender's users document is read first, so a failed read returns false before any ping
    // document is written.
    const CloudCollectionRef users = userscollection::collection();
    auto reading = db->getDocument(users.document(ping.senderId));
    const CloudResult<CloudDocumentSnapshot> sender = co_await std::move(reading);
    if (!sender) {
        logLine(QStringLiteral("Firebase send error: ") + sender.error().localizedDescription());
        co_return false;
    }
    // The name shown to the recipient is taken from the sender's stored user document, not from
    // the request.
    const QString senderName = userscollection::UserDocument::read(sender->data()).senderName();

    IncomingPingDocument document;
    document.message = ping.message;
    document.senderId = ping.senderId;
    document.senderName = senderName;
    document.isUrgent = ping.isUrgent;
    document.isSilent = ping.isSilent;
    // The effect is stored by its raw value, as the receiving side reads it from the document.
    document.effect = PingEffects::rawValue(ping.effect);
    document.pingId = ping.pingId;
    // handedOver runs after the add is requested but before its result is awaited, so listeners
    // hear of the ping without waiting for the store's answer.
    auto adding = db->addDocument(IncomingPingsCollection::of(to.userId), document.newPingData());
    if (handedOver)
        handedOver();
    const CloudResult<CloudDocumentRef> added = co_await std::move(adding);
    // A failed add is only logged; the caller turns the false into the failure toast.
    if (!added) {
        logLine(QStringLiteral("Firebase send error: ") + added.error().localizedDescription());
        co_return false;
    }
    logLine(sentLine(QStringLiteral("Firebase"), to, ping));
    co_return true;
}

// Kept free of the view model so a send whose owner has gone can still report. Success shows a
// short 1.5 toast; failure is logged and shown for 3.0.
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

// Built once on first call and shared by every instance; the third field runs 0 to 6 in list
// order.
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

// All collaborators start null and are resolved to the shared ones by the other constructor.
MessagesViewModel::MessagesViewModel(QObject* parent) : MessagesViewModel(Environment{}, parent) {}

MessagesViewModel::MessagesViewModel(Environment env, QObject* parent)
    : QObject(parent), m_predefinedMessages(defaultPredefinedMessages()), m_env(env)
{
    // localLink is deliberately left null here, so link() looks up LocalPingLink::shared() at each
    // send instead of fixing it at construction.
    if (!m_env.db)
        m_env.db = CloudStore::shared();
    if (!m_env.preferences)
        m_env.preferences = UserPreferences::shared();
    if (!m_env.toasts)
        m_env.toasts = ToastManager::shared();
}

// Emits only on a real change, so a repeated false from handleSendResult stays quiet.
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
    // compose gives the ping a fresh id, which then rides on both roads.
    return sendMessage(std::move(to), PingRequest::compose(message, isUrgent, isSilent, effect, senderId));
}

QCoro::Task<bool> MessagesViewModel::sendViaLAN(QString message, Friend to, bool isUrgent, bool isSilent,
                                                PingEffect effect)
{
    // No sender id is passed: the LAN road takes the sender's id and name from the link itself.
    return sendViaLAN(PingRequest{QString(), message, isUrgent, isSilent, effect, QString(), QString()}, std::move(to));
}

QCoro::Task<bool> MessagesViewModel::sendViaFirebase(QString message, Friend to, bool isUrgent, bool isSilent,
                                                     PingEffect effect, QString senderId)
{
    return sendViaFirebase(PingRequest{QString(), message, isUrgent, isSilent, effect, senderId, QString()},
                           std::move(to));
}

QCoro::Task<> MessagesViewModel::sendMessage(Friend to, PingRequest ping)
{
    // Example: LAN enabled, priority "ask", friend connected gives tryLocal and ask both true.
    // Priority "firebase" or LAN disabled goes straight to the cloud.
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
    // The ping's one id on both roads: a ping the friend read over a link that then failed,
    // and that goes through the cloud as well, is shown to them once.
    bool success = false;
    // After this await the view model may be gone; only the copied env and the QPointer are used
    // past it.
    if (tryLocal) {
        auto viaLocal = sendViaLAN(ping, to);
        success = co_await std::move(viaLocal);
        // Under "ask" the fallback still happens, just without this log line.
        if (!success && !ask)
            logLine(QStringLiteral("LAN send failed, falling back to Firebase"));
    }
    if (!success) {
        // The live object goes through the virtual sendViaFirebase so lastDeliveryMethod is
        // updated. Once it is gone, the cloud add runs directly on the copied store.
        if (self) {
            auto viaCloud = sendViaFirebase(ping, to);
            success = co_await std::move(viaCloud);
        } else {
            auto viaCloud = addCloudPing(env.db, ping, to);
            success = co_await std::move(viaCloud);
        }
    }
    // pingHandedOver is emitted again here even if a road already emitted it. handleSendResult
    // also clears isSending.
    if (self) {
        emit self->pingHandedOver();
        self->handleSendResult(success, to);
    } else {
        reportSendResult(env.toasts, success, to);
    }
}

QCoro::Task<bool> MessagesViewModel::sendViaLAN(PingRequest ping, Friend to)
{
    LocalPingLink* local = link();
    // No link, or a link without a signed-in user id and name, counts as not connected: false is
    // returned and nothing is sent.
    const std::optional<QString> userId = local ? local->currentUserId() : std::nullopt;
    const std::optional<QString> userName = local ? local->currentUserName() : std::nullopt;
    if (!local || !userId || !userName) {
        logLine(QStringLiteral("LAN send error: ")
                + LANConnectionError(LANConnectionError::Code::notConnected).localizedDescription());
        co_return false;
    }
    // The message is stamped with the current UTC time and carries the ping's id, so the receiver
    // can match it with a cloud copy.
    LANMessage lanMessage(LANMessage::MessageType::ping, *userId, *userName, QDateTime::currentDateTimeUtc(),
                          LANMessage::MessagePayload::pingContent(ping.message, ping.isUrgent, ping.isSilent,
                                                                  ping.effect, ping.pingId));
    QPointer<MessagesViewModel> self(this);
    auto sending = local->send(std::move(lanMessage), to.userId);
    // Emitted once the link has the message, before its result is known; this object is still
    // alive at this point.
    emit pingHandedOver();
    const LANSendResult sent = co_await std::move(sending);
    if (!sent.ok()) {
        logLine(QStringLiteral("LAN send error: ") + sent.description());
        co_return false;
    }
    // The delivery method is recorded only for a confirmed send and only if this object survived
    // the await.
    if (self)
        self->setLastDeliveryMethod(MessageDeliveryMethod::lan);
    logLine(sentLine(QStringLiteral("LAN"), to, ping));
    co_return true;
}

QCoro::Task<bool> MessagesViewModel::sendViaFirebase(PingRequest ping, Friend to)
{
    // A send under way finishes even when the owner goes; only this object is left alone.
    QPointer<MessagesViewModel> self(this);
    // The callback holds only a QPointer, so a hand-over after destruction emits nothing.
    auto adding = addCloudPing(m_env.db, std::move(ping), std::move(to), [self] {
        if (self)
            emit self->pingHandedOver();
    });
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
