#pragma once
// Screen lockers that announce nothing (i3lock or slock started from a hotkey) still show on
// the X server: a viewable window of another client covers a whole screen above everything
// else. X11ScreenLockerProbe reads that off the window stack alone, taking nothing from the
// user (no grab of the keyboard or the pointer), and follows the X server's events on the
// root window (and inside the Composite overlay window) to say when a locker came or went.
// Never on X11: no locker.
#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QTimer>

#include <cstdint>
#include <vector>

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
    ~X11ScreenLockerProbe() override;
    bool isLockerShown() override;
    bool lastFound() const override { return m_shown; }

    // What a look finds, without caching or signals. A locker is a viewable window of
    // another client that covers a whole screen and is one of: an override-redirect window
    // above every managed window and every window of ours, the screensaver's own window,
    // or a window inside the Composite overlay window that the compositor did not make.
    static bool screenCoveredByAnother();

    // One window of a stack, as a look sees it (bottom to top).
    struct StackWindow {
        uint32_t id = 0;
        uint32_t client = 0; // the id's client part
        bool viewable = false;
        bool inputOutput = false;
        bool overrideRedirect = false;
        QRect rect;
        // Viewable windows inside it that cover a screen, by client (the overlay window's).
        std::vector<uint32_t> coveringChildClients;
    };
    struct Stack {
        std::vector<StackWindow> windows; // the root's children, bottom to top
        std::vector<QRect> screens;       // in device pixels
        uint32_t ownClient = 0;
        uint32_t serverClient = 0;     // the X server's own windows (root, overlay, saver)
        uint32_t compositorClient = 0; // the owner of _NET_WM_CM_S0 (0: none)
        uint32_t saverWindow = 0;      // the screensaver's window while it is on (0: off)
    };
    // The stack as the server has it now (empty off X11). known: windows of the server's
    // that the tree leaves out, found before (the overlay window).
    static Stack readStack(const std::vector<uint32_t>& known = {});
    // The decision on a stack (the rules above).
    static bool lockerIn(const Stack& stack);

private:
    void take(bool shown);
    void watchRoot();
    void serverEvent(const void* event);
    void lookSoon();

    bool m_shown = false;
    bool m_dirty = true; // the stack changed since the last look
    QElapsedTimer m_lastLook;
    QTimer m_soon; // one look after a burst of stack changes
    int m_eventHandler = 0;
    std::vector<uint32_t> m_watched;      // overlay windows whose children are followed
    std::vector<uint32_t> m_pendingWatch; // found by events, followed from the next look
};
