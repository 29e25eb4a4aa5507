#include "platform/desktop/X11KeyMonitor.h"

#include "platform/desktop/X11.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

#include <cstdlib>

namespace {

constexpr uint16_t kXcbLockMask = XCB_MOD_MASK_LOCK;

// Keysyms for the keys Qt reports off X11 (no native key codes there).
uint32_t keysymFromQt(const QKeyEvent* e)
{
    const int key = e->key();
    const bool keypad = e->modifiers().testFlag(Qt::KeypadModifier);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return keypad ? uint32_t(XK_KP_0 + (key - Qt::Key_0)) : uint32_t(XK_0 + (key - Qt::Key_0));
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return uint32_t(XK_a + (key - Qt::Key_A));
    return 0;
}

quint64 modifiersFromQt(Qt::KeyboardModifiers m)
{
    quint64 flags = 0;
    if (m.testFlag(Qt::ShiftModifier))
        flags |= keycodes::kShift;
    if (m.testFlag(Qt::ControlModifier))
        flags |= keycodes::kCommand;
    if (m.testFlag(Qt::AltModifier))
        flags |= keycodes::kOption;
    if (m.testFlag(Qt::MetaModifier))
        flags |= keycodes::kControl;
    return flags;
}

} // namespace

KeyMonitor* KeyMonitor::shared()
{
    static X11KeyMonitor* monitor = new X11KeyMonitor(QCoreApplication::instance());
    return monitor;
}

X11KeyMonitor::X11KeyMonitor(QObject* parent) : QObject(parent) {}

X11KeyMonitor::~X11KeyMonitor()
{
    stopRawEvents();
    if (m_symbols)
        xcb_key_symbols_free(m_symbols);
}

int X11KeyMonitor::addGlobalMonitor(GlobalHandler handler)
{
    // The filter also tells which raw presses went to our own windows.
    if (!m_filterInstalled && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_filterInstalled = true;
    }
    if (m_global.empty() && !startRawEvents()) {
        if (!m_unavailableLogged) {
            m_unavailableLogged = true;
            logLine(QStringLiteral("X11KeyMonitor: No global key events on this display server; "
                                   "shortcuts work only in Brelvo's own windows"));
        }
        return 0;
    }
    const int token = m_next++;
    m_global.emplace(token, std::move(handler));
    return token;
}

int X11KeyMonitor::addLocalMonitor(LocalHandler handler)
{
    if (!m_filterInstalled && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_filterInstalled = true;
    }
    const int token = m_next++;
    m_local.emplace(token, std::move(handler));
    return token;
}

void X11KeyMonitor::removeMonitor(int token)
{
    if (m_global.erase(token) && m_global.empty())
        stopRawEvents();
    m_local.erase(token);
}

uint32_t X11KeyMonitor::keysymOf(uint32_t keycode) const
{
    if (!m_symbols || keycode > 255)
        return 0;
    return xcb_key_symbols_get_keysym(m_symbols, xcb_keycode_t(keycode), 0);
}

bool X11KeyMonitor::eventFilter(QObject* watched, QEvent* event)
{
    // Each key press reaches its window first, then the widgets: look at it once, there.
    if (event->type() != QEvent::KeyPress || !qobject_cast<QWindow*>(watched))
        return false;
    const auto* e = static_cast<QKeyEvent*>(event);
    for (Pending& p : m_pending) {
        if (p.keycode == e->nativeScanCode() && p.time == uint32_t(e->timestamp()))
            p.ours = true;
    }
    if (m_local.empty())
        return false;
    uint32_t keysym = 0;
    quint64 held = modifiersFromQt(e->modifiers());
    if (xcb_connection_t* c = x11::connection(); c && e->nativeScanCode() != 0) {
        if (!m_symbols)
            m_symbols = xcb_key_symbols_alloc(c);
        keysym = keysymOf(e->nativeScanCode());
        if (e->nativeModifiers() & kXcbLockMask)
            held |= keycodes::kCapsLock;
    } else {
        keysym = keysymFromQt(e);
    }
    const std::optional<keycodes::KeyDown> down = keycodes::keyDown(keysym, held);
    if (!down)
        return false;
    // A handler may remove monitors while it runs: walk a copy.
    const auto handlers = m_local;
    for (const auto& [token, handler] : handlers) {
        if (handler(*down))
            return true;
    }
    return false;
}

bool X11KeyMonitor::startRawEvents()
{
    if (m_eventHandler)
        return true;
    xcb_connection_t* c = x11::connection();
    if (!c || x11::extensionFirstEvent(&xcb_input_id) < 0)
        return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present)
        return false;
    // Raw events reach the root window without a grab from XInput 2.1 on.
    xcb_input_xi_query_version_reply_t* version =
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    const bool ok = version && (version->major_version > 2
                                || (version->major_version == 2 && version->minor_version >= 1));
    std::free(version);
    if (!ok)
        return false;
    m_xiOpcode = ext->major_opcode;
    if (!m_symbols)
        m_symbols = xcb_key_symbols_alloc(c);

    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_void_cookie_t select = xcb_input_xi_select_events_checked(c, x11::rootWindow(), 1, &mask.head);
    if (xcb_generic_error_t* error = xcb_request_check(c, select)) {
        std::free(error);
        return false;
    }
    // Modifiers already held, and Caps Lock, as they stand now.
    m_held.clear();
    xcb_query_pointer_reply_t* pointer =
        xcb_query_pointer_reply(c, xcb_query_pointer(c, x11::rootWindow()), nullptr);
    m_capsLocked = pointer && (pointer->mask & kXcbLockMask);
    std::free(pointer);

    m_eventHandler = x11::addEventHandler([this](const xcb_generic_event_t* e) { handleXEvent(e); });
    return m_eventHandler != 0;
}

void X11KeyMonitor::stopRawEvents()
{
    if (!m_eventHandler)
        return;
    x11::removeEventHandler(m_eventHandler);
    m_eventHandler = 0;
    m_pending.clear();
    if (xcb_connection_t* c = x11::connection()) {
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } none{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
        xcb_input_xi_select_events(c, x11::rootWindow(), 1, &none.head);
        xcb_flush(c);
    }
}

void X11KeyMonitor::handleXEvent(const xcb_generic_event_t* event)
{
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
        if (m_symbols)
            xcb_refresh_keyboard_mapping(m_symbols,
                                         reinterpret_cast<xcb_mapping_notify_event_t*>(
                                             const_cast<xcb_generic_event_t*>(event)));
        return;
    }
    if (type != XCB_GE_GENERIC)
        return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension != m_xiOpcode)
        return;
    if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE)
        return;
    const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
    rawKey(raw->detail, raw->time, ge->event_type == XCB_INPUT_RAW_KEY_PRESS);
}

void X11KeyMonitor::rawKey(uint32_t keycode, uint32_t time, bool press)
{
    const uint32_t keysym = keysymOf(keycode);
    const keycodes::Modifier modifier = keycodes::modifierOf(keysym);
    if (modifier == keycodes::Modifier::capsLock) {
        if (press)
            m_capsLocked = !m_capsLocked;
        return;
    }
    if (modifier != keycodes::Modifier::none) {
        if (press)
            m_held.insert(keycode);
        else
            m_held.erase(keycode);
        return;
    }
    if (!press || m_global.empty())
        return;
    quint64 held = m_capsLocked ? keycodes::kCapsLock : 0;
    for (uint32_t k : m_held)
        held |= keycodes::flagOf(keycodes::modifierOf(keysymOf(k)));
    const std::optional<keycodes::KeyDown> down = keycodes::keyDown(keysym, held);
    if (!down)
        return;
    m_pending.push_back({keycode, time, *down, false, QDeadlineTimer(kOwnKeyWindowMs)});
    QTimer::singleShot(kOwnKeyWindowMs, this, &X11KeyMonitor::deliverPending);
}

void X11KeyMonitor::deliverPending()
{
    while (!m_pending.empty() && m_pending.front().due.hasExpired()) {
        const Pending p = m_pending.front();
        m_pending.pop_front();
        // Presses that reached our own windows are the local monitors' alone.
        if (p.ours || QGuiApplication::focusWindow())
            continue;
        const auto handlers = m_global;
        for (const auto& [token, handler] : handlers)
            handler(p.down);
    }
}
