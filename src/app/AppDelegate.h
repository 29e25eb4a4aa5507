#pragma once
// The application delegate: the launch and termination sequences, the local-network start
// and stop routines, sleep and wake, the update controller and the login item. It alone
// decides which real services the running program starts, and in which order.
//
// Quitting goes through terminate(): the termination sequence, then at most
// kQuitGraceMs for the peers' disconnect notices to leave before the event loop ends.
#include "platform/desktop/LoginItem.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class LazyLANLink;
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
    void stopLANServices();
    // The local-network switch: off stops the services at once, on starts them for the
    // signed-in user.
    void handleLanSwitch(bool on);

    void setupSleepWakeObservers();
    void handleWake();
    void handleSleep();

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
    std::unique_ptr<LazyLANLink> m_localLink;
    UpdateController* m_updaterController = nullptr;
    bool m_terminated = false;
    bool m_quitting = false;
    bool m_lanStopPending = false;
    QList<QPointer<NetConnection>> m_closing;
};
