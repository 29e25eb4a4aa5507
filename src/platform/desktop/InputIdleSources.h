#pragma once
// The desktop's input idle time, from three sources, tried in this order by
// createUserInputSource():
// - the session's idle monitor on D-Bus (org.gnome.Mutter.IdleMonitor): GetIdletime and a
//   user-active watch; it also sees input on a Wayland session;
// - the X server's SYNC IDLETIME counter, with an alarm on its reset for the return from idle;
// - the MIT-SCREEN-SAVER idle time, polled once a second while a watch is armed.
// None of them sees which key was pressed: only when the last input happened.
#include "platform/desktop/PresenceSources.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>

class MutterIdleMonitorSource : public UserInputSource {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
    static constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
    static constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";

    explicit MutterIdleMonitorSource(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~MutterIdleMonitorSource() override;

    // The bus is connected and the monitor's name has an owner (asks the bus daemon).
    static bool isPresent(const QDBusConnection& bus);

    void queryIdleTime(std::function<void(std::optional<qint64>)> done) override;
    void watchForActivity() override;
    void cancelActivityWatch() override;
    bool isWatching() const override { return m_armed; }
    QString name() const override { return QStringLiteral("the session's idle monitor"); }

private slots:
    void onWatchFired(uint id);

private:
    void removeWatch(uint id);

    QDBusConnection m_bus;
    bool m_armed = false;
    uint m_watchId = 0;      // 0 while the AddUserActiveWatch reply is awaited
    quint64 m_generation = 0; // tells replies of cancelled watches apart
};

class XSyncIdleSource : public UserInputSource {
    Q_OBJECT
public:
    explicit XSyncIdleSource(QObject* parent = nullptr);
    ~XSyncIdleSource() override;

    // On X11 with the SYNC extension and its IDLETIME counter.
    bool isPresent() const { return m_counter != 0; }

    void queryIdleTime(std::function<void(std::optional<qint64>)> done) override;
    void watchForActivity() override;
    void cancelActivityWatch() override;
    bool isWatching() const override { return m_alarm != 0; }
    QString name() const override { return QStringLiteral("the X server's IDLETIME counter"); }

private:
    void destroyAlarm();

    uint32_t m_counter = 0;
    uint32_t m_alarm = 0;
    int m_alarmNotify = -1;   // event code of AlarmNotify
    int m_eventHandler = 0;
};

class XScreenSaverIdleSource : public UserInputSource {
    Q_OBJECT
public:
    explicit XScreenSaverIdleSource(QObject* parent = nullptr);

    // On X11 with the MIT-SCREEN-SAVER extension.
    bool isPresent() const { return m_present; }

    void queryIdleTime(std::function<void(std::optional<qint64>)> done) override;
    void watchForActivity() override;
    void cancelActivityWatch() override;
    bool isWatching() const override { return m_poll.isActive(); }
    QString name() const override { return QStringLiteral("the X screensaver's idle time"); }

private:
    std::optional<qint64> idleNow() const;
    void poll();

    static constexpr qint64 kTolerance = 250;  // ms of clock and server jitter

    bool m_present = false;
    QTimer m_poll;
    qint64 m_lastIdle = 0;
    QElapsedTimer m_sinceLastIdle;
};

// The first source that works, or null when none does (logged once).
std::unique_ptr<UserInputSource> createUserInputSource(QDBusConnection sessionBus = QDBusConnection::sessionBus());
