#include "app/AppDelegate.h"

#include "app/CloudBackend.h"
#include "arrival/FlashPanelManager.h"
#include "arrival/FocusProtectionManager.h"
#include "arrival/IncomingMessageListener.h"
#include "cloud/PassiveActivityMonitor.h"
#include "cloud/PresenceManager.h"
#include "cloud/SettingsViewModel.h"
#include "lan/LANConnectionLink.h"
#include "lan/LANConnectionManager.h"
#include "lan/LANIdentity.h"
#include "lan/LANServiceManager.h"
#include "lan/LANTrustValidator.h"
#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "platform/auth/AuthService.h"
#include "platform/cloud/CloudStore.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/SleepMonitor.h"
#include "platform/log/Log.h"
#include "platform/net/TcpConnection.h"
#include "services/KeyboardShortcutManager.h"
#include "services/UpdateController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>

#include <utility>

namespace {

AppDelegate* g_shared = nullptr;
const QString kLog = QStringLiteral("AppDelegate: ");
constexpr int kPollMs = 10;

bool allClosed(const QList<QPointer<NetConnection>>& connections)
{
    for (const auto& c : connections) {
        if (c && c->state() != NetConnection::State::cancelled && c->state() != NetConnection::State::failed)
            return false;
    }
    return true;
}

} // namespace

AppDelegate::AppDelegate(SleepMonitor* sleep, std::unique_ptr<LoginItem> loginItem, QObject* parent)
    : QObject(parent)
    , m_sleep(sleep ? sleep : new LogindSleepMonitor)
    , m_loginItem(loginItem ? std::move(loginItem) : std::make_unique<LoginItem>())
{
    m_sleep->setParent(this);
}

AppDelegate::~AppDelegate()
{
    if (LocalPingLink::shared() == m_localLink.get())
        LocalPingLink::setShared(nullptr);
    if (g_shared == this)
        SettingsViewModel::setApplicationServices(nullptr, nullptr);
}

AppDelegate* AppDelegate::shared()
{
    return g_shared;
}

void AppDelegate::applicationDidFinishLaunching()
{
    // 1. The shared delegate.
    g_shared = this;

    // 2. The cloud services of the configured backend (the embedded store at its configured
    //    path, or a cloud server) and the auth service joined to it, so the store acts for
    //    whoever is signed in. The local link is installed now, reaching the local network
    //    only once its services start.
    installCloudBackend(this, UserPreferences::shared()->cloudDatabasePath());
    m_localLink = LANConnectionLink::lazy();
    LocalPingLink::setShared(m_localLink.get());

    // 3. The update controller, started.
    m_updaterController = new UpdateController(UpdateController::configuredFeed(), {}, this);
    m_updaterController->startUpdater();
    // The settings screen reaches the same controller and login item.
    SettingsViewModel::setApplicationServices(m_loginItem.get(), m_updaterController);

    // 4. The tray item's menu, half a second from now.
    setupStatusItemMenu();
    // 5. Presence (logs and does nothing without a signed-in user).
    PresenceManager::shared()->startTracking();
    // 6. Passive activity; its lock and screensaver state also hold back flashes.
    PassiveActivityMonitor::installScreenLockState();
    PassiveActivityMonitor::shared()->startMonitoring();
    // 7. Focus protection.
    FocusProtectionManager::shared()->startMonitoring();
    // 8. The incoming-ping listener (logs and does nothing without a signed-in user).
    IncomingMessageListener::shared()->startListening();
    // 9. The local-network services; the switch stops and starts them from now on.
    startLANServices();
    connect(UserPreferences::shared(), &UserPreferences::lanEnabledChanged, this, &AppDelegate::handleLanSwitch);
    // 10. Sleep and wake.
    setupSleepWakeObservers();
    // 11. The keyboard shortcuts; the panel shortcut runs the floating-panel toggle.
    KeyboardShortcutManager::shared()->setPanelToggle([] {
        if (AppDelegate* delegate = AppDelegate::shared())
            delegate->toggleViewAction();
    });
    KeyboardShortcutManager::shared()->startMonitoring();
    // 12. The login item, while the setting is on; a failure is dropped.
    if (UserPreferences::shared()->launchAtLogin())
        m_loginItem->registerItem();
}

void AppDelegate::applicationWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    // 1. The keyboard shortcuts.
    KeyboardShortcutManager::shared()->stopMonitoring();
    // 2. The local-network services.
    stopLANServices();
    // 3. The incoming-ping listener.
    IncomingMessageListener::shared()->stopListening();
    // 4. Focus protection.
    FocusProtectionManager::shared()->stopMonitoring();
    // 5. Passive activity.
    PassiveActivityMonitor::shared()->stopMonitoring();
    // 6. Presence, which writes a signed-in user offline.
    PresenceManager::shared()->stopTracking();
}

void AppDelegate::terminate()
{
    if (m_quitting)
        return;
    m_quitting = true;
    applicationWillTerminate();
    // The stop task runs on the next turn of the event loop; its disconnect notices and the
    // last presence write must leave before the process does, within the grace period.
    waitUntil([this] { return !m_lanStopPending && allClosed(m_closing) && !PresenceManager::shared()->hasPendingWrite(); },
              kQuitGraceMs, [](bool settled) {
        if (!settled)
            logLine(kLog + QStringLiteral("Quitting before the local-network peers were told and presence was written"));
        QCoreApplication::quit();
    });
}

void AppDelegate::setupStatusItemMenu()
{
    QTimer::singleShot(kStatusMenuDelayMs, this, &AppDelegate::installRightClickMonitor);
}

void AppDelegate::installRightClickMonitor()
{
    if (m_statusMenuInstalled || !m_installStatusMenu)
        return;
    m_statusMenuInstalled = true;
    m_installStatusMenu();
}

void AppDelegate::toggleViewAction()
{
    if (m_defaultWindow) {
        // The panel deletes itself once closed.
        QObject* window = m_defaultWindow;
        m_defaultWindow = nullptr;
        QMetaObject::invokeMethod(window, "close");
        return;
    }
    showFloatingPanel(false);
}

void AppDelegate::checkForUpdatesAction()
{
    if (m_updaterController)
        m_updaterController->checkForUpdates();
}

void AppDelegate::quitAction()
{
    terminate();
}

void AppDelegate::showFloatingPanel(bool testFlash)
{
    if (testFlash) {
        showFlash(QStringLiteral("Hey! Thinking of you"), QStringLiteral("Someone"), std::nullopt);
        return;
    }
    if (m_makeFloatingPanel)
        m_defaultWindow = m_makeFloatingPanel();
}

void AppDelegate::showFlash(const QString& message, const QString& senderName, std::optional<double> duration)
{
    QPointer<FlashPanelManager> manager(FlashPanelManager::shared());
    QTimer::singleShot(0, this, [manager, message, senderName, duration] {
        if (manager)
            manager->show(message, senderName, false, PingEffect::none, duration);
    });
}

void AppDelegate::startLANServices()
{
    if (!UserPreferences::shared()->lanEnabled()) {
        logLine(kLog + QStringLiteral("LAN services disabled in preferences"));
        return;
    }
    const std::optional<User> user = AuthService::shared()->currentUser();
    if (!user) {
        logLine(kLog + QStringLiteral("No user logged in, LAN services will start after login"));
        return;
    }
    const QString userId = user->uid;
    const QString userName = user->displayName && !user->displayName->isEmpty() ? *user->displayName
                                                                                : QStringLiteral("User");
    m_lanRunning = true;
    QTimer::singleShot(0, this, [this, userId, userName] {
        m_localLink->activate();
        LANConnectionManager* connections = LANConnectionManager::shared();
        connections->currentUserId = userId;
        connections->currentUserName = userName;
        LANServiceManager::shared()->start(userId, userName);
        LANTrustValidator::shared()->startListening();
        logLine(kLog + QStringLiteral("LAN services started for user ") + userId);
        // The settings screen follows the services from now on.
        AppNotifications::shared()->lanServicesStarted();
    });
}

void AppDelegate::stopLANServices()
{
    // The line tells of services that run (or are about to); termination always says it.
    const bool wasRunning = std::exchange(m_lanRunning, false);
    m_lanStopPending = true;
    QTimer::singleShot(0, this, [this] {
        // Services that never started have nothing to stop.
        if (m_localLink && m_localLink->isActive()) {
            m_closing = closingConnections();
            LANServiceManager::shared()->stop();
            LANConnectionManager::shared()->disconnectAll();
            LANTrustValidator::shared()->stopListening();
        }
        m_lanStopPending = false;
        emit lanServicesStopped();
    });
    if (wasRunning || m_terminated)
        logLine(kLog + QStringLiteral("LAN services stopped"));
}

void AppDelegate::withdrawLANKey()
{
    // Only an identity that ran here has published anything in this run.
    const std::optional<User> user = AuthService::shared()->currentUser();
    if (user && m_localLink && m_localLink->isActive())
        LANIdentity::shared()->withdraw(user->uid);
}

void AppDelegate::handleLanSwitch(bool on)
{
    if (m_terminated)
        return;
    if (on)
        startLANServices();
    else
        stopLANServices();
}

void AppDelegate::setupSleepWakeObservers()
{
    connect(m_sleep, &SleepMonitor::aboutToSleep, this, &AppDelegate::handleSleep);
    connect(m_sleep, &SleepMonitor::resumed, this, &AppDelegate::handleWake);
    m_sleep->start();
}

void AppDelegate::handleWake()
{
    logLine(kLog + QStringLiteral("System woke from sleep, refreshing LAN discovery"));
    if (!UserPreferences::shared()->lanEnabled())
        return;
    QTimer::singleShot(kWakeRefreshDelayMs, this, [this] {
        // Without started services the refresh has nothing to do.
        if (m_localLink && m_localLink->isActive())
            LANServiceManager::shared()->refresh();
    });
}

void AppDelegate::handleSleep()
{
    logLine(kLog + QStringLiteral("System going to sleep, disconnecting LAN peers"));
    QTimer::singleShot(0, this, [this] {
        QList<QPointer<NetConnection>> closing;
        if (m_localLink && m_localLink->isActive()) {
            closing = closingConnections();
            LANConnectionManager::shared()->disconnectAll();
        }
        // The machine sleeps once the notices are out.
        waitUntil([closing] { return allClosed(closing); }, kSleepGraceMs,
                  [this](bool) { m_sleep->releaseSleepDelay(); });
    });
}

QList<QPointer<NetConnection>> AppDelegate::closingConnections() const
{
    QList<QPointer<NetConnection>> out;
    LANConnectionManager* connections = LANConnectionManager::shared();
    for (const QString& id : connections->activeConnectionIds())
        out.append(QPointer<NetConnection>(connections->activeConnection(id)));
    return out;
}

void AppDelegate::waitUntil(std::function<bool()> settled, int timeoutMs, std::function<void(bool)> done)
{
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    auto* poll = new QTimer(this);
    poll->setInterval(kPollMs);
    connect(poll, &QTimer::timeout, this, [poll, elapsed, settled, timeoutMs, done] {
        const bool ok = settled();
        if (!ok && elapsed->elapsed() < timeoutMs)
            return;
        poll->stop();
        poll->deleteLater();
        done(ok);
    });
    poll->start();
}
