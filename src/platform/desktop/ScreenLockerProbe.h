#pragma once
// Screen lockers that announce nothing (i3lock or slock started from a hotkey) still show on
// the X server: they hold the keyboard grab and cover the screen with an override-redirect
// window. X11ScreenLockerProbe looks for either, made by another client, and counts it as a
// lock. It is asked before anything is shown over the screen; while it finds a locker it
// looks again every second and says when the locker has gone. Never on X11: no locker.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class ScreenLockerProbe : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Whether a locker is up now (may ask the display server).
    virtual bool isLockerShown() = 0;
    // What the last look found.
    virtual bool lastFound() const = 0;

signals:
    // The answer changed (queued: never inside isLockerShown()).
    void changed();
};

class X11ScreenLockerProbe : public ScreenLockerProbe {
    Q_OBJECT
public:
    explicit X11ScreenLockerProbe(QObject* parent = nullptr);
    bool isLockerShown() override;
    bool lastFound() const override { return m_shown; }

    // What a look finds, without caching or signals: another client's keyboard grab, or a
    // viewable override-redirect window of another client that covers a whole screen.
    static bool keyboardGrabbedByAnother();
    static bool screenCoveredByAnother();

private:
    void take(bool shown);

    bool m_shown = false;
    QElapsedTimer m_lastLook;
    QTimer m_poll;  // runs only while a locker is up
};
