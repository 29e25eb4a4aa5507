#include "platform/desktop/ScreenLockerProbe.h"

#include "platform/desktop/X11.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace {

// Looks closer together than this answer from the last one.
constexpr qint64 kFreshMs = 200;

bool isOwnWindow(xcb_connection_t* c, xcb_window_t w)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    return (w & ~setup->resource_id_mask) == setup->resource_id_base;
}

// Our own popup (a menu) holds the keyboard grab itself; a grab of ours would end it.
bool ownPopupShown()
{
    const QList<QWindow*> windows = QGuiApplication::topLevelWindows();
    for (const QWindow* w : windows)
        if (w->isVisible() && w->type() == Qt::Popup)
            return true;
    return false;
}

} // namespace

X11ScreenLockerProbe::X11ScreenLockerProbe(QObject* parent) : ScreenLockerProbe(parent)
{
    m_poll.setInterval(1000);
    connect(&m_poll, &QTimer::timeout, this, [this] {
        take(screenCoveredByAnother() || keyboardGrabbedByAnother());
    });
}

bool X11ScreenLockerProbe::isLockerShown()
{
    if (!x11::connection())
        return false;
    if (m_lastLook.isValid() && m_lastLook.elapsed() < kFreshMs)
        return m_shown;
    // The window check first: it changes nothing on the server.
    take(screenCoveredByAnother() || keyboardGrabbedByAnother());
    return m_shown;
}

void X11ScreenLockerProbe::take(bool shown)
{
    m_lastLook.start();
    if (shown)
        m_poll.start();
    else
        m_poll.stop();
    if (shown == m_shown)
        return;
    m_shown = shown;
    QMetaObject::invokeMethod(this, &ScreenLockerProbe::changed, Qt::QueuedConnection);
}

bool X11ScreenLockerProbe::keyboardGrabbedByAnother()
{
    xcb_connection_t* c = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    if (!c || !root || ownPopupShown())
        return false;
    // The X server tells who holds a grab only by refusing another: take it for a moment.
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    if (!reply)
        return false;
    const uint8_t status = reply->status;
    std::free(reply);
    if (status == XCB_GRAB_STATUS_SUCCESS) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return false;
    }
    return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

bool X11ScreenLockerProbe::screenCoveredByAnother()
{
    xcb_connection_t* c = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    if (!c || !root)
        return false;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree)
        return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    // Asked all at once, answered in one wait.
    std::vector<xcb_window_t> windows;
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    for (int i = 0; i < n; ++i) {
        if (isOwnWindow(c, children[i]))
            continue;
        windows.push_back(children[i]);
        attributes.push_back(xcb_get_window_attributes(c, children[i]));
    }
    std::free(tree);
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, attributes[i], nullptr);
        const bool candidate = a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE
                               && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        std::free(a);
        if (candidate)
            geometries.push_back(xcb_get_geometry(c, windows[i]));
    }
    // The screens in device pixels, and the whole root.
    QList<QRect> screens;
    for (QScreen* s : QGuiApplication::screens()) {
        const qreal dpr = s->devicePixelRatio();
        const QRect g = s->geometry();
        screens.append(QRect(QPoint(qRound(g.x() * dpr), qRound(g.y() * dpr)),
                             QSize(qRound(g.width() * dpr), qRound(g.height() * dpr))));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (it.rem > 0)
        screens.append(QRect(0, 0, it.data->width_in_pixels, it.data->height_in_pixels));
    bool covered = false;
    for (const auto& cookie : geometries) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, cookie, nullptr);
        if (!g)
            continue;
        const QRect window(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
        std::free(g);
        for (const QRect& screen : std::as_const(screens))
            covered = covered || (!screen.isEmpty() && window.contains(screen));
    }
    return covered;
}
