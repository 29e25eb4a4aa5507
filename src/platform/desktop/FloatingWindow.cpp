/*
 * Prepares a widget as a frameless, translucent, always-on-top window. On X11 it sets EWMH state
 * and desktop properties on the native window before mapping. blendsTranslucency() says whether
 * translucent pixels will be blended.
 */
#include "platform/desktop/FloatingWindow.h"

#include "platform/desktop/X11.h"

#include <QWidget>
#include <xcb/xcb.h>

#include <vector>

namespace floatingwindow {

void prepare(QWidget* w)
{
    w->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                      | Qt::NoDropShadowWindowHint);
    w->setAttribute(Qt::WA_TranslucentBackground);
    // winId() creates the native window now, so the properties below land before the window is
    // first mapped.
    w->winId(); // the native window, so its properties are set before it is mapped
    xcb_connection_t* c = x11::connection();
    if (!c)
        return;
    const auto window = xcb_window_t(w->winId());
    // Qt merges its own _NET_WM_STATE entries with these when it maps the window.
    std::vector<xcb_atom_t> states;
    for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER"}) {
        // Atoms that cannot be interned are left out rather than failing the whole step.
        if (xcb_atom_t a = x11::internAtom(name))
            states.push_back(a);
    }
    if (xcb_atom_t netWmState = x11::internAtom("_NET_WM_STATE"))
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netWmState, XCB_ATOM_ATOM, 32,
                            uint32_t(states.size()), states.data());
    // Per EWMH, 0xFFFFFFFF as _NET_WM_DESKTOP means every desktop.
    const uint32_t allDesktops = 0xFFFFFFFFu;
    if (xcb_atom_t desktop = x11::internAtom("_NET_WM_DESKTOP"))
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(c);
}

bool blendsTranslucency()
{
    // Off X11 this is assumed true; on X11 it depends on a running compositor.
    return !x11::isX11() || x11::hasCompositor();
}

} // namespace floatingwindow
