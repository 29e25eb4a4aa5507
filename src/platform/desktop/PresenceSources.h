#pragma once
// What presence reads of the desktop: the time since the last keyboard or mouse input (never
// which key or what text), media playing, displays asleep, the screensaver and the screen
// lock. Each source reports on the main thread; a missing desktop service makes its source
// answer "unknown" (or stay silent), never fail.
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The time since the user last touched keyboard or mouse.
class UserInputSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // done(milliseconds since the last input), or done(nullopt) when it cannot be read. It
    // may be called inside the call or later on the main thread.
    virtual void queryIdleTime(std::function<void(std::optional<qint64>)> done) = 0;
    // Arms a one-shot watch: userActive() at the next input. Arming twice keeps one watch.
    virtual void watchForActivity() = 0;
    virtual void cancelActivityWatch() = 0;
    virtual bool isWatching() const = 0;
    // The source's name for log lines.
    virtual QString name() const = 0;

signals:
    void userActive();
};

// What a media player reports as now playing.
struct NowPlayingInfo {
    std::optional<double> playbackRate;  // none when the player gives no number
    QString playerIdentifier;            // the player's name on the bus; may be empty
};

class MediaPlaybackSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // False when the source cannot work at all (no session bus).
    virtual bool isAvailable() const = 0;
    // done(the player that plays), done(nullopt) when none does. Always called later, on the
    // main thread, never inside the call.
    virtual void queryNowPlaying(std::function<void(std::optional<NowPlayingInfo>)> done) = 0;
};

class DisplaySleepSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // One entry per active display, in order: true when it sleeps. nullopt when the desktop
    // cannot tell.
    virtual std::optional<QList<bool>> displaysAsleep() = 0;
};

class ScreensaverSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void startObserving() = 0;
    virtual void stopObserving() = 0;

signals:
    void screensaverStarted();
    void screensaverStopped();
};

class ScreenLockSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void startObserving() = 0;
    virtual void stopObserving() = 0;
    // The session's lock state as last read; nullopt when it cannot be read.
    virtual std::optional<bool> lockedState() const = 0;
    // Reads the state again; the answer lands in lockedState() later.
    virtual void refresh() = 0;

signals:
    void screenLocked();
    void screenUnlocked();
};
