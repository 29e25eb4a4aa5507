#pragma once
// Sends one ping to one friend, over the local network when the settings allow it and the
// friend has an established connection, else (or when that fails) through the cloud; and
// reports the outcome as a toast. Each owner makes its own instance. Main thread only.
#include "lan/LANMessage.h"
#include "model/Friend.h"
#include "model/PingEffect.h"
#include "model/PingRequest.h"
#include "model/PredefinedMessage.h"
#include "platform/cloud/CloudStore.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class LocalPingLink;
class ToastManager;
class UserPreferences;

enum class MessageDeliveryMethod { lan, firebase };

class MessagesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isSending READ isSending WRITE setIsSending NOTIFY isSendingChanged)

public:
    // Null collaborators mean the shared ones; a null link means LocalPingLink::shared()
    // at each send (and no local network while none is installed).
    struct Environment {
        CloudStore* db = nullptr;
        UserPreferences* preferences = nullptr;
        ToastManager* toasts = nullptr;
        LocalPingLink* localLink = nullptr;
    };

    static const QList<PredefinedMessage>& defaultPredefinedMessages();

    explicit MessagesViewModel(QObject* parent = nullptr);
    explicit MessagesViewModel(Environment env, QObject* parent = nullptr);

    const QList<PredefinedMessage>& predefinedMessages() const { return m_predefinedMessages; }
    bool isLoading() const { return m_isLoading; }
    bool isSending() const { return m_isSending; }
    void setIsSending(bool sending);
    std::optional<MessageDeliveryMethod> lastDeliveryMethod() const { return m_lastDeliveryMethod; }
    void setLastDeliveryMethod(std::optional<MessageDeliveryMethod> method);

    // Callers set isSending to true and lastDeliveryMethod to none first, and call only
    // with a signed-in sender (the ping's senderId). The ping's id goes on both roads.
    virtual QCoro::Task<> sendMessage(Friend to, PingRequest ping);
    // Returns true when the local link took it, or when the cloud document was added.
    virtual QCoro::Task<bool> sendViaLAN(PingRequest ping, Friend to);
    virtual QCoro::Task<bool> sendViaFirebase(PingRequest ping, Friend to);

    // The same in loose form: sendMessage makes a new ping (a new id); the two roads send
    // one without an id.
    QCoro::Task<> sendMessage(Friend to, QString message, bool isUrgent, bool isSilent, PingEffect effect,
                              QString senderId);
    QCoro::Task<bool> sendViaLAN(QString message, Friend to, bool isUrgent, bool isSilent, PingEffect effect);
    QCoro::Task<bool> sendViaFirebase(QString message, Friend to, bool isUrgent, bool isSilent, PingEffect effect,
                                      QString senderId);

signals:
    void isLoadingChanged();
    void isSendingChanged();
    void lastDeliveryMethodChanged();
    // A ping left this object's hands: written to the link, handed to the store, or its
    // send ended. May come more than once for one ping.
    void pingHandedOver();

private:
    void handleSendResult(bool success, const Friend& to);
    LocalPingLink* link() const;

    QList<PredefinedMessage> m_predefinedMessages;
    bool m_isLoading = false;
    bool m_isSending = false;
    std::optional<MessageDeliveryMethod> m_lastDeliveryMethod;
    Environment m_env;
};
