#pragma once
// The X11 desktop's windows: the window manager's client list, the active window, the
// WM_CLASS and titles of the windows, and root-window PropertyNotify events on
// _NET_ACTIVE_WINDOW for application switches. While watching, the client list and the
// active window are read once and again only after the root window says they changed.
// Off X11 it lists no windows.
#include "platform/desktop/FocusSources.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct xcb_connection_t;

class ActiveWindowMonitor : public DesktopWindowSource {
    Q_OBJECT
public:
    // Uses the application's xcb connection (x11::connection()).
    explicit ActiveWindowMonitor(QObject* parent = nullptr);
    ~ActiveWindowMonitor() override;

    DesktopWindowList windows() override;
    void startWatching() override;
    void stopWatching() override;
    bool isWatching() const { return m_eventHandler != 0; }

private:
    struct Atoms;
    bool ensureAtoms();
    void activeWindowPropertyChanged();
    void evaluateActiveApplication();
    QString activeApplicationKey();
    struct Clients;
    DesktopWindowList describe(const Clients& clients);

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    std::unique_ptr<Atoms> m_atoms;
    int m_eventHandler = 0;  // x11::addEventHandler
    bool m_evaluationPending = false;
    QString m_lastActiveKey;
    // While watching: the client list and the active window as last read.
    struct Clients {
        std::vector<uint32_t> ids;
        uint32_t active = 0;
    };
    std::optional<Clients> m_clients;
};
