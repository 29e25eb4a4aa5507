/*
 * Lists the X11 desktop's managed windows and reports when the active window moves to another
 * application. Property reads go through xcb with fixed size limits and RAII replies, and each
 * batch of requests is sent before any reply is awaited. Atoms are interned once and then reused.
 * While watching, a root-window PropertyNotify on the client list or active window clears the
 * cached client list. It also schedules one deferred comparison of an application key built from
 * WM_CLASS and the process id, and activeApplicationChanged is emitted only when that key differs.
 */
#include "platform/desktop/ActiveWindowMonitor.h"

#include "platform/desktop/X11.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSet>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// Upper bounds of the property reads, in 32-bit units.
constexpr uint32_t kMaxClients = 8192;
constexpr uint32_t kMaxTextLongs = 1024;  // 4 KiB of title or class
constexpr uint32_t kMaxStateAtoms = 64;

// Owns one xcb property reply and frees it with free(), as xcb replies require; it is move-only,
// so each reply is freed exactly once.
struct Reply {
    xcb_get_property_reply_t* p = nullptr;
    Reply() = default;
    explicit Reply(xcb_get_property_reply_t* r) : p(r) {}
    Reply(Reply&& o) noexcept : p(o.p) { o.p = nullptr; }
    // After the swap the old pointer sits in o, and o's destructor frees it.
    Reply& operator=(Reply&& o) noexcept
    {
        std::swap(p, o.p);
        return *this;
    }
    Reply(const Reply&) = delete;
    ~Reply() { std::free(p); }
    // The value's length in bytes, or 0 without a reply; 32-bit properties hold length() / 4
    // items.
    int length() const { return p ? xcb_get_property_value_length(p) : 0; }
    const char* bytes() const { return p ? static_cast<const char*>(xcb_get_property_value(p)) : nullptr; }
};

// Errors are taken here, not left in the event queue: a window may vanish at any moment.
Reply takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie)
{
    xcb_generic_error_t* error = nullptr;
    // A failed request yields a null reply, which every reader below treats as an absent property.
    Reply r(xcb_get_property_reply(c, cookie, &error));
    std::free(error);
    return r;
}

xcb_get_window_attributes_reply_t* takeAttributes(xcb_connection_t* c, xcb_get_window_attributes_cookie_t cookie)
{
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* r = xcb_get_window_attributes_reply(c, cookie, &error);
    std::free(error);
    return r;
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, uint32_t window, xcb_atom_t atom,
                                      xcb_atom_t type, uint32_t longs)
{
    // Never deletes the property and reads from offset 0; longs counts 32-bit units, so 8192
    // allows up to 32768 bytes and any longer value is cut at that size.
    return xcb_get_property(c, 0, window, atom, type, 0, longs);
}

QString textOf(const Reply& r, xcb_atom_t utf8)
{
    // Only 8-bit text counts. Trailing NULs are stripped, and the decoding follows the type the
    // server reports: STRING as Latin-1, UTF8_STRING as UTF-8, anything else (WM_NAME is asked
    // with any type) as local 8-bit.
    if (!r.p || r.p->format != 8 || r.length() <= 0)
        return {};
    QByteArray raw(r.bytes(), r.length());
    while (raw.endsWith('\0'))
        raw.chop(1);
    if (r.p->type == XCB_ATOM_STRING)
        return QString::fromLatin1(raw);
    if (r.p->type == utf8)
        return QString::fromUtf8(raw);
    return QString::fromLocal8Bit(raw);
}

uint32_t firstCardinal(const Reply& r)
{
    // A window id or pid of 0 doubles as "none", so callers test the result against 0.
    if (!r.p || r.p->format != 32 || r.length() < 4)
        return 0;
    return *static_cast<const uint32_t*>(xcb_get_property_value(r.p));
}

} // namespace

// Interned atoms the EWMH reads need; filled only when every name was interned.
struct ActiveWindowMonitor::Atoms {
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t wmName = XCB_ATOM_NONE;
    xcb_atom_t utf8 = XCB_ATOM_NONE;
    xcb_atom_t wmPid = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t stateHidden = XCB_ATOM_NONE;
};

ActiveWindowMonitor::ActiveWindowMonitor(QObject* parent)
    : DesktopWindowSource(parent), m_connection(x11::connection())
{
    // The first screen's root; with no screen m_root stays 0 and ensureAtoms() fails, so windows()
    // stays empty.
    if (m_connection) {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        if (it.rem > 0)
            m_root = it.data->root;
    }
}

ActiveWindowMonitor::~ActiveWindowMonitor()
{
    stopWatching();
}

bool ActiveWindowMonitor::ensureAtoms()
{
    if (!m_connection || !m_root)
        return false;
    if (m_atoms)
        return true;
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING",
                           "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"};
    constexpr int n = int(sizeof(names) / sizeof(names[0]));
    xcb_intern_atom_cookie_t cookies[n];
    // All seven intern requests go out before the first reply is read, which takes one round trip
    // rather than seven.
    for (int i = 0; i < n; ++i)
        cookies[i] = xcb_intern_atom(m_connection, 0, uint16_t(strlen(names[i])), names[i]);
    xcb_atom_t values[n];
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(m_connection, cookies[i], nullptr);
        values[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        ok = ok && r;
        std::free(r);
    }
    // m_atoms stays unset on any failure, so the next call tries again.
    if (!ok)
        return false;
    m_atoms = std::make_unique<Atoms>();
    m_atoms->clientList = values[0];
    m_atoms->activeWindow = values[1];
    m_atoms->wmName = values[2];
    m_atoms->utf8 = values[3];
    m_atoms->wmPid = values[4];
    m_atoms->wmState = values[5];
    m_atoms->stateHidden = values[6];
    return true;
}

DesktopWindowList ActiveWindowMonitor::windows()
{
    DesktopWindowList out;
    if (!ensureAtoms())
        return out;
    xcb_connection_t* c = m_connection;
    const Atoms& a = *m_atoms;

    // The cache is used only while watching; the event handler clears it whenever either root
    // property changes.
    if (!m_clients) {
        auto listCookie = askProperty(c, m_root, a.clientList, XCB_ATOM_WINDOW, kMaxClients);
        auto activeCookie = askProperty(c, m_root, a.activeWindow, XCB_ATOM_WINDOW, 1);
        Reply list = takeProperty(c, listCookie);
        Reply active = takeProperty(c, activeCookie);
        if (!list.p || list.p->format != 32)
            return out;
        const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(list.p));
        // For example, a 12-byte client list holds three window ids. A missing active-window
        // property gives active 0, which matches no listed window.
        Clients read{std::vector<uint32_t>(ids, ids + list.length() / 4), firstCardinal(active)};
        // Not watching: nothing would clear a cached list, so each call reads afresh and keeps
        // nothing.
        if (!m_eventHandler)
            return describe(read);
        m_clients = std::move(read);
    }
    return describe(*m_clients);
}

DesktopWindowList ActiveWindowMonitor::describe(const Clients& clients)
{
    DesktopWindowList out;
    xcb_connection_t* c = m_connection;
    const Atoms& a = *m_atoms;
    const int count = int(clients.ids.size());
    const uint32_t* ids = clients.ids.data();
    const uint32_t activeId = clients.active;

    // Every request goes out before the first reply is awaited: one round trip in all.
    struct Pending {
        uint32_t id;
        xcb_get_property_cookie_t wmClass, netName, name, pid, state;
        xcb_get_window_attributes_cookie_t attributes;
    };
    // Six requests per window, all sent before any reply is read; a list of 50 windows puts 300
    // requests in flight.
    std::vector<Pending> pending;
    pending.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const uint32_t w = ids[i];
        pending.push_back({w, askProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxTextLongs),
                           askProperty(c, w, a.wmName, a.utf8, kMaxTextLongs),
                           askProperty(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kMaxTextLongs),
                           askProperty(c, w, a.wmPid, XCB_ATOM_CARDINAL, 1),
                           askProperty(c, w, a.wmState, XCB_ATOM_ATOM, kMaxStateAtoms),
                           xcb_get_window_attributes(c, w)});
    }

    QSet<uint32_t> ownIds;
    // Only Qt windows that already have a native window are counted, and their X ids are
    // collected.
    if (qGuiApp) {
        for (QWindow* w : QGuiApplication::allWindows()) {
            if (w->handle())
                ownIds.insert(uint32_t(w->winId()));
        }
    }
    const uint32_t ownPid = uint32_t(QCoreApplication::applicationPid());

    // Replies are taken in the order the requests were sent. Each Reply frees itself even when the
    // window is skipped.
    for (const Pending& p : pending) {
        Reply wmClass = takeProperty(c, p.wmClass);
        Reply netName = takeProperty(c, p.netName);
        Reply name = takeProperty(c, p.name);
        Reply pid = takeProperty(c, p.pid);
        Reply state = takeProperty(c, p.state);
        xcb_get_window_attributes_reply_t* attrs = takeAttributes(c, p.attributes);
        // The other five replies are still taken above, so none is left behind on the connection.
        if (!attrs)
            continue;  // gone since the list was read
        DesktopWindow win;
        if (wmClass.p && wmClass.p->format == 8 && wmClass.length() > 0) {
            const QByteArray raw(wmClass.bytes(), wmClass.length());
            // WM_CLASS is "instance\0class\0"; parts.value() yields empty text when a part is
            // missing.
            const QList<QByteArray> parts = raw.split('\0');
            win.instanceName = QString::fromLatin1(parts.value(0));
            win.className = QString::fromLatin1(parts.value(1));
        }
        win.title = textOf(netName, a.utf8);
        if (win.title.isEmpty())
            win.title = textOf(name, a.utf8);
        bool hidden = false;
        // Hidden (minimised) when any _NET_WM_STATE atom is _NET_WM_STATE_HIDDEN.
        if (state.p && state.p->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.p));
            for (int k = 0; k < state.length() / 4; ++k)
                hidden = hidden || atoms[k] == a.stateHidden;
        }
        win.onScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
        std::free(attrs);
        const uint32_t windowPid = firstCardinal(pid);
        // A pid of 0 means unknown and never matches this process.
        win.ownWindow = ownIds.contains(p.id) || (windowPid != 0 && windowPid == ownPid);
        // The index counts appended windows only, so skipped vanished windows shift it. If the
        // active window vanished, activeIndex stays -1.
        if (p.id == activeId)
            out.activeIndex = int(out.windows.size());
        out.windows.append(win);
    }
    return out;
}

void ActiveWindowMonitor::startWatching()
{
    // Starting twice does nothing. Without atoms, no handler is installed and isWatching() stays
    // false.
    if (m_eventHandler || !ensureAtoms())
        return;
    // Add PropertyChange to the events this client already selects on the root window.
    xcb_get_window_attributes_reply_t* attrs =
        takeAttributes(m_connection, xcb_get_window_attributes(m_connection, m_root));
    // your_event_mask is this client's current selection on the root. OR-ing keeps it, because the
    // change replaces the whole mask. The flush sends the request at once.
    const uint32_t mask = (attrs ? attrs->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::free(attrs);
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
    // The baseline taken before any event, so the first event compares against the application
    // active at start.
    m_lastActiveKey = activeApplicationKey();
    m_eventHandler = x11::addEventHandler([this](const xcb_generic_event_t* ev) {
        // The high bit only marks an event sent by another client, so it is masked off.
        if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return;
        const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
        if (pn->window != m_root)
            return;
        if (pn->atom == m_atoms->clientList || pn->atom == m_atoms->activeWindow) {
            // Either change makes the cached list stale for windows().
            m_clients.reset();
            // The list too: a window may be made active before the window manager lists it.
            activeWindowPropertyChanged();
        }
    });
}

void ActiveWindowMonitor::stopWatching()
{
    if (!m_eventHandler)
        return;
    x11::removeEventHandler(m_eventHandler);
    m_eventHandler = 0;
    m_evaluationPending = false;
    m_clients.reset();
}

void ActiveWindowMonitor::activeWindowPropertyChanged()
{
    // Reading X properties inside Qt's event dispatch is avoided: one look at the next
    // turn of the loop covers a burst of changes.
    if (m_evaluationPending)
        return;
    m_evaluationPending = true;
    // The timer is bound to this object, so it does not fire after destruction. stopWatching()
    // clears the flag, so a timer already queued then does nothing.
    QTimer::singleShot(0, this, [this] {
        if (!m_evaluationPending)
            return;
        m_evaluationPending = false;
        evaluateActiveApplication();
    });
}

void ActiveWindowMonitor::evaluateActiveApplication()
{
    // An evaluation queued before stopWatching() may still reach here; it is dropped.
    if (!m_eventHandler)
        return;
    const QString key = activeApplicationKey();
    if (key == m_lastActiveKey)
        return;
    // Stored before emitting, so a slot that calls windows() sees the new state.
    m_lastActiveKey = key;
    // The list as it is now, not as an earlier read left it (its change may still be queued).
    m_clients.reset();
    emit activeApplicationChanged();
}

QString ActiveWindowMonitor::activeApplicationKey()
{
    // An application is told apart by its WM_CLASS and process id.
    xcb_connection_t* c = m_connection;
    // Only reached after ensureAtoms() succeeded: from startWatching() or while a handler is
    // installed.
    const Atoms& a = *m_atoms;
    Reply active = takeProperty(c, askProperty(c, m_root, a.activeWindow, XCB_ATOM_WINDOW, 1));
    const uint32_t w = firstCardinal(active);
    if (!w)
        return QString();
    auto classCookie = askProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxTextLongs);
    auto pidCookie = askProperty(c, w, a.wmPid, XCB_ATOM_CARDINAL, 1);
    auto listCookie = askProperty(c, m_root, a.clientList, XCB_ATOM_WINDOW, kMaxClients);
    Reply wmClass = takeProperty(c, classCookie);
    Reply pid = takeProperty(c, pidCookie);
    Reply list = takeProperty(c, listCookie);
    // The raw WM_CLASS bytes, both texts with their NULs. For example, window 42 without a class
    // gives "42", whose hex is "3432".
    QByteArray raw = wmClass.p ? QByteArray(wmClass.bytes(), wmClass.length()) : QByteArray();
    if (raw.isEmpty())
        raw = QByteArray::number(w);  // no class: every window counts as its own
    // An active window not listed yet is told again once it is: a check before that cannot
    // see it among the windows.
    bool listed = false;
    if (list.p && list.p->format == 32) {
        const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(list.p));
        listed = std::find(ids, ids + list.length() / 4, w) != ids + list.length() / 4;
    }
    // For example, class bytes "xy", pid 1234 and a listed window give "7879/1234". The same
    // window before the manager lists it gives "7879/1234/unlisted", so listing it changes the key
    // once more.
    return QString::fromLatin1(raw.toHex()) + QLatin1Char('/') + QString::number(firstCardinal(pid))
        + (listed ? QString() : QStringLiteral("/unlisted"));
}
