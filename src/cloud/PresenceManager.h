#pragma once
// Publishes the signed-in user's presence into users/{uid}: online while the last keyboard or
// mouse input is at most 30 seconds old or the user is passively present, away otherwise,
// offline when tracking stops. "status", "last_ping" (server time) and "is_dnd" are merged
// into the document every 5 seconds; the first input after away is written at once. It
// learns only when the last input happened, never what was typed. Main thread only.
#include "model/RepeatingTimer.h"
#include "platform/cloud/CloudStore.h"
#include "platform/desktop/PresenceSources.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class PresenceManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(UserStatus currentStatus READ currentStatus NOTIFY currentStatusChanged)

public:
    enum class UserStatus { online, away, offline };
    Q_ENUM(UserStatus)

    static QString rawValue(UserStatus status);
    // Any other text gives none.
    static std::optional<UserStatus> userStatusFromRawValue(const QString& raw);

    // What the manager reads and writes; shared() fills it with the application's services.
    struct Environment {
        CloudStore* db = nullptr;
        std::function<std::optional<QString>()> currentUserId;  // the auth service's signed-in user
        std::function<bool()> dndEnabled;                      // "dnd_enabled"
        std::function<bool()> isPassive;                       // the passive-activity monitor
        UserInputSource* input = nullptr;                      // not owned; none: no input observed
        RepeatingTimerFactory repeatingTimers;
        std::function<qint64()> nowMs;                         // wall clock, ms since the epoch
    };

    static constexpr double kPingInterval = 5.0;
    static constexpr double kAwayThreshold = 30.0;

    static Environment systemEnvironment();
    // The process-wide instance on the real store, auth service, preferences, passive-activity
    // monitor and input source; created on first use.
    static PresenceManager* shared();

    explicit PresenceManager(Environment env, QObject* parent = nullptr);
    ~PresenceManager() override;

    UserStatus currentStatus() const { return m_currentStatus; }
    qint64 lastActivityTime() const { return m_lastActivityTime; }
    bool isTracking() const { return m_pingTimer != nullptr; }
    bool hasActivityMonitors() const { return m_monitorsInstalled; }

    void startTracking();
    // Ends tracking and starts the offline write (while a user is signed in).
    void stopTracking();
    // The heartbeat's tick.
    void checkPresence();
    // Writes `status` with the server's time and the Do Not Disturb setting; currentStatus
    // stays as it is. The panel's Do Not Disturb switch calls it with currentStatus().
    void updatePresence(UserStatus status);
    void installActivityMonitors();
    void recordActivity();

    // A presence write has been issued and has not completed yet. The heartbeat's own writes
    // are not awaited (nothing comes back of them but a failure) and do not count.
    bool hasPendingWrite() const { return m_pendingWrites > 0; }

signals:
    void currentStatusChanged(PresenceManager::UserStatus status);
    // No presence write is pending any more (emitted when the last one completes).
    void writesSettled();

private:
    std::optional<QString> signedInUser() const;
    void decide(quint64 generation);
    void removeActivityMonitors();
    void setCurrentStatus(UserStatus status);
    void writeFinished();
    // The heartbeat's write of `status`.
    void writeUnawaited(UserStatus status);
    qint64 now() const { return m_env.nowMs(); }

    Environment m_env;
    QPointer<UserInputSource> m_input;  // m_env.input, checked: it may go first
    UserStatus m_currentStatus = UserStatus::offline;
    double m_pingInterval = kPingInterval;
    double m_awayThreshold = kAwayThreshold;
    std::unique_ptr<RepeatingTimer> m_pingTimer;
    qint64 m_lastActivityTime = 0;
    bool m_monitorsInstalled = false;
    QMetaObject::Connection m_inputConnection;
    quint64 m_generation = 0;  // bumped at start and stop: late idle answers are dropped
    int m_pendingWrites = 0;
};
