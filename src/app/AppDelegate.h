#pragma once
// The application delegate: the launch and termination sequences, the local-network start
// and stop routines, sleep and wake, the update controller, the login item, the tray item's
// menu and the floating friends panel. It alone decides which real services the running
// program starts, and in which order.
//
// The floating panel is shown exactly while defaultWindow() is set; the status menu's
// "Open/Hide View", the panel shortcut and the panel's own "Quit" run one toggle.
//
// Quitting goes through terminate(): the termination sequence, then at most
// kQuitGraceMs for the peers' disconnect notices to leave before the event loop ends.
#include "platform/desktop/LoginItem.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class LANConnectionLink;
class NetConnection;
class SleepMonitor;
class UpdateController;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr int kQuitGraceMs = 3000;
    static constexpr int kWakeRefreshDelayMs = 2000;
    static constexpr int kSleepGraceMs = 3000;

    // sleep: the sleep and wake source (logind's when null); loginItem: the autostart
    // entry (this program's when null). Both are owned from now on.
    explicit AppDelegate(SleepMonitor* sleep = nullptr, std::unique_ptr<LoginItem> loginItem = nullptr,
                         QObject* parent = nullptr);
    ~AppDelegate() override;

    // Set by the first step of the launch sequence; never cleared.
    static AppDelegate* shared();

    void applicationDidFinishLaunching();
    // The six stop steps; returns without waiting.
    void applicationWillTerminate();
    // The termination sequence, then the wait for the peers (and quit). Once only.
    void terminate();

    void startLANServices();
    // Logs "AppDelegate: LAN services stopped" when services were running, and always at
    // termination.
    void stopLANServices();
    // At sign-out, before the user is signed out: this profile's key leaves their document.
    void withdrawLANKey();
    // The local-network switch: off stops the services at once, on starts them for the
    // signed-in user.
    void handleLanSwitch(bool on);

    void setupSleepWakeObservers();
    void handleWake();
    void handleSleep();

    // The status menu, installed half a second after launch by the installer (which the
    // shell sets; nothing is installed while none is set).
    static constexpr int kStatusMenuDelayMs = 500;
    void setStatusMenuInstaller(std::function<void()> install) { m_installStatusMenu = std::move(install); }
    void setupStatusItemMenu();
    void installRightClickMonitor();

    // The status menu's actions.
    void toggleViewAction();
    void checkForUpdatesAction();
    void quitAction();

    // Makes and shows a new floating panel (a top-level window that deletes itself when
    // closed); the shell sets it. Without one no panel is shown.
    using FloatingPanelFactory = std::function<QObject*()>;
    void setFloatingPanelFactory(FloatingPanelFactory factory) { m_makeFloatingPanel = std::move(factory); }
    // testFlash: a test flash instead of a panel (no caller asks for it).
    void showFloatingPanel(bool testFlash);
    void showFlash(const QString& message, const QString& senderName, std::optional<double> duration);

    UpdateController* updaterController() const { return m_updaterController; }
    LoginItem* loginItem() const { return m_loginItem.get(); }

signals:
    // The stop task of the local-network services has run.
    void lanServicesStopped();

private:
    // The connections that carry a disconnect notice now, before disconnectAll().
    QList<QPointer<NetConnection>> closingConnections() const;
    // Calls done(true) once settled() holds, or done(false) after timeoutMs.
    void waitUntil(std::function<bool()> settled, int timeoutMs, std::function<void(bool)> done);

    SleepMonitor* m_sleep;
    std::unique_ptr<LoginItem> m_loginItem;
    std::unique_ptr<LANConnectionLink> m_localLink;
    UpdateController* m_updaterController = nullptr;
    std::function<void()> m_installStatusMenu;
    bool m_statusMenuInstalled = false;
    FloatingPanelFactory m_makeFloatingPanel;
    QPointer<QObject> m_defaultWindow;
    bool m_terminated = false;
    bool m_quitting = false;
    bool m_lanStopPending = false;
    // The start routine has run (or is about to) since the last stop.
    bool m_lanRunning = false;
    QList<QPointer<NetConnection>> m_closing;
};
