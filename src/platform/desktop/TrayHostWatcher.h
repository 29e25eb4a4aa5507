#pragma once
// Whether a tray host runs on this desktop, and when one appears later (a login autostart can
// race the desktop's panel). Two kinds count: a StatusNotifierWatcher on the session bus with
// a host registered, and an XEmbed system-tray manager owning _NET_SYSTEM_TRAY_S<screen> on X11.
// The X11 selection is polled while waiting; the bus side follows the watcher's signals.
#include <QObject>
#include <QTimer>

class QDBusServiceWatcher;

class TrayHostWatcher : public QObject {
    Q_OBJECT
public:
    explicit TrayHostWatcher(QObject* parent = nullptr);

    // Asks both kinds now.
    static bool hostPresent();

    // Starts watching; hostAppeared is emitted once, when a host is there.
    void start();

signals:
    void hostAppeared();

private slots:
    void check();

private:
    QDBusServiceWatcher* m_service = nullptr;
    QTimer m_poll;
    bool m_reported = false;
};
