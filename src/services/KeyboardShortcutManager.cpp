/*
 * Turns key-down events from a KeyMonitor into actions. A press that matches the panel shortcut
 * from the preferences runs the toggle callback on the next event-loop turn. In local windows,
 * Command with a tab key emits switchToTab. The global monitor only toggles, while the local one
 * also switches tabs and returns true to swallow what it handled. Monitor tokens record what is
 * installed. A shortcut-change notification stops the monitors and starts them again, which
 * rereads the enable preference.
 */
#include "services/KeyboardShortcutManager.h"

#include "model/AppNotifications.h"
#include "model/UserPreferences.h"
#include "platform/desktop/KeyMonitor.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace {

const QString kLog = QStringLiteral("KeyboardShortcutManager: ");

// The tab keys 1, 2 and 3 of the main row.
std::optional<MenuTab> tabFor(quint16 keyCode)
{
    // Any other key code gives nullopt, so the press falls through unhandled.
    switch (keyCode) {
    case 18:
        return MenuTab::friends;
    case 19:
        return MenuTab::requests;
    case 20:
        return MenuTab::pings;
    default:
        return std::nullopt;
    }
}

} // namespace

KeyboardShortcutManager::KeyboardShortcutManager(KeyMonitor* monitor, UserPreferences* preferences,
                                                 AppNotifications* notifications, QObject* parent)
    : QObject(parent)
    , m_monitor(monitor ? monitor : KeyMonitor::shared())
    , m_preferences(preferences ? preferences : UserPreferences::shared())
    , m_notifications(notifications ? notifications : AppNotifications::shared())
{
    // A changed shortcut or setting takes effect through a full stop and start of the monitors.
    connect(m_notifications, &AppNotifications::panelShortcutDidChange, this,
            &KeyboardShortcutManager::handleShortcutChange);
}

KeyboardShortcutManager::~KeyboardShortcutManager()
{
    stopMonitoring();
    disconnect(m_notifications, nullptr, this, nullptr);
}

KeyboardShortcutManager* KeyboardShortcutManager::shared()
{
    static KeyboardShortcutManager* instance = nullptr;
    if (!instance)
        instance = new KeyboardShortcutManager; // lives for the whole run
    return instance;
}

KeyboardShortcutConfig KeyboardShortcutManager::panelShortcut() const
{
    // Read on every key press, so matching always uses the current preference.
    return m_preferences->panelToggleShortcut();
}

bool KeyboardShortcutManager::matches(const keycodes::KeyDown& event, const KeyboardShortcutConfig& shortcut)
{
    // XOR keeps only the bits that differ, and the mask limits the test to bits 16 to 31. An event
    // that differs from the shortcut only in lower bits still matches, while any extra or missing
    // modifier in those bits does not.
    return event.keyCode == shortcut.keyCode
        && ((event.modifierFlags ^ shortcut.modifierRawValue) & kDeviceIndependentMask) == 0;
}

void KeyboardShortcutManager::startMonitoring()
{
    if (!m_preferences->globalShortcutsEnabled()) {
        logLine(kLog + QStringLiteral("Global shortcuts disabled"));
        return;
    }
    installGlobalMonitor();
    installLocalMonitor();
    logLine(kLog + QStringLiteral("Started monitoring"));
}

void KeyboardShortcutManager::stopMonitoring()
{
    // A token of 0 means nothing is installed. Resetting to 0 makes isMonitoring() false and a
    // repeated stop harmless.
    for (int* token : {&m_globalToken, &m_localToken}) {
        if (*token) {
            m_monitor->removeMonitor(*token);
            *token = 0;
        }
    }
    logLine(kLog + QStringLiteral("Stopped monitoring"));
}

void KeyboardShortcutManager::installGlobalMonitor()
{
    QPointer<KeyboardShortcutManager> self(this);
    // The callback may outlive the manager, and a null self makes it do nothing.
    m_globalToken = m_monitor->addGlobalMonitor([self](const keycodes::KeyDown& e) {
        if (self)
            self->handleGlobalKeyDown(e);
    });
}

void KeyboardShortcutManager::installLocalMonitor()
{
    QPointer<KeyboardShortcutManager> self(this);
    m_localToken = m_monitor->addLocalMonitor([self](const keycodes::KeyDown& e) {
        // A destroyed manager returns false, so the key press goes on normally.
        return self && self->handleLocalKeyDown(e);
    });
}

void KeyboardShortcutManager::handleGlobalKeyDown(const keycodes::KeyDown& event)
{
    if (matches(event, panelShortcut()))
        togglePanel();
}

bool KeyboardShortcutManager::handleLocalKeyDown(const keycodes::KeyDown& event)
{
    // Checked before the tab keys, so the panel shortcut wins even if it uses Command with a tab
    // key.
    if (matches(event, panelShortcut())) {
        togglePanel();
        return true;
    }
    const quint64 flags = event.modifierFlags;
    // Needs Command held and none of the bits in kTabModifierMask.
    if ((flags & KeyboardShortcutConfig::kCommand) && !(flags & kTabModifierMask)) {
        if (const std::optional<MenuTab> tab = tabFor(event.keyCode)) {
            emit m_notifications->switchToTab(*tab);
            return true;
        }
    }
    return false;
}

void KeyboardShortcutManager::togglePanel()
{
    // Deferred out of the monitor callback. With this as context, it does not run if the manager
    // is destroyed first, and an unset toggle does nothing.
    QTimer::singleShot(0, this, [this] {
        if (m_toggle)
            m_toggle();
    });
}

void KeyboardShortcutManager::handleShortcutChange()
{
    logLine(kLog + QStringLiteral("Shortcut changed, restarting monitors"));
    // Stopping first removes the old tokens before new ones overwrite them. If shortcuts are now
    // disabled, start installs nothing.
    stopMonitoring();
    startMonitoring();
}
