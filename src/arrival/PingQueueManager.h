#pragma once
// Holds the pings that arrive while focus protection holds and, when it ends, shows them
// as one flash: a single ping as itself, several as a summary. In memory only, unbounded.
// Main thread only.
#include "arrival/QueuedPing.h"
#include "model/PingEffect.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class FocusProtectionManager;

class PingQueueManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(int queueCount READ queueCount NOTIFY queueCountChanged)

public:
    // Puts a flash on screen (FlashPanelManager::show in the application).
    using ShowFlash = std::function<void(const QString& message, const QString& senderName, bool isUrgent,
                                         PingEffect effect, std::optional<double> duration)>;

    // The flash a list of pings becomes.
    struct Summary {
        QString message;
        QString senderLine;
        bool isUrgent = false;
        friend bool operator==(const Summary&, const Summary&) = default;
    };
    // None for an empty list.
    static std::optional<Summary> summarize(const QList<QueuedPing>& pings);

    // The process-wide instance, observing FocusProtectionManager::shared() and showing
    // through FlashPanelManager::shared(); created on first use.
    static PingQueueManager* shared();

    // Observes focus's focusProtectionEnded for as long as both live.
    PingQueueManager(FocusProtectionManager* focus, ShowFlash showFlash, QObject* parent = nullptr);

    const QList<QueuedPing>& queuedPings() const { return m_queuedPings; }
    int queueCount() const { return m_queueCount; }

    void enqueue(const QueuedPing& ping);
    // Empties the queue and shows what it held.
    void flushQueue();
    // Logs, then flushes at the next turn of the event loop.
    void handleFocusProtectionEnded();
    void showQueuedSummary(const QList<QueuedPing>& pings);

signals:
    void queuedPingsChanged();
    void queueCountChanged(int count);

private:
    void setQueue(QList<QueuedPing> pings);

    ShowFlash m_showFlash;
    QList<QueuedPing> m_queuedPings;
    int m_queueCount = 0;
};
