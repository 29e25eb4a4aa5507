#pragma once
// Whether the screen is locked or its screensaver runs, as the desktop reports it. The
// presence monitor owns the real sources; whoever must not show anything over a locker
// (the flash) reads this. Until a source is installed the screen counts as unlocked.
// changed() also comes when a locker that told nobody appears or goes.
#include <QObject>

class ScreenLockState : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ScreenLockState() override = default;

    virtual bool isScreenLocked() const = 0;
    virtual bool isScreensaverActive() const = 0;
    // A locker that told nobody is on the screen: asks the display server (look), or gives
    // what the last look found (changed() follows every change of that).
    virtual bool isLockerShown(bool look = true) const
    {
        Q_UNUSED(look);
        return false;
    }
    // Whether nothing may be shown over the screen now (asks the display server).
    bool isObscured() const { return isScreenLocked() || isScreensaverActive() || isLockerShown(true); }
    // The same from what is known, without a look: for checks that run all the time.
    bool wasObscured() const { return isScreenLocked() || isScreensaverActive() || isLockerShown(false); }

    // The installed state; an always-unlocked stand-in when none is. Not owned by the caller.
    static ScreenLockState* shared();
    // Installs `state` (null: back to the stand-in). The caller keeps ownership.
    static void setShared(ScreenLockState* state);

signals:
    // Emitted after any of the values changed.
    void changed();
};
