#pragma once
// Key monitors on X11. Global: XInput2 raw key events on the root window, observed and never
// grabbed, so the focused application still gets its key; the modifiers held are followed
// from the raw events themselves (raw events carry none). Raw events also report the key
// presses our own windows receive, and those belong to the local monitors alone: a raw press
// waits kOwnKeyWindowMs for the same press (same server time and key) to reach one of our
// windows, and is dropped when it does or when one of our windows has the focus by then.
// Local: an application event filter on the key presses that reach our windows.
// Without X11 or XInput 2.1 there are no global monitors (logged once); local ones still work.
#include "platform/desktop/KeyMonitor.h"

#include <QDeadlineTimer>
#include <QObject>

#include <deque>
#include <map>
#include <set>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

class X11KeyMonitor : public QObject, public KeyMonitor {
    Q_OBJECT
public:
    static constexpr int kOwnKeyWindowMs = 50;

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
    void rawKey(uint32_t keycode, uint32_t time, bool press);
    void deliverPending();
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
    struct Pending {
        uint32_t keycode;
        uint32_t time;
        keycodes::KeyDown down;
        bool ours = false;
        QDeadlineTimer due;
    };
    std::deque<Pending> m_pending;
    bool m_capsLocked = false;
};
