#include "platform/desktop/X11FrameFence.h"

#include "platform/desktop/X11.h"

#include <QCoreApplication>
#include <QWidget>
#include <QWindow>

#include <deque>
#include <functional>
#include <map>

namespace x11 {

namespace {

class PropertyFence {
public:
    PropertyFence()
    {
        m_atom = internAtom("_BRELVO_FRAME");
        m_handler = addEventHandler([this](const xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                return;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
            if (notify->atom != m_atom)
                return;
            auto it = m_waiting.find(notify->window);
            if (it == m_waiting.end() || it->second.empty())
                return;
            std::function<void()> reached = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty())
                m_waiting.erase(it);
            // Not inside Qt's event filter: the answer runs as ordinary queued work.
            QMetaObject::invokeMethod(qApp, std::move(reached), Qt::QueuedConnection);
        });
    }
    ~PropertyFence() { removeEventHandler(m_handler); }

    bool mark(QWidget* window, std::function<void()> reached)
    {
        xcb_connection_t* c = connection();
        QWindow* handle = window ? window->windowHandle() : nullptr;
        if (!c || !handle || m_atom == XCB_ATOM_NONE || !m_handler)
            return false;
        const auto id = xcb_window_t(handle->winId());
        auto& queue = m_waiting[id];
        // A window gone without answering leaves nothing much behind.
        if (queue.size() >= 8)
            queue.pop_front();
        queue.push_back(std::move(reached));
        const uint32_t value = ++m_counter;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, m_atom, XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c);
        return true;
    }

private:
    xcb_atom_t m_atom = XCB_ATOM_NONE;
    int m_handler = 0;
    uint32_t m_counter = 0;
    std::map<xcb_window_t, std::deque<std::function<void()>>> m_waiting;
};

} // namespace

bool whenServerHas(QWidget* window, std::function<void()> reached)
{
    if (!connection())
        return false;
    static PropertyFence fence;
    return fence.mark(window, std::move(reached));
}

} // namespace x11
