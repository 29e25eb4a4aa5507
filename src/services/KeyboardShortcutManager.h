#pragma once
// The keyboard shortcuts: the panel shortcut (stored in the preferences, Ctrl+Shift+P by
// default) toggles the floating friends panel from any application; Ctrl+1, +2 and +3 in our
// own windows switch the panel's tab. Both come through key-down monitors: a global one for
// other applications' key presses and a local one for ours, which swallows what it handles.
// "global_shortcuts_enabled" is read when monitoring starts; "panelShortcutDidChange"
// restarts the monitors. Key codes and typed text are never logged. Main thread only.
#include "model/KeyboardShortcutConfig.h"
#include "platform/desktop/KeyCodes.h"

#include <QObject>

#include <functional>

class AppNotifications;
class KeyMonitor;
class UserPreferences;

class KeyboardShortcutManager : public QObject {
    Q_OBJECT
public:
    // The bits that take part in matching the panel shortcut (16 to 31).
    static constexpr quint64 kDeviceIndependentMask = 0xFFFF0000;
    // Command+1/2/3 match with Command held and none of Shift, Control and Option.
    static constexpr quint64 kTabModifierMask = 0xE0000;

    // Null collaborators: the shared ones.
    explicit KeyboardShortcutManager(KeyMonitor* monitor = nullptr, UserPreferences* preferences = nullptr,
                                     AppNotifications* notifications = nullptr, QObject* parent = nullptr);
    ~KeyboardShortcutManager() override;

    static KeyboardShortcutManager* shared();

    // What the panel shortcut runs (the application's floating-panel toggle); while none is
    // set the shortcut does nothing.
    void setPanelToggle(std::function<void()> toggle) { m_toggle = std::move(toggle); }

    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const { return m_globalToken || m_localToken; }

    static bool matches(const keycodes::KeyDown& event, const KeyboardShortcutConfig& shortcut);

    void handleGlobalKeyDown(const keycodes::KeyDown& event);
    // True when the key press was handled and goes no further.
    bool handleLocalKeyDown(const keycodes::KeyDown& event);
    // Runs the toggle on the next turn of the event loop.
    void togglePanel();
    void handleShortcutChange();

private:
    void installGlobalMonitor();
    void installLocalMonitor();
    KeyboardShortcutConfig panelShortcut() const;

    KeyMonitor* m_monitor;
    UserPreferences* m_preferences;
    AppNotifications* m_notifications;
    std::function<void()> m_toggle;
    int m_globalToken = 0;
    int m_localToken = 0;
};
