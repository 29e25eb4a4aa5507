#include "platform/desktop/OverlayWindow.h"

#include "platform/desktop/X11.h"

#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace overlay {

namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    auto cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    free(reply);
    return atom;
}

// Properties a window manager reads when the window is mapped. Qt merges its own
// _NET_WM_STATE entries with the ones already present, so these survive the show.
void setX11Properties(QWidget* w)
{
    xcb_connection_t* c = x11::connection();
    if (!c)
        return;
    const auto window = xcb_window_t(w->winId());

    std::vector<xcb_atom_t> states;
    for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                             "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        if (xcb_atom_t a = internAtom(c, name))
            states.push_back(a);
    }
    if (xcb_atom_t netWmState = internAtom(c, "_NET_WM_STATE"))
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netWmState, XCB_ATOM_ATOM, 32,
                            uint32_t(states.size()), states.data());

    // A notification window: no decorations, no focus, kept above by window managers.
    std::vector<xcb_atom_t> types;
    for (const char* name : {"_NET_WM_WINDOW_TYPE_NOTIFICATION", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"}) {
        if (xcb_atom_t a = internAtom(c, name))
            types.push_back(a);
    }
    if (xcb_atom_t windowType = internAtom(c, "_NET_WM_WINDOW_TYPE"))
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, windowType, XCB_ATOM_ATOM, 32,
                            uint32_t(types.size()), types.data());

    // 0xFFFFFFFF: shown on all desktops.
    const uint32_t allDesktops = 0xFFFFFFFFu;
    if (xcb_atom_t desktop = internAtom(c, "_NET_WM_DESKTOP"))
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1,
                            &allDesktops);

    // WM_HINTS with the input flag cleared: the window manager never gives it the focus.
    // Layout: flags, input, initial_state, icon_pixmap, icon_window, icon_x, icon_y,
    // icon_mask, window_group. Whatever Qt put there (the window group) is kept.
    uint32_t hints[9] = {};
    auto cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        if (reply->format == 32) {
            const int n = std::min(9, xcb_get_property_value_length(reply) / 4);
            std::memcpy(hints, xcb_get_property_value(reply), size_t(n) * 4);
        }
        free(reply);
    }
    const uint32_t inputHint = 1u;
    hints[0] |= inputHint;
    hints[1] = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        9, hints);
    xcb_flush(c);
}

} // namespace

void prepare(QWidget* w, QScreen* screen)
{
    // Window managers keep a focused full-screen window (also an old-style undecorated one
    // of screen size) above "above" windows; the flash must cover those too. So it bypasses
    // the window manager (override-redirect) and keeps the hints for those that look.
    w->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                      | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint
                      | Qt::BypassWindowManagerHint);
    w->setAttribute(Qt::WA_TranslucentBackground);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    w->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    w->setFocusPolicy(Qt::NoFocus);
    w->setAutoFillBackground(false);
    if (screen) {
        w->setScreen(screen);
        w->setGeometry(screen->geometry());
    }
    w->winId(); // creates the native window so its properties can be set before mapping
    if (QWindow* handle = w->windowHandle(); handle && screen)
        handle->setScreen(screen);
    if (screen)
        w->setGeometry(screen->geometry());
    setX11Properties(w);
}

void showWithoutFocus(QWidget* w)
{
    w->show();
    raise(w);
}

void raise(QWidget* w)
{
    xcb_connection_t* c = x11::connection();
    if (!c) {
        w->raise();
        return;
    }
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, xcb_window_t(w->winId()), XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
}

} // namespace overlay
