#pragma once
// Receives the pings addressed to the signed-in user, from the cloud (unread documents of
// the user's incoming pings) and from the local network, and turns each into a flash, a
// queued ping (while focus protection holds) or nothing (silent, Do Not Disturb). Cloud
// pings older than 30 seconds are only marked read. A ping that arrives by both roads
// (its id the same on both) is taken only the first time. Main thread only.
#include "arrival/QueuedPing.h"
#include "arrival/RecentPingIds.h"
#include "lan/LANMessage.h"
#include "model/PingEffect.h"
#include "model/PingRequest.h"
#include "platform/cloud/CloudStore.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LocalPingLink;

class IncomingMessageListener : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening NOTIFY isListeningChanged)

public:
    using ShowFlash = std::function<void(const QString& message, const QString& senderName, bool isUrgent,
                                         PingEffect effect, std::optional<double> duration)>;

    // What the listener reads and calls; shared() fills it with the application's services.
    struct Environment {
        CloudStore* db = nullptr;
        std::function<std::optional<QString>()> currentUserId; // the auth service's current user
        std::function<bool()> dndEnabled;
        std::function<bool()> shouldQueue;                       // focus protection
        std::function<void(const QueuedPing&)> enqueue;          // the ping queue
        ShowFlash showFlash;
        std::function<LocalPingLink*()> localLink;               // may give null
        std::function<CloudTimestamp()> now;                     // the clock for the age check (the cloud's)
        // Run once, at the first start: gets the first flash ready ahead of the first ping.
        std::function<void()> prepareFlash;
    };

    // How long a local ping from someone whose name is not known yet waits for it to be read.
    static constexpr int kNameWaitMs = 2000;
    // A cloud ping older than this many microseconds is stale.
    static constexpr qint64 kMaxAgeMicros = 30'000'000;

    // Uses the shared store, auth service, preferences, focus protection, queue, flash
    // panels and the installed local link.
    static Environment systemEnvironment();
    static IncomingMessageListener* shared();

    explicit IncomingMessageListener(Environment env, QObject* parent = nullptr);
    ~IncomingMessageListener() override;

    bool isListening() const { return m_isListening; }

    void startListening();
    void stopListening();
    void listen(const QString& userId);
    void handlePingDocument(const CloudDocumentSnapshot& document);
    void markAsRead(const QString& documentId);
    void handleLANMessage(const LANMessage& message);

signals:
    void isListeningChanged(bool listening);

private:
    // The guards both paths share: silent, Do Not Disturb, focus protection, else a flash.
    void deliver(const PingRequest& ping, QueuedPing::PingSource source);
    void setListening(bool listening);
    // Reads the sender's own name into m_friendNames; then delivers `then` under it.
    QCoro::Task<> lookUpName(QString senderId, std::optional<PingRequest> then);
    // Logs and delivers a local ping under `senderName`.
    void deliverLAN(PingRequest ping, const QString& senderName);

    Environment m_env;
    std::optional<CloudListenerRegistration> m_listener;
    bool m_isListening = false;
    QHash<QString, QString> m_friendNames; // user id -> the name their users document holds
    RecentPingIds m_arrived;               // the ids of the pings taken lately, per sender
};
