#pragma once
// The screen's state for presence:
// - DpmsDisplaySource: the X server's DPMS power level (one display per X server);
// - DesktopScreensaverSource: ActiveChanged of org.freedesktop.ScreenSaver and
//   org.gnome.ScreenSaver on the session bus, and the X server's screensaver events;
// - LogindScreenLockSource: the logind session's LockedHint and its Lock and Unlock signals on
//   the system bus, and the session bus's screensaver ActiveChanged. A Lock or Unlock signal
//   sets the state; a LockedHint read overrides it only when the hint changed (lockers that
//   lock through logind often leave the hint as it was).
// A missing bus, extension or session is logged once and leaves its part silent.
#include "platform/desktop/PresenceSources.h"

#include <QDBusConnection>
#include <QVariantMap>

class DpmsDisplaySource : public DisplaySleepSource {
    Q_OBJECT
public:
    using DisplaySleepSource::DisplaySleepSource;
    std::optional<QList<bool>> displaysAsleep() override;

private:
    bool m_reportedMissing = false;
};

class DesktopScreensaverSource : public ScreensaverSource {
    Q_OBJECT
public:
    explicit DesktopScreensaverSource(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                      QObject* parent = nullptr);
    ~DesktopScreensaverSource() override;

    void startObserving() override;
    void stopObserving() override;
    bool isObserving() const { return m_observing; }

private slots:
    void onActiveChanged(bool active);

private:
    QDBusConnection m_bus;
    bool m_observing = false;
    std::optional<bool> m_busActive;  // one service may announce on two paths: said once
    int m_eventHandler = 0;
    int m_notifyEvent = -1;
    bool m_reportedMissing = false;
};

class LogindScreenLockSource : public ScreenLockSource {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

    LogindScreenLockSource(QDBusConnection systemBus = QDBusConnection::systemBus(),
                           QDBusConnection sessionBus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~LogindScreenLockSource() override;

    void startObserving() override;
    void stopObserving() override;
    std::optional<bool> lockedState() const override { return m_locked; }
    void refresh() override;

    // The session object found at start; empty until then or when there is none.
    QString sessionPath() const { return m_sessionPath; }

private slots:
    void onLock();
    void onUnlock();
    void onActiveChanged(bool active);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void findSession(bool byPid, quint64 generation);
    void useSession(const QString& path);
    void reportOnce(const QString& line);
    void takeHint(bool hint);

    QDBusConnection m_system;
    QDBusConnection m_session;
    bool m_observing = false;
    quint64 m_generation = 0;
    QString m_sessionPath;
    std::optional<bool> m_locked;      // the session's lock as last set by a signal or a new hint
    std::optional<bool> m_hint;        // LockedHint as last read
    std::optional<bool> m_screensaverActive;  // the session bus's last ActiveChanged
    bool m_reported = false;
};
