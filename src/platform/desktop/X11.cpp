#include "platform/desktop/X11.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace x11 {

bool isX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

xcb_connection_t* connection()
{
    if (!isX11())
        return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->connection() : nullptr;
}

Display* display()
{
    if (!isX11())
        return nullptr;
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->display() : nullptr;
}

uint32_t rootWindow()
{
    xcb_connection_t* c = connection();
    if (!c)
        return 0;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    return it.rem > 0 ? it.data->root : 0;
}

int extensionFirstEvent(xcb_extension_t* extension)
{
    xcb_connection_t* c = connection();
    if (!c)
        return -1;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, extension);
    return ext && ext->present ? int(ext->first_event) : -1;
}

xcb_atom_t internAtom(const char* name)
{
    xcb_connection_t* c = connection();
    if (!c)
        return XCB_ATOM_NONE;
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

bool hasCompositor()
{
    xcb_connection_t* c = connection();
    const xcb_atom_t selection = internAtom("_NET_WM_CM_S0");
    if (!c || selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool running = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return running;
}

namespace {

class Dispatch final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // A handler may add or remove handlers: walk a snapshot of the handles.
        std::vector<int> handles;
        handles.reserve(handlers.size());
        for (const auto& entry : handlers)
            handles.push_back(entry.first);
        for (int handle : handles) {
            auto it = handlers.find(handle);
            if (it == handlers.end())
                continue;
            std::shared_ptr<EventHandler> fn = it->second;
            (*fn)(event);
        }
        return false;  // Qt still sees every event
    }

    std::map<int, std::shared_ptr<EventHandler>> handlers;
    int next = 1;
    bool installed = false;
};

Dispatch& dispatch()
{
    static Dispatch d;
    return d;
}

} // namespace

int addEventHandler(EventHandler handler)
{
    if (!connection() || !QCoreApplication::instance())
        return 0;
    Dispatch& d = dispatch();
    if (!d.installed) {
        QCoreApplication::instance()->installNativeEventFilter(&d);
        d.installed = true;
    }
    const int handle = d.next++;
    d.handlers[handle] = std::make_shared<EventHandler>(std::move(handler));
    return handle;
}

void removeEventHandler(int handle)
{
    if (handle)
        dispatch().handlers.erase(handle);
}

} // namespace x11
