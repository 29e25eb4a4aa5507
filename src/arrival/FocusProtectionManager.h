#pragma once
// Tells whether arriving pings are held back instead of flashed: while a counted Focus
// mode is active (the Focus assertions file, or the desktop's own do-not-disturb), or,
// optionally, while a meeting application is in use or the screen is being recorded.
// Checks every few seconds and whenever another application becomes active, and emits
// focusProtectionEnded when protection ends. Main thread only.
#include "model/RepeatingTimer.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class DesktopWindowSource;
class ScreenLockState;
class DoNotDisturbSource;
struct DesktopWindow;
struct DesktopWindowList;

class FocusProtectionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFocusModeActive READ isFocusModeActive NOTIFY isFocusModeActiveChanged)
    Q_PROPERTY(bool isScreenSharingActive READ isScreenSharingActive NOTIFY isScreenSharingActiveChanged)

public:
    enum class FocusMode { dnd, sleep };

    static QString rawValue(FocusMode mode);
    // "Do Not Disturb" or "Sleep", as the check's log line writes them.
    static QString label(FocusMode mode);
    static std::optional<FocusMode> focusModeFromRawValue(const QString& raw);

    // A running repeating timer; destroying it stops it.
    using Timer = RepeatingTimer;
    using TimerFactory = RepeatingTimerFactory;

    // What the manager reads. The sources are not owned and must outlive the manager.
    struct Environment {
        std::function<QString()> assertionsPath;          // the Focus assertions file ("~/" expanded)
        DesktopWindowSource* windows = nullptr;           // none: no meeting or capture detection
        QList<DoNotDisturbSource*> doNotDisturb;          // counted as the Do Not Disturb mode
        TimerFactory repeatingTimers;                     // on the main thread
        std::function<bool()> focusProtectionEnabled;     // "focus_protection_enabled"
        std::function<bool()> queueDuringScreenShare;     // "queue_during_screen_share"
        QStringList screenCaptureTools;                   // WM_CLASS values, any case
        // The screen's lock and screensaver state, read live (none: ScreenLockState::shared()).
        std::function<ScreenLockState*()> screenLock;
    };

    // Files larger than this are not parsed.
    static constexpr qint64 kMaxAssertionsFileSize = 1024 * 1024;
    // Settings-file keys that override the file's path and the capture tools (a JSON list).
    static constexpr const char* kAssertionsPathKey = "focus_assertions_path";
    static constexpr const char* kScreenCaptureToolsKey = "screen_capture_tools";

    // <XDG config home>/brelvo/focus-assertions.json
    static QString defaultAssertionsPath();
    static const QStringList& defaultScreenCaptureTools();
    // The meeting applications' identifiers, in order.
    static const QStringList& defaultScreenSharingApps();
    // Window-title keywords, tried in order.
    static const QStringList& sharingTitleKeywords();
    // The meeting application a window belongs to, from its WM_CLASS; none for others.
    static std::optional<QString> meetingApplicationId(const DesktopWindow& window);
    // The lower-case WM_CLASS values and the identifiers they stand for.
    static const QList<std::pair<QString, QString>>& meetingApplicationTable();

    // The process-wide instance on the real desktop, settings and timers; created on first use.
    static FocusProtectionManager* shared();

    explicit FocusProtectionManager(Environment env, QObject* parent = nullptr);
    ~FocusProtectionManager() override;

    bool isFocusModeActive() const { return m_isFocusModeActive; }
    bool isScreenSharingActive() const { return m_isScreenSharingActive; }
    std::optional<FocusMode> activeFocusMode() const { return m_activeFocusMode; }
    bool isMonitoring() const { return m_monitoring; }

    // The last check's findings under the current settings. While the screen is locked or
    // its screensaver runs, always: nothing may be shown over a locker.
    bool shouldQueue() const;
    // look: ask the display server for lockers that told nobody (else what it last said).
    bool isScreenObscured(bool look = true) const;

    void startMonitoring();
    void stopMonitoring();

    void checkFocusMode();
    // The first record naming a counted mode decides; none when no record does.
    static std::optional<FocusMode> parseAssertionRecords(const QJsonArray& records);
    void checkScreenSharing();
    void checkProtection();
    bool hasSharingWindowTitle(const DesktopWindowList& list) const;
    bool isScreenCaptureWindowVisible(const DesktopWindowList& list) const;

signals:
    void isFocusModeActiveChanged(bool active);
    void isScreenSharingActiveChanged(bool active);
    void activeFocusModeChanged();
    // Protection has ended: queued pings may be shown.
    void focusProtectionEnded();

private:
    std::optional<FocusMode> readAssertionsFile() const;
    void startCheckTimer();
    void observeAppActivation();
    void removeAppActivationObserver();
    void setFocus(bool active, std::optional<FocusMode> mode);
    void setScreenSharing(bool active);
    bool computeShouldQueue(bool look = true) const;

    Environment m_env;
    bool m_isFocusModeActive = false;
    bool m_isScreenSharingActive = false;
    std::optional<FocusMode> m_activeFocusMode;
    double m_checkInterval = 5.0;
    QStringList m_screenSharingApps;
    std::unique_ptr<Timer> m_checkTimer;
    QMetaObject::Connection m_activationObserver;
    QList<QMetaObject::Connection> m_doNotDisturbObservers;
    QMetaObject::Connection m_lockObserver;
    // shouldQueue as the last check computed it, under the settings of that moment.
    bool m_lastShouldQueue = false;
    bool m_monitoring = false;
};
