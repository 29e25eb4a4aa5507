#include "platform/desktop/ScreenLockerProbe.h"

#include "platform/desktop/X11.h"

#include <QGuiApplication>
#include <QScreen>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Looks closer together than this answer from the last one, unless the stack changed since.
constexpr qint64 kFreshMs = 200;
// A burst of stack changes (a window manager restacking, a locker mapping its windows) gives
// one look this long after its first change.
constexpr int kSettleMs = 30;

struct Asked {
    xcb_window_t id;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
};

// Attributes and geometry of every window in ids, asked all at once and answered in one wait.
std::vector<X11ScreenLockerProbe::StackWindow> describe(xcb_connection_t* c, const xcb_window_t* ids, int n)
{
    const uint32_t mask = xcb_get_setup(c)->resource_id_mask;
    std::vector<Asked> asked;
    asked.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i)
        asked.push_back({ids[i], xcb_get_window_attributes(c, ids[i]), xcb_get_geometry(c, ids[i])});
    std::vector<X11ScreenLockerProbe::StackWindow> out;
    out.reserve(asked.size());
    for (const Asked& a : asked) {
        X11ScreenLockerProbe::StackWindow w;
        w.id = a.id;
        w.client = a.id & ~mask;
        // A window gone since it was named gives an error here, not a warning in the log.
        xcb_generic_error_t* error = nullptr;
        if (xcb_get_window_attributes_reply_t* r = xcb_get_window_attributes_reply(c, a.attributes, &error)) {
            w.viewable = r->map_state == XCB_MAP_STATE_VIEWABLE;
            w.inputOutput = r->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
            w.overrideRedirect = r->override_redirect;
            std::free(r);
        }
        std::free(error);
        error = nullptr;
        if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, a.geometry, &error)) {
            w.rect = QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
            std::free(g);
        }
        std::free(error);
        out.push_back(w);
    }
    return out;
}

std::vector<X11ScreenLockerProbe::StackWindow> childrenOf(xcb_connection_t* c, xcb_window_t parent)
{
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), &error);
    std::free(error);
    if (!tree)
        return {};
    auto out = describe(c, xcb_query_tree_children(tree), xcb_query_tree_children_length(tree));
    std::free(tree);
    return out;
}

bool coversAScreen(const QRect& rect, const std::vector<QRect>& screens)
{
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QRect& s) { return !s.isEmpty() && rect.contains(s); });
}

// The screens in device pixels, and the whole root.
std::vector<QRect> screenRects(xcb_connection_t* c)
{
    std::vector<QRect> screens;
    for (QScreen* s : QGuiApplication::screens()) {
        const qreal dpr = s->devicePixelRatio();
        const QRect g = s->geometry();
        screens.emplace_back(QPoint(qRound(g.x() * dpr), qRound(g.y() * dpr)),
                             QSize(qRound(g.width() * dpr), qRound(g.height() * dpr)));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (it.rem > 0)
        screens.emplace_back(0, 0, it.data->width_in_pixels, it.data->height_in_pixels);
    return screens;
}

xcb_atom_t compositorSelection()
{
    static const xcb_atom_t atom = x11::internAtom("_NET_WM_CM_S0");
    return atom;
}

} // namespace

X11ScreenLockerProbe::Stack X11ScreenLockerProbe::readStack(const std::vector<uint32_t>& known)
{
    Stack stack;
    xcb_connection_t* c = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    if (!c || !root)
        return stack;
    const xcb_setup_t* setup = xcb_get_setup(c);
    stack.ownClient = setup->resource_id_base & ~setup->resource_id_mask;
    stack.serverClient = root & ~setup->resource_id_mask;
    stack.compositorClient = stack.serverClient;
    // The compositor and the screensaver asked before the tree, answered after it.
    const xcb_atom_t selection = compositorSelection();
    const bool askOwner = selection != XCB_ATOM_NONE;
    const xcb_get_selection_owner_cookie_t owner =
        askOwner ? xcb_get_selection_owner(c, selection) : xcb_get_selection_owner_cookie_t{};
    const xcb_query_extension_reply_t* saverExt = xcb_get_extension_data(c, &xcb_screensaver_id);
    const bool askSaver = saverExt && saverExt->present;
    const xcb_screensaver_query_info_cookie_t saver =
        askSaver ? xcb_screensaver_query_info(c, root) : xcb_screensaver_query_info_cookie_t{};
    // The pointer's window: when it is inside a window the tree does not list (the overlay
    // window and the saver's window are left out of it), the root's child it names is that.
    const xcb_query_pointer_cookie_t pointer = xcb_query_pointer(c, root);
    stack.windows = childrenOf(c, root);
    std::vector<xcb_window_t> hidden;
    const auto listed = [&](xcb_window_t id) {
        return std::any_of(stack.windows.begin(), stack.windows.end(),
                           [id](const StackWindow& w) { return w.id == id; })
               || std::find(hidden.begin(), hidden.end(), id) != hidden.end();
    };
    if (xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c, pointer, nullptr)) {
        if (r->same_screen && r->child != XCB_WINDOW_NONE && !listed(r->child))
            hidden.push_back(r->child);
        std::free(r);
    }
    for (uint32_t id : known)
        if ((id & ~setup->resource_id_mask) == stack.serverClient && !listed(id))
            hidden.push_back(id);
    // They stand above every listed window.
    for (StackWindow& w : describe(c, hidden.data(), int(hidden.size())))
        if (w.client == stack.serverClient)
            stack.windows.push_back(w);
    if (askOwner) {
        if (xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c, owner, nullptr)) {
            if (r->owner != XCB_WINDOW_NONE)
                stack.compositorClient = r->owner & ~setup->resource_id_mask;
            std::free(r);
        }
    }
    if (askSaver) {
        if (xcb_screensaver_query_info_reply_t* r = xcb_screensaver_query_info_reply(c, saver, nullptr)) {
            if (r->state == XCB_SCREENSAVER_STATE_ON)
                stack.saverWindow = r->saver_window;
            std::free(r);
        }
    }
    stack.screens = screenRects(c);
    // The server's own windows other than the saver's: the Composite overlay window, whose
    // children show above everything the compositor draws.
    for (StackWindow& w : stack.windows) {
        if (w.client != stack.serverClient || !w.viewable || w.id == stack.saverWindow || w.id == root)
            continue;
        for (const StackWindow& child : childrenOf(c, w.id))
            if (child.viewable && child.inputOutput && coversAScreen(child.rect, stack.screens))
                w.coveringChildClients.push_back(child.client);
    }
    return stack;
}

bool X11ScreenLockerProbe::lockerIn(const Stack& s)
{
    // The highest window a locker must stand above: a managed window or one of ours.
    int top = -1;
    for (int i = 0; i < int(s.windows.size()); ++i) {
        const StackWindow& w = s.windows[std::size_t(i)];
        if (!w.viewable || !w.inputOutput)
            continue;
        if (w.client == s.ownClient || (!w.overrideRedirect && w.client != s.serverClient))
            top = i;
    }
    for (int i = 0; i < int(s.windows.size()); ++i) {
        const StackWindow& w = s.windows[std::size_t(i)];
        if (!w.viewable || w.client == s.ownClient)
            continue;
        if (w.client == s.serverClient) {
            if (w.id == s.saverWindow && coversAScreen(w.rect, s.screens))
                return true;
            for (uint32_t client : w.coveringChildClients)
                if (client != s.ownClient && client != s.serverClient && client != s.compositorClient)
                    return true;
            continue;
        }
        // Below a managed window or one of ours (a wallpaper at the bottom of the stack), it
        // hides nothing the user looks at.
        if (i > top && w.overrideRedirect && w.inputOutput && coversAScreen(w.rect, s.screens))
            return true;
    }
    return false;
}

bool X11ScreenLockerProbe::screenCoveredByAnother()
{
    return lockerIn(readStack());
}

X11ScreenLockerProbe::X11ScreenLockerProbe(QObject* parent) : ScreenLockerProbe(parent)
{
    m_soon.setSingleShot(true);
    m_soon.setInterval(kSettleMs);
    connect(&m_soon, &QTimer::timeout, this, [this] {
        if (m_dirty)
            isLockerShown();
    });
    watchRoot();
}

X11ScreenLockerProbe::~X11ScreenLockerProbe()
{
    x11::removeEventHandler(m_eventHandler);
}

namespace {

void selectSubstructure(xcb_connection_t* c, xcb_window_t w)
{
    // Added to what this connection already selects there (Qt and others select on the root).
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &error);
    std::free(error);
    if (!a)
        return;
    const uint32_t mask = a->your_event_mask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    std::free(a);
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
}

} // namespace

void X11ScreenLockerProbe::watchRoot()
{
    xcb_connection_t* c = x11::connection();
    const xcb_window_t root = x11::rootWindow();
    if (!c || !root)
        return;
    selectSubstructure(c, root);
    m_eventHandler = x11::addEventHandler([this](const xcb_generic_event_t* e) { serverEvent(e); });
}

void X11ScreenLockerProbe::serverEvent(const void* event)
{
    const auto* e = static_cast<const xcb_generic_event_t*>(event);
    const xcb_window_t root = x11::rootWindow();
    const auto followed = [&](xcb_window_t parent) {
        return parent == root || std::find(m_watched.begin(), m_watched.end(), parent) != m_watched.end();
    };
    switch (e->response_type & 0x7f) {
    case XCB_MAP_NOTIFY: {
        const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(e);
        if (!followed(m->event))
            return;
        // A window of the server's that the tree does not list (the overlay window): its
        // children are followed from the next look on.
        const uint32_t mask = xcb_get_setup(x11::connection())->resource_id_mask;
        if (m->event == root && (m->window & ~mask) == (root & ~mask)
            && std::find(m_watched.begin(), m_watched.end(), m->window) == m_watched.end())
            m_pendingWatch.push_back(m->window);
        break;
    }
    case XCB_UNMAP_NOTIFY:
        if (!followed(reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->event))
            return;
        break;
    case XCB_DESTROY_NOTIFY: {
        const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
        if (!followed(d->event))
            return;
        m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), d->window), m_watched.end());
        break;
    }
    case XCB_REPARENT_NOTIFY:
        if (!followed(reinterpret_cast<const xcb_reparent_notify_event_t*>(e)->event))
            return;
        break;
    case XCB_CIRCULATE_NOTIFY:
        if (!followed(reinterpret_cast<const xcb_circulate_notify_event_t*>(e)->event))
            return;
        break;
    case XCB_CONFIGURE_NOTIFY: {
        // Moves and resizes of small windows change nothing; a window of screen size may
        // cover, and while a locker is up any restack may end it.
        const auto* n = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
        if (!followed(n->event))
            return;
        if (!m_shown) {
            const QRect rect(n->x, n->y, n->width + 2 * n->border_width, n->height + 2 * n->border_width);
            const auto screens = screenRects(x11::connection());
            if (!coversAScreen(rect, screens))
                return;
        }
        break;
    }
    default: return;
    }
    lookSoon();
}

void X11ScreenLockerProbe::lookSoon()
{
    m_dirty = true;
    if (!m_soon.isActive())
        m_soon.start();
}

bool X11ScreenLockerProbe::isLockerShown()
{
    xcb_connection_t* c = x11::connection();
    if (!c)
        return false;
    if (!m_dirty && m_lastLook.isValid() && m_lastLook.elapsed() < kFreshMs)
        return m_shown;
    // The server's windows that the tree leaves out (the overlay window) are followed before
    // they are read, so that no child mapped in between goes unseen.
    const auto follow = [&](uint32_t id) {
        if (std::find(m_watched.begin(), m_watched.end(), id) != m_watched.end())
            return false;
        m_watched.push_back(id);
        selectSubstructure(c, id);
        return true;
    };
    for (uint32_t id : m_pendingWatch)
        follow(id);
    m_pendingWatch.clear();
    Stack stack = readStack(m_watched);
    bool added = false;
    for (const StackWindow& w : stack.windows)
        if (w.client == stack.serverClient && w.id != stack.saverWindow)
            added = follow(w.id) || added;
    if (added)
        stack = readStack(m_watched);
    take(lockerIn(stack));
    return m_shown;
}

void X11ScreenLockerProbe::take(bool shown)
{
    m_lastLook.start();
    m_dirty = false;
    if (shown == m_shown)
        return;
    m_shown = shown;
    QMetaObject::invokeMethod(this, &ScreenLockerProbe::changed, Qt::QueuedConnection);
}
