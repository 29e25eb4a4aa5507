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

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LANKeptFriends;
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
        LANKeptFriends* kept = nullptr; // the friends' names as last read, kept in the profile (may be null)
        std::function<CloudTimestamp()> now;                     // the clock for the age check (the cloud's)
        // Run once, at the first start: gets the first flash ready ahead of the first ping.
        std::function<void()> prepareFlash;
    };

    // How long a local ping from someone whose name is not known yet waits for it to be read.
    static constexpr int kNameWaitMs = 2000;
    // A sender's name is read once, then again in the background when a ping comes this long
    // after the last answer; after a failed read, not before this pause.
    static constexpr qint64 kNameRefreshMs = 10 * 60 * 1000;
    static constexpr qint64 kNameRetryMs = 30 * 1000;
    // At most this many of one sender's pings wait for its first name; more go at once.
    static constexpr int kMaxWaitingPings = 64;
    // A received ping's text is logged up to this many characters, then "…" and its length.
    static constexpr int kLoggedTextChars = 200;
    // Pings are marked read in batches of at most this many writes (the most a server takes
    // in one), one batch at a time.
    static constexpr int kMarkBatch = 500;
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
    // Queues the document to be marked read with the others of this turn of the event loop.
    void markAsRead(const QString& documentId);
    void handleLANMessage(const LANMessage& message);

signals:
    void isListeningChanged(bool listening);

private:
    // The guards both paths share: silent, Do Not Disturb, focus protection, else a flash.
    void deliver(const PingRequest& ping, QueuedPing::PingSource source);
    void setListening(bool listening);
    // One sender's name as their users document holds it: read once, at most one read in
    // flight, refreshed in the background.
    struct SenderName {
        QString name;              // empty while none is known
        qint64 answeredAtMs = -1;  // when a read last answered (steady clock)
        qint64 failedAtMs = -1;    // when a read last failed
        bool reading = false;
        bool waitOver = false;     // the first read took too long: pings no longer wait
        QList<PingRequest> waiting; // pings waiting for the first name, in arrival order
    };
    // Starts a read of the sender's name unless one is in flight or it is not due.
    void refreshName(const QString& senderId, SenderName& entry);
    QCoro::Task<> readName(QString senderId, quint64 generation);
    // Delivers the pings waiting for the sender's name, under the name known (else each its own).
    void releaseWaiting(const QString& senderId);
    // Logs and delivers a local ping under `senderName`.
    void deliverLAN(PingRequest ping, const QString& senderName);
    qint64 steadyMs() const;
    // Marks the queued documents read, a batch at a time.
    QCoro::Task<> markQueued();

    Environment m_env;
    std::optional<CloudListenerRegistration> m_listener;
    bool m_isListening = false;
    QHash<QString, SenderName> m_names; // user id -> the name their users document holds
    quint64 m_namesGeneration = 0;      // reads started before the last start are not kept
    QElapsedTimer m_clock;
    QStringList m_toMark;   // documents of the signed-in user's pings to mark read
    QString m_markingFor;   // whose they are
    bool m_marking = false; // markQueued() runs
    RecentPingIds m_arrived;            // the ids of the pings taken lately, per sender
};
