#pragma once
// Tells whether the user is present without touching keyboard or mouse: media playing, or an
// awake display that is neither locked nor behind a running screensaver. Polls media,
// displays and the lock every 30 seconds and follows the screensaver and lock signals as they
// come. The lock flag has two writers: the signals set it at once, and a check overwrites it
// with the session's lock state when that can be read (and keeps it when it cannot).
// Main thread only.
#include "model/RepeatingTimer.h"
#include "platform/desktop/PresenceSources.h"
#include "platform/desktop/ScreenLockState.h"
#include "platform/desktop/ScreenLockerProbe.h"

#include <QObject>
#include <QPointer>

class PassiveActivityMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isVideoPlaying READ isVideoPlaying NOTIFY isVideoPlayingChanged)
    Q_PROPERTY(bool isDisplayActive READ isDisplayActive NOTIFY isDisplayActiveChanged)
    Q_PROPERTY(bool isScreensaverActive READ isScreensaverActive NOTIFY isScreensaverActiveChanged)
    Q_PROPERTY(bool isScreenLocked READ isScreenLocked NOTIFY isScreenLockedChanged)

public:
    // The desktop's sources; none of them is owned, each may be null (its fallback holds:
    // not playing, display active, no screensaver, unlocked).
    struct Environment {
        MediaPlaybackSource* media = nullptr;
        DisplaySleepSource* displays = nullptr;
        ScreensaverSource* screensaver = nullptr;
        ScreenLockSource* lock = nullptr;
        // Lockers that announce nothing; the flash treats them as a lock (presence does not).
        ScreenLockerProbe* locker = nullptr;
        RepeatingTimerFactory repeatingTimers;
    };

    static constexpr double kCheckInterval = 30.0;
    // At most this many displays are examined.
    static constexpr int kMaxDisplays = 16;

    static Environment systemEnvironment();
    // The process-wide instance on the desktop's own sources; created on first use.
    static PassiveActivityMonitor* shared();
    // Makes ScreenLockState::shared() answer from shared()'s lock and screensaver flags and
    // its locker probe.
    static void installScreenLockState();

    explicit PassiveActivityMonitor(Environment env, QObject* parent = nullptr);
    ~PassiveActivityMonitor() override;

    bool isVideoPlaying() const { return m_isVideoPlaying; }
    bool isDisplayActive() const { return m_isDisplayActive; }
    bool isScreensaverActive() const { return m_isScreensaverActive; }
    bool isScreenLocked() const { return m_isScreenLocked; }
    bool isMonitoring() const { return m_checkTimer != nullptr; }

    // Media playing decides true; otherwise a sleeping display, a running screensaver or a
    // locked screen decides false. Reads the flags as they stand.
    bool isPassive() const;

    void startMonitoring();
    void stopMonitoring();
    void checkActivity();
    void checkMediaPlayback();
    void checkDisplayState();
    void checkScreenLock();
    void observeScreensaver();
    void observeScreenLock();
    void removeObservers();

    // The lock and screensaver flags as a ScreenLockState (owned by the monitor).
    ScreenLockState* screenLockState();

signals:
    void isVideoPlayingChanged(bool value);
    void isDisplayActiveChanged(bool value);
    void isScreensaverActiveChanged(bool value);
    void isScreenLockedChanged(bool value);

private:
    class LockState;
    void loadMediaSource();
    void startCheckTimer();
    void setVideoPlaying(bool value);
    void setDisplayActive(bool value);
    void setScreensaverActive(bool value);
    void setScreenLocked(bool value);

    // The sources of the environment, checked: any may go first.
    QPointer<MediaPlaybackSource> m_media;
    QPointer<DisplaySleepSource> m_displays;
    QPointer<ScreensaverSource> m_screensaver;
    QPointer<ScreenLockSource> m_lock;
    QPointer<ScreenLockerProbe> m_locker;
    RepeatingTimerFactory m_repeatingTimers;
    bool m_isVideoPlaying = false;
    bool m_isDisplayActive = true;
    bool m_isScreensaverActive = false;
    bool m_isScreenLocked = false;
    double m_checkInterval = kCheckInterval;
    std::unique_ptr<RepeatingTimer> m_checkTimer;
    QList<QMetaObject::Connection> m_screensaverObservers;
    QList<QMetaObject::Connection> m_screenLockObservers;
    bool m_mediaLoaded = false;
    LockState* m_lockState = nullptr;  // child object
};
