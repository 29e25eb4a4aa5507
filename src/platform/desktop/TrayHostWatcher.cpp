/*
 * Tells whether a tray host runs and reports when one appears. hostPresent asks an XEmbed probe
 * (the owner of the screen's system-tray selection) and a session-bus probe (the
 * StatusNotifierWatcher's host property). start hooks the watcher's registration and
 * host-registered signals and, when there is an X11 connection, a 1 s poll, all into check().
 * check emits hostAppeared the first time a host is seen, then stops the poll and the
 * host-registered subscription.
 */
#include "platform/desktop/TrayHostWatcher.h"

#include "platform/desktop/X11.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <cstdlib>

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
constexpr int kBusTimeoutMs = 1000; // a watcher that does not answer counts as none
constexpr int kPollMs = 1000;

bool statusNotifierHostRegistered()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcherService))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    // Properties.Get(interface, property): the watcher's interface has the same name as its
    // service.
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, kBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // The property arrives wrapped in a variant; anything that is not a true boolean counts as no
    // host.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool xembedTrayManagerRunning()
{
    xcb_connection_t* c = x11::connection();
    if (!c)
        return false;
    Display* dpy = x11::display();
    // Screen 1, for example, gives "_NET_SYSTEM_TRAY_S1"; without an Xlib display screen 0 is
    // assumed.
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(dpy ? DefaultScreen(dpy) : 0);
    // only_if_exists is 0, so the atom is created if missing and NONE means the request failed.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr);
    const xcb_atom_t selection = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    // A selection with no owner means no tray manager runs.
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}
} // namespace

TrayHostWatcher::TrayHostWatcher(QObject* parent) : QObject(parent)
{
    // Only the interval is set here; start() decides whether the timer runs.
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &TrayHostWatcher::check);
}

bool TrayHostWatcher::hostPresent()
{
    return xembedTrayManagerRunning() || statusNotifierHostRegistered();
}

void TrayHostWatcher::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        m_service = new QDBusServiceWatcher(kWatcherService, bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_service, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::check);
        bus.connect(kWatcherService, kWatcherPath, kWatcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
    }
    if (x11::connection())
        m_poll.start();
    // An immediate check so that a host already running is reported at once.
    check();
}

void TrayHostWatcher::check()
{
    // m_reported keeps the emission to one, even though the service watcher stays connected.
    if (m_reported || !hostPresent())
        return;
    m_reported = true;
    m_poll.stop();
    if (m_service)
        QDBusConnection::sessionBus().disconnect(kWatcherService, kWatcherPath, kWatcherService,
                                                 QStringLiteral("StatusNotifierHostRegistered"),
                                                 this, SLOT(check()));
    emit hostAppeared();
}
