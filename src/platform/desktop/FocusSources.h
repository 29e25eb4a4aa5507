#pragma once
// What focus protection reads of the desktop: its windows and its do-not-disturb switches.
#include <QList>
#include <QObject>
#include <QString>

// One managed top-level window.
struct DesktopWindow {
    QString instanceName;    // first text of WM_CLASS
    QString className;       // second text of WM_CLASS
    QString title;           // the window's title; never logged
    bool onScreen = false;   // mapped and not minimised
    bool ownWindow = false;  // a window of this process
};

struct DesktopWindowList {
    QList<DesktopWindow> windows;  // in the window manager's client-list order
    int activeIndex = -1;          // index of the active window in windows, or -1
};

// The desktop's windows and the moments another application becomes active.
class DesktopWindowSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The windows now; an empty list where the desktop gives none.
    virtual DesktopWindowList windows() = 0;
    // Reports activeApplicationChanged from now on, until stopWatching().
    virtual void startWatching() = 0;
    virtual void stopWatching() = 0;

signals:
    // The active window now belongs to another application than before.
    void activeApplicationChanged();
};

// One of the desktop's own do-not-disturb switches.
class DoNotDisturbSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The last state read; false until a read has succeeded.
    virtual bool isActive() const = 0;
    // Reads the state again. The answer arrives later, on the main thread; changed() is
    // emitted when it differs from the state before.
    virtual void refresh() = 0;

signals:
    void changed(bool active);
};
