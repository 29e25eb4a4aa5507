#pragma once
// Key monitors on X11. Global: XInput2 raw key events on the root window, observed and never
// grabbed, so the focused application still gets its key; the modifiers held are followed
// from the raw events themselves (raw events carry none). Raw events also report the key
// presses our own windows receive, so while one of our windows has the keyboard focus the
// global monitors see nothing: those presses belong to the local monitors alone. Local: an
// application event filter on the key presses that reach our windows.
// Without X11 or XInput 2.1 there are no global monitors (logged once); local ones still work.
#include "platform/desktop/KeyMonitor.h"

#include <QObject>

#include <map>
#include <set>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

class X11KeyMonitor : public QObject, public KeyMonitor {
    Q_OBJECT
public:
    explicit X11KeyMonitor(QObject* parent = nullptr);
    ~X11KeyMonitor() override;

    int addGlobalMonitor(GlobalHandler handler) override;
    int addLocalMonitor(LocalHandler handler) override;
    void removeMonitor(int token) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool startRawEvents();
    void stopRawEvents();
    void handleXEvent(const xcb_generic_event_t* event);
    void rawKey(uint32_t keycode, bool press);
    uint32_t keysymOf(uint32_t keycode) const;

    std::map<int, GlobalHandler> m_global;
    std::map<int, LocalHandler> m_local;
    int m_next = 1;
    bool m_filterInstalled = false;
    bool m_unavailableLogged = false;

    int m_xiOpcode = -1;
    int m_eventHandler = 0; // x11::addEventHandler
    xcb_key_symbols_t* m_symbols = nullptr;
    std::set<uint32_t> m_held; // modifier keys down
    bool m_capsLocked = false;
};
